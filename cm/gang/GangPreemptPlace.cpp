// The gang scheduler's placement by preemption: the machines a step could obtain by displacing
// running steps, the disjoint set tried, the time slice (MPL) and the victims.
//
// Locks as in cm/Gang.h: the caller (the gang pass) holds the server path and the disjoint-set
// path; at most one set's lock is held here, machines are locked one at a time around their
// examination, and no set is locked while the sets are merged.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "ClassRec.h"
#include "Gang.h"
#include "MachineFit.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Node.h"

namespace {

const char kResourceFn[] = "void Gang::resource_by_preemption(cmStep*, Accumulator*)";
const char kDisjsetFn[] = "int Gang::schedule_by_preempt_disjset(cmStep*, Accumulator*, Backfill*, UiList<Backfill>&, int)";

unsigned long address_of(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

// The step's first node requirements in list order, at most limit of them. A requirement's
// position in the result is the k that indexes run_list and instances_to_go of an accumulator, so
// callers pass an accumulator's max_nodes (or the smaller of two) to keep k inside those arrays.
std::vector<Node*> nodes_of(cmStep* step, int limit) {
  std::vector<Node*> nodes;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    if (static_cast<int>(nodes.size()) >= limit) break;
    nodes.push_back(node);
  }
  return nodes;
}

// A vector length with room for bit number machine_count: with 100 machines, NumberOfBits 128
// gives 128, while 64 or 100 gives 101. A missing cm or Gang counts as 0, so the answer is at
// least 1.
int bit_length() {
  const int machines = cm::thecm != nullptr ? cm::thecm->machine_count : 0;
  Gang* gang = Gang::current();
  const int bits = gang != nullptr ? gang->NumberOfBits : 0;
  return bits > machines ? bits : machines + 1;
}

string bits_text(const BitVector* bits) {
  if (bits == nullptr) return string();
  std::unique_ptr<char[]> text(bits->output_vector());
  return string(text.get());
}

void clear_allocations(UiList<Machine_Allocation>& list) {
  while (Machine_Allocation* a = list.delete_first()) delete a;
}

// Size for a new Accumulator: the largest of the task total, the number of node requirements and
// 1. A step with 3 nodes and a task total of 0 gives 3, and one with neither still gives 1.
int task_total(cmStep* step) {
  const int total = step->nodeTaskTotal();
  const int nodes = step->nodes().count();
  return std::max({total, nodes, 1});
}

}  // namespace

