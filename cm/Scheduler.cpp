// Scheduler: the base bodies of class domains and machine-change notification.
#include "cm/Scheduler.h"

#include <time.h>

#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

// Groups classes into numbered domains by the machines that run them, and stamps the time of
// machine changes. scheduler_init first gives each class a number of its own under the classpath
// write lock, then visits the machines and gives the run classes of each one common number under
// that machine's lock. inform_changes puts one and the same time on the scheduler and on the
// machine.
void Scheduler::scheduler_init() {
  static const char kFn[] = "virtual void Scheduler::scheduler_init()";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  {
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
    int candidate = kNoDomain;
    int found = 0;
    // A domain already known from an earlier machine wins; otherwise the lowest number does. If a
    // first machine runs classes 3 and 2, both become 2; a second one running 1 and 2 first picks
    // 1, then meets the known 2 and moves both classes to 2.
    for (RunClassRec* record = machine->runclasspath.first(); record != nullptr; record = machine->runclasspath.next()) {
      int domain = record->class_rec->domain_num;
      if (known_domains.find(domain)) {
        candidate = domain;
        found = 1;
        break;
      }
      if (domain < candidate) candidate = domain;
    }
    for (RunClassRec* record = machine->runclasspath.first(); record != nullptr; record = machine->runclasspath.next()) {
      record->class_rec->domain_num = candidate;
    }
    // Adding only new numbers keeps the entries distinct, which lets the size serve as the domain
    // count below. A class that no machine runs keeps its first number and is not counted.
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
  int now = static_cast<int>(time(nullptr));
  domain_changed_time = now;
  machine->last_change_time = now;
  dprintfx(D_FULLDEBUG, 0, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
           machine->name().chars(), now);
}
