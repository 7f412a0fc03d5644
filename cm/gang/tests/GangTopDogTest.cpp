// The gang pass's top dog that cannot start now, on the gang fixture with the real placements by
// nodes and by blocking: what it reserves in the backfill record (delay start time, the machines
// of each node requirement, what they have free then), and when it reserves nothing.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "GangFixture.h"
#include "WindowPoolAdapter.h"
#include "qm/AdapterReq.h"
#include "qm/Cluster.h"
#include "SchedStructs.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

class GangTopDogTest : public GangTest {
 protected:
  void TearDown() override {
    for (cmMachine* m : busy_) m->tasks_running.amount = 0;
    busy_.clear();
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    GangTest::TearDown();
  }
  // A machine of the class small on the server list.
  cmMachine* served(const std::string& name, int cpus = 4) {
    cmMachine* m = gang_machine(name, cpus, 2, {"small"});
    on_serverpath(m);
    return m;
  }
  // Every starter of the machine in use by a step of its own that ends at the time.
  void busy_until(cmMachine* m, int end) {
    cmStep* running = running_step(++numbers_, {m}, 0, m->cpus());
    running->expected_end_time = end;
    m->tasks_running.amount = m->max_starters;
    busy_.push_back(m);
  }
  // A waiting step of the class small, blocked by kind and factor, with one node requirement of
  // instances (a blocked step: tasks) per entry, eligible on that entry's machines.
  cmStep* waiting(std::vector<std::pair<int, std::vector<cmMachine*>>> requirements,
                  int kind = StepVars::BLOCKING_UNSPECIFIED, int factor = 0) {
    cmStep* step = make_step(++numbers_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named("small");
    step->stepVars()->blocking_kind = kind;
    step->stepVars()->blocking_factor = factor;
    for (const auto& [instances, eligible] : requirements) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = 1;
      node->addTask(task);
      node->min_instances = node->max_instances = instances;
      step->addNode(node);
      BitVector* vector = new BitVector(gang_->NumberOfBits, 0);
      for (cmMachine* m : eligible) *vector += m->index;
      step->vector_map.insert(vector);
    }
    return step;
  }
  // The backfill record the gang pass prepares for the step.
  std::unique_ptr<Backfill> record_for(cmStep* step) {
    auto record = std::make_unique<Backfill>(step->nodes().count(), gang_->NumberOfBits);
    record->step = step;
    record->class_rec = step->class_rec;
    return record;
  }
  // schedule_top_dog as the gang pass calls it (server list and set path held).
  int top_dog(cmStep* step, Backfill* record) {
    UiList<Backfill> list;
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_top_dog(step, record, list);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    return rc;
  }
  // The machines whose bit node n of the record's map holds, by name.
  static std::vector<std::string> reserved_for(Backfill& record, int n, const std::vector<cmMachine*>& among) {
    std::vector<std::string> found;
    for (cmMachine* m : among) {
      if (record.vector_map_to_run[n]->test(m->index)) found.push_back(m->name().chars());
    }
    return found;
  }
  static std::string delay_line_of(cmMachine* m) {
    return std::string("Machine ") + m->name().chars() + " resource at delay start time:";
  }

  std::vector<cmStep*> steps_;
  std::vector<cmMachine*> busy_;
  int numbers_ = 1300;
};

