// The inbound reports about single steps (StepReports.h).
#include "StepReports.h"

#include <errno.h>
#include <time.h>

#include <new>
#include <optional>

#include "JobStartPreemptCollection.h"
#include "RejectedStepMach.h"
#include "Scheduler.h"
#include "qm/StepLimitTransaction.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/MachineQueue.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"
#include "qm/Step.h"
#include "qm/TracedLock.h"

// Applies reports about single steps to the central manager's step states, queues and limits. Two
// shared routines serve eight commands: each reads its record, acknowledges it, finds the step,
// checks that the sender may speak for it, and then changes the step under locks. Locks go in one
// order: server path, "Update Queues", preemption collection, step; the first and third are needed
// only under the backfill scheduler. A found step carries a reference that every path out must
// give back. Checkpoint reports and exceeded wall-clock limits have their own handlers, built on
// the same lookup and sender checks.
#define STEP_REPORTS_FATAL(...)         \
  do {                                  \
    _qmexcept_File = "cm/NegotiatorCmd"; \
    QM_EXCEPT(__VA_ARGS__);             \
  } while (0)

namespace {

int now() { return static_cast<int>(time(nullptr)); }

// A dispatch time as local time text, "UNKNOWN" for 0.
string dispatch_time_text(int when) {
  // 0 means that no dispatch time is set, so it must not be printed as the epoch. A failed
  // conversion also gives "UNKNOWN", because strftime returns 0 when the text does not fit and the
  // buffer's content is then unspecified.
  if (when == 0) return string("UNKNOWN");
  time_t seconds = when;
  struct tm local;
  char text[64];
  if (localtime_r(&seconds, &local) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) {
    return string("UNKNOWN");
  }
  return string(text);
}

// The answer of a report: the integer, then the end of the record (flushed). The result of the
// end of record, or of the write when the write failed.
int send_answer(QmStream& stream, int value) {
  // The stream was decoding the request, so it has to be turned round before the integer is
  // routed; otherwise route would try to read from the peer instead of answering it.
  stream.encode();
  int written = stream.route(value);
  if (!written) return written;
  return stream.endofrecord(1);
}

// Who sent a JobRemoved: a daemon's credential (uid 0 or the product user), an administrator (a
// user on QMILL_ADMIN, who purges a fenced schedd with the purge command) or anyone else.
enum ReportSender { OTHER_SENDER, ADMINISTRATOR_SENDER, DAEMON_SENDER };

// The daemon test comes first, so a daemon's uid that is also on the administrator list counts as
// a daemon and is not held to the administrator's narrower rights. An identity that is not known
// never counts as a daemon, whatever its uid field holds.
ReportSender report_sender(InboundTransAction& report) {
  QmStream* stream = report.getStream();
  const PeerIdentity& identity = stream->getIdentity();
  if (identity.known && NetSettings::is_daemon_uid(identity.uid)) return DAEMON_SENDER;
  if (stream->isQuarrymillAdministrator()) return ADMINISTRATOR_SENDER;
  return OTHER_SENDER;
}

// Whether the report may act on the step: only the step's schedd reports about it. A JobRemoved
// about a step of a fenced schedd comes from whoever purges that schedd: a daemon, or an
// administrator, who may send nothing else about the step.
bool from_step_schedd(InboundTransAction& report, cmStep* step, const char* name, bool fenced_schedd_excused,
                      ReportSender sender = DAEMON_SENDER) {
  // The step may have no schedd machine, and the peer may be null. Both are tested before use, and
  // two nulls never count as a match, so a step without a schedd accepts no report from here.
  cmMachine* schedd = step->schedd_machine;
  Machine* peer = report.peer();
  bool fenced = schedd != nullptr && schedd->schedd_fenced();
  // An administrator is judged by the fence alone: which machine the command came from does not
  // matter, and a step whose schedd is not fenced is refused even when the command came from that
  // schedd's own machine.
  if (sender == ADMINISTRATOR_SENDER) {
    if (fenced_schedd_excused && fenced) return true;
    dprintfx(D_ALWAYS, 0, "%s command for step %s from the administrator %s refused: the step's schedd %s is not fenced.\n",
             name, step->id().chars(), report.getStream()->userName().chars(),
             schedd != nullptr ? schedd->name().chars() : "(none)");
    return false;
  }
  if (schedd != nullptr && peer == schedd) return true;
  // With the excuse given and the schedd fenced, a daemon on any machine may report, since the
  // fenced schedd is not the one expected to do it. Only JobRemoved passes the excuse as true.
  if (fenced_schedd_excused && fenced) return true;
  dprintfx(D_ALWAYS, 0, "%s command for step %s from %s refused: the step's schedd is on %s.\n", name,
           step->id().chars(), peer != nullptr ? peer->name().chars() : "an unknown machine",
           schedd != nullptr ? schedd->name().chars() : "no machine");
  return false;
}

// Whether the machine is one the step was given: its first machine, an assigned machine or one
// of its nodes' machines.
bool step_uses(cmStep* step, Machine* machine) {
  // An unidentified peer must be turned away first: a step without machines has a null
  // first_machine, and null would then compare equal to null and be accepted.
  if (machine == nullptr) return false;
  if (machine == step->first_machine) return true;
  for (int i = 0; i < step->run_machine_count; ++i) {
    if (step->run_mach != nullptr && step->run_mach[i] == machine) return true;
  }
  return step->usesMachine(static_cast<cmMachine*>(machine));
}

// As InboundScheddTransAction::log_trans_start: the peer's schedd was heard from, unless fenced.
void note_schedd_heard(Machine* peer, const char* no_peer_text) {
  // The caller's text goes through "%s" so that it is never taken as a format. A missing peer is
  // fatal here, unlike in the step checks, which refuse the report and carry on.
  if (peer == nullptr) STEP_REPORTS_FATAL("%s", no_peer_text);
  cmMachine* schedd = static_cast<cmMachine*>(peer);
  if (!schedd->schedd_fenced()) schedd->schedd_up();
}

bool backfill_scheduler() { return cm::thecm->scheduler_kind() == Scheduler::BACKFILL; }

// The server path held for writing while a report may dispatch a waiting step's start (which
// re-sorts machines on it): taken before "Update Queues", as the negotiation pass takes them.
class ServerPathHold {
 public:
  // Takes the server path for the object's lifetime, so early returns release it too. Construct it
  // before UpdateQueuesGuard: taking the two in the other order could deadlock with a thread that
  // follows the usual order.
  explicit ServerPathHold(const char* who) : who_(who) {
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in %s\n", who_);
    cm::thecm->serverpath.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in %s\n", who_);
  }
  ~ServerPathHold() {
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in %s\n", who_);
    cm::thecm->serverpath.v();
  }
  // A copy would release the semaphore a second time in its destructor, so copying is ruled out.
  ServerPathHold(const ServerPathHold&) = delete;
  ServerPathHold& operator=(const ServerPathHold&) = delete;

