// The scheduler base's operations for the gang scheduler, called directly in-process on the
// backfill fixture with the gang-kind test scheduler beside the fixture's backfill one: the real
// assignment of a placed step, the backfill check and its resource window, the reservation of
// machines at a top dog's delay time and the busy list; with the inline parts of the framework
// classes (defaults by kind, dependency records, the tracker's functor, the allocation walk).
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "GroupRec.h"
#include "HoldandDefer.h"
#include "JobStartPreemptCollection.h"
#include "SchedStructs.h"
#include "UserRec.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "qm/Node.h"
#include "qm/NodeSchedule.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"
#include "qm/SubTypes.h"

namespace {

// A switch adapter with windows, as the machines here have none: it counts its look-aheads and
// keeps a window record whose top-dog task count the reservation sets.
class WindowAdapter : public QmAdapter {
 public:
  // The type constant makes the scheduler treat this object as a switch adapter. A test that
  // creates one gives it a name and appends it to a machine, but keeps the pointer to read the
  // counters.
  WindowAdapter() : QmAdapter(QM_TYPE_SWITCH_ADAPTER) {}
  WindowRecord* windowRecord() override { return &windows; }
  void prepareFutureUsage(Node* node) override {
    // The base look-ahead runs first, so the adapter still behaves like an ordinary one; the
    // counter is an addition, not a replacement.
    QmAdapter::prepareFutureUsage(node);
    ++prepared;
  }
  // Unlike the opening, this override does not pass the call on to QmAdapter: it just counts.
  void closeFutureUsage() override { ++closed; }
  WindowRecord windows;
  int prepared = 0;
  int closed = 0;
};

// A null cursor starts the walk at the head of the list, so this gives the step's node 0. The
// one-node steps used in most tests have no other node.
Node* first(cmStep* s) {
  UiListCursor cursor = nullptr;
  return s->nodes().next(cursor);
}

}  // namespace

// Fixture for the direct scheduler calls. A test calls set_up first, since that fills machines_
// and machine_, then shapes counters and steps by hand and calls hard_ or gang_ on them. State
// that outlives a call, such as steps put on a machine, the virtual space statics and the
// delay-time figures, is put back in TearDown, so a test that stops at a fatal assertion does not
// disturb the next one.
class GangBaseTest : public BackfillTest {
 protected:
  // Class small (and other) on the machines named after the test with the starters given; the
  // steps of the list (PeerJobs.h's text).
  void set_up(int machine_count, int starters, const std::string& jobs, int count, const std::string& keywords = "",
              const std::string& scheduler_type = "BACKFILL") {
    // The test's name becomes part of each machine name, so two tests in one process do not share
    // names: set_up(2, ...) in test X gives gb0-X and gb1-X.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> names;
    for (int i = 0; i < machine_count; ++i) names.push_back("gb" + std::to_string(i) + "-" + test);
    start(keywords, "[class small]\n[class other]\n" + machines(names, "small other", starters), scheduler_type);
    report(names, 8);
    // A fatal assertion in a helper leaves the helper, not the test that called it. The test body
    // goes on after a failure here, so the tests check the result of held_step against null
    // themselves.
    ASSERT_EQ(take_in(jobs), count);
    for (cmMachine* m : machines_) {
      // The machine limit and both class limits are set to the same number, so a test that wants
      // one particular limit to decide has to change that one or raise the others.
      m->max_starters = starters;
      record(m, "small")->max = starters;
      record(m, "other")->max = starters;
    }
    machine_ = machines_[0];
  }
  void TearDown() override {
    // Only machine_ is cleaned, which is enough because run_on_machine inserts steps there and
    // nowhere else.
    for (cmStep* s : running_) machine_->machine_steppath.remove(s);
    running_.clear();
    // These are statics shared by all tests in the process. One test raises the number of spaces
    // to 2, and later amounts would be computed with that second space if it stayed.
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    for (cmMachine* m : machines_) {
      m->top_dog_inits_at_delay_time = 0;
      m->free_starters_at_delay_time = 0;
      m->free_class_initiators_at_delay_time = 0;
    }
    // The base goes last because the loops above still use the machines and steps it set up.
    BackfillTest::TearDown();
  }
  // The steps of the list put on the machine as running there, with their end times.
  void run_on_machine(std::vector<std::pair<cmStep*, int>> running) {
    for (auto& [s, end] : running) {
      // A step that already has the machine is not given it a second time; a test may call this
      // helper more than once.
      if (first(s)->machineUsage(machine_) == nullptr) first(s)->addMachine(machine_);
      s->expected_end_time = end;
      // Steps enter the path in the order listed, not by end time, so a test can list a later end
      // first and see whether the scheduler sorts.
      machine_->machine_steppath.insert(s, s);
      running_.push_back(s);
    }
  }
  // A new allocation of the machine for that many node instances, appended to node 0 of acc.
  static void allocate(Accumulator& acc, cmMachine* m, int instances = 1) {
    auto* allocation = new Machine_Allocation;
    allocation->machine = m;
    // num_tasks counts node instances here, not tasks: 3 instances of a node with 2 tasks stand
    // for 6 tasks, and the caller gives that total to setTaskCount separately.
    allocation->num_tasks = instances;
    allocation->max_tasks = instances;
    acc.run_list[0].insert_last(allocation);
  }
  // The result is used without a null check, so the class must be configured on the machine;
  // set_up configures small and other. The cast is there because find takes a non-const string.
  static RunClassRec* record(cmMachine* m, const char* cls) { return m->runclasspath.find(const_cast<char*>(cls)); }
  // The whole object is replaced, not just its amount field, so increases made with
  // increaseVirtual disappear too. The connotation is carried over because the new object is built
  // from it.
  static void clear(ResourceAmount<int>& amount) { amount = ResourceAmount<int>(amount.connotation); }
  // A top dog's record reserving node 0 (or the node given) of the top dog on the machine.
  std::unique_ptr<Backfill> reservation(cmStep* top_dog, cmMachine* m, int delay, int node = 0) {
    // The caller owns the record. Tests put its raw pointer into a UiList, so the record has to
    // stay alive while a list with it is in use.
    auto made = std::make_unique<Backfill>(top_dog->nodeCount(), central->machine_count + 1);
    made->step = top_dog;
    made->class_rec = top_dog->class_rec;
    made->delay_time = delay;
    // Sets the machine's bit in the map of one top dog node. With a null machine no bit is set,
    // which gives a record that reserves nothing.
    if (m != nullptr) *made->vector_map_to_run[node] += m->index;
    return made;
  }

