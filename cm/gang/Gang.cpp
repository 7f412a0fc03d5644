// The gang scheduler's disjoint sets (Gdisjset) and their organisation (Gang).
//
// Locks as in cm/Gang.h: the path lock (held by the callers, taken by scheduler_init), then one
// set's lock, then one machine_lock, then one step's lock. The walks that cross machines and steps
// (create_subset_by_step, set_preemptable_create, update_mpl_counts) hold one machine lock at a
// time, and a step's lock only inside it or alone.
#include "Gang.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "SchedStructs.h"
#include "NegotiatorCmd.h"
#include "qm/MachineQueue.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

// These texts go to the lock helpers and log lines as the caller, so a lock trace shows which
// method asked for, got and gave back a lock. They are plain literals that nothing checks against
// the methods, so a changed signature needs the same change here.
const char kConstructorFn[] = "Gdisjset::Gdisjset(int)";
const char kAddFn[] = "void Gdisjset::set_node_add(cmMachine*, int)";
const char kAddListFn[] = "void Gdisjset::set_node_add(UiList<cmMachine>*)";
const char kAddBitsFn[] = "void Gdisjset::set_node_add(BitVector*)";
const char kUpdateFn[] = "void Gdisjset::set_node_update(cmMachine*, int)";
const char kDeleteFn[] = "void Gdisjset::set_node_delete(cmMachine*)";
const char kCountsFn[] = "void Gdisjset::update_mpl_counts()";
const char kMplUpdateFn[] = "void Gdisjset::set_mpl_update(int, int, int)";
const char kBisectFn[] = "Gdisjset* Gdisjset::set_bisect(BitVector*)";
const char kMergeFn[] = "void Gdisjset::set_merge(Gdisjset*)";
const char kPreemptableFn[] = "void Gdisjset::set_preemptable_create(cmStep*, BitVector*, int)";
const char kInitFn[] = "virtual void Gang::scheduler_init()";
const char kReorgFn[] = "void Gang::reorganize_disjoint_sets()";
const char kSubsetFn[] = "int Gang::create_subset_by_step(cmStep*, BitVector*, SimpleVector<cmStep*>*)";
const char kMergeAllFn[] = "void Gang::merge_all_disjoint_sets()";
const char kMergeSizeFn[] =
    "int Gang::merge_subset_by_size(int, SimpleVector<BitVector*>*, SimpleVector<int>*, SimpleVector<BitVector*>*, "
    "SimpleVector<int>*)";
const char kInitSetsFn[] = "void Gang::init_disjsets()";
const char kAddNodeFn[] = "void Gang::do_disjoint_add_node(cmMachine*)";
const char kSlotFn[] = "int Gang::schedule_gang_slot(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
const char kBlockingFn[] =
    "int Gang::schedule_gang_slot_blocking(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
const char kPackingFn[] =
    "int Gang::schedule_gang_slot_packing(cmStep*, BitVector*, Accumulator*, int, int, Accumulator*)";
const char kSelectFn[] = "int Gang::schedule_disjset_select(cmStep*, VectorArray<Gdisjset*>&)";
const char kByDisjsetFn[] = "int Gang::schedule_by_disjset(cmStep*, Accumulator*, Backfill*)";
const char kReservingFn[] = "int Gang::reserving_nodes_mpl(Backfill*, BitVector*, int)";
const char kPreemptPrefix[] = "Gang::Gdisjset:set_preemptable_create:";

// Every set's number; 0 is never given, and two live sets never share one.
std::atomic<int> next_set_id{1};

// The request is logged before p() can block and the acquisition after it, so a trace that ends
// with a request and no matching acquisition shows which machine a thread is waiting for. The
// machine must not be null, since its name is read first.
void lock_machine(cmMachine* machine, const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", caller, machine->name().chars());
  machine->machine_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", caller, machine->name().chars());
}

// The name is read for the log line after the lock has been given back, so the machine has to stay
// alive until this call returns.
void unlock_machine(cmMachine* machine, const char* caller) {
  machine->machine_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", caller, machine->name().chars());
}

// Holds one machine's lock for a scope. The walks below leave their loop bodies through continue,
// break and return, and the destructor gives the lock back on each of those ways out. Copying is
// ruled out because a second copy would release the same lock again.
class TracedMachineLock {
 public:
  TracedMachineLock(cmMachine* machine, const char* caller) : machine_(machine), caller_(caller) {
    lock_machine(machine_, caller_);
  }
  ~TracedMachineLock() { unlock_machine(machine_, caller_); }
  TracedMachineLock(const TracedMachineLock&) = delete;
  TracedMachineLock& operator=(const TracedMachineLock&) = delete;

 private:
  cmMachine* machine_;
  const char* caller_;
};

// The text of a bit vector for the log lines (built only when D_FULLDEBUG is on).
string bits_text(const BitVector* bits) {
  // A null vector gives an empty text, so log calls need no test of their own.
  if (bits == nullptr) return string();
  // The array that output_vector returns is owned here and freed with delete[] when the function
  // returns.
  std::unique_ptr<char[]> text(bits->output_vector());
  return string(text.get());
}

// The machine of an index of the daemon's table, or null.
cmMachine* machine_at(int index) {
  cm* daemon = cm::thecm;
  // An index outside the table gives null, and an entry of the table may itself be null. Bit
  // vectors are longer than the table, as they grow by 32 bits, so callers that walk bits have to
  // test the result.
  if (daemon == nullptr || index < 0 || index >= daemon->machines_by_index.size()) return nullptr;
  return daemon->machines_by_index[index];
}

// The counter of a slice; the vector grows to it with zeros.
int& slice_of(Vector<int>& counters, int slice) {
  while (counters.size() <= slice) counters.insert(0);
  // The loop above adds the zeros needed: for slice 3 and a vector of size 1 it inserts three, at
  // 1, 2 and 3. The slice must not be negative, because a negative one passes the loop untouched
  // and would index before the start; set_mpl_update turns such slices away itself.
  return counters[slice];
}

// Before the daemon object exists the count is 0, which makes lengthen_bit_vectors keep the length
// it already has.
int daemon_machine_count() { return cm::thecm != nullptr ? cm::thecm->machine_count : 0; }

// Counts down from the machine's CPUs, one for each whose matrix cell at this slice holds a step.
// With 4 CPUs and a step on one of them the result is 3. The set counters add this value when a
// machine joins and subtract it when it leaves, so both must see the same matrix contents to
// cancel out.
int free_cpus(cmMachine* machine, int slice) {
  const int cpus = machine->cpus();
  int free = cpus;
  for (int cpu = 0; cpu < cpus; ++cpu) {
    if (machine->queryGangMatrixSlot(cpu, slice) != nullptr) --free;
  }
  return free;
}

// The machine bit length of the gang scheduler, raised (by 32 at a time) to cover count machines.
int gang_bit_length(int count) {
  Gang* gang = Gang::current();
  // Without a gang scheduler the count is simply rounded up to a multiple of 32: 33 gives 64, and
  // 0 gives 32. No shared length is touched in this case.
  if (gang == nullptr) return count > 0 ? ((count + 31) / 32) * 32 : 32;
  while (gang->NumberOfBits < count) gang->NumberOfBits += 32;
  // The loop above changes the scheduler's own NumberOfBits, so a call that needs more bits
  // lengthens the vectors created from then on. A length that already covers the count stays: 64
  // bits for 64 machines is enough.
  return gang->NumberOfBits;
}

}  // namespace

// --- Gdisjset ----------------------------------------------------------------------------------

Gdisjset::Gdisjset(int bits) : preemptable_steppath(32, 16, 16, step_preempt_prio_compare) {
  set_mpl_cpus[0] = 0;
  set_mpl_nodes[0] = 0;
  set_machines = new BitVector(bits, 0);
  // set_machines marks the present members, while counted_machines marks the machines counted in
  // since the last reset. set_node_update sets both bits, set_node_delete clears the first alone,
  // and update_mpl_counts walks the second. Both vectors must reach as far as the largest machine
  // index in use.
  counted_machines = new BitVector(bits, 0);
  // fetch_add returns the value before the increment, so the first set gets 1. The atomic step
  // lets threads create sets at the same time without a shared number.
  set_id = next_set_id.fetch_add(1);
  Gang* gang = Gang::current();
  // Without a cluster configuration the matrix is built with a time slice of 0, and without a gang
  // scheduler with a creation time of 0, so a set can be constructed before either exists.
  const int value = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->gang_matrix_time_slice() : 0;
  matrix = new GangSchedulingMatrix(value, gang != nullptr ? static_cast<long>(gang->creation_time) : 0L);
  // This reference belongs to the set and is given back in the destructor. Code that keeps the
  // matrix longer, such as MatrixManager::addMatrix, takes a reference of its own.
  matrix->get_ref(kConstructorFn);
}

// The preemptable list is emptied before the members are destroyed. The matrix is released rather
// than deleted, because other holders may still have references to it.
Gdisjset::~Gdisjset() {
  delete set_machines;
  delete counted_machines;
  clear_preemptable_steppath();
  if (matrix != nullptr) matrix->rel_ref("Gdisjset::~Gdisjset()");
}

// A set is locked while its caller holds the path lock, and before any machine lock is taken. The
// callers that take a set out of the path also lock it first, which makes them wait for a thread
// that is still working in it.
void Gdisjset::lock(const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Requesting lock for disjoint set %d.\n", caller, set_id);
  set_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Acquired lock for disjoint set %d.\n", caller, set_id);
}

// The set's number is read for the log after the release, so a set may be deleted once this call
// has returned and not sooner. The methods below that delete a set take it out of the path, unlock
// it and then delete it, in that order.
void Gdisjset::unlock(const char* caller) {
  set_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for disjoint set %d.\n", caller, set_id);
}

// Makes both vectors long enough for the current machine table and for the scheduler's shared
// length; nothing is shortened. With 32 bits and 40 machines, gang_bit_length raises the shared
// length to 64 and both vectors are resized to 64. It has to run before a machine's bit is set, as
// the machine may have been added after the set was created.
void Gdisjset::lengthen_bit_vectors() {
  const int count = daemon_machine_count();
  int length = set_machines->size();
  if (length < count) length = gang_bit_length(count);
  Gang* gang = Gang::current();
  // The shared length may have been raised for another set or by a search, so it is followed even
  // when this set already covers the machine count.
  if (gang != nullptr && length < gang->NumberOfBits) length = gang->NumberOfBits;
  if (set_machines->size() < length) set_machines->resize(length);
  // The counted marks are kept: a machine counted earlier in the pass still gets the MPL counts.
  if (counted_machines->size() < set_machines->size()) counted_machines->resize(set_machines->size());
}

// The range is half open. A joining machine is counted for slices 0 up to the set's depth, and
// update_mpl_counts later counts the slices from the old depth up to the new one, so a slice is
// added once per machine. For a set of depth 2 that grows to 4, the joining machine gets slices 0
// and 1 first and 2 and 3 afterwards.
void Gdisjset::count_slices(cmMachine* machine, int first, int last) {
  for (int slice = first; slice < last; ++slice) {
    slice_of(set_mpl_cpus, slice) += free_cpus(machine, slice);
    slice_of(set_mpl_nodes, slice) += 1;
  }
}

// Expects the machine's lock to be held. With a nonzero apply, changed MPL counts are spread over
// the set at once, and the machine's lock is dropped and retaken on the way. With 0 they stay
// pending in the new_ fields, and the caller has to run update_mpl_counts once its own machine
// lock is free.
void Gdisjset::set_node_add(cmMachine* machine, int apply) {
  if (machine == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "%s: Add machine %s (index=%d) to set %d.\n", kAddFn, machine->name().chars(), machine->index,
           set_id);
  lengthen_bit_vectors();
  GangSchedulingMatrix::NodeSchedule* schedule = machine->node_schedule;
  // The node goes into the set's matrix with the schedule the machine carries now, so steps that
  // already run on it keep their places when the machine changes sets.
  matrix->addNode(machine, schedule);
  set_node_update(machine, apply);
}