// A step by nodes that does not fit now reserves the machines that free up first: the record's
// delay start time is the last slot taken, only those machines' bits are set, and each reserved
// machine (placed now or taken from the slots) is told what it has free then, once.
TEST_F(GangTopDogTest, AStepByNodesReservesTheMachinesThatFreeUpFirst) {
  cmMachine* late = served("tdl");
  cmMachine* early = served("tde");
  cmMachine* idle = served("tdi");
  busy_until(late, 2000);
  busy_until(early, 1000);
  const std::vector<cmMachine*> all = {late, early, idle};
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    int instances;
    std::vector<cmMachine*> eligible;
    int delay;
    Names reserved_bits;   // of the record's node 0 map
    Names told;            // the machines given to resource_at_delay_time
    const char* delay_line;
  } rows[] = {
      {"one machine needed", 1, {late, early}, 1000, {"tde"}, {"tde"}, "additional nodes req'd 1, available nodes 0"},
      {"two machines needed", 2, {late, early}, 2000, {"tdl", "tde"}, {"tdl", "tde"},
       "additional nodes req'd 2, available nodes 0"},
      // The idle machine is placed now and counts; the busy ones are reserved for the rest.
      {"one placed now, two reserved", 3, {late, early, idle}, 2000, {"tdl", "tde", "tdi"}, {"tdl", "tde", "tdi"},
       "additional nodes req'd 2, available nodes 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = waiting({{r.instances, r.eligible}});
    auto record = record_for(step);
    record->mpl = 7;
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(top_dog(step, record.get()), -1);
    const std::string id = step->id().chars();
    EXPECT_EQ(step->top_dog, 1);
    EXPECT_EQ(log.count_containing("Step " + id + " can't start. Reserve nodes"), 1);
    EXPECT_EQ(log.count_containing("Step " + id + " min nodes is " + std::to_string(r.instances) + ", busy slots # is 2"),
              1);
    EXPECT_EQ(log.count_containing("Gang::schedule_top_dog: attempt to reserve machines for step " + id +
                                   " with scheduling rc=-2"),
              1);
    EXPECT_EQ(record->delay_time, r.delay);
    EXPECT_EQ(record->mpl, -1) << "the placement's result was not -1";
    EXPECT_EQ(log.count_containing("Gang::schedule_top_dog: check if need to reserve machines for step " + id +
                                   " by mpl -1"),
              1);
    EXPECT_EQ(log.count_containing("Gang::reserving_nodes_mpl"), 0);
    EXPECT_EQ(log.count_containing("Step " + id + " delay start time is " + std::to_string(r.delay) + "; " +
                                   r.delay_line),
              1);
    EXPECT_EQ(reserved_for(*record, 0, all), r.reserved_bits);
    Names told;
    for (cmMachine* m : all) {
      const int times = log.count_containing(delay_line_of(m));
      EXPECT_LE(times, 1) << m->name().chars();
      if (times > 0) told.push_back(m->name().chars());
    }
    EXPECT_EQ(told, r.told);
  }
}