 private:
  const char* who_;
};

// The collection's write lock of a report under the backfill scheduler.
void hold_collection(std::optional<TracedLock>& held, const char* function) {
  // The lock is built inside the caller's optional, so it outlives this function and the caller
  // decides when to drop it. An optional left empty means that the collection was never locked,
  // and resetting it does nothing.
  held.emplace(*JobStartPreemptCollection::instance(), JobStartPreemptCollection::kLockName, function,
               TracedLock::WRITE);
}

// --- The five status reports ------------------------------------------------------------------

enum StatusReportKind { STARTED, COMPLETED, REJECTED, VACATED, REMOVED };

// The texts of one kind of report. wrong_state is used as a printf format with the step id as its
// only argument, so each entry must hold exactly one %s.
struct StatusReportTexts {
  const char* name;            // "JobStarted"
  const char* function;        // the traces' full name
  const char* short_function;  // the Update Queues traces' name
  const char* wrong_state;     // the step is in a state the report does not fit
};

// Indexed by StatusReportKind, so the entries must stay in the order of that enum. A kind added in
// the middle of the enum needs its row at the same place here and in kNewState of leave_machines.
const StatusReportTexts kStatusReports[] = {
    {"JobStarted", "virtual void JobStartedCommand::do_command()", "JobStartedCommand::do_command",
     "Step %s not found in pending queue by JobStarted command.\n"},
    {"JobCompleted", "virtual void JobCompletedCommand::do_command()", "JobCompletedCommand::do_command",
     "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor remove "
     "pending by JobCompleted command.\n"},
    {"JobRejected", "virtual void JobRejectedCommand::do_command()", "JobRejectedCommand::do_command",
     "Step %s found to be not pending or running by JobRejected command.\n"},
    {"JobVacated", "virtual void JobVacatedCommand::do_command()", "JobVacatedCommand::do_command",
     "Step %s found neither pending, starting, running, preempt pending, preempted, nor resume pending by "
     "JobVacated command.\n"},
    {"JobRemoved", "virtual void JobRemovedCommand::do_command()", "JobRemovedCommand::do_command",
     "Step %s found already completed by JobRemoved command.\n"},
};

// One decoded record. The fields that a kind or an older peer does not send keep their defaults;
// has_dispatch_time tells a dispatch time that was sent as 0 from one that was not sent.
struct StatusReport {
  string step_id;
  bool has_dispatch_time = false;
  int dispatch_time = 0;
  int completion_code = 0;
  string machine_name;
};

// Reads the record; false (logged) when it cannot be read, and then nothing is answered.
bool read_status_report(InboundTransAction& transaction, StatusReportKind kind, StatusReport& report) {
  const StatusReportTexts& texts = kStatusReports[kind];
  QmStream& stream = *transaction.getStream();
  dprintfx(D_XDR, 0, "Got %s command\n", texts.name);
  stream.decode();
  if (!stream.route(report.step_id)) {
    if (kind == STARTED) dprintfx(D_ALWAYS, 0, "Got %s command for %s\n", texts.name, report.step_id.chars());
    dprintfx(D_ALWAYS, 0, "Cannot receive stepid for %s command\n", texts.name);
    return false;
  }
  // Peers at version 5 or below send no dispatch time. Reading one anyway would consume the next
  // field of their record, so the order and the conditions of these reads must match what the
  // sender writes.
  report.has_dispatch_time = transaction.remoteVersion() > 5;
  if (report.has_dispatch_time && !stream.route(report.dispatch_time)) {
    dprintfx(D_ALWAYS, 0, "Cannot receive dispatch_time for step %s %s command\n", report.step_id.chars(), texts.name);
    return false;
  }
  if (kind == REJECTED && !stream.route(report.machine_name)) {
    dprintfx(D_ALWAYS, 0, "Cannot receive rejecting machine name for JobRejected command for step %s\n",
             report.step_id.chars());
    return false;
  }
  if (kind == COMPLETED) {
    dprintfx(D_FULLDEBUG, 0, "Got JobCompleted command for %s\n", report.step_id.chars());
    if (!stream.route(report.completion_code)) {
      dprintfx(D_ALWAYS, 0, "Cannot receive JobCompleted completion code for step %s\n", report.step_id.chars());
      // An unreadable completion code does not void the report: the step still has to leave its
      // machines, so it is completed with 1000 in place of the code. The other fields make the
      // read fail instead.
      report.completion_code = 1000;
    }
  }
  return true;
}

// Tells whether a report still makes sense for the step's current state, which keeps late and
// repeated reports from moving it. For example, a JobVacated for a step that is already IDLE fits
// nothing and is only logged, while a JobCompleted is also taken in REMOVE_PENDING, a state that
// JobRejected and JobVacated do not accept.
bool state_fits(StatusReportKind kind, int state) {
  switch (kind) {
    case STARTED:
      return state == Step::PENDING || state == Step::STARTING;
    case COMPLETED:
      if (state == Step::REMOVE_PENDING) return true;
      [[fallthrough]];
    case REJECTED:
    case VACATED:
      return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
             state == Step::VACATE_PENDING || state == Step::PREEMPTED || state == Step::PREEMPT_PENDING ||
             state == Step::RESUME_PENDING;
    case REMOVED:
      return state != Step::COMPLETED && state != Step::REMOVED && state != Step::CANCELED && state != Step::NOTRUN;
  }
  return false;
}

// The queued limits that JobStarted may lift: the owner's, the group's and the user-in-class
// record's, each only while it carries its held-at-limit mark.
void recheck_queue_limits(cmStep* step) {
  // A negative maximum means no limit, and a count equal to its maximum is still at the limit.
  // With a maximum of 10 queued, 10 steps queued skip the recheck, while 9 go on to the idle test.
  // Both tests must pass before the user's held steps are looked at again; the group below follows
  // the same rule.
  UserRec* user = step->user_rec;
  if (user != nullptr && (user->flags & UserRec::QUEUE_LIMIT)) {
    dprintfx(D_QUEUE, 0, "test_maxqueued: user %s (%d): %d queued (%d max), %d idle, (%d max).\n", user->name.chars(),
             1, user->steps_queued, user->max_steps_queued, user->idle(), user->max_steps_idle);
    if ((user->max_steps_queued < 0 || user->steps_queued < user->max_steps_queued) &&
        (user->max_steps_idle < 0 || user->idle() < user->max_steps_idle)) {
      user->check_maxqueued_user();
    }
  }
  GroupRec* group = step->group_rec;
  if (group != nullptr && (group->flags & GroupRec::AT_MAX_QUEUED)) {
    dprintfx(D_QUEUE, 0, "test_maxqueued: group %s (%d): %d queued (%d max), %d idle (%d max).\n",
             group->name.chars(), 1, group->queued_count, group->max_steps_queued, group->idle(),
             group->max_steps_idle);
    if ((group->max_steps_queued < 0 || group->queued_count < group->max_steps_queued) &&
        (group->max_steps_idle < 0 || group->idle() < group->max_steps_idle)) {
      group->check_maxqueued_group();
    }
  }
  AuxClassRec* user_class = step->user_class_rec;
  if (user_class != nullptr && user_class->at_max && user_class->test_maxqueued()) user_class->check_maxqueued();
}

// The rejecting machine of a JobRejected, with a reference for the caller, or null.
cmMachine* rejecting_machine(cmStep* step, string name) {
  // Without a name, the machine can be told only for a step of one node; for a larger step nobody
  // knows which machine refused, so null is returned and no rejection is queued. The reference
  // taken here is the one that enter_reject_queue gives back.
  if (name.length() == 0) {
    if (step->nodeCount() != 1 || step->first_machine == nullptr) return nullptr;
    step->first_machine->get_ref("JobRejectedCommand::do_command");
    return step->first_machine;
  }
  bool assigned = false;
  for (int i = 0; i < step->run_machine_count && !assigned; ++i) {
    cmMachine* machine = step->run_mach != nullptr ? step->run_mach[i] : nullptr;
    assigned = machine != nullptr && Machine::nameCompare(machine->name(), name) == 0;
  }
  if (!assigned) {
    dprintfx(D_ALWAYS, 0, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
             name.chars(), step->id().chars());
    // A name outside the assigned list is replaced for a one-node step, where the first machine
    // must be the one meant. A step of several nodes keeps the reported name for the lookup that
    // follows.
    if (step->nodeCount() == 1 && step->first_machine != nullptr) name = step->first_machine->name();
  }
  // find_machine never makes a machine: a name from the wire cannot add one to the table.
  cmMachine* machine = static_cast<cmMachine*>(Machine::find_machine(const_cast<char*>(name.chars())));
  if (machine != nullptr) return machine;
  dprintfx(D_ALWAYS, 0, "Cannot find cm_machine for rejecting machine %s\n", name.chars());
  // The last resort when the lookup finds no such machine: with exactly one assigned machine, that
  // machine must have been the one that rejected. Otherwise the rejection is left out, though the
  // step still goes back to IDLE.
  if (step->run_machine_count != 1 || step->first_machine == nullptr) return nullptr;
  step->first_machine->get_ref("JobRejectedCommand::do_command");
  return step->first_machine;
}

// The reject-queue entry of a JobRejected: while it exists the passes do not place the step on
// that machine. A repeated report of a machine whose rejection is still queued is dropped.
void enter_reject_queue(cmStep* step, const string& machine_name) {
  cmMachine* machine = rejecting_machine(step, machine_name);
  if (machine == nullptr) return;
  dprintfx(D_PROC, 0, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", step->id().chars(),
           machine->name().chars());
  // Looks through the step's own list for an entry with the same machine, so that a repeated
  // report allocates nothing. In that case entry stays null, and the delete further down is
  // harmless.
  bool queued_already = false;
  UiListCursor cursor = nullptr;
  for (RejectedStepMach* entry = step->rejected_machines.next(cursor); entry != nullptr;
       entry = step->rejected_machines.next(cursor)) {
    if (entry->machine == machine) queued_already = true;
  }
  RejectedStepMach* entry = queued_already ? nullptr : new (std::nothrow) RejectedStepMach(step, machine);
  if (!queued_already && entry == nullptr) STEP_REPORTS_FATAL("No storage for creation of rejected_step_mach.");
  // The entry joins the step's list only after the reject queue has accepted it, so the two stay
  // in agreement. When the queue refuses it, nothing else points to it and it is deleted here.
  if (queued_already || !cm::thecm->rejectqueue.enqueue(entry)) {
    dprintfx(D_ALWAYS, 0, "Job %s for machine %s already in reject queue.\n", step->id().chars(),
             machine->name().chars());
    delete entry;
  } else {
    step->rejected_machines.insert_first(entry);
  }
  machine->rel_ref("JobRejectedCommand::do_command");
}

// Takes the step off the immediate-steps list, keeping the others in their order; the list's
// reference goes with each entry.
void forget_immediate_step(cmStep* step) {
  Vector<cmStep*>& list = cm::thecm->immediate_steps_list;
  // Walks backwards because a removal shifts the later entries down, and those have been visited
  // by then. For the list A, S, B, S the entries at 3 and 1 go, leaving A, B, and two references
  // are released, one for each entry.
  for (int i = list.size() - 1; i >= 0; --i) {
    if (list[i] != step) continue;
    list.remove(i);
    step->rel_ref("immediate_steps_list");
  }
}

// The four reports by which a step leaves its machines, accepted. The caller holds queues_lock
// and the step's write lock.
void leave_machines(StatusReportKind kind, cmStep* step, const StatusReport& report) {
  cm* central = cm::thecm;
  const bool queue_dumps = kind == COMPLETED && dprintf_flag_is_set(D_QUEUE, 0);
  // The state is saved before anything changes it: the final test for REMOVE_PENDING needs the
  // state the step came in with, and by then step->state already reads REMOVED.
  const int entered_from = step->state;
  // The step comes off its queue while it still has its old state and is filed again only after
  // change_state, so it is never on a queue with a state that changed underneath it.
  central->dequeue_step(step);
  switch (kind) {
    case COMPLETED:
      step->completion_code = report.completion_code;
      if (queue_dumps) {
        dprintfx(D_QUEUE, 0, "Completing step %s\n", step->id().chars());
        dprintfx(D_QUEUE, 0, "\n");
        dprintfx(D_QUEUE, 0, "Queues before completing step\n");
        central->show_queues(step);
        dprintfx(D_QUEUE, 0, "\n");
      }
      break;
    case REJECTED:
      if (!central->external_scheduler) enter_reject_queue(step, report.machine_name);
      break;
    case VACATED:
      step->torus_transformed = 1;
      break;
    case REMOVED:
      // A completion time that is already set is kept, so removing a step later does not overwrite
      // when it ended.
      if (step->completion_time == 0) step->completion_time = now();
      break;
    case STARTED:
      break;
  }
  static const Step::state_code kNewState[] = {Step::RUNNING, Step::COMPLETED, Step::IDLE, Step::IDLE, Step::REMOVED};
  step->change_state(kNewState[kind]);
  if (central->scheduler != nullptr) central->scheduler->manage_wallclockqueue(step);
  if (step->flags & Step::IMMEDIATE) forget_immediate_step(step);
  JobStartPreemptCollection* collection = backfill_scheduler() ? JobStartPreemptCollection::instance() : nullptr;
  StartingPosition waiting;
  // The collection is told in two parts around enqueue_step. The first call returns a starting
  // position, which is carried over and handed to the second once the step is back on a queue;
  // both calls rely on the collection's write lock held by run_status_report.
  if (collection != nullptr) waiting = collection->terminateSuccessEventHandler(step);
  central->enqueue_step(step);
  if (collection != nullptr) collection->postTerminateSuccessEventHandler(step, waiting);
  step->dispatched(0);
  central->negotiation_requested = 1;
  if (queue_dumps) {
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "Queues after completing step\n");
    central->show_queues(step);
    dprintfx(D_QUEUE, 0, "\n");
  }
  // A step whose removal was already pending passes through REMOVED to CANCELED within one report,
  // so the queues and the scheduler have handled it as REMOVED first. A step removed from another
  // state stays REMOVED until a second JobRemoved arrives.
  if (kind == REMOVED && entered_from == Step::REMOVE_PENDING) step->change_state(Step::CANCELED);
}

