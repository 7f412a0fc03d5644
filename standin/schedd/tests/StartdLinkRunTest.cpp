// The schedd's start daemon link across processes: the real Qmill_schedd and the real central
// manager under the default scheduler, with the order peer as the machine's start daemon (it
// records the schedd's orders and answers them by script) and the order peer's sending side as
// that start daemon's reports (20 to the central manager, 63, 60 and 115 to the schedd).
#include <stdlib.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "JobRecords.h"
#include "ScheddHistory.h"
#include "ScheddRunWorld.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"

namespace {

const char kIdleMachine[] = "cpus=1,state=Idle,configtime=100,load=0.0";

class StartdLinkRunTest : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    host_ = schedd_run::full_host();
    keywords_["QMILL_ADMIN"] = "root";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE D_PROC";
    keywords_["NEGOTIATOR_INTERVAL"] = "5";
    keywords_["NEGOTIATOR_CYCLE_DELAY"] = "1";
    admin_ = "[machine " + host_ + "]\nclass = small\nmax_starters = 1\n";
    unsetenv("QM_ORDER_PEER_SCRIPT");
  }
  void TearDown() override {
    unsetenv("QM_ORDER_PEER_SCRIPT");
    ScheddRunWorld::TearDown();
  }

  // The world up, the machine reported by its start daemon and one job of class small submitted:
  // its step's id.
  ::testing::AssertionResult start_with_a_job() {
    ::testing::AssertionResult up = start();
    if (!up) return up;
    std::string printed =
        send("COLLECTOR_STREAM_PORT", host_, {"--as-startd", "--code", "20", "--machine", kIdleMachine});
    if (printed != "exit 0 ") return ::testing::AssertionFailure() << "20: " << printed;
    printed = schedd_client({"--submit", "--class", "small"});
    if (printed != "submit rc 0 number 1 host " + host_) return ::testing::AssertionFailure() << "200: " << printed;
    return ::testing::AssertionSuccess();
  }
  std::string step_id() const { return host_ + ".1.0"; }

  // The dispatch time of the step's start order as the start daemon recorded it ("" before).
  std::string recorded_dispatch() const {
    const std::string text = ScratchDir::read(record("startd"));
    const std::string part = "code 3 step \"" + step_id() + "\" dispatch ";
    size_t at = text.find(part);
    if (at == std::string::npos) return "";
    at += part.size();
    return text.substr(at, text.find_first_not_of("0123456789", at) - at);
  }
  // Waits for the start order and answers its dispatch time.
  std::string started_dispatch() {
    std::string dispatch;
    EXPECT_TRUE(eventually([&] { return !(dispatch = recorded_dispatch()).empty(); })) << schedd_everything();
    return dispatch;
  }

  // The start daemon's step status (63) to the schedd: what the sender printed.
  std::string status_report(const std::string& id, const std::string& dispatch, int code, int exit_status = 0) {
    return send_to_schedd(host_, {"--as-startd", "--code", "63", "--string", id, "--int", dispatch, "--status",
                                  std::to_string(code), "--exit", std::to_string(exit_status), "--empty-record"});
  }
  // The start daemon's accounting update (60) with the step's user time.
  std::string usage_report(const std::string& id, int code, int seconds) {
    return send_to_schedd(host_, {"--as-startd", "--code", "60", "--string", id, "--status", std::to_string(code),
                                  "--usage", std::to_string(seconds)});
  }
  // The step Running on the machine: its dispatch time.
  std::string running_step() {
    std::string dispatch = started_dispatch();
    // The peer's report could otherwise reach the central manager before the schedd's answer to
    // the start order, and the step would go from Pending to Running directly.
    EXPECT_TRUE(logged("Received ack=1 from JOB_START for " + step_id()));
    EXPECT_EQ(status_report(step_id(), dispatch, Status::RUNNING), "answer 1") << schedd_everything();
    EXPECT_TRUE(logged(step_id() + " state change Pending(old)->Starting(cur)->Running(new)"));
    return dispatch;
  }

  // Whether the schedd's table still holds job 1.
  bool holds_the_job() {
    return schedd_client({"--query", "--flags", "1"}).find("job " + host_ + ".1 ") != std::string::npos;
  }

  // The history's steps, one line each: "<id> state <n> code <completion code>".
  std::vector<std::string> history_steps() const {
    std::vector<std::string> lines;
    ScheddHistory::read(spool_file("history").c_str(), [&lines](Job* job) {
      UiListCursor cursor = nullptr;
      for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
        lines.push_back(std::string(step->id().chars()) + " state " + std::to_string(step->state) + " code " +
                        std::to_string(step->completion_code));
      }
    });
    return lines;
  }

  std::string host_;
};