// Adds the machines with apply 0 and spreads the MPL counts once at the end. Doing it per machine
// would walk the whole set for each addition. The machine locks are taken here one after the
// other, so the caller must hold none of them.
void Gdisjset::set_node_add(UiList<cmMachine>* machines) {
  if (machines == nullptr) return;
  UiListCursor cursor = nullptr;
  for (cmMachine* machine = machines->next(cursor); machine != nullptr; machine = machines->next(cursor)) {
    lock_machine(machine, kAddListFn);
    set_node_add(machine, 0);
    unlock_machine(machine, kAddListFn);
  }
  // A machine deeper than the set leaves a pending value in the new_ fields. By now no machine
  // lock is held, which update_mpl_counts needs because it locks the counted machines in turn.
  if (new_max_mpl_cnt != set_max_mpl_cnt || new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
}

// Works like the list form, but takes its machines from the bits of a vector; set_merge and
// set_bisect hand over theirs this way. Bits with no machine in the daemon's table are passed
// over.
void Gdisjset::set_node_add(BitVector* machines) {
  if (machines == nullptr) return;
  for (int i = 0; i < machines->size(); ++i) {
    if (!machines->test(i)) continue;
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    lock_machine(machine, kAddBitsFn);
    set_node_add(machine, 0);
    unlock_machine(machine, kAddBitsFn);
  }
  if (new_max_mpl_cnt != set_max_mpl_cnt || new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
}

// Counts one machine into the set. The set_ fields hold what the members have been brought to, and
// the new_ fields hold what they are still to be brought to. A machine with lower MPL counts is
// raised to the set's here, and one with higher counts leaves a pending value for
// update_mpl_counts. The caller holds the machine's lock.
void Gdisjset::set_node_update(cmMachine* machine, int apply) {
  if (machine == nullptr) return;
  *set_machines += machine->index;
  *counted_machines += machine->index;
  const int lowest = machine->getLowestAvailableMPL();
  // The set's first available slice is the lowest of its machines' ones. If the set stands at 1
  // and the machine still has room at 0, the value drops to 0; a machine whose lowest slice is 3
  // changes nothing.
  if (lowest < set_avail_mpl && lowest < new_set_avail_mpl) new_set_avail_mpl = lowest;
  if (machine->max_mpl_cnt > set_max_mpl_cnt) {
    // The largest depth offered so far is kept, so machines with depths 4, 6 and 5 added in one
    // batch leave 6 pending.
    if (machine->max_mpl_cnt > new_max_mpl_cnt) new_max_mpl_cnt = machine->max_mpl_cnt;
  } else if (machine->max_mpl_cnt < set_max_mpl_cnt) {
    machine->max_mpl_cnt = set_max_mpl_cnt;
  }
  const int current = machine->getCurrentMPL();
  if (current > set_cur_mpl_cnt) {
    if (current > new_cur_mpl_cnt) new_cur_mpl_cnt = current;
  } else if (current < set_cur_mpl_cnt) {
    machine->setCurrentMPL(set_cur_mpl_cnt);
  }
  new_set_nodes += 1;
  set_cpus += machine->cpus();
  // Counts up to the depth already applied. Slices beyond it are added by update_mpl_counts for
  // this machine together with the others; counting them here too would add them twice.
  count_slices(machine, 0, set_max_mpl_cnt);
  set_avail_mpl = new_set_avail_mpl;
  set_nodes = new_set_nodes;
  if (apply != 0 && (new_max_mpl_cnt != set_max_mpl_cnt || new_cur_mpl_cnt != set_cur_mpl_cnt)) {
    // update_mpl_counts locks the counted machines one by one, and this machine is among them by
    // now, so the caller's hold has to be given up around the call. Other threads may change the
    // machine in between, and the caller should not rely on values it read before.
    unlock_machine(machine, kUpdateFn);
    update_mpl_counts();
    lock_machine(machine, kUpdateFn);
  }
}

// Brings the counted machines to the pending MPL counts and then makes these the set's own. Going
// from depth 2 to 4, a machine gets max_mpl_cnt 4, and its free CPUs at slices 2 and 3 are added
// to the set's counters. No machine lock may be held on entry.
void Gdisjset::update_mpl_counts() {
  dprintfx(D_FULLDEBUG, 0, "%s: set_max_mpl_cnt=%d, new_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, new_cur_mpl_cnt=%d\n",
           kCountsFn, set_max_mpl_cnt, new_max_mpl_cnt, set_cur_mpl_cnt, new_cur_mpl_cnt);
  const int length = set_machines->size();
  for (int i = counted_machines->next_set(0); i >= 0 && i < length; i = counted_machines->next_set(i + 1)) {
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    TracedMachineLock hold(machine, kCountsFn);
    machine->max_mpl_cnt = new_max_mpl_cnt;
    machine->setCurrentMPL(new_cur_mpl_cnt);
    count_slices(machine, set_max_mpl_cnt, new_max_mpl_cnt);
  }
  // The old depth is the lower end of the range counted in the loop, so it may change only after
  // the walk. Assigning it earlier would leave the new slices uncounted.
  set_max_mpl_cnt = new_max_mpl_cnt;
  set_cur_mpl_cnt = new_cur_mpl_cnt;
}

// Takes one machine out, under its lock, by subtracting what set_node_update and update_mpl_counts
// added. The set's MPL counts are not lowered, and the machine's counted mark stays.
void Gdisjset::set_node_delete(cmMachine* machine) {
  if (machine == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "%s: Delete machine %s (index=%d) from set %d.\n", kDeleteFn, machine->name().chars(),
           machine->index, set_id);
  // The bit guards the counters: a second delete of the same machine, or the delete of one that
  // never belonged, subtracts nothing.
  if (set_machines->test(machine->index)) {
    set_cpus -= machine->cpus();
    new_set_nodes -= 1;
    // Once the MPL counts are applied, the machine's max_mpl_cnt equals the set's depth, so these
    // are the slices that were counted for it.
    for (int slice = 0; slice < machine->max_mpl_cnt; ++slice) {
      const int free = free_cpus(machine, slice);
      if (free > 0) slice_of(set_mpl_cpus, slice) -= free;
      slice_of(set_mpl_nodes, slice) -= 1;
      if (slice_of(set_mpl_cpus, slice) <= 0 && set_avail_mpl == slice) new_set_avail_mpl -= 1;
    }
    *set_machines -= machine->index;
  }
  string name = machine->name();
  matrix->removeNode(name);
  set_avail_mpl = new_set_avail_mpl;
  set_nodes = new_set_nodes;
}

// Applies a change in the use of one slice as signed amounts: negative when a placement takes CPUs
// and nodes away, positive when they come back. It may end in update_mpl_counts, so the caller
// holds the set's lock but no machine lock.
void Gdisjset::set_mpl_update(int slice, int cpus, int nodes) {
  if (slice < 0) return;
  // The pending value starts from the applied one, so something left over from an earlier call
  // cannot slip in through this update.
  new_set_avail_mpl = set_avail_mpl;
  slice_of(set_mpl_cpus, slice) += cpus;
  slice_of(set_mpl_nodes, slice) += nodes;
  if (nodes < 0) {
    // A placement at a slice above those in use raises the count in use: with 2 slices in use,
    // taking nodes at slice 2 makes it 3. Line by line the value stays pending until
    // update_mpl_counts hands it to the machines.
    if (slice >= set_cur_mpl_cnt) new_cur_mpl_cnt = slice + 1;
    if (set_mpl_cpus[slice] <= 0 && set_avail_mpl == slice) {
      for (int k = slice + 1; k < new_cur_mpl_cnt; ++k) {
        if (slice_of(set_mpl_cpus, k) > 0) new_set_avail_mpl = k;
      }
    }
  }
  // Nodes that come back at a slice below the first available one make that slice the first
  // available: with 2 stored, a release at slice 0 gives 0, while a release at slice 3 changes
  // nothing.
  if (nodes > 0 && new_set_avail_mpl > slice) new_set_avail_mpl = slice;
  set_avail_mpl = new_set_avail_mpl;
  if (new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
  dprintfx(D_FULLDEBUG, 0, "%s: new_set_avail_mpl=%d, set_cur_mpl_cnt=%d, set_mpl_cpus[%d]=%d\n", kMplUpdateFn,
           new_set_avail_mpl, set_cur_mpl_cnt, slice, set_mpl_cpus[slice]);
}

// Moves the machines of the vector into a new set. They are first deleted from this set under
// their own locks and then added to the new one, which takes their locks again. The new set comes
// back locked, outside the path and owned by the caller, who enqueues it and then unlocks it.
Gdisjset* Gdisjset::set_bisect(BitVector* machines) {
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s: Before: set_id=%d: %s\n", kBisectFn, set_id, bits_text(set_machines).chars());
  }
  // The two vectors may differ in length, and the shorter one bounds the walk so that neither is
  // tested beyond its end. A null vector removes nothing.
  const int length = machines != nullptr && machines->size() < set_machines->size() ? machines->size()
                                                                                     : set_machines->size();
  for (int i = 0; machines != nullptr && i < length; ++i) {
    if (!set_machines->test(i) || !machines->test(i)) continue;
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    TracedMachineLock hold(machine, kBisectFn);
    set_node_delete(machine);
  }
  Gang* gang = Gang::current();
  Gdisjset* split = new Gdisjset(gang != nullptr ? gang->NumberOfBits : set_machines->size());
  // The lock is taken before anyone else can know the set, so it cannot block. The caller can then
  // put the set into the path while it is still protected.
  split->lock(kBisectFn);
  // The class domain is carried over because schedule_disjset_select compares it with the step's;
  // a set with the wrong domain would not be offered to these steps.
  split->set_domain = set_domain;
  split->set_node_add(machines);
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s: After - original set %d: %s\n", kBisectFn, set_id, bits_text(set_machines).chars());
    dprintfx(D_FULLDEBUG, 0, "%s: After - new set %d: %s\n", kBisectFn, split->set_id,
             bits_text(split->set_machines).chars());
  }
  return split;
}

// Adds the other set's machines to this one and leaves the other set as it was. Until the caller
// deletes it, both list the same machines, so the caller holds both sets' locks and keeps the
// other out of the path. This set keeps its own domain and number.
void Gdisjset::set_merge(Gdisjset* other) {
  if (other == nullptr) return;
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s: this set %d: %s\n", kMergeFn, set_id, bits_text(set_machines).chars());
    dprintfx(D_FULLDEBUG, 0, "%s: in set %d: %s\n", kMergeFn, other->set_id, bits_text(other->set_machines).chars());
  }
  set_node_add(other->set_machines);
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s: after merge: set_id=%d: %s\n", kMergeFn, set_id, bits_text(set_machines).chars());
  }
}

// Prepares the set for a new counting pass. The membership bits stay, while the counts return to
// their starting values and the counted marks are dropped, so machines are counted afresh as
// set_node_update meets them.
void Gdisjset::set_reset_data() {
  // The first available slice starts at 1 and not at 0: it falls to 0 as soon as a counted machine
  // reports room at slice 0, and it stays at 1 when none does.
  set_avail_mpl = 1;
  new_set_avail_mpl = 1;
  set_cur_mpl_cnt = 0;
  new_cur_mpl_cnt = 0;
  set_max_mpl_cnt = 0;
  new_max_mpl_cnt = 0;
  set_cpus = 0;
  set_nodes = 0;
  new_set_nodes = 0;
  set_mpl_cpus[0] = 0;
  set_mpl_nodes[0] = 0;
  lengthen_bit_vectors();
  // The old vector is replaced by an empty one instead of being cleared, which also brings it to
  // the shared length. lengthen_bit_vectors has already run, so set_machines is at least as long
  // as the machine count needs.
  delete counted_machines;
  Gang* gang = Gang::current();
  counted_machines = new BitVector(gang != nullptr ? gang->NumberOfBits : set_machines->size(), 0);
}

// Removes the first element again and again until none is left. If a removal fails the method
// gives up, because the same element would be found first for ever.
void Gdisjset::clear_preemptable_steppath() {
  BT_Path::Path path(0, 5);
  while (preemptable_steppath.path_object.locate_first(path) != nullptr) {
    if (!preemptable_steppath.path_object.delete_element(path)) return;
  }
}

// Rates how well a running step's size fits what is wanted; 0 is an exact fit. An excess counts as
// it is, while a shortage is multiplied by the wanted size. For 4 wanted, a step with 6 gets 2 and
// a step with 2 gets (4 - 2) * 4 = 8, so a step that is too small looks worse than one as much too
// large.
int Gdisjset::preemption_bias(int wanted, int have) {
  if (have < wanted) {
    // The product is formed in 64 bits and cut at INT_MAX. In 32 bits a shortage of 50000 with
    // 50000 wanted would overflow and could turn negative, which would look like a very good fit.
    const long long bias = (static_cast<long long>(wanted) - have) * static_cast<long long>(wanted);
    return bias > INT_MAX ? INT_MAX : static_cast<int>(bias);
  }
  const long long excess = static_cast<long long>(have) - wanted;
  return excess > INT_MAX ? INT_MAX : static_cast<int>(excess);
}

// Rebuilds the set's list of running steps that the given step may preempt. It reads the rule of
// the step's class, walks the machines in the vector, tests the steps running there against the
// rule, rates them with preemption_bias and inserts them. Mode 1 admits both preemption types,
// other modes only type 0. The set's lock is expected to be held; machine and step locks are taken
// here.
void Gdisjset::set_preemptable_create(cmStep* step, BitVector* machines, int mode) {
  clear_preemptable_steppath();
  preempt_all_steps = 0;
  // The old list is cleared before this test, so a step without a class or without preemption
  // rules ends up with an empty list and a count of 0, not with the candidates of an earlier call.
  if (step == nullptr || step->class_rec == nullptr || step->class_rec->preempt_rules == nullptr) return;
  PreemptClassRec* rules = step->class_rec->preempt_rules;
  const StepVars* vars = step->stepVars();
  // The unit of comparison depends on how the step asks for its size. Without step variables or
  // without blocking it is compared by nodes, otherwise by tasks. A null vars always falls into
  // the first case, which is why the other branch reads vars without a test.
  const bool by_nodes = vars == nullptr || vars->blocking_kind == StepVars::BLOCKING_UNSPECIFIED;
  int max_req_nodes = 0;
  int max_req_tasks = 0;
  if (by_nodes) {
    UiListCursor cursor = nullptr;
    for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
      // The node requirements are added up at their maximum: two requirements with at most 2 and 3
      // instances make 5 nodes wanted.
      max_req_nodes += node->max_instances;
    }
  } else {
    max_req_tasks = vars->max_req_tasks;
  }

  // The rule's entries in order: class record (null for "allclasses") and preemption type.
  struct Entry {
    ClassRec* record;
    int type;
  };
  std::vector<Entry> entries;
  bool allclasses = false;
  int allclasses_type = 1;
  {
    UiListCursor names = nullptr;
    UiListCursor records = nullptr;
    for (int i = 0; i < rules->class_names.count(); ++i) {
      // Names, class records and types are parallel lists, so both cursors advance together and i
      // indexes the type. An entry without a type of its own counts as type 1.
      string* name = rules->class_names.next(names);
      ClassRec* record = rules->class_recs.next(records);
      const int type = i < rules->preemption_type.size() ? rules->preemption_type[i] : 1;
      if (name != nullptr && strcmp(name->chars(), "allclasses") == 0) {
        allclasses = true;
        allclasses_type = type;
        // Reading stops at "allclasses", and from then on the entry list is not consulted: the
        // branch for allclasses decides for each running step by itself, whatever was listed
        // earlier.
        break;
      }
      entries.push_back({record, type});
    }
  }
  const bool all_allclasses = allclasses && allclasses_type == 0;

  for (int i = 0; machines != nullptr && i < machines->size(); ++i) {
    if (!machines->test(i)) continue;
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    TracedMachineLock hold(machine, kPreemptableFn);
    // A machine with no steps has nothing to offer, and one with an unpreemptable step running is
    // passed over as a whole. Its other steps can still enter the list through another machine
    // they run on.
    if (machine->machine_steppath.count() == 0 || machine->unpreemptable_running != 0) continue;
    machine->machine_steppath.for_each([&](cmStep* running) {
      dprintfx(D_NEGOTIATE, 0, "%s running step %s on machine %s\n", kPreemptPrefix, running->id().chars(),
               machine->name().chars());
      // A step with a negative slice number is treated as preempted already and cannot be taken a
      // second time.
      if (running->mplID() < 0) {
        dprintfx(D_NEGOTIATE, 0, "%s skip preeempted step %s\n", kPreemptPrefix, running->id().chars());
        return;
      }
      // A parallel step is met once on each of its machines among those walked. Comparing the
      // pointer that find returns keeps it in the list once, and it also keeps preempt_all_steps
      // from counting it more than once.
      if (preemptable_steppath.find(running) == running) {
        dprintfx(D_NEGOTIATE, 0, "%s running step %s already on preemptable_steppath\n", kPreemptPrefix,
                 running->id().chars());
        return;
      }
      bool add = false;
      int type = 0;
      if (allclasses) {
        // Under "allclasses" the steps of the preempting step's own class are left alone; the
        // comparison is by class record and not by name.
        if (running->class_rec == step->class_rec) return;
        dprintfx(D_NEGOTIATE, 0, "%s allclasses is TRUE and running_step not same class as cm_step\n", kPreemptPrefix);
        if (mode == 1) {
          dprintfx(D_NEGOTIATE, 0, "%s to add ALLs and ENOUGHs\n", kPreemptPrefix);
          add = true;
          type = allclasses_type;
          if (all_allclasses) ++preempt_all_steps;
        } else if (all_allclasses) {
          dprintfx(D_NEGOTIATE, 0, "%s to add only ALLs and ALL{allclasses} was specified\n", kPreemptPrefix);
          add = true;
          type = 0;
          ++preempt_all_steps;
        }
      } else {
        dprintfx(D_NEGOTIATE, 0, "%s allclasses is FALSE\n", kPreemptPrefix);
        for (const Entry& entry : entries) {
          // An entry whose class has no record matches nothing. Without the null test it would
          // match a running step that has no class record either.
          if (entry.record == nullptr || entry.record != running->class_rec) continue;
          dprintfx(D_NEGOTIATE, 0, "%s running_step class matches one in preempt_rec list\n", kPreemptPrefix);
          if (mode == 1) {
            dprintfx(D_NEGOTIATE, 0, "%s to add ALLs and ENOUGHs\n", kPreemptPrefix);
            add = true;
            type = entry.type;
            if (type == 0) ++preempt_all_steps;
            break;
          }
          // Outside mode 1 a match of another type does not end the loop, so a later entry for the
          // same class with type 0 can still admit the step. In mode 1 the first match decides.
          if (entry.type == 0) {
            dprintfx(D_NEGOTIATE, 0, "%s to add only ALLs\n", kPreemptPrefix);
            add = true;
            type = 0;
            ++preempt_all_steps;
            break;
          }
        }
      }
      if (!add) return;
      running->preempt_type = type;
      int bias = 0;
      {
        // The step's lock is taken inside the machine's lock, as the lock order asks, and only
        // around the reading of its size and the setting of its bias.
        StepLockGuard read(running, StepLockGuard::READ, kPreemptableFn);
        if (by_nodes) {
          const int nodes = running->run_machine_count;
          dprintfx(D_NEGOTIATE, 0, "%s running_step->num_nodes = %d\n", kPreemptPrefix, nodes);
          dprintfx(D_NEGOTIATE, 0, "%s max_req_nodes = %d\n", kPreemptPrefix, max_req_nodes);
          bias = preemption_bias(max_req_nodes, nodes);
        } else {
          const int cpus = running->initiator_total;
          dprintfx(D_NEGOTIATE, 0, "%s running_step->num_cpus = %d\n", kPreemptPrefix, cpus);
          dprintfx(D_NEGOTIATE, 0, "%s max_req_tasks = %d\n", kPreemptPrefix, max_req_tasks);
          bias = preemption_bias(max_req_tasks, cpus);
        }
        running->bias = bias;
      }
      // The type and the bias are set before the step goes in, so the list never holds a step with
      // values left from an earlier pass.
      preemptable_steppath.insert(running, running);
      dprintfx(D_NEGOTIATE, 0, "%s add preemptable step %s with bias %d\n", kPreemptPrefix, running->id().chars(), bias);
    });
  }

  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s preemptable_steppath contains %d steps:\n", kPreemptPrefix,
             preemptable_steppath.count());
    preemptable_steppath.for_each([](cmStep* listed) {
      dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "\t%s  type(%d) use_pre(%d) bias(%d) preempts(%d) time(%d)\n",
               listed->id().chars(), listed->preempt_type, listed->use_pre, listed->bias, listed->preempts,
               listed->preemption_time);
    });
  }
  dprintfx(D_NEGOTIATE, 0, "%s number of ALL steps is %d\n", kPreemptPrefix, preempt_all_steps);
}