// Runs one status report from its record to the released step. Each refusal after the record is
// read ends in a log line only, since the answer has already gone out by then.
void run_status_report(InboundTransAction& transaction, StatusReportKind kind) {
  const StatusReportTexts& texts = kStatusReports[kind];
  StatusReport report;
  if (!read_status_report(transaction, kind, report)) return;
  // The 1 confirms only that the record was read. It is sent before the sender, the step and its
  // state are checked, so the peer gets the same answer for an unknown step or a refused report,
  // and does not wait for the locks below.
  send_answer(*transaction.getStream(), 1);
  const char* id = report.step_id.chars();
  // The other reports are daemon-only codes; a JobRemoved is taken from an administrator too.
  const ReportSender sender = kind == REMOVED ? report_sender(transaction) : DAEMON_SENDER;
  if (sender == OTHER_SENDER) {
    dprintfx(D_ALWAYS, 0, "%s command for step %s from %s refused: not a daemon's or an administrator's credential.\n",
             texts.name, id, transaction.getStream()->userName().chars());
    return;
  }
  switch (kind) {
    case STARTED:
      dprintfx(D_FULLDEBUG, 0, "Got JobStarted command for %s errorCode %d \n", id, 1);
      break;
    case REJECTED:
      dprintfx(D_FULLDEBUG, 0, "Got JobRejected command for %s on machine %s\n", id, report.machine_name.chars());
      if (report.machine_name.length() == 0) {
        dprintfx(D_ALWAYS, 0,
                 "Rejecting machine name associated with JobRejectedCommand is NULL, will attempt to continue\n");
      }
      break;
    case VACATED:
      dprintfx(D_FULLDEBUG, 0, "Got JobVacated command for %s\n", id);
      break;
    case REMOVED:
      dprintfx(D_FULLDEBUG, 0, "Got JobRemoved command for %s\n", id);
      break;
    case COMPLETED:
      break;
  }

  // Under the backfill scheduler a step that leaves its machines may let a waiting step start:
  // the report holds the server path first, then queues_lock, then the collection.
  const bool backfill = backfill_scheduler() && kind != STARTED;
  std::optional<ServerPathHold> servers;
  std::optional<TracedLock> collection;
  // JobRemoved looks the step up under queues_lock and gives its reference back before the lock.
  std::optional<UpdateQueuesGuard> queues;
  if (kind == REMOVED) {
    if (backfill) servers.emplace(texts.short_function);
    queues.emplace(texts.short_function);
  }
  cmStep* step = find_step_for(report.step_id, texts.function);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "Step %s not found by %s command.\n", id, texts.name);
    return;
  }
  if (!from_step_schedd(transaction, step, texts.name, kind == REMOVED, sender)) {
    step->rel_ref(texts.function);
    return;
  }
  // The other kinds take these locks only once the step is found and the sender accepted, so a
  // refused report never holds up the queues. The server path still comes before queues_lock.
  if (kind != REMOVED) {
    if (backfill) servers.emplace(texts.short_function);
    queues.emplace(texts.short_function);
  }
  if (backfill) hold_collection(collection, texts.function);
  {
    // The lock sits in an optional so that the JobStarted branch can drop it early; in the other
    // branches it goes at the end of this block, before the collection and the queues are
    // released.
    std::optional<StepLockGuard> lock(std::in_place, step, StepLockGuard::WRITE, texts.function);
    // A different dispatch time means that the report is about an earlier run of the step. If the
    // step was dispatched at 1000, went back to the queue and was dispatched again at 1500, a late
    // JobVacated carrying 1000 must not take it off its new machines. JobRemoved is exempt,
    // because it ends the step whichever run it had.
    if (kind != REMOVED && report.has_dispatch_time && step->dispatch_time != report.dispatch_time) {
      dprintfx(D_ALWAYS, 0, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id,
               dispatch_time_text(step->dispatch_time).chars(), dispatch_time_text(report.dispatch_time).chars());
    } else if (kind == REMOVED && step->state == Step::REMOVED) {
      // A repeated JobRemoved only moves the state on from REMOVED; the queues were dealt with the
      // first time. A third one finds CANCELED, which state_fits turns down.
      step->change_state(Step::CANCELED);
    } else if (!state_fits(kind, step->state)) {
      dprintfx(D_ALWAYS, 0, texts.wrong_state, id);
    } else if (kind == STARTED) {
      cm* central = cm::thecm;
      central->dequeue_step(step);
      step->change_state(Step::RUNNING);
      central->enqueue_step(step);
      // The step's lock is given up before the collection's handler and the limit checks, which
      // reach beyond this step to other records; queues_lock is still held throughout. Nothing
      // after this point may rely on the step's fields being locked.
      lock.reset();
      // Asks for the scheduler again because the local backfill flag is false for STARTED. That
      // flag means that this report needs the server path and the collection's lock, and a start
      // takes neither.
      if (backfill_scheduler()) JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
      recheck_queue_limits(step);
      central->negotiation_requested = 1;
    } else {
      leave_machines(kind, step, report);
    }
  }
  collection.reset();
  if (kind == REMOVED) {
    step->rel_ref(texts.function);
    // Drops queues_lock before the return, where the server path goes with its guard's destructor,
    // so the locks are released in the reverse of the order in which they were taken.
    queues.reset();
    return;
  }
  queues.reset();
  servers.reset();
  step->rel_ref(texts.function);
}

