// The purge tool's model on the real classes, in-process and without daemons: the step ids that
// name the target schedd, the indexes (duplicates, jobs whose steps are all Removed, the machines'
// purge queues), the reference rule of PurgeJob, the report and the mail lines.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"

#include "PurgeCommands.h"
#include "PurgeSchedd.h"
#include "qm/CommandTable.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"
#include "qm/Credential.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Runpolicy.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

const char kTarget[] = "nodea.qmtest";

// The id of a step of the target schedd.
string sid(int job, int step) {
  return string((std::string(kTarget) + "." + std::to_string(job) + "." + std::to_string(step)).c_str());
}

class PurgeModel : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = new PurgeSchedd();
    tool_->setTargetHost(kTarget);
    Step::_allocFcn = &PurgeStep::createPurgeStep;
  }
  void TearDown() override { delete tool_; }

  // A job of the target schedd with the step numbers, each step in the state and on the machines.
  Job* job(int number, const std::vector<int>& steps, Step::state_code state = Step::RUNNING,
           const std::vector<std::string>& machines = {}) {
    Job* made = new Job;
    made->get_ref("test");
    made->setNumber(number);
    made->setScheddHost(kTarget);
    made->setName(string(("job" + std::to_string(number)).c_str()));
    for (int step_number : steps) {
      auto* step = new PurgeStep;
      step->setNumber(step_number);
      step->state = state;
      made->steps()->addStep(step);
      for (const std::string& name : machines) {
        Machine* machine = Machine::get_machine(name.c_str());
        step->addMachine(machine);
        machine->rel_ref("test");
      }
    }
    return made;
  }
  PurgeStep* step_of(Job* of, int number) {
    UiListCursor cursor = nullptr;
    for (Step* step = of->steps()->first(cursor); step != nullptr; step = of->steps()->next(cursor)) {
      if (step->number() == number) return static_cast<PurgeStep*>(step);
    }
    return nullptr;
  }

  PurgeSchedd* tool_ = nullptr;
};

// --- Step ids of the target ----------------------------------------------------------------------

TEST_F(PurgeModel, OnlyIdsOfTheWholeTargetNameWithTwoNumbersAreTaken) {
  struct Case {
    const char* id;
    const char* rest;  // null: skipped
  } cases[] = {
      {"nodea.qmtest.3.0", "3.0"},     {"nodea.qmtest.12.7", "12.7"}, {"nodea.qmtest0.3.0", nullptr},
      {"nodea.qmtestX3.0", nullptr},   {"nodea.qmtest.3", nullptr},   {"nodea.qmtest.3.x", nullptr},
      {"nodea.qmtest.x.0", nullptr},   {"nodea.qmtest", nullptr},      {"nodea.qm", nullptr},
      {"nodea.qmtest..0", nullptr},    {"other.qmtest.3.0", nullptr},  {"nodea.qmtest.3.0.1", nullptr},
  };
  for (const Case& test : cases) {
    string rest;
    bool taken = PurgeMachine::namesTarget(test.id, kTarget, rest);
    EXPECT_EQ(taken, test.rest != nullptr) << test.id;
    if (taken) {
      EXPECT_STREQ(rest.chars(), test.rest) << test.id;
    }
  }
  // node1 no longer takes node10's steps.
  string rest;
  EXPECT_FALSE(PurgeMachine::namesTarget("node10.4.0", "node1", rest));
}

TEST_F(PurgeModel, RunClassesGiveTheirTargetIdsInOrderAndAMachineWithoutPolicyNone) {
  PurgeMachine machine;
  SimpleVector<string> ids(0, 5);
  machine.getTargetStepIds(kTarget, ids);
  EXPECT_EQ(ids.size(), 0);

  auto* policy = new QmRunpolicy;
  auto* first = new QmRunclass("small", 2);
  first->step_ids().insert("nodea.qmtest.5.1");
  first->step_ids().insert("other.qmtest.5.0");
  first->step_ids().insert("nodea.qmtest.2.0");
  auto* second = new QmRunclass("large", 1);
  second->step_ids().insert("nodea.qmtest.9.3");
  policy->append_runclass_list(first);
  policy->append_runclass_list(second);
  machine.setCurrentRunpolicy(policy);
  machine.getTargetStepIds(kTarget, ids);
  ASSERT_EQ(ids.size(), 3);
  EXPECT_STREQ(ids[0].chars(), "5.1");
  EXPECT_STREQ(ids[1].chars(), "2.0");
  EXPECT_STREQ(ids[2].chars(), "9.3");
}

