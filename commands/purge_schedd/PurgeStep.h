// The purge tool's model of a failed schedd's jobs: PurgeJob (one indexed job), PurgeStep (a step
// with, for each of its machines, the machine's purge state in its Status) and PurgeMachine (a
// machine with the steps whose purge it was asked for).
//
// Purge state of one machine of a step, in its Status: the state word (0 not on the machine's
// purge queue, 1 a purge request is out and the step is on the queue, 11 or 13 done with the
// step) and the purge-unconfirmed mark (Status::spare: 1 from the purge request until the machine
// confirms the removal).
//
// References: each step's job link holds one on its PurgeJob; a machine's purge queue holds one
// on each queued step. A PurgeJob owns its Job (one reference, released with it).
//
// Locks: a step's write lock guards its state, its marks and its machines' Statuses; each
// machine's own lock (queue_lock_) guards its purge queue; each PurgeJob's reference lock its
// count. Nothing takes a step's lock while it holds one of the others.
#ifndef QM_PURGE_SCHEDD_PURGESTEP_H
#define QM_PURGE_SCHEDD_PURGESTEP_H

#include <atomic>
#include <mutex>

#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class PurgeJob {
 public:
  // Takes a reference on the job, which the PurgeJob then owns.
  explicit PurgeJob(Job* job);
  virtual ~PurgeJob();
  PurgeJob(const PurgeJob&) = delete;
  PurgeJob& operator=(const PurgeJob&) = delete;

  // Raise (lower) the count under the reference lock; the new count. A count below 0 ends the
  // process; at 0 the PurgeJob is deleted.
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();

  Job* job;
  int step_count;        // the steps in the job's list when the PurgeJob was made
  std::atomic<int> removed_count{0};  // its steps that reached Removed, each counted once

 private:
  Semaphore reference_lock_{1, 0};
  int reference_count_ = 0;
};

class PurgeMachine;

class PurgeStep : public Step {
 public:
  // The step allocation hook of the purge tool.
  static Step* createPurgeStep();

  PurgeStep();
  ~PurgeStep() override;

  // For one machine of the step, with the step's write lock held. enqueueStep: state 1 sets the
  // machine's Status and puts the step on the machine's purge queue, 13 only sets it, any other
  // state changes nothing; answers the Status's state (-1 for a machine the step does not have).
  // dequeueStep takes it off the queue and sets the state 0; requeueStep does both.
  int enqueueStep(QmMachine* machine, int state);
  void dequeueStep(QmMachine* machine);
  int requeueStep(QmMachine* machine, int state);

  // The job link (one reference on the PurgeJob), null until the step is indexed. Set once under
  // the tree lock; dropLink releases it (the job is leaving the indexes).
  PurgeJob* jobLink() const { return job_link_; }
  void setJobLink(PurgeJob* link) { job_link_ = link; }
  void dropLink();

  // The step's id, kept from its indexing on: the id of a step whose job is gone is no longer
  // built from the job. Before the step is indexed it is id().
  const string& purgeId();
  void keepId();

  int reconstructed = 0;   // 1 for a step rebuilt from the machines' run classes
  // Guarded by the step's write lock:
  int removal_started = 0;  // removeStep acts once per step
  int counted_removed = 0;  // the step counts toward its job's removed count once
  int reported = 0;         // its status report to the central manager went out

 private:
  PurgeJob* job_link_ = nullptr;
  std::atomic<int> id_kept_{0};
  string kept_id_;
};

class PurgeMachine : public QmMachine {
 public:
  PurgeMachine();
  // Empties the purge queue without releasing its references.
  ~PurgeMachine() override;

  // Adds a reference and appends the step to the purge queue; takes the step off it (releasing
  // the queue's reference after the machine's lock is given back) when it is there.
  virtual void enqueueStep(PurgeStep* step);
  virtual void dequeueStep(PurgeStep* step);
  // How often the step is on the purge queue (0 or 1).
  int queued(PurgeStep* step);

  // Appends to ids, for each run class of the machine's current run policy and each step id of
  // the class's steps on the machine, in order, the rest of every id that names the target
  // schedd: the target's full name, ".", the job number and ".", the step number (both decimal
  // integers); the rest is "<job number>.<step number>". Other ids are skipped.
  void getTargetStepIds(const string& target, SimpleVector<string>& ids);
  // Whether the id is "<target>.<integer>.<integer>"; rest is then the text after "<target>.".
  static bool namesTarget(const string& id, const string& target, string& rest);

 private:
  std::mutex queue_lock_;  // guards purge_queue_
  UiList<PurgeStep> purge_queue_;
};

#endif
