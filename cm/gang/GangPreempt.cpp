// The gang scheduler's preemptive placement into one time slice: the plain member and its
// blocking, packing and recursive variants (cm/Gang.h). They share one frame: the reset of the
// slice (adapter preemption marks, consumable-resource resolutions), the candidate list (the
// gathered preemptable steps' machines first, in the order of preempt_steps, then the other
// machines of the combined set by index) and the CPU scan of a machine's slice, in which the CPUs
// of the gathered steps count as usable. The work accumulator holds the tentative placement; the
// caller's accumulator is written only when the member answers 0.
//
// Locks: the caller holds the disjoint set's lock. A member takes one machine lock at a time, for
// writing, around the examination of that machine, and releases it on every path.
#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/AdapterUsage.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "util/ContextList.h"

namespace {

// The address of this array marks the plain member: reset, log_combined and preemptable_pass
// compare t_.fn with it as a pointer. kPlain must therefore hold this very array, since a copy
// with equal text would select the variants' log arguments.
const char kPlainFn[] = "int Gang::schedule_preempt_gang_slot(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
const char kBlockingFn[] =
    "int Gang::schedule_preempt_gang_slot_blocking(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
const char kPackingFn[] =
    "int Gang::schedule_preempt_gang_slot_packing(cmStep*, SimpleVector<BitVector*>*, Accumulator*, int)";
const char kRecursiveFn[] =
    "int Gang::schedule_preempt_gang_slot_recursive(cmStep*, SimpleVector<BitVector*>*, Accumulator*)";

// The texts that differ between the members.
struct MemberTexts {
  const char* fn;      // the signature text
  const char* prefix;  // "Gang::schedule_preempt_gang_slot..."
  const char* cluster_reset;
  const char* machine_reset;
  const char* clear_preempt;
  // The plain text takes three strings (signature, step, vector) and the variants' texts take two
  // (step, vector). log_combined picks the argument list by member, so the conversions in a
  // changed text must still match that call.
  const char* combine;
  const char* preemptable;
  const char* resolve_preemptable;
  const char* scan_step;  // null: the scan logs no per-step line
};

// The initialisers are positional. A field added to or moved within MemberTexts has to be added or
// moved in all four tables, or a format string ends up with arguments meant for another one.
const MemberTexts kPlain = {
    kPlainFn,
    "Gang::schedule_preempt_gang_slot",
    "CONS %s: called initResolveResource for step %s\n",
    "CONS %s: called initResolveResource on machine %s for step %s\n",
    "%s calling clearPreempt for %s on machine %s\n",
    "%s: for step %s has with combine_vector %s \n",
    "CONS %s: step:%s at mpl:%d is preemptable by step:%s in Gang::schedule_preempt_gang_slot().\n",
    "CONS %s: called resolveResources PREEMPTABLE on machine %s for step %s\n",
    "Gang::schedule_preempt_gang_slot(): looking at preemptable step %s with mpl_id %d\n",
};
const MemberTexts kBlocking = {
    kBlockingFn,
    "Gang::schedule_preempt_gang_slot_blocking",
    "CONS %s: called initResolveResources for step %s\n",
    "CONS %s: called initResolveResources on machine %s for step %s\n",
    "%s calling clearPreempt for  %s on machine %s\n",
    "Gang::schedule_preempt_gang_slot_blocking: for step %s has with combine_vector %s \n",
    "CONS %s: step:%s at mpl:%d is preemptable by step:%s in Gang::schedule_preempt_gang_slot_blocking().\n",
    "CONS %s: called resolveResources PREEMTABLE on machine %s for step %s\n",
    nullptr,
};
const MemberTexts kPacking = {
    kPackingFn,
    "Gang::schedule_preempt_gang_slot_packing",
    "CONS %s: called initResolveResources for step %s\n",
    "CONS %s: called initResolveResources on machine %s for step %s\n",
    "%s calling clearPreempt for  %s on machine %s\n",
    "Gang::schedule_preempt_gang_slot_packing: for step %s has with combine_vector %s \n",
    "CONS %s: step:%s at mpl:%d is preemptable by step:%s in Gang::schedule_preempt_gang_slot_packing().\n",
    "CONS %s: called resolveResources PREEMTABLE on machine %s for step %s\n",
    "Gang::schedule_preempt_gang_slot_packing(): looking at preemptable step %s with mpl_id %d\n",
};
const MemberTexts kRecursive = {
    kRecursiveFn,
    "Gang::schedule_preempt_gang_slot_recursive",
    "CONS %s: called initResolveResources on cluster for step %s\n",
    "CONS %s: called initResolveResources on machine %s for step %s\n",
    "%s calling clearPreempt for  %s on machine %s\n",
    "Gang::schedule_preempt_gang_slot_recursive: Step %s has  combine_vector %s \n",
    "CONS %s: step:%s at mpl:%d is preemptable by step:%s in Gang::schedule_preempt_gang_slot_recursive().\n",
    "CONS %s: called resolveResources PREEMPTABLE on machine %s for step %s\n",
    "Gang::schedule_preempt_gang_slot_recursive(): looking at preemptable step %s with mpl_id %d\n",
};

// Which machines of the gathered steps the preemptable pass takes.
enum class Restriction {
  kNone,        // every machine of the combined set
  kHostList,    // with R: the host list's machines, else the step's own (plain, blocking)
  kAssigned,    // with R: the step's own machines (packing)
  kStepsNodes,  // a machine some node of the step uses (recursive)
};

// Two sharing values count as exclusive. The same test is applied to the step being placed and to
// the occupants of a slice, so both sides of the conflict check in fits agree.
bool exclusive(int sharing) { return sharing == Step::NOT_SHARED || sharing == Step::SLICE_NOT_SHARED; }

// A null vector, a negative index and an index past the vector's end all read as "not set", so
// callers can pass node_vector's null or a machine with an unexpected index without a check of
// their own.
bool bit_set(const BitVector* bits, int index) {
  return bits != nullptr && index >= 0 && index < bits->size() && bits->test(index) != 0;
}

// Answers null when there is no daemon object or the index lies outside the table. The table's
// entry may itself be null, so callers skip a null result either way.
cmMachine* machine_of_index(int index) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || index < 0 || index >= daemon->machines_by_index.size()) return nullptr;
  return daemon->machines_by_index[index];
}

