// The checkpoint reports (93) and orders (94) of the start daemon (CheckpointCommands.h).
#include "CheckpointCommands.h"

#include <unistd.h>

#include <memory>

#include "Startd.h"
#include "StartdStep.h"
#include "StarterMessages.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetSettings.h"
#include "qm/Stanzas.h"
#include "qm/Status.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"

namespace {

constexpr int kHandBackCode = 1035181;  // an end report the daemon hands back to the starter
constexpr int kReaderSchedd = 2;
constexpr int kReaderStarter = 5;
constexpr int kWriterStartd = 4;
constexpr DebugMask kMessageFlags = D_NLS | D_NOHEADER;
// The resends of an order to a starter and of an error report about a step this machine does not
// hold; a report about a step held here is resent until the daemon shuts down.
constexpr int kOrderResends = 3;
// Given as the number of resends; StartdCkptUpdateOutboundTransaction::reInit ends them at the
// shutdown.
constexpr int kResendUntilShutdown = -1;

// Without a cluster configuration the answer is 0, and the callers take the path without gang
// scheduling.
int gang_scheduler() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr && cluster->scheduler_type() == GANG;
}

// Null for a null step and for a step of another class, so each caller tests the result before
// using it.
StartdStep* startd_step(Step* step) { return dynamic_cast<StartdStep*>(step); }

// Sends a copy of the report's fields to the step's schedd, as a report of its own.
void report_to_schedd(StartdStep* step, CkptUpdateData* report) {
  step->queueToSchedd(new StartdCkptUpdateOutboundTransaction(report, kReaderSchedd));
}

const char* program_name() {
  const char* name = dprintf_command();
  return name != nullptr ? name : "Qmill_startd";
}

// The requested limit (low 32 bits, sign-extended) when the class allows it: above 0 and not above
// the class's limit (a class without a limit allows any).
void take_checked(long long requested, long long class_limit, long long& into) {
  // With a class limit of 3600, a request of 600 is stored and one of 7200 is dropped without a
  // message. A request of 4294967295 becomes -1 and is dropped too. A dropped request leaves the
  // limit that was there.
  long long value = static_cast<int>(requested);
  if (value > 0 && (class_limit < 0 || value <= class_limit)) into = value;
}

// 1 when the administration file has a machine stanza of that name (the cluster's machine list).
int on_cluster_machine_list(const string& host) {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return 0;
  const Vector<string>& machines = cluster->machine_list();
  for (int i = 0; i < machines.size(); ++i) {
    if (Machine::nameCompare(machines[i], host) == 0) return 1;
  }
  return 0;
}

// A report of kind 4 with the text about the order's step, to the schedd of the machine.
void queue_order_error(StartdCkptParms& parms, string& text, Machine* machine, int resends) {
  // The number of resends is the caller's choice: unlimited for a step held here, three for one
  // that is not. The caller also keeps its reference to the machine and gives it back itself.
  ContextRef<StartdCkptUpdateData> report(new StartdCkptUpdateData, "queue_order_error");
  report->set_kind(CkptUpdateData::ORDER_ERROR);
  report->set_step_id(parms.step_id);
  report->set_message(text);
  machine->queueStreamSchedd(new StartdCkptUpdateOutboundTransaction(report.get(), kReaderSchedd, resends));
}

// An order for a step that is not running: logged, and the schedd of the error-report host told
// (for a step not held here, only a host that may hear of it, see sendUnheldStepError).
void refuse_not_running(StartdCkptParms& parms, StartdStep* step, const char* state_text) {
  const char* step_id = parms.step_id.chars();
  dprintfx(D_ALWAYS, 0, "%s Checkpoint request is ignored, current state = %s.\n", step_id, state_text);
  string text;
  dprintfToBuf(text, kMessageFlags, 6, 13,
               "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
               "state = %s.\n",
               program_name(), step_id, state_text);
  // A null step means that the table has no such step, and the host named in the order must then
  // pass a check before anything is queued to it.
  if (step != nullptr) {
    parms.sendStartError(text);
  } else {
    parms.sendUnheldStepError(text);
  }
}

}  // namespace

// --- Reports ------------------------------------------------------------------------------------

