// Partition usage accounting on the torus machine model against the simulated control system:
// the counter operations over the scheduling spaces, the machine's marks and charges, the
// machine test by partition state, the component tests' reasons, the charge of busy partitions
// after a refresh, and shutting partitions down and removing them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TorusModelWorld.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "cmMachine.h"
#include "cm.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Node.h"
#include "qm/ObManager.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Task.h"
#include "qm/TracedLock.h"

namespace {

// Drives partition accounting from a text description of the machine to use counts, reasons and
// log lines. A world loads the description into the model and the partition table; a test marks a
// partition's components, then applies the marks as a booking in the scheduling spaces or as a
// real charge, and compares the use space by space. The scheduling window and the reasons are
// static state shared by the tests, so the helpers restore or clear them. The later tests lend the
// same objects to a central manager and run the refresh, the preemption tracker and the inventory
// dump over them.
const char kMarker[] = "\"Quarrymill Partition\"";

// Partitions written with this owner and marker count as Quarrymill's own: the refresh test below
// sees one of them shut down, while a site partition with another owner and description stays.
std::string partition_line(const std::string& id, const std::string& rest) {
  return "partition " + id + " owner alice desc " + kMarker + " " + rest + "\n";
}

// The scheduling window for one test, restored afterwards.
struct Window {
  // The old values are saved in the initializer list, before the body overwrites them. n is the
  // number of spaces, c the space being planned and l the last one that interferes.
  Window(int n, int c, int l)
      : saved_n(ResourceAmountTime::numberVirtualSpaces),
        saved_c(ResourceAmountTime::currentVirtualSpace),
        saved_l(ResourceAmountTime::lastInterferingVirtualSpace) {
    set(n, c, l);
  }
  // Windows may nest, as in the component test's booking; each puts back what it found.
  ~Window() { set(saved_n, saved_c, saved_l); }
  static void set(int n, int c, int l) {
    ResourceAmountTime::numberVirtualSpaces = n;
    ResourceAmountTime::currentVirtualSpace = c;
    ResourceAmountTime::lastInterferingVirtualSpace = l;
  }
  int saved_n, saved_c, saved_l;
};

// One entry per space: {1, 1, 0} means in use in spaces 0 and 1 and free in space 2.
std::vector<int> uses(const ResourceAmount<int>& amount, int n) {
  std::vector<int> out;
  for (int s = 0; s < n; ++s) out.push_back(amount.getVirtual(s));
  return out;
}

// Copies the texts in the order they were added, so a comparison also checks which reason came
// first.
std::vector<std::string> reasons() {
  std::vector<std::string> out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].chars());
  return out;
}

// A control system described by the text, a scheduling model filled from it (partition data
// charged as a refresh does) and the partition table on that model.
struct AccountingWorld {
  // rc ends as the code of the first load that failed, or 0, so each test asserts on it before
  // using the model.
  explicit AccountingWorld(const std::string& description, const std::string& keywords = "") : world(keywords) {
    world.replace_state(description);
    rc = world.manager.loadResources(&model, 1);
    if (rc == 0) rc = table.loadPartitions();
    SchedulingReasons::reasons.clear();
  }
  ~AccountingWorld() {
    // Resets the marks while the partitions still exist; the members are destroyed after this
    // body.
    model.initializeRequirementsOnResources(nullptr);
    SchedulingReasons::reasons.clear();
  }
  // The id must be one of the described machine's, because the lookup's result is dereferenced
  // directly.
  cmObBP* bp(const char* id) { return *model.bpTable.find(string(id)); }
  // The table's partition of that id, else one read by name from the control system (a free
  // one the table does not list), kept for the world's life.
  cmObPartition* partition(const char* id) {
    cmObPartition* found = table.findPartition(string(id));
    if (found != nullptr) return found;
    auto read = std::make_unique<cmObPartition>(&model);
    read->partition_id = id;
    if (read->loadResources() != 0) return nullptr;
    // Held by unique_ptr, so pointers handed out earlier stay valid when the vector grows.
    read_.push_back(std::move(read));
    return read_.back().get();
  }

  // Members are built in this order and destroyed in reverse: the table needs the model's address,
  // and the simulated control system outlasts both.
  TorusModelWorld world;
  LogCapture log{D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE};
  cmObMachine model{"ob_machine.lock"};
  cmObPartitionManager table{&model};
  int rc = -1;

 private:
  // Declared last so that these partitions go before the model they point at.
  std::vector<std::unique_ptr<cmObPartition>> read_;
};

// The step comes with one reference named "test", which the caller gives back with rel_ref.
cmStep* torus_step(int number) {
  cmStep* step = new cmStep();
  step->setNumber(number);
  step->mode = Step::ORBIS;
  step->get_ref("test");
  return step;
}

// --- Counters -------------------------------------------------------------------------------------

