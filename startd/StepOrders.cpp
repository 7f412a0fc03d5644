// Step orders: the run policy of each poll (SUSPEND, CONTINUE, VACATE, KILL), the kill, vacate,
// checkpoint-and-vacate, suspend and resume orders of one step, which reach its starter as
// signals, and their table-wide forms: the poll's walk, vacating every step, vacating or
// terminating one step.
#include <signal.h>
#include <time.h>

#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/Status.h"
#include "qm/StepVars.h"

namespace {

// A step killed this long ago whose starter still runs is killed with SIGKILL.
constexpr int kForcedKillSeconds = 240;
// A step pending this long is verified with its schedd.
constexpr int kPendingVerifySeconds = 120;

// The run-policy expressions, with their bit in StartdStep::policyFailuresLogged.
enum PolicyExpression { KILL_EXPR = 0, VACATE_EXPR = 1, SUSPEND_EXPR = 2, CONTINUE_EXPR = 3 };
const char* const kExpressionNames[] = {"KILL", "VACATE", "SUSPEND", "CONTINUE"};

}  // namespace

void Startd::wakePollUnlessHeld() {
  StartdMachine* machine = startdMachine();
  if (machine != nullptr && machine->hold_early_polls) return;
  if (!shuttingDown && contextTimer.interval() > 0) contextTimer.wakeup();
}

// --- The run policy of one step -----------------------------------------------------------------

namespace {

// Whether the expression holds for the step on the machine. One that cannot be evaluated counts
// as false; the step logs that once per expression, so a broken policy neither stops the poll nor
// fills the log.
bool policy_holds(StartdStep& step, StartdMachine* machine, const Expr* expression, PolicyExpression which) {
  if (expression == nullptr) return false;
  int result = 0;
  if (evaluate_bool(expression, &result, &step, machine, nullptr) >= 0) return result != 0;
  int bit = 1 << which;
  if ((step.policyFailuresLogged & bit) == 0) {
    step.policyFailuresLogged |= bit;
    dprintfx(D_ALWAYS, 0, "Can't evaluate machine boolean \"%s\" for step %s; it is taken as false.\n",
             kExpressionNames[which], step.id().chars());
  }
  return false;
}

}  // namespace

int StartdStep::evaluate_situation(StartdMachine* machine) {
  QmRunpolicy* policy = machine != nullptr ? machine->currentRunpolicy() : nullptr;
  if (policy == nullptr) return 0;
  if (state == STEP_VACATING && policy_holds(*this, machine, policy->kill_expr(), KILL_EXPR)) {
    flags |= SF_KILL_REQUESTED;
    return 1;
  }
  if (state == STEP_SUSPENDED && policy_holds(*this, machine, policy->vacate_expr(), VACATE_EXPR)) {
    flags |= SF_VACATE_REQUESTED;
    return 1;
  }
  if (state == STEP_RUNNING && policy_holds(*this, machine, policy->suspend_expr(), SUSPEND_EXPR)) {
    suspend_order();
    return 0;
  }
  if (state == STEP_SUSPENDED && policy_holds(*this, machine, policy->continue_expr(), CONTINUE_EXPR)) {
    resume_order();
    return 0;
  }
  if (state == STEP_KILLING && static_cast<int>(time(nullptr)) - stateTimer > kForcedKillSeconds) {
    if (starterPid > 0) {
      dprintfx(D_ALWAYS, 0, "Forcing job %s\n", id().chars());
      kill_starter(SIGKILL);
    } else {
      dprintfx(D_ALWAYS, 0, "Called force_job, but no starter process active\n");
    }
  }
  return 0;
}

// --- Orders of one step ---------------------------------------------------------------------------

