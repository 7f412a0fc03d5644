// The daemon's control orders and notices to the real Qmill_startd: the master's drain, resume,
// flush and suspend (45 to 48) with a step running on the recording starter, its class drain and
// resume (85, 86), its accounting event (61), a new central manager (67), the keyboard daemon's
// datagram (28) and the central manager's wall-clock limit (90); each also from a sender that may
// not give it. The steps' usage is collected before a kill order and before the shutdown's
// signals. The
// master, the central manager and the keyboard daemon are qm_control_sender, the schedd
// qm_schedd_side.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "CentralManagerRun.h"
#include "ControlSenderClient.h"
#include "StartdRunWorld.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/UsageFile.h"

namespace {

constexpr int kDispatch = 1700000000;

class ControlWorld : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    ASSERT_EQ(mkdir(dir_.file("records").c_str(), 0755), 0);
    keywords_["STARTER"] = QM_STARTER_RECORDER;
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 0\n"
             "class = small small classA classA classB classB\n";
    setenv("QM_RECORDER_DIR", dir_.file("records").c_str(), 1);
    setenv("QM_RECORDER_WAIT", "1", 1);
  }

  void TearDown() override {
    // The recording starters wait for a signal; the daemon's death does not end them.
    if (daemon_.running()) daemon_.stop(SIGKILL, 5000);
    for (int pid : starters_) kill(pid, SIGKILL);
    unsetenv("QM_RECORDER_WAIT");
    StartdWorld::TearDown();
  }

  ::testing::AssertionResult start_daemon() {
    write_config();
    ::testing::AssertionResult started = start({"-f"});
    if (!started) return started;
    return wait_serving();
  }

  // One order of the control sender to the daemon's port (or its datagram socket with --dgram):
  // what it printed, without the final newlines.
  std::string control(const std::vector<std::string>& arguments) {
    return run_control_sender(dir_, munge_, port(), arguments);
  }

  // A start order for step <host>.<cluster>.0 of the class: the answer.
  std::string start_order(int cluster, const std::string& job_class = "small") {
    return schedd_order({"--code", "3", "--host", host_, "--cluster", std::to_string(cluster), "--machine",
                         startd_run::this_host(), "--dispatch", std::to_string(kDispatch), "--class", job_class});
  }

  std::string id_of(int cluster) { return host_ + "." + std::to_string(cluster) + ".0"; }

  // The starter process id of the step, from its status file (0 while none).
  int starter_of(int cluster) {
    string path(dir_.file("execute/job_status." + id_of(cluster)).c_str());
    int pid = 0;
    eventually([&] { return StatusFile(path).restore(StatusFile::STARTER_PID, pid) == 0 && pid > 0; });
    if (pid > 0) starters_.push_back(pid);
    return pid;
  }

  std::string signals_of(int pid) { return ScratchDir::read(dir_.file("records/signals." + std::to_string(pid))); }
  bool got_signal(int pid, int signo) {
    return eventually([&] { return signals_of(pid).find("signal:" + std::to_string(signo) + "\n") != std::string::npos; });
  }

  // A running step: started, its starter's process id.
  int running_step(int cluster, const std::string& job_class = "small") {
    EXPECT_EQ(start_order(cluster, job_class), "answer 1") << everything();
    int pid = starter_of(cluster);
    EXPECT_GT(pid, 0) << everything();
    EXPECT_TRUE(eventually([&] { return access(dir_.file("records/record." + std::to_string(pid)).c_str(), F_OK) == 0; }));
    return pid;
  }

  // Each text occurs in the log as often as given.
  int occurrences(const std::string& text) { return count_of(log(), text); }

  std::string host_ = "submit.example";
  std::vector<int> starters_;
};

// --- Drain, resume, flush, suspend -------------------------------------------------------------------------