// Adds to the run lists in acc the server machines the step could use if running steps gave way;
// entries already there stay. A machine is tested in turn for being listed already, for
// eligibility by the step's vector maps, for its start expression, for a running step of a
// preemptable class and for room under the class limit. On the way StartExprRunClassList collects
// the names of the preemptable classes found running.
void Gang::resource_by_preemption(cmStep* step, Accumulator* acc) {
  dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption: StartExprRunClassList addr=%lx, size=%d\n",
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  // Done ahead of the null checks, so even a call that returns early leaves no class names of a
  // previous step behind.
  clear_start_expr_run_class_list();
  dprintfx(D_FULLDEBUG, 0, "Gang::: resource_by_preemption after destroy StartExprRunClassList addr=%lx, size=%d\n",
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption: at beginning StartExprRunClassList at addr=%lx current size=%d\n",
           address_of(&StartExprRunClassList), StartExprRunClassList.count());
  if (step == nullptr || acc == nullptr || cm::thecm == nullptr) return;

  const std::vector<Node*> nodes = nodes_of(step, acc->max_nodes);
  const int n = static_cast<int>(nodes.size());
  const int bits = bit_length();
  // Per node, the machines its run list held on entry, as bits. They are recorded before the walk,
  // so a machine added for node 0 during the walk does not count as listed when node 1 is
  // considered.
  std::vector<std::unique_ptr<BitVector>> placed;
  for (int k = 0; k < n; ++k) {
    dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption: starting number of machines already available %d for node %d\n",
             acc->run_list[k].count(), k);
    placed.push_back(std::make_unique<BitVector>(bits, 0));
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = acc->run_list[k].next(cursor); a != nullptr; a = acc->run_list[k].next(cursor)) {
      if (a->machine != nullptr) *placed[k] += a->machine->index;
    }
    dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption: number of machines already available %d for node %d\n",
             acc->run_list[k].count(), k);
  }

  ClassRec* own = step->class_rec;
  PreemptClassRec* rule = own != nullptr ? own->preempt_rules : nullptr;
  // The classes this class may preempt ("allclasses" names none of its own).
  std::vector<ClassRec*> preemptable;
  if (rule != nullptr) {
    UiListCursor records = nullptr;
    for (int i = 0; i < rule->class_recs.count(); ++i) {
      ClassRec* record = rule->class_recs.next(records);
      if (record != nullptr) preemptable.push_back(record);
    }
  }
  auto named = [&](ClassRec* record) {
    for (ClassRec* c : preemptable) {
      if (c == record) return true;
    }
    return false;
  };
  // With a task geometry, eligibility is read from the first vector map alone; otherwise a bit in
  // any of the maps is enough.
  const bool geometry = step->task_geometry.length() > 0;

  BT_Path::Path path(0, 5);
  BTreeManager<cmMachine, cmMachine>& servers = cm::thecm->serverpath;
  for (void* member = servers.tree_path.locate_first(path); member != nullptr; member = servers.tree_path.locate_next(path)) {
    cmMachine* machine = static_cast<cmMachine*>(member);
    MachineLockGuard lock(machine, kResourceFn);
    const int index = machine->index;
    bool listed = false;
    // A machine listed for one node is passed over for the rest as well: if node 0 already has it,
    // it is not offered to node 1 here.
    for (int k = 0; k < n && !listed; ++k) listed = placed[k]->test(index);
    if (listed) continue;
    bool eligible = false;
    for (int f = 0; f < step->vector_map.size() && !eligible; ++f) {
      eligible = step->vector_map[f] != nullptr && step->vector_map[f]->test(index);
      if (geometry) break;
    }
    if (!eligible) continue;
    dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption before preempt_rec for machine %s index %d\n",
             machine->name().chars(), index);
    int start = 1;
    const Expr* expression = machine_fit::start_expression(machine);
    if (expression != nullptr && (evaluate_bool(expression, &start, step, machine, nullptr) < 0 || start == 0)) {
      dprintfx(D_FULLDEBUG, 0, "\tGang::resource_by_preemption:  Start expression could not be evaluated or evaluated to FALSE\n");
      continue;
    }
    // A class without preemptable classes skips the look at running steps, and its machines go
    // straight to the class limit below.
    if (!preemptable.empty()) {
      bool match = false;
      bool blocker = false;
      // Sorts the steps running here into two marks. A step whose class may be preempted sets
      // match; a step of any other class except the step's own sets blocker. Steps with a negative
      // mplID are ignored.
      machine->machine_steppath.for_each([&](cmStep* running) {
        if (running->mplID() < 0) return;
        if (named(running->class_rec)) {
          match = true;
          dprintfx(D_FULLDEBUG, 0,
                   "Gang::resource_by_preemption: before insert StartExprRunClassList at addr=%lx current size=%d for "
                   "machine %s index %d\n",
                   address_of(&StartExprRunClassList), StartExprRunClassList.count(), machine->name().chars(), index);
          const string& name = running->class_rec->name;
          bool known = false;
          UiListCursor cursor = nullptr;
          for (string* entry = StartExprRunClassList.next(cursor); entry != nullptr && !known;
               entry = StartExprRunClassList.next(cursor)) {
            known = *entry == name;
          }
          if (!known) StartExprRunClassList.insert_first(new string(name));
          const int size = StartExprRunClassList.count();
          dprintfx(D_FULLDEBUG, 0,
                   "Gang::resource_by_preemption: after insert StartExprRunClassList at addr=%lx current size=%d, casted "
                   "size=%d for machine %s index %d\n",
                   address_of(&StartExprRunClassList), size, size, machine->name().chars(), index);
          UiListCursor each = nullptr;
          int i = 0;
          for (string* entry = StartExprRunClassList.next(each); entry != nullptr; entry = StartExprRunClassList.next(each)) {
            dprintfx(D_FULLDEBUG, 0, "Gang::resource_by_preemption: i=%d, size=%d ClassName=%s\n", i++, size, entry->chars());
          }
        } else if (running->class_rec != own) {
          blocker = true;
        }
      });
      if (!match) continue;
      // A step that keeps its machines to itself needs the others gone too, so one running step
      // that can't be preempted rules the machine out. A sharing step tolerates it.
      if (step->sharing == Step::NOT_SHARED && blocker) continue;
    }
    RunClassRec* record = own != nullptr ? machine->runclasspath.find(const_cast<char*>(own->name.chars())) : nullptr;
    for (int k = 0; k < n; ++k) {
      const int tasks = nodes[k]->initiatorCount(0);
      // The limit is tested per node, with that node's initiators: with max 4 and 3 in use, a node
      // asking for 1 gets the machine (4 is not over 4) and a node asking for 2 does not (5 is).
      if (record != nullptr && record->count.amount + tasks > record->max) continue;
      acc->run_list[k].insert_last(gang_allocation(machine, 1));
      acc->incrementTaskCount(tasks);
    }
  }
}