TEST(ObAccountingCounter, OperationsOverTheWindowTable) {
  // The names count what is available: a decrease charges and raises the use, an increase releases
  // and lowers it. DEC_VIRT with a mark of 1 and c = l = 1 therefore gives {0, 1, 0}.
  enum Op { INC_VIRT, DEC_VIRT, INC_REAL, DEC_REAL };
  struct Case {
    const char* what;
    // mark is the requirement set on the counter before the operation. With n = 3, c = 0 and l =
    // 1, a mark of 2 charges spaces 0 and 1 by two each and leaves space 2 at 0.
    int n, c, l, mark;
    Op op;
    std::vector<int> expected;  // use in spaces 0 .. n - 1
  } cases[] = {
      {"c = l = 1 raises space 1 only", 3, 1, 1, 1, DEC_VIRT, {0, 1, 0}},
      {"c = l = 1 lowers space 1 only", 3, 1, 1, 1, INC_VIRT, {0, -1, 0}},
      {"l = N - 1: the real charge holds in every space", 3, 0, 2, 1, DEC_REAL, {1, 1, 1}},
      {"real release up to l, later spaces keep their use", 3, 0, 1, 1, INC_REAL, {-1, -1, 0}},
      {"a mark of two", 3, 0, 1, 2, DEC_VIRT, {2, 2, 0}},
      {"a negative mark applies nothing (virtual)", 3, 0, 1, -1, DEC_VIRT, {0, 0, 0}},
      {"a negative mark applies nothing (real)", 3, 0, 2, -1, DEC_REAL, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    Window window(k.n, k.c, k.l);
    // A wire serves as the sample component, since it carries a single usage counter.
    cmObWire wire;
    resetObUsage(wire.exclusive);
    wire.initializeRequirementsOnResources();
    for (int i = 0; i < k.mark; ++i) wire.increaseRequirementsOnResources();
    // One decrease from zero gives -1, the one negative mark in the table.
    if (k.mark < 0) wire.decreaseRequirementsOnResources();
    switch (k.op) {
      case INC_VIRT: wire.increaseVirtualResourcesByRequirements(); break;
      case DEC_VIRT: wire.decreaseVirtualResourcesByRequirements(); break;
      case INC_REAL: wire.increaseRealResourcesByRequirements(); break;
      case DEC_REAL: wire.decreaseRealResourcesByRequirements(); break;
    }
    EXPECT_EQ(uses(wire.exclusive, k.n), k.expected) << k.what;
    // Applying a mark does not use it up; it stays until it is reset or taken back.
    EXPECT_EQ(wire.exclusive.requirement, k.mark) << k.what;
    // With l = N - 1 nothing is written past the last space.
    if (k.l == k.n - 1) {
      EXPECT_LE(wire.exclusive.deltas.size(), k.n) << k.what;
    }
    // Clearing from space 1 leaves the present and space 0.
    wire.initializeVirtualResourcesFromVirtualSpace(1);
    // Read after the clearing. A released {-1, -1, 0} must now be -1 in every space, and a booked
    // {0, 1, 0} must be 0 in every space.
    int now = wire.exclusive.getVirtual(0);
    for (int s = 1; s < k.n; ++s) EXPECT_EQ(wire.exclusive.getVirtual(s), now) << k.what << " space " << s;
  }
}

// --- The machine's marks --------------------------------------------------------------------------

TEST(ObAccountingMachine, MarksChargesAndTheListOfPartitions) {
  // L takes two whole base partitions and S two node cards of a third, which covers both ways of
  // marking without the two sharing a component.
  AccountingWorld w("machine 2 2 2\n" + partition_line("L", "connection mesh state ready bps R000,R100") +
                    partition_line("S", "connection mesh state ready small 1 bps R010 nodecards R010-N05,R010-N06"));
  ASSERT_EQ(w.rc, 0);
  // Space 2 lies beyond l = 1, so the charges below must leave it at 0.
  Window window(3, 0, 1);
  cmObPartition* large = w.partition("L");
  cmObPartition* small = w.partition("S");
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(small->nodecards.size(), 2u);
  // The baseline is taken here because loading has already left references on the partition; the
  // checks below look at the difference.
  const int refs = large->display_ref();

  // Marked twice without a reset: marks 2, listed twice, two references.
  w.model.initializeRequirementsOnResources(nullptr);
  w.model.increaseRequirementsOnResourcesBy(large);
  w.model.increaseRequirementsOnResourcesBy(large);
  EXPECT_EQ(w.model.requiredPartitions.size(), 2u);
  EXPECT_EQ(large->display_ref(), refs + 2);
  EXPECT_EQ(w.bp("R000")->exclusive.requirement, 2);
  EXPECT_EQ(w.bp("R000")->stepsRunning.requirement, 2);
  EXPECT_EQ(large->exclusive_use.requirement, 2);
  // The wires of a partition are marked along with its base partitions, and just as often.
  for (cmObWire* wire : large->wires) EXPECT_EQ(wire->exclusive.requirement, 2) << wire->id.chars();
  // Takes back one of the two marks, so the requirement falls from 2 to 1.
  w.model.decreaseRequirementsOnResourcesBy(large);
  EXPECT_EQ(w.bp("R000")->exclusive.requirement, 1);
  EXPECT_EQ(w.model.requiredPartitions.size(), 2u);  // taking marks back keeps the list
  // A reset of the partition empties the list and drops the references.
  w.model.initializeRequirementsOnResources(large);
  EXPECT_TRUE(w.model.requiredPartitions.empty());
  EXPECT_EQ(large->display_ref(), refs);
  EXPECT_EQ(w.bp("R000")->exclusive.requirement, 0);

  // A small partition marks its node cards, the quarter of the first and stepsRunning.
  w.model.increaseRequirementsOnResourcesBy(small);
  cmObBP* r010 = w.bp("R010");
  // A small partition leaves the whole-partition counter alone, so that other small partitions can
  // share the base partition; stepsRunning still shows that something runs there.
  EXPECT_EQ(r010->exclusive.requirement, 0);
  EXPECT_EQ(r010->stepsRunning.requirement, 1);
  EXPECT_EQ(small->nodecards[0]->exclusive.requirement, 1);
  // R010-N05 belongs to the second quarter, index 1; the first quarter must stay unmarked.
  EXPECT_EQ(r010->quarters[1].stepsRunning.requirement, 1);
  EXPECT_EQ(r010->quarters[0].stepsRunning.requirement, 0);
  // Booked in the window: its node cards, the quarter and the base partition's stepsRunning.
  w.model.decreaseVirtualResourcesByRequirements(nullptr);
  EXPECT_EQ(uses(small->nodecards[1]->exclusive, 3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(uses(r010->stepsRunning, 3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(uses(r010->exclusive, 3), (std::vector<int>{0, 0, 0}));
  // No partition is passed to the booking, yet its own counter is charged, because it is on the
  // required list.
  EXPECT_EQ(uses(small->exclusive_use, 3), (std::vector<int>{1, 1, 0}));
  // Undoes the booking exactly, and the list keeps its entry, unlike after a real charge.
  w.model.increaseVirtualResourcesByRequirements(nullptr);
  EXPECT_EQ(uses(r010->stepsRunning, 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(w.model.requiredPartitions.size(), 1u);

  // The real charge with a step: every space, the current partition, the step, list emptied.
  cmStep* step = torus_step(1);
  w.model.initializeRequirementsOnResources(nullptr);
  // The marks have to be on the model before the charge, which works from them and not from the
  // partition argument alone.
  w.model.increaseRequirementsOnResourcesBy(large);
  w.model.decreaseRealResourcesByRequirements(step, large);
  EXPECT_EQ(large->step, step);
  EXPECT_TRUE(w.model.requiredPartitions.empty());
  EXPECT_EQ(large->display_ref(), refs);
  // amount is the present use, which a booking in the spaces leaves alone.
  EXPECT_EQ(w.bp("R100")->exclusive.amount, 1);
  // The charge ends with the window: l is 1, so space 2 is back at 0 although the present amount
  // is 1.
  EXPECT_EQ(uses(w.bp("R100")->exclusive, 3), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(w.bp("R100")->partId, "L");
  EXPECT_EQ(w.bp("R100")->partState, OB_PARTITION_READY);
  for (cmObWire* wire : large->wires) EXPECT_EQ(wire->partId, "L") << wire->id.chars();
  EXPECT_EQ(large->exclusive_use.amount, 1);
  // Released for real: the list's partition gives back its own counter too.
  w.model.initializeRequirementsOnResources(nullptr);
  // Marked again because the charge emptied the list, and the release gives back what is marked
  // and listed.
  w.model.increaseRequirementsOnResourcesBy(large);
  w.model.increaseRealResourcesByRequirements(large);
  EXPECT_EQ(w.bp("R100")->exclusive.amount, 0);
  EXPECT_EQ(large->exclusive_use.amount, 0);
  EXPECT_TRUE(w.model.requiredPartitions.empty());
  // The partition lives longer than the step, so its pointer is cleared before the step's
  // reference goes.
  large->step = nullptr;
  step->rel_ref("test");
}

// --- The machine test ----------------------------------------------------------------------------

TEST(ObAccountingMachine, TestByPartitionStateTable) {
  // One partition on one base partition, so a busy reason can name nothing but R000.
  AccountingWorld w("machine 2 2 2\n" + partition_line("P", "connection mesh state ready bps R000"));
  ASSERT_EQ(w.rc, 0);
  Window window(3, 1, 1);
  cmObPartition* p = w.partition("P");
  ASSERT_NE(p, nullptr);
  // Serves as some partition other than P, so that the foreign step is attached elsewhere.
  cmObPartition other(&w.model);
  cmStep* own = torus_step(1);
  own->partition = p;
  cmStep* foreign = torus_step(2);
  foreign->partition = &other;

  enum StepOnP { NONE, OWN, FOREIGN };
  struct Case {
    // Given as a number so that 7, which matches no known state, can be tried too; that row also
    // expects an error line in the log.
    int state;
    // Without a step on P, the configuring, busy and deallocating states are refused outright;
    // with one attached, the components decide.
    StepOnP attached;  // P's step
    // The step passed to the test. When P carries a different step, P's components count as busy
    // for this one.
    cmStep* tested;
    // future is handed to the test, while charged puts P's components in use beforehand. A ready
    // partition without a step passes although charged, since the use is its own, but with future
    // set the same row gives "busy".
    bool future, charged;
    int result;
    const char* reason;  // the first reason, or null
  } cases[] = {
      {5, NONE, own, false, false, 1, "partition \"P\" is in \"ERROR\" state so it can not be used.\n"},
      {6, NONE, own, false, false, 1, "partition \"P\" is in \"NAV\" state so it can not be used.\n"},
      {1, NONE, own, false, false, 1,
       "partition \"P\" is in \"CONFIGURING\" state and step is being scheduled in FUTURE but Quarrymill does not own "
       "this partition so it cannot be used.\n"},
      {3, NONE, own, false, false, 1,
       "partition \"P\" is in \"BUSY\" state and step is being scheduled in FUTURE but Quarrymill does not own this "
       "partition so it cannot be used.\n"},
      {4, NONE, own, false, false, 1,
       "partition \"P\" is in \"DEALLOCATING\" state and step is being scheduled in FUTURE but Quarrymill does not "
       "own this partition so it cannot be used.\n"},
      {3, OWN, own, false, false, 0, nullptr},                    // with a step the components decide
      {3, OWN, own, false, true, 1, "BP \"R000\" is busy.\n"},    // have stays false
      {2, NONE, own, false, true, 0, nullptr},                    // have: marks and states only
      {2, NONE, own, true, true, 1, "BP \"R000\" is busy.\n"},    // the future flag clears have
      {2, OWN, foreign, false, true, 1, "BP \"R000\" is busy.\n"},  // another step's partition
      {2, OWN, own, false, true, 0, nullptr},
      {0, NONE, own, false, false, 0, nullptr},
      {0, NONE, own, false, true, 1, "BP \"R000\" is busy.\n"},
      {7, NONE, own, false, false, 1, "partition \"P\" has unrecognizable state 7 and can not be used.\n"},
  };
  for (const Case& k : cases) {
    // Equal texts are not added twice and the first entry is checked below, so a leftover from the
    // previous row would spoil the comparison.
    SchedulingReasons::reasons.clear();
    // Without this, the use charged by earlier rows would add up and make uncharged rows busy.
    w.model.cleanPartitionData();
    if (k.charged) {
      // Charged now and in the window, as a refresh charges a running partition.
      w.model.initializeRequirementsOnResources(nullptr);
      w.model.increaseRequirementsOnResourcesBy(p);
      // Called without a step or partition, so P's step is left to the row's own setting further
      // down.
      w.model.decreaseRealResourcesByRequirements(nullptr, nullptr);
    }
    // The marks come off again after charging, because the test looks at marks as well as use: a
    // marked wire, for example, is not usable.
    w.model.initializeRequirementsOnResources(p);
    p->state = static_cast<ob_partition_state_t>(k.state);
    p->step = k.attached == OWN ? own : k.attached == FOREIGN ? foreign : nullptr;
    // The capture collects over all rows, so the count before the call is needed to see what this
    // row adds.
    int errors = w.log.count_containing("OB: ERROR in ObManager::return_codes cmObMachine::test_schedule_with_requirements");
    EXPECT_EQ(w.model.test_schedule_with_requirements(k.tested, p, k.future), k.result) << k.state << " " << k.attached;
    std::vector<std::string> got = reasons();
    if (k.reason == nullptr) {
      EXPECT_TRUE(got.empty()) << k.state << " " << got.size();
    } else {
      ASSERT_FALSE(got.empty()) << k.state;
      // The first reason is the one that decided; a summary may follow it.
      EXPECT_EQ(got[0], k.reason);
    }
    EXPECT_EQ(w.log.count_containing("OB: ERROR in ObManager::return_codes cmObMachine::test_schedule_with_requirements"),
              errors + (k.state == 7 ? 1 : 0));
  }
  // A component's reason comes before the summary; each text once.
  p->state = OB_PARTITION_FREE;
  // The charge must stand while P is free: in that state the partition cannot claim the use as its
  // own.
  w.model.initializeRequirementsOnResources(nullptr);
  w.model.increaseRequirementsOnResourcesBy(p);
  w.model.decreaseRealResourcesByRequirements(nullptr, nullptr);
  SchedulingReasons::reasons.clear();
  EXPECT_EQ(w.model.test_schedule_with_requirements(own, p, false), 1);
  // The second call fails with the same texts, so the list below still has two entries, not four.
  EXPECT_EQ(w.model.test_schedule_with_requirements(own, p, false), 1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P\" is not available.\n"}));
  // Cuts the pointers in both directions before the steps are released, leaving neither side
  // pointing at something gone.
  p->step = nullptr;
  own->partition = nullptr;
  foreign->partition = nullptr;
  own->rel_ref("test");
  foreign->rel_ref("test");
}

// --- Component tests --------------------------------------------------------------------------------

TEST(ObAccountingComponents, ReasonsOfBasePartitionsNodeCardsAndWires) {
  // BIG and TINY overlap on R000, NEXT uses another node card there, and BIG's line passes a
  // switch that is down. Each refusal below can thus be traced to one cause.
  AccountingWorld w("machine 2 2 2\n" + partition_line("BIG", "connection mesh state free bps R000,R100") +
                    partition_line("TINY", "connection mesh state ready small 1 bps R000 nodecards R000-N00") +
                    partition_line("NEXT", "connection mesh state free small 1 bps R000 nodecards R000-N01") +
                    "setting BIG X_R000 2 0\nsetting BIG X_R100 1 3\nswitch X_R100 state down\n");
  ASSERT_EQ(w.rc, 0);
  cmObPartition* big = w.partition("BIG");
  cmObPartition* tiny = w.partition("TINY");
  ASSERT_NE(big, nullptr);
  ASSERT_NE(tiny, nullptr);
  auto charge_tiny = [&](int c, int l) {
    // The small partition runs now (c = l = 0), or is only booked for space 1.
    w.model.cleanPartitionData();
    // Marks from the previous case must not be booked a second time.
    w.model.initializeRequirementsOnResources(nullptr);
    w.model.increaseRequirementsOnResourcesBy(tiny);
    // This window holds for the booking alone; the caller sets another one for the test that
    // follows.
    Window booking(3, c, l);
    if (c == 0 && l == 0) {
      // A real charge: TINY runs now.
      w.model.decreaseRealResourcesByRequirements(nullptr, nullptr);
    } else {
      w.model.decreaseVirtualResourcesByRequirements(nullptr);
      // Takes the marks off, so the tests see the booking in space 1 and nothing else.
      w.model.initializeRequirementsOnResources(nullptr);
    }
  };
  {
    charge_tiny(0, 0);
    Window window(3, 0, 1);
    // BIG needs R000 whole, so TINY's single node card is enough to refuse it.
    EXPECT_EQ(w.bp("R000")->test_schedule_with_requirements(big, false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is busy.\n"}));
    // A small partition may share the base partition: its own node card decides.
    SchedulingReasons::reasons.clear();
    cmObPartition* next = w.partition("NEXT");
    ASSERT_NE(next, nullptr);
    // The base partition passes for NEXT, as its own exclusive use is still 0; the next two checks
    // show that the cards decide.
    EXPECT_EQ(w.bp("R000")->test_schedule_with_requirements(next, false), 0);
    EXPECT_EQ(next->nodecards[0]->test_schedule_with_requirements(false), 0);
    EXPECT_EQ(tiny->nodecards[0]->test_schedule_with_requirements(false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"NodeCard \"R000-N00\" of Quarter \"Q1\" BP \"R000\" is busy.\n"}));
  }
  {
    SchedulingReasons::reasons.clear();
    // Books space 1 and leaves space 0 free.
    charge_tiny(1, 1);
    // Planning space 0 with l = 1 meets the booking ahead, so the reason says top-dog where the
    // case above said busy.
    Window window(3, 0, 1);
    EXPECT_EQ(w.bp("R000")->test_schedule_with_requirements(big, false), 1);
    EXPECT_EQ(tiny->nodecards[0]->test_schedule_with_requirements(false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is set aside for top-dog.\n",
                                                   "NodeCard \"R000-N00\" of Quarter \"Q1\" BP \"R000\" is set aside for top-dog.\n"}));
  }
  {
    // Planning a later space (c above 0): the busy text.
    SchedulingReasons::reasons.clear();
    // The booking from the block above still stands. Only c has changed, from 0 to 1, and with it
    // the text.
    Window window(3, 1, 1);
    EXPECT_EQ(w.bp("R000")->test_schedule_with_requirements(big, false), 1);
    EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R000\" is busy.\n"}));
  }
  w.model.cleanPartitionData();
  w.model.initializeRequirementsOnResources(nullptr);
  Window window(3, 0, 0);
  // A wire whose to end is the switch that is down; the reason names that switch once.
  cmObWire* to_down = nullptr;
  for (cmObWire* wire : big->wires) {
    // isToBP comes first because the cast to a switch holds only for an end that is not a base
    // partition.
    if (!wire->isToBP() && static_cast<cmObSwitch*>(wire->toComponent)->id == "X_R100") to_down = wire;
  }
  ASSERT_NE(to_down, nullptr);
  SchedulingReasons::reasons.clear();
  EXPECT_EQ(to_down->test_schedule_with_requirements(false), 1);
  EXPECT_EQ(to_down->test_schedule_with_requirements(false), 1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Switch \"X_R100\" is not UP (state = DOWN).\n"}));
  // The machine test adds its summary after the wire's reason.
  SchedulingReasons::reasons.clear();
  // No step is needed here: a free partition is tested by its components alone.
  EXPECT_EQ(w.model.test_schedule_with_requirements(nullptr, big, false), 1);
  std::vector<std::string> got = reasons();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "Switch \"X_R100\" is not UP (state = DOWN).\n");
  EXPECT_NE(got[1].find("of Partition \"BIG\" is not available."), std::string::npos);
  // A drained base partition gives the drain reason even when it is in use.
  SchedulingReasons::reasons.clear();
  w.bp("R100")->drained = true;
  // The mark would be enough to refuse the base partition, so a drain reason standing alone shows
  // that draining is tested first.
  w.bp("R100")->exclusive.requirement = 1;
  EXPECT_EQ(w.bp("R100")->test_schedule_with_requirements(big, false), 1);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"BP \"R100\" is on drain list.\n"}));
  w.bp("R100")->drained = false;
  w.bp("R100")->exclusive.requirement = 0;
  // A card that is down fails without a reason of its own.
  SchedulingReasons::reasons.clear();
  tiny->nodecards[0]->state = OB_NODE_CARD_DOWN;
  // Passing true leaves the use out of the test, yet the state of the card still counts.
  EXPECT_EQ(tiny->nodecards[0]->test_schedule_with_requirements(true), 1);
  EXPECT_TRUE(reasons().empty());
}