TEST_F(StartdLinkRunTest, AStepStartsRunsAndCompletesIntoTheHistory) {
  keywords_["ACCT"] = "A_ON";
  ASSERT_TRUE(start_with_a_job());
  ASSERT_TRUE(logged("Received ack=1 from JOB_START for " + step_id()));
  // The start daemon got the job holding the step, its dispatch time and a Status of code 1 for
  // its machine.
  std::string dispatch = started_dispatch();
  ASSERT_NE(dispatch, "0");
  EXPECT_TRUE(recorded("startd", "flag 24000003 code 3 step \"" + step_id() + "\" dispatch " + dispatch +
                                     " status \"" + host_ + "\" 1\n"));
  // The start daemon that lost the step asks for it again (115).
  EXPECT_EQ(send_to_schedd(host_, {"--as-startd", "--code", "115", "--string", step_id(), "--reply", "job"}),
            "answer 1 step \"" + step_id() + "\" dispatch " + dispatch);

  EXPECT_EQ(status_report(step_id(), dispatch, Status::RUNNING), "answer 1") << schedd_everything();
  EXPECT_TRUE(logged(step_id() + " state change Pending(old)->Starting(cur)->Running(new)"));
  // A second RUNNING of the same dispatch is taken and reported to nobody.
  EXPECT_EQ(status_report(step_id(), dispatch, Status::RUNNING), "answer 1");

  EXPECT_EQ(usage_report(step_id(), Status::RUNNING, 7), "answer 1") << schedd_everything();
  EXPECT_EQ(status_report(step_id(), dispatch, Status::COMPLETED, 0), "answer 1") << schedd_everything();
  EXPECT_TRUE(logged("->Completed(new)"));
  // The central manager acknowledged the 10: the job leaves the spool for the history.
  EXPECT_TRUE(eventually([&] { return !holds_the_job(); })) << schedd_everything();
  std::vector<std::string> history;
  ScheddHistory::read(spool_file("history").c_str(), [&history](Job* job) {
    UiListCursor cursor = nullptr;
    Step* step = job->steps()->first(cursor);
    UiListCursor machines = nullptr;
    Machine* machine = step != nullptr ? step->getFirstMachine(machines) : nullptr;
    Status* status = machine != nullptr ? step->machineStatus(machine) : nullptr;
    std::string line = std::string(job->id().chars()) + " state " + std::to_string(step != nullptr ? step->state : -1);
    if (status != nullptr && status->dispatchUsage() != nullptr) {
      line += " user time " + std::to_string(status->dispatchUsage()->step_usage.usage.utime_sec);
    }
    history.push_back(line);
  });
  ASSERT_EQ(history.size(), 1u) << schedd_everything();
  EXPECT_EQ(history[0], host_ + ".1 state " + std::to_string(Step::COMPLETED) + " user time 7");
  EXPECT_EQ(count_of(log(), "Received ack=1 from JOB_START for " + step_id()), 1);
}

