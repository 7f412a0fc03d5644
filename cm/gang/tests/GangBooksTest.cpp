// The central manager's books under the gang scheduler, in process on the gang fixture: a running
// step charged after a restart (recovery initiators, the recovery path, the sets merged), the end
// of a gang step (its cells, running_steps_mpl and its set's machines given back), and the count of
// running steps per time slice kept by the machines' queues.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>

#include "GangFixture.h"
#include "LogCapture.h"
#include "qm/DebugFlags.h"
#include "qm/StepVars.h"

namespace {

const DebugMask kTrace = D_ALWAYS | D_NEGOTIATE | D_LOCKING;

class GangBooksTest : public GangTest {
 protected:
  void TearDown() override {
    if (central != nullptr) central->recoverypath.do_clear();
    GangTest::TearDown();
  }
  static std::string id(cmStep* s) { return s->id().chars(); }
  static int slice_count(cmMachine* m, int mpl) { return at(m->running_steps_mpl, mpl); }
};

TEST_F(GangBooksTest, ARunningStepReportedAfterARestartIsChargedRecoveryInitiatorsAndJoinsTheRecoveryPath) {
  cmMachine* a = gang_machine("ra", 4, 2, {"small"});
  cmMachine* b = gang_machine("rb", 4, 2, {"small"});
  enter(new_set({a}));
  enter(new_set({b}));
  ASSERT_EQ(central->Gdisjsetpath.count(), 2);
  cmStep* step = placed_step(1, Step::RUNNING, 2, {{{a, 1}, {b, 1}}});
  step->stepVars()->wall_clock_limit.hard = 600;
  step->stepVars()->wall_clock_limit.soft = -1;
  step->mplID(1);
  LogCapture log(kTrace);
  const time_t before = time(nullptr);
  step->increment_count();
  EXPECT_EQ(step->mplID(), -1);
  EXPECT_EQ(central->Gdisjsetpath.count(), 1);  // every set merged into one
  for (cmMachine* m : {a, b}) EXPECT_EQ(m->recovery_initiators, 2) << m->name().chars();
  EXPECT_TRUE(a->machine_flags.load() & cmMachine::MATRIX_CHANGED);
  EXPECT_EQ(step->on_recoverypath, 1);
  cmStep* on_path = central->recoverypath.find(step);  // with a reference for the finder
  EXPECT_EQ(on_path, step);
  if (on_path != nullptr) on_path->rel_ref(nullptr);
  EXPECT_EQ(log.count_containing("Running Step " + id(step) + " enqueued to recoverypath"), 1);
  EXPECT_EQ(class_->cur_total_tasks.amount, 4);
  EXPECT_EQ(user_->cur_total_tasks.amount, 4);
  EXPECT_GE(step->expected_end_time, before + 600);
  EXPECT_LE(step->expected_end_time, time(nullptr) + 600);
  EXPECT_EQ(step->soft_limit_end_time, INT_MAX);  // no soft limit: no end
  EXPECT_EQ(log.count_containing("Requesting Gdisjsetpath lock."), 1);
  EXPECT_EQ(log.count_containing("Release Gdisjsetpath lock."), 1);

  // Its end takes the recovery initiators back and the step off the recovery path; at MPL id -1
  // it held no cells and no task counts on its machines.
  const int tasks_before = a->tasks_running.amount;
  step->decrement_count();
  for (cmMachine* m : {a, b}) EXPECT_EQ(m->recovery_initiators, 0) << m->name().chars();
  EXPECT_EQ(step->on_recoverypath, 0);
  EXPECT_EQ(central->recoverypath.count(), 0);
  EXPECT_EQ(a->tasks_running.amount, tasks_before);
  EXPECT_EQ(class_->cur_total_tasks.amount, 0);
  EXPECT_EQ(log.count_containing("after decrement, recovery_initiators=0 on machine ra"), 1);
}

#ifndef NDEBUG
// Gdisjsetpath is not re-entrant: a charge on a thread that holds it (the pass) would hang there,
// so debug builds stop.
class GangBooksDeathTest : public GangBooksTest {};

TEST_F(GangBooksDeathTest, AChargeOnAThreadHoldingTheSetPathStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cmMachine* a = gang_machine("da", 4, 2, {"small"});
  cmStep* step = placed_step(5, Step::RUNNING, 1, {{{a, 1}}});
  EXPECT_DEATH(
      {
        const DisjsetPathHold held;
        step->increment_count();
      },
      "DisjsetPathHold::held");
}
#endif

TEST_F(GangBooksTest, AStepThatIsNotRunningYetIsChargedNoRecoveryInitiators) {
  cmMachine* a = gang_machine("ia", 4, 2, {"small"});
  cmStep* step = placed_step(2, Step::IDLE, 1, {{{a, 1}}});
  LogCapture log(kTrace);
  step->increment_count();
  EXPECT_EQ(a->recovery_initiators, 0);
  EXPECT_EQ(step->on_recoverypath, 0);
  EXPECT_EQ(log.count_containing("enqueued to recoverypath"), 0);
  EXPECT_EQ(class_->cur_total_tasks.amount, 1);
}

TEST_F(GangBooksTest, AGangStepsEndReleasesItsCellsAndItsSliceCountAndGivesItsSetTheMachinesBack) {
  cmMachine* a = gang_machine("ea", 4, 2, {"small"});
  Gdisjset* set = new_set({a});
  enter(set);
  cmStep* step = running_step(3, {a}, 0, 4);
  a->running_steps_mpl.resize(1);
  a->running_steps_mpl[0] = 1;
  const int nodes_before = at(set->set_mpl_nodes, 0);
  const int cpus_before = at(set->set_mpl_cpus, 0);
  LogCapture log(kTrace);
  step->decrement_count();
  for (int cpu = 0; cpu < 4; ++cpu) EXPECT_EQ(a->queryGangMatrixSlot(cpu, 0), nullptr) << cpu;
  EXPECT_EQ(slice_count(a, 0), 0);
  EXPECT_EQ(log.count_containing("void cmStep::decrement_count(): after decrement, running_steps_mpl[0]=0 on machine ea"),
            1);
  // The set gets the machine back and no CPUs (the initiator total is 0 by then); the next pass
  // rebuilds its totals.
  EXPECT_EQ(at(set->set_mpl_nodes, 0), nodes_before + 1);
  EXPECT_EQ(at(set->set_mpl_cpus, 0), cpus_before);
  EXPECT_EQ(log.count_containing("Requesting lock for Gdisjsetpath."), 1);
  EXPECT_EQ(log.count_containing("Released lock for disjoint set " + std::to_string(set->set_id) + "."), 1);
  EXPECT_EQ(step->run_mach[0], nullptr);
  running_.clear();  // off the machine's step path already
}

TEST_F(GangBooksTest, AStepMissingFromItsSliceIsLoggedAndIgnored) {
  cmMachine* a = gang_machine("ma", 4, 2, {"small"});
  cmStep* step = running_step(4, {a}, 1, 0);  // slice 1, no cell
  LogCapture log(kTrace);
  step->decrement_count();
  EXPECT_EQ(slice_count(a, 1), 0);
  EXPECT_EQ(log.count_containing("Step " + id(step) + " not found at MPL 1 on machine ma. Ignoring since this could "
                                 "happen in recovery steps case."),
            1);
  running_.clear();
}

TEST_F(GangBooksTest, TheMachinesQueuesCountARunningStepAtItsSliceOnEveryMachineOnce) {
  cmMachine* a = gang_machine("qa", 4, 2, {"small"});
  cmMachine* b = gang_machine("qb", 4, 2, {"small"});
  struct Case {
    bool pending;
    int mpl;
  };
  int number = 10;
  for (const Case c : {Case{false, 1}, Case{true, 0}, Case{false, -1}}) {
    SCOPED_TRACE(number);
    cmStep* step = placed_step(number++, c.pending ? Step::PENDING : Step::RUNNING, 1, {{{a, 1}, {b, 1}}});
    step->fill_run_machines();
    step->mplID(c.mpl);
    const int before_a = c.mpl >= 0 ? slice_count(a, c.mpl) : 0;
    LogCapture log(kTrace);
    EXPECT_EQ(c.pending ? a->enqueue_pending(step) : a->enqueue_running(step), 1);
    const std::string queue = c.pending ? "enqueue_pending" : "enqueue_running";
    EXPECT_EQ(log.count_containing(queue + " - running_steps_mpl for step " + id(step)), 2);
    if (c.mpl >= 0) {
      for (cmMachine* m : {a, b}) EXPECT_EQ(slice_count(m, c.mpl), before_a + 1) << m->name().chars();
      EXPECT_EQ(log.count_containing(queue + " - increment running_steps_mpl for step " + id(step) +
                                     " on machine qb with running_steps_mpl[" + std::to_string(c.mpl) + "]= 1 "),
                1);
    } else {
      EXPECT_EQ(log.count_containing("increment running_steps_mpl"), 0);
    }
    // Entered again, a step already on the machines is not counted twice.
    if (c.pending) {
      a->dequeue_pending(step);
      a->enqueue_pending(step);
      EXPECT_EQ(slice_count(b, c.mpl), 1);
      a->dequeue_pending(step);
    } else {
      a->dequeue_running(step);
    }
    for (cmMachine* m : {a, b}) m->machine_steppath.remove(step);
  }
}

}  // namespace
