// cmMachine: initiators and run classes, and the small per-machine operations of the schedulers.
#include <new>

#include "ExtractSet.h"
#include "Gang.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmMcmManager.h"
#include "qm/Adapter.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/NodeSchedule.h"
#include "qm/RSetReq.h"
#include "qm/RSetUsage.h"
#include "qm/Runpolicy.h"
#include "qm/StepScheduleResult.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"
#include "qm/ZephanAdapter.h"
#include "util/ContextList.h"

namespace {

// The machine's classes as the start daemon reports them, each with its class record; the caller
// holds classpath for writing.
template <class Fn>
void for_each_machine_class(cmMachine& machine, QmRunpolicy* policy, Fn fn) {
  // A machine without a run policy has no classes to visit, so fn is not called and the records
  // keep whatever the caller put in them beforehand.
  if (policy == nullptr) return;
  BTreeManager<ClassRec, char>& classes = cm::thecm->classpath;
  UiListCursor cursor = nullptr;
  UiList<QmRunclass>& list = policy->runclass_list();
  for (QmRunclass* runclass = list.next(cursor); runclass != nullptr; runclass = list.next(cursor)) {
    // Two lookups by name meet here: the daemon-wide class record, then this machine's own record
    // for that class, which get_runclass creates on the first visit. A walk over the policy can
    // therefore add entries to runclasspath.
    ClassRec* record = classes.do_get(const_cast<char*>(runclass->name().chars()));
    fn(*runclass, *machine.get_runclass(record));
  }
}

bool drained(const QmRunclass& runclass) { return (runclass.flags() & QmRunclass::DRAINED) != 0; }

}  // namespace

// Finds or creates: a class seen for the first time gets a record that is already in runclasspath
// when the pointer is returned. The tree keeps that record until set_initiators finds it unused
// and deletes it, so a pointer held across that call may dangle.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
  char* key = const_cast<char*>(cls->className());
  if (RunClassRec* record = runclasspath.find(key)) return record;
  RunClassRec* record = new (std::nothrow) RunClassRec(cls);
  // The nothrow form yields null when memory runs out, so the failure is reported here and not as
  // a std::bad_alloc.
  if (record == nullptr) QM_EXCEPT("No storage for a runclass.");
  runclasspath.insert(record, key);
  return record;
}

// Rebuilds the machine's limits in a fixed order: zero the maxima, refill them from the policy,
// drop unused records, then sum what is left into max_starters. The sum must come before
// set_gang_levels, which divides it.
void cmMachine::set_initiators() {
  static const char kFn[] = "void cmMachine::set_initiators()";
  ExtractSet unused_set;
  dprintfx(D_MACHINE, 0, "Updating initiators for %s\n", name().chars());
  // The refill below touches just the classes the policy lists. Zeroing first makes a class that
  // has left the policy end at 0 instead of keeping its old maximum.
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) record->max = 0;
  QmRunpolicy* policy = const_cast<QmRunpolicy*>(run_policy());
  int configured_starters = policy != nullptr ? policy->max_starters() : 0;
  if (cm::thecm != nullptr) {
    TracedLock hold(cm::thecm->classpath, "classpath", kFn, TracedLock::WRITE);
    for_each_machine_class(*this, policy, [&](QmRunclass& runclass, RunClassRec& record) {
      record.max = drained(runclass) ? 0 : runclass.initiators();
      // With 4 initiators and 3 in use, 1 is available. If the configuration drops to 2 while 3
      // still run, the difference is -1 and avail is stored as 0. A drained class has a maximum of
      // 0 and so gets 0 too.
      int free_initiators = record.max - runclass.starters_in_use();
      record.avail = free_initiators > 0 ? free_initiators : 0;
      record.run_stamp = 0.0;
      record.defer_stamp = 0;
      dprintfx(D_ALWAYS, 0, "machine %s,  class %s, count = %i\n", name().chars(), runclass.name().chars(), record.max);
    });
  }
  // Records with nothing configured, counted or started go; the walk collects them first, since
  // removing from the tree invalidates its path.
  SimpleVector<RunClassRec*> unused(0, 5);
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) {
    // All three values must be zero. A drained class whose count is still 2 keeps its record with
    // a maximum of 0, so the count is not lost while its work goes on.
    if (record->max == 0 && record->count.amount == 0 && record->starters == 0) unused.insert(record);
  }
  for (int i = 0; i < unused.size(); ++i) {
    RunClassRec* record = unused[i];
    // The key is read through the record, so removal has to come before the delete, which also
    // keeps the tree from pointing at freed memory.
    runclasspath.remove(const_cast<char*>(record->class_rec->className()));
    // curRunClassRecReload reads the class through this cached pointer, so it must not outlive the
    // record.
    if (cur_runclass_rec == record) cur_runclass_rec = nullptr;
    delete record;
  }
  int total = 0;
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) {
    dprintfx(D_MACHINE, 0, "\t\tclass %s   max=%d   count=%d\n", record->class_rec->className(), record->max,
             record->count.amount);
    total += record->max;
  }
  // The policy's machine-wide figure caps the sum over the classes: maxima of 4, 4 and 2 with 8
  // configured give 8, while a sum of 6 stays 6. Without a policy both sides are 0.
  max_starters = total > configured_starters ? configured_starters : total;
  dprintfx(D_MACHINE, 0, "Max starters is %d\n", max_starters);
  cm* daemon = cm::thecm;
  if (daemon != nullptr && daemon->scheduler != nullptr && daemon->scheduler->kind == Scheduler::GANG) {
    set_gang_levels(configured_starters);
  }
}