// Moves both end times of the step by the seconds (when above 0) and lets the scheduler file it
// on the wall-clock queues again.
void move_end_times(cmStep* step, int seconds) {
  // A span of 0 or less, as after a clock set back, leaves the end times alone so that a limit is
  // never shortened. The step is filed again in either case, because it may have been taken off
  // the wall-clock queues while it was stopped.
  if (seconds > 0) {
    step->adj_expected_end_time(seconds);
    step->adj_soft_limit_end_time(seconds);
  }
  if (cm::thecm->scheduler != nullptr) cm::thecm->scheduler->manage_wallclockqueue(step);
}

// --- Preemption and restart -------------------------------------------------------------------

enum PreemptionReportKind { PREEMPTED, RESUMED, STARTING };

struct PreemptionReportTexts {
  const char* name;            // "JobPreempted"
  const char* function;        // the traces' full name
  const char* short_function;  // the Update Queues traces' name
  const char* wrong_state;
};

// Indexed by PreemptionReportKind, so the rows follow the order of that enum. wrong_state is a
// format that takes the step id alone.
const PreemptionReportTexts kPreemptionReports[] = {
    {"JobPreempted", "virtual void JobPreemptedInboundTransaction::do_command()", "JobPreemptedCommand::do_command",
     "Step %s not found in preempt pending state by JobPreempted command.\n"},
    {"JobResumed", "virtual void JobResumedInboundTransaction::do_command()", "JobResumedCommand::do_command",
     "Step %s not found in resume pending state by JobResumed command.\n"},
    {"JobStarting", "virtual void JobStartingInboundTransaction::do_command()", "JobStartingCommand::do_command",
     "Step %s not found in resume pending state by JobStarting command.\n"},
};

