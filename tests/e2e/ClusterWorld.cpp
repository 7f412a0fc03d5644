// The scratch cluster of the end-to-end tests (ClusterWorld.h).
#include "ClusterWorld.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "TestSockets.h"
#include "TextCount.h"
#include "Waiting.h"

namespace e2e {

namespace {

// The order counts: write_configuration gives port i of its list to keyword i here. It asks for
// seven free ports, so a keyword added or removed here needs that number changed with it, or the
// loop would read past the end of this table.
const char* const kPortKeywords[] = {"MASTER_STREAM_PORT",     "MASTER_DGRAM_PORT",     "NEGOTIATOR_STREAM_PORT",
                                     "COLLECTOR_STREAM_PORT",  "SCHEDD_STREAM_PORT",    "STARTD_STREAM_PORT",
                                     "STARTD_DGRAM_PORT"};

// Each daemon's log and the line it writes when it ends: the master on `qmctl stop`, the others on
// the master's SIGTERM.
struct ClosingLine {
  // The full program name, compared with the names of the daemons list and not with the 15
  // characters the kernel keeps.
  const char* program;
  // The log's name as ClusterWorld::log takes it, below the log directory.
  const char* log;
  // Looked for as a part of the text anywhere in the log, not only in its last line.
  const char* line;
};
// The master's entry is checked in every call of log_end_faults; the others only when the caller
// names the daemon as one that ran.
const ClosingLine kClosingLines[] = {
    {"Qmill_master", "MasterLog", "Master shutting down now."},
    {"Qmill_negotiator", "NegotiatorLog", "Killed by SIGTERM"},
    {"Qmill_schedd", "SchedLog", "Shutdown completed. Exiting now."},
    {"Qmill_startd", "StartLog", "Shutdown completed. Exiting now."},
};

// Counted in the master's log and added up against the number a test allows. The line for a daemon
// ended by an ordinary stop says "ended with status", which neither text matches.
const char* const kObituaryLines[] = {"died due to signal", "exited with status"};

// The daemons the master of the scratch cluster runs.
const char* const kDaemonNames[] = {"Qmill_negotiator", "Qmill_schedd", "Qmill_startd"};

// The name given to the configuration script as the administrator. A user id without a passwd
// entry, as in some containers, is given as its number.
std::string user_name() {
  passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_name : std::to_string(getuid());
}

// The words of a NUL-separated /proc file.
std::string proc_text(pid_t pid, const char* file) {
  // A process that has ended since its pid was listed has no file left to read here. The NULs
  // between arguments become blanks, so the text can be printed whole in a failure message.
  std::string raw = ScratchDir::read("/proc/" + std::to_string(pid) + "/" + file);
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

// A snapshot: any of these processes may be gone before the caller looks at it, so callers skip a
// pid whose files they cannot read.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    // atoi gives 0 for names that are no number, such as "self" or "..", and the test below drops
    // them.
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid > 0) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The socket inodes listening on the TCP port (IPv4 and IPv6).
std::set<std::string> listening_inodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      // Ten blank-separated columns. The two queue sizes are joined by a colon into one word, and
      // so are the timer's parts, which makes the inode the tenth.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      // State 0A is a listening socket; connections to or from the same port have other states and
      // are left out.
      if (colon == std::string::npos || state != "0A") continue;
      // The port is hexadecimal after the address's last colon: "0100007F:1F90" is port 8080. The
      // inode is stored as "socket:[N]", the very text a link in /proc/<pid>/fd gives, so
      // holders_of can compare strings.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// Walks the open descriptors of all processes and gives each process that has one of the sockets
// once, however many of its descriptors match.
std::vector<pid_t> holders_of(const std::set<std::string>& inodes) {
  std::vector<pid_t> holders;
  if (inodes.empty()) return holders;
  for (pid_t pid : all_pids()) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    // The process has ended, or its descriptors are not ours to read.
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      char target[128] = {0};
      // readlink adds no NUL, so the returned length bounds the text. The entries "." and ".." are
      // no links, give -1 and fall out at the next test.
      ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length > 0 && inodes.count(std::string(target, static_cast<size_t>(length))) != 0) {
        holders.push_back(pid);
        break;
      }
    }
    closedir(dir);
  }
  return holders;
}

}  // namespace

