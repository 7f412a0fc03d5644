// Jobs and steps entered into one cm object as the intake enters them, for the in-process tests of
// the state queues: jobs of the schedd "schedd1" owned by ann (group staff, class small); a step
// is set up, put in global_steppath and its schedd's schedd_steppath, filed with its user and
// enqueued; it changes state only through dequeue_step, change_state and enqueue_step. finish()
// terminates every step still known and gives the jobs back, so the schedd machine (which outlives
// a test) keeps none. The test owns one reference on each job and step it makes here.
#ifndef QM_CM_TESTS_STEPINTAKE_H
#define QM_CM_TESTS_STEPINTAKE_H

#include <gtest/gtest.h>

#include <sys/time.h>

#include <vector>

#include "cm.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Task.h"

class StepIntake {
 public:
  explicit StepIntake(cm& central) : central_(central) {}
  ~StepIntake() { finish(); }
  StepIntake(const StepIntake&) = delete;
  StepIntake& operator=(const StepIntake&) = delete;

  // schedd: the job's schedd machine ("schedd1" unless a test talks to a schedd of its own).
  cmJob* new_job(int number, const char* schedd = "schedd1") {
    cmJob* job = dynamic_cast<cmJob*>(Job::allocate());
    EXPECT_NE(job, nullptr);
    job->get_ref("test");
    job->setScheddHost(schedd);
    job->setNumber(number);
    job->credential()->user_name = "ann";
    jobs_.push_back(job);
    string key = job->id();
    EXPECT_EQ(central_.jobpath.enqueue(job, &key), 1);
    return job;
  }

  // A step of the job with one node of one task of tasks_per_instance instances, not yet entered.
  cmStep* new_step(cmJob* job, const char* name, Step::state_code state = Step::IDLE, int tasks_per_instance = 1) {
    cmStep* step = dynamic_cast<cmStep*>(Step::allocate());
    EXPECT_NE(step, nullptr);
    step->get_ref("test");
    steps_.push_back(step);
    step->setNumber(job->stepCount());
    step->setName(string(name));
    step->state = state;
    step->stepVars()->group = "staff";
    step->stepVars()->job_class = "small";
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = tasks_per_instance;
    node->addTask(task);
    step->addNode(node);
    job->steps()->addStep(step);
    return step;
  }

  // The step reported running (or preempted) on the machine: its node and machine list name it.
  static void place_on(cmStep* step, cmMachine* machine) {
    UiListCursor cursor = nullptr;
    step->nodes().next(cursor)->addMachine(machine);
    step->addMachine(machine);
  }

  // The step's dispatch time is now.
  static void dispatched_now(cmStep* step) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    step->dispatch_time = static_cast<int>(tv.tv_sec);
  }

  void enter(cmStep* step) {
    UpdateQueuesGuard hold("test");
    step->initialize();
    string id = step->id();
    ASSERT_EQ(central_.global_steppath.enqueue(step, &id), 1);
    ASSERT_EQ(step->schedd_machine->schedd_steppath.enqueue(step, step), 1);
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central_.add_to_user(step);
    central_.enqueue_step(step);
  }

  // The one way a step changes state.
  void move(cmStep* step, Step::state_code next) {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central_.dequeue_step(step);
    step->change_state(next);
    central_.enqueue_step(step);
  }

  bool known(cmStep* step) {
    string id = step->id();
    cmStep* found = central_.global_steppath.find(&id);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }

  void finish() {
    {
      UpdateQueuesGuard hold("test");
      for (cmStep* step : steps_) {
        central_.wallclockhardqueue.dequeue(step);
        central_.wallclocksoftqueue.dequeue(step);
        if (!known(step)) continue;
        StepLockGuard lock(step, StepLockGuard::WRITE, "test");
        central_.dequeue_step(step);
        step->change_state(Step::TERMINATED);
        central_.enqueue_step(step);
      }
    }
    for (cmJob* job : jobs_) {
      for (cmStep* step : steps_) job->steps()->removeStep(step);
      string key = job->id();
      central_.jobpath.dequeue(&key);
      job->rel_ref("test");
    }
    jobs_.clear();
    for (cmStep* step : steps_) step->rel_ref("test");
    steps_.clear();
  }

 private:
  cm& central_;
  std::vector<cmJob*> jobs_;
  std::vector<cmStep*> steps_;
};

#endif
