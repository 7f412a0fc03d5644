// The control command against a one-machine cluster run by the real Qmill_master: the master's
// world with its real daemons (DaemonsWorld.h) — the negotiator (this machine is the central
// manager), the schedd stand-in and the start daemon with the real starter — and qmctl run as a
// program, as root (an administrator) or as another user.
//
// The machine's stanza gives it the classes small, classA and classB, four starters and two
// prestarted ones. Jobs are submitted by `nobody` through the schedd's test client; their files
// go to job_dir(), a directory of that user. The starters and jobs outlive a start daemon that
// was killed: TearDown ends them (starter_run::kill_leftovers).
//
// The test target defines QM_QMCTL, QM_SCHEDD_TEST_CLIENT and what DaemonsWorld.h and
// StarterRunWorld.h need.
#ifndef QM_COMMANDS_QMCTL_TESTS_QMCTLCLUSTERWORLD_H
#define QM_COMMANDS_QMCTL_TESTS_QMCTLCLUSTERWORLD_H

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DaemonsWorld.h"
#include "ScheddRunWorld.h"
#include "StarterRunWorld.h"

namespace qmctl_test {

using master_test::Child;
using master_test::exit_code;
using master_test::RunResult;

class QmctlClusterWorld : public master_test::DaemonsWorld {
 protected:
  void SetUp() override {
    DaemonsWorld::SetUp();
    if (HasFatalFailure()) return;
    host_ = schedd_run::full_host();
    keywords_["CENTRAL_MANAGER_LIST"] = master_test::this_host();
    keywords_["SCHEDD_RUNS_HERE"] = "true";
    keywords_["STARTD_RUNS_HERE"] = "true";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    keywords_["SCHEDD_DEBUG"] = "D_FULLDEBUG";
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
    keywords_["STARTER_DEBUG"] = "D_FULLDEBUG";
    keywords_["NEGOTIATOR_INTERVAL"] = "5";
    keywords_["NEGOTIATOR_CYCLE_DELAY"] = "1";
    // The real start daemon wants its release directory.
    for (const char* sub : {"release", "release/bin"}) mkdir(dir_.file(sub).c_str(), 0755);
    keywords_["RELEASEDIR"] = dir_.file("release");
    // nobody plays an ordinary user here, so the product user is another one.
    setenv("QMILL_USER", "daemon", 1);
    admin_text_ = "[machine " + host_ + "]\nclass = small small classA classB\nmax_starters = 4\nprestarted_starters = 2\n";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "the jobs run as nobody";
    ASSERT_EQ(mkdir(job_dir().c_str(), 0755), 0);
    ASSERT_EQ(chown(job_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // What the sanitizers find in any program of the cluster (qmctl too) goes to one directory.
    ASSERT_EQ(mkdir(dir_.file("san").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir_.file("san").c_str(), 0777), 0);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = getenv(name);
      std::string options = value != nullptr && *value != '\0' ? std::string(value) + ":" : "";
      setenv(name, (options + "log_path=" + dir_.file("san/report")).c_str(), 1);
    }
  }

  void TearDown() override {
    DaemonsWorld::TearDown();
    starter_run::kill_leftovers(comm(), job_dir());
    std::string reports = sanitizer_reports();
    EXPECT_EQ(reports, "") << "sanitizer reports of the cluster's programs";
  }

  // The sanitizer reports written so far, each under its file name.
  std::string sanitizer_reports() {
    std::string reports;
    DIR* dir = opendir(dir_.file("san").c_str());
    if (dir == nullptr) return reports;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") reports += "== " + name + "\n" + ScratchDir::read(dir_.file("san/" + name)) + "\n";
    }
    closedir(dir);
    return reports;
  }

  // Starts the master in the foreground and waits for its three daemons and their ports; with
  // machine_known also until the central manager has the start daemon's machine report.
  ::testing::AssertionResult start_cluster(bool machine_known = true) {
    write_config();
    if (auto started = start({"-f"}); !started) return started;
    if (auto serving = wait_serving(); !serving) return serving;
    if (auto children = wait_children(daemon_names(), daemons_); !children) return children;
    std::vector<const char*> ports = {"SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT"};
    if (central_manager_here()) ports.insert(ports.end(), {"NEGOTIATOR_STREAM_PORT", "COLLECTOR_STREAM_PORT"});
    for (const char* keyword : ports) {
      if (!eventually([&] { return test_sockets::tcp_port_taken(port(keyword)); }, std::chrono::seconds(60))) {
        return ::testing::AssertionFailure() << keyword << " is not served; master log:\n" << log();
      }
    }
    if (!machine_known) return ::testing::AssertionSuccess();
    return wait_daemon_log("NegotiatorLog", "STARTD update for \"" + host_ + "\"");
  }