  // The first machine, which the single-machine tests and the helpers work on.
  cmMachine* machine_ = nullptr;
  // Gang-kind scheduler used beside the fixture's hard_. Running the same call on both shows where
  // the answer depends on the kind.
  Gang gang_;
  // Steps inserted by run_on_machine, remembered so that TearDown can take them off the machine's
  // path again.
  std::vector<cmStep*> running_;
};

// --- Real assignment of a placed step -----------------------------------------------------------

TEST_F(GangBaseTest, AssignmentOfThreeInstancesRaisesTheCountersAndHoldsTheAdapters) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=2", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  Node* node = first(s);
  ASSERT_EQ(node->initiatorCount(0), 2);
  // With 16 starters and 6 new tasks the machine still has starters free, so the number of
  // machines with free initiators must not change below.
  machine_->max_starters = 16;
  record(machine_, "small")->max = 16;
  // The class and user counters may already hold something, so the old values are read first and
  // the test compares differences.
  const int class_free = s->class_rec->initiators.amount;
  const int user_tasks = s->user_rec->cur_total_tasks.amount;
  Accumulator acc(1);
  allocate(acc, machine_, 3);
  // 3 instances times 2 initiators per node. The user's total has to rise by this 6.
  acc.setTaskCount(6);
  const int free_before = hard_->machines_with_free_initiators;
  {
    LogCapture log(D_NEGOTIATE);
    hard_->assign_step(s, &acc, 0, QmAdapter::NOW);
    // The class figure is read after the call and the user figure is computed from the old one, so
    // the line must have been written once the counters were raised.
    EXPECT_EQ(log.count_containing("after increment, cur_total_tasks for class=" +
                                   std::to_string(s->class_rec->cur_total_tasks.amount) +
                                   " user=" + std::to_string(user_tasks + 6)),
              1);
  }
  NodeMachineUsage* usage = node->machineUsage(machine_);
  ASSERT_NE(usage, nullptr);
  // The three instances on one machine end up as one usage record with count 3, not as three
  // records; the machine list therefore has one entry.
  EXPECT_EQ(usage->count, 3);
  EXPECT_EQ(node->machines().count(), 1);
  EXPECT_EQ(machine_->tasks_running.amount, 6);
  // Steps count once per machine however many instances run there, while tasks and class
  // initiators go up by 6.
  EXPECT_EQ(machine_->steps_running.amount, 1);
  EXPECT_EQ(record(machine_, "small")->count.amount, 6);
  EXPECT_EQ(s->class_rec->initiators.amount, class_free - 6);
  EXPECT_TRUE(machine_->has_flag(cmMachine::STEP_ASSIGNED));
  EXPECT_EQ(s->first_machine, machine_);
  EXPECT_EQ(s->run_machine_count, 1);
  EXPECT_EQ(s->requirements_consumed, 1);
  EXPECT_EQ(machine_->exclusive_use.amount, 0);
  EXPECT_EQ(hard_->machines_with_free_initiators, free_before);
  EXPECT_EQ(s->consumed_gang_cells, 0) << "no cells outside the gang kind";
}

