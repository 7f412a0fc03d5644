// The backfill scheduler's placements of steps that ask for tasks, in-process on the backfill
// fixture: by blocking factor and by packing on the machines' free task slots, by task geometry
// row after row; the free task slots of a machine with and without reserved top dogs, the future
// slots of a waiting step and the resource inventories.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "BackfillFixture.h"
#include "PeerJobs.h"
#include "ClassRec.h"
#include "SchedStructs.h"
#include "ServerPathWalk.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

Node* first_node(cmStep* s) {
  UiListCursor cursor = nullptr;
  return s->nodes().next(cursor);
}

// (machine name, tasks) of each allocation of the list, in order.
std::vector<std::pair<std::string, int>> tasks_of(UiList<Machine_Allocation>& list) {
  std::vector<std::pair<std::string, int>> out;
  UiListCursor cursor = nullptr;
  for (Machine_Allocation* a = list.next(cursor); a != nullptr; a = list.next(cursor)) {
    out.emplace_back(a->machine->name().chars(), a->num_tasks);
  }
  return out;
}

RunClassRec* run_class(cmMachine* m) { return m->runclasspath.first(); }

std::string initiators(int n) {
  std::string words;
  for (int i = 0; i < n; ++i) words += i == 0 ? "small" : " small";
  return words;
}

}  // namespace

class TaskPlacementTest : public BackfillTest {
 protected:
  void TearDown() override {
    for (cmMachine* m : reservation_tree_) central->RESserverpath.dequeue(m);
    reservation_tree_.clear();
    BackfillTest::TearDown();
  }

  // The daemon with the machines, each running 16 initiators of class small and 16 starters.
  void cluster_of(const std::vector<std::string>& names, const std::string& more = "") {
    start("", machines(names, initiators(16), 16) + "[class small]\n" + more);
    report(names, 16);
  }

  // The machines in the order a pass of the walk takes them.
  std::vector<cmMachine*> walk_order() {
    std::vector<cmMachine*> order;
    central->serverpath.p();
    for_each_server(central->serverpath, [&](cmMachine* m) { order.push_back(m); });
    central->serverpath.v();
    return order;
  }

  // The machines in walk order with that many free task slots each (their starters).
  std::vector<std::string> with_free_slots(const std::vector<int>& free) {
    std::vector<std::string> names;
    std::vector<cmMachine*> order = walk_order();
    for (size_t i = 0; i < free.size() && i < order.size(); ++i) {
      order[i]->max_starters = free[i];
      names.push_back(order[i]->name().chars());
    }
    return names;
  }

  // Job <job>'s step: total tasks on the first node, the task distribution and the blocking factor.
  cmStep* task_step(int total, int blocking_kind, int factor = 0, int job = 1) {
    const std::string number = std::to_string(job);
    EXPECT_EQ(take_in(number + " 0:0:wall=600:class=small:min=" + std::to_string(total) + ":max=" +
                      std::to_string(total) + ":blocking=" + std::to_string(blocking_kind)),
              1);
    cmStep* s = held_step(number + ".0");
    if (s != nullptr) s->stepVars()->blocking_factor = factor;
    return s;
  }

  int by_blocking(cmStep* s, Accumulator& acc, int mode = 0) {
    prepare(s);
    return place([&] { return hard_->schedule_by_blocking(s, &acc, 0, nullptr, nullptr, mode); });
  }
  int by_packing(cmStep* s, Accumulator& acc, int mode = 0) {
    prepare(s);
    return place([&] { return hard_->schedule_by_packing(s, &acc, 0, nullptr, nullptr, mode); });
  }

  // The step's failure record of its last look.
  static std::string failure_of(cmStep* s) {
    return s->scheduleResult() != nullptr ? std::string(s->scheduleResult()->getReport().chars()) : "";
  }

  // The machines join the reservation-priority tree (mode 1's walk) until the test ends.
  void reservation_tree(const std::vector<cmMachine*>& members) {
    for (cmMachine* m : members) {
      central->RESserverpath.enqueue(m, nullptr);
      reservation_tree_.push_back(m);
    }
  }

  std::vector<cmMachine*> reservation_tree_;
};

// --- By blocking factor and by packing -------------------------------------------------------------

struct TaskCase {
  const char* what;
  int blocking_kind;
  std::vector<int> free;  // free task slots of the machines, in walk order
  int total;
  int factor;
  int placed;                 // 0 placed, -1 not
  std::vector<int> assigned;  // machine (walk position) and tasks of each allocation, in list order
  int considered;             // blocking: machines considered over all sweeps
};