// Reads "pid (comm) state ppid ...". The name may itself hold blanks and parentheses, so it runs
// from the first "(" to the last ")": "42 (a) b) S 7" gives "a) b", S and 7. On false the three
// outputs are left as they were.
bool proc_stat(pid_t pid, std::string& comm, char& state, pid_t& parent) {
  std::string line = ScratchDir::read("/proc/" + std::to_string(pid) + "/stat");
  size_t open = line.find('(');
  size_t close_at = line.rfind(')');
  // The last condition keeps the substr below from starting beyond the end of a cut-off line,
  // which would throw.
  if (open == std::string::npos || close_at == std::string::npos || close_at + 2 > line.size()) return false;
  comm = line.substr(open + 1, close_at - open - 1);
  std::istringstream rest(line.substr(close_at + 2));
  int ppid = 0;
  rest >> state >> ppid;
  parent = ppid;
  return true;
}

// Runs of blanks count as one separator, so no word is empty; a blank line gives no words at all,
// and callers check the size before they index.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Turns a job id into the start of its step ids as qmq lists them, with the host cut at its first
// dot: "node1.example.org.12" becomes "node1.12.". The closing dot keeps job 1 from matching the
// steps of job 12.
std::string step_prefix(const std::string& job_id) {
  size_t dot = job_id.rfind('.');
  if (dot == std::string::npos) return job_id + ".";
  std::string host = job_id.substr(0, dot);
  return host.substr(0, host.find('.')) + job_id.substr(dot) + ".";
}

