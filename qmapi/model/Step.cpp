// JobStep and Step: ids, references, the step lock, lists and item coding.
#include "qm/Step.h"

#include <strings.h>

#include <cstdio>
#include <vector>

#include "ModelItems.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/Job.h"
#include "qm/StepScheduleResult.h"
#include "qm/Log.h"
#include "qm/MadeOnFirstUse.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Specifications.h"
#include "qm/Status.h"
#include "qm/Task.h"
#include "util/ContextList.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

// addNode and addAdapterReq take their references under this label and release_list is given the
// same one, so a taking and its release can be matched in a reference trace.
const char* const kStepLabel = "Step";

// The result goes to a %s conversion, where a null pointer is undefined behaviour.
const char* label_text(const char* label) { return label != nullptr ? label : "NULL"; }

// Step's plain values, one row per code with its reader, its writer and its stream form. encode,
// fetch and do_insert go through this one table, so a row added here serves all three. Values that
// need more work, such as node lists and machine statuses, are handled in those methods instead.
const FieldTable<Step>& step_fields() {
  static const Field<Step> rows[] = {
      {SpecStepName, false, [](Step& o) { return model_items::element_of(o.name()); },
       [](Step& o, Element* v) {
         string text;
         // A value that cannot be read as a string leaves the name as it was.
         if (!model_items::value_of(v, text)) return 0;
         o.setName(text);
         return 1;
       },
       [](Step& o, QmStream& s) { return model_items::put(s, SpecStepName, o.name()); }},
      QM_MODEL_FIELD(Step, SpecStepDispatchTime, dispatch_time),
      QM_MODEL_FIELD(Step, SpecStepPreviousState, previous_state),
      QM_MODEL_FIELD(Step, SpecStepStartTime, start_time),
      {SpecStepNumber, true, [](Step& o) { return model_items::element_of(o.number()); },
       [](Step& o, Element* v) {
         int number = 0;
         if (!model_items::value_of(v, number)) return 0;
         // Goes through setNumber and not straight to the field, because the cached id contains
         // the number and has to be rebuilt.
         o.setNumber(number);
         return 1;
       },
       [](Step& o, QmStream& s) { return model_items::put(s, SpecStepNumber, o.number()); }},
      QM_MODEL_FIELD(Step, SpecStepCompletionTime, completion_time),
      QM_MODEL_FIELD(Step, SpecStepCompletionCode, completion_code),
      QM_MODEL_FIELD(Step, SpecStepDispatchCount, dispatch_count),
      QM_MODEL_FIELD(Step, SpecStepState, state),
      QM_MODEL_FIELD(Step, SpecStepSharing, sharing),
      QM_MODEL_FIELD(Step, SpecStepDependency, dependency),
      QM_MODEL_FIELD(Step, SpecStepDependencyCount, dependency_count),
      QM_MODEL_FIELD(Step, SpecStepJobKey, job_key),
      QM_MODEL_FIELD(Step, SpecStepAccountingKey, accounting_key),
      QM_MODEL_FIELD(Step, SpecStepPreemptionTime, preemption_time),
      QM_MODEL_FIELD(Step, SpecStepReservationId, reservation_id),
      QM_MODEL_FIELD(Step, SpecStepRequestedReservationId, requested_reservation_id),
      QM_MODEL_FIELD(Step, SpecStepMessage, message),
      QM_MODEL_FIELD(Step, SpecStepTaskGeometry, task_geometry),
      QM_MODEL_FIELD(Step, SpecStepMplId, mpl_id),
      QM_MODEL_FIELD(Step, SpecStepTracker, tracker),
      QM_MODEL_FIELD(Step, SpecStepTrackerArgs, tracker_args),
      QM_MODEL_FIELD(Step, SpecStepUmask, umask),
      QM_MODEL_FIELD(Step, SpecStepExecutionFactor, execution_factor),
      QM_MODEL_FIELD(Step, SpecStepPreemptable, preemptable),
      QM_MODEL_FIELD(Step, SpecStepCkptStartTime, ckpt_start_time),
      QM_MODEL_FIELD(Step, SpecStepGoodCkptTime, good_ckpt_time),
      QM_MODEL_FIELD(Step, SpecStepCkptElapseTime, ckpt_elapse_time),
      QM_MODEL_FIELD(Step, SpecStepFailCkptTime, fail_ckpt_time),
      QM_MODEL_FIELD(Step, SpecStepCkptAccumTime, ckpt_accum_time),
      QM_MODEL_FIELD(Step, SpecStepPreemptingStepId, preempting_step_id),
      {SpecStepFlags, false, [](Step& o) { return model_items::element_of(static_cast<int>(o.flags)); },
       [](Step& o, Element* v) {
         int word = 0;
         if (!model_items::value_of(v, word)) return 0;
         // The flags travel as a signed int and are cast back here, which keeps the bit pattern:
         // 0x80000000 goes out as -2147483648 and comes back as 0x80000000.
         o.flags = static_cast<unsigned int>(word);
         return 1;
       },
       [](Step& o, QmStream& s) { return model_items::put(s, SpecStepFlags, static_cast<int>(o.flags)); }},
      QM_MODEL_FIELD(Step, SpecStepMode, mode),
      QM_MODEL_FIELD(Step, SpecStepCkptInProgress, ckpt_in_progress),
      QM_MODEL_FIELD(Step, SpecStepUserPriority, user_priority),
      QM_MODEL_FIELD(Step, SpecStepSysprio, sysprio),
      QM_MODEL_FIELD(Step, SpecStepClassSysprio, class_sysprio),
      QM_MODEL_FIELD(Step, SpecStepGroupSysprio, group_sysprio),
      QM_MODEL_FIELD(Step, SpecStepUserSysprio, user_sysprio),
      QM_MODEL_FIELD(Step, SpecStepQSysprio, q_sysprio),
      QM_MODEL_FIELD(Step, SpecStepPreviousQSysprio, previous_q_sysprio),
      QM_MODEL_FIELD(Step, SpecStepHostList, host_list),
  };
  static const FieldTable<Step> table(rows, "Step");
  return table;
}

