// The central manager's orders to the schedd (CentralManagerOrders.h).
#include "CentralManagerOrders.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "Schedd.h"
#include "ScheddJobs.h"
#include "ScheddOrders.h"
#include "ScheddReports.h"
#include "ScheddRelay.h"
#include "ScheddReservations.h"
#include "ScheddUserCommands.h"
#include "qm/CText.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Task.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

ScheddJobTable& job_table() { return Schedd::theSchedd()->jobs(); }

// The job of the id ("<schedd host>.<number>") in the table, or null. The caller holds the
// table lock.
Job* find_job_by_id(const string& id) {
  const char* text = id.chars();
  const char* dot = strrchr(text, '.');
  if (dot == nullptr || dot[1] == '\0') return nullptr;
  Job* job = job_table().find_job(atoi(dot + 1));
  return job != nullptr && job->id() == id ? job : nullptr;
}

void move_or_give_back(const string& job_id, const string& cluster);

// Reads one element of the record; null when it could not be read.
Element* read_element(QmStream& stream) {
  Element* element = nullptr;
  if (!Element::route_decode(stream, element)) return nullptr;
  return element;
}

// The machine of the step's machine list that has the name, or null.
Machine* step_machine(Step* step, const string& name) {
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (Machine::nameCompare(machine->name(), name) == 0) return machine;
  }
  return nullptr;
}

std::vector<Machine*> step_machines(Step* step) {
  std::vector<Machine*> machines;
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    machines.push_back(machine);
  }
  return machines;
}

// The dispatch the start order carries, taken over by the schedd's step: dispatch time, job key,
// the machines with their statuses and each node's machines with their usage counts (nodes
// paired in order).
// The node's tasks placed on the machines the start order gives it: a master task once, on the
// first machine; every other task num_tasks times for each of the node's instances on each
// machine, numbered from 0 across the node. The step's listings and its analysis read where each
// task runs from these.
void place_task_instances(Node* node) {
  int number = 0;
  UiListCursor tasks = nullptr;
  for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
    drop_task_instances(task);
    UiListCursor walk = nullptr;
    for (auto* pair = node->machines().next(walk); pair != nullptr; pair = node->machines().next(walk)) {
      const int node_instances = pair->attribute != nullptr && pair->attribute->count > 0 ? pair->attribute->count : 1;
      const int count = task->isMaster() ? 1 : node_instances * (task->num_tasks > 0 ? task->num_tasks : 1);
      for (int i = 0; i < count; ++i) {
        auto* instance = new TaskInstance();
        instance->number = number++;
        instance->setMachine(pair->object);
        task->addInstance(instance);
      }
      if (task->isMaster()) break;
    }
  }
}

void take_dispatch(Step* step, Step* received) {
  step->dispatch_time = received->dispatch_time;
  step->job_key = received->job_key;
  // A torus step's placement goes on to the start daemon as the central manager gave it.
  step->ob_partition_id = received->ob_partition_id;
  step->ob_partition_size = received->ob_partition_size;
  step->ob_partition_state = received->ob_partition_state;
  step->ob_job_state = received->ob_job_state;
  step->ob_job_number = received->ob_job_number;
  step->ob_partition_shape = received->ob_partition_shape;
  step->ob_partition_connection = received->ob_partition_connection;
  drop_machines(step);
  UiListCursor cursor = nullptr;
  for (Machine* machine = received->getFirstMachine(cursor); machine != nullptr;
       machine = received->getNextMachine(cursor)) {
    step->addMachine(machine, received->machineStatus(machine));
  }
  UiListCursor ours = nullptr, theirs = nullptr;
  Node* node = step->nodes().next(ours);
  for (Node* sent = received->nodes().next(theirs); node != nullptr && sent != nullptr;
       node = step->nodes().next(ours), sent = received->nodes().next(theirs)) {
    UiListCursor walk = nullptr;
    for (auto* pair = sent->machines().next(walk); pair != nullptr; pair = sent->machines().next(walk)) {
      NodeMachineUsage* usage = node->addMachine(pair->object);
      if (usage != nullptr && pair->attribute != nullptr) usage->count = pair->attribute->count;
    }
    place_task_instances(node);
  }
}

}  // namespace