// Nothing is reserved (answer 1, the record's delay time untouched) for a step that may not
// reserve, for one whose node requirement cannot be met by its placed machines and slots (even
// when an earlier requirement could), and when the placement found too few eligible machines.
TEST_F(GangTopDogTest, NoReservationIsMadeWhenTheStepMayNotOrCannotReserve) {
  cmMachine* late = served("tnl");
  cmMachine* early = served("tne");
  cmMachine* off = gang_machine("tno", 4, 2, {"small"});  // eligible, but not on the server list
  busy_until(late, 2000);
  busy_until(early, 1000);
  struct Row {
    const char* what;
    std::vector<std::pair<int, std::vector<cmMachine*>>> requirements;
    unsigned int flags;
    bool reserve_lines;  // "can't start. Reserve nodes" and the per-node lines
    int min_lines;
  } rows[] = {
      {"reservations forbidden", {{2, {late, early}}}, 0x10000, true, 1},
      {"more machines than slots and placed ones", {{3, {late, early, off}}}, 0, true, 1},
      {"the second requirement cannot be met", {{1, {late, early}}, {2, {early, off}}}, 0, true, 2},
      {"too few eligible machines", {{3, {late, early}}}, 0, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = waiting(r.requirements);
    step->flags |= r.flags;
    auto record = record_for(step);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(top_dog(step, record.get()), 1);
    const std::string id = step->id().chars();
    EXPECT_EQ(log.count_containing("Step " + id + " can't start. Reserve nodes"), r.reserve_lines ? 1 : 0);
    EXPECT_EQ(log.count_containing("Step " + id + " min nodes is "), r.min_lines);
    EXPECT_EQ(log.count_containing("attempt to reserve machines for step " + id), 0);
    EXPECT_EQ(log.count_containing("resource at delay start time"), 0);
    EXPECT_EQ(record->delay_time, 0);
  }
}

// A machine reserved for the first node requirement is taken out of the later requirements' slot
// lists: the second requirement gets the machine that frees up next.
TEST_F(GangTopDogTest, AMachineReservedForOneRequirementIsNotReservedForALaterOne) {
  cmMachine* late = served("tsl");
  cmMachine* early = served("tse");
  busy_until(late, 2000);
  busy_until(early, 1000);
  cmStep* step = waiting({{1, {late, early}}, {1, {late, early}}});
  auto record = record_for(step);
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  EXPECT_EQ(top_dog(step, record.get()), -1);
  EXPECT_EQ(reserved_for(*record, 0, {late, early}), std::vector<std::string>{"tse"});
  EXPECT_EQ(reserved_for(*record, 1, {late, early}), std::vector<std::string>{"tsl"});
  EXPECT_EQ(record->delay_time, 2000);
  EXPECT_EQ(log.count_containing("Going to to delete slots of subsequent nodes; current node # is 0, nodes needed is 1, "
                                 "node stmt processed is 1"),
            1);
  EXPECT_EQ(log.count_containing(delay_line_of(late)), 1);
  EXPECT_EQ(log.count_containing(delay_line_of(early)), 1);
}

// With a task geometry the node statements are reserved in the geometry's node order: statement 0
// is node 1 here, so node 1 takes the machine that frees first and node 0 the next one.
TEST_F(GangTopDogTest, ATaskGeometryReservesItsNodesInItsOrder) {
  cmMachine* late = served("tgl");
  cmMachine* early = served("tge");
  busy_until(late, 2000);
  busy_until(early, 1000);
  cmStep* step = waiting({{1, {late, early}}, {1, {late, early}}});
  step->task_geometry = string("{(1) (0)}");
  step->extras().node_order.clear();
  step->extras().node_order.insert(1);
  step->extras().node_order.insert(0);
  auto record = record_for(step);
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  EXPECT_EQ(top_dog(step, record.get()), -1);
  EXPECT_EQ(reserved_for(*record, 1, {late, early}), std::vector<std::string>{"tge"});
  EXPECT_EQ(reserved_for(*record, 0, {late, early}), std::vector<std::string>{"tgl"});
  EXPECT_EQ(record->delay_time, 2000);
  EXPECT_EQ(log.count_containing("Going to to delete slots of subsequent nodes; current node # is 1, nodes needed is 1, "
                                 "node stmt processed is 0"),
            1);
}

// A reservation given up at a later node requirement (reserving_nodes finds no slot list for it)
// answers 1 and leaves what the earlier requirements wrote in the record: the caller reuses the
// record for its next candidate and overwrites it.
TEST_F(GangTopDogTest, AReservationGivenUpLaterKeepsWhatEarlierRequirementsWrote) {
  cmMachine* busy = served("tkb");
  cmMachine* idle = served("tki");
  busy_until(busy, 1000);
  cmStep* step = waiting({{1, {busy}}, {1, {idle}}});
  auto record = record_for(step);
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  EXPECT_EQ(top_dog(step, record.get()), 1);
  EXPECT_EQ(log.count_containing("attempt to reserve machines for step " + std::string(step->id().chars())), 1);
  EXPECT_EQ(record->delay_time, 1000);
  EXPECT_EQ(reserved_for(*record, 0, {busy, idle}), std::vector<std::string>{"tkb"});
  EXPECT_EQ(log.count_containing("resource at delay start time"), 0);
}

// The record's MPL after a placement that was refused for now (-1) is the best attempt's: at 0 or
// 1 the steps holding that slice of a reserved machine past the delay start time push it back to
// their end; at 2 (no slice found) no such look is made. The set searches slice 0 only (or 0 and
// 1): the busy machines hold every CPU of slice 0 until their end.
TEST_F(GangTopDogTest, TheRecordsMplIsTheBestAttemptsAndItsSliceCanPushTheDelayBack) {
  struct Row {
    const char* what;
    int max_mpl;
    bool second_slice_full;  // slice 1 of the busy machines held too, and slice 0 of the free one
    int holder_end;          // a step holding one CPU of the free machine's slice 0 until then (0: none)
    int rc, mpl, delay;
    bool mpl_look;
  } rows[] = {
      {"slice 0, nothing else on the reserved machines", 1, false, 0, -1, 0, 200, true},
      {"slice 0, a holder that ends earlier", 1, false, 100, -1, 0, 200, true},
      {"slice 0, a holder that ends later", 1, false, 900, -1, 0, 900, true},
      // Only slice 1 holds a free CPU, on one machine: the attempt keeps MPL id 2 and gathers no
      // slots, so reserving_nodes finds no slot to take and nothing is reserved.
      {"no slice found", 2, true, 0, 1, 2, 0, false},
  };
  int serial = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (Gdisjset* set : sets()) {
      central->Gdisjsetpath.do_dequeue(set);
      delete set;
    }
    const std::string prefix = "tm" + std::to_string(++serial);
    cmMachine* free_one = served(prefix + "a");
    cmMachine* late = served(prefix + "b");
    cmMachine* early = served(prefix + "c");
    running_step(++numbers_, {late}, 0, 4)->expected_end_time = 500;
    running_step(++numbers_, {early}, 0, 4)->expected_end_time = 200;
    if (r.second_slice_full) {
      running_step(++numbers_, {late}, 1, 4)->expected_end_time = 500;
      running_step(++numbers_, {early}, 1, 4)->expected_end_time = 200;
      running_step(++numbers_, {free_one}, 0, 4)->expected_end_time = 300;
    }
    if (r.holder_end > 0) running_step(++numbers_, {free_one}, 0, 1, 3)->expected_end_time = r.holder_end;
    Gdisjset* set = new_set({free_one, late, early}, class_named("small")->domain_num);
    set->set_max_mpl_cnt = r.max_mpl;
    set->set_cur_mpl_cnt = r.max_mpl - 1;
    set->set_avail_mpl = 0;
    set->set_cpus = 12;
    set->set_nodes = 3;
    enter(set);
    cmStep* step = waiting({{2, {free_one, late, early}}});
    auto record = record_for(step);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(top_dog(step, record.get()), r.rc);
    const std::string id = step->id().chars();
    EXPECT_EQ(log.count_containing("Gang::schedule_top_dog: attempt to reserve machines for step " + id +
                                   " with scheduling rc=-1"),
              1);
    EXPECT_EQ(record->mpl, r.mpl);
    EXPECT_EQ(record->delay_time, r.delay);
    EXPECT_EQ(log.count_containing("Gang::schedule_top_dog: check if need to reserve machines for step " + id +
                                   " by mpl " + std::to_string(r.mpl)),
              r.rc == -1 ? 1 : 0);
    // The reserved machines: the one placed now and the first slot's (the earlier end).
    std::vector<std::string> looked;
    for (cmMachine* m : {free_one, late, early}) {
      if (log.count_containing(std::string("Gang::reserving_nodes_mpl: look at machine ") + m->name().chars() +
                               " at mpl=0") > 0) {
        looked.push_back(m->name().chars());
      }
    }
    const std::vector<std::string> reserved = {prefix + "a", prefix + "c"};
    EXPECT_EQ(looked, r.mpl_look ? reserved : std::vector<std::string>());
  }
}