int StartdCkptUpdateData::processCkptStart(Step* base) {
  // The common part runs first; its answer 1 ends the handling here, with no timer touched, no
  // accounting mark and no report.
  int result = CkptUpdateData::processCkptStart(base);
  if (result == 1) return 1;
  StartdStep* step = startd_step(base);
  if (step == nullptr) return result;
  // Only a mark: do_command writes the accounting event once the step's lock has been released.
  acctMarker = 1;
  // A stopped step gets no checkpoint timers, but its interval is stopped in either case, so that
  // it does not ask for a checkpoint while this one runs.
  if (!step->stopped) step->startCkptTimers();
  step->stopCkptInterval();
  // A step may run on several nodes; only the primary one reports the start, so the schedd hears
  // of it once. The wall clock is left out of account from here until processCkptEnd calls
  // monitorWallClock.
  if (step->isPrimaryNode()) {
    int used = step->ignoreWallClock();
    ContextRef<StartdCkptUpdateData> started(new StartdCkptUpdateData, "StartdCkptUpdateData::processCkptStart");
    started->set_kind(CKPT_START);
    started->set_step_id(step->id());
    started->set_start_time(start_time());
    started->set_wall_clock_used(used);
    report_to_schedd(step, started.get());
  }
  return result;
}

// Undoes what processCkptStart did: the checkpoint timers stop, the interval starts again and, on
// the primary node, the wall clock is watched again.
int StartdCkptUpdateData::processCkptEnd(Step* base) {
  StartdStep* step = startd_step(base);
  if (step == nullptr) return CkptUpdateData::processCkptEnd(base);
  // Tested before anything is changed: a report handed back leaves ckpt_in_progress, the timers
  // and the accounting mark as they were. Its code becomes -1 before it goes to the starter.
  if (return_code() == kHandBackCode) {
    set_return_code(-1);
    step->queueToStarter(new StartdCkptUpdateOutboundTransaction(this, kReaderStarter));
    return 0;
  }
  int result = CkptUpdateData::processCkptEnd(base);
  // The checkpoint is over: the next order or interval may start one.
  step->ckpt_in_progress = 0;
  acctMarker = 2;
  step->stopCkptTimers();
  step->startCkptInterval();
  if (step->isPrimaryNode()) {
    step->monitorWallClock();
    // With the step locked, as the schedd expects the end no sooner.
    if (kind() == CKPT_END) sleep(1);
    report_to_schedd(step, this);
  }
  // Not limited to the primary node, and done after ckpt_in_progress was cleared, so the gang code
  // finds the step free for another checkpoint.
  if (gang_scheduler()) step->checkpoint_done_with_gang();
  return result;
}

// The checkpoint never began, so there are no checkpoint timers to stop and no accounting mark to
// set. What the order changed is taken back: the step is free again and its interval runs. The
// report goes to the schedd from whichever node this is.
int StartdCkptUpdateData::processCkptStartFail(Step* base) {
  StartdStep* step = startd_step(base);
  if (step == nullptr) return 0;
  step->ckpt_in_progress = 0;
  step->ckpt_start_time = 0;
  step->startCkptInterval();
  report_to_schedd(step, this);
  return 0;
}

// Answers 0 only when the gang scheduler is in use, the step is one of this daemon's and its gang
// answer is -1; in all other cases the answer is 1.
int StartdCkptUpdateData::requestCkpt(Step* base) {
  StartdStep* step = startd_step(base);
  if (!gang_scheduler() || step == nullptr || step->can_checkpoint_with_gang(4) != -1) return 1;
  dprintfx(D_ALWAYS, 0, "%s Request for checkpoint failed, can_checkpoint_with_gang return code = -1.\n",
           step->id().chars());
  return 0;
}

StartdCkptUpdateOutboundTransaction::StartdCkptUpdateOutboundTransaction(CkptUpdateData* report, int reader,
                                                                         int resends)
    : CkptUpdateOutboundTransaction(report, 0, resends, 0) {
  setRouteVersion(kWriterStartd);
  setRouteType(reader);
}

int StartdCkptUpdateOutboundTransaction::reInit(int rc) {
  // Must come before the common answer, or a report with unlimited resends could go on during the
  // shutdown.
  if (Startd::daemonShuttingDown()) return 0;
  return CkptUpdateOutboundTransaction::reInit(rc);
}

// The route marks are set here, so a caller only has to queue the result.
CkptOrderOutboundTransaction* ckpt_order_to_starter(CkptParms* parms) {
  auto* order = new CkptOrderOutboundTransaction(parms, 0, kOrderResends, 0);
  order->setRouteVersion(kWriterStartd);
  order->setRouteType(kReaderStarter);
  return order;
}

