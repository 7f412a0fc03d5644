// The central manager's configuration pass (config) and its reading of the settings
// (init_params).
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "API_scheduler.h"
#include "Gang.h"
#include "Hard.h"
#include "HoldandDefer.h"
#include "JobStartPreemptCollection.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmDumps.h"
#include "cmFairShare.h"
#include "cmMachine.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Expr.h"
#include "qm/FairShare.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Semaphore.h"
#include "qm/Stanzas.h"
#include "qm/TracedLock.h"

namespace {

// Carries a reading of the configuration into the running central manager: cycle delays, timers,
// queue delays, default expressions, the scheduler object and the machines. The config pass swaps
// the configuration lock it was entered with for a write lock, takes serverpath and then
// queues_lock, and calls init_params under all three. It drops the two queue locks before its own
// walk over the machines and ends with a read lock on the configuration. The scheduler is made
// once and kept in a shared member; later readings can only refresh the settings of a Gang object.
const char kConfigFn[] = "virtual void cm::config()";

// Calls fn for every machine of the configuration in force, under the machine table's read lock
// and that machine's lock, with the lock lines naming where ("cm::config", "cm::init_params").
void for_each_current_machine(const char* where, const char* signature, const std::function<void(cmMachine&)>& fn) {
  // Held for the whole scan, so fn runs with the table's read lock and the machine's lock both
  // held and must not ask for the table's write lock.
  TracedLock::lock_read(Machine::MachineSync, "MachineSync", signature);
  Machine::machineNamePath.scan([&](Machine* machine) {
    cmMachine* own = dynamic_cast<cmMachine*>(machine);
    // Tested before the machine's lock is requested, so an entry that is skipped is neither locked
    // nor logged.
    if (own == nullptr || !own->isCurrent()) return;
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cm_machine for machine %s in %s\n", own->name().chars(), where);
    own->machine_lock.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cm_machine for machine %s in %s\n", own->name().chars(), where);
    fn(*own);
    own->machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cm_machine for machine %s in %s\n", own->name().chars(), where);
  });
  TracedLock::unlock(Machine::MachineSync, "MachineSync", signature);
}

// Every machine the configuration names belongs to it: each is made when the table does not have
// it yet and set up from this reading (under its lock), so the per-machine steps find it current.
void set_up_configured_machines(QmCluster& cluster) {
  const Vector<string>& names = cluster.machine_list();
  for (int i = 0; i < names.size(); ++i) {
    Machine* machine = Machine::get_machine(names[i].chars());
    if (machine == nullptr) continue;
    // The lock is a member of cmMachine, so an entry of another machine class is initialized
    // without one.
    cmMachine* own = dynamic_cast<cmMachine*>(machine);
    if (own != nullptr) own->machine_lock.p();
    machine->init(machine->name());
    if (own != nullptr) own->machine_lock.v();
    // Gives back the reference that came with get_machine. This follows the unlock because the
    // machine must not be touched through this pointer afterwards.
    machine->rel_ref("cm::init_params");
  }
}

// A timer interval in milliseconds, clamped to the int range (0 and below stop the timer).
int seconds_to_milliseconds(int seconds) {
  if (seconds <= 0) return 0;
  // 2147483 seconds still fits as 2147483000; one second more would exceed 2147483647 and
  // overflow, so it gets the maximum instead. An ordinary 300 becomes 300000.
  return seconds > 2147483 ? 2147483647 : seconds * 1000;
}

// Parses text and hands the result to the given setter when the cluster has no such expression;
// one that is present stays untouched. The setter is called on QmConfig::this_cluster without a
// null test, so a caller must have made sure that a cluster exists.
void supply_expression(const Expr* present, const char* keyword, const char* text, void (QmCluster::*set)(Expr*)) {
  if (present != nullptr) return;
  dprintfx(D_ALWAYS, 0, "\"%s\" expression not specified in config file\n", keyword);
  (QmConfig::this_cluster->*set)(scan(text));
}

}  // namespace

// Changes the mode of the configuration lock, which the caller must already hold. The change is
// not atomic: between the release and the new lock another thread may get in, so nothing read from
// the configuration before the call should be relied on after it. Without a net process the lock
// is left as it was.
void cm::reacquireConfiguration(bool write, const char* signature) {
  if (QmNetProcess::theQmNetProcess == nullptr) return;
  const char* kind = write ? "write" : "read";
  // The old lock has to go first; a thread asking for the write lock while still holding a shared
  // one would wait for itself.
  SemaphoreConfig::v();
  dprintfx(D_LOCKING, 0, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
           signature, SemaphoreConfig::state(), SemaphoreConfig::shared_count());
  dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for %s, (Current state is %s)\n", signature, kind,
           SemaphoreConfig::state());
  if (write) {
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration write lock, (Current state is %s)\n", signature,
             SemaphoreConfig::state());
  } else {
    SemaphoreConfig::pr();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", signature,
             SemaphoreConfig::state(), SemaphoreConfig::shared_count());
  }
}

