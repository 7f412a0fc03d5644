// The road of a job across several test hosts (HostsWorld.h): four masters and four start daemons
// reporting to one central manager, a step of each job on each host; a job submitted on one host
// to the schedd of another that runs on a third, and a host whose munged has another key refused;
// the network of a running step's host down and up again, nothing lost; a start daemon stopped
// until its machine is marked down is asked to verify its steps when it reports again; the daemons
// started without masters; a killed run's hosts cleared by the next start; and the central
// manager's failover from a stopped primary to an alternate and back, a local daemon's timeout
// switching a master, and forged or misplaced failover transactions refused.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "MailSink.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;
using e2e::TestHost;

constexpr auto kLong = std::chrono::seconds(150);

class HostsRoad : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    // The jobs run as nobody in a directory of nobody's, which every host sees.
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's of `steps` steps; each prints the host it runs on into <name>.<step>.out,
  // waits until the test makes <name>.go, then prints "<name> finished" there.
  std::string gated_job(const std::string& host, const std::string& name, int steps = 1) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".$(stepid).out\n# @ error = " + name + ".$(stepid).err\n";
    for (int i = 0; i < steps; ++i) text += "# @ queue\n";
    text += "hostname\nwhile [ ! -e " + name +
            ".go ]; do sleep 0.2; done\necho " + name + " finished\n";
    Ran ran;
    std::string id = submit(host, write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  void let_finish(const std::string& name) const { dir_.write("work/" + name + ".go", ""); }
  std::string read(const std::string& file) const { return ScratchDir::read(work_ + "/" + file); }
  // The host a step of the job ran on ("qmh02"), empty while it has not started.
  std::string ran_on(const std::string& name, int step) const {
    std::string out = read(name + "." + std::to_string(step) + ".out");
    return out.find('\n') == std::string::npos ? "" : out.substr(0, out.find('\n'));
  }
  ::testing::AssertionResult finished(const std::string& name, int step = 0) const {
    const std::string file = name + "." + std::to_string(step) + ".out";
    std::string out;
    if (eventually([&] { return (out = read(file)).find(name + " finished\n") != std::string::npos; }, kLong)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << file << " holds \"" << out << "\"";
  }

  std::string work_;
};

// --- Four hosts ---------------------------------------------------------------------------------

class FourHosts : public HostsRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(4);
    HostsRoad::SetUp();
  }
};

TEST_F(FourHosts, EveryHostRunsAMasterAndAStartDaemonAndAStepOfTheJob) {
  // Four machines by their canonical names, each with its start daemon's state.
  std::vector<std::string> listed = machines();
  std::set<std::string> names;
  for (const std::string& line : listed) {
    std::vector<std::string> words = e2e::words_of(line);
    ASSERT_GE(words.size(), 4u) << line;
    EXPECT_NE(words[3], "-") << line;
    names.insert(words[1]);
  }
  EXPECT_EQ(names, (std::set<std::string>{"qmh01.qmtest", "qmh02.qmtest", "qmh03.qmtest", "qmh04.qmtest"}));
  for (const TestHost& host : hosts_) EXPECT_GT(master_of(host.name), 0) << host.name;
  // This machine's own namespace has no way to the hosts: no route or address of theirs, and the
  // address of the first host goes wherever this machine's default route goes, if anywhere.
  EXPECT_EQ(leftovers().find("this machine's namespace"), std::string::npos) << leftovers();
  Ran route = e2e::run_captured({"/bin/ip", "route", "get", "198.18.0.11"}, scratch() + "/route",
                                std::chrono::seconds(30));
  for (const char* device : {" dev qm0", " dev p-qmh", " dev qmbr", " dev lo"}) {
    EXPECT_EQ(route.out.find(device), std::string::npos) << route.all();
  }

  // One starter a host: the four steps can only run at once on four hosts.
  std::string job = gated_job("qmh01", "four", 4);
  ASSERT_FALSE(job.empty());
  std::vector<std::string> hosts_of_steps(4);
  ASSERT_TRUE(eventually(
      [&] {
        for (int step = 0; step < 4; ++step) hosts_of_steps[step] = ran_on("four", step);
        for (const std::string& host : hosts_of_steps) {
          if (host.empty()) return false;
        }
        return true;
      },
      kLong))
      << "steps started on: " << hosts_of_steps[0] << " " << hosts_of_steps[1] << " " << hosts_of_steps[2] << " "
      << hosts_of_steps[3];
  EXPECT_EQ(std::set<std::string>(hosts_of_steps.begin(), hosts_of_steps.end()),
            (std::set<std::string>{"qmh01", "qmh02", "qmh03", "qmh04"}));
  let_finish("four");
  for (int step = 0; step < 4; ++step) EXPECT_TRUE(finished("four", step));
  EXPECT_TRUE(wait_job_gone("qmh01", job));
}

// --- Across hosts, and a host of another key --------------------------------------------------

class AcrossHosts : public HostsRoad {
 protected:
  void SetUp() override {
    // qmh01 the central manager and the public schedd, qmh02 a submit host only, qmh03 the start
    // daemon; qmh04 a submit host whose munged has a key of its own.
    hosts_ = hosts(4, 0);
    hosts_[1].environment["QM_HOST_MARK"] = "submit host";
    hosts_[2].starters = 1;
    hosts_[3].own_key = true;
    HostsRoad::SetUp();
  }
};

