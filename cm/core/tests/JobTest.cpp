// The central manager's job: step counters, leaving jobpath, the fatal count and the orderings.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "RouteOverSocketpair.h"
#include "CmFixture.h"
#include "LogCapture.h"
#include "qm/ContextRef.h"

namespace {

using JobTest = CmTest;

// Checks the life of a job in the central manager, from its arrival by routing to its removal from
// jobpath, and the order of job ids. job_new and job_completed move the active count,
// job_terminated ends a known step, and reaching zero moves the job between queues or out of them.
// A job made here has the id host.number, such as alpha.3, and starts without a reference from the
// test, so callers take one before using it.
cmJob* make_job(const char* host, int number) {
  cmJob* job = new cmJob();
  job->setScheddHost(host);
  job->setNumber(number);
  return job;
}

TEST_F(JobTest, DecodedObjectsAreTheCentralManagersOwn) {
  Job* job = Job::allocate();
  Step* step = Step::allocate();
  EXPECT_NE(dynamic_cast<cmJob*>(job), nullptr);
  EXPECT_NE(dynamic_cast<cmStep*>(step), nullptr);
  job->get_ref(nullptr);
  job->rel_ref(nullptr);
  step->get_ref(nullptr);
  step->rel_ref(nullptr);
}

TEST_F(JobTest, JobRoutedIntoTheProcessArrivesAsCmJobWithCmSteps) {
  // The sender's job is the library's own, with two plain steps.
  Job::_allocFcn = nullptr;
  // The hooks are static and serve the whole process. While they are null, allocate yields the
  // library's plain types, which is what the sender needs.
  Step::_allocFcn = nullptr;
  ContextRef<Job> sent(Job::allocate(), "test");
  sent->setScheddHost("hostA");
  sent->setNumber(7);
  for (int number = 0; number < 2; ++number) {
    ContextRef<Step> step(Step::allocate(), "test");
    step->setNumber(number);
    sent->steps()->addStep(step.get());
  }
  // The receiver: this process's hooks.
  Job::_allocFcn = cm::allocJob;
  // Both hooks must be back before the job is routed, since decoding creates the received objects
  // through them; otherwise the cast to cmJob would give null.
  Step::_allocFcn = cm::allocStep;

  ContextRef<Context> held = route_over_socketpair(sent.get());
  cmJob* job = dynamic_cast<cmJob*>(held.get());
  ASSERT_NE(job, nullptr);
  EXPECT_STREQ(job->id().chars(), "hostA.7");
  ASSERT_EQ(job->stepCount(), 2);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    EXPECT_NE(dynamic_cast<cmStep*>(step), nullptr) << step->id().chars();
  }
}

TEST_F(JobTest, CountersFollowStepsAndTheLastStepLeavesJobpath) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->set_queue_delays(3600, 3600, 3600);  // the inactive queue keeps the job
  cmJob* job = make_job("alpha", 3);
  // This reference keeps the job valid for the checks that follow its removal from jobpath.
  job->get_ref(nullptr);  // as a step's reference
  string key = job->id();
  ASSERT_EQ(central->jobpath.enqueue(job, &key), 1);
  for (int i = 0; i < 3; ++i) job->job_new();
  EXPECT_EQ(job->known_steps, 3);
  EXPECT_EQ(job->active_steps, 3);
  EXPECT_EQ(log.count_containing("Job alpha.3 has 3 active steps, min_instance"), 1);
  // The return value is the number of steps still active: 2, 1, then 0. Only the last one puts the
  // job on the inactive queue.
  EXPECT_EQ(job->job_completed(), 2);
  EXPECT_EQ(job->job_completed(), 1);
  EXPECT_EQ(central->inactivequeue.count(), 0);
  EXPECT_EQ(job->job_completed(), 0);
  EXPECT_EQ(log.count_containing("Job alpha.3 enqueued inactive"), 1);
  EXPECT_EQ(central->inactivequeue.count(), 1);
  // A step that enters again makes the job active: off the inactive queue.
  job->job_new();
  EXPECT_EQ(central->inactivequeue.count(), 0);
  EXPECT_EQ(job->job_completed(), 0);
  EXPECT_EQ(central->inactivequeue.count(), 1);
  // Three steps at first and one that entered later make four known steps, so the fourth call is
  // the one that removes the job from both queues.
  for (int i = 0; i < 4; ++i) job->job_terminated();
  EXPECT_EQ(central->inactivequeue.count(), 0);
  EXPECT_EQ(log.count_containing("Job alpha.3 terminated"), 1);
  EXPECT_EQ(central->jobpath.find(&key), nullptr);
  EXPECT_EQ(log.count_containing("not in jobpath queue"), 0);
  job->rel_ref(nullptr);
}

TEST_F(JobTest, JobMissingFromJobpathIsLoggedAndTerminated) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmJob* job = make_job("beta", 1);
  job->get_ref(nullptr);
  // The job was never put into jobpath, so ending its only step logs the missing entry and still
  // finishes the termination.
  job->job_new();
  job->job_terminated();
  EXPECT_EQ(log.count_containing("Job beta.1, at location"), 1);
  EXPECT_EQ(log.count_containing("not in jobpath queue."), 1);
  EXPECT_EQ(log.count_containing("Job beta.1 terminated"), 1);
  job->rel_ref(nullptr);
}

TEST_F(JobTest, CompletingMoreStepsThanActiveIsFatal) {
  cmJob* job = make_job("gamma", 2);
  job->get_ref(nullptr);
  // The failure ends the process with status 1, so it runs in a child. The parent's job keeps its
  // active count of 0, from which the second child starts.
  ChildResult result = run_in_child([&] { job->job_completed(); });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.error.find("Invalid active job count of -1 for Job gamma.2."), std::string::npos) << result.error;
  // A job the inactive queue holds already cannot be queued again.
  central->set_queue_delays(3600, 3600, 3600);
  ChildResult twice = run_in_child([&] {
    job->job_new();
    // Queued by hand while one step is active; completing that step brings the count to 0 and
    // tries to queue the job a second time.
    central->inactivequeue.enqueue(job);
    job->job_completed();
  });
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.error.find("Job gamma.2 already in inactive queue."), std::string::npos) << twice.error;
  job->rel_ref(nullptr);
}

TEST_F(JobTest, IdOrderIsTheByteOrder) {
  cmJob* job = make_job("alpha", 7);
  job->get_ref(nullptr);
  struct Case {
    const char* key;
    int expected;
  };
  // Numbers are compared as text: alpha.7 sorts after alpha.10 because '7' is greater than '1'. An
  // empty key sorts before any id.
  const Case cases[] = {{"alpha.7", 0}, {"alpha.10", 1}, {"alpha.8", -1}, {"beta.1", -1}, {"", 1}};
  for (const Case& c : cases) {
    string key(c.key);
    EXPECT_EQ(job_id_compare(job, &key), c.expected) << c.key;
  }
  cmJob* other = make_job("alpha", 10);
  other->get_ref(nullptr);
  // Comparing two jobs follows the same text order, so job 7 comes after job 10.
  EXPECT_EQ(job_compare(job, other), 1);
  EXPECT_EQ(job_compare(other, job), -1);
  EXPECT_EQ(job_compare(job, job), 0);
  other->rel_ref(nullptr);
  job->rel_ref(nullptr);
}

}  // namespace