// Handles the three preemption reports much like run_status_report, but without a dispatch time
// and without the excuse for a fenced schedd: only the step's own schedd is accepted. The guards
// are declared in locking order, so leaving the block releases them in reverse, before the step's
// reference is given back.
void run_preemption_report(InboundTransAction& transaction, PreemptionReportKind kind) {
  const PreemptionReportTexts& texts = kPreemptionReports[kind];
  QmStream& stream = *transaction.getStream();
  dprintfx(D_XDR, 0, "Got %s command\n", texts.name);
  stream.decode();
  string step_id;
  if (!stream.route(step_id)) {
    dprintfx(D_ALWAYS, 0, "Got %s command for %s\n", texts.name, step_id.chars());
    dprintfx(D_ALWAYS, 0, "Cannot receive stepid for %s command\n", texts.name);
    return;
  }
  send_answer(stream, 1);
  const char* id = step_id.chars();
  dprintfx(D_FULLDEBUG, 0, "Got %s command for %s errorCode %d \n", texts.name, id, 1);
  cmStep* step = find_step_for(step_id, texts.function);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "Step %s not found by %s command.\n", id, texts.name);
    return;
  }
  if (from_step_schedd(transaction, step, texts.name, false)) {
    const bool backfill = backfill_scheduler();
    // A preemption under the backfill scheduler may dispatch the step that waited for it.
    std::optional<ServerPathHold> servers;
    if (backfill && kind == PREEMPTED) servers.emplace(texts.short_function);
    UpdateQueuesGuard queues(texts.short_function);
    std::optional<TracedLock> collection;
    if (backfill && kind == PREEMPTED) hold_collection(collection, texts.function);
    std::optional<StepLockGuard> lock(std::in_place, step, StepLockGuard::WRITE, texts.function);
    // JobResumed and JobStarting both answer a pending resume, so both expect RESUME_PENDING; they
    // differ in whether the step goes to RUNNING or to STARTING.
    const Step::state_code wanted = kind == PREEMPTED ? Step::PREEMPT_PENDING : Step::RESUME_PENDING;
    cm* central = cm::thecm;
    if (step->state != wanted) {
      dprintfx(D_ALWAYS, 0, texts.wrong_state, id);
    } else if (kind == PREEMPTED) {
      step->change_state(Step::PREEMPTED);
      dprintfx(D_FULLDEBUG, 0, "Step %s state changed to preempted\n", id);
      if (backfill) {
        step->preempt_used_resources();
        JobStartPreemptCollection::instance()->preemptSuccessEventHandler(step);
        // The moment is kept for JobResumed, which adds the time spent preempted to both end
        // times: preempted at 1000 and resumed at 1300 moves them by 300 seconds. Until then the
        // step is off both wall-clock queues, so its limits cannot run out while it is stopped.
        step->preemption_time = now();
        central->wallclockhardqueue.dequeue(step);
        central->wallclocksoftqueue.dequeue(step);
      }
    } else {
      central->dequeue_step(step);
      step->change_state(kind == RESUMED ? Step::RUNNING : Step::STARTING);
      central->enqueue_step(step);
      if (backfill && kind == RESUMED) {
        // The time preempted does not count against the step's limits.
        move_end_times(step, now() - step->preemption_time);
        lock.reset();
        JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
      }
    }
  }
  step->rel_ref(texts.function);
}

}  // namespace