// Orders sets by first available slice, then by node count, domain and number. A set with values
// 0, 4, 2, 9 comes before one with 0, 8, 1, 5, because 4 is less than 8. Set numbers are unique,
// so 0 comes back only for the same set. A tree sorted this way needs a set taken out before these
// fields change, or it will not find it again.
int set_mpl_compare(void* a, void* b) {
  const Gdisjset* x = static_cast<const Gdisjset*>(a);
  const Gdisjset* y = static_cast<const Gdisjset*>(b);
  for (auto [left, right] : {std::pair{x->set_avail_mpl, y->set_avail_mpl}, std::pair{x->set_nodes, y->set_nodes},
                             std::pair{x->set_domain, y->set_domain}, std::pair{x->set_id, y->set_id}}) {
    if (left < right) return -1;
    if (left > right) return 1;
  }
  return 0;
}

// --- MatrixManager ------------------------------------------------------------------------------

void MatrixManager::registerMachine(int index, cmMachine& machine) {
  // A negative index is ignored. The index becomes the bit position that addMatrix gives this
  // machine, so it must be the same for a name throughout.
  if (index < 0) return;
  machineNames[index] = machine.name();
}

namespace {

const char kListLock[] = "Matrix Manager List";

// A subset of b (the bits beyond b's length count as not in b).
bool covered_by(const BitVector& a, const BitVector& b) {
  // The test stops at the first bit of a that b lacks. An empty a is covered by anything, and {1,
  // 3} is covered by {1, 2, 3} but not by {1, 2}.
  for (int bit = 0; bit < a.size(); ++bit) {
    if (a.test(bit) && (bit >= b.size() || !b.test(bit))) return false;
  }
  return true;
}

}  // namespace

// The manager gives back its reference to each matrix under the write lock, and a matrix that
// others still hold lives on. The log line comes before the release because the matrix may be gone
// afterwards.
MatrixManager::~MatrixManager() {
  static const char kSignature[] = "MatrixManager::~MatrixManager()";
  TracedLock::lock_write(*this, kSignature, kSignature);
  while (GangSchedulingMatrix* matrix = matrices.delete_first()) {
    dprintfx(D_ALWAYS, 0, "%s: Removing Gang Matrix with id = %s (reference count=%d) from managed list\n", kSignature,
             GangSchedulingMatrix::idText(matrix->id()).chars(), matrix->display_ref());
    matrix->rel_ref(kSignature);
  }
  TracedLock::unlock(*this, kSignature, kSignature);
  while (BitVector* set = nodeSets.delete_first()) delete set;
}

// Puts a matrix at the head of the managed list, with a bit vector of the machines it covers. The
// list owns a reference of its own, and the caller's stays the caller's. Afterwards processList
// drops the older matrices that are no longer needed.
void MatrixManager::addMatrix(GangSchedulingMatrix* matrix) {
  static const char kSignature[] = "void MatrixManager::addMatrix(GangSchedulingMatrix*)";
  if (matrix == nullptr) return;
  matrix->get_ref(kSignature);
  {
    TracedLock hold(*this, kListLock, kSignature, TracedLock::WRITE);
    auto* set = new BitVector(machineNames.size());
    const Vector<string>& nodes = matrix->getNodeList();
    for (int n = 0; n < nodes.size(); ++n) {
      // Turns a node name into its registered index by a linear search. A name that was never
      // registered sets no bit, so that node plays no part when processList decides what is
      // covered.
      for (int index = 0; index < machineNames.size(); ++index) {
        if (strcmpx(machineNames[index].chars(), nodes[n].chars()) != 0) continue;
        *set += index;
        break;
      }
    }
    dprintfx(D_ALWAYS, 0, "%s: Adding Gang Matrix with id = %s (reference count=%d) to managed list\n", kSignature,
             GangSchedulingMatrix::idText(matrix->id()).chars(), matrix->display_ref());
    // Both lists are filled at the front, so they pair up by position and run from newest to
    // oldest. The other methods depend on this: whoever adds or removes a matrix has to do the
    // same to its vector.
    matrices.insert_first(matrix);
    nodeSets.insert_first(set);
  }
  // Called after the block has closed, because processList takes the same write lock itself.
  processList();
}

// Walks from the newest matrix to the oldest and removes those that newer ones have replaced. A
// negative time until commit counts as committed. If the newest committed matrix covers machines
// {1, 2}, an older committed one for {1} goes, while one for {1, 3} stays and adds 3 to the
// covered machines.
void MatrixManager::processList() {
  static const char kSignature[] = "void MatrixManager::processList()";
  TracedLock hold(*this, kListLock, kSignature, TracedLock::WRITE);
  BitVector covered(machineNames.size());
  UiList<GangSchedulingMatrix>::cursor_t matrix_at = nullptr;
  UiList<BitVector>::cursor_t set_at = nullptr;
  GangSchedulingMatrix* matrix = matrices.next(matrix_at);
  BitVector* set = nodeSets.next(set_at);
  while (matrix != nullptr && set != nullptr) {
    const int until_commit = matrix->timeUntilCommit();
    dprintfx(D_ALWAYS, 0, "%s: Looking at Gang Matrix with id = %s on managed list, timeUntilCommit = %d\n",
             kSignature, GangSchedulingMatrix::idText(matrix->id()).chars(), until_commit);
    // A matrix that is not committed yet is neither removed nor added to the covered machines, so
    // the committed one that still applies to its nodes stays on the list until the change has
    // taken effect.
    if (until_commit < 0 && covered_by(*set, covered)) {
      // Unlinking moves the cursors back to the previous pair: the walk goes on with the next one.
      matrices.delete_next(matrix_at);
      nodeSets.delete_next(set_at);
      dprintfx(D_ALWAYS, 0, "%s: Removing committed Gang Matrix with id = %s from managed list\n", kSignature,
               GangSchedulingMatrix::idText(matrix->id()).chars());
      // The manager's reference goes; the matrix is not touched again.
      matrix->rel_ref(kSignature);
      delete set;
    } else if (until_commit < 0) {
      // A kept committed matrix covers its machines for the older ones further down. This works
      // only because the walk runs from newest to oldest.
      covered.bitORbit(set);
    }
    matrix = matrices.next(matrix_at);
    set = nodeSets.next(set_at);
  }
}

// Returns the schedule from the first matrix on the list that knows the node, which is the one
// added last; null if none does. The schedule still belongs to that matrix.
GangSchedulingMatrix::NodeSchedule* MatrixManager::getExpandedNodeSchedule(const string& name) {
  static const char kSignature[] =
      "GangSchedulingMatrix::NodeSchedule* MatrixManager::getExpandedNodeSchedule(const string&)";
  TracedLock hold(*this, kListLock, kSignature, TracedLock::READ);
  UiList<GangSchedulingMatrix>::cursor_t at = nullptr;
  while (GangSchedulingMatrix* matrix = matrices.next(at)) {
    if (GangSchedulingMatrix::NodeSchedule* schedule = matrix->getNodeSchedule(name)) return schedule;
  }
  return nullptr;
}

// Hands the node's most recently added schedule to another matrix. addNode runs while the list's
// read lock is held, so the matrix it reads from cannot be unlinked by remove or processList in
// the meantime. False means that no matrix knows the machine, and then nothing was added.
bool MatrixManager::copyExpandedNodeSchedule(QmMachine* machine, GangSchedulingMatrix* into) {
  static const char kSignature[] = "bool MatrixManager::copyExpandedNodeSchedule(QmMachine*, GangSchedulingMatrix*)";
  TracedLock hold(*this, kListLock, kSignature, TracedLock::READ);
  UiList<GangSchedulingMatrix>::cursor_t at = nullptr;
  while (GangSchedulingMatrix* matrix = matrices.next(at)) {
    GangSchedulingMatrix::NodeSchedule* schedule = matrix->getNodeSchedule(machine->name());
    if (schedule == nullptr) continue;
    into->addNode(machine, schedule);
    return true;
  }
  return false;
}

// Finds a matrix by id and leaves it on the list. The caller gets a reference of its own and has
// to give it back; null means the id is not there.
GangSchedulingMatrix* MatrixManager::locate(long id) {
  static const char kSignature[] = "GangSchedulingMatrix* MatrixManager::locate(long)";
  TracedLock hold(*this, kSignature, kSignature, TracedLock::WRITE);
  UiList<GangSchedulingMatrix>::cursor_t at = nullptr;
  while (GangSchedulingMatrix* matrix = matrices.next(at)) {
    if (matrix->id() != id) continue;
    dprintfx(D_ALWAYS, 0, "Found Gang Matrix with id = %s on managed list\n",
             GangSchedulingMatrix::idText(id).chars());
    // Taken while the lock is still held: after the release another thread could remove the matrix
    // and drop the last reference.
    matrix->get_ref(kSignature);
    return matrix;
  }
  return nullptr;
}

// Takes a matrix off the list together with its node vector. In contrast to locate no reference is
// added: the one the list held passes to the caller, who has to release it. Null means there was
// no such id.
GangSchedulingMatrix* MatrixManager::remove(long id) {
  static const char kSignature[] = "GangSchedulingMatrix* MatrixManager::remove(long)";
  TracedLock hold(*this, kSignature, kSignature, TracedLock::WRITE);
  UiList<GangSchedulingMatrix>::cursor_t matrix_at = nullptr;
  UiList<BitVector>::cursor_t set_at = nullptr;
  GangSchedulingMatrix* matrix = matrices.next(matrix_at);
  BitVector* set = nodeSets.next(set_at);
  while (matrix != nullptr) {
    if (matrix->id() == id) {
      matrices.delete_next(matrix_at);
      if (set != nullptr) {
        nodeSets.delete_next(set_at);
        delete set;
      }
      dprintfx(D_ALWAYS, 0, "Found Gang Matrix with id = %s on managed list\n",
               GangSchedulingMatrix::idText(id).chars());
      return matrix;
    }
    // Both cursors move together even when nothing matches, so a hit always unlinks the vector
    // that belongs to the matrix.
    matrix = matrices.next(matrix_at);
    set = nodeSets.next(set_at);
  }
  return nullptr;
}

// Thread entry point with the untyped arguments that Gang::refreshMatrix passes to Thread::start,
// in the same order: first the manager, then the machine.
void MatrixManager::refreshMatrix(void* manager, void* machine) {
  static_cast<MatrixManager*>(manager)->refreshMatrix(static_cast<QmMachine*>(machine));
}

// Runs in its own thread and sends the managed matrices to one machine. It ends by giving back the
// machine reference that Gang::refreshMatrix took for it.
void MatrixManager::refreshMatrix(QmMachine* machine) {
  static const char kSignature[] = "void MatrixManager::refreshMatrix(QmMachine*)";
  dprintfx(D_ALWAYS, 0, "%s: Sending matricies\n", kSignature);
  TracedLock hold(*this, "Matrix Manager Semaphore", kSignature, TracedLock::READ);
  auto* order = new SendGangSchedulingMatrixOut(machine, matrices, 3, 4);
  // The order is built from the list under the read lock. The lock is given up before the order is
  // queued, so work on the machine's queue does not hold up threads that want to change the list.
  hold.release();
  const string name = machine->name();
  machine->machineQueue(Machine::STARTD_QUEUE)->enQueue(order, machine);
  // The pending mark goes once the order is in the queue, so the next request starts a new thread.
  // The machine's reference is released after that, as the last use of the machine.
  clearRefresh(name);
  machine->rel_ref(kSignature);
}

// Returns 1 if the name was not yet marked and 0 if a refresh for it is pending already. Test and
// insertion are one step under the mutex, so of two simultaneous callers just one gets 1.
int MatrixManager::markRefresh(const string& name) {
  std::lock_guard<std::mutex> guard(pending_lock_);
  return pending_.insert(std::string(name.chars())).second ? 1 : 0;
}

void MatrixManager::clearRefresh(const string& name) {
  std::lock_guard<std::mutex> guard(pending_lock_);
  // Erasing a name that is not in the set does nothing, so clearing twice does no harm.
  pending_.erase(std::string(name.chars()));
}

// --- Gang ---------------------------------------------------------------------------------------

Gang::Gang()
    : Scheduler(Scheduler::GANG),
      last_cycle_end_time(time(nullptr)),
      creation_time(time(nullptr)),
      matrix_manager(new MatrixManager) {}

Gang::~Gang() {
  // The steps waiting in these two lists are held by references, which are given back here; the
  // steps themselves are not deleted.
  for (UiList<cmStep>* waiting : {&waiting_start_threads, &waiting_resume_threads}) {
    while (cmStep* step = waiting->delete_first()) step->rel_ref("Gang::~Gang");
  }
  clear_start_expr_run_class_list();
  delete matrix_manager;
  // refreshMatrix and addMachine test this pointer for null, so it is cleared along with the
  // deletion.
  matrix_manager = nullptr;
}

// Returns the daemon's scheduler if it is a gang scheduler, otherwise null. The callers above
// treat null as a normal case and fall back to defaults, since sets can be built without a running
// scheduler.
Gang* Gang::current() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || daemon->scheduler == nullptr || daemon->scheduler->kind != Scheduler::GANG) return nullptr;
  return dynamic_cast<Gang*>(daemon->scheduler);
}

// Starts a thread that sends the matrices to a machine, with at most one pending per machine name.
// A request that comes while one is pending is logged and dropped.
void Gang::refreshMatrix(QmMachine* machine) {
  static const char kSignature[] = "void Gang::refreshMatrix(QmMachine*)";
  if (machine == nullptr || matrix_manager == nullptr) return;
  if (!matrix_manager->markRefresh(machine->name())) {
    dprintfx(D_ALWAYS, 0, "A refresh of the gang scheduling matrices of %s is already pending.\n",
             machine->name().chars());
    return;
  }
  // The refresh thread gives the reference back once its transaction is queued.
  machine->get_ref(kSignature);
  // A negative result means that no thread runs which could clean up, so the mark and the
  // reference are undone here. A mark left behind would make later refreshes of this machine look
  // pending for ever, and the extra reference would keep the machine alive.
  if (Thread::start(Thread::default_attrs, &MatrixManager::refreshMatrix, matrix_manager, machine, 0,
                    "MatrixManager::refreshMatrix") < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot start thread to refresh matrix list to startd\n");
    matrix_manager->clearRefresh(machine->name());
    machine->rel_ref(kSignature);
  }
}

void Gang::addMachine(int index, cmMachine& machine) {
  if (matrix_manager != nullptr) matrix_manager->registerMachine(index, machine);
}

