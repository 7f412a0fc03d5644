// Job intake: the schedds' job lists into the daemon, the reconciliation of known steps with the
// schedd's copies, and the scheduler's limitation checks of new steps.
#include <stdlib.h>

#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "SharedCredentials.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Except.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/StepVars.h"
#include "qm/Task.h"
#include "qm/AdapterReq.h"

namespace {

const char kReceiveSteps[] = "cm::receive_steps";
const char kAddStepQueue[] = "void cm::add_step_queue(cmStep*)";
const char kUpdateStepQueue[] = "void cm::update_step_queue(cmStep*, Step*)";
const char kCheckNewSteps[] = "void cm::check_new_steps(UiList<string>*)";
const char kListLabel[] = "cm::receive_steps";

// A schedd whose protocol is older than this cannot be told that its steps are not preemptable.
constexpr int kFirstPreemptAwareVersion = 90;

// A tree's lock around one operation of the intake, traced as " LOCK: Requested lock for <tree>
// in <where>" and so on; the release line ends with a blank line.
class IntakeTreeHold {
 public:
  IntakeTreeHold(Semaphore& lock, const char* requested, const char* acquired, const char* released)
      : lock_(lock), released_(released) {
    dprintfx(D_LOCKING, 0, "%s", requested);
    lock_.p();
    dprintfx(D_LOCKING, 0, "%s", acquired);
  }
  ~IntakeTreeHold() { release(); }
  void release() {
    if (released_ == nullptr) return;
    lock_.v();
    dprintfx(D_LOCKING, 0, "%s", released_);
    released_ = nullptr;
  }
  IntakeTreeHold(const IntakeTreeHold&) = delete;
  IntakeTreeHold& operator=(const IntakeTreeHold&) = delete;

 private:
  Semaphore& lock_;
  const char* released_;
};

Sched_Type configured_scheduler() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->scheduler_type() : QM_DEFAULT;
}

int configured_preempt_support() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr ? cluster->preemption_support() : QmCluster::PREEMPT_NONE;
}

// A step holds its job key while it is on machines. A schedd reports a step that has ended, or
// has gone back to wait, with the key it last ran under (in its resync, say), and that key may
// have gone to another step since: it is not taken onto the books, nor does the last key given
// move back to it.
bool on_machines(int state) {
  switch (state) {
    case Step::PENDING:
    case Step::STARTING:
    case Step::RUNNING:
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
    case Step::PREEMPTED:
    case Step::PREEMPT_PENDING:
    case Step::RESUME_PENDING:
      return true;
    default:
      return false;
  }
}

// Deletes every job of the list and empties it.
void delete_all(Vector<cmJob*>* list) {
  for (int i = 0; i < list->size(); ++i) cm::delete_received_job((*list)[i]);
  list->clear();
}

// The steps of a job a schedd reports for a schedd older than the preemption protocol: logged,
// made non-preemptable, and the administrators mailed once per machine until reconfiguration.
void mark_backlevel_steps(cm& central, cmJob* job, cmMachine* schedd) {
  int version = schedd->getLastKnownVersion();
  if (version >= kFirstPreemptAwareVersion || configured_scheduler() != BACKFILL ||
      configured_preempt_support() == QmCluster::PREEMPT_FULL) {
    return;
  }
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 30, 30,
               "%1$s: 4083-880 Jobs have been received from machine %2$s which is using a backlevel protocol "
               "(%3$d). All job steps received from the machine will be marked non-preemptable.\n",
               dprintf_command(), schedd->name().chars(), version);
  dprintfx(D_ALWAYS, 0, "%s\n", text.chars());
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    step->preemptable = 0;
  }
  if (schedd->backlevel_notice) return;
  schedd->backlevel_notice = 1;
  central.sendMailToAdmin(text);
}

}  // namespace

