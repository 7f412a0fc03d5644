// Filing a step with its user and group per class: the queued and not-queued queues of its
// user-class and group-class records, the queued counts and the queued and idle limits of the
// user, the group and the user's class record, dependencies, the user's own order among its
// steps, and the admission of steps a limit kept back.
#include <time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GroupRec.h"
#include "NegotiatorCmd.h"
#include "UserRec.h"
#include "cm.h"
#include "cmJob.h"
#include "cmMachine.h"
#include "cmStep.h"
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

enum class Dependency { kUndetermined, kFalse, kTrue };

// The step's dependency text evaluated against its job and the step. A text the parser refuses
// (unbalanced, too long, nested too deeply) cannot be evaluated: it stays undetermined.
Dependency evaluate_dependency(cmStep* step) {
  if (step->dependency.length() == 0) return Dependency::kTrue;
  std::string text = std::string("DEPENDENCY = (") + step->dependency.chars() + ")";
  Expr* expression = scan(text.c_str());
  dprintfx(D_FULLDEBUG, 0, "Step %s has dependency %s \n", step->id().chars(), text.c_str());
  int result = 1;
  int rc = evaluate_bool(expression, &result, step->cm_job, step, nullptr);
  free_expr(expression);
  if (result == 0) return Dependency::kFalse;
  return rc < 0 ? Dependency::kUndetermined : Dependency::kTrue;
}

// A step whose dependency is false will never run: NOTRUN, the job's empty "machine.<name>", the
// catalogue message in the step's message text and the not-run order to its schedd.
void mark_not_run(cm& central, cmStep* step) {
  const char* id = step->id().chars();
  step->change_state(Step::NOTRUN);
  if (step->cm_job != nullptr) step->cm_job->addMachineAttribute(step->name(), string(""));
  step->flags &= ~static_cast<unsigned int>(Step::UNRESOLVED_DEPENDENCY);
  time_t now = time(nullptr);
  char when[64] = "";
  ctime_r(&now, when);
  string note;
  dprintfToBuf(note, D_ALWAYS | D_NLS, 30, 19, "%s: 4083-869 Step %s was marked \"not runnable\" at %s due to dependency.",
               central.myName(), id, when);
  step->message += note;
  if (step->schedd_machine != nullptr) {
    step->schedd_machine->queueStreamSchedd(new JobNotRunCommand(step));
  } else {
    dprintfx(D_ALWAYS, 0, "Step %s has no schedd machine; no not-run order is sent.\n", id);
  }
  dprintfx(D_FULLDEBUG, 0, "Step %s not run; dependency FALSE\n", id);
}

void count_queued(cmStep* step) {
  step->cm_flags |= cmStep::CM_QUEUED_STEP;
  step->user_rec->steps_queued++;
  step->group_rec->queued_count++;
}

const char kReposition[] = "void cm::add_to_user(cmStep*)";

// The states whose queues are ordered by the keys that repositioning exchanges.
bool in_ordered_state_queue(const cmStep* step) {
  return step->state == Step::IDLE || step->state == Step::PREEMPTED || step->state == Step::PREEMPT_PENDING;
}

// A neighbour taken out of its ordered queues to exchange keys: locked, out of its group-class
// queue and, when asked, out of its state queues; it goes back into them, and its lock goes,
// when the object does.
class TakenNeighbour {
 public:
  TakenNeighbour(cm& central, cmStep* step, bool from_state_queues)
      : central_(central), step_(step), lock_(step, StepLockGuard::WRITE, kReposition) {
    if (step->group_class_rec->queued_queue.remove(step) != 1)
      ADMISSION_FATAL("Step %s not in group class queue.", step->id().chars());
    if (from_state_queues) central.dequeue_step(step);
  }
  ~TakenNeighbour() {
    if (step_->group_class_rec->queued_queue.insert(step_, step_) != 1)
      ADMISSION_FATAL("Step %s already in group class queue.", step_->id().chars());
    if (in_ordered_state_queue(step_)) central_.enqueue_step(step_);
  }
  TakenNeighbour(const TakenNeighbour&) = delete;
  TakenNeighbour& operator=(const TakenNeighbour&) = delete;

