// The road of a job through the real chain on this machine: a user's submission (200) to the
// real schedd, the central manager's placement, the start (3) to the real start daemon, the real
// starter running the job as its owner, and the step's status on its way back: starter to start
// daemon (63), start daemon to schedd (63, 60), schedd to central manager.
#include <string>

#include "ChainRunWorld.h"

namespace {

TEST_F(ChainRunWorld, AJobSubmittedByNobodyRunsAsNobodyAndTheCentralManagerSeesItComplete) {
  ASSERT_TRUE(start());
  const std::string script = "#!/bin/sh\n# @ queue\nid -un\necho hi\n";
  ASSERT_EQ(submit_as("nobody", script), "submit rc 0 number 1 host " + host_) << chain_everything();
  const std::string step = host_ + ".1.0";
  // The central manager logs the state before the last, the last and the new one.
  const std::string running = step + " state change Pending(old)->Starting(cur)->Running(new)";
  const std::string completed = step + " state change Starting(old)->Running(cur)->Completed(new)";
  EXPECT_TRUE(logged("Received ack=1 from JOB_START for " + step)) << chain_everything();
  ASSERT_TRUE(logged(running)) << chain_everything();
  ASSERT_TRUE(logged(completed)) << chain_everything();
  std::string central_manager_log = log();
  EXPECT_LT(central_manager_log.find(running), central_manager_log.find(completed));

  // The job ran as its owner: it wrote its user's name into its output, a file of that user.
  EXPECT_EQ(ScratchDir::read(job_dir() + "/job.out"), "nobody\nhi\n") << chain_everything();
  EXPECT_EQ(starter_run::owner_of(job_dir() + "/job.out"), "nobody");
  // The start daemon's files of the ended step went to its terminated directory.
  EXPECT_TRUE(eventually([&] { return starter_run::exists(dir_.file("execute/terminated/job_status." + step)); }))
      << chain_everything();
  EXPECT_FALSE(starter_run::exists(dir_.file("execute/job_status." + step)));
}

// A step over its hard wall-clock limit: the central manager's limit order (90) reaches the start
// daemon, which hands it to the starter (78); the starter ends the job and the step is removed.
TEST_F(ChainRunWorld, AStepOverItsHardWallClockLimitIsEndedAndRemoved) {
  ASSERT_TRUE(start());
  const std::string script = "#!/bin/sh\n# @ queue\necho started\nsleep 600\necho finished\n";
  ASSERT_EQ(submit_as("nobody", script, {"--wall-clock-hard", "5"}), "submit rc 0 number 1 host " + host_)
      << chain_everything();
  const std::string step = host_ + ".1.0";
  ASSERT_TRUE(logged(step + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  EXPECT_TRUE(eventually([&] {
    return startd_log().find("StepLimit: received StepLimit transaction of type \"Hard Wall Clock\" from cm for step " +
                             step) != std::string::npos;
  }, std::chrono::seconds(60)))
      << chain_everything();
  EXPECT_TRUE(eventually([&] { return startd_log().find("exceeded the Hard Wall Clock limit of 5") != std::string::npos; }))
      << chain_everything();
  ASSERT_TRUE(logged(step + " state change Starting(old)->Running(cur)->Removed(new)")) << chain_everything();
  EXPECT_EQ(ScratchDir::read(job_dir() + "/job.out"), "started\n") << chain_everything();
  EXPECT_TRUE(eventually([&] { return starter_run::exists(dir_.file("execute/terminated/job_status." + step)); }))
      << chain_everything();
}

}  // namespace
