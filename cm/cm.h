// cm: the central manager daemon object, one per process, reached through cm::thecm.
//
// The object owns every cluster-wide structure of the central manager: the indexes ("paths") of
// steps, jobs and classes, the negotiation event, the listeners, the job-key table and the
// fair-share table. The paths hold a reference on each reference-counted object they index
// (BTreeManager); class records are held without references and live as long as the daemon.
//
// Lock order of the daemon (a function that needs an earlier lock while holding a later one
// releases the later one, takes the earlier, takes the later again and tests its condition again):
//   1. the configuration lock (SemaphoreConfig);
//   2. serverpath;
//   3. queues_lock ("Update Queues");
//   4. Machine::MachineSync (read);
//   5. one machine_lock at a time (Gdisjsetpath comes before any machine_lock);
//   6. the class tree's lock, or a tree's own lock;
//   7. a step's lock.
// On the job intake path: queues_lock, then global_steppath, then jobpath, then a job's lock; a
// step's lock is taken only after global_steppath has been released. job_key_lock is innermost.
//
// Guards: job_key_lock guards duplicate_keys, job_keys and last_job_key; machine_number_lock guards
// machine_count; queues_lock serialises queue changes against scheduling passes; each path is its
// own lock. The numeric settings are written only while the configuration is held for writing.
#ifndef QM_CM_CM_H
#define QM_CM_CM_H

#include <stdio.h>

#include <atomic>

#include "cm/ClassRec.h"
#include "cm/GroupRec.h"
#include "cm/UserRec.h"
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "qm/BitArray.h"
#include "qm/Event.h"
#include "qm/FileDesc.h"
#include "qm/ListenInfo.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class cmFairShareHashtable;
class cmMachine;
class cmObMachine;
class cmObManager;
class cmObPartitionManager;
class Job;
class Scheduler;
class Step;

// Texts the schedulers build their reasons in: two empty strings.
class SchedulingReasons {
 public:
  static Vector<string> reasons;
};

// How the daemon's indexes log and get their members.
template <>
struct BTreeManagerPolicy<cmJob, string> : ReferencedGet<cmJob, string> {
  static void log(cmJob*) {}
};

class cm : public QmNetProcess {
 public:
  // A job key held by more than one step: one record for each holder after the first; every
  // record of one key carries the same count of holders.
  struct DuplicateKey {
    int key;
    cmStep* step;
    int count;
  };

  // Keys run from 1 to kMaxJobKey (0 is never a key).
  static constexpr int kMaxJobKey = 65519;

  static cm* thecm;

  cm();
  ~cm() override;

  // --- Frame operations ---------------------------------------------------------------------
  void config() override;
  void set_sigs() override;
  const char* myName() override;
  const char* myDebugName() override { return "cm_debug"; }
  const char* myDCEName() override;
  const char* netprocessService() override;
  int transactionOrigin() override { return 3; }
  void init_cm() override {}
  void init_cm_recovery() override {}
  virtual int default_timer_interval() { return 60; }

  // --- The decoders' allocation hooks -----------------------------------------------------------
  static Step* allocStep();
  static Job* allocJob();

  // --- Job keys -----------------------------------------------------------------------------
  // A free key, marked in use; -1 (logged) when all keys are in use.
  int createJobKey();
  // Records that s already holds its key (nothing for key -1; a key outside 1..kMaxJobKey is
  // logged and ignored).
  void recordJobKey(cmStep* s);
  // Gives s's key back (nothing for key -1); the step's own key field is not changed.
  void getJobKey(cmStep* s);

  // --- User and group records ---------------------------------------------------------------
  // The record of the name, made (with its limits from the configuration) when there is none.
  UserRec* do_get_user(char* name);
  GroupRec* do_get_group(char* name);

  // The daemon-wide record and step indexes (each a plain tree with its own path, held without
  // references, guarded by queues_lock). The records live until the cm object goes.
  static RecordTree<UserRec> UserList;
  static RecordTree<GroupRec> GroupList;
  static RecordTree<cmStep> HoldList;
  static RecordTree<cmStep> MinumumList;
  static RecordTree<cmStep> CompletedList;

  // --- Members, in declaration order ------------------------------------------------------------
  int start_time = 0;
  int rescan_queue_interval = 0;
  double loadavg_increment = 0.0;
  // Written by every thread that asks for a negotiation pass.
  std::atomic<int> negotiation_requested{0};
  int gang_timestamp = 0;
  int machine_count = 0;
  UiList<cmMachine> machine_down_list;
  Scheduler* scheduler = nullptr;
  int Min_CM_cycle_delay = 0;
  int Max_CM_cycle_delay = 0;
  double dispatch_time_total = 0.0;
  BTreeManager<cmStep, string> global_steppath;
  BTreeManager<cmJob, string> jobpath;
  BTreeManager<ClassRec, char> classpath;
  Vector<cmStep*> immediate_steps_list{0, 5};
  BTreeManager<cmStep, string> userpreemptedpath;
  BTreeManager<cmStep, cmStep> systempreemptedpath;
  BTreeManager<cmStep, cmStep> recoverypath;
  BTreeManager<cmStep, cmStep> globalwaitpath;
  BTreeManager<cmStep, cmStep> orphanpath;
  cmFairShareHashtable* fair_share_table = nullptr;
  int max_steps_running_per_machine = 2147483647;
  string unix_path;
  InetListenInfo collector_listener;
  Semaphore queues_lock{1, 0};
  Semaphore machine_number_lock{1, 0};
  int external_scheduler = 0;
  Event negotiate_event;
  UnixListenInfo unix_listener;
  UiList<DuplicateKey> duplicate_keys;
  BitVector job_keys{kMaxJobKey};
  int last_job_key = -1;
  Semaphore job_key_lock{1, 0};
  cmObManager* ob_manager = nullptr;
  cmObMachine* ob_machine = nullptr;
  cmObMachine* ob_query_machine = nullptr;
  cmObPartitionManager* ob_part_manager = nullptr;
  FileDesc* bridge_pipe[2] = {nullptr, nullptr};
  FILE* bridge_log_stream = nullptr;
  int bridge_log_fd = -1;

 private:
  cm(const cm&) = delete;
  cm& operator=(const cm&) = delete;
};

#endif
