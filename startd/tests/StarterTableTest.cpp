// The starter table: admission with the duplicate-key test and the run-policy bookkeeping, the
// lookups and walks with their job references, the dump, the switch-table load rule, and the
// shutdown count with its wait.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MungeFixture.h"
#include "StartdLocks.h"
#include "StartdStepWorld.h"

namespace {

// Neither job is given a key, so the duplicate test has nothing to compare and both steps go in.
// addEntry answers 1 for an admitted step, and each one adds to the table, the run policy and the
// state counts.
TEST_F(StartdStepWorld, StepsWithoutJobKeyAreAllAdmitted) {
  start_daemon();
  ContextRef<Job> first = make_job(1);
  ContextRef<Job> second = make_job(2);
  StarterTable& table = daemon_->starterTable;
  EXPECT_EQ(table.addEntry(step_of(*first)), 1);
  EXPECT_EQ(table.addEntry(step_of(*second)), 1);
  EXPECT_EQ(table.count(), 2);
  EXPECT_EQ(policy().starters_in_use(), 2);
  EXPECT_EQ(daemon_->jobStateCounts[0], 2);  // status 1 counted on admission
}

TEST_F(StartdStepWorld, DuplicateJobKeyIsRejectedAndTheFirstStepIsUntouched) {
  start_daemon();
  ContextRef<Job> first = make_job(1, 7);
  ContextRef<Job> second = make_job(2, 7);
  StarterTable& table = daemon_->starterTable;
  ASSERT_EQ(table.addEntry(step_of(*first)), 1);
  // Taken after the first admission, so that the comparison at the end shows whether the refused
  // step took or dropped a reference on the job already listed.
  int first_refs = first->display_ref();
  LogCapture log(D_ALWAYS);
  // A duplicate key is answered with -2, not 0 or -1, so a caller can tell this refusal by its
  // value.
  EXPECT_EQ(table.addEntry(step_of(*second)), -2);
  EXPECT_EQ(log.count_containing("Job step host.2.0 is being rejected for the following reason:\n"
                                 "Duplicate job key encountered.\n"),
            1);
  StartdStep* rejected = step_of(*second);
  // The refusal is also left in the step's own status, as a code and one message, while the first
  // step with key 7 stays PENDING.
  EXPECT_EQ(rejected->status->code, Status::REJECTED);
  ASSERT_EQ(rejected->status->messages.size(), 1);
  EXPECT_STREQ(rejected->status->messages[0].chars(), "Duplicate job key encountered.");
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(step_of(*first)->status->code, Status::PENDING);
  EXPECT_EQ(first->display_ref(), first_refs);
  // Still 1: a refused step must not be charged to the run policy, since it is not listed and no
  // removal would give the starter back.
  EXPECT_EQ(policy().starters_in_use(), 1);
}

// The last argument of each make_job is the number of starters the step takes. The two "big" steps
// take 2 + 1 = 3, and the "small" one brings the policy's total to 4, while step_ids counts steps
// and so holds 2.
TEST_F(StartdStepWorld, UnknownClassIsCreatedForItsStepsAndLeavesWithTheLast) {
  start_daemon();
  ContextRef<Job> first = make_job(1, -1, "big", 2);
  ContextRef<Job> second = make_job(2, -1, "big", 1);
  ContextRef<Job> configured = make_job(3, -1, "small", 1);
  StarterTable& table = daemon_->starterTable;
  ASSERT_EQ(table.addEntry(step_of(*first)), 1);
  ASSERT_EQ(table.addEntry(step_of(*second)), 1);
  ASSERT_EQ(table.addEntry(step_of(*configured)), 1);
  QmRunclass* big = policy().get_runclass("big");
  ASSERT_NE(big, nullptr);
  // Masked with CREATED because the class may carry other flags; this bit sets it apart from a
  // configured class such as "small", which stays when its last step goes.
  EXPECT_EQ(big->flags() & QmRunclass::CREATED, QmRunclass::CREATED);
  EXPECT_EQ(big->starters_in_use(), 3);
  EXPECT_EQ(big->step_ids().size(), 2);
  EXPECT_EQ(policy().starters_in_use(), 4);

  // While the machine holds back early polls a removal asks for no report.
  machine_->hold_early_polls = 1;
  // 7 is just a marker. A removal that asks for a report sets the counter to 0, so a 7 still there
  // means that no report was asked for.
  daemon_->pollCounter = 7;
  table.removeEntry(step_of(*first));
  // The class outlives the first removal because the second step still uses it.
  ASSERT_NE(policy().get_runclass("big"), nullptr);
  EXPECT_EQ(daemon_->pollCounter, 7);
  machine_->hold_early_polls = 0;
  table.removeEntry(step_of(*second));
  // With its last step gone the created class is dropped, so a QmRunclass pointer such as big must
  // not be used after this removal.
  EXPECT_EQ(policy().get_runclass("big"), nullptr);
  EXPECT_EQ(daemon_->pollCounter, 0);

  // Reset first, so that the posted event checked at the end can come only from the removal that
  // follows and not from the two before it.
  table.prestarterEvent.reset();
  table.removeEntry(step_of(*configured));
  QmRunclass* small = policy().get_runclass("small");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->starters_in_use(), 0);
  EXPECT_EQ(policy().starters_in_use(), 0);
  EXPECT_EQ(table.count(), 0);
  EXPECT_TRUE(table.prestarterEvent.isPosted());
}

