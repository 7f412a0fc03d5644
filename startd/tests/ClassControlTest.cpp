// Class control of the execute machine against a daemon configured in this process: the drain
// and resume orders, the START test of a step, the run-policy carry-over across a reading of
// the configuration, and the configuration evaluation before a report.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/Expr.h"

namespace {

Vector<string> names(std::vector<const char*> words) {
  Vector<string> list(0, 5);
  for (const char* word : words) list.insert(string(word));
  return list;
}

// An unknown class gives 0 just like a class that is not drained, so a 0 from here does not prove
// that the class exists. The result is an int so that it compares directly with the 0 and 1 of the
// case tables.
int drained(QmRunpolicy& policy, const char* name) {
  QmRunclass* runclass = policy.get_runclass(name);
  return runclass != nullptr && (runclass->flags() & QmRunclass::DRAINED) != 0;
}

// Tests change admin_ or keywords_ before start_daemon(). Once the daemon runs, a new
// administration file takes effect through reread().
class ClassControl : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    admin_ = "[machine default]\nmax_starters = 4\nclass = small small big\n";
  }

  // Reads the configuration again, as a reconfiguration does, with a new administration file.
  void reread(const std::string& admin) {
    // The file has to be in place before init_params() reads it. This only builds the fresh
    // policy, with the old one kept as previous(); the caller still has to run merge_runpolicy()
    // to carry the live state over.
    dir_.write("Qmill_admin", admin);
    // init_params() runs while the configuration semaphore is held, and v() must follow on every
    // path out.
    SemaphoreConfig::p();
    daemon_->init_params();
    SemaphoreConfig::v();
  }
};

TEST_F(ClassControl, DrainListsMarkTheNamedClassesOrAll) {
  struct Case {
    std::vector<const char*> list;
    int small, big;
  };
  const Case cases[] = {
      {{"allclasses", "small"}, 1, 1},  // the following name is not looked at separately
      {{"small", "allclasses"}, 1, 0},  // "allclasses" counts only as the first name
      {{"big", "nosuchclass"}, 0, 1},   // unknown names are skipped
  };
  start_daemon();
  for (const Case& c : cases) {
    // One daemon serves all the cases, so the marks of the case before are cleared first. Without
    // this, the first case would leave "big" drained and the second, which expects 0 for it, would
    // fail.
    machine_->resume_class(names({"allclasses"}));
    // A value other than 0, so that the 0 expected below can only come from the drain.
    daemon_->pollCounter = 3;
    // Has to come after the resume above, which sets change bit 25034 itself.
    machine_->resetChangebits();
    machine_->drain_class(names(c.list));
    EXPECT_EQ(drained(policy(), "small"), c.small) << c.list[0];
    EXPECT_EQ(drained(policy(), "big"), c.big) << c.list[0];
    EXPECT_TRUE(machine_->isChanged(25034));
    EXPECT_EQ(daemon_->pollCounter, 0);
  }
}

TEST_F(ClassControl, EmptyDrainListOnlyLogsItsFirstLine) {
  start_daemon();
  daemon_->pollCounter = 3;
  machine_->resetChangebits();
  LogCapture log(D_ALWAYS | D_STARTD);
  machine_->drain_class(names({}));
  EXPECT_EQ(log.count_containing("Got DRAIN_CLASS command."), 1);
  EXPECT_EQ(log.count_containing("max_starters"), 0);
  EXPECT_FALSE(machine_->isChanged(25034));
  // Still the 3 set above: an empty list neither marks a change nor brings the next report
  // forward.
  EXPECT_EQ(daemon_->pollCounter, 3);
  EXPECT_EQ(drained(policy(), "small"), 0);
}

TEST_F(ClassControl, ResumeClearsTheMarkAndRenewsTheConfigurationTime) {
  start_daemon();
  machine_->drain_class(names({"small", "big"}));
  // Zeroed so that the renewal shows even when the resume falls in the same second as the daemon's
  // start.
  Startd::ConfigTimeStamp = 0;
  daemon_->pollCounter = 3;
  machine_->resetChangebits();
  LogCapture log(D_ALWAYS);
  machine_->resume_class(names({"small"}));
  EXPECT_EQ(log.count_containing("Got RESUMECLASS command."), 1);
  EXPECT_EQ(drained(policy(), "small"), 0);
  EXPECT_EQ(drained(policy(), "big"), 1);
  EXPECT_GT(Startd::ConfigTimeStamp, 0);
  EXPECT_TRUE(machine_->isChanged(25034));
  EXPECT_EQ(daemon_->pollCounter, 0);
}