int step_compare_qsort(const void* a, const void* b) {
  return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

void cm::delete_received_job(cmJob* job) {
  if (job == nullptr) return;
  UiListCursor cursor = nullptr;
  while (Step* step = job->steps()->first(cursor)) {
    if (!job->steps()->removeStep(step)) break;
  }
  job->rel_ref(kListLabel);
}

// --- Reading the list ---------------------------------------------------------------------------

int cm::receive_steps(QmStream& stream, Vector<cmJob*>* list, Machine* peer) {
  stream.decode();
  // Every element is decoded before jobpath is locked: a slow schedd holds up nobody else.
  int result = 0;
  for (;;) {
    Element* element = nullptr;
    // A null element (-1) decodes without making anything: it is no job and no end.
    if (!Element::route_decode(stream, element) || element == nullptr) {
      dprintfx(D_ALWAYS, 0, "Cannot receive Job from schedd\n");
      break;
    }
    if (element->type() == 29) {
      element->deallocate();
      result = 1;
      break;
    }
    cmJob* job = element->type() == 17 && element->sub_type() == 30 ? dynamic_cast<cmJob*>(element) : nullptr;
    if (job == nullptr) {
      dprintfx(D_ALWAYS, 0, "Encountered unrecognized element type attempting to receive Job from schedd\n");
      release_decoded(element);
      break;
    }
    job->get_ref(kListLabel);
    dprintfx(D_FULLDEBUG, 0, "Received Job %s from schedd\n", job->id().chars());
    // A schedd speaks only for its own jobs: the job's schedd host must be the machine that sent it.
    if (peer == nullptr || Machine::nameCompare(job->scheddHost().chars(), peer->name().chars()) != 0) {
      dprintfx(D_ALWAYS, 0, "Job %s discarded because its schedd host %s is not the sending machine %s.\n",
               job->id().chars(), job->scheddHost().chars(), peer != nullptr ? peer->name().chars() : "");
      delete_received_job(job);
      break;
    }
    list->insert(job);
  }
  if (result == 0) {
    delete_all(list);
    return 0;
  }

  cmMachine* schedd = dynamic_cast<cmMachine*>(peer);
  IntakeTreeHold hold(jobpath, " LOCK: Requested lock for jobpath in cm::receive_steps\n",
                      " LOCK: Acquired lock for jobpath in cm::receive_steps\n",
                      " LOCK: Released lock for jobpath in cm::receive_steps\n\n");
  for (int i = 0; i < list->size(); ++i) {
    cmJob* job = (*list)[i];
    dprintfx(D_FULLDEBUG, 0, "Received Job %s from schedd, step count is %d \n", job->id().chars(), job->stepCount());
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      if (step->flags != 0) dprintfx(D_FULLDEBUG, 0, "Step %s has _flags of %x \n", step->id().chars(), step->flags);
    }
    string key = job->id();
    cmJob* known = jobpath.do_find(&key);
    if (known == nullptr) {
      dprintfx(D_ALWAYS, 0, "Job %s is to be put in jobpath Btree\n", key.chars());
      job->new_job = 1;
      if (schedd != nullptr) mark_backlevel_steps(*this, job, schedd);
      continue;
    }
    // A local job, or a remote one with the known job's identity word, is a repeat of the known
    // job. A remote job with another word is a different job that took a known id: it is
    // dropped here, before it touches any step, and its schedd is told to remove it.
    if (!job->isRemote() || job->identity == known->identity) {
      dprintfx(D_ALWAYS, 0, "Job %s already in jobpath Btree, duplicate job ignored\n", key.chars());
      job->new_job = 0;
      known->rel_ref(kReceiveSteps);
      continue;
    }
    known->rel_ref(kReceiveSteps);
    dprintfx(D_ALWAYS, 0,
             "Duplicate job %s is a remote job that is not the same as the job currently on the queue.It will be "
             "discarded\n",
             key.chars());
    if (schedd != nullptr) {
      schedd->queueStreamSchedd(new RemoveDuplicateRemoteJobOutboundTransaction(key));
      dprintfx(D_MUSTER, 0, "Sending RemoveDuplicateRemoteJobOutboundTransaction for job %s to schedd on machine %s\n",
               key.chars(), schedd->name().chars());
    }
    list->remove(i--);
    delete_received_job(job);
  }
  return 1;
}

// --- Taking the list in ---------------------------------------------------------------------------

