// cmMachine: what the machine's daemons report (the start daemon's status, the schedd's record),
// the server path that follows from it, and the machine going down.
//
// Membership and order of the daemon's serverpath change only on one worker thread, fed by a queue
// of machines (update_serverpath queues, at most one pending update per machine), so that no
// thread is started per change and a full queue never ends the daemon.
#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmFairShare.h"
#include "cmMachine.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Except.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Resource.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"
#include "util/ContextList.h"

namespace {

const char kStartdInfoFn[] = "int cmMachine::startdInfo(QmStream&)";
const char kAdapterChangedFn[] = "Boolean cmMachine::startdInfo(QmStream&)::AdapterState::changed(QmSwitchAdapter*)";
const char kScheddInfoCaller[] = "ScheddInfoCommand::do_command";
const char kWorkerLabel[] = "cmMachine::update_serverpath";

// Swap and disk count as changed only when grown by more than this (the start daemon's units).
constexpr long long kSwapDiskThreshold = 5120;
// The value update_serverpath uses when MACHPRIO cannot be evaluated. It is an ordinary number
// that a float holds exactly, so two failures in a row compare as equal and count as no change of
// priority.
constexpr float kUnusableMachprio = -1000000000.0f;
// Bit of RunClassRec::rc_flags: the class is skipped by the current negotiation.
constexpr unsigned int kRunClassSkip = 0x2;

int now() { return static_cast<int>(time(nullptr)); }

// One switch adapter's window figures before an update.
struct AdapterState {
  QmAdapter* adapter;
  cmMachine* machine;
  int window_count;
  float window_connectivity;

  // Whether the adapter's present figures differ from the recorded ones (the first difference is
  // logged).
  bool changed(QmAdapter* present) const {
    if (present->windowCount() != window_count) {
      dprintfx(D_NEGOTIATE, 0, "%s: Adapter window count of %s on %s has changed from %d to %d\n", kAdapterChangedFn,
               present->adapterName().chars(), machine->name().chars(), window_count, present->windowCount());
      return true;
    }
    // Narrowed to float just as the recorded figure was; comparing the double itself could report
    // a change that is mere rounding.
    float connectivity = static_cast<float>(present->windowConnectivity());
    if (connectivity != window_connectivity) {
      dprintfx(D_NEGOTIATE, 0, "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n",
               kAdapterChangedFn, present->adapterName().chars(), machine->name().chars(),
               static_cast<double>(window_connectivity), static_cast<double>(connectivity));
      return true;
    }
    return false;
  }
};

// The snapshot of startdInfo: one record per switch adapter of the machine, each holding a
// reference on its adapter, so an adapter the update drops stays readable until the end.
class AdapterSnapshot {
 public:
  // Build it before the report is decoded, since the figures are copied here and later compared
  // with what the same adapter objects then hold. Adapters that are not switch adapters get no
  // record.
  explicit AdapterSnapshot(cmMachine& machine) {
    ContextList<QmAdapter>::cursor_t cursor = nullptr;
    for (QmAdapter* a = machine.adapter_list().next(cursor); a != nullptr; a = machine.adapter_list().next(cursor)) {
      if (!a->isType(QM_TYPE_SWITCH_ADAPTER)) continue;
      a->get_ref(kStartdInfoFn);
      states_.push_back({a, &machine, a->windowCount(), static_cast<float>(a->windowConnectivity())});
    }
  }
  ~AdapterSnapshot() {
    for (AdapterState& state : states_) state.adapter->rel_ref(kStartdInfoFn);
  }
  // A copy would release each adapter's reference a second time in its destructor.
  AdapterSnapshot(const AdapterSnapshot&) = delete;
  AdapterSnapshot& operator=(const AdapterSnapshot&) = delete;

  // Whether any adapter changed; comparing stops at the first change.
  bool any_changed() const {
    for (const AdapterState& state : states_) {
      // The record keeps the old figures and the adapter supplies the present ones, so passing the
      // state's own adapter is a real comparison.
      if (state.changed(state.adapter)) return true;
    }
    return false;
  }