TEST_F(GangBaseTest, GangAssignmentFillsTheCpuCellsInOrderAndRaisesTheLevel) {
  set_up(2, 16, "1 0:0:wall=600:class=small:tasks=2", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  // The level given here is the time slice in which the step's cells are looked up below, the
  // second argument of queryGangMatrixSlot.
  s->mplID(1);
  Accumulator acc(1);
  for (cmMachine* m : machines_) allocate(acc, m);
  // One cpu list serves the whole node, not one list per machine. Two allocations of 2 tasks use
  // up its four entries: 4 and 5 on the first machine, 6 and 7 on the second.
  for (int cpu : {4, 5, 6, 7}) acc.run_list_cpu[0].insert(cpu);
  acc.setTaskCount(4);
  {
    LogCapture log(D_FULLDEBUG);
    gang_.assign_step(s, &acc, 0, QmAdapter::NOW);
    EXPECT_EQ(log.count_containing("Scheduler::assign_step: cpu 6"), 1);
  }
  // The second allocation goes on where the first stopped.
  EXPECT_EQ(machines_[0]->queryGangMatrixSlot(4, 1), s);
  EXPECT_EQ(machines_[0]->queryGangMatrixSlot(5, 1), s);
  EXPECT_EQ(machines_[0]->queryGangMatrixSlot(6, 1), nullptr);
  EXPECT_EQ(machines_[1]->queryGangMatrixSlot(6, 1), s);
  EXPECT_EQ(machines_[1]->queryGangMatrixSlot(7, 1), s);
  EXPECT_EQ(s->consumed_gang_cells, 4);
  for (cmMachine* m : machines_) {
    // Slices count from 0, so a cell in slice 1 needs a level of 2.
    EXPECT_EQ(m->getCurrentMPL(), 2);
    EXPECT_TRUE(m->has_flag(cmMachine::MATRIX_CHANGED));
  }
  // A higher level gives every starter slot its empty slices; a lower one removes nothing.
  cmMachine* m = machines_[0];
  // Assigning the step raised the level to 2 but gave no slices to starter slot 0, which the step
  // does not use. The explicit raise to 3 below does fill it.
  EXPECT_EQ(m->node_schedule->getTimeSliceCount(0), 0);
  m->setCurrentMPL(3);
  EXPECT_EQ(m->node_schedule->getTimeSliceCount(0), 3);
  EXPECT_EQ(m->queryGangMatrixSlot(4, 1), s) << "filled cells stay";
  // The assignment left the flag set, so it is cleared to show what the next call does by itself.
  m->clear_flag(cmMachine::MATRIX_CHANGED);
  m->setCurrentMPL(3);
  EXPECT_FALSE(m->has_flag(cmMachine::MATRIX_CHANGED)) << "the same level changes nothing";
  m->setCurrentMPL(1);
  // Asking for level 1 leaves the level at 3, yet the matrix is still marked as changed.
  EXPECT_EQ(m->getCurrentMPL(), 3);
  EXPECT_TRUE(m->has_flag(cmMachine::MATRIX_CHANGED));
  // Each machine gives back exactly the cells it was assigned, so no cell keeps pointing to the
  // step when the fixture is torn down.
  for (int cpu : {4, 5}) m->releaseGangMatrixSlot(cpu, 1);
  for (int cpu : {6, 7}) machines_[1]->releaseGangMatrixSlot(cpu, 1);
}

TEST_F(GangBaseTest, AssignmentByNodeUsageAndAcrossSpaces) {
  set_up(1, 4, "1 0:0:wall=600:class=small:tasks=1", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    Scheduler* scheduler;
    int sharing;
    int starters;
    int exclusive;
    int free_lowered;
  };
  // Exclusive use takes a machine out of the free count at once. Under the gang kind a step that
  // keeps just its own slice to itself leaves exclusive_use at 0, and the count falls only when
  // starters run out: with 1 starter and 1 task, 1 - 1 = 0 are left.
  const Case cases[] = {
      {"not_shared", hard_, Step::NOT_SHARED, 4, 1, 1},
      {"slice_not_shared, backfill kind", hard_, Step::SLICE_NOT_SHARED, 4, 1, 1},
      {"slice_not_shared, gang kind", &gang_, Step::SLICE_NOT_SHARED, 4, 0, 0},
      {"slice_not_shared, gang kind, starters full", &gang_, Step::SLICE_NOT_SHARED, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start from an idle machine and an unplaced step. Otherwise the tasks of
    // earlier cases would add up and a machine with 4 starters would fill by itself.
    clear(machine_->exclusive_use);
    clear(machine_->steps_running);
    clear(machine_->tasks_running);
    s->removeMachines();
    s->run_machine_count = 0;
    machine_->max_starters = c.starters;
    s->sharing = c.sharing;
    Accumulator acc(1);
    allocate(acc, machine_);
    // The count belongs to the scheduler and carries over from case to case, so the drop caused by
    // this one call is measured.
    const int free_before = c.scheduler->machines_with_free_initiators;
    c.scheduler->assign_step(s, &acc, 0, QmAdapter::NOW);
    EXPECT_EQ(machine_->exclusive_use.amount, c.exclusive);
    EXPECT_EQ(free_before - c.scheduler->machines_with_free_initiators, c.free_lowered);
  }
  s->sharing = Step::SHARED;

  // With two spaces and the last interfering one 0, a raise holds now and space 1 keeps the old value.
  ResourceAmountTime::numberVirtualSpaces = 2;
  clear(machine_->tasks_running);
  clear(machine_->exclusive_use);
  // A start value of 3 tells setting from raising: the assignment has to give 1, not 4, and space
  // 1 has to show the old 3, not 0.
  machine_->exclusive_use.amount = 3;
  s->sharing = Step::NOT_SHARED;
  machine_->max_starters = 4;
  Accumulator acc(1);
  allocate(acc, machine_);
  hard_->assign_step(s, &acc, 0, QmAdapter::NOW);
  // The real count goes from 0 to 1, and space 1 sees 1 - 1 = 0, as if the step were not there
  // yet.
  EXPECT_EQ(machine_->tasks_running.amount, 1);
  EXPECT_EQ(machine_->tasks_running.getVirtual(1), 0) << "delta of space 1 is -1";
  EXPECT_EQ(machine_->exclusive_use.amount, 1);
  EXPECT_EQ(machine_->exclusive_use.getVirtual(1), 3) << "later spaces keep the old exclusive use";
  s->sharing = Step::SHARED;
}

TEST_F(GangBaseTest, AParallelStepWithoutAdapterRequirementsUsesTheMachinesName) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  s->mode = Step::PARALLEL;
  auto* adapter = new QmAdapter(QM_TYPE_ADAPTER);
  // The step asks for no adapter, so the one that carries the machine's own name is expected in
  // the usage record.
  adapter->set_adapterName(machine_->name());
  machine_->append_adapter(adapter);
  machine_->preempted_initiators = 1;
  Accumulator acc(1);
  allocate(acc, machine_);
  hard_->assign_step(s, &acc, 0, QmAdapter::NOW);
  // Put back before the first assertion that can end the test, so the value does not stay on the
  // machine.
  machine_->preempted_initiators = 0;
  NodeMachineUsage* usage = first(s)->machineUsage(machine_);
  ASSERT_NE(usage, nullptr);
  ASSERT_EQ(usage->adapterCount(), 1);
  UiListCursor cursor = nullptr;
  // Compares the pointer, so another adapter with the same name would not pass.
  EXPECT_EQ(usage->adapters().next(cursor)->object, adapter);
  EXPECT_EQ(s->use_pre, 1) << "the machine has preempted initiators";
}

// --- Backfill resource check and resource window -----------------------------------------------

TEST_F(GangBaseTest, BackfillCheckTestsInTheirOrder) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1:flags=10000;2 0:0:wall=600:class=small:tasks=2:flags=10000", 2);
  cmStep* one = held_step("1.0");
  cmStep* two = held_step("2.0");
  ASSERT_TRUE(one && two);
  UiList<Backfill> none;
  // Not shared: a machine with one virtually assigned step.
  machine_->steps_running.increaseVirtual(1, 0, 0);
  // The step on the machine exists just in the virtual count, which is enough to refuse exclusive
  // use under both kinds.
  one->sharing = Step::NOT_SHARED;
  EXPECT_EQ(hard_->check_backfill_resources(one, first(one), machine_, none), -1);
  EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), -1);
  one->sharing = Step::SLICE_NOT_SHARED;
  EXPECT_EQ(hard_->check_backfill_resources(one, first(one), machine_, none), -1);
  // Under the gang kind the same machine is accepted, since the step wants its slice for itself
  // and not the machine.
  EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), 0);
  one->sharing = Step::SHARED;
  clear(machine_->steps_running);

  // Run class maximum 4 with 3 in use: a node of 1 passes, one of 2 is refused with the real count.
  RunClassRec* small = record(machine_, "small");
  small->max = 4;
  // 1 real and 2 virtual initiators make 3 in use: 3 + 1 = 4 still fits the maximum, 3 + 2 = 5
  // does not. The message shows 1, the real count, although the decision used 3.
  small->count.amount = 1;
  small->count.increaseVirtual(2, 0, 0);
  EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), 0);
  EXPECT_EQ(gang_.check_backfill_resources(two, first(two), machine_, none), -1);
  EXPECT_NE(std::string(two->message.chars()).find("Class small with 4 initiators defined and 1 currently in use"),
            std::string::npos);
  // Once per look.
  EXPECT_EQ(gang_.check_backfill_resources(two, first(two), machine_, none), -1);
  EXPECT_EQ(count_of(two->message.chars(), "4083-855"), 1);
  clear(small->count);
  small->max = 8;

  // A machine without the step's class is refused before the initiator and starter tests.
  machine_->tasks_running.increaseVirtual(100, 0, 0);
  ClassRec* own = one->class_rec;
  ClassRec stray(const_cast<char*>("stray"));
  one->class_rec = &stray;
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), -1);
    EXPECT_EQ(log.count_containing("no longer has the runclass"), 1);
    EXPECT_EQ(log.count_containing("is busy"), 0);
  }
  // The stray record is a local variable, so the step must get its own class back before the test
  // ends.
  one->class_rec = own;
  // Starters: a negative max_starters is no limit.
  EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), -1);
  machine_->max_starters = -1;
  // The 100 virtual tasks are still there, so passing now is due to the negative limit alone.
  EXPECT_EQ(gang_.check_backfill_resources(one, first(one), machine_, none), 0);
  machine_->max_starters = 8;
  clear(machine_->tasks_running);
}