const char kNoStorage[] = "No storage for a Machine_Allocation.";
const char kNoStorageAssign[] = "No storage for a Machine Allocation.";

// Scope-bound hold of one machine lock. The placement loops leave an iteration by continue, break
// or normal flow, and the destructor releases the lock in each case. Copying is deleted because a
// second owner would release the same lock twice.
class MachineHold {
 public:
  MachineHold(cmMachine* machine, const char* fn) : machine_(machine), fn_(fn) {
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", fn_, machine_->name().chars());
    machine_->machine_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", fn_, machine_->name().chars());
  }
  ~MachineHold() {
    // The lock is given back before the line is logged, so the machine object has to outlive the
    // hold: its name is still read afterwards.
    machine_->machine_lock.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", fn_, machine_->name().chars());
  }
  MachineHold(const MachineHold&) = delete;
  MachineHold& operator=(const MachineHold&) = delete;

 private:
  cmMachine* machine_;
  const char* fn_;
};

// What the CPU scan found on a machine's slice.
struct SliceScan {
  std::vector<int> usable;  // ascending
  int used = 0;             // CPUs that steps which stay hold
  // Counted per CPU and not per step: a staying exclusive step on four CPUs adds 4. The callers
  // only ask whether it is zero.
  int exclusive = 0;        // exclusive occupants that stay
};

// The allocation of the machine in the list, or null.
Machine_Allocation* allocation_of(UiList<Machine_Allocation>& list, cmMachine* machine) {
  UiListCursor cursor = nullptr;
  for (Machine_Allocation* a = list.next(cursor); a != nullptr; a = list.next(cursor)) {
    if (a->machine == machine) return a;
  }
  return nullptr;
}

// The list gives up each entry before it is deleted, so it is empty afterwards and holds no
// pointer to a freed allocation. An empty list is left as it is.
void delete_allocations(UiList<Machine_Allocation>& list) {
  while (Machine_Allocation* allocation = list.delete_first()) delete allocation;
}