// --- The frame of the orders ----------------------------------------------------------------------

void CentralManagerOrder::do_command() {
  if (!schedd_from_central_manager(getCode(), peer_machine)) {
    status = 0;
    return;
  }
  stream->decode();
  run();
}

// The changes the order made reach the disk first; when they cannot, the central manager gets no
// answer and sends the order again.
void CentralManagerOrder::answer(int value) {
  if (job_table().commit() != 0) {
    dprintfx(D_ALWAYS, 0, "Transaction %d of the central manager is not answered: the spool could not be flushed.\n",
             getCode());
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(value) && stream->endofrecord(1) ? 1 : 0;
  if (!status) dprintfx(D_ALWAYS, 0, "Cannot answer transaction %d of the central manager.\n", getCode());
}

int CentralManagerOrder::read_step_id(const char* name, string& id) {
  if (stream->route(id)) return 1;
  dprintfx(D_ALWAYS, 0, "%s (%d): cannot receive the step id from %s.\n", name, getCode(), schedd_peer_name(peer_machine));
  status = 0;
  return 0;
}

void CentralManagerOrder::apply_to_step(const char* name, const string& id, const std::function<int(Step*)>& change) {
  ScheddJobTable::Guard hold(job_table(), name);
  Job* job = nullptr;
  Step* step = job_table().find_step(id, &job);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: step %s is not known here.\n", name, id.chars());
  } else if (change(step)) {
    job_table().save(job);
  }
}

void CentralManagerOrder::change_step(const char* name, const string& id, const std::function<int(Step*)>& change) {
  apply_to_step(name, id, change);
  answer(1);
}

// --- Resynchronisation ---------------------------------------------------------------------------

