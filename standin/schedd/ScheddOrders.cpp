// The schedd's orders to the start daemons and the rules by which a machine's word moves a step
// (ScheddOrders.h).
#include "ScheddOrders.h"

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <vector>

#include "Schedd.h"
#include "ScheddFairShare.h"
#include "ScheddJobs.h"
#include "ScheddReports.h"
#include "ScheddUserCommands.h"
#include "qm/Element.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/TransAction.h"
#include "qm/TransActionHeader.h"

namespace {

// Passes every element but the steps other than the one wanted (data).
int only_this_step(void* data, Element* element) {
  if (element == nullptr || element->type() != QM_TYPE_CONTEXT) return 1;
  Context* object = static_cast<Context*>(element);
  return object->sub_type() != QM_TYPE_STEP || object == data;
}

// The base of the orders to one machine's start daemon about one dispatch of a step: the ids are
// copied when the order is made, so the order never touches the step without the table's lock.
// An order writes its record, then (unless it is one without answer) reads the answer in the next
// record and acts on it.
class StartdOrder : public OutboundTransAction {
 public:
  StartdOrder(int code, const char* name, Step* step, Machine* machine)
      : OutboundTransAction(code, SOCKET_STREAM),
        name_(name),
        id_(step->id()),
        dispatch_(step->dispatch_time),
        machine_(machine->name()) {
    setRouteType(SENDER_STARTD);
  }

  void do_command() override {
    if (!route_request()) {
      status = 0;
      return;
    }
    if (!answered()) return;
    int answer = -1;
    stream->decode();
    if (!stream->skiprecord() || !stream->route(answer)) {
      dprintfx(D_ALWAYS, 0, "%s for step %s: no answer from %s.\n", name_, id_.chars(), machine_.chars());
      status = 0;
      return;
    }
    dprintfx(D_FULLDEBUG, 0, "%s: step %s answered %d by %s.\n", name_, id_.chars(), answer, machine_.chars());
    take_answer(answer);
  }

  // A failed attempt is made again until kOrderAttempts were made; then the order counts as
  // refused by the machine.
  int reInit(int rc) override {
    if (++failures_ < kOrderAttempts) {
      dprintfx(D_FULLDEBUG, 0, "%s for step %s to %s failed (%d); attempt %d of %d follows.\n", name_, id_.chars(),
               machine_.chars(), rc, failures_ + 1, kOrderAttempts);
      return 1;
    }
    dprintfx(D_ALWAYS, 0, "%s for step %s could not be delivered to %s in %d attempts; it counts as refused.\n", name_,
             id_.chars(), machine_.chars(), kOrderAttempts);
    undelivered();
    return 0;
  }

 protected:
  // The order's record: the step id by default.
  virtual int route_request() { return stream->route(id_) && stream->endofrecord(1); }
  // Whether the start daemon answers the order.
  virtual bool answered() { return true; }
  virtual void take_answer(int answer) { (void)answer; }
  // What the machine's silence means for the step.
  virtual void undelivered() {}

  // Runs the rule on the step, holding the table lock, while the step still has this dispatch on
  // the machine; the job is saved afterwards.
  void on_dispatch(const std::function<void(Step*, Machine*)>& rule) {
    Schedd* daemon = Schedd::theSchedd();
    if (daemon == nullptr) return;
    ScheddJobTable::Guard guard(daemon->jobs(), name_);
    Job* job = nullptr;
    Step* step = daemon->jobs().find_step(id_, &job);
    if (step == nullptr || step->dispatch_time != dispatch_) return;
    Machine* machine = step_machine_named(step, machine_);
    if (machine == nullptr) return;
    rule(step, machine);
    daemon->jobs().save(job);
  }
  // The machine's answer or silence counts as a status of that code from it.
  void count_as(int code) {
    on_dispatch([code](Step* step, Machine* machine) { apply_machine_status(step, machine, code, Status::PENDING); });
  }

  const char* name_;
  string id_;
  int dispatch_;
  string machine_;

 private:
  int failures_ = 0;
};

// 3: the job holding the step; answer 1 accepted, 2 ignored, 0 or -1 refused, which is the
// machine's rejection of the step (as is its silence).
class JobStartOrder : public StartdOrder {
 public:
  static constexpr unsigned int kRouteFlag = 0x24000003u;