// One number for every ending: the exit status, or 128 plus the signal as a shell counts it
// (SIGKILL, 9, gives 137), or -1 when there is no wait status, as after a timeout in run_captured.
int Ran::code() const {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string Ran::all() const {
  return "exit " + std::to_string(code()) + "\nstdout:\n" + out + "\nstderr:\n" + err;
}

std::string ClusterWorld::host() {
  char name[256] = {0};
  // One byte less than the zeroed buffer, so the text ends with a NUL even when a long name is
  // cut.
  gethostname(name, sizeof name - 1);
  std::string text = name;
  return text.substr(0, text.find('.'));
}

// Gives -1 for an unknown keyword, and for every keyword until write_configuration has filled the
// map.
int ClusterWorld::port(const std::string& keyword) const {
  auto it = ports_.find(keyword);
  return it == ports_.end() ? -1 : it->second;
}

// Each ASSERT leaves at the first failure. GoogleTest still calls TearDown then, which is why that
// copes with a cluster that was never started or only half started.
void ClusterWorld::SetUp() {
  ASSERT_TRUE(munge_.ok()) << munge_.error();
  // The master goes to the background; as the subreaper the test process adopts it (and anything
  // of the cluster that outlives its parent), so it can be reaped and its status read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(write_configuration());
  ASSERT_TRUE(before_master_starts());
  // Done before the master starts, so that it and its daemons can inherit the values, including
  // any that before_master_starts added.
  for (const auto& entry : environment_) setenv(entry.first.c_str(), entry.second.c_str(), 1);
  // A test that wants to start the master itself gets the configuration and the environment, and
  // no readiness check.
  if (!start_master_) return;
  ASSERT_TRUE(start_master());
  ASSERT_TRUE(after_master_starts());
  ASSERT_TRUE(wait_ready());
}

void ClusterWorld::TearDown() {
  // Skipped when the test has already called stop_cluster or seen the master end in
  // wait_master_exit.
  if (!stopped_ && master_pid_ > 0) {
    EXPECT_TRUE(stop_cluster());
  }
  // Whatever a failed test left running: ended, so the next test starts clean.
  for (pid_t pid : cluster_processes()) kill(pid, SIGKILL);
  // The master is also looked up by its listening port, which does not depend on what its command
  // line says.
  pid_t master = master_pid();
  if (master > 0) kill(master, SIGKILL);
  // Collects the children that have already ended, adopted ones included, and does not block on
  // the others.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (const auto& entry : environment_) unsetenv(entry.first.c_str());
}

// Call it before ClusterWorld::SetUp, which writes the configuration: the entries of extra_ take
// effect only as the --set arguments built there.
void ClusterWorld::use_scheduler(const std::string& type) {
  extra_["SCHEDULER_TYPE"] = type;
  if (type == "BACKFILL") extra_["VM_IMAGE_ALGORITHM"] = "free_paging_space_plus_free_real_memory";
}

::testing::AssertionResult ClusterWorld::write_configuration() {
  std::vector<int> ports = test_sockets::free_ports(7);
  // The script writes the configuration from these arguments; everything a test sets in the
  // fixture's members beforehand is turned into further arguments below.
  std::vector<std::string> argv = {std::string(QM_SOURCE_DIR) + "/scripts/scratch-cluster",
                                   "--dir",
                                   dir_.path(),
                                   "--build",
                                   QM_BUILD_DIR,
                                   "--admin",
                                   user_name(),
                                   "--munge-socket",
                                   munge_.socket(),
                                   "--starters",
                                   std::to_string(starters_)};
  for (size_t i = 0; i < ports.size(); ++i) {
    ports_[kPortKeywords[i]] = ports[i];
    argv.insert(argv.end(), {"--port", std::string(kPortKeywords[i]) + "=" + std::to_string(ports[i])});
  }
  for (const auto& entry : extra_) argv.insert(argv.end(), {"--set", entry.first + "=" + entry.second});
  // The classes go as one argument joined with commas, {"a", "b"} as "a,b"; with none the option
  // is left out altogether.
  if (!classes_.empty()) {
    std::string list;
    for (const std::string& name : classes_) list += (list.empty() ? "" : ",") + name;
    argv.insert(argv.end(), {"--classes", list});
  }
  // The text is put into a file first, since the option takes a path.
  if (!admin_extra_.empty()) argv.insert(argv.end(), {"--admin-text", dir_.write("admin-extra", admin_extra_)});
  Ran written = run(argv);
  if (written.code() != 0) return ::testing::AssertionFailure() << "scratch-cluster: " << written.all();
  // The first line the script prints is the path of the configuration, which the programs find
  // through QMILL_CONFIG.
  config_ = written.out.substr(0, written.out.find('\n'));
  setenv("QMILL_CONFIG", config_.c_str(), 1);
  // The product user's home is where the master looks for its start-up script: never root's here.
  setenv("QMILL_USER", "nobody", 1);
  // Every process of the cluster keeps the exit-code options of the test environment and writes
  // its sanitizer reports below the scratch directory, where the end of the test looks for them.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // Options already set stay in front: "exitcode=9" becomes "exitcode=9:log_path=...". An unset
    // or empty variable gets no leading colon.
    const char* value = getenv(name);
    std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : "";
    setenv(name, (options + "log_path=" + path("san/report")).c_str(), 1);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClusterWorld::start_master() {
  // The invoking process returns once the master's listeners are open.
  Ran started = run({program_path("Qmill_master")});
  if (started.code() != 0) {
    return ::testing::AssertionFailure() << "Qmill_master: " << started.all() << "\nlog:\n" << log("MasterLog");
  }
  // The assignment inside the condition keeps the pid in master_pid_, which wait_master_exit reaps
  // by and stop_cluster falls back on when no master listens any more.
  if (!eventually([&] { return (master_pid_ = master_pid()) > 0; })) {
    return ::testing::AssertionFailure() << "no master listens on " << port("MASTER_STREAM_PORT") << "\nlog:\n"
                                         << log("MasterLog");
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClusterWorld::wait_ready(std::chrono::milliseconds deadline) {
  // Declared outside the poll so that the failure message can show the last answers.
  Ran queue, machines;
  const std::string wanted = "machine " + host();
  bool ready = eventually(
      [&] {
        queue = tool("qmq", {});
        if (queue.code() != 0) return false;
        machines = run({query_program(), "machines"});
        if (machines.code() != 0) return false;
        std::istringstream lines(machines.out);
        for (std::string line; std::getline(lines, line);) {
          std::vector<std::string> words = words_of(line);
          // This machine's start daemon has reported (its state is known) and takes steps, and the
          // schedd answers a query.
          if (words.size() >= 4 && words[0] == "machine" && words[1].substr(0, words[1].find('.')) == host() &&
              words[3] != "-" && words[3] != "None" && words[3] != "Down") {
            std::vector<std::string> held = schedd_jobs();
            // An empty queue is a good answer here; only the "?" of a schedd that did not answer
            // means another round.
            return held.empty() || held[0] != "?";
          }
        }
        return false;
      },
      deadline);
  if (ready) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the cluster does not answer; qmq: " << queue.all()
                                       << "\nmachines: " << machines.all() << "\nMasterLog:\n" << log("MasterLog")
                                       << "\nNegotiatorLog (end):\n"
                                       << log("NegotiatorLog").substr(log("NegotiatorLog").size() > 4000
                                                                          ? log("NegotiatorLog").size() - 4000
                                                                          : 0);
}

// Finds the master by who listens on its port, not by a remembered pid, so it also finds one that
// a test has started anew. Gives -1 when there is none.
pid_t ClusterWorld::master_pid() const {
  std::vector<pid_t> holders = holders_of(listening_inodes(port("MASTER_STREAM_PORT")));
  pid_t found = -1;
  for (pid_t pid : holders) {
    std::string comm, parent_comm;
    char state = 0, parent_state = 0;
    pid_t parent = 0, grandparent = 0;
    // A zombie is no running master, and another program that holds the socket is passed over by
    // its name.
    if (!proc_stat(pid, comm, state, parent) || comm != "Qmill_master" || state == 'Z') continue;
    // A child that inherited the listener is not the master.
    if (proc_stat(parent, parent_comm, parent_state, grandparent) && parent_comm == "Qmill_master") continue;
    found = pid;
  }
  return found;
}

// Only a direct, living child of the current master counts; a daemon left over from an earlier
// master is not found.
pid_t ClusterWorld::daemon_pid(const std::string& program) const {
  pid_t master = master_pid();
  if (master <= 0) return -1;
  for (pid_t pid : all_pids()) {
    std::string comm;
    char state = 0;
    pid_t parent = 0;
    // The kernel keeps 15 characters of a program's name: "Qmill_negotiator" has 16 and shows as
    // "Qmill_negotiato", so the wanted name is cut alike.
    if (proc_stat(pid, comm, state, parent) && parent == master && state != 'Z' && comm == program.substr(0, 15)) {
      return pid;
    }
  }
  return -1;
}

// With not_pid set to the old pid of a daemon that was killed, this waits for its replacement. If
// the deadline passes with only the old process there, the result is -1 and not the old pid.
pid_t ClusterWorld::wait_daemon(const std::string& program, pid_t not_pid, std::chrono::milliseconds deadline) const {
  pid_t found = -1;
  bool seen = eventually(
      [&] {
        found = daemon_pid(program);
        return found > 0 && found != not_pid;
      },
      deadline);
  return seen ? found : -1;
}

std::string ClusterWorld::log(const std::string& name) const { return ScratchDir::read(path("log/" + name)); }

::testing::AssertionResult ClusterWorld::wait_log(const std::string& name, const std::string& text, int times,
                                                  std::chrono::milliseconds deadline) const {
  // Counts over the whole log from its beginning, read anew at each poll, so matches from before
  // the call count too. More than the wanted number is also enough.
  if (eventually([&] { return count_of(log(name), text) >= times; }, deadline)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << text << "\" not " << times << " time(s) in " << name << ":\n"
                                       << log(name);
}

std::string ClusterWorld::program_path(const std::string& program) const { return path("bin/" + program); }

std::string ClusterWorld::query_program() { return std::string(QM_BUILD_DIR) + "/tests/e2e/qm_e2e_query"; }

Ran ClusterWorld::tool(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& user, std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv;
  // The "--" ends runuser's own options, so arguments with dashes reach the tool. With no user
  // named, the tool runs as the test's own user.
  if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
  argv.push_back(program_path(program));
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, timeout);
}

Ran ClusterWorld::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  // Shared by all tests of the process, so no two runs use the same output file names.
  static int runs = 0;
  return run_captured(argv, path("run." + std::to_string(++runs)), timeout);
}

Ran run_captured(const std::vector<std::string>& argv, const std::string& base, std::chrono::milliseconds timeout) {
  Ran ran;
  TestProcess process;
  std::string why;
  // A program that could not be started gives its reason as the error output, and there is nothing
  // to read back.
  if (process.start(argv, base + ".out", base + ".err", why) != 0) {
    ran.err = why;
    return ran;
  }
  ran.status = process.wait(static_cast<int>(timeout.count()));
  // No end within the timeout: the process is killed, but the status stays -1, so code() gives -1
  // and not 137. What it wrote until then is still read below.
  if (ran.status == -1) {
    process.stop(SIGKILL, 5000);
    why = "\n(killed after " + std::to_string(timeout.count()) + " ms)";
  }
  ran.out = ScratchDir::read(base + ".out");
  ran.err = ScratchDir::read(base + ".err") + why;
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return ran;
}

std::string ClusterWorld::write_job(const std::string& name, const std::string& text) const {
  std::string file = dir_.write(name, text);
  // Readable by everyone whatever the umask, since a job may be submitted as another user, such as
  // nobody.
  chmod(file.c_str(), 0644);
  return file;
}

// Gives an empty string when the user is unknown, the directory cannot be made (also when it
// exists already) or it cannot be handed over. Giving a directory to another user takes root's
// rights.
std::string ClusterWorld::users_directory(const std::string& name, const std::string& user) const {
  passwd* owner = getpwnam(user.c_str());
  std::string directory = path(name);
  if (owner == nullptr || mkdir(directory.c_str(), 0755) != 0) return "";
  return chown(directory.c_str(), owner->pw_uid, owner->pw_gid) == 0 ? directory : "";
}

// The id is the text between the quotes: 'The job "node1.12"' gives "node1.12". A non-zero exit or
// a missing message gives an empty string, and the caller has the full output in ran for its own
// message.
std::string ClusterWorld::submit(const std::string& job_file, Ran& ran, const std::string& user) const {
  ran = tool("qmsubmit", {job_file}, user);
  const std::string opening = "qmsubmit: The job \"";
  size_t at = ran.out.find(opening);
  if (ran.code() != 0 || at == std::string::npos) return "";
  at += opening.size();
  size_t end = ran.out.find('"', at);
  return end == std::string::npos ? "" : ran.out.substr(at, end - at);
}

std::vector<ListedStep> ClusterWorld::listed_steps() const {
  // Only rows whose id starts with this host's name and a dot are kept, which drops headings and
  // totals; the dot keeps node1 from matching node10. The exit code of qmq is not passed on, so an
  // empty list alone does not prove an empty queue.
  std::vector<ListedStep> steps;
  Ran listed = tool("qmq", {});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = words_of(line);
    // Id, Owner, Submitted (date and time), ST, PRI, Class[, Running On]
    if (words.size() < 7 || words[0].rfind(host() + ".", 0) != 0) continue;
    // The submission time takes two words, the date and the time, so the state is the fifth word,
    // words[4].
    steps.push_back({words[0], words[1], words[4], line});
  }
  return steps;
}

::testing::AssertionResult ClusterWorld::wait_job_gone(const std::string& job_id,
                                                       std::chrono::milliseconds deadline) const {
  // The two sources name jobs differently: the schedd gives whole job ids, compared for equality,
  // while qmq gives step ids, compared by this prefix.
  const std::string prefix = step_prefix(job_id);
  std::vector<ListedStep> steps;
  std::vector<std::string> held;
  bool gone = eventually(
      [&] {
        // The schedd first: the central manager may not have the job yet when qmsubmit returns.
        held = schedd_jobs();
        if (!held.empty() && held[0] == "?") return false;
        for (const std::string& job : held) {
          if (job == job_id) return false;
        }
        // Asked once for its exit code alone, since listed_steps would turn a failed query into an
        // empty list and the job would seem gone.
        Ran listed = tool("qmq", {});
        if (listed.code() != 0) return false;
        steps = listed_steps();
        for (const ListedStep& step : steps) {
          if (step.id.rfind(prefix, 0) == 0) return false;
        }
        return true;
      },
      deadline);
  if (gone) return ::testing::AssertionSuccess();
  // The listing shows what the last poll found on either side.
  std::string listing;
  for (const std::string& job : held) listing += "schedd: " + job + "\n";
  for (const ListedStep& step : steps) listing += "qmq: " + step.line + "\n";
  return ::testing::AssertionFailure() << job_id << " is still in the queue:\n" << listing;
}

std::vector<std::string> ClusterWorld::schedd_jobs() const {
  Ran asked = run({query_program(), "jobs", host()});
  // A schedd that did not answer: one entry "?", so no caller takes it for an empty queue.
  if (asked.code() != 0) return {"?"};
  std::vector<std::string> jobs;
  std::istringstream lines(asked.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> words = words_of(line);
    // Only lines of the form "job <id>" are taken.
    if (words.size() == 2 && words[0] == "job") jobs.push_back(words[1]);
  }
  return jobs;
}

// Finds processes by the marker in their command line, whoever their parent is, so daemons and job
// processes that were orphaned are found too. The test process is left out, since TearDown kills
// what is listed, and so are zombies, which can only be reaped.
std::vector<pid_t> ClusterWorld::cluster_processes() const {
  std::vector<pid_t> found;
  const std::string marker = comm();
  for (pid_t pid : all_pids()) {
    std::string comm_name;
    char state = 0;
    pid_t parent = 0;
    if (pid == getpid() || !proc_stat(pid, comm_name, state, parent) || state == 'Z') continue;
    if (proc_text(pid, "cmdline").find(marker) != std::string::npos) found.push_back(pid);
  }
  return found;
}

std::string ClusterWorld::sanitizer_reports() const { return sanitizer_reports_in(path("san")); }

std::string sanitizer_reports_in(const std::string& directory) {
  std::string reports;
  DIR* dir = opendir(directory.c_str());
  // No directory means that nothing was reported.
  if (dir == nullptr) return reports;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The file's name is put in as well, so even an empty report file makes the result non-empty
    // and fails the stop.
    reports += "== " + name + "\n" + ScratchDir::read(directory + "/" + name) + "\n";
  }
  closedir(dir);
  return reports;
}

// Gathers all faults into one text instead of stopping at the first; an empty result means a good
// end. The logs come through a function, so the check is not tied to the ClusterWorld fixture.
std::string log_end_faults(const std::function<std::string(const std::string&)>& log,
                           const std::vector<std::string>& daemons, int allowed_obituaries) {
  std::string faults;
  const std::string master_log = log("MasterLog");
  int obituaries = 0;
  for (const char* line : kObituaryLines) obituaries += count_of(master_log, line);
  if (obituaries > allowed_obituaries) {
    faults += std::to_string(obituaries) + " obituary line(s) in the master's log (" +
              std::to_string(allowed_obituaries) + " allowed)\n";
  }
  for (const ClosingLine& closing : kClosingLines) {
    bool ran = std::string(closing.program) == "Qmill_master";
    for (const std::string& daemon : daemons) ran = ran || daemon == closing.program;
    if (!ran) continue;
    const std::string text = log(closing.log);
    if (text.find(closing.line) == std::string::npos) {
      // Its last lines say what the daemon was still waiting for.
      size_t from = text.size() > 6000 ? text.find('\n', text.size() - 6000) : std::string::npos;
      // For a text of 10000 characters the search starts at 4000 and the output after the next
      // line break, so it begins with a whole line. With no line break there, or a short log, the
      // whole text is given.
      faults += std::string(closing.log) + " has no \"" + closing.line + "\"; its end:\n" +
                (from == std::string::npos ? text : text.substr(from + 1)) + "\n";
    }
  }
  // Each daemon the master stopped ended with status 0.
  for (const std::string& daemon : daemons) {
    std::istringstream lines(master_log);
    // Says whether any end after the stop was logged for the daemon. It becomes true for a bad
    // status too, as that line is already reported as a fault of its own.
    bool clean = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(daemon + ", pid = ") == std::string::npos) continue;
      if (line.find(" after the stop") == std::string::npos) continue;
      if (line.find("ended with status 0 after the stop") == std::string::npos) {
        faults += "the master's log: " + line + "\n";
      }
      clean = true;
    }
    if (!clean) faults += "the master's log tells no end of " + daemon + " after the stop\n";
  }
  return faults;
}

