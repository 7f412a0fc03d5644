// Reconfiguration on SIGHUP: the settings read again, the limits of users, groups and classes and
// the machines' schedd limits and marks taken over, machines the configuration dropped or fenced
// brought down, then a negotiation cycle requested. Runs on the library's signal thread, never in
// a signal handler.
#include <stdlib.h>
#include <unistd.h>
#include <sys/time.h>

#include <vector>

#include "ClassRec.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "cm.h"
#include "cmFairShare.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Stanzas.h"
#include "qm/TracedLock.h"

namespace {

const char kReconfigFn[] = "void cm::reconfig()";
const int kUserStanza = 9;
const int kGroupStanza = 5;
const int kClassStanza = 2;
const int kClassUserStanza = 143;

// A stanza the lookup answered, released with the reconfiguration's label. A lookup that finds
// not even the "default" stanza ends the process with the case's text.
class ReconfigStanza {
 public:
  ReconfigStanza(QmConfig* stanza, const char* missing) : stanza_(stanza) {
    if (stanza_ != nullptr) return;
    dprintfx(D_ALWAYS, 0, "%s", missing);
    if (cm::thecm != nullptr) cm::thecm->exit(1);
    _exit(1);
  }
  ~ReconfigStanza() { stanza_->rel_ref(kReconfigFn); }
  ReconfigStanza(const ReconfigStanza&) = delete;
  ReconfigStanza& operator=(const ReconfigStanza&) = delete;
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(stanza_);
  }
  QmConfig* get() const { return stanza_; }

 private:
  QmConfig* stanza_;
};

// Whether a new running limit lets steps run that the old one kept back: the old one was a limit,
// it changed, and the new one is none or above what runs now.
bool running_limit_opened(int before, int after, int running) {
  return before >= 0 && after != before && (after < 0 || after > running);
}

void rescan_queued_steps(RecordTree<AuxClassRec>& records) {
  for (AuxClassRec* record = records.first(); record != nullptr; record = records.next()) {
    StepQueue& queue = record->queued_queue;
    for (cmStep* step = queue.first(); step != nullptr; step = queue.next()) cm::set_rescan_on(step, nullptr, nullptr);
  }
}

template <class T>
std::vector<T*> records_of(RecordTree<T>& tree) {
  std::vector<T*> records;
  for (T* record = tree.first(); record != nullptr; record = tree.next()) records.push_back(record);
  return records;
}

// The limits of a user or a group section, with the lines both write.
template <class Record>
void take_principal_limits(Record& record, QmPrincipalStanza& section, const char* kind) {
  record.max_steps_running = section.max_steps_running();
  record.max_steps_queued = section.max_steps_queued();
  record.max_steps_idle = section.max_steps_idle();
  record.max_total_tasks = section.max_total_tasks();
  dprintfx(D_FULLDEBUG, 0,
           "reconfig:: %s %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, max_total_tasks=%d\n", kind,
           record.name.chars(), record.max_steps_queued, record.max_steps_idle, record.max_steps_running,
           record.max_total_tasks);
  record.max_reservations = section.max_reservations();
  dprintfx(D_RESERVATION, 0, "RES: cm::reconfig: %s %s, max_reservations = %d, cur_total_reservations = %d\n", kind,
           record.name.chars(), record.max_reservations, record.cur_total_reservations);
  record.max_reservation_duration = section.max_reservation_duration();
  dprintfx(D_RESERVATION, 0, "RES: cm::reconfig: %s %s, max_reservation_duration = %d\n", kind, record.name.chars(),
           record.max_reservation_duration);
  record.fair_shares = section.fair_shares();
  if (FairShare::isOn) {
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: cm::reconfig: %s %s, fair_shares = %d\n", kind, record.name.chars(),
             record.fair_shares);
  }
}