// The values are stored as they come, and a subset size below 1 is merely logged. The code that
// cuts the sets asks subset_size() and does not read the field directly.
void Gang::copy_settings(int subset_size, int broadcast, int reorg) {
  node_subset_size = subset_size;
  broadcast_cycle = broadcast;
  reorg_cycle = reorg;
  dprintfx(D_FULLDEBUG, 0, "Gang Matrix Node Subset Size = %d\n", node_subset_size);
  dprintfx(D_FULLDEBUG, 0, "Gang Matrix Broadcast Cycle = %d\n", broadcast_cycle);
  dprintfx(D_FULLDEBUG, 0, "Gang Matrix Reorg Cycle = %d\n", reorg_cycle);
  if (node_subset_size < 1) {
    dprintfx(D_ALWAYS, 0, "Gang Matrix Node Subset Size %d is below 1; the disjoint sets are cut with size 1.\n",
             node_subset_size);
  }
}

// Builds the disjoint sets anew from the machine table. It first sorts the machines by class
// domain into bit vectors, then takes the path lock and deletes the old sets, and finally cuts
// each domain into sets of at most subset_size() machines. Ten machines of one domain with size 4
// give sets of 4, 4 and 2.
void Gang::scheduler_init() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  Scheduler::scheduler_init();
  dprintfx(D_ALWAYS, 0, "Gang: scheduling initialization in scheduler_init()\n");
  while (NumberOfBits < daemon->machine_count) NumberOfBits += 32;

  // One machine bit vector per class domain number, from 0 to the largest domain in use.
  std::vector<std::unique_ptr<BitVector>> set_array;
  for (int d = 0; d < num_domains; ++d) set_array.push_back(std::make_unique<BitVector>(NumberOfBits, 0));
  dprintfx(D_FULLDEBUG, 0, "Gang: scheduler_init(), done with set_array initialization, set_array entries= %d\n",
           num_domains);
  {
    BT_Path::Path path(0, 5);
    BTreeManager<cmMachine, cmMachine>& machines = daemon->serverpath;
    for (void* member = machines.tree_path.locate_first(path); member != nullptr;
         member = machines.tree_path.locate_next(path)) {
      cmMachine* machine = static_cast<cmMachine*>(member);
      TracedMachineLock hold(machine, kInitFn);
      RunClassRec* first = nullptr;
      machine->runclasspath.for_each([&](RunClassRec* record) {
        // for_each has no early end here, so the test keeps the first record and ignores the rest.
        // The first run class alone settles a machine's domain, as in machine_domain.
        if (first == nullptr) first = record;
      });
      // A machine without a usable run class gets no domain and therefore joins no set.
      if (first == nullptr || first->class_rec == nullptr) continue;
      const int domain = first->class_rec->domain_num;
      dprintfx(D_FULLDEBUG, 0, "Gang::scheduler_init: class domain num=%d, class name %s\n", domain,
               first->class_rec->className());
      // Domain numbers index set_array, so negative ones and those from kNoDomain upwards are left
      // out. A number above the expected count just lengthens the array.
      if (domain < 0 || domain >= Scheduler::kNoDomain) continue;
      while (static_cast<int>(set_array.size()) <= domain) set_array.push_back(std::make_unique<BitVector>(NumberOfBits, 0));
      *set_array[static_cast<size_t>(domain)] += machine->index;
    }
  }

  dprintfx(D_ALWAYS, 0, "Gang: Begin to create disjoint sets\n");
  dprintfx(D_LOCKING, 0, "LOCK: Requested lock for disjoint set path in scheduler_init\n");
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  sets.p();
  dprintfx(D_LOCKING, 0, "LOCK: Acquired lock for disjoint set path in scheduler_init\n");
  while (sets.count() > 0) {
    BT_Path::Path path(0, 5);
    Gdisjset* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
    // Waiting for the set's lock lets a thread that is still working in the set finish. New users
    // cannot arrive, as the path lock is held and the set is leaving the path.
    set->lock(kInitFn);
    if (!sets.do_dequeue(set)) {
      _qmexcept_File = "cm/Gang";
      _qmexcept_Line = 8616;
      _qmexcept_Exit = 1;
      qmexcept("Gang::scheduler_init: failed to delete disjset set %d\n", set->set_id);
    }
    dprintfx(D_FULLDEBUG, 0, "Gang::scheduler_init: delete disjset set %d\n", set->set_id);
    // The set is unlocked before it is deleted, since unlock still reads its number and the lock
    // is a part of it.
    set->unlock(kInitFn);
    delete set;
  }
  dprintfx(D_FULLDEBUG, 0, "Gang::scheduler_init:: current disjset set number = %d\n", sets.count());

  const int size = subset_size();
  UiList<cmMachine> group;
  auto make_set = [&](int domain) {
    Gdisjset* set = new Gdisjset(NumberOfBits);
    set->set_domain = domain;
    // The set is filled before it is enqueued, so it enters the path with its final counts. The
    // group list is emptied afterwards for the next set of the same domain.
    set->set_node_add(&group);
    sets.do_enqueue(set, nullptr);
    group.destroy();
  };
  for (size_t d = 0; d < set_array.size(); ++d) {
    const BitVector& members = *set_array[d];
    for (int i = 0; i < NumberOfBits; ++i) {
      // A full group is closed when the walk reaches the next index and not right after the
      // addition. A group completed at the last index is left to the test after the loop, which
      // also takes the remainder, and no set ever mixes two domains.
      if (group.count() >= size) make_set(static_cast<int>(d));
      if (!members.test(i)) continue;
      cmMachine* machine = machine_at(i);
      if (machine == nullptr) continue;
      group.insert_last(machine);
      dprintfx(D_FULLDEBUG, 0, "Gang::scheduler_init: add machine %s to disjset set\n", machine->name().chars());
    }
    if (group.count() > 0) make_set(static_cast<int>(d));
  }
  // Without any machine an empty set is still put in place. do_disjoint_add_node returns at once
  // if the path is empty, so a machine that arrives later would otherwise never get into a set.
  if (sets.count() == 0) {
    Gdisjset* set = new Gdisjset(NumberOfBits);
    set->set_domain = 0;
    sets.do_enqueue(set, nullptr);
  }
  // The count is read while the path lock is held and logged after the release.
  const int count = sets.count();
  sets.v();
  dprintfx(D_ALWAYS, 0, " LOCK: Released lock for disjoint set path in scheduler_init with disjset number = %d\n",
           count);
  dprintfx(D_ALWAYS, 0, "Gang: end of scheduler_init\n");
}

// Marks in group the machines that are tied to the step by running steps, directly or through
// others, and returns how many were newly marked. If the step runs on machines 1 and 2, a second
// step on 2 and 3, and machine 1 is marked beforehand, then 2 and 3 are added and the result is 2.
// No machine or step lock may be held by the caller.
int Gang::create_subset_by_step(cmStep* step, BitVector* group, SimpleVector<cmStep*>* visited) {
  if (step == nullptr || group == nullptr || visited == nullptr) return 0;
  // The hash set answers whether a step was met before, while visited carries the same knowledge
  // to the next call. The starting step is entered here but not in visited; the callers have put
  // it there already.
  std::unordered_set<cmStep*> seen;
  for (int i = 0; i < visited->size(); ++i) seen.insert((*visited)[i]);
  seen.insert(step);
  // The machines still to visit, in the order their steps named them: a work list, so the chain
  // of steps may be as long as the cluster without deepening the stack or nesting locks.
  std::vector<cmMachine*> pending;
  auto copy_machines = [&pending](cmStep* from) {
    for (int i = 0; i < from->run_machine_count; ++i) {
      if (from->run_mach != nullptr && from->run_mach[i] != nullptr) pending.push_back(from->run_mach[i]);
    }
  };
  {
    StepLockGuard read(step, StepLockGuard::READ, kSubsetFn);
    copy_machines(step);
  }
  int count = 0;
  for (size_t next = 0; next < pending.size(); ++next) {
    cmMachine* machine = pending[next];
    // A marked machine is not expanded again, which ends the walk even when steps overlap in
    // circles. It also means that a machine marked by the caller is skipped, so the caller has to
    // follow that machine's steps itself, as both callers do.
    if (group->test(machine->index)) continue;
    *group += machine->index;
    ++count;
    TracedMachineLock hold(machine, kSubsetFn);
    machine->machine_steppath.for_each([&](cmStep* running) {
      // insert tells whether the step is new. Only then are its machines added, so each step is
      // expanded once however many of its machines the walk reaches.
      if (!seen.insert(running).second) return;
      visited->insert(running);
      StepLockGuard read(running, StepLockGuard::READ, kSubsetFn);
      copy_machines(running);
    });
  }
  return count;
}

// Joins groups that are too small until they reach the wanted size. With size 8 and groups of 5, 4
// and 3 it starts from 5, passes over 4 because 3 are missing, and takes 3, giving 8. The 4 is
// left alone and dropped. The result is 1 if at least one joined group was appended, else 0. The
// input lists and vectors are not changed.
int Gang::merge_subset_by_size(int size, SimpleVector<BitVector*>* small, SimpleVector<int>* small_counts,
                               SimpleVector<BitVector*>* out, SimpleVector<int>* out_counts) {
  const int n = small != nullptr ? small->size() : 0;
  dprintfx(D_FULLDEBUG, 0, "%s: Number of bitmaps in: %d.\n", kMergeSizeFn, n);
  if (n == 0 || small_counts == nullptr || out == nullptr || out_counts == nullptr) return 0;
  std::vector<int> order(static_cast<size_t>(n));
  for (int p = 0; p < n; ++p) order[static_cast<size_t>(p)] = p;
  // The sorting moves positions in order and leaves both input lists in place, so vector and count
  // of a group are always reached through the same index.
  auto count_at = [&](int p) { return (*small_counts)[order[static_cast<size_t>(p)]]; };
  for (int i = 1; i < n; ++i) {
    for (int j = i - 1; j >= 0; --j) {
      if (count_at(i) > count_at(j)) std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
    }
  }
  std::vector<bool> taken(static_cast<size_t>(n), false);
  int appended = 0;
  for (int i = 0; i < n; ++i) {
    if (taken[static_cast<size_t>(i)]) continue;
    taken[static_cast<size_t>(i)] = true;
    // The join works on a copy, because the small vectors remain the caller's and are deleted
    // there.
    BitVector joined = *(*small)[order[static_cast<size_t>(i)]];
    int sum = count_at(i);
    auto take = [&](int p) {
      taken[static_cast<size_t>(p)] = true;
      joined.bitORbit((*small)[order[static_cast<size_t>(p)]]);
      sum += count_at(p);
    };
    while (sum < size) {
      int fitting = -1;
      int last = -1;
      for (int p = i + 1; p < n; ++p) {
        if (taken[static_cast<size_t>(p)]) continue;
        last = p;
        // The first untaken group that fits into the missing amount is preferred, since it does
        // not overshoot. last meanwhile remembers the final untaken group for the case that none
        // fits.
        if (fitting < 0 && count_at(p) <= size - sum) fitting = p;
      }
      if (fitting >= 0) {
        take(fitting);
        continue;
      }
      // Nothing fits any more, so one group that is larger than needed finishes the join: 5 with 4
      // left and size 8 gives 9. With no group left the sum stays below the size and the join is
      // not appended.
      if (last >= 0) take(last);
      break;
    }
    if (sum >= size) {
      // The new vector belongs to whoever owns the out list; reorganize_disjoint_sets deletes it
      // with the others.
      out->insert(new BitVector(joined));
      out_counts->insert(sum);
      appended = 1;
    }
  }
  return appended;
}

// Recuts the sets that do not have exactly subset_size() machines. They are taken out of the path,
// their machines are grouped so that those sharing running steps stay together, the sets are
// merged into one, and groups that are large enough are cut off again. The caller holds the path
// lock throughout.
void Gang::reorganize_disjoint_sets() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  const int size = subset_size();

  // Collect every set that is not full, out of the path.
  BitVector collected(NumberOfBits, 0);
  int total = 0;
  std::vector<Gdisjset*> gathered;
  {
    BT_Path::Path path(0, 5);
    Gdisjset* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
    while (set != nullptr) {
      set->lock(kReorgFn);
      // A set of exactly the wanted size stays in the path untouched. Larger ones are gathered as
      // well as smaller ones.
      if (set->set_nodes == size) {
        set->unlock(kReorgFn);
        set = static_cast<Gdisjset*>(sets.tree_path.locate_next(path));
        continue;
      }
      collected.bitORbit(set->set_machines);
      total += set->set_nodes;
      gathered.push_back(set);
      sets.do_dequeue(set);
      set->unlock(kReorgFn);
      // The removal consumed the path: find the place after the removed set again.
      path.clear();
      sets.tree_path.locate_value(path, set, nullptr);
      set = static_cast<Gdisjset*>(sets.tree_path.locate_next(path));
    }
  }
  // With nothing gathered, nothing has been changed, and gathered.front() below would have no
  // element.
  if (gathered.empty()) {
    dprintfx(D_FULLDEBUG, 0, "%s: disjoints sets do not need to be reorganized.\n", kReorgFn);
    return;
  }
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "%s: not_assign_vec: %s\n", kReorgFn, bits_text(&collected).chars());
  }

  // The groups of machines that running steps tie together.
  SimpleVector<BitVector*> small(0, 5), large(0, 5);
  SimpleVector<int> small_counts(0, 5), large_counts(0, 5);
  for (int i = 0; i < daemon->machine_count; ++i) {
    // The bits of a finished group are removed from collected further down, so a machine that
    // already belongs to a group does not start another.
    if (!collected.test(i)) continue;
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    BitVector* group = new BitVector(NumberOfBits, 0);
    *group += i;
    // The seed machine counts as 1, because create_subset_by_step returns only the machines it
    // adds.
    int count = 1;
    SimpleVector<cmStep*> visited(0, 5);
    std::vector<cmStep*> running;
    {
      TracedMachineLock hold(machine, kReorgFn);
      dprintfx(D_FULLDEBUG, 0, "%s: Looking at machine %s, running steps = %d.\n", kReorgFn, machine->name().chars(),
               machine->machine_steppath.count());
      // The steps are copied out under the machine's lock and followed after its release, since
      // create_subset_by_step locks machines itself and would otherwise hold two at once.
      machine->machine_steppath.for_each([&](cmStep* step) { running.push_back(step); });
    }
    for (cmStep* step : running) {
      // A step reached through an earlier one has had its machines marked already.
      if (visited.find(step)) continue;
      visited.insert(step);
      count += create_subset_by_step(step, group, &visited);
    }
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
      dprintfx(D_FULLDEBUG, 0, "%s: After create_subset_by_step tmp_set_vec = %s\n", kReorgFn, bits_text(group).chars());
    }
    for (int b = 0; b < group->size(); ++b) {
      if (group->test(b)) collected -= b;
    }
    if (count < size) {
      small.insert(group);
      small_counts.insert(count);
    } else {
      large.insert(group);
      large_counts.insert(count);
    }
  }
  // Small groups that reach the size together are appended to the large ones. The rest are never
  // cut off, so their machines stay in the merged set.
  merge_subset_by_size(size, &small, &small_counts, &large, &large_counts);

  // The first gathered set takes in the others and lives on. It keeps its lock from here until it
  // is back in the path.
  Gdisjset* merged = gathered.front();
  merged->lock(kReorgFn);
  for (size_t s = 1; s < gathered.size(); ++s) {
    Gdisjset* other = gathered[s];
    other->lock(kReorgFn);
    merged->set_merge(other);
    other->unlock(kReorgFn);
    delete other;
  }
  for (int g = 0; g < large.size(); ++g) {
    const int count = large_counts[g];
    // A group is cut off only if at least size machines remain in the merged set. With size 8, 20
    // machines and groups of 9 and 8, the first is cut off and leaves 11; the second would leave 3
    // and therefore stays.
    if (total - count < size) continue;
    total -= count;
    Gdisjset* split = merged->set_bisect(large[g]);
    sets.do_enqueue(split, nullptr);
    // set_bisect returned the set locked, and it is released after it has entered the path.
    split->unlock(kReorgFn);
  }
  sets.do_enqueue(merged, nullptr);
  merged->unlock(kReorgFn);
  for (int g = 0; g < small.size(); ++g) delete small[g];
  for (int g = 0; g < large.size(); ++g) delete large[g];
}

