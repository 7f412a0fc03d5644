// The tracker's dumps (PreemptResourcesTracker.h): inventory, step list, machine lists, analysis.
//
// Adapters keep use and exclusive counts (qm/Adapter.h) but no memory and no windows in this
// edition, so their memory lines show 0 and their window lists are empty.
#include <map>
#include <string>
#include <vector>

#include "ClassRec.h"
#include "GroupRec.h"
#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "UserRec.h"
#include "cm.h"
#include "cmObMachine.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/MachineTable.h"
#include "qm/ObStates.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

// Passed as a "%s" argument ahead of the counter name. The blanks before "::" are part of the text
// and keep the counter lines under the wider name lines; print_resources takes its prefix as a
// parameter because the cluster's lines begin differently.
constexpr const char kInventory[] = "BF PR: inventory,          ::";

// One counter line: its name padded to the column of the longest ("cur_total_tasks").
void print_counter(const char* name, const ResourceAmount<int>& counter) {
  // "%-15s" pads on the right: "cur_total_tasks" fills its 15 places and "steps_running" gets two
  // blanks, so the triples line up. A longer name is not cut, it only pushes its own triple to the
  // right.
  dprintfx(D_ALWAYS, 0, "%s%-15s (r,v0,v1) = %2d, %2d, %2d\n", kInventory, name, counter.amount, counter.getVirtual(0),
           counter.getVirtual(1));
}

// A null list prints nothing, so a caller need not test for one. The list is walked with the
// caller's own cursor, so nothing in the list itself changes.
void print_resources(QmResourceList* resources, const char* prefix) {
  if (resources == nullptr) return;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources->first(cursor); resource != nullptr; resource = resources->next(cursor)) {
    QmResource::Amount& used = resource->usage();
    // The casts make each argument exactly as wide as "%lld" expects, whatever integer type Amount
    // holds; in a variadic call a narrower argument would spoil this number and those after it.
    dprintfx(D_ALWAYS, 0, "%sQMR->used (r,v0,v1), name = %2lld, %2lld, %2lld [%s]\n", prefix,
             static_cast<long long>(used.amount), static_cast<long long>(used.getVirtual(0)),
             static_cast<long long>(used.getVirtual(1)), resource->name().chars());
  }
}

// The steps of global_steppath in tree order, each with a reference the caller releases.
std::vector<cmStep*> global_steps(const char* signature) {
  std::vector<cmStep*> steps;
  // The callback captures nothing: the vector and the label reach it through the two pointers
  // given after it, in that order. The const_cast only fits the label into the second one, and the
  // callback turns it back to const before use.
  cm::thecm->global_steppath.scan(
      [](cmStep* step, void* list, void* label) {
        // The reference is taken during the scan, before the pointer is stored, because callers go
        // on using the steps after the scan has returned.
        step->get_ref(static_cast<const char*>(label));
        static_cast<std::vector<cmStep*>*>(list)->push_back(step);
      },
      &steps, const_cast<char*>(signature));
  return steps;
}

// The counterpart of global_steps, called with the same signature. The vector is emptied so that
// no pointer remains in it whose reference has been given back; a second call on it does nothing.
void release_steps(std::vector<cmStep*>& steps, const char* signature) {
  for (cmStep* step : steps) step->rel_ref(signature);
  steps.clear();
}