void SendAllJobsOrder::run() {
  schedd_received(kCode, "SendAllJobs", peer_machine, "empty");
  // The answer is encoded under the table's lock and written after it.
  datum buffer{nullptr, 0};
  int encoded = 1, jobs = 0;
  {
    ScheddJobTable::Guard hold(job_table(), "SendAllJobsOrder::run");
    QmStream encoder(&buffer, NetStream::ENCODE);
    encoder.setRouteFlag(stream->routeFlag());
    encoder.encode();
    job_table().for_each([&](Job* job) {
      if (!encoded) return;
      Element* const element = job;
      encoded = encoder.route(element);
      ++jobs;
      UiListCursor cursor = nullptr;
      StepList* steps = job->steps();
      for (Step* step = steps != nullptr ? steps->first(cursor) : nullptr; step != nullptr; step = steps->next(cursor)) {
        job_table().step_notes(step).final_in_resync = ScheddJobTable::isFinalState(step->state);
      }
    });
    Element* end = Element::allocate_int(1);
    Element* const end_element = end;
    if (encoded) encoded = encoder.route(end_element);
    end->deallocate();
    encoder.setRouteFlag(0);
  }
  if (!encoded) {
    dprintfx(D_ALWAYS, 0, "SendAllJobs: the jobs could not be encoded.\n");
    free(buffer.dptr);
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(&buffer) && stream->endofrecord(1) ? 1 : 0;
  free(buffer.dptr);
  dprintfx(status ? D_FULLDEBUG : D_ALWAYS, 0, "SendAllJobs: %d jobs %s the central manager.\n", jobs,
           status ? "sent to" : "could not be sent to");
}

void EnableNegotiatorQueueOrder::run() {
  schedd_received(kCode, "EnableNegotiatorQueue", peer_machine, "empty");
  {
    ScheddJobTable::Guard hold(job_table(), "EnableNegotiatorQueueOrder::run");
    std::vector<Job*> done;
    job_table().for_each([&](Job* job) {
      UiListCursor cursor = nullptr;
      StepList* steps = job->steps();
      for (Step* step = steps != nullptr ? steps->first(cursor) : nullptr; step != nullptr; step = steps->next(cursor)) {
        StepNotes& notes = job_table().step_notes(step);
        if (!notes.final_in_resync) continue;
        notes.final_in_resync = 0;
        notes.final_acknowledged = 1;
      }
      if (job_table().all_final(job)) done.push_back(job);
    });
    for (Job* job : done) job_table().retire(job);
  }
  // The retired jobs' history records are flushed without the table lock.
  job_table().settle_retired();
  answer(1);
}

// --- The start order ---------------------------------------------------------------------------------

void JobStartOrder::run() {
  string id;
  if (!read_step_id("JobStart", id)) return;
  Element* element = read_element(*stream);
  if (element == nullptr || element->type() != QM_TYPE_CONTEXT || element->sub_type() != QM_TYPE_STEP) {
    dprintfx(D_ALWAYS, 0, "JobStart (3): cannot receive the step %s from %s.\n", id.chars(),
             schedd_peer_name(peer_machine));
    release_decoded(element);
    status = 0;
    return;
  }
  Step* received = static_cast<Step*>(element);
  received->get_ref("JobStartOrder");
  schedd_received(kCode, "JobStart", peer_machine, "step %s, dispatch %d, %d machines", id.chars(),
                  received->dispatch_time, received->machineCount());
  int result = 0;
  {
    ScheddJobTable::Guard hold(job_table(), "JobStartOrder::run");
    Job* job = nullptr;
    Step* step = job_table().find_step(id, &job);
    if (step == nullptr) {
      dprintfx(D_ALWAYS, 0, "JobStart: step %s is not known here; the central manager is told it is removed.\n",
               id.chars());
      report_removed(id, received->dispatch_time);
    } else if (received->dispatch_time != 0 && step->dispatch_time == received->dispatch_time &&
               !ScheddJobTable::isFinalState(step->state)) {
      // The central manager did not get the first answer and sent the order again.
      result = 1;
    } else if (step->state != Step::IDLE) {
      dprintfx(D_ALWAYS, 0, "JobStart: step %s is %s, not Idle; the start is refused.\n", id.chars(),
               step->stateName());
    } else if (received->machineCount() == 0) {
      dprintfx(D_ALWAYS, 0, "JobStart: the start of step %s names no machine; it is refused.\n", id.chars());
    } else {
      take_dispatch(step, received);
      step->previous_state = step->state;
      step->state = Step::STARTING;
      StepNotes& notes = job_table().step_notes(step);
      notes.started_reported = 0;
      notes.preempted = 0;
      notes.machine_ended.clear();
      if (job_table().save(job) == 0) {
        result = 1;
        order_start(step);
      } else {
        // The spool could not take it: the step stays Idle here and the central manager gets 0.
        step->state = step->previous_state;
        step->dispatch_time = 0;
        drop_machines(step);
      }
    }
  }
  received->rel_ref("JobStartOrder");
  answer(result);
}

// --- Orders about one step -------------------------------------------------------------------------------

void MachineDownOrder::run() {
  Element* id_element = read_element(*stream);
  Element* names_element = id_element != nullptr ? read_element(*stream) : nullptr;
  string id;
  Vector<string> names(0, 5);
  bool read = names_element != nullptr && id_element->type() == QM_TYPE_STRING && names_element->to_vector(names);
  if (read) id_element->to_string(id);
  release_decoded(id_element);
  release_decoded(names_element);
  if (!read) {
    dprintfx(D_ALWAYS, 0, "MachineDown (2): cannot receive the step id and machine names from %s.\n",
             schedd_peer_name(peer_machine));
    status = 0;
    return;
  }
  string listed;
  for (int i = 0; i < names.size(); ++i) listed += string(i > 0 ? " " : "") + names[i];
  schedd_received(kCode, "MachineDown", peer_machine, "step %s, machines %s", id.chars(), listed.chars());
  {
    ScheddJobTable::Guard hold(job_table(), "MachineDownOrder::run");
    Step* step = job_table().find_step(id);
    for (int i = 0; step != nullptr && i < names.size(); ++i) {
      Machine* machine = step_machine(step, names[i]);
      if (machine != nullptr) {
        order_verify(step, machine);
      } else {
        dprintfx(D_ALWAYS, 0, "MachineDown: %s is not a machine of step %s.\n", names[i].chars(), id.chars());
      }
    }
    if (step == nullptr) dprintfx(D_ALWAYS, 0, "MachineDown: step %s is not known here.\n", id.chars());
  }
  answer(1);
}

void JobFlagsOrder::run() {
  string id;
  unsigned int flags = 0;
  if (!read_step_id("JobFlags", id) || !read_value(flags, "JobFlags", "flags", id)) return;
  schedd_received(kCode, "JobFlags", peer_machine, "step %s, flags 0x%x", id.chars(), flags);
  change_step("JobFlags", id, [&](Step* step) {
    step->flags = (step->flags & ~kCentralManagerFlagBits) | (flags & kCentralManagerFlagBits);
    return 1;
  });
}

void JobPrioOrder::run() {
  string id;
  int priority = 0;
  if (!read_step_id("JobPrio", id) || !read_value(priority, "JobPrio", "priority", id)) return;
  schedd_received(kCode, "JobPrio", peer_machine, "step %s, priority %d", id.chars(), priority);
  change_step("JobPrio", id, [&](Step* step) {
    step->user_priority = priority;
    return 1;
  });
}

int terminate_step(const string& step_id, const string& requester, int vacate) {
  Job* job = nullptr;
  Step* step = job_table().find_step(step_id, &job);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, 0, "JobTerminate: step %s is not known here.\n", step_id.chars());
    // A removal of a step the schedd does not hold has nothing left to wait for.
    if (vacate == 0) report_removed(step_id, 0);
    return 0;
  }
  if (ScheddJobTable::isFinalState(step->state)) {
    dprintfx(D_FULLDEBUG, 0, "JobTerminate: step %s has ended already (%s).\n", step_id.chars(), step->stateName());
    return 1;
  }
  StepNotes& notes = job_table().step_notes(step);
  std::vector<Machine*> machines = step_machines(step);
  dprintfx(D_FULLDEBUG, 0, "JobTerminate: %s of step %s asked by %s, %d machines.\n", vacate ? "vacate" : "removal",
           step_id.chars(), requester.chars(), static_cast<int>(machines.size()));
  if (vacate == 0) {
    notes.removal_asked = 1;
    if (machines.empty()) {
      step->previous_state = step->state;
      step->state = Step::REMOVED;
      step->completion_time = static_cast<int>(time(nullptr));
      job_table().save(job);
      report_removed(step);
      return 1;
    }
    // 8 follows when the machines' final statuses have come.
    for (Machine* machine : machines) order_kill(step, machine);
    return 1;
  }
  if (machines.empty()) {
    // Nothing runs: the step is Idle already, or is made so and reported vacated.
    if (!step->isIdleLike()) {
      step->previous_state = step->state;
      step->state = Step::IDLE;
      step->dispatch_time = 0;
      job_table().save(job);
      report_vacated(step);
    }
    return 1;
  }
  notes.vacate_asked = 1;
  for (Machine* machine : machines) order_vacate(step, machine);
  return 1;
}

