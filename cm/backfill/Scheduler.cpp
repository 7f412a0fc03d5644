// Scheduler: the base bodies of class domains and machine-change notification.
#include "Scheduler.h"

#include <time.h>

#include <string_view>

#include "cm.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

// Works in two steps: each class first gets a number of its own, then the classes that share a
// machine are given one common number. Under backfill, classes A, B and C start as 1, 2 and 3. A
// first machine running A and B makes both 1 and records domain 1. A second machine running B and
// C finds B's 1 already known and gives it to C, so num_domains ends as 1.
void Scheduler::scheduler_init() {
  static const char kFn[] = "virtual void Scheduler::scheduler_init()";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  {
    // The inner block ends this write lock before the first machine_lock is requested, so the two
    // are not held together here.
    TracedLock hold(daemon->classpath, "classpath", kFn, TracedLock::WRITE);
    int domain = kind == GANG ? 0 : 1;
    BTreeManager<ClassRec, char>& classes = daemon->classpath;
    for (void* record = classes.tree_path.locate_first(classes.member_path); record != nullptr;
         record = classes.tree_path.locate_next(classes.member_path)) {
      static_cast<ClassRec*>(record)->domain_num = domain++;
    }
  }
  // The caller holds serverpath. One pass: a class numbered on an earlier machine is not
  // renumbered when a later machine joins it to another domain.
  Vector<int> known_domains(0, 5);
  BTreeManager<cmMachine, cmMachine>& machines = daemon->serverpath;
  for (void* member = machines.tree_path.locate_first(machines.member_path); member != nullptr;
       member = machines.tree_path.locate_next(machines.member_path)) {
    cmMachine* machine = static_cast<cmMachine*>(member);
    const char* name = machine->name().chars();
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
    machine->machine_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n", name);
    // kNoDomain is larger than the class numbers, so the first class looked at replaces it in the
    // minimum below.
    int candidate = kNoDomain;
    int found = 0;
    for (RunClassRec* record = machine->runclasspath.first(); record != nullptr; record = machine->runclasspath.next()) {
      int domain = record->class_rec->domain_num;
      // A domain that is already known wins over a smaller number. With 4 known and a machine
      // running classes numbered 2 and 4, the candidate is first 2, then 4, and both classes
      // become 4.
      if (known_domains.find(domain)) {
        candidate = domain;
        found = 1;
        break;
      }
      if (domain < candidate) candidate = domain;
    }
    // The number is written through class_rec, so another machine whose run-class record points to
    // the same class sees the joined number when its turn comes.
    for (RunClassRec* record = machine->runclasspath.first(); record != nullptr; record = machine->runclasspath.next()) {
      record->class_rec->domain_num = candidate;
    }
    // A domain that was found is already in the vector. Inserting it again would count it twice in
    // num_domains.
    if (!found) known_domains.insert(candidate);
    dprintfx(D_FULLDEBUG, 0, "For machine %s, existing domain is %d, its domain is %d\n", name, found, candidate);
    machine->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n", name);
  }
  num_domains = known_domains.size();
  dprintfx(D_FULLDEBUG, 0, "Number of domains is %d\n", num_domains);
}

void Scheduler::inform_changes(cmMachine* machine) {
  if (machine == nullptr) return;
  // One reading of the clock serves both stamps, so the scheduler's time and the machine's time
  // are equal for the same change.
  int now = static_cast<int>(time(nullptr));
  domain_changed_time = now;
  machine->last_change_time = now;
  dprintfx(D_FULLDEBUG, 0, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
           machine->name().chars(), now);
}