void print_machine_inventory(cmMachine* machine) {
  dprintfx(D_ALWAYS, 0, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", machine->name().chars());
  print_counter("steps_scheduled", machine->steps_scheduled);
  print_counter("steps_running", machine->steps_running);
  print_counter("tasks_running", machine->tasks_running);
  print_counter("exclusive_use", machine->exclusive_use);
  // One line per run class of the machine, labelled with the class's name from class_rec, which
  // must be set in each record since it is followed without a test.
  machine->runclasspath.for_each([](RunClassRec* record) {
    const ResourceAmount<int>& count = record->count;
    dprintfx(D_ALWAYS, 0, "%sRCR->count(r,v0,v1), name = %2d, %2d, %2d [%s]\n", kInventory, count.amount,
             count.getVirtual(0), count.getVirtual(1), record->class_rec->className());
  });
  print_resources(&machine->resource_list(), kInventory);
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  auto& adapters = machine->adapter_list();
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    dprintfx(D_ALWAYS, 0, "%sadapter->name,type,isCur? = [%s,%s,%d]\n", kInventory, adapter->adapterName().chars(),
             adapter->networkType().chars(), adapter->reported());
    const ResourceAmount<int>& uses = adapter->use_count;
    const ResourceAmount<int>& exclusive = adapter->exclusive_count;
    dprintfx(D_ALWAYS, 0, "%s       ->use_count r,v0,v1= %2d, %2d, %2d\n", kInventory, uses.amount, uses.getVirtual(0),
             uses.getVirtual(1));
    dprintfx(D_ALWAYS, 0, "%s       ->exclusive r,v0,v1= %2d, %2d, %2d\n", kInventory, exclusive.amount,
             exclusive.getVirtual(0), exclusive.getVirtual(1));
    // An adapter of another type ends here with its name, use and exclusive lines; the window and
    // memory lines below are for switch adapters.
    if (!adapter->isType(QM_TYPE_SWITCH_ADAPTER)) continue;
    // There is one window count per adapter, not a counter with virtual spaces, so the real and
    // the virtual column show the same number.
    dprintfx(D_ALWAYS, 0, "%s       ->avail.windows r,v= %2d, %2d\n", kInventory, adapter->windowCount(),
             adapter->windowCount());
    dprintfx(D_ALWAYS, 0, "%s       ->memory    r,v0,v1= %lld, %lld, %lld\n", kInventory, 0LL, 0LL, 0LL);
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, %s\n", "usedWindowsReal = ");
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, %s\n", "usedWindowsVirt = ");
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, %s\n", "usedWindowsVirt = ");
  }
}

// The recount of one machine from the steps that hold resources on it.
struct MachineRecount {
  // The zeros matter: printAnalysis reaches recounts through the map's operator[], which creates
  // an entry on first use. Counting then needs no insert step, and a machine that no step uses
  // compares as 0.
  int steps = 0;
  int tasks = 0;
  std::map<std::string, int> adapter_uses;  // by adapter name: "csss", "css0", "en0"
};

// printAnalysis applies this test both when it recounts and when it compares, and the two must
// agree: an adapter compared but not recounted would show 0 computed uses and be reported as soon
// as it is in use.
bool is_counted_adapter(const string& name) { return name == "csss" || name == "css0" || name == "en0"; }

// Both conditions are needed: the state must be one of those listed and the step must not have
// been released by a preemption. State 5 with released_by_preempt 0 gives true, state 5 with
// released_by_preempt 1 gives false, and state 8 gives false either way.
bool holds_resources(cmStep* step) {
  switch (step->state) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 21: case 22:
      return step->released_by_preempt == 0;
    default:
      return false;
  }
}

// Whether a mismatch line was written.
bool print_comparison(const char* label, int computed, int real, const char* mismatch) {
  // Both numbers are logged even when they agree, so the analysis also serves as a listing.
  // Computed 3 against real 2 adds the ERROR line and returns true; 3 against 3 returns false.
  dprintfx(D_ALWAYS, 0, "BF PR:   %s (computed, real) = (%d, %d)\n", label, computed, real);
  if (computed == real) return false;
  dprintfx(D_ALWAYS, 0, "BF PR: ERROR!!! %s mismatch!\n", mismatch);
  return true;
}

}  // namespace