// The torus placement (40091-40097). It travels whole: with the full step, when a wanted list
// names one of its codes, and for a torus step with the step's mode (40052), which a listing of
// the step's type reads together with it.
const FieldTable<Step>& torus_fields() {
  // These rows are kept apart from step_fields so that encode can send them as a group under its
  // own condition. fetch and do_insert just try this table second.
  static const Field<Step> rows[] = {
      QM_MODEL_FIELD(Step, SpecStepObPartitionId, ob_partition_id),
      QM_MODEL_FIELD(Step, SpecStepObPartitionSize, ob_partition_size),
      QM_MODEL_FIELD(Step, SpecStepObPartitionState, ob_partition_state),
      QM_MODEL_FIELD(Step, SpecStepObJobState, ob_job_state),
      QM_MODEL_FIELD(Step, SpecStepObJobNumber, ob_job_number),
      QM_MODEL_FIELD(Step, SpecStepObPartitionShape, ob_partition_shape),
      QM_MODEL_FIELD(Step, SpecStepObPartitionConnection, ob_partition_connection),
  };
  static const FieldTable<Step> table(rows, "Step torus placement");
  return table;
}

// Answers whether encode sends the placement. A wanted list that holds just SpecStepMode gives 1
// for a step in ORBIS mode and 0 for a SERIAL one.
int wants_torus_placement(QmStream& stream, const Step& step) {
  // A null vector means no selection was made, so it is settled before the codes are asked for one
  // by one.
  if (stream.specificationVector() == nullptr) return 1;
  for (int code : {SpecStepObPartitionId, SpecStepObPartitionSize, SpecStepObPartitionState, SpecStepObJobState,
                   SpecStepObJobNumber, SpecStepObPartitionShape, SpecStepObPartitionConnection}) {
    if (stream.wants(code)) return 1;
  }
  return step.mode == Step::ORBIS && stream.wants(SpecStepMode);
}

// Codes in the step's range whose values a daemon's subclass sends (the library's step answers
// null for them, so they travel only from a subclass that has them). A received preempt wait list
// is kept in preempt_wait_list, for the commands that show it.
constexpr int kSubclassCodes[] = {SpecStepLastDispatchTime, SpecStepPreemptWaitList};

// Indexed by state code, from 0 for Idle to 22 for Resume Pending. The order is part of the
// meaning: a name put in the middle would shift the text of the codes after it.
constexpr const char* kStateNames[] = {
    "Idle",           "Pending",        "Starting",   "Running",         "Complete Pending", "Reject Pending",
    "Remove Pending", "Vacate Pending", "Completed",  "Rejected",        "Removed",          "Vacated",
    "Canceled",       "Not Run",        "Terminated", "Unknown",         "Submission Error", "Hold",
    "Deferred",       "Not Queued",     "Preempted",  "Preempt Pending", "Resume Pending",
};

}  // namespace

// Hook for programs that need their own kind of step: when set, allocate() returns what it makes,
// and while it is null allocate() makes a plain Step.
Step* (*Step::_allocFcn)() = nullptr;

// --- JobStep ---------------------------------------------------------------------------------------

JobStep::JobStep() { step_vars_.reset(new StepVars); }

// The list exists only if successors() was called, and deleting a null pointer does nothing. The
// acquire load makes the contents written by the thread that made the list visible here.
JobStep::~JobStep() { delete successors_.load(std::memory_order_acquire); }

// The list is made at the first request, so a step nobody asks for successors carries just a null
// pointer. The reference is good until the step is destroyed.
UiList<Step>& JobStep::successors() {
  return *made_on_first_use(successors_, [] { return new UiList<Step>; });
}

