// The gang scheduler's START_CLASS rules in-process on the gang fixture, with the rules read from
// the configuration: which machines a step's class admits, what each failing rule records on the
// machine, and which allocations a placement by preemption keeps.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "SchedStructs.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/Task.h"

namespace {

// Most captures take the negotiation, detail and locking lines together, since one call writes to
// more than one of them. The captures with a narrower mask check which flag a line is written
// under, or count the captured lines exactly.
const DebugMask kTrace = D_NEGOTIATE | D_FULLDEBUG | D_LOCKING;

// An entry of a machine's start-expression list.
  struct Entry {
    std::string name;
    // Copies that must go before the rule holds. With 3 copies and target 1 it is 3, because the
    // count has to end below 1; with 2 copies and target 0 it is 2, as no more than the running
    // copies can go.
    int needed;
    // Copies already set against the needed number. A rule that fails writes 0 here, and
    // StartExprHandling raises it later.
    int counted;
    // gtest compares whole vectors of entries through this operator, so a check covers the order
    // in which the classes were recorded as well as their numbers.
    bool operator==(const Entry& o) const { return name == o.name && needed == o.needed && counted == o.counted; }
  };
using Entries = std::vector<Entry>;

// The tests call the scheduler's rule methods directly on gang_ and judge them by the return
// value, by the lists left on the machine or placement, and by the log. Two kinds of state outlive
// a call: the entries on a machine and StartExprRunClassList on gang_. Table rows therefore build
// new machines or refill the list, otherwise one row would see what the row before it left.
class GangStartClassTest : public GangTest {
 protected:
  // The B rule refuses a machine with one A or with four running tasks. The allclasses rule is
  // applied to steps of other classes too, so a step of class small can be refused over C or D
  // although small has no rule of its own.
  std::string setup_keywords() const override {
    return "START_CLASS.B = A<1 allclasses<4\n"
           "START_CLASS.allclasses = C<1 D<2\n"
           "PREEMPT_CLASS.B = all:A\n";
  }

  // A gang machine of 4 CPUs and 2 slices running copies[i] copies of classes[i].
  cmMachine* loaded(const std::string& name, const std::vector<std::pair<const char*, int>>& copies) {
    cmMachine* m = gang_machine(name, 4, 2, {"A", "B", "small"});
    // This sets the copies per class and leaves tasks_running alone, so a test of the total must
    // set that figure itself. C and D are not among the classes the machine is made with, yet
    // their records are dereferenced here, so get_runclass has to supply one for them too.
    for (const auto& [cls, count] : copies) m->get_runclass(class_named(cls))->count.amount = count;
    return m;
  }
  // A waiting step of the class with one node.
  cmStep* waiting(int number, const char* cls) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named(cls);
    Node* node = new Node;
    node->addTask(new Task);
    step->addNode(node);
    return step;
  }
  // A placement whose node lists hold the machines.
  static std::unique_ptr<Accumulator> placement(const std::vector<std::vector<cmMachine*>>& lists) {
    // Each inner vector fills the run list of one node requirement, and the vector's position is
    // the index the checks later pass to names().
    auto acc = std::make_unique<Accumulator>(static_cast<int>(lists.size()));
    for (size_t n = 0; n < lists.size(); ++n) {
      for (cmMachine* m : lists[n]) {
        auto* a = new Machine_Allocation;
        a->machine = m;
        a->max_tasks = 0;
        acc->run_list[n].insert_last(a);
      }
    }
    return acc;
  }
  // The cursor starts at null and next() moves it on until it returns null. Names come out in list
  // order, so a comparison also shows that removals left the survivors in sequence.
  static std::vector<std::string> names(Accumulator& acc, int n) {
    std::vector<std::string> found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc.run_list[n].next(c); a != nullptr; a = acc.run_list[n].next(c)) {
      found.push_back(a->machine->name().chars());
    }
    return found;
  }
  // Names sit in a list while limits and counts sit in vectors, and position i ties the three
  // together. The index must advance with the cursor, and whoever adds a name must add to both
  // vectors as well, or the reads here run past their end.
  static std::vector<Entry> entries(cmMachine* m) {
    std::vector<Entry> found;
    UiListCursor c = nullptr;
    int i = 0;
    for (string* s = m->start_class_names.next(c); s != nullptr; s = m->start_class_names.next(c), ++i) {
      found.push_back({s->chars(), m->start_class_limits[i], m->start_class_counts[i]});
    }
    return found;
  }
  // The lock's value is 1 while nobody holds it, so this shows that a call gave back what it took.
  static bool unlocked(cmMachine* m) { return m->machine_lock.internal()->value() == 1; }
  // The list belongs to the scheduler and survives between calls, hence the clearing first. An
  // empty argument leaves an empty list, which stands for a preemption that removes no class.
  void run_list_of_classes(const std::vector<const char*>& classes) {
    gang_->clear_start_expr_run_class_list();
    for (const char* c : classes) gang_->StartExprRunClassList.insert_last(new string(c));
  }
  std::vector<std::string> run_class_list() {
    std::vector<std::string> found;
    UiListCursor c = nullptr;
    for (string* s = gang_->StartExprRunClassList.next(c); s != nullptr; s = gang_->StartExprRunClassList.next(c)) {
      found.push_back(s->chars());
    }
    return found;
  }
};