class TaskCaseTest : public TaskPlacementTest, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(TaskCaseTest, TasksGoToTheFreeSlotsInTheMethodsOrder) {
  const TaskCase& c = GetParam();
  // Machines outlive a test: each case has its own.
  static int cases_run = 0;
  const std::string prefix = "tqtk" + std::to_string(cases_run++) + "m";
  std::vector<std::string> names;
  for (size_t i = 0; i < c.free.size(); ++i) names.push_back(prefix + std::to_string(i));
  cluster_of(names);
  names = with_free_slots(c.free);
  cmStep* s = task_step(c.total, c.blocking_kind, c.factor);
  ASSERT_NE(s, nullptr);
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  Accumulator acc(s->get_maximum_nodes());
  const bool blocking = c.blocking_kind == StepVars::BLOCKING_FACTOR;
  EXPECT_EQ(blocking ? by_blocking(s, acc) : by_packing(s, acc), c.placed);
  std::vector<std::pair<std::string, int>> expected;
  for (size_t i = 0; i + 1 < c.assigned.size(); i += 2) {
    expected.emplace_back(names[static_cast<size_t>(c.assigned[i])], c.assigned[i + 1]);
  }
  EXPECT_EQ(tasks_of(acc.run_list[0]), expected);
  const std::string method = blocking ? "schedule_by_blocking" : "schedule_by_packing";
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(log.count_containing("AR: " + method + ": Machine " + names[i] + " [" +
                                   std::to_string(walk_order()[i]->index) + "] has " + std::to_string(c.free[i]) +
                                   " free task slots"),
              1)
        << names[i];
  }
  if (blocking) {
    EXPECT_EQ(log.count_containing("schedule_by_blocking : Consider machine"), c.considered);
  }
  EXPECT_EQ(log.count_containing(method + ": Step " + id("1.0") + (c.placed == 0 ? " can start" : " cannot start")), 1);
  int placed = 0;
  for (const auto& [name, tasks] : tasks_of(acc.run_list[0])) placed += tasks;
  EXPECT_EQ(acc.taskCount(), placed);
}

INSTANTIATE_TEST_SUITE_P(
    Placements, TaskCaseTest,
    ::testing::Values(
        TaskCase{"BlockingRemainderAndOneBlockThenOneBlock", StepVars::BLOCKING_FACTOR, {10, 9}, 10, 4, 0, {0, 6, 1, 4}, 2},
        TaskCase{"BlockingNoRoomForTheRemainderGivesASmallerLastBlock", StepVars::BLOCKING_FACTOR, {9, 9}, 10, 4, 0,
                 {0, 6, 1, 4}, 3},
        TaskCase{"BlockingTooFewSlotsKeepsWhatWasPlaced", StepVars::BLOCKING_FACTOR, {3, 2}, 10, 4, -1, {0, 2}, 4},
        TaskCase{"BlockingFactorBelowOnePlacesAsFactorOne", StepVars::BLOCKING_FACTOR, {10, 9}, 3, 0, 0, {0, 2, 1, 1}, 3},
        TaskCase{"PackingMostFreeFirstTiesInWalkOrder", StepVars::BLOCKING_UNLIMITED, {8, 3, 8}, 10, 0, 0,
                 {0, 8, 2, 2}, 0},
        TaskCase{"PackingMachinesWithoutFreeSlotsNeverEnter", StepVars::BLOCKING_UNLIMITED, {0, 2, 0}, 4, 0, -1,
                 {1, 2}, 0}),
    [](const ::testing::TestParamInfo<TaskCase>& info) { return std::string(info.param.what); });

TEST_F(TaskPlacementTest, BlockingSubsequentBlocksJoinTheMachinesFirstAllocation) {
  cluster_of({"tqbs0", "tqbs1"});
  const std::vector<std::string> names = with_free_slots({9, 9});
  cmStep* s = task_step(10, StepVars::BLOCKING_FACTOR, 4);
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  ASSERT_EQ(by_blocking(s, acc), 0);
  EXPECT_EQ(log.count_containing("schedule_by_blocking: Step " + id("1.0") +
                                 " has blocking factor = 4, tasks = 10, remainder=2"),
            1);
  EXPECT_EQ(log.count_containing("schedule_by_blocking: First block assignment of 4 tasks of Step " + id("1.0") +
                                 " to machine " + names[0]),
            1);
  EXPECT_EQ(log.count_containing("schedule_by_blocking: Subsequent block assignment of 2 more tasks of Step " +
                                 id("1.0") + " to machine " + names[0]),
            1);
  EXPECT_EQ(log.count_containing("Machine " + names[0] + "[" + std::to_string(walk_order()[0]->index) +
                                 "] assigned 2 tasks, machine_total = 6, tasks remaining = 0"),
            1);
}