 private:
  std::vector<AdapterState> states_;
};

void tell_scheduler(cmMachine* machine) {
  if (cm::thecm != nullptr && cm::thecm->scheduler != nullptr) cm::thecm->scheduler->inform_changes(machine);
}

// Every run class of the machine starts its negotiation bookkeeping afresh.
void reset_runclass_bookkeeping(cmMachine& machine) {
  // The loop uses the path's built-in position (first and next), so nothing inside it may walk
  // runclasspath again.
  for (RunClassRec* record = machine.runclasspath.first(); record != nullptr; record = machine.runclasspath.next()) {
    record->run_stamp = 0.0;
    record->defer_stamp = 0;
    record->rc_flags &= ~kRunClassSkip;
  }
}

// Scan callback of global_reservation_path: the reservations that name the machine, each with a
// reference, into the vector.
void collect_naming_reservations(cmReservation* reservation, void* machine, void* list) {
  const string& name = static_cast<cmMachine*>(machine)->name();
  Vector<string>& names = reservation->reserved_nodes();
  for (int i = 0; i < names.size(); ++i) {
    if (!(names[i] == name)) continue;
    reservation->get_ref(kStartdInfoFn);
    static_cast<std::vector<cmReservation*>*>(list)->push_back(reservation);
    // Stopping at the first match gives one entry and one reference per reservation, even if its
    // node list names the machine twice. startdInfo releases that reference after addMachine.
    return;
  }
}

// The one thread that applies server-path updates, in the order the machines were queued. It
// waits without the control lock or the configuration; each update runs holding both, as daemon
// code does. The object lives as long as the process.
class ServerPathWorker {
 public:
  static ServerPathWorker& instance() {
    // Created on first use and not deleted, so the thread, which does not return from run, cannot
    // outlive its object.
    static ServerPathWorker* worker = new ServerPathWorker;
    return *worker;
  }

  // Takes a reference on the machine until its update ran.
  void queue(cmMachine* machine) {
    machine->get_ref(kWorkerLabel);
    bool start = false;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      pending_.push_back(machine);
      ++outstanding_;
      // running_ is read and set under one hold of the mutex, so of two callers arriving together
      // just one starts the thread. The start itself happens outside the mutex.
      start = !running_;
      running_ = 1;
    }
    if (start && !start_thread()) {
      // The machine stays queued; the next update starts the worker again.
      std::lock_guard<std::mutex> hold(mutex_);
      running_ = 0;
    }
    // No wakeup is lost if the worker is not waiting yet: it tests pending_ under the mutex before
    // it sleeps.
    ready_.notify_one();
  }

  // Counts a machine from queue until its update has run and its reference is released. It
  // therefore drops to 0 later than pending_ becomes empty.
  int outstanding() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outstanding_;
  }

 private:
  bool start_thread() {
    int rc = Thread::start(Thread::default_attrs, ServerPathWorker::main, this, 0, "serverpathUpdate");
    if (rc >= 0) return true;
    dprintfx(D_ALWAYS, 0, "Cannot start thread for start_update_serverpath. rc = %d\n", rc);
    return false;
  }

  static void main(void* self) { static_cast<ServerPathWorker*>(self)->run(); }

  [[noreturn]] void run() {
    for (;;) {
      cmMachine* machine = next();
      cmMachine::start_update_serverpath(machine);
      machine->rel_ref(kWorkerLabel);
      // The guard ends with the loop body, so the mutex is free again when next() locks it in the
      // following round.
      std::lock_guard<std::mutex> hold(mutex_);
      --outstanding_;
    }
  }

  cmMachine* next() {
    // Declared before the lock and therefore destroyed after it: mutex_ is released before the
    // control lock and the configuration are taken back. In the other order a thread that holds
    // those and waits in queue for mutex_ would deadlock with the worker.
    BlockingSection waiting;
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !pending_.empty(); });
    cmMachine* machine = pending_.front();
    pending_.pop_front();
    return machine;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<cmMachine*> pending_;
  int outstanding_ = 0;  // queued or being applied
  int running_ = 0;      // the thread was started
};

}  // namespace