// Looks up the step by the id in the report, checks the sender, and only then locks and changes
// the step. A failed receive or an unknown step ends the command with no answer.
void StartdCkptUpdateInboundTransaction::do_command() {
  const char* signature = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
  ContextRef<StartdCkptUpdateData> report(new StartdCkptUpdateData, signature);
  if (receiveData(report.get()) != 0) return;
  // ADOPT takes over the reference that getEntry returned, and held gives it back on every way out
  // of the method.
  StepJobRef held(Startd::theStartd->starterTable.getEntry(report->step_id()), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  if (step == nullptr) return;
  // Checked before the report is processed, since a report from any other process could mark a
  // running checkpoint as finished or send a false end to the schedd.
  if (!sender_is_steps_starter(*stream, step, "CkptUpdate")) {
    status = 0;
    return;
  }
  {
    // The lock covers the processing alone; the answer on the stream and the accounting below run
    // without it.
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    report->processData(step);
  }
  // Only a request is answered. The response is read after processData, which has to settle it
  // first.
  if (report->kind() == CkptUpdateData::REQUEST) {
    int response = report->response();
    dprintfx(D_CKPT, 0, "%s Sending response (%d) for checkpoint request.\n", step->id().chars(), response);
    stream->encode();
    status = stream->route(response) && stream->endofrecord(1);
  }
  if (report->acctMarker == 1) Startd::theStartd->starterTable.recordAcctingEvent(step, "checkpoint_start");
  if (report->acctMarker == 2) Startd::theStartd->starterTable.recordAcctingEvent(step, "checkpoint_end");
}

// --- Orders -------------------------------------------------------------------------------------

void StartdCkptParms::sendStartError(string& text) {
  // An empty host name is treated like a host without a machine record: the error is logged and
  // goes no further.
  Machine* machine = error_host.length() > 0 ? Machine::get_machine(error_host.chars()) : nullptr;
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, 0, "CkptOrder: no schedd host to report to for step %s.\n", step_id.chars());
    return;
  }
  queue_order_error(*this, text, machine, kResendUntilShutdown);
  machine->rel_ref(nullptr);
}

void StartdCkptParms::sendUnheldStepError(string& text) {
  if (error_host.length() == 0) {
    dprintfx(D_ALWAYS, 0, "CkptOrder: no schedd host to report to for step %s.\n", step_id.chars());
    return;
  }
  // Any user may order a checkpoint of a step that is not here and name any host: only a host
  // that has a part in the cluster or in the order gets a machine record and a queue.
  if (!on_cluster_machine_list(error_host) && Machine::nameCompare(error_host, sender_host) != 0) {
    dprintfx(D_ALWAYS, 0,
             "CkptOrder: the report about step %s is dropped: %s is neither a machine of the cluster nor the "
             "order's sender.\n",
             step_id.chars(), error_host.chars());
    return;
  }
  Machine* machine = Machine::get_machine(error_host.chars());
  if (machine == nullptr) return;
  queue_order_error(*this, text, machine, kOrderResends);
  machine->rel_ref(nullptr);
}