TEST_F(TaskPlacementTest, TooFewSlotsThroughAPassRecordTheSatisfiedTaskInstances) {
  cluster_of({"tqtf0", "tqtf1"});
  cmStep* blocked = task_step(10, StepVars::BLOCKING_FACTOR, 4, 1);
  cmStep* packed = task_step(10, StepVars::BLOCKING_UNLIMITED, 0, 2);
  // The class has initiators enough: a licence per task, 3 and 2 on the machines, is what is short.
  schedule_by({"Licences"});
  std::vector<cmMachine*> order = walk_order();
  order[0]->resource_list().append(new QmResource(string("Licences"), 3, 0));
  order[1]->resource_list().append(new QmResource(string("Licences"), 2, 0));
  for (cmStep* s : {blocked, packed}) {
    UiListCursor cursor = nullptr;
    Task* task = first_node(s)->tasks().next(cursor);
    ASSERT_NE(task, nullptr);
    task->addResourceReq(new QmResourceReq(string("Licences"), 1));
  }
  pass();
  EXPECT_EQ(failure_of(blocked),
            "Not enough satisfied task instances to start step " + id("1.0") + ", available = 2, needed = 10\n");
  EXPECT_EQ(failure_of(packed),
            "Not enough satisfied task instances to start step " + id("2.0") + ", available = 5, needed = 10\n");
  for (cmStep* s : {blocked, packed}) {
    ASSERT_NE(s->scheduleResult(), nullptr);
    EXPECT_EQ(s->scheduleResult()->globalResult(0).code, 709);
  }
}

TEST_F(TaskPlacementTest, ForAReservationTheFreeSlotsAreTheMachineTaskEntriesWithoutMachineTests) {
  cluster_of({"tqrv0", "tqrv1"});
  std::vector<cmMachine*> order = walk_order();
  reservation_tree(order);
  // No machine could take a task now: only the entries count.
  with_free_slots({0, 0});
  const std::string a = order[0]->name().chars();
  const std::string b = order[1]->name().chars();
  using Placed = std::vector<std::pair<std::string, int>>;
  int job = 1;
  for (int kind : {StepVars::BLOCKING_FACTOR, StepVars::BLOCKING_UNLIMITED}) {
    SCOPED_TRACE(kind);
    cmStep* s = task_step(6, kind, 3, job++);
    prepare(s);
    s->extras().max_machine_tasks[order[0]->index] = 3;
    s->extras().max_machine_tasks[order[1]->index] = 5;
    LogCapture log(D_NEGOTIATE | D_RESERVATION);
    Accumulator acc(s->get_maximum_nodes());
    EXPECT_EQ(place([&] {
                return kind == StepVars::BLOCKING_FACTOR ? hard_->schedule_by_blocking(s, &acc, 0, nullptr, nullptr, 1)
                                                         : hard_->schedule_by_packing(s, &acc, 0, nullptr, nullptr, 1);
              }),
              0);
    // The reservation tree's order is its own: blocking gives each machine one block of 3.
    Placed placed = tasks_of(acc.run_list[0]);
    if (kind == StepVars::BLOCKING_FACTOR) std::sort(placed.begin(), placed.end());
    const Placed expected = kind == StepVars::BLOCKING_FACTOR ? (a < b ? Placed{{a, 3}, {b, 3}} : Placed{{b, 3}, {a, 3}})
                                                              : Placed{{b, 5}, {a, 1}};
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(log.count_containing("no machine slots available"), 0);
  }
}

// --- Free task slots of a machine -------------------------------------------------------------------

class FreeSlotsTest : public TaskPlacementTest {
 protected:
  // The machine's free task slots for the step's first node, with the list (null: none).
  int free_slots(cmStep* s, cmMachine* m, UiList<Backfill>* list) {
    prepare(s);
    Machine_Allocation allocation;
    allocation.machine = m;
    return place([&] { return hard_->get_free_machine_slots(s, first_node(s), &allocation, list); });
  }
};