void cm::process_received_steps(Vector<cmJob*>* list) {
  Vector<cmStep*> steps(0, 5);
  Vector<cmStep*> entered(0, 5);
  UiList<string> ids;
  for (int j = 0; j < list->size(); ++j) {
    cmJob* job = (*list)[j];
    (*list)[j] = nullptr;

    // The steps in id order.
    int count = job->stepCount();
    cmStep** sorted = count > 0 ? new cmStep*[count] : nullptr;
    int filled = 0;
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr && filled < count; step = job->steps()->next(cursor)) {
      cmStep* own = dynamic_cast<cmStep*>(step);
      if (own != nullptr) sorted[filled++] = own;
    }
    if (filled > 1) qsort(sorted, static_cast<size_t>(filled), sizeof(cmStep*), step_compare_qsort);
    for (int i = 0; i < filled; ++i) steps.insert(sorted[i]);
    delete[] sorted;

    string key = job->id();
    // While nobody else can see the job yet: its credential may be replaced by a shared one.
    if (job->new_job != 0) shared_credentials::share(job);
    if (job->new_job == 0) {
      for (int i = 0; i < steps.size(); ++i) {
        string step_id = steps[i]->id();
        cmStep* known;
        {
          IntakeTreeHold hold(
              global_steppath,
              " LOCK: Requested lock for global_steppath in cm::process_received_steps (duplicate) \n",
              " LOCK: Acquired lock for global_steppath in cm::process_received_steps (duplicate)\n",
              " LOCK: Released lock for global_steppath in cm::process_received_steps (duplicate) \n\n");
          known = global_steppath.do_find(&step_id);
        }
        if (known == nullptr) continue;
        update_step_queue(known, steps[i]);
        known->rel_ref(kReceiveSteps);
      }
      dprintfx(D_ALWAYS, 0, " Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
               key.chars());
      delete_received_job(job);
    } else if (!jobpath.enqueue(job, &key)) {
      dprintfx(D_ALWAYS, 0,
               "Job %s is a duplicate after all, its already in jobpath Btree. Duplicate job ignored.\n",
               key.chars());
      dprintfx(D_ALWAYS, 0, "Deleting duplicate job %s and its job steps in cm::process_received_steps.\n",
               key.chars());
      delete_received_job(job);
    } else {
      for (int i = 0; i < steps.size(); ++i) {
        cmStep* step = steps[i];
        string step_id = step->id();
        IntakeTreeHold hold(global_steppath,
                            " LOCK: Requested lock for global_steppath in cm::process_received_steps \n",
                            " LOCK: Acquired lock for global_steppath in cm::process_received_steps \n",
                            " LOCK: Released lock for global_steppath in cm::process_received_steps \n\n");
        cmStep* known = global_steppath.do_find(&step_id);
        if (known != nullptr) {
          // Every step of global_steppath belongs to a job of jobpath: the received copy is not
          // taken in, and the known step stays as it is.
          dprintfx(D_ALWAYS, 0, "Step %s already in step queue, but its job object is not found.",
                   known->id().chars());
          hold.release();
          known->rel_ref(kReceiveSteps);
          job->steps()->removeStep(step);
          continue;
        }
        step->initialize();
        global_steppath.do_enqueue(step, &step_id);
        hold.release();
        if (on_machines(step->state)) recordJobKey(step);
        entered.insert(step);
        // Only the steps taken in are checked: a refused copy's id names another job's step.
        ids.insert_last(new string(step_id));
      }
      // Every step has entered before the first is queued: a step discarded on queueing (a
      // running step without machines) must not see its job as having no steps left, which would
      // end the job and free the steps still to come.
      for (int i = 0; i < entered.size(); ++i) add_step_queue(entered[i]);
      if (entered.size() > 0) negotiation_requested = 1;
      entered.clear();
      check_new_steps(&ids);
      // jobpath holds the job now; the list's reference goes.
      job->rel_ref(kListLabel);
    }
    steps.clear();
    while (string* id = ids.delete_first()) delete id;
  }
  list->clear();
}

