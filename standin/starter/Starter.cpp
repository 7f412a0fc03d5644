/*
 * Takes one job step from the start daemon, runs it through a keeper process, reports its states
 * and ends. listen() obtains the job, by asking for it or by waiting to be handed it, picks the
 * step and goes on to recover() or run_step(), which both leave through finish(). Signals, limits
 * and orders come in on other threads and meet that road in a few atomics (the job's group, the
 * final code, the held stop) and under state_mutex_. Messages to the start daemon pass one at a
 * time through exchange(), which queues a transaction and waits for it. The job's result is read
 * from the status file, not from waitpid, so a later starter can pick it up as well.
 */
#include "Starter.h"

#include <fcntl.h>
#include <rpc/xdr.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ObsimOperations.h"
#include "StarterOrders.h"
#include "qm/CkptUpdateData.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Limit.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/Node.h"
#include "qm/Identity.h"
#include "qm/Process.h"
#include "qm/Semaphore.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/Task.h"
#include "qm/Thread.h"

Starter* Starter::instance_ = nullptr;

namespace {

// The start daemon that started this process: a prestarted starter ends once it is gone.
pid_t start_daemon_pid = 0;

// Route flag set on the stream before get_job decodes the job; the next one is set before report
// encodes the step.
constexpr unsigned int kJobFlag88 = 0x45000058;
constexpr unsigned int kStepFlag63 = 0x5400003F;
// Counted from the creation of the exchange. exchange() waits 120 seconds longer than this, so its
// wait outlasts the last attempt allowed here.
constexpr int kFinalRetrySeconds = 600;
// After SIGTERM the process ends within a minute (the start daemon waits that long for its
// starters); the final report is tried until this many seconds after the signal.
constexpr int kTermExitSeconds = 50;
// The time between SIGTERM and SIGKILL for the job's group. It has to stay well below
// kTermExitSeconds: with 10 of 50 seconds spent here, about 40 remain for the final report.
constexpr int kKillDelaySeconds = 10;
// How long a notice waits for its answer once the job is being ended. A start daemon that shuts
// down serves only the status (63) and the end of the user tasks (117) and leaves every other
// transaction unanswered on its connection, while it waits for this process to end.
constexpr int kEndingNoticeWaitMs = 3000;

// A keyword without a value gives an empty string, so callers test empty() and never see a null
// pointer. The text from param is copied and then freed here.
std::string param_text(const char* keyword) {
  char* value = param(keyword);
  std::string text = value != nullptr ? value : "";
  std::free(value);
  return text;
}

// nanosleep writes the time still left back into t, so a sleep interrupted by a signal resumes for
// the remainder instead of starting again. 1500 ms becomes 1 second and 500000000 ns.
void sleep_ms(int ms) {
  BlockingSection unlocked;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Uses lstat, so a symbolic link that points to a directory answers 0. prepare_directory depends
// on that before it changes owner and mode.
int is_directory(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An exchange with the start daemon on its Unix stream socket.
struct ExchangeResult {
  // Set by the transaction and read by the caller of exchange(). Both hold the result through a
  // shared_ptr, because either of them may be done with it first.
  std::atomic<int> answered{0};
  long long give_up_at = 0;  // a final exchange is not tried after this time (0: no such time)
};

// One transaction with the start daemon: the body writes the request and reads whatever answer it
// expects, and its return value decides whether the exchange counts as answered.
class StartdExchange : public OutboundTransAction {
 public:
  StartdExchange(int code, std::function<int(QmStream&)> body, int final, std::shared_ptr<ExchangeResult> result)
      : OutboundTransAction(code, SOCKET_STREAM), body_(std::move(body)), final_(final), result_(std::move(result)) {
    setRouteType(4);
    first_try_ = time(nullptr);
  }

  // Starts in encode mode, so a body begins with its request and switches to decoding itself when
  // it wants an answer.
  void do_command() override {
    stream->encode();
    status = body_(*stream);
    if (status) result_->answered = 1;
  }

  // Nonzero asks for another attempt. A final report is limited by time, an ordinary notice by
  // count: the first four calls allow a retry, the fifth returns 0.
  int reInit(int) override {
    attempts_++;
    if (final_) {
      time_t now = time(nullptr);
      // The deadline set by SIGTERM comes before the general retry window, since the process must
      // be gone by then.
      if (result_->give_up_at != 0 && now >= result_->give_up_at) return 0;
      return now - first_try_ < kFinalRetrySeconds;
    }
    // A notice about a job that is being ended is not sent again: a start daemon that shuts down
    // refuses it, and the final status waits behind it in this queue.
    Starter* starter = Starter::instance();
    if (starter != nullptr && starter->ending()) return 0;
    return attempts_ < 5;
  }

 private:
  std::function<int(QmStream&)> body_;
  int final_;
  std::shared_ptr<ExchangeResult> result_;
  time_t first_try_;
  int attempts_ = 0;
};

// Turns the stream round from sending to receiving and moves to the start of the next record
// before reading. Call it after endofrecord, when the request has been sent.
int read_int_answer(QmStream& stream, int& answer) {
  stream.decode();
  return stream.skiprecord() && stream.route(answer);
}

// Decodes a status as waitpid delivers it: 256 reads as "exited with code 1", 9 as "ended by
// signal 9".
std::string wait_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "the job exited with code " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "the job was ended by signal " + std::to_string(WTERMSIG(wait_status));
  return "the job ended with wait status " + std::to_string(wait_status);
}

}  // namespace

// Publishes the object for code without a pointer to it, such as StartdExchange::reInit, which
// therefore checks for null.
Starter::Starter() : QmNetProcess(1) { instance_ = this; }

void Starter::set_start_daemon(pid_t pid) { start_daemon_pid = pid; }

// Gives back the reference taken in take_job; the tag is the same in both places.
Starter::~Starter() {
  if (job_ != nullptr) job_->rel_ref("Starter::job");
  instance_ = nullptr;
}

// --- Options, configuration, log -----------------------------------------------------------------

void Starter::usage() {
  std::fprintf(stderr, "Usage: %s [-p protocol] [-s step id] [-c directory] [-C directory] [-r]\n",
               programName().chars());
  NetProcess::exit(1);
}

// Returns -1 for an unknown word, for an option without its value and for -r without a step id, as
// recovery has to know which status file to read. The word after -p, -s, -c or -C is taken as its
// value whatever it looks like. A directory that -C cannot enter is reported and parsing goes on.
int Starter::parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string word = argv[i];
    if (word == "-r") {
      recovery_ = 1;
      continue;
    }
    if ((word != "-p" && word != "-s" && word != "-c" && word != "-C") || i + 1 >= argc) return -1;
    std::string value = argv[++i];
    if (word == "-p") protocol_ = value;
    if (word == "-s") step_id_ = value;
    if (word == "-c") comm_ = value;
    if (word == "-C" && chdir(value.c_str()) != 0) {
      std::fprintf(stderr, "Qmill_starter: cannot change to %s: %s\n", value.c_str(), std::strerror(errno));
    }
  }
  if (recovery_ && step_id_.empty()) return -1;
  return 0;
}