TEST_F(FreeSlotsTest, TheCountersLimitTheSlotsCheapestTestFirst) {
  struct Case {
    const char* what;
    int class_max, class_in_use, starters, tasks_running;
    int expected;
    const char* line;  // the refusal line's start, or ""
  };
  const Case cases[] = {
      {"class room 1 of starter room 2", 4, 3, 8, 6, 1, ""},
      {"class full", 4, 4, 8, 0, 0, "RunClass small is busy: tasks_running(real, virt)=(4, 4) max=4, no machine slots"},
      {"starters full", 4, 0, 8, 8, 0, "is busy: tasks_running(real, virt)=(8, 8) max_starters=8, no machine slots"},
      {"negative max_starters is no limit", 4, 0, -1, 6, 4, ""},
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < std::size(cases); ++i) names.push_back("tqfs" + std::to_string(i));
  cluster_of(names);
  cmStep* s = task_step(1, StepVars::BLOCKING_UNLIMITED);
  ASSERT_NE(s, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    cmMachine* m = machines_[i];
    run_class(m)->max = c.class_max;
    run_class(m)->count.amount = c.class_in_use;
    m->max_starters = c.starters;
    m->tasks_running.amount = c.tasks_running;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(free_slots(s, m, nullptr), c.expected);
    if (*c.line != '\0') {
      EXPECT_EQ(log.count_containing(c.line), 1);
    }
    EXPECT_EQ(log.count_containing("free task slots"), 0) << "no backfill list";
    run_class(m)->count.amount = 0;
    m->tasks_running.amount = 0;
  }
}

TEST_F(FreeSlotsTest, FloatingResourcesForFewerThanTheFirstNodesMinimumRefuseTheMachine) {
  cluster_of({"tqfr0"});
  cmStep* s = task_step(4, StepVars::BLOCKING_UNLIMITED);
  ASSERT_NE(s, nullptr);
  QmConfig::this_cluster->resource_list().append(new QmResource(string("Licences"), 3, 0));
  schedule_by({"Licences"});
  UiListCursor cursor = nullptr;
  Task* task = first_node(s)->tasks().next(cursor);
  ASSERT_NE(task, nullptr);
  task->addResourceReq(new QmResourceReq(string("Licences"), 1));
  LogCapture log(D_FULLDEBUG | D_RESOURCE);
  EXPECT_EQ(free_slots(s, machines_[0], nullptr), 0);
  EXPECT_EQ(log.count_containing("float_resource_slots=3"), 1);
  EXPECT_EQ(log.count_containing(std::string("CONS: Consumable resource check failed in machine ") +
                                 machines_[0]->name().chars() + " for step " + id("1.0") +
                                 " : Scheduler::get_free_machine_slots()."),
            1);
}

class WindowTasksTest : public FreeSlotsTest {
 protected:
  void SetUp() override {
    FreeSlotsTest::SetUp();
    // Machines outlive a test: each test has its own.
    static int tests_run = 0;
    const std::string name = "tqwt" + std::to_string(tests_run++);
    start("", machines({name}, initiators(16) + " big", 16) + "[class small]\n[class big]\n");
    report({name}, 16);
    ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=1:max=1:blocking=1;2 0:0:wall=600:class=small"), 2);
    step_ = held_step("1.0");
    top_dog_ = held_step("2.0");
    machine_ = machines_[0];
    machine_->free_starters_at_delay_time = 10;
    machine_->free_class_initiators_at_delay_time = 3;
    // The machine runs both classes: one domain.
    class_named("big")->domain_num = step_->class_rec->domain_num;
  }
  void TearDown() override {
    for (Backfill* record : records_) delete record;
    records_.clear();
    list_.destroy();
    FreeSlotsTest::TearDown();
  }

  // A record of the top dog with the machine reserved (for its first node) from the delay time.
  Backfill* record(int delay_time, ClassRec* class_rec, bool reserved = true) {
    Backfill* r = new Backfill(1, hard_->NumberOfBits);
    r->step = top_dog_;
    r->class_rec = class_rec;
    r->delay_time = delay_time;
    if (reserved) *r->vector_map_to_run[0] += machine_->index;
    records_.push_back(r);
    list_.insert_last(r);
    return r;
  }

  ClassRec* class_named(const char* name) {
    for (RunClassRec* r = machine_->runclasspath.first(); r != nullptr; r = machine_->runclasspath.next()) {
      if (strcmp(r->class_rec->className(), name) == 0) return r->class_rec;
    }
    return nullptr;
  }

  int slots() { return free_slots(step_, machine_, &list_); }

  cmStep* step_ = nullptr;
  cmStep* top_dog_ = nullptr;
  cmMachine* machine_ = nullptr;
  std::vector<Backfill*> records_;
  UiList<Backfill> list_;
};