TEST_F(ControlWorld, DrainRefusesNewStepsUntilResume) {
  ASSERT_TRUE(start_daemon());
  int pid = running_step(1);
  EXPECT_EQ(control({"--code", "45"}), "");
  ASSERT_TRUE(log_holds("Got DRAIN command.")) << log();
  EXPECT_EQ(start_order(2), "answer 1");
  EXPECT_TRUE(log_holds("JOB_START: Machine is Drained. Job refused.")) << log();
  EXPECT_EQ(control({"--code", "45"}), "");
  EXPECT_TRUE(log_holds("Already drained. DRAIN command ignored.")) << log();
  EXPECT_EQ(signals_of(pid), "") << "a drain leaves running steps alone";

  EXPECT_EQ(control({"--code", "46"}), "");
  EXPECT_TRUE(log_holds("Got RESUME command.")) << log();
  running_step(3);
  EXPECT_EQ(occurrences("JOB_START: Machine is Drained. Job refused."), 1);
}

TEST_F(ControlWorld, FlushVacatesTheRunningStepAndRefusesNewOnes) {
  ASSERT_TRUE(start_daemon());
  int pid = running_step(1);
  EXPECT_EQ(control({"--code", "47"}), "");
  ASSERT_TRUE(log_holds("Got FLUSH command.")) << log();
  EXPECT_TRUE(log_holds("Called ckpt_and_vacate_order() for step " + id_of(1) + ".")) << log();
  EXPECT_TRUE(log_holds("kill_starter: Sending signal 12 to starter " + std::to_string(pid) + ".")) << log();
  EXPECT_TRUE(got_signal(pid, SIGUSR2));
  EXPECT_EQ(start_order(2), "answer 1");
  EXPECT_TRUE(log_holds("JOB_START: Machine is Flushed. Job refused.")) << log();
}

TEST_F(ControlWorld, SuspendStopsTheStepUntilResume) {
  keywords_["POLLING_FREQUENCY"] = "1";
  keywords_["CONTINUE"] = "T";
  keywords_["SUSPEND"] = "F";
  ASSERT_TRUE(start_daemon());
  int pid = running_step(1);
  EXPECT_EQ(control({"--code", "48"}), "");
  ASSERT_TRUE(log_holds("Got SUSPEND command.")) << log();
  EXPECT_TRUE(got_signal(pid, SIGUSR1));
  EXPECT_EQ(start_order(2), "answer 1");
  EXPECT_TRUE(log_holds("JOB_START: Machine is Suspended. Job refused.")) << log();
  // The polls look at the first running step and resume nothing, CONTINUE notwithstanding.
  std::string doing = "Evaluate_situation: doing pid " + std::to_string(pid);
  int before = occurrences(doing);
  EXPECT_TRUE(eventually([&] { return occurrences(doing) >= before + 2; }, std::chrono::seconds(20))) << log();
  EXPECT_EQ(occurrences("Called resume_order()"), 0);
  EXPECT_EQ(control({"--code", "45"}), "");
  EXPECT_TRUE(log_holds("Got DRAIN command.")) << log();
  EXPECT_EQ(control({"--code", "46"}), "");
  EXPECT_TRUE(log_holds("Called resume_order()")) << log();
  EXPECT_TRUE(got_signal(pid, SIGCONT));
}

// The prestarted starters: the recording starters started without a step ("-s" absent).
class PrestartedControlWorld : public ControlWorld {
 protected:
  void SetUp() override {
    ControlWorld::SetUp();
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 2\nclass = small small small small\n";
  }

  void TearDown() override {
    for (int pid : prestarters()) kill(pid, SIGKILL);
    ControlWorld::TearDown();
  }

  // The live prestarted starters, by their records.
  std::vector<int> prestarters() {
    std::vector<int> alive;
    DIR* dir = opendir(dir_.file("records").c_str());
    if (dir == nullptr) return alive;
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("record.", 0) != 0 || name.find(".partial") != std::string::npos) continue;
      int pid = std::atoi(name.c_str() + 7);
      std::string record = ScratchDir::read(dir_.file("records/" + name));
      if (record.find("argv:-s\n") == std::string::npos && pid > 0 && kill(pid, 0) == 0) alive.push_back(pid);
    }
    closedir(dir);
    return alive;
  }

  bool pool_of(size_t count) {
    return eventually([&] { return prestarters().size() == count; }, std::chrono::seconds(20));
  }
};

