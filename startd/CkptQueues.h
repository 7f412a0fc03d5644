// The checkpoint queues of the starter table: the periodic checkpoint interval of each step whose
// checkpoints are timed here (CkptIntervalQueue: its expiry orders a checkpoint from the starter,
// 94) and the hard and soft time limits of a running checkpoint (CkptHardLimitQueue,
// CkptSoftLimitQueue: their expiry tells the starter that the checkpoint took too long, 78).
//
// Members are the steps' jobs (the step is the job's first step), ordered by the step's key
// (ckptIntervalTime, ckptHardTime, ckptSoftTime; seconds since the epoch), then by the step ids
// as strings. The step's operations set the key before they enqueue; a queued job holds one job
// reference, taken by the step's enqueue and given back by its dequeue (StepCheckpoint.cpp).
// process runs on the queue's thread (qm/TimeDelayQueue.h) and answers 0.
//
// Locks: the interval's process holds the step's write lock for its whole work; the limit queues'
// process takes it around the limit report (redline_cpu expects its caller to hold it).
#ifndef QM_STARTD_CKPTQUEUES_H
#define QM_STARTD_CKPTQUEUES_H

#include "qm/TimeDelayQueue.h"

class Context;
class StartdStep;

// The first step of the job (a queue member), or null.
StartdStep* ckpt_step_of(void* job);

int ckptIntervalCompare(void* first, void* second);
int ckptHardDateCompare(void* first, void* second);
int ckptSoftDateCompare(void* first, void* second);

class CkptIntervalQueue : public TimeDelayQueue {
 public:
  CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare) {}
  ~CkptIntervalQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* job) override;
  // Orders a checkpoint from the step's starter, unless one runs already or the gang scheduler's
  // check refuses; the step is off the queue afterwards in every case.
  int process(Context* job) override;
};

class CkptHardLimitQueue : public TimeDelayQueue {
 public:
  CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare) {}
  ~CkptHardLimitQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* job) override;
  // Reports the hard checkpoint time limit (78 of type 4, "CHECKPOINT TIME").
  int process(Context* job) override;
};

class CkptSoftLimitQueue : public TimeDelayQueue {
 public:
  CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare) {}
  ~CkptSoftLimitQueue() override;
  void set_timestamp(Context*) override {}
  int get_timestamp(Context* job) override;
  // Reports the soft checkpoint time limit (78 of type 5).
  int process(Context* job) override;
};

#endif