TEST_F(WindowTasksTest, OnlyRecordsTheStepWouldOverlapOnAReservedMachineOfItsDomainLowerTheSlots) {
  const int now = static_cast<int>(time(nullptr));
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(slots(), 16) << "an empty list lowers nothing";
  EXPECT_EQ(log.count_containing("free task slots =  16"), 1);
  // Top dog of the step's class: 3 class initiators at delay time, 1 for the top dog.
  record(now + 60, step_->class_rec);
  EXPECT_EQ(slots(), 2);
  // Of another class: no class bound, the starters (10 - 1) stand.
  record(now + 60, class_named("big"));
  EXPECT_EQ(slots(), 9) << "the last applying record stands";
  // Starting after the step ends, on a machine not reserved, or in another domain: no change.
  record(now + 3600, step_->class_rec);
  record(now + 60, step_->class_rec, false);
  EXPECT_EQ(slots(), 9);
  ClassRec* big = class_named("big");
  const int domain = big->domain_num;
  big->domain_num = domain + 7;
  // Now both records of class big lie in another domain: the first record stands.
  EXPECT_EQ(slots(), 2);
  big->domain_num = domain;
}

TEST_F(WindowTasksTest, ANotSharedTopDogLeavesNothingBesideIt) {
  record(static_cast<int>(time(nullptr)) + 60, class_named("big"));
  top_dog_->sharing = Step::NOT_SHARED;
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(slots(), 0);
  EXPECT_EQ(log.count_containing("Top job will be running not shared; it cannot be used for secondary job"), 1);
  top_dog_->sharing = Step::SHARED;
}

TEST_F(WindowTasksTest, AWallClockLimitNearTheLargestIntEndsAtItInsteadOfWrapping) {
  step_->stepVars()->wall_clock_limit.hard = INT_MAX - 5;
  record(INT_MAX - 1, step_->class_rec);
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(slots(), 2);
  EXPECT_EQ(log.count_containing("end time is 2147483647 and later than delay time of 2147483646"), 1);
}

// --- By task geometry --------------------------------------------------------------------------------

class GeometryTest : public TaskPlacementTest {
 protected:
  // The daemon with machines of those starters (and as many initiators), then the test's text.
  void cluster_with(const std::vector<std::pair<std::string, int>>& starters, const std::string& more = "",
                    const std::string& class_text = "") {
    std::string text;
    std::vector<std::string> names;
    for (const auto& [name, count] : starters) {
      text += machines({name}, initiators(count), count);
      names.push_back(name);
    }
    start("", text + more + "[class small]\n" + class_text);
    report(names, 16);
  }

  // Job 1's step of one group per node with those tasks (a geometry text of that shape).
  cmStep* geometry_step(const std::vector<int>& groups, const std::string& more = "") {
    std::string geometry = "{";
    std::string counts;
    int task = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      geometry += "(";
      for (int t = 0; t < groups[g]; ++t) geometry += (t == 0 ? "" : ",") + std::to_string(task++);
      geometry += ")";
      counts += (g == 0 ? "" : "+") + std::to_string(groups[g]);
    }
    geometry += "}";
    EXPECT_EQ(take_in("1 0:0:wall=600:class=small:nodes=" + std::to_string(groups.size()) + ":nodetasks=" + counts +
                      ":geometry=" + geometry + more),
              1);
    return held_step("1.0");
  }

  int by_geometry(cmStep* s, Accumulator& acc) {
    prepare(s);
    return place([&] { return hard_->schedule_by_task_geometry(s, &acc, 0, nullptr, nullptr, 0); });
  }

  static std::vector<std::string> machine_names(UiList<Machine_Allocation>& list) {
    std::vector<std::string> out;
    for (const auto& [name, tasks] : tasks_of(list)) out.push_back(name);
    return out;
  }

  cmMachine* named(const std::string& short_name) {
    for (cmMachine* m : machines_) {
      if (std::string(m->name().chars()).rfind(short_name, 0) == 0) return m;
    }
    return nullptr;
  }
};