// The frame shared by the four members: the working state and steps 1 to 7.
class PreemptFrame {
 public:
  PreemptFrame(Gang* gang, cmStep* step, SimpleVector<BitVector*>* combine_vector, Accumulator* preempt_acc,
               const MemberTexts& texts)
      : gang_(gang),
        step_(step),
        combine_(combine_vector),
        acc_(preempt_acc),
        t_(texts),
        cluster_(QmConfig::this_cluster),
        id_(step->id().chars()) {
    UiListCursor cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      nodes_.push_back(node);
    }
    n_ = static_cast<int>(nodes_.size());
    // Sized by the step's tasks, and never smaller than its node count.
    work_ = std::make_unique<Accumulator>(std::max({step->nodeTaskTotal(), n_, 1}));
    UiListCursor gathered = nullptr;
    for (cmStep* p = preempt_acc->preempt_steps.next(gathered); p != nullptr; p = preempt_acc->preempt_steps.next(gathered)) {
      // A step gathered twice is kept once, at its first position. The vector keeps the order that
      // decides the candidate list, while the set answers the membership question for each CPU of
      // a scan.
      if (gathered_.insert(p).second) preemptable_.push_back(p);
    }
    // The slice is taken from the first gathered step alone, and scans, adapter marks and resource
    // calls all use it. With no gathered step it stays -1, which usable() refuses.
    mpl_ = preemptable_.empty() ? -1 : preemptable_.front()->mplID();
    exclusive_step_ = exclusive(step->sharing);
    adapters_ = step->adapterReqs().count() > 0;
  }

  // To be asked before setup(). It refuses an empty gathering, a slice below zero and a caller's
  // accumulator with room for fewer nodes than the step has, since setup and the copy-back index
  // that accumulator's arrays by node.
  bool usable() const { return !preemptable_.empty() && mpl_ >= 0 && acc_->max_nodes >= n_; }

  // Step 1: the counts still needed and the combined set.
  void setup() {
    // Both sets are made as wide as the widest node vector, and at least NumberOfBits wide. With
    // NumberOfBits 64 and a node vector of 96 bits, both get 96, so no machine of that vector
    // falls outside them.
    int bits = gang_->NumberOfBits;
    for (int k = 0; k < n_ && k < combine_->size(); ++k) {
      if ((*combine_)[k] != nullptr) bits = std::max(bits, (*combine_)[k]->size());
    }
    combined_ = BitVector(bits, 0);
    selected_ = BitVector(bits, 0);
    for (int k = 0; k < n_; ++k) {
      // Copied because take() counts these down during the attempt. A failed attempt then leaves
      // the caller's counts as they were.
      work_->instances_to_go[k] = acc_->instances_to_go[k];
      combined_.bitORbit(node_vector(k));
    }
  }

  // Step 2: a fresh resolution on the cluster and on every machine of the combined set, and the
  // adapters' marks of the slice cleared (always, or unless adapters are left out of preemption).
  void reset(bool clear_always) {
    // The resolutions are started afresh before preemptable_pass enters the gathered steps into
    // them. Run after that pass, this reset would wipe what the pass had recorded, and the same
    // holds for the adapter marks cleared below.
    if (cluster_ != nullptr) cluster_->initResolveResources();
    dprintfx(D_FULLDEBUG, 4, t_.cluster_reset, t_.fn, id_);
    // Without a cluster object the marks are cleared too. The plain member passes true and clears
    // whatever the preemption support says; the variants leave the marks alone under
    // PREEMPT_NO_ADAPTER.
    const bool clear = clear_always || cluster_ == nullptr || cluster_->preemption_support() != QmCluster::PREEMPT_NO_ADAPTER;
    for (int i = 0; i < combined_.size(); ++i) {
      if (!combined_.test(i)) continue;
      cmMachine* machine = machine_of_index(i);
      // A set bit may have no machine behind it. Such an index is skipped here and again in
      // available_machines, so it never becomes a candidate.
      if (machine == nullptr) continue;
      const char* name = machine->name().chars();
      if (clear && machine->adapterCount() > 0) {
        UiListCursor cursor = nullptr;
        ContextList<QmAdapter>& adapters = machine->adapter_list();
        for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
          // The plain member names the step, the variants their signature text.
          dprintfx(D_FULLDEBUG, 0, t_.clear_preempt, t_.fn == kPlainFn ? id_ : t_.fn, adapter->adapterName().chars(), name);
          adapter->clearPreempt(mpl_);
        }
      }
      // Done for machines without adapters as well, since consumable resources are tracked apart
      // from the adapters.
      machine->initResolveResources();
      dprintfx(D_FULLDEBUG, 4, t_.machine_reset, t_.fn, name, id_);
    }
  }

  // Step 3: the combined set's line and the master and worker counts.
  void log_combined() {
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
      // output_vector hands over an array that this pointer frees. The text is built only when the
      // debug flag is on, which spares the work for large sets.
      std::unique_ptr<char[]> text(combined_.output_vector());
      if (t_.fn == kPlainFn) {
        dprintfx(D_FULLDEBUG, 0, t_.combine, t_.fn, id_, text.get());
      } else {
        dprintfx(D_FULLDEBUG, 0, t_.combine, id_, text.get());
      }
    }
    // This is more than logging: the counts that drive the placement loops are loaded here. The
    // call must come before nodes_to_go, which prints them, and before any placement, which counts
    // them down.
    work_->master = acc_->master;
    work_->worker = acc_->worker;
  }

  // Steps 4 and 5: the gathered steps' machines at the head of the candidate list.
  void preemptable_pass(Restriction restriction, int restricted) {
    int assigned = 0;
    if (restricted != 0 && restriction != Restriction::kStepsNodes) {
      // The total of machines over all nodes of the step. It bounds how far qualifies reads into
      // run_mach, so it is needed only when the restriction flag is set.
      for (Node* node : nodes_) assigned += node->machineCount();
    }
    const bool marks = cluster_ == nullptr || cluster_->preemption_support() != QmCluster::PREEMPT_NO_ADAPTER;
    for (cmStep* p : preemptable_) {
      const char* pid = p->id().chars();
      dprintfx(D_NEGOTIATE, 0, t_.preemptable, t_.fn, pid, mpl_, id_);
      const bool p_adapters = p->adapterReqs().count() > 0;
      UiListCursor node_cursor = nullptr;
      for (Node* node = p->nodes().next(node_cursor); node != nullptr; node = p->nodes().next(node_cursor)) {
        UiListCursor cursor = nullptr;
        for (auto* pair = node->machines().next(cursor); pair != nullptr; pair = node->machines().next(cursor)) {
          cmMachine* machine = static_cast<cmMachine*>(pair->object);
          // Machines of a gathered step outside the combined set are of no use to any node of this
          // step. The test also keeps a bad index away from the unchecked selected_.test below.
          if (machine == nullptr || !bit_set(&combined_, machine->index)) continue;
          if (restriction == Restriction::kStepsNodes) {
            if (!used_by_step(machine)) continue;
          } else if (restricted != 0) {
            // A machine refused here gets no marks and no resolution for the gathered step. It is
            // still in the combined set, so available_machines lists it later, behind the head of
            // the list.
            if (!qualifies(machine, restriction, assigned)) continue;
          }
          NodeMachineUsage* usage = pair->attribute;
          if (marks && p_adapters && usage != nullptr) {
            UiListCursor a = nullptr;
            for (auto* used = usage->adapters().next(a); used != nullptr; used = usage->adapters().next(a)) {
              // The marks record, for this slice, the adapter usage that preempting the step would
              // give back. They have to be in place before the placement loops call
              // check_adapter_usage with PREEMPT for the same slice.
              if (used->object != nullptr && used->attribute != nullptr) used->object->markPreemptable(*used->attribute, mpl_);
            }
          }
          if (!selected_.test(machine->index)) {
            selected_ += machine->index;
            candidates_.push_back(machine);
            if (restriction == Restriction::kStepsNodes) {
              dprintfx(D_NEGOTIATE, 0, "Preemptable step %s and preempted step %s both use machine %s\n", pid, id_,
                       machine->name().chars());
            }
          }
          // Outside the test for a new candidate on purpose of counting: if two gathered steps use
          // one machine, it is listed once but both steps' resources are entered.
          if (cluster_ != nullptr) cluster_->resolveResources(nullptr, p, machine, -1, 2);
          dprintfx(D_FULLDEBUG, 4, t_.resolve_preemptable, t_.fn, machine->name().chars(),
                   t_.fn == kPlainFn ? pid : id_);
        }
      }
    }
    dprintfx(D_NEGOTIATE, 0, "%s: machines selected = %d\n", t_.prefix, static_cast<int>(candidates_.size()));
  }

  // Step 6: the other machines of the combined set, by index.
  void available_machines() {
    for (int i = 0; i < combined_.size(); ++i) {
      if (!combined_.test(i) || selected_.test(i)) continue;
      cmMachine* machine = machine_of_index(i);
      if (machine == nullptr) continue;
      selected_ += i;
      candidates_.push_back(machine);
    }
    dprintfx(D_FULLDEBUG, 0, "%s: machines selected included available ones = %d\n", t_.prefix,
             static_cast<int>(candidates_.size()));
  }

  // Step 7: the nodes still to complete (reduced by those preempt_acc has complete when reduce),
  // and its line with the given count of nodes.
  int nodes_to_go(bool reduce) {
    int to_go = n_;
    if (reduce) {
      for (int s = 0; s < n_; ++s) {
        const int k = node_index(s);
        if (acc_->run_list[k].count() == nodes_[static_cast<size_t>(k)]->max_instances) --to_go;
      }
    }
    dprintfx(D_FULLDEBUG, 0, "%s: worker_node_needed=%d, master_needed=%d with number of nodes=%d\n", t_.prefix,
             work_->worker, work_->master, reduce ? to_go : n_);
    return to_go;
  }

  // The CPU scan of the machine's slice (its lock held).
  SliceScan scan(cmMachine* machine) {
    SliceScan found;
    const int cpus = machine->cpus();
    const bool log = t_.scan_step != nullptr && dprintf_flag_is_set(D_FULLDEBUG, 0);
    for (int c = 0; c < cpus; ++c) {
      cmStep* occupant = machine->queryGangMatrixSlot(c, mpl_);
      if (occupant == nullptr) {
        found.usable.push_back(c);
        continue;
      }
      const bool alone = exclusive(occupant->sharing);
      // Counted first and taken back below if the occupant turns out to be gathered, so an
      // exclusive step that is to be preempted nets to zero and does not block the machine.
      if (alone) ++found.exclusive;
      if (log) {
        for (cmStep* p : preemptable_) dprintfx(D_FULLDEBUG, 0, t_.scan_step, p->id().chars(), p->mplID());
      }
      // The gathered steps are distinct: a set answers what the walk over them would.
      if (gathered_.count(occupant) != 0) {
        found.usable.push_back(c);
        if (alone) --found.exclusive;
      }
    }
    found.used = cpus - static_cast<int>(found.usable.size());
    return found;
  }

  // Whether the machine can hold tasks CPUs of the step in the slice.
  bool fits(const SliceScan& scan, int tasks) const {
    // Three conditions: enough usable CPUs, no staying step beside an exclusive newcomer, and no
    // staying exclusive occupant. With 6 usable and 2 used, a shared step asking for 6 fits, one
    // asking for 7 does not, and an exclusive step is refused at any size.
    return static_cast<int>(scan.usable.size()) >= tasks && !(scan.used > 0 && exclusive_step_) && scan.exclusive == 0;
  }

  int adapter_check(cmMachine* machine, Node* node) {
    // INT_MAX stands for "adapters set no limit": it passes the test for a positive answer and
    // drops out of every std::min the blocking and packing members take.
    if (!adapters_) return INT_MAX;
    return gang_->check_adapter_usage(step_, machine, node, QmAdapter::PREEMPT, mpl_);
  }

  // A new allocation of node k in the work accumulator, as the plain member places it: a
  // master-node-exclusive machine of node 0 at the head (the master found), else at the tail (a
  // worker found); the first initiatorCount(0) usable CPUs follow.
  void take(cmMachine* machine, int k, int tasks, const SliceScan& scan) {
    // tasks goes into the allocation only. The number of CPUs listed below comes from the node's
    // initiatorCount(0), and because usable is ascending, the lowest-numbered ones are taken.
    Machine_Allocation* allocation = gang_allocation(machine, tasks, kNoStorage);
    if (machine->master_node_exclusive() != 0 && k == 0) {
      // The head of node 0's list is the master's place, so a machine found later for the master
      // still goes in front of workers already placed.
      work_->run_list[0].insert_first(allocation);
      --work_->master;
      --work_->instances_to_go[0];
    } else {
      work_->run_list[k].insert_last(allocation);
      --work_->worker;
      --work_->instances_to_go[k];
    }
    const int want = nodes_[static_cast<size_t>(k)]->initiatorCount(0);
    for (int i = 0; i < want && i < static_cast<int>(scan.usable.size()); ++i) work_->run_list_cpu[k].insert(scan.usable[i]);
  }

  // The copy-back of every node: allocations naming the same machines (their task counts kept
  // when keep_tasks, else 1) and the CPU lists.
  void copy_back_nodes(int rc, bool keep_tasks) {
    // Called only with rc 0, since the caller's previous lists are discarded here. New allocation
    // objects are made instead of moving pointers, so each accumulator holds its own.
    for (int k = 0; k < n_; ++k) {
      delete_allocations(acc_->run_list[k]);
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = work_->run_list[k].next(cursor); a != nullptr; a = work_->run_list[k].next(cursor)) {
        acc_->run_list[k].insert_last(gang_allocation(a->machine, keep_tasks ? a->num_tasks : 1, kNoStorage));
      }
      // The list is emptied first because insert adds to what is there; CPUs from an earlier
      // result would otherwise stay in front of the new ones.
      acc_->run_list_cpu[k].resize(0);
      for (int i = 0; i < work_->run_list_cpu[k].size(); ++i) acc_->run_list_cpu[k].insert(work_->run_list_cpu[k][i]);
      dprintfx(D_FULLDEBUG, 0, "%s: rc=%d, obtained for node=%d with %d machines and %d cpus\n", t_.prefix, rc, k,
               acc_->run_list[k].count(), acc_->run_list_cpu[k].size());
    }
  }

  // The copy-back of the first node's tasks: the CPUs of each machine chosen now, free ones and
  // those of the gathered steps, in ascending order.
  void copy_back_tasks(int rc) {
    delete_allocations(acc_->run_list[0]);
    acc_->mpl_id = mpl_;
    acc_->run_list_cpu[0].resize(0);
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = work_->run_list[0].next(cursor); a != nullptr; a = work_->run_list[0].next(cursor)) {
      acc_->run_list[0].insert_last(gang_allocation(a->machine, a->num_tasks, kNoStorage));
      // An allocation without tasks is still copied to the caller's list, but its machine is
      // neither locked nor searched for CPUs.
      if (a->num_tasks <= 0) continue;
      dprintfx(D_NEGOTIATE, 0, "Adding machine %s to preempt_acc->run_list.\n", a->machine->name().chars());
      MachineHold hold(a->machine, t_.fn);
      int to_choose = a->num_tasks;
      for (int c = 0; c < a->machine->cpus() && to_choose > 0; ++c) {
        // The slice is read anew, as the lock was released after the placement. With 8 CPUs, 4 and
        // 5 held by a staying step and five tasks to place, the CPUs chosen are 0, 1, 2, 3 and 6.
        cmStep* occupant = a->machine->queryGangMatrixSlot(c, mpl_);
        if (occupant == nullptr) {
          acc_->run_list_cpu[0].insert(c);
          --to_choose;
          dprintfx(D_FULLDEBUG, 0, "Adding cpu %d which is free to preempt_acc->run_list_cpu. cnt=%d.\n", c, to_choose);
        } else if (gathered_.count(occupant) != 0) {
          acc_->run_list_cpu[0].insert(c);
          --to_choose;
          dprintfx(D_FULLDEBUG, 0, "Adding cpu %d which is used by step %s to preempt_acc->run_list_cpu. cnt=%d.\n", c,
                   occupant->id().chars(), to_choose);
        }
      }
    }
    dprintfx(D_FULLDEBUG, 0, "%s: rc=%d, obtained for node=%d with %d machines and %d cpus\n", t_.prefix, rc, 0,
             acc_->run_list[0].count(), acc_->run_list_cpu[0].size());
  }

  // The node of slot s: the task geometry's map entry when the step has one, else s.
  int node_index(int s) const {
    if (step_->task_geometry.length() > 0 && s < step_->node_order().size()) {
      const int k = step_->node_order()[s];
      if (k >= 0 && k < n_) return k;
    }
    return s;
  }
  // Null for a node the caller gave no vector. bit_set reads that as "no machine", so such a node
  // is never placed by the members that test it.
  const BitVector* node_vector(int k) const { return k < combine_->size() ? (*combine_)[k] : nullptr; }
  Node* node(int k) const { return nodes_[static_cast<size_t>(k)]; }

  Gang* gang_;
  cmStep* step_;
  SimpleVector<BitVector*>* combine_;
  Accumulator* acc_;
  // A reference, not a copy, so the table must outlive the frame. The four tables are file-level
  // constants, which also keeps the pointer comparison with kPlainFn valid.
  const MemberTexts& t_;
  QmCluster* cluster_;
  const char* id_;
  std::vector<Node*> nodes_;
  int n_ = 0;
  std::unique_ptr<Accumulator> work_;
  int mpl_ = -1;
  std::vector<cmStep*> preemptable_;
  std::unordered_set<cmStep*> gathered_;
  BitVector combined_;
  // Has a bit for each machine already in candidates_. The two are updated together, and that is
  // what keeps the candidate list free of duplicates.
  BitVector selected_;
  std::vector<cmMachine*> candidates_;
  bool exclusive_step_ = false;
  bool adapters_ = false;

 private:
  // With R: the host list names the machine (every lookup's reference given back), or without a
  // host list (or for the packing member) the machine is among the first assigned of the step's.
  bool qualifies(cmMachine* machine, Restriction restriction, int assigned) {
    if (restriction == Restriction::kHostList && step_->host_list.size() > 0) {
      for (int i = 0; i < step_->host_list.size(); ++i) {
        Machine* found = Machine::find_machine(const_cast<char*>(step_->host_list[i].chars()));
        if (found == nullptr) continue;
        // Compared before the reference is given back, and the reference is given back before the
        // early return, so a match releases it just as a mismatch does.
        const bool same = found == machine;
        found->rel_ref(t_.fn);
        if (same) return true;
      }
      return false;
    }
    // Three bounds apply: the nodes' machine total, the length of run_mach and its presence. With
    // 4 machines assigned and run_machine_count 3, only the first three entries are read.
    for (int i = 0; i < assigned && i < step_->run_machine_count && step_->run_mach != nullptr; ++i) {
      if (step_->run_mach[i] == machine) return true;
    }
    return false;
  }
  bool used_by_step(cmMachine* machine) {
    for (Node* node : nodes_) {
      UiListCursor cursor = nullptr;
      if (node->machines().find(*machine, cursor) != 0) return true;
    }
    return false;
  }
};

}  // namespace