TEST_F(PrestartedControlWorld, DrainAndFlushEmptyThePoolAndResumeRefillsIt) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(pool_of(2)) << everything();
  std::vector<int> first = prestarters();
  EXPECT_EQ(control({"--code", "45"}), "");
  EXPECT_TRUE(log_holds("POST_KILL event is posted.")) << log();
  ASSERT_TRUE(pool_of(0)) << everything();
  for (int pid : first) EXPECT_NE(kill(pid, 0), 0) << pid;

  EXPECT_EQ(control({"--code", "46"}), "");
  EXPECT_TRUE(log_holds("POST_UPDATE event is posted.")) << log();
  ASSERT_TRUE(pool_of(2)) << everything();

  EXPECT_EQ(control({"--code", "47"}), "");
  EXPECT_TRUE(log_holds("Got FLUSH command.")) << log();
  ASSERT_TRUE(pool_of(0)) << everything();
  EXPECT_EQ(control({"--code", "46"}), "");
  ASSERT_TRUE(pool_of(2)) << everything();
}

// A suspend leaves the prestarted starters as they are.
TEST_F(PrestartedControlWorld, SuspendLeavesThePoolAlone) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(pool_of(2)) << everything();
  std::vector<int> before = prestarters();
  EXPECT_EQ(control({"--code", "48"}), "");
  ASSERT_TRUE(log_holds("Got SUSPEND command.")) << log();
  EXPECT_EQ(control({"--code", "46"}), "");
  ASSERT_TRUE(log_holds("Got RESUME command.")) << log();
  std::vector<int> after = prestarters();
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

// --- Shutdown with a starter that does not end -------------------------------------------------------------

TEST_F(ControlWorld, ShutdownWaitsSixtySecondsForAStarterThatDoesNotEnd) {
  std::string starter = dir_.write("stubborn_starter", "#!/bin/sh\ntrap '' TERM\nexec sleep 1000\n");
  ASSERT_EQ(chmod(starter.c_str(), 0755), 0);
  keywords_["STARTER"] = starter;
  // A central manager that takes the shutdown notice, so that the shutdown waits for the starter
  // alone.
  use_local_central_manager();
  write_config();
  ASSERT_TRUE(start_collector_peer("17038:3 17080:0"));
  ASSERT_TRUE(start_daemon());
  ASSERT_EQ(start_order(1), "answer 1") << everything();
  ASSERT_GT(starter_of(1), 0) << everything();
  auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(daemon_.pid(), SIGTERM), 0);
  EXPECT_TRUE(log_holds("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.")) << log();
  int status = daemon_.wait(90000);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_EQ(startd_run::exit_code(status), 0) << everything();
  EXPECT_GE(seconds, 59);
  EXPECT_LE(seconds, 70);
  EXPECT_EQ(count_of(log(), "Shutting down with 1 active starters"), 1) << log();
  EXPECT_EQ(count_of(log(), "Shutdown completed. Exiting now."), 1) << log();
  EXPECT_EQ(peer_count(27), 1);
}

// The real central manager on this machine hears of every change of the daemon's state at once.
class ControlWithCentralManager : public ControlWorld {
 protected:
  void SetUp() override {
    ControlWorld::SetUp();
    use_local_central_manager();
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    // The machine query shows only machines the configuration names.
    admin_ += std::string("[machine ") + startd_run::this_host() + "]\n";
  }

  void start_both() {
    write_config();
    ASSERT_TRUE(central_manager_.start(std::stoi(keywords_["COLLECTOR_STREAM_PORT"])));
    ASSERT_TRUE(start_daemon());
    ASSERT_TRUE(central_manager_.log_holds(update_line())) << both();
  }