// --- Charge of busy partitions ------------------------------------------------------------------------

TEST(ObAccountingRefresh, SetupChargesBusyPartitionsOnceAndRecordsJobs) {
  // One partition for each outcome: busy with a job, small and ready, ready with a step still
  // starting, and free. Together they show which ones a refresh charges.
  AccountingWorld w("machine 2 2 2\n" + partition_line("RUN", "connection mesh state busy bps R000,R100") +
                    "setting RUN X_R000 2 0\nsetting RUN X_R100 1 3\n" +
                    partition_line("SMALL", "connection mesh state ready small 1 bps R010 nodecards R010-N02") +
                    partition_line("STARTING", "connection mesh state ready bps R001") +
                    partition_line("FREE", "connection mesh state free bps R011") +
                    "job 3 name host.5.0 partition RUN state running\n");
  ASSERT_EQ(w.rc, 0);
  Window window(3, 0, 0);
  // The jobs are loaded before the partition data is set up, which copies their names onto the
  // partitions.
  ASSERT_EQ(w.world.manager.loadJobs(), 0);
  cmObPartition* starting = w.partition("STARTING");
  ASSERT_NE(starting, nullptr);
  cmStep* waits = torus_step(9);
  // Marks the step as still starting; without it the ready partition STARTING would be charged
  // like the others.
  waits->start_waiting = 1;
  starting->step = waits;
  cmObPartition* run = w.partition("RUN");
  ASSERT_NE(run, nullptr);
  // Guards the wire loop below, which would pass without checking anything if there were no wires.
  ASSERT_FALSE(run->wires.empty());
  // Two refreshes: each charges the components once from the cleaned model.
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass must start from zero as well: a charge on top of the first would show a use
    // of 2.
    w.model.cleanPartitionData();
    EXPECT_EQ(w.world.manager.setupPartitionData(&w.table), 0);
    if (pass == 0) {
      EXPECT_EQ(run->exclusive_use.getVirtual(0), 1);
    }
  }
  EXPECT_EQ(run->db_job, "host.5.0");
  // No job names SMALL, so the field stays empty although the partition is charged.
  EXPECT_EQ(w.partition("SMALL")->db_job.length(), 0);
  for (const char* id : {"R000", "R100"}) {
    EXPECT_EQ(w.bp(id)->exclusive.getVirtual(0), 1) << id;
    EXPECT_EQ(w.bp(id)->stepsRunning.getVirtual(0), 1) << id;
    EXPECT_EQ(w.bp(id)->partId, "RUN") << id;
  }
  for (cmObWire* wire : run->wires) {
    EXPECT_EQ(wire->exclusive.getVirtual(0), 1) << wire->id.chars();
    EXPECT_EQ(wire->partId, "RUN");
  }
  // The model's switches carry the partition's settings.
  int settings = 0;
  // The cursor starts as null and next moves it along until it returns null.
  UiListCursor cursor = nullptr;
  for (ObSwitch* given = run->switches.next(cursor); given != nullptr; given = run->switches.next(cursor)) {
    // The partition and the model hold separate switch objects, matched by id; the settings are
    // looked for on the model's.
    cmObSwitch* held = *w.model.switchTable.find(given->id);
    UiListCursor c2 = nullptr;
    for (ObPortConnection* setting = held->connections.next(c2); setting != nullptr; setting = held->connections.next(c2)) {
      // A switch can carry settings of several partitions, so they are counted by partition id.
      if (setting->partId == "RUN") ++settings;
    }
  }
  EXPECT_GT(settings, 0);
  // The small partition: its node card, not the base partition whole.
  cmObPartition* small = w.partition("SMALL");
  EXPECT_EQ(small->nodecards[0]->exclusive.getVirtual(0), 1);
  EXPECT_EQ(small->nodecards[0]->partId, "SMALL");
  EXPECT_EQ(w.bp("R010")->exclusive.getVirtual(0), 0);
  // The base partition shows that something runs on it, while its exclusive use above stays 0 for
  // others to share.
  EXPECT_EQ(w.bp("R010")->stepsRunning.getVirtual(0), 1);
  // Not charged: the starting step's partition and the free one.
  EXPECT_EQ(w.bp("R001")->exclusive.getVirtual(0), 0);
  EXPECT_EQ(w.bp("R011")->exclusive.getVirtual(0), 0);
  // The marks used for charging must not remain, or the next test of a partition would see them.
  EXPECT_TRUE(w.model.requiredPartitions.empty());
  // Detached first, because the partition outlives the step released on the next line.
  starting->step = nullptr;
  waits->rel_ref("test");
}