namespace {
// Counts the holds of the present thread, so nested holds work and held() says nothing about other
// threads. No lock is taken by it; it merely records that the thread is inside such a scope.
thread_local int disjset_path_holds = 0;
}  // namespace

DisjsetPathHold::DisjsetPathHold() { ++disjset_path_holds; }
DisjsetPathHold::~DisjsetPathHold() { --disjset_path_holds; }
bool DisjsetPathHold::held() { return disjset_path_holds > 0; }

// Melts the whole path into one set. The first set taken out survives and stays locked while the
// others are added to it and deleted. The caller holds the path lock and must have released its
// own set locks, because the sets are locked again here. Pointers to sets kept from before the
// call may be dangling afterwards.
void Gang::merge_all_disjoint_sets() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  Gdisjset* survivor = nullptr;
  while (sets.count() > 0) {
    BT_Path::Path path(0, 5);
    Gdisjset* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
    set->lock(kMergeAllFn);
    if (!sets.do_dequeue(set)) {
      dprintfx(D_ALWAYS, 0, "%s: can't dequeue disjoint set %d\n", kMergeAllFn, set->set_id);
      set->unlock(kMergeAllFn);
      // A set that cannot be dequeued would be found first again without end, so the merging stops
      // there. What has been merged so far still goes back into the path below.
      break;
    }
    if (survivor == nullptr) {
      survivor = set;
      continue;
    }
    survivor->set_merge(set);
    set->unlock(kMergeAllFn);
    delete set;
  }
  if (survivor == nullptr) return;
  sets.do_enqueue(survivor, nullptr);
  survivor->set_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for disjoint set %d.\n", kMergeAllFn, survivor->set_id);
}

// Finds the set that holds the first machine the step runs on. The result is inverted: false means
// that a set was inserted into the list, true that none was found or that the step has no machine.
bool Gang::InitGangDisjSet(cmStep* step, VectorArray<Gdisjset*>& list) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || step == nullptr || step->run_mach == nullptr || step->run_machine_count < 1 ||
      step->run_mach[0] == nullptr) {
    return true;
  }
  const int index = step->run_mach[0]->index;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  BT_Path::Path path(0, 5);
  for (void* member = sets.tree_path.locate_first(path); member != nullptr; member = sets.tree_path.locate_next(path)) {
    Gdisjset* set = static_cast<Gdisjset*>(member);
    // Testing a single machine is enough where the machines of a running step share one set, which
    // the grouping in reorganize_disjoint_sets and do_disjoint_add_node works towards.
    if (!set->set_machines->test(index)) continue;
    list.insert(set);
    return false;
  }
  return true;
}

// --- Membership ---------------------------------------------------------------------------------

namespace {

// The class domain of the machine's first run-class record; kNoDomain without one.
int machine_domain(cmMachine* machine) {
  // The same rule as in scheduler_init: the first run class decides. The caller holds the
  // machine's lock, as the record list belongs to the machine.
  RunClassRec* first = nullptr;
  machine->runclasspath.for_each([&](RunClassRec* record) {
    if (first == nullptr) first = record;
  });
  if (first == nullptr || first->class_rec == nullptr) return Scheduler::kNoDomain;
  return first->class_rec->domain_num;
}

// Copies the sets into a vector so that callers can dequeue while they go through them; a removal
// would make a running tree walk lose its place. The pointers stay good as long as the path lock
// is held and no set is deleted.
std::vector<Gdisjset*> path_sets(BTreeManager<Gdisjset, Gdisjset>& sets) {
  std::vector<Gdisjset*> found;
  BT_Path::Path path(0, 5);
  for (void* s = sets.tree_path.locate_first(path); s != nullptr; s = sets.tree_path.locate_next(path)) {
    found.push_back(static_cast<Gdisjset*>(s));
  }
  return found;
}

// Locks the set and takes it out of the path; a set not found there is logged and used all the same.
void take_out(BTreeManager<Gdisjset, Gdisjset>& sets, Gdisjset* set, const char* caller) {
  set->lock(caller);
  if (!sets.do_dequeue(set)) dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set set %d\n", caller, set->set_id);
}

}  // namespace

// Resets the counts of all sets in the path. The sets are taken out first and put back in a second
// loop: the first loop ends when the path is empty, and a set put back right away would be found
// again for ever. The set locks are held together in between.
void Gang::init_disjsets() {
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  dprintfx(D_FULLDEBUG, 0, "Gang:: number of disjset set = %d\n", sets.count());
  std::vector<Gdisjset*> held;
  while (sets.count() > 0) {
    BT_Path::Path path(0, 5);
    Gdisjset* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
    set->lock(kInitSetsFn);
    if (!sets.do_dequeue(set)) {
      // A set that cannot leave the path would be found first again for ever.
      dprintfx(D_ALWAYS, 0, "%s: can't dequeue disjoint set set %d\n", kInitSetsFn, set->set_id);
      set->unlock(kInitSetsFn);
      break;
    }
    held.push_back(set);
  }
  for (Gdisjset* set : held) {
    // The reset changes fields by which sets can be ordered, so it happens while the set is
    // outside the path.
    set->set_reset_data();
    sets.do_enqueue(set, nullptr);
    set->unlock(kInitSetsFn);
  }
}

// Puts a machine into a suitable set. A lone set takes it regardless of domain, an idle machine
// goes to the first set of its domain, and a machine with running steps goes where the other
// machines of those steps are, for which sets may be merged. The caller holds the path lock and
// the machine's lock; the latter is dropped for a while when steps are followed.
void Gang::do_disjoint_add_node(cmMachine* machine) {
  cm* daemon = cm::thecm;
  if (daemon == nullptr || machine == nullptr) return;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  if (sets.count() == 0) return;
  const int domain = machine_domain(machine);
  auto first_of_domain = [&]() -> Gdisjset* {
    for (Gdisjset* set : path_sets(sets)) {
      if (set->set_domain == domain) return set;
    }
    return nullptr;
  };

  Gdisjset* target = nullptr;
  if (sets.count() == 1) {
    target = path_sets(sets).front();
  } else if (machine->machine_steppath.count() == 0) {
    // This can give null if no set has the domain. The machine then takes the path below with no
    // steps to follow and ends up in the first set of all unless it is already in one.
    target = first_of_domain();
  }
  if (target != nullptr) {
    take_out(sets, target, kAddNodeFn);
  } else {
    while (NumberOfBits <= daemon->machine_count) NumberOfBits += 32;
    BitVector group(NumberOfBits, 0);
    group += machine->index;
    SimpleVector<cmStep*> visited(0, 5);
    // The machine's steps, each held by a reference, are followed without the machine's lock, so
    // the machines they reach can be locked one at a time.
    std::vector<cmStep*> steps;
    machine->machine_steppath.for_each([&](cmStep* step) {
      // The machine's lock is about to be released, and a step that ends in the meantime would
      // vanish without this reference. It is given back once the walk is over and the lock is held
      // again.
      step->get_ref(kAddNodeFn);
      steps.push_back(step);
    });
    unlock_machine(machine, kAddNodeFn);
    for (cmStep* step : steps) {
      if (visited.find(step)) continue;
      {
        StepLockGuard write(step, StepLockGuard::WRITE, kAddNodeFn);
        // The step is entered in visited before the walk starts, as create_subset_by_step leaves
        // its starting step out.
        visited.insert(step);
      }
      create_subset_by_step(step, &group, &visited);
    }
    lock_machine(machine, kAddNodeFn);
    for (cmStep* step : steps) step->rel_ref(kAddNodeFn);

    const std::vector<Gdisjset*> in_path = path_sets(sets);
    std::vector<Gdisjset*> collected;
    for (int i = 0; i < daemon->machine_count && i < group.size(); ++i) {
      if (!group.test(i)) continue;
      // Finds the sets that hold machines of the group, each once and in the order of the first
      // machine that led to it. The steps tie these sets together, so they have to become one.
      for (Gdisjset* set : in_path) {
        if (!set->set_machines->test(i)) continue;
        if (std::find(collected.begin(), collected.end(), set) == collected.end()) collected.push_back(set);
      }
    }
    if (collected.empty()) {
      target = first_of_domain();
      // The path was not empty at the start, so there is a first set to fall back on.
      if (target == nullptr) target = in_path.front();
      take_out(sets, target, kAddNodeFn);
    } else {
      // The first of the sets survives. The others are taken out of the path, merged into it and
      // deleted, so that the machines the steps share lie in a single set.
      target = collected.front();
      take_out(sets, target, kAddNodeFn);
      for (size_t c = 1; c < collected.size(); ++c) {
        Gdisjset* other = collected[c];
        take_out(sets, other, kAddNodeFn);
        target->set_merge(other);
        other->unlock(kAddNodeFn);
        delete other;
      }
    }
  }
  // With apply set, the MPL counts are spread at once. The target is outside the path here, and it
  // goes back only after its counts are final.
  target->set_node_add(machine, 1);
  sets.do_enqueue(target, nullptr);
  target->unlock(kAddNodeFn);
}

int Gang::check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                              int mpl) {
  int first = mpl;
  int last = mpl;
  if (mpl == 2) {
    first = 0;
    last = machine->max_mpl_cnt - 1;
  }
  // This is the result if the range is empty; otherwise it ends up as that of the last level
  // tried. A positive result returns at once, so the lowest level that can serve the step decides.
  int result = 0;
  const char* name = machine->name().chars();
  const char* id = step->id().chars();
  for (int level = first; level <= last; ++level) {
    result = Scheduler::check_adapter_usage(step, machine, node, when, level);
    if (result > 0) {
      dprintfx(D_NEGOTIATE, 0, " adapter on machine %s can service step %s for mpl %d \n", name, id, level);
      dprintfx(D_NEGOTIATE, 0, "check_adapter_usage PASSES \n");
      return result;
    }
    dprintfx(D_NEGOTIATE, 0, "adapter on machine %s cannot service step %s for mpl %d \n", name, id, level);
    dprintfx(D_NEGOTIATE, 0, "check_adapter_usage FAILS \n");
  }
  return result;
}

// --- Time-slice search --------------------------------------------------------------------------

namespace {

std::vector<Node*> step_nodes(cmStep* step) {
  std::vector<Node*> nodes;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) nodes.push_back(node);
  return nodes;
}

// Position p of the examination order: the node ordering under a task geometry, else p.
int node_at(cmStep* step, int p, int n) {
  // With a node order of 2, 0, 1, position 0 examines node requirement 2 first. An entry outside 0
  // to n - 1, or a missing one, falls back to the position itself, so the result can always index
  // the node list.
  if (step->task_geometry.length() > 0 && p < step->node_order().size()) {
    const int f = step->node_order()[p];
    if (f >= 0 && f < n) return f;
  }
  return p;
}

// The work vectors of one search: the slice vectors (f, m) at f * range + (m - beg), their
// available counts, and the freeing of every vector when the search ends.
struct SliceVectors {
  // Starts with null vectors and zero counts, so the destructor may run even if the search has not
  // filled them all. An end at or below beg gives a range of 0 and no entries.
  SliceVectors(int nodes, int beg, int end) : beg(beg), range(end > beg ? end - beg : 0), vectors(0, 5), counts(0, 5) {
    for (int i = 0; i < nodes * range; ++i) {
      vectors.insert(nullptr);
      counts.insert(0);
    }
  }
  ~SliceVectors() {
    for (int i = 0; i < counts.size(); ++i) delete vectors[i];
    vectors.clear();
  }
  // The structure owns the vectors, and a copy would delete them a second time.
  SliceVectors(const SliceVectors&) = delete;
  SliceVectors& operator=(const SliceVectors&) = delete;
  // Turns a pair into a position: with beg 1 and end 4 the range is 3, and node 2 at slice 3 lies
  // at 2 * 3 + (3 - 1) = 8. The slice has to lie within beg and end.
  int at(int f, int m) const { return f * range + (m - beg); }
  BitVector* vector(int f, int m) { return vectors[at(f, m)]; }
  int& count(int f, int m) { return counts[at(f, m)]; }

  int beg;
  int range;
  VectorArray<BitVector*> vectors;
  SimpleVector<int> counts;
};

void empty_work_lists(Accumulator* work_acc, int n) {
  // The allocations are owned by the lists and freed one by one. The CPU numbers belong to them
  // and are emptied along with them.
  for (int f = 0; f < n && f < work_acc->max_nodes; ++f) {
    while (Machine_Allocation* allocation = work_acc->run_list[f].delete_first()) delete allocation;
    work_acc->run_list_cpu[f].resize(0);
  }
}

template <class Fn>
void for_each_server(Fn fn) {
  // Visits the daemon's machines in tree order until the function returns false. The daemon must
  // exist. No machine lock is taken here; the functions passed in take their own.
  BTreeManager<cmMachine, cmMachine>& servers = cm::thecm->serverpath;
  BT_Path::Path path(0, 5);
  for (void* member = servers.tree_path.locate_first(path); member != nullptr; member = servers.tree_path.locate_next(path)) {
    if (!fn(static_cast<cmMachine*>(member))) return;
  }
}

}  // namespace