void cm::add_step_queue(cmStep* step) {
  cmMachine* schedd = step->schedd_machine;
  if (schedd == nullptr || !schedd->schedd_steppath.enqueue(step, step)) {
    QM_EXCEPT("Step %s already in schedd queue.", step->id().chars());
  }
  bool dumping = dprintf_flag_is_set(D_QUEUE, 0);
  if (dumping) {
    dprintfx(D_QUEUE, 0, "Adding new step %s to system\n", step->id().chars());
    dprintfx(D_QUEUE, 0, "Queues before adding new step\n");
    dprintfx(D_QUEUE, 0, "\n");
    show_queues(step);
  }
  step->get_ref(kAddStepQueue);
  {
    StepLockGuard hold(step, StepLockGuard::WRITE, kAddStepQueue);
    add_to_user(step);
    enqueue_step(step);
  }
  if (dumping) {
    dprintfx(D_QUEUE, 0, "\n");
    dprintfx(D_QUEUE, 0, "Queues after adding new step\n");
    show_queues(step);
    dprintfx(D_QUEUE, 0, "\n");
  }
  step->rel_ref(kAddStepQueue);
}

// --- Reconciling a known step ----------------------------------------------------------------------

namespace {

enum Reconcile { NOTHING, ADOPT, DIFFERENCE };

// What the central manager does with a reported state that differs from its own.
Reconcile reconcile(Step::state_code own, Step::state_code reported) {
  switch (own) {
    case Step::IDLE:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
      return DIFFERENCE;
    case Step::PENDING:
      return reported == Step::IDLE ? NOTHING : ADOPT;
    case Step::STARTING:
      return reported == Step::IDLE ? DIFFERENCE : ADOPT;
    case Step::RUNNING:
      return reported == Step::IDLE || reported == Step::STARTING ? DIFFERENCE : ADOPT;
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOTQUEUED:
      return reported == Step::IDLE ? NOTHING : DIFFERENCE;
    default:
      return NOTHING;
  }
}

// States the queues give no place to a step that held machines: adopting one would end the daemon
// in enqueue_step, so such a report is only noted.
bool adoptable(Step::state_code reported) {
  switch (reported) {
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::REJECTED:
    case Step::VACATED:
    case Step::SUBMISSION_ERR:
      return false;
    default:
      return true;
  }
}

}  // namespace

void cm::update_step_queue(cmStep* step, Step* reported) {
  StepLockGuard hold(step, StepLockGuard::WRITE, kUpdateStepQueue);
  if (step->flags & Step::SCHEDD_DOWN) {
    if (step->state == Step::IDLE) QM_EXCEPT("Step %s schedd is down but step is IDLE.", step->id().chars());
    if (step->state == Step::NOTQUEUED) {
      dequeue_step(step);
      remove_from_user_queues(step, false);
      step->flags &= ~(Step::MAX_QUEUED_USER | Step::MAX_QUEUED_GROUP | Step::MAX_QUEUED_CLASS);
      dprintfx(D_FULLDEBUG, 0, "Moving step %s to queued queue.\n", step->id().chars());
      step->flags &= ~Step::SCHEDD_DOWN;
      add_to_user(step);
      enqueue_step(step);
      negotiation_requested = 1;
    }
    step->flags &= ~Step::SCHEDD_DOWN;
  }
  step->cm_flags &= ~cmStep::CM_VERIFY;
  if (step->state == Step::REMOVE_PENDING) return;

  Step::state_code taken_as = entry_state(reported->state);
  if (taken_as != reported->state) {
    dprintfx(D_FULLDEBUG, 0, "%s state change %s(old)->%s(cur)->%s(new)\n", reported->id().chars(),
             Step::stateName(reported->previous_state), Step::stateName(reported->state), Step::stateName(taken_as));
    reported->previous_state = reported->state;
    reported->state = taken_as;
  }
  if (step->state == taken_as) return;

  Reconcile action = reconcile(step->state, taken_as);
  if (action == ADOPT && !adoptable(taken_as)) action = DIFFERENCE;
  if (action == DIFFERENCE) {
    dprintfx(D_ALWAYS, 0, "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", step->state,
             step->id().chars(), taken_as);
    return;
  }
  if (action == NOTHING) return;
  if (taken_as == Step::COMPLETED) step->completion_code = reported->completion_code;
  dprintfx(D_FULLDEBUG, 0, "Changing status of step %s from %d to %d.\n", step->id().chars(), step->state, taken_as);
  dequeue_step(step);
  step->change_state(taken_as);
  if (scheduler != nullptr) scheduler->manage_wallclockqueue(step);
  enqueue_step(step);
  negotiation_requested = 1;
}