TEST_F(GangBaseTest, BackfillRecordsOfTheStepsDomainOnly) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1;2 0:0:wall=600:class=small:tasks=1", 2);
  cmStep* s = held_step("1.0");
  cmStep* top_dog = held_step("2.0");
  ASSERT_TRUE(s && top_dog);
  UiList<Backfill> list;
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0) << "an empty list";
  // The top dog starts in 10 seconds and the machine has nothing left for the step then.
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, static_cast<int>(time(nullptr)) + 10);
  ClassRec elsewhere(const_cast<char*>("elsewhere"));
  // Any number other than the step's own domain makes the record irrelevant to it; the reservation
  // itself stays unchanged.
  elsewhere.domain_num = s->class_rec->domain_num + 1;
  reserved->class_rec = &elsewhere;
  list.insert_last(reserved.get());
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0) << "another class domain";
  reserved->class_rec = top_dog->class_rec;
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), -1) << "no starters at the delay time";
  // Not reserved for any node of the top dog: passed over.
  std::unique_ptr<Backfill> other = reservation(top_dog, nullptr, reserved->delay_time);
  UiList<Backfill> unreserved;
  unreserved.insert_last(other.get());
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, unreserved), 0);
  // The step ends by the delay time: it passes at once.
  s->stepVars()->wall_clock_limit.hard = 10;
  int answer = -1;
  // The end time is read from the clock here and again inside the check. If a second passes
  // between them, the end lies one second after the delay time and the window refuses, so the pair
  // is tried up to three times.
  for (int attempt = 0; attempt < 3 && answer != 0; ++attempt) {
    // An end time equal to the delay time (the clock may tick between the two readings).
    reserved->delay_time = Scheduler::end_if_started_now(s);
    answer = gang_.check_for_resource_window(s, first(s), machine_, reserved.get(), first(top_dog));
  }
  EXPECT_EQ(answer, 0);
  // A limit near the largest int saturates and the window tests run.
  s->stepVars()->wall_clock_limit.hard = INT_MAX - 5;
  // The present time plus a limit this large does not fit an int. The sum has to stop at INT_MAX;
  // a wrapped, negative end would look as if the step finished before the top dog starts.
  EXPECT_EQ(Scheduler::end_if_started_now(s), INT_MAX);
  {
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(gang_.check_for_resource_window(s, first(s), machine_, reserved.get(), first(top_dog)), -1);
    EXPECT_EQ(log.count_containing("end time is 2147483647"), 1);
    EXPECT_EQ(log.count_containing("Checking resource consumption"), 1);
  }
  // The unique_ptrs own the records. list was declared before reserved and would outlive it, so
  // the lists are emptied while the records still exist.
  list.destroy();
  unreserved.destroy();
}