// Places one allocation per machine until the master is found and every counted node has its
// max_instances. Candidates are tried in list order, so machines with work to preempt are
// preferred to the others. Answers 0 on success and -2 otherwise, writing the caller's lists only
// on success.
int Gang::schedule_preempt_gang_slot(cmStep* step, SimpleVector<BitVector*>* combine_vector, Accumulator* preempt_acc,
                                     int restricted) {
  PreemptFrame f(this, step, combine_vector, preempt_acc, kPlain);
  // Left before setup and reset, so a refused call changes neither the cluster's and machines'
  // resolutions nor the adapter marks.
  if (!f.usable()) return -2;
  f.setup();
  f.reset(true);
  f.log_combined();
  f.preemptable_pass(Restriction::kHostList, restricted);
  f.available_machines();
  int nodes_to_go = f.nodes_to_go(true);
  int rc = -2;
  for (cmMachine* machine : f.candidates_) {
    if (rc == 0) break;
    MachineHold hold(machine, kPlainFn);
    const SliceScan scan = f.scan(machine);
    for (int s = 0; s < f.n_; ++s) {
      const int k = f.node_index(s);
      Node* node = f.node(k);
      // A node that is already complete, or whose own vector lacks the machine, is passed over.
      // The combined set only says that some node could use the machine, so the node's own vector
      // must be tested.
      if (f.work_->run_list[k].count() == node->max_instances || !bit_set(f.node_vector(k), machine->index)) continue;
      if (!f.fits(scan, node->initiatorCount(0))) continue;
      const int rc_adapter = f.adapter_check(machine, node);
      // Zero means "resolved", so without a cluster object the resource test is passed and the
      // CPUs and adapters alone decide.
      int on_machine = 0;
      if (f.cluster_ != nullptr) {
        // The request state is set up for the node before each pair of resolve calls, since the
        // candidate loop comes back to the same node for machine after machine.
        f.cluster_->initializeResourceReqState(node, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called initializeResourceReqState on node for step %s\n", kPlainFn, f.id_);
        // The cluster-wide answer is only logged in this member. The decision below rests on the
        // machine's own answer.
        const int all = f.cluster_->resolveResources(node, QmCluster::NOW, nullptr, 0, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveResources NOW on node for step %s.  allResolved = %d\n", kPlainFn,
                 f.id_, all);
        on_machine = f.cluster_->resolveResources(node, QmCluster::NOW, machine, f.mpl_, 0);
        dprintfx(D_FULLDEBUG, 4,
                 "CONS %s: called resolveResources NOW on node for machine %s for step %s, mpl = %d.  allResolved = %d\n",
                 kPlainFn, machine->name().chars(), f.id_, f.mpl_, on_machine);
      }
      if (rc_adapter <= 0 || on_machine != 0) continue;
      dprintfx(D_FULLDEBUG, 0, "Gang::schedule_preempt_gang_slot: ok at mpl=%d for machine %s\n", f.mpl_,
               machine->name().chars());
      f.take(machine, k, 1, scan);
      if (f.work_->run_list[k].count() >= node->max_instances) --nodes_to_go;
      dprintfx(D_FULLDEBUG, 0, "Gang::schedule_preempt_gang_slot: nodes_to_go %d, node accumulated %d maxInstances %d\n",
               nodes_to_go, f.work_->run_list[k].count(), node->max_instances);
      if (f.work_->master == 0 && nodes_to_go == 0) rc = 0;
      // A machine serves at most one node here. That also keeps the scan valid: its usable CPUs
      // are handed out once and never offered to a second node.
      break;
    }
  }
  if (rc != 0 && f.work_->master == 0) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_preempt_gang_slot: rc = %d, try to schedule minimum\n", rc);
  }
  if (rc == 0) f.copy_back_nodes(rc, false);
  return rc;
}