// --- Shut-down and removal ------------------------------------------------------------------------------

TEST(ObAccountingLife, DestroyAndRemoveClearActiveEvenWhenRefused) {
  // UP is booted and can be shut down; DOWN is free, as a definition to be removed.
  AccountingWorld w("machine 2 2 2\n" + partition_line("UP", "connection mesh state ready bps R000") +
                    partition_line("DOWN", "connection mesh state free bps R100"));
  ASSERT_EQ(w.rc, 0);
  cmObPartition* up = w.partition("UP");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->destroyPartition(), 0);
  // active falls whether the call succeeds or is refused, whereas destroyed rises on success
  // alone; the refused case follows.
  EXPECT_FALSE(up->active);
  EXPECT_TRUE(up->destroyed);
  EXPECT_EQ(w.log.count_containing("OB: Partition UP has been destroyed."), 1);
  // Refused by the control system (no such partition): active cleared, not destroyed.
  cmObPartition nosuch(&w.model);
  // An id the control system does not know, so the request itself is refused.
  nosuch.partition_id = "NOSUCH";
  EXPECT_EQ(nosuch.destroyPartition(), 1);
  EXPECT_FALSE(nosuch.active);
  EXPECT_FALSE(nosuch.destroyed);
  EXPECT_EQ(w.log.count_containing("OB: ERROR - pm_destroy_partition failed for partition NOSUCH, rc="), 1);
  // Removal: an unknown id is refused, a free definition goes.
  nosuch.active = true;
  EXPECT_EQ(nosuch.removePartition(), 1);
  EXPECT_FALSE(nosuch.active);
  EXPECT_EQ(w.log.count_containing("OB: ERROR - rm_remove_partition failed for partition NOSUCH, rc="), 1);
  cmObPartition down(&w.model);
  // The id is enough for a removal; nothing is loaded into this object first.
  down.partition_id = "DOWN";
  EXPECT_EQ(down.removePartition(), 0);
  EXPECT_FALSE(down.active);
  EXPECT_EQ(w.log.count_containing("OB: Partition DOWN has been removed."), 1);
  rm_partition_t* handle = nullptr;
  // Asks the control system by name, which proves that the definition is gone there and not merely
  // in the local object.
  EXPECT_NE(ObManager::rm_get_partition("DOWN", &handle), 0);
}

}  // namespace