TEST_F(GangBaseTest, AMachineReservedForNodeTwoIsTestedAgainstNodeTwoOnly) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1;2 0:0:wall=600:class=small:nodes=3:nodetasks=1+1+5", 2);
  cmStep* s = held_step("1.0");
  cmStep* top_dog = held_step("2.0");
  ASSERT_TRUE(s && top_dog);
  ASSERT_EQ(top_dog->nodeCount(), 3);
  // The last argument reserves the machine for node 2, the one with 5 tasks; nodes 0 and 1 get no
  // bit.
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, static_cast<int>(time(nullptr)) + 10, 2);
  UiList<Backfill> list;
  list.insert_last(reserved.get());
  // 6 free starters: the step's 1 and node 2's 5 fit, node 0's 1 would leave room for more.
  machine_->free_starters_at_delay_time = 6;
  machine_->free_class_initiators_at_delay_time = 6;
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0);
  machine_->free_starters_at_delay_time = 5;
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), -1) << "1 + 5 > 5: node 2 counts";
  // Reserved for node 1 as well: only the first reserving node (1, one task) counts.
  *reserved->vector_map_to_run[1] += machine_->index;
  // Still 5 free starters, but now 1 + 1 = 2 are needed, because the walk over the top dog's nodes
  // meets node 1 before node 2.
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0);
  list.destroy();
}

TEST_F(GangBaseTest, OnAGangClusterAStepThatMayPreemptTheTopDogSkipsTheWindow) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1;2 0:0:wall=600:class=other:tasks=1", 2,
         "PREEMPT_CLASS.small = all:other\n", "GANG");
  cmStep* s = held_step("1.0");
  cmStep* top_dog = held_step("2.0");
  ASSERT_TRUE(s && top_dog);
  ASSERT_EQ(QmConfig::this_cluster->scheduler_type(), ::GANG);
  // Records of another class domain are passed over, so without equal domains this one would be
  // skipped before preemption is looked at.
  top_dog->class_rec->domain_num = s->class_rec->domain_num;
  // Preemption must work in one direction only, as the second half of the test swaps the roles and
  // expects the opposite answer.
  ASSERT_TRUE(s->canPreemptStep(top_dog));
  ASSERT_FALSE(top_dog->canPreemptStep(s));
  // Nothing is left at the delay time: the window refuses whoever it tests.
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, static_cast<int>(time(nullptr)) + 10);
  UiList<Backfill> list;
  list.insert_last(reserved.get());
  {
    LogCapture log(D_NEGOTIATE);
    // The free figures at delay time are 0, so a pass can come only from leaving the window test
    // out, which the two log counts confirm.
    EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0);
    EXPECT_EQ(log.count_containing("can be preempted by step"), 1);
    EXPECT_EQ(log.count_containing("Backfill-resource-window check"), 0);
  }
  // Roles swapped: the small step is now the top dog and the step of class other asks for the
  // machine.
  std::unique_ptr<Backfill> small_top_dog = reservation(s, machine_, reserved->delay_time);
  UiList<Backfill> other_list;
  other_list.insert_last(small_top_dog.get());
  EXPECT_EQ(gang_.check_backfill_resources(top_dog, first(top_dog), machine_, other_list), -1)
      << "a step that may not preempt the top dog gets the window test";
  list.destroy();
  other_list.destroy();
}

TEST_F(GangBaseTest, StepsPerMachineWithConsumablesEnforced) {
  // 200 starters keep the starter and class limits far away from the 63 steps counted below, so
  // the limit on steps per machine is the one that decides.
  set_up(1, 200, "1 0:0:wall=600:class=small:tasks=1:flags=10000;2 0:0:wall=600:class=small:tasks=1", 2,
         "RQV_ENABLED = true\n");
  cmStep* s = held_step("1.0");
  cmStep* top_dog = held_step("2.0");
  ASSERT_TRUE(s && top_dog);
  ASSERT_NE(QmConfig::this_cluster->rqv_enabled(), 0);
  // The daemon's limit when the cluster enforces consumable resources (its parameters set it).
  central->max_steps_running_per_machine = 64;
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, static_cast<int>(time(nullptr)) + 10);
  UiList<Backfill> list;
  list.insert_last(reserved.get());
  // Plenty is left for the window's own starter and class tests as well, which leaves the step
  // limit as the reason for refusal.
  machine_->free_starters_at_delay_time = 100;
  machine_->free_class_initiators_at_delay_time = 100;
  machine_->steps_running.increaseVirtual(63, 0, 0);
  {
    LogCapture log(D_NEGOTIATE);
    // One number, two tests: the first compares the 63 present steps with 64 and lets them pass,
    // while the window adds the top dog's step and reaches the limit.
    EXPECT_EQ(hard_->check_backfill_resources(s, first(s), machine_, list), -1);
    EXPECT_EQ(log.count_containing("RQV(check_backfill_resources)"), 0) << "63 < 64";
    EXPECT_EQ(log.count_containing("RQV(check_for_resource_window)"), 1) << "63 + 1 >= 64";
  }
  EXPECT_EQ(count_of(s->message.chars(), "4083-877"), 1);
  EXPECT_EQ(gang_.check_backfill_resources(s, first(s), machine_, list), 0) << "not under the gang kind";
  clear(machine_->steps_running);
  list.destroy();
}

TEST_F(GangBaseTest, TheAllclassesStartClassLimitCountsInTheWindow) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1;2 0:0:wall=600:class=small:tasks=1", 2,
         "START_CLASS.allclasses = small<2\n");
  cmStep* s = held_step("1.0");
  cmStep* top_dog = held_step("2.0");
  ASSERT_TRUE(s && top_dog);
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, static_cast<int>(time(nullptr)) + 10);
  // Starters and class initiators allow both steps with room to spare, so the refusal below can
  // come only from the start-class rule.
  machine_->free_starters_at_delay_time = 8;
  machine_->free_class_initiators_at_delay_time = 8;
  EXPECT_EQ(gang_.check_for_resource_window(s, first(s), machine_, reserved.get(), first(top_dog)), 0);
  // The first call sees 0 + 1 < 2 and passes. One virtual initiator is enough to reach the limit.
  record(machine_, "small")->count.increaseVirtual(1, 0, 0);
  EXPECT_EQ(gang_.check_for_resource_window(s, first(s), machine_, reserved.get(), first(top_dog)), -1)
      << "1 + 1 >= 2";
  clear(record(machine_, "small")->count);
}