// Joins the job's id, a dot and the step number, and keeps the text until resetId() marks it
// stale. The result refers to the cached member, which a later rebuild overwrites, so a caller
// that needs the text beyond a change of job or number, or beyond the step's life, must copy it.
const string& JobStep::id() {
  std::lock_guard<WordMutex> guard(id_mutex_);
  if (id_built_) return id_;
  id_ = job_ != nullptr ? job_->id() : string();
  id_ += ".";
  id_ += string(number_);
  // Without a job the text is provisional, for example ".2" for step 2. It is not marked as built,
  // so the next call tries again and picks up a job set in the meantime.
  id_built_ = job_ != nullptr;
  return id_;
}

// Clears the flag and leaves the text; the next id() call does the work. It is also needed when
// the job's own id changes, since the cached text contains a copy of it.
void JobStep::resetId() {
  std::lock_guard<WordMutex> guard(id_mutex_);
  id_built_ = false;
}

void JobStep::setNumber(int number) {
  // Stored before the reset. In the other order an id() call in between would cache the old number
  // as current.
  number_ = number;
  resetId();
}

// Passing null puts the step back to provisional ids, which are rebuilt on each id() call.
void JobStep::job(Job* job) {
  job_ = job;
  resetId();
}

// A null is ignored, so the StepVars made by the constructor stays until a real replacement comes.
void JobStep::stepVars(StepVars* vars) {
  if (vars != nullptr) step_vars_.reset(vars);
}

// The number alone, so the key tells steps apart within one job but not between jobs. matches()
// reads the same kind of key.
Element* JobStep::key() { return Element::allocate_int(number_); }

int JobStep::matches(Element* key) {
  int number = 0;
  // Tested from left to right: a null key or one of another element type is turned down before
  // to_int is called, and a key that cannot be read is no match.
  return key != nullptr && key->type() == 29 && key->to_int(number) && number == number_;
}

// --- Step: references and the step lock ------------------------------------------------------------

Step* Step::allocate() {
  if (_allocFcn != nullptr) return _allocFcn();
  return new Step;
}

Step::Step() { (void)model_items::makers_registered(); }

// The links from the nodes back to this step are cleared before the nodes are released. A node
// that someone else still references outlives the step and would otherwise point at a destroyed
// object. The nodes saved for a reshape carry the same link, so both lists are treated.
Step::~Step() {
  model_items::detach_all(machines_, kStepLabel);
  forget_node_links(nodes_);
  if (original_nodes_) forget_node_links(*original_nodes_);
  model_items::release_list(nodes_, kStepLabel);
  if (original_nodes_) model_items::release_list(*original_nodes_, kStepLabel);
  model_items::release_list(adapter_reqs_, kStepLabel);
}

int Step::get_ref(const char* label) {
  // With reference tracing off the id is not built, so plain counting does not touch id_mutex_.
  if (!dprintf_flag_is_set(D_REFCOUNT, 0)) return Context::get_ref(label);
  string name = id();
  int count = Context::get_ref(label);
  dprintfx(D_REFCOUNT, 0, "+REF(STEP): %s: count incremented to %d, label %s.\n", name.chars(), count,
           label_text(label));
  return count;
}

int Step::rel_ref(const char* label) {
  if (!dprintf_flag_is_set(D_REFCOUNT, 0)) return Context::rel_ref(label);
  // Copied first: the release may delete the step.
  string name = id();
  int count = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, 0, "-REF(STEP): %s: count decremented to %d, label %s.\n", name.chars(), count,
           label_text(label));
  return count;
}

// Takes the step's lock exclusively and may block in p(). It takes the step as an argument so that
// a null one can be logged and skipped; unlock() skips null too, so a lock and unlock pair around
// a null step does nothing. The caller text serves just the trace.
void Step::writeLock(Step* step, const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step exclusive at line %d\n", caller, 1276);
    return;
  }
  CompactSemaphore& lock = step->step_lock_;
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Step %s for write, value = %d\n", caller, step->id().chars(),
             lock.value());
  }
  lock.p();
  // The lock's value is read under its own mutex: only when the line is written.
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Got Step write lock, value = %d\n", caller, lock.value());
  }
}

// Takes the shared side through pr(), where writeLock takes the exclusive side through p(). Both
// are given back by the same unlock().
void Step::readLock(Step* step, const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to lock null Step shared at line %d\n", caller, 1279);
    return;
  }
  CompactSemaphore& lock = step->step_lock_;
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Attempting to lock Step %s for read, value = %d\n", caller, step->id().chars(),
             lock.value());
  }
  lock.pr();
  // The lock's value is read under its own mutex: only when the line is written.
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", caller, lock.value());
  }
}

void Step::unlock(Step* step, const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, 0, "%s: Attempt to release lock on null Step at line %d\n", caller, 1282);
    return;
  }
  CompactSemaphore& lock = step->step_lock_;
  if (dprintf_flag_is_set(D_LOCKING, 0)) {
    // Logged before the release, so the value shown still includes this holder.
    dprintfx(D_LOCKING, 0, "%s: Releasing lock on Step %s , value = %d\n", caller, step->id().chars(),
             lock.value());
  }
  // The step is not touched after this: once the lock is given back, another thread may go on with
  // it.
  lock.v();
}

