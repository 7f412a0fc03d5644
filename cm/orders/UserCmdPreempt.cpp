// The preempt and resume command (95): an administrator preempts the selected steps by a method
// (a suspension goes the preemption road, the other methods terminate the step) or resumes steps
// preempted on request, which moves them to the system-preempted queue for the scheduler.
#include <memory>

#include "JobStartPreemptCollection.h"
#include "Scheduler.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/TracedLock.h"

namespace {

const char kDoCommand[] = "PreemptCommand::do_command";
const char kProcessStep[] = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";

// The preemption agent of a request made on the system's behalf.
const char kSystemAgent[] = "Quarrymill";

// This is the configured type, which check_step uses to decide whether the preemptable and
// suspendable marks count. The locking in process_step goes by the central manager's
// scheduler_kind() instead.
Sched_Type configured_scheduler() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
}

// A step without a job record counts as not interactive.
bool interactive(cmStep* step) {
  const Job* job = step->job();
  return job != nullptr && job->isInteractive();
}

}  // namespace

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

// Translates a preemption method into the code that cmStep::terminate takes. 0 is a real code
// (REMOVE), so callers must test for >= 0; -1 means the method does not terminate the step, as
// with SUSPEND.
int PreemptJobInboundTransaction::terminate_code(int method) {
  switch (method) {
    case VACATE:
      return 1;
    case REMOVE:
      return 0;
    case SYSTEM_HOLD:
      return 3;
    case USER_HOLD:
      return 2;
    default:
      return -1;
  }
}

void PreemptJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, 0, "Got Preempt command\n");
  ContextRef<QmPreemptParms> record(new QmPreemptParms(0), kDoCommand);
  if (!admit_administrator(record.get(), "Preempt", "PREEMPT")) return;
  user_list = record->user_list;
  host_list = record->host_list;
  step_list = record->step_list;
  job_list = record->job_list;
  // The kind and method must be in the members before the selection starts, because check_step
  // judges each step by them.
  request_kind = record->request_kind();
  method = record->method;
  if (record->step_name.length() > 0) {
    // One named step: the lists of the request do not count.
    user_list.clear();
    host_list.clear();
    job_list.clear();
    step_list.clear();
    step_list.insert(record->step_name);
  }
  // A request naming nothing cannot be carried out and is not answered as a success.
  if (user_list.size() == 0 && host_list.size() == 0 && job_list.size() == 0 && step_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "Unknown preempt command type.\n");
    return;
  }
  // The answer goes out before any step is selected, so 0 means that the request was accepted, not
  // that a step was preempted. Steps turned down by check_step are reported only in the log.
  send_reply(0);

  Vector<cmStep*> selection(0, 5);
  select_named_steps(&selection, HOSTS_BEFORE_JOBS);
  {
    // The block releases the queues before the negotiator thread is tapped below.
    UpdateQueuesGuard queues(kDoCommand);
    process_step_list(&selection);
  }
  cm* central = cm::thecm;
  if (central->negotiation_requested) {
    dprintfx(D_ALWAYS, 0, "Tapping the negotiator thread.\n");
    central->tapNegotiatorThread();
  }
}