// Must be entered with machine_lock held and returns with it held, but the path through the gang
// lets go of it in between. A caller must not rely on machine state read before the call.
void cmMachine::set_gang_levels(int configured_starters) {
  static const char kFn[] = "void cmMachine::set_initiators()";
  // The value -2 is replaced by the configured starters, so this branch is skipped on later calls
  // until -2 is set again. The time slice is reset for each cpu index below the new value.
  if (max_smp_tasks == -2) {
    max_smp_tasks = configured_starters;
    for (int cpu = 0; cpu < max_smp_tasks; ++cpu) node_schedule->setTimeSlice(nullptr, 0, 0, cpu);
  }
  set_smp_tasks(max_smp_tasks);
  // Without starters there is no level to derive, and no division.
  max_mpl_cnt = max_smp_tasks > 0 ? (max_starters + max_smp_tasks - 1) / max_smp_tasks : 0;
  // The division above rounds up: 10 starters over 4 tasks give (10 + 3) / 4 = 3, which is cut to
  // 1 here. With 0 starters, (0 + 3) / 4 gives 0.
  if (max_mpl_cnt > 1) max_mpl_cnt = 1;
  dprintfx(D_FULLDEBUG, 0, "Machine %s has max_mpl_cnt = %d\n", name().chars(), max_mpl_cnt);
  dprintfx(D_FULLDEBUG, 0, "Machine %s has %d cpus and max_smp_tasks per machine = %d with mpl = %d\n", name().chars(),
           cpus(), max_smp_tasks, max_mpl_cnt);
  Gang* gang = Gang::current();
  // Leaving at this point keeps machine_lock held throughout, since it is first released below.
  if (has_flag(STARTD_SEEN) || gang == nullptr) return;
  // A step report holds "Update Queues" and a step's lock when it asks for the set path, so the
  // path is taken here only under "Update Queues", and never while holding this machine's lock.
  machine_lock.v();
  dprintfx(D_LOCKING, 0, "%s: Released lock for machine %s.\n", kFn, name().chars());
  {
    UpdateQueuesGuard queues(kFn);
    BTreeManager<Gdisjset, Gdisjset>& sets = cm::thecm->Gdisjsetpath;
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for Gdisjsetpath.\n", kFn);
    sets.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for Gdisjsetpath.\n", kFn);
    dprintfx(D_LOCKING, 0, "%s: Requesting lock for machine %s.\n", kFn, name().chars());
    // The machine's lock comes last, after "Update Queues" and the set path. It stays held past
    // the end of the block, while the other two are given up, so the caller gets back the lock it
    // came with.
    machine_lock.p();
    dprintfx(D_LOCKING, 0, "%s: Acquired lock for machine %s.\n", kFn, name().chars());
    gang->do_disjoint_add_node(this);
    sets.v();
    dprintfx(D_LOCKING, 0, "%s: Released lock for Gdisjsetpath.\n", kFn);
  }
}