void cm::config() {
  reacquireConfiguration(true, kConfigFn);
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cm::config\n");
  // serverpath comes before queues_lock and the two are released in reverse; code that takes both
  // in the other order could deadlock with this pass.
  serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cm::config\n");
  dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", "cm::config");
  queues_lock.p();
  dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", "cm::config");

  init_params();

  if (FairShare::isOn) {
    // Runs after init_params, so that the share is worked out from the new reading, and while
    // queues_lock is still held.
    cmFairShare::calculateCpuPerShare("cm::config");
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", "cm::config",
             cmFairShare::number_of_processors, cmFairShare::cpu_per_share);
  }

  dprintfx(D_LOCKING, 0, " LOCK: Released lock for config_lock in cm::config\n\n");
  queues_lock.v();
  dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", "cm::config");
  serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cm::config\n\n");

  // Read once and captured by value, so every machine in the walk is treated for the same
  // scheduler.
  const bool gang = scheduler_kind() == Scheduler::GANG;
  for_each_current_machine("cm::config", kConfigFn, [gang](cmMachine& machine) {
    if (gang) {
      // Under the gang scheduler each pass leaves the machine with a single counter, entry 0, set
      // to zero. Under the others the vector is not touched here.
      machine.running_steps_mpl.resize(1);
      machine.running_steps_mpl[0] = 0;
    }
    QmMachineStanza* stanza = machine.machine_config();
    // A machine without a stanza gets -1 as its limit, and its exclusive flag is cleared below.
    machine.scheduled_limit = stanza != nullptr ? stanza->max_jobs_scheduled() : -1;
    if (stanza != nullptr && stanza->master_node_exclusive() != 0) {
      machine.set_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    } else {
      // Cleared explicitly, since the machine object outlives a reading and would otherwise keep a
      // flag that the new configuration no longer sets.
      machine.clear_flag(cmMachine::MASTER_NODE_EXCLUSIVE);
    }
  });

  dprintfx(D_ALWAYS, 0, "*************************************************\n");
  dprintfx(D_ALWAYS, 0, "***       QMILL_NEGOTIATOR STARTING UP        ***\n");
  dprintfx(D_ALWAYS, 0, "*************************************************\n");
  dprintfx(D_ALWAYS, 0, "\n");

  // The changes are done, so the pass goes back to a shared lock, and the caller continues with
  // that one.
  reacquireConfiguration(false, kConfigFn);
}

// Returns the result of the base class's reading; no later step changes it. Without a cluster only
// that base reading takes place.
int cm::init_params() {
  static const char kFn[] = "virtual int cm::init_params()";
  int rc = QmNetProcess::init_params();
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return rc;
  // Once the frame's main runs the daemon (initialize stored the program), the log opens with the
  // first reading, so that the debug lines of the start-up reach it.
  if (!log_ready && programPath().length() > 0) {
    // init_log sets log_ready, so later readings pass over this block.
    init_printer(4);
    init_log();
  }

  QmConfig::print_CM_btree_info();
  // Empty when no machine stanza is found or it names no log directory, and then nothing is
  // dumped. The dumps come before the machines are set up again, so they show the state before
  // that step.
  string log_directory = btree_dump_directory();
  if (log_directory.length() > 0) {
    print_cmReservation(const_cast<char*>((log_directory + "/CM.QmReservation").chars()));
    print_cmStep(const_cast<char*>((log_directory + "/CM.QmStep").chars()));
  }

  Min_CM_cycle_delay = cluster->negotiator_cycle_delay();
  Max_CM_cycle_delay = cluster->negotiator_interval();
  dprintfx(D_FULLDEBUG, 0, "Min_CM_cycle_delay = %d\n", Min_CM_cycle_delay);
  dprintfx(D_FULLDEBUG, 0, "Max_CM_cycle_delay = %d\n", Max_CM_cycle_delay);

  // A changed scheduler type takes effect only after a restart.
  if (scheduler == nullptr) {
    create_scheduler(cluster->scheduler_type());
  } else if (Gang* gang = dynamic_cast<Gang*>(scheduler)) {
    // A reconfiguration: the gang settings are taken again into the same object.
    gang->copy_settings(cluster->gang_matrix_node_subset_size(), cluster->gang_matrix_broadcast_cycle(),
                        cluster->gang_matrix_reorg_cycle());
  }

  rescan_queue_interval = cluster->negotiator_rescan_queue();
  // The minimum cycle delay is the floor for this interval. With a delay of 10, a configured 5 is
  // replaced by 30, while 10 itself is accepted.
  if (rescan_queue_interval < Min_CM_cycle_delay) {
    dprintfx(D_ALWAYS, 0, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
             rescan_queue_interval);
    rescan_queue_interval = 3 * Min_CM_cycle_delay;
  }
  dprintfx(D_FULLDEBUG, 0, "CM Rescan Queue Interval = %d\n", rescan_queue_interval);
  int parallel_hold = cluster->negotiator_parallel_hold();
  // Same floor, other factor: with a delay of 10, a configured 0 becomes 50. Only the local value
  // is corrected, so this one and not the cluster's must go to set_queue_delays.
  if (parallel_hold < Min_CM_cycle_delay) {
    parallel_hold = 5 * Min_CM_cycle_delay;
    dprintfx(D_ALWAYS, 0, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
             parallel_hold);
  }
  dprintfx(D_FULLDEBUG, 0, "Negotiator Parallel Hold Interval = %d\n", parallel_hold);
  dprintfx(D_FULLDEBUG, 0, "CM Remove Completed Interval = %d\n", cluster->negotiator_remove_completed());
  dprintfx(D_FULLDEBUG, 0, "CM Reject Defer Interval = %d\n", cluster->negotiator_reject_defer());
  set_queue_delays(parallel_hold, cluster->negotiator_remove_completed(), cluster->negotiator_reject_defer());
  loadavg_increment = cluster->negotiator_loadavg_increment();
  dprintfx(D_FULLDEBUG, 0, "CM Loadavg Increment = %f\n", loadavg_increment);
  int machine_update = cluster->machine_update_interval();
  dprintfx(D_FULLDEBUG, 0, "Machine Update Interval = %d\n", machine_update);
  machine_monitor_timer.update_interval(seconds_to_milliseconds(machine_update));
  int recalculate = cluster->negotiator_recalculate_sysprio_interval();
  dprintfx(D_FULLDEBUG, 0, "CM Recalculate sysprio Interval = %d\n", recalculate);
  rebalance_timer.update_interval(seconds_to_milliseconds(recalculate));
  // An interval of zero or less has just stopped the timer, so it is not woken then.
  if (recalculate > 0) rebalance_timer.wakeup();

  supply_expression(cluster->machprio(), "MACHPRIO", "MACHPRIO = 0 - (LoadAvg)", &QmCluster::set_machprio);
  supply_expression(cluster->sysprio(), "SYSPRIO", "SYSPRIO = 0", &QmCluster::set_sysprio);

  set_up_configured_machines(*cluster);
  // A separate walk after the set-up loop, because it holds the table's read lock while the set-up
  // may have to add machines.
  for_each_current_machine("cm::init_params", kFn, [](cmMachine& machine) { machine.cmInit(machine.name()); });

  QmConfig::categories = 2;

  if (cluster->rqv_enabled()) {
    // Assigned only while the setting is enabled; otherwise the member keeps the value it had.
    max_steps_running_per_machine = 64;
    dprintfx(D_FULLDEBUG, 0, "RQV(init_params): max_steps_running_per_machine is being set to %d.\n",
             max_steps_running_per_machine);
  }
  if (cluster->orbis_enabled()) init_torus(*cluster);
  return rc;
}