TEST_F(ClassControl, JobMatchRefusesWithTheReason) {
  struct Case {
    const char* start;
    int answer;
    const char* line;
  };
  const Case cases[] = {
      {"T", 1, nullptr},
      {"F", 0, "JOB_START: Step host.1.0 \"START\" expression returns FALSE."},
      {"NoSuchAttribute < 3", 0, "JOB_START: Step host.1.0 Can't evaluate \"START\" expression."},
      {"LoadAvg < 1000000", 1, nullptr},
  };
  start_daemon();
  ContextRef<Job> job = make_job(1);
  for (const Case& c : cases) {
    std::string text = std::string("START = ") + c.start;
    // The shared pointer owns the scanned tree and releases it with free_expr.
    std::shared_ptr<const Expr> start(scan(text.c_str()), free_expr);
    ASSERT_NE(start, nullptr) << c.start;
    policy().set_expressions(start, nullptr, nullptr, nullptr, nullptr);
    // A new capture for each case, so that the counts start from zero.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(machine_->jobMatch(step_of(*job)), c.answer) << c.start;
    if (c.line != nullptr) {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.start;
    }
    // A refusal logs exactly one JOB_START line and an accepted step logs none. An expression that
    // cannot be evaluated refuses the step, as a false one does.
    EXPECT_EQ(log.count_containing("JOB_START"), c.line != nullptr ? 1 : 0) << c.start;
  }
}

TEST_F(ClassControl, MergeKeepsTheLiveStateAndARemovedClassWithRunningSteps) {
  admin_ = "[machine default]\nmax_starters = 4\nclass = small small big gone idle\n";
  start_daemon();
  StarterTable& table = daemon_->starterTable;
  // The last argument is what the step adds to the starters in use: 1 for "small" and 2 for
  // "gone", hence the 3 expected after the merge.
  ContextRef<Job> small = make_job(1, -1, "small", 1);
  ContextRef<Job> gone = make_job(2, -1, "gone", 2);
  ASSERT_EQ(table.addEntry(step_of(*small)), 1);
  ASSERT_EQ(table.addEntry(step_of(*gone)), 1);
  machine_->drain_class(names({"small"}));

  reread("[machine default]\nmax_starters = 4\nclass = small small big\n");
  ASSERT_NE(policy().previous(), nullptr);
  EXPECT_EQ(policy().starters_in_use(), 0);  // the fresh copy, not merged yet
  daemon_->merge_runpolicy();

  EXPECT_EQ(policy().previous(), nullptr);
  EXPECT_EQ(policy().starters_in_use(), 3);
  QmRunclass* kept = policy().get_runclass("small");
  ASSERT_NE(kept, nullptr);
  // The new administration file says nothing of draining, so this mark can only have come from the
  // previous policy.
  EXPECT_EQ(drained(policy(), "small"), 1);
  EXPECT_EQ(kept->starters_in_use(), 1);
  ASSERT_EQ(kept->step_ids().size(), 1);
  EXPECT_STREQ(kept->step_ids()[0].chars(), "host.1.0");
  QmRunclass* removed = policy().get_runclass("gone");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->flags() & QmRunclass::CREATED, QmRunclass::CREATED);
  EXPECT_EQ(removed->initiators(), 0);
  EXPECT_EQ(removed->starters_in_use(), 2);
  // The class taken over from the old policy has to point to the new one.
  EXPECT_EQ(removed->policy(), &policy());
  EXPECT_EQ(policy().get_runclass("idle"), nullptr);  // no steps: not kept
  EXPECT_EQ(drained(policy(), "big"), 0);

  // The retained class leaves with its last step.
  table.removeEntry(step_of(*gone));
  EXPECT_EQ(policy().get_runclass("gone"), nullptr);
  table.removeEntry(step_of(*small));
}

TEST_F(ClassControl, MergeWithoutAPreviousPolicyChangesNothing) {
  start_daemon();
  // Set by hand with no previous policy present; a merge that went ahead regardless could lose the
  // 2.
  policy().set_starters_in_use(2);
  daemon_->merge_runpolicy();
  EXPECT_EQ(policy().starters_in_use(), 2);
}

TEST_F(ClassControl, EvaluateConfigRefreshesTheReportedSettings) {
  std::string metric = dir_.write("metric.sh", "#!/bin/sh\nexit 7\n");
  // The metric command is run as a program, so the script needs its execute bit.
  ASSERT_EQ(chmod(metric.c_str(), 0755), 0);
  keywords_["CUSTOM_METRIC_COMMAND"] = metric;
  start_daemon();
  ContextRef<Job> running = make_job(1, 11, "small", 1);
  ContextRef<Job> preempted = make_job(2, 12, "small", 1, Status::PREEMPTED);
  ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*running)), 1);
  ASSERT_EQ(daemon_->starterTable.addEntry(step_of(*preempted)), 1);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  machine_->evaluateConfig();
  // The table holds two steps, but the preempted one is not counted, here or in startd_running()
  // below.
  EXPECT_EQ(log.count_containing("void StartdMachine::evaluateConfig(): Checking for RDMA resource. 1 known jobs"), 1);
  // The metric is the exit status of the script, 7.
  EXPECT_EQ(machine_->custom_metric(), 7);
  EXPECT_STREQ(machine_->startd_qmversion().chars(), StartdMachine::kReleaseLevel);
  EXPECT_EQ(machine_->startd_ckptversion(), 2);
  EXPECT_EQ(machine_->startd_configtime(), Startd::ConfigTimeStamp);
  EXPECT_GT(machine_->cpus(), 0);
  EXPECT_STREQ(machine_->startd_state().chars(), "Running");
  EXPECT_EQ(machine_->startd_running(), 1);
  daemon_->starterTable.removeEntry(step_of(*running));
  daemon_->starterTable.removeEntry(step_of(*preempted));
}

}  // namespace
