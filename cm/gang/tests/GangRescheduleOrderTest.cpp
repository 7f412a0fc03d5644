// The rescheduling pass over the system-preempted path with the order peer as the schedd: a
// preempted step returns to its machine by the top-dog way and by the plain way, preempting what
// the ALL rule of its class names there, and its resume (96) reaches the schedd once its victim
// has left Preempt Pending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GangVictimsFixture.h"
#include "LogCapture.h"
#include "WindowPoolAdapter.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/Node.h"

namespace {

const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;

class GangRescheduleOrderTest : public GangVictimsTest {
 protected:
  void pass(UiList<Backfill>& list) {
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    central->Gdisjsetpath.p();
    gang_->schedule_preempted_steps(list);
    central->Gdisjsetpath.v();
    central->serverpath.v();
  }
  bool on_preempted_path(cmStep* step) {
    cmStep* found = central->systempreemptedpath.find(step);
    if (found != nullptr) found->rel_ref(nullptr);
    return found == step;
  }
  static int at(const Vector<int>& counters, int slice) { return slice < counters.size() ? counters[slice] : 0; }
};

TEST_F(GangRescheduleOrderTest, APreemptedStepIsResumedOnItsMachineAfterItsAllRuleVictimsArePreempted) {
  start_peer(SCHEDD);
  struct Row {
    const char* what;
    int domain_open;  // 1: the top-dog way, 0: the plain way
  } rows[] = {{"top-dog way", 1}, {"plain way", 0}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmMachine* m = workers_[n];
    m->set_flag(cmMachine::ON_SERVERPATH);
    ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1);
    // The B step ran at slice 0 and was preempted by the system; an A step runs at slice 1.
    cmStep* step = entered("B", Step::RUNNING, m, 0);
    preemptors_.push_back(step);
    m->get_runclass(step->class_rec)->max = 4;
    step->preempting_step_id = string("other.1.0");
    intake_->move(step, Step::PREEMPTED);
    ASSERT_TRUE(on_preempted_path(step));
    cmStep* victim = entered("A", Step::RUNNING, m, 1);
    m->get_runclass(victim->class_rec)->max = 4;
    m->consumeGangMatrixSlot(0, 1, victim);
    m->setCurrentMPL(2);
    Gdisjset* set = set_of({m});
    step->class_rec->gang_scratch_b = r.domain_open;
    step->class_rec->gang_scratch_a = nullptr;
    const int free_before = at(set->set_mpl_cpus, 0);

    UiList<Backfill> list;
    LogCapture log(kTrace);
    pass(list);
    const std::string id = step->id().chars();
    EXPECT_EQ(log.count_containing("Gang::schedule_preempted_steps: reschedule steps due to preemption"), 1);
    EXPECT_EQ(log.count_containing("Sys preempted path lock"), 3);
    EXPECT_EQ(log.count_containing(": Step " + id + " new mplID is 0"), 1);
    EXPECT_EQ(log.count_containing("Gang::reassigned step " + id), 1);
    EXPECT_EQ(step->mplID(), 0);
    EXPECT_EQ(step->state, Step::RESUME_PENDING);
    EXPECT_FALSE(on_preempted_path(step));
    EXPECT_EQ(victim->state, Step::PREEMPT_PENDING);
    EXPECT_EQ(m->queryGangMatrixSlot(0, 0), step);
    EXPECT_EQ(at(set->set_mpl_cpus, 0), free_before - step->initiator_total);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(log.count_containing("Gang::reschedule_steps: run_list[0] -- machine " + std::string(m->name().chars()) +
                                   " has 1 tasks"),
              r.domain_open ? 0 : 1)
        << "the plain way books its machines against the reserved top dogs";
    EXPECT_EQ(log.count_containing("Gang::reschedule_step:  check_" + std::string(r.domain_open ? "resources" : "backfill_resources") +
                                   " for step " + id),
              1);
    ASSERT_TRUE(eventually([&] { return recorded(order_for(victim, step)) == 1; })) << record();
    EXPECT_EQ(recorded(std::string("code 96 \"") + id + "\""), 0) << "no resume while the victim holds its CPUs";
    m->releaseGangMatrixSlot(0, 1);
    intake_->move(victim, Step::PREEMPTED);
    ASSERT_TRUE(eventually([&] { return recorded(std::string("flag 32000060 code 96 \"") + id + "\"\n") == 1; }))
        << record();
    ASSERT_TRUE(idle());
    m->releaseGangMatrixSlot(0, 0);
    intake_->move(victim, Step::TERMINATED);
    intake_->move(step, Step::TERMINATED);
    ++n;
  }
  central->serverpath.do_clear();
}