// --- Step: states and derived values ---------------------------------------------------------------

const char* Step::stateName(int code) {
  constexpr int count = static_cast<int>(sizeof kStateNames / sizeof kStateNames[0]);
  // Codes 0 to 22 have a name. -1 or 23 gives "Unknown", the same text as code 15, so the answer
  // does not show whether the code was in range.
  if (code < 0 || code >= count) return "Unknown";
  return kStateNames[code];
}

// Replaces what text held before and then appends line by line. snprintf cuts a line that would
// not fit the buffer instead of writing past it.
void Step::to_string(string& text) {
  char line[512];
  text = string("Step ") + id() + "\n";
  snprintf(line, sizeof line, "\tstate = %s, previous state = %s, mode = %s, sharing = %s\n", stateName(state),
           stateName(previous_state), modeName(mode), sharingName(sharing));
  text += line;
  snprintf(line, sizeof line, "\tflags = 0x%x, user priority = %d, sysprio = %d, q_sysprio = %d\n", flags, user_priority,
           sysprio, q_sysprio);
  text += line;
  snprintf(line, sizeof line, "\tjob key = %d, dispatch time = %d, start time = %d, completion time = %d\n", job_key,
           dispatch_time, start_time, completion_time);
  text += line;
  // Joined as a string and not formatted into line, so a long reservation id is not cut off.
  text += string("\treservation = ") + reservation_id + "\n";
}

// name_of gets just the list and the value, so the order of the names must follow the order of the
// mode values.
const char* Step::modeName(int value) {
  return model_items::name_of({"SERIAL", "PARALLEL", "PVM", "NQS", "ORBIS"}, value);
}

const char* Step::sharingName(int value) {
  return model_items::name_of({"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"}, value);
}

// Together with isRunningLike this covers eight states, fewer than stateName knows, so a 0 here
// does not mean that the step is running.
int Step::isIdleLike() const { return state == IDLE || state == HOLD || state == DEFERRED || state == NOTQUEUED; }

int Step::isOwner(const string& user) const {
  Job* owner_job = job();
  // Without a job or a credential there is no owner to compare with, and the answer is no for
  // every user.
  if (owner_job == nullptr || owner_job->credential() == nullptr) return 0;
  return owner_job->credential()->user_name == user ? 1 : 0;
}

// PENDING, STARTING and RESUME_PENDING count as well, so a 1 covers more than the state RUNNING.
int Step::isRunningLike() const {
  return state == PENDING || state == STARTING || state == RUNNING || state == RESUME_PENDING;
}

// The largest size among the tasks of all nodes, not their sum: tasks of 300, 900 and 500 give
// 900. A step without nodes or tasks gives 0.
long long Step::execSize() {
  long long largest = 0;
  UiListCursor node_cursor = nullptr;
  for (Node* node = nodes_.next(node_cursor); node != nullptr; node = nodes_.next(node_cursor)) {
    // A null cursor starts at the head of a list. This one is declared inside the loop so that the
    // task walk starts afresh for each node.
    UiListCursor task_cursor = nullptr;
    for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
      if (task->taskVars()->exec_size > largest) largest = task->taskVars()->exec_size;
    }
  }
  return largest;
}

// Asks the nodes in list order and returns the first hit, so a requirement of the same name on a
// later node is not seen. Null means that no node has one.
QmResourceReq* Step::getQmResourceReq(const char* name) {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes_.next(cursor); node != nullptr; node = nodes_.next(cursor)) {
    if (QmResourceReq* requirement = node->getResourceReq(name)) return requirement;
  }
  return nullptr;
}

// Sets the amount on every task that has the requirement and adds the requirement to tasks that
// lack it, with one exception for master tasks.
void Step::setTaskResourceReq(const char* name, long long amount) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = nodes_.next(node_cursor); node != nullptr; node = nodes_.next(node_cursor)) {
    UiListCursor task_cursor = nullptr;
    for (Task* task = node->tasks().next(task_cursor); task != nullptr; task = node->tasks().next(task_cursor)) {
      // Kept apart from the loop variable, because the loop has already moved req to the next
      // entry when it notices the hit and stops.
      QmResourceReq* found = nullptr;
      UiListCursor reqs = nullptr;
      for (QmResourceReq* req = task->resourceReqs().next(reqs); req != nullptr && found == nullptr;
           req = task->resourceReqs().next(reqs)) {
        // Case does not matter: "Memory" finds a requirement stored as "memory".
        if (strcasecmp(req->name.chars(), name) == 0) found = req;
      }
      if (found != nullptr) {
        found->set_mpl_id(0);
        found->amount = amount;
      } else if (!(task->isMaster() && mode == PARALLEL)) {
        // The master task of a PARALLEL step is not given a new requirement, though one it already
        // has is updated above. In the other modes a master is treated like the other tasks.
        task->addResourceReq(new QmResourceReq(string(name), amount));
      }
    }
  }
}