  std::string update_line() { return "STARTD update for \"" + startd_run::this_host(); }
  int updates() { return count_of(central_manager_.log(), update_line()); }
  // Waits for the next report after count reports; no periodic report comes within the 30 s.
  bool next_update(int count) { return central_manager_.log_holds(update_line(), count + 1); }
  std::string query() { return central_manager_.machine_query(munge_, std::stoi(keywords_["NEGOTIATOR_STREAM_PORT"])); }
  bool query_shows(const std::string& part) {
    return eventually([&] { return query().find(part) != std::string::npos; }, std::chrono::seconds(30));
  }
  std::string both() { return everything() + "\ncentral manager log:\n" + central_manager_.log(); }

  RunningCentralManager central_manager_{dir_, dir_.file("comm")};
};

TEST_F(ControlWithCentralManager, StateChangesAreReportedAtOnce) {
  start_both();
  int reports = updates();
  EXPECT_EQ(control({"--code", "45"}), "");
  ASSERT_TRUE(next_update(reports)) << both();
  EXPECT_TRUE(query_shows(" state=Drain ")) << query() << both();
  reports = updates();
  EXPECT_EQ(control({"--code", "45"}), "");
  ASSERT_TRUE(log_holds("Already drained. DRAIN command ignored.")) << log();
  // Resume reports, and the second drain did not.
  EXPECT_EQ(control({"--code", "46"}), "");
  ASSERT_TRUE(next_update(reports)) << both();
  EXPECT_TRUE(query_shows(" state=Idle ")) << query() << both();
  EXPECT_EQ(updates(), reports + 1) << both();
  EXPECT_EQ(control({"--code", "85", "--class", "classA"}), "");
  EXPECT_TRUE(next_update(reports + 1)) << both();
}

TEST_F(ControlWithCentralManager, KeyboardNoticeResetsTheIdleTime) {
  keywords_["POLLING_FREQUENCY"] = "2";
  keywords_["POLLS_PER_UPDATE"] = "1";
  start_both();
  EXPECT_EQ(control({"--dgram", dgram_path(), "--code", "28"}), "");
  ASSERT_TRUE(log_holds("X_EVENT_NOTIFICATION: Completed.")) << log();
  int idle = -1;
  EXPECT_TRUE(eventually([&] {
    std::string shown = query();
    size_t at = shown.find(" idle=");
    if (at == std::string::npos) return false;
    idle = std::atoi(shown.c_str() + at + 6);
    return idle <= 3;
  }, std::chrono::seconds(30)))
      << idle << "\n" << both();
}

// The central manager's call for a fresh report (80) is answered at the next poll, which it wakes,
// long before the hundredth poll would report.
TEST_F(ControlWithCentralManager, FreshReportRequestIsReportedAtOnce) {
  keywords_["POLLS_PER_UPDATE"] = "100";
  start_both();
  int reports = updates();
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(control({"--code", "80"}), "");
  ASSERT_TRUE(next_update(reports)) << both();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count(),
            5000)
      << both();
}

// --- Classes ----------------------------------------------------------------------------------------------

TEST_F(ControlWorld, ClassDrainAndResume) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(control({"--code", "85", "--class", "classA"}), "");
  ASSERT_TRUE(log_holds("Got DRAIN_CLASS command.")) << log();
  EXPECT_EQ(start_order(1, "classA"), "answer 1");
  EXPECT_TRUE(log_holds("Job step " + id_of(1) + " is being rejected for the following reason:\n"
                        "Startd Class specified is not available."))
      << log();
  running_step(2, "classB");
  EXPECT_EQ(control({"--code", "86", "--class", "classA"}), "");
  ASSERT_TRUE(log_holds("Got RESUMECLASS command.")) << log();
  running_step(3, "classA");
}