// A step on two machines ends when both have ended it: Completed with the first machine's exit
// status word when both completed, Removed when one removed it.
TEST_F(StartdLinkRunTest, AStepOnTwoMachinesEndsWhenBothHaveEndedIt) {
  const std::string second = "localhost";
  ASSERT_EQ(mkdir(dir_.file("spool").c_str(), 0700), 0);
  {
    // Job 1 with two steps, both Running on this machine first and then on the second.
    ContextRef<Job> job(job_test::make_job({host_.c_str(), second.c_str()}), "StartdLinkRunTest");
    job->setNumber(1);
    job->setScheddHost(host_.c_str());
    // As the schedd stores a started step: its node uses the machines; no dependency.
    UiListCursor steps = nullptr;
    for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
      step->dependency = "";
      step->dependency_count = 0;
      UiListCursor nodes = nullptr;
      Node* node = step->nodes().next(nodes);
      UiListCursor machines = nullptr;
      for (Machine* machine = step->getFirstMachine(machines); machine != nullptr && node != nullptr;
           machine = step->getNextMachine(machines)) {
        node->addMachine(machine);
      }
    }
    JobQueue spool(spool_file("job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(spool.store(job.get(), 1), 0);
    ASSERT_EQ(spool.setCluster(1), 0);
  }
  keywords_["ACCT"] = "A_ON";
  ASSERT_TRUE(start());
  // The restarted schedd verifies both steps on both machines.
  ASSERT_TRUE(recorded("startd", "code 55 ", 4));
  const std::string dispatch = "1700000100";
  struct Report {
    std::string machine;
    int step, code, exit_status;
  };
  const Report reports[] = {
      {second, 0, Status::COMPLETED, 256},
      {host_, 1, Status::REMOVED, 0},
      {host_, 0, Status::COMPLETED, 512},
      {second, 1, Status::COMPLETED, 0},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Report& r = reports[i];
    std::string id = host_ + ".1." + std::to_string(r.step);
    SCOPED_TRACE(id + " from " + r.machine);
    EXPECT_EQ(send_to_schedd(r.machine, {"--as-startd", "--code", "63", "--string", id, "--int", dispatch, "--status",
                                         std::to_string(r.code), "--exit", std::to_string(r.exit_status),
                                         "--empty-record"}),
              "answer 1")
        << schedd_everything();
    // After the first two reports each step still runs on its other machine.
    if (i == 1) {
      std::string listing = schedd_client({"--query", "--flags", "1"});
      EXPECT_NE(listing.find("step " + host_ + ".1.0 state=3 "), std::string::npos) << listing;
      EXPECT_NE(listing.find("step " + host_ + ".1.1 state=3 "), std::string::npos) << listing;
    }
  }
  EXPECT_TRUE(eventually([&] { return !holds_the_job(); })) << schedd_everything();
  std::vector<std::string> expected = {host_ + ".1.0 state 8 code 512", host_ + ".1.1 state 10 code 3"};
  EXPECT_EQ(history_steps(), expected) << schedd_everything();
}

TEST_F(StartdLinkRunTest, AStartRefusedByTheStartDaemonIsARejectionOfThatMachine) {
  setenv("QM_ORDER_PEER_SCRIPT", "3=0", 1);
  ASSERT_TRUE(start_with_a_job());
  ASSERT_TRUE(recorded("startd", "code 3 step \"" + step_id() + "\""));
  EXPECT_TRUE(logged("Adding rejected_step_mach to rejectqueue for step " + step_id() + " on machine " + host_));
  EXPECT_TRUE(schedd_logged("Step " + step_id() + " is Idle again without machines."));
  const std::string idle = "step " + step_id() + " state=0 flags=0x0 dispatch=0 key=-1 machines=0";
  EXPECT_NE(schedd_client({"--query", "--flags", "1"}).find(idle), std::string::npos) << schedd_everything();
}

TEST_F(StartdLinkRunTest, AStartThatCannotBeDeliveredEndsAsARejectionAfterFiveAttempts) {
  // No start daemon listens on the machine.
  peers_ = {};
  ASSERT_TRUE(start_with_a_job());
  EXPECT_TRUE(eventually(
      [&] { return count_of(log(), "Adding rejected_step_mach to rejectqueue for step " + step_id()) >= 1; },
      std::chrono::seconds(90)))
      << schedd_everything();
  EXPECT_EQ(schedd_count("JOB_START for step " + step_id() + " could not be delivered to " + host_ + " in 5 attempts"),
            1)
      << schedd_everything();
}

TEST_F(StartdLinkRunTest, RemovingARunningStepKillsItOnItsMachineFirst) {
  ASSERT_TRUE(start_with_a_job());
  std::string dispatch = running_step();
  std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--step-command", "remove", "--port",
                                   keywords_["NEGOTIATOR_STREAM_PORT"], "--munge-socket", munge_.socket(),
                                   "--steps", step_id()};
  std::string why;
  run_tool(argv, "remover", why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(recorded("startd", "code 53 \"" + step_id() + "\"\n"));
  // The step stays until its machine reports the end.
  EXPECT_TRUE(holds_the_job());
  EXPECT_EQ(status_report(step_id(), dispatch, Status::REMOVED), "answer 1") << schedd_everything();
  EXPECT_TRUE(logged("Removed(cur)->Canceled(new)"));
  EXPECT_TRUE(eventually([&] { return !holds_the_job(); })) << schedd_everything();
}

// The central manager's preempt and resume orders go on to the machine (no answer there), and the
// machine's PREEMPTED and then RUNNING become 98 and 99.
TEST_F(StartdLinkRunTest, PreemptionAndResumptionGoToTheMachineAndComeBackAsReports) {
  ASSERT_TRUE(start_with_a_job());
  std::string dispatch = running_step();
  const std::string central_manager = schedd_run::this_host();
  EXPECT_EQ(send_to_schedd(central_manager, {"--code", "95", "--string", step_id(), "--string", host_ + ".9.0"}),
            "answer 1");
  ASSERT_TRUE(recorded("startd", "flag 2400005f code 95 \"" + step_id() + "\"\n"));
  EXPECT_EQ(status_report(step_id(), dispatch, Status::PREEMPTED), "answer 1");
  EXPECT_TRUE(logged("Got JobPreempted command for " + step_id()));
  EXPECT_NE(schedd_client({"--query", "--flags", "1"}).find("step " + step_id() + " state=20 "), std::string::npos);

  EXPECT_EQ(send_to_schedd(central_manager, {"--code", "96", "--string", step_id()}), "answer 1");
  // The resume follows the preempt on the same connection to the machine, unanswered as well.
  ASSERT_TRUE(recorded("startd", "flag 24000060 code 96 \"" + step_id() + "\"\n"));
  EXPECT_EQ(status_report(step_id(), dispatch, Status::RUNNING), "answer 1");
  EXPECT_TRUE(logged("Got JobResumed command for " + step_id()));
  EXPECT_NE(schedd_client({"--query", "--flags", "1"}).find("step " + step_id() + " state=3 "), std::string::npos);
  // The step was reported started once.
  EXPECT_EQ(count_of(log(), "Got JobStarted command for " + step_id()), 1) << everything();
}

// The central manager's modifications reach the stored step: an administrator's extension of a
// running step's limits is stored and goes on to its machine (35 ExtendWallClockLimits, no
// answer); the owner's new account of an idle step is stored.
TEST_F(StartdLinkRunTest, ModificationsAreStoredAndAnExtensionGoesOnToTheMachine) {
  ASSERT_TRUE(start());
  ASSERT_EQ(send("COLLECTOR_STREAM_PORT", host_, {"--as-startd", "--code", "20", "--machine", kIdleMachine}),
            "exit 0 ");
  ASSERT_EQ(schedd_client({"--submit", "--class", "small", "--wall-clock-hard", "3600", "--wall-clock-soft", "3000"}),
            "submit rc 0 number 1 host " + host_);
  running_step();
  EXPECT_EQ(step_command("modify", {"--type", "3", "--value", "10", "--steps", step_id()}), "reply 0");
  ASSERT_TRUE(recorded("startd", "code 35 \"" + step_id() + "\" 600 1 1\n")) << schedd_everything();
  EXPECT_TRUE(eventually([&] {
    return schedd_client({"--query", "--flags", "1"}).find(" wall=4200,3600 original=4200,3600") != std::string::npos;
  })) << schedd_client({"--query", "--flags", "1"});

  // The machine runs one step: the second job's step stays idle.
  ASSERT_EQ(schedd_client({"--submit", "--class", "small"}), "submit rc 0 number 2 host " + host_);
  const std::string idle = host_ + ".2.0";
  ASSERT_TRUE(logged("New step id - " + idle));
  EXPECT_EQ(step_command("modify", {"--type", "5", "--string", "acct9", "--steps", idle}), "reply 0");
  EXPECT_TRUE(eventually([&] {
    return schedd_client({"--query", "--flags", "1"}).find(" account=acct9 ") != std::string::npos;
  })) << schedd_everything();
  EXPECT_TRUE(schedd_logged("ModifyJob (35) from"));
}

TEST_F(StartdLinkRunTest, AfterAKillDuringTheRunTheRestartedScheddVerifiesAndTakesTheFinalStatus) {
  ASSERT_TRUE(start_with_a_job());
  std::string dispatch = running_step();
  ASSERT_TRUE(restart_schedd());
  ASSERT_TRUE(recorded("startd", "code 55 \"" + step_id() + "\" " + dispatch + "\n"));
  EXPECT_EQ(status_report(step_id(), dispatch, Status::COMPLETED, 256), "answer 1") << schedd_everything();
  EXPECT_TRUE(logged("Running(cur)->Completed(new)"));
  EXPECT_TRUE(eventually([&] { return !holds_the_job(); })) << schedd_everything();
}

TEST_F(StartdLinkRunTest, AVerifyAnsweredZeroCountsAsVacated) {
  setenv("QM_ORDER_PEER_SCRIPT", "55=0", 1);
  ASSERT_TRUE(start_with_a_job());
  running_step();
  ASSERT_TRUE(restart_schedd());
  ASSERT_TRUE(recorded("startd", "code 55 \"" + step_id() + "\""));
  EXPECT_TRUE(schedd_logged("Step " + step_id() + " is Idle again without machines."));
  EXPECT_TRUE(logged("JobVacated"));
}

TEST_F(StartdLinkRunTest, ReportsAboutWhatTheScheddDoesNotHoldAreRefused) {
  ASSERT_TRUE(start_with_a_job());
  std::string dispatch = started_dispatch();
  struct Case {
    const char* what;
    std::string sender, id, dispatch;
  };
  const Case cases[] = {
      {"unknown step", host_, host_ + ".99.0", dispatch},
      {"another dispatch", host_, step_id(), "12345"},
      {"a machine not of the step", "localhost", step_id(), dispatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(send_to_schedd(c.sender, {"--as-startd", "--code", "63", "--string", c.id, "--int", c.dispatch,
                                        "--status", "4", "--empty-record"}),
              "answer -1");
  }
  EXPECT_EQ(usage_report(host_ + ".99.0", Status::RUNNING, 1), "answer -1");
  EXPECT_EQ(send_to_schedd(host_, {"--as-startd", "--code", "115", "--string", host_ + ".99.0", "--reply", "job"}),
            "answer 0");
  // Nothing changed: the step is still Starting, and the schedd serves on.
  EXPECT_NE(schedd_client({"--query", "--flags", "1"}).find("step " + step_id() + " state=2 "), std::string::npos)
      << schedd_everything();
}

}  // namespace