// Spreads the first node's tasks in blocks of the blocking factor. Each pass gives a machine at
// most one block plus the remainder, and passes repeat while tasks are left. With factor 4, 12
// tasks and two machines of 8 free slots, pass one gives 4 and 4, and pass two gives the first 4
// more: 8 and 4.
int Gang::schedule_preempt_gang_slot_blocking(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                              Accumulator* preempt_acc, int restricted) {
  const StepVars* vars = step->stepVars();
  const int factor = vars != nullptr ? vars->blocking_factor : 0;
  PreemptFrame f(this, step, combine_vector, preempt_acc, kBlocking);
  // A factor of zero or less would break the remainder computation, and a step without nodes has
  // no first node, so both are refused up front.
  if (!f.usable() || factor <= 0 || f.n_ == 0) return -2;
  f.setup();
  f.reset(false);
  f.log_combined();
  // The restriction flag is open for this member: it applies the plain member's test.
  f.preemptable_pass(Restriction::kHostList, restricted);
  f.available_machines();
  f.nodes_to_go(false);
  Node* first = f.node(0);
  // The tasks that do not fill a block. For 10 instances and factor 4 it is 2; they are placed
  // once, as a piece of their own, beside or instead of a full block.
  int remainder = first->min_instances % factor;
  int block = factor;
  Accumulator& work = *f.work_;
  while (work.worker > 0) {
    int progress = 0;
    for (cmMachine* machine : f.candidates_) {
      MachineHold hold(machine, kBlockingFn);
      const SliceScan scan = f.scan(machine);
      const int cpus = machine->cpus();
      int used = scan.used;
      const int initiators = first->initiatorCount(0);
      if (initiators + used > cpus || (used > 0 && f.exclusive_step_) || scan.exclusive > 0) {
        dprintfx(D_NEGOTIATE, 0, "Machine %s cannot be used. job_cnt = %d smp_cnt = %d, alone = %d, initiatorCount = %d \n",
                 machine->name().chars(), used, static_cast<int>(scan.usable.size()), scan.exclusive, initiators);
        continue;
      }
      int rc_adapter = f.adapter_check(machine, first);
      int resolved = INT_MAX;
      if (f.cluster_ != nullptr) {
        f.cluster_->initializeResourceReqState(first, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called initializeResourceReqState for step %s\n", kBlockingFn, f.id_);
        resolved = f.cluster_->resolveHowManyResources(first, QmCluster::NOW, nullptr, 0, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveHowManyResources NOW on cluster for step %s.  numResolved = %d\n",
                 kBlockingFn, f.id_, resolved);
        // The cluster as a whole must have resources for all of the node's minimum instances. If
        // it does not, the machine is not asked and its count becomes 0, so it ends up with no
        // free slot.
        if (resolved >= first->min_instances) {
          resolved = f.cluster_->resolveHowManyResources(first, QmCluster::FUTURE, machine, f.mpl_, 0);
          dprintfx(D_FULLDEBUG, 4,
                   "CONS %s: called resolveHowManyResources NOW on machine %s for step %s.  numResolved = %d\n",
                   kBlockingFn, machine->name().chars(), f.id_, resolved);
        } else {
          resolved = 0;
        }
      }
      Machine_Allocation* earlier = allocation_of(work.run_list[0], machine);
      // On a later pass the machine may already hold tasks from this attempt. The scan cannot see
      // them, so they are taken from the CPU, adapter and resource counts alike before the minimum
      // is formed.
      if (earlier != nullptr) {
        used += earlier->num_tasks;
        rc_adapter -= earlier->num_tasks;
        resolved -= earlier->num_tasks;
      }
      int free_slots = std::min({cpus - used, rc_adapter, resolved});
      if (free_slots == 0) {
        dprintfx(D_NEGOTIATE, 0, "Gang::schedule_preempt_gang_slot_blocking: no free slots on machine %s.\n",
                 machine->name().chars());
        continue;
      }
      dprintfx(D_NEGOTIATE, 0,
               "Gang::schedule_preempt_gang_slot_blocking:  max_smp_tasks = %d, rc_adapter = %d, numResolved = %d, "
               "free_gang_slots = %d\n",
               cpus, rc_adapter, resolved, free_slots);
      dprintfx(D_NEGOTIATE, 0,
               "Gang::schedule_preempt_gang_slot_blocking: remainder = %d, work_acc->workers_needed = %d, "
               "blocking_factor = %d\n",
               remainder, work.worker, block);
      // The last block shrinks to the tasks left: with factor 4 and 2 tasks to go, block is 2. The
      // loops run only while tasks remain, so block is at least 1 and can be used as a divisor
      // below.
      block = std::min(factor, work.worker);
      int assigned = 0;
      // The remainder goes where it does not cost a full block. With factor 4, remainder 2 and 10
      // tasks left, 6 free slots leave 2 over, so 2 are placed and the block below takes the other
      // 4. With 5 free slots only 1 is left over, and the remainder waits.
      if (remainder != 0 && free_slots % block >= remainder) {
        assigned = remainder;
        free_slots -= remainder;
        work.worker -= remainder;
        dprintfx(D_NEGOTIATE, 0,
                 "schedule_preempt_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, index = %d, "
                 "mpl = %d\n",
                 remainder, machine->name().chars(), machine->index, f.mpl_);
        remainder = 0;
      }
      // Both counts are tested again because the remainder above may just have lowered them.
      // Together the two steps can give a machine 6 tasks in one visit, as with 6 free slots,
      // factor 4 and remainder 2.
      if (free_slots >= block && work.worker >= block) {
        assigned += block;
        work.worker -= block;
      }
      if (assigned > 0) {
        ++progress;
        if (earlier != nullptr) {
          // One allocation per machine is kept and enlarged. The deduction at the next visit
          // relies on this, as allocation_of answers with the first entry it finds for a machine.
          earlier->num_tasks += assigned;
          dprintfx(D_NEGOTIATE, 0,
                   "Gang::schedule_preempt_gang_slot_blocking: Subsequent block assignment of %d tasks of Step %s to "
                   "machine %s at mpl = %d\n",
                   assigned, f.id_, machine->name().chars(), f.mpl_);
        } else {
          work.run_list[0].insert_last(gang_allocation(machine, assigned, kNoStorageAssign));
          dprintfx(D_NEGOTIATE, 0,
                   "Gang::schedule_preempt_gang_slot_blocking: First block assignment of %d tasks of Step %s to machine "
                   "%s at mpl = %d\n",
                   assigned, f.id_, machine->name().chars(), f.mpl_);
        }
      }
      if (work.worker == 0) break;
    }
    // A full pass that places nothing would be followed by one that finds the same state, so the
    // search ends here with tasks left over and the member answers -2.
    if (progress == 0) break;
  }
  const int rc = work.worker == 0 ? 0 : -2;
  if (rc == 0) {
    work.mpl_id = f.mpl_;
    f.copy_back_tasks(rc);
  }
  return rc;
}

// Fills each machine as far as it will go before turning to the next, so the step ends up on few
// machines at the head of the candidate list. The result is all or nothing: with tasks left at the
// end the answer is -2 and the caller's accumulator is untouched.
int Gang::schedule_preempt_gang_slot_packing(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                             Accumulator* preempt_acc, int restricted) {
  PreemptFrame f(this, step, combine_vector, preempt_acc, kPacking);
  if (!f.usable() || f.n_ == 0) return -2;
  f.setup();
  f.reset(false);
  f.log_combined();
  f.preemptable_pass(Restriction::kAssigned, restricted);
  f.available_machines();
  f.nodes_to_go(false);
  Accumulator& work = *f.work_;
  for (cmMachine* machine : f.candidates_) {
    MachineHold hold(machine, kPackingFn);
    const SliceScan scan = f.scan(machine);
    const int cpus = machine->cpus();
    // Once no worker is left, this condition keeps the remaining candidates from being examined
    // for any node; they are only locked and scanned.
    for (int s = 0; s < f.n_ && work.worker != 0; ++s) {
      const int k = f.node_index(s);
      Node* node = f.node(k);
      if (work.run_list[k].count() == node->max_instances || !bit_set(f.node_vector(k), machine->index)) continue;
      if (!f.fits(scan, node->initiatorCount(0))) continue;
      const int rc_adapter = f.adapter_check(machine, node);
      int resolved = INT_MAX;
      if (f.cluster_ != nullptr) {
        f.cluster_->initializeResourceReqState(node, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called initializeResourceReqState for step %s, bode %d\n", kPackingFn, f.id_, k);
        resolved = f.cluster_->resolveHowManyResources(node, QmCluster::NOW, nullptr, 0, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveHowManyResources NOW on node for step %s.  numResolved = %d\n",
                 kPackingFn, f.id_, resolved);
        // With no resources at cluster level the machine is not asked, and resolved keeps a value
        // of at most 0, which makes the capacity below non-positive.
        if (resolved > 0) {
          resolved = f.cluster_->resolveHowManyResources(node, QmCluster::FUTURE, machine, f.mpl_, 0);
          dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveHowManyResource on machine %s for step %s\n", kPackingFn,
                   machine->name().chars(), f.id_);
        }
      }
      // Whatever node is being tried, allocations are kept in the first node's list, because
      // copy_back_tasks reads that list only.
      Machine_Allocation* earlier = allocation_of(work.run_list[0], machine);
      const int held = earlier != nullptr ? earlier->num_tasks : 0;
      // The tightest limit wins. With 8 CPUs of which 2 are used, nothing held, no adapter limit,
      // resources for 5 and 12 tasks to go, the minimum of 6, INT_MAX, 5 and 12 is 5, and 7 tasks
      // are left for the next machine.
      const int capacity = std::min({cpus - scan.used - held, rc_adapter, resolved, work.worker});
      dprintfx(D_NEGOTIATE, 0,
               "Gang::schedule_preempt_gang_slot_packing: found = %d, max_smp_tasks = %d, rc_adapter = %d, numResolved = "
               "%d\n",
               earlier != nullptr ? 1 : 0, cpus, rc_adapter, resolved);
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_preempt_gang_slot_packing: work_acc->workers_needed = %d\n", work.worker);
      if (capacity <= 0 || work.worker <= 0) continue;
      work.worker -= capacity;
      if (earlier != nullptr) {
        earlier->num_tasks += capacity;
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_preempt_gang_slot_packing: Subsequent assignment of %d tasks of Step %s to machine %s "
                 "at mpl = %d\n",
                 capacity, f.id_, machine->name().chars(), f.mpl_);
      } else {
        work.run_list[0].insert_last(gang_allocation(machine, capacity, kNoStorageAssign));
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_preempt_gang_slot_packing: First assignment of %d tasks of Step %s to machine %s at "
                 "mpl = %d\n",
                 capacity, f.id_, machine->name().chars(), f.mpl_);
      }
    }
  }
  const int rc = work.worker == 0 ? 0 : -2;
  if (rc == 0) {
    work.mpl_id = f.mpl_;
    f.copy_back_tasks(rc);
  }
  return rc;
}

