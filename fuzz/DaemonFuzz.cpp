#include "DaemonFuzz.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "MachineRecords.h"
#include "qm/CommandTable.h"
#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/ListenInfo.h"
#include "qm/MachineTable.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransActionHeader.h"

namespace fuzz_daemon {

namespace {

void fail(const char* what) {
  fprintf(stderr, "fuzz daemon harness: %s\n", what);
  _exit(1);
}

std::string directory(const char* name) {
  std::string path = fuzz_support::scratch() + "/" + name;
  mkdir(path.c_str(), 0755);
  return path;
}

// The header of the code from this machine, as the bytes that open the record.
std::string header_bytes(int code, int sender_kind) {
  TransActionHeader header;
  header.route_flag = compose_route_flag(sender_kind, 0, code);
  header.sender = local_host_name();
  header.sender_kind = sender_kind;
  header.issue_time = static_cast<long long>(time(nullptr));
  datum bytes = {nullptr, 0};
  std::string out;
  {
    QmStream memory(&bytes, NetStream::ENCODE);
    memory.setRouteFlag(header.route_flag);
    if (!header.route(memory)) fail("the header did not encode");
  }
  out.assign(bytes.dptr, static_cast<size_t>(bytes.dsize));
  free(bytes.dptr);
  return out;
}

// Sends the record and reads until the peer closes, both at once, so that neither side waits on a
// full socket buffer.
void exchange(int fd, const std::string& record) {
  size_t sent = 0;
  bool writing = true;
  char buffer[65536];
  for (;;) {
    struct pollfd waiting = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&waiting, 1, -1) < 0) continue;
    if (writing && (waiting.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, record.data() + sent, record.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent = record.size();
      if (sent == record.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (waiting.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
  }
}

// The control transaction's code: its SHUTDOWN and RECYCLE end or re-execute the process.
constexpr int kControlCode = 71;

// Whether the body is a control record that would end or re-execute the process (the fuzz
// process must go on); decoded the way the control transaction decodes it.
int ends_the_process(int code, int sender_kind, const uint8_t* data, size_t size) {
  if (code != kControlCode) return 0;
  datum bytes = {reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size)};
  QmStream stream(&bytes, NetStream::DECODE);
  stream.setRouteFlag(compose_route_flag(sender_kind, 0, code));
  stream.set_peer_version(QM_PROTOCOL_VERSION);
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) return 0;
  auto* parms = dynamic_cast<CtlParms*>(element);
  int ends = parms != nullptr && (parms->control_code == CtlParms::SHUTDOWN || parms->control_code == CtlParms::RECYCLE);
  release_decoded(element);
  return ends;
}

}  // namespace

void write_configuration(const std::string& extra) {
  const std::string& dir = fuzz_support::scratch();
  std::string admin = "[machine $(host)]\ncentral_manager = true\nschedd_host = true\nmax_starters = 2\n"
                      "class = batch batch\n[class batch]\n[class default]\n[group physics]\n[user default]\n";
  std::string keywords = "CENTRAL_MANAGER_LIST = $(host)\nQMILL_ADMIN = root\nADMIN_FILE = " + dir +
                         "/Qmill_admin\nMAIL = file:" + directory("mail") + "\nRELEASEDIR = " + dir +
                         "/none\nMASTER = " + dir + "/none/Qmill_master\nNEGOTIATOR = " + dir +
                         "/none/Qmill_negotiator\nSCHEDD = " + dir + "/none/Qmill_schedd\nSTARTD = " + dir +
                         "/none/Qmill_startd\nSTARTER = " + dir + "/none/Qmill_starter\nBIN = " + dir +
                         "/none\nCOMM = " + directory("comm") + "\nLOG = " + directory("log") + "\nSPOOL = " +
                         directory("spool") + "\nEXECUTE = " + directory("execute") +
                         "\nMASTER_STREAM_PORT = 1\nMASTER_DGRAM_PORT = 1\nNEGOTIATOR_STREAM_PORT = 1\n"
                         "COLLECTOR_STREAM_PORT = 1\nSCHEDD_STREAM_PORT = 1\nSTARTD_STREAM_PORT = 1\n"
                         "STARTD_DGRAM_PORT = 1\nMAX_NEGOTIATOR_LOG = 1000000\nMAX_SCHEDD_LOG = 1000000\n"
                         "MAX_STARTD_LOG = 1000000\nMAX_MASTER_LOG = 1000000\nMAX_STARTER_LOG = 1000000\n" +
                         extra;
  if (!fuzz_support::write_file(dir + "/Qmill_admin", reinterpret_cast<const uint8_t*>(admin.data()),
                                admin.size()) ||
      !fuzz_support::write_file(dir + "/Qmill_config", reinterpret_cast<const uint8_t*>(keywords.data()),
                                keywords.size())) {
    fail("cannot write the configuration");
  }
  setenv("QMILL_CONFIG", (dir + "/Qmill_config").c_str(), 1);
}

TransactionListener::TransactionListener(NetProcess& daemon, const std::vector<std::string>& arguments,
                                         const DaemonOnlyCodes* listener_codes)
    : daemon_(daemon), path_(directory("listener") + "/transactions") {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // A daemon may point its standard output and error elsewhere (the master does); the engine
  // reports on them.
  int saved_out = dup(1), saved_error = dup(2);
  daemon.start_up(static_cast<int>(arguments.size()), argv.data());
  dup2(saved_out, 1);
  dup2(saved_error, 2);
  close(saved_out);
  close(saved_error);
  listener_ = new UnixListenInfo(path_.c_str(), SOCKET_STREAM);
  if (listener_->start(&daemon.commandTable(), &daemon, listener_codes) != 0) fail("the listener did not start");
  // The transactions take the control lock on their connections' threads.
  Thread::loseControl();
}

TransactionListener::~TransactionListener() {
  listener_->stop();
  delete listener_;
}

void TransactionListener::run(const uint8_t* data, size_t size) {
  int code = fuzz_support::take_byte(data, size);
  int sender_kind = fuzz_support::take_byte(data, size) & 0x0F;
  if (ends_the_process(code, sender_kind, data, size)) return;
  std::string payload = header_bytes(code, sender_kind);
  payload.append(reinterpret_cast<const char*>(data), size);
  uint32_t mark = 0x80000000u | static_cast<uint32_t>(payload.size());
  std::string record;
  for (int shift = 24; shift >= 0; shift -= 8) record += static_cast<char>((mark >> shift) & 0xFF);
  record += payload;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    fail("cannot connect to the listener");
  }
  exchange(fd, record);
  close(fd);
}

}  // namespace fuzz_daemon

