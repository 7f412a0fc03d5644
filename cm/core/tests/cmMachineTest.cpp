// cmMachine: construction and index, cmInit, MACHPRIO with the adjusted load average, the
// availability predicates, the orderings, the step trees and the flag word.
#include <climits>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "Scheduler.h"
#include "qm/DebugFlags.h"

namespace {

// A scheduler that records the machines handed to it.
class RecordingScheduler : public Scheduler {
 public:
  RecordingScheduler() : Scheduler(GANG) {}
  void do_dispatching() override {}
  // Keeps the index and a copy of the name in call order, so a test can check afterwards which
  // machines arrived and in what sequence.
  void addMachine(int index, cmMachine& machine) override {
    indexes.push_back(index);
    names.push_back(machine.name().chars());
  }
  std::vector<int> indexes;
  std::vector<std::string> names;
};

TEST_F(MachineTest, NewMachineStartsDownAndTakesTheNextIndex) {
  // The capture opens before the first constructor runs, as the lock lines checked at the end are
  // written during construction.
  LogCapture log(D_LOCKING);
  cmMachine* first = machine("m-first");
  cmMachine* second = machine("m-second");
  for (cmMachine* m : {first, second}) {
    EXPECT_EQ(m->machine_flags.load(), 0x100u);
    EXPECT_EQ(m->schedd_state(), 7);
    EXPECT_STREQ(m->startd_state().chars(), "Down");
    EXPECT_EQ(m->max_smp_tasks, -2);
    EXPECT_EQ(m->_next_reservation_setup_begin_time, INT_MAX);
    EXPECT_EQ(m->check_server_avail(), 0);
    EXPECT_EQ(central->machines_by_index[m->index], m);
  }
  // The indexes are consecutive only because nothing else makes a machine between the two calls.
  // The count is one past the newest index: if second sits at 5, machine_count is 6.
  EXPECT_EQ(second->index, first->index + 1);
  EXPECT_EQ(central->machine_count, second->index + 1);
  EXPECT_GE(log.count_containing(" LOCK: Update MachineNumber lock requested for cmMachine constructor"), 2);
  EXPECT_GE(log.count_containing(" LOCK: MachineNumber lock was released for cmMachine constructor"), 2);
}

TEST_F(MachineTest, LibraryMakesCentralManagerMachines) {
  Machine* found = Machine::get_machine("nodeA");
  ASSERT_NE(found, nullptr);
  // get_machine hands back the base type, so the cast is what proves that the library built the
  // central manager's own class.
  cmMachine* m = dynamic_cast<cmMachine*>(found);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(central->machines_by_index[m->index], m);
  // Gives back the reference obtained from get_machine. It comes last because m points to the same
  // object.
  found->rel_ref("test");
}

TEST_F(MachineTest, GoneMachineLeavesTheIndex) {
  cmMachine* m = new cmMachine();
  // The index is saved first, since m may not be read once it is deleted.
  int index = m->index;
  ASSERT_EQ(central->machines_by_index[index], m);
  delete m;
  EXPECT_EQ(central->machines_by_index[index], nullptr);
}

TEST_F(MachineTest, InitCopiesConsumableCpusAndHandsTheMachineToTheScheduler) {
  ASSERT_TRUE(install("", "[machine withcpus]\nresources = ConsumableCpus(6) Memory(100)\n"));
  RecordingScheduler scheduler;
  // The scheduler is a local object, so the pointer to it is taken out again right after the two
  // cmInit calls and does not outlive it.
  central->scheduler = &scheduler;
  LogCapture log(D_FULLDEBUG);
  cmMachine* with = machine("withcpus");
  cmMachine* without = machine("plain");
  with->cmInit(with->name());
  without->cmInit(without->name());
  central->scheduler = nullptr;
  EXPECT_EQ(with->consumable_cpus_initial, 6);
  EXPECT_EQ(without->consumable_cpus_initial, 0);
  // The order is that of the cmInit calls, not of the names: withcpus comes before plain.
  EXPECT_EQ(scheduler.indexes, (std::vector<int>{with->index, without->index}));
  EXPECT_EQ(scheduler.names, (std::vector<std::string>{"withcpus", "plain"}));
  // The comma after the index keeps the match exact: text for index 1 does not also match the line
  // of index 10, so one hit is expected though both machines were initialised.
  std::string expected = "Machine Number index is " + std::to_string(with->index) + ", adapter list size is 0";
  EXPECT_EQ(log.count_containing(expected), 1);
}

TEST_F(MachineTest, MachprioUsesTheAdjustedLoadAverage) {
  // The expression negates the load, so a busier machine gets a lower priority. With a load of 1.0
  // and an increment of 0.5, the first adjust_loadavg(2) gives 1.0 + 2 * 0.5 = 2.0 and so -2. The
  // second adds another 1.0 and gives -3.
  ASSERT_TRUE(install("MACHPRIO = 0 - (LoadAvg)\n", ""));
  central->loadavg_increment = 0.5;
  cmMachine* m = machine("loaded");
  m->set_load_average(1.0);
  LogCapture log(D_ALWAYS);
  m->adjust_loadavg(2);
  EXPECT_FLOAT_EQ(m->machprio, -2.0f);
  m->adjust_loadavg(2);
  EXPECT_FLOAT_EQ(m->machprio, -3.0f);
  EXPECT_FLOAT_EQ(m->new_machprio, -3.0f);
  // The adjustment is kept apart from the reported load, which must still read 1.0 after both
  // calls.
  EXPECT_DOUBLE_EQ(m->load_average(), 1.0);
  EXPECT_EQ(m->loadavg_adjustments, 2);
  EXPECT_EQ(log.count_containing("MACHPRIO for machine loaded is -2.000000"), 1);
  EXPECT_EQ(log.count_containing("MACHPRIO for machine loaded is -3.000000"), 1);
}

TEST_F(MachineTest, UnevaluableMachprioSortsLast) {
  ASSERT_TRUE(install("MACHPRIO = NoSuchAttribute + 1\n", ""));
  cmMachine* m = machine("odd");
  LogCapture log(D_ALWAYS);
  m->adjust_loadavg(1);
  // An expression that can't be evaluated yields this fixed, very low number instead of keeping an
  // earlier priority. The orderings test below checks that it sorts behind an ordinary negative
  // value such as -5.
  EXPECT_FLOAT_EQ(m->machprio, -1000000000.0f);
  EXPECT_EQ(log.count_containing("Cannot evaluate \"MACHPRIO\" for machine odd"), 1);
}

TEST_F(MachineTest, Orderings) {
  cmMachine* a = machine("alpha");
  // Creation order and names both matter here: alpha wins a tie by name, and beta, made second,
  // has the larger index that the last three checks use.
  cmMachine* b = machine("beta");
  struct Case {
    const char* what;
    int (*compare)(void*, void*);
    float prio_a, prio_b;
    int reserved_a, reserved_b, res_a, res_b, end_a, end_b;
    int expected;
  };
  // A result of -1 puts the first argument ahead. The RESmachine_prio_compare rows keep MACHPRIO
  // at 0 against 9, so alpha can win only through an earlier key: reservation beats even a rating
  // of 0 against 4, then rating, then end time, and only a full tie reaches MACHPRIO.
  const Case cases[] = {
      {"higher MACHPRIO first", cmMachine::machine_prio_compare, 5, 1, 0, 0, 0, 0, 0, 0, -1},
      {"lower MACHPRIO later", cmMachine::machine_prio_compare, 1, 5, 0, 0, 0, 0, 0, 0, 1},
      {"equal MACHPRIO by name", cmMachine::machine_prio_compare, 2, 2, 0, 0, 0, 0, 0, 0, -1},
      {"unusable MACHPRIO last", cmMachine::machine_prio_compare, -1000000000.0f, -5, 0, 0, 0, 0, 0, 0, 1},
      {"already reserved first", cmMachine::RESmachine_prio_compare, 0, 9, 1, 0, 0, 4, 0, 0, -1},
      {"better rating first", cmMachine::RESmachine_prio_compare, 0, 9, 0, 0, 4, 2, 0, 0, -1},
      {"earlier end first", cmMachine::RESmachine_prio_compare, 0, 9, 0, 0, 4, 4, 200, 100, 1},
      {"then by MACHPRIO", cmMachine::RESmachine_prio_compare, 0, 9, 0, 0, 4, 4, 100, 100, 1},
  };
  for (const Case& c : cases) {
    // Each row sets all four sort keys on both machines, so nothing carries over from the row
    // before.
    a->machprio = c.prio_a;
    b->machprio = c.prio_b;
    a->already_reserved = c.reserved_a;
    b->already_reserved = c.reserved_b;
    a->RESprio = c.res_a;
    b->RESprio = c.res_b;
    a->latest_end_time = c.end_a;
    b->latest_end_time = c.end_b;
    EXPECT_EQ(c.compare(a, b), c.expected) << c.what;
    // Swapping the arguments must flip the sign, or a sort using the function could give an
    // inconsistent order.
    EXPECT_EQ(c.compare(b, a), -c.expected) << c.what;
  }
  // By index, larger first.
  EXPECT_EQ(cmMachine::machine_index_compare(b, a), -1);
  EXPECT_EQ(cmMachine::machine_index_compare(a, b), 1);
  EXPECT_EQ(cmMachine::machine_index_compare(a, a), 0);
}

TEST_F(MachineTest, StateAvailability) {
  cmMachine* m = machine("states");
  const std::pair<const char*, int> cases[] = {{"Idle", 1},  {"Running", 1}, {"Busy", 1},
                                               {"Drain", 0}, {"Down", 0},    {"Suspend", 0}};
  for (const auto& [state, expected] : cases) {
    m->set_startd_state(string(state));
    EXPECT_EQ(m->check_state_avail(), expected) << state;
  }
}

TEST_F(MachineTest, ServerAvailabilityFollowsStart) {
  ASSERT_TRUE(install("", "[machine yes]\nSTART = LoadAvg < 2\n[machine no]\nSTART = LoadAvg > 2\n"
                          "[machine broken]\nSTART = NoSuchAttribute\n"));
  struct Case {
    const char* machine;
    int max_starters;
    bool unchecked;
    int expected;
    const char* line;
  };
  const Case cases[] = {
      {"yes", 2, false, 1, "bool_t cmMachine::check_server_avail(): yes START expression evaluates to TRUE"},
      {"no", 2, false, 0, "bool_t cmMachine::check_server_avail(): no START expression evaluates to FALSE"},
      {"broken", 2, false, 0, "Machine broken - start expression cannot be evaluated"},
      {"yes", 0, false, 0, nullptr},
      {"yes", 2, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    cmMachine* m = machine(c.machine);
    // With zero starters the machine is unavailable even though its START expression is true.
    m->max_starters = c.max_starters;
    // The unchecked row leaves this flag alone and expects 0, although its START and starter limit
    // equal those of the first row.
    if (!c.unchecked) m->clear_flag(cmMachine::INITIATORS_UNCHECKED);
    LogCapture log(D_MACHINE | D_ALWAYS);
    EXPECT_EQ(m->check_server_avail(), c.expected) << c.machine;
    // A null line means that the row makes no claim about the log, not that the log must be
    // silent.
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
    }
  }
}

TEST_F(MachineTest, PendingAndRunningSteps) {
  cmMachine* first = machine("first");
  cmMachine* other = machine("other");
  cmStep* step = step_on(1, {first, other});
  LogCapture log(D_LOCKING);
  EXPECT_EQ(first->enqueue_pending(step), 1);
  EXPECT_EQ(first->pending_steppath.count(), 1);
  EXPECT_EQ(other->pending_steppath.count(), 0);
  // Queueing on one machine updates the general step tree and the step list of both machines the
  // step runs on, while the pending tree changes only on the machine that was called.
  for (cmMachine* m : {first, other}) {
    EXPECT_EQ(m->machine_steppath.count(), 1) << m->name().chars();
    ASSERT_EQ(m->step_list().size(), 1);
    EXPECT_STREQ(m->step_list()[0].chars(), step->id().chars());
  }
  EXPECT_EQ(log.count_containing(" LOCK: Requested lock for cm_machine[1] for machine other in cmMachine::enqueue_pending"), 1);
  // Queueing the same step again returns 0 and adds no second entry.
  EXPECT_EQ(first->enqueue_pending(step), 0);
  EXPECT_EQ(first->step_list().size(), 1);

  // The running tree is the same with its own lock trace; the machine trees keep one entry.
  EXPECT_EQ(first->enqueue_running(step), 1);
  EXPECT_EQ(log.count_containing(" LOCK: Requested lock cm_machine[0] for machine first in cmMachine::enqueue_running"), 1);
  EXPECT_EQ(other->machine_steppath.count(), 1);
  EXPECT_EQ(other->step_list().size(), 1);

  EXPECT_EQ(first->dequeue_pending(step), 1);
  EXPECT_EQ(first->dequeue_pending(step), 0);
  EXPECT_EQ(first->dequeue_running(step), 1);
  EXPECT_EQ(first->dequeue_running(step), 0);
  // Taking the step out of the pending and running trees leaves the general tree as it was.
  EXPECT_EQ(first->machine_steppath.count(), 1);
}

}  // namespace