  JobStartOrder(Step* step, Machine* machine, Job* copy) : StartdOrder(3, "JOB_START", step, machine), job_(copy) {}
  ~JobStartOrder() override { job_->rel_ref("JobStartOrder"); }

 protected:
  int route_request() override {
    unsigned int previous = stream->routeFlag();
    stream->setRouteFlag(kRouteFlag);
    Element* const element = job_;
    int sent = stream->route(element) && stream->endofrecord(1);
    stream->setRouteFlag(previous);
    return sent;
  }
  void take_answer(int answer) override {
    if (answer == 1 || answer == 2) return;
    dprintfx(D_ALWAYS, 0, "JOB_START: step %s was refused by %s (answer %d).\n", id_.chars(), machine_.chars(), answer);
    undelivered();
  }
  void undelivered() override { count_as(Status::REJECTED); }

 private:
  Job* job_;
};

// 53: the id; an answer 0 (no status file there), or silence, means the machine holds nothing of
// the step: it has ended there as removed.
class KillOrder : public StartdOrder {
 public:
  KillOrder(Step* step, Machine* machine) : StartdOrder(53, "KILL_JOB", step, machine) {}

 protected:
  void take_answer(int answer) override {
    if (answer == 0) undelivered();
  }
  void undelivered() override {
    on_dispatch([](Step* step, Machine* machine) { machine_ended(step, machine, Status::REMOVED); });
  }
};

// 55: the id and the dispatch time; 1 active, 2 finished (its final status comes again), 0 not
// there, which counts as vacated (as does silence).
class VerifyOrder : public StartdOrder {
 public:
  VerifyOrder(Step* step, Machine* machine) : StartdOrder(55, "VERIFY_JOB", step, machine) {}

 protected:
  int route_request() override { return stream->route(id_) && stream->route(dispatch_) && stream->endofrecord(1); }
  void take_answer(int answer) override {
    if (answer != 1 && answer != 2) undelivered();
  }
  void undelivered() override { count_as(Status::VACATED); }
};

// 56: the id; the start daemon answers 1 before it vacates. Undelivered, it counts as vacated.
class VacateOrder : public StartdOrder {
 public:
  VacateOrder(Step* step, Machine* machine) : StartdOrder(56, "VACATE_JOB", step, machine) {}

 protected:
  void undelivered() override { count_as(Status::VACATED); }
};

// 95 and 96: the id, no answer.
class ForwardedOrder : public StartdOrder {
 public:
  ForwardedOrder(int code, const char* name, Step* step, Machine* machine) : StartdOrder(code, name, step, machine) {}

 protected:
  bool answered() override { return false; }
};

// 35: the id, the seconds and the two flags, no answer.
class ExtendWallClockOrder : public ForwardedOrder {
 public:
  ExtendWallClockOrder(Step* step, Machine* machine, long long seconds, int hard, int soft)
      : ForwardedOrder(35, "ExtendWallClockLimits", step, machine), seconds_(seconds), hard_(hard), soft_(soft) {}

 protected:
  int route_request() override {
    return stream->route(id_) && stream->route(seconds_) && stream->route(hard_) && stream->route(soft_) &&
           stream->endofrecord(1);
  }

 private:
  long long seconds_;
  int hard_;
  int soft_;
};

// The order goes on the start daemon queue of the machine.
void queue_order(StartdOrder* order, Machine* machine) {
  if (machine->queueStreamStartd(order) == 0) {
    dprintfx(D_ALWAYS, 0, "No start daemon queue for %s.\n", machine->name().chars());
  }
}

// Every machine of the step that has not ended it.
void for_each_active_machine(Step* step, const std::function<void(Machine*)>& function) {
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (!has_ended_on(step, machine)) function(machine);
  }
}

}  // namespace

// --- Orders ---------------------------------------------------------------------------------------