// Decides whether a step may be acted on; the return value is 1 to take it and 0 to leave it. A
// step outside the listed hosts is passed over before step_found is set, while one refused for its
// state or marks still counts as found.
int PreemptJobInboundTransaction::check_step(cmStep* step) {
  if (match_hosts && !from_listed_host(step)) return 0;
  step_found = 1;
  const char* id = step->id().chars();
  if (request_kind == RESUME) {
    if (step->state == Step::PREEMPTED) return 1;
    dprintfx(D_ALWAYS, 0, "Step %s found not preempted by Resume command.\n", id);
    return 0;
  }
  switch (step->state) {
    case Step::RUNNING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
    // A step that is already preempted is let through so that process_step can turn a system
    // preemption into a user's.
    case Step::PREEMPTED:
      break;
    case Step::PENDING:
      // A pending step can be preempted unless the scheduler is GANG, in which case it falls into
      // the refusal below.
      if (cm::thecm->scheduler_kind() != Scheduler::GANG) break;
      [[fallthrough]];
    default:
      dprintfx(D_ALWAYS, 0,
               "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt "
               "command, so cannot preempt this step.\n",
               id);
      return 0;
  }
  // This holds under every scheduler, so it comes before the test of the configured type.
  if (step->execution_factor == 99) {
    dprintfx(D_ALWAYS, 0, "Step %s has execution factor 99, meaning unpreemptable, so cannot preempt this step.\n", id);
    return 0;
  }
  const Sched_Type type = configured_scheduler();
  // Only BACKFILL and API look at the step's own marks; under any other type the step is accepted
  // here.
  if (type != ::BACKFILL && type != ::API) return 1;
  if (!step->preemptable) {
    dprintfx(D_ALWAYS, 0, "Step %s has been marked non preemptable, the step will not be preempted.\n", id);
    return 0;
  }
  // The suspendable mark matters only for a suspension under BACKFILL. There a step that is not
  // suspendable is refused for SUSPEND but accepted for VACATE, and under API it is accepted for
  // both.
  if (type == ::API || method != SUSPEND || step->suspendable) return 1;
  dprintfx(D_ALWAYS, 0,
           "Step %s is not suspendable (running on non-tarnix machine?), the step will not be preempted.\n", id);
  return 0;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
  // Under the backfill scheduler the collection's write lock comes before the step's lock.
  std::unique_ptr<TracedLock> collection;
  // The pointer allows the lock to be taken on this condition and still be held to the end of the
  // method. It is declared before the step's lock, so it is released after it.
  if (cm::thecm->scheduler_kind() == Scheduler::BACKFILL) {
    collection = std::make_unique<TracedLock>(*JobStartPreemptCollection::instance(), JobStartPreemptCollection::kLockName,
                                              kProcessStep, TracedLock::WRITE);
  }
  StepLockGuard lock(step, StepLockGuard::WRITE, kProcessStep);
  switch (request_kind) {
    case RESUME:
      step->preempt_unhold();
      dprintfx(D_FULLDEBUG, 0, "Step %s resumed by user %s\n", step->id().chars(), user_name.chars());
      return;
    case PREEMPT_FOR_USER:
      if (step->state == Step::PREEMPTED) {
        // Preempted by the system already: it only becomes a user's preemption.
        cm* central = cm::thecm;
        // A preempted step that is not in the system-preempted queue is logged and left as it was.
        // One that is found moves to the user-preempted queue, and the requested method is not
        // applied to it.
        if (!central->dequeue_systempreempted(step)) {
          dprintfx(D_ALWAYS, 0, "step %s not found in system preempted queue\n", step->id().chars());
          return;
        }
        step->preempting_step_id = string("");
        central->enqueue_step_user_preempted(step);
        return;
      }
      preempt_step(step);
      return;
    case PREEMPT_FOR_SYSTEM:
      preempt_step(step);
      return;
    default:
      return;
  }
}

// Works on a copy of the method, because one request can cover many steps. If VACATE meets an
// interactive step and then a batch step, the first is terminated with code 0 (REMOVE) and the
// second still with code 1 (VACATE).
void PreemptJobInboundTransaction::preempt_step(cmStep* step) {
  int how = method;
  if (interactive(step) && (how == VACATE || how == SYSTEM_HOLD || how == USER_HOLD)) {
    dprintfx(D_ALWAYS, 0,
             "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
             step->id().chars());
    how = REMOVE;
  }
  if (how == SUSPEND) {
    // The collection's write lock is held here (process_step): the step becomes one of its
    // preempt-pending records.
    if (cm::thecm->scheduler_kind() == Scheduler::BACKFILL) {
      JobStartPreemptCollection::instance()->getPreemptPendingCMStepContainer(step);
    }
    // The two kinds differ in the recorded agent and in the hold: a user's preemption clears the
    // agent and holds the step, a system one names the system agent and sets no hold.
    if (request_kind == PREEMPT_FOR_USER) {
      step->preempting_step_id = string("");
      step->preempt_hold();
    } else {
      step->preempting_step_id = string(kSystemAgent);
      step->preempt_nohold();
    }
  } else if (terminate_code(how) >= 0) {
    step->terminate(user_name, terminate_code(how));
  }
  dprintfx(D_FULLDEBUG, 0, "Step %s preempted by method %s by user %s\n", step->id().chars(), preemptMethodName(how),
           user_name.chars());
}