// Looks for a slice from beg_mpl up to but excluding end_mpl at which enough nodes are free for
// each node requirement. The candidates come from acc, limited to select_vector, and the placement
// goes into work_acc. The result is 0 with the slice in mpl_id, or -1 with the slice that came
// closest, which stays -1 if there was none.
int Gang::schedule_gang_slot(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                             Accumulator* work_acc) {
  cm* daemon = cm::thecm;
  QmCluster* cluster = QmConfig::this_cluster;
  const std::vector<Node*> nodes = step_nodes(step);
  const int n = static_cast<int>(nodes.size());
  const char* id = step->id().chars();
  const bool full = dprintf_flag_is_set(D_FULLDEBUG, 0);
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot:  beg_mpl = %d, end_mpl = %d\n", beg_mpl, end_mpl);
  while (NumberOfBits <= daemon->machine_count) NumberOfBits += 32;

  SliceVectors slices(n, beg_mpl, end_mpl);
  int min_sum = 0;
  int max_sum = 0;
  for (int f = 0; f < n; ++f) {
    Node* node = nodes[static_cast<size_t>(f)];
    // min_sum is the number of nodes the step needs to start, max_sum the number that ends the
    // search early.
    min_sum += node->min_instances;
    max_sum += node->max_instances;
    BitVector reduction(NumberOfBits, 0);
    if (f < acc->max_nodes) {
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = acc->run_list[f].next(cursor); a != nullptr; a = acc->run_list[f].next(cursor)) {
        if (a->machine == nullptr) continue;
        const int index = a->machine->index;
        // A machine is a candidate only if acc names it for this requirement and it belongs to the
        // set being searched. The range test comes first because the vectors may differ in length.
        if (index >= 0 && index < select_vector->size() && select_vector->test(index)) reduction += index;
      }
    }
    if (full) {
      dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot reduction vector for each node requirement %s\n",
               bits_text(&reduction).chars());
    }
    for (int m = beg_mpl; m < end_mpl; ++m) {
      slices.count(f, m) = 0;
      // Each slice gets its own copy, because a machine ruled out at one slice can still be free
      // at another.
      slices.vectors[slices.at(f, m)] = new BitVector(reduction);
    }
    if (full && end_mpl > beg_mpl) {
      dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot mpl reduction vector for each node requirement %s\n",
               bits_text(slices.vector(f, end_mpl - 1)).chars());
    }
  }
  if (full) dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot select_vector %s\n", bits_text(select_vector).chars());
  if (cluster != nullptr) cluster->initResolveResources();
  dprintfx(D_FULLDEBUG, 4, "CONS %s: called initResolveResources on cluster for step %s\n", kSlotFn, id);
  work_acc->master = 0;
  work_acc->mpl_id = -1;
  int chosen_total = 0;
  int best_sat = -1;
  int best_partial_total = 0;
  int best_partial = -1;
  // Machines are asked for their own resources only while floating is 0, that is, when the
  // cluster-wide resources are satisfied. Without a cluster, resolved stays 0, which the test
  // below does not count as a refusal.
  int floating = -1;
  int resolved = 0;
  const bool rqv = cluster != nullptr && cluster->rqv_enabled();
  const int per_machine = daemon->max_steps_running_per_machine;
  const bool alone_step = step->sharing == Step::SLICE_NOT_SHARED;
  const bool adapters = step->adapterReqs().count() > 0;

  bool ended = false;
  for (int m = beg_mpl; m < end_mpl && !ended; ++m) {
    BitVector visited(NumberOfBits, 0);
    // Cluster-wide resources do not depend on the machine, so they are asked once per slice: on
    // the first machine that reaches the test, for each requirement tried there. Later machines
    // reuse floating.
    bool cluster_due = true;
    for_each_server([&](cmMachine* machine) {
      TracedMachineLock hold(machine, kSlotFn);
      const int index = machine->index;
      // Marks the machines seen at this slice, whether suitable or not. The bits are needed to cut
      // off the unseen ones when a requirement is full.
      visited += index;
      if (index < 0 || index >= select_vector->size() || !select_vector->test(index)) return true;
      const char* name = machine->name().chars();
      dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: checking availability for machine %s with index = %d, max_mpl = %d\n",
               name, index, machine->max_mpl_cnt);
      machine->initResolveResources();
      dprintfx(D_FULLDEBUG, 4, "CONS %s: called initResolveResources on machine %s for step %s\n", kSlotFn, name, id);
      bool resources_checked = false;
      for (int p = 0; p < n; ++p) {
        const int f = node_at(step, p, n);
        Node* node = nodes[static_cast<size_t>(f)];
        dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: checking availability for machine %s with index = %d at mpl = %d\n",
                 name, index, m);
        BitVector* possible = slices.vector(f, m);
        if (!possible->test(index)) continue;
        // The machine has no such slice, so it cannot be used here, though it stays a candidate at
        // lower slices.
        if (m >= machine->max_mpl_cnt) {
          *possible -= index;
          continue;
        }
        // Starts at the largest int, so a step without adapter requirements passes the test below,
        // which refuses a result of 0.
        int adapter_result = 2147483647;
        if (adapters) {
          adapter_result = check_adapter_usage(step, machine, node, QmAdapter::NOW, m);
          dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: return code from check_adapter_usage %d\n", adapter_result);
        }
        if (cluster != nullptr) {
          const char* state = step->stateName();
          if (cluster_due) {
            cluster->initializeResourceReqState(node, 0);
            dprintfx(D_FULLDEBUG, 0, "CONS %s: called initializeResourceReqState for step %s (STATE: %s) mpl: %d.\n",
                     kSlotFn, id, state, m);
            resolved = cluster->resolveResources(node, QmCluster::NOW, nullptr, m, 0);
            dprintfx(D_FULLDEBUG, 4,
                     "CONS %s: called resolveResources NOW on the cluster for step %s (STATE: %s) mpl: %d.  "
                     "allResolved=%d.\n",
                     kSlotFn, id, state, m, resolved);
            floating = cluster->floatingResourceReqSatisfied(node);
            dprintfx(D_FULLDEBUG, 4,
                     "CONS %s: called floatingResourceReqSatisfied on the cluster for step %s (STATE: %s) mpl: %d.  "
                     "allFloatingResSatisfied=%d.\n",
                     kSlotFn, id, state, m, floating);
            if (floating != 0) {
              // The trial reserved cluster resources that cannot all be met, so it is undone here;
              // the machines are then not asked.
              cluster->undoResolveResources(node, nullptr, 0, 0);
              dprintfx(D_FULLDEBUG, 4, "CONS %s: called undoResolveResources on cluster for step %s (STATE: %s) mpl: %d.\n",
                       kSlotFn, id, state, m);
            }
          }
          if (floating == 0) {
            // A requirement an earlier machine satisfied would stay satisfied here, whatever this
            // machine holds: this machine's resources are asked afresh.
            cluster->undoResolveResources(node, machine, m, 0);
            resolved = cluster->resolveResources(node, QmCluster::NOW, machine, m, 0);
            dprintfx(D_FULLDEBUG, 4,
                     "CONS %s: called resolveResources NOW on machine %s for step %s (STATE: %s) mpl: %d.  "
                     "allResolved=%d.\n",
                     kSlotFn, name, id, state, m, resolved);
            if (resolved < 0) {
              // A negative answer is checked once more against the requirements of the machine
              // itself before the machine is given up. If it is still negative, what was resolved
              // on this machine is undone.
              resolved = cluster->machineResourceReqSatisfied(node, m, 0);
              dprintfx(D_FULLDEBUG, 4, "CONS %s: called machineResourceReqSatisfied on machine %s, mpl: %d.  allResolved=%d.\n",
                       kSlotFn, name, m, resolved);
              if (resolved < 0) {
                cluster->undoResolveResources(node, machine, m, 0);
                dprintfx(D_FULLDEBUG, 4,
                         "CONS %s: called undoResolveResources on machine %s for step %s (STATE: %s) mpl: %d.\n", kSlotFn,
                         name, id, state, m);
              }
            }
          }
          resources_checked = true;
        }
        const int cpus = machine->cpus();
        int occupied = 0;
        int alone = 0;
        for (int c = 0; c < cpus; ++c) {
          cmStep* occupant = machine->queryGangMatrixSlot(c, m);
          if (occupant == nullptr) continue;
          ++occupied;
          // A single occupant that does not share its slice blocks the machine at this slice for
          // anyone else, however many CPUs are free.
          if (occupant->sharing == Step::SLICE_NOT_SHARED) alone = 1;
        }
        dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: cpu used slot = %d at mpl = %d alone = %d\n", occupied, m, alone);
        bool refused = false;
        // When this check is enabled, the number of steps already running on the machine at this
        // slice is compared with the configured limit. A limit of 3 refuses a machine where 3 are
        // running.
        if (rqv) {
          const int running = m < machine->running_steps_mpl.size() ? machine->running_steps_mpl[m] : 0;
          if (running >= per_machine) {
            dprintfx(D_NEGOTIATE, 0,
                     "RQV(schedule_gang_slot): Machine %s has %d steps running at mpl %d. Scheduling a new step %s "
                     "would exceed the number of allowed steps %d.\n",
                     name, running, m, id, per_machine);
            refused = true;
          }
        }
        const int free = cpus - occupied;
        // The machine needs enough free CPUs for the tasks of one node: with 8 CPUs and 3
        // occupied, 5 are free and a node with 6 tasks is refused. A step that does not share its
        // slice needs it entirely empty, so one occupied CPU is enough to refuse it.
        if (free < node->initiatorCount(0) || (free < cpus && alone_step) || alone == 1 || resolved < 0 ||
            adapter_result == 0 || refused) {
          *possible -= index;
          dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: not available mpl=%d on this machine index %d\n", m, index);
          continue;
        }
        dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: available mpl=%d on this machine index %d\n", m, index);
        int& available = slices.count(f, m);
        available += 1;
        // Once the requirement has its maximum, the machines not yet visited are struck out for it
        // at this slice. They remain available to the other requirements, and the bits that are
        // left are exactly the chosen machines.
        if (available == node->max_instances) {
          for (int b = 0; b < visited.size(); ++b) {
            if (!visited.test(b)) *possible -= b;
          }
        }
        // A machine taken for one requirement is removed from those that follow in the examination
        // order, so it serves at most one requirement of the step per slice.
        for (int q = p + 1; q < n; ++q) *slices.vector(node_at(step, q, n), m) -= index;
      }
      // Reset only after all requirements were tried on this machine, so that the cluster-wide
      // question is put for each of them.
      if (resources_checked) cluster_due = false;
      return true;
    });

    int total = 0;
    int sat = 0;
    for (int f = 0; f < n; ++f) {
      Node* node = nodes[static_cast<size_t>(f)];
      const int available = slices.count(f, m);
      if (available >= node->min_instances) ++sat;
      // Nodes beyond the maximum are not counted, so a surplus at one requirement cannot hide a
      // shortage at another in the total.
      total += std::min(available, node->max_instances);
    }
    // The best possible result ends the search. For a minimum of 2 and a maximum of 4, a slice
    // with 3 nodes is kept and the search goes on; a later slice with 4 replaces it and ends the
    // loop.
    if (total >= max_sum && sat == n) {
      work_acc->mpl_id = m;
      chosen_total = total;
      ended = true;
    } else if (total >= min_sum && sat == n) {
      // A strict comparison, so among slices with equal totals the lowest one is kept.
      if (total > chosen_total) {
        work_acc->mpl_id = m;
        chosen_total = total;
      }
    } else if (sat > best_sat || (sat == best_sat && total > best_partial_total)) {
      best_partial = m;
      best_sat = sat;
      best_partial_total = total;
    }
  }

  int rc = 0;
  if (work_acc->mpl_id != -1) {
    dprintfx(D_NEGOTIATE, 0, "Gang: Step %s can start at mpl = %d with number of nodes = %d \n", id, work_acc->mpl_id,
             chosen_total);
  } else {
    rc = -1;
    work_acc->mpl_id = best_partial;
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot: Step %s can not find a mpl to run, best possible mpl is %d\n", id,
             work_acc->mpl_id);
  }
  empty_work_lists(work_acc, n);
  const int r = work_acc->mpl_id;
  // The list is also built for a slice that came closest but is not enough, so the caller sees the
  // partial placement. Without any slice the lists stay empty.
  if (r >= 0 && r >= beg_mpl && r < end_mpl) {
    // Counts the requirements that are still to be filled, so the walk over the machines can stop
    // when none is left.
    int remaining = n;
    for_each_server([&](cmMachine* machine) {
      if (remaining <= 0) return false;
      TracedMachineLock hold(machine, kSlotFn);
      for (int f = 0; f < n && f < work_acc->max_nodes; ++f) {
        BitVector* possible = slices.vector(f, r);
        const int index = machine->index;
        if (index < 0 || index >= possible->size() || !possible->test(index)) continue;
        work_acc->run_list[f].insert_last(gang_allocation(machine, 1));
        dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot machine %s for node req %d\n", machine->name().chars(), f);
        // Records the lowest free CPUs of the machine, one per task. The numbers for a requirement
        // form one flat list in the order of its machines: with 2 tasks on each of two machines,
        // the first two entries belong to the first.
        int tasks = nodes[static_cast<size_t>(f)]->initiatorCount(0);
        for (int c = 0; c < machine->cpus() && tasks > 0; ++c) {
          if (machine->queryGangMatrixSlot(c, r) != nullptr) continue;
          work_acc->run_list_cpu[f].insert(c);
          dprintfx(D_FULLDEBUG, 0, "Gang::after insert into work_acc->run_list.cpu[%d], size = %d, entry is %d\n", f,
                   work_acc->run_list_cpu[f].size(), c);
          --tasks;
        }
        if (work_acc->run_list[f].count() >= slices.count(f, r)) {
          --remaining;
          break;
        }
      }
      return true;
    });
  }
  dprintfx(D_FULLDEBUG, 0,
           "Gang::schedule_gang_slot: rc=%d, work_acc->mpl_id=%d, work_acc->run_list->size=%d, work_acc->num_slots=%d\n",
           rc, work_acc->mpl_id, work_acc->max_nodes > 0 ? work_acc->run_list[0].count() : 0,
           work_acc->max_nodes > 0 ? work_acc->num_slots[0] : 0);
  dprintfx(D_FULLDEBUG, 0, "Gang::schedule_gang_slot: rc=%d, acc->mpl_id=%d, acc->run_list->size=%d, acc->num_slots=%d\n",
           rc, acc->mpl_id, acc->max_nodes > 0 ? acc->run_list[0].count() : 0, acc->max_nodes > 0 ? acc->num_slots[0] : 0);
  return rc;
}

// --- Time-slice search by blocking and packing --------------------------------------------------

namespace {

// What the machine test of the two task searches found on a machine at a slice.
struct MachineTest {
  bool examined = false;  // false: the machine is passed over
  // Both limits start at the largest int. Whatever is not asked, because the step needs no adapter
  // or there is no cluster, then never becomes the minimum in the callers' calculation.
  int adapter = 2147483647;
  int satisfied = 2147483647;
  int occupied = 0;
  int alone = 0;
  // 1 lets the machine pass and 0 refuses it; it changes to 0 only when the limit of running steps
  // is reached.
  int rqv = 1;
};

// The machine test shared by the blocking and packing searches; the caller holds the machine's
// lock. packing selects the packing search's texts.
MachineTest test_machine(Gang* gang, cmStep* step, Node* f0, cmMachine* machine, BitVector* select_vector,
                         BitVector* possible, int m, bool packing) {
  MachineTest t;
  const char* fn = packing ? kPackingFn : kBlockingFn;
  const char* name = machine->name().chars();
  const char* id = step->id().chars();
  const int index = machine->index;
  // The early returns leave examined at false, and the callers then skip the machine without
  // striking it out a second time.
  if (index < 0 || index >= select_vector->size() || !select_vector->test(index)) return t;
  if (packing) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: checking availability for machine %s with index = %d, max_mpl = %d, at mpl = %d\n",
             name, index, machine->max_mpl_cnt, m);
  } else {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_blocking: checking availability for machine %s with index = %d at mpl = %d, max_mpl = %d\n",
             name, index, m, machine->max_mpl_cnt);
  }
  if (index >= possible->size() || !possible->test(index)) return t;
  if (m >= machine->max_mpl_cnt) {
    *possible -= index;
    return t;
  }
  if (step->adapterReqs().count() > 0) {
    t.adapter = gang->check_adapter_usage(step, machine, f0, QmAdapter::NOW, m);
    dprintfx(D_NEGOTIATE, 0,
             packing ? "Gang::schedule_gang_slot_packing: return code from check_adapter_usage %d\n"
                     : "Gang::schedule_gang_slot_blocking: return code from check_adapter_usage is %d\n",
             t.adapter);
  }
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr) {
    // The request state of the node is set up anew for each machine, so that the answer for one
    // does not carry over to the next.
    cluster->initializeResourceReqState(f0, 0);
    dprintfx(D_FULLDEBUG, 4, "CONS %s: called initializeResourceReqState on node for step %s\n", fn, id);
    machine->initResolveResources();
    dprintfx(D_FULLDEBUG, 4,
             packing ? "CONS %s: called initResolveResources on machine %s for step %s\n"
                     : "CONS %s: called initializeResources on machine %s for step %s\n",
             fn, name, id);
    // The cluster is asked first, without a machine. If it can serve no task at all, asking the
    // machine is pointless and satisfied stays at that value, which leaves the callers nothing to
    // place.
    t.satisfied = cluster->resolveHowManyResources(f0, QmCluster::NOW, nullptr, 0, 0);
    dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveHowManyResources NOW on cluster for step %s.  numSatisfied = %d\n",
             fn, id, t.satisfied);
    if (t.satisfied > 0) {
      t.satisfied = cluster->resolveHowManyResources(f0, QmCluster::NOW, machine, m, 0);
      if (packing) {
        dprintfx(D_FULLDEBUG, 4, "CONS %s: called resolveHowManyResources NOW on machine %s for step %s.  numSatisfied = %d\n",
                 fn, name, id, t.satisfied);
      } else {
        dprintfx(D_FULLDEBUG, 4,
                 "CONS %s: called resolveHowManyResources NOW on machine %s for step %s, mpl=%d.  numSatisfied = %d\n", fn,
                 name, id, m, t.satisfied);
      }
    }
  }
  for (int c = 0; c < machine->cpus(); ++c) {
    cmStep* occupant = machine->queryGangMatrixSlot(c, m);
    if (occupant == nullptr) continue;
    ++t.occupied;
    if (occupant->sharing == Step::SLICE_NOT_SHARED) t.alone = 1;
  }
  dprintfx(D_NEGOTIATE, 0,
           packing ? "Gang::schedule_gang_slot_packing: cpu used slot = %d at mpl = %d alone = %d\n"
                   : "Gang::schedule_gang_slot_blocking: cpu used slot = %d at mpl = %d alone = %d\n",
           t.occupied, m, t.alone);
  if (cluster != nullptr && cluster->rqv_enabled()) {
    const int limit = cm::thecm->max_steps_running_per_machine;
    const int running = m < machine->running_steps_mpl.size() ? machine->running_steps_mpl[m] : 0;
    if (running >= limit) {
      dprintfx(D_NEGOTIATE, 0,
               packing ? "RQV(schedule_gang_slot_packing): Machine %s has %d steps running at mpl %d. Scheduling a new "
                         "step %s would exceed the number of allowed steps %d.\n"
                       : "RQV(schedule_gang_slot_blocking): Machine %s has %d steps running at mpl %d. Scheduling a new "
                         "step %s would exceed the number of allowed steps %d.\n",
               name, running, m, id, limit);
      t.rqv = 0;
    }
  }
  t.examined = true;
  return t;
}