Job* job_for_start_daemon(Step* step) {
  Job* job = step != nullptr ? step->job() : nullptr;
  if (job == nullptr) return nullptr;
  datum bytes = {nullptr, 0};
  int ok = 0;
  {
    QmStream writer(&bytes, NetStream::ENCODE);
    writer.setRouteFlag(JobStartOrder::kRouteFlag);
    writer.setElementFilter(only_this_step, step);
    Element* const element = job;
    ok = writer.route(element);
  }
  Element* copy = nullptr;
  if (ok) {
    QmStream reader(&bytes, NetStream::DECODE);
    reader.setRouteFlag(JobStartOrder::kRouteFlag);
    ok = Element::route_decode(reader, copy);
  }
  free(bytes.dptr);
  bool job_made = ok && copy != nullptr && copy->type() == QM_TYPE_CONTEXT &&
                  static_cast<Context*>(copy)->sub_type() == QM_TYPE_JOB;
  if (!job_made) {
    if (copy != nullptr) copy->deallocate();
    dprintfx(D_ALWAYS, 0, "Unable to copy job %s for step %s.\n", job->id().chars(), step->id().chars());
    return nullptr;
  }
  Job* made = static_cast<Job*>(copy);
  made->get_ref("job_for_start_daemon");
  UiListCursor steps = nullptr;
  for (Step* member = made->steps()->first(steps); member != nullptr; member = made->steps()->next(steps)) {
    UiListCursor machines = nullptr;
    for (Machine* machine = member->getFirstMachine(machines); machine != nullptr;
         machine = member->getNextMachine(machines)) {
      if (Status* status = member->machineStatus(machine)) status->code = Status::PENDING;
    }
  }
  return made;
}

int order_start(Step* step) {
  int queued = 0;
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    Job* copy = job_for_start_daemon(step);
    if (copy == nullptr) return queued;
    dprintfx(D_FULLDEBUG, 0, "JOB_START: step %s (dispatched at %d) to %s.\n", step->id().chars(), step->dispatch_time,
             machine->name().chars());
    queue_order(new JobStartOrder(step, machine, copy), machine);
    ++queued;
  }
  return queued;
}

void order_kill(Step* step, Machine* machine) { queue_order(new KillOrder(step, machine), machine); }

void order_verify(Step* step, Machine* machine) { queue_order(new VerifyOrder(step, machine), machine); }

void order_vacate(Step* step, Machine* machine) { queue_order(new VacateOrder(step, machine), machine); }

void forward_preempt(Step* step, const string& preempting_id) {
  dprintfx(D_FULLDEBUG, 0, "JOB_PREEMPT: step %s (for %s) to its machines.\n", step->id().chars(),
           preempting_id.chars());
  for_each_active_machine(step, [step](Machine* machine) {
    queue_order(new ForwardedOrder(95, "JOB_PREEMPT", step, machine), machine);
  });
}

void forward_resume(Step* step) {
  for_each_active_machine(step, [step](Machine* machine) {
    queue_order(new ForwardedOrder(96, "JOB_RESUME", step, machine), machine);
  });
}

void forward_wall_clock_extension(Step* step, long long seconds, int hard, int soft) {
  for_each_active_machine(step, [&](Machine* machine) {
    queue_order(new ExtendWallClockOrder(step, machine, seconds, hard, soft), machine);
  });
}

void recover_steps() {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr) return;
  ScheddJobTable::Guard guard(daemon->jobs(), "recover_steps");
  int verified = 0;
  daemon->jobs().for_each([&verified](Job* job) {
    UiListCursor cursor = nullptr;
    for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
      if (step->state != Step::STARTING && step->state != Step::RUNNING && step->state != Step::PREEMPTED) continue;
      for_each_active_machine(step, [step, &verified](Machine* machine) {
        order_verify(step, machine);
        ++verified;
      });
    }
  });
  dprintfx(D_ALWAYS, 0, "Recovery: %d verify orders to start daemons.\n", verified);
}

// --- The rules of a machine's word ---------------------------------------------------------------

Machine* step_machine_named(Step* step, const string& name) {
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (Machine::nameCompare(machine->name(), name) == 0) return machine;
  }
  return nullptr;
}

