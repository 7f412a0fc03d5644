// The central manager daemon object: construction, the decoders' hooks and the job keys.
#include <time.h>

#include <new>

#include "SharedCredentials.h"
#include "Hard.h"
#include "JobStartPreemptCollection.h"
#include "cm.h"
#include "Gang.h"
#include "cmFairShare.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmMcmManager.h"
#include "cmStep.h"
#include "ClassRec.h"
#include "Scheduler.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

namespace {

// The three job key methods below all take job_key_lock under this one name, so a trace of the
// lock reads the same whichever of them holds it.
const char kJobKeyLock[] = "job key lock";

}  // namespace

// Set by the constructor and cleared by the destructor, so code without a cm at hand must allow
// for null, as the stanza check of the reconfiguration does.
cm* cm::thecm = nullptr;
// Static, so the lists exist apart from any daemon object. do_get_user and do_get_group fill the
// first two, and the destructor empties those two.
RecordTree<UserRec> cm::UserList{64, 32, 32, user_name_compare};
RecordTree<GroupRec> cm::GroupList{64, 32, 32, group_name_compare};
RecordTree<cmStep> cm::HoldList{64, 32, 32, step_compare};
RecordTree<cmStep> cm::MinumumList{64, 32, 32, step_compare};
RecordTree<cmStep> cm::CompletedList{64, 32, 32, step_compare};

namespace {

Vector<string> two_empty_texts() {
  Vector<string> texts(0, 5);
  texts.insert(string(""));
  texts.insert(string(""));
  return texts;
}

// Removal goes by the record's own name, so the record must leave the tree before it is deleted.
// Asking for the first record again each time avoids stepping on from one that is gone.
template <class T>
void delete_records(RecordTree<T>& records) {
  for (T* record = records.first(); record != nullptr; record = records.first()) {
    records.remove(const_cast<char*>(record->name.chars()));
    delete record;
  }
}

}  // namespace

// The list starts with two entries, both empty, so the first reason added brings its size to
// three.
Vector<string> SchedulingReasons::reasons = two_empty_texts();

// A text already listed is not added twice. An empty reason is dropped too, since the list starts
// with empty texts.
void SchedulingReasons::add(const string& reason) {
  for (int i = 0; i < reasons.size(); ++i) {
    if (reasons[i] == reason) return;
  }
  reasons.insert(reason);
}

cm::cm()
    : QmNetProcess(1),
      global_steppath(step_id_compare),
      jobpath(job_id_compare),
      classpath(class_name_compare),
      userpreemptedpath(step_id_compare),
      systempreemptedpath(step_preempted_prio_compare),
      recoverypath(step_prio_compare),
      globalwaitpath(step_prio_compare),
      orphanpath(step_compare) {
  thecm = this;
  start_time = static_cast<int>(time(nullptr));
  gang_timestamp = start_time;
  negotiation_requested.store(0);
  // These hooks let code that knows just the base classes create the manager's own types, which
  // the casts down to cmStep and cmMachine elsewhere count on.
  Step::_allocFcn = cm::allocStep;
  Job::_allocFcn = cm::allocJob;
  Machine::_allocFcn = cm::alloccmMachine;
  register_cm_cpu_books(true);
  // Until a scheduler is set, incMachineIndex does nothing.
  scheduler = nullptr;
  machine_count = 0;
  dispatch_time_total = 0.0;
  fair_share_table = new cmFairShareHashtable("globalCMFairShareHashtable");
}