void JobRemoveOrder::run() {
  string id, remover;
  if (!read_step_id("JobRemove", id) || !read_value(remover, "JobRemove", "remover", id)) return;
  schedd_received(kCode, "JobRemove", peer_machine, "step %s, remover %s", id.chars(), remover.chars());
  {
    ScheddJobTable::Guard hold(job_table(), "JobRemoveOrder::run");
    terminate_step(id, remover, 0);
  }
  answer(1);
}

void JobTerminateOrder::run() {
  string id, requester;
  int vacate = 0;
  if (!read_step_id("JobTerminate", id) || !read_value(requester, "JobTerminate", "requester", id) ||
      !read_value(vacate, "JobTerminate", "vacate flag", id)) {
    return;
  }
  schedd_received(kCode, "JobTerminate", peer_machine, "step %s, requester %s, vacate %d", id.chars(),
                  requester.chars(), vacate);
  {
    ScheddJobTable::Guard hold(job_table(), "JobTerminateOrder::run");
    terminate_step(id, requester, vacate);
  }
  answer(1);
}

void JobNotRunOrder::run() {
  string id, text;
  if (!read_step_id("JobNotRun", id) || !read_value(text, "JobNotRun", "text", id)) return;
  schedd_received(kCode, "JobNotRun", peer_machine, "step %s, text \"%s\"", id.chars(), text.chars());
  change_step("JobNotRun", id, [&](Step* step) {
    if (!step->isIdleLike() || step->machineCount() > 0) {
      dprintfx(D_ALWAYS, 0, "JobNotRun: step %s is %s; it is left as it is.\n", id.chars(), step->stateName());
      return 0;
    }
    step->previous_state = step->state;
    step->state = Step::NOTRUN;
    step->completion_time = static_cast<int>(time(nullptr));
    step->message = text;
    if (job_table().save(step->job()) != 0) return 0;
    // The central manager decided it: nothing is left for it to acknowledge.
    StepNotes& notes = job_table().step_notes(step);
    notes.final_reported = 1;
    acknowledge_final(step);
    return 0;
  });
  job_table().settle_retired();
}