TEST_F(ControlWorld, ClassOrdersWithoutAUsableListChangeNothing) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(control({"--code", "85", "--class", "-"}), "");
  EXPECT_TRUE(log_holds("Startd: No drain class list specified, command not executed.")) << log();
  EXPECT_EQ(control({"--code", "86", "--class", "-"}), "");
  EXPECT_TRUE(log_holds("Startd: No resume class list specified, command not executed.")) << log();
  EXPECT_EQ(control({"--code", "85", "--class", "classA", "--truncate", "1"}), "");
  EXPECT_TRUE(log_holds("Startd: Cannot receive drain class parameters, command not executed.")) << log();
  EXPECT_EQ(occurrences("Got DRAIN_CLASS command."), 0);
  EXPECT_EQ(occurrences("Got RESUMECLASS command."), 0);
  running_step(1, "classA");
}

// --- Accounting events (61) and the usage refresh before orders ---------------------------------------------

// The position of the first occurrence of the text in the log at or after from (npos when none).
size_t log_position(const std::string& log_text, const std::string& text, size_t from = 0) {
  return log_text.find(text, from);
}

TEST_F(ControlWorld, AccountingEventUnderUsageAccountingIsMeasuredAndWritten) {
  keywords_["ACCT"] = "A_ON A_DETAIL";
  keywords_["JOB_ACCT_Q_POLICY"] = "1";
  ASSERT_TRUE(start_daemon());
  running_step(1);
  EXPECT_EQ(control({"--code", "61", "--class", "nightly"}), "");
  ASSERT_TRUE(log_holds("STARTD: collecting job usage for " + id_of(1))) << log();
  // The accounting sweep writes the usage file with the event.
  UsageFile file(string(dir_.file("execute").c_str()), string(id_of(1).c_str()));
  EXPECT_TRUE(eventually([&] {
    DispatchUsage usage;
    if (file.fileRead(usage) != 0) return false;
    for (int i = 0; i < usage.events.size(); ++i) {
      if (usage.events[i].event == 2 && std::string(usage.events[i].text.chars()) == "nightly") return true;
    }
    return false;
  })) << log();
}

// (That 61 records nothing without usage accounting is StarterTableSweepsTest's.)
TEST_F(ControlWorld, AccountingEventWithoutAUsableListRecordsNothing) {
  ASSERT_TRUE(start_daemon());
  running_step(1);
  EXPECT_EQ(control({"--code", "61", "--class", "-"}), "");
  EXPECT_TRUE(log_holds("Startd: No event specified, command not executed.")) << log();
  EXPECT_EQ(control({"--code", "61", "--class", "nightly", "--truncate", "1"}), "");
  EXPECT_TRUE(log_holds("Startd: Cannot receive event parameters, command not executed.")) << log();
}

// A kill order (53) and the shutdown's signals come after the steps' usage was collected.
TEST_F(ControlWorld, UsageIsCollectedBeforeAKillAndBeforeTheShutdownSignalsTheStarters) {
  ASSERT_TRUE(start_daemon());
  running_step(1);
  int second = running_step(2);
  EXPECT_EQ(schedd_order({"--code", "53", "--id", id_of(1)}), "answer 1");
  ASSERT_TRUE(log_holds("Called kill_job(OK)")) << log();
  std::string text = log();
  size_t ordered = log_position(text, "terminate_job: termination ordered for step " + id_of(1) + ".");
  size_t collected = log_position(text, "STARTD: collecting job usage for " + id_of(1), ordered);
  ASSERT_NE(ordered, std::string::npos) << text;
  ASSERT_NE(collected, std::string::npos) << text;
  EXPECT_LT(collected, log_position(text, "Called kill_job(OK)", ordered)) << text;

  size_t before_shutdown = text.size();
  ASSERT_EQ(kill(daemon_.pid(), SIGTERM), 0);
  std::string signalled = "kill_starter: Sending signal 15 to starter " + std::to_string(second) + ".";
  ASSERT_TRUE(log_holds(signalled)) << log();
  text = log();
  size_t collected_at_shutdown = log_position(text, "STARTD: collecting job usage for " + id_of(2), before_shutdown);
  ASSERT_NE(collected_at_shutdown, std::string::npos) << text;
  EXPECT_LT(collected_at_shutdown, log_position(text, signalled, before_shutdown)) << text;
}