// Puts a step back on machines its nodes already record, with the task counts they record there.
// The caller reaches it for a step in state PREEMPTED. No restriction flag is taken, as the nodes'
// own machines are the restriction.
int Gang::schedule_preempt_gang_slot_recursive(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                               Accumulator* preempt_acc) {
  PreemptFrame f(this, step, combine_vector, preempt_acc, kRecursive);
  if (!f.usable()) return -2;
  f.setup();
  f.reset(false);
  f.log_combined();
  f.preemptable_pass(Restriction::kStepsNodes, 0);
  f.available_machines();
  int nodes_to_go = f.nodes_to_go(false);
  const StepVars* vars = step->stepVars();
  // Decides what an allocation counts: the tasks on the machine for a step with a blocking kind,
  // otherwise 1 as in the plain member.
  const bool by_tasks = vars != nullptr && vars->blocking_kind != StepVars::BLOCKING_UNSPECIFIED;
  int rc = -2;
  for (cmMachine* machine : f.candidates_) {
    if (rc == 0) break;
    MachineHold hold(machine, kRecursiveFn);
    const SliceScan scan = f.scan(machine);
    for (int s = 0; s < f.n_; ++s) {
      const int k = f.node_index(s);
      Node* node = f.node(k);
      // A node is complete when it has as many machines as it records, not when it reaches
      // max_instances as in the plain member.
      if (f.work_->run_list[k].count() == node->machineCount() || !bit_set(f.node_vector(k), machine->index)) continue;
      NodeMachineUsage* usage = node->machineUsage(machine);
      // The machine may be in the node's vector without being one the node uses. The gathered
      // steps' pass filters by use, but available_machines adds the rest of the combined set, so
      // the check is needed here.
      if (usage == nullptr) continue;
      // The node may have several instances on one machine: with initiatorCount 4 and a usage
      // count of 2, 8 CPUs must be usable in the slice.
      const int tasks = node->initiatorCount(0) * usage->count;
      // Too few CPUs or an exclusive conflict ends the look at this machine for all nodes, whereas
      // an adapter or resource refusal below goes on to the next node.
      if (!f.fits(scan, tasks)) break;
      const int rc_adapter = f.adapter_check(machine, node);
      int on_machine = 0;
      if (f.cluster_ != nullptr) {
        f.cluster_->initializeResourceReqState(node, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called initializResourceReqState for step %s, node %d\n", kRecursiveFn, f.id_, k);
        const int all = f.cluster_->resolveResources(node, QmCluster::NOW, nullptr, 0, 0);
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveResources NOW on cluster for step %s, node = %d.  allResolved = %d\n",
                 kRecursiveFn, f.id_, k, all);
        on_machine = f.cluster_->resolveResources(node, QmCluster::NOW, machine, f.mpl_, 0);
        dprintfx(D_FULLDEBUG, 4,
                 "CONS %s: called resolvedResources on machine %s for step %s, node %d, mpl %d.  allResolved = %d\n",
                 kRecursiveFn, machine->name().chars(), f.id_, k, f.mpl_, on_machine);
      }
      if (rc_adapter <= 0 || on_machine != 0) continue;
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_preempt_gang_slot_recursive: OK for Step %s, node[%d], tasks %d at mpl=%d on machine %s\n",
               f.id_, k, tasks, f.mpl_, machine->name().chars());
      f.take(machine, k, by_tasks ? tasks : 1, scan);
      if (f.work_->run_list[k].count() >= node->machineCount()) --nodes_to_go;
      dprintfx(D_FULLDEBUG, 0,
               "Gang::schedule_preempt_gang_slot_recursive: nodes_to_go %d, node accumulated %d machineCount %d\n",
               nodes_to_go, f.work_->run_list[k].count(), node->machineCount());
      if (f.work_->master == 0 && nodes_to_go == 0) rc = 0;
      break;
    }
  }
  // The task counts are kept in the copy, since by_tasks may have stored more than 1; the plain
  // member passes false and writes 1.
  if (rc == 0) f.copy_back_nodes(rc, true);
  return rc;
}