// Compares the starters each class reports as in use with the counts kept in the class records,
// and leaves the verdict in the machine's flags. The classes are tested one by one first, then the
// totals.
void cmMachine::check_initiators() {
  static const char kFn[] = "void cmMachine::check_initiators()";
  ExtractSet unused_set;
  QmRunpolicy* policy = const_cast<QmRunpolicy*>(run_policy());
  int total_in_use = 0;
  int total_counted = 0;
  int classes = 0;
  bool mismatch = false;
  if (cm::thecm != nullptr) {
    TracedLock hold(cm::thecm->classpath, "classpath", kFn, TracedLock::WRITE);
    for_each_machine_class(*this, policy, [&](QmRunclass& runclass, RunClassRec& record) {
      const char* class_name = runclass.name().chars();
      int in_use = runclass.starters_in_use();
      classes += 1;
      dprintfx(D_MACHINE, 0, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n", class_name,
               record.max, in_use);
      total_in_use += in_use;
      total_counted += record.count.amount;
      if (drained(runclass)) record.max = 0;
      // Recomputed from the current usage, and 0 when the class is drained or has as many starters
      // in use as its maximum or more.
      record.avail = record.max > 0 && record.max > in_use ? record.max - in_use : 0;
      dprintfx(D_MACHINE, 0, "\t\tclass %s   max=%d count=%d avail=%d\n", class_name, record.max, record.count.amount,
               record.avail);
      // With a maximum of 4 and 1 in use, avail is 3, so a count of 1 balances and a count of 2
      // does not. Preempted or recovering initiators would upset this sum, so with either present
      // the class test is skipped and the totals decide.
      if (record.max != record.avail + record.count.amount && preempted_initiators == 0 && recovery_initiators == 0) {
        dprintfx(D_MACHINE, 0, "Class %s initiators not accounted for.\n", class_name);
        mismatch = true;
      }
      // Here avail serves the comparison alone; the value set_initiators stored for a visited
      // class does not survive this check.
      record.avail = 0;
    });
  }
  bool accounted = false;
  // A machine for which no class was visited counts as not accounted for, even though its totals
  // are 0.
  if (!mismatch && classes > 0) {
    dprintfx(D_FULLDEBUG, 0,
             "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
             total_in_use, total_counted, preempted_initiators);
    // Fewer starters in use than counted is accepted; more is not. With 3 counted, 1 preempted and
    // 1 recovering, 5 in use pass and 6 fail. The first cast makes the whole sum long long, so it
    // cannot overflow int.
    accounted = static_cast<long long>(total_in_use) <=
                static_cast<long long>(total_counted) + preempted_initiators + recovery_initiators;
  }
  if (accounted) {
    dprintfx(D_ALWAYS, 0, "All initiators accounted for; machine %s\n", name().chars());
    // Success clears all three flags together, while failure sets the mismatch flag and leaves the
    // other two as they were.
    clear_flag(INITIATORS_UNCHECKED | INITIATORS_MISMATCH | MISMATCH_NOTED);
  } else {
    dprintfx(D_ALWAYS, 0, "All initiators NOT accounted for; machine %s\n", name().chars());
    set_flag(INITIATORS_MISMATCH);
  }
  if (!has_flag(VERIFYING_JOBS)) return;
  // While jobs are being verified, INITIATORS_UNCHECKED is set again even if the success branch
  // has just cleared it. With 3 in use and 2 preempted, verification goes on; with 2 in use it
  // ends.
  if (total_in_use > preempted_initiators) {
    set_flag(INITIATORS_UNCHECKED);
    dprintfx(D_ALWAYS, 0, "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
             name().chars());
  } else {
    clear_flag(VERIFYING_JOBS);
  }
}

// The cached record is kept when its class is the step's, judged by pointer and not by name. A
// step without a class leaves the previous record current.
void cmMachine::curRunClassRecReload(cmStep* step) {
  if (step == nullptr || step->class_rec == nullptr) return;
  if (cur_runclass_rec != nullptr && cur_runclass_rec->class_rec == step->class_rec) return;
  cur_runclass_rec = get_runclass(step->class_rec);
}

void cmMachine::resetTopDogStartClassConstraints() {
  // The largest int serves as "no limit", both for the machine and for each class record.
  topdog_start_class_limit = 2147483647;
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) {
    record->topdog_limit = 2147483647;
  }
}

void cmMachine::update_step_suspendability() {
  for (cmStep* step = machine_steppath.first(); step != nullptr; step = machine_steppath.next()) {
    // Each call starts again from suspendable, and one machine with another operating system on
    // any of the step's nodes is enough to withdraw it. A step without assigned machines stays
    // suspendable.
    step->suspendable = 1;
    UiListCursor node_cursor = nullptr;
    for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
      UiListCursor cursor = nullptr;
      auto& machines = node->machines();
      for (auto* usage = machines.next(cursor); usage != nullptr; usage = machines.next(cursor)) {
        QmMachine* machine = usage->object;
        if (machine == nullptr || machine->mach_operating_system() == 1) continue;
        step->suspendable = 0;
        dprintfx(D_FULLDEBUG, 0, "BF PR: update_step_suspendability() %s marked non-suspendable; mach %s not Tarnix\n",
                 step->id().chars(), machine->name().chars());
      }
    }
  }
}

