// The central manager's job: its step counters and its orderings.
#include "cmJob.h"

#include <string.h>

#include "cm.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"

class cmJob::Hold {
 public:
  Hold(cmJob& job, const char* operation) : job_(job), operation_(operation) {
    dprintfx(D_LOCKING, 0, " LOCK: Requested lock for cmJob for job %s in %s\n", job_.id().chars(), operation_);
    job_.job_lock_.p();
    dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for cmJob for job %s in %s\n", job_.id().chars(), operation_);
  }
  ~Hold() {
    job_.job_lock_.v();
    dprintfx(D_LOCKING, 0, " LOCK: Released lock for cmJob for job %s in %s\n\n", job_.id().chars(), operation_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  cmJob& job_;
  const char* operation_;
};

cmJob::cmJob() {}

cmJob::~cmJob() {}

// An inconsistency of a job's counters or queues ends the daemon, naming this source.
#define CMJOB_FATAL(...) \
  (_qmexcept_File = "cm/cmJob", _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

void cmJob::job_new() {
  // A new step makes the job active again (outside the job's lock: the queue takes its own).
  if (cm::thecm != nullptr) cm::thecm->inactivequeue.dequeue(this);
  Hold hold(*this, "cmJob::job_new");
  known_steps += 1;
  active_steps += 1;
  int min_instance = 0;
  int tasks = 0;
  UiListCursor cursor = nullptr;
  Step* first = steps()->first(cursor);
  if (first != nullptr) {
    UiListCursor node_cursor = nullptr;
    Node* node = first->nodes().next(node_cursor);
    if (node != nullptr) {
      min_instance = node->min_instances;
      tasks = node->initiatorCount(0);
    }
  }
  dprintfx(D_FULLDEBUG, 0, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", id().chars(), active_steps,
           min_instance, tasks);
}

int cmJob::job_completed() {
  Hold hold(*this, "cmJob::job_completed");
  active_steps -= 1;
  dprintfx(D_FULLDEBUG, 0, "Job %s has %d active steps\n", id().chars(), active_steps);
  if (active_steps < 0) CMJOB_FATAL("Invalid active job count of %d for Job %s.", active_steps, id().chars());
  if (active_steps == 0 && cm::thecm != nullptr) {
    if (!cm::thecm->inactivequeue.enqueue(this)) CMJOB_FATAL("Job %s already in inactive queue.", id().chars());
    dprintfx(D_FULLDEBUG, 0, "Job %s enqueued inactive\n", id().chars());
  }
  return active_steps;
}

void cmJob::job_terminated() {
  {
    Hold hold(*this, "cmJob::job_terminated");
    known_steps -= 1;
    if (known_steps != 0) return;
    if (cm::thecm != nullptr) cm::thecm->inactivequeue.dequeue(this);
    // The tree's release must not be the job's last reference while its lock is held here: the
    // caller's step holds one on its job.
    string key = id();
    if (cm::thecm == nullptr || !cm::thecm->jobpath.dequeue(&key)) {
      dprintfx(D_ALWAYS, 0, "Job %s, at location %x, not in jobpath queue.", key.chars(),
               static_cast<unsigned>(reinterpret_cast<unsigned long>(this)));
    }
    dprintfx(D_FULLDEBUG, 0, "Job %s terminated\n", key.chars());
  }
  release_steps();
}

// The job's step list holds a reference on every step and every step one on its job (cm_job):
// once the last step has left, the list lets its steps go, so that each terminated step, and
// with the last of them the job, is freed. The steps keep their job pointer: their cm_job
// reference keeps the job alive as long as any of them lives. A walk of the list by a thread
// without queues_lock (StepsWalk) would read freed list links if the list were emptied under
// it: then the last walk to end empties it.
void cmJob::release_steps() {
  std::vector<Step*> going;
  {
    std::lock_guard<WordMutex> hold(walk_mutex_);
    unlink_steps_locked(going);
  }
  let_go(going);
}

void cmJob::unlink_steps_locked(std::vector<Step*>& going) {
  if (walks_ > 0) {
    release_due_ = true;
    return;
  }
  release_due_ = false;
  StepList* list = steps();
  if (list == nullptr) return;
  while (list->count() > 0) {
    Step* step = list->getList().delete_first();
    if (step != nullptr) going.push_back(step);
  }
}

void cmJob::let_go(std::vector<Step*>& going) {
  for (Step* step : going) step->rel_ref("void cmJob::release_steps()");
  going.clear();
}

cmJob::StepsWalk::StepsWalk(Job* job) : job_(dynamic_cast<cmJob*>(job)) {
  if (job_ == nullptr) return;
  job_->get_ref("cmJob::StepsWalk");
  std::lock_guard<WordMutex> hold(job_->walk_mutex_);
  job_->walks_ += 1;
}

cmJob::StepsWalk::~StepsWalk() {
  if (job_ == nullptr) return;
  std::vector<Step*> going;
  {
    std::lock_guard<WordMutex> hold(job_->walk_mutex_);
    job_->walks_ -= 1;
    if (job_->walks_ == 0 && job_->release_due_) job_->unlink_steps_locked(going);
  }
  // The steps may go with their last reference here, and with them their references on the job:
  // the walk's own reference keeps the job until the end.
  let_go(going);
  job_->rel_ref("cmJob::StepsWalk");
}

namespace {

int sign_of(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

}  // namespace

int job_id_compare(void* job, void* key) {
  cmJob* j = static_cast<cmJob*>(job);
  const string* k = static_cast<const string*>(key);
  return sign_of(strcmp(j->id().chars(), k->chars()));
}

int job_compare(void* a, void* b) {
  return sign_of(strcmp(static_cast<cmJob*>(a)->id().chars(), static_cast<cmJob*>(b)->id().chars()));
}