TEST_F(GeometryTest, ALowerRowMachineWaitsAsACandidateUntilTheRowsAboveAreFilled) {
  // gs0 can run 2 tasks (row 1 only), gs1 3 (row 0 on): whichever the walk takes first, gs1
  // takes row 0 and gs0 row 1, gs0 never directly while row 0 is open.
  cluster_with({{"tqgs0", 2}, {"tqgs1", 3}});
  cmStep* s = geometry_step({3, 2});
  ASSERT_NE(s, nullptr);
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  ASSERT_EQ(by_geometry(s, acc), 0);
  const std::string small = named("tqgs0")->name().chars();
  const std::string large = named("tqgs1")->name().chars();
  EXPECT_EQ(machine_names(acc.run_list[0]), std::vector<std::string>{large});
  EXPECT_EQ(machine_names(acc.run_list[1]), std::vector<std::string>{small});
  EXPECT_EQ(acc.taskCount(), 5);
  const bool small_first = walk_order()[0] == named("tqgs0");
  EXPECT_EQ(log.count_containing("Process_secondary_nodes: Step " + id("1.0") + ", master 0"), small_first ? 1 : 0);
  EXPECT_EQ(log.count_containing("Move_top_row_down: Moving one row down  - Step " + id("1.0") + " node 1"),
            small_first ? 1 : 0);
  EXPECT_EQ(log.count_containing("preference_nodes_for_tg"), 0);
}

TEST_F(GeometryTest, ARequiredMasterLeavesRowZeroToAMasterNodeExclusiveMachine) {
  cluster_with({{"tqgm0", 3}}, "[machine tqgz1]\nclass = " + initiators(3) + "\nmax_starters = 3\nmaster_node_exclusive = true\n",
               "master_node_requirement = true\n");
  report({"tqgz1"}, 16);
  // As the configuration pass marks the machines it sets up.
  named("tqgz1")->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
  cmStep* s = geometry_step({3, 1});
  ASSERT_NE(s, nullptr);
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  const int placed = by_geometry(s, acc);
  named("tqgz1")->clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
  ASSERT_EQ(placed, 0);
  const std::string worker = named("tqgm0")->name().chars();
  const std::string master = named("tqgz1")->name().chars();
  EXPECT_EQ(machine_names(acc.run_list[0]), std::vector<std::string>{master});
  EXPECT_EQ(machine_names(acc.run_list[1]), std::vector<std::string>{worker});
  EXPECT_EQ(log.count_containing("Check_all_nodes: Machine " + worker + ", step " + id("1.0") + ", top row 1"), 1);
  EXPECT_EQ(acc.master, 0);
}

TEST_F(GeometryTest, AResourceFailureTriesTheNextRowsAMachineFailureNone) {
  cluster_with({{"tqgr0", 3}, {"tqgr1", 3}});
  cmStep* s = geometry_step({3, 1});
  ASSERT_NE(s, nullptr);
  cmMachine* starved = walk_order()[0];
  cmMachine* refused = walk_order()[1];
  // The first can run 1 task now (its map says 3), the second runs an unpreemptable step.
  starved->max_starters = 1;
  refused->unpreemptable_running = 1;
  LogCapture log(D_NEGOTIATE);
  Accumulator acc(s->get_maximum_nodes());
  EXPECT_EQ(by_geometry(s, acc), -1);
  refused->unpreemptable_running = 0;
  const std::string a = starved->name().chars();
  const std::string b = refused->name().chars();
  EXPECT_EQ(log.count_containing("Check_all_nodes: Machine " + a + ", step " + id("1.0") + ", node qualified 0, seq 1"), 1);
  ASSERT_NE(acc.slots[1], nullptr) << "a candidate of row 1";
  EXPECT_EQ(acc.slots[1]->machine, starved);
  EXPECT_EQ(log.count_containing("Check_all_nodes: Machine " + b + ", step " + id("1.0") + ", node qualified 0, seq 1"), 0);
  EXPECT_EQ(acc.non_pref_list[0].count(), 0);
  EXPECT_EQ(log.count_containing("preference_nodes_for_tg"), 0);
}