// For a test in which the master ends without stop_cluster. It reaps the master, so the status can
// be read only once, and gives the exit status, 128 plus the signal, or -1 at the deadline.
int ClusterWorld::wait_master_exit(std::chrono::milliseconds deadline) {
  pid_t master = master_pid_;
  int status = -1;
  bool ended = master > 0 && eventually([&] { return waitpid(master, &status, WNOHANG) == master; }, deadline);
  if (!ended) return -1;
  // Set only once the master has ended; after a timeout TearDown still stops the cluster.
  stopped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

::testing::AssertionResult ClusterWorld::stop_cluster() {
  // Set before anything can fail, so TearDown does not try a second stop; it kills what is left
  // instead.
  stopped_ = true;
  std::string faults;
  pid_t master = master_pid();
  if (master <= 0) master = master_pid_;
  if (master <= 0) return ::testing::AssertionFailure() << "no master to stop";

  Ran stopped = tool("qmctl", {"stop"});
  // A failed stop command is only noted: the wait and the checks below still run and tell more
  // about the cause.
  if (stopped.code() != 0) faults += "qmctl stop: " + stopped.all() + "\n";

  int status = -1;
  bool ended = eventually(
      [&] {
        pid_t reaped = waitpid(master, &status, WNOHANG);
        if (reaped == master) return true;
        // Not the test's child (it cannot be, as subreaper, unless it was never adopted): gone.
        if (reaped == -1 && errno == ECHILD && kill(master, 0) != 0) {
          // The master is gone but its status cannot be read. The value -1 does not count as a
          // normal exit, so it is reported as a fault below.
          status = -1;
          return true;
        }
        return false;
      },
      std::chrono::seconds(180));
  if (!ended) {
    faults += "the master (pid " + std::to_string(master) + ") did not end\n";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status: an exit with 1 shows as 256.
    faults += "the master ended with wait status " + std::to_string(status) + "\n";
  }

  // Read only after the wait for the master, so that it holds the master's closing lines.
  const std::string master_log = log("MasterLog");
  // A cluster whose configuration keeps the start daemon off this machine ran none to stop.
  std::vector<std::string> daemons{std::begin(kDaemonNames), std::end(kDaemonNames)};
  auto startd = extra_.find("STARTD_RUNS_HERE");
  if (startd != extra_.end() && startd->second == "false") {
    daemons.erase(std::remove(daemons.begin(), daemons.end(), "Qmill_startd"), daemons.end());
  }
  faults += log_end_faults([this](const std::string& name) { return log(name); }, daemons, allowed_obituaries_);

  std::vector<pid_t> left;
  // Processes may outlive the master for a moment, so they get a minute before they count as left
  // running.
  if (!eventually([&] { return (left = cluster_processes()).empty(); }, std::chrono::seconds(60))) {
    for (pid_t pid : left) faults += "left running: " + std::to_string(pid) + " " + proc_text(pid, "cmdline") + "\n";
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  // Looked at last, when the processes have had their time to end, because a sanitizer may write
  // its report only at a process's exit.
  std::string reports = sanitizer_reports();
  if (!reports.empty()) faults += "sanitizer reports:\n" + reports;
  if (faults.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults << "\nMasterLog:\n" << master_log;
}

}  // namespace e2e