void PreemptResourcesTracker::printInventory() {
  static const char kFn[] = "static void PreemptResourcesTracker::printInventory()";
  cm* central = cm::thecm;
  dprintfx(D_ALWAYS, 0, "BF PR: inventory, START\n");
  central->classpath.scan(
      [](ClassRec* record, void*, void*) {
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, ClassRec ::name                      = [%s]\n", record->className());
        print_counter("steps_running", record->steps_running);
        // The label is not the field's name here: nodes is logged as num_node_avail and, below,
        // initiators as num_init_avail. virtualSpaceZeroIsReal uses the same labels, so a mismatch
        // line can be matched with its inventory line.
        print_counter("num_node_avail", record->nodes);
        print_counter("num_init_avail", record->initiators);
        print_counter("cur_total_tasks", record->cur_total_tasks);
      },
      nullptr, nullptr);
  cm::GroupList.for_each([](GroupRec* group) {
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, GroupRec ::name                      = [%s]\n", group->name.chars());
    print_counter("steps_running", group->steps_running);
    print_counter("cur_total_tasks", group->cur_total_tasks);
  });
  cm::UserList.for_each([](UserRec* user) {
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, UserRec  ::name                      = [%s]\n", user->name.chars());
    print_counter("steps_running", user->steps_running);
    print_counter("cur_total_tasks", user->cur_total_tasks);
  });
  // The true limits the listing to machines of the configuration in force; virtualSpaceZeroIsReal
  // and printAnalysis pass the same, so the three dumps cover the same set of machines.
  for (cmMachine* machine : PreemptResourcesTracker::knownMachines(kFn, true)) print_machine_inventory(machine);
  if (QmConfig::this_cluster != nullptr) {
    print_resources(&QmConfig::this_cluster->resource_list(), "BF PR: inventory, QmCluster::");
  }
  // The null test has to come first, since both calls go through the cluster. The torus model is
  // listed only when the cluster supports it and it is active, which keeps its error line out of
  // the log of other clusters.
  if (QmConfig::this_cluster != nullptr && QmConfig::this_cluster->obSupported() != 0 &&
      QmConfig::this_cluster->obActive()) {
    printOrbisInventory();
  }
  // The triples above show spaces 0 and 1 only. This line tells the reader which spaces are in
  // use: with a last interfering space of 3, for instance, the amounts of spaces 2 and 3 do not
  // appear in this dump.
  dprintfx(D_ALWAYS, 0, "BF PR: inventory, TIME; currentVirtualSpace = %d, lastInterferingVirtualSpace = %d\n",
           ResourceAmountTime::currentVirtualSpace, ResourceAmountTime::lastInterferingVirtualSpace);
}

namespace {

// Whether the counter's space 0 is its real amount; a mismatch is logged with the counter's owner.
template <class Amount>
bool balanced(const Amount& counter, const char* owner, const char* name) {
  // A template so that int counters and the 64-bit resource amounts share one test. A counter with
  // 4 for real and 5 in space 0 is logged and gives false; space 1 and later are not looked at.
  if (counter.getVirtual(0) == counter.amount) return true;
  dprintfx(D_ALWAYS, 0, "BF PR: ERROR %s %s has %lld in space 0 but %lld for real\n", owner, name,
           static_cast<long long>(counter.getVirtual(0)), static_cast<long long>(counter.amount));
  return false;
}

bool resources_balanced(QmResourceList* resources, const char* owner) {
  // No list means nothing that could disagree, so the answer is true.
  if (resources == nullptr) return true;
  bool all = true;
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources->first(cursor); resource != nullptr; resource = resources->next(cursor)) {
    // The call stands to the left of "&& all" on purpose: it runs, and logs, even after an earlier
    // mismatch. With the operands swapped, short-circuiting would stop the log at the first
    // mismatch. virtualSpaceZeroIsReal keeps the same order throughout.
    all = balanced(resource->usage(), owner, resource->name().chars()) && all;
  }
  return all;
}

}  // namespace