// Adapters carry no configuration generation of their own in this edition: the ones on the
// machine's list are the current ones, so there is nothing to refresh beyond the library's step.
void cmMachine::initAdapters() { QmMachine::initAdapters(); }

int cmMachine::hasAdapter(QmAdapter* a) {
  if (a == nullptr) return 0;
  Element* key = a->key();
  int found = 0;
  UiListCursor cursor = nullptr;
  // Adapters are compared by key, so a different object with the same key counts as present. The
  // loop ends through its condition and not by a return, so the key is always deallocated below.
  for (QmAdapter* adapter = adapter_list().next(cursor); adapter != nullptr && !found;
       adapter = adapter_list().next(cursor)) {
    found = adapter->matches(key) ? 1 : 0;
  }
  key->deallocate();
  return found;
}

int cmMachine::checkRSetUsage(const RSetReq& request, int needed, int wanted, std::vector<RSetUsage*>& usages,
                              QmAdapter::_can_service_when when, int& pref_level, StepScheduleResult* result) const {
  const char* machine = name().chars();
  dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# checking RSET resources on %s\n", machine);
  const int requested = request.rsetType();
  const int support = rsetSupportType();
  // A step that asks for no rset passes on a machine of any type; any other request needs exactly
  // the machine's type.
  if (requested != support && requested != RSET_NONE) {
    dprintfx(D_NEGOTIATE, 0,
             "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with this "
             "machine's rset support type\n");
    if (result != nullptr) {
      result->storeMachineResult(715,
                                 "This step cannot run on this machine since the step's rset request type %s does "
                                 "not match with this machine's rset support type %s\n",
                                 rsetTypeName(requested), rsetTypeName(support));
    }
    return 0;
  }
  int answer = 0;
  const int frame = when;
  if (requested == RSET_MCM_AFFINITY) {
    // If the manager is not of the expected class, the cast gives null and the answer stays 0,
    // meaning that nothing can be served.
    if (const auto* mcms = dynamic_cast<const cmMcmManager*>(mcmManager())) {
      answer = mcms->check_usage(request.mcmReq(), needed, wanted, usages, frame, pref_level, result);
    }
  } else if (requested == RSET_CONSUMABLE_CPUS ||
             (requested == RSET_NONE && support != RSET_USER_DEFINED && support != RSET_NONE)) {
    // This branch also takes steps without an rset request on machines that hand out cpus or MCMs,
    // so their cpus are checked as well.
    if (const auto* cpus = dynamic_cast<const cmCpuManager*>(cpuManager())) {
      std::vector<CpuUsage*> made;
      const int per_task = request.cpuReq();
      answer = cpus->check_usage(per_task, needed, wanted, made, nullptr, frame, result);
      // Each cpu usage is handed on inside a new RSetUsage. The local vector holds bare pointers,
      // so its destruction frees none of them.
      for (CpuUsage* usage : made) usages.push_back(new RSetUsage(usage, nullptr));
    }
  } else if (requested == RSET_USER_DEFINED || requested == RSET_NONE) {
    // Rsets put no bound on the step here, so the largest int is returned. A step without a
    // request arrives here only if the machine's type is user-defined or none.
    answer = 2147483647;
  }
  dprintfx(D_NEGOTIATE, 0, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d \n", machine, answer);
  return answer;
}

int cmMachine::checkAffinityAdapterUsage(const AdapterReq* req, int instances, std::vector<QmAdapterUsage*>& usages,
                                         const std::list<QmZephanAdapter*>& adapters, int when) const {
  int served = 0;
  for (QmZephanAdapter* adapter : adapters) {
    if (adapter == nullptr) continue;
    served += adapter->check_affinity_usage(req, instances, usages, when, QmZephanAdapter::WINDOW_SPACE);
    // Each adapter is asked for the full number of instances, so the sum can pass it: with 3
    // wanted, two adapters serving 2 each return 4. A result below instances means the adapters
    // together fall short.
    if (served >= instances) return served;
  }
  return served;
}