// The per-slice copies of the first requirement's reduction vector, at m - beg.
struct TaskSliceVectors {
  // The task searches deal with the first node requirement only, so the candidates come from
  // run_list[0]. Each slice in the range gets its own copy, as in SliceVectors.
  TaskSliceVectors(Accumulator* acc, BitVector* select_vector, int bits, int beg, int end) : beg(beg), vectors(0, 5) {
    BitVector reduction(bits, 0);
    if (acc->max_nodes > 0) {
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = acc->run_list[0].next(cursor); a != nullptr; a = acc->run_list[0].next(cursor)) {
        if (a->machine == nullptr) continue;
        const int index = a->machine->index;
        if (index >= 0 && index < select_vector->size() && select_vector->test(index)) reduction += index;
      }
    }
    for (int m = beg; m < end; ++m) {
      vectors.insert(new BitVector(reduction));
      ++count;
    }
  }
  ~TaskSliceVectors() {
    for (int i = 0; i < count; ++i) delete vectors[i];
    vectors.clear();
  }
  TaskSliceVectors(const TaskSliceVectors&) = delete;
  TaskSliceVectors& operator=(const TaskSliceVectors&) = delete;
  BitVector* at(int m) { return vectors[m - beg]; }

  int beg;
  int count = 0;
  VectorArray<BitVector*> vectors;
};

void start_slice(Accumulator* work_acc, Node* f0) {
  // The number of tasks to place, counted down by the searches until it reaches 0. What an earlier
  // slice had placed is freed first, because tasks cannot be spread over two slices.
  work_acc->worker = f0->min_instances;
  while (Machine_Allocation* allocation = work_acc->run_list[0].delete_first()) delete allocation;
  work_acc->mpl_id = -1;
  work_acc->setTaskCount(0);
}

// The CPUs of a placement: each allocation's num_tasks lowest free CPUs at the slice.
void fill_task_cpus(Accumulator* work_acc, int slice, const char* line) {
  // The list is rebuilt from nothing after a successful search. The CPUs are appended machine by
  // machine in the order of the allocations, so num_tasks tells where one machine's part ends.
  work_acc->run_list_cpu[0].resize(0);
  UiListCursor cursor = nullptr;
  for (Machine_Allocation* a = work_acc->run_list[0].next(cursor); a != nullptr; a = work_acc->run_list[0].next(cursor)) {
    // line serves only to tell the two searches apart for the lock trace and the log text; null
    // stands for blocking.
    TracedMachineLock hold(a->machine, line == nullptr ? kBlockingFn : kPackingFn);
    int n = a->num_tasks;
    for (int c = 0; c < a->machine->cpus() && n > 0; ++c) {
      if (a->machine->queryGangMatrixSlot(c, slice) != nullptr) continue;
      work_acc->run_list_cpu[0].insert(c);
      dprintfx(D_NEGOTIATE, 0,
               line == nullptr ? "Gang::schedule_gang_slot_blocking: after insert into work_acc->run_list.cpu[0], size = %d, entry is %d\n"
                               : "Gang::schedule_gang_slot_packing: after insert into work_acc->run_list.cpu[0], size = %d, entry is %d\n",
               work_acc->run_list_cpu[0].size(), c);
      --n;
    }
  }
}

}  // namespace

// Places the tasks of the first requirement in blocks of blocking_factor at a single slice. It
// goes round the candidate machines, giving a machine about one block per round, until no task is
// left or a round places nothing. With 10 tasks and factor 4 on two idle machines with 8 CPUs, the
// first round gives 4 and 4, and the second gives the last 2 to the first machine. The result is
// 0, or -1 with the best slice.
int Gang::schedule_gang_slot_blocking(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                                      Accumulator* work_acc) {
  QmCluster* cluster = QmConfig::this_cluster;
  const char* id = step->id().chars();
  UiListCursor first = nullptr;
  Node* f0 = step->nodes().next(first);
  if (f0 == nullptr || acc->max_nodes < 1 || work_acc->max_nodes < 1) return -1;
  if (cluster != nullptr) cluster->initResolveResources();
  dprintfx(D_FULLDEBUG, 4, "CONS %s: called initResolveResources on cluster for step %s\n", kBlockingFn, id);
  while (NumberOfBits <= cm::thecm->machine_count) NumberOfBits += 32;
  TaskSliceVectors slices(acc, select_vector, NumberOfBits, beg_mpl, end_mpl);
  // A missing or non-positive factor becomes 1, which also keeps the remainder calculation from
  // dividing by zero.
  const int factor = step->stepVars() != nullptr && step->stepVars()->blocking_factor > 0 ? step->stepVars()->blocking_factor : 1;
  const bool alone_step = step->sharing == Step::SLICE_NOT_SHARED;
  int best = -1;
  int most = -1;
  bool placed_all = false;
  for (int m = beg_mpl; m < end_mpl && !placed_all; ++m) {
    start_slice(work_acc, f0);
    int placed = 0;
    int block = factor;
    // The tasks that do not fill a whole block: 10 tasks with factor 4 leave 2. It is 0 when the
    // factor divides the number, and then the special case for it never applies.
    int remainder = f0->min_instances % factor;
    BitVector* possible = slices.at(m);
    while (work_acc->worker > 0 && !placed_all) {
      int given = 0;
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = acc->run_list[0].next(cursor); a != nullptr && !placed_all;
           a = acc->run_list[0].next(cursor)) {
        cmMachine* machine = a->machine;
        if (machine == nullptr) continue;
        TracedMachineLock hold(machine, kBlockingFn);
        MachineTest t = test_machine(this, step, f0, machine, select_vector, possible, m, false);
        if (!t.examined) continue;
        Machine_Allocation* found = nullptr;
        UiListCursor w = nullptr;
        for (Machine_Allocation* b = work_acc->run_list[0].next(w); b != nullptr; b = work_acc->run_list[0].next(w)) {
          if (b->machine == machine) found = b;
        }
        const int found_tasks = found != nullptr ? found->num_tasks : 0;
        if (found != nullptr) {
          // The gang matrix does not yet show the tasks placed in earlier rounds of this search,
          // so they are added to the occupied CPUs and taken off the other limits. Otherwise a
          // machine could be filled more than once.
          t.occupied += found_tasks;
          t.satisfied -= found_tasks;
          t.adapter -= found_tasks;
        }
        const int cpus = machine->cpus();
        const int free = cpus - t.occupied;
        int cnt = std::min({free, t.adapter, t.satisfied});
        int assigned = 0;
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_gang_slot_blocking: found = %d, max_smp_tasks = %d, rc_adapter = %d, numSatisfied = %d, "
                 "cnt = %d, rc_rqv = %d\n",
                 found != nullptr ? 1 : 0, cpus, t.adapter, t.satisfied, cnt, t.rqv);
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_gang_slot_blocking: remainder = %d, work_acc->workers_needed = %d, blocking_factor = %d\n",
                 remainder, work_acc->worker, block);
        // Near the end the block shrinks to what is left to place. The smaller value is kept for
        // the rest of this slice.
        block = std::min(block, work_acc->worker);
        if ((cnt < cpus && alone_step) || t.alone == 1 || t.rqv == 0) {
          *possible -= machine->index;
          dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_blocking: mpl=%d is not available on this machine %s\n", m,
                   machine->name().chars());
          continue;
        }
        const int running = machine->tasks_running.amount;
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_gang_slot_blocking: tasks_running(%i) w_mach_alloc->num_tasks(%i) "
                 "num_tasks_assigned(%i) cm_machine->max_starters (%i) \n",
                 running, found_tasks, 0, machine->max_starters);
        // The remainder goes to a machine where it fits beside whole blocks. With block 4 and
        // remainder 2, a machine with 6 possible tasks has 6 % 4 = 2 left over, so it takes the 2
        // and then a block of 4. One with 8 has nothing left over and gets whole blocks only.
        if (remainder != 0 && cnt > 0 && cnt % block >= remainder) {
          if (remainder + running + found_tasks > machine->max_starters) continue;
          assigned = remainder;
          cnt -= remainder;
          work_acc->worker -= remainder;
          dprintfx(D_NEGOTIATE, 0,
                   "schedule_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, index = %d, mpl = %d\n",
                   remainder, machine->name().chars(), machine->index, m);
          remainder = 0;
        }
        if (cnt >= block && work_acc->worker >= block && block > 0) {
          // max_starters bounds the tasks on a machine: those running, those placed in earlier
          // rounds and those assigned just now. With 3 running, 4 placed and a limit of 10,
          // another block of 4 is refused.
          if (block + running + assigned + found_tasks <= machine->max_starters) {
            assigned += block;
            work_acc->worker -= block;
          }
        }
        if (assigned > 0) {
          placed += assigned;
          ++given;
          if (found == nullptr) {
            // The first assignment creates the machine's allocation, and later rounds add to the
            // same one. A machine therefore appears once in the list, and the search for found can
            // rely on that.
            work_acc->run_list[0].insert_last(gang_allocation(machine, assigned));
            work_acc->incrementTaskCount(assigned);
            dprintfx(D_NEGOTIATE, 0,
                     "Gang::schedule_gang_slot_blocking: First block assignment of %d tasks of Step %s to machine %s at "
                     "mpl = %d\n",
                     assigned, id, machine->name().chars(), m);
          } else {
            found->num_tasks += assigned;
            work_acc->incrementTaskCount(assigned);
            dprintfx(D_NEGOTIATE, 0,
                     "Gang::schedule_gang_slot_blocking: Subsequent block assignment of %d tasks of Step %s to machine %s "
                     "at mpl = %d\n",
                     assigned, id, machine->name().chars(), m);
          }
        }
        if (work_acc->worker == 0) {
          work_acc->mpl_id = m;
          placed_all = true;
        }
      }
      // A round without any assignment would be followed by the same one again, so the slice is
      // given up here.
      if (given == 0) break;
    }
    // Remembers the slice at which the most tasks could be placed; with equal numbers the lower
    // slice stays.
    if (!placed_all && placed > most) {
      most = placed;
      best = m;
    }
  }
  int rc = 0;
  if (placed_all) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_blocking: Step %s can start at mpl = %d \n", id, work_acc->mpl_id);
    fill_task_cpus(work_acc, work_acc->mpl_id, nullptr);
  } else {
    rc = -1;
    work_acc->mpl_id = best;
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_blocking: Step %s can not find a mpl to run, best possible mpl is %d\n",
             id, best);
  }
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_blocking: rc=%d, work_acc->mpl_id=%d, acc->run_list->size=%d\n", rc,
           work_acc->mpl_id, acc->run_list[0].count());
  return rc;
}

// Places the tasks of the first requirement on as few rounds as possible: each candidate takes as
// many as it can, one pass per slice. With 10 tasks and machines that can take 6 and 8, the first
// gets 6 and the second 4. The first slice that holds all of them wins. The result is 0, or -1
// with a slice to look at again.
int Gang::schedule_gang_slot_packing(cmStep* step, BitVector* select_vector, Accumulator* acc, int beg_mpl, int end_mpl,
                                     Accumulator* work_acc) {
  QmCluster* cluster = QmConfig::this_cluster;
  const char* id = step->id().chars();
  UiListCursor first = nullptr;
  Node* f0 = step->nodes().next(first);
  if (f0 == nullptr || acc->max_nodes < 1 || work_acc->max_nodes < 1) return -1;
  if (cluster != nullptr) cluster->initResolveResources();
  dprintfx(D_FULLDEBUG, 4, "CONS %s: called initResolveResources for step %s\n", kPackingFn, id);
  while (NumberOfBits <= cm::thecm->machine_count) NumberOfBits += 32;
  TaskSliceVectors slices(acc, select_vector, NumberOfBits, beg_mpl, end_mpl);
  Machine_Tasks* candidates = nullptr;
  {
    UiListCursor cursor = nullptr;
    for (Machine_Allocation* a = acc->run_list[0].next(cursor); a != nullptr; a = acc->run_list[0].next(cursor)) {
      // Candidates that may not take a single task are left out from the start. The list is built
      // once and used again for each slice, so free_slots must not be changed by the search.
      if (a->machine == nullptr || a->max_tasks <= 0) continue;
      Machine_Tasks* record = new (std::nothrow) Machine_Tasks;
      if (record == nullptr) {
        _qmexcept_File = "cm/Gang";
        _qmexcept_Line = __LINE__;
        _qmexcept_Exit = 1;
        qmexcept("No storage for a Machine_Tasks.");
      }
      record->free_slots = a->max_tasks;
      // The record's allocation names its machine; the list frees both.
      record->allocation = gang_allocation(a->machine, 0);
      record->order_insert(&candidates);
    }
  }
  work_acc->mpl_id = -1;
  const bool alone_step = step->sharing == Step::SLICE_NOT_SHARED;
  int best = -1;
  for (int m = beg_mpl; m < end_mpl && work_acc->mpl_id == -1; ++m) {
    start_slice(work_acc, f0);
    BitVector* possible = slices.at(m);
    for (Machine_Tasks* record = candidates; record != nullptr && work_acc->mpl_id == -1; record = record->next) {
      cmMachine* machine = record->allocation->machine;
      TracedMachineLock hold(machine, kPackingFn);
      dprintfx(D_NEGOTIATE, 0,
               "Gang::schedule_gang_slot_packing: Consider machine %s, max_tasks = %d, at mpl = %d, workers_needed = %d\n",
               machine->name().chars(), record->free_slots, m, work_acc->worker);
      MachineTest t = test_machine(this, step, f0, machine, select_vector, possible, m, true);
      if (!t.examined) continue;
      const int cpus = machine->cpus();
      // The smallest of the limits decides: free CPUs, adapters, resources, the machine's own task
      // limit and the tasks still to place. Those that were not asked stand at the largest int and
      // have no effect.
      const int cnt = std::min({cpus - t.occupied, t.adapter, t.satisfied, record->free_slots, work_acc->worker});
      dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing:  max_smp_tasks = %d, rc_adapter = %d, numSatisfied = %d, cnt = %d\n",
               cpus, t.adapter, t.satisfied, cnt);
      if ((cnt < cpus && alone_step) || t.alone == 1 || t.rqv == 0 || cnt <= 0) {
        *possible -= machine->index;
        dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: not available mpl=%d on this machine index %d\n", m,
                 machine->index);
      } else {
        dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: available mpl=%d on this machine index %d\n", m,
                 machine->index);
        Machine_Allocation* allocation = gang_allocation(machine, cnt);
        work_acc->run_list[0].insert_last(allocation);
        work_acc->incrementTaskCount(cnt);
        work_acc->worker -= cnt;
        dprintfx(D_NEGOTIATE, 0,
                 "Gang::schedule_gang_slot_packing: Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                 machine->name().chars(), machine->index, cnt, allocation->num_tasks, work_acc->worker);
        if (work_acc->worker == 0) {
          // Setting mpl_id ends both loops through their conditions; continue merely skips the
          // note of a best slice.
          work_acc->mpl_id = m;
          continue;
        }
      }
      // Reached when a machine was examined but tasks are left over. The first such slice is kept,
      // without comparing how much the others could hold.
      if (best == -1) best = m;
    }
  }
  if (candidates != nullptr) candidates->delete_list();
  int rc = 0;
  if (work_acc->mpl_id != -1) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: Step %s can start at mpl = %d \n", id, work_acc->mpl_id);
    fill_task_cpus(work_acc, work_acc->mpl_id, kPackingFn);
  } else {
    rc = -1;
    work_acc->mpl_id = best;
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: Step %s can not find a mpl to run, best possible mpl is %d\n",
             id, best);
  }
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_gang_slot_packing: rc=%d, work_acc->mpl_id=%d, acc->run_list->size=%d\n", rc,
           work_acc->mpl_id, acc->run_list[0].count());
  return rc;
}