// Places the step by preemption inside one disjoint set. The work is done on a private
// accumulator, so a failed call leaves the run lists and mpl_id of acc as they were; on success
// they are replaced and the victims are handed on. The sets picked for the step are tried in turn,
// then the sets merged into one. The answer is -2 when an argument or the cm is null or no
// candidate remains.
int Gang::schedule_by_preempt_disjset(cmStep* step, Accumulator* acc, Backfill* /*unused*/, UiList<Backfill>& list,
                                      int R) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step == nullptr || acc == nullptr) return -2;
  const DisjsetPathHold path_held;  // the caller holds the path lock
  // Frees its allocations and future-slot lists with it.
  auto owned = std::make_unique<Accumulator>(task_total(step));
  Accumulator* reduced_acc = owned.get();
  const std::vector<Node*> nodes = nodes_of(step, std::min(acc->max_nodes, reduced_acc->max_nodes));
  const int n = static_cast<int>(nodes.size());

  // 1. Needs: workers the sum of the maxima, one master when the class asks for it.
  reduced_acc->master = 0;
  reduced_acc->worker = 0;
  for (int k = 0; k < n; ++k) {
    reduced_acc->worker += nodes[k]->max_instances;
    // The least number of machines still wanted, with the maximum standing in for a minimum of 0:
    // min 2, max 4 leaves 2 to go, min 0, max 4 leaves 4. The worker count takes 4 in both cases.
    reduced_acc->instances_to_go[k] = nodes[k]->min_instances != 0 ? nodes[k]->min_instances : nodes[k]->max_instances;
  }
  if (step->class_rec != nullptr && (step->class_rec->flags & ClassRec::CLASS_STANZA_FLAG) != 0) {
    reduced_acc->master = 1;
    reduced_acc->worker -= 1;
  }

  // 2. The least CPUs and machines a set must have.
  const StepVars* vars = step->stepVars();
  const int kind = vars != nullptr ? vars->blocking_kind : StepVars::BLOCKING_UNSPECIFIED;
  // With blocking set, one CPU and one machine are enough for a set to be tried. Without it the
  // minima are summed over the nodes: min_instances 2 with 4 initiators and min_instances 1 with 8
  // need 2*4 + 1*8 = 16 CPUs and 3 machines.
  int min_cpus = 1;
  int min_nodes = 1;
  if (kind == StepVars::BLOCKING_UNSPECIFIED) {
    min_cpus = 0;
    min_nodes = 0;
    for (Node* node : nodes) {
      min_cpus += node->min_instances * node->initiatorCount(0);
      min_nodes += node->min_instances;
    }
  }

  // 3. The candidates the machine checks passed.
  int available = 0;
  for (int k = 0; k < n; ++k) {
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = acc->run_list[k].next(cursor); a != nullptr; a = acc->run_list[k].next(cursor)) {
      reduced_acc->run_list[k].insert_last(gang_allocation(a->machine, 1));
      ++available;
    }
  }
  dprintfx(D_FULLDEBUG, 0,
           "Gang::schedule_by_preempt_disjset(R=%d): number of machines available before resources by preemption %d\n", R,
           available);

  // 4. and 5. The machines obtainable by preemption.
  if (R == 0) {
    resource_by_preemption(step, reduced_acc);
  } else {
    resource_by_preemption(step, reduced_acc, R);
  }
  bool any = false;
  for (int k = 0; k < n && !any; ++k) any = reduced_acc->run_list[k].count() > 0;
  if (!any) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): no resource after resource_by_preemption\n", R);
    return -2;
  }

  // 6. START_CLASS rules.
  if (step->class_rec != nullptr && step->class_rec->start_rules != nullptr) {
    for (int k = 0; k < n; ++k) ChkStartExpression(step, reduced_acc, k);
    TestStartExprRules(step, reduced_acc);
  }

  // 7. and 8. The sets to try.
  int obtained = 0;
  for (int k = 0; k < n; ++k) {
    obtained += reduced_acc->run_list[k].count();
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): number of machines obtained by preempting jobs %d\n",
             R, reduced_acc->run_list[k].count());
  }
  VectorArray<Gdisjset*> selected(0, 5);
  int rc = -2;
  if (obtained > 0) {
    if (R == 0 || step->state == Step::IDLE) {
      rc = schedule_disjset_select(step, selected);
    } else {
      rc = InitGangDisjSet(step, selected) ? 1 : 0;
    }
  }
  if (rc != 0) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): failed to find a set of schedulable machines\n", R);
    selected.clear();
    return rc;
  }

  // 9. Each selected set in turn.
  rc = -2;
  // Points to the set whose lock is held, or is null when none is. The final unlock relies on
  // this, so code that unlocks a set in the loop must also reset it.
  Gdisjset* final_set = nullptr;
  for (int i = 0; i < selected.count(); ++i) {
    final_set = selected[i];
    final_set->lock(kDisjsetFn);
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): set_selected i = %d\n", R, i);
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): min_cpus = %d, final_set->set_cpus = %d\n", R,
             min_cpus, final_set->set_cpus);
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): min_nodes = %d, final_set->set_nodes = %d\n", R,
             min_nodes, final_set->set_nodes);
    if (min_cpus <= final_set->set_cpus && min_nodes <= final_set->set_nodes) {
      rc = schedule_by_preemption(final_set, final_set->set_machines, step, reduced_acc, R);
    }
    if (rc >= 0) break;
    final_set->unlock(kDisjsetFn);
    final_set = nullptr;
  }
  selected.clear();

  // 10. All sets merged into one.
  if (rc < 0) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d) merging all disjoint sets\n", R);
    merge_all_disjoint_sets();
    BT_Path::Path path(0, 5);
    // After the merge the first set on the path is taken as the combined one and must meet the
    // same minima. The candidates are still those in reduced_acc, because the failed tries left it
    // untouched.
    final_set = static_cast<Gdisjset*>(daemon->Gdisjsetpath.tree_path.locate_first(path));
    if (final_set != nullptr) {
      final_set->lock(kDisjsetFn);
      if (min_cpus > final_set->set_cpus || min_nodes > final_set->set_nodes) {
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_by_preempt_disjset(R=%d) failed by combined disjoint set due to insufficient nodes=%d "
                 "cpus=%d\n",
                 R, final_set->set_nodes, final_set->set_cpus);
      } else {
        rc = schedule_by_preemption(final_set, final_set->set_machines, step, reduced_acc, R);
      }
    }
  }

  // 11. The placement goes to the caller and the victims are preempted.
  if (final_set != nullptr) final_set->unlock(kDisjsetFn);
  if (rc >= 0) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preempt_disjset(R=%d): successful at mpl %d\n", R, reduced_acc->mpl_id);
    update_machine_step_preemption(list, step, reduced_acc);
    acc->mpl_id = reduced_acc->mpl_id;
    for (int k = 0; k < n; ++k) {
      clear_allocations(acc->run_list[k]);
      acc->run_list[k].transfer(reduced_acc->run_list[k]);
      acc->run_list_cpu[k] = reduced_acc->run_list_cpu[k];
    }
  }
  return rc;
}