// --- Reserving nodes and resources at delay time ------------------------------------------------

TEST_F(GangBaseTest, ReservingNodesFromTheSlotList) {
  set_up(3, 8, "1 0:0:wall=600:class=small:tasks=1", 1);
  cmStep* top_dog = held_step("1.0");
  ASSERT_NE(top_dog, nullptr);
  cmMachine* a = machines_[0];
  cmMachine* b = machines_[1];
  cmMachine* c = machines_[2];
  // Machine b becomes the only one that can serve as a master, and it is no longer taken as a
  // worker.
  b->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
  struct SlotAt {
    cmMachine* machine;
    int time;
  };
  struct Case {
    const char* name;
    std::vector<SlotAt> slots;
    int master, workers, answer, delay;
    std::vector<cmMachine*> reserved;
    const char* line;
  };
  // Slots are used in time order until the masters and workers wanted are found, and the delay
  // time becomes that of the last slot used: 200 in the first case, where the slot at 300 is not
  // needed. A failed search returns -1 and leaves the delay at 5 with nothing reserved. An empty
  // list fails even when nothing is wanted.
  const Case cases[] = {
      {"two workers of three ordinary machines", {{a, 100}, {c, 200}, {a, 300}}, 0, 2, 0, 200, {a, c}, nullptr},
      {"a worker, then the master", {{a, 10}, {b, 20}}, 1, 1, 0, 20, {a, b}, nullptr},
      {"no master wanted", {{b, 10}, {a, 20}}, 0, 1, 0, 20, {a}, "Master is 0 and workers needed = 1 "},
      {"a master on no master machine", {{a, 10}}, 1, 0, -1, 5, {}, "Master is 1 and workers needed = 0 "},
      {"nothing needed", {{a, 10}}, 0, 0, 0, 5, {}, nullptr},
      {"no slot", {}, 0, 0, -1, 5, {}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts with no machine reserved and a delay of 5, a value no slot has, so an untouched
    // record can be recognised.
    std::unique_ptr<Backfill> record = reservation(top_dog, nullptr, 5);
    Slot* head = nullptr;
    // order_insert may change the head, so it gets its address; the slots belong to the list and
    // are freed through it.
    for (const SlotAt& at : k.slots) (new Slot(at.machine->index, at.machine, at.time))->order_insert(&head);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(gang_.reserving_nodes(record.get(), 0, head, k.master, k.workers), k.answer);
    EXPECT_EQ(record->delay_time, k.delay);
    // Counting the bits on all machines catches one reserved by mistake, which looking at the
    // expected machines alone would miss.
    int bits = 0;
    for (cmMachine* m : machines_) bits += record->vector_map_to_run[0]->test(m->index) ? 1 : 0;
    EXPECT_EQ(bits, static_cast<int>(k.reserved.size()));
    for (cmMachine* m : k.reserved) EXPECT_TRUE(record->vector_map_to_run[0]->test(m->index));
    if (k.line != nullptr) {
      EXPECT_EQ(log.count_containing(k.line), 1);
    }
    if (head != nullptr) head->delete_list();
  }
  b->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);

  // Blocking adds the top dog's factor (1 for unlimited blocking) to each machine taken.
  for (int kind : {StepVars::BLOCKING_FACTOR, StepVars::BLOCKING_UNLIMITED}) {
    SCOPED_TRACE(kind);
    top_dog->stepVars()->blocking_kind = kind;
    top_dog->stepVars()->blocking_factor = 4;
    // The factor is added to what is there, so the second kind would start from the first one's 4
    // without this.
    a->top_dog_inits_at_delay_time = 0;
    c->top_dog_inits_at_delay_time = 0;
    std::unique_ptr<Backfill> record = reservation(top_dog, nullptr, 5);
    Slot* head = nullptr;
    (new Slot(a->index, a, 10))->order_insert(&head);
    (new Slot(c->index, c, 20))->order_insert(&head);
    EXPECT_EQ(gang_.reserving_nodes(record.get(), 0, head, 0, 2), 0);
    // The factor 4 is set for both kinds, but unlimited blocking ignores it and adds 1.
    EXPECT_EQ(a->top_dog_inits_at_delay_time, kind == StepVars::BLOCKING_FACTOR ? 4 : 1);
    EXPECT_EQ(c->top_dog_inits_at_delay_time, kind == StepVars::BLOCKING_FACTOR ? 4 : 1);
    head->delete_list();
  }
  top_dog->stepVars()->blocking_kind = StepVars::BLOCKING_UNSPECIFIED;
}