int cmMachine::serverpath_updates_outstanding() { return ServerPathWorker::instance().outstanding(); }

// --- Decoding a report --------------------------------------------------------------------------

int cmMachine::decode_report(QmStream& stream) {
  stream.decode();
  checking_report_ = 1;
  Element* self = this;
  int ok = Element::route_decode(stream, self);
  checking_report_ = 0;
  return ok;
}

// Steps in for the machine name alone, and just while decode_report runs; other items go to
// QmMachine. A matching name gives 1 without being stored, so name() stays as it was. A mismatch,
// or an item that is not text, gives 0.
int cmMachine::decode(QM_Specification code, QmStream& stream) {
  if (static_cast<int>(code) != SpecMachineName || !checking_report_) return QmMachine::decode(code, stream);
  Element* value = nullptr;
  if (!Element::route_decode(stream, value)) return 0;
  string named;
  bool text = value != nullptr && value->type() == 55;
  // The text is copied out first, because the element is deallocated on the next line whether it
  // was text or not.
  if (text) value->to_string(named);
  if (value != nullptr) value->deallocate();
  if (!text) return 0;
  if (Machine::nameCompare(named, name()) == 0) return 1;
  // Failing the item fails the whole record, so nothing of it is applied.
  dprintfx(D_ALWAYS, 0, "A report from %s names the machine %s; the report is refused.\n", name().chars(),
           named.chars());
  return 0;
}

// --- The start daemon's status ------------------------------------------------------------------