namespace {

// A pass's refresh over the world's objects as the central manager's (not owned).
struct RefreshWorld : AccountingWorld {
  // The base is built first, so the model and table are loaded before the central manager gets
  // their addresses.
  explicit RefreshWorld(const std::string& description, const std::string& keywords = "")
      : AccountingWorld(description, keywords) {
    central = std::make_unique<cm>();
    central->ob_manager = &world.manager;
    central->ob_machine = &model;
    central->ob_part_manager = &table;
  }
  ~RefreshWorld() {
    // The objects belong to the base class. The pointers are cleared before central is destroyed,
    // so it goes without them.
    central->ob_manager = nullptr;
    central->ob_machine = nullptr;
    central->ob_part_manager = nullptr;
  }
  // Reads the state afresh from the control system, not from the model, so it shows what the
  // refresh really did there. An unknown id gives "none".
  std::string state_of(const char* id) {
    rm_partition_t* handle = nullptr;
    if (ObManager::rm_get_partition(id, &handle) != 0) return "none";
    int state = -1;
    ObManager::rm_get_data(handle, RM_PARTITION_STATE, &state);
    // The handle is released before the return; the state was copied into a local.
    ObManager::rm_free_partition(handle);
    return enum_to_string(rm_to_ObPartitionState_t(state));
  }
  std::unique_ptr<cm> central;
};

// Reuse is not switched on here. IDLE is ours and without a job, WORKS has a job, and SITE belongs
// to someone else, so a single shut-down is expected.
TEST(ObAccountingRefresh, WithoutReuseTheRefreshShutsIdlePartitionsOfOursDown) {
  RefreshWorld w("machine 2 2 2\n" + partition_line("IDLE", "connection mesh state ready bps R000") +
                 partition_line("WORKS", "connection mesh state ready bps R100") +
                 "partition SITE owner bob desc site connection mesh state ready bps R010\n"
                 "job 1 name other.1 partition WORKS state running\n");
  ASSERT_EQ(w.rc, 0);
  Hard hard;
  hard.initializeOrbisResources();
  EXPECT_EQ(w.log.count_containing("OB: Partition IDLE has been destroyed."), 1);
  EXPECT_EQ(w.state_of("IDLE"), "FREE");
  EXPECT_EQ(w.state_of("WORKS"), "READY");
  EXPECT_EQ(w.state_of("SITE"), "READY");
  // Counts shut-downs of any partition, so one match in all means that IDLE was the only one.
  EXPECT_EQ(w.log.count_containing("has been destroyed."), 1);
  // The busy ones were charged in this pass, the job recorded on its partition.
  EXPECT_EQ(w.bp("R100")->exclusive.getVirtual(0), 1);
  // A site partition is left running, but its base partition still counts as in use.
  EXPECT_EQ(w.bp("R010")->exclusive.getVirtual(0), 1);
  EXPECT_EQ(w.partition("WORKS")->db_job, "other.1");
}


// With reuse on the idle partitions stay booted; a starting step's interfering partitions are
// free in the scheduling spaces (weight 1) and its own partition is in use there.
TEST(ObAccountingRefresh, WithReuseAStartingStepsInterferingPartitionsAreFreeAndItsOwnInUse) {
  // IDLE will be named as interfering and SPARE not, which separates the partitions freed for the
  // starting step from those that stay charged.
  RefreshWorld w("machine 2 2 2\n" + partition_line("IDLE", "connection mesh state ready bps R000") +
                     partition_line("SPARE", "connection mesh state ready bps R010") +
                     partition_line("OWN", "connection mesh state free bps R100"),
                 "ORBIS_REUSE_PARTITIONS = true\n");
  ASSERT_EQ(w.rc, 0);
  Window window(2, 0, 0);
  auto* own = new cmObPartition(&w.model);
  // The test keeps a reference of its own, so the partition outlives the step's hold on it until
  // the last line.
  own->get_ref("test");
  own->partition_id = "OWN";
  // Read straight from the control system, where OWN is still free: the step has not booted it
  // yet.
  ASSERT_EQ(own->loadResources(), 0);
  auto* step = new cmStep();
  step->get_ref("test");
  step->mode = Step::ORBIS;
  step->obPartition(own);
  step->extras().interfering_partitions.insert(string("IDLE"));
  step->extras().interfering_partitions.insert(string("GONE"));  // not in the table: nothing
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // The collection is a single shared instance. Inserting the container is what makes the step a
  // starting one, and it has to be taken out again at the end.
  collection->insertStartingCMStepContainer(new StartingCMStepContainer(step));

  Hard hard;
  hard.initializeOrbisResources();
  EXPECT_EQ(w.log.count_containing("has been destroyed."), 0);
  EXPECT_EQ(w.state_of("IDLE"), "READY");
  EXPECT_EQ(w.state_of("SPARE"), "READY");
  EXPECT_EQ(w.bp("R000")->exclusive.getVirtual(0), 0);  // charged, then freed
  // SPARE is just as idle as IDLE, but the step does not name it, so its charge stays.
  EXPECT_EQ(w.bp("R010")->exclusive.getVirtual(0), 1);
  // In use although the control system reports OWN as free, because the starting step has claimed
  // it.
  EXPECT_EQ(w.bp("R100")->exclusive.getVirtual(0), 1);
  EXPECT_EQ(w.partition("IDLE")->reuse_weight, 1);
  // The weight reaches the base partition of the freed partition, while R010 below keeps 0.
  EXPECT_EQ(w.bp("R000")->reuseWeight, 1);
  EXPECT_EQ(w.bp("R010")->reuseWeight, 0);

  StartingPosition position = collection->findStartingStep(step);
  // Asserted before the removal, which needs a valid position to work with.
  ASSERT_NE(position, collection->StartingSet.end());
  collection->removeStartingCMStep(*position, position);
  step->obPartition(nullptr);
  step->rel_ref("test");
  // Resets the model's marks before the last reference to the partition is given back.
  w.model.initializeRequirementsOnResources(nullptr);
  own->rel_ref("test");
}
}  // namespace

