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
#ifndef QM_CM_CMJOB_H
#define QM_CM_CMJOB_H

#include <sys/time.h>

#include "qm/Job.h"
#include "qm/Semaphore.h"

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

  struct timeval inactive_time = {0, 0};
  int known_steps = 0;
  int active_steps = 0;
  int new_job = 0;

 private:
  // Gives back the step list's references once the job has no known step left.
  void release_steps();
  // The job's lock with the traces of the operation named.
  class Hold;
  // Kept in one word until a thread has to wait for it (a queued job takes it at least once).
  CompactSemaphore job_lock_;
};

// The order of jobpath: the job's id against the key text (a string), as strcmp's sign.
int job_id_compare(void* job, void* key);
// Two jobs by id.
int job_compare(void* a, void* b);

#endif