  bool central_manager_here() { return keywords_["CENTRAL_MANAGER_LIST"] == master_test::this_host(); }
  // The daemons the master runs here.
  std::vector<std::string> daemon_names() {
    std::vector<std::string> names = {"Qmill_schedd", "Qmill_startd"};
    if (central_manager_here()) names.push_back("Qmill_negotiator");
    return names;
  }

  // One run of qmctl with the arguments, as the user ("" for the test's own, root), reading the
  // configuration file given (empty: the cluster's own).
  RunResult qmctl(const std::vector<std::string>& arguments, const std::string& user = "",
                  const std::string& config = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    if (!config.empty()) argv.insert(argv.end(), {"/usr/bin/env", "QMILL_CONFIG=" + config});
    argv.push_back(QM_QMCTL);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string out = dir_.file("qmctl.out");
    std::string err = dir_.file("qmctl.err");
    unlink(out.c_str());
    unlink(err.c_str());
    RunResult result;
    TestProcess tool;
    std::string why;
    if (tool.start(argv, out, err, why) != 0) {
      result.err = "not started: " + why;
      return result;
    }
    result.status = tool.wait(120000);
    if (result.status == -1) result.status = tool.stop(SIGKILL, 5000);
    result.out = ScratchDir::read(out);
    result.err = ScratchDir::read(err);
    return result;
  }
  static std::string shown(const RunResult& run) {
    return "exit " + std::to_string(run.code()) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
  }
  // The line of the send to the host ("qmctl: Sent <keyword> command to host <host>").
  static bool sent_to(const RunResult& run, const std::string& host) {
    const std::string begin = "qmctl: Sent ";
    const std::string end = " command to host " + host + "\n";
    for (size_t at = run.out.find(begin); at != std::string::npos; at = run.out.find(begin, at + 1)) {
      if (at != 0 && run.out[at - 1] != '\n') continue;
      size_t line_end = run.out.find('\n', at);
      if (line_end == std::string::npos) return false;
      std::string line = run.out.substr(at, line_end + 1 - at);
      if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
  }

  std::string daemon_log(const std::string& file) { return ScratchDir::read(dir_.file("log/" + file)); }
  ::testing::AssertionResult wait_daemon_log(const std::string& file, const std::string& text, int times = 1) {
    if (eventually([&] { return count_of(daemon_log(file), text) >= times; }, std::chrono::seconds(60))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << text << "\" not " << times << " times in " << file << ":\n"
                                         << daemon_log(file) << "\nmaster log:\n"
                                         << log();
  }

  // A job of one step of the class, submitted by nobody with the script: what the client printed.
  std::string submit(const std::string& job_class, const std::string& script) {
    return schedd_client({"--as-user", "nobody", "--submit", "--class", job_class, "--command-file", script, "--output",
                          job_dir() + "/job.out", "--error", job_dir() + "/job.err", "--iwd", job_dir()});
  }
  // The answer of "submit rc 0 number <n> host <host>" for job n.
  std::string submitted(int number) { return "submit rc 0 number " + std::to_string(number) + " host " + host_; }
  // The step of job n as the central manager logs its state: "<host>.<n>.0".
  std::string step_of(int number) { return host_ + "." + std::to_string(number) + ".0"; }
  // Waits until the central manager has the step running.
  ::testing::AssertionResult wait_running(int number) {
    return wait_daemon_log("NegotiatorLog", step_of(number) + " state change Pending(old)->Starting(cur)->Running(new)");
  }

  std::string schedd_client(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["SCHEDD_STREAM_PORT"]};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestProcess client;
    std::string out = dir_.file("client.out");
    unlink(out.c_str());
    std::string why;
    if (client.start(argv, out, dir_.file("client.err"), why) != 0) return "not started: " + why;
    int status = client.wait(60000);
    std::string printed = ScratchDir::read(out);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (!printed.empty()) return printed;
    return "exit " + std::to_string(exit_code(status)) + " " + ScratchDir::read(dir_.file("client.err"));
  }

  std::string job_dir() { return dir_.file("jobs"); }

  std::string host_;                       // this machine's full name
  std::map<std::string, Child> daemons_;   // the master's daemons once start_cluster returned
};

}  // namespace qmctl_test

#endif
