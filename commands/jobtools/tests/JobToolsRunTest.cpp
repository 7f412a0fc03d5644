// The job tools against the real central manager and schedd stand-in: jobs submitted with qmsubmit
// as nobody wait (no start daemon), the tools change them, and qmq shows the change. With the real
// start daemon and starter (ChainRunWorld) the steps run, for the changes of running steps.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ChainRunWorld.h"
#include "JobToolsWorld.h"

namespace {

using jobtools_test::Ran;

// The host name up to its first dot, the form in which step_id() builds the ids that qmq lists. A
// name without a dot comes back whole, since find() then gives npos.
std::string short_host() {
  std::string host = schedd_run::full_host();
  return host.substr(0, host.find('.'));
}

// The tools' world over the scratch world of the daemons: ScheddRunWorld (no start daemon, steps
// stay idle) or ChainRunWorld (the real start daemon and starter run them).
template <class World>
class ToolsRun : public jobtools_test::ToolsWorld<World> {
 protected:
  // The order matters: the base world makes the directory and keywords, the administration file
  // gets the classes small and short that the tests use, configure() adds a fixture's own
  // keywords, and only then do the daemons start and read it all. A fatal failure in the base
  // SetUp() returns only from that function, so it is checked here before going on.
  void SetUp() override {
    jobtools_test::ToolsWorld<World>::SetUp();
    if (this->HasFatalFailure()) return;
    this->admin_ += "[class small]\n[class short]\n";
    configure();
    ASSERT_TRUE(this->start());
  }
  // The keywords of a test's fixture, before the daemons start.
  virtual void configure() {}

  // Submits a one-step job as the user, of class small with the extra lines, running the script:
  // the job's number, or 0.
  int submit(const std::string& user, const std::string& lines = "", const std::string& script = "/bin/true\n") {
    // The counter names the command file and is also the job number handed back; it is not read
    // from qmsubmit's output. It therefore holds only while every job of a test is submitted
    // through here, in a world whose numbering starts at 1. The extra lines go before the queue
    // statement, and each must end with its own newline.
    std::string file = this->dir_.write("job" + std::to_string(++jobs_) + ".cmd",
                                        "#!/bin/sh\n# @ class = small\n# @ initialdir = /tmp\n" + lines +
                                            "# @ queue\n" + script);
    // qmsubmit runs as the given user and must be able to read a file that root wrote, whatever
    // the umask.
    chmod(file.c_str(), 0644);
    Ran ran = this->tool(QM_QMSUBMIT_PROGRAM, {file}, user);
    // Both the exit status and the printed text must show success. A failure is recorded without
    // ending the test, so a caller sees 0 and normally stops at its next ASSERT on the job's
    // state.
    if (ran.code != 0 || ran.out.find("has been submitted") == std::string::npos) {
      ADD_FAILURE() << ran.all();
      return 0;
    }
    return jobs_;
  }
  // The job id as the tools take it, the step's id as the central manager names it, and as qmq
  // shows it.
  std::string job_id(int job) const { return schedd_run::full_host() + "." + std::to_string(job); }
  // Every job submitted here has a single step, so the step number is fixed at 0.
  std::string full_step(int job) const { return job_id(job) + ".0"; }
  std::string step_id(int job) const { return short_host() + "." + std::to_string(job) + ".0"; }