// --- Step: lists -------------------------------------------------------------------------------------

void Step::forget_node_links(UiList<Node>& nodes) {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes.next(cursor); node != nullptr; node = nodes.next(cursor)) {
    // A node that has since been linked to another step keeps that link.
    if (node->step() == this) node->set_step(nullptr);
  }
}

void Step::addNode(Node* node) {
  if (node == nullptr) return;
  node->set_step(this);
  // This reference is the list's hold on the node. release_list gives it back when the list is
  // emptied or the step is destroyed.
  node->get_ref(kStepLabel);
  nodes_.insert_last(node);
}

// Moves the current nodes aside and leaves nodes_ empty for a new layout. Their references and
// their links to this step go with them. Nodes saved by an earlier call are released first, so
// just the latest set can be restored.
void Step::saveNodesForReshape() {
  if (!original_nodes_) original_nodes_ = std::make_unique<UiList<Node>>();
  model_items::release_list(*original_nodes_, kStepLabel);
  original_nodes_->transfer(nodes_);
}

// Puts the saved nodes back in place of the current ones. With two saved and three current nodes,
// the three are released and the two return. This changes the node list alone; the state is not
// set here.
void Step::restoreStepToIdle() {
  // With nothing saved the current nodes stay. This also makes a second call harmless, as the
  // first one emptied the saved list.
  if (!original_nodes_ || original_nodes_->count() == 0) return;
  model_items::release_list(nodes_, kStepLabel);
  nodes_.transfer(*original_nodes_);
}

void Step::addAdapterReq(AdapterReq* requirement) {
  if (requirement == nullptr) return;
  requirement->get_ref(kStepLabel);
  adapter_reqs_.insert_last(requirement);
}

// Null can mean that the step does not have the machine or that its pair holds no Status.
Status* Step::machineStatus(const QmMachine* machine) {
  auto* association = model_items::association_of(machines_, machine);
  return association == nullptr ? nullptr : association->attribute;
}

// Adds the machine with the given Status, or with a new one when none is given. Callers should go
// on with the returned Status, which may not be the one they passed.
Status* Step::addMachine(QmMachine* machine, Status* status) {
  if (machine == nullptr) return nullptr;
  // A machine that already has a Status keeps it, and the one passed in is not used.
  if (Status* present = machineStatus(machine)) return present;
  // Declared outside the branch so that a new Status stays alive until attach has put it into the
  // pair.
  ContextRef<Status> made(kStepLabel);
  if (status == nullptr) {
    made.reset(new Status);
    status = made.get();
  }
  model_items::attach(machines_, machine, status, kStepLabel);
  return status;
}

// The position is held by the caller, so several walks can run side by side. A null machine marks
// the end.
QmMachine* Step::getFirstMachine(UiListCursor& cursor) {
  cursor = nullptr;
  return getNextMachine(cursor);
}

QmMachine* Step::getNextMachine(UiListCursor& cursor) {
  auto* association = machines_.next(cursor);
  return association == nullptr ? nullptr : association->object;
}

int Step::removeMachine(QmMachine* machine) { return model_items::detach(machines_, machine, kStepLabel); }

// Drops the placement and keeps the nodes themselves. Both levels must be emptied: with machines
// left on the nodes, a later refreshMachineList would bring them back into the step's list.
void Step::removeDispatchData() {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes_.next(cursor); node != nullptr; node = nodes_.next(cursor)) node->removeMachines();
  model_items::detach_all(machines_, kStepLabel);
}

// Brings the step's machine list in line with its nodes. If the step lists A and B while the nodes
// use B and C, A is removed, C is added with a new Status, and B keeps the Status it has.
void Step::refreshMachineList() {
  auto used_by_a_node = [this](QmMachine* machine) {
    UiListCursor cursor = nullptr;
    for (Node* node = nodes_.next(cursor); node != nullptr; node = nodes_.next(cursor)) {
      if (node->machineUsage(machine) != nullptr) return true;
    }
    return false;
  };
  // Gathered first and removed afterwards, because a removal during the walk would take away the
  // entry the cursor stands on.
  std::vector<QmMachine*> unused;
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = getFirstMachine(cursor); machine != nullptr; machine = getNextMachine(cursor)) {
    if (!used_by_a_node(machine)) unused.push_back(machine);
  }
  for (QmMachine* machine : unused) removeMachine(machine);
  UiListCursor node_cursor = nullptr;
  for (Node* node = nodes_.next(node_cursor); node != nullptr; node = nodes_.next(node_cursor)) {
    UiListCursor machine_cursor = nullptr;
    for (auto* pair = node->machines().next(machine_cursor); pair != nullptr;
         pair = node->machines().next(machine_cursor)) {
      // A machine used by several nodes still gets one pair, since addMachine returns early once
      // it has a Status.
      addMachine(pair->object);
    }
  }
}