namespace {

// --- The preemption tracker's torus books --------------------------------------------------------------

TEST(ObAccountingTracker, PartitionComponentsMoveWithTheStepsMachinesUnderTheModelLock) {
  // The partition spans two base partitions and the switch settings between them, so it has wires
  // to compare too.
  RefreshWorld w("machine 2 2 2\n" + partition_line("P", "connection mesh state ready bps R000,R100") +
                 "setting P X_R000 2 0\nsetting P X_R100 1 3\n");
  ASSERT_EQ(w.rc, 0);
  Window window(3, 0, 1);
  cmObPartition* p = w.partition("P");
  ASSERT_NE(p, nullptr);
  ASSERT_FALSE(p->wires.empty());
  cmMachine* m = new cmMachine();
  // Held by the test itself, because this machine is not entered in the machine table.
  m->get_ref(nullptr);
  m->init(string("node1"));
  cmStep* s = torus_step(1);
  s->state = Step::RUNNING;
  Node* node = new Node;
  Task* task = new Task;
  // One task, one machine and one instance make the machine's charge 1, the same as for each torus
  // component, so the two can be compared directly.
  task->num_tasks = 1;
  node->addTask(task);
  node->addMachine(m);
  node->max_instances = 1;
  s->addMachine(m);
  s->addNode(node);
  // One slot more than the maximum number of nodes; the empty parentheses set every pointer to
  // null.
  s->run_mach = new cmMachine*[s->get_maximum_nodes() + 1]();
  s->obPartition(p);
  cmObBP* r000 = w.bp("R000");
  cmObWire* wire = p->wires.front();
  // Samples one counter of each kind (exclusive use, running steps, a wire and the partition
  // itself) and expects each to follow the machine in every space.
  auto same_as_machine = [&](const char* what) {
    std::vector<int> machine_use = uses(m->steps_running, 3);
    EXPECT_EQ(uses(r000->exclusive, 3), machine_use) << what;
    EXPECT_EQ(uses(w.bp("R100")->stepsRunning, 3), machine_use) << what;
    EXPECT_EQ(uses(wire->exclusive, 3), machine_use) << what;
    EXPECT_EQ(uses(p->exclusive_use, 3), machine_use) << what;
  };
  using Tracker = PreemptResourcesTracker;
  // Booking through the tracker must charge the machine and the torus parts in one call.
  Tracker::decreaseVirtualResourcesBy(s, Tracker::TERMINATE);
  EXPECT_EQ(uses(m->steps_running, 3), (std::vector<int>{1, 1, 0}));
  same_as_machine("booked in the window");
  // Clearing from space 1 clears the torus books from there (the machine, outside the machine
  // table, keeps its spaces).
  int space1 = 1;
  Tracker::initializeVirtualResourcesFromVirtualSpace(space1);
  // The booking was {1, 1, 0}. Clearing from space 1 also drops its end after space 1, so the use
  // of space 0 now carries through to space 2.
  for (ResourceAmount<int>* a : {&r000->exclusive, &w.bp("R100")->stepsRunning, &wire->exclusive, &p->exclusive_use}) {
    EXPECT_EQ(uses(*a, 3), (std::vector<int>{1, 1, 1}));
  }
  int space0 = 0;
  Tracker::initializeVirtualResourcesFromVirtualSpace(space0);
  // Reset by hand, since the tracker's clearing does not reach a machine outside the table.
  m->steps_running.resetVirtual(0);
  same_as_machine("cleared");
  Tracker::increaseVirtualResourcesBy(s, Tracker::TERMINATE);
  // Released without a charge before it, so the use falls below zero; counters are not stopped at
  // 0.
  EXPECT_EQ(uses(m->steps_running, 3), (std::vector<int>{-1, -1, 0}));
  same_as_machine("freed in the window");
  Tracker::initializeVirtualResourcesFromVirtualSpace(space0);
  m->steps_running.resetVirtual(0);
  Tracker::decreaseRealResourcesBy(s, Tracker::TERMINATE);
  // The real charge shows in the present amount, not just in the spaces.
  EXPECT_EQ(m->steps_running.amount, 1);
  same_as_machine("charged for real");
  EXPECT_EQ(r000->partId, "P");
  // The tracker passes the step on, so the partition now records who runs on it.
  EXPECT_EQ(p->step, s);
  EXPECT_TRUE(w.model.requiredPartitions.empty());

  // The locking forms: the step, its machines, then the model; released in reverse.
  LogCapture locks(D_LOCKING);
  // The capture above sees locking lines alone, and it starts after the unlocked calls, so their
  // lines do not mix in.
  Tracker::decreaseVirtualResourcesWithLockingBy(s, Tracker::TERMINATE);
  std::vector<std::string> order;
  for (const std::string& line : locks.lines()) {
    for (const char* mark : {"Got Step write lock", "Got cm_machine write lock", "Got ob_machine.lock write lock",
                             "Releasing lock on ob_machine.lock", "Releasing lock on cm_machine",
                             "Releasing lock on Step"}) {
      // Lines that match none of the marks are dropped; the rest keep the order in which they were
      // logged.
      if (line.find(mark) != std::string::npos) order.push_back(mark);
    }
  }
  // A fixed order of locking keeps two threads from each waiting for a lock the other holds, so a
  // change of this sequence must be made for every user of these locks.
  EXPECT_EQ(order, (std::vector<std::string>{"Got Step write lock", "Got cm_machine write lock",
                                             "Got ob_machine.lock write lock", "Releasing lock on ob_machine.lock",
                                             "Releasing lock on cm_machine", "Releasing lock on Step"}));
  // Clears the partition's pointer before the step goes, then gives back the references taken
  // above.
  p->step = nullptr;
  s->rel_ref("test");
  m->rel_ref(nullptr);
}

}  // namespace