TEST_F(PurgeModel, JobsAreRebuiltFromTheRunClassesOfTheMachines) {
  auto with_steps = [](const char* name, std::vector<const char*> ids) {
    auto* machine = new PurgeMachine;
    machine->set_name(name);
    machine->get_ref("test");
    auto* policy = new QmRunpolicy;
    auto* runclass = new QmRunclass("small", 2);
    for (const char* id : ids) runclass->step_ids().insert(id);
    policy->append_runclass_list(runclass);
    machine->setCurrentRunpolicy(policy);
    return machine;
  };
  UiList<QmMachine> machines;
  machines.insert_last(with_steps("nodeb.qmtest", {"nodea.qmtest.5.0", "nodea.qmtest.5.1", "nodea.qmtest.6.0"}));
  machines.insert_last(with_steps("nodec.qmtest", {"nodea.qmtest.5.0", "nodea.qmtest0.5.2"}));
  UiList<Job> jobs;
  tool_->reconstructJobs(machines, jobs);
  ASSERT_EQ(jobs.count(), 2);
  Job* five = jobs.delete_first();
  Job* six = jobs.delete_first();
  EXPECT_EQ(five->number(), 5);
  EXPECT_STREQ(five->scheddHost().chars(), kTarget);
  ASSERT_EQ(five->stepCount(), 2);
  PurgeStep* both = step_of(five, 0);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->reconstructed, 1);
  EXPECT_STREQ(both->id().chars(), sid(5, 0).chars());
  ASSERT_EQ(both->machineCount(), 2);
  EXPECT_EQ(step_of(five, 1)->machineCount(), 1);
  EXPECT_EQ(six->number(), 6);
  EXPECT_EQ(six->stepCount(), 1);
  five->rel_ref("test");
  six->rel_ref("test");
  while (QmMachine* machine = machines.delete_first()) machine->rel_ref("test");
}

// --- Indexes -------------------------------------------------------------------------------------

TEST_F(PurgeModel, ADuplicateJobAndADuplicateStepStayOutOfTheIndexes) {
  tool_->insertJob(job(1, {0, 1}));
  EXPECT_EQ(tool_->indexedJobCount(), 1);
  EXPECT_EQ(tool_->indexedStepCount(), 2);
  tool_->insertJob(job(1, {0, 1, 2}));  // the same id: logged, deleted, none of its steps indexed
  EXPECT_EQ(tool_->indexedJobCount(), 1);
  EXPECT_EQ(tool_->indexedStepCount(), 2);
  EXPECT_EQ(tool_->findStep(sid(1, 2)), nullptr);

  Job* twice = job(2, {0, 0});  // two steps of one id: the second stays out
  tool_->insertJob(twice);
  EXPECT_EQ(tool_->indexedStepCount(), 3);
  PurgeStep* found = tool_->findStep(sid(2, 0));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->jobLink()->job, twice);
  found->rel_ref("test");
}

TEST_F(PurgeModel, AJobWhoseStepsAllArriveRemovedLeavesTheIndexesAsItsLastStepIsIndexed) {
  tool_->insertJob(job(3, {0, 1}, Step::REMOVED));
  EXPECT_EQ(tool_->indexedJobCount(), 0);
  EXPECT_EQ(tool_->indexedStepCount(), 0);
}