 private:
  cm& central_;
  cmStep* step_;
  StepLockGuard lock_;
};

// Among the user's steps of one class the system order must agree with the user's own order
// (the user-class queue): keys move between steps, steps stay where the user put them. The new
// step is in its user-class queue and not yet in its group-class queue.
void reposition_neighbours(cm& central, cmStep* step) {
  StepQueue& own_order = step->user_class_rec->queued_queue;
  // The steps before the new one in the user's order (the tree walks forwards only).
  std::vector<cmStep*> before;
  BT_Path::Path walk(0, 5);
  for (void* e = own_order.path_object.locate_first(walk); e != nullptr && e != step;
       e = own_order.path_object.locate_next(walk)) {
    before.push_back(static_cast<cmStep*>(e));
  }

  if (!before.empty()) {
    cmStep* prev = before.back();
    dprintfx(D_FULLDEBUG, 0, "Previous step id - %s, Previous StepCnt %d\n", prev->id().chars(),
             static_cast<int>(prev->sequence));
    if (step_prio_compare(prev, step) > 0) {
      dprintfx(D_FULLDEBUG, 0, "Reposition previous steps on system queues\n");
      // The step whose key moves on (the new step's lock is the caller's) and, once it is a
      // neighbour, its hold; replacing the hold puts the previous neighbour back.
      cmStep* cur = step;
      std::unique_ptr<TakenNeighbour> held;
      for (size_t i = before.size(); i > 0 && step_prio_compare(before[i - 1], cur) > 0; --i) {
        prev = before[i - 1];
        auto taken = std::make_unique<TakenNeighbour>(central, prev, in_ordered_state_queue(prev));
        central.swap_key(prev, cur);
        held = std::move(taken);
        cur = prev;
      }
    }
  }

  // The steps after it, found again from the last one looked at: putting a step back may file
  // others and so change the tree under a kept path.
  auto after = [&](cmStep* from) {
    BT_Path::Path path(0, 5);
    own_order.path_object.locate_value(path, from, nullptr);
    return static_cast<cmStep*>(own_order.path_object.locate_next(path));
  };
  cmStep* next = after(step);
  if (next == nullptr) return;
  dprintfx(D_FULLDEBUG, 0, "Next step id - %s, Next StepCnt %d\n", next->id().chars(), static_cast<int>(next->sequence));
  if (step_prio_compare(next, step) >= 0) return;
  dprintfx(D_FULLDEBUG, 0, "Reposition following steps on system queues\n");
  cmStep* cur = step;
  std::unique_ptr<TakenNeighbour> held;
  for (; next != nullptr && step_prio_compare(next, cur) < 0; next = after(next)) {
    if (next->state != Step::IDLE) continue;
    auto taken = std::make_unique<TakenNeighbour>(central, next, true);
    central.swap_key(next, cur);
    held = std::move(taken);
    cur = next;
  }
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
    switch (evaluate_dependency(step)) {
      case Dependency::kUndetermined:
        dprintfx(D_FULLDEBUG, 0, "Step %s not queued; dependency cannot yet be determined\n", id);
        file_not_queued(step);
        return;
      case Dependency::kFalse:
        mark_not_run(*this, step);
        file_not_queued(step);
        return;
      case Dependency::kTrue:
        step->flags &= ~static_cast<unsigned int>(Step::UNRESOLVED_DEPENDENCY);
        dprintfx(D_FULLDEBUG, 0, "Step %s to be queued; dependency TRUE\n", id);
        break;
    }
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
  reposition_neighbours(*this, step);
  if (gclass->queued_queue.insert(step, step) != 1) ADMISSION_FATAL("Step %s already in group class queue.", id);
}