namespace fuzz_daemon {

void TransactionListener::write_seeds_if_asked() {
  const char* directory = getenv("QM_FUZZ_WRITE_SEEDS");
  if (directory == nullptr || *directory == '\0') return;
  mkdir(directory, 0755);
  ContextRef<Job> job(new Job, "seeds");
  job->setNumber(1);
  job->setScheddHost(local_host_name());
  machine_test::Record body;
  if (!machine_test::encode(job.get(), body)) fail("the seed job did not encode");
  int written = 0;
  for (int code = 1; code < CommandTable::kCapacity; ++code) {
    CommandTableEntry entry;
    if (!daemon_.commandTable().lookup(code, entry)) continue;
    int kind = DaemonOnlyCodes::process().contains(code) ? SENDER_SCHEDD : SENDER_COMMAND;
    std::string input = std::string(1, static_cast<char>(code)) + std::string(1, static_cast<char>(kind)) + body.text();
    std::string path = std::string(directory) + "/seed-" + std::to_string(code);
    if (!fuzz_support::write_file(path, reinterpret_cast<const uint8_t*>(input.data()), input.size()))
      fail("cannot write a seed");
    ++written;
  }
  printf("%d seeds written in %s\n", written, directory);
  fflush(stdout);
  _exit(0);
}

namespace {

TransactionListener* target_listener = nullptr;

}  // namespace

void start_target(const std::function<NetProcess*()>& make, const std::vector<std::string>& arguments,
                  const std::string& extra_keywords) {
  fuzz_support::quiet_log();
  write_configuration(extra_keywords);
  target_listener = new TransactionListener(*make(), arguments);
  target_listener->write_seeds_if_asked();
}

int run_target(const uint8_t* data, size_t size) {
  target_listener->run(data, size);
  return 0;
}

}  // namespace fuzz_daemon