TEST_F(AcrossHosts, AStepSubmittedOnOneHostToTheScheddOfAnotherRunsOnAThird) {
  // The host's own environment reaches its master and its commands, and no other host's.
  EXPECT_NE(on("qmh02", {"/usr/bin/env"}).out.find("QM_HOST_MARK=submit host\n"), std::string::npos);
  EXPECT_EQ(on("qmh03", {"/usr/bin/env"}).out.find("QM_HOST_MARK"), std::string::npos);
  std::string environ = ScratchDir::read("/proc/" + std::to_string(master_of("qmh02")) + "/environ");
  EXPECT_NE(environ.find(std::string("QM_HOST_MARK=submit host") + '\0'), std::string::npos);

  std::string job = gated_job("qmh02", "across");
  ASSERT_EQ(job.rfind("qmh01.qmtest.", 0), 0u) << job;
  ASSERT_TRUE(eventually([&] { return !ran_on("across", 0).empty(); }, kLong));
  EXPECT_EQ(ran_on("across", 0), "qmh03");
  let_finish("across");
  EXPECT_TRUE(finished("across"));
  EXPECT_TRUE(wait_job_gone("qmh02", job));
}

TEST_F(AcrossHosts, AHostOfAnotherKeyIsRefusedAndItsJobNeverRuns) {
  Ran ran;
  std::string job = submit("qmh04", write_job("stranger.cmd", "# @ executable = /bin/true\n# @ queue\n"), ran,
                           "nobody");
  EXPECT_TRUE(job.empty()) << ran.all();
  EXPECT_NE(ran.code(), 0) << ran.all();
  // The central manager's master, which qmsubmit asks for the schedds, refused the credential.
  EXPECT_TRUE(wait_log("qmh01", "MasterLog", "Refused transaction 15 claimed from qmh04"));
  EXPECT_EQ(schedd_jobs("qmh01", "qmh01"), std::vector<std::string>{});
  EXPECT_EQ(count_of(log("qmh03", "StartLog"), "stranger"), 0);
}

// --- A submit host without a schedd: the job is parsed again as its owner -----------------------

class ProxyHosts : public HostsRoad {
 protected:
  void SetUp() override {
    // qmh01 the central manager, the public schedd and a start daemon; qmh02 a master only.
    hosts_ = hosts(2);
    hosts_[1].starters = 0;
    HostsRoad::SetUp();
  }
};

TEST_F(ProxyHosts, AJobFromAnotherHostIsParsedAgainAsItsOwnerAndRuns) {
  std::string job = gated_job("qmh02", "proxied");
  ASSERT_EQ(job.rfind("qmh01.qmtest.", 0), 0u) << job;
  EXPECT_TRUE(wait_log("qmh01", "SchedLog", "qmuserproxy["));
  ASSERT_TRUE(eventually([&] { return !ran_on("proxied", 0).empty(); }, kLong));
  EXPECT_EQ(ran_on("proxied", 0), "qmh01");
  let_finish("proxied");
  EXPECT_TRUE(finished("proxied"));
  EXPECT_TRUE(wait_job_gone("qmh02", job));
}

TEST_F(ProxyHosts, AJobWhoseFileDisagreesIsRefusedFromAnotherHostAndKeepsTheLocalRoadOnItsOwn) {
  // A two-step job whose command file makes one step, sent to qmh01's schedd from a host.
  auto send_from = [&](const std::string& host) {
    return on(host, {QM_SCHEDD_TEST_CLIENT, "--munge-socket", path(host, "munge/munge.socket"), "--to",
                     canonical("qmh01"), "--port", "9605", "--submit", "--steps", "2", "--hold", "1"})
        .out;
  };
  const std::string proxy_started = "qmuserproxy[";
  const int proxies_before = count_of(log("qmh01", "SchedLog"), proxy_started);
  EXPECT_NE(send_from("qmh02").find("submit rc -13\n"), std::string::npos);
  EXPECT_GT(count_of(log("qmh01", "SchedLog"), proxy_started), proxies_before);
  EXPECT_EQ(schedd_jobs("qmh01", "qmh01"), std::vector<std::string>{});

  const int proxies_after = count_of(log("qmh01", "SchedLog"), proxy_started);
  const std::string local = send_from("qmh01");
  EXPECT_EQ(local.rfind("submit rc 0 number ", 0), 0u) << local;
  EXPECT_EQ(schedd_jobs("qmh01", "qmh01").size(), 1u);
  EXPECT_EQ(count_of(log("qmh01", "SchedLog"), proxy_started), proxies_after);
}

// --- The network of a running step's host ------------------------------------------------------

class LinkDown : public HostsRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 0);
    hosts_[1].starters = 1;
    HostsRoad::SetUp();
  }
};

TEST_F(LinkDown, TheEndOfAStepWhoseHostWasCutOffStillReachesTheScheddAndQmq) {
  std::string job = gated_job("qmh01", "cut");
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(eventually([&] { return ran_on("cut", 0) == "qmh02"; }, kLong));
  ASSERT_TRUE(link_down("qmh02"));
  const std::string failed = "cannot connect to qmh01";
  const int failed_before = count_of(log("qmh02", "StartLog"), failed);
  // The step ends while its host is cut off: the start daemon's report of it cannot go out, and
  // the queue to the central manager's host tries again.
  let_finish("cut");
  ASSERT_TRUE(finished("cut"));
  EXPECT_TRUE(eventually([&] { return count_of(log("qmh02", "StartLog"), failed) >= failed_before + 2; }, kLong))
      << log("qmh02", "StartLog");
  EXPECT_NE(schedd_jobs("qmh01", "qmh01"), std::vector<std::string>{});
  ASSERT_TRUE(link_up("qmh02"));
  EXPECT_TRUE(wait_job_gone("qmh01", job, std::chrono::seconds(240)));
  EXPECT_EQ(read("cut.0.out"), "qmh02\ncut finished\n");
}