namespace {

// What a decoded start daemon update leads to: the start daemon up, the initiators and adapters
// checked, the load and the server path refreshed, a negotiation cycle requested when wanted; the
// reservations that name a machine seen for the first time are collected for the caller, which
// tells them once both locks are released.
void apply_startd_update(cmMachine& m, const AdapterSnapshot& snapshot, std::vector<cmReservation*>* reservations) {
  cm* daemon = cm::thecm;
  m.set_time_stamp(now());
  m.scrubAdapterList();
  bool cycle_wanted = false;
  if (!m.has_flag(cmMachine::STARTD_UP)) {
    m.set_flag(cmMachine::STARTD_UP);
    // A start daemon that comes back begins with the load it reports, without adjustments left
    // from before it went down.
    m.down_count = 0;
    m.adjusted_loadavg = static_cast<float>(m.load_average());
    m.loadavg_adjustments = 0;
    cycle_wanted = true;
    dprintfx(D_ALWAYS, 0, "Marking startd available in machine object for %s\n", m.name().chars());
  }

  bool configuration_changed = false;
  // A configuration time of 0 gives nothing to compare. Setting the saved time to -1 makes the
  // next test succeed (-1 against 0), so such an update is handled as a changed configuration each
  // time.
  if (m.startd_configtime() == 0) {
    m.last_startd_configtime = -1;
    m.last_startd_microsec = -1;
  }
  if (m.last_startd_configtime != m.startd_configtime() || m.last_startd_microsec != m.startd_microsec_time()) {
    m.last_startd_configtime = m.startd_configtime();
    m.last_startd_microsec = m.startd_microsec_time();
    configuration_changed = true;
    m.set_initiators();
    // The scheduler is told once, either for the configuration or for an adapter; the adapters are
    // compared only if the configuration is the same.
    tell_scheduler(&m);
  } else if (snapshot.any_changed()) {
    tell_scheduler(&m);
  }

  if (m.has_flag(cmMachine::VERIFYING_JOBS | cmMachine::INITIATORS_UNCHECKED)) m.check_initiators();
  // A changed configuration forces the result to be nonzero; otherwise swap, disk and load decide.
  if (m.update_from_context(configuration_changed ? 1 : 0)) {
    cycle_wanted = true;
    reset_runclass_bookkeeping(m);
  }
  m.update_serverpath();
  // A pending server-path change asks for its own cycle once it is applied.
  if (cycle_wanted && !m.has_flag(cmMachine::SERVERPATH_CHANGE)) {
    daemon->requestNegotiationCycle("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
  }

  // What follows is done once while STARTD_SEEN stays set; in particular the machine's processors
  // are not added to the fair share figures again with each report.
  if (m.has_flag(cmMachine::STARTD_SEEN)) return;
  {
    TracedLock hold(daemon->global_reservation_path, "global_reservation_path.lock", kStartdInfoFn, TracedLock::READ);
    daemon->global_reservation_path.do_scan(collect_naming_reservations, &m, reservations);
  }
  m.set_flag(cmMachine::STARTD_SEEN);
  cmFairShare::addProcessors(m.cpus(), m.name(), kStartdInfoFn);
}

}  // namespace

// Handles one report of the start daemon and returns whether it decoded. The lock order is
// serverpath before machine, the same as in do_update_serverpath; reversing it in one of them
// could deadlock the two.
int cmMachine::startdInfo(QmStream& stream) {
  cm* daemon = cm::thecm;
  dprintfx(D_FULLDEBUG, 0, "STARTD update for \"%s\"\n", name().chars());
  std::vector<cmReservation*> reservations;
  int decoded = 0;
  {
    TracedLock serverpath_hold(daemon->serverpath, "serverpath", kStartdInfoFn, TracedLock::READ);
    MachineLockGuard machine_hold(this, kStartdInfoFn);
    // Must come before the decode: apply_startd_update sets STARTD_UP, after which this test would
    // fail. VERIFYING_JOBS set here is then looked at in the same update, before check_initiators.
    if (!has_flag(STARTD_UP) && has_flag(VERIFY_STARTD)) {
      queueStreamStartd(new VerifyJobsOutboundTransaction);
      set_flag(VERIFYING_JOBS);
      clear_flag(VERIFY_STARTD);
    }
    // Declared after both locks, so its references are released while the locks are still held.
    AdapterSnapshot snapshot(*this);
    decoded = decode_report(stream);
    if (decoded) {
      apply_startd_update(*this, snapshot, &reservations);
    } else {
      dprintfx(D_ALWAYS, 0, "Cannot receive update info from startd at %s\n", name().chars());
    }
    // Also after a failed decode, with the machine's present values.
    reconcile_consumable_resources();
  }
  // Both locks are free here. The references taken by collect_naming_reservations keep the
  // reservations valid until this loop is through with them.
  for (cmReservation* reservation : reservations) {
    reservation->addMachine(this);
    reservation->rel_ref(kStartdInfoFn);
  }
  return decoded;
}

// Brings the initial amounts of ConsumableCpus and ConsumableMemory into line with what the
// machine reports. The ALL case is handled whether or not the cluster has rqv_enabled(); the rest
// needs it.
void cmMachine::reconcile_consumable_resources() {
  QmResource* cpus_resource = resource_list().find(string("ConsumableCpus"));
  if (cpus_resource != nullptr && cpus_resource->all()) {
    dprintfx(D_FULLDEBUG, 0,
             "RQV(startdInfo): The ALL reserved word was specified. Setting initial resource value for ConsumableCpus "
             "to %d.\n",
             cpus());
    dprintfx(D_FULLDEBUG, 0, "RQV(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
             static_cast<int>(cpus_resource->initial()), cpus());
    // Compared before the assignment below, which would hide the difference.
    if (cpus_resource->initial() != static_cast<unsigned long long>(cpus())) tell_scheduler(this);
    cpus_resource->initial(static_cast<unsigned long long>(cpus()));
    consumable_cpus_initial = cpus();
  }
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr || !cluster->rqv_enabled()) return;
  if (cpus_resource != nullptr) {
    // The smaller of the reported and the configured count. With 8 configured, a report of 6 gives
    // 6 and a report of 16 gives 8, so the amount recovers after a low report but does not pass
    // the configured one. After the ALL case both counts are equal.
    unsigned long long actual = static_cast<unsigned long long>(cpus() < consumable_cpus_initial ? cpus()
                                                                                                 : consumable_cpus_initial);
    if (cpus_resource->initial() != actual) {
      dprintfx(D_FULLDEBUG, 0,
               "RQV(startdInfo): ConsumableCpus current value %d is different with the actual available value Startd "
               "reported. Resetting to %d.\n",
               static_cast<int>(cpus_resource->initial()), static_cast<int>(actual));
      tell_scheduler(this);
      cpus_resource->initial(actual);
    }
  }
  QmResource* memory_resource = resource_list().find(string("ConsumableMemory"));
  if (memory_resource == nullptr) return;
  long long reported = real_memory();
  // Memory is lowered here and not raised: an initial amount of 8192 with 4096 reported becomes
  // 4096, and a later report of 8192 leaves it at 4096.
  if (reported < static_cast<long long>(memory_resource->initial())) {
    dprintfx(D_FULLDEBUG, 0,
             "RQV(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. Resetting to "
             "%lld.\n",
             static_cast<long long>(memory_resource->initial()), reported);
    memory_resource->initial(static_cast<unsigned long long>(reported));
  }
}