void reconfig_user_class(UserRec& user, AuxClassRec& record) {
  const char* class_name = record.class_rec != nullptr ? record.class_rec->name.chars() : "default";
  ReconfigStanza class_stanza(QmConfig::get_stanza(class_name, kClassStanza), "cm::reconfig: Class stanza is NULL.\n");
  ReconfigStanza user_stanza(QmConfig::get_substanza(class_stanza.get(), user.name.chars(), kClassUserStanza),
                             "cm::reconfig: User substanza is NULL.\n");
  QmClassUserStanza* limits = user_stanza.as<QmClassUserStanza>();
  if (limits != nullptr) {
    record.max_steps_queued = limits->max_steps_queued();
    record.max_steps_idle = limits->max_steps_idle();
    record.max_steps_running = limits->max_steps_running();
    record.max_total_tasks = limits->max_total_tasks();
  }
  dprintfx(D_FULLDEBUG, 0,
           "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, max_steps_running=%d, "
           "max_total_tasks=%d\n",
           user.name.chars(), class_name, record.max_steps_queued, record.max_steps_idle, record.max_steps_running,
           record.max_total_tasks);
}

void reconfig_user(UserRec& user) {
  int before = user.max_steps_running;
  ReconfigStanza stanza(QmConfig::get_stanza(user.name.chars(), kUserStanza), "cm::reconfig: User stanza is NULL.\n");
  if (QmPrincipalStanza* section = stanza.as<QmPrincipalStanza>()) take_principal_limits(user, *section, "UserRec");
  // The records are collected first: a queued-limit check moves steps between their queues.
  for (AuxClassRec* record : records_of(user.user_classes)) {
    reconfig_user_class(user, *record);
    if (record->at_max) record->check_maxqueued();
  }
  if (running_limit_opened(before, user.max_steps_running, user.steps_running.amount)) {
    dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for user %s\n", user.name.chars());
    rescan_queued_steps(user.user_classes);
  }
  if (user.flags & UserRec::QUEUE_LIMIT) user.check_maxqueued_user();
}

void reconfig_group(GroupRec& group) {
  int before = group.max_steps_running;
  ReconfigStanza stanza(QmConfig::get_stanza(group.name.chars(), kGroupStanza),
                        "cm::reconfig: Group stanza is NULL.\n");
  if (QmPrincipalStanza* section = stanza.as<QmPrincipalStanza>()) take_principal_limits(group, *section, "GroupRec");
  if (running_limit_opened(before, group.max_steps_running, group.steps_running.amount)) {
    dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for group %s\n", group.name.chars());
    rescan_queued_steps(group.group_classes);
  }
  if (group.flags & GroupRec::AT_MAX_QUEUED) group.check_maxqueued_group();
}

// A machine's lock for the reconfiguration, with its traces.
class ReconfigMachineHold : public MachinePassLock {
 public:
  explicit ReconfigMachineHold(cmMachine* machine)
      : MachinePassLock(machine, "cm::reconfig", MachinePassLock::EXCLUSIVE, "\n\n") {}
};

// One machine of the reconfiguration's walk (under its lock): its schedd limit and marks taken
// over, and whether the machine, or its schedd, is to go down.
void reconfig_machine(cmMachine& machine, int machine_check, Vector<cmMachine*>& down, Vector<cmMachine*>& schedd_down) {
  if (machine_check && machine.has_flag(cmMachine::SCHEDD_CONTACTED) && !machine.isCurrent()) {
    machine.clear_flag(cmMachine::SCHEDD_CONTACTED);
    down.insert(&machine);
  }
  if (machine.schedd_fenced()) schedd_down.insert(&machine);

  QmMachineStanza* stanza = machine.machine_config();
  int before = machine.scheduled_limit;
  machine.scheduled_limit = stanza != nullptr ? stanza->max_jobs_scheduled() : -1;
  if (running_limit_opened(before, machine.scheduled_limit, machine.steps_scheduled.amount)) {
    dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for schedd %s\n", machine.name().chars());
    machine.schedd_steppath.scan(cm::set_rescan_on, nullptr, nullptr);
  }

  bool exclusive = stanza != nullptr && stanza->master_node_exclusive() != 0;
  if (exclusive != machine.has_flag(cmMachine::MASTER_NODE_EXCLUSIVE)) {
    RecordTree<RunClassRec>& classes = machine.runclasspath;
    for (RunClassRec* record = classes.first(); record != nullptr; record = classes.next()) {
      record->run_stamp = 0.0;
      record->defer_stamp = 0;
      record->rc_flags &= ~0x2u;
    }
    if (exclusive) {
      machine.set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    } else {
      machine.clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    }
  }
  // The next back-level job from this schedd is mailed about again.
  machine.backlevel_notice = 0;
}

}  // namespace