// Returns null for an unknown id. A step that is found comes with a reference, which the caller
// must give back with rel_ref on every path, including refusals. The id is copied because the
// lookup takes a pointer to a string that is not const.
cmStep* find_step_for(const string& step_id, const char* caller) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", caller);
  string key = step_id;
  cmStep* step = cm::thecm->global_steppath.find(&key);
  dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", caller);
  return step;
}

void JobStartedCommand::do_command() { run_status_report(*this, STARTED); }
void JobCompletedCommand::do_command() { run_status_report(*this, COMPLETED); }
void JobRejectedCommand::do_command() { run_status_report(*this, REJECTED); }
void JobVacatedCommand::do_command() { run_status_report(*this, VACATED); }
void JobRemovedCommand::do_command() { run_status_report(*this, REMOVED); }

void JobPreemptedInboundTransaction::do_command() { run_preemption_report(*this, PREEMPTED); }
void JobResumedInboundTransaction::do_command() { run_preemption_report(*this, RESUMED); }
void JobStartingInboundTransaction::do_command() { run_preemption_report(*this, STARTING); }

// --- Checkpoints --------------------------------------------------------------------------------

int CmCkptUpdateData::processCkptStart(Step* step) {
  int result = CkptUpdateData::processCkptStart(step);
  // Takes the step off both wall-clock queues for the length of the checkpoint, so neither limit
  // expires meanwhile; processCkptEnd files it again.
  cm::thecm->wallclockhardqueue.dequeue(step);
  cm::thecm->wallclocksoftqueue.dequeue(step);
  return result;
}

