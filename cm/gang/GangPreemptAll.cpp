// The gang scheduler's choice of the running steps a step displaces: the candidates of a step
// whose machines are known by name (its host list, or the machines its nodes hold), the steps
// that ALL rules preempt on a chosen placement, and the preemption of those victims.
//
// Locks as in cm/Gang.h: the caller holds the pass's locks ("Update Queues", the path lock); a
// disjoint set's lock is taken around its computation, one machine lock at a time around a
// candidate, and each victim's write lock alone.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"

namespace {

// Widens a step's placement with machines that running steps could be preempted from, then
// collects and preempts the victims. The candidate walk appends allocations to the accumulator's
// per-node run lists. The second stage finds the disjoint set holding the first allocated machine,
// has it work out victims for the chosen machines, and adds them to the accumulator's
// preempt_steps. The last stage walks that list and records each victim with the step. The
// accumulator carries the state between stages, so the run lists must be filled before victims are
// computed.
const char kByPreemptionFn[] = "void Gang::resource_by_preemption(cmStep*, Accumulator*, int)";
const char kPreemptAllsFn[] = "void Gang::do_preempt_alls(cmStep*, Accumulator*)";
const char kUpdateFn[] = "void Gang::update_machine_step_preemption(UiList<Backfill>&, cmStep*, Accumulator*)";

unsigned long address_of(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// A machine with the reference the walk holds while it is examined.
class HeldMachine {
 public:
  // Adopts a reference that is already held and takes none itself. The walk over a node's machines
  // therefore calls get_ref first, while the result of find_machine is handed over as it comes. A
  // null machine is allowed and releases nothing.
  explicit HeldMachine(cmMachine* machine) : machine_(machine) {}
  ~HeldMachine() {
    if (machine_ != nullptr) machine_->rel_ref(kByPreemptionFn);
  }
  HeldMachine(const HeldMachine&) = delete;
  HeldMachine& operator=(const HeldMachine&) = delete;
  cmMachine* get() const { return machine_; }

 private:
  cmMachine* machine_;
};

// The classes the rule names, in order (without "allclasses"), and whether its first entry is
// "allclasses".
struct RuleClasses {
  std::vector<ClassRec*> classes;
  bool first_is_all = false;

  // Walks the name list and the record list in step, so both cursors must advance on every turn,
  // even for entries that are dropped. Names "allclasses", "a" with records r0, r1 give
  // first_is_all true and classes {r1}. An "allclasses" in a later position is dropped and leaves
  // first_is_all false.
  explicit RuleClasses(PreemptClassRec* rule) {
    UiListCursor names = nullptr;
    UiListCursor records = nullptr;
    for (int i = 0; i < rule->class_names.count(); ++i) {
      string* name = rule->class_names.next(names);
      ClassRec* record = rule->class_recs.next(records);
      const bool all = name != nullptr && strcasecmp(name->chars(), "allclasses") == 0;
      if (i == 0) first_is_all = all;
      if (!all && record != nullptr) classes.push_back(record);
    }
  }
  // Compares record pointers, not names. Null records are never stored, so a step without a class
  // record never matches.
  bool names(ClassRec* record) const {
    for (ClassRec* c : classes) {
      if (c == record) return true;
    }
    return false;
  }
};

}  // namespace

// Empties StartExprRunClassList before the null check on acc, so the class list of an earlier call
// never survives, even when this one returns early for want of an accumulator or a preemption
// rule.
void Gang::resource_by_preemption(cmStep* step, Accumulator* acc, int r) {
  dprintfx(D_NEGOTIATE, 0, "Gang::resource_by_preemption(R=%d): StartExprRunClassList addr=%lx, size=%d\n", r,
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  clear_start_expr_run_class_list();
  dprintfx(D_NEGOTIATE, 0, "Gang::resource_by_preemption(R=%d): after destroy StartExprRunClassList addr=%lx, size=%d\n",
           r, address_of(&StartExprRunClassList), StartExprRunClassList.count());
  dprintfx(D_NEGOTIATE, 0,
           "Gang::resource_by_preemption(R): at beginning StartExprRunClassList at addr=%lx current size=%d\n",
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  if (acc == nullptr) return;

  std::vector<Node*> nodes;
  {
    UiListCursor cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      // Keeps every k used below under max_nodes, since k also indexes acc->run_list.
      if (static_cast<int>(nodes.size()) >= acc->max_nodes) break;
      nodes.push_back(node);
    }
  }
  const int machines = cm::thecm != nullptr ? cm::thecm->machine_count : 0;
  // Bit vectors are indexed by machine index, so they are sized for whichever is larger:
  // NumberOfBits 64 with 100 machines gives 101 bits, and 64 with 64 gives 65.
  const int bits = NumberOfBits > machines ? NumberOfBits : machines + 1;
  // The machines each node list held at the start; additions do not enter them, so a machine the
  // host list names twice is examined twice.
  std::vector<std::unique_ptr<BitVector>> placed;
  for (int k = 0; k < static_cast<int>(nodes.size()); ++k) {
    const int already = acc->run_list[k].count();
    dprintfx(D_NEGOTIATE, 0,
             "Gang::resource_by_preemption(R=%d): starting number of machines already available %d for node %d\n", r,
             already, k);
    placed.push_back(std::make_unique<BitVector>(bits, 0));
    UiListCursor cursor = nullptr;
    for (int i = 0; i < already; ++i) {
      Machine_Allocation* allocation = acc->run_list[k].next(cursor);
      if (allocation != nullptr && allocation->machine != nullptr) *placed[k] += allocation->machine->index;
    }
    dprintfx(D_NEGOTIATE, 0,
             "Gang::resource_by_preemption(R=%d): number of machines already available %d for node %d\n", r, already,
             k);
  }

  PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  if (rule == nullptr) return;
  const RuleClasses named(rule);
  ClassRec* own = step->class_rec;

  // One candidate of node k, examined under its lock.
  auto examine = [&](cmMachine* candidate, int k) {
    // The guard ends with this call, before the caller's HeldMachine drops its reference, so the
    // machine is still referenced when it is unlocked.
    MachineLockGuard lock(candidate, kByPreemptionFn);
    if (placed[k]->test(candidate->index)) return;
    // When the rule starts with "allclasses" the running steps are not looked at, so any machine
    // goes straight to the initiator limit and StartExprRunClassList gains nothing from it.
    if (!named.first_is_all) {
      bool preemptable = false;
      bool foreign = false;
      // A return inside this callback skips one running step, not the scan. Steps with a negative
      // mplID count neither as preemptable nor as foreign.
      candidate->machine_steppath.for_each([&](cmStep* running) {
        if (running->mplID() < 0) return;
        if (named.names(running->class_rec)) {
          preemptable = true;
          dprintfx(D_NEGOTIATE, 0, "Gang::resource_by_preemption(R=%d): before insert StartExprRunClassList addr=%lx, size=%d\n",
                   r, address_of(&StartExprRunClassList), StartExprRunClassList.count());
          const string& name = running->class_rec->name;
          bool listed = false;
          UiListCursor cursor = nullptr;
          for (string* entry = StartExprRunClassList.next(cursor); entry != nullptr && !listed;
               entry = StartExprRunClassList.next(cursor)) {
            listed = *entry == name;
          }
          // Classes are recorded during the scan, ahead of the tests below, so the list can name a
          // class seen on a machine that is then turned down. Each name is entered once.
          if (!listed) StartExprRunClassList.insert_first(new string(name));
        } else if (running->class_rec != own) {
          foreign = true;
        }
      });
      if (!preemptable) return;
      // A step that does not share needs a machine whose running steps are all of its own class or
      // a class named by the rule; one step of another class rules it out.
      if (step->sharing == Step::NOT_SHARED && foreign) return;
    }
    const int initiators = nodes[k]->initiatorCount(0);
    RunClassRec* record = own != nullptr ? candidate->runclasspath.find(const_cast<char*>(own->name.chars())) : nullptr;
    // The step's initiators must fit within the class limit on this machine: with max 4 and 3 in
    // use, 1 more is accepted (4) and 2 are refused (5). A machine with no record for the class
    // passes.
    if (record != nullptr && record->count.amount + initiators > record->max) return;
    acc->run_list[k].insert_last(gang_allocation(candidate, 1));
    acc->incrementTaskCount(initiators);
  };

  // A host list takes precedence over machines the nodes hold. With neither, no candidate is
  // examined and the run lists stay as they were.
  const bool by_host_list = step->host_list.size() > 0;
  const bool holds_machines = step->machineList().count() > 0;
  for (int k = 0; k < static_cast<int>(nodes.size()); ++k) {
    if (by_host_list) {
      // A name with no machine ends this node's candidates; the next node is still served.
      for (int h = 0; h < step->host_list.size(); ++h) {
        string name = step->host_list[h];
        HeldMachine candidate(static_cast<cmMachine*>(Machine::find_machine(const_cast<char*>(name.chars()))));
        if (candidate.get() == nullptr) break;
        examine(candidate.get(), k);
      }
      continue;
    }
    if (!holds_machines) continue;
    UiListCursor cursor = nullptr;
    for (auto* pair = nodes[k]->machines().next(cursor); pair != nullptr; pair = nodes[k]->machines().next(cursor)) {
      cmMachine* machine = static_cast<cmMachine*>(pair->object);
      if (machine == nullptr) continue;
      machine->get_ref(kByPreemptionFn);
      HeldMachine candidate(machine);
      examine(machine, k);
    }
  }
}

void Gang::do_preempt_alls(cmStep* step, Accumulator* acc) {
  const DisjsetPathHold path_held;  // the caller holds the path lock
  // The first machine of node 0 stands for the whole placement when choosing the disjoint set. A
  // null acc or an empty first run list leaves this null, so no set is found and the function
  // returns before acc is used again.
  cmMachine* first = nullptr;
  if (acc != nullptr && acc->max_nodes > 0) {
    UiListCursor cursor = nullptr;
    Machine_Allocation* allocation = acc->run_list[0].next(cursor);
    if (allocation != nullptr) first = allocation->machine;
  }
  Gdisjset* set = nullptr;
  if (first != nullptr && cm::thecm != nullptr) {
    BT_Path::Path path(0, 5);
    BTreeManager<Gdisjset, Gdisjset>& sets = cm::thecm->Gdisjsetpath;
    for (void* s = sets.tree_path.locate_first(path); s != nullptr && set == nullptr; s = sets.tree_path.locate_next(path)) {
      Gdisjset* candidate = static_cast<Gdisjset*>(s);
      if (candidate->set_machines != nullptr && candidate->set_machines->test(first->index)) set = candidate;
    }
  }
  if (set == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: couldn't find disjset for cm_step THIS IS BEYOND BELIEF\n", kPreemptAllsFn);
    return;
  }

  set->lock(kPreemptAllsFn);
  const int bits = set->set_machines->size() > NumberOfBits ? set->set_machines->size() : NumberOfBits;
  BitVector cm_step_bitvec(bits, 0);
  const int node_lists = step->nodes().count();
  for (int n = 0; n < node_lists && n < acc->max_nodes; ++n) {
    UiListCursor cursor = nullptr;
    const int count = acc->run_list[n].count();
    for (int i = 0; i < count; ++i) {
      Machine_Allocation* allocation = acc->run_list[n].next(cursor);
      if (allocation == nullptr || allocation->machine == nullptr) continue;
      const int index = allocation->machine->index;
      // Machines outside the chosen set are left out, so victims are computed only for the part of
      // the placement that this set covers.
      if (set->set_machines->test(index)) cm_step_bitvec += index;
    }
  }
  if (dprintf_flag_is_set(D_NEGOTIATE, 0)) {
    // output_vector hands over an array that must be freed, so the text is built only when the
    // debug flag is on.
    std::unique_ptr<char[]> text(cm_step_bitvec.output_vector());
    dprintfx(D_NEGOTIATE, 0, "%s: After creating cm_step_bitvec = %s\n", kPreemptAllsFn, text.get());
  }
  // Must run before preempt_all_steps and preemptable_steppath are read. The set's lock stays held
  // until the victims have been copied out.
  set->set_preemptable_create(step, &cm_step_bitvec, 0);
  dprintfx(D_NEGOTIATE, 0, "%s: disjset_for_cm_step->preempt_all_steps = %d\n", kPreemptAllsFn,
           set->preempt_all_steps);
  if (set->preempt_all_steps < 1) {
    set->unlock(kPreemptAllsFn);
    return;
  }
  // The first lands before the steps already listed, the others after them.
  int taken = 0;
  // preempt_all_steps caps how many are taken; the callback cannot stop the walk, so further steps
  // just return. With x, y already listed and victims a, b, c, the result is a, x, y, b, c.
  set->preemptable_steppath.for_each([&](cmStep* victim) {
    if (taken >= set->preempt_all_steps) return;
    if (taken == 0) {
      acc->preempt_steps.insert_first(victim);
    } else {
      acc->preempt_steps.insert_last(victim);
    }
    ++taken;
  });
  // Released before the victims are handled, so no step's write lock is taken inside the set's
  // lock.
  set->unlock(kPreemptAllsFn);
  UiList<Backfill> list;
  update_machine_step_preemption(list, step, acc);
}

// Handles everything in preempt_steps, including steps listed before do_preempt_alls added its
// own. The count is fixed at the start and null entries are logged and skipped.
void Gang::update_machine_step_preemption(UiList<Backfill>&, cmStep* step, Accumulator* acc) {
  const int count = acc->preempt_steps.count();
  dprintfx(D_FULLDEBUG, 0, "Gang::update_machine_step_preeemption: number of preempt_steps %d\n", count);
  UiListCursor cursor = nullptr;
  for (int i = 0; i < count; ++i) {
    cmStep* victim = acc->preempt_steps.next(cursor);
    if (victim == nullptr) {
      dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", kUpdateFn, __LINE__);
      continue;
    }
    Step::writeLock(victim, kUpdateFn);
    // The start path waits on the victim list for each victim to be preempted.
    victim->get_ref(kUpdateFn);
    step->extras().gang_victims.insert_last(victim);
    // A victim with a negative mplID is still put on the victim list above, but is not marked or
    // preempted here. For the others, the preempting step's id is stored before preempt_nohold
    // runs, all under the victim's write lock.
    if (victim->mplID() >= 0) {
      victim->preempting_step_id = step->id();
      victim->preempt_nohold();
      dprintfx(D_NEGOTIATE, 0, "Gang::step preempted %s with state = %s\n", victim->id().chars(),
               victim->stateName());
    }
    Step::unlock(victim, kUpdateFn);
  }
}