// The central manager's verify request (50) reads and answers nothing; a step that is not READY
// sends nothing again.
TEST_F(ControlWorld, VerifyRequestLogsBothLines) {
  ASSERT_TRUE(start_daemon());
  running_step(1);
  int sent = occurrences("JOB_STATUS: Job " + id_of(1));
  EXPECT_EQ(control({"--code", "50"}), "");
  EXPECT_TRUE(log_holds("VERIFY_ACTIVE: Central manager indicates recovery action is necessary.")) << log();
  // A second request, once logged, shows the first one's verification done.
  EXPECT_EQ(control({"--code", "50"}), "");
  EXPECT_TRUE(eventually([&] { return occurrences("VERIFY_ACTIVE: Verifying all active job steps in READY state.") == 2; }))
      << log();
  EXPECT_EQ(occurrences("JOB_STATUS: Job " + id_of(1)), sent) << log();
}

// --- A new central manager, the keyboard, wall-clock limits --------------------------------------------------

TEST_F(ControlWorld, NewCentralManagerMustBeOnTheList) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(control({"--code", "67"}), "");
  EXPECT_TRUE(log_holds("CM_NOTIFY: Can't receive CM name from master.")) << log();
  EXPECT_EQ(control({"--code", "67", "--string", "elsewhere.invalid"}), "");
  EXPECT_TRUE(log_holds("CM_NOTIFY: Received new central manager elsewhere.invalid.")) << log();
  EXPECT_TRUE(log_holds("CM_NOTIFY: elsewhere.invalid is not on CENTRAL_MANAGER_LIST; the central manager stays "
                        "otherhost.invalid."))
      << log();
}

// Two central managers on one machine: collector peers bound to 127.0.0.1 and 127.0.0.2 at the
// collector port, both on CENTRAL_MANAGER_LIST. A 67 naming the second moves every later report
// there, the shutdown notice too.
class TwoCentralManagers : public ControlWorld {
 protected:
  void TearDown() override {
    for (TestProcess& peer : peers_) {
      if (peer.running()) peer.stop(SIGKILL, 5000);
    }
    ControlWorld::TearDown();
  }