// Returns nonzero when the machine changed enough to be worth a new negotiation. A nonzero
// argument forces that result. Call it once per report, because it also uses up one load
// adjustment.
int cmMachine::update_from_context(int changed) {
  dprintfx(D_MACHINE, 0, "Updating from context for %s\n", name().chars());
  // Growth is measured from the figure saved at the last change, so small steps add up: 3000 more
  // is below the threshold, another 3000 makes 6000 and counts. A decrease does not count by
  // itself.
  if (swap_space() - last_swap > kSwapDiskThreshold) changed = 1;
  if (disk() - last_disk > kSwapDiskThreshold) changed = 1;
  float load = static_cast<float>(load_average());
  double increment = cm::thecm != nullptr ? cm::thecm->loadavg_increment : 0.0;
  // A rise above the increment counts at once, a fall only when no adjustments are left. With an
  // increment of 0.5 and an adjusted load of 1.0, a load of 1.6 is a change; 0.3 is one only if
  // loadavg_adjustments is 0.
  if ((adjusted_loadavg - load > increment && loadavg_adjustments == 0) || load - adjusted_loadavg > increment) {
    dprintfx(D_MACHINE, 0, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
             name().chars(), static_cast<double>(load), static_cast<double>(adjusted_loadavg), increment);
    changed = 1;
    adjusted_loadavg = load;
  } else {
    dprintfx(D_MACHINE, 0, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
             name().chars(), static_cast<double>(load), static_cast<double>(adjusted_loadavg), increment);
  }
  if (changed) {
    last_swap = swap_space();
    last_disk = disk();
    // When something else made the change, the load is taken over too, unless adjustments are left
    // that the reported load may not reflect yet.
    if (loadavg_adjustments == 0) adjusted_loadavg = load;
  }
  // Each start daemon update absorbs one increment.
  if (loadavg_adjustments > 0) loadavg_adjustments -= 1;
  return changed;
}

// --- The schedd's record ------------------------------------------------------------------------