namespace {

// A 64-bit limit as the 32-bit value the queues order by (clamped; -1 stays "no limit").
int limit_as_int(long long value) {
  // Plain narrowing could change the meaning of a large limit: 4294967295 would become -1 and be
  // read as "no limit". Here it becomes 2147483647.
  if (value > 2147483647LL) return 2147483647;
  if (value < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<int>(value);
}

}  // namespace

void Scheduler::manage_wallclockqueue(cmStep* step) {
  cm* central = cm::thecm;
  const int state = step->state;
  const bool holds = state == Step::PENDING || state == Step::RUNNING;
  const bool done = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
  auto manage = [&](long long limit, TimeDelayQueue& queue, int end_time, const char* added, const char* removed) {
    // A limit of -1 leaves this queue untouched whatever the step's state. The hard and soft
    // limits are judged separately, so a step may be filed on one queue and not on the other.
    if (limit_as_int(limit) == -1) return;
    if (holds) {
      // Filed again: the queue reads the due time at the enqueue, and the end may have moved.
      queue.dequeue(step);
      queue.enqueue(step);
      dprintfx(D_NEGOTIATE, 0, added, step->id().chars(), end_time);
    } else if (done) {
      queue.dequeue(step);
      dprintfx(D_NEGOTIATE, 0, removed, step->id().chars());
    }
  };
  const LimitPair& limit = step->stepVars()->wall_clock_limit;
  // The end time passed here goes no further than the debug line; the queue gets just the step.
  manage(limit.hard, central->wallclockhardqueue, step->expected_end_time,
         "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
         "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n");
  manage(limit.soft, central->wallclocksoftqueue, step->soft_limit_end_time,
         "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
         "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n");
}

// --- Steps that hold a machine through the assigned queue --------------------------------------

void cm::check_machine_assigned(Context* member, void* list, void* machine) {
  // This is the callback release_assigned hands to assignedqueue.scan. The two untyped arguments
  // must arrive as the step vector and then the machine, because the casts below cannot check
  // them.
  if (member == nullptr || list == nullptr || machine == nullptr) {
    _qmexcept_File = "cm/Scheduler";
    _qmexcept_Line = 4172;
    _qmexcept_Exit = 1;
    qmexcept("Invalid entry to check_machine_assigned (%p %p %p).", static_cast<void*>(member), list, machine);
  }
  cmStep* step = static_cast<cmStep*>(member);
  Vector<cmStep*>* collected = static_cast<Vector<cmStep*>*>(list);
  StepLockGuard lock(step, StepLockGuard::READ,
                     "static void cm::check_machine_assigned(Context*, void*, void*)");
  if (step->run_mach == nullptr) return;
  // A step that names the machine twice is collected (and referenced) twice.
  for (int i = 0; i < step->run_machine_count; ++i) {
    // The machine is compared by address, so nothing is read from it and its lock is not needed
    // here.
    if (step->run_mach[i] != machine) continue;
    // The reference is taken while the step is still locked. It keeps the step for
    // release_assigned, which uses it after this lock and the scan have ended.
    step->get_ref("static void cm::check_machine_assigned(Context*, void*, void*)");
    collected->insert(step);
  }
}

void cm::release_assigned(cmMachine* machine) {
  static const char kFn[] = "void cm::release_assigned(cmMachine*)";
  UpdateQueuesGuard hold("cm::release_assigned");
  Vector<cmStep*> holding(0, 5);
  // Steps are collected first and requeued afterwards, because dequeue_step and enqueue_step could
  // otherwise change the queue while the scan is still walking it.
  assignedqueue.scan(check_machine_assigned, &holding, machine);
  for (int i = 0; i < holding.size(); ++i) {
    cmStep* step = holding[i];
    {
      // The block ends the write lock before rel_ref below. If that were the last reference, the
      // guard would otherwise unlock a step that is already gone.
      StepLockGuard lock(step, StepLockGuard::WRITE, kFn);
      dequeue_step(step);
      enqueue_step(step);
      step->rescan_stamp = timeStamp();
      if (step->class_rec != nullptr) step->class_rec->flags |= ClassRec::RESCAN_ON;
    }
    // One release per collected entry balances the get_ref of the callback. A step collected twice
    // is requeued twice and released twice.
    step->rel_ref("static void cm::check_machine_assigned(Context*, void*, void*)");
  }
}

// --- Bit maps, quotas, inventories and user messages ---------------------------------------------

void Scheduler::step_init(cmStep* step) {
  cm* central = cm::thecm;
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Scheduler::step_init\n");
  // create_vector_map expects its caller to hold serverpath and takes the machine locks itself, so
  // serverpath has to come first.
  central->serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Scheduler::step_init\n");
  create_vector_map(step);
  central->serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Scheduler::step_init\n");
}

void Scheduler::appendMessageLine(cmStep* step, const string& line) {
  // Both views point into the strings without copying. They must not be used after the message is
  // appended to, which may move its text.
  const std::string_view text(step->message.chars(), static_cast<size_t>(step->message.length()));
  const std::string_view wanted(line.chars(), static_cast<size_t>(line.length()));
  // An empty text adds nothing.
  if (wanted.empty()) return;
  // A match inside a longer line does not settle the question, so the search goes on one character
  // later. With the message "abc\nab\n" and the line "ab", the match at 0 fails because 'c'
  // follows, and the one at 4 is a whole line, so nothing is appended.
  for (size_t at = text.find(wanted); at != std::string_view::npos; at = text.find(wanted, at + 1)) {
    const bool starts_line = at == 0 || text[at - 1] == '\n';
    // The test for the end of the message must come before the character after the match is read,
    // or the index would run past the text.
    const bool ends_line = wanted.back() == '\n' || at + wanted.size() == text.size() || text[at + wanted.size()] == '\n';
    if (starts_line && ends_line) return;
  }
  // The line is added as it stands. A separating newline has to be part of the line itself.
  step->message += line;
}

const char* Scheduler::daemonName() { return cm::thecm != nullptr ? cm::thecm->myName() : dprintf_command(); }
