// The scratch world of a process-level schedd test: the central manager's world (CmRunWorld: a
// private munged, the keyword and administration files, free ports for every daemon, the real
// Qmill_negotiator and the listening order peers) with this machine as the central manager, the
// schedd's own keywords and the real Qmill_schedd on SCHEDD_STREAM_PORT.
//
// The schedd's keywords: SPOOL (<scratch>/spool, made by the schedd), SCHEDD_LOG
// (<scratch>/log/SchedLog, D_FULLDEBUG), HISTORY (<scratch>/spool/history) and
// MACHINE_UPDATE_INTERVAL (300); ACCT is not set (job accounting off). The order peer listens as
// the start daemon only (peers_ = {"startd"}), since the schedd itself holds the schedd's port; a
// test that brings its own start daemon double clears peers_. The scheduler is the default one.
//
// A test changes keywords_, admin_ and peers_ before start() (the central manager, then the
// schedd) or start_schedd_alone() (the schedd without a central manager: CENTRAL_MANAGER_LIST
// names no reachable host). kill_schedd/restart_schedd and kill_cm/restart_cm end a daemon with
// SIGKILL and start it again; stop_schedd sends a signal and answers the exit status. Readiness is
// asked of the processes (their ports), never waited for; schedd_logged/logged wait with
// `eventually` for a line of the schedd's or the central manager's log.
//
// The test target defines QM_SCHEDD_PROGRAM, QM_NEGOTIATOR_PROGRAM and QM_ORDER_PEER, and
// QM_SCHEDD_TEST_CLIENT for schedd_client.
#ifndef QM_STANDIN_SCHEDD_TESTS_SCHEDDRUNWORLD_H
#define QM_STANDIN_SCHEDD_TESTS_SCHEDDRUNWORLD_H

#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace schedd_run {

inline int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The host name as the kernel gives it.
inline std::string this_host() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// This host's canonical name, lower-cased, as the daemons name machines (and the schedd its jobs).
inline std::string full_host() {
  std::string host = this_host();
  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    if (found->ai_canonname != nullptr) host = found->ai_canonname;
    freeaddrinfo(found);
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

}  // namespace schedd_run

class ScheddRunWorld : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_.erase("SCHEDULER_TYPE");
    keywords_["CENTRAL_MANAGER_LIST"] = schedd_run::this_host();
    keywords_["SPOOL"] = dir_.file("spool");
    keywords_["HISTORY"] = dir_.file("spool/history");
    keywords_["SCHEDD_LOG"] = dir_.file("log/SchedLog");
    keywords_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
    keywords_["MACHINE_UPDATE_INTERVAL"] = "300";
    peers_ = {"startd"};
  }

  void TearDown() override {
    if (schedd_daemon_.running()) schedd_daemon_.stop(SIGKILL, 5000);
    CmRunWorld::TearDown();
  }

  // The central manager (with the peers of peers_), then the schedd; both serve on return.
  ::testing::AssertionResult start() {
    ::testing::AssertionResult central_manager = CmRunWorld::start();
    if (!central_manager) return central_manager;
    return start_schedd();
  }

  // The schedd without a central manager.
  ::testing::AssertionResult start_schedd_alone() {
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    write_config();
    return start_schedd();
  }

  // Starts Qmill_schedd as the master does and waits until its port answers (or it ended).
  ::testing::AssertionResult start_schedd(const std::vector<std::string>& extra_arguments = {}) {
    std::vector<std::string> argv = {QM_SCHEDD_PROGRAM, "-f", "-c", dir_.file("comm")};
    argv.insert(argv.end(), extra_arguments.begin(), extra_arguments.end());
    std::string why;
    if (schedd_daemon_.start(argv, dir_.file("schedd.out"), dir_.file("schedd.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    int wanted = port("SCHEDD_STREAM_PORT");
    bool up = eventually([&] { return schedd_daemon_.wait(0) != -1 || test_sockets::connects_tcp(wanted); });
    if (up && schedd_daemon_.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the schedd does not serve; " << schedd_everything();
  }

  // SIGKILL to the schedd, then waits for it.
  void kill_schedd() {
    if (schedd_daemon_.running()) schedd_daemon_.stop(SIGKILL, 10000);
  }
  ::testing::AssertionResult restart_schedd() {
    kill_schedd();
    return start_schedd();
  }
  // Sends the signal and waits (30 s at most) for the schedd to end: its wait status, -1 when it
  // did not end.
  int stop_schedd(int signal_number) {
    schedd_daemon_.signal(signal_number);
    return schedd_daemon_.wait(30000);
  }

  // SIGKILL to the central manager; restart_cm starts it again and waits until it serves.
  void kill_cm() {
    if (daemon_.running()) daemon_.stop(SIGKILL, 10000);
  }
  ::testing::AssertionResult restart_cm() {
    kill_cm();
    ::testing::AssertionResult started = start_daemon();
    if (!started) return started;
    bool up = eventually([&] {
      return daemon_.wait(0) != -1 || (test_sockets::connects_tcp(port("NEGOTIATOR_STREAM_PORT")) &&
                                       test_sockets::connects_tcp(port("COLLECTOR_STREAM_PORT")));
    });
    if (up && daemon_.running()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the central manager does not serve again; " << schedd_everything();
  }

  std::string schedd_log() const { return ScratchDir::read(dir_.file("log/SchedLog")); }
  int schedd_count(const std::string& part) const { return count_of(schedd_log(), part); }
  ::testing::AssertionResult schedd_logged(const std::string& part, int times = 1) {
    if (eventually([&] { return count_of(schedd_log(), part) >= times; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not in the schedd's log " << times << " times; "
                                         << schedd_everything();
  }
  std::string spool_file(const std::string& name) const { return dir_.file("spool/" + name); }
  std::string schedd_everything() const {
    return "schedd log:\n" + schedd_log() + "\nschedd stderr:\n" + ScratchDir::read(dir_.file("schedd.err")) + "\n" +
           everything();
  }

  // One transaction of the order peer's sending side to the schedd's port (CmRunWorld::send).
  std::string send_to_schedd(const std::string& sender, const std::vector<std::string>& arguments) {
    return send("SCHEDD_STREAM_PORT", sender, arguments);
  }

  // One run of a test program to its end: what it printed, else "exit <status> <standard error>".
  std::string run_printed(const std::vector<std::string>& argv, const std::string& name) {
    std::string why;
    int status = run_tool(argv, name, why);
    if (!why.empty()) return "not started: " + why;
    return printed_or_exit(name, status);
  }

#ifdef QM_SCHEDD_TEST_CLIENT
  // One run of the library's test client (schedd_test_client) against the schedd's port.
  std::string schedd_client(const std::vector<std::string>& arguments, const std::string& name = "client") {
    std::vector<std::string> argv = {QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["SCHEDD_STREAM_PORT"]};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_printed(argv, name);
  }
#endif

#ifdef QM_CM_TEST_CLIENT
  // A step command (38 prio, 39 remove, 40 hold, 35 modify) to the central manager from its test
  // client, as root.
  std::string step_command(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--step-command", command, "--munge-socket", munge_.socket(),
                                     "--port", keywords_["NEGOTIATOR_STREAM_PORT"]};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_printed(argv, "step_command");
  }
#endif

  TestProcess schedd_daemon_;  // the real schedd
};

#endif
