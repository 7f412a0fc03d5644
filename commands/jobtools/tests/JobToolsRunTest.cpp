// The job tools against the real central manager and schedd stand-in: jobs submitted with qmsubmit
// as nobody wait (no start daemon), the tools change them, and qmq shows the change.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "JobToolsWorld.h"

namespace {

using jobtools_test::Ran;

std::string short_host() {
  std::string host = schedd_run::full_host();
  return host.substr(0, host.find('.'));
}

class JobToolsRun : public jobtools_test::ToolsWorld<ScheddRunWorld> {
 protected:
  void SetUp() override {
    jobtools_test::ToolsWorld<ScheddRunWorld>::SetUp();
    if (HasFatalFailure()) return;
    admin_ += "[class small]\n";
    ASSERT_TRUE(start());
  }

  // Submits a one-step job as the user: the job's number, or 0.
  int submit(const std::string& user) {
    std::string file = dir_.write("job" + std::to_string(++jobs_) + ".cmd",
                                  "#!/bin/sh\n# @ class = small\n# @ initialdir = /tmp\n# @ queue\n/bin/true\n");
    chmod(file.c_str(), 0644);
    Ran ran = tool(QM_QMSUBMIT_PROGRAM, {file}, user);
    if (ran.code != 0 || ran.out.find("has been submitted") == std::string::npos) {
      ADD_FAILURE() << ran.all();
      return 0;
    }
    return jobs_;
  }
  // The job id as the tools take it, and the step's id as qmq shows it.
  std::string job_id(int job) const { return schedd_run::full_host() + "." + std::to_string(job); }
  std::string step_id(int job) const { return short_host() + "." + std::to_string(job) + ".0"; }

  // The state and priority columns of the step's line in qmq's listing; "gone" when not listed.
  std::string state_of(int job, std::string* priority = nullptr) {
    Ran listing = tool(QM_QMQ_PROGRAM, {});
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string id, owner, date, time, state, pri;
      words >> id >> owner >> date >> time >> state >> pri;
      if (id != step_id(job)) continue;
      if (priority != nullptr) *priority = pri;
      return state;
    }
    return "gone";
  }
  ::testing::AssertionResult shows(int job, const std::string& state) {
    std::string last;
    if (eventually([&] { return (last = state_of(job)) == state; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step_id(job) << " shows " << last << ", not " << state;
  }
  ::testing::AssertionResult prio_shows(int job, const std::string& priority) {
    std::string last;
    if (eventually([&] { return state_of(job, &last) != "gone" && last == priority; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << step_id(job) << " priority " << last << ", not " << priority;
  }

  int jobs_ = 0;
};

TEST_F(JobToolsRun, CancelRemovesTheStepByIdAndByUser) {
  int first = submit("nobody");
  int second = submit("nobody");
  ASSERT_TRUE(shows(first, "I"));
  ASSERT_TRUE(shows(second, "I"));
  Ran cancel = tool(QM_QMCANCEL, {job_id(first)}, "nobody");
  EXPECT_EQ(cancel.out, "qmcancel: Cancel command has been sent to the central manager.\n") << cancel.all();
  EXPECT_EQ(cancel.code, 0);
  EXPECT_TRUE(eventually([&] {
    std::string state = state_of(first);
    return state == "gone" || state == "RM" || state == "CA";
  }));
  EXPECT_EQ(state_of(second), "I");

  Ran mine = tool(QM_QMCANCEL, {"-u", "nobody"}, "nobody");
  EXPECT_EQ(mine.out, "qmcancel: Cancel command has been sent to the central manager.\n") << mine.all();
  EXPECT_EQ(mine.code, 0);
  EXPECT_TRUE(eventually([&] {
    std::string state = state_of(second);
    return state == "gone" || state == "RM" || state == "CA";
  }));
}

TEST_F(JobToolsRun, HoldReleaseAndSystemHold) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  Ran hold = tool(QM_QMHOLD, {job_id(job)}, "nobody");
  EXPECT_EQ(hold.out, "qmhold: Hold command has been sent to the central manager.\n") << hold.all();
  EXPECT_EQ(hold.code, 0);
  EXPECT_TRUE(shows(job, "H"));
  Ran release = tool(QM_QMHOLD, {"-q", "-r", job_id(job)}, "nobody");
  EXPECT_EQ(release.out, "") << release.all();
  EXPECT_EQ(release.code, 0);
  EXPECT_TRUE(shows(job, "I"));
  // root is the administrator.
  Ran system = tool(QM_QMHOLD, {"-s", job_id(job)});
  EXPECT_EQ(system.code, 0) << system.all();
  EXPECT_TRUE(shows(job, "S"));
}

TEST_F(JobToolsRun, PrioritySetAndAdjusted) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  Ran set = tool(QM_QMPRIO, {"-p", "150", job_id(job)}, "nobody");
  EXPECT_EQ(set.out, "qmprio: Priority command has been sent to the central manager.\n") << set.all();
  EXPECT_EQ(set.code, 0);
  EXPECT_TRUE(prio_shows(job, "100"));
  EXPECT_EQ(tool(QM_QMPRIO, {"-5", job_id(job)}, "nobody").code, 0);
  EXPECT_TRUE(prio_shows(job, "95"));
  EXPECT_EQ(tool(QM_QMPRIO, {"+3", job_id(job)}, "nobody").code, 0);
  EXPECT_TRUE(prio_shows(job, "98"));
}

TEST_F(JobToolsRun, AnotherUsersStepIsRefusedAndUnchanged) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  const std::string refused =
      ": You are not authorized to issue this command. Only the owner of the job or the Quarrymill administrator may "
      "issue the ";
  Ran cancel = tool(QM_QMCANCEL, {job_id(job)}, "daemon");
  EXPECT_EQ(cancel.out, "qmcancel" + refused + "qmcancel command.\n" +
                            "qmcancel: 4071-283 Cancel command has not been sent to the central manager.\n")
      << cancel.all();
  EXPECT_EQ(cancel.code, 1);
  Ran hold = tool(QM_QMHOLD, {job_id(job)}, "daemon");
  EXPECT_EQ(hold.out, "qmhold" + refused + "qmhold command.\n" +
                          "qmhold: 4071-231 Hold command has not been sent to the central manager.\n")
      << hold.all();
  EXPECT_EQ(hold.code, 1);
  // Refusals are printed also with -q.
  Ran quiet = tool(QM_QMHOLD, {"-q", job_id(job)}, "daemon");
  EXPECT_EQ(quiet.out, "qmhold" + refused + "qmhold command.\n") << quiet.all();
  EXPECT_EQ(state_of(job), "I");
}

}  // namespace
