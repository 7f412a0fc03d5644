// Step scans, status sends and the queue dumps of the central manager (cm.h).
//
// The scans hand every collected step to the caller with one reference of its own. The walks of
// the record trees here use cursors of their own: a dump may run while its caller is walking the
// same queue through the tree's shared path.
#include <functional>

#include "ClassRec.h"
#include "GroupRec.h"
#include "ScanSteps.h"
#include "UserRec.h"
#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/TracedLock.h"

namespace {

const char kScanAll[] = "scan_steps - all";

// Calls fn for every member of a record tree in its order, through a cursor of its own.
template <class T, class Fn>
void for_each_record(RecordTree<T>& tree, Fn fn) {
  tree.for_each(fn);
}

void offer_all(RecordTree<cmStep>& queue, Vector<cmStep*>* list, ScanSteps* scanner) {
  for_each_record(queue, [&](cmStep* step) { ScanSteps::update_step_list(step, list, scanner); });
}

// Calls fn for every machine of the table that the configuration in force names, under the
// table's read lock (traced with the signature).
void for_each_current_machine(const char* signature, const std::function<void(cmMachine*)>& fn) {
  TracedLock table(Machine::MachineSync, "MachineSync", signature, TracedLock::READ);
  Machine::machineNamePath.scan([&](Machine* machine) {
    cmMachine* own = dynamic_cast<cmMachine*>(machine);
    if (own != nullptr && own->isCurrent()) fn(own);
  });
}

// The steps of one dumped queue under D_QUEUE, a line each (three tabs) below its header.
void show_found_steps(RecordTree<cmStep>& queue) {
  for_each_record(queue, [](cmStep* step) { dprintfx(D_QUEUE, 0, "\t\t\tFound step %s\n", step->id().chars()); });
}

// The two queues of a user-class or group-class record; owner_kind is "User" or "Group".
void show_aux_queues(AuxClassRec* record, const char* owner_kind, const string& owner_name) {
  if (record == nullptr) return;
  const char* class_name = record->class_rec != nullptr ? record->class_rec->name.chars() : "";
  dprintfx(D_QUEUE, 0, "\t\t%s %s class %s queued queue\n", owner_kind, owner_name.chars(), class_name);
  show_found_steps(record->queued_queue);
  dprintfx(D_QUEUE, 0, "\t\t%s %s class %s not queued queue\n", owner_kind, owner_name.chars(), class_name);
  show_found_steps(record->not_queued_queue);
}

}  // namespace

void cm::scan_steps(Vector<cmStep*>* list, UserRec* user, ScanSteps* scanner) {
  if (user == nullptr) return;
  for_each_record(user->user_classes, [&](AuxClassRec* record) {
    offer_all(record->queued_queue, list, scanner);
    offer_all(record->not_queued_queue, list, scanner);
  });
}

void cm::scan_steps(Vector<cmStep*>* list, cmMachine* schedd, ScanSteps* scanner) {
  if (schedd == nullptr) return;
  schedd->schedd_steppath.scan(ScanSteps::update_list, list, scanner);
}

void cm::scan_steps(Vector<cmStep*>* list, string* job_id, ScanSteps* scanner) {
  // The trace text the lock lines have always carried.
  static const char kFn[] = "void cm::scan_steps(Vector<cmStep*>*, String*, UserCommand*)";
  if (list == nullptr || job_id == nullptr || scanner == nullptr) return;
  BTreeManager<cmJob, string>::Path job_cursor(0, 5);
  cmJob* job = jobpath.find(job_cursor, job_id);
  if (job == nullptr) return;
  BTreeManager<cmStep, string>::Path step_cursor(0, 5);
  // Walked without queues_lock: the walk keeps the list whole meanwhile.
  cmJob::StepsWalk walk(job);
  UiListCursor cursor = nullptr;
  for (Step* member = job->steps()->first(cursor); member != nullptr; member = job->steps()->next(cursor)) {
    string step_id = member->id();
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", kFn);
    cmStep* step = global_steppath.find(step_cursor, &step_id);
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", kFn);
    if (step == nullptr) continue;
    // The reference of the lookup goes with the step into the list, or back at once.
    if (scanner->check_step(step) != 0) {
      list->insert(step);
    } else {
      step->rel_ref(kFn);
    }
  }
  job->rel_ref(kFn);
}

void cm::scan_steps(Vector<cmStep*>* list, ScanSteps* scanner) {
  static const char kFn[] = "void cm::scan_steps(Vector<cmStep*>*, ScanSteps*)";
  UpdateQueuesGuard queues(kScanAll);
  for_each_current_machine(kFn, [&](cmMachine* machine) {
    MachineLockGuard hold(machine, kFn);
    offer_all(machine->running_steppath, list, scanner);
    offer_all(machine->pending_steppath, list, scanner);
  });

  classpath.scan(ClassRec::scan, list, scanner);
  dprintfx(D_LOCKING, 0, " LOCK: classpath released for %s\n", kScanAll);
  deferredqueue.scan(ScanSteps::update_context_list, list, scanner);
  dprintfx(D_LOCKING, 0, " LOCK: deferred released for %s\n", kScanAll);
  offer_all(HoldList, list, scanner);
  offer_all(CompletedList, list, scanner);
}

int cm::send_status(int (*fn)(cmMachine*, void*), void* arg) {
  static const char kFn[] = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
  if (fn == nullptr) return 1;
  // The table never gives a machine up, so the copy needs no references.
  Vector<cmMachine*> machines(0, 5);
  for_each_current_machine(kFn, [&](cmMachine* machine) { machines.insert(machine); });

  int result = 1;
  for (int i = 0; i < machines.size(); ++i) {
    cmMachine* machine = machines[i];
    const char* name = machine->name().chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested shared lock for cm_machine for machine %s in cm::send_status\n", name);
    machine->machine_lock.pr();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired shared lock for cm_machine for machine %s in cm::send_status\n", name);
    bool called = machine->has_flag(cmMachine::SCHEDD_CONTACTED);
    if (called) result = fn(machine, arg);
    machine->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released shared lock for cm_machine for machine %s in cm::send_status\n", name);
    if (called && result == 0) break;
  }
  return result;
}

int cm::send_cluster_status(int (*fn)(cmMachine*, void*), void* arg) {
  if (fn == nullptr) return 1;
  return fn(nullptr, arg);
}

void cm::show_queues(cmStep* step) {
  if (step == nullptr || !dprintf_flag_is_set(D_QUEUE, 0)) return;
  if (step->user_rec != nullptr) show_aux_queues(step->user_class_rec, "User", step->user_rec->name);
  if (step->group_rec != nullptr) show_aux_queues(step->group_class_rec, "Group", step->group_rec->name);
  ClassRec* record = step->class_rec;
  if (record == nullptr) return;
  dprintfx(D_QUEUE, 0, "\t\tClass %s waiting queue\n", record->name.chars());
  show_found_steps(record->waiting_queue);
  dprintfx(D_QUEUE, 0, "\t\tClass %s not queued queue\n", record->name.chars());
  show_found_steps(record->not_queued_queue);
}

void cm::show_queues_usergroup() {
  if (!dprintf_flag_is_set(D_QUEUE, 0)) return;
  for_each_record(UserList, [](UserRec* user) {
    for_each_record(user->user_classes, [user](AuxClassRec* record) { show_aux_queues(record, "User", user->name); });
  });
  for_each_record(GroupList, [](GroupRec* group) {
    for_each_record(group->group_classes,
                    [group](AuxClassRec* record) { show_aux_queues(record, "Group", group->name); });
  });
}
