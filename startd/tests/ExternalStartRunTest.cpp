// The external scheduler's start command (84) on the whole chain: SCHEDULER_TYPE API, so nothing
// starts by itself; the external scheduler is the central manager's test client with the MUNGE
// credential of an administrator ("bin") unless a case says otherwise; jobs come from qmsubmit
// run as nobody; qmq shows where they run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ChainRunWorld.h"
#include "ProgramRun.h"

namespace {

class ExternalStartRun : public ChainRunWorld {
 protected:
  virtual const char* scheduler() const { return "API"; }

  void SetUp() override {
    ChainRunWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    keywords_["SCHEDULER_TYPE"] = scheduler();
    keywords_["QMILL_ADMIN"] = "bin";
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE D_QUEUE";
    // The submitting user reads the configuration and the job command files.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    admin_ = "[class small]\n[class large]\n[machine " + host_ + "]\nclass = small large\nmax_starters = 1\n";
  }

  // qmsubmit as nobody of one step of the class with the further keywords: the step's id.
  std::string submit(const std::string& job_class, const std::string& keywords = "",
                     const std::string& body = "sleep 600\n") {
    std::string text = "#!/bin/sh\n# @ class = " + job_class + "\n# @ initialdir = " + job_dir() +
                       "\n# @ output = " + job_dir() + "/job.out\n# @ error = " + job_dir() + "/job.err\n" +
                       keywords + "# @ queue\n" + body;
    std::string file = dir_.write("job." + std::to_string(++jobs_), text);
    chmod(file.c_str(), 0644);
    ProgramRun submitted = run_program(dir_, {QM_QMSUBMIT_PROGRAM, file}, "nobody", 90000);
    EXPECT_EQ(submitted.code, 0) << submitted.all();
    std::string id = host_ + "." + std::to_string(jobs_) + ".0";
    EXPECT_TRUE(logged("Adding new step " + id)) << chain_everything();
    return id;
  }

  // The start request from the test client as the user: what it printed ("reply <n>").
  std::string start_step(const std::string& id, const std::string& machines, const std::vector<std::string>& more = {},
                         const std::string& user = "bin") {
    // Every start request is answered; the wait is long because an unknown machine's name is
    // looked up first, which takes the resolver's time-out where no name service answers.
    std::vector<std::string> arguments = {"--as-user", user, "--steps", id, "--wait", "60"};
    if (!machines.empty()) {
      arguments.push_back("--machines");
      arguments.push_back(machines);
    }
    arguments.insert(arguments.end(), more.begin(), more.end());
    std::string printed = step_command("start", arguments);
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    return printed;
  }

  // qmq's listing once it holds the part.
  std::string listing_with(const std::string& part) {
    std::string last;
    eventually([&] {
      last = run_program(dir_, {QM_QMQ_PROGRAM}, "", 30000).out;
      return last.find(part) != std::string::npos;
    });
    return last;
  }