bool PreemptResourcesTracker::virtualSpaceZeroIsReal() {
  static const char kFn[] = "static bool PreemptResourcesTracker::virtualSpaceZeroIsReal()";
  cm* central = cm::thecm;
  bool all = true;
  central->classpath.scan(
      [](ClassRec* record, void* result, void*) {
        // A reference to the caller's all, received through scan's first extra pointer, so the
        // result carries over from one class to the next and into the checks after the scan. The
        // for_each callbacks below reach the same variable by capture.
        bool& ok = *static_cast<bool*>(result);
        const char* name = record->className();
        ok = balanced(record->steps_running, name, "steps_running") && ok;
        ok = balanced(record->nodes, name, "num_node_avail") && ok;
        ok = balanced(record->initiators, name, "num_init_avail") && ok;
        ok = balanced(record->cur_total_tasks, name, "cur_total_tasks") && ok;
      },
      &all, nullptr);
  cm::GroupList.for_each([&](GroupRec* group) {
    all = balanced(group->steps_running, group->name.chars(), "steps_running") && all;
    all = balanced(group->cur_total_tasks, group->name.chars(), "cur_total_tasks") && all;
  });
  cm::UserList.for_each([&](UserRec* user) {
    all = balanced(user->steps_running, user->name.chars(), "steps_running") && all;
    all = balanced(user->cur_total_tasks, user->name.chars(), "cur_total_tasks") && all;
  });
  for (cmMachine* machine : knownMachines(kFn, true)) {
    const char* name = machine->name().chars();
    all = balanced(machine->steps_scheduled, name, "steps_scheduled") && all;
    all = balanced(machine->steps_running, name, "steps_running") && all;
    all = balanced(machine->tasks_running, name, "tasks_running") && all;
    all = balanced(machine->exclusive_use, name, "exclusive_use") && all;
    // The machine is logged as the owner and the class name stands in for the counter's name,
    // since a machine has one such count per run class.
    machine->runclasspath.for_each(
        [&](RunClassRec* record) { all = balanced(record->count, name, record->class_rec->className()) && all; });
    all = resources_balanced(&machine->resource_list(), name) && all;
    ContextList<QmAdapter>::cursor_t cursor = nullptr;
    auto& adapters = machine->adapter_list();
    for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
      all = balanced(adapter->use_count, name, adapter->adapterName().chars()) && all;
      all = balanced(adapter->exclusive_count, name, adapter->adapterName().chars()) && all;
    }
  }
  if (QmConfig::this_cluster != nullptr) {
    all = resources_balanced(&QmConfig::this_cluster->resource_list(), "cluster") && all;
  }
  return all;
}