// --- Limitation checks of new steps ------------------------------------------------------------------

namespace {

// One failing test: its plain text for the log and its catalogue text for the step.
struct Limitation {
  int number;
  const char* plain;
  const char* catalogue;
};

const Limitation kNoMachineArray = {1, "Cannot allocate storage for array of machines.\n",
                                    "%s: 4083-850 Cannot allocate storage for array of machines.\n"};
const Limitation kNoWallClock = {
    2, "Wall_clock_limit not specified, but is required when using Backfill scheduler.\n",
    "%s: 4083-851 Wall_clock_limit not specified, but is required when using this scheduler.\n"};
const Limitation kMultipleTasks = {3, "The default scheduler does not support multiple tasks per node.\n",
                                   "%s: 4083-852 The default scheduler does not support multiple tasks per node.\n"};
const Limitation kMultipleAdapters = {
    4, "The default scheduler does not support multiple adapter requirements.\n",
    "%s: 4083-853 The default scheduler does not support multiple adapter requirements.\n"};
const Limitation kTaskGeometry = {21, "The default scheduler does not support task geometry function.\n",
                                  "%s: 4083-871 The default scheduler does not support task geometry function.\n"};
const Limitation kInteractive = {5, "The default scheduler does not support interactive jobsteps.\n",
                                 "%s: 4083-854 The default scheduler does not support interactive jobsteps.\n"};
const Limitation kBlocking = {22, "The default scheduler does not support the blocking function.\n",
                              "%s: 4083-872 The default scheduler does not support the blocking function.\n"};
const Limitation kAdapterInstances = {
    28, "The default scheduler does not support adapter requests for more than one instance.\n",
    "%s: 4083-878 The default scheduler does not support adapter requests for more than one instance.\n"};
const Limitation kRestartSameNode = {
    26, "The default scheduler does not support the restart on same node option.\n",
    "%s: 4083-876 The default scheduler does not support the restart on same node option.\n"};
const Limitation kUnusableNodeCounts = {
    33, "A node of the step asks for fewer than one machine or one task per machine.\n",
    "%s: 4083-882 A node of the step asks for fewer than one machine or one task per machine.\n"};

// The reasons one step collects.
struct Findings {
  string reasons;
  string catalogue;
  int failures = 0;

  void add(const Limitation& limitation) {
    reasons += limitation.plain;
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 30, limitation.number, limitation.catalogue, dprintf_command());
    catalogue += text;
    failures += 1;
  }
};

// A task of the first node that runs more than one instance per node (the master task excepted).
bool first_node_has_multi_instance_task(cmStep* step) {
  UiListCursor node_cursor = nullptr;
  Node* first = step->nodes().next(node_cursor);
  if (first == nullptr) return false;
  UiListCursor cursor = nullptr;
  for (Task* task = first->tasks().next(cursor); task != nullptr; task = first->tasks().next(cursor)) {
    if (task->parallel_type != Task::MASTER && task->num_tasks > 1) return true;
  }
  return false;
}

// Every node asks for at least one machine, as its minimum and its maximum, and for at least one
// task per machine, with no task of a negative count. The booking of a step counts its machines
// up from one to the node's counts: a count below one is never reached, and the booking's queues
// would not hold the step it then moves, which ends the daemon (a minimum above the maximum counts
// as the maximum there, which is sound). The submit command makes no such node, but a schedd's
// record is not trusted to be its work.
bool node_counts_usable(cmStep* step) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = step->nodes().next(node_cursor); node != nullptr; node = step->nodes().next(node_cursor)) {
    if (node->min_instances < 1 || node->max_instances < 1 || node->initiatorCount(0) < 1) return false;
    UiListCursor cursor = nullptr;
    for (Task* task = node->tasks().next(cursor); task != nullptr; task = node->tasks().next(cursor)) {
      if (task->num_tasks < 0) return false;
    }
  }
  return true;
}