TEST_F(GangBaseTest, ResourcesAtDelayTimeCountTheStepsEndingByThen) {
  set_up(1, 8,
         "1 0:0:wall=600:class=small:tasks=1:adapters=1;2 0:0:class=small:tasks=4;3 0:0:class=small:tasks=2;"
         "4 0:0:class=other:tasks=1",
         4);
  cmStep* top_dog = held_step("1.0");
  cmStep* early = held_step("2.0");
  cmStep* late = held_step("3.0");
  cmStep* other = held_step("4.0");
  ASSERT_TRUE(top_dog && early && late && other);
  const std::string name = machine_->name().chars();
  const int delay = 1000;
  // The other class's step ends at the delay time: it counts as ended.
  run_on_machine({{early, 900}, {late, 1100}, {other, delay}});
  clear(machine_->tasks_running);
  // The 6 tasks in use are early's 4 and late's 2. They are entered as virtual use, so the result
  // also shows that virtual amounts are counted.
  machine_->tasks_running.increaseVirtual(6, 0, 0);
  clear(record(machine_, "small")->count);
  record(machine_, "small")->count.increaseVirtual(6, 0, 0);
  auto* windows = new WindowAdapter;
  windows->set_adapterName(string("sw0"));
  machine_->append_adapter(windows);
  std::unique_ptr<Backfill> reserved = reservation(top_dog, machine_, delay);
  {
    // The lock lines need D_LOCKING as well. One request, one grant and one release show that the
    // machine's lock is not left held.
    LogCapture log(D_NEGOTIATE | D_LOCKING);
    EXPECT_EQ(gang_.resource_at_delay_time(reserved.get(), machine_, first(top_dog)), 0);
    EXPECT_EQ(log.count_containing(" LOCK: Requested lock for cm_machine for machine " + name +
                                   " in Scheduler::resource_at_delay_time"),
              1);
    EXPECT_EQ(log.count_containing(" LOCK: Acquired lock for cm_machine for machine " + name +
                                   " in Scheduler::resource_at_delay_time"),
              1);
    EXPECT_EQ(log.count_containing(" LOCK: Released lock for cm_machine for machine " + name +
                                   " in Scheduler::resource_at_delay_time"),
              1);
    // 8 - 6 + 4 (early) + 1 (other, at the delay time).
    EXPECT_EQ(log.count_containing("# backfill starter(s): 7"), 1);
  }
  EXPECT_EQ(machine_->free_starters_at_delay_time, 7);
  EXPECT_EQ(machine_->free_class_initiators_at_delay_time, 8 - 6 + 4) << "the other class's step raises starters only";
  // Looking ahead to the delay time must reach the machine's window adapter exactly once.
  EXPECT_EQ(windows->prepared, 1);
  EXPECT_EQ(windows->windows.top_dog_tasks, 1) << "a top dog without blocking: one task";
  clear(machine_->tasks_running);
  clear(record(machine_, "small")->count);
}

// --- Busy list ----------------------------------------------------------------------------------

class BusyListTest : public GangBaseTest {
 protected:
  // Returns the slot for machine_, or null if the machine is free at once or cannot be freed. The
  // list handed in is null each time, so the result holds no slot from earlier calls.
  Slot* busy(cmStep* s) {
    Slot* slot = nullptr;
    place([&] {
      slot = gang_.update_busy_list(nullptr, s, first(s), machine_);
      return 0;
    });
    slots_.emplace_back(slot);
    return slot;
  }
  struct SlotDeleter {
    void operator()(Slot* slot) const {
      // delete_list frees the whole chain behind the slot, not just the first element.
      if (slot != nullptr) slot->delete_list();
    }
  };
  // Keeps the slots until the fixture object is destroyed, so a test can still read one after
  // asking for the next.
  std::vector<std::unique_ptr<Slot, SlotDeleter>> slots_;
};

TEST_F(BusyListTest, NotSharedTakesTheLatestEndOfAllRunningSteps) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=2;2 0:0:class=other:tasks=1;3 0:0:class=small:tasks=1", 3);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  s->sharing = Step::NOT_SHARED;
  EXPECT_EQ(busy(s), nullptr) << "a machine running nothing";
  run_on_machine({{held_step("2.0"), 500}, {held_step("3.0"), 300}});
  Slot* slot = busy(s);
  ASSERT_NE(slot, nullptr);
  // The later end, 500, belongs to a step of another class: a step that shares with nobody has to
  // wait for all of them.
  EXPECT_EQ(slot->time, 500);
  EXPECT_EQ(slot->machine, machine_);
  s->sharing = Step::SHARED;
}

TEST_F(BusyListTest, SharedUseWaitsForStartersClassInitiatorsAndResources) {
  set_up(1, 4,
         "1 0:0:wall=600:class=small:tasks=2;2 0:0:class=small:tasks=1;3 0:0:class=small:tasks=1;"
         "4 0:0:class=other:tasks=1",
         4);
  cmStep* s = held_step("1.0");
  cmStep* at100 = held_step("2.0");
  cmStep* at200 = held_step("3.0");
  cmStep* other = held_step("4.0");
  ASSERT_TRUE(s && at100 && at200 && other);
  const std::string name = machine_->name().chars();
  EXPECT_EQ(busy(s), nullptr) << "a shared machine running nothing is not busy";
  // The later end is inserted first, so the 100 expected further down is found only if the ends
  // are taken in time order.
  run_on_machine({{at200, 200}, {at100, 100}});
  clear(machine_->tasks_running);
  // All 4 starters are busy and the step needs 2. Each running step gives back 1, so the end at
  // 100 is not enough and the one at 200 is.
  machine_->tasks_running.amount = 4;
  record(machine_, "small")->max = 8;
  Slot* slot = busy(s);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->time, 200) << "two starters needed, one per running step";

  // Exclusive use needs exactly one starter: the first end frees the machine.
  machine_->exclusive_use.amount = 1;
  // No task is counted now, so the starter being waited for comes from the exclusive use and not
  // from a full machine.
  machine_->tasks_running.amount = 0;
  slot = busy(s);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->time, 100);
  machine_->exclusive_use.amount = 0;

  // Another class's step lowers the starters needed, not the class initiators.
  machine_->tasks_running.amount = 3;  // one starter needed
  record(machine_, "small")->max = 2;
  record(machine_, "small")->count.amount = 1;  // one class initiator needed
  // The step of class other ends first and covers the one missing starter. The class initiator is
  // still missing until a step of class small ends at 100.
  run_on_machine({{other, 50}});
  {
    LogCapture log(D_NEGOTIATE);
    slot = busy(s);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->time, 100) << "the other class's end at 50 is not enough";
    EXPECT_EQ(log.count_containing("starters needed 0, class init(s) needed 1"), 1);
  }
  record(machine_, "small")->count.amount = 0;
  record(machine_, "small")->max = 8;
  machine_->tasks_running.amount = 0;
}