void Starter::initialize(int argc, char** argv) {
  if (parse_options(argc, argv) != 0) usage();
  // A directory given with -c is set here, before config() reads commDirectory() back and builds
  // the socket paths from it.
  if (!comm_.empty()) setCommDirectory(comm_.c_str());
  initCommandTable();
  register_orders();
}

void Starter::register_orders() { register_starter_orders(commandTable()); }

// The configuration is held on entry, so it is let go with v before p takes it for the reload;
// afterwards it is taken again with pr and stays held on return. The parameters below are read
// after init_params so that they come from the new configuration.
void Starter::config() {
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  execute_ = param_text("EXECUTE");
  bin_ = param_text("BIN");
  comm_ = commDirectory().chars();
  std::string pid = std::to_string(getpid());
  startd_path_ = comm_ + "/startd_stream";
  // The process id keeps the sockets of starters sharing one directory apart: process 4711 listens
  // on "/.4711_startd_sun" and "/.4711_pos_sun" below it.
  own_path_ = comm_ + "/." + pid + "_startd_sun";
  pos_path_ = comm_ + "/." + pid + "_pos_sun";
}

// Leaves the name empty when STARTER_LOG is not set or the existing file is refused. The process
// id is appended, so each starter writes a log of its own. lstat makes a symbolic link fail the
// regular-file test instead of being followed.
void Starter::form_logfilename(string& name) {
  std::string base = param_text("STARTER_LOG");
  name = "";
  if (base.empty()) return;
  std::string file = base + "." + std::to_string(getpid());
  struct stat st;
  // The log is ours alone: an existing name must be a regular file of root's.
  if (lstat(file.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != 0)) {
    std::fprintf(stderr, "Qmill_starter: %s is not a regular file owned by root; logging to standard error\n",
                 file.c_str());
    return;
  }
  name = file.c_str();
}

string Starter::get_debugflags() {
  // D_ALWAYS is put in front, so the messages logged with it do not depend on what STARTER_DEBUG
  // contains.
  std::string flags = "D_ALWAYS " + param_text("STARTER_DEBUG");
  return string(flags.c_str());
}

// Gives the size in bytes. The unit follows the digits directly and its case does not matter:
// "10MB" leaves "mb" after the number and gives 10 << 20 = 10485760. A number without a unit is
// taken as bytes, and no value at all means 64 MiB.
long long Starter::get_max_log_size() {
  std::string text = param_text("MAX_STARTER_LOG");
  if (text.empty()) return 64LL << 20;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  std::string unit = end != nullptr ? end : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (unit == "kb") value <<= 10;
  if (unit == "mb") value <<= 20;
  if (unit == "gb") value <<= 30;
  return value;
}

int Starter::get_trunc_on_open() { return param_has_value_ic("TRUNC_STARTER_LOG_ON_OPEN", "true"); }

// --- Threads and signals -----------------------------------------------------------------------

void Starter::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  registerSignal(SIGUSR1);
  registerSignal(SIGUSR2);
}

// Both sockets have to be listening before the two threads start, since pos_loop accepts on
// pos_fd_ at once. A socket that cannot be set up ends the process.
void Starter::startThreads() {
  if (startUnixConnectionThread() != 0) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: cannot listen on %s\n", own_path_.c_str());
    end_process(1);
  }
  pos_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The comparison is >= because sun_path must also hold the terminating zero byte, which the
  // memcpy below copies along with the name.
  if (pos_fd_ < 0 || pos_path_.size() >= sizeof address.sun_path) end_process(1);
  std::memcpy(address.sun_path, pos_path_.c_str(), pos_path_.size() + 1);
  // bind fails on a name that already exists, and a former process with the same id may have left
  // one.
  unlink(pos_path_.c_str());
  if (bind(pos_fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(pos_fd_, 4) != 0) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: cannot listen on %s: %s\n", pos_path_.c_str(), std::strerror(errno));
    end_process(1);
  }
  // The mode lets any user connect; the restriction to root is made in pos_loop, from the
  // credentials of the peer.
  chmod(pos_path_.c_str(), 0666);
  Thread::start(Thread::default_attrs, pos_loop, this, 0, "pos socket");
  Thread::start(Thread::default_attrs, signal_loop, this, 0, "stop signals");
}

// SIGTSTP and SIGCONT are not among the signals the library's signal thread takes: main blocks
// them before any thread starts and this thread waits for them.
void Starter::signal_loop(void* self) {
  Starter* starter = static_cast<Starter*>(self);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  for (;;) {
    int signo = 0;
    {
      BlockingSection unlocked;
      if (sigwait(&set, &signo) != 0) continue;
    }
    // sigwait delivers the signal to this ordinary thread, not to an asynchronous handler, so the
    // handlers may lock mutexes, log and wait for an exchange.
    if (signo == SIGTSTP) starter->handleSigtstp();
    if (signo == SIGCONT) starter->handleSigcont();
  }
}