int has_ended_on(Step* step, Machine* machine) {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon != nullptr) {
    StepNotes& notes = daemon->jobs().step_notes(step);
    if (notes.machine_ended.count(machine->name().chars()) != 0) return 1;
  }
  // The stored status outlives the notes across a restart.
  Status* status = step->machineStatus(machine);
  return status != nullptr && (status->code == Status::COMPLETED || status->code == Status::REMOVED);
}

int machine_ended(Step* step, Machine* machine, int status_code) {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr || ScheddJobTable::isFinalState(step->state)) return 0;
  if (step->machineStatus(machine) == nullptr) return 0;
  StepNotes& notes = daemon->jobs().step_notes(step);
  notes.machine_ended.emplace(machine->name().chars(), status_code);
  int removed = notes.removal_asked;
  UiListCursor cursor = nullptr;
  for (Machine* member = step->getFirstMachine(cursor); member != nullptr; member = step->getNextMachine(cursor)) {
    if (!has_ended_on(step, member)) return 0;
    auto noted = notes.machine_ended.find(member->name().chars());
    int code = noted != notes.machine_ended.end() ? noted->second : step->machineStatus(member)->code;
    if (code == Status::REMOVED) removed = 1;
  }
  step->completion_time = static_cast<int>(time(nullptr));
  if (removed) {
    step->state = Step::REMOVED;
    dprintfx(D_ALWAYS, 0, "Step %s is removed.\n", step->id().chars());
    charge_fair_share(step);
    report_removed(step);
    return 1;
  }
  Machine* first = step->getFirstMachine(cursor);
  step->completion_code = first != nullptr ? step->machineStatus(first)->exit_status : 0;
  step->state = Step::COMPLETED;
  dprintfx(D_ALWAYS, 0, "Step %s is completed (exit status word %d).\n", step->id().chars(), step->completion_code);
  charge_fair_share(step);
  report_completed(step, step->completion_code);
  return 1;
}

namespace {

// The step leaves its machines (the reporter's word took it off them): the others get 53.
void return_to_idle(Step* step, Machine* reporter) {
  Schedd* daemon = Schedd::theSchedd();
  std::vector<Machine*> machines;
  UiListCursor cursor = nullptr;
  for (Machine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    machines.push_back(machine);
  }
  for (Machine* machine : machines) {
    if (machine != reporter && !has_ended_on(step, machine)) order_kill(step, machine);
  }
  drop_machines(step);
  step->state = Step::IDLE;
  step->dispatch_time = 0;
  step->job_key = -1;
  if (daemon != nullptr) {
    StepNotes& notes = daemon->jobs().step_notes(step);
    notes.started_reported = 0;
    notes.preempted = 0;
    notes.vacate_asked = 0;
    notes.machine_ended.clear();
  }
  dprintfx(D_ALWAYS, 0, "Step %s is Idle again without machines.\n", step->id().chars());
}

}  // namespace

void apply_machine_status(Step* step, Machine* machine, int code, int previous_code) {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon == nullptr || ScheddJobTable::isFinalState(step->state)) return;
  StepNotes& notes = daemon->jobs().step_notes(step);
  switch (code) {
    case Status::STARTED:
    case Status::RUNNING:
      if (code == Status::RUNNING && (previous_code == Status::PREEMPTED || step->state == Step::PREEMPTED)) {
        step->state = Step::RUNNING;
        notes.preempted = 0;
        report_resumed(step);
        return;
      }
      if (step->state != Step::RUNNING && !notes.started_reported) {
        notes.started_reported = 1;
        report_started(step);
      }
      step->state = Step::RUNNING;
      return;
    case Status::PREEMPTED:
      if (step->state == Step::PREEMPTED) return;
      step->state = Step::PREEMPTED;
      notes.preempted = 1;
      report_preempted(step);
      return;
    case Status::REJECTED:
    case Status::VACATED:
      // A step whose removal was asked is not put back: it ends on that machine instead.
      if (notes.removal_asked) {
        machine_ended(step, machine, code);
        return;
      }
      if (code == Status::REJECTED) {
        report_rejected(step, machine->name());
      } else {
        report_vacated(step);
      }
      return_to_idle(step, machine);
      return;
    case Status::COMPLETED:
    case Status::REMOVED:
      machine_ended(step, machine, code);
      return;
    default:
      return;
  }
}
