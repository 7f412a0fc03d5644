// qmq -s across test hosts: the adapter checks over machines whose switch adapters a peer reports.
// qmh01 runs the central manager, the schedd and a real start daemon; qmh02 and qmh03 have
// machine sections with a start daemon but run none: in each of their namespaces the order peer
// reports the machine as its start daemon would, Idle with switch adapters on one fabric (and on
// qmh03 a multilink adapter), standing in for the switch layer this platform has none of. Under
// the external scheduler no step is started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostsWorld.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

const char kApiNote[] =
    "The configuration keyword SCHEDULER_TYPE is set to API. qmq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n";

class QmqAnalysisRoad : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(3, 1);
    extra_["SCHEDULER_TYPE"] = "API";
    masters_ = false;
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_daemon("qmh01", "negotiator"));
    ASSERT_TRUE(start_daemon("qmh01", "schedd"));
    ASSERT_TRUE(start_daemon("qmh01", "startd"));
  }
  // The order peer on the host reports it to the central manager: Idle, room for the executable
  // and its image, and the adapters.
  ::testing::AssertionResult report(const std::string& host, const std::string& adapters) {
    Ran sent = on(host, {QM_ORDER_PEER, "--send", "--host", canonical("qmh01"), "--port", "9612", "--munge-socket",
                         path(host, "munge/munge.socket"), "--as-startd", "--code", "20", "--machine",
                         "state=Idle,configtime=100,disk=1000000,swap=1000000,adapters=" + adapters});
    if (sent.code() != 0) return ::testing::AssertionFailure() << sent.all();
    return ::testing::AssertionSuccess();
  }
  // qmq -s on qmh01 of a parallel step of tasks on one node with the network statement, once
  // its output holds the line: what follows the API note.
  std::string analysis(const std::string& network, int tasks, const std::string& line) {
    Ran ran;
    const std::string file = write_job("mpi.cmd", "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = " +
                                                      std::to_string(tasks) + "\n# @ network.MPI = " + network +
                                                      "\n# @ executable = /bin/true\n# @ queue\n");
    std::string job;
    // The daemons started without a master: the schedd takes jobs once it is up.
    eventually([&] { return !(job = submit("qmh01", file, ran, "nobody")).empty(); }, std::chrono::seconds(60));
    EXPECT_FALSE(job.empty()) << ran.all();
    Ran asked;
    eventually(
        [&] {
          asked = on("qmh01", {"qmq", "-s", job + ".0"});
          return asked.out.find(line) != std::string::npos;
        },
        std::chrono::seconds(60));
    size_t at = asked.out.find(kApiNote);
    EXPECT_NE(at, std::string::npos) << asked.all();
    return at == std::string::npos ? asked.out : asked.out.substr(at + sizeof kApiNote - 1);
  }
  // The analysis ends with the text.
  void expect_ending(const std::string& network, int tasks, const std::string& ending) {
    std::string got = analysis(network, tasks, ending);
    EXPECT_TRUE(got.size() >= ending.size() && got.compare(got.size() - ending.size(), ending.size(), ending) == 0)
        << got;
  }
};

const char kWindow[] = "sn0:1:network=16/free=1/ready=1/links=1/type=sn_single";

TEST_F(QmqAnalysisRoad, ThePeerMachinesWindowsHoldTooFewTasks) {
  ASSERT_TRUE(report("qmh02", kWindow));
  ASSERT_TRUE(report("qmh03", kWindow));
  const std::string ending =
      "\n\nThis job step has a minimum of 4 tasks.\nThe available adapter windows can support 2 tasks of this job step.\n"
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this job "
      "step.\n";
  expect_ending("sn_single,not_shared,US", 4, ending);
}

TEST_F(QmqAnalysisRoad, AggregateAdaptersWithTooFewRcxtBlocks) {
  const std::string aggregate = "sn0:8:network=16/free=8/ready=1/links=1/type=sn_single/memory=4+agg0:0:kind=95/manages=sn0";
  ASSERT_TRUE(report("qmh02", aggregate));
  ASSERT_TRUE(report("qmh03", aggregate));
  const std::string ending =
      "\n\nThis job step has a minimum of 4 tasks.\nThe available adapter rCxt blocks can support 2 tasks of this job "
      "step.\nThe available adapter rCxt blocks of machines in the cluster is insufficient to meet the requirement of "
      "this job step.\n";
  expect_ending("sn_single,shared,US,low,instances=1,rcxtblocks=4", 4, ending);
}

TEST_F(QmqAnalysisRoad, TheMultilinkAdapterInUserSpaceAndAStepThatPassesEveryCheck) {
  ASSERT_TRUE(report("qmh02", kWindow));
  ASSERT_TRUE(report("qmh03", std::string(kWindow) + "+ml0:0:kind=66/multilink=en0/type=ethernet"));
  const std::string ending =
      "\n\nThis job step has requested a network type = ml0 and an adapter mode = US.\nThis combination of network type "
      "and adapter mode is not supported by any machine in the cluster.\n";
  expect_ending("ml0,shared,US", 1, ending);

  // It passes every check; a user-space sn_single step without aggregate adapters is placed on the
  // fabric of network 0 alone, which no machine has: the analysis cannot tell.
  const std::string cannot_tell =
      "The status of job step is : Idle\nThe qmq command is unable to determine the reason why this job step is in "
      "this state.\n";
  expect_ending("sn_single,shared,US", 1, cannot_tell);
}

// The sn_single step is placed on the fabric of network 0 alone: its one machine fails a basic
// test there (the order peer's machines have no classes), and the other fabric is not shown.
TEST_F(QmqAnalysisRoad, AUserSpaceSnSingleStepIsPlacedOnFabricZeroOnly) {
  ASSERT_TRUE(report("qmh02", "sn0:1:network=0/free=1/ready=1/links=1/type=sn_single"));
  ASSERT_TRUE(report("qmh03", "sn0:1:network=7/free=4/ready=1/links=1/type=sn_single"));
  const std::string got = analysis("sn_single,shared,US", 1, "Status of machines connected to switch fabric number 0:");
  EXPECT_NE(got.find("This Quarrymill cluster does not have sufficient resources at the present time to run this job "
                     "step.\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("The following machine is unable to meet the Basic Requirements.\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\n   " + canonical("qmh02") + " : "), std::string::npos) << got;
  EXPECT_NE(got.find("Minimum machine instance(s) required: 1; Number of machine(s) meeting requirements: 0.\n"),
            std::string::npos)
      << got;
  EXPECT_EQ(got.find("fabric number 7"), std::string::npos) << got;
}

}  // namespace