void PreemptJobOrder::run() {
  string id, preempting;
  if (!read_step_id("PreemptJob", id) || !read_value(preempting, "PreemptJob", "preempting step", id)) return;
  schedd_received(kCode, "PreemptJob", peer_machine, "step %s, preempting step %s", id.chars(), preempting.chars());
  change_step("PreemptJob", id, [&](Step* step) {
    step->preempting_step_id = preempting;
    forward_preempt(step, preempting);
    return 1;
  });
}

void ResumeJobOrder::run() {
  string id;
  if (!read_step_id("ResumeJob", id)) return;
  schedd_received(kCode, "ResumeJob", peer_machine, "step %s", id.chars());
  change_step("ResumeJob", id, [&](Step* step) {
    forward_resume(step);
    return 0;
  });
}

// The central manager bound the step (or, with an empty id, unbound it): only its binding is kept
// from now on, so a restarted central manager learns it from the job.
void JobBindOrder::run() {
  string id, reservation;
  if (!read_step_id("JobBind", id) || !read_value(reservation, "JobBind", "reservation id", id)) return;
  schedd_received(kCode, "JobBind", peer_machine, "step=%s reservation=%s", id.chars(), reservation.chars());
  change_step("JobBind", id, [&](Step* step) {
    step->reservation_id = reservation;
    step->requested_reservation_id = string();
    return 1;
  });
}

// --- Orders the schedd reads and answers only --------------------------------------------------------------

