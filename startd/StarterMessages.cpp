#include "StarterMessages.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Config.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/SwitchTable.h"
#include "qm/Status.h"
#include "qm/Stream.h"
#include "util/SimpleVector.h"

namespace {

// The route-flag words of the job written to a starter and of the step in a status buffer.
constexpr unsigned int kJobForStarterRouteFlag = 0x45000058;
constexpr unsigned int kStatusBufferRouteFlag = 0x5400003F;

int write_reply(QmStream& stream, int value) {
  stream.encode();
  return stream.route(value) && stream.endofrecord(1);
}

// Reads the step id; a failure logs errno_failure (with errno) or, without one, the status
// messages' line with the signature.
int read_step_id(QmStream& stream, string& step_id, const char* signature, const char* errno_failure = nullptr) {
  stream.decode();
  if (stream.route(step_id)) return 1;
  if (errno_failure != nullptr) {
    dprintfx(D_ALWAYS, 0, errno_failure, errno);
  } else {
    dprintfx(D_ALWAYS, 0, "%s: Error routing step id from starter.\n", signature);
  }
  return 0;
}

// The listed step of the id with one job reference for the caller (StepJobRef ADOPT), or null.
StartdStep* listed_step(const string& step_id) { return Startd::theStartd->starterTable.getEntry(step_id); }

void log_refused_sender(const char* prefix, const PeerIdentity& sender, const char* why, const char* step_id) {
  dprintfx(D_ALWAYS, 0, "%s: Refused message from process %d (uid %d): %s %s.\n", prefix, static_cast<int>(sender.pid),
           static_cast<int>(sender.uid), why, step_id);
}

}  // namespace

int sender_is_steps_starter(QmStream& stream, StartdStep* step, const char* prefix) {
  const PeerIdentity& sender = stream.getIdentity();
  // A connection without a kernel-named process (pid 0: not a Unix socket) is never a starter,
  // also not for a step whose starter has not started (starterPid 0).
  if (sender.uid == 0 && sender.pid > 0 && sender.pid == step->starterPid) return 1;
  log_refused_sender(prefix, sender, "it is not the starter of step", step->id().chars());
  return 0;
}

// --- Job for a starter (88) -------------------------------------------------------------------------

void SendJobStepInboundTransaction::do_command() {
  const char* signature = "virtual void SendJobStepInboundTransaction::do_command()";
  string step_id;
  status =
      read_step_id(*stream, step_id, signature, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n");
  if (!status) return;
  StepJobRef held(listed_step(step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  int answer = 0;
  if (step != nullptr) {
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    answer = !step->isTerminated() && sender_is_steps_starter(*stream, step, "SEND_JOB_STEP") ? 1 : 0;
  }
  if (answer == 0) dprintfx(D_ALWAYS, 0, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", step_id.chars());
  status = write_reply(*stream, answer);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing step %s.\n", signature, step_id.chars());
    return;
  }
  if (answer != 1) return;

  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  stream->setRouteFlag(kJobForStarterRouteFlag);
  stream->encode();
  Element* job = step->job();
  status = stream->route(job) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot send job to Starter for step %s, errno = %d\n", signature, step_id.chars(),
             errno);
    return;
  }
  stream->decode();
  int acknowledged = 0;
  status = stream->skiprecord() && stream->route(acknowledged);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", signature, step_id.chars(),
             errno);
    return;
  }
  step->flags |= StartdStep::SF_JOB_SENT;
}

// --- Step status (63) -------------------------------------------------------------------------------

void StatusUpdateInboundTransaction::do_command() {
  const char* signature = "virtual void StatusUpdateInboundTransaction::do_command()";
  string step_id;
  status = read_step_id(*stream, step_id, signature);
  if (!status) return;
  StepJobRef held(listed_step(step_id), StepJobRef::ADOPT, signature);
  if (held.get() == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: Cannot locate step with id=%s for status update.\n", signature, step_id.chars());
  }
  // The buffer is read also for a step that is not here, so that the connection stays in step;
  // it grows only with the bytes that arrive, and one above the bound ends the connection.
  datum buffer = {nullptr, 0};
  int read = stream->read_datum(&buffer, kMaxStatusBufferBytes);
  if (read != 1) {
    status = 0;
    if (read < 0) {
      dprintfx(D_ALWAYS, 0,
               "%s: The status buffer of step %s from starter is larger than %lld bytes; the connection is closed.\n",
               signature, step_id.chars(), kMaxStatusBufferBytes);
    } else {
      dprintfx(D_ALWAYS, 0, "%s: Cannot receive step %s status buffer from starter.\n", signature, step_id.chars());
    }
    return;
  }
  int answer = -1;
  if (StartdStep* step = held.get()) {
    step->statusLockWrite(signature);
    Step::writeLock(step, signature);
    if (sender_is_steps_starter(*stream, step, "JOB_STATUS")) {
      answer = 1;
      take_status(step, buffer, signature);
    }
    Step::unlock(step, signature);
    step->statusUnlock(signature);
    held.release();
  }
  status = write_reply(*stream, answer);
  if (!status)
    dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing step %s.\n", signature, step_id.chars());
  std::free(buffer.dptr);
}