TEST_F(LinkDown, AHostsMasterStoppedOrKilledWithEveryProcessComesBack) {
  const pid_t first = master_of("qmh02");
  ASSERT_TRUE(stop_master("qmh02"));
  EXPECT_TRUE(wait_log("qmh02", "StartLog", "Shutdown completed. Exiting now."));
  ASSERT_TRUE(start_master("qmh02"));
  EXPECT_NE(master_of("qmh02"), first);
  ASSERT_TRUE(wait_ready());

  // Every process of the host at once, its munged too; the next master gets a new munged.
  allow_obituaries("qmh02", 1);
  ASSERT_TRUE(kill_host("qmh02"));
  ASSERT_TRUE(start_master("qmh02"));
  ASSERT_TRUE(wait_ready());
  std::string job = gated_job("qmh01", "back");
  ASSERT_FALSE(job.empty());
  let_finish("back");
  EXPECT_TRUE(finished("back"));
  EXPECT_EQ(ran_on("back", 0), "qmh02");
  EXPECT_TRUE(wait_job_gone("qmh01", job));
}

// --- A start daemon that fell silent ---------------------------------------------------------

// qmh02 reports every second and is marked down after two silent seconds; no schedd runs there,
// so only its start daemon's reports keep the machine up.
class SilentStartDaemon : public HostsRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 0);
    hosts_[1].starters = 1;
    extra_["MACHINE_UPDATE_INTERVAL"] = "2";
    extra_["POLLS_PER_UPDATE"] = "1";
    HostsRoad::SetUp();
  }

  // The host's start daemon (the child of its master that runs the program), -1 when none.
  pid_t start_daemon_of(const std::string& host) const {
    for (pid_t pid : host_processes(host)) {
      std::string comm, parent_comm;
      char state = 0;
      pid_t parent = 0, grandparent = 0;
      if (e2e::proc_stat(pid, comm, state, parent) && comm == "Qmill_startd" &&
          e2e::proc_stat(parent, parent_comm, state, grandparent) && parent_comm == "Qmill_master") {
        return pid;
      }
    }
    return -1;
  }
};

// The start daemon of a running step stopped until the central manager marks its machine down:
// when it reports again, the central manager asks it to verify its steps (50).
TEST_F(SilentStartDaemon, AStartDaemonBackFromSilenceIsAskedToVerifyItsSteps) {
  std::string job = gated_job("qmh01", "silent");
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(eventually([&] { return ran_on("silent", 0) == "qmh02"; }, kLong));
  const pid_t startd = start_daemon_of("qmh02");
  ASSERT_GT(startd, 0);
  const std::string step = job + ".0";
  const std::string noted = "cm_step " + step + " added to to_be_added_steps";
  const std::string asked = "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.";
  const int noted_before = count_of(log("qmh01", "NegotiatorLog"), noted);
  const int asked_before = count_of(log("qmh02", "StartLog"), asked);

  ASSERT_EQ(kill(startd, SIGSTOP), 0);
  // Marked down, and on the next pass the step's machine is noted for a verify on its return.
  ::testing::AssertionResult marked = wait_log("qmh01", "NegotiatorLog", noted, noted_before + 1);
  EXPECT_EQ(count_of(log("qmh02", "StartLog"), asked), asked_before);
  ASSERT_EQ(kill(startd, SIGCONT), 0);
  ASSERT_TRUE(marked) << log("qmh01", "NegotiatorLog");
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "cm_machine qmh02.qmtest down"));
  EXPECT_TRUE(wait_log("qmh02", "StartLog", asked, asked_before + 1)) << log("qmh02", "StartLog");
  EXPECT_TRUE(wait_log("qmh02", "StartLog", "VERIFY_ACTIVE: Verifying all active job steps in READY state.",
                       asked_before + 1));

  // The step goes on to its end, once.
  let_finish("silent");
  EXPECT_TRUE(finished("silent"));
  EXPECT_TRUE(wait_job_gone("qmh01", job, std::chrono::seconds(240)));
  EXPECT_EQ(read("silent.0.out"), "qmh02\nsilent finished\n");
}

// --- Without masters --------------------------------------------------------------------------

class WithoutMasters : public HostsRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 0);
    hosts_[1].starters = 1;
    masters_ = false;
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_daemon("qmh01", "negotiator"));
    ASSERT_TRUE(start_daemon("qmh01", "schedd"));
    ASSERT_TRUE(start_daemon("qmh02", "startd"));
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }
};

TEST_F(WithoutMasters, DaemonsStartedAsTheMasterWouldRunAStep) {
  ASSERT_TRUE(wait_ready());
  std::string job = gated_job("qmh01", "bare");
  ASSERT_FALSE(job.empty());
  let_finish("bare");
  ASSERT_TRUE(finished("bare"));
  EXPECT_EQ(ran_on("bare", 0), "qmh02");
  EXPECT_TRUE(wait_job_gone("qmh01", job));
}

// --- Two clusters side by side ------------------------------------------------------------------

// A second cluster of test hosts beside the fixture's, its hosts of the same names: each cluster
// runs its own jobs on its own hosts and lists only those, and the end of one leaves the other's
// daemons running and its next job runs.
class TwoClusters : public HostsRoad {
 protected:
  // A job of nobody's in dir that prints the network namespace it runs in into <name>.0.out, then
  // waits for <name>.go there.
  static std::string namespace_job(const std::string& dir, const std::string& name) {
    return "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + dir + "\n# @ output = " + name +
           ".0.out\n# @ error = " + name + ".0.err\n# @ queue\nreadlink /proc/self/ns/net\nwhile [ ! -e " + name +
           ".go ]; do sleep 0.2; done\necho " + name + " finished\n";
  }
  // The network namespace of a host of a cluster of test hosts, as readlink shows a process's.
  static std::string namespace_of(const std::string& cluster, const std::string& host) {
    struct stat status;
    if (stat(("/run/netns/qm-" + cluster + "-" + host).c_str(), &status) != 0) return "none";
    return "net:[" + std::to_string(status.st_ino) + "]";
  }
  // Whether a job's namespace (as namespace_job prints it) is that of a host of the fixture's
  // cluster: any of its hosts with starters may run it.
  bool on_first_cluster(const std::string& seen) const {
    for (const e2e::TestHost& host : hosts_)
      if (seen == namespace_of(cluster(), host.name)) return true;
    return false;
  }
  static std::string first_line(const std::string& file) {
    const std::string text = ScratchDir::read(file);
    return text.substr(0, text.find('\n'));
  }
};