// --- Disjoint-set selection and placement -------------------------------------------------------

int Gang::schedule_disjset_select(cmStep* step, VectorArray<Gdisjset*>& selected) {
  // Collects the sets worth searching for the step: same class domain, some depth, and at least
  // one machine that the step may use. It returns 0 if there is one and -1 if not. The caller
  // holds the path lock, which keeps the collected pointers good after the individual set locks
  // are released.
  cm* daemon = cm::thecm;
  while (NumberOfBits <= daemon->machine_count) NumberOfBits += 32;
  BitVector combined(NumberOfBits, 0);
  const bool geometry = step->task_geometry.length() > 0;
  for (int f = 0; f < step->vector_map.size(); ++f) {
    if (step->vector_map[f] != nullptr) combined.bitORbit(step->vector_map[f]);
    // Under a task geometry the first vector alone is used; otherwise the vectors of the node
    // requirements are joined, so a machine suitable for one of them is enough.
    if (geometry) break;
  }
  if (dprintf_flag_is_set(D_NEGOTIATE, 0)) {
    dprintfx(D_NEGOTIATE, 0, "Gang: combined eligible vector for all node requirements %s\n", bits_text(&combined).chars());
  }
  const int domain = step->class_rec != nullptr ? step->class_rec->domain_num : Scheduler::kNoDomain;
  int count = 0;
  for (Gdisjset* set : path_sets(daemon->Gdisjsetpath)) {
    set->lock(kSelectFn);
    if (set->set_domain == domain && set->set_max_mpl_cnt > 0) {
      const int bits = std::min(combined.size(), set->set_machines->size());
      for (int i = 0; i < bits; ++i) {
        if (combined.test(i) && set->set_machines->test(i)) {
          selected.insert(set);
          ++count;
          // One common machine is enough to select the set. Leaving the loop here also keeps the
          // set from being inserted once per common machine.
          break;
        }
      }
    }
    set->unlock(kSelectFn);
  }
  dprintfx(D_NEGOTIATE, 0, "Gang: selected disjset sets for scheduling %d\n", count);
  return count > 0 ? 0 : -1;
}

namespace {

// The capacity of a step's accumulators: its tasks, and never fewer than its node requirements.
int step_task_total(cmStep* step) {
  int total = 0;
  int nodes = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    ++nodes;
    // A minimum or an initiator count of 0 is taken as 1. Two requirements with 2 nodes of 4 tasks
    // and 1 node of 0 tasks give 8 + 1 = 9.
    total += std::max(1, node->min_instances) * std::max(1, node->initiatorCount(0));
  }
  return std::max({total, nodes, 1});
}

// Returns the latest expected end among the steps that hold CPUs of the machine at this slice, and
// 0 if the slice is empty. The caller holds the machine's lock.
int end_at(cmMachine* machine, int mpl) {
  int latest = 0;
  for (int c = 0; c < machine->cpus(); ++c) {
    cmStep* holder = machine->queryGangMatrixSlot(c, mpl);
    if (holder != nullptr && holder->expected_end_time > latest) latest = holder->expected_end_time;
  }
  return latest;
}

}  // namespace

// Tries to place the step in one of the disjoint sets. It selects suitable sets, searches them one
// by one, merges all sets if none is enough, and as a last resort searches the best partial slice
// again. The result is 0 for a placement, -1 for a partial one, -2 without a suitable set, and -9
// if no search was made. The caller holds the path lock.
int Gang::schedule_by_disjset(cmStep* step, Accumulator* acc, Backfill* backfill) {
  cm* daemon = cm::thecm;
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  const std::vector<Node*> nodes = step_nodes(step);
  const int n = static_cast<int>(nodes.size());
  // The searches write into an accumulator of their own, because acc supplies the candidates for
  // each of them. Writing into acc directly would destroy the input of the next search.
  auto work_acc = std::make_unique<Accumulator>(step_task_total(step));
  VectorArray<Gdisjset*> selected(0, 5);
  if (schedule_disjset_select(step, selected) != 0) {
    dprintfx(D_FULLDEBUG, 0, "Gang::schedule_by_disjset: failed to find scheduling machine set\n");
    selected.clear();
    return -2;
  }
  const int selected_count = selected.count();
  StepVars* vars = step->stepVars();
  const int kind = vars != nullptr ? vars->blocking_kind : 0;
  const int factor = vars != nullptr ? vars->blocking_factor : 0;
  // Placement kinds as the step's variables give them: none (by node count), unlimited (packing),
  // else blocking by the factor.
  const bool plain = kind == StepVars::BLOCKING_UNSPECIFIED;
  const bool packing = kind == StepVars::BLOCKING_UNLIMITED;
  int min_cpus = 0;
  int min_nodes = 0;
  if (plain) {
    for (Node* node : nodes) {
      min_cpus += node->min_instances * node->initiatorCount(0);
      min_nodes += node->min_instances;
    }
  } else {
    // With blocking or packing the tasks may be spread in many ways, so one CPU and one node are
    // all that can be demanded beforehand.
    min_cpus = 1;
    min_nodes = 1;
  }
  std::vector<Gdisjset*> held;
  for (int i = 0; i < selected_count; ++i) {
    // All selected sets stay locked until the end, so a placement found in one of them still holds
    // when it is copied to acc.
    selected[i]->lock(kByDisjsetFn);
    held.push_back(selected[i]);
  }
  int rc = -9;
  dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_disjset: Looking at all available MPL for each disjoint set.\n");
  auto search = [&](Gdisjset* set, int beg, int end) {
    if (plain) return schedule_gang_slot(step, set->set_machines, acc, beg, end, work_acc.get());
    if (packing) return schedule_gang_slot_packing(step, set->set_machines, acc, beg, end, work_acc.get());
    if (factor > 0) return schedule_gang_slot_blocking(step, set->set_machines, acc, beg, end, work_acc.get());
    return rc;
  };
  // One slice more than those in use is searched, but never beyond the depth: with 2 in use and a
  // depth of 5 the end is 3, which covers slices up to 2. The search can thus open one new slice
  // at a time.
  auto range_end = [](Gdisjset* set) { return std::min(set->set_cur_mpl_cnt + 1, set->set_max_mpl_cnt); };
  Gdisjset* chosen = nullptr;
  Gdisjset* fallback = nullptr;
  int best = 1;
  for (Gdisjset* set : held) {
    // Cheap tests that spare a search: the set as a whole has too few CPUs or nodes, or its first
    // available slice lies beyond its depth.
    if (min_cpus > set->set_cpus || min_nodes > set->set_nodes || set->set_avail_mpl >= set->set_max_mpl_cnt) continue;
    rc = search(set, set->set_avail_mpl, range_end(set));
    if (rc == 0) {
      chosen = set;
      break;
    }
    // Only a best slice of 0 or more can be searched again; best starts at 1 on purpose.
    if (rc == -1 && work_acc->mpl_id >= 0 && work_acc->mpl_id < best) {
      fallback = set;
      best = work_acc->mpl_id;
    }
  }
  if (rc < 0 && held.size() > 1) {
    dprintfx(D_NEGOTIATE, 0, "Gang::schedule_by_disjset: Failed to schedule into one set.  Merging all sets into one.\n");
    chosen = nullptr;
    fallback = nullptr;
    // merge_all_disjoint_sets locks the sets itself and deletes all but one of them. The locks are
    // therefore released and the pointers forgotten first; selected still names these sets
    // afterwards and must not be used any more.
    for (Gdisjset* set : held) set->unlock(kByDisjsetFn);
    held.clear();
    merge_all_disjoint_sets();
    std::vector<Gdisjset*> all = path_sets(sets);
    if (!all.empty()) {
      Gdisjset* merged = all.front();
      merged->lock(kByDisjsetFn);
      held.push_back(merged);
      if (merged->set_avail_mpl < merged->set_max_mpl_cnt) {
        // The merged set gets a full search, since machines that lay in different sets before can
        // now be combined at the same slice.
        rc = search(merged, merged->set_avail_mpl, range_end(merged));
        if (rc == 0) {
          chosen = merged;
          best = work_acc->mpl_id;
        } else if (rc == -1 && work_acc->mpl_id >= 0) {
          fallback = merged;
          best = work_acc->mpl_id;
        }
      }
    }
  }
  if (rc < 0 && fallback != nullptr) {
    chosen = fallback;
    // work_acc holds the outcome of the last search, which may have been for another set or slice.
    // Searching just the best slice of the fallback set again brings its partial placement back.
    rc = search(fallback, best, best + 1);
    if (rc == 0) fallback = nullptr;
  }
  // Only for a partial placement with a backfill: the remaining candidate machines are listed as
  // slots with the time at which they are expected to become free. Machines already in the partial
  // placement are left out.
  if (rc == -1 && backfill != nullptr && fallback != nullptr) {
    BitVector scratch(NumberOfBits, 0);
    for (int f = 0; f < n && f < acc->max_nodes; ++f) {
      scratch.reset(0);
      std::vector<cmMachine*> locked;
      UiListCursor cursor = nullptr;
      for (Machine_Allocation* a = acc->run_list[f].next(cursor); a != nullptr; a = acc->run_list[f].next(cursor)) {
        // A machine named twice in the list would be locked twice by the same thread, so the ones
        // already locked are skipped.
        if (a->machine == nullptr || std::find(locked.begin(), locked.end(), a->machine) != locked.end()) continue;
        lock_machine(a->machine, kByDisjsetFn);
        locked.push_back(a->machine);
        scratch += a->machine->index;
      }
      // Candidates outside the fallback set cannot take part in this placement and are removed.
      scratch &= *fallback->set_machines;
      UiListCursor w = nullptr;
      for (Machine_Allocation* a = work_acc->run_list[f].next(w); a != nullptr; a = work_acc->run_list[f].next(w)) {
        if (a->machine != nullptr) scratch -= a->machine->index;
      }
      for (int i = 0; i < scratch.size(); ++i) {
        if (!scratch.test(i)) continue;
        cmMachine* machine = machine_at(i);
        if (machine == nullptr) continue;
        Slot* slot = new Slot(i, machine, end_at(machine, work_acc->mpl_id));
        slot->order_insert(&acc->slots[f]);
        acc->num_slots[f] += 1;
      }
      for (cmMachine* machine : locked) unlock_machine(machine, kByDisjsetFn);
    }
  }
  dprintfx(D_FULLDEBUG, 0,
           "Gang:: schedule_by_disjset: before copy rc=%d, work_acc->mpl.id=%d, work_acc->run_list->size=%d, "
           "work_acc->num_slots=%d\n",
           rc, work_acc->mpl_id, work_acc->run_list[0].count(), work_acc->num_slots[0]);
  dprintfx(D_FULLDEBUG, 0,
           "Gang:: schedule_by_disjset: before copy rc=%d acc->mpl.id=%d, acc->run_list->size=%d, acc->num_slots=%d\n", rc,
           acc->mpl_id, acc->run_list[0].count(), acc->num_slots[0]);
  // A partial placement is copied too, so the caller can tell from rc and from acc how far it got.
  // In the other cases acc keeps its candidates.
  if ((rc == 0 || rc == -1) && chosen != nullptr) {
    acc->mpl_id = work_acc->mpl_id;
    acc->master = work_acc->master;
    acc->worker = work_acc->worker;
    for (int f = 0; f < n && f < acc->max_nodes && f < work_acc->max_nodes; ++f) {
      while (Machine_Allocation* a = acc->run_list[f].delete_first()) delete a;
      // transfer moves the allocations over, so they are owned by acc alone from here on. The
      // candidates that were in the list have been deleted just before.
      acc->run_list[f].transfer(work_acc->run_list[f]);
      acc->setTaskCount(work_acc->taskCount());
      dprintfx(D_FULLDEBUG, 0,
               "Gang:: schedule_by_disjset: after transfer - acc->run_list->size=%d, acc->numslots = %d, acc->taskCount = "
               "%d\n",
               acc->run_list[f].count(), acc->num_slots[f], acc->taskCount());
      acc->run_list_cpu[f] = work_acc->run_list_cpu[f];
    }
  }
  dprintfx(D_FULLDEBUG, 0,
           "Gang:: schedule_by_disjset: after copy rc=%d, acc->mpl.id=%d, acc->run_list->size=%d, acc->num_slots=%d, "
           "acc->taskCount = %d\n",
           rc, acc->mpl_id, acc->run_list[0].count(), acc->num_slots[0], acc->taskCount());
  for (Gdisjset* set : held) set->unlock(kByDisjsetFn);
  for (int f = 0; f < work_acc->max_nodes; ++f) {
    // The slots of the work accumulator are freed here by hand, and the pointers are cleared so
    // that nothing refers to them when the accumulator itself goes.
    if (work_acc->slots[f] != nullptr) work_acc->slots[f]->delete_list();
    work_acc->slots[f] = nullptr;
  }
  selected.clear();
  return rc;
}

// Raises the backfill's delay time to the latest expected end of the steps on the given machines
// at this slice. With 100 stored and steps ending at 80 and 150 it becomes 150. It is never
// lowered, so calls for several groups of machines add up to the maximum. The result is always 0.
int Gang::reserving_nodes_mpl(Backfill* backfill, BitVector* machines, int mpl) {
  for (int i = 0; i < machines->size(); ++i) {
    if (!machines->test(i)) continue;
    cmMachine* machine = machine_at(i);
    if (machine == nullptr) continue;
    TracedMachineLock hold(machine, kReservingFn);
    dprintfx(D_FULLDEBUG, 0, "Gang::reserving_nodes_mpl: look at machine %s at mpl=%d\n", machine->name().chars(), mpl);
    for (int c = 0; c < machine->cpus(); ++c) {
      cmStep* holder = machine->queryGangMatrixSlot(c, mpl);
      if (holder != nullptr && holder->expected_end_time > backfill->delay_time) {
        backfill->delay_time = holder->expected_end_time;
        dprintfx(D_FULLDEBUG, 0, "Gang::reserving_nodes_mpl: backfill delay time %d\n", backfill->delay_time);
      }
    }
  }
  return 0;
}

// Creates an allocation for a machine, which the caller owns, usually by putting it into a run
// list. The non-throwing new lets a lack of storage be reported through qmexcept with the caller's
// text. max_tasks starts at 0, as the searches fill in num_tasks only.
Machine_Allocation* gang_allocation(cmMachine* machine, int tasks, const char* no_storage) {
  Machine_Allocation* allocation = new (std::nothrow) Machine_Allocation;
  if (allocation == nullptr) {
    _qmexcept_File = "cm/Gang";
    _qmexcept_Line = __LINE__;
    _qmexcept_Exit = 1;
    qmexcept(no_storage);
  }
  allocation->machine = machine;
  allocation->max_tasks = 0;
  allocation->num_tasks = tasks;
  return allocation;
}