void StartdStep::kill_job(int how) {
  const char* signature = "void StartdStep::kill_job(int)";
  Step::writeLock(this, signature);
  dprintfx(D_ALWAYS, 0, how == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
  if (starterPid > 0) {
    dprintfx(D_ALWAYS, 0, "Deleting active job %s.\n", id().chars());
    save_usage();
    flags |= SF_USAGE_FROZEN;
    change_state(STEP_KILLING);
    Step::unlock(this, signature);
    kill_starter(how == 1 ? SIGINT : SIGQUIT);
    return;
  }
  dprintfx(D_ALWAYS, 0, "Deleting pending job %s.\n", id().chars());
  doRejectJob(7, string());
  Step::unlock(this, signature);
}

void StartdStep::send_kill_signal() {
  dprintfx(D_ALWAYS, 0, "killing starter for step %s , pid %d \n", id().chars(), starterPid);
  kill_job(0);
}

void StartdStep::vacate_order(int signal) {
  const char* signature = "void StartdStep::vacate_order(int)";
  dprintfx(D_ALWAYS, 0, "Called vacate_order() for step %s.\n", id().chars());
  Step::writeLock(this, signature);
  if (starterPid > 0) {
    save_usage();
    flags |= SF_USAGE_FROZEN;
    Step::unlock(this, signature);
    kill_starter(signal);
    StepLockGuard lock(this, StepLockGuard::WRITE, signature);
    change_state(STEP_VACATING);
    return;
  }
  dprintfx(D_ALWAYS, 0, "VACATE_JOB: no starter process active for step %s.\n", id().chars());
  if (!isTerminated() && status != nullptr) status->state(Status::VACATED);
  forwardStatusWithoutStepLock(signature);
}

void StartdStep::ckpt_and_vacate_order() {
  dprintfx(D_ALWAYS, 0, "Called ckpt_and_vacate_order() for step %s.\n", id().chars());
  vacate_order(SIGUSR2);
}

// The checkpoint interval is suspended and resumed with the checkpoint timers, which this
// platform does not run.
void StartdStep::suspend_order() {
  dprintfx(D_ALWAYS, 0, "Called suspend_order()\n");
  if (starterPid <= 0) {
    dprintfx(D_ALWAYS, 0, "Called suspend_order, but no starter process active\n");
    return;
  }
  kill_starter(SIGUSR1);
  change_state(STEP_SUSPENDED);
  suspendCkptInterval();
}

void StartdStep::resume_order() {
  dprintfx(D_ALWAYS, 0, "Called resume_order()\n");
  if (starterPid <= 0) {
    dprintfx(D_ALWAYS, 0, "Called resume_order, but no starter process active\n");
    return;
  }
  kill_starter(SIGCONT);
  change_state(STEP_RUNNING);
  StepVars* vars = stepVars();
  if (isPrimaryNode() && vars != nullptr && vars->checkpoint == StepVars::CHECKPOINT_INTERVAL && ckptIntervalTime > 0) {
    resumeCkptInterval();
  }
}

// --- Through the starter table ----------------------------------------------------------------------


// The steps' usage is refreshed between the walk and its orders; a step pending too long sends
// its status to its schedd again after the walk, under its status lock.
void StarterTable::evaluate_situation() {
  const char* signature = "void StarterTable::evaluate_situation()";
  StartdMachine* execute = machine();
  HeldSteps verify(signature);
  HeldSteps act(signature);
  {
    ValueTracedLock lock(tableLock, kStarterTableLockTexts, signature, ValueTracedLock::WRITE);
    int now = static_cast<int>(time(nullptr));
    UiListCursor cursor = nullptr;
    while (StartdStep* step = stepList.next(cursor)) {
      if (step->starterPid <= 0) continue;
      dprintfx(D_FULLDEBUG, 0, "Evaluate_situation: doing pid %d\n", step->starterPid);
      if (globalStatus() & SUSPEND) break;
      if (step->state == StartdStep::STEP_PENDING) {
        if (step->pendingStateTimer < step->stateTimer) {
          dprintfx(D_FULLDEBUG, 0, "Setting PendingStateTimer to %d for step %s.\n", step->stateTimer,
                   step->id().chars());
          step->pendingStateTimer = step->stateTimer;
        }
        if (now - step->pendingStateTimer <= kPendingVerifySeconds) continue;
        dprintfx(D_FULLDEBUG, 0, "Current time is %d, PendingStateTimer for job step %s is %d.\n", now,
                 step->id().chars(), step->pendingStateTimer);
        dprintfx(D_FULLDEBUG, 0,
                 "Job step %s has been in pending state for more than 2 minutes. Verifying state with schedd.\n",
                 step->id().chars());
        step->pendingStateTimer = now;
        verify.add(step);
        continue;
      }
      StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
      if (step->evaluate_situation(execute)) act.add(step);
    }
  }
  calc_job_usage(0, "");
  for (int i = 0; i < verify.size(); ++i) {
    dprintfx(D_FULLDEBUG, 0, "Step %s found in pending state, verifying status with schedd.\n", verify[i]->id().chars());
    verify[i]->statusLockWrite(signature);
    verify[i]->processStatus();
    verify[i]->statusUnlock(signature);
  }
  for (int i = 0; i < act.size(); ++i) {
    StartdStep* step = act[i];
    int requested;
    {
      StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
      requested = step->flags & (StartdStep::SF_KILL_REQUESTED | StartdStep::SF_VACATE_REQUESTED);
    }
    if (requested == 0) continue;
    if (requested & StartdStep::SF_KILL_REQUESTED) {
      step->kill_job(0);
      requested = StartdStep::SF_KILL_REQUESTED;
    } else {
      step->ckpt_and_vacate_order();
    }
    StepLockGuard step_lock(step, StepLockGuard::WRITE, signature);
    step->flags &= ~requested;
  }
}

// Each vacate may take the step's status lock, which is never taken inside the table lock, so
// the orders run on a private copy of the list.
void StarterTable::vacateAll() {
  if (count() == 0) return;
  dprintfx(D_FULLDEBUG, 0, "Vacating all jobs\n");
  calc_job_usage(0, "");
  class VacateStep : public StepFunctor {
   public:
    int operator()(StartdStep* step) override {
      step->vacate_order(SIGTSTP);
      return 1;
    }
  } vacate;
  traverse(vacate);
}

void StarterTable::vacate_order(StartdStep* step) {
  calc_job_usage(0, "");
  step->vacate_order(SIGTSTP);
}

void StarterTable::terminate_job(int mode, const string& step_id) {
  dprintfx(D_FULLDEBUG, 0, "terminate_job: termination ordered for step %s.\n", step_id.chars());
  calc_job_usage(0, "");
  StartdStep* step = getEntry(step_id);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step list.\n",
             step_id.chars());
    return;
  }
  StepJobRef held(step, StepJobRef::ADOPT, "void StarterTable::terminate_job(int, string&)");
  step->kill_job(mode);
}