// Makes the scheduler object for the type and sets external_scheduler, which is 1 for API alone.
// An existing scheduler is kept whatever the type.
void cm::create_scheduler(Sched_Type type) {
  if (scheduler != nullptr) return;
  switch (type) {
    case API:
      external_scheduler = 1;
      scheduler = new API_scheduler;
      dprintfx(D_ALWAYS, 0, "The API scheduler will be used, the bitmap is currently %d bit long .n",
               scheduler->NumberOfBits);
      return;
    case BACKFILL: {
      external_scheduler = 0;
      Hard* backfill = new Hard;
      scheduler = backfill;
      dprintfx(D_ALWAYS, 0, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
               scheduler->NumberOfBits);
      scheduler->scheduler_init();
      // The collection gets the very object that scheduler points to, not one of its own, and only
      // once scheduler_init has run.
      JobStartPreemptCollection::instance()->scheduler = backfill;
      return;
    }
    case GANG: {
      external_scheduler = 0;
      Gang* gang = new Gang;
      scheduler = gang;
      dprintfx(D_ALWAYS, 0, "The GANG scheduler will be used.\n");
      // The sets are cut by the subset size, so the settings come first.
      QmCluster* cluster = QmConfig::this_cluster;
      // Without a cluster the object keeps the settings it was constructed with.
      if (cluster != nullptr) {
        gang->copy_settings(cluster->gang_matrix_node_subset_size(), cluster->gang_matrix_broadcast_cycle(),
                            cluster->gang_matrix_reorg_cycle());
      }
      gang->scheduler_init();
      return;
    }
    // Any type value not listed above ends up here as well, so a scheduler always exists after
    // this call.
    default:
      external_scheduler = 0;
      scheduler = new HoldandDefer;
      dprintfx(D_ALWAYS, 0, "The Hold_and_Defer scheduler will be used.\n");
      scheduler->scheduler_init();
      return;
  }
}

// The refusal reaches the invoking terminal and the daemon's log alike.
void cm::refuse_start(const char* keyword, const char* value) {
  string line = string(keyword) + " = " + value + " is not supported by this central manager; it does not start.\n";
  // The line is passed as an argument, not as the format, so a percent sign in the configured
  // value is printed as it is.
  dprintfx(D_ALWAYS, 0, "%s", line.chars());
  // stderr gets its own copy only when a log file is named.
  if (logFile().length() > 0) {
    fputs(line.chars(), stderr);
    fflush(stderr);
  }
  // Ends the process with status 1, so callers need no path for a return.
  exit(1);
  _exit(1);
}