// The descriptor hand-over: a 4-byte native command (76 or 130), then one descriptor with 2 bytes.
// No parallel task manager runs here, so the descriptor is logged and closed.
void Starter::pos_loop(void* self) {
  Starter* starter = static_cast<Starter*>(self);
  for (;;) {
    int fd;
    {
      BlockingSection unlocked;
      fd = accept4(starter->pos_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // An interrupted call, or a client that went away before it was accepted, is no reason to
    // stop. Other failures end this thread.
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    struct ucred peer;
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials for the connection, so the check does not rest on
    // anything the client sends.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
      dprintfx(D_ALWAYS, 0, "Qmill_starter: refused a connection to %s from uid %d\n", starter->pos_path_.c_str(),
               static_cast<int>(peer.uid));
      ::close(fd);
      continue;
    }
    int command = 0;
    char bytes[2];
    struct iovec io = {bytes, sizeof bytes};
    // Room for exactly one descriptor, aligned as the CMSG macros require when they read the
    // buffer as a cmsghdr.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    ssize_t received = -1;
    {
      BlockingSection unlocked;
      // MSG_WAITALL collects the whole command even if it arrives in pieces. The descriptor is
      // asked for only after all 4 bytes came; otherwise received stays -1 and no header is looked
      // at.
      got = recv(fd, &command, sizeof command, MSG_WAITALL);
      if (got == static_cast<ssize_t>(sizeof command)) received = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    }
    int passed = -1;
    struct cmsghdr* header = received >= 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      // Copied with memcpy because CMSG_DATA need not be aligned for an int. From here the
      // descriptor belongs to this process and has to be closed.
      std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
    }
    dprintfx(D_ALWAYS, 0, "Qmill_starter: %s: command %d with descriptor %d; no task manager runs here\n",
             starter->pos_path_.c_str(), got == static_cast<ssize_t>(sizeof command) ? command : -1, passed);
    if (passed >= 0) ::close(passed);
    ::close(fd);
  }
}

// Without a job there is nothing to report, so the process ends at once. With one, this only
// starts the ending: the main thread sees the job end and leaves through finish().
void Starter::handleSigterm() {
  int have_job;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    have_job = job_ != nullptr;
  }
  if (!have_job) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: SIGTERM without a job; ending\n");
    end_process(0);
  }
  // The exchange succeeds only while no deadline is set, so a second SIGTERM does not push the end
  // further away.
  long long none = 0;
  exit_deadline_.compare_exchange_strong(none, static_cast<long long>(time(nullptr)) + kTermExitSeconds);
  end_job(15, "SIGTERM");
}

// Reloads the configuration in the same order as config(), but does not rebuild the paths:
// execute_, bin_ and the socket names keep their first values, which the running step relies on.
void Starter::handleSighup() {
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
}

// The minus sign addresses the whole process group. The test is needed because kill(0, ...) would
// signal the starter's own group when no job exists yet.
void Starter::signal_job(int signo) {
  int group = pgid_.load();
  if (group > 0) ::kill(-group, signo);
}

// The first caller fixes the final code, and a message is kept only with it. If a hard limit has
// set REMOVED and SIGTERM follows with 15, the step still ends as REMOVED with the limit's text;
// the second call merely signals the group again.
void Starter::end_job(int code, const char* why, const std::string& message) {
  int expected = 0;
  if (final_code_.compare_exchange_strong(expected, code) && !message.empty()) {
    std::lock_guard<std::mutex> hold(state_mutex_);
    end_message_ = message;
  }
  // The final code is set before the group is read, and run_step sets the group before it reads
  // the final code: whichever comes second ends the group.
  if (pgid_.load() <= 0) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: %s: the job's processes do not exist yet; they end when they do\n", why);
    return;
  }
  dprintfx(D_ALWAYS, 0, "Qmill_starter: %s: ending the job's processes (group %d)\n", why, pgid_.load());
  end_group();
}

// May be called repeatedly: SIGTERM goes out each time, but kill_scheduled_, guarded by
// end_mutex_, lets only the first call start the SIGKILL thread. Both end_job and the main road
// may get here for the same ending.
void Starter::end_group() {
  signal_job(SIGTERM);
  std::lock_guard<std::mutex> hold(end_mutex_);
  if (kill_scheduled_) return;
  kill_scheduled_ = 1;
  Thread::start(Thread::default_attrs, kill_later, this, 0, "job kill");
}

// Runs on a thread of its own, so nobody waits out the delay. If the process ends earlier, the
// thread ends with it.
void Starter::kill_later(void* self) {
  sleep_ms(kKillDelaySeconds * 1000);
  Starter* starter = static_cast<Starter*>(self);
  dprintfx(D_ALWAYS, 0, "Qmill_starter: sending SIGKILL to the job's processes (group %d)\n", starter->pgid_.load());
  starter->signal_job(SIGKILL);
}

// The type is the index into the texts. Types 0 and 2 are hard limits and end the job with the
// text as its message; 1 and 3 are soft and send SIGXCPU, which the job may catch; 4 and 5 are
// only logged.
void Starter::limit_exceeded(int type, const QmLimit& limit) {
  static const char* const kLimitTexts[] = {"task cpu hard",   "task cpu soft",   "Hard Wall Clock",
                                            "Soft Wall Clock", "CHECKPOINT TIME", "CHECKPOINT TIME"};
  if (type < 0 || type > 5) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: limit order of unknown type %d (%s) ignored\n", type,
             limit.keyword_label.chars());
    return;
  }
  std::string text = std::string("the job exceeded its ") + kLimitTexts[type] + " limit (" +
                     limit.keyword_label.chars() + ": hard " + std::to_string(limit.hard_limit) + ", soft " +
                     std::to_string(limit.soft_limit) + (limit.unit_label.length() > 0 ? " " : "") +
                     limit.unit_label.chars() + ")";
  dprintfx(D_ALWAYS, 0, "Qmill_starter: limit %d: %s\n", type, text.c_str());
  if (type == 0 || type == 2) end_job(Status::REMOVED, "hard limit", text);
  if (type == 1 || type == 3) signal_job(SIGXCPU);
}

