// The rebuild of the steps found in the execute directory after a restart, against a daemon
// object configured in the test process: a readable step whose starter does not answer gets a
// recovery starter, a step whose records cannot be read is ended when its starter cannot give its
// job back, and a file that names no step is left alone. No starter listens in these tests, so
// the ping (75) and the job fetch (88) fail at once.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/StatusFile.h"
#include "qm/UsageFile.h"

namespace {

constexpr int kDispatch = 1700000000;

class StepReconstructionTest : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    StatusFile::install_status_hooks();
    setenv("QM_RECORDER_WAIT", "1", 1);
  }

  // The ended steps' status (63) goes to a schedd that does not exist and would be resent for
  // ever; a daemon that shuts down drops it, so the queue's thread ends.
  void TearDown() override {
    if (daemon_ != nullptr) daemon_->shuttingDown = 1;
    StartdStepWorld::TearDown();
  }

  void start() {
    admin_ = "[machine default]\nmax_starters = 4\nprestarted_starters = 0\nclass = small small\n";
    start_daemon();
    daemon_->cleanup_execute_dir();
    execute_ = dir_.file("execute");
  }

  // Writes the files of a running step host.<number>.0 whose starter had that process id (0: no
  // starter was started).
  void write_running_step(int number, int starter_pid) {
    ContextRef<Job> job = make_job(number, -1, "small", 1, Status::RUNNING);
    StartdStep* step = step_of(*job);
    step->dispatch_time = kDispatch;
    string execute(execute_.c_str());
    StatusFile file(execute, step->id());
    ASSERT_EQ(file.create(), StatusFile::CREATED);
    step->statusFile = &file;
    step->status->setStatusFile(&file);
    ASSERT_EQ(step->saveToFile(), 0);
    if (starter_pid != 0) {
      ASSERT_EQ(file.save(StatusFile::STARTER_PID, starter_pid), 0);
    }
    ASSERT_EQ(step->status->state(Status::RUNNING), 0);
    step->status->setStatusFile(nullptr);
    step->statusFile = nullptr;
    DispatchUsage usage;
    ASSERT_EQ(UsageFile(execute, step->id()).fileWrite(usage), 0);
  }

  // Takes the step off the table the way its end does, and ends its starter.
  void end_step(StartdStep* step) {
    int pid = step->starterPid;
    daemon_->starterTable.removeEntry(step);
    if (pid > 0) kill(pid, SIGTERM);
  }

  std::string execute_;
};

TEST_F(StepReconstructionTest, ARebuiltStepWhoseStarterDoesNotAnswerGetsARecoveryStarter) {
  start();
  write_running_step(7, 999999);
  StarterTable& table = daemon_->starterTable;
  table.stepsToReconstruct.push_back("job_status.host.7.0");
  table.reconstruct_steps();
  EXPECT_TRUE(table.stepsToReconstruct.empty());

  StartdStep* step = table.getEntry(string("host.7.0"));
  ASSERT_NE(step, nullptr);
  StepJobRef held(step, StepJobRef::ADOPT, "StepReconstructionTest");
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(step->dispatch_time, kDispatch);
  EXPECT_EQ(step->state, StartdStep::STEP_RECOVERING);
  EXPECT_EQ(step->flags, StartdStep::SF_RECOVERY_STARTED | StartdStep::SF_STARTER_STARTED);
  ASSERT_GT(step->starterPid, 0);
  EXPECT_NE(step->starterPid, 999999);
  std::vector<std::string> arguments = {"Qmill_starter", "-r", "-p", "132", "-s", "host.7.0", "-c", dir_.file("comm")};
  if (daemon_->startdCoreDir.length() > 0) arguments.insert(arguments.end(), {"-C", daemon_->startdCoreDir.chars()});
  EXPECT_EQ(with_prefix(record_of(step->starterPid), "argv:"), arguments);
  end_step(step);
}

TEST_F(StepReconstructionTest, AStepWithUnreadableRecordsIsEndedWhenItsStarterCannotGiveItsJobBack) {
  start();
  {
    // A status file with the Status but without the step's records.
    ContextRef<Job> job = make_job(8, -1, "small", 1, Status::RUNNING);
    StatusFile file(string(execute_.c_str()), step_of(*job)->id());
    ASSERT_EQ(file.create(), StatusFile::CREATED);
    step_of(*job)->status->setStatusFile(&file);
    ASSERT_EQ(step_of(*job)->status->state(Status::RUNNING), 0);
    step_of(*job)->status->setStatusFile(nullptr);
  }
  // The fetch (88) finds no starter: the old step is admitted and marked a failed recovery.
  daemon_->starterTable.reconstruct_step("job_status.host.8.0");
  string text;
  StartdStep* step = daemon_->starterTable.getEntry(string("host.8.0"));
  if (step != nullptr) {
    StepJobRef held(step, StepJobRef::ADOPT, "StepReconstructionTest");
    ASSERT_NE(step->status, nullptr);
    EXPECT_EQ(step->status->code, Status::VACATED);
    end_step(step);
  }
  // Listed or already gone with its end, its files hold the failed recovery.
  std::string terminated = execute_ + "/terminated/job_status.host.8.0";
  std::string where = access(terminated.c_str(), F_OK) == 0 ? terminated : execute_ + "/job_status.host.8.0";
  EXPECT_EQ(StatusFile(string(where.c_str())).restore(StatusFile::RECOVERY_FAILURE_TEXT, text), 0) << where;
  EXPECT_STREQ(text.chars(), "Startd could not read Job Status File or reach the Starter.");
}

TEST_F(StepReconstructionTest, AGangStepWithoutStarterIsFetchedFromItsScheddAndEndedWhenThatFails) {
  keywords_["SCHEDULER_TYPE"] = "GANG";
  start();
  write_running_step(9, 0);
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.reconstruct_step("job_status.host.9.0");
  EXPECT_EQ(log.count_containing("starter not started yet, no need to check if it's alive"), 1);
  // The schedd "host" cannot be reached (115): the step was admitted and ended as a failed
  // recovery, and no starter was started for it.
  std::string terminated = execute_ + "/terminated/job_status.host.9.0";
  std::string where = access(terminated.c_str(), F_OK) == 0 ? terminated : execute_ + "/job_status.host.9.0";
  string text;
  EXPECT_EQ(StatusFile(string(where.c_str())).restore(StatusFile::RECOVERY_FAILURE_TEXT, text), 0) << where;
  EXPECT_STREQ(text.chars(), "Startd could not read Job Status File or reach the Starter.");
  StartdStep* step = daemon_->starterTable.getEntry(string("host.9.0"));
  if (step != nullptr) {
    StepJobRef held(step, StepJobRef::ADOPT, "StepReconstructionTest");
    EXPECT_EQ(step->starterPid, 0);
    end_step(step);
  }
}

TEST_F(StepReconstructionTest, AFileThatNamesNoStepIsLeftAlone) {
  start();
  {
    std::ofstream out(execute_ + "/job_status.nothing");
    out << "x";
  }
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.reconstruct_step("job_status.nothing");
  EXPECT_EQ(daemon_->starterTable.count(), 0);
  EXPECT_EQ(log.count_containing("job_status.nothing names no step; it is not rebuilt."), 1);
  EXPECT_EQ(access((execute_ + "/job_status.nothing").c_str(), F_OK), 0);
}

}  // namespace
