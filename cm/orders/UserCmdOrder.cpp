// The favour commands: favour user (41) flips the favoured mark of user records and refiles their
// steps in their group-class queues; favour job (42) flips the favoured bit of steps, refiles them
// and sends their schedds the new flags (4). The queues' order (step_prio_compare) does the rest:
// favoured steps first, then the steps of favoured users.
#include "NegotiatorCmd.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

// A step missing from (or already in) its group-class queue ends the daemon, naming the step
// records' source, as the queue code does.
#define GROUP_QUEUE_FATAL(...) \
  (_qmexcept_File = "cm/cmStep", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

namespace {

const char kOrderUserDoCommand[] = "OrderUserCommand::do_command";
const char kOrderJobDoCommand[] = "OrderJobCommand::do_command";
const char kDequeue[] = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
const char kEnqueue[] = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
const char kProcessStep[] = "virtual void OrderJobCommand::process_step(cmStep*)";

enum OrderFlag { FAVOUR = 0, UNFAVOUR = 1 };

// Whether the step sits in the queues of a state that are kept in priority order, or holds its
// machines' counts (run_machine_count): those queues are left and entered again around the change.
bool refiled_by_order(cmStep* step) {
  switch (step->state) {
    case Step::IDLE:
    case Step::NOTQUEUED:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
      return true;
    default:
      return step->run_machine_count > 0;
  }
}

// The step's group-class queue, queued or not-queued by its queued mark.
StepQueue& group_class_queue(cmStep* step) {
  const bool queued = (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0;
  return queued ? step->group_class_rec->queued_queue : step->group_class_rec->not_queued_queue;
}

bool is_queued(cmStep* step) { return (step->cm_flags & cmStep::CM_QUEUED_STEP) != 0; }

// The favour flag of a record: 0 or 1, else the line and false (the request gets no answer).
bool known_flag(int flag, const char* unknown_line) {
  if (static_cast<unsigned int>(flag) <= UNFAVOUR) return true;
  dprintfx(D_ALWAYS, 0, "%s", unknown_line);
  return false;
}

}  // namespace

// --- OrderUserCommand ----------------------------------------------------------------------------

OrderUserCommand::~OrderUserCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void OrderUserCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got OrderUser command\n");
  ContextRef<QmFavoruserParms> record(new QmFavoruserParms(0), kOrderUserDoCommand);
  if (!admit_administrator(record.get(), "OrderUser", "ORDER_USER")) return;
  // A request that cannot be carried out is not answered as a success.
  if (!known_flag(record->favor_type, "Unknown order user command flag\n")) return;
  if (record->user_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
    return;
  }
  send_reply(0);
  request_flags = record->favor_type;
  user_list = record->user_list;

  cm* central = cm::thecm;
  UpdateQueuesGuard queues(kOrderUserDoCommand);
  Vector<cmStep*> steps(0, 5);
  for (int i = 0; i < user_list.size(); ++i) {
    UserRec* user = central->do_get_user(const_cast<char*>(user_list[i].chars()));
    const bool favoured = (user->flags & UserRec::FAVORED_USER) != 0;
    const char* name = user_list[i].chars();
    if (request_flags == FAVOUR && favoured) {
      dprintfx(D_ALWAYS, 0, "User %s already ordered\n", name);
      continue;
    }
    if (request_flags == UNFAVOUR && !favoured) {
      dprintfx(D_ALWAYS, 0, "User %s not ordered\n", name);
      continue;
    }
    central->scan_steps(&steps, user, this);
    order_user_dequeue(&steps);
    if (request_flags == FAVOUR) {
      user->flags |= UserRec::FAVORED_USER;
    } else {
      user->flags &= ~UserRec::FAVORED_USER;
    }
    order_user_enqueue(&steps);
    steps.clear();
    dprintfx(D_FULLDEBUG, 0, request_flags == FAVOUR ? "Ordered user %s\n" : "Unordered user %s\n", name);
  }
}

int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps) {
  cm* central = cm::thecm;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    StepLockGuard lock(step, StepLockGuard::WRITE, kDequeue);
    trace_ordering(step, "dequeuing", "Queues before dequeue step\n");
    if (refiled_by_order(step)) central->dequeue_step(step);
    if (group_class_queue(step).remove(step) != 1) {
      GROUP_QUEUE_FATAL(is_queued(step) ? "Step %s not in group class queue." : "Step %s not in group class not queued queue.",
                        step->id().chars());
    }
    trace_queues_after(step, "Queues after dequeue step\n");
  }
  return 0;
}