TEST_F(TwoClusters, EachRunsAndListsOnlyItsOwnJobsAndTheEndOfOneLeavesTheOther) {
  // The second cluster is owned by a process of its own (a cluster's id is its owner's pid).
  ScratchDir other;
  TestProcess owner;
  std::string why;
  ASSERT_EQ(owner.start({"/bin/sleep", "900"}, "", "", why), 0) << why;
  const std::string script = e2e::scratch_hosts_script();
  auto ran = [&](std::vector<std::string> argv) {
    return e2e::run_captured(argv, other.file("run"), std::chrono::seconds(240));
  };
  Ran started = ran({script, "start", "--dir", other.path(), "--build", e2e::build_tree(), "--owner",
                     std::to_string(owner.pid()), "--host", "qmh01,cm,schedd,starters=1"});
  ASSERT_EQ(started.code(), 0) << started.all();
  const std::string second = e2e::words_of(started.out).empty() ? "" : e2e::words_of(started.out).back();
  ASSERT_EQ(second, std::to_string(owner.pid())) << started.all();
  Ran ready = ran({script, "wait", "--cluster", second, "--seconds", "180"});
  ASSERT_EQ(ready.code(), 0) << ready.all();
  auto on_second = [&](std::vector<std::string> argv) {
    std::vector<std::string> full = {script, "exec", "--cluster", second, "qmh01", "/usr/sbin/runuser", "-u",
                                     "nobody", "--", other.path() + "/bin/" + argv[0]};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return ran(full);
  };
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string other_work = other.path() + "/work";
  ASSERT_EQ(mkdir(other_work.c_str(), 0755), 0);
  ASSERT_EQ(chown(other_work.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  // A job in each, both held at their gates while the lists are read.
  Ran submitted;
  const std::string first_job = submit("qmh01", write_job("alpha.cmd", namespace_job(work_, "alpha")), submitted,
                                       "nobody");
  ASSERT_FALSE(first_job.empty()) << submitted.all();
  other.write("beta.cmd", namespace_job(other_work, "beta"));
  submitted = on_second({"qmsubmit", other.file("beta.cmd")});
  ASSERT_EQ(submitted.code(), 0) << submitted.all();
  EXPECT_TRUE(eventually([&] { return !read("alpha.0.out").empty(); }, kLong));
  EXPECT_TRUE(eventually([&] { return !ScratchDir::read(other_work + "/beta.0.out").empty(); }, kLong));
  EXPECT_TRUE(on_first_cluster(first_line(work_ + "/alpha.0.out"))) << first_line(work_ + "/alpha.0.out");
  EXPECT_EQ(first_line(other_work + "/beta.0.out"), namespace_of(second, "qmh01"));
  Ran listed = on("qmh01", {"qmq", "-l"});
  EXPECT_NE(listed.out.find("alpha"), std::string::npos) << listed.all();
  EXPECT_EQ(listed.out.find("beta"), std::string::npos) << listed.all();
  listed = on_second({"qmq", "-l"});
  EXPECT_NE(listed.out.find("beta"), std::string::npos) << listed.all();
  EXPECT_EQ(listed.out.find("alpha"), std::string::npos) << listed.all();
  let_finish("alpha");
  other.write("work/beta.go", "");
  EXPECT_TRUE(finished("alpha"));
  EXPECT_TRUE(eventually(
      [&] { return ScratchDir::read(other_work + "/beta.0.out").find("beta finished\n") != std::string::npos; },
      kLong));
  EXPECT_TRUE(wait_job_gone("qmh01", first_job));

  // The second cluster ends; the first keeps its daemons and runs its next job.
  const std::vector<pid_t> before = host_processes("qmh01");
  Ran stopped = ran({script, "stop", "--cluster", second});
  EXPECT_EQ(stopped.code(), 0) << stopped.all();
  EXPECT_EQ(namespace_of(second, "qmh01"), "none");
  owner.stop(SIGKILL, 5000);
  for (pid_t pid : before) EXPECT_EQ(kill(pid, 0), 0) << "process " << pid << " of the first cluster ended";
  const std::string next = submit("qmh01", write_job("gamma.cmd", namespace_job(work_, "gamma")), submitted,
                                  "nobody");
  ASSERT_FALSE(next.empty()) << submitted.all();
  let_finish("gamma");
  EXPECT_TRUE(finished("gamma"));
  EXPECT_TRUE(on_first_cluster(first_line(work_ + "/gamma.0.out"))) << first_line(work_ + "/gamma.0.out");
  EXPECT_TRUE(wait_job_gone("qmh01", next));
}

// --- A killed run -----------------------------------------------------------------------------

// A cluster whose owner was killed half-way is stale: the next start removes its namespaces, its
// /etc/netns entries and its processes, and `scratch-hosts stop` leaves nothing of the prefix.
TEST(StaleHosts, TheNextStartClearsWhatAKilledRunLeft) {
  ScratchDir dir, next;
  const std::string script = e2e::scratch_hosts_script();
  TestProcess owner;
  std::string why;
  ASSERT_EQ(owner.start({"/bin/sleep", "600"}, "", "", why), 0) << why;
  const std::string id = std::to_string(owner.pid());
  auto ran = [&](std::vector<std::string> argv) {
    return e2e::run_captured(argv, dir.file("run"), std::chrono::seconds(240));
  };
  auto namespaces = [&](const std::string& prefix) {
    return count_of(ran({"/bin/ip", "netns", "list"}).out, prefix);
  };
  Ran started = ran({script, "start", "--dir", dir.path(), "--build", e2e::build_tree(), "--owner", id, "--host",
                     "qmh01,cm,schedd,starters=1", "--host", "qmh02,starters=1", "--no-masters"});
  ASSERT_EQ(started.code(), 0) << started.all();
  EXPECT_EQ(namespaces("qm-" + id + "-"), 3);
  const std::string munged = ScratchDir::read(dir.file("qmh02/munge/munged.pid"));
  ASSERT_FALSE(munged.empty());

  owner.stop(SIGKILL, 5000);
  Ran again = ran({script, "start", "--dir", next.path(), "--build", e2e::build_tree(), "--owner",
                   std::to_string(getpid()), "--host", "qmh01,cm,schedd,starters=1", "--no-masters"});
  EXPECT_EQ(again.code(), 0) << again.all();
  EXPECT_EQ(namespaces("qm-" + id + "-"), 0);
  EXPECT_EQ(access(("/etc/netns/qm-" + id + "-qmh01").c_str(), F_OK), -1);
  EXPECT_TRUE(eventually([&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return kill(atoi(munged.c_str()), 0) != 0;
  }));
  EXPECT_EQ(namespaces("qm-" + std::to_string(getpid()) + "-"), 2);

  Ran stopped = ran({script, "stop", "--cluster", std::to_string(getpid())});
  EXPECT_EQ(stopped.code(), 0) << stopped.all();
  EXPECT_EQ(namespaces("qm-" + std::to_string(getpid()) + "-"), 0);
  EXPECT_EQ(access(("/etc/netns/qm-" + std::to_string(getpid()) + "-qmh01").c_str(), F_OK), -1);
}

}  // namespace

// --- Central-manager failover -------------------------------------------------------------------

// qmh01, qmh02 and qmh03 on CENTRAL_MANAGER_LIST in that order, masters only (and the negotiator
// where active); qmh04 off the list with the schedd and a start daemon. A heartbeat every 2 s, a
// timeout of 2 heartbeats (4 s).
class FailoverHosts : public HostsRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(4, 0);
    for (int i = 0; i < 3; ++i) {
      hosts_[i].central_manager = true;
      hosts_[i].schedd = false;
    }
    hosts_[3].schedd = schedd_on_qmh04_;
    hosts_[3].starters = 1;
    if (canonical_list_) extra_["CENTRAL_MANAGER_LIST"] = "qmh01.qmtest qmh02.qmtest qmh03.qmtest";
    extra_["CENTRAL_MANAGER_HEARTBEAT_INTERVAL"] = "2";
    extra_["CENTRAL_MANAGER_TIMEOUT"] = "2";
    extra_["STARTD_DEBUG"] = "D_FULLDEBUG D_STARTD";
    HostsRoad::SetUp();
  }

  // The list written with the canonical names (else as the cluster writes it: qmh01 qmh02 qmh03).
  bool canonical_list_ = true;
  bool schedd_on_qmh04_ = true;

  std::string cm_file(const std::string& host) const { return ScratchDir::read(path(host, "log/Qmill_CM")); }
  // The negotiators running on the host.
  int negotiators(const std::string& host) const {
    int count = 0;
    for (pid_t pid : host_processes(host)) {
      std::string comm = ScratchDir::read("/proc/" + std::to_string(pid) + "/comm");
      count += comm.rfind("Qmill_negotiat", 0) == 0;
    }
    return count;
  }
  // Whether a mail of the host holds every part.
  bool mailed(const std::string& host, const std::vector<std::string>& parts) const {
    for (const std::string& mail : mails_in(path(host, "mail"))) {
      bool all = true;
      for (const std::string& part : parts) all = all && mail.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  // A job on qmh04 runs to its end there.
  void job_runs(const std::string& name) {
    std::string id = gated_job("qmh04", name);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return !ran_on(name, 0).empty(); }, kLong));
    EXPECT_EQ(ran_on(name, 0), "qmh04");
    let_finish(name);
    EXPECT_TRUE(finished(name));
    EXPECT_TRUE(wait_job_gone("qmh04", id));
  }
};