// The step takes 2 starters but is PREEMPTED when it is admitted, so both counts stay at 0.
// Removal subtracts the 2 regardless, which gives 0 - 2 = -2 for the policy.
TEST_F(StartdStepWorld, PreemptedStepIsNotCountedOnAdmissionButIsSubtractedOnRemoval) {
  start_daemon();
  ContextRef<Job> job = make_job(1, -1, "small", 2, Status::PREEMPTED);
  StarterTable& table = daemon_->starterTable;
  ASSERT_EQ(table.addEntry(step_of(*job)), 1);
  EXPECT_EQ(policy().starters_in_use(), 0);
  EXPECT_EQ(policy().get_runclass("small")->starters_in_use(), 0);
  table.removeEntry(step_of(*job));
  EXPECT_EQ(policy().starters_in_use(), -2);
}

TEST_F(StartdStepWorld, PerformanceCountsTakeOnlyStepsWhoseStarterRuns) {
  start_daemon();
  struct Case {
    int state;
    int pid;
  };
  // Five of the six cases have a process id, hence with_starter 5. The running step with id 0 is
  // left out altogether, so running is 2 and not 3, and the STEP_NEW step with id 14 shows up in
  // with_starter alone.
  const Case cases[] = {{StartdStep::STEP_RUNNING, 10}, {StartdStep::STEP_RUNNING, 11}, {StartdStep::STEP_PENDING, 12},
                        {StartdStep::STEP_SUSPENDED, 13}, {StartdStep::STEP_RUNNING, 0}, {StartdStep::STEP_NEW, 14}};
  std::vector<ContextRef<Job>> jobs;
  for (const Case& c : cases) {
    jobs.push_back(make_job(static_cast<int>(jobs.size()) + 1));
    ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*jobs.back())), 1);
    step_of(*jobs.back())->state = c.state;
    step_of(*jobs.back())->starterPid = c.pid;
  }
  StarterTable::JobCounts counts;
  daemon_->starterTable.setCurrentJobCounts(counts);
  EXPECT_EQ(counts.running, 2);
  EXPECT_EQ(counts.pending, 1);
  EXPECT_EQ(counts.suspended, 1);
  EXPECT_EQ(counts.with_starter, 5);
  for (ContextRef<Job>& job : jobs) {
    // The ids 10 to 14 are invented and may belong to real processes of this machine, so they are
    // cleared before the steps leave the table.
    step_of(*job)->starterPid = 0;
    daemon_->starterTable.removeEntry(step_of(*job));
  }
}

// The step was not added, so its removal must neither subtract starters from the policy nor drop a
// job reference that the table does not hold.
TEST_F(StartdStepWorld, RemovingAStepThatIsNotListedOnlyFinishesIt) {
  start_daemon();
  ContextRef<Job> job = make_job(1);
  int refs = job->display_ref();
  daemon_->starterTable.removeEntry(step_of(*job));
  EXPECT_EQ(policy().starters_in_use(), 0);
  EXPECT_EQ(job->display_ref(), refs);
}

TEST_F(StartdStepWorld, CpuAffinityThatIsNotAvailableStillAdmits) {
  // Set before start_daemon, as the daemon takes its configuration when it starts. The failed
  // reservation is logged during addEntry, yet the answer is still 1.
  keywords_["CPU_AFFINITY"] = "PHYSICAL";
  start_daemon();
  EXPECT_EQ(daemon_->reservesCpus(), 1);
  ContextRef<Job> job = make_job(1);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(daemon_->starterTable.addEntry(step_of(*job)), 1);
  EXPECT_EQ(log.count_containing("int StartdLinuxCpuAffinity::reserveCpu(char*): Linux CPU Affinity functions are "
                                 "not available on this platform."),
            1);
}