TEST_F(GeometryTest, NonPreferredMachinesAreSetAsideAndServeOnlyTheirRowAndBelow) {
  cluster_with({{"tqgp0", 3}, {"tqgp1", 1}});
  cmStep* s = geometry_step({3, 1}, ":preferences=" + peer_jobs::to_hex("(Machine == \"nowhere\")"));
  ASSERT_NE(s, nullptr);
  LogCapture log(D_NEGOTIATE);
  {
    Accumulator acc(s->get_maximum_nodes());
    ASSERT_EQ(by_geometry(s, acc), 0);
    EXPECT_EQ(machine_names(acc.run_list[0]), std::vector<std::string>{named("tqgp0")->name().chars()});
    EXPECT_EQ(machine_names(acc.run_list[1]), std::vector<std::string>{named("tqgp1")->name().chars()});
    EXPECT_EQ(log.count_containing("preference_nodes_for_tg: - Step " + id("1.0") + ", nodes_to_go 2"), 1);
  }
  // A machine set aside at row 1 never serves row 0.
  Accumulator acc(s->get_maximum_nodes());
  cmMachine* m = named("tqgp0");
  Machine_Allocation* allocation = new Machine_Allocation;
  allocation->machine = m;
  acc.non_pref_list[0].insert_last(allocation);
  acc.machine_row[m->index] = 1;
  EXPECT_EQ(place([&] { return hard_->preference_nodes_for_tg(nullptr, s, &acc); }), -1);
  EXPECT_EQ(acc.run_list[0].count(), 0);
  EXPECT_EQ(machine_names(acc.run_list[1]), std::vector<std::string>{m->name().chars()});
}

// --- Future machine slots ----------------------------------------------------------------------------

class FutureSlotsTest : public TaskPlacementTest {
 protected:
  // One machine of 4 starters and 4 initiators of class small running the jobs (of 2 tasks each)
  // that end that many seconds from now, and job 9 waiting.
  void running(const std::string& name, const std::vector<int>& ends) {
    start("", machines({name}, initiators(4), 4) + "[class small]\n");
    report({name}, 4);
    std::string jobs;
    for (size_t job = 1; job <= ends.size(); ++job) {
      jobs += std::to_string(job) + " 0:3:class=small:tasks=2:machines=" + name + ";";
    }
    jobs += "9 0:0:wall=600:class=small:min=4:max=4:blocking=2";
    ASSERT_EQ(take_in(jobs), static_cast<int>(ends.size()) + 1);
    // The end times as the wall-clock limits would give them (a running step with a limit would be
    // timed by the daemon's wall-clock queue, which outlives the test's steps).
    const int now = static_cast<int>(time(nullptr));
    for (size_t job = 1; job <= ends.size(); ++job) {
      held_step(std::to_string(job) + ".0")->expected_end_time = now + ends[job - 1];
    }
    waiting_ = held_step("9.0");
  }

  // The slots found for blocks of the size, (end time, running step's end) in list order.
  std::vector<int> slot_times(Accumulator& acc, int block) {
    prepare(waiting_);
    place([&] {
      hard_->get_future_machine_slots(&acc, waiting_, first_node(waiting_), block);
      return 0;
    });
    std::vector<int> times;
    for (Slot* slot = acc.slots[0]; slot != nullptr; slot = slot->next) times.push_back(slot->time);
    return times;
  }

  int end_of(const std::string& job) {
    cmStep* s = held_step(job);
    return s != nullptr ? s->expected_end_time : -1;
  }

  cmStep* waiting_ = nullptr;
};

TEST_F(FutureSlotsTest, BlocksFitAsTheRunningStepsEndInAscendingEndTime) {
  running("tqfu0", {1200, 600});
  LogCapture log(D_NEGOTIATE | D_LOCKING);
  Accumulator acc(waiting_->get_maximum_nodes());
  // One slot there before the call counts in the last line.
  Slot* earlier = new Slot(0, machines_[0], 1);
  earlier->order_insert(&acc.slots[0]);
  acc.num_slots[0] = 1;
  EXPECT_EQ(slot_times(acc, 2), (std::vector<int>{1, end_of("2.0"), end_of("1.0")}));
  EXPECT_LT(end_of("2.0"), end_of("1.0"));
  EXPECT_EQ(log.count_containing("get_future_machine_slots: Step " + id("9.0") + " - found 3 future slots (in blocks of 2 tasks)"), 1);
  const std::string name = machines_[0]->name().chars();
  EXPECT_EQ(log.count_containing(" LOCK: Acquired lock for cm_machine for machine " + name +
                                 " in Scheduler::get_future_machine_slots"),
            1);
  // A node asking no consumable resource: only the initiators limit it.
  EXPECT_EQ(log.count_containing("float_resource_slots = 2147483647, mach_resource_slots= 2147483647,  top_dog"), 1);
  // The machine, then each running step for read.
  const std::vector<std::string> lines = log.lines();
  size_t machine_at = lines.size(), step_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (machine_at == lines.size() && lines[i].find(" LOCK: Acquired lock for cm_machine") != std::string::npos) machine_at = i;
    if (step_at == lines.size() && lines[i].find("Attempting to lock Step") != std::string::npos) step_at = i;
  }
  EXPECT_LT(machine_at, step_at);
  EXPECT_LT(step_at, lines.size());
}