using Names = std::vector<std::string>;

// The comparison is strict: 2 copies pass target 3 and fail target 2. A machine with no record of
// the class passes and gets no entry.
TEST_F(GangStartClassTest, OneRuleOnOneMachinePassesBelowItsTargetAndRecordsTheCopiesOverIt) {
  struct Case {
    const char* what;
    int copies;  // of class A; -1: the machine has no record of the target class
    int target;
    int result;
    int needed;  // recorded, -1: nothing recorded
  } cases[] = {
      {"no record of the class", -1, 1, 1, -1},
      {"2 copies, target 3", 2, 3, 1, -1},
      {"2 copies, target 2", 2, 2, 0, 1},
      {"2 copies, target 0", 2, 0, 0, 2},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The negative marker builds a machine that knows only class B, which differs from a record of
    // A with count 0. Names carry k so that each row has its own machine and its own log lines.
    cmMachine* m = c.copies < 0 ? gang_machine("load" + std::to_string(k), 4, 1, {"B"})
                                : loaded("load" + std::to_string(k), {{"A", c.copies}});
    ++k;
    string target_class("A");
    string own("B");
    LogCapture log(kTrace);
    EXPECT_EQ(gang_->ChkMachineLoad(target_class, c.target, m, own), c.result);
    EXPECT_TRUE(unlocked(m));
    const std::string signature = "int Gang::ChkMachineLoad(String&, int, cmMachine*, String&): ";
    EXPECT_EQ(log.count_containing(signature + "Requesting lock for machine " + m->name().chars()), 1);
    EXPECT_EQ(log.count_containing(signature + "Released lock for machine " + m->name().chars()), 1);
    if (c.copies >= 0) {
      // The literal 2 fits because the rows that have a record of A all use 2 copies; a row with
      // another number needs the text built from c.copies.
      EXPECT_EQ(log.count_containing("Gang::ChkMachineLoad(): There are 2 copies of class(\"A\") running on machine(\"" +
                                     std::string(m->name().chars()) + "\")"),
                1);
    }
    if (c.needed < 0) {
      EXPECT_EQ(entries(m), Entries{});
    } else {
      EXPECT_EQ(entries(m), (Entries{{"A", c.needed, 0}}));
      EXPECT_EQ(log.count_containing("Gang::InsertStartExprList inserting A with count " + std::to_string(c.needed)), 1);
    }
  }

  // A class recorded earlier keeps its one entry: the latest needed count, nothing counted.
  cmMachine* m = loaded("again", {{"A", 3}});
  // A name, a limit and a count go in together to keep the three containers in step. The values 7
  // and 4 differ from what the call should leave, 3 and 0, so an entry that was not rewritten
  // would show.
  m->start_class_names.insert_last(new string("A"));
  m->start_class_limits.insert(7);
  m->start_class_counts.insert(4);
  string target_class("A");
  string own("B");
  LogCapture log(kTrace);
  EXPECT_EQ(gang_->ChkMachineLoad(target_class, 1, m, own), 0);
  EXPECT_EQ(entries(m), (Entries{{"A", 3, 0}}));
  // An existing entry is updated in place, so the line about inserting is absent, while the line
  // giving the size is still written and reports 1.
  EXPECT_EQ(log.count_containing("Gang::InsertStartExprList inserting"), 0);
  EXPECT_EQ(log.count_containing("Gang::InsertStartExprList size=1 after insert for class=A on machine again"), 1);
}