// The order matters: timers and queues stop first, then the records go, and the scheduler is
// deleted after the collection has dropped its pointer to it.
cm::~cm() {
  // Nothing may run on a timer's or a queue's thread while the object comes apart.
  for (IntervalTimer* timer : {static_cast<IntervalTimer*>(&thread_count_timer),
                               static_cast<IntervalTimer*>(&machine_monitor_timer),
                               static_cast<IntervalTimer*>(&rebalance_timer),
                               static_cast<IntervalTimer*>(&partition_cleanup_timer)}) {
    timer->update_interval(0);
    timer->wait_till_inactive();
  }
  for (cmTimeDelayQueue* queue : {static_cast<cmTimeDelayQueue*>(&inactivequeue), static_cast<cmTimeDelayQueue*>(&rejectqueue),
                                  static_cast<cmTimeDelayQueue*>(&wallclockhardqueue),
                                  static_cast<cmTimeDelayQueue*>(&wallclocksoftqueue),
                                  static_cast<cmTimeDelayQueue*>(&assignedqueue),
                                  static_cast<cmTimeDelayQueue*>(&deferredqueue),
                                  static_cast<cmTimeDelayQueue*>(&reservationremovequeue),
                                  static_cast<cmTimeDelayQueue*>(&reservationendqueue),
                                  static_cast<cmTimeDelayQueue*>(&reservationstartqueue),
                                  static_cast<cmTimeDelayQueue*>(&reservationsetupqueue)}) {
    queue->close();
  }
  delete_records(UserList);
  delete_records(GroupList);
  // The jobs still held keep their credentials; the table lets its references go.
  shared_credentials::forget_all();
  // Class records live as long as the daemon object: the class tree holds them without
  // references, so the object deletes them when it goes.
  for (void* record = classpath.tree_path.locate_first(classpath.member_path); record != nullptr;
       record = classpath.tree_path.locate_first(classpath.member_path)) {
    ClassRec* going = static_cast<ClassRec*>(record);
    classpath.do_dequeue(const_cast<char*>(going->name.chars()));
    delete going;
  }
  // The collection outlives the daemon object: it must not keep the scheduler that goes.
  JobStartPreemptCollection* collection = JobStartPreemptCollection::me;
  // The comparison needs the scheduler pointer as it was, so it comes before the delete below. A
  // collection that points to another scheduler is left alone.
  if (collection != nullptr && static_cast<Scheduler*>(collection->scheduler) == scheduler) collection->scheduler = nullptr;
  // The disjoint sets belong to their path.
  while (Gdisjset* set = static_cast<Gdisjset*>(Gdisjsetpath.tree_path.locate_first(Gdisjsetpath.member_path))) {
    // A set that cannot be dequeued would come back as the first one forever, so the loop ends
    // there and that set is not deleted.
    if (!Gdisjsetpath.do_dequeue(set)) break;
    delete set;
  }
  delete scheduler;
  scheduler = nullptr;
  // The reservation paths hold a reference on each reservation: give them back.
  global_reservation_path.do_clear();
  active_reservation_path.do_clear();
  delete fair_share_table;
  while (DuplicateKey* record = duplicate_keys.delete_first()) delete record;
  // A hook is cleared only while it still points to this class's function; one that was replaced
  // since stays in force.
  if (Step::_allocFcn == cm::allocStep) Step::_allocFcn = nullptr;
  if (Job::_allocFcn == cm::allocJob) Job::_allocFcn = nullptr;
  if (Machine::_allocFcn == cm::alloccmMachine) Machine::_allocFcn = nullptr;
  if (thecm == this) thecm = nullptr;
}


Step* cm::allocStep() { return new cmStep(); }
Job* cm::allocJob() { return new cmJob(); }
Machine* cm::alloccmMachine() { return new cmMachine(); }

void cm::incMachineIndex(cmMachine* m) {
  if (scheduler != nullptr && m != nullptr) scheduler->addMachine(m->index, *m);
}

// Keys run from 1 to kMaxJobKey, and key k is bit k - 1 of job_keys. The search starts after the
// last key given: with 5 given last and 6 in use, bit 5 is found set, bit 6 is free, and 7 is
// returned. The result is -1 when no key is free.
int cm::createJobKey() {
  static const char kFn[] = "int cm::createJobKey()";
  TracedLock hold(job_key_lock, kJobKeyLock, kFn, TracedLock::WRITE);
  if (last_job_key == -1) {
    // The first key comes from the clock; a result of 0 is not a key, and the range test in the
    // loop turns it into 1.
    last_job_key = static_cast<int>(time(nullptr) & kMaxJobKey);
  } else {
    last_job_key += 1;
  }
  // One full cycle over the keys at most: with every key in use there is none to give.
  for (int tried = 0; tried < kMaxJobKey; ++tried, ++last_job_key) {
    if (last_job_key < 1 || last_job_key > kMaxJobKey) last_job_key = 1;
    if (!job_keys.test(last_job_key - 1)) {
      // The bit is set under the same hold that tested it, so two callers cannot get the same key.
      job_keys += last_job_key - 1;
      return last_job_key;
    }
  }
  if (last_job_key < 1 || last_job_key > kMaxJobKey) last_job_key = 1;
  dprintfx(D_ALWAYS, 0, "%s: all %d job keys are in use; no key is assigned.\n", kFn, kMaxJobKey);
  return -1;
}