void cm::unqueue_step(cmStep* step) {
  step->cm_flags &= ~static_cast<unsigned int>(cmStep::CM_QUEUED_STEP);
  step->user_rec->steps_queued--;
  step->group_rec->queued_count--;
  // Room may have come free: each record held at a limit lets its best kept-back steps in.
  if (step->user_rec->flags & UserRec::QUEUE_LIMIT) step->user_rec->check_maxqueued_user();
  if (step->group_rec->flags & GroupRec::AT_MAX_QUEUED) step->group_rec->check_maxqueued_group();
  if (step->user_class_rec->at_max) step->user_class_rec->check_maxqueued();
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

void cm::addmax_step(cmStep* step) {
  static const char kFn[] = "void cm::addmax_step(cmStep*)";
  StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
  const char* id = step->id().chars();
  bool dump = dprintf_flag_is_set(D_QUEUE, 0);
  if (dump) {
    dprintfx(D_QUEUE, 0, "Adding maxqueued step %s to system queues\n", id);
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "Queues before adding maxqueued step\n");
    show_queues(step);
  }
  dequeue_step(step);
  if (step->state != Step::IDLE) ADMISSION_FATAL("Step %s at max queued and not idle.", id);
  if (step->user_class_rec->not_queued_queue.remove(step) != 1)
    ADMISSION_FATAL("Step %s not in user class not queued queue.", id);
  if (step->group_class_rec->not_queued_queue.remove(step) != 1)
    ADMISSION_FATAL("Step %s not in group class not queued queue.", id);
  step->flags &= ~static_cast<unsigned int>(Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS);

  // It counts as queued from now on, with the SYSPRIO of now.
  int now = static_cast<int>(time(nullptr));
  step->queue_date = now;
  step->prio_date = now;
  step->QDate = now - start_time;
  step->store_sysprio(step->evaluate_sysprio());

  add_to_user(step);
  enqueue_step(step);
  if (dump) {
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "Queues after adding maxqueued step\n");
    show_queues(step);
    dprintfx(D_QUEUE, 0, "\n");
  }
}

void cm::check_maxrunning(cmStep* step) {
  switch (step->last_queued_state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::VACATE_PENDING:
      break;
    default:
      return;
  }
  // Each record that stood one step over its running limit has room again: its waiting steps
  // are looked at again.
  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr && schedd->steps_scheduled.amount + 1 == schedd->scheduled_limit) {
    schedd->schedd_steppath.scan(set_rescan_on, step, nullptr);
  }
  auto rescan_classes = [step](RecordTree<AuxClassRec>& records) {
    BT_Path::Path walk(0, 5);
    for (void* e = records.path_object.locate_first(walk); e != nullptr; e = records.path_object.locate_next(walk)) {
      StepQueue& queued = static_cast<AuxClassRec*>(e)->queued_queue;
      BT_Path::Path steps(0, 5);
      for (void* s = queued.path_object.locate_first(steps); s != nullptr; s = queued.path_object.locate_next(steps)) {
        set_rescan_on(static_cast<cmStep*>(s), step, nullptr);
      }
    }
  };
  UserRec* user = step->user_rec;
  if (user != nullptr && user->steps_running.amount + 1 == user->max_steps_running) rescan_classes(user->user_classes);
  GroupRec* group = step->group_rec;
  if (group != nullptr && group->steps_running.amount + 1 == group->max_steps_running) {
    rescan_classes(group->group_classes);
  }
}

int cm::pendingPreempt() {
  static const char kFn[] = "int cm::pendingPreempt()";
  // The caller holds queues_lock, which every change of the two paths holds too.
  auto any_pending = [](auto& path) {
    BT_Path::Path walk(0, 5);
    for (void* e = path.tree_path.locate_first(walk); e != nullptr; e = path.tree_path.locate_next(walk)) {
      cmStep* step = static_cast<cmStep*>(e);
      StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
      if (step->state == Step::PREEMPT_PENDING) return true;
    }
    return false;
  };
  return any_pending(systempreemptedpath) || any_pending(userpreemptedpath) ? 1 : 0;
}
