// The gang pass with the order peer as the schedd: a top dog that starts leaves the record to the
// next top dog of its domain, and immediate steps that get no machine are told not to run (65)
// with the reason they have or with 4083-870, and become Not Run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "GangVictimsFixture.h"
#include "LogCapture.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// Enters waiting steps through the intake, runs a pass over four workers, and reads back the
// orders that the peer recorded. The steps ask for a fixed number of machines, so a request for 2
// can start while one for 5 cannot. Orders arrive after the pass has returned, so tests poll for
// them with eventually() before they look at the text. A test that inspects an immediate step
// after the pass takes its own reference first.
class GangPassOrdersTest : public GangWorkersTest {
 protected:
  // A waiting step of the class B asking for instances machines; immediate ones are listed.
  cmStep* waiting(int instances, bool immediate = false) {
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", Step::IDLE);
    s->stepVars()->job_class = "B";
    s->stepVars()->wall_clock_limit.hard = 100;  // required under GANG
    UiListCursor c = nullptr;
    Node* node = s->nodes().next(c);
    // Equal minimum and maximum leave no smaller allocation to fall back on: the step gets this
    // many machines or none.
    node->min_instances = node->max_instances = instances;
    if (immediate) s->flags |= Step::IMMEDIATE;
    intake_->enter(s);
    EXPECT_EQ(s->state, Step::IDLE);
    // The step is listed by hand when the list is still empty after the intake. The list needs a
    // reference of its own, so one is taken before the insert.
    if (immediate && central->immediate_steps_list.size() == 0) {
      s->get_ref(nullptr);
      central->immediate_steps_list.insert(s);
    }
    return s;
  }
  // Every worker may serve the step, and its map counts as current (no start daemon reports here).
  void eligible_everywhere(cmStep* step) {
    // Slot 0 must exist before it is replaced. Deleting the null pointer of a fresh slot does
    // nothing, and an older map is freed here.
    if (step->vector_map.size() == 0) step->vector_map.insert(nullptr);
    delete step->vector_map[0];
    step->vector_map[0] = new BitVector(std::max(gang_->NumberOfBits, 64), 0);
    for (cmMachine* m : workers_) *step->vector_map[0] += m->index;
    // These three values together mark the map as current: the machine count matches, its time is
    // later than the last domain change, and no rebuild is asked for. Otherwise the pass could map
    // the step again and lose the bits set above.
    step->vector_map_machines = central->machine_count;
    step->vector_map_time = gang_->domain_changed_time + 1;
    step->recreate_step_vector = 0;
  }
  static std::string id(cmStep* s) { return s->id().chars(); }
  static std::string start_of(cmStep* s) { return std::string("flag 32000003 code 3 \"") + s->id().chars() + "\""; }
};

TEST_F(GangPassOrdersTest, ATopDogThatStartsLeavesTheRecordToTheNextTopDogOfItsDomain) {
  cmStep* first = waiting(2);
  cmStep* second = waiting(2);
  eligible_everywhere(first);
  eligible_everywhere(second);
  // Two steps of two machines each use up the set of four, so both can start in the same pass.
  set_of({workers_[0], workers_[1], workers_[2], workers_[3]});
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(first)), 1);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(second)), 1) << "still a top dog";
  EXPECT_EQ(log.count_containing("Scheduling secondary job"), 0);
  // One creation and one deletion for two top dogs mean that the second took over the record of
  // the first; separate records would log two of each.
  EXPECT_EQ(log.count_containing("Gang::do_dispatching: new backfill_pointer = "), 1) << "one record, reused";
  EXPECT_EQ(log.count_containing("Gang::do_dispatching: delete backfill_pointer = "), 1);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(first)) == 1 && recorded(start_of(second)) == 1; }))
      << record();
}

TEST_F(GangPassOrdersTest, AnImmediateStepWithoutMachinesIsToldNotToRunWithTheLowPriorityReason) {
  cmStep* step = waiting(5, true);  // four machines only
  // This reference is the test's own. The pass takes the step off the immediate list, and the
  // checks below still read it; rel_ref at the end gives it back.
  step->get_ref(nullptr);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand to schedd on " + std::string(machine_->name().chars()) +
                                 " for immediate step " + id(step) + " that was not scheduled in this cycle"),
            1);
  EXPECT_EQ(step->state, Step::NOTRUN);
  EXPECT_EQ(step->previous_state, Step::IDLE);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
  ASSERT_TRUE(eventually([&] { return recorded("code 65 \"" + id(step) + "\"") == 1; })) << record();
  EXPECT_EQ(recorded("4083-870 Step " + id(step) + " was not considered to be run in this scheduling cycle due to its "
                     "relatively low priority or because there are not enough free resources."),
            1)
      << record();
  step->rel_ref(nullptr);
}

TEST_F(GangPassOrdersTest, AnImmediateStepKeepsAReasonItAlreadyHas) {
  cmStep* step = waiting(5, true);
  step->get_ref(nullptr);
  // The reason is set before the pass. It must reach the peer once and unchanged, and the general
  // 4083-870 text must not be sent beside it.
  step->message = string("a reason of its own\n");
  gang_->do_dispatching();
  EXPECT_EQ(step->state, Step::NOTRUN);
  ASSERT_TRUE(eventually([&] { return recorded("code 65 \"" + id(step) + "\"") == 1; })) << record();
  EXPECT_EQ(recorded("a reason of its own"), 1) << record();
  EXPECT_EQ(recorded("4083-870"), 0) << record();
  step->rel_ref(nullptr);
}

TEST_F(GangPassOrdersTest, AnImmediateStepThatLeftTheWaitingStateOnlyLeavesTheList) {
  cmStep* step = waiting(5, true);
  step->get_ref(nullptr);
  {
    // The queues lock comes before the step's write lock, and the step leaves its queue before the
    // state changes and is filed again afterwards. The braces end both guards before
    // do_dispatching, which takes the queues lock itself.
    UpdateQueuesGuard queues("test");
    StepLockGuard hold(step, StepLockGuard::WRITE, "test");
    central->dequeue_step(step);
    step->change_state(Step::TERMINATED);
    central->enqueue_step(step);
  }
  LogCapture log(D_ALWAYS);
  gang_->do_dispatching();
  // The step is no longer waiting, so it gets neither an order nor a new state; the pass just
  // takes it off the list.
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand"), 0);
  EXPECT_EQ(step->state, Step::TERMINATED);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
  step->rel_ref(nullptr);
}

}  // namespace