TEST_F(BusyListTest, ResourcesNeverResolvedGiveNoSlot) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1;2 0:0:class=small:tasks=1", 2);
  cmStep* s = held_step("1.0");
  cmStep* running = held_step("2.0");
  ASSERT_TRUE(s && running);
  auto* licences = new QmResource(string("Licences"), 4, 0);
  // All 4 units are taken, so the step's request for 1 cannot be met.
  licences->consume(4, string("elsewhere.1.0"));  // held by no running step of the machine
  machine_->resource_list().append(licences);
  first(s)->addResourceReq(new QmResourceReq(string("Licences"), 1));
  schedule_by({"Licences"});
  run_on_machine({{running, 100}});
  {
    LogCapture log(D_NEGOTIATE);
    // The step ending at 100 gives back none of these units. With every running step ended the
    // request still fails, so there is no time to offer.
    EXPECT_EQ(busy(s), nullptr);
    EXPECT_EQ(log.count_containing("update_busy_list:Machine " + std::string(machine_->name().chars()) +
                                   " not reserved, no slot is returned"),
              1);
  }
  // Held by the running step instead: its end gives them back.
  licences->release(string("elsewhere.1.0"));
  // The first holder must release before this, as the resource has just 4 units.
  licences->consume(4, running->id());
  Slot* slot = busy(s);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->time, 100);
  licences->release(running->id());
}

TEST_F(BusyListTest, TheAdaptersLookAheadIsOpenedAndClosedOnce) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1:adapters=1;2 0:0:class=small:tasks=1", 2);
  cmStep* s = held_step("1.0");
  cmStep* running = held_step("2.0");
  ASSERT_TRUE(s && running);
  UiListCursor cursor = nullptr;
  // The requirement gets the name of the adapter appended below, so the two match.
  s->adapterReqs().next(cursor)->name = string("sw0");
  auto* windows = new WindowAdapter;
  windows->set_adapterName(string("sw0"));
  machine_->append_adapter(windows);
  run_on_machine({{running, 100}});
  Slot* slot = busy(s);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->time, 100);
  EXPECT_EQ(windows->prepared, 1);
  // The look-ahead must be closed as often as it is opened, also when a slot is found.
  EXPECT_EQ(windows->closed, 1);
}

// --- Inline parts of the scheduling framework classes --------------------------------------------

TEST_F(GangBaseTest, InlineDefaultsAndRecordsOfTheFramework) {
  set_up(1, 8, "1 0:0:wall=600:class=small:tasks=1", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  // The base answers no start-class restriction and records nothing for a new machine.
  EXPECT_EQ(gang_.checkStartClass(s, false), 0);
  EXPECT_EQ(gang_.checkStartClass(s, machine_, false), 0);
  // No result to check: the call just has to be accepted for a machine that the scheduler is told
  // about directly.
  gang_.addMachine(machine_->index, *machine_);
  HoldandDefer hold;
  EXPECT_EQ(hold.checkStartClass(s, machine_, false), 0);

  // The starting record's own step is neither locked nor released; a null step is logged.
  {
    // The record is made for this step, so locking and unlocking it through the record must leave
    // no line in the log.
    StartingCMStepContainer starting(s);
    LogCapture log(D_LOCKING);
    starting.lock_step(s);
    starting.unlock_step(s);
    EXPECT_EQ(log.count_containing("Attempting to lock Step"), 0);
    EXPECT_EQ(log.count_containing("Releasing lock on Step"), 0);
    Step::writeLock(nullptr, "test");
    EXPECT_EQ(log.count_containing("test: Attempt to lock null Step exclusive at line"), 1);
  }

  // A completed step counts as preempted; a starting one is not preemptable.
  struct Case {
    Step::state_code state;
    bool preempted, preemptable;
  };
  const Case cases[] = {{Step::COMPLETED, true, false}, {Step::STARTING, false, false}, {Step::RUNNING, false, true},
                        {Step::PREEMPTED, true, false}};
  // The loop overwrites the state of a real step, which is put back afterwards for the fixture's
  // teardown.
  const Step::state_code saved = s->state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    s->state = c.state;
    // Made anew for each case, after the state is set, so it cannot answer from an earlier state.
    PreemptPendingCMStepContainer record(s);
    EXPECT_EQ(record.isPreempted(), c.preempted);
    EXPECT_EQ(record.isPreemptable(), c.preemptable);
  }
  s->state = saved;

  // An accumulator without nodes is walked without calls.
  Accumulator empty(0);
  int calls = 0;
  auto count = [&](Machine_Allocation*) { ++calls; };
  EXPECT_EQ(empty.traverseMachineAllocations(count), 0);
  EXPECT_EQ(calls, 0);
  // Node by node: its run list, then its second list.
  Accumulator two(2);
  std::vector<int> order;
  for (int node = 0; node < 2; ++node) {
    for (int list = 0; list < 2; ++list) {
      auto* allocation = new Machine_Allocation;
      // max_tasks serves as a label here: node times 10 plus list gives 0, 1, 10 and 11, so the
      // recorded numbers show the order of the visits. Walking all first lists before the second
      // ones would give 0, 10, 1, 11.
      allocation->max_tasks = node * 10 + list;
      (list == 0 ? two.run_list : two.non_pref_list)[node].insert_last(allocation);
    }
  }
  auto record_order = [&](Machine_Allocation* a) { order.push_back(a->max_tasks); };
  two.traverseMachineAllocations(record_order);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 11}));
}