// Runs under the step's statusLock and write lock; receive_status runs with the write lock given
// up, so that what it does (forwarding to the schedd, ending the step) may take the step lock.
void StatusUpdateInboundTransaction::take_status(StartdStep* step, datum& buffer, const char* signature) {
  Status* here = step->machineStatus(Startd::theStartd->startdMachine());
  if (here == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: No status object found for %s.\n", signature, step->id().chars());
    return;
  }
  Status::state_code previous = here->old_state;
  here->old_state = here->code;
  QmStream record(&buffer, NetStream::DECODE);
  record.setRouteFlag(kStatusBufferRouteFlag);
  Element* into = step;
  // The library decodes the step in place: this machine's Status object takes the new values, so
  // every holder of it (the step's status) sees them; a failed decode changes nothing of it. The
  // accounting events are this daemon's own record: the starter's status carries the copy the
  // starter was given, which must not take the place of the events recorded since.
  DispatchUsage* usage = step->dispatchUsage;
  SimpleVector<EventUsage> recorded_events = usage != nullptr ? usage->events : SimpleVector<EventUsage>(0, 5);
  int decoded = Element::route_decode(record, into) && into == step;
  if (usage != nullptr && step->dispatchUsage == usage) usage->events = recorded_events;
  if (decoded) {
    dprintfx(D_ALWAYS, 0, "JOB_STATUS: Status %s, received from Step id %s.\n", here->stateName(), step->id().chars());
    dprintfx(D_STARTD, 0, "Receive status for the step\n");
    Step::unlock(step, signature);
    Startd::theStartd->starterTable.receive_status(step);
    Step::writeLock(step, signature);
    return;
  }
  dprintfx(D_ALWAYS, 0, "%s: Error routing step %s.\n", signature, step->id().chars());
  here->code = here->old_state;
  here->old_state = previous;
  here->messages.clear();
  here->message_levels.clear();
}

// --- Master task started (116) ----------------------------------------------------------------------

void MasterTaskStartedInboundTransaction::do_command() {
  const char* signature = "virtual void MasterTaskStartedInboundTransaction::do_command()";
  string step_id;
  status = read_step_id(*stream, step_id, signature);
  if (!status) return;
  StepJobRef held(listed_step(step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  if (step == nullptr) return;
  {
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    if (!sender_is_steps_starter(*stream, step, "MASTERTASKSTARTED")) return;
  }
  int master_pid = 0;
  status = stream->route(master_pid);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "MASTERTASKSTARTED: Cannot receive Master Task Pid from Starter. errno = %d\n", errno);
    return;
  }
  status = write_reply(*stream, 0);
  if (!status) dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing.\n", signature);
  dprintfx(D_ALWAYS, 0, "Master Task Started received from Starter\n");
}

// --- User tasks ended (117) -------------------------------------------------------------------------

