// Gee: the start daemon's gang context-switch engine, one per process (Gee::get). It holds the
// gang-scheduling matrices handed to it (the first of its list is the current one) and the steps
// handed to it, and at every time-slice boundary of the current matrix it applies that matrix to
// this machine: the steps its current slice names keep running or are resumed, every other step
// it had running is stopped. A second thread drops matrices that newer committed ones replaced.
//
// The daemon never creates the engine: Startd::gee stays null and nothing in the daemon calls
// Gee::get, newStepThread or activeStep. It is built whole, for a caller that creates it.
//
// Ownership: each get() gives the caller one reference; the release that brings the count to 0
// deletes the engine. The matrix list keeps the reference each matrix was handed with, and the
// started list one reference on the job of each step; destruction gives both back. The running
// list is a subset of the started list and holds nothing of its own.
//
// Threads: the context-switch thread ("Gee::contextSwitchThread") and the commit thread
// ("Gee::commitMatrixThread"), started by the constructor; destruction stops and waits for both
// before anything is freed.
//
// Locks, in order: "Gee Step List" (both step lists) before any step's own lock; "Gee Matrix List"
// (the matrix list and the commit-timer mark) before "Time Slice Timer" (the context-switch
// timer). The context-switch thread calls the matrix operations holding no engine lock.
#ifndef QM_STARTD_GEE_H
#define QM_STARTD_GEE_H

#include <atomic>
#include <mutex>
#include <vector>

#include "qm/Event.h"
#include "qm/Semaphore.h"
#include "qm/Timer.h"
#include "util/UiList.h"

class GangSchedulingMatrix;
class StartdStep;

class Gee {
 public:
  // The single instance, created at the first call (the creation happens once, whatever the
  // threads), with one reference for the caller.
  static Gee* get();

  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref();
  virtual ~Gee();
  Gee(const Gee&) = delete;
  Gee& operator=(const Gee&) = delete;

  // Records the step in the started list (a reference on its job, its gang mark set) and asks for
  // a context switch; a step recorded already is logged and still asks for one.
  void newStep(StartdStep* step);
  // Thread body: gets the engine, newStep, then releases the job reference its starter took.
  static void newStepThread(void* step);
  // Adds the step to the started list when absent, with a reference on its job that the list
  // keeps; a step listed already keeps the one reference it has.
  void activeStep(StartdStep* step);
  // Inserts the matrix (taking over the reference it was handed) by rank; it becomes current
  // when it goes first. Arms the commit timer unless it is armed already.
  void newGangSchedulingMatrix(GangSchedulingMatrix* matrix);
  // Removes the first matrix of that id when it has not committed yet.
  void cancelGangSchedulingMatrix(long id);

  static void contextSwitchThread(void* engine);
  void switchContext();
  static void commitMatrixThread(void* engine);
  void commitMatrix();
  void scheduleContextSwitch();
  void suspendContextSwitch();
  void changeCurrentMatrix(GangSchedulingMatrix* from, GangSchedulingMatrix* to);

  // --- For the engine's tests -------------------------------------------------------------------
  // Counts under the lists' locks; whether the commit timer is armed.
  int startedCount();
  int runningCount();
  int isRunning(StartdStep* step);
  int matrixCount();
  // The ids of the matrices in list order.
  std::vector<long> matrixIds();
  int commitTimerArmed();

  static Gee* _theGee;

 private:
  Gee();
  void post_context_switch();
  // Arms the commit timer (the caller holds the matrix list lock): at once for 0 seconds or less.
  void arm_commit_timer(int seconds);

  Set<StartdStep> started_;
  Set<StartdStep> running_;
  Event context_switch_event_;
  Semaphore time_slice_timer_lock_{1, 0};
  Timer context_switch_timer_;
  Timer commit_timer_;
  Event commit_event_;
  UiList<GangSchedulingMatrix> matrices_;
  Semaphore matrix_list_lock_{1, 0};
  Semaphore reference_lock_{1, 0};
  Semaphore step_list_lock_{1, 0};
  int reference_count_ = 0;
  std::atomic<int> alive_{1};
  // Whether the commit timer is armed (guarded by the matrix list lock).
  int commit_armed_ = 0;
  // Posted by each thread as it leaves; a thread that could not be started counts as ended.
  Event context_switch_ended_;
  Event commit_ended_;

  static std::mutex creation_mutex_;
};

#endif