TEST_F(FailoverHosts, AlternateTakesOverFromTheStoppedPrimaryAndStandsByAgainWhenItReturns) {
  const auto timeout = std::chrono::seconds(30);
  // Start: the primary is active and sends its heartbeats; the alternates stand by.
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh02.qmtest.", 2, timeout));
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh03.qmtest.", 2, timeout));
  EXPECT_EQ(negotiators("qmh01"), 1);
  EXPECT_EQ(negotiators("qmh02") + negotiators("qmh03"), 0);
  job_runs("before");

  // Takeover: the primary's master stopped.
  pid_t primary = master_of("qmh01");
  ASSERT_GT(primary, 0);
  auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(primary, SIGTERM), 0);
  ASSERT_TRUE(wait_log("qmh02", "MasterLog", "NOT receiving heartbeat from central manager qmh01.qmtest", 1, timeout));
  ASSERT_TRUE(wait_log("qmh02", "MasterLog",
                       "Alternate central manager qmh02.qmtest will become an active central manager", 1, timeout));
  auto took_over_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return negotiators("qmh02") == 1; }, timeout));
  EXPECT_EQ(cm_file("qmh02"), "qmh02.qmtest");
  EXPECT_TRUE(eventually(
      [&] { return mailed("qmh02", {"Quarrymill Problem", "Central manager recovery took place", "The last 20 lines"}); },
      timeout));
  EXPECT_TRUE(eventually([&] { return cm_file("qmh03") == "qmh02.qmtest"; }, timeout)) << cm_file("qmh03");
  EXPECT_EQ(negotiators("qmh03"), 0);
  EXPECT_TRUE(wait_log("qmh04", "MasterLog", "CM_NOTIFY: Received new central manager: qmh02.qmtest", 1, timeout));
  EXPECT_TRUE(wait_log("qmh04", "StartLog", "CM_NOTIFY: Received new central manager qmh02.qmtest.", 1, timeout));
  EXPECT_TRUE(eventually([&] { return on("qmh04", {"qmq"}).code() == 0; }, kLong));
  auto answered_at = std::chrono::steady_clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << "[ figures  ] takeover logged " << duration_cast<milliseconds>(took_over_at - stopped_at).count()
            << " ms after the primary's stop; qmq on qmh04 answered through qmh02 after "
            << duration_cast<milliseconds>(answered_at - stopped_at).count() << " ms\n";
  job_runs("after");

  // Return: the primary's master started again.
  ASSERT_TRUE(start_master("qmh01"));
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Alternate central manager qmh02.qmtest will return to stand-by state", 1,
                       kLong));
  EXPECT_TRUE(wait_log("qmh01", "MasterLog", "Received CMretiring from machine = qmh02.qmtest", 1, timeout));
  EXPECT_TRUE(eventually([&] { return negotiators("qmh02") == 0; }, timeout));
  EXPECT_TRUE(eventually(
      [&] { return mailed("qmh02", {"Quarrymill Information", "Alternate central manager returned to stand-by state"}); },
      timeout));
  for (const char* host : {"qmh02", "qmh03", "qmh04"}) {
    EXPECT_TRUE(eventually([&] { return cm_file(host) == "qmh01.qmtest"; }, timeout)) << host << ": " << cm_file(host);
  }
  EXPECT_TRUE(eventually([&] { return negotiators("qmh01") == 1; }, timeout));
  EXPECT_EQ(negotiators("qmh02") + negotiators("qmh03"), 0);
}