// Both slices of the machine are full: the step's class may preempt A, so the step returns by
// recursive preemption in the slice the preemption chose.
TEST_F(GangRescheduleOrderTest, APreemptedStepWithoutRoomReturnsByRecursivePreemption) {
  start_peer(SCHEDD);
  cmMachine* m = workers_[0];
  m->set_flag(cmMachine::ON_SERVERPATH);
  ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1);
  cmStep* step = entered("B", Step::RUNNING, m, 0);
  preemptors_.push_back(step);
  m->get_runclass(step->class_rec)->max = 4;
  step->preempting_step_id = string("other.1.0");
  intake_->move(step, Step::PREEMPTED);
  std::vector<cmStep*> victims;
  for (int slice = 0; slice < 2; ++slice) {
    cmStep* v = entered("A", Step::RUNNING, m, slice);
    m->get_runclass(v->class_rec)->max = 4;
    for (int cpu = 0; cpu < 4; ++cpu) m->consumeGangMatrixSlot(cpu, slice, v);
    victims.push_back(v);
  }
  m->setCurrentMPL(2);
  set_of({m});
  step->class_rec->gang_scratch_b = 1;
  step->class_rec->gang_scratch_a = nullptr;

  UiList<Backfill> list;
  LogCapture log(kTrace);
  pass(list);
  const std::string id = step->id().chars();
  EXPECT_EQ(log.count_containing("mpl_machine_cnt[0] = 0, total_nodes = 1"), 1);
  EXPECT_EQ(log.count_containing("mpl_machine_cnt[1] = 0, total_nodes = 1"), 1);
  EXPECT_EQ(log.count_containing(": Try recursive preemption"), 1);
  EXPECT_EQ(log.count_containing(": schedule_by_preempt_disjset returned 0"), 1);
  ASSERT_GE(step->mplID(), 0);
  EXPECT_EQ(log.count_containing(": After schedule_by_preempt_disjset, step " + id + " has mplID " +
                                 std::to_string(step->mplID())),
            1);
  EXPECT_EQ(log.count_containing("Gang::reassigned step " + id), 1);
  EXPECT_EQ(step->state, Step::RESUME_PENDING);
  EXPECT_EQ(list.count(), 0) << "placed, not a top dog";
  // The slice's occupant is preempted for the step, and the ALL rule then takes the other A step
  // on the machine too.
  for (cmStep* victim : victims) {
    EXPECT_EQ(victim->state, Step::PREEMPT_PENDING);
    ASSERT_TRUE(eventually([&] { return recorded(order_for(victim, step)) == 1; })) << record();
  }
  for (int slice = 0; slice < 2; ++slice) {
    for (int cpu = 0; cpu < 4; ++cpu) m->releaseGangMatrixSlot(cpu, slice);
  }
  for (cmStep* victim : victims) intake_->move(victim, Step::PREEMPTED);
  ASSERT_TRUE(eventually([&] { return recorded(std::string("flag 32000060 code 96 \"") + id + "\"\n") == 1; }))
      << record();
  ASSERT_TRUE(idle());
  central->serverpath.do_clear();
}

// The step's adapter has no window left: its reassignment fails after the ALL rule's victim was
// preempted. The victim stays preempted, the step stays on its path for the next pass and its set
// is not charged.
TEST_F(GangRescheduleOrderTest, AFailedResumeLeavesTheVictimsPreemptedAndTheStepOnItsPath) {
  start_peer(SCHEDD);
  cmMachine* m = workers_[0];
  m->set_flag(cmMachine::ON_SERVERPATH);
  ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1);
  cmStep* step = entered("B", Step::RUNNING, m, 0);
  preemptors_.push_back(step);
  m->get_runclass(step->class_rec)->max = 4;
  ContextRef<WindowPoolAdapter> adapter(new WindowPoolAdapter(0), "test");
  adapter->set_adapterName(string("sw0"));
  {
    UiListCursor cursor = nullptr;
    Node* node = step->nodes().next(cursor);
    node->machineUsage(m)->addAdapter(adapter.get(), new QmAdapterUsage);
  }
  step->preempting_step_id = string("other.1.0");
  intake_->move(step, Step::PREEMPTED);
  cmStep* victim = entered("A", Step::RUNNING, m, 1);
  m->get_runclass(victim->class_rec)->max = 4;
  m->consumeGangMatrixSlot(0, 1, victim);
  m->setCurrentMPL(2);
  Gdisjset* set = set_of({m});
  step->class_rec->gang_scratch_b = 1;
  step->class_rec->gang_scratch_a = nullptr;
  const int free_before = at(set->set_mpl_cpus, 0);

  UiList<Backfill> list;
  LogCapture log(kTrace);
  pass(list);
  const std::string id = step->id().chars();
  EXPECT_EQ(log.count_containing(": Step " + id + " new mplID is 0"), 1);
  EXPECT_EQ(adapter->takes, 1);
  EXPECT_EQ(log.count_containing("Gang::reassigned step"), 0);
  EXPECT_EQ(step->state, Step::PREEMPTED);
  EXPECT_TRUE(on_preempted_path(step));
  EXPECT_EQ(at(set->set_mpl_cpus, 0), free_before);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(victim->state, Step::PREEMPT_PENDING);
  ASSERT_TRUE(eventually([&] { return recorded(order_for(victim, step)) == 1; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 96 "), 0);
  m->releaseGangMatrixSlot(0, 1);
  intake_->move(victim, Step::PREEMPTED);
  central->serverpath.do_clear();
}

}  // namespace