  // The state, priority and class columns of the step's line in qmq's listing; "gone" when not
  // listed.
  std::string state_of(int job, std::string* priority = nullptr, std::string* job_class = nullptr) {
    // qmq runs as root here, whoever owns the job.
    Ran listing = this->tool(QM_QMQ_PROGRAM, {});
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // Date and time are two separate words, so the state is the fifth word, the priority the
      // sixth and the class the seventh. In "h.1.0 nobody 3/4 10:15 I 50 small" they are I, 50 and
      // small. Headings and totals are read the same way and dropped by the id comparison.
      std::string id, owner, date, time, state, pri, cls;
      words >> id >> owner >> date >> time >> state >> pri >> cls;
      // The whole id is compared, so job 1 does not match the line of job 11. The output arguments
      // are written only after a match and keep their old values when the step is not listed.
      if (id != step_id(job)) continue;
      if (priority != nullptr) *priority = pri;
      if (job_class != nullptr) *job_class = cls;
      return state;
    }
    return "gone";
  }
  ::testing::AssertionResult shows(int job, const std::string& state) {
    std::string last;
    // The daemons act on a request after the tool has returned, so the listing is polled. The last
    // state seen is kept for the failure message.
    if (eventually([&] { return (last = state_of(job)) == state; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step_id(job) << " shows " << last << ", not " << state;
  }
  ::testing::AssertionResult prio_shows(int job, const std::string& priority) {
    std::string last;
    // The "gone" test comes first because state_of() leaves last untouched for an unlisted step;
    // without it, a priority from an earlier poll could pass for the current one.
    if (eventually([&] { return state_of(job, &last) != "gone" && last == priority; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << step_id(job) << " priority " << last << ", not " << priority;
  }

  // GoogleTest builds a new fixture object for each test, so the numbering starts again with each
  // test's own world.
  int jobs_ = 0;
};

using JobToolsRun = ToolsRun<ScheddRunWorld>;

TEST_F(JobToolsRun, CancelRemovesTheStepByIdAndByUser) {
  int first = submit("nobody");
  int second = submit("nobody");
  // Both steps must be listed as idle before the cancel, or a step that had not yet arrived would
  // look the same as one that is gone.
  ASSERT_TRUE(shows(first, "I"));
  ASSERT_TRUE(shows(second, "I"));
  Ran cancel = tool(QM_QMCANCEL, {job_id(first)}, "nobody");
  EXPECT_EQ(cancel.out, "qmcancel: Cancel command has been sent to the central manager.\n") << cancel.all();
  EXPECT_EQ(cancel.code, 0);
  // The step may be caught on its way out or already be missing from the listing, so each of these
  // three results counts as cancelled.
  EXPECT_TRUE(eventually([&] {
    std::string state = state_of(first);
    return state == "gone" || state == "RM" || state == "CA";
  }));
  // The cancel by job id must leave the user's other job alone; the cancel by user below then
  // takes it.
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
  // With -q a successful release prints nothing, so the exit status and the listing are the only
  // evidence.
  Ran release = tool(QM_QMHOLD, {"-q", "-r", job_id(job)}, "nobody");
  EXPECT_EQ(release.out, "") << release.all();
  EXPECT_EQ(release.code, 0);
  EXPECT_TRUE(shows(job, "I"));
  // -u or -h without names: the caller's steps of this machine.
  Ran mine = tool(QM_QMHOLD, {"-u"}, "nobody");
  EXPECT_EQ(mine.out, "qmhold: Hold command has been sent to the central manager.\n") << mine.all();
  EXPECT_EQ(mine.code, 0);
  EXPECT_TRUE(shows(job, "H"));
  Ran released = tool(QM_QMHOLD, {"-r", "-h"}, "nobody");
  EXPECT_EQ(released.code, 0) << released.all();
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
  // The request for 150 is accepted, but the priority ends at 100, the upper bound.
  EXPECT_TRUE(prio_shows(job, "100"));
  // Signed values are relative to the current priority: 100 - 5 gives 95, and 95 + 3 then gives
  // 98. Each result is awaited before the next change, so that the sums have a known start.
  EXPECT_EQ(tool(QM_QMPRIO, {"-5", job_id(job)}, "nobody").code, 0);
  EXPECT_TRUE(prio_shows(job, "95"));
  EXPECT_EQ(tool(QM_QMPRIO, {"+3", job_id(job)}, "nobody").code, 0);
  EXPECT_TRUE(prio_shows(job, "98"));
}

TEST_F(JobToolsRun, AnotherUsersStepIsRefusedAndUnchanged) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  // The common middle of the refusals: the tool's name goes in front and the command's name
  // behind, as each expected text below does.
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
  // Only the refusal itself is left; the closing line that the command was not sent is dropped by
  // -q.
  EXPECT_EQ(quiet.out, "qmhold" + refused + "qmhold command.\n") << quiet.all();
  EXPECT_EQ(state_of(job), "I");
}

// These endings begin with a colon because each test puts the name of its tool in front.
const std::string kSent = ": request has been sent to Quarrymill.\n";
const std::string kNotSent = ": request has not been sent to Quarrymill.\n";
const std::string kNotAdministrator =
    ": 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n";

TEST_F(JobToolsRun, ModifyChangesAnIdleStepAndNamesEachRefusal) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  // The step is named here with the full host name and further down with the short one; qmmodify
  // takes both forms.
  Ran change = tool(QM_QMMODIFY, {"-C", "short", job_id(job) + ".0"}, "nobody");
  EXPECT_EQ(change.out, "qmmodify" + kSent) << change.all();
  EXPECT_EQ(change.code, 0);
  std::string job_class;
  // The class must change while the step stays idle, so both columns are checked in the same
  // listing.
  EXPECT_TRUE(eventually([&] { return state_of(job, nullptr, &job_class) == "I" && job_class == "short"; }))
      << job_class;
  Ran cpus = tool(QM_QMMODIFY, {"-q", "-k", "consumableCpus=2", step_id(job)}, "nobody");
  EXPECT_EQ(cpus.out, "") << cpus.all();
  EXPECT_EQ(cpus.code, 0);

  // The central manager's refusals, each with its cause and the step.
  Ran factor = tool(QM_QMMODIFY, {"-x", "2", step_id(job)}, "nobody");
  EXPECT_EQ(factor.out, "qmmodify: Only a Quarrymill administrator may make this change to job step " +
                            full_step(job) + ".\nqmmodify" + kNotSent)
      << factor.all();
  EXPECT_EQ(factor.code, 1);
  Ran torus = tool(QM_QMMODIFY, {"-k", "ob_connection=Torus", step_id(job)}, "nobody");
  EXPECT_EQ(torus.out, "qmmodify: Job step " + full_step(job) +
                           ": the torus attributes apply only to torus jobs, and a torus job can not be made "
                           "preemptable.\nqmmodify" + kNotSent)
      << torus.all();
  // Only one job was submitted, so number 99 does not exist. The request comes from root, which
  // rules out a refusal for lack of rights.
  Ran missing = tool(QM_QMMODIFY, {"-a", "acct9", job_id(99) + ".0"});
  EXPECT_EQ(missing.out, "qmmodify: Job step " + job_id(99) + ".0 does not exist.\nqmmodify" + kNotSent)
      << missing.all();
  EXPECT_EQ(missing.code, 1);
  // The request is logged with its requester even though the step is unknown, which shows that the
  // refusal was not made by the tool alone.
  EXPECT_TRUE(logged("User root requested to modify step " + job_id(99) + ".0"));
}

TEST_F(JobToolsRun, PreemptByAUserAndMoveWithoutMulticlusterAreRefused) {
  int job = submit("nobody");
  ASSERT_TRUE(shows(job, "I"));
  Ran preempt = tool(QM_QMPREEMPT, {"-m", "su", step_id(job)}, "nobody");
  EXPECT_EQ(preempt.out, "qmpreempt" + kNotAdministrator + "qmpreempt" + kNotSent) << preempt.all();
  // The tool ends with -6, and an exit status keeps only the low eight bits: 256 - 6 = 250.
  EXPECT_EQ(preempt.code, 256 - 6);
  Ran quiet = tool(QM_QMPREEMPT, {"-q", "-u", "nobody"}, "nobody");
  EXPECT_EQ(quiet.out, "qmpreempt" + kNotAdministrator) << quiet.all();
  EXPECT_NE(quiet.code, 0);
  // Two entries are expected, one for each of the two refused requests above; -q changes the
  // printing, not the sending.
  EXPECT_TRUE(logged("Quarrymill administrator must issue PREEMPT command", 2));

  Ran move = tool(QM_QMMOVEJOB, {"-C", "c2", "-j", job_id(job)});
  EXPECT_EQ(move.out, "qmmovejob: No multicluster environment found.\n") << move.all();
  EXPECT_EQ(move.code, 1);
  // The send below that check: an idle job may be moved.
  Ran sent = tool(QM_MOVE_JOB_CLIENT, {"c2", job_id(job)});
  EXPECT_EQ(sent.out, "rc 0\n") << sent.all();
  EXPECT_TRUE(logged("User root requested to move job " + job_id(job) + " to cluster c2"));
}

TEST_F(JobToolsRun, RunSchedulerIsRefusedWhileTheNegotiatorRunsOnAnInterval) {
  // Run once without arguments and once with -q: the refusal and the closing line are the same
  // both times. Root runs it, so the interval is the cause and not the caller's rights.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    Ran ran = tool(QM_QMRUNSCHEDULER, arguments);
    EXPECT_EQ(ran.out,
              "qmrunscheduler: The scheduler can be run on demand only when NEGOTIATOR_INTERVAL is 0 in the central "
              "manager's configuration.\nqmrunscheduler" + kNotSent)
        << ran.all();
    EXPECT_EQ(ran.code, 1);
  }
}

// The same world with on-demand scheduling: the interval is set to 0 through configure(), which
// runs before the daemons start.
class JobToolsOnDemand : public JobToolsRun {
 protected:
  void configure() override {
    keywords_["NEGOTIATOR_INTERVAL"] = "0";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
  }
};

TEST_F(JobToolsOnDemand, RunSchedulerPostsAPassForAnAdministratorOnly) {
  Ran ran = tool(QM_QMRUNSCHEDULER, {});
  EXPECT_EQ(ran.out, "qmrunscheduler" + kSent) << ran.all();
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(logged("Posting event to do negotiation."));
  Ran user = tool(QM_QMRUNSCHEDULER, {"-q"}, "nobody");
  // Unlike qmpreempt, this tool prints the closing line also with -q.
  EXPECT_EQ(user.out, "qmrunscheduler" + kNotAdministrator + "qmrunscheduler" + kNotSent) << user.all();
  EXPECT_EQ(user.code, 1);
}

// Running steps: the real start daemon and starter run the jobs.
using JobToolsChain = ToolsRun<ChainRunWorld>;
// Sleeps far longer than a test needs, so the step is still running when the tools act on it.
const char kSleeper[] = "sleep 600\n";

TEST_F(JobToolsChain, ModifyARunningStep) {
  int job = submit("nobody", "# @ wall_clock_limit = 600\n", kSleeper);
  // The rest makes sense only for a running step, so the test stops here if it never started, and
  // prints the daemons' output to show why.
  ASSERT_TRUE(logged(full_step(job) + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  Ran account = tool(QM_QMMODIFY, {"-a", "acct9", step_id(job)}, "nobody");
  EXPECT_EQ(account.out, "qmmodify: Job step " + full_step(job) +
                             " is not idle; this change is made only to an idle job step.\nqmmodify" + kNotSent)
      << account.all();
  EXPECT_EQ(account.code, 1);
  // The value is in minutes and is added to the limit: 600 seconds plus 10 * 60 gives the 1200
  // seconds awaited in the log. It is sent as root, while the account change above came from the
  // owner.
  Ran limits = tool(QM_QMMODIFY, {"-W", "10", step_id(job)});
  EXPECT_EQ(limits.out, "qmmodify" + kSent) << limits.all();
  EXPECT_EQ(limits.code, 0);
  EXPECT_TRUE(logged("Current Hard Wall Clock Limit: old:  600 sec. new: 1200 sec."));
  // -W converts without a digit check: "abc" adds 0 minutes, which the central manager refuses.
  Ran nothing = tool(QM_QMMODIFY, {"-W", "abc", step_id(job)});
  EXPECT_EQ(nothing.out, "qmmodify: The value requested for job step " + full_step(job) + " is not valid.\nqmmodify" +
                             kNotSent)
      << nothing.all();
}

TEST_F(JobToolsChain, PreemptVacateSuspendAndResume) {
  int job = submit("nobody", "", kSleeper);
  const std::string started = full_step(job) + " state change Pending(old)->Starting(cur)->Running(new)";
  ASSERT_TRUE(logged(started)) << chain_everything();
  // Vacated by the user selection of this schedd's steps, the step runs again.
  Ran vacate = tool(QM_QMPREEMPT, {"-m", "vc", "-u", "nobody"});
  EXPECT_EQ(vacate.out, "qmpreempt" + kSent) << vacate.all();
  EXPECT_EQ(vacate.code, 0);
  // The same transition must appear a second time; a single entry could be the first start, from
  // before the vacate.
  ASSERT_TRUE(logged(started, 2)) << chain_everything();
  ASSERT_TRUE(shows(job, "R"));
  // A job with a running step cannot be moved: the central manager's text comes back.
  Ran move = tool(QM_MOVE_JOB_CLIENT, {"c2", job_id(job)});
  // rfind() with position 0 compares only the beginning, so further text after the message does
  // not fail the test.
  EXPECT_EQ(move.out.rfind("rc -6\nqmmovejob: 4071-383 Cannot move job " + job_id(job) + " because step " +
                               full_step(job) + " is not in an idle state, current state is Running.\n", 0),
            0u)
      << move.all();

  Ran suspend = tool(QM_QMPREEMPT, {"-m", "su", step_id(job)});
  EXPECT_EQ(suspend.out, "qmpreempt" + kSent) << suspend.all();
  EXPECT_EQ(suspend.code, 0);
  // The suspension must be visible before the resume is sent, or the resume could reach a step
  // that is still running.
  EXPECT_TRUE(shows(job, "E")) << chain_everything();
  Ran resume = tool(QM_QMPREEMPT, {"-r", step_id(job)});
  EXPECT_EQ(resume.out, "qmpreempt" + kSent) << resume.all();
  EXPECT_EQ(resume.code, 0);
  EXPECT_TRUE(logged("Step " + full_step(job) + " resumed by user root"));
}

}  // namespace