  ::testing::AssertionResult start_peer(int index, const std::string& address) {
    setenv("QM_COLLECTOR_PEER_ADDRESS", address.c_str(), 1);
    setenv("QM_COLLECTOR_PEER_RECORD", record(index).c_str(), 1);
    setenv("QM_COLLECTOR_PEER_REPLY", "17038:3 17080:0", 1);
    std::string why;
    std::string name = "peer" + std::to_string(index);
    int rc = peers_[index].start({QM_COLLECTOR_PEER, "-f"}, dir_.file(name + ".out"), dir_.file(name + ".err"), why);
    unsetenv("QM_COLLECTOR_PEER_ADDRESS");
    if (rc != 0) return ::testing::AssertionFailure() << why;
    int port = std::stoi(keywords_["COLLECTOR_STREAM_PORT"]);
    bool up = eventually([&] { return peers_[index].wait(0) != -1 || test_sockets::connects_tcp(port); });
    if (up && peers_[index].wait(0) == -1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ScratchDir::read(dir_.file(name + ".err"));
  }

  std::string record(int index) { return dir_.file("collector" + std::to_string(index) + ".record"); }
  int received(int index, int code) { return count_of(ScratchDir::read(record(index)), "code " + std::to_string(code) + " "); }

  TestProcess peers_[2];
};

TEST_F(TwoCentralManagers, NewCentralManagerGetsTheReportsAndTheShutdownNotice) {
  keywords_["CENTRAL_MANAGER_LIST"] = "127.0.0.1 127.0.0.2";
  write_config();
  ASSERT_TRUE(start_peer(0, "127.0.0.1"));
  ASSERT_TRUE(start_peer(1, "127.0.0.2"));
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(eventually([&] { return received(0, 20) >= 1; }, std::chrono::seconds(30))) << everything();
  int first_reports = received(0, 20) + received(0, 120);

  EXPECT_EQ(control({"--code", "67", "--string", "127.0.0.2"}), "");
  ASSERT_TRUE(log_holds("CM_NOTIFY: Received new central manager 127.0.0.2.")) << log();
  EXPECT_TRUE(eventually([&] { return received(1, 120) >= 1 && received(1, 20) >= 1; }, std::chrono::seconds(10)))
      << everything();
  daemon_.stop(SIGTERM, 90000);
  EXPECT_TRUE(eventually([&] { return received(1, 27) == 1; }, std::chrono::seconds(30))) << everything();
  EXPECT_EQ(received(0, 20) + received(0, 120), first_reports) << "the first central manager gets nothing more";
  EXPECT_EQ(received(0, 27), 0);
}

TEST_F(ControlWorld, KeyboardNoticeFromRootIsTaken) {
  ASSERT_TRUE(start_daemon());
  EXPECT_EQ(control({"--dgram", dgram_path(), "--code", "28"}), "");
  EXPECT_TRUE(log_holds("X_EVENT_NOTIFICATION: Starting.")) << log();
  EXPECT_TRUE(log_holds("X_EVENT_NOTIFICATION: Completed.")) << log();
}

TEST_F(ControlWorld, WallClockLimitGoesToTheStepsStarter) {
  ASSERT_TRUE(start_daemon());
  int pid = running_step(1);
  EXPECT_EQ(control({"--code", "90", "--string", id_of(1), "--int", "2", "--reply", "1"}), "answer 1");
  EXPECT_TRUE(log_holds("StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " +
                        id_of(1) + "."))
      << log();
  EXPECT_TRUE(log_holds("startd: Children of starter " + std::to_string(pid) + " exceeded the Hard Wall Clock limit of"))
      << log();
  // Every type but 2 is the soft limit, 0 and 1 (the CPU limits' kinds) too.
  EXPECT_EQ(control({"--code", "90", "--string", id_of(1), "--int", "0", "--reply", "1"}), "answer 1");
  EXPECT_TRUE(log_holds("StepLimit: received StepLimit transaction of type \"Soft Wall Clock\" from cm for step " +
                        id_of(1) + "."))
      << log();
  EXPECT_TRUE(log_holds("exceeded the Soft Wall Clock limit of")) << log();

  EXPECT_EQ(control({"--code", "90", "--string", id_of(9), "--int", "2", "--reply", "1"}), "answer 0");
  EXPECT_TRUE(log_holds("StepLimit: Unable to locate job data for step " + id_of(9) + ".")) << log();
  EXPECT_EQ(control({"--code", "90", "--string", id_of(1), "--reply", "1"}), "no answer");
  EXPECT_TRUE(log_holds("StepLimit: Cannot read limit_type. errno = ")) << log();
}

// --- Senders that may not give these orders ----------------------------------------------------------------

TEST_F(ControlWorld, OrdersAndNoticesFromAnOrdinaryUserChangeNothing) {
  keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid elsewhere.invalid";
  ASSERT_TRUE(start_daemon());
  int pid = running_step(1);
  // The datagram socket's mode keeps others out already; opened to everyone here, the kernel's
  // credentials of the sender still refuse the notice.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(dgram_path().c_str(), 0777), 0);
  const std::vector<std::vector<std::string>> orders = {
      {"--code", "45"},
      {"--code", "46"},
      {"--code", "47"},
      {"--code", "48"},
      {"--code", "85", "--class", "allclasses"},
      {"--code", "86", "--class", "allclasses"},
      {"--code", "67", "--string", "elsewhere.invalid"},
      {"--code", "90", "--string", id_of(1), "--int", "2"},
      {"--code", "61", "--class", "nightly"},
      {"--code", "50"},
      {"--dgram", dgram_path(), "--code", "28"},
  };
  for (std::vector<std::string> order : orders) {
    order.insert(order.begin(), {"--as-user", "nobody"});
    control(order);
  }
  // A last order from root shows that the ones before it have been served.
  EXPECT_EQ(control({"--code", "90", "--string", id_of(7), "--int", "3", "--reply", "1"}), "answer 0");
  ASSERT_TRUE(log_holds("StepLimit: Unable to locate job data for step " + id_of(7) + ".")) << log();
  for (const char* text : {"Got DRAIN command", "Got RESUME command", "Got FLUSH command", "Got SUSPEND command",
                           "Got DRAIN_CLASS command", "Got RESUMECLASS command", "CM_NOTIFY:",
                           "X_EVENT_NOTIFICATION", "exceeded the", "Startd: No event specified", "VERIFY_ACTIVE",
                           "Startd: Cannot receive event parameters"}) {
    EXPECT_EQ(occurrences(text), 0) << text << "\n" << log();
  }
  for (const char* code : {"45", "46", "47", "48", "85", "86", "67", "90", "61", "50", "28"}) {
    EXPECT_EQ(occurrences(std::string("Refused transaction ") + code + " claimed from "), 1) << code << "\n" << log();
  }
  EXPECT_EQ(signals_of(pid), "");
  running_step(2);
}

// --- An ended step's files (17) ------------------------------------------------------------------------

// The purge command's removal of an ended step's files: from an administrator (QMILL_ADMIN) both
// go; from another user, for an id that could name another path, or without an id nothing does.
TEST_F(ControlWorld, RemovalOfAnEndedStepsFilesIsAnAdministratorsAndTakesOnlyStepIds) {
  keywords_["QMILL_ADMIN"] = "daemon";
  ASSERT_TRUE(start_daemon());
  const std::string id = id_of(5);
  const std::string status_file = dir_.file("execute/terminated/job_status." + id);
  const std::string usage_file = dir_.file("execute/terminated/job_usage." + id);
  dir_.write("execute/terminated/job_status." + id, "status\n");
  dir_.write("execute/terminated/job_usage." + id, "usage\n");
  auto both_there = [&] { return access(status_file.c_str(), F_OK) == 0 && access(usage_file.c_str(), F_OK) == 0; };

  control({"--as-user", "nobody", "--code", "17", "--string", id});
  EXPECT_TRUE(log_holds("REMOVE_FILES: nobody is not a Quarrymill administrator; the files are not removed."))
      << log();
  for (const std::string& bad : {"../terminated/job_status." + id, std::string("a/b.1.0"), std::string(".."), std::string("host..1.0")}) {
    control({"--as-user", "daemon", "--code", "17", "--string", bad});
  }
  control({"--as-user", "daemon", "--code", "17"});
  EXPECT_TRUE(log_holds("REMOVE_FILES: Cannot read step id")) << log();
  EXPECT_EQ(occurrences("REMOVE_FILES: Step id \""), 4) << log();
  EXPECT_TRUE(both_there());
  EXPECT_EQ(occurrences("Removing status files:"), 0) << log();

  control({"--as-user", "daemon", "--code", "17", "--string", id});
  ASSERT_TRUE(log_holds("Removing status files:")) << log();
  std::string removal = log().substr(log().find("Removing status files:"));
  EXPECT_NE(removal.find(status_file), std::string::npos) << removal;
  EXPECT_NE(removal.find(usage_file), std::string::npos) << removal;
  EXPECT_TRUE(eventually([&] { return access(status_file.c_str(), F_OK) != 0 && access(usage_file.c_str(), F_OK) != 0; }));
}

}  // namespace