void PreemptResourcesTracker::printGlobalStepPath() {
  static const char kFn[] = "static void PreemptResourcesTracker::printGlobalStepPath()";
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  dprintfx(D_ALWAYS, 0, "BF PR: global_step_path:\n");
  // The steps are collected first and logged after the scan, so the printing, including the walk
  // in printMachineList, is not done from inside the scan callback. The references last until
  // release_steps below.
  std::vector<cmStep*> steps = global_steps(kFn);
  for (cmStep* step : steps) {
    // The tests are made in this order, so a step that is both starting and preempt pending shows
    // as "s"; "r" means neither and does not by itself say that the step runs. The state name
    // after it tells that.
    const char* role = collection->isStarting(step) ? "s" : collection->isPreemptPending(step) ? "p" : "r";
    dprintfx(D_ALWAYS, 0, "BF PR:   - %s(%s) %s\n", step->id().chars(), role, step->stateName());
    printMachineList(step);
  }
  release_steps(steps, kFn);
  dprintfx(D_ALWAYS, 0, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
  // The flag is tested before the walk, so that printGlobalStepPath costs no walk over machines
  // and adapters for each step when D_NEGOTIATE is off.
  if (step == nullptr || !dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
  dprintfx(D_NEGOTIATE, 0, "BF PR: VR Machine List for %s\n", step->id().chars());
  forEachMachineUsage(step, [](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
    string windows;
    UiListCursor cursor = nullptr;
    auto& adapters = usage->adapters();
    for (auto* association = adapters.next(cursor); association != nullptr; association = adapters.next(cursor)) {
      // A window of -1 is left out, as is an association without usage data. The blank goes in
      // only when something is already listed, so windows 3, -1 and 5 give "3 5" with no stray
      // blank.
      if (association->attribute == nullptr || association->attribute->window == -1) continue;
      if (windows.length() > 0) windows += " ";
      windows += string(association->attribute->window);
    }
    // The tasks are those of this node on this machine: 4 initiators with a usage count of 2 give
    // 8. A machine that serves two nodes of the step gets two lines, which are not added up.
    dprintfx(D_NEGOTIATE, 0, "BF PR: VR    %s has %d tasks wind={%s}\n", machine->name().chars(),
             node->initiatorCount(0) * usage->count, windows.chars());
  });
}

bool PreemptResourcesTracker::printAnalysis() {
  static const char kFn[] = "static bool PreemptResourcesTracker::printAnalysis()";
  // Read once before the walk, so that all steps of one analysis are judged by the same rule.
  const bool adapters_go_with_preemption = PreemptResourcesTracker::isAdptPmpt();
  std::map<cmMachine*, MachineRecount> recounts;
  std::vector<cmStep*> steps = global_steps(kFn);
  for (cmStep* step : steps) {
    const bool holds = holds_resources(step);
    // When adapters stay out of preemption, a step released by one has given up its steps and
    // tasks but keeps its adapters. Such a step adds nothing to the steps and tasks below but
    // still adds its adapter uses, and its state is not consulted for that.
    const bool holds_adapters = holds || (step->released_by_preempt != 0 && !adapters_go_with_preemption);
    forEachMachineUsage(step, [&](Node* node, cmMachine* machine, NodeMachineUsage* usage) {
      MachineRecount& recount = recounts[machine];
      if (holds) {
        // Counted per machine usage, not per distinct machine: a step with two nodes on one
        // machine adds 2 here, so steps_running has to be kept by the same rule for the two to
        // agree.
        recount.steps += 1;
        recount.tasks += node->initiatorCount(0) * usage->count;
      }
      if (!holds_adapters) return;
      UiListCursor cursor = nullptr;
      auto& adapters = usage->adapters();
      for (auto* association = adapters.next(cursor); association != nullptr; association = adapters.next(cursor)) {
        if (association->object == nullptr) continue;
        const string& name = association->object->adapterName();
        // One use per adapter association: a usage with two associations to css0 adds 2. A missing
        // name starts from 0.
        if (is_counted_adapter(name)) recount.adapter_uses[name.chars()] += 1;
      }
    });
  }
  // The steps can go now: what follows needs only the recounted numbers and the machine pointers,
  // and the machine table never gives a machine up.
  release_steps(steps, kFn);

  bool mismatch = false;
  for (cmMachine* machine : PreemptResourcesTracker::knownMachines(kFn, true)) {
    MachineRecount& recount = recounts[machine];
    dprintfx(D_ALWAYS, 0, "BF PR: Analysis for machine %s:\n", machine->name().chars());
    // "|=" evaluates its right side every time, where "||" would skip the remaining comparisons,
    // and their log lines, after the first mismatch.
    mismatch |= print_comparison("steps_running ", recount.steps, machine->steps_running.amount, "steps_running");
    mismatch |= print_comparison("tasks_running ", recount.tasks, machine->tasks_running.amount, "tasks_running");
    ContextList<QmAdapter>::cursor_t cursor = nullptr;
    auto& adapters = machine->adapter_list();
    for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
      const string& name = adapter->adapterName();
      if (!is_counted_adapter(name)) continue;
      // "en0" is one character shorter than "csss" and "css0", so it gets a second blank; every
      // label is then 14 characters wide, like "steps_running " with its trailing blank. The name
      // for the mismatch line is built separately, without padding.
      std::string label = std::string(name.chars()) + (name == "en0" ? "  use_count" : " use_count");
      std::string what = std::string(name.chars()) + "_use_count";
      mismatch |= print_comparison(label.c_str(), recount.adapter_uses[name.chars()], adapter->use_count.amount,
                                   what.c_str());
    }
    // Shown for information: nothing is recounted for it, so it has no influence on the result.
    dprintfx(D_ALWAYS, 0, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", machine->virtuallyPreemptedStepCount);
  }
  return mismatch;
}

void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
  static const char kFn[] = "static void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()";
  for (cmMachine* machine : PreemptResourcesTracker::knownMachines(kFn, true)) {
    dprintfx(D_ALWAYS, 0, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", machine->name().chars(),
             machine->virtuallyPreemptedStepCount);
  }
}

// --- The torus model ------------------------------------------------------------------------------

namespace {

// The (real, space 0, space 1) triple of a torus counter.
struct Triple {
  // Takes the three values by copy, so a log line is built from one reading of the counter and not
  // from the counter itself.
  explicit Triple(const ResourceAmount<int>& a) : r(a.amount), v0(a.getVirtual(0)), v1(a.getVirtual(1)) {}
  int r, v0, v1;
};

}  // namespace

void PreemptResourcesTracker::printOrbisPartitionInventory() {
  cm* central = cm::thecm;
  // Returns without a line when there is no partition manager, unlike printOrbisInventory, which
  // logs an error when the model is missing.
  if (central == nullptr || central->ob_part_manager == nullptr) return;
  for (auto& node : central->ob_part_manager->table) {
    cmObPartition* partition = node.value;
    Triple excl(partition->exclusive_use);
    dprintfx(D_ALWAYS, 0,
             "OB: inventory, Partition excl=(%d,%d,%d) QM's=%s reusable=%s shape=%dx%dx%d sz=%d ST=%s id=\"%s\"\n",
             excl.r, excl.v0, excl.v1, partition->qm_owned ? "T" : "F", partition->isReusable() ? "T" : "F",
             partition->shape.x, partition->shape.y, partition->shape.z, partition->size,
             enum_to_string(partition->state), partition->partition_id.chars());
  }
}

void PreemptResourcesTracker::printOrbisInventory() {
  cmObMachine* model = cm::obMachine();
  if (model == nullptr) {
    dprintfx(D_ALWAYS, 0, "OB: inventory ERROR: cm::thecm->obMachine() is NULL!\n");
    return;
  }
  // The partitions come from the partition manager's table, not from the model, which is why they
  // have their own method and can also be dumped alone.
  printOrbisPartitionInventory();
  UiListCursor cursor = nullptr;
  for (ObBP* base = model->bpList.next(cursor); base != nullptr; base = model->bpList.next(cursor)) {
    // The list is typed by the base class, while the exclusive and stepsRunning counters are read
    // through cmObBP. The cast is unchecked, so each entry of bpList must have been created as a
    // cmObBP; the node cards and wires below rely on the same rule.
    cmObBP* bp = static_cast<cmObBP*>(base);
    dprintfx(D_ALWAYS, 0, "OB: inventory,   BP::id,state     = \"%s\", \"%s\"%s\n", bp->id.chars(),
             enum_to_string(bp->state), bp->drained ? "; drained" : "");
    dprintfx(D_ALWAYS, 0, "OB: inventory,     ::partId,state = \"%s\", \"%s\"\n", bp->partId.chars(),
             enum_to_string(bp->partState));
    Triple excl(bp->exclusive);
    Triple steps(bp->stepsRunning);
    dprintfx(D_ALWAYS, 0, "OB: inventory,     ::exclusive    = (%d,%d,%d)\n", excl.r, excl.v0, excl.v1);
    dprintfx(D_ALWAYS, 0, "OB: inventory,     ::stepsRunning = (%d,%d,%d)\n", steps.r, steps.v0, steps.v1);
    dprintfx(D_ALWAYS, 0, "OB: inventory,     ::SDB, SDF     = %s, %s\n", bp->SDB != 0 ? "Y" : "N", bp->SDF != 0 ? "Y" : "N");
    dprintfx(D_ALWAYS, 0, "OB: inventory,     ::loc, rm_loc  = (%d,%d,%d), (%d,%d,%d)\n", bp->loc.x, bp->loc.y, bp->loc.z,
             bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z);
    // The index doubles as the ob_quarter_t value for the name, so the enum's values 0 to 3 must
    // stay in the order of the quarters array.
    for (int q = 0; q < 4; ++q) {
      Triple quarter(bp->quarters[q].stepsRunning);
      dprintfx(D_ALWAYS, 0, "OB: inventory,     ::quarter(%s)::stepsRunning = (%d,%d,%d)\n",
               enum_to_string(static_cast<ob_quarter_t>(q)), quarter.r, quarter.v0, quarter.v1);
    }
    // The inner walk has its own cursor, because cursor still holds the place in bpList.
    UiListCursor card_cursor = nullptr;
    for (ObNodeCard* card = bp->nodeCards.next(card_cursor); card != nullptr; card = bp->nodeCards.next(card_cursor)) {
      Triple card_excl(static_cast<cmObNodeCard*>(card)->exclusive);
      dprintfx(D_ALWAYS, 0,
               "OB: inventory,     ::nc=\"%s\", ST=%s, q=%s, io=%d, excl=(%d,%d,%d), partId=\"%s\" partST=%s\n",
               card->id.chars(), enum_to_string(card->state), enum_to_string(card->quarter), card->ioNodes, card_excl.r,
               card_excl.v0, card_excl.v1, card->partId.chars(), enum_to_string(card->partState));
    }
  }
  // The same cursor serves the base partitions, the switches and the wires one after the other; it
  // must be null again before each walk, since a null cursor is what makes next start at the head
  // of a list.
  cursor = nullptr;
  for (ObSwitch* a_switch = model->switchList.next(cursor); a_switch != nullptr; a_switch = model->switchList.next(cursor)) {
    dprintfx(D_ALWAYS, 0, "OB: inventory, Switch id=%s bp_id=%s state=%s dim=%s\n", a_switch->id.chars(),
             a_switch->bpId.chars(), enum_to_string(a_switch->state), enum_to_string(a_switch->dimension));
    UiListCursor setting_cursor = nullptr;
    for (ObPortConnection* setting = a_switch->connections.next(setting_cursor); setting != nullptr;
         setting = a_switch->connections.next(setting_cursor)) {
      dprintfx(D_ALWAYS, 0, "OB: inventory,    conn fromPort=%s toPort=%s partId=%s partState=%s\n",
               enum_to_string(setting->fromPort), enum_to_string(setting->toPort), setting->partId.chars(),
               enum_to_string(setting->partState));
    }
  }
  cursor = nullptr;
  for (ObWire* base = model->wireList.next(cursor); base != nullptr; base = model->wireList.next(cursor)) {
    cmObWire* wire = static_cast<cmObWire*>(base);
    Triple excl(wire->exclusive);
    // The parentheses after the counters give the two ends of the wire as component:port, the from
    // end first; pID and the last field are the wire's partition and its state.
    dprintfx(D_ALWAYS, 0, "OB: inventory, Wire=%s, %s excl=(%d,%d,%d) (%s:%s, %s:%s) pID=%s, %s\n", wire->id.chars(),
             enum_to_string(wire->state), excl.r, excl.v0, excl.v1, wire->fromComponentId.chars(),
             enum_to_string(wire->fromPort), wire->toComponentId.chars(), enum_to_string(wire->toPort), wire->partId.chars(),
             enum_to_string(wire->partState));
  }
}