TEST_F(PurgeModel, TheLastStepRemovedTakesTheJobAndItsStepsOutAndTheStepsStayUsable) {
  Job* made = job(4, {0, 1, 2});
  tool_->insertJob(made);
  std::vector<PurgeStep*> held;
  for (int number : {0, 1, 2}) held.push_back(tool_->findStep(sid(4, number)));
  for (PurgeStep* step : held) ASSERT_NE(step, nullptr);
  Step::writeLock(held[0], "test");
  tool_->requeueStep(held[0], Step::REMOVED);
  tool_->requeueStep(held[0], Step::REMOVED);  // counted once
  Step::unlock(held[0], "test");
  EXPECT_EQ(tool_->indexedJobCount(), 1);
  Step::writeLock(held[1], "test");
  tool_->requeueStep(held[1], Step::REMOVED);
  Step::unlock(held[1], "test");
  EXPECT_EQ(tool_->indexedStepCount(), 3);
  Step::writeLock(held[2], "test");
  tool_->requeueStep(held[2], Step::REMOVED);
  Step::unlock(held[2], "test");
  EXPECT_EQ(tool_->indexedJobCount(), 0);
  EXPECT_EQ(tool_->indexedStepCount(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(held[i]->purgeId().chars(), sid(4, i).chars());
    EXPECT_EQ(held[i]->state, Step::REMOVED);
    held[i]->rel_ref("test");
  }
}

TEST_F(PurgeModel, AStepThatArrivedRemovedNoLongerEmptiesItsJobEarly) {
  Job* made = job(5, {0});
  auto* removed = new PurgeStep;
  removed->setNumber(1);
  removed->state = Step::REMOVED;
  made->steps()->addStep(removed);
  tool_->insertJob(made);
  EXPECT_EQ(tool_->indexedStepCount(), 2);
  PurgeStep* early = tool_->findStep(sid(5, 1));
  ASSERT_NE(early, nullptr);
  Step::writeLock(early, "test");
  tool_->requeueStep(early, Step::REMOVED);  // purged as well: it counts no second time
  Step::unlock(early, "test");
  EXPECT_EQ(tool_->indexedJobCount(), 1);
  early->rel_ref("test");
}

TEST_F(PurgeModel, ARequeueTo13NeverQueuesTheStepAndTo1QueuesItOnce) {
  Job* made = job(6, {0}, Step::RUNNING, {"nodeb.qmtest"});
  tool_->insertJob(made);
  PurgeStep* step = tool_->findStep(sid(6, 0));
  ASSERT_NE(step, nullptr);
  Machine* machine = Machine::get_machine("nodeb.qmtest");
  auto* purge_machine = dynamic_cast<PurgeMachine*>(machine);
  ASSERT_NE(purge_machine, nullptr);
  Step::writeLock(step, "test");
  EXPECT_EQ(step->requeueStep(machine, 13), 13);
  EXPECT_EQ(purge_machine->queued(step), 0);
  EXPECT_EQ(step->requeueStep(machine, 1), 1);
  EXPECT_EQ(step->requeueStep(machine, 1), 1);
  EXPECT_EQ(purge_machine->queued(step), 1);
  EXPECT_EQ(step->requeueStep(machine, 7), 0);  // any other state: off the queue, nothing set
  EXPECT_EQ(purge_machine->queued(step), 0);
  Step::unlock(step, "test");
  step->rel_ref("test");
  machine->rel_ref("test");
}

// A status report (63) and the time-out's forcing that finish a step's last machine together: the
// step is removed once (one requeue to Removed, the job leaving the indexes once). The machine is
// the target's own host, so no file-removal request leaves the process.
TEST_F(PurgeModel, AReportAndTheTimeOutFinishingAStepTogetherRemoveItOnce) {
  LogCapture log(D_ALWAYS);
  Machine* machine = Machine::get_machine(kTarget);
  for (int round = 0; round < 200; ++round) {
    const int number = 100 + round;
    tool_->insertJob(job(number, {0}, Step::RUNNING, {kTarget}));
    PurgeStep* step = tool_->findStep(sid(number, 0));
    ASSERT_NE(step, nullptr);
    Step::writeLock(step, "test");
    step->requeueStep(machine, 1);
    Step::unlock(step, "test");
    step->get_ref("test");  // the forcing thread's, which it releases
    std::thread report([&] {
      Step::writeLock(step, "test");
      tool_->jobStatusCommand(machine, step);
      Step::unlock(step, "test");
    });
    std::thread forced([&] { tool_->forceAllStepsThread(step); });
    report.join();
    forced.join();
    EXPECT_EQ(log.count_containing(std::string(sid(number, 0).chars()) + " state change Running(old)"), 0);
    EXPECT_EQ(log.count_containing(std::string(sid(number, 0).chars()) + " state change Idle(old)->Running(cur)->Removed(new)"),
              1)
        << "round " << round;
    EXPECT_EQ(step->state, Step::REMOVED);
    step->rel_ref("test");
  }
  EXPECT_EQ(tool_->indexedJobCount(), 0);
  machine->rel_ref("test");
}

// --- The start daemons' status reports (63) ----------------------------------------------------

// A 63 from the machine about the step, with a Status of the code, over a socketpair: the answer
// (0 when none came).
int status_report(Machine* from, const string& id, Status::state_code code) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream startd(new FileDesc(fds[0]));
  QmStream tool(new FileDesc(fds[1]));
  startd.encode();
  string sent_id = id;
  int dispatch = 0;
  auto* status = new Status;
  status->get_ref("test");
  status->code = code;
  Element* const element = status;
  EXPECT_TRUE(startd.route(sent_id) && startd.route(dispatch) && startd.route(element) && startd.endofrecord(1));
  EXPECT_TRUE(startd.endofrecord(1));  // the empty record that follows
  status->rel_ref("test");
  tool.decode();
  EXPECT_TRUE(tool.skiprecord());
  CommandDriver<StatusUpdateInboundTransaction>::run(tool, from, nullptr);
  struct pollfd ready = {fds[0], POLLIN, 0};
  if (poll(&ready, 1, 0) != 1) return 0;
  int answer = 0;
  startd.decode();
  if (!startd.skiprecord() || !startd.route(answer)) return 0;
  return answer;
}