int CmCkptUpdateData::processCkptEnd(Step* step) {
  int result = CkptUpdateData::processCkptEnd(step);
  // Gives back the time the checkpoint took: one that ran from 1000 to 1060 moves both end times
  // by 60 seconds. The base class goes first, so the step has its checkpoint data before it is
  // filed again.
  move_end_times(static_cast<cmStep*>(step), end_time() - start_time());
  return result;
}

void CmCkptUpdateInboundTransaction::log_trans_start() {
  CkptUpdateInboundTransaction::log_trans_start();
  note_schedd_heard(peer_machine, "CmCkptUpdateInboundTransaction created with qmmachine NULL.");
}

void CmCkptUpdateInboundTransaction::do_command() {
  static const char kFunction[] = "virtual void CmCkptUpdateInboundTransaction::do_command()";
  CmCkptUpdateData* report = new CmCkptUpdateData();
  report->get_ref(kFunction);
  // A result other than 0 means that the report could not be received; no step has been looked up
  // yet, so only the report's own reference has to go.
  if (receiveData(report) != 0) {
    report->rel_ref(kFunction);
    return;
  }
  string step_id = report->step_id();
  cmStep* step = find_step_for(step_id, kFunction);
  // A refused sender still leaves a step found, which is why its reference is released after this
  // block and not inside it. processData needs both queues_lock and the step's write lock, because
  // the checkpoint handlers above change the wall-clock queues and the end times.
  if (step != nullptr && from_step_schedd(*this, step, "CkptUpdate", false)) {
    UpdateQueuesGuard queues("CmCkptUpdate::do_command");
    StepLockGuard lock(step, StepLockGuard::WRITE, kFunction);
    report->processData(step);
  }
  if (step != nullptr) step->rel_ref(kFunction);
  report->rel_ref(kFunction);
}