// Chooses the member by the step's state first and its blocking kind second. A preempted step goes
// to the recursive member even if it has a blocking kind, and restricted is then not used.
int Gang::schedule_preempt_gang_slot_by_type(cmStep* step, SimpleVector<BitVector*>* combine_vector,
                                             Accumulator* preempt_acc, int restricted) {
  if (step->state == Step::PREEMPTED) return schedule_preempt_gang_slot_recursive(step, combine_vector, preempt_acc);
  const StepVars* vars = step->stepVars();
  // A step without variables counts as unspecified and goes to the plain member. Past the next
  // test vars is therefore known to be non-null, which the use of blocking_factor below depends
  // on.
  const int kind = vars != nullptr ? vars->blocking_kind : StepVars::BLOCKING_UNSPECIFIED;
  if (kind == StepVars::BLOCKING_UNSPECIFIED) {
    return schedule_preempt_gang_slot(step, combine_vector, preempt_acc, restricted);
  }
  if (kind == StepVars::BLOCKING_UNLIMITED) {
    return schedule_preempt_gang_slot_packing(step, combine_vector, preempt_acc, restricted);
  }
  if (vars->blocking_factor > 0) return schedule_preempt_gang_slot_blocking(step, combine_vector, preempt_acc, restricted);
  // Reached for any other kind whose factor is zero or less. It is the same answer the members
  // give when no placement is found, and nothing has been changed.
  return -2;
}