void UserTasksTerminatedInboundTransaction::do_command() {
  const char* signature = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
  string step_id;
  status = read_step_id(*stream, step_id, signature);
  if (!status) return;
  // The answer goes out before the lookup; a failed one does not stop the transaction.
  if (!write_reply(*stream, 1)) dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement routing.\n", signature);
  StepJobRef held(listed_step(step_id), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  if (step == nullptr) return;
  StepLockGuard lock(step, StepLockGuard::WRITE, signature);
  if (!sender_is_steps_starter(*stream, step, "USER_TASKS_TERMINATED")) return;
  dprintfx(D_ALWAYS, 0, "Notification of user tasks termination received from Starter for job step %s\n",
           step_id.chars());
  step->change_state(StartdStep::STEP_TERMINATING);
}

// --- Failed adapter windows (92) --------------------------------------------------------------------

// The report of a step's starter reaches the library's switch adapter of the [adapter] stanza it
// names (QmSwitchAdapter::of_stanza), which marks the windows bad; a report from any other sender
// is logged and answered, and changes nothing.
void SwitchTableFailureInboundTransaction::do_command() {
  const char* signature = "virtual void SwitchTableFailureInboundTransaction::do_command()";
  string adapter;
  Vector<int> windows(0, 5);
  stream->decode();
  status = stream->route(adapter) && stream->route(windows);
  if (!status) {
    dprintfx(D_ALWAYS, 0,
             "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data from Starter. errno = %d\n",
             errno);
    return;
  }
  const PeerIdentity& sender = stream->getIdentity();
  StepJobRef held(sender.uid == 0 && sender.pid > 0 ? Startd::theStartd->starterTable.getEntry(sender.pid) : nullptr,
                  StepJobRef::ADOPT, signature);
  int accepted = held.get() != nullptr;
  if (!accepted) {
    log_refused_sender("SWITCHTABLEFAILURE", sender, "it is not the starter of a step", "listed here");
  } else {
    string text;
    for (int i = 0; i < windows.size(); ++i) text += string(windows[i]) + " ";
    dprintfx(D_ALWAYS, 0, "Received Switch Table error ( adapter %s, windows %s) from starter.\n", adapter.chars(),
             text.chars());
  }
  status = write_reply(*stream, 0);
  if (!status) dprintfx(D_ALWAYS, 0, "%s: Error sending acknowledgement.\n", signature);
  if (!accepted) return;
  QmConfig* stanza = QmConfig::find_stanza(adapter.chars(), 0);
  if (stanza == nullptr) return;
  if (QmSwitchAdapter* switch_adapter = QmSwitchAdapter::of_stanza(stanza)) {
    if (switch_adapter->isType(QM_TYPE_SWITCH_ADAPTER)) {
      std::vector<int> failed;
      for (int i = 0; i < windows.size(); ++i) failed.push_back(windows[i]);
      string message;
      switch_adapter->windowFailure(failed, message);
    }
    switch_adapter->rel_ref(signature);
  }
  stanza->rel_ref(signature);
}

// --- Prestarted starter idle (129) ------------------------------------------------------------------

void AvailableStarterInboundTransaction::do_command() {
  int pid = 0;
  stream->decode();
  status = stream->route(pid);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
    return;
  }
  const PeerIdentity& sender = stream->getIdentity();
  if (sender.uid != 0 || sender.pid <= 0 || pid != sender.pid) {
    string claimed = string("process ") + string(pid);
    log_refused_sender("SEND_STARTER_STATE", sender, "it claims to be the idle starter", claimed.chars());
    return;
  }
  Startd::theStartd->starterTable.makeAvailable(pid);
}

// --- Connection for the starter (76, 130) -----------------------------------------------------------

void OpenSocketHandOver::do_command() {
  const char* signature = code_ == 76 ? "virtual void PassOpenSocketCommand::do_command()"
                                      : "virtual void SpawnParallelTaskManagerInboundTransaction::do_command()";
  // The rest of the request record stays unread here: the starter table skips it when it answers
  // the process itself, and a second skip would wait for the next record.
  string step_id;
  status = read_step_id(*stream, step_id, signature, "PASS_SOCKET: Can't read step id. errno = %d\n");
  if (!status) return;
  dprintfx(D_STARTD, 0,
           code_ == 76 ? "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n"
                       : "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n",
           step_id.chars());
  Startd* daemon = Startd::theStartd;
  int allowed = 1;
  {
    StepJobRef held(listed_step(step_id), StepJobRef::ADOPT, signature);
    if (StartdStep* step = held.get()) {
      const PeerIdentity& sender = stream->getIdentity();
      StepLockGuard lock(step, StepLockGuard::WRITE, signature);
      allowed = sender.uid == 0 || static_cast<int>(sender.uid) == step->ownerUid;
      if (!allowed)
        log_refused_sender("PASS_SOCKET", sender, "it is neither root nor the owner of step", step_id.chars());
    }
  }
  if (code_ == 76) write_reply(*stream, 1);
  if (allowed) {
    daemon->starterTable.pass_open_socket(*stream, step_id, code_);
  } else {
    daemon->starterTable.refuse_open_socket(*stream, step_id);
  }
}