TEST_F(PurgeModel, StatusReportsAreAnsweredByWhatTheToolKnowsOfTheStepAndMachine) {
  Machine* own = Machine::get_machine(kTarget);
  Machine* other = Machine::get_machine("nodeb.qmtest");
  tool_->insertJob(job(40, {0}, Step::RUNNING, {kTarget}));
  PurgeStep* step = tool_->findStep(sid(40, 0));
  ASSERT_NE(step, nullptr);
  Step::writeLock(step, "test");
  step->requeueStep(own, 1);
  step->machineStatus(own)->spare = 1;
  Step::unlock(step, "test");

  EXPECT_EQ(status_report(own, sid(41, 0), Status::REMOVED), -1);     // no such step
  EXPECT_EQ(status_report(other, sid(40, 0), Status::REMOVED), -1);   // not one of its machines
  EXPECT_EQ(status_report(own, sid(40, 0), Status::RUNNING), 1);      // not ended: nothing changes
  EXPECT_EQ(step->machineStatus(own)->code, 1);
  EXPECT_EQ(step->machineStatus(own)->spare, 1);
  EXPECT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(status_report(own, sid(40, 0), Status::REMOVED), 1);      // ended: confirmed and removed
  EXPECT_EQ(step->machineStatus(own)->code, 13);
  EXPECT_EQ(step->machineStatus(own)->spare, 0);
  EXPECT_EQ(step->state, Step::REMOVED);
  EXPECT_EQ(status_report(own, sid(40, 0), Status::REMOVED), -1);     // the job has left the indexes
  step->rel_ref("test");

  // A machine already done with the step: -1, and nothing changes.
  tool_->insertJob(job(42, {0}, Step::RUNNING, {kTarget, "nodeb.qmtest"}));
  PurgeStep* two = tool_->findStep(sid(42, 0));
  ASSERT_NE(two, nullptr);
  Step::writeLock(two, "test");
  two->requeueStep(own, 13);
  two->requeueStep(other, 1);
  Step::unlock(two, "test");
  EXPECT_EQ(status_report(own, sid(42, 0), Status::REMOVED), -1);
  EXPECT_EQ(two->state, Step::RUNNING);
  EXPECT_EQ(two->machineStatus(other)->code, 1);
  two->rel_ref("test");
  own->rel_ref("test");
  other->rel_ref("test");
}

TEST(PurgeJobDeathTest, AReleaseBelowZeroEndsTheProcess) {
  EXPECT_DEATH(
      {
        Job* held = new Job;
        auto* purge_job = new PurgeJob(held);
        purge_job->rel_ref("test");
      },
      "reference count below zero");
}

// --- Report and mail -----------------------------------------------------------------------------