bool one_user_space_adapter_with_instances(cmStep* step) {
  if (step->adapterReqCount() != 1) return false;
  UiListCursor cursor = nullptr;
  AdapterReq* requirement = step->adapterReqs().next(cursor);
  return requirement != nullptr && requirement->subsystem == AdapterReq::US && requirement->instances > 1;
}

void check_limitations(cmStep* step, Sched_Type type, Findings& found) {
  if (step->run_mach == nullptr) found.add(kNoMachineArray);
  if (!node_counts_usable(step)) found.add(kUnusableNodeCounts);
  if (type == GANG || type == BACKFILL) {
    if (static_cast<int>(step->stepVars()->wall_clock_limit.hard) == -1) found.add(kNoWallClock);
    return;
  }
  if (step->nodeCount() > 1) found.add(kMultipleTasks);
  if (first_node_has_multi_instance_task(step)) found.add(kMultipleTasks);
  if (step->adapterReqCount() > 1) found.add(kMultipleAdapters);
  if (step->task_geometry.length() > 0) found.add(kTaskGeometry);
  if (step->job() != nullptr && step->job()->isInteractive()) found.add(kInteractive);
  if (step->stepVars()->blocking_kind != StepVars::BLOCKING_UNSPECIFIED) found.add(kBlocking);
  if (one_user_space_adapter_with_instances(step)) found.add(kAdapterInstances);
  if (step->stepVars()->flags & StepVars::RESTART_ON_SAME_NODES) found.add(kRestartSameNode);
}

bool in_immediate_list(Vector<cmStep*>& list, cmStep* step) {
  for (int i = 0; i < list.size(); ++i) {
    if (list[i] == step) return true;
  }
  return false;
}

// A new step that fails a test: logged, its schedd told with the texts for the user, and NOTRUN.
void refuse_new_step(cm& central, cmStep* step, const Findings& found) {
  dprintfx(D_ALWAYS, 0, "Step %s cannot be scheduled because of the following reasons: %s\n", step->id().chars(),
           found.reasons.chars());
  step->message = step->message + found.catalogue;
  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr) {
    schedd->queueStreamSchedd(new JobNotRunCommand(step));
    dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for step %s that cannot be scheduled.\n",
             schedd->name().chars(), step->id().chars());
  }
  StepLockGuard step_hold(step, StepLockGuard::WRITE, kCheckNewSteps);
  central.dequeue_step(step);
  step->change_state(Step::NOTRUN);
  central.enqueue_step(step);
}

}  // namespace

void cm::check_new_steps(UiList<string>* ids) {
  Sched_Type type = configured_scheduler();
  if (type == API) return;
  IntakeTreeHold hold(global_steppath, " LOCK: Requested lock for global_steppath in cm::check_new_steps \n",
                      " LOCK: Acquired lock for global_steppath in cm::check_new_steps \n",
                      " LOCK: Released lock for global_steppath in cm::check_new_steps \n\n");
  UiListCursor cursor = nullptr;
  for (string* id = ids->next(cursor); id != nullptr; id = ids->next(cursor)) {
    cmStep* step = global_steppath.do_find(id);
    if (step == nullptr) continue;
    if (step->state != Step::IDLE && step->state != Step::HOLD) {
      // A step the queues deferred to its start date becomes idle later without coming here
      // again: nodes its booking cannot count are refused now.
      if (step->state == Step::DEFERRED && !node_counts_usable(step)) {
        step->message = string("");
        Findings found;
        found.add(kUnusableNodeCounts);
        refuse_new_step(*this, step, found);
      }
      step->rel_ref(kCheckNewSteps);
      continue;
    }
    dprintfx(D_FULLDEBUG, 0, "Checking Step %s for scheduler-specific limitations in cm::check_new_steps\n",
             step->id().chars());
    step->message = string("");
    Findings found;
    check_limitations(step, type, found);
    if (found.failures == 0) {
      if ((step->flags & Step::IMMEDIATE) && !in_immediate_list(immediate_steps_list, step)) {
        step->get_ref("immediate_steps_list");
        immediate_steps_list.insert(step);
        dprintfx(D_FULLDEBUG, 0, "Added Step %s to immediate_steps_list\n", step->id().chars());
      }
    } else {
      refuse_new_step(*this, step, found);
    }
    step->rel_ref(kCheckNewSteps);
  }
}