TEST_F(FailoverHosts, WithPrimaryAndFirstAlternateDownTheSecondAlternateTakesOverAtItsSecondCheck) {
  const auto timeout = std::chrono::seconds(60);
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh03.qmtest.", 2, timeout));
  pid_t primary = master_of("qmh01");
  pid_t first_alternate = master_of("qmh02");
  ASSERT_GT(primary, 0);
  ASSERT_GT(first_alternate, 0);
  ASSERT_EQ(kill(primary, SIGTERM), 0);
  ASSERT_EQ(kill(first_alternate, SIGTERM), 0);
  // The first check moves the watch to qmh02, the second finds it silent too.
  ASSERT_TRUE(wait_log("qmh03", "MasterLog",
                       "Alternate central manager qmh03.qmtest will become an active central manager", 1, timeout));
  std::string text = log("qmh03", "MasterLog");
  size_t first = text.find("NOT receiving heartbeat from central manager qmh01.qmtest");
  size_t second = text.find("NOT receiving heartbeat from central manager qmh02.qmtest");
  size_t takeover = text.find("Alternate central manager qmh03.qmtest will become an active central manager");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, takeover);
  EXPECT_TRUE(eventually([&] { return negotiators("qmh03") == 1; }, timeout));
  EXPECT_EQ(cm_file("qmh03"), "qmh03.qmtest");
  EXPECT_TRUE(wait_log("qmh04", "MasterLog", "CM_NOTIFY: Received new central manager: qmh03.qmtest", 1, timeout));
  ASSERT_TRUE(start_master("qmh01"));
  ASSERT_TRUE(start_master("qmh02"));
  EXPECT_TRUE(wait_log("qmh03", "MasterLog", "Alternate central manager qmh03.qmtest will return to stand-by state", 1,
                       kLong));
  EXPECT_TRUE(eventually([&] { return negotiators("qmh03") == 0 && negotiators("qmh01") == 1; }, timeout));
}

// qmh01's link down for three timeouts: qmh02 takes over while qmh01 stays active; once the link is
// up again qmh02 steps back, and qmh01, active for much longer than a heartbeat interval, starts its
// negotiator afresh.
TEST_F(FailoverHosts, PartitionedPrimaryAndActiveAlternateHealToOneCentralManager) {
  const auto timeout = std::chrono::seconds(60);
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh02.qmtest.", 2, timeout));
  ASSERT_TRUE(link_down("qmh01"));
  ASSERT_TRUE(wait_log("qmh02", "MasterLog",
                       "Alternate central manager qmh02.qmtest will become an active central manager", 1, timeout));
  EXPECT_TRUE(eventually([&] { return negotiators("qmh02") == 1; }, timeout));
  EXPECT_EQ(negotiators("qmh01"), 1);
  // The link stays down for more than three timeouts: two to the takeover, then four heartbeats of
  // qmh02's.
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Sending heartbeat to qmh03.qmtest.", 4, timeout));
  ASSERT_TRUE(link_up("qmh01"));
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Alternate central manager qmh02.qmtest will return to stand-by state", 1,
                       timeout));
  EXPECT_TRUE(wait_log("qmh01", "MasterLog", "due to retiring alternate central manager qmh02.qmtest", 1, timeout));
  EXPECT_TRUE(wait_log("qmh04", "StartLog", "CM_NOTIFY: Received new central manager qmh01.qmtest.", 1, timeout));
  EXPECT_TRUE(eventually([&] { return negotiators("qmh02") == 0 && negotiators("qmh01") == 1; }, timeout));
  EXPECT_EQ(negotiators("qmh03"), 0);
}

