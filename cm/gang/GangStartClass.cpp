// The gang scheduler's START_CLASS rules: the test of a candidate machine before a placement, the
// test of a reduced placement after a placement by preemption, and the record each failing rule
// leaves on the machine (its start-expression list: class, copies that would have to go, copies
// counted as preempted).
//
// A class's rules are ClassRec::start_rules (names and limits in one order); the cluster's own
// START_CLASS entry of the name "allclasses" applies to every step. Machine locks are taken one
// at a time (cmMachine.h); ChkStartExpression reads the gang cells without the lock, as the pass
// that owns the placement does.
#include <strings.h>

#include <cinttypes>
#include <cstdint>
#include <ctime>
#include <new>

#include "ClassRec.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

namespace {

const char kAllClasses[] = "allclasses";
const char kCandidateFn[] = "int Gang::IsMachineCandidate(cmMachine*, cmStep*)";
const char kLoadFn[] = "int Gang::ChkMachineLoad(String&, int, cmMachine*, String&)";
const char kStartExprFn[] = "void Gang::ChkMachineStartExpr(Accumulator*, String, int, int)";
const char kHandlingFn[] = "int Gang::StartExprHandling(cmStep*, cmStep*, cmMachine*, Accumulator*, Gdisjset*)";

bool is_all_classes(const string& name) { return strcasecmp(name.chars(), kAllClasses) == 0; }

// Addresses in the trace lines are printed in full.
unsigned long address_of(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

RunClassRec* run_class_named(cmMachine* machine, const string& name) {
  return machine->runclasspath.find(const_cast<char*>(name.chars()));
}

// The copies of a class that would have to go for fewer than target to remain (all of them for a
// target of 0, which no copy may reach).
int copies_over(int count, int target) { return target != 0 ? count - target + 1 : count; }

// Records on the machine (its lock held) that needed copies of the class would have to go: an
// entry already there takes the new count and has none counted yet.
void record_start_expr(cmMachine* machine, const string& name, int needed) {
  dprintfx(D_NEGOTIATE, 0, "Gang::InsertStartExprList size=%d before insert for class=%s on machine %s\n",
           machine->start_class_names.count(), name.chars(), machine->name().chars());
  if (machine->GetStartExprCount(name, nullptr, nullptr, needed, 0) != 0) {
    dprintfx(D_NEGOTIATE, 0, "Gang::InsertStartExprList inserting %s with count %d\n", name.chars(), needed);
    machine->start_class_names.insert_last(new string(name));
    machine->start_class_limits.insert(needed);
    machine->start_class_counts.insert(0);
  }
  dprintfx(D_NEGOTIATE, 0, "Gang::InsertStartExprList size=%d after insert for class=%s on machine %s\n",
           machine->start_class_names.count(), name.chars(), machine->name().chars());
}

// Calls visit(name, limit) for each rule of the class in order.
template <class Visit>
void for_each_rule(StartClassRec& rules, Visit visit) {
  UiListCursor names = nullptr;
  const int count = rules.startclass_constraint_name.count();
  for (int i = 0; i < count && i < rules.startclass_constraint_value.size(); ++i) {
    string* name = rules.startclass_constraint_name.next(names);
    if (name == nullptr) return;
    visit(*name, rules.startclass_constraint_value[i]);
  }
}

Slot* new_slot(cmMachine* machine) {
  Slot* slot = new (std::nothrow) Slot(machine->index, machine, 0);
  if (slot == nullptr) {
    _qmexcept_File = "cm/Gang";
    _qmexcept_Line = __LINE__;
    _qmexcept_Exit = 1;
    qmexcept("No storage for a Slot.");
  }
  return slot;
}

}  // namespace

int Gang::ChkStartExpression(cmStep* step, Accumulator* acc, int n) {
  if (acc == nullptr || n < 0 || n >= acc->max_nodes) return 0;
  UiList<Machine_Allocation>& list = acc->run_list[n];
  const int count = list.count();
  UiListCursor cursor = nullptr;
  for (int i = 0; i < count; ++i) {
    Machine_Allocation* allocation = list.next(cursor);
    if (allocation == nullptr || allocation->machine == nullptr) continue;
    cmMachine* machine = allocation->machine;
    if (IsMachineCandidate(machine, step) == 1) {
      dprintfx(D_NEGOTIATE, 0, "Gang::ChkStartExpression(): Machine(name = %s) can run step(id = %s)\n",
               machine->name().chars(), step->id().chars());
      continue;
    }
    list.delete_next(cursor);
    delete allocation;
    // The machine frees up when the last step in its cells ends.
    Slot* slot = new_slot(machine);
    for (int slice = 0; slice < machine->max_mpl_cnt; ++slice) {
      for (int cpu = 0; cpu < machine->cpus(); ++cpu) {
        cmStep* holder = machine->queryGangMatrixSlot(cpu, slice);
        if (holder != nullptr && holder->expected_end_time > slot->time) slot->time = holder->expected_end_time;
      }
    }
    slot->order_insert(&acc->slots[n]);
    acc->num_slots[n] += 1;
    char when[64] = "\n";
    const time_t at = slot->time;
    if (ctime_r(&at, when) == nullptr) when[0] = '\n', when[1] = '\0';
    dprintfx(D_NEGOTIATE, 0, "Gang::ChkStartExpression():adding slot with delay time of %s to SourceAcc\n", when);
  }
  return 0;
}

int Gang::IsMachineCandidate(cmMachine* machine, cmStep* step) {
  int result = 1;
  ClassRec* own = step->class_rec;
  string own_name = own != nullptr ? own->name : string("");
  const QmStartclass* implied =
      QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->getCMStartclass(string(kAllClasses)) : nullptr;
  if (implied != nullptr) {
    dprintfx(D_NEGOTIATE, 0,
             "%s: There is an implied START_CLASS[allclasses] resulting from a PREEMPT_CLASS in the configuration "
             "with ALL{allclasses}\n",
             kCandidateFn);
    // Every rule is tested, also after a failure: each test records on the machine.
    for (int i = 0; i < implied->class_names.size() && i < implied->limits.size(); ++i) {
      string name = implied->class_names[i];
      if (ChkMachineLoad(name, implied->limits[i], machine, own_name) == 0) result = 0;
    }
  }
  if (own == nullptr || own->start_rules == nullptr) {
    dprintfx(D_NEGOTIATE, 0, "%s: StartClassObj is null\n", kCandidateFn);
  } else {
    dprintfx(D_NEGOTIATE, 0,
             "%s: There is a START_CLASS[%s] either coded in the configuration or implied as result of a "
             "PREEMPT_CLASS in the configuration with ALL{%s}\n",
             kCandidateFn, own_name.chars(), own_name.chars());
    for_each_rule(*own->start_rules, [&](const string& rule_name, int limit) {
      string name = rule_name;
      if (ChkMachineLoad(name, limit, machine, own_name) == 0) result = 0;
    });
  }
  dprintfx(D_NEGOTIATE, 0, "%s: IsMachineCandidate is returning %d\n", kCandidateFn, result);
  return result;
}

int Gang::ChkMachineLoad(string& name, int target, cmMachine* machine, string& step_class) {
  MachineLockGuard lock(machine, kLoadFn);
  if (is_all_classes(name)) return ScanRunningSteps(target, machine, step_class);
  RunClassRec* record = run_class_named(machine, name);
  if (record == nullptr) return 1;
  const int count = record->count.amount;
  dprintfx(D_NEGOTIATE, 0, "Gang::ChkMachineLoad(): There are %d copies of class(\"%s\") running on machine(\"%s\")\n",
           count, name.chars(), machine->name().chars());
  if (count < target) return 1;
  record_start_expr(machine, name, copies_over(count, target));
  return 0;
}

int Gang::ScanRunningSteps(int target, cmMachine* machine, string&) {
  const int steps = machine->machine_steppath.count();
  if (steps == 0) return 1;
  dprintfx(D_NEGOTIATE, 0,
           "Gang::ScanRunningSteps(): Class is \"allclasses\", There are a total of %d jobs running on machine "
           "(\"%s\")\n",
           steps, machine->name().chars());
  const int tasks = machine->tasks_running.amount;
  if (tasks < target) return 1;
  dprintfx(D_FULLDEBUG, 0, "Gang::ScanRunningSteps(): START_CLASS failed on machine %s: %d tasks_running >= %d\n",
           machine->name().chars(), tasks, target);
  machine->machine_steppath.for_each([&](cmStep* running) {
    if (running->class_rec == nullptr) return;
    const string& name = running->class_rec->name;
    RunClassRec* record = run_class_named(machine, name);
    if (record == nullptr) return;
    const int count = record->count.amount;
    if (count >= target) record_start_expr(machine, name, copies_over(count, target));
  });
  return 0;
}

void Gang::TestStartExprRules(cmStep* step, Accumulator* acc) {
  ClassRec* own = step->class_rec;
  if (own == nullptr || own->start_rules == nullptr) return;
  StartClassRec& rules = *own->start_rules;
  dprintfx(D_NEGOTIATE, 0, "Gang::TestStartExprRules: (StartClassObj->startclass_constraint_name).size() = %d\n",
           rules.startclass_constraint_name.count());
  const int node_lists = step->nodes().count();
  for_each_rule(rules, [&](const string& name, int limit) {
    dprintfx(D_NEGOTIATE, 0, "Gang::TestStartExprRules: TargetClassName = %s TargetValue = %d\n", name.chars(), limit);
    ChkMachineStartExpr(acc, name, limit, node_lists);
  });
  dprintfx(D_NEGOTIATE, 0, "Gang::TestStartExprRules:: deleting StartExprRunClassList of size=%d\n",
           StartExprRunClassList.count());
  clear_start_expr_run_class_list();
  dprintfx(D_NEGOTIATE, 0, "Gang::TestStartExprRules:: after destroy StartExprRunClassList of size=%d\n",
           StartExprRunClassList.count());
}

void Gang::ChkMachineStartExpr(Accumulator* acc, string name, int target, int node_lists) {
  if (acc == nullptr) return;
  for (int n = 0; n < node_lists && n < acc->max_nodes; ++n) {
    UiList<Machine_Allocation>& list = acc->run_list[n];
    // Each allocation of the list as the visit began, once, also when earlier ones went.
    const int count = list.count();
    UiListCursor cursor = nullptr;
    for (int i = 0; i < count; ++i) {
      Machine_Allocation* allocation = list.next(cursor);
      if (allocation == nullptr || allocation->machine == nullptr) continue;
      bool remove = false;
      {
        MachineLockGuard lock(allocation->machine, kStartExprFn);
        RunClassRec* record = run_class_named(allocation->machine, name);
        if (record != nullptr) {
          const int copies = record->count.amount;
          if (copies != 0) dprintfx(D_NEGOTIATE, 0, "ChkMachineStartExpr: MatchRunClass->count = %d\n", copies);
          if (ChkPreemptableList(name) == 1 && target < copies) {
            dprintfx(D_NEGOTIATE, 0,
                     "ChkMachineStartExpr: TargetValue of %d is < MatchRunClass->count of %d so delete element sub "
                     "n=%d on the ReducedAcc->run_list\n",
                     target, copies, n);
            remove = true;
          }
        }
      }
      if (!remove) continue;
      list.delete_next(cursor);
      delete allocation;
    }
  }
}

int Gang::ChkPreemptableList(string& name) {
  const int size = StartExprRunClassList.count();
  dprintfx(D_NEGOTIATE, 0,
           "Gang::ChkPreemptableList: before reset StartExprRunClassList addr=%lx, size=%d, casted size=%d\n",
           address_of(&StartExprRunClassList), size, size);
  StartExprRunClassList.get_cur() = nullptr;
  dprintfx(D_NEGOTIATE, 0, "Gang::ChkPreemptableList: after reset StartExprRunClassList addr=%lx, size=%d\n",
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  const bool any = is_all_classes(name);
  UiListCursor cursor = nullptr;
  for (string* entry = StartExprRunClassList.next(cursor); entry != nullptr; entry = StartExprRunClassList.next(cursor)) {
    if (!any && *entry != name) continue;
    // The text shows the entry alone; both names are passed as the line has always been written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-extra-args"
    dprintfx(D_NEGOTIATE, 0, "ChkPreemptableList: ClassName is $s and TargetClassName is %s so return 0\n",
             entry->chars(), name.chars());
#pragma GCC diagnostic pop
    return 0;
  }
  dprintfx(D_NEGOTIATE, 0, "ChkPreemptableList: return 1\n");
  return 1;
}

int Gang::StartExprHandling(cmStep* first, cmStep* second, cmMachine* machine, Accumulator*, Gdisjset*) {
  dprintfx(D_NEGOTIATE, 0, "Gang::StartExprHandling: CurMachine addr %lx, name=%s, index_number=%d\n",
           address_of(machine), machine != nullptr ? machine->name().chars() : "", machine != nullptr ? machine->index : -1);
  if (first->class_rec == nullptr || first->class_rec->start_rules == nullptr) return 0;
  if (second->class_rec == nullptr) return 1;
  const string& name = second->class_rec->name;
  bool found = false;
  for (int i = 0; i < second->run_machine_count && second->run_mach != nullptr; ++i) {
    cmMachine* on = second->run_mach[i];
    if (on == nullptr) continue;
    MachineLockGuard lock(on, kHandlingFn);
    int needed = 0;
    int counted = 0;
    if (on->GetStartExprCount(name, &needed, &counted, 0, 1) != 0) continue;
    found = true;
    if (counted >= needed) continue;
    // The second step is one more copy counted as preempted on this machine.
    UiListCursor cursor = nullptr;
    int at = 0;
    for (string* entry = on->start_class_names.next(cursor); entry != nullptr;
         entry = on->start_class_names.next(cursor), ++at) {
      if (*entry != name) continue;
      on->start_class_counts[at] += 1;
      break;
    }
  }
  return found ? 0 : 1;
}

void Gang::clear_start_expr_run_class_list() {
  while (StartExprRunClassList.count() > 0) delete StartExprRunClassList.delete_first();
  StartExprRunClassList.get_cur() = nullptr;
}

void PrintStartExprList(cmStep* step) {
  ClassRec* own = step->class_rec;
  if (own == nullptr || own->start_rules == nullptr) return;
  dprintfx(D_NEGOTIATE, 0, "PrintStartExprList(): Printing start expression list for class = \"%s\":\n",
           own->name.chars());
  for_each_rule(*own->start_rules, [](const string& name, int limit) {
    dprintfx(D_NEGOTIATE, 0, "Classname = \"%s\", Value = %d\n", name.chars(), limit);
  });
}