// Carries out a stop (1) or continue (0) order and reports the new state, or leaves it in
// held_stop_, where -1 means that no order is waiting.
void Starter::stop_job(int stop, const char* why) {
  dprintfx(D_ALWAYS, 0, "Qmill_starter: %s: %s the job's processes\n", why, stop ? "stopping" : "continuing");
  if (pgid_.load() <= 0) {
    // The order waits until the job's group is known (apply_held_stop); should the group have
    // become known meanwhile, whoever takes the held order first carries it out.
    held_stop_.store(stop);
    if (pgid_.load() <= 0) return;
    // exchange(-1) hands the order to exactly one taker. A negative result means that
    // apply_held_stop had it first, and acting here too would signal and report twice.
    stop = held_stop_.exchange(-1);
    if (stop < 0) return;
  }
  signal_job(stop ? SIGSTOP : SIGCONT);
  report(stop ? Status::PREEMPTED : Status::RUNNING, "");
}

// A held continue order needs no action, because the job is running already; it is just cleared.
// The callers first set pgid_ and report RUNNING, so that PREEMPTED is the later state.
void Starter::apply_held_stop() {
  if (held_stop_.exchange(-1) != 1) return;
  dprintfx(D_ALWAYS, 0, "Qmill_starter: a stop order came before the job ran: stopping the job's processes\n");
  signal_job(SIGSTOP);
  report(Status::PREEMPTED, "");
}

// Returns 1 if the job was taken, with a reference of its own, and 0 if there is one already.
// Without release a prestarted starter goes on waiting until release_job is called, so the order
// that brought the job can be completed before the step starts.
int Starter::take_job(Job* job, int release) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (job_ != nullptr) return 0;
  job->get_ref("Starter::job");
  job_ = job;
  if (release) {
    job_released_ = 1;
    job_arrived_.notify_all();
  }
  return 1;
}

void Starter::release_job() {
  // The flag is set under the mutex that the waiting thread holds while it tests it; otherwise the
  // notification could fall between its test and its wait.
  std::lock_guard<std::mutex> hold(state_mutex_);
  job_released_ = 1;
  job_arrived_.notify_all();
}

void Starter::remove_sockets() {
  shutdown();
  unlink(own_path_.c_str());
  if (!pos_path_.empty()) unlink(pos_path_.c_str());
}

// Does not return: _exit stands behind NetProcess::exit for that. listen, run_step, recover and
// finish depend on it and have no return after their calls.
void Starter::end_process(int status) {
  remove_sockets();
  NetProcess::exit(status);
  _exit(status);
}

// --- Exchanges with the start daemon -------------------------------------------------------------

int Starter::exchange(int code, std::function<int(QmStream&)> body, int final, int cut_short) {
  {
    // Another exchange may hold this mutex for minutes, so the wait for it is a blocking section.
    // The guard below adopts the mutex already locked and releases it on return.
    BlockingSection unlocked;
    send_mutex_.lock();
  }
  std::lock_guard<std::mutex> release(send_mutex_, std::adopt_lock);
  auto result = std::make_shared<ExchangeResult>();
  // 720 seconds by default, which is more than the whole retry window of a final report.
  long long wait_ms = (kFinalRetrySeconds + 120) * 1000LL;
  result->give_up_at = final ? exit_deadline_.load() : 0;
  // Past the deadline a present start daemon still gets the few seconds of one attempt.
  if (result->give_up_at != 0) wait_ms = std::max(5000LL, (result->give_up_at - time(nullptr)) * 1000LL);
  MachineQueue* queue = new MachineStreamQueue(startd_path_.c_str());
  queue->enQueue(new StartdExchange(code, std::move(body), final, result), nullptr);
  // A cut_short exchange may return while its transaction is still queued, so its body must hold
  // copies and no references to the caller's variables.
  if (!cut_short) {
    queue->wait_idle(static_cast<int>(wait_ms));
  } else {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(wait_ms);
    Clock::time_point ending_seen{};
    for (;;) {
      // Waits in slices of 200 ms so that an ending which begins during the wait is noticed soon.
      if (queue->wait_idle(200)) break;
      const Clock::time_point now = Clock::now();
      if (now >= until) break;
      if (!ending()) continue;
      // The default time_point stands for "not seen yet". The 3 seconds run from the moment the
      // ending is noticed, not from the start of the exchange.
      if (ending_seen == Clock::time_point{}) ending_seen = now;
      if (now - ending_seen >= std::chrono::milliseconds(kEndingNoticeWaitMs)) {
        // The transaction may still sit in its queue: its body owns what it sends.
        dprintfx(D_ALWAYS, 0, "Qmill_starter: notice %d not answered while the job is being ended; going on\n", code);
        break;
      }
    }
  }
  queue->rel_ref("Starter::exchange");
  // Nonzero only if a body returned success; an exhausted retry and a timeout both give 0.
  return result->answered.load();
}

// Sends one checkpoint update and expects no answer, so the exchange counts as done once the
// record is written.
void Starter::report_checkpoint(int kind, const std::string& message) {
  ContextRef<CkptUpdateData> update(new CkptUpdateData, "Starter::report_checkpoint");
  update->set_kind(kind);
  update->set_step_id(step_id_.c_str());
  update->set_message(message.c_str());
  exchange(kCkptA, [&](QmStream& s) -> int {
    Element* const element = update.get();
    return s.route(element) && s.endofrecord(1);
  }, 0);
}