TEST_F(StartdStepWorld, LookupsHandOutOneJobReference) {
  start_daemon();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  step->starterPid = 4242;
  StarterTable& table = daemon_->starterTable;
  ASSERT_EQ(table.addEntry(step), 1);
  // The baseline already includes whatever admission took, so the differences below come from the
  // lookups alone.
  int listed = job->display_ref();
  StartdStep* by_pid = table.getEntry(4242);
  EXPECT_EQ(by_pid, step);
  EXPECT_EQ(job->display_ref(), listed + 1);
  // ADOPT takes over the reference that getEntry added instead of adding one more; otherwise the
  // count after the second lookup would be listed + 3. Whoever calls getEntry has to give that
  // reference back.
  StepJobRef held(by_pid, StepJobRef::ADOPT, "test");
  StartdStep* by_id = table.getEntry(string("host.12.0"));
  EXPECT_EQ(by_id, step);
  EXPECT_EQ(job->display_ref(), listed + 2);
  StepJobRef held_too(by_id, StepJobRef::ADOPT, "test");
  EXPECT_EQ(table.getEntry(4243), nullptr);
  // The id has to match in full: "host.12" is only the beginning of "host.12.0". A miss takes no
  // reference, as the final count shows.
  EXPECT_EQ(table.getEntry(string("host.12")), nullptr);
  held.release();
  held_too.release();
  EXPECT_EQ(job->display_ref(), listed);
}

// A functor for traverse: an answer of 1 goes on to the next step, 0 ends the walk.
struct StopAtSecond : StarterTable::StepFunctor {
  int calls = 0;
  int operator()(StartdStep*) override { return ++calls == 2 ? 0 : 1; }
};

TEST_F(StartdStepWorld, TraverseStopsAtTheFirstStepThatAnswersZero) {
  start_daemon();
  std::vector<ContextRef<Job>> jobs;
  for (int i = 1; i <= 3; ++i) {
    jobs.push_back(make_job(i));
    ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*jobs.back())), 1);
  }
  int refs = jobs[0]->display_ref();
  StopAtSecond functor;
  // The result is the step at which the walk stopped, here the second in order of admission; calls
  // stays at 2 because the third is not visited.
  EXPECT_EQ(daemon_->starterTable.traverse(functor), step_of(*jobs[1]));
  EXPECT_EQ(functor.calls, 2);
  // All counts are back at the start value, including that of the returned step. Unlike getEntry,
  // traverse hands out no reference, so its result must not be adopted.
  for (auto& job : jobs) EXPECT_EQ(job->display_ref(), refs);
}

TEST_F(StartdStepWorld, DisplayTableListsEveryStep) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  daemon_->starterTable.display_table();
  // An empty table still prints its heading, but no step lines.
  EXPECT_EQ(log.count_containing("Starter Table: \n"), 1);
  EXPECT_EQ(log.count_containing("StarterPid = "), 0);

  ContextRef<Job> job = make_job(12);
  ContextRef<Job> anonymous = make_job(13);
  anonymous->submit_host = "";
  step_of(*job)->starterPid = 77;
  ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*job)), 1);
  ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*anonymous)), 1);
  daemon_->starterTable.display_table();
  // The capture gathers both dumps; the first added no step line, so both of these come from the
  // second.
  EXPECT_EQ(log.count_containing("StarterPid = "), 2);
  EXPECT_EQ(log.count_containing("StarterPid = 77, ClientMachine = submithost, user = alice, State = 1, Flags = 0, "
                                 "sid = host.12.0, StateTimer = 0\n"),
            1);
  EXPECT_EQ(log.count_containing("ClientMachine = None, user = alice"), 1);
}

// --- Switch-table load rule ----------------------------------------------------------------------

class FakeSwitchAdapter : public QmSwitchAdapter {
 public:
  // result is what every load answers, with 0 for success, and mode is what failureMode answers: 0
  // lets the walk go on after a failed load, 1 ends it.
  FakeSwitchAdapter(int result, int mode) : result_(result), mode_(mode) {}
  int loadSwitchTable(Step&, QmSwitchTable&, string& error) override {
    ++loads;
    if (result_ != 0) error = "window busy";
    return result_;
  }
  int failureMode() override { return mode_; }
  int loads = 0;