// The list as the cluster writes it, short names, while the headers carry the canonical ones: the
// alternates take the primary's heartbeats as its own and never take over.
class FailoverShortNames : public FailoverHosts {
 protected:
  void SetUp() override {
    canonical_list_ = false;
    FailoverHosts::SetUp();
  }
};

TEST_F(FailoverShortNames, NoTakeoverInFiveTimeoutsWhileThePrimaryIsUp) {
  const auto timeout = std::chrono::seconds(60);
  for (const char* alternate : {"qmh02", "qmh03"}) {
    EXPECT_TRUE(wait_log(alternate, "MasterLog", "Checking for heartbeat.", 5, timeout)) << alternate;
  }
  for (const char* alternate : {"qmh02", "qmh03"}) {
    EXPECT_EQ(count_of(log(alternate, "MasterLog"), "NOT receiving heartbeat"), 0) << alternate;
    EXPECT_EQ(count_of(log(alternate, "MasterLog"), "will become an active central manager"), 0) << alternate;
    EXPECT_EQ(negotiators(alternate), 0) << alternate;
  }
  EXPECT_EQ(negotiators("qmh01"), 1);
}

// The failover transactions sent by a test client on one host to a master, each with a sender
// machine in its header: a sender that is not where the transaction comes from, a machine off the
// list or a user's credential is refused, and nothing changes; a 66 naming another central manager
// than the master's makes it announce its own locally; a 66 naming the active central manager on
// its own machine is mailed.
TEST_F(FailoverHosts, ForgedAndMisplacedFailoverTransactionsAreRefusedAndChangeNothing) {
  const auto timeout = std::chrono::seconds(60);
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh02.qmtest.", 2, timeout));
  ASSERT_TRUE(wait_log("qmh04", "StartLog", "CM_NOTIFY: Received new central manager qmh01.qmtest.", 1, timeout));
  auto send = [&](const std::string& from, const std::string& to, int code, const std::string& sender,
                  const std::string& name = "", const std::string& user = "") {
    std::vector<std::string> argv = {QM_SWITCH_CLIENT, "--port", "9616", "--host", canonical(to), "--munge-socket",
                                     path(from, "munge/munge.socket"), "--code", std::to_string(code), "--sender",
                                     sender};
    if (!name.empty()) argv.insert(argv.end(), {"--name", name});
    if (!user.empty()) argv.insert(argv.end(), {"--as-user", user});
    return on(from, argv);
  };
  struct Refusal {
    const char* from;
    const char* to;
    int code;
    const char* sender;
    const char* name;
    const char* user;
    const char* line;
  };
  const Refusal refusals[] = {
      {"qmh04", "qmh02", 68, "qmh01.qmtest", "", "",
       "CMheartbeat: refused from qmh01.qmtest: the sender does not resolve to the address it came from."},
      {"qmh04", "qmh02", 68, "qmh04.qmtest", "", "",
       "CMheartbeat: refused from qmh04.qmtest: the sender is not on CENTRAL_MANAGER_LIST."},
      {"qmh04", "qmh01", 70, "qmh04.qmtest", "", "",
       "CMretiring: refused from qmh04.qmtest: the sender is not on CENTRAL_MANAGER_LIST."},
      {"qmh04", "qmh01", 70, "qmh02.qmtest", "", "",
       "CMretiring: refused from qmh02.qmtest: the sender does not resolve to the address it came from."},
      {"qmh04", "qmh02", 66, "qmh04.qmtest", "qmh01.qmtest", "",
       "CMtimeout: refused from qmh04.qmtest: it is taken from this machine only."},
      {"qmh04", "qmh02", 66, "qmh02.qmtest", "qmh01.qmtest", "",
       "CMtimeout: refused from qmh02.qmtest: the sender does not resolve to the address it came from."},
      {"qmh04", "qmh01", 69, "qmh02.qmtest", "", "",
       "CMrequest: refused from qmh02.qmtest: the sender does not resolve to the address it came from."},
      {"qmh02", "qmh03", 68, "qmh02.qmtest", "", "bin", "Refused transaction 68 claimed from qmh02.qmtest"},
      {"qmh02", "qmh01", 69, "qmh02.qmtest", "", "bin", "Refused transaction 69 claimed from qmh02.qmtest"},
      {"qmh02", "qmh01", 70, "qmh02.qmtest", "", "bin", "Refused transaction 70 claimed from qmh02.qmtest"},
  };
  // What a transaction that was taken would change.
  const std::vector<std::string> changes = {"will become an active central manager", "Switching central manager",
                                            "Recycling", "will return to stand-by state"};
  const std::vector<std::string> host_names = {"qmh01", "qmh02", "qmh03", "qmh04"};
  auto changes_seen = [&] {
    std::vector<int> counts;
    for (const std::string& host : host_names) {
      for (const std::string& change : changes) counts.push_back(count_of(log(host, "MasterLog"), change));
    }
    return counts;
  };
  std::vector<int> unchanged = changes_seen();
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(std::string(refusal.from) + " to " + refusal.to + ": " + refusal.line);
    const int before = count_of(log(refusal.to, "MasterLog"), refusal.line);
    send(refusal.from, refusal.to, refusal.code, refusal.sender, refusal.name, refusal.user);
    EXPECT_TRUE(wait_log(refusal.to, "MasterLog", refusal.line, before + 1, timeout));
  }
  // Nothing changed: the alternates stand by, qmh01 keeps its negotiator and goes on beating, and
  // no master switched.
  EXPECT_EQ(negotiators("qmh01"), 1);
  EXPECT_EQ(negotiators("qmh02") + negotiators("qmh03"), 0);
  EXPECT_EQ(changes_seen(), unchanged);
  for (const char* host : {"qmh02", "qmh03", "qmh04"}) EXPECT_EQ(cm_file(host), "qmh01.qmtest") << host;
  const int beats = count_of(log("qmh01", "MasterLog"), "Sending heartbeat to qmh03.qmtest.");
  EXPECT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh03.qmtest.", beats + 2, timeout));

  // A 69 from qmh04 as itself: the active master alone answers, with its own name.
  const std::string answer = "CM_NOTIFY: Received new central manager: qmh01.qmtest";
  const std::string any_answer = "CM_NOTIFY: Received new central manager: ";
  const int answers = count_of(log("qmh04", "MasterLog"), answer);
  const int all_answers = count_of(log("qmh04", "MasterLog"), any_answer);
  const std::string switched = "Switching central manager to qmh01.qmtest";
  const int switches = count_of(log("qmh04", "MasterLog"), switched);
  for (const char* host : {"qmh01", "qmh02", "qmh03"}) send("qmh04", host, 69, "qmh04.qmtest");
  EXPECT_TRUE(wait_log("qmh04", "MasterLog", answer, answers + 1, timeout));
  EXPECT_EQ(count_of(log("qmh04", "MasterLog"), any_answer), all_answers + 1);
  // ... which qmh04's master takes as any announcement.
  EXPECT_TRUE(wait_log("qmh04", "MasterLog", switched, switches + 1, timeout));
  unchanged = changes_seen();

  // A 66 on qmh04 naming another central manager than its master's: the master announces its own
  // to the local start daemon, and asks no one.
  const std::string announced = "CM_NOTIFY: Received new central manager qmh01.qmtest.";
  const int heard = count_of(log("qmh04", "StartLog"), announced);
  send("qmh04", "qmh04", 66, "qmh04.qmtest", "qmh03.qmtest");
  EXPECT_TRUE(wait_log("qmh04", "StartLog", announced, heard + 1, timeout));
  EXPECT_EQ(changes_seen(), unchanged);

  // qmh02 active with its negotiator: a 66 from its own machine naming it is mailed.
  pid_t primary = master_of("qmh01");
  ASSERT_GT(primary, 0);
  ASSERT_EQ(kill(primary, SIGTERM), 0);
  ASSERT_TRUE(wait_log("qmh02", "MasterLog",
                       "Alternate central manager qmh02.qmtest will become an active central manager", 1, timeout));
  ASSERT_TRUE(eventually([&] { return negotiators("qmh02") == 1; }, timeout));
  send("qmh02", "qmh02", 66, "qmh02.qmtest", "qmh02.qmtest");
  EXPECT_TRUE(eventually(
      [&] {
        return mailed("qmh02", {"Quarrymill Problem",
                                "A local Quarrymill daemon was unable to connect to the central manager on qmh02.qmtest."});
      },
      timeout));
  ASSERT_TRUE(start_master("qmh01"));
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Alternate central manager qmh02.qmtest will return to stand-by state", 1,
                       kLong));
}

