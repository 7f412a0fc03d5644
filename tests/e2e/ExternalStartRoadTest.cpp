// The external scheduler's start command on the road: the whole cluster under SCHEDULER_TYPE API
// (the master, the central manager, the schedd stand-in, the start daemon), where nothing starts
// by itself; the external scheduler is the central manager's test client as the administrator.
#include <string>

#include "ClusterWorld.h"
#include "Waiting.h"

namespace {

class ExternalStartRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    use_scheduler("API");
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_QUEUE D_NEGOTIATE";
    ClusterWorld::SetUp();
  }

  // The start request for the step on the machine: what the client printed.
  e2e::Ran start_step(const std::string& step, const std::string& machine) {
    return run({QM_CM_TEST_CLIENT, "--step-command", "start", "--munge-socket", munge_.socket(), "--port",
                std::to_string(port("NEGOTIATOR_STREAM_PORT")), "--steps", step, "--machines", machine});
  }
};

// The start daemon times the wall-clock limit of a step the external scheduler placed: a serial
// step, whose one machine is its primary node.
TEST_F(ExternalStartRoad, AStepPlacedByTheExternalSchedulerEndsRemovedAtItsWallClockLimit) {
  const std::string jobs = users_directory("jobs", "nobody");
  ASSERT_FALSE(jobs.empty());
  const std::string file = write_job("limited.cmd", "#!/bin/sh\n# @ wall_clock_limit = 00:00:05\n# @ initialdir = " + jobs +
                                                        "\n# @ output = " + jobs + "/out\n# @ error = " + jobs +
                                                        "/err\n# @ queue\nsleep 600\n");
  e2e::Ran submitted;
  const std::string job = submit(file, submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  const std::string step = job + ".0";
  ASSERT_TRUE(wait_log("NegotiatorLog", "Adding new step " + step));
  // The schedd's host, as the job's id names it, is this machine.
  const std::string machine = job.substr(0, job.rfind('.'));
  e2e::Ran started = start_step(step, machine);
  ASSERT_EQ(started.out, "reply 0\n") << started.all() << log("NegotiatorLog");
  EXPECT_TRUE(wait_log("NegotiatorLog", step + " state change Pending(old)->Starting(cur)->Running(new)"));
  EXPECT_TRUE(wait_log("StartLog", "exceeded the Hard Wall Clock limit of 5"));
  // The soft limit, equal to the hard one, expires in the same second: the step ends Removed by
  // the hard limit's order, or Completed when the soft limit's signal ended its job first.
  const std::string ended = step + " state change Starting(old)->Running(cur)->";
  EXPECT_TRUE(eventually([&] {
    const std::string negotiator = log("NegotiatorLog");
    return negotiator.find(ended + "Removed(new)") != std::string::npos ||
           negotiator.find(ended + "Completed(new)") != std::string::npos;
  })) << log("NegotiatorLog");
}

}  // namespace