int cmMachine::scheddInfo(QmStream& stream) {
  const char* machine = name().chars();
  dprintfx(D_FULLDEBUG, 0, "SCHEDD update for \"%s\"\n", machine);
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for qmmachine for machine %s in %s\n", machine, kScheddInfoCaller);
  machine_lock.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for qmmachine for machine %s in %s\n", machine, kScheddInfoCaller);
  // Read once under the lock, so the choice of where to decode and the later decision to discard
  // agree.
  int fenced = schedd_fenced();
  int decoded = 0;
  if (!fenced) {
    decoded = decode_report(stream);
  } else {
    // The record is read and dropped.
    Machine scratch;
    stream.decode();
    Element* into = &scratch;
    decoded = Element::route_decode(stream, into);
  }
  if (!decoded) {
    dprintfx(D_ALWAYS, 0, "Cannot receive machine from schedd\n");
    machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for qmmachine for machine %s in %s \n\n", machine, kScheddInfoCaller);
    return 0;
  }
  if (fenced) {
    dprintfx(D_ALWAYS, 0, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", machine);
    machine_lock.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for qmmachine for machine %s in %s\n\n", machine, kScheddInfoCaller);
    return decoded;
  }
  set_time_stamp(now());
  set_connected(1);
  if (schedd_state_disagrees()) {
    // queues_lock comes before machine_lock: let go, take both in order and look again.
    machine_lock.v();
    {
      UpdateQueuesGuard queues(kScheddInfoCaller);
      dprintfx(D_LOCKING, 0, " LOCK: Requested lock for qmmachine for machine %s in %s\n", machine, kScheddInfoCaller);
      machine_lock.p();
      dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for qmmachine for machine %s in %s\n", machine, kScheddInfoCaller);
      // The decoded state decides the direction: 0 with the schedd not marked up brings it up,
      // nonzero with it marked up takes it down. If the two came to agree while the lock was free,
      // neither branch runs.
      if (schedd_state() == 0 && !has_flag(SCHEDD_UP)) {
        schedd_reset();
      } else if (schedd_state() != 0 && has_flag(SCHEDD_UP)) {
        // schedd_down gives machine_lock up and takes it again itself, so the release at the end
        // of this method still matches.
        schedd_down();
      }
    }
  }
  machine_lock.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for qmmachine for machine %s in %s\n\n", machine, kScheddInfoCaller);
  return decoded;
}

bool cmMachine::schedd_state_disagrees() {
  return (schedd_state() == 0 && !has_flag(SCHEDD_UP)) || (schedd_state() != 0 && has_flag(SCHEDD_UP));
}

// --- The server path ----------------------------------------------------------------------------

int cmMachine::evaluate_adjusted_machprio(double* value) {
  double reported = load_average();
  set_load_average(adjusted_loadavg);
  const Expr* expression = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->machprio() : nullptr;
  int rc = evaluate_float(expression, value, this, nullptr, nullptr);
  set_load_average(reported);
  return rc;
}

// Decides what should become of the machine's place and leaves the change to the worker.
// SERVERPATH_CHANGE means that membership must flip; a new_machprio that differs from machprio
// means a new position. Call with the machine locked.
void cmMachine::update_serverpath() {
  const char* machine = name().chars();
  // True when no change is waiting yet. It must be worked out before new_machprio is set below,
  // since afterwards a difference made by this call would look like one already waiting.
  bool start = !has_flag(SERVERPATH_CHANGE) && new_machprio == machprio;
  bool available = false;
  if (has_flag(STARTD_UP) && check_state_avail()) {
    double value = 0.0;
    if (evaluate_adjusted_machprio(&value) < 0) {
      dprintfx(D_ALWAYS, 0, "Cannot evaluate \"MACHPRIO\"for machine %s\n", machine);
      new_machprio = kUnusableMachprio;
    } else {
      new_machprio = static_cast<float>(value);
      dprintfx(D_FULLDEBUG, 0, "machine %s has new MACHPRIO %f\n", machine, static_cast<double>(new_machprio));
    }
    available = check_server_avail() != 0;
  }
  if (!has_flag(ON_SERVERPATH)) {
    dprintfx(D_ALWAYS, 0, "machine %s previously not on server path \n", machine);
    // Off the path there is no position to correct, so the priority is taken over directly.
    // do_update_serverpath relies on the two being equal for a machine it does not find in the
    // list.
    machprio = new_machprio;
    if (available) {
      tell_scheduler(this);
      set_flag(SERVERPATH_CHANGE);
    } else {
      start = false;
      // Calls off an insertion that is still waiting: with the flag clear and equal priorities the
      // worker finds nothing to do.
      clear_flag(SERVERPATH_CHANGE);
    }
  } else {
    dprintfx(D_ALWAYS, 0, "machine %s previously on server path \n", machine);
    if (available) {
      // The machine may stay, so a waiting removal is called off. With machprio 10 and a new value
      // of 20 an update is still queued, to move it; with 10 and 10 there is nothing to queue.
      clear_flag(SERVERPATH_CHANGE);
      if (new_machprio == machprio) start = false;
    } else {
      set_flag(SERVERPATH_CHANGE);
    }
  }
  if (!start) return;
  dprintfx(D_ALWAYS, 0, "update server path thread with machine %s \n", machine);
  ServerPathWorker::instance().queue(this);
}

void cmMachine::start_update_serverpath(void* machine) { static_cast<cmMachine*>(machine)->do_update_serverpath(); }

// Runs on the worker thread. What to do is read from the machine's present flags and not from the
// time it was queued, so a change that was called off meanwhile has no effect.
void cmMachine::do_update_serverpath() {
  static const char kFn[] = "void cmMachine::do_update_serverpath()";
  cm* daemon = cm::thecm;
  if (daemon == nullptr) return;
  const char* machine = name().chars();
  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in cmMachine::do_update_serverpath\n");
  daemon->serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in cmMachine::do_update_serverpath\n");
  {
    MachineLockGuard hold(this, kFn);
    if (has_flag(SERVERPATH_CHANGE) || new_machprio != machprio) {
      bool removed = false;
      if (daemon->serverpath.do_dequeue(this)) {
        if (!has_flag(ON_SERVERPATH)) QM_EXCEPT("Machine %s on serverpath and ON_SERVERPATH=OFF.", machine);
        clear_flag(ON_SERVERPATH);
        dprintfx(D_MACHINE, 0, "Deleting machine %s from server list \n", machine);
        // Changed while the machine is out of the list, since its place there goes by the priority
        // it had when it was entered.
        machprio = new_machprio;
        removed = true;
      } else if (new_machprio != machprio) {
        QM_EXCEPT("Invalid state for machine %s, not on server list and %f != %f.", machine,
                  static_cast<double>(machprio), static_cast<double>(new_machprio));
      }
      bool insertion_due = has_flag(SERVERPATH_CHANGE);
      // Flag set and machine removed: it was to leave, so it stays out. Flag clear and removed: it
      // goes back in at the new priority. Flag set and not removed: it joins. The remaining
      // combination does not get this far.
      if (insertion_due != removed) {
        if (has_flag(ON_SERVERPATH) || !daemon->serverpath.do_enqueue(this, nullptr)) {
          QM_EXCEPT("Machine %s already in server list.", machine);
        }
        set_flag(ON_SERVERPATH);
        dprintfx(D_MACHINE, 0, "Adding machine %s to server list with priority %f\n", machine,
                 static_cast<double>(machprio));
        // True just for a machine that joined, not for one that moved. Its run classes start
        // afresh and a negotiation cycle is requested so that it is considered.
        if (insertion_due) {
          dprintfx(D_ALWAYS, 0, "set machine rescan in machine %s \n", machine);
          tell_scheduler(this);
          reset_runclass_bookkeeping(*this);
          update_step_suspendability();
          daemon->requestNegotiationCycle("do_update_server_path requests NEGOTIATOR CYCLE\n");
        }
      }
      // Flag clear and priorities equal is the settled state in which update_serverpath may queue
      // the machine again.
      clear_flag(SERVERPATH_CHANGE);
    }
  }
  if (dprintf_flag_is_set(D_MACHINE, 0)) {
    dprintfx(D_MACHINE, 0, "Server list reordered\n");
    dprintfx(D_MACHINE, 0, "\n");
    daemon->serverpath.do_scan(nullptr, nullptr, nullptr);
    dprintfx(D_MACHINE, 0, "\n");
  }
  // Tests the flag, not whether this run removed the machine, so it also applies when nothing was
  // changed above. The serverpath lock is still held.
  if (!has_flag(ON_SERVERPATH)) daemon->release_assigned(this);
  daemon->serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in cmMachine::do_update_serverpath\n\n");
}

// --- Machine down -------------------------------------------------------------------------------

void cmMachine::machine_down() {
  dprintfx(D_ALWAYS, 0, "Schedd on %s no longer available.\n", name().chars());
  set_connected(0);
  set_schedd_state(7);
  set_time_stamp(now());
  if (has_flag(STARTD_UP)) {
    // Cleared before update_serverpath, which then treats the machine as unavailable and has it
    // taken off the path.
    clear_flag(STARTD_UP);
    set_startd_state(string("Down"));
    dprintfx(D_ALWAYS, 0, "Startd on machine %s is down\n", name().chars());
    update_serverpath();
  }
  if (has_flag(SCHEDD_UP)) schedd_down();
}
