// The transaction layer's test daemon: the listeners, the identity check and the driver, run as
// a process of its own by the multi-process tests and the benchmark.
//
// It listens on a TCP port, a UDP port and, when asked, a Unix stream and a Unix datagram socket,
// and serves these codes:
//   200 Echo          int v  -> int v + 1, string user, int administrator (a datagram gets no
//                     answer; its arrival is logged with the sender's identity)
//   201 AdminCheck    -> int admin_match(the --admin list)
//   202 DaemonOnly    -> int 1 (a daemon-only code)
//   203 MachineKnown  string name -> int 0 when the machine table does not know the name, else
//                     the machine's last known protocol version
//   204 RootOnly      -> int 1 (on the Unix stream socket only from uid 0: that listener's
//                     root-only set)
// Each echo names the thread record's current peer machine in its log line.
// --quiet leaves out the line per echo. When every listener runs it writes the ready file:
// "tcp <port>", "udp <port>", "unix <path>", "unixdgram <path>". SIGTERM stops it: it prints
// "counts <machine> c0 .. c5" for every machine on standard output and exits 0. Log lines go to
// standard error.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NetTestCodes.h"
#include "TestProgram.h"
#include "qm/CommandTable.h"
#include "qm/Event.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Printer.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"
#include "qm/TransAction.h"

namespace {

Vector<string> administrators(0, 5);
Vector<string> configured_machines(0, 5);

int machine_is_configured(const string& canonical_name) { return configured_machines.find(canonical_name); }
Event* stop_event = nullptr;
int quiet = 0;  // no line per echo (the benchmark)

// One int answered on the connection (the common end of every reply here).
int answer(QmStream& stream, int value) {
  stream.encode();
  return stream.route(value) && stream.endofrecord(1);
}

class EchoCommand : public InboundTransAction {
 public:
  EchoCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    int value = 0;
    if (!stream->route(value)) {
      status = 0;
      return;
    }
    const PeerIdentity& who = stream->getIdentity();
    Machine* current = Thread::current()->peer_machine();
    const char* machine = current != nullptr ? current->name().chars() : "(none)";
    if (stream->get_fd() < 0) {
      dprintfx(D_ALWAYS, 0, "Echo datagram: value %d user %s uid %d machine %s\n", value, who.user.chars(),
               static_cast<int>(who.uid), machine);
      return;
    }
    if (!quiet) dprintfx(D_ALWAYS, 0, "Echo ran: value %d user %s machine %s\n", value, who.user.chars(), machine);
    int next = value + 1;
    string user = stream->userName();
    int admin = stream->isQuarrymillAdministrator();
    stream->encode();
    status = stream->route(next) && stream->route(user) && stream->route(admin) && stream->endofrecord(1);
  }
};

class AdminCheckCommand : public InboundTransAction {
 public:
  AdminCheckCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override { status = answer(*stream, admin_match(&administrators)); }
};

class DaemonOnlyCommand : public InboundTransAction {
 public:
  DaemonOnlyCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    dprintfx(D_ALWAYS, 0, "DaemonOnly ran for user %s\n", stream->userName().chars());
    status = answer(*stream, 1);
  }
};

class RootOnlyCommand : public InboundTransAction {
 public:
  RootOnlyCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    dprintfx(D_ALWAYS, 0, "RootOnly ran for user %s\n", stream->userName().chars());
    status = answer(*stream, 1);
  }
};

class MachineKnownCommand : public InboundTransAction {
 public:
  MachineKnownCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    string name;
    if (!stream->route(name)) {
      status = 0;
      return;
    }
    std::string text(name.chars());
    Machine* machine = Machine::find_machine(text.data());
    int version = 0;
    if (machine != nullptr) {
      version = machine->getLastKnownVersion();
      machine->rel_ref("MachineKnownCommand");
    }
    status = answer(*stream, version);
  }
};

void on_stop(int) {
  if (stop_event != nullptr) stop_event->do_post(0);
}

struct Options {
  int port = -1;
  int udp_port = -1;
  std::string unix_path;
  std::string unix_dgram_path;
  std::string ready_file;
  int max_files = 0;
  int fail_thread_starts = 0;
};

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--munge-socket PATH] [--port N] [--udp-port N] [--unix PATH] [--unix-dgram PATH]\n"
               "          [--ready FILE] [--io-timeout S] [--admin NAME]... [--product-user NAME]\n"
               "          [--machine NAME]... [--max-files N] [--fail-thread-starts N] [--debug] [--quiet]\n",
               program);
  return 2;
}

int parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--debug") {
      Printer::defPrinter()->set_flags(D_ALWAYS | D_LOCKING | D_FULLDEBUG);
      continue;
    }
    if (option == "--quiet") {
      quiet = 1;
      continue;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    const char* value = argv[++i];
    if (option == "--munge-socket")
      MungeCredential::set_socket(value);
    else if (option == "--port")
      options.port = std::atoi(value);
    else if (option == "--udp-port")
      options.udp_port = std::atoi(value);
    else if (option == "--unix")
      options.unix_path = value;
    else if (option == "--unix-dgram")
      options.unix_dgram_path = value;
    else if (option == "--ready")
      options.ready_file = value;
    else if (option == "--io-timeout")
      FileDesc::set_io_timeout(std::atoi(value));
    else if (option == "--admin")
      administrators.insert(string(value));
    else if (option == "--product-user")
      NetSettings::set_product_user(value);
    else if (option == "--machine")
      configured_machines.insert(canonical_host_name(value));
    else if (option == "--max-files")
      options.max_files = std::atoi(value);
    else if (option == "--fail-thread-starts")
      options.fail_thread_starts = std::atoi(value);
    else
      return usage(argv[0]);
  }
  return 0;
}

int write_ready(const Options& options, InetListenInfo& tcp, InetListenInfo& udp) {
  if (options.ready_file.empty()) return 0;
  std::string text = "tcp " + std::to_string(tcp.port()) + "\nudp " + std::to_string(udp.port()) + "\n";
  if (!options.unix_path.empty()) text += "unix " + options.unix_path + "\n";
  if (!options.unix_dgram_path.empty()) text += "unixdgram " + options.unix_dgram_path + "\n";
  // Written whole, then renamed, so that a reader never sees half of it.
  std::string partial = options.ready_file + ".partial";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (f == nullptr) return -1;
  std::fputs(text.c_str(), f);
  if (std::fclose(f) != 0) return -1;
  return std::rename(partial.c_str(), options.ready_file.c_str());
}

void print_counts() {
  TracedLock guard(Machine::MachineSync, "MachineSync", "void print_counts()", TracedLock::READ);
  Machine::machineNamePath.scan([](Machine* machine) {
    TransActionCounter* c = machine->getTransActionCounter();
    std::printf("counts %s %d %d %d %d %d %d\n", machine->name().chars(), c->getData(0), c->getData(1), c->getData(2),
                c->getData(3), c->getData(4), c->getData(5));
  });
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  StderrLog stderr_log("qm_net_test_daemon");
  Options options;
  if (int rc = parse(argc, argv, options)) return rc;
  NetSettings::set_process_kind(SENDER_OTHER_TOOL);
  NetSettings::set_administrators(administrators);
  NetSettings::set_machine_named_test(machine_is_configured);
  if (options.max_files > 0) {
    struct rlimit limit = {static_cast<rlim_t>(options.max_files), static_cast<rlim_t>(options.max_files)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("setrlimit");
  }
  ListenInfo::fail_next_thread_starts(options.fail_thread_starts);

  string error;
  if (MungeCredential::check_available(error) != 0) {
    std::fprintf(stderr, "%s\n", error.chars());
    return 1;
  }
  Event stopped;
  stop_event = &stopped;
  Thread::route_signal(SIGTERM, on_stop);
  Thread::route_signal(SIGINT, on_stop);

  CommandTable table;
  table.register_command(kEchoCode, "Echo", CommandDriver<EchoCommand>::run);
  table.register_command(kAdminCheckCode, "AdminCheck", CommandDriver<AdminCheckCommand>::run);
  table.register_command(kDaemonOnlyCode, "DaemonOnly", CommandDriver<DaemonOnlyCommand>::run);
  table.register_command(kMachineKnownCode, "MachineKnown", CommandDriver<MachineKnownCommand>::run);
  table.register_command(kRootOnlyCode, "RootOnly", CommandDriver<RootOnlyCommand>::run);
  DaemonOnlyCodes::process().add(kDaemonOnlyCode);
  DaemonOnlyCodes unix_stream_root_only(1);
  unix_stream_root_only.add(kRootOnlyCode);

  InetListenInfo tcp(options.port, "qm_net_test_daemon", SOCKET_STREAM);
  InetListenInfo udp(options.udp_port, "qm_net_test_daemon", SOCKET_DGRAM);
  UnixListenInfo unix_stream(options.unix_path.c_str(), SOCKET_STREAM);
  UnixListenInfo unix_dgram(options.unix_dgram_path.c_str(), SOCKET_DGRAM);
  int rc = tcp.start(&table, nullptr);
  if (rc == 0) rc = udp.start(&table, nullptr);
  if (rc == 0 && !options.unix_path.empty()) rc = unix_stream.start(&table, nullptr, &unix_stream_root_only);
  if (rc == 0 && !options.unix_dgram_path.empty()) rc = unix_dgram.start(&table, nullptr);
  if (rc != 0 || write_ready(options, tcp, udp) != 0) {
    std::fprintf(stderr, "qm_net_test_daemon: cannot start its listeners\n");
    return 1;
  }
  dprintfx(D_ALWAYS, 0, "qm_net_test_daemon listening on %s\n", tcp.identity().chars());
  stopped.wait();
  unix_dgram.stop();
  unix_stream.stop();
  udp.stop();
  tcp.stop();
  print_counts();
  stop_event = nullptr;
  return 0;
}
