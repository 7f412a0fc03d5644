// What the switch and announcement tests share: the master's world with its real daemons
// (DaemonsWorld.h), every log at D_FULLDEBUG, nobody as an ordinary user (the product user is
// daemon), and the sending side qm_master_switch_client (MasterSwitchClient.cpp).
#ifndef QM_MASTER_TESTS_SWITCHESWORLD_H
#define QM_MASTER_TESTS_SWITCHESWORLD_H

#include <string>
#include <vector>

#include "DaemonsWorld.h"

namespace master_test {

struct ClientRun {
  int code = -1;
  std::string out;
};

class SwitchesWorld : public DaemonsWorld {
 protected:
  void SetUp() override {
    DaemonsWorld::SetUp();
    if (HasFatalFailure()) return;
    for (const char* family : {"NEGOTIATOR", "SCHEDD", "STARTD"}) keywords_[std::string(family) + "_DEBUG"] = "D_FULLDEBUG";
    // The real start daemon wants its release directory.
    for (const char* sub : {"release", "release/bin"}) mkdir(dir_.file(sub).c_str(), 0755);
    keywords_["RELEASEDIR"] = dir_.file("release");
    // nobody plays an ordinary user here, so the product user is another one.
    setenv("QMILL_USER", "daemon", 1);
  }

  // The client's run with these arguments (after the port and the munge socket); as_user empty:
  // as the test's own user (root, a daemon's user).
  ClientRun send(std::vector<std::string> arguments, const std::string& as_user = "") {
    std::vector<std::string> argv = {QM_SWITCH_CLIENT, "--port", keywords_["MASTER_STREAM_PORT"], "--munge-socket",
                                     munge_.socket()};
    if (!as_user.empty()) {
      argv.push_back("--as-user");
      argv.push_back(as_user);
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string out = dir_.file("client.out");
    unlink(out.c_str());
    ClientRun run;
    TestProcess client;
    std::string why;
    if (client.start(argv, out, dir_.file("client.err"), why) != 0) return run;
    int status = client.wait(60000);
    if (status == -1) status = client.stop(SIGKILL, 5000);
    run.code = exit_code(status);
    run.out = ScratchDir::read(out);
    return run;
  }

  std::string daemon_log(const char* file) { return ScratchDir::read(dir_.file(std::string("log/") + file)); }

  // Waits for the daemon's log to hold the text at least that many times.
  ::testing::AssertionResult wait_daemon_log(const char* file, const std::string& text, int times = 1) {
    if (eventually([&] { return count_of(daemon_log(file), text) >= times; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" not in " << file << ":\n"
                                         << daemon_log(file) << "\nmaster log:\n"
                                         << log();
  }

  // Waits until each daemon's TCP port is held.
  ::testing::AssertionResult wait_ports(const std::vector<const char*>& keywords) {
    for (const char* keyword : keywords) {
      if (!eventually([&] { return tcp_port_taken(port(keyword)); }, std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << keyword << " is not served; master log:\n" << log();
      }
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace master_test

#endif