// --- Wall-clock limits -------------------------------------------------------------------------

void StepLimitInboundTransaction::do_command() {
  static const char kFunction[] = "virtual void StepLimitInboundTransaction::do_command()";
  stream->decode();
  status = stream->route(step_id);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read Step id. errno = %d\n", errno);
    return;
  }
  status = stream->route(limit_type);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    return;
  }
  // Every type other than the hard one is handled as the soft limit, both in the log and in the
  // order relayed below, so an unexpected value is never passed on as it came.
  const bool hard = limit_type == StepLimitOutboundTransaction::kHardWallClock;
  limit_name = hard ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_FULLDEBUG, 0, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
           limit_name.chars(), step_id.chars());
  cmStep* step = find_step_for(step_id, kFunction);
  if (step == nullptr) dprintfx(D_ALWAYS, 0, "Step %s not found by StepLimit command.\n", step_id.chars());
  // Unlike the status reports, this answer tells whether the step is known: 1 when found, 0 when
  // not. It still goes out before the sender is checked, and a failure to send it is logged
  // without stopping the limit from being processed.
  status = send_answer(*stream, step != nullptr ? 1 : 0);
  if (status <= 0) dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
  if (step == nullptr) return;
  // The report comes from a start daemon, not a schedd, so the sender is checked against the
  // machines the step was given.
  if (!step_uses(step, peer_machine)) {
    dprintfx(D_ALWAYS, 0, "StepLimit command for step %s from %s refused: the step does not run there.\n",
             step_id.chars(), peer_machine != nullptr ? peer_machine->name().chars() : "an unknown machine");
    step->rel_ref(kFunction);
    return;
  }
  dprintfx(D_ALWAYS, 0, "Step %s exceeded the %s limit\n", step_id.chars(), limit_name.chars());
  cmMachine* machine = nullptr;
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, kFunction);
    if (!hard) step->soft_limit_passed = 1;
    machine = step->first_machine;
    // The reference is taken under the step's lock, because the step may lose its first machine as
    // soon as the lock is gone. It keeps the machine usable while the order is queued, and is
    // released after that.
    if (machine != nullptr) machine->get_ref(kFunction);
  }
  if (machine == nullptr) {
    // The step lost its machines since: there is no start daemon to tell.
    dprintfx(D_ALWAYS, 0, "StepLimit: Step %s has no assigned machine; the %s limit is not relayed.\n",
             step_id.chars(), limit_name.chars());
  } else {
    int relayed_type = hard ? StepLimitOutboundTransaction::kHardWallClock : StepLimitOutboundTransaction::kSoftWallClock;
    StepLimitOutboundTransaction* order = new (std::nothrow) StepLimitOutboundTransaction(relayed_type, step_id);
    if (order == nullptr) STEP_REPORTS_FATAL("Out of memory for wallclock limit processing of Step %s.", step_id.chars());
    // The limit is enforced by the start daemon of the step's first machine, which may not be the
    // one that reported it. The order is only queued here, so the log line below does not prove
    // delivery.
    machine->machineQueue(Machine::STARTD_QUEUE)->enQueue(order, machine);
    dprintfx(D_FULLDEBUG, 0,
             "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
             step_id.chars(), machine->name().chars());
    machine->rel_ref(kFunction);
  }
  step->rel_ref(kFunction);
}