  int jobs_ = 0;
};

TEST_F(ExternalStartRun, AnIdleSerialStepStartsOnTheNamedMachineAndRuns) {
  ASSERT_TRUE(start());
  const std::string id = submit("small");
  ASSERT_EQ(start_step(id, host_), "reply 0") << chain_everything();
  EXPECT_TRUE(logged("Node check OK.  No adapter resources being assigned.  Returning API_OK")) << chain_everything();
  EXPECT_TRUE(logged("Started step " + id)) << chain_everything();
  EXPECT_TRUE(logged("Received ack=1 from JOB_START for " + id)) << chain_everything();
  ASSERT_TRUE(logged(id + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  std::string shown = listing_with(" R ");
  EXPECT_NE(shown.find(" R "), std::string::npos) << shown;
  EXPECT_NE(shown.find(host_.substr(0, host_.find('.'))), std::string::npos) << shown;
}

// A parallel step of one node instance of two tasks on [M, M]: both tasks on M, booked once with
// its two tasks.
TEST_F(ExternalStartRun, BothTasksOfAnInstanceRunOnItsMachineBookedOnce) {
  admin_ = "[class small]\n[machine " + host_ + "]\nclass = small small\nmax_starters = 2\n";
  ASSERT_TRUE(start());
  const std::string id = submit("small", "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 2\n");
  ASSERT_EQ(start_step(id, host_ + "," + host_), "reply 0") << chain_everything();
  EXPECT_TRUE(logged("mach_list[0] = " + host_ + " added to node")) << chain_everything();
  EXPECT_EQ(count_of(log(), " added to node"), 1);
  EXPECT_TRUE(logged("Runclass count 2, machine steps running 1, machine tasks running 2,")) << chain_everything();
  EXPECT_TRUE(logged(id + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
}

// Every refusal answers its code, logs its line and changes nothing: the refused steps stay Idle.
TEST_F(ExternalStartRun, RefusalsAnswerTheirCodeAndChangeNothing) {
  ASSERT_TRUE(start());
  const std::string running = submit("small");
  ASSERT_EQ(start_step(running, host_), "reply 0") << chain_everything();
  ASSERT_TRUE(logged(running + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  const std::string large = submit("large");

  struct Case {
    std::string step, machines;
    std::vector<std::string> more;
    std::string user, reply, line;
  } cases[] = {
      // The step is not looked up for a requester who is no administrator: -7, not -5.
      {host_ + ".98.0", host_, {}, "nobody", "reply -7", "nobody not an adminstrator, job start command rejected."},
      {host_ + ".99.0", host_, {}, "bin", "reply -5", "Step " + host_ + ".99.0 not found by Start command."},
      {running, host_, {}, "bin", "reply -9", "Step " + running + " is not in a valid state to be started."},
      {large, host_, {}, "bin", "reply -10",
       "Machine " + host_ + " busy: total_starters_inuse=1 max_starters=1"},
  };
  for (const Case& c : cases) {
    const int before = count_of(log(), c.line);
    EXPECT_EQ(start_step(c.step, c.machines, c.more, c.user), c.reply) << c.line << "\n" << chain_everything();
    EXPECT_TRUE(logged(c.line, before + 1)) << c.line;
  }
  EXPECT_EQ(count_of(log(), "Started step " + large), 0);
}

// The refusals that need a free starter: the machine runs nothing.
TEST_F(ExternalStartRun, RefusalsOnAFreeMachineBookNothing) {
  admin_ = "[class small]\n[class other]\n[machine " + host_ + "]\nclass = small\nmax_starters = 1\n";
  ASSERT_TRUE(start());
  const std::string other = submit("other");
  const std::string demanding = submit("small", "# @ requirements = (Memory > 999999999)\n");
  EXPECT_EQ(start_step(other, host_), "reply -11") << chain_everything();
  EXPECT_TRUE(logged("Run class other not found on machine " + host_ + "."));
  EXPECT_EQ(start_step(demanding, host_), "reply -12") << chain_everything();
  EXPECT_TRUE(logged("Requirements not met on machine " + host_ + "."));
  const std::string fine = submit("small");
  // The second name names no machine, after the first was tested.
  EXPECT_EQ(start_step(fine, host_ + ",nosuch.invalid"), "reply -10") << chain_everything();
  EXPECT_TRUE(logged("Cannot find machine nosuch.invalid."));
  EXPECT_EQ(start_step(fine, host_,
                       {"--devices", "sw9", "--protocols", "MPI", "--subsystems", "IP", "--windows", "-1", "--memory",
                        "0"}),
            "reply -21")
      << chain_everything();
  EXPECT_TRUE(logged("Adapter sw9 could not be found for machine " + host_));
  // Nothing was booked: the acceptable step still starts on the one starter.
  EXPECT_EQ(start_step(fine, host_), "reply 0") << chain_everything();
  EXPECT_TRUE(logged(fine + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
}

// A step the system preempted (request kind 2, suspend) goes back to its machine: 96 to the
// schedd, the start daemon resumes it. A user-preempted step is not restarted.
TEST_F(ExternalStartRun, ASystemPreemptedStepIsResumedAndAUserPreemptedOneIsNot) {
  ASSERT_TRUE(start());
  const std::string id = submit("small");
  ASSERT_EQ(start_step(id, host_), "reply 0") << chain_everything();
  ASSERT_TRUE(logged(id + " state change Pending(old)->Starting(cur)->Running(new)")) << chain_everything();
  ASSERT_EQ(step_command("preempt", {"--as-user", "bin", "--type", "2", "--value", "0", "--string", id}), "reply 0")
      << chain_everything();
  ASSERT_TRUE(logged("(cur)->Preempted(new)")) << chain_everything();

  EXPECT_EQ(start_step(id, "ignored.invalid"), "reply 0") << chain_everything();
  EXPECT_TRUE(logged("Preempted(cur)->Resume Pending(new)")) << chain_everything();
  EXPECT_TRUE(logged("decrement_preempted_initiators: preempted_initiators decremented to 0 on machine " + host_));
  EXPECT_TRUE(schedd_logged("ResumeJob (96) from ")) << chain_everything();
  EXPECT_TRUE(eventually([&] { return startd_log().find("JOB_RESUME: received resume order for " + id) != std::string::npos; }))
      << chain_everything();
  EXPECT_TRUE(logged("Resume Pending(cur)->Running(new)")) << chain_everything();
  std::string shown = listing_with(" R ");
  EXPECT_NE(shown.find(" R "), std::string::npos) << shown;

  // Kind 0: the user-preempted queue; the start command leaves it alone.
  ASSERT_EQ(step_command("preempt", {"--as-user", "bin", "--type", "0", "--value", "0", "--string", id}), "reply 0");
  ASSERT_TRUE(logged("(cur)->Preempted(new)", 2)) << chain_everything();
  EXPECT_EQ(start_step(id, host_), "reply -5") << chain_everything();
  EXPECT_TRUE(logged(" could not find step " + id +
                     " on system preempted steps queue. Request to restart step will be ignored"));
}

class ExternalStartUnderDefault : public ExternalStartRun {
 protected:
  const char* scheduler() const override { return "QM_DEFAULT"; }
};

TEST_F(ExternalStartUnderDefault, TheInternalSchedulerRefusesEveryStart) {
  ASSERT_TRUE(start());
  EXPECT_EQ(start_step(host_ + ".5.0", host_), "reply -14") << chain_everything();
  EXPECT_TRUE(logged("Internal scheduler on, can't start job."));
}

}  // namespace