namespace {

// The modification types and the central manager's wall-clock bits of the forwarded type word.
enum {
  EXECUTION_FACTOR = 0, CONSUMABLE_CPUS, CONSUMABLE_MEMORY, WCLIMIT_ADD_MIN, JOB_CLASS, ACCOUNT_NO, PREEMPTABLE,
  SYSPRIO, OB_SIZE, OB_SHAPE, OB_CONNECTION, OB_PARTITION, OB_ROTATE,
};
constexpr int kTypeBits = 0xFFF;
constexpr int kHardExtended = 0x10000;
constexpr int kSoftExtended = 0x100000;

long long number_of(Element* value) {
  long long number = 0;
  int narrow = 0;
  if (value == nullptr) return 0;
  if (value->to_int64(number)) return number;
  return value->to_int(narrow) ? narrow : 0;
}

string text_of(Element* value) {
  string text;
  if (value != nullptr) value->to_string(text);
  return text;
}

// Both limits of a kind and their originals grow by the seconds.
void prolong(LimitPair& limit, LimitPair& original, long long LimitPair::*kind, long long seconds) {
  limit.*kind = StepVars::prolonged_limit(limit.*kind, seconds);
  original.*kind = StepVars::prolonged_limit(original.*kind, seconds);
}

// The central manager's change on the stored step: 1 when the step changed (the job is saved).
int apply_modification(Step* step, int word, Element* value) {
  StepVars* vars = step->stepVars();
  const int number = static_cast<int>(number_of(value));
  switch (word & kTypeBits) {
    case EXECUTION_FACTOR:
      step->execution_factor = number;
      return 1;
    case CONSUMABLE_CPUS:
      step->setTaskResourceReq("ConsumableCpus", number);
      return 1;
    case CONSUMABLE_MEMORY:
      step->setTaskResourceReq("ConsumableMemory", number_of(value));
      return 1;
    case WCLIMIT_ADD_MIN: {
      const long long seconds = static_cast<long long>(number) * 60;
      const int hard = (word & kHardExtended) != 0;
      const int soft = (word & kSoftExtended) != 0;
      if (hard) prolong(vars->wall_clock_limit, vars->original_wall_clock_limit, &LimitPair::hard, seconds);
      if (soft) prolong(vars->wall_clock_limit, vars->original_wall_clock_limit, &LimitPair::soft, seconds);
      if (hard || soft) forward_wall_clock_extension(step, seconds, hard, soft);
      return 1;
    }
    case JOB_CLASS:
      vars->job_class = text_of(value);
      return 1;
    case ACCOUNT_NO:
      vars->account = text_of(value);
      return 1;
    case PREEMPTABLE:
      if (number != 0 && number != 1) return 0;
      step->preemptable = number;
      return 1;
    case SYSPRIO:
      step->q_sysprio = number;
      step->flags |= Step::FIXED_SYSPRIO;
      return 1;
    case OB_SIZE:
      vars->request_ob_size(number);
      return 1;
    case OB_SHAPE: {
      SimpleVector<int> dims(0, 5);
      if (parseDimension(text_of(value).chars(), dims) != 3) return 0;
      const int shape[3] = {dims[0], dims[1], dims[2]};
      vars->request_ob_shape(shape);
      return 1;
    }
    case OB_CONNECTION:
      vars->ob_connection = number;
      return 1;
    case OB_PARTITION:
      vars->request_ob_partition(text_of(value));
      return 1;
    case OB_ROTATE:
      vars->ob_rotate = number != 0 ? 1 : 0;
      return 1;
    default:
      return 0;
  }
}

}  // namespace

void ModifyJobOrder::run() {
  ContextRef<QmModifyParms> record(new QmModifyParms(0), "ModifyJobOrder::run");
  stream->decode();
  Element* target = record.get();
  if (!Element::route_decode(*stream, target) || record->types.size() == 0 || record->step_list.size() == 0) {
    dprintfx(D_ALWAYS, 0, "ModifyJob (35): cannot receive the modification.\n");
    status = 0;
    return;
  }
  const int word = record->types[0];
  const string id = record->step_list[0];
  Element* value = record->values.size() > 0 ? record->values[0] : nullptr;
  schedd_received(kCode, "ModifyJob", peer_machine, "step %s, type word 0x%x", id.chars(), word);
  // The central manager checked the request; its change is applied to the stored step and no
  // answer is written.
  apply_to_step("ModifyJob", id, [&](Step* step) { return apply_modification(step, word, value); });
}