void cm::handleSighup() { reconfig(); }

void cm::requestNegotiationCycle(const char* text) {
  dprintfx(D_NEGOTIATE, 0, "%s", text);
  if (Max_CM_cycle_delay <= 0) return;
  negotiate_event.lock();
  if (!negotiate_event.isPosted()) negotiate_event.do_post(1);
  negotiate_event.unlock();
}

void cm::reconfig() {
  Vector<cmMachine*> down(0, 5);
  Vector<cmMachine*> schedd_down(0, 5);
  // The configuration is swapped in under its write hold, which comes before every other lock.
  reacquireConfiguration(true, kReconfigFn);

  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::reconfig\n");
  serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::reconfig\n");
  UpdateQueuesGuard queues("cm::reconfig");
  // The records are aged with the settings still in force before they are read again.
  if (FairShare::isOn && fair_share_table != nullptr) fair_share_table->update_ALL(kReconfigFn);
  dprintfx(D_ALWAYS, 0, "Re reading config file\n");
  init_params();
  if (FairShare::isOn) {
    cmFairShare::calculateCpuPerShare("cm::reconfig");
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", "cm::reconfig",
             cmFairShare::number_of_processors, cmFairShare::cpu_per_share);
  }
  serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::reconfig\n\n");

  for (UserRec* user : records_of(UserList)) reconfig_user(*user);
  for (GroupRec* group : records_of(GroupList)) reconfig_group(*group);
  classpath.scan(ClassRec::reconfig, nullptr, nullptr);

  int machine_check = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->machine_authenticate() : 0;
  TracedLock::lock_read(Machine::MachineSync, "MachineSync", kReconfigFn);
  Machine::machineNamePath.scan([&](Machine* found) {
    cmMachine* machine = dynamic_cast<cmMachine*>(found);
    if (machine == nullptr) return;
    ReconfigMachineHold hold(machine);
    reconfig_machine(*machine, machine_check, down, schedd_down);
  });
  TracedLock::unlock(Machine::MachineSync, "MachineSync", kReconfigFn);

  for (int i = 0; i < down.size(); ++i) {
    ReconfigMachineHold hold(down[i]);
    down[i]->machine_down();
  }
  for (int i = 0; i < schedd_down.size(); ++i) {
    if (!schedd_down[i]->has_flag(cmMachine::SCHEDD_UP)) continue;
    ReconfigMachineHold hold(schedd_down[i]);
    schedd_down[i]->schedd_down();
  }

  if (external_scheduler) {
    Vector<Context*> snapshot(0, 5);
    assignedqueue.scan(insert_context, &snapshot, nullptr);
    for (int i = 0; i < snapshot.size(); ++i) {
      cmStep* step = static_cast<cmStep*>(snapshot[i]);
      {
        StepLockGuard hold(step, StepLockGuard::WRITE, kReconfigFn);
        dequeue_step(step);
        enqueue_step(step);
        step->rescan_stamp = timeStamp();
        if (step->class_rec != nullptr) step->class_rec->flags |= ClassRec::RESCAN_ON;
      }
      step->rel_ref(nullptr);
    }
    snapshot.clear();
  }
  queues.release();

  requestNegotiationCycle("cm::reconfig requests NEGOTIATOR CYCLE\n");
  reacquireConfiguration(false, kReconfigFn);
}