// Asks for the job of a step: the id goes out, an integer answer comes back, then the job in a
// record of its own, and last a 1 confirms its receipt. Returns 1 when a job was received and
// given to take_job.
int Starter::get_job(const std::string& step_id) {
  Job* received = nullptr;
  int ok = exchange(kGetJob, [&](QmStream& s) -> int {
    string id = step_id.c_str();
    int answer = 0;
    if (!s.route(id) || !s.endofrecord(1) || !read_int_answer(s, answer)) return 0;
    // Any other answer means that there is no job. The exchange itself succeeded, hence 1;
    // received stays null, and that tells get_job the difference.
    if (answer != 1) return 1;
    if (!s.skiprecord()) return 0;
    s.setRouteFlag(kJobFlag88);
    Element* element = nullptr;
    if (!Element::route_decode(s, element) || element == nullptr) return 0;
    received = dynamic_cast<Job*>(element);
    if (received == nullptr) {
      // Something other than a job was decoded. It belongs to this side and has to be released
      // before the attempt is given up.
      release_decoded(element);
      return 0;
    }
    // Keeps the job alive beyond this body. It is dropped below, after take_job has taken its own
    // reference.
    received->get_ref("Starter::get_job");
    int back = 1;
    s.encode();
    return s.route(back) && s.endofrecord(1);
  }, 0);
  if (!ok || received == nullptr) return 0;
  take_job(received);
  received->rel_ref("Starter::get_job");
  return 1;
}

// Sets the state and message and sends the whole step, encoded, to the start daemon. Returns 0 if
// no step has been chosen or no valid answer came. The encoding happens under state_mutex_, so the
// record is one consistent picture; the sending happens outside it, because it can last minutes
// and other threads need the mutex.
int Starter::report(int code, const std::string& message, int final) {
  datum record{nullptr, 0};
  std::string id;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (status_ == nullptr || step_ == nullptr) return 0;
    status_->state(static_cast<Status::state_code>(code));
    if (!message.empty()) status_->setMessage(message.c_str(), 1);
    QmStream out(&record, XDR_ENCODE);
    out.setRouteFlag(kStepFlag63);
    Element* element = step_;
    out.route(element);
    id = step_->id().chars();
  }
  dprintfx(D_ALWAYS, 0, "Qmill_starter: reporting %s (%d) for %s%s%s\n", Status::stateName(code), code, id.c_str(),
           message.empty() ? "" : ": ", message.c_str());
  // The body owns its copy of the record: a final report given up at the exit deadline may still
  // sit in its queue when this call returns.
  auto bytes = std::make_shared<std::string>(record.dptr != nullptr ? record.dptr : "",
                                             record.dptr != nullptr ? static_cast<size_t>(record.dsize) : 0);
  std::free(record.dptr);
  return exchange(kStatusReport, [id, bytes](QmStream& s) -> int {
    string step = id.c_str();
    datum copy{bytes->data(), static_cast<int>(bytes->size())};
    int answer = 0;
    if (!s.route(step) || !s.route(&copy) || !s.endofrecord(1)) return 0;
    // Both 1 and -1 settle the report, so neither causes another attempt.
    return read_int_answer(s, answer) && (answer == 1 || answer == -1);
  }, final);
}

// Sends the step id and, if with_value is set, an integer: the job's pid goes with its value, the
// end of the job without one. It is cut short while a job is being ended, so the body copies
// everything it uses.
int Starter::send_step_int(int code, int value, int with_value) {
  std::string id = step_id_;
  return exchange(code, [id, value, with_value](QmStream& s) -> int {
    string step = id.c_str();
    int v = value;
    int answer = 0;
    if (!s.route(step) || (with_value && !s.route(v)) || !s.endofrecord(1)) return 0;
    return read_int_answer(s, answer);
  }, 0, 1);
}

// --- The step's road ---------------------------------------------------------------------------

void Starter::wait_for_prestart_job() {
  // The start daemon is told the pid first, so it knows which starter is ready for a step.
  int pid = getpid();
  exchange(kPrestarterReady, [&](QmStream& s) -> int {
    int own = pid;
    return s.route(own) && s.endofrecord(1);
  }, 0);
  // A start daemon that died (killed, or ended without the shutdown's SIGTERM) never hands this
  // starter a step, and the one started after it does not know it: orphaned, it ends.
  bool orphaned = false;
  {
    BlockingSection unlocked;
    std::unique_lock<std::mutex> hold(state_mutex_);
    // Both conditions count: a job that was taken but not released keeps this thread waiting. The
    // timeout of one second is there to look at the parent again, since its death notifies nobody
    // here.
    while (!orphaned &&
           !job_arrived_.wait_for(hold, std::chrono::seconds(1), [this] { return job_ != nullptr && job_released_; })) {
      // A process whose parent dies gets another one, so a changed getppid means that the start
      // daemon is gone.
      orphaned = getppid() != start_daemon_pid;
    }
  }
  if (!orphaned) return;
  dprintfx(D_ALWAYS, 0, "Qmill_starter: the start daemon (pid %d) is gone before a step came; ending\n",
           static_cast<int>(start_daemon_pid));
  end_process(0);
}

// Takes the job's first step and finds this machine's status in it, adding one if there is none.
// An id from the command line is kept; a prestarted starter learns its id here. Returns -1 if
// there is no step, and nothing after this may run then, as step_ and status_ are used without a
// test.
int Starter::choose_step() {
  std::lock_guard<std::mutex> hold(state_mutex_);
  UiListCursor cursor = nullptr;
  Step* step = job_ != nullptr && job_->steps() != nullptr ? job_->steps()->first(cursor) : nullptr;
  if (step == nullptr) return -1;
  step_ = step;
  if (step_id_.empty()) step_id_ = step->id().chars();
  Machine* here = localMachine();
  status_ = step->machineStatus(here);
  if (status_ == nullptr) status_ = step->addMachine(here);
  return status_ != nullptr ? 0 : -1;
}