class Captured : public PurgeModel {
 protected:
  void SetUp() override {
    PurgeModel::SetUp();
    fflush(stdout);
    tool_->makePrinters();
    Printer::setDefPrinter(tool_->outputPrinter());
    testing::internal::CaptureStdout();
  }
  std::string output() { return testing::internal::GetCapturedStdout(); }
};

TEST_F(Captured, TheReportNamesEachStepWithItsMachinesAndTheUnconfirmedOnes) {
  Job* made = job(7, {0, 1}, Step::RUNNING, {"nodeb.qmtest", "nodec.qmtest"});
  auto* bare = new PurgeStep;
  bare->setNumber(2);
  made->steps()->addStep(bare);
  tool_->insertJob(made);
  PurgeStep* first = tool_->findStep(sid(7, 0));
  Machine* nodec = Machine::get_machine("nodec.qmtest");
  first->machineStatus(nodec)->spare = 1;
  nodec->rel_ref("test");
  first->rel_ref("test");
  UiList<PurgeStep> steps;
  tool_->indexedSteps(steps, "test");
  tool_->printReport(steps);
  UiList<PurgeStep> one;
  one.insert_last(tool_->findStep(sid(7, 2)));
  tool_->printReport(one);
  EXPECT_EQ(output(),
            "\nThe following 3 job steps, which were scheduled from nodea.qmtest, were purged:\n"
            "\tnodea.qmtest.7.0 was running on the following nodes:\n"
            "\t\tnodeb.qmtest\n"
            "\t\tnodec.qmtest - PURGE NOT CONFIRMED\n"
            "\tnodea.qmtest.7.1 was running on the following nodes:\n"
            "\t\tnodeb.qmtest\n"
            "\t\tnodec.qmtest\n"
            "\tnodea.qmtest.7.2\n"
            "\nThe following job step, which was scheduled from nodea.qmtest, was purged:\n"
            "\tnodea.qmtest.7.2\n");
}

TEST_F(PurgeModel, TheMailLinesKeepTheirTextAndTheElapsedTimeIsRightAligned) {
  Job* made = job(8, {0});
  made->queue_date = 1000000;
  PurgeStep* step = step_of(made, 0);
  auto* node = new Node;
  auto* task = new Task;
  task->parallel_type = Task::MASTER;
  auto* vars = new TaskVars;
  vars->executable = "/bin/echo";
  vars->exec_args = "100% %s %n done";
  task->setTaskVars(vars);
  node->addTask(task);
  step->addNode(node);
  step->dispatch_count = 1;
  step->completion_time = 1000000 + 90061;
  step->state = Step::REMOVED;
  LocalMailer mailer;
  tool_->mailJobCompletion(step, mailer);
  const std::string& body = mailer.body();
  EXPECT_NE(body.find("\nQuarrymill Job Step: nodea.qmtest.8.0\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\tExecutable: /bin/echo\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\tExecutable arguments: 100% %s %n done\n"), std::string::npos) << body;
  EXPECT_NE(body.find("This job step was dispatched to run 1 time(s).\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("Started at: "), std::string::npos) << body;  // it never started
  EXPECT_NE(body.find("The job step was canceled by the Quarrymill administrator at: "), std::string::npos) << body;
  EXPECT_NE(body.find("Exited at: "), std::string::npos) << body;
  EXPECT_NE(body.find("               Real Time:   1 01:01:01\n"), std::string::npos) << body;

  step->state = Step::COMPLETED;
  step->start_time = 1000100;
  LocalMailer completed;
  tool_->mailJobCompletion(step, completed);
  EXPECT_NE(completed.body().find("Completed at: "), std::string::npos);
  EXPECT_NE(completed.body().find("Started at: "), std::string::npos);
  made->rel_ref("test");
}

TEST_F(PurgeModel, AStepWithoutMasterTaskIsMailedAsInteractive) {
  Job* made = job(9, {0});
  LocalMailer mailer;
  tool_->mailJobCompletion(step_of(made, 0), mailer);
  EXPECT_EQ(mailer.body().rfind("\nInteractive Quarrymill Job Step: nodea.qmtest.9.0\n", 0), 0u) << mailer.body();
  // No completion time: no end and no elapsed line.
  EXPECT_EQ(mailer.body().find("Real Time:"), std::string::npos);
  made->rel_ref("test");
}

}  // namespace