// Records that the node's usage of the machine includes the named adapter, for IP and not user
// space. The name may be the adapter's or its interface's, and the first match counts. A 0 means
// that nothing was added.
int Step::addIPAdapter(const string& adapter_name, QmMachine* machine, NodeMachineUsage* usage, int tasks,
                       int /*service_time*/) {
  if (machine == nullptr || usage == nullptr) return 0;
  QmAdapter* adapter = nullptr;
  UiListCursor cursor = nullptr;
  UiList<QmAdapter>& adapters = machine->adapter_list().getList();
  for (QmAdapter* candidate = adapters.next(cursor); candidate != nullptr; candidate = adapters.next(cursor)) {
    if (candidate->adapterName() == adapter_name || candidate->interfaceName() == adapter_name) {
      adapter = candidate;
      break;
    }
  }
  // An adapter already in the usage is left alone, so a repeated call does not change its
  // instances.
  if (adapter == nullptr || model_items::association_of(usage->adapters(), adapter) != nullptr) return 0;
  ContextRef<QmAdapterUsage> made(kStepLabel);
  made.reset(new QmAdapterUsage);
  // The adapter's own name is stored, even when it was found by its interface name.
  made->adapter_name = adapter->adapterName();
  made->interface_address = adapter->interfaceAddress();
  made->user_space = 0;
  made->instances = tasks;
  usage->addAdapter(adapter, made.get());
  return 1;
}

// Adds one to future_released for each use of an adapter on this machine and returns the number of
// uses. An adapter used by two nodes there is raised by 2 and counted twice. The usages stay in
// place, so a second call counts them again.
int Step::releaseAdapterResourcesInQuark(QmMachine* machine) {
  if (machine == nullptr) return 0;
  int released = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = nodes_.next(nodes); node != nullptr; node = nodes_.next(nodes)) {
    NodeMachineUsage* usage = node->machineUsage(machine);
    if (usage == nullptr) continue;
    UiListCursor cursor = nullptr;
    for (auto* pair = usage->adapters().next(cursor); pair != nullptr; pair = usage->adapters().next(cursor)) {
      if (pair->object == nullptr) continue;
      pair->object->future_released += 1;
      ++released;
    }
  }
  return released;
}

// --- Step: items -------------------------------------------------------------------------------------

namespace {

// Calls visit on each adapter with its usage that the nodes use on their machines, node by node,
// machine by machine, until it answers 0: 1 when the walk went through, else 0.
template <class Visit>
int walk_adapter_usages(UiList<Node>& nodes, Visit visit) {
  UiListCursor node_cursor = nullptr;
  for (Node* node = nodes.next(node_cursor); node != nullptr; node = nodes.next(node_cursor)) {
    UiListCursor machine_cursor = nullptr;
    for (auto* machine = node->machines().next(machine_cursor); machine != nullptr;
         machine = node->machines().next(machine_cursor)) {
      // A machine without a usage is passed over and does not end the walk.
      if (machine->attribute == nullptr) continue;
      UiListCursor adapter_cursor = nullptr;
      AttributedList<QmAdapter, QmAdapterUsage>& adapters = machine->attribute->adapters();
      for (auto* used = adapters.next(adapter_cursor); used != nullptr; used = adapters.next(adapter_cursor)) {
        // Leaves all three loops at once, which is how a visitor stops the walk early.
        if (visit(used->object, used->attribute) == 0) return 0;
      }
    }
  }
  return 1;
}

}  // namespace

int Step::traverseAdapters(StepAdapterFunctor& functor) {
  // The functor sees one adapter per usage, so an adapter used by two nodes is passed to it twice.
  // Its 0 ends the walk and becomes the result.
  return walk_adapter_usages(nodes_, [&functor](QmAdapter* adapter, QmAdapterUsage*) { return functor(adapter); });
}

long long Step::accountingTotalAdapterMemoryUsed() {
  long long total = 0;
  walk_adapter_usages(nodes_, [&total](QmAdapter* adapter, QmAdapterUsage* usage) {
    // Answers 1 although there is nothing to add: a 0 would end the walk and leave the remaining
    // usages out of the total.
    if (usage == nullptr) return 1;
    // A switch adapter is counted by its rcxt_blocks. Other adapters, and a usage whose adapter is
    // null, are counted by memory.
    bool blocks = adapter != nullptr && adapter->isType(QM_TYPE_MEMBER_SWITCH_ADAPTER);
    total += blocks ? usage->rcxt_blocks : usage->memory;
    return 1;
  });
  return total;
}

