// Filing a step with its user and group per class: the queued and not-queued queues of its
// user-class and group-class records, the queued counts and the queued and idle limits of the
// user, the group and the user's class record.
#include <string>
#include <utility>

#include "cm/GroupRec.h"
#include "cm/UserRec.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Expr.h"
#include "qm/Log.h"

// An inconsistency between a step and the user and group queues ends the daemon, naming this source.
#define ADMISSION_FATAL(...) \
  (_qmexcept_File = "cm/Queues", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

bool never_counts(const cmStep* step) {
  switch (step->state) {
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
    case Step::NOTQUEUED:
      return true;
    case Step::IDLE:
      return (step->flags & Step::SCHEDD_DOWN) != 0;
    default:
      return false;
  }
}

void file_not_queued(cmStep* step) {
  step->user_class_rec->not_queued_queue.insert(step, step);
  step->group_class_rec->not_queued_queue.insert(step, step);
}

// The three limit tests in order; answers false at the first that fails.
bool limits_pass(cmStep* step) {
  return step->user_rec->test_maxqueued() && step->group_rec->test_maxqueued() &&
         step->user_class_rec->test_maxqueued();
}

// A step that a limit keeps back: every test again, each failing one marking the step.
void keep_back(cmStep* step) {
  UserRec* user = step->user_rec;
  GroupRec* group = step->group_rec;
  const char* id = step->id().chars();
  if (!user->test_maxqueued()) {
    dprintfx(D_QUEUE, 0, "Step %s not queued; user %s at max queued.\n", id, user->name.chars());
    step->flags |= Step::MAX_QUEUED_USER;
    user->flags |= UserRec::QUEUE_LIMIT;
    dprintfx(D_FULLDEBUG, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             user->name.chars(), user->steps_queued, user->running_steps, user->max_steps_queued, user->max_steps_idle);
    dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             user->sys_preempted_steps_queued, user->user_preempted_steps_queued);
  }
  if (!group->test_maxqueued()) {
    dprintfx(D_QUEUE, 0, "Step %s not queued; group %s at max queued.\n", id, group->name.chars());
    step->flags |= Step::MAX_QUEUED_GROUP;
    group->flags |= GroupRec::AT_MAX_QUEUED;
    dprintfx(D_FULLDEBUG, 0, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
             group->name.chars(), group->queued_count, group->running_count, group->max_steps_queued,
             group->max_steps_idle);
    dprintfx(D_FULLDEBUG, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             group->sys_preempted_steps_queued, group->user_preempted_steps_queued);
  }
  AuxClassRec* uclass = step->user_class_rec;
  if (!uclass->test_maxqueued()) {
    dprintfx(D_QUEUE, 0, "Step %s not queued; user %s at max queued for class %s.\n", id, user->name.chars(),
             uclass->class_rec != nullptr ? uclass->class_rec->name.chars() : "");
    step->flags |= Step::MAX_QUEUED_CLASS;
    uclass->at_max = true;
  }
  file_not_queued(step);
}

// The step's dependency text evaluated against its job and the step. A text the parser refuses
// (unbalanced, too long, nested too deeply) cannot be evaluated, so it is never true.
bool dependency_true(cmStep* step) {
  std::string text = std::string("DEPENDENCY = (") + step->dependency.chars() + ")";
  Expr* expression = scan(text.c_str());
  dprintfx(D_FULLDEBUG, 0, "Step %s has dependency %s \n", step->id().chars(), text.c_str());
  int result = 1;
  int rc = expression != nullptr ? evaluate_bool(expression, &result, step->cm_job, step, nullptr) : -1;
  free_expr(expression);
  return rc >= 0 && result != 0;
}

void count_queued(cmStep* step) {
  step->cm_flags |= cmStep::CM_QUEUED_STEP;
  step->user_rec->steps_queued++;
  step->group_rec->queued_count++;
}

}  // namespace

void cm::add_to_user(cmStep* step) {
  const char* id = step->id().chars();
  AuxClassRec* uclass = step->user_class_rec;
  AuxClassRec* gclass = step->group_class_rec;
  if (uclass->queued_queue.find(step) != nullptr) ADMISSION_FATAL("Step %s already in user class queue.", id);
  if (uclass->not_queued_queue.find(step) != nullptr)
    ADMISSION_FATAL("Step %s already in user class not queued queue.", id);
  if (step->user_rec->step_count == 0)
    ADMISSION_FATAL("User %s step count zero and step %s is queued.", step->user_rec->name.chars(), id);
  if (gclass->queued_queue.find(step) != nullptr) ADMISSION_FATAL("Step %s already in group class queue.", id);
  if (gclass->not_queued_queue.find(step) != nullptr)
    ADMISSION_FATAL("Step %s already in group class not queued queue.", id);
  if (step->group_rec->step_count == 0)
    ADMISSION_FATAL("Group %s step count zero and step %s is queued.", step->group_rec->name.chars(), id);

  bool queued = (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0;
  if (never_counts(step)) {
    file_not_queued(step);
    if (queued) unqueue_step(step);
    return;
  }

  if (step->flags & Step::UNRESOLVED_DEPENDENCY) {
    if (queued) ADMISSION_FATAL("Unresolved dependent step %s was queued.", id);
    if (step->dependency.length() > 0 && !dependency_true(step)) {
      // Undetermined, or false (the NOTRUN path is not built yet): the step waits with its flag.
      dprintfx(D_FULLDEBUG, 0, "Step %s not queued; dependency cannot yet be determined\n", id);
      file_not_queued(step);
      return;
    }
    step->flags &= ~static_cast<unsigned int>(Step::UNRESOLVED_DEPENDENCY);
    dprintfx(D_FULLDEBUG, 0, "Step %s to be queued; dependency TRUE\n", id);
  }

  if (!queued) {
    if (step->state == Step::IDLE && !limits_pass(step)) {
      keep_back(step);
      return;
    }
    count_queued(step);
  }

  uclass->queued_queue.insert(step, step);
  dprintfx(D_FULLDEBUG, 0, "New step id - %s, New StepCnt %d\n", id, static_cast<int>(step->sequence));
  if (gclass->queued_queue.insert(step, step) != 1) ADMISSION_FATAL("Step %s already in group class queue.", id);
}

void cm::unqueue_step(cmStep* step) {
  step->cm_flags &= ~static_cast<unsigned int>(cmStep::CM_QUEUED_STEP);
  step->user_rec->steps_queued--;
  step->group_rec->queued_count--;
}

void cm::swap_key(cmStep* a, cmStep* b) {
  if ((a->flags & Step::FIXED_SYSPRIO) || (b->flags & Step::FIXED_SYSPRIO)) return;
  if (a->q_sysprio != b->q_sysprio) {
    a->previous_q_sysprio = a->q_sysprio;
    b->previous_q_sysprio = b->q_sysprio;
    std::swap(a->q_sysprio, b->q_sysprio);
  }
  std::swap(a->prio_date, b->prio_date);
  std::swap(a->sequence, b->sequence);
}
