// cmJob: the central manager's own kind of job.
//
// Every job the library decodes in the central manager is a cmJob (cm::allocJob is the decoders'
// job hook). It adds two step counters to the library's Job: known_steps, the steps that entered
// the daemon and have not yet left it, and active_steps, those not yet done being active. The job
// leaves jobpath when its last known step leaves.
//
// References: jobpath holds one reference on each job it holds; each step holds one on its job;
// the job's step list holds one on each step until the job's last known step has left.
// Lock: the counters change only under the job's lock.
//
// The step list is walked by threads that hold no queues_lock (a query writing the job, a scan of
// a named job): each such walk is a StepsWalk, and while one lasts the leaving of the last known
// step does not empty the list under it; the last walk to end lets the steps go instead. The walk
// count and the emptying share walk_mutex_, which is taken last and held only for the count and
// the unlinking (no other lock is taken, no reference released under it).
#ifndef QM_CM_CMJOB_H
#define QM_CM_CMJOB_H

#include <sys/time.h>

#include <mutex>
#include <vector>

#include "qm/Job.h"
#include "qm/Semaphore.h"
#include "qm/WordMutex.h"

class cmJob : public Job {
 public:
  cmJob();
  ~cmJob() override;

  // One more step of the job entered the daemon.
  void job_new();
  // One step stopped being active; answers active_steps after the decrement. Below 0 is fatal.
  int job_completed();
  // One step left the daemon; the last one takes the job out of jobpath.
  void job_terminated();

  // One walk of the job's step list by a thread without queues_lock, for the guard's lifetime:
  // the list keeps its members meanwhile. The walk holds a reference on the job. A null job, or a
  // job that is no cmJob (which the daemon never empties), is walked without a guard.
  class StepsWalk {
   public:
    explicit StepsWalk(Job* job);
    ~StepsWalk();
    StepsWalk(const StepsWalk&) = delete;
    StepsWalk& operator=(const StepsWalk&) = delete;

   private:
    cmJob* job_;
  };

  struct timeval inactive_time = {0, 0};
  int known_steps = 0;
  int active_steps = 0;
  int new_job = 0;

 private:
  // Gives back the step list's references once the job has no known step left; while a walk
  // lasts, the last walk to end does it.
  void release_steps();
  // Unlinks every member of the step list into going unless a walk lasts (then the release is
  // left to the last walk); the caller holds walk_mutex_.
  void unlink_steps_locked(std::vector<Step*>& going);
  // Gives back the list's references of the unlinked steps (outside walk_mutex_).
  static void let_go(std::vector<Step*>& going);
  // The job's lock with the traces of the operation named.
  class Hold;
  // Kept in one word until a thread has to wait for it (a queued job takes it at least once).
  CompactSemaphore job_lock_;
  // Held for a few instructions and seldom waited for: one word (a queue holds jobs by the ten
  // thousand).
  WordMutex walk_mutex_;
  int walks_ = 0;              // StepsWalks that last (walk_mutex_)
  bool release_due_ = false;   // the last known step has left during a walk (walk_mutex_)
};

// The order of jobpath: the job's id against the key text (a string), as strcmp's sign.
int job_id_compare(void* job, void* key);
// Two jobs by id.
int job_compare(void* a, void* b);

#endif