// Sends the machine names first and then one Status per pair in the same order. The receiver
// relies on both: the names set up the positions that the statuses are matched to.
int Step::encode_machines(QmStream& stream) {
  Vector<string> names(0, 5);
  UiListCursor cursor = nullptr;
  for (auto* pair = machines_.next(cursor); pair != nullptr; pair = machines_.next(cursor)) {
    // A pair without a machine still sends an empty name, so that names and statuses keep the same
    // count and order.
    names.insert(pair->object != nullptr ? pair->object->name() : string());
  }
  if (!model_items::put(stream, SpecStepMachineNames, names)) return 0;
  // A list that names the machines (40010) gets with each machine the step's state and usage
  // there, as a listing of the machines shows them, whatever else it names.
  Vector<int>* wanted = stream.specificationVector();
  // Declared at this level because the stream keeps a pointer to it while the statuses are sent.
  // It is a copy, so the caller's list is not changed.
  Vector<int> with_status(0, 5);
  if (wanted != nullptr && wanted->find(SpecStepMachineNames)) {
    with_status = *wanted;
    for (int code : {SpecStatusCode, SpecStatusJobUsage, SpecStatusStarterUsage, SpecStatusDispatchUsage,
                     SpecDispatchUsageStarterUsage, SpecDispatchUsageStepUsage}) {
      if (!with_status.find(code)) with_status.insert(code);
    }
    stream.setSpecificationVector(&with_status);
  }
  int ok = 1;
  cursor = nullptr;
  for (auto* pair = machines_.next(cursor); ok && pair != nullptr; pair = machines_.next(cursor)) {
    ok = model_items::put_context(stream, SpecStepMachineStatus, pair->attribute);
  }
  // Runs after a failed put as well, since the stream would otherwise keep pointing at the local
  // list after this method returns.
  stream.setSpecificationVector(wanted);
  return ok;
}

// Sends the step part by part, each part only if the stream's wanted list calls for it, and stops
// with 0 at the first failure. The codes written here are the ones do_insert takes apart on the
// other side.
int Step::encode(QmStream& stream) {
  using namespace model_items;
  if (!step_fields().encode(*this, stream)) return 0;
  if (wants_torus_placement(stream, *this)) {
    Vector<int>* wanted = stream.specificationVector();
    // The list is lifted so that the whole group goes out even when one of its codes is named, and
    // put back before the result is tested.
    stream.setSpecificationVector(nullptr);
    int ok = torus_fields().encode(*this, stream);
    stream.setSpecificationVector(wanted);
    if (!ok) return 0;
  }
  for (int code : kSubclassCodes) {
    if (!stream.wants(code)) continue;
    Element* value = fetch(code);
    // Tested before the code is written, so that no code goes out without a value behind it.
    if (value == nullptr) continue;
    int item = code;
    int ok = stream.route(item) && stream.route(value);
    // The element is given back before the result is looked at, so a failed route does not leak
    // it.
    value->deallocate();
    if (!ok) return 0;
  }
  // Wanting just a status code is enough to send the names too, because the receiver cannot place
  // a Status without them.
  if (wants_any(stream, SpecStepMachineNames, {kStatusTree}) && !encode_machines(stream)) {
    return 0;
  }
  // The count has to go ahead of the nodes: on receiving it, do_insert empties the list that the
  // nodes are then appended to.
  if (wants_any(stream, SpecStepNodeCount, {kNodeTree, kResourceReqCodes}) &&
      !put_list(stream, SpecStepNodeCount, SpecStepNode, nodes_)) {
    return 0;
  }
  if (wants_any(stream, SpecStepAdapterReqCount, {kAdapterReqCodes}) &&
      !put_list(stream, SpecStepAdapterReqCount, SpecStepAdapterReq, adapter_reqs_)) {
    return 0;
  }
  if (wants_any(stream, SpecStepVariables, {kStepVarsCodes}) && !put_context(stream, SpecStepVariables, stepVars())) {
    return 0;
  }
  // The last scheduling result travels as its report text, and only when there is one.
  if (schedule_result_ != nullptr && stream.wants(SpecStepScheduleReport) &&
      !put(stream, SpecStepScheduleReport, schedule_result_->getReport())) {
    return 0;
  }
  return 1;
}

// Looks in the two tables first and then at the values that are worked out here. A code found in
// neither gives null, among them SpecStepNode: the nodes can be counted this way but not fetched.
Element* Step::fetch(QM_Specification code) {
  if (Element* value = step_fields().fetch(*this, code)) return value;
  if (Element* value = torus_fields().fetch(*this, code)) return value;
  switch (code) {
    case SpecStepNodeCount:
      return model_items::element_of(nodes_.count());
    case SpecStepAdapterReqCount:
      return model_items::element_of(adapter_reqs_.count());
    case SpecStepVariables:
      // This hands out the step's own StepVars, while the count cases build an element for the
      // answer.
      return stepVars();
    case SpecStepScheduleReport:
      return schedule_result_ != nullptr ? model_items::element_of(schedule_result_->getReport()) : nullptr;
    default:
      return nullptr;
  }
}