TEST_F(FutureSlotsTest, EqualEndTimesKeepTheOrderFoundAndAGangRecoveryMachineGivesNone) {
  running("tqfu1", {600, 600});
  {
    Accumulator acc(waiting_->get_maximum_nodes());
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(slot_times(acc, 2), (std::vector<int>{end_of("1.0"), end_of("1.0")}));
    std::vector<std::string> order;
    for (const std::string& line : log.lines()) {
      const std::string mark = "added new slot: Machine [";
      size_t at = line.find("running step is ");
      if (line.find(mark) != std::string::npos && at != std::string::npos) order.push_back(line.substr(at + 16, line.find(',', at) - at - 16));
    }
    EXPECT_EQ(order, (std::vector<std::string>{id("1.0"), id("2.0")}));
  }
  hard_->kind = Scheduler::GANG;
  machines_[0]->recovery_initiators = 1;
  Accumulator acc(waiting_->get_maximum_nodes());
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(slot_times(acc, 2), std::vector<int>{});
  hard_->kind = Scheduler::BACKFILL;
  machines_[0]->recovery_initiators = 0;
  EXPECT_EQ(log.count_containing("found 0 future slots (in blocks of 2 tasks)"), 1);
}

// --- Inventories ---------------------------------------------------------------------------------------

// Either category asks for the inventories; the adapters and classes are D_NEGOTIATE's lines.
TEST_F(TaskPlacementTest, InventoriesListAdaptersResourcesAndClassesWithEitherCategoryOn) {
  cluster_of({"tqiv0", "tqiv1"});
  cmMachine* with = machines_[0];
  cmMachine* without = machines_[1];
  QmAdapter* plain = new QmAdapter;
  plain->set_adapterName(string("iv_en0"));
  plain->set_networkType(string("ethernet"));
  with->append_adapter(plain);
  QmAdapter* switched = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  switched->set_adapterName(string("iv_sn0"));
  switched->set_networkType(string("switch"));
  switched->set_windowCount(16);
  with->append_adapter(switched);
  auto inventory = [&](DebugMask flags) {
    LogCapture log(flags);
    for (cmMachine* m : {with, without}) {
      MachineLockGuard lock(m, "test");
      Scheduler::printResourceInventoryForMachine(m);
    }
    Scheduler::printResourceInventoryForCluster();
    return log.lines();
  };
  auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const std::string& line : lines) n += line.find(part) != std::string::npos;
    return n;
  };
  // The mark names the resources the cluster does not schedule by; the names match ignoring case.
  with->resource_list().append(new QmResource(string("ConsumableMemory"), 512, 0));
  with->resource_list().append(new QmResource(string("Scratch"), 8, 0));
  schedule_by({"consumablememory"});
  const std::vector<std::string> on = inventory(D_FULLDEBUG | D_NEGOTIATE);
  EXPECT_EQ(count(on, "CONS| \tConsumableMemory:  avail=512, total=512  \n"), 1);
  EXPECT_EQ(count(on, "CONS| \tScratch:  avail=8, total=8 (NOT scheduling by)\n"), 1);
  EXPECT_EQ(count(on, "adapter list size is "), 1);
  EXPECT_EQ(count(on, "adapter_name iv_en0, type ethernet, use count=0, x=0, isCurrent=1\n"), 1);
  EXPECT_EQ(count(on, "adapter_name iv_sn0, type switch, use count=0, x=0, isCurrent=1, windows = 16, memory = 0.\n"), 1);
  for (cmMachine* m : {with, without}) {
    EXPECT_EQ(count(on, std::string("CONS| Consumable Resource inventory for machine ") + m->name().chars() + ": "), 1);
  }
  EXPECT_EQ(count(on, "Resource inventory: \n"), 1);
  EXPECT_EQ(count(on, "\t\tClass (small):  # of node(s) "), 1);
  EXPECT_EQ(inventory(D_NEGOTIATE), on);
  const std::vector<std::string> full = inventory(D_FULLDEBUG);
  EXPECT_EQ(count(full, "CONS| \tConsumableMemory:  avail=512, total=512  \n"), 1);
  EXPECT_EQ(count(full, "CONS| Consumable Resource inventory for cluster:"), 1);
  EXPECT_EQ(count(full, "adapter_name "), 0);
  EXPECT_EQ(count(full, "Resource inventory: \n"), 0);
  EXPECT_TRUE(inventory(D_ALWAYS).empty());
}