// Fills the plan from the job, the step and the owner's password entry, and creates nothing on
// disk. Returns -1 with the reason in error if the owner is unknown or the arguments have an
// unclosed quote.
int Starter::make_plan(std::string& error) {
  Credential* credential = job_->credential();
  struct passwd* pw = credential != nullptr && credential->uid >= 0 ? getpwuid(credential->uid) : nullptr;
  if (pw == nullptr) {
    error = "the job's owner (uid " + std::to_string(credential != nullptr ? credential->uid : -1) + ") is unknown";
    return -1;
  }
  // Copied at once, because getpwuid returns static storage that the next password lookup may
  // overwrite.
  plan_.user = pw->pw_name;
  plan_.uid = pw->pw_uid;
  plan_.gid = pw->pw_gid;
  home_ = pw->pw_dir;
  login_shell_ = pw->pw_shell != nullptr && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  std::string job_number = std::to_string(job_->number());
  std::string step_number = std::to_string(step_->number());
  step_dir_ = execute_ + "/" + step_id_;

  Task* task = nullptr;
  UiListCursor nodes = nullptr;
  // Stops at the first node that has a task. Within that node the first task is taken and a master
  // task replaces it, so for tasks A and B with B the master, B is run.
  for (Node* node = step_->nodes().next(nodes); node != nullptr && task == nullptr; node = step_->nodes().next(nodes)) {
    UiListCursor tasks = nullptr;
    for (Task* t = node->tasks().next(tasks); t != nullptr; t = node->tasks().next(tasks)) {
      if (task == nullptr || t->isMaster()) task = t;
    }
  }
  std::string executable = task != nullptr ? task->taskVars()->executable.chars() : "";
  std::string args = task != nullptr ? task->taskVars()->exec_args.chars() : "";
  // This path marks the plan as running the job's own text; write_job_text compares against the
  // same string, so both must build it alike.
  if (executable.empty() || (task != nullptr && task->taskVars()->runs_job_text)) {
    executable = step_dir_ + "/job_command_file";
  }
  std::vector<std::string> words;
  if (split_words(args, words, error) != 0) return -1;
  plan_.executable = executable;
  plan_.args = {executable};
  plan_.args.insert(plan_.args.end(), words.begin(), words.end());

  StepVars* vars = step_->stepVars();
  // Only text from the job has its ids expanded, the fallbacks are used as they are. With job 12
  // and step 0, "out.$(jobid).$(stepid)" becomes "out.12.0", and an empty value gives the
  // fallback.
  auto pick = [&](const string* value, const std::string& fallback) {
    std::string text = value != nullptr ? value->chars() : "";
    return text.empty() ? fallback : expand_ids(text, job_number, step_number);
  };
  plan_.initial_dir = pick(vars ? &vars->initial_dir.text() : nullptr, step_dir_);
  plan_.input = pick(vars ? &vars->input_file.text() : nullptr, "/dev/null");
  plan_.output = pick(vars ? &vars->output_file.text() : nullptr, "/dev/null");
  plan_.error = pick(vars ? &vars->error_file.text() : nullptr, "/dev/null");
  plan_.shell = pick(vars ? &vars->shell.text() : nullptr, login_shell_);
  if (vars != nullptr) {
    const std::pair<int, const LimitPair*> limits[] = {
        {RLIMIT_CORE, &vars->core_limit}, {RLIMIT_CPU, &vars->cpu_limit},     {RLIMIT_DATA, &vars->data_limit},
        {RLIMIT_FSIZE, &vars->file_limit}, {RLIMIT_RSS, &vars->rss_limit},    {RLIMIT_STACK, &vars->stack_limit}};
    for (const auto& [resource, pair] : limits) {
      // A limit is passed on if either half is set. For soft 100 and hard -1 the entry is {100,
      // -1}, and the negative half means no limit.
      if (pair->hard >= 0 || pair->soft >= 0) plan_.limits.push_back({resource, {pair->soft, pair->hard}});
    }
  }
  std::vector<std::string> own;
  // The job's environments are one per step of the whole job, by step number; the job handed to a
  // starter holds only the step it runs, so its place in that list says nothing.
  int index = step_->number();
  // An index outside the list leaves own empty, and job_environment then supplies only its own
  // entries.
  if (index >= 0 && index < job_->environments.size()) {
    const Vector<string>& entries = job_->environments[index];
    for (int i = 0; i < entries.size(); i++) own.push_back(entries[i].chars());
  }
  plan_.environment = job_environment(own, plan_.user, home_, login_shell_);
  return 0;
}