namespace {

// --- The inventory dump -------------------------------------------------------------------------------

TEST(ObAccountingDump, InventoryOfTheModelAndItsPartitions) {
  // The owner and description are not Quarrymill's, so the dump must show the partition as neither
  // its own nor reusable, though in use.
  RefreshWorld w("machine 2 2 2\npartition FOR1 owner nobody desc site connection mesh state ready bps R000,R100\n"
                 "setting FOR1 X_R000 2 0\nsetting FOR1 X_R100 1 3\n");
  ASSERT_EQ(w.rc, 0);
  Window window(1, 0, 0);  // one space, as the refresh sees it
  w.model.cleanPartitionData();
  // Charges FOR1 on the cleaned model, which yields the (1,1,1) lines expected below.
  w.world.manager.setupPartitionData(&w.table);
  // The last part of the test switches this flag off to show that the torus dump depends on it.
  ASSERT_TRUE(QmConfig::this_cluster->obActive());
  PreemptResourcesTracker::printInventory();
  struct Expected {
    const char* line;
    // The number of log lines that contain the text. The 2 x 2 x 2 machine has 8 base partitions:
    // FOR1 uses 2 exclusively, which leaves 6 lines with zeros.
    int count;
  } expected[] = {
      {"OB: inventory,   BP::id,state     = \"R000\", \"UP\"\n", 1},
      {"OB: inventory,     ::partId,state = \"FOR1\", \"READY\"", 2},  // R000 and R100
      {"OB: inventory,     ::exclusive    = (1,1,1)", 2},
      {"OB: inventory,     ::exclusive    = (0,0,0)", 6},
      {"OB: inventory, Partition excl=(1,1,1) QM's=F reusable=F shape=2x1x1 sz=1024 ST=READY id=\"FOR1\"", 1},
      {"OB: inventory,     ::quarter(Q1)::stepsRunning = (0,0,0)", 8},
      {"OB: inventory,     ::nc=\"R000-N00\", ST=UP, q=Q1, io=", 1},
  };
  for (const Expected& e : expected) EXPECT_EQ(w.log.count_containing(e.line), e.count) << e.line;
  EXPECT_EQ(w.log.count_containing("OB: inventory, Switch id=X_R000 bp_id=R000 state=UP dim=X"), 1);
  EXPECT_GE(w.log.count_containing("partId=FOR1 partState=READY"), 2);
  EXPECT_GE(w.log.count_containing("pID=FOR1, READY"), 1);
  // One partition is dumped against eight base partitions.
  EXPECT_LT(w.log.count_containing("OB: inventory, Partition"), w.log.count_containing("OB: inventory,   BP::id"));
  // Without a model only the error line.
  w.central->ob_machine = nullptr;
  // A fresh capture, so the lines of the full dump above are not counted again.
  LogCapture alone(D_ALWAYS);
  PreemptResourcesTracker::printOrbisInventory();
  EXPECT_EQ(alone.lines().size(), 1u);
  EXPECT_EQ(alone.count_containing("OB: inventory ERROR: cm::thecm->obMachine() is NULL!"), 1);
  // A machine that is not active is not dumped by the inventory.
  w.central->ob_machine = &w.model;
  QmConfig::this_cluster->setObActive(false);
  LogCapture inactive(D_ALWAYS);
  PreemptResourcesTracker::printInventory();
  EXPECT_EQ(inactive.count_containing("OB: inventory"), 0);
  // The general part of the inventory is still printed; the torus part alone is left out.
  EXPECT_EQ(inactive.count_containing("BF PR: inventory, TIME"), 1);
}

}  // namespace