// qmh04 without its schedd, so that its start daemon alone reports a silent central manager.
class FailoverStartDaemonOnly : public FailoverHosts {
 protected:
  void SetUp() override {
    schedd_on_qmh04_ = false;
    FailoverHosts::SetUp();
  }
};

// qmh04's master started after qmh02 took over, its last known central manager the stopped qmh01:
// its start daemon fails to reach qmh01 and reports it once per timeout, the master asks the list
// and switches to the active qmh02, and the start daemon reports there.
TEST_F(FailoverStartDaemonOnly, ALocalTimeoutMakesTheMasterAskTheListAndSwitchToTheActiveAlternate) {
  const auto timeout = std::chrono::seconds(60);
  ASSERT_TRUE(wait_log("qmh01", "MasterLog", "Sending heartbeat to qmh02.qmtest.", 2, timeout));
  ASSERT_TRUE(stop_master("qmh04"));
  pid_t primary = master_of("qmh01");
  ASSERT_GT(primary, 0);
  ASSERT_EQ(kill(primary, SIGTERM), 0);
  ASSERT_TRUE(wait_log("qmh02", "MasterLog",
                       "Alternate central manager qmh02.qmtest will become an active central manager", 1, timeout));
  ASSERT_TRUE(eventually([&] { return negotiators("qmh02") == 1; }, timeout));
  // qmh02's announcement to qmh04's master is tried twice, then dropped.
  ASSERT_TRUE(wait_log("qmh02", "MasterLog", "Machine Queue port 9616: cannot connect to qmh04.qmtest", 2, timeout));

  const int switches = count_of(log("qmh04", "MasterLog"), "Switching central manager to");
  ASSERT_TRUE(start_master("qmh04"));
  const std::string reported = "cmRecovery: CM \"qmh01.qmtest\" timed out after";
  EXPECT_TRUE(wait_log("qmh04", "StartLog", reported, 1, timeout));
  EXPECT_TRUE(wait_log("qmh04", "MasterLog", "Switching central manager to qmh02.qmtest", 1, timeout));
  EXPECT_TRUE(wait_log("qmh04", "StartLog", "CM_NOTIFY: Received new central manager qmh02.qmtest.", 1, timeout));
  // Three timeouts on from the first report, it is still the only one.
  const int beats = count_of(log("qmh02", "MasterLog"), "Sending heartbeat to qmh03.qmtest.");
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Sending heartbeat to qmh03.qmtest.", beats + 6, timeout));
  EXPECT_EQ(count_of(log("qmh04", "StartLog"), reported), 1) << log("qmh04", "StartLog");
  EXPECT_EQ(cm_file("qmh04"), "qmh02.qmtest");
  EXPECT_EQ(count_of(log("qmh04", "MasterLog"), "Switching central manager to"), switches + 1);

  ASSERT_TRUE(start_master("qmh01"));
  EXPECT_TRUE(wait_log("qmh02", "MasterLog", "Alternate central manager qmh02.qmtest will return to stand-by state", 1,
                       kLong));
}