// A blocked step's reservation: the future slots come in blocks of the factor, a node
// requirement is met when its assigned tasks plus the blocks of its slots reach its tasks, and
// those sums are formed in 64 bits (a factor of 2^30 over three slots does not wrap).
TEST_F(GangTopDogTest, ABlockedStepReservesBlocksOfSlots) {
  struct Row {
    const char* what;
    int tasks, factor, machines;
    int starters;  // of each machine (and the class's initiators there)
    int in_use;    // starters in use now, 4 of them until 1000
    int slots;     // future slots of blocks
    int told;      // reserved machines given to resource_at_delay_time (the first ones)
    int rc;
    const char* lines[2];
  } rows[] = {
      {"one block of 4 needed, one slot", 4, 4, 1, 8, 4, 1, 1, -1,
       {"Workers needed: 1 (1 blocks of 4 slots)", "additional blocks req'd 1, available task slots 0"}},
      {"ten tasks, one slot of 4", 10, 4, 1, 8, 4, 1, 0, 1,
       {"Cannot reserve nodes, assigned tasks = 0, future block slots = 1, blocking_factor = 4, total tasks = 10",
        nullptr}},
      // The first machine takes the remainder block of 10 tasks now; each of the others frees
      // room for one block when its step ends.
      {"a factor of 2^30 over three slots", 10, 1 << 30, 4, (1 << 30) + 4, 8, 3, 1, -1,
       {"Workers needed: 0 (0 blocks of 1073741824 slots)", "additional blocks req'd 0, available task slots 0"}},
  };
  int serial = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<cmMachine*> ms;
    for (int i = 0; i < r.machines; ++i) {
      cmMachine* m = served("tb" + std::to_string(++serial), 8);
      m->max_starters = r.starters;
      m->get_runclass(class_named("small"))->max = r.starters;
      // A step of 4 tasks runs on it until 1000.
      cmStep* running = running_step(++numbers_, {m}, -1, 0);
      running->expected_end_time = 1000;
      UiListCursor n = nullptr;
      UiListCursor t = nullptr;
      running->nodes().next(n)->tasks().next(t)->num_tasks = 4;
      m->tasks_running.amount = r.in_use;
      m->get_runclass(class_named("small"))->count.amount = 4;
      busy_.push_back(m);
      ms.push_back(m);
    }
    cmStep* step = waiting({{r.tasks, ms}}, StepVars::BLOCKING_FACTOR, r.factor);
    auto record = record_for(step);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(top_dog(step, record.get()), r.rc);
    const std::string id = step->id().chars();
    EXPECT_EQ(log.count_containing("Step " + id + " min nodes is " + std::to_string(r.tasks) + ", busy slots # is " +
                                   std::to_string(r.slots)),
              1);
    for (const char* line : r.lines) {
      if (line != nullptr) {
        EXPECT_EQ(log.count_containing(line), 1) << line;
      }
    }
    EXPECT_EQ(log.count_containing("Cannot reserve nodes"), r.rc == 1 ? 1 : 0);
    for (size_t i = 0; i < ms.size(); ++i) {
      cmMachine* m = ms[i];
      EXPECT_EQ(log.count_containing(delay_line_of(m)), static_cast<int>(i) < r.told ? 1 : 0) << m->name().chars();
      m->get_runclass(class_named("small"))->count.amount = 0;
      m->top_dog_inits_at_delay_time = 0;
    }
  }
}

}  // namespace