 private:
  int result_;
  int mode_;
};

TEST(LoadSwitchTables, AnotherAdapterOfTheProtocolMakesUpForAForgivingFailure) {
  StartdStep step(0);
  QmSwitchTable table(QmSwitchTable::MPI);
  FakeSwitchAdapter failing(5, 0), loading(0, 0);
  LoadSWT load("test: Load Switch Table");
  // The load fails with 5, but failure mode 0 makes the functor answer 1, so the walk reaches the
  // next adapter. Its success then turns the kept status from 5 back to 0.
  EXPECT_EQ(load(&failing, &step, &table), 1);
  EXPECT_EQ(load(&loading, &step, &table), 1);
  EXPECT_EQ(load.status(), 0);

  // A fresh functor is needed because the status and error text are kept from call to call. With
  // no second adapter to succeed, the 5 and the adapter's text remain.
  LoadSWT alone("test: Load Switch Table");
  EXPECT_EQ(alone(&failing, &step, &table), 1);
  EXPECT_EQ(alone.status(), 5);
  EXPECT_STREQ(alone.errorText.chars(), "window busy");
}

TEST(LoadSwitchTables, FailureModeOneStopsTheWalkAndFails) {
  StartdStep step(0);
  QmSwitchTable table(QmSwitchTable::DEXI);
  FakeSwitchAdapter fatal(7, 1);
  LoadSWT load("test: Load Switch Table");
  // Mode 1 answers 0, the value that ends a walk, so no later adapter could make up for the 7.
  EXPECT_EQ(load(&fatal, &step, &table), 0);
  EXPECT_EQ(load.status(), 7);
  // A walk over a step of this edition visits nothing and loads.
  LoadSWT empty("test: Load Switch Table");
  EXPECT_EQ(step.traverseSwitchTables(empty), 1);
  EXPECT_EQ(empty.status(), 0);
}

// --- Shutdown count and wait --------------------------------------------------------------------

TEST_F(StartdStepWorld, ShutdownWaitEndsWhenTheLastCountedStarterEnds) {
  start_daemon();
  ContextRef<Job> first = make_job(1);
  ContextRef<Job> second = make_job(2);
  // Invented ids; no process is signalled here. They must not be 0, because
  // decrShutdownActiveCount passes over a step without a starter.
  step_of(*first)->starterPid = 1001;
  step_of(*second)->starterPid = 1002;
  StarterTable& table = daemon_->starterTable;
  LogCapture log(D_ALWAYS);
  // The count is raised with shutdown_lock held for writing. Going 0, 1, 2, the second call is the
  // one that logs "increasing from 1".
  ValueTracedLock::lock_write(daemon_->shutdown_lock, kShutdownLockTexts, "test");
  table.incrShutdownActiveCount();
  table.incrShutdownActiveCount();
  ValueTracedLock::unlock(daemon_->shutdown_lock, kShutdownLockTexts, "test");
  EXPECT_EQ(log.count_containing("shutdown_active_count increasing from 1 "), 1);
  daemon_->shuttingDown = 1;

  std::atomic<bool> done{false};
  auto started = std::chrono::steady_clock::now();
  // active_starters_wait blocks and is entered with the lock held, so it gets a thread of its own
  // while this one plays the ending starters.
  std::thread shutdown([&] {
    ValueTracedLock::lock_write(daemon_->shutdown_lock, kShutdownLockTexts, "test shutdown");
    table.active_starters_wait();
    ValueTracedLock::unlock(daemon_->shutdown_lock, kShutdownLockTexts, "test shutdown");
    done = true;
  });
  // Both decrements have to come after the wait has begun; if the count reached 0 earlier, there
  // would be no wait to cancel.
  EXPECT_TRUE(log.wait_for("Attempt to shut down with 2 active starters. Will wait up to 60 seconds.\n"));
  table.decrShutdownActiveCount(step_of(*first));
  EXPECT_FALSE(done.load());
  table.decrShutdownActiveCount(step_of(*second));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  shutdown.join();
  // Well under the 60 seconds the wait allows itself, so it was the last decrement that ended it
  // and not the time limit.
  EXPECT_LT(elapsed_ms(started), 50000);
  EXPECT_EQ(log.count_containing("decrShutdownActiveCount cancelling wait now.\n"), 1);
  EXPECT_EQ(log.count_containing("Queued work completed. Exiting now.\n"), 1);
  EXPECT_EQ(table.shutdownActiveCount(), 0);

  // The count never goes below 0, and a step without a starter changes nothing.
  table.decrShutdownActiveCount(step_of(*first));
  EXPECT_EQ(table.shutdownActiveCount(), 0);
  step_of(*second)->starterPid = 0;
  table.decrShutdownActiveCount(step_of(*second));
  EXPECT_EQ(log.count_containing("decrShutdownActiveCount called with non-running step host.2.0\n"), 1);
}

