// PurgeJob, PurgeStep and PurgeMachine: the records of one purge.
#include "PurgeStep.h"

#include <cctype>
#include <cstring>

#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/TransAction.h"

namespace {

const char kPurgeLabel[] = "PurgeStep";

// The machine's association in the step's list, found by the machine object.
Status* status_of(Step* step, QmMachine* machine) { return machine == nullptr ? nullptr : step->machineStatus(machine); }

// A decimal integer field: one or more digits.
bool integer_field(const char* begin, const char* end) {
  // An empty field fails here, so an id with two points in a row, such as "nodeA..3", is refused.
  if (begin == end) return false;
  for (const char* c = begin; c < end; ++c) {
    // The cast matters: isdigit is undefined for a negative char other than EOF, which a byte
    // above 127 may be.
    if (!isdigit(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}

}  // namespace

// --- PurgeJob -------------------------------------------------------------------------------------

PurgeJob::PurgeJob(Job* held) : job(held), step_count(held != nullptr ? held->stepCount() : 0) {
  if (job != nullptr) job->get_ref("PurgeJob");
}

PurgeJob::~PurgeJob() {
  // A PurgeJob made with a null job took no reference, so it has none to give back.
  if (job == nullptr) return;
  // An API job's submitter listened on its port for the job's events; that queue goes too.
  if (job->api_flag == 1) {
    Machine* submitter = Machine::find_machine(const_cast<char*>(job->submit_host.chars()));
    if (submitter != nullptr) {
      submitter->deleteQueue("API", job->api_port, SOCKET_STREAM);
      submitter->rel_ref("PurgeJob");
    }
  }
  // This comes last because the submit host and API port above are read from the job, which this
  // release may end.
  job->rel_ref("PurgeJob");
}

int PurgeJob::get_ref(const char*) {
  reference_lock_.p();
  int count = ++reference_count_;
  reference_lock_.v();
  return count;
}

// The new count is copied under the lock, and the deletion waits until the lock is given back
// because the lock is a member of the object. After a return of 0 the caller must not touch the
// PurgeJob.
int PurgeJob::rel_ref(const char*) {
  reference_lock_.p();
  int count = --reference_count_;
  reference_lock_.v();
  if (count < 0) QM_EXCEPT("PurgeJob %s: reference count below zero", job != nullptr ? job->id().chars() : "");
  if (count == 0) delete this;
  return count;
}

int PurgeJob::display_ref() { return reference_count_; }

// --- PurgeStep ------------------------------------------------------------------------------------

Step* PurgeStep::createPurgeStep() { return new PurgeStep; }

PurgeStep::PurgeStep() = default;

PurgeStep::~PurgeStep() { dropLink(); }

void PurgeStep::dropLink() {
  PurgeJob* link = job_link_;
  // Clearing the link before the release makes a second call harmless: the destructor calls this
  // again after an explicit dropLink.
  job_link_ = nullptr;
  if (link != nullptr) link->rel_ref(kPurgeLabel);
}

void PurgeStep::keepId() {
  if (id_kept_.load(std::memory_order_acquire)) return;
  kept_id_ = id();
  // The flag is stored with release order after the string is written, so a thread that reads 1 in
  // purgeId sees the complete id.
  id_kept_.store(1, std::memory_order_release);
}

const string& PurgeStep::purgeId() { return id_kept_.load(std::memory_order_acquire) ? kept_id_ : id(); }

int PurgeStep::enqueueStep(QmMachine* machine, int state) {
  Status* status = status_of(this, machine);
  if (status == nullptr) return -1;
  if (state == 1) {
    status->state(static_cast<Status::state_code>(1));
    auto* purge_machine = dynamic_cast<PurgeMachine*>(machine);
    if (purge_machine != nullptr) purge_machine->enqueueStep(this);
  } else if (state == 13) {
    status->state(static_cast<Status::state_code>(13));
  }
  return status->code;
}

void PurgeStep::dequeueStep(QmMachine* machine) {
  auto* purge_machine = dynamic_cast<PurgeMachine*>(machine);
  // This can release the queue's reference while the step is still used below, so the caller needs
  // a reference of its own.
  if (purge_machine != nullptr) purge_machine->dequeueStep(this);
  Status* status = status_of(this, machine);
  if (status != nullptr) status->state(static_cast<Status::state_code>(0));
}

int PurgeStep::requeueStep(QmMachine* machine, int state) {
  // Dequeuing first keeps a step that is already queued from being on the queue twice. Going from
  // state 1 to 13, the step leaves the queue, passes through 0 and ends at 13.
  dequeueStep(machine);
  return enqueueStep(machine, state);
}

// --- PurgeMachine ---------------------------------------------------------------------------------

PurgeMachine::PurgeMachine() = default;

PurgeMachine::~PurgeMachine() {
  std::lock_guard<std::mutex> guard(queue_lock_);
  while (purge_queue_.delete_first() != nullptr) {
  }
}

void PurgeMachine::enqueueStep(PurgeStep* step) {
  // The reference is taken before the step becomes visible on the queue, so a concurrent
  // dequeueStep cannot release one not yet taken.
  step->get_ref(kPurgeLabel);
  std::lock_guard<std::mutex> guard(queue_lock_);
  purge_queue_.insert_last(step);
}

void PurgeMachine::dequeueStep(PurgeStep* step) {
  PurgeStep* taken = nullptr;
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    UiListCursor cursor = nullptr;
    taken = purge_queue_.delete_elem(step, cursor);
  }
  // Only a step that was really found gives up a reference. The release may destroy the step and,
  // through its job link, the PurgeJob, whose destructor works on another machine's queues;
  // queue_lock_ is therefore not held here.
  if (taken != nullptr) taken->rel_ref(kPurgeLabel);
}

int PurgeMachine::queued(PurgeStep* step) {
  std::lock_guard<std::mutex> guard(queue_lock_);
  int count = 0;
  UiListCursor cursor = nullptr;
  while (PurgeStep* member = purge_queue_.next(cursor)) count += member == step;
  return count;
}

bool PurgeMachine::namesTarget(const string& id, const string& target, string& rest) {
  int length = target.length();
  // With target "nodeA" (length 5), "nodeA.12.3" passes: the character at 5 is a point, the fields
  // are "12" and "3", and rest becomes "12.3". "nodeA." is too short.
  if (length == 0 || id.length() <= length + 1) return false;
  const char* text = id.chars();
  if (strncmp(text, target.chars(), length) != 0 || text[length] != '.') return false;
  const char* job = text + length + 1;
  const char* point = strchr(job, '.');
  if (point == nullptr || !integer_field(job, point)) return false;
  // The second field runs to the end of the id, so "nodeA.12.3.4" fails on the point in "3.4". On
  // every refusal rest stays unchanged.
  if (!integer_field(point + 1, text + id.length())) return false;
  rest = job;
  return true;
}

void PurgeMachine::getTargetStepIds(const string& target, SimpleVector<string>& ids) {
  QmRunpolicy* policy = currentRunpolicy();
  if (policy == nullptr) return;
  UiListCursor cursor = nullptr;
  while (QmRunclass* runclass = policy->runclass_list().next(cursor)) {
    Vector<string>& steps = runclass->step_ids();
    for (int i = 0; i < steps.size(); ++i) {
      string rest;
      // Nothing filters duplicates: an id listed under two run classes is appended twice.
      if (namesTarget(steps[i], target, rest)) ids.insert(rest);
    }
  }
}