// An existing directory is accepted, but not a symbolic link in its place, and lchown would not
// follow one. The mode is set again because mkdir leaves an existing directory's mode alone.
int Starter::prepare_directory(std::string& error) {
  if (mkdir(step_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make " + step_dir_ + ": " + std::strerror(errno);
    return -1;
  }
  if (!is_directory(step_dir_) || lchown(step_dir_.c_str(), plan_.uid, plan_.gid) != 0 ||
      chmod(step_dir_.c_str(), 0700) != 0) {
    error = "cannot give " + step_dir_ + " to user " + plan_.user;
    return -1;
  }
  return 0;
}

// A step without an executable of its own runs the job command file's text.
int Starter::write_job_text(std::string& error) {
  if (plan_.executable != step_dir_ + "/job_command_file") return 0;
  // The directory already belongs to the owner, who could have put something under this name.
  // O_EXCL fails on any existing name, links included, so root never writes into a file it did not
  // create. Owner and mode are set through the descriptor, which cannot be swapped for another
  // file.
  int fd = open(plan_.executable.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  std::string text = job_->command_file.chars();
  // A short write counts as a failure too, so a truncated script is not run.
  int ok = fd >= 0 && fchown(fd, plan_.uid, plan_.gid) == 0 && fchmod(fd, 0700) == 0 &&
           write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) close(fd);
  if (!ok) error = "cannot write the job command file " + plan_.executable;
  return ok ? 0 : -1;
}

// <BIN>/qmcheckpriv, when installed, checks as the owner that the files can be used.
int Starter::check_privileges(std::string& error) {
  // error must be empty on entry, because the result is derived from it. Without the program there
  // is no check and the step goes on.
  std::string program = bin_ + "/qmcheckpriv";
  if (bin_.empty() || access(program.c_str(), X_OK) != 0) return 0;
  IdentityPlan owner;
  // Looks up the owner's identity before the fork: the starter has threads, and in the child a
  // lock held by one of them would never be released.
  if (prepare_process_identity(plan_.user.c_str(), plan_.uid, plan_.gid, owner) != IDENTITY_SWITCHED) {
    error = launch_failure_text(plan_, LAUNCH_IDENTITY, errno);
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    ProcessManager::reset_child_signals();
    if (apply_process_identity(owner) != IDENTITY_SWITCHED) _exit(252);
    execl(program.c_str(), program.c_str(), plan_.initial_dir.c_str(), plan_.input.c_str(), plan_.output.c_str(),
          plan_.error.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. 252 lies outside the three codes read below, so it is not
    // mistaken for an answer about a file.
    _exit(252);
  }
  int status = 0;
  {
    BlockingSection unlocked;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The codes 255, 254 and 253 name the input, output and error file; other results leave error
  // empty. A child that did not exit normally gives -1, which matches none of them.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 255) error = "the input file " + plan_.input + " cannot be read by " + plan_.user;
  if (code == 254) error = "the output file " + plan_.output + " cannot be written by " + plan_.user;
  if (code == 253) error = "the error file " + plan_.error + " cannot be written by " + plan_.user;
  return error.empty() ? 0 : -1;
}

// Reaps the keeper. What it returns is the keeper's own status and says nothing about the job,
// whose status the keeper wrote to the status file.
int Starter::wait_for_keeper(pid_t keeper) {
  int status = 0;
  BlockingSection unlocked;
  while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the step from the plan to the final report. finish does not return, so each failed check
// ends the road at that line and the following code may count on everything before it.
void Starter::run_step() {
  std::string error;
  if (make_plan(error) != 0 || prepare_directory(error) != 0) finish(Status::REJECTED, error, 0, 0);
  std::string status_path = execute_ + "/job_status." + step_id_;
  if (status_file_.open(status_path) != 0) {
    finish(Status::REJECTED, "cannot open the status file " + status_path + ": " + std::strerror(errno), 0, 0);
  }
  {
    // status_ is shared with the threads that report, hence the mutex. From here on the status
    // file is attached to it until finish detaches it.
    std::lock_guard<std::mutex> hold(state_mutex_);
    status_->setStatusFile(&status_file_);
  }
  if (write_job_text(error) != 0 || check_privileges(error) != 0) finish(Status::REJECTED, error, 0, 0);
  report(Status::READY, "");
  // A job ended before it started is not started.
  if (final_code_.load() != 0) finish(final_code_.load(), "the job was ended before it started", 0, 0);
  // The last preparation that may allocate for the child. plan_ must not change after it, since
  // the vectors made there point into its strings.
  if (prepare_launch(plan_) != 0) finish(Status::REJECTED, launch_failure_text(plan_, LAUNCH_IDENTITY, errno), 0, 0);
  // Comes before the pipe and the fork, so each failure from here to the start of the job has to
  // call end_orbis_job first.
  if (step_->mode == Step::ORBIS) start_orbis_job();
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) {
    end_orbis_job(0, 0);
    finish(Status::REJECTED, "cannot make a pipe", 0, 0);
  }
  pid_t keeper = fork();
  if (keeper == 0) {
    close(report_pipe[0]);
    run_keeper(plan_, status_file_, report_pipe[1]);
  }
  // The starter's copy of the write end has to go, or the read below would never see end of file
  // when the keeper dies without reporting.
  close(report_pipe[1]);
  LaunchReport launch;
  ssize_t got = -1;
  if (keeper > 0) {
    BlockingSection unlocked;
    do {
      // The report is far smaller than PIPE_BUF, so it arrives in one piece; any other length
      // means that the keeper did not deliver it.
      got = read(report_pipe[0], &launch, sizeof launch);
    } while (got < 0 && errno == EINTR);
  }
  close(report_pipe[0]);
  if (keeper < 0 || got != static_cast<ssize_t>(sizeof launch)) {
    if (keeper > 0) wait_for_keeper(keeper);
    end_orbis_job(0, 0);
    finish(Status::REJECTED, "cannot start the job's keeper process", 0, 0);
  }
  if (launch.stage != LAUNCH_OK) {
    wait_for_keeper(keeper);
    end_orbis_job(0, 0);
    finish(Status::REJECTED, launch_failure_text(plan_, launch.stage, launch.error), 0, 0);
  }
  // The job leads a session of its own, so its pid is also the number of its process group.
  pgid_ = launch.job_pid;
  // Two pids in one number, the keeper's in the upper half: keeper 4000 and job 4001 give 4000 *
  // 2^32 + 4001 = 17179869188001. recover() takes the group from the lower half.
  status_file_.append_int64(StatusFile::KEEPER_RECORD,
                            (static_cast<long long>(keeper) << 32) | static_cast<unsigned int>(launch.job_pid));
  // Catches an ending ordered while the group was still unknown, when end_job could only leave its
  // code. pgid_ must be set before this test.
  if (final_code_.load() != 0) end_group();
  report(Status::RUNNING, "");
  apply_held_stop();
  send_step_int(kJobPid, launch.job_pid, 1);
  // The keeper appends its records before it ends, so the file is read only after this wait.
  wait_for_keeper(keeper);
  std::vector<StatusFile::Record> records;
  StatusFile::Record wait_record;
  StatusFile::read_all(status_path, records);
  // Stays 0 if the keeper was lost before it wrote the record; finish then does not use the
  // number.
  int have_wait = StatusFile::last(records, StatusFile::WAIT_STATUS, wait_record);
  end_orbis_job(static_cast<int>(wait_record.number), have_wait);
  StatusFile::Record usage;
  if (StatusFile::last(records, StatusFile::JOB_USAGE, usage)) status_->job_usage.usage = usage.block;
  finish(Status::COMPLETED, "", static_cast<int>(wait_record.number), have_wait);
}

// Returns only if the Orbis job was started; the failures end the step as rejected.
void Starter::start_orbis_job() {
  const std::string partition = step_->ob_partition_id.chars();
  const std::string failed = "the Orbis job could not be started on partition " + partition + ": ";
  const char* state = getenv("QM_OBSIM_STATE");
  if (state == nullptr || *state == '\0') finish(Status::REJECTED, failed + "QM_OBSIM_STATE is not set", 0, 0);
  orbis_state_ = state;
  int64_t number = -1;
  std::string reason;
  int rc = obsim::start_job(orbis_state_, obsim::Origin::kApi, step_id_, partition, plan_.user, &number, &reason);
  if (rc != 0) {
    if (reason.empty()) reason = "code " + std::to_string(rc);
    finish(Status::REJECTED, failed + reason, 0, 0);
  }
  orbis_job_ = number;
  dprintfx(D_ALWAYS, 0, "Orbis job %d started on partition %s\n", static_cast<int>(number), partition.c_str());
}

// May be called on any road: a negative orbis_job_ means that there is nothing to end, and it is
// made negative again here, so a second call does nothing. Wait status 0 ends the job as
// terminated; 256 (exit code 1), a signal or a missing status end it as an error.
void Starter::end_orbis_job(int wait_status, int have_wait) {
  if (orbis_job_ < 0) return;
  const bool clean = have_wait && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  std::string reason;
  int rc = obsim::end_job(orbis_state_, obsim::Origin::kApi, orbis_job_, clean ? obsim::kJobTerminated : obsim::kJobError,
                          &reason);
  // Logged and not passed on, so the step's own result stands.
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: the Orbis job %lld could not be ended: %s\n", orbis_job_, reason.c_str());
  }
  orbis_job_ = -1;
}

// Takes over a step whose former starter is gone. The keeper is not a child of this process and
// cannot be waited for, so the status file and the existence of the job's group are polled. If the
// wait status is there already, only the final report remains to be made.
void Starter::recover() {
  std::string status_path = execute_ + "/job_status." + step_id_;
  status_file_.open(status_path);
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    status_->setStatusFile(&status_file_);
  }
  std::vector<StatusFile::Record> records;
  StatusFile::Record record;
  StatusFile::read_all(status_path, records);
  if (!StatusFile::last(records, StatusFile::WAIT_STATUS, record)) {
    StatusFile::Record keeper;
    int group = StatusFile::last(records, StatusFile::KEEPER_RECORD, keeper)
                    ? static_cast<int>(static_cast<unsigned int>(keeper.number & 0xFFFFFFFF))
                    : 0;
    // Signal 0 sends nothing and only tests whether the group can be reached. Neither a group nor
    // a wait status means that the result is unknown, hence VACATED.
    if (group <= 0 || ::kill(-group, 0) != 0) {
      finish(Status::VACATED, "the job's processes were lost", 0, 0);
    }
    pgid_ = group;
    // The same order as in run_step: group, final code, RUNNING, then a held stop.
    if (final_code_.load() != 0) end_group();
    report(Status::RUNNING, "");
    apply_held_stop();
    for (;;) {
      sleep_ms(1000);
      StatusFile::read_all(status_path, records);
      if (StatusFile::last(records, StatusFile::WAIT_STATUS, record)) break;
      if (::kill(-group, 0) != 0) {
        // The job may have ended and its record may have been written between the read above and
        // the test of the group, so the file is read once more before the job is called lost.
        StatusFile::read_all(status_path, records);
        if (StatusFile::last(records, StatusFile::WAIT_STATUS, record)) break;
        finish(Status::VACATED, "the job's processes were lost", 0, 0);
      }
    }
  }
  StatusFile::Record usage;
  if (StatusFile::last(records, StatusFile::JOB_USAGE, usage)) status_->job_usage.usage = usage.block;
  finish(Status::COMPLETED, "", static_cast<int>(record.number), 1);
}

// The common end of a step: settles code and text, announces the end, records the starter's usage,
// sends the final report and ends the process. have_wait says whether wait_status holds anything.
void Starter::finish(int code, const std::string& message, int wait_status, int have_wait) {
  // Only COMPLETED gives way to a code set by end_job; a rejected or vacated step keeps its own.
  if (code == Status::COMPLETED && final_code_.load() != 0) code = final_code_.load();
  std::string text = message;
  if (have_wait && text.empty()) text = wait_text(wait_status);
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // The reason for the ending comes first, as in "the job exceeded its ... limit (...); the job
    // was ended by signal 15".
    if (!end_message_.empty()) text = text.empty() ? end_message_ : end_message_ + "; " + text;
  }
  send_step_int(kJobEnded, 0, 0);
  struct rusage own;
  std::memset(&own, 0, sizeof own);
  getrusage(RUSAGE_SELF, &own);
  RusageBlock block;
  rusage_block(own, block);
  // finish is also reached before the status file was opened, and then there is no descriptor to
  // write to.
  if (status_file_.fd() >= 0) status_file_.append_block(StatusFile::STARTER_USAGE, block);
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    if (status_ != nullptr) {
      status_->starter_usage.usage = block;
      status_->exit_status = have_wait ? wait_status : 0;
    }
  }

  if (report(code, text, 1)) {
    // The start daemon has the final state and moves the file: it is not touched again.
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Detached before it is closed, so that status_ does not keep pointing to a closed file.
    if (status_ != nullptr) status_->setStatusFile(nullptr);
    status_file_.close();
  } else {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: the final report of %s was not answered; the status file keeps it\n",
             step_id_.c_str());
  }
  end_process(0);
}

// The main road. An empty step id means a prestarted starter, which waits to be given a job;
// otherwise the job is fetched by its id. recover() does not return, so run_step() is reached only
// without -r.
void Starter::listen() {
  dprintfx(D_ALWAYS, 0, "Qmill_starter: pid %d, protocol %s, step %s%s\n", getpid(),
           protocol_.empty() ? "(none)" : protocol_.c_str(), step_id_.empty() ? "(prestarted)" : step_id_.c_str(),
           recovery_ ? ", recovering" : "");
  StatusFile::install_status_hooks();
  if (step_id_.empty()) {
    wait_for_prestart_job();
  } else if (!get_job(step_id_)) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: no job for %s\n", step_id_.c_str());
    end_process(1);
  }
  if (choose_step() != 0) {
    dprintfx(D_ALWAYS, 0, "Qmill_starter: the job has no step to run\n");
    end_process(1);
  }
  if (recovery_) recover();
  run_step();
}