namespace {

// A step that needs a switch fabric.
class FabricStep : public cmStep {
 public:
  bool requiresFabric() const override { return true; }
};

// A switch adapter that serves only on one fabric.
class OneFabricAdapter : public WindowPoolAdapter {
 public:
  OneFabricAdapter(int windows, unsigned long long on) : WindowPoolAdapter(windows), on_(on) {}
  int canService(Node& node, UiList<AdapterReq>& requirements, _can_service_when when, QmError** error,
                 int flags) override {
    if (fabric() == on_) return WindowPoolAdapter::canService(node, requirements, when, error, flags);
    if (error != nullptr) *error = nullptr;
    return 0;
  }

 private:
  unsigned long long on_;
};

class GangTopDogBlockedTest : public GangTopDogTest {
 protected:
  void TearDown() override {
    QmConfig::this_cluster->switch_fabrics().clear();
    GangTopDogTest::TearDown();
  }
};

// A blocked step's attempts on two fabrics find one candidate each (x on fabric 100, y on 101),
// with equal task counts: the attempt of the higher index (fabric 101) is the best whatever the
// order they were tried in. Its machine keeps its blocked-task count; the other attempt's machine
// is cleared, each under its lock; a machine no attempt named is left alone.
TEST_F(GangTopDogBlockedTest, TheBestOfEqualAttemptsIsTheLaterOneAndOnlyItsMachinesKeepTheirCounts) {
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  fabrics.insert(100ULL);
  fabrics.insert(101ULL);
  for (unsigned long long count : {0ULL, 1ULL}) {  // tried 101 then 100, and 100 then 101
    SCOPED_TRACE(count);
    const std::string tag = std::to_string(count);
    cmMachine* x = served("tfx" + tag);
    cmMachine* y = served("tfy" + tag);
    cmMachine* other = served("tfz" + tag);
    for (auto [m, on] : {std::pair{x, 100ULL}, std::pair{y, 101ULL}}) {
      auto* adapter = new OneFabricAdapter(4, on);
      adapter->set_adapterName(string("sw0"));
      m->append_adapter(adapter);
    }
    other->top_dog_inits_at_delay_time = 7;
    FabricStep* step = new FabricStep;
    step->setNumber(++numbers_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named("small");
    step->stepVars()->blocking_kind = StepVars::BLOCKING_FACTOR;
    step->stepVars()->blocking_factor = 2;
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    node->min_instances = node->max_instances = 10;
    step->addNode(node);
    step->addAdapterReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0));
    BitVector* vector = new BitVector(gang_->NumberOfBits, 0);
    *vector += x->index;
    *vector += y->index;
    step->vector_map.insert(vector);
    gang_->schedule_count = count;
    auto record = record_for(step);
    LogCapture log(D_NEGOTIATE | D_LOCKING);
    EXPECT_EQ(top_dog(step, record.get()), 1);
    std::vector<std::string> tried;
    for (const std::string& line : log.lines()) {
      if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line.substr(25, 3));
    }
    const std::vector<std::string> order =
        count == 0 ? std::vector<std::string>{"101", "100"} : std::vector<std::string>{"100", "101"};
    EXPECT_EQ(tried, order);
    EXPECT_EQ(log.count_containing("Machine " + std::string(x->name().chars()) + " with max_tasks = 4 can be used."), 1);
    EXPECT_EQ(log.count_containing("Machine " + std::string(y->name().chars()) + " with max_tasks = 4 can be used."), 1);
    EXPECT_EQ(y->top_dog_inits_at_delay_time, 1) << "the best attempt's allocation";
    EXPECT_EQ(x->top_dog_inits_at_delay_time, 0) << "no count of the other attempt survives";
    EXPECT_EQ(other->top_dog_inits_at_delay_time, 7);
    const std::string lock = " LOCK: Acquired lock for cm_machine for machine ";
    const std::string where = " in Gang::schedule_top_dog";
    EXPECT_EQ(log.count_containing(lock + x->name().chars() + where), 1);
    EXPECT_EQ(log.count_containing(lock + y->name().chars() + where), 2);
    EXPECT_EQ(log.count_containing(" LOCK: Released lock for cm_machine for machine " + std::string(y->name().chars()) +
                                   where),
              2);
    EXPECT_EQ(log.count_containing(lock + other->name().chars() + where), 0);
    EXPECT_EQ(log.count_containing("Cannot reserve nodes, assigned tasks = 0, future block slots = 0, blocking_factor = 2, "
                                   "total tasks = 10"),
              1);
  }
}

}  // namespace