// Takes over a key the step already has, where createJobKey picks a new one. A key of -1 means
// none.
void cm::recordJobKey(cmStep* s) {
  static const char kFn[] = "void cm::recordJobKey(cmStep*)";
  if (s == nullptr || s->job_key == -1) return;
  int k = s->job_key;
  if (k < 1 || k > kMaxJobKey) {
    dprintfx(D_ALWAYS, 0, "%s: job key %d of step %s is outside 1 to %d and is ignored.\n", kFn, k,
             s->id().chars(), kMaxJobKey);
    return;
  }
  TracedLock hold(job_key_lock, kJobKeyLock, kFn, TracedLock::WRITE);
  dprintfx(D_FULLDEBUG, 0, "Job key %d was previously assigned to step %s.\n", k, s->id().chars());
  s->job_key_held = true;
  if (!job_keys.test(k - 1)) {
    // The first holder of a key gets the bit but no DuplicateKey record. Moving last_job_key makes
    // the next search start after this key.
    job_keys += k - 1;
    last_job_key = k;
    return;
  }
  // The count starts at 2 for the first holder, which has no record, and this step.
  DuplicateKey* record = new DuplicateKey{k, s, 2};
  UiListCursor cursor = nullptr;
  for (DuplicateKey* other = duplicate_keys.next(cursor); other != nullptr; other = duplicate_keys.next(cursor)) {
    if (other->key != k) continue;
    // Every record of a key carries the same count, the number of its holders. If A, B and C take
    // key 7 in turn, B's record goes from 2 to 3 and C's is set to 3. The new record joins the
    // list after the loop, so it is not counted twice.
    other->count += 1;
    record->count = other->count;
  }
  duplicate_keys.insert_last(record);
  dprintfx(D_ALWAYS, 0, "Job key %d is assigned to more than one step.\n", k);
  dprintfx(D_FULLDEBUG, 0, "Duplicate count for job key %d is %d.\n", k, record->count);
}

// Gives the step's key back, whatever the name suggests; the key becomes free when its last holder
// leaves.
void cm::getJobKey(cmStep* s) {
  static const char kFn[] = "void cm::getJobKey(cmStep*)";
  if (s == nullptr || s->job_key == -1) return;
  int k = s->job_key;
  TracedLock hold(job_key_lock, kJobKeyLock, kFn, TracedLock::WRITE);
  // Stays 0 when the key has no record, which means this step was the sole holder.
  int remaining = 0;
  UiListCursor cursor = nullptr;
  for (DuplicateKey* record = duplicate_keys.next(cursor); record != nullptr; record = duplicate_keys.next(cursor)) {
    if (record->key != k) continue;
    record->count -= 1;
    remaining = record->count;
    // A step without a record of its own only lowers the others' counts. With A, B and C on key 7,
    // A leaving turns both counts to 2, B leaving drops its record and leaves C's at 1, and C
    // leaving reaches 0 and frees the key.
    if (record->step == s) {
      duplicate_keys.delete_next(cursor);
      delete record;
    }
  }
  dprintfx(D_FULLDEBUG, 0, "Job key %d is removed from step %s.\n", k, s->id().chars());
  if (remaining == 0) {
    // recordJobKey ignores keys outside the range, so they have no bit to clear.
    if (k >= 1 && k <= kMaxJobKey) job_keys -= k - 1;
    dprintfx(D_FULLDEBUG, 0, "Job key %d is now available to be reassigned .\n", k);
  } else {
    dprintfx(D_FULLDEBUG, 0, "Duplicate count for job key %d is reduced to %d.\n", k, remaining);
  }
}

// Finds the user's record or creates it on first use. UserList owns the record and the destructor
// deletes it, so callers must not.
UserRec* cm::do_get_user(char* name) {
  if (name == nullptr) return nullptr;
  if (UserRec* found = UserList.find(name)) return found;
  // The nothrow form returns null on failure, which the test below relies on; the plain form would
  // throw past it.
  UserRec* created = new (std::nothrow) UserRec(name);
  if (created == nullptr) QM_EXCEPT("No storage for a user record.");
  UserList.insert(created, name);
  return created;
}

// Works as do_get_user does, with GroupList as the owner; a null name gives null and creates
// nothing.
GroupRec* cm::do_get_group(char* name) {
  if (name == nullptr) return nullptr;
  if (GroupRec* found = GroupList.find(name)) return found;
  GroupRec* created = new (std::nothrow) GroupRec(name);
  if (created == nullptr) QM_EXCEPT("No storage for a group record.");
  GroupList.insert(created, name);
  return created;
}