void MoveJobOrder::run() {
  ContextRef<QmMoveJobParms> record(new QmMoveJobParms(0), "MoveJobOrder::run");
  Element* target = record.get();
  if (!Element::route_decode(*stream, target)) {
    dprintfx(D_ALWAYS, 0, "MoveJob (143): cannot receive the move request.\n");
    status = 0;
    return;
  }
  schedd_received(kCode, "MoveJob", peer_machine, "job %s, cluster %s", record->job_name.chars(),
                  record->target_cluster.chars());
  answer(1);
  if (!status) return;
  // The hand-over waits on the other cluster: the central manager's next orders do not.
  const string job_id = record->job_name;
  const string cluster = record->target_cluster;
  schedd_relay::run_move([job_id, cluster] { move_or_give_back(job_id, cluster); });
}

namespace {

// The job handed to the cluster and, once a schedd there stored it, removed here; else given
// back to the central manager's queues with the reason logged.
void move_or_give_back(const string& job_id, const string& cluster) {
  // The job as it is now, encoded under the table lock; the exchange runs without it.
  ContextRef<Job> job("move_or_give_back");
  std::string frame;
  {
    ScheddJobTable::Guard hold(job_table(), "move_or_give_back");
    job.reset(find_job_by_id(job_id));
    if (job) frame = schedd_relay::move_frame(cluster, job.get());
  }
  string new_id;
  std::string why = "the job is not in this schedd's queue";
  if (job && schedd_relay::move_job(cluster, frame, job_id, new_id, why)) {
    // Stored there: only now does it leave this queue, as a removal the central manager hears of.
    {
      ScheddJobTable::Guard hold(job_table(), "move_or_give_back");
      if (find_job_by_id(job_id) == job.get()) {
        UiListCursor cursor = nullptr;
        for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
          terminate_step(step->id(), string("qmmovejob"), 0);
        }
      }
    }
    job_table().commit();
    dprintfx(D_ALWAYS, 0, "MoveJob: job %s moved to cluster %s as %s.\n", job_id.chars(), cluster.chars(),
             new_id.chars());
    return;
  }
  while (!why.empty() && why.back() == '.') why.pop_back();
  dprintfx(D_ALWAYS, 0, "MoveJob: job %s cannot be moved to cluster %s: %s; it is given back.\n", job_id.chars(),
           cluster.chars(), why.c_str());
  request_move_release(job_id);
}

}  // namespace

void RemoveDuplicateJobOrder::run() {
  string job_id;
  if (!stream->route(job_id)) {
    dprintfx(D_ALWAYS, 0, "RemoveDuplicateRemoteJob (148): cannot receive the job id.\n");
    status = 0;
    return;
  }
  schedd_received(kCode, "RemoveDuplicateRemoteJob", peer_machine, "job %s", job_id.chars());
  int removed = 0;
  {
    ScheddJobTable::Guard hold(job_table(), "RemoveDuplicateJobOrder::run");
    Job* job = find_job_by_id(job_id);
    // Only a job another cluster handed over can be the duplicate: a job of this cluster's own
    // is the central manager's, whatever it says.
    if (job != nullptr && job->isRemote()) {
      job_table().withdraw(job);
      removed = 1;
    }
  }
  if (removed && job_table().commit() != 0) removed = 0;
  if (removed) {
    dprintfx(D_ALWAYS, 0,
             "RemoveDuplicateRemoteJob: remote job %s is removed: the central manager holds another job of its "
             "id.\n",
             job_id.chars());
  } else {
    dprintfx(D_ALWAYS, 0, "RemoveDuplicateRemoteJob: job %s is no remote job of this schedd; nothing to remove.\n",
             job_id.chars());
  }
  answer(1);
}

void SendAllReservationsOrder::run() {
  schedd_received(kCode, "SendAllReservations", peer_machine, "empty");
  answer(1);
  schedd_reservations::send_all();
}