// With the count at 0 the wait is skipped: the completion line is logged, but not the line
// announcing a wait.
TEST_F(StartdStepWorld, ShutdownWithoutActiveStartersDoesNotWait) {
  start_daemon();
  LogCapture log(D_ALWAYS);
  auto started = std::chrono::steady_clock::now();
  ValueTracedLock::lock_write(daemon_->shutdown_lock, kShutdownLockTexts, "test");
  daemon_->starterTable.active_starters_wait();
  ValueTracedLock::unlock(daemon_->shutdown_lock, kShutdownLockTexts, "test");
  EXPECT_LT(elapsed_ms(started), 30000);
  EXPECT_EQ(log.count_containing("Queued work completed. Exiting now.\n"), 1);
  EXPECT_EQ(log.count_containing("Attempt to shut down"), 0);
}

// --- Signals to the starters --------------------------------------------------------------------

TEST_F(StartdStepWorld, KillStartersSignalsTheDaemonsOwnStarter) {
  start_daemon();
  // Set before exec_starter, because a child gets its environment when it is started.
  setenv("QM_RECORDER_WAIT", "1", 1);
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  auto* starter = new startd::StarterProcess;
  step->starterPid = starter->exec_starter(step->id());
  ASSERT_GT(step->starterPid, 0);
  ASSERT_FALSE(record_of(step->starterPid).empty());
  ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  // Signal 15 is SIGTERM. A process ended by it without a core dump has the raw wait status 15
  // too, so the same number is expected in both log lines.
  daemon_->starterTable.kill_starters(SIGTERM);
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal 15 to starter " + std::to_string(step->starterPid) + ".\n"),
            1);
  // The starter's end reaches the table on its reaper thread with its wait status.
  EXPECT_TRUE(log.wait_for("Starter pid " + std::to_string(step->starterPid) + " ended with wait status " +
                           std::to_string(SIGTERM) + "."));
  EXPECT_TRUE(eventually([&] { return daemon_->starterTable.prestarterEvent.isPosted(); }));
}

// A process id that came from elsewhere (a status file after a restart) is signalled only when it
// runs the starter program as root.
TEST_F(StartdStepWorld, KillStarterChecksAProcessItDidNotStart) {
  start_daemon();
  ContextRef<Job> job = make_job(12);
  StartdStep* step = step_of(*job);
  TestProcess unrelated;
  std::string why;
  ASSERT_EQ(unrelated.start({"/bin/sleep", "60"}, "", "", why), 0) << why;
  step->starterPid = unrelated.pid();
  ASSERT_EQ(daemon_->starterTable.addEntry(step), 1);
  LogCapture log(D_ALWAYS);
  // Its /proc entry shows the program once it has run exec.
  ASSERT_TRUE(eventually([&] {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(unrelated.pid()) + "/exe").c_str(), exe, sizeof exe - 1);
    // readlink does not end its result with a zero byte, so the string is built from the returned
    // length.
    return n > 0 && std::string(exe, n).find("sleep") != std::string::npos;
  }));
  daemon_->starterTable.kill_starters(SIGTERM);
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal"), 0);
  EXPECT_EQ(log.count_containing("is not a starter of this daemon"), 1);
  EXPECT_EQ(unrelated.wait(200), -1);  // still running

  // Now the configured program is the one the process really runs. The same process id passes the
  // check, which shows that the earlier refusal was about the program.
  daemon_->starterProgram = "/bin/sleep";
  daemon_->starterTable.kill_starters(SIGTERM);
  EXPECT_EQ(log.count_containing("kill_starter: Sending signal 15 to starter " + std::to_string(unrelated.pid())), 1);
  // The 30 second limit is shorter than the 60 second sleep, so a sleep that missed the signal
  // would give -1 here rather than a normal exit.
  int status = unrelated.wait(30000);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