// Searches one set for a time slice in which the step fits once some running steps are gone. The
// caller holds the set's lock throughout, as the set's preemptable steps are built and walked
// here. reduced_acc supplies the candidates and is written on success alone, when it receives the
// new run lists, the slice and the victims. That lets the caller try set after set with the same
// accumulator.
int Gang::schedule_by_preemption(Gdisjset* set, BitVector* set_machines, cmStep* step, Accumulator* reduced_acc, int R) {
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_preemption: combined eligible machines %s\n",
           dprintf_flag_is_set(D_FULLDEBUG, 0) ? bits_text(set_machines).chars() : "");
  auto owned = std::make_unique<Accumulator>(task_total(step));
  Accumulator* preempt_acc = owned.get();
  const std::vector<Node*> nodes = nodes_of(step, std::min(reduced_acc->max_nodes, preempt_acc->max_nodes));
  const int n = static_cast<int>(nodes.size());
  const int bits = std::max(bit_length(), set_machines != nullptr ? set_machines->size() : 0);
  BitVector reduced_set_bitvec(bits, 0);

  // 2. and 3. The candidates inside the set.
  int min_nodes_needed = 0;
  // Counts list entries: a machine listed for two nodes adds 2 here but one bit to
  // reduced_set_bitvec. The need is summed per node in the same way.
  int in_set = 0;
  for (int k = 0; k < n; ++k) {
    min_nodes_needed += reduced_acc->instances_to_go[k];
    preempt_acc->instances_to_go[k] = reduced_acc->instances_to_go[k];
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = reduced_acc->run_list[k].next(cursor); a != nullptr; a = reduced_acc->run_list[k].next(cursor)) {
      if (a->machine == nullptr) continue;
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_preemption: machine in reduced_acc list %s\n", a->machine->name().chars());
      if (set_machines != nullptr && set_machines->test(a->machine->index)) {
        reduced_set_bitvec += a->machine->index;
        ++in_set;
      }
    }
  }
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_preemption: min_nodes_needed=%d reduced_set_bitvec %s\n", min_nodes_needed,
           dprintf_flag_is_set(D_NEGOTIATE, 0) ? bits_text(&reduced_set_bitvec).chars() : "");
  const StepVars* vars = step->stepVars();
  const int kind = vars != nullptr ? vars->blocking_kind : StepVars::BLOCKING_UNSPECIFIED;
  // Too few candidates rule the set out at once, for example 3 entries when 4 instances are to go.
  // With blocking set this count is no ground for refusal.
  if (in_set < min_nodes_needed && kind == StepVars::BLOCKING_UNSPECIFIED) return -2;

  // 4. The running steps the step may displace on those machines.
  preempt_acc->master = reduced_acc->master;
  preempt_acc->worker = reduced_acc->worker;
  set->set_preemptable_create(step, &reduced_set_bitvec, 1);
  if (set->preemptable_steppath.count() == 0) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_preemption: preemptable_steppath is empty.\n");
    return -2;
  }

  // 5. The MPL table, grown row by row: one machine vector per node requirement in each row.
  std::vector<std::vector<std::unique_ptr<BitVector>>> table;
  // Hands out the row of a slice, first adding empty rows up to it: asking for row 3 of an empty
  // table makes rows 0 to 3. A later call that adds rows may move them in memory, so a reference
  // is good until then; the bit vectors stay where they are because a row holds pointers to them.
  auto row = [&](int mpl) -> std::vector<std::unique_ptr<BitVector>>& {
    while (static_cast<int>(table.size()) <= mpl) {
      table.emplace_back();
      for (int k = 0; k < n; ++k) table.back().push_back(std::make_unique<BitVector>(bits, 0));
    }
    return table[static_cast<size_t>(mpl)];
  };
  for (int k = 0; k < n; ++k) {
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = reduced_acc->run_list[k].next(cursor); a != nullptr; a = reduced_acc->run_list[k].next(cursor)) {
      cmMachine* machine = a->machine;
      if (machine == nullptr || !reduced_set_bitvec.test(machine->index)) continue;
      for (int mpl = 0; mpl < machine->max_mpl_cnt; ++mpl) {
        int held = 0;
        for (int cpu = 0; cpu < machine->cpus(); ++cpu) {
          if (machine->queryGangMatrixSlot(cpu, mpl) != nullptr) ++held;
        }
        // A bit means at least one processor is free in the slice: on 4 CPUs, 3 held cells set it
        // and 4 do not. It does not say that enough are free for the node's tasks.
        if (held < machine->cpus()) *row(mpl)[static_cast<size_t>(k)] += machine->index;
      }
    }
  }

  // 6. MPL by MPL, the victims a growing prefix of that MPL's preemptable steps.
  int rc = -2;
  int mpl = 0;
  for (; mpl < set->set_max_mpl_cnt; ++mpl) {
    // Victims of a slice that failed are dropped, since they would free nothing in the next one.
    preempt_acc->preempt_steps.destroy();
    rc = -2;
    std::vector<std::unique_ptr<BitVector>>& cells = row(mpl);
    SimpleVector<BitVector*> combine(0, 5);
    for (auto& v : cells) combine.insert(v.get());
    BT_Path::Path path(0, 5);
    for (void* member = set->preemptable_steppath.path_object.locate_first(path); member != nullptr;
         member = set->preemptable_steppath.path_object.locate_next(path)) {
      cmStep* victim = static_cast<cmStep*>(member);
      // Displacing a step frees processors in its own slice, so steps of other slices are no help
      // here.
      if (victim->mplID() != mpl) continue;
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_preemption: looking at preemptable step %s with mpl_id %d running on %d machines\n",
               victim->id().chars(), victim->mplID(), victim->run_machine_count);
      for (int k = 0; k < n; ++k) {
        for (int i = 0; i < victim->run_machine_count; ++i) {
          cmMachine* machine = victim->run_mach != nullptr ? victim->run_mach[i] : nullptr;
          // The victim's machines become possible for every node of the step, even if they were
          // full in this slice, provided they are among the candidates inside the set.
          if (machine != nullptr && reduced_set_bitvec.test(machine->index)) *cells[static_cast<size_t>(k)] += machine->index;
        }
      }
      preempt_acc->preempt_steps.insert_last(victim);
      // Tried after each added victim, and the first success ends the search: with victims A, B
      // and C in the slice the tries are A, then A and B, then all three. Lower slices come first,
      // so the answer is the lowest slice that works, with the shortest prefix that works there.
      rc = schedule_preempt_gang_slot_by_type(step, &combine, preempt_acc, R);
      if (rc >= 0) break;
    }
    if (rc >= 0) break;
  }

  // 7. The placement and the victims go to reduced_acc.
  if (rc >= 0) {
    // New allocations are made, because those of preempt_acc are freed with it on return. They
    // carry the task count found by the search, where the candidates came in with 1.
    for (int k = 0; k < n; ++k) {
      clear_allocations(reduced_acc->run_list[k]);
      dprintfx(D_NEGOTIATE, 0, "preempt_acc->run_list[%d].size() = %d\n", k, preempt_acc->run_list[k].count());
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = preempt_acc->run_list[k].next(cursor); a != nullptr; a = preempt_acc->run_list[k].next(cursor)) {
        dprintfx(D_NEGOTIATE, 0, "preempt_acc->run_list[%d].next() = %s\n", k, a->machine->name().chars());
        reduced_acc->run_list[k].insert_last(gang_allocation(a->machine, a->num_tasks));
        dprintfx(D_NEGOTIATE, 0, "reduced_acc->run_list[%d].next() = %s\n", k, a->machine->name().chars());
      }
      dprintfx(D_NEGOTIATE, 0, "reduced_acc->run_list[%d].size() = %d\n", k, reduced_acc->run_list[k].count());
      reduced_acc->run_list_cpu[k] = preempt_acc->run_list_cpu[k];
    }
    reduced_acc->mpl_id = mpl;
    reduced_acc->preempt_steps.destroy();
    dprintfx(D_NEGOTIATE, 0, "before insert_last: preempt_acc->preempt_steps.size()=%d\n", preempt_acc->preempt_steps.count());
    while (cmStep* victim = preempt_acc->preempt_steps.delete_first()) reduced_acc->preempt_steps.insert_last(victim);
    dprintfx(D_NEGOTIATE, 0, "after insert_last: preempt_acc->preempt_steps.size()=%d\n", preempt_acc->preempt_steps.count());
    dprintfx(D_NEGOTIATE, 0, "after insert_last: reduced_acc->preempt_steps.size()=%d\n", reduced_acc->preempt_steps.count());
  }
  return rc;
}