int Step::do_insert(QM_Specification code, Element* value) {
  if (step_fields().insert(*this, code, value)) return 1;
  if (torus_fields().insert(*this, code, value)) return 1;
  switch (code) {
    case SpecStepScheduleReport: {
      string report;
      // The one case in this switch that answers 0. The earlier report stays, because the new
      // result replaces it only once it is complete.
      if (!model_items::value_of(value, report)) return 0;
      auto result = std::make_unique<StepScheduleResult>();
      result->setReceivedReport(report);
      schedule_result_ = std::move(result);
      return 1;
    }
    case SpecStepMachineNames:
      return insert_machine_names(value);
    case SpecStepMachineStatus:
      return insert_machine_status(value);
    case SpecStepNodeCount:
      // The number itself is not read; its arrival marks the start of a new list. A step with
      // three nodes that receives a count and two nodes ends with two, not five.
      model_items::release_list(nodes_, kStepLabel);
      return 1;
    case SpecStepNode:
      model_items::append_decoded(nodes_, value, kStepLabel);
      {
        UiListCursor cursor = nullptr;
        // A decoded node has to be linked to this step. The whole list is gone through, which just
        // writes the same pointer again for nodes linked earlier.
        for (Node* node = nodes_.next(cursor); node != nullptr; node = nodes_.next(cursor)) node->set_step(this);
      }
      return 1;
    case SpecStepAdapterReqCount:
      model_items::release_list(adapter_reqs_, kStepLabel);
      return 1;
    case SpecStepAdapterReq:
      model_items::append_decoded(adapter_reqs_, value, kStepLabel);
      return 1;
    case SpecStepVariables:
      // An element of another type is ignored, and the present StepVars stays.
      if (auto* vars = dynamic_cast<StepVars*>(value)) stepVars(vars);
      return 1;
    case SpecStepPreemptWaitList: {
      Vector<string> ids(0, 5);
      // A received list replaces the old one, and an unreadable value leaves it as it was.
      if (model_items::value_of(value, ids)) preempt_wait_list = ids;
      return 1;
    }
    default:
      return 1;
  }
}

int Step::insert_machine_names(Element* value) {
  Vector<string> names(0, 5);
  // An unreadable value changes neither the machines nor the positions kept from an earlier list.
  if (!model_items::value_of(value, names)) return 1;
  // The list becomes the machines named, in that order; a machine the step has already keeps its
  // pair (and so its Status). The statuses that follow go to the names in order; a name that
  // finds no machine takes none of them.
  AttributedList<QmMachine, Status> received;
  // The positions are kept only while there are names (a queued step has none).
  received_targets_.reset();
  if (names.size() > 0) received_targets_ = std::make_unique<SimpleVector<int>>(0, 5);
  for (int i = 0; i < names.size(); ++i) {
    // The pointer is set whenever the loop body runs, since both depend on there being at least
    // one name.
    SimpleVector<int>& targets = *received_targets_;
    UiListCursor cursor = nullptr;
    AttributedList<QmMachine, Status>::AttributedAssociation* kept = nullptr;
    for (auto* pair = machines_.next(cursor); pair != nullptr; pair = machines_.next(cursor)) {
      if (pair->object != nullptr && Machine::nameCompare(pair->object->name(), names[i]) == 0) {
        kept = pair;
        break;
      }
    }
    if (kept != nullptr) {
      // The pair is taken out of the old list before it goes into the new one. It moves as a
      // whole, so its Status object stays the same.
      machines_.delete_elem(kept, cursor);
      received.insert_last(kept);
      targets.insert(received.count() - 1);
      continue;
    }
    ContextRef<Machine> machine("Step::do_insert");
    machine.adopt(Machine::get_machine(names[i].chars()));
    if (!machine) {
      // The slot is kept for the Status that will come for this name. With names A, X and C and no
      // machine for X, the targets are 0, -1 and 1: the second Status is dropped and the third
      // reaches C at position 1.
      targets.insert(-1);
      continue;
    }
    ContextRef<Status> status(new Status, kStepLabel);
    model_items::attach(received, machine.get(), status.get(), kStepLabel);
    targets.insert(received.count() - 1);
  }
  // What is left here are the machines that were not named. They must go before the transfer, or
  // the received ones would be detached with them.
  model_items::detach_all(machines_, kStepLabel);
  machines_.transfer(received);
  // Starts the count over, so that the next Status belongs to the first name.
  received_statuses_ = 0;
  return 1;
}

int Step::insert_machine_status(Element* value) {
  auto* status = dynamic_cast<Status*>(value);
  // A value that is not a Status, a Status with no names before it and one beyond the number of
  // names are accepted without effect.
  if (status == nullptr || !received_targets_ || received_statuses_ >= received_targets_->size()) return 1;
  // The counter moves on even when the position is -1, which keeps the following statuses in step
  // with their names.
  int position = (*received_targets_)[received_statuses_++];
  if (position < 0) return 1;
  UiListCursor cursor = nullptr;
  auto* pair = machines_.next(cursor);
  // The list is walked from its head to reach a position: position 2 takes two moves after the
  // first entry.
  for (int i = 0; pair != nullptr && i < position; ++i) pair = machines_.next(cursor);
  // The values are copied into the Status the pair already has, so pointers to that object stay
  // valid.
  if (pair != nullptr && pair->attribute != nullptr) pair->attribute->assign(*status);
  return 1;
}