TEST_F(GangStartClassTest, TheAllClassesRuleCountsTheRunningTasksAndRecordsEveryClassAtItsTarget) {
  struct Case {
    const char* what;
    // Without steps the machine still carries the copy counts, A 3 and B 1, and is accepted at
    // target 0. A plain 0 < 0 would refuse it, so a machine with nothing running has to pass as a
    // case of its own.
    bool steps;
    int target;
    int result;
  } cases[] = {
      {"nothing running, target 0", false, 0, 1},
      {"3 tasks, target 4", true, 4, 1},
      {"3 tasks, target 3", true, 3, 0},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* m = loaded("scan" + std::to_string(k++), {{"A", 3}, {"B", 1}});
    if (c.steps) {
      running_step(100 + k * 10, {m}, 0, 3)->class_rec = class_named("A");
      running_step(101 + k * 10, {m}, 1, 1)->class_rec = class_named("B");
      // The rule reads this figure and not the sum of the copies. The copies add up to 3 + 1 = 4,
      // which would fail target 4, while 3 tasks pass it.
      m->tasks_running.amount = 3;
    }
    string unused("B");
    LogCapture log(kTrace);
    int result = 0;
    {
      // ScanRunningSteps is called with the machine's lock already held, unlike ChkMachineLoad,
      // which requests the lock itself. The block gives the lock back before the results are
      // examined.
      MachineLockGuard lock(m, "test");
      result = gang_->ScanRunningSteps(c.target, m, unused);
    }
    EXPECT_EQ(result, c.result);
    const std::string failed = "Gang::ScanRunningSteps(): START_CLASS failed on machine " +
                               std::string(m->name().chars()) + ": 3 tasks_running >= 3";
    EXPECT_EQ(log.count_containing(failed), c.result == 0 ? 1 : 0);
    // Jobs are counted by step and the rule by task: the two steps give 2 here, while the failure
    // line above speaks of 3.
    EXPECT_EQ(log.count_containing("There are a total of 2 jobs running on machine"), c.steps ? 1 : 0);
    // Only A reaches the target (3 copies against 3); B's single copy does not.
    EXPECT_EQ(entries(m), c.result == 0 ? (Entries{{"A", 1, 0}}) : Entries{});
  }

  // The failure goes to the placement traces, the rest to the detailed decisions.
  cmMachine* m = loaded("scan_flags", {{"A", 3}});
  running_step(190, {m}, 0, 3)->class_rec = class_named("A");
  m->tasks_running.amount = 3;
  string unused("B");
  LogCapture placement_only(D_FULLDEBUG);
  MachineLockGuard lock(m, "test");
  EXPECT_EQ(gang_->ScanRunningSteps(3, m, unused), 0);
  EXPECT_EQ(placement_only.count_containing("START_CLASS failed on machine scan_flags: 3 tasks_running >= 3"), 1);
  EXPECT_EQ(placement_only.count_containing("There are a total of"), 0);
}