int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps) {
  cm* central = cm::thecm;
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    {
      StepLockGuard lock(step, StepLockGuard::WRITE, kEnqueue);
      trace_ordering(step, "enqueuing", "Queues before enqueue step\n");
      if (group_class_queue(step).insert(step, step) != 1) {
        GROUP_QUEUE_FATAL(is_queued(step) ? "Step %s already in group class queue."
                                          : "Step %s already in group class not queued queue.",
                          step->id().chars());
      }
      if (refiled_by_order(step)) central->enqueue_step(step);
      central->negotiation_requested = 1;
      trace_queues_after(step, "Queues after enqueue step\n");
    }
    step->rel_ref(nullptr);
  }
  return 0;
}

void OrderUserCommand::trace_ordering(cmStep* step, const char* what, const char* title) {
  if (!queue_tracing()) return;
  const char* user = step->user_rec != nullptr ? step->user_rec->name.chars() : "";
  dprintfx(D_QUEUE, 0, "Ordering user %s; %s step %s\n", user, what, step->id().chars());
  trace_queues_titled(step, title);
}

// --- OrderJobCommand -----------------------------------------------------------------------------

OrderJobCommand::~OrderJobCommand() {
  if (cm::thecm != nullptr) cm::thecm->tapNegotiatorThread();
}

void OrderJobCommand::do_command() {
  dprintfx(D_FULLDEBUG, 0, "Got OrderJob command\n");
  ContextRef<QmFavorjobParms> record(new QmFavorjobParms(0), kOrderJobDoCommand);
  if (!admit_administrator(record.get(), "OrderJob", "ORDER_JOB")) return;
  if (!known_flag(record->favor_type, "Unknown order step command flag\n")) return;
  send_reply(0);
  request_flags = record->favor_type;

  // Both lists count when both are given; with neither nothing is selected.
  Vector<cmStep*> selection(0, 5);
  job_list = record->job_list;
  if (job_list.size() > 0) scan_cmdjoblist(&selection);
  step_list = record->step_list;
  if (step_list.size() > 0) scan_cmdsteplist(&selection);
  UpdateQueuesGuard queues(kOrderJobDoCommand);
  process_step_list(&selection);
}

int OrderJobCommand::check_step(cmStep* step) {
  step_found = 1;
  if (completed_or_removed(step)) return 0;
  const bool favoured = (step->flags & Step::FAVORED) != 0;
  if (request_flags == FAVOUR && favoured) {
    dprintfx(D_ALWAYS, 0, "Step %s already ordered\n", step->id().chars());
    return 0;
  }
  if (request_flags == UNFAVOUR && !favoured) {
    dprintfx(D_ALWAYS, 0, "Step %s not ordered\n", step->id().chars());
    return 0;
  }
  return 1;
}

void OrderJobCommand::process_step(cmStep* step) {
  refile_with_flags(step, kProcessStep, "Ordering step %s\n", "Queues before order step\n", "Queues after order step\n",
                    [this](cmStep* ordered) {
                      cm* central = cm::thecm;
                      central->leave_user_queues(ordered);
                      if (request_flags == FAVOUR) {
                        ordered->flags |= Step::FAVORED;
                        dprintfx(D_FULLDEBUG, 0, "Ordered step %s\n", ordered->id().chars());
                      } else {
                        ordered->flags &= ~static_cast<unsigned int>(Step::FAVORED);
                        dprintfx(D_FULLDEBUG, 0, "Unordered step %s\n", ordered->id().chars());
                      }
                      central->add_to_user(ordered);
                    });
}