// Looks the step up again by its id, as it may have left the table since the order was queued;
// then there is nothing to report or restart.
void StartdCkptParms::ckptOrderFailure() {
  const char* signature = "virtual void StartdCkptParms::ckptOrderFailure()";
  StepJobRef held(Startd::theStartd->starterTable.getEntry(step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  if (step == nullptr) return;
  // Declared after held, so the lock is released before the reference that keeps the step is given
  // back.
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  string text;
  dprintfToBuf(text, kMessageFlags, 6, 14,
               "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s "
               "on node %s.\n",
               program_name(), step_id.chars(), "Starter", Startd::theStartd->localHostName().chars());
  sendStartError(text);
  // Takes back the stopCkptInterval at the end of handle_ckpt_order, as no report from the starter
  // will do so for an order it did not get.
  step->startCkptInterval();
}

// known is tested first, so a uid of 0 in the record of a peer that was not identified does not
// count as root.
int StartdCkptOrderInboundTransaction::sender_is_root_or_administrator() {
  const PeerIdentity& sender = stream->getIdentity();
  return sender.known && (sender.uid == 0 || NetSettings::is_administrator(sender.user));
}

// Root and administrators pass without a look at the step. Anyone else must be identified and get
// exactly 1 from check_permission.
int StartdCkptOrderInboundTransaction::sender_may_order(StartdStep* step) {
  if (sender_is_root_or_administrator()) return 1;
  string user = stream->getIdentity().user;
  return stream->getIdentity().known && check_permission(user, step) == 1;
}

void StartdCkptOrderInboundTransaction::do_command() {
  const char* signature = "virtual void StartdCkptOrderInboundTransaction::do_command()";
  ContextRef<StartdCkptParms> parms(new StartdCkptParms, signature);
  if (receiveData(parms.get()) != 0) return;
  const char* step_id = parms->step_id.chars();
  StepJobRef held(Startd::theStartd->starterTable.getEntry(parms->step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  // Without a step there is no owner to compare with, so the order goes on with a null step, and
  // handle_ckpt_order turns it away.
  if (step != nullptr && !sender_may_order(step)) {
    dprintfx(D_ALWAYS, 0, "CkptOrder: Refused checkpoint order for step %s from user %s (uid %d).\n", step_id,
             stream->getIdentity().user.chars(), static_cast<int>(stream->getIdentity().uid));
    return;
  }
  // Comes from the connection and not from the order's own fields, because sendUnheldStepError
  // compares the named host with it. It must be set before the order is handled.
  parms->sender_host = stream->getIdentity().machine;
  // Asked again on its own: an owner may order a checkpoint but is not privileged, and only a
  // privileged sender can go beyond the limits of the class.
  handle_ckpt_order(*parms, step, sender_is_root_or_administrator());
}

void handle_ckpt_order(StartdCkptParms& order, StartdStep* step, int privileged) {
  const char* signature = "void handle_ckpt_order(StartdCkptParms&, StartdStep*, int)";
  StartdCkptParms* parms = &order;
  const char* step_id = parms->step_id.chars();
  // A pointer, because there is nothing to lock without a step; when taken, the lock is held until
  // the method returns.
  std::unique_ptr<StepLockGuard> lock;
  if (step != nullptr) lock = std::make_unique<StepLockGuard>(step, StepLockGuard::WRITE, signature);
  // A missing step or status counts as LOST, which is neither STARTED nor RUNNING.
  int state = step != nullptr && step->status != nullptr ? step->status->code : Status::LOST;

  if (parms->order_kind == CkptParms::ABORT) {
    // This test also keeps a null step from the code after the branches. An abort that passes it
    // changes neither ckpt_in_progress nor the limits.
    if (step == nullptr || step->ckpt_in_progress == 0) {
      dprintfx(D_ALWAYS, 0,
               "%s Request to abort checkpoint operation is ignored, job step is not currently checkpointing.\n",
               step_id);
      return;
    }
  } else {
    string text;
    // Under the gang scheduler the step's own answer replaces the status code, and only 2 lets the
    // order go on. A null step takes the other branch, where LOST refuses it; so step is not null
    // after these tests.
    if (gang_scheduler() && step != nullptr) {
      int answer = step->can_checkpoint_with_gang(parms->gang == 0 ? 1 : 0);
      if (answer != 2) {
        const char* state_text = answer == 0 ? "PREEMPTED" : answer == 1 ? "SUSPENDED" : answer == -1 ? "TERMINATED" : "";
        refuse_not_running(*parms, step, state_text);
        return;
      }
    } else if (state != Status::STARTED && state != Status::RUNNING) {
      refuse_not_running(*parms, step, Status::stateName(state));
      return;
    }
    if (step->ckpt_in_progress == 1) {
      dprintfx(D_ALWAYS, 0,
               "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
               step_id, 0, 1);
      dprintfToBuf(text, kMessageFlags, 6, 12,
                   "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                   program_name(), step_id);
      parms->sendStartError(text);
      return;
    }
    // Set under the write lock before the order is queued, so a second order is refused by the
    // test above. The end report or the start failure clears it.
    step->ckpt_in_progress = 1;
    // Comes before the order's own limits, which are laid over the result: a limit that is absent
    // or refused below leaves the value set here.
    step->refreshCkptTimeLimit();
    // Unchecked limits only from uid 0 or an administrator; an owner's request is checked
    // against the class.
    if (parms->unchecked_limits == 1 && privileged) {
      // Zero means that no limit was given: hard 0 with soft 300 replaces the soft limit alone.
      // The class is not consulted on this path.
      long long hard = static_cast<int>(parms->limit_hard), soft = static_cast<int>(parms->limit_soft);
      if (hard != 0) step->ckptTimeLimit.hard_limit = hard;
      if (soft != 0) step->ckptTimeLimit.soft_limit = soft;
    } else {
      ContextRef<QmConfig> stanza(signature);
      stanza.adopt(QmConfig::get_stanza(step->className.chars(), 2));
      // When no stanza of the class is found, the requested limits are ignored and the refreshed
      // ones stand.
      if (const auto* job_class = dynamic_cast<const QmClassStanza*>(stanza.get())) {
        take_checked(parms->limit_hard, job_class->ckpt_time_limit().hard, step->ckptTimeLimit.hard_limit);
        take_checked(parms->limit_soft, job_class->ckpt_time_limit().soft, step->ckptTimeLimit.soft_limit);
      }
    }
  }
  // Orders to start and to abort both arrive here, and parms is completed before the transaction
  // is made from it.
  parms->command = CkptOrderOutboundTransaction::kCode;
  enCryptData(parms);
  step->queueToStarter(ckpt_order_to_starter(parms));
  // The interval rests while the order is under way; processCkptEnd, processCkptStartFail or
  // ckptOrderFailure starts it again.
  step->stopCkptInterval();
}