TEST_F(GangStartClassTest, AMachineIsACandidateOnlyWhenEveryImpliedAndClassRuleHolds) {
  struct Case {
    const char* what;
    const char* step_class;
    std::vector<std::pair<const char*, int>> copies;
    int result;
    // Whether the step's class has rules of its own. It selects which of two log lines must
    // appear; the line about the implied entry is expected in both cases.
    bool class_rules;
    Entries recorded;
  } cases[] = {
      {"a class without rules on an idle machine", "small", {}, 1, false, {}},
      {"a class without rules still meets the implied entry", "small", {{"C", 1}}, 0, false, {{"C", 1, 0}}},
      {"the class's rules on an idle machine", "B", {}, 1, true, {}},
      // Every rule is tested after the first failure: C and D of the implied entry, then A.
      {"every failing class is recorded", "B", {{"C", 1}, {"D", 2}, {"A", 1}}, 0, true,
       {{"C", 1, 0}, {"D", 1, 0}, {"A", 1, 0}}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmMachine* m = loaded("cand" + std::to_string(k++), c.copies);
    cmStep* step = waiting(200 + k, c.step_class);
    LogCapture log(kTrace);
    EXPECT_EQ(gang_->IsMachineCandidate(m, step), c.result);
    const std::string signature = "int Gang::IsMachineCandidate(cmMachine*, cmStep*): ";
    EXPECT_EQ(log.count_containing(signature + "There is an implied START_CLASS[allclasses] resulting from a "
                                               "PREEMPT_CLASS in the configuration with ALL{allclasses}"),
              1);
    EXPECT_EQ(log.count_containing(signature + "StartClassObj is null"), c.class_rules ? 0 : 1);
    EXPECT_EQ(log.count_containing(signature + "There is a START_CLASS[B] either coded in the configuration"),
              c.class_rules ? 1 : 0);
    EXPECT_EQ(log.count_containing(signature + "IsMachineCandidate is returning " + std::to_string(c.result)), 1);
    // Order matters in this comparison: C and D of the implied entry come before A of the class's
    // own rule. D is at 2 copies against D<2, so one copy has to go.
    EXPECT_EQ(entries(m), c.recorded);
    EXPECT_TRUE(unlocked(m));
  }
}

TEST_F(GangStartClassTest, ARejectedMachineBecomesASlotAtTheLatestEndOfTheStepsInItsCells) {
  cmMachine* ok1 = loaded("keep1", {});
  cmMachine* busy = loaded("busy", {{"A", 1}});
  cmMachine* ok2 = loaded("keep2", {});
  // This machine is refused over its copy count, but no step occupies its cells. There is no end
  // time to take, so its slot gets time 0 and sorts ahead of the others.
  cmMachine* empty = loaded("empty", {{"A", 2}});
  running_step(301, {busy}, 0, 2)->expected_end_time = 300;
  // Of the two ends on this machine, 300 and 500, the later one decides, because the machine is
  // not clear of both steps before 500.
  running_step(302, {busy}, 1, 1, 2)->expected_end_time = 500;
  cmStep* step = waiting(300, "B");
  std::unique_ptr<Accumulator> acc = placement({{ok1, busy, ok2, empty}});
  (new Slot(99, nullptr, 400))->order_insert(&acc->slots[0]);
  // The number of slots is kept apart from the linked list, so the slot put in by hand must be
  // counted here. The two refused machines then bring it from 1 to 3.
  acc->num_slots[0] = 1;
  LogCapture log(kTrace);
  EXPECT_EQ(gang_->ChkStartExpression(step, acc.get(), 0), 0);
  EXPECT_EQ(names(*acc, 0), (Names{"keep1", "keep2"}));
  EXPECT_EQ(acc->num_slots[0], 3);
  std::vector<std::pair<int, int>> slots;  // (machine index, time) in list order
  for (Slot* s = acc->slots[0]; s != nullptr; s = s->next) slots.push_back({s->machine_index, s->time});
  EXPECT_EQ(slots, (std::vector<std::pair<int, int>>{{empty->index, 0}, {99, 400}, {busy->index, 500}}));
  EXPECT_EQ(log.count_containing("Gang::ChkStartExpression(): Machine(name = keep1) can run step(id = " +
                                 std::string(step->id().chars()) + ")"),
            1);
  char when[64];
  time_t at = 500;
  // ctime_r ends its text with a newline, so the expected string matches the whole date to the end
  // of its line. The slot with time 0 writes a different date, hence one match here and two for
  // the bare prefix below.
  ctime_r(&at, when);
  EXPECT_EQ(log.count_containing(std::string("Gang::ChkStartExpression():adding slot with delay time of ") + when), 1);
  EXPECT_EQ(log.count_containing("Gang::ChkStartExpression():adding slot with delay time of"), 2);
}

// An answer of 1 means the class is not being preempted and its rule still has to be tested; 0
// means it is on the list. The name allclasses matches the first entry of a list that has one, so
// {"B"} gives 0 and an empty list gives 1.
TEST_F(GangStartClassTest, AClassThePreemptionRemovesCountsAsPreempted) {
  struct Case {
    std::vector<const char*> list;
    const char* name;
    int result;
  } cases[] = {
      {{}, "A", 1}, {{"A"}, "A", 0}, {{"B"}, "A", 1}, {{"B", "A"}, "A", 0}, {{"B"}, "allclasses", 0}, {{}, "allclasses", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " against " + std::to_string(c.list.size()) + " classes");
    run_list_of_classes(c.list);
    string name(c.name);
    LogCapture log(kTrace);
    EXPECT_EQ(gang_->ChkPreemptableList(name), c.result);
    EXPECT_EQ(log.count_containing("Gang::ChkPreemptableList: before reset StartExprRunClassList addr="), 1);
    EXPECT_EQ(log.count_containing("ChkPreemptableList: return 1"), c.result);
    if (c.result == 0) {
      // The line has always shown the entry it stopped at in its only conversion.
      const std::string entry = std::string(c.name) == "allclasses" ? c.list.front() : c.name;
      EXPECT_EQ(log.count_containing("ChkPreemptableList: ClassName is $s and TargetClassName is " + entry +
                                     " so return 0"),
                1);
    }
  }
  // The address is printed in full.
  run_list_of_classes({});
  string name("A");
  LogCapture log(kTrace);
  gang_->ChkPreemptableList(name);
  char full[64];
  // The prefix and the closing comma pin the complete hexadecimal value, so an address cut to 32
  // bits would not match where the real one is longer.
  snprintf(full, sizeof full, "addr=%lx,", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&gang_->StartExprRunClassList)));
  EXPECT_EQ(log.count_containing(full), 2);
}

// This check is looser than ChkMachineLoad: with target 2 a machine with 3 copies is dropped and
// one with exactly 2 stays, whereas ChkMachineLoad refuses at 2. A machine without a record of the
// class stays too.
TEST_F(GangStartClassTest, TheReducedPlacementLosesMachinesOverTheTargetOfAClassThatIsNotPreempted) {
  struct Case {
    const char* what;
    std::vector<const char*> list;
    const char* name;
    Names kept0;
  } cases[] = {
      {"A not preempted: above the target goes, equal stays", {}, "A", {"r2", "r4"}},
      {"A preempted", {"A"}, "A", {"r1", "r2", "r3", "r4"}},
  };
  cmMachine* r1 = loaded("r1", {{"A", 3}});
  cmMachine* r2 = loaded("r2", {{"A", 2}});
  cmMachine* r3 = loaded("r3", {{"A", 3}});
  cmMachine* r4 = gang_machine("r4", 4, 1, {"B"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run_list_of_classes(c.list);
    // The call deletes allocations from the placement, so each row needs a new one. The second
    // list holds r1 and r3, which would be dropped if it were visited; the last argument of the
    // call, 1, limits the visit to the first list.
    std::unique_ptr<Accumulator> acc = placement({{r1, r2, r3, r4}, {r1, r3}});
    LogCapture log(kTrace);
    gang_->ChkMachineStartExpr(acc.get(), string(c.name), 2, 1);
    EXPECT_EQ(names(*acc, 0), c.kept0);
    EXPECT_EQ(names(*acc, 1), (Names{"r1", "r3"}));  // not a list to visit
    // Every allocation of the visited list is tested exactly once.
    for (const char* m : {"r1", "r2", "r3", "r4"}) {
      // A lock request per machine is expected in both rows, so the walk goes through the list
      // even when A is preempted and nothing is removed. It also shows that deleting r1 does not
      // make the walk skip r2.
      EXPECT_EQ(log.count_containing(std::string("void Gang::ChkMachineStartExpr(Accumulator*, String, int, int): "
                                                 "Requesting lock for machine ") +
                                     m + "."),
                1)
          << m;
    }
    // Two survivors identify the row in which r1 and r3 are deleted, both with 3 copies, so the
    // same line appears twice.
    if (c.kept0.size() == 2) {
      EXPECT_EQ(log.count_containing("ChkMachineStartExpr: TargetValue of 2 is < MatchRunClass->count of 3 so delete "
                                     "element sub n=0 on the ReducedAcc->run_list"),
                2);
    }
  }
}

TEST_F(GangStartClassTest, TheRulesOfTheStepsClassTestTheReducedPlacementAndEmptyTheList) {
  cmMachine* r1 = loaded("t1", {{"A", 2}});
  cmMachine* r2 = loaded("t2", {{"A", 1}});
  cmMachine* r3 = loaded("t3", {});
  cmStep* own_rules = waiting(400, "B");
  cmStep* no_rules = waiting(401, "small");

  // X is the class of no rule, so A<1 is still tested. For allclasses a list with an entry counts
  // as preempted. The entry also shows whether a call emptied the list.
  run_list_of_classes({"X"});
  std::unique_ptr<Accumulator> acc = placement({{r1, r2, r3}});
  {
    LogCapture log(kTrace);
    gang_->TestStartExprRules(no_rules, acc.get());
    // A step whose class has no rules leaves the method before anything is logged, and both the
    // placement and the class list stay as they were.
    EXPECT_EQ(log.lines().size(), 0u);
  }
  EXPECT_EQ(names(*acc, 0), (Names{"t1", "t2", "t3"}));
  EXPECT_EQ(run_class_list(), (Names{"X"}));

  LogCapture log(kTrace);
  gang_->TestStartExprRules(own_rules, acc.get());
  // A<1: two copies are above the target, one copy is not.
  EXPECT_EQ(names(*acc, 0), (Names{"t2", "t3"}));
  // The list describes one preemption, so it is emptied after the rules were tested; left over,
  // its classes would count as preempted in the next placement.
  EXPECT_EQ(run_class_list(), Names{});
  EXPECT_EQ(log.count_containing("Gang::TestStartExprRules: (StartClassObj->startclass_constraint_name).size() = 2"), 1);
  EXPECT_EQ(log.count_containing("Gang::TestStartExprRules: TargetClassName = A TargetValue = 1"), 1);
  EXPECT_EQ(log.count_containing("Gang::TestStartExprRules: TargetClassName = allclasses TargetValue = 4"), 1);
  EXPECT_EQ(log.count_containing("Gang::TestStartExprRules:: deleting StartExprRunClassList of size=1"), 1);
  EXPECT_EQ(log.count_containing("Gang::TestStartExprRules:: after destroy StartExprRunClassList of size=0"), 1);

  LogCapture dump(D_NEGOTIATE);
  PrintStartExprList(own_rules);
  PrintStartExprList(no_rules);
  // One heading and two rules for class B make 3 lines, so the step without rules prints nothing.
  EXPECT_EQ(dump.lines().size(), 3u);
  EXPECT_EQ(dump.count_containing("PrintStartExprList(): Printing start expression list for class = \"B\":"), 1);
  EXPECT_EQ(dump.count_containing("Classname = \"A\", Value = 1"), 1);
  EXPECT_EQ(dump.count_containing("Classname = \"allclasses\", Value = 4"), 1);
}

// The answer is 0 for a first step without rules and 1 when its rules find no entry on the second
// step's machines. With an entry, the second step's copies are added to the counted number, which
// stops at the needed one.
TEST_F(GangStartClassTest, TheSecondStepsRecordedCopiesAreCountedAsPreemptedUpToTheNeededCount) {
  cmMachine* h1 = loaded("h1", {});
  cmMachine* h2 = loaded("h2", {});
  cmStep* second = running_step(500, {h1, h2}, 0, 1);
  second->class_rec = class_named("A");
  cmStep* first = waiting(501, "B");
  cmStep* no_rules = waiting(502, "small");
  EXPECT_EQ(gang_->StartExprHandling(no_rules, second, h1, nullptr, nullptr), 0);
  EXPECT_EQ(gang_->StartExprHandling(first, second, h1, nullptr, nullptr), 1);  // no entry anywhere

  h2->start_class_names.insert_last(new string("A"));
  // Two copies must go and one is already counted, so a single further copy completes the entry.
  h2->start_class_limits.insert(2);
  h2->start_class_counts.insert(1);
  // The machine passed is h1 but the entry is on h2, so the method has to look at the second
  // step's other machines as well.
  EXPECT_EQ(gang_->StartExprHandling(first, second, h1, nullptr, nullptr), 0);
  EXPECT_EQ(entries(h2), (Entries{{"A", 2, 2}}));
  // Repeating the call must not count past the limit: the entry stays at 2 of 2 and the answer is
  // still 0.
  EXPECT_EQ(gang_->StartExprHandling(first, second, h1, nullptr, nullptr), 0);
  EXPECT_EQ(entries(h2), (Entries{{"A", 2, 2}}));
  EXPECT_TRUE(unlocked(h1));
  EXPECT_TRUE(unlocked(h2));
}

}  // namespace
