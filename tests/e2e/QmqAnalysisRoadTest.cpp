// qmq -s across test hosts. The placement over real start daemons of classes of different sizes;
// the adapter checks over machines whose switch adapters a peer reports: qmh01 runs the central
// manager, the schedd and a real start daemon; qmh02 and qmh03 have machine sections with a start
// daemon but run none: in each of their namespaces the order peer reports the machine as its
// start daemon would, Idle with switch adapters on one fabric (and on qmh03 a multilink adapter),
// standing in for the switch layer this platform has none of. Under the external scheduler no
// step is started.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostsWorld.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

const char kApiNote[] =
    "The configuration keyword SCHEDULER_TYPE is set to API. qmq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n";

// The analysis of steps submitted by nobody on qmh01, asked there by nobody.
class QmqAnalysisWorld : public e2e::HostsWorld {
 protected:
  // qmq -s (with the options) of the first step of a job of the text, once its output holds the
  // line: what follows the API note.
  std::string analysis(const std::string& job_text, const std::string& line,
                       const std::vector<std::string>& options = {}) {
    Ran ran;
    const std::string file = write_job("step" + std::to_string(++jobs_) + ".cmd", job_text);
    std::string job;
    // Without a master the schedd takes jobs once it is up.
    eventually([&] { return !(job = submit("qmh01", file, ran, "nobody")).empty(); }, std::chrono::seconds(60));
    EXPECT_FALSE(job.empty()) << ran.all();
    std::vector<std::string> argv{"qmq", "-s"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(job + ".0");
    Ran asked;
    eventually(
        [&] {
          asked = on("qmh01", argv, "nobody");
          return asked.out.find(line) != std::string::npos;
        },
        std::chrono::seconds(60));
    size_t at = asked.out.find(kApiNote);
    EXPECT_NE(at, std::string::npos) << asked.all();
    return at == std::string::npos ? asked.out : asked.out.substr(at + sizeof kApiNote - 1);
  }
  // The order peer on the host sends the report to the central manager as the host's start daemon
  // would.
  ::testing::AssertionResult as_startd(const std::string& host, const std::vector<std::string>& report) {
    std::vector<std::string> argv{QM_ORDER_PEER, "--send",         "--host", canonical("qmh01"),
                                  "--port",      "9612",           "--munge-socket",
                                  path(host, "munge/munge.socket"), "--as-startd"};
    argv.insert(argv.end(), report.begin(), report.end());
    // Without a master nothing says when the central manager takes reports: a send it could not
    // take (3) is tried again.
    Ran sent;
    eventually(
        [&] {
          if ((sent = on(host, argv)).code() != 3) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return false;
        },
        std::chrono::seconds(30));
    if (sent.code() != 0) return ::testing::AssertionFailure() << sent.all();
    return ::testing::AssertionSuccess();
  }
  // The lines in the text, each a whole line of it in this order, with any lines between.
  static ::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& line : lines) {
      size_t found = text.find("\n" + line + "\n", at == 0 ? 0 : at - 1);
      if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << line << "\" in order in\n" << text;
      at = found + line.size() + 2;
    }
    return ::testing::AssertionSuccess();
  }
  // The list of the text under the header (after an empty line, up to the next one) holds just
  // the lines, in any order.
  static ::testing::AssertionResult listed(const std::string& text, const std::string& header,
                                           std::vector<std::string> lines) {
    const size_t at = text.find("\n" + header + "\n\n");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no \"" << header << "\" in\n" << text;
    std::vector<std::string> got;
    for (size_t from = at + header.size() + 3, end; (end = text.find('\n', from)) != std::string::npos && end > from;
         from = end + 1) {
      got.push_back(text.substr(from, end - from));
    }
    std::sort(got.begin(), got.end());
    std::sort(lines.begin(), lines.end());
    if (got != lines) return ::testing::AssertionFailure() << "other lines under \"" << header << "\" in\n" << text;
    return ::testing::AssertionSuccess();
  }
  int jobs_ = 0;
};

// Four hosts whose start daemons have 4, 4, 1 and 1 initiators of No_Class; qmh01 alone has
// ConsumableMemory, which the central manager schedules by.
class QmqPlacementRoad : public QmqAnalysisWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(4);
    for (int i = 0; i < 4; ++i) hosts_[i].starters = i < 2 ? 4 : 1;
    extra_["SCHEDULER_TYPE"] = "API";
    extra_["SCHEDULE_BY_RESOURCES"] = "ConsumableMemory";
    admin_text_ = "[machine qmh01]\nresources = ConsumableMemory(200)\n";
    HostsWorld::SetUp();
  }
  static std::string tasks(const std::string& keywords) {
    return "# @ job_type = parallel\n" + keywords + "# @ executable = /bin/true\n# @ queue\n";
  }
  static std::string line(const std::string& host, const std::string& text) {
    return "   " + canonical(host) + " : " + text;
  }
};

const char kSufficient[] = "This Quarrymill cluster has sufficient resources to run this job step.";

TEST_F(QmqPlacementRoad, BlocksAndConsumablesOverClassesOfFourFourOneAndOneInitiators) {
  const std::string ten_in_fours = tasks("# @ total_tasks = 10\n# @ blocking = 4\n");
  std::string got = analysis(ten_in_fours, "can not be assigned to the machines in the Quarrymill cluster.");
  EXPECT_NE(got.find("This Quarrymill cluster does not have sufficient resources"), std::string::npos) << got;
  EXPECT_TRUE(in_order(got, {"   Blocking : 4", "   Total Tasks : 10"}));
  EXPECT_TRUE(listed(got, "The following machine(s) can run some blocks of 4 task(s) of this job step:",
                     {line("qmh01", "Number of tasks = 4*1 + 0"), line("qmh02", "Number of tasks = 4*1 + 0")}));
  EXPECT_TRUE(listed(got, "The following machine(s) can run some tasks of this job step:",
                     {line("qmh03", "Number of tasks = 4*0 + 1"), line("qmh04", "Number of tasks = 4*0 + 1")}));
  EXPECT_TRUE(in_order(got, {"This job step has (10 = 4*2 + 2) task(s).",
                             "The 2 \"remainder\" task(s) can not be assigned to the machines in the Quarrymill "
                             "cluster."}));

  got = analysis(tasks("# @ total_tasks = 9\n# @ blocking = 4\n"), kSufficient);
  EXPECT_TRUE(in_order(got, {"SUMMARY", "", kSufficient})) << got;
  got = analysis(tasks("# @ total_tasks = 10\n# @ blocking = unlimited\n"), kSufficient);
  EXPECT_TRUE(in_order(got, {"SUMMARY", "", kSufficient})) << got;

  // Two tasks of 100 fit the 200 of qmh01; the others have none.
  got = analysis(tasks("# @ total_tasks = 10\n# @ blocking = unlimited\n# @ resources = ConsumableMemory(100)\n"),
                 "The amount of available consumable resources is insufficient.");
  EXPECT_TRUE(listed(got, "The following machine(s) can run some tasks of this job step:",
                     {line("qmh01", "Number of task(s) = 2")}));
  const std::string insufficient = "The amount of available consumable resources is insufficient.";
  EXPECT_TRUE(listed(got, "The following machine(s) can not run any task of this job step:",
                     {line("qmh02", insufficient), line("qmh03", insufficient), line("qmh04", insufficient)}));
}

class QmqAnalysisRoad : public QmqAnalysisWorld {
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
    return as_startd(host, {"--code", "20", "--machine",
                            "state=Idle,configtime=100,disk=1000000,swap=1000000,adapters=" + adapters});
  }
  // qmq -s on qmh01 of a parallel step of tasks on one node with the network statement, once
  // its output holds the line: what follows the API note.
  std::string analysis(const std::string& network, int tasks, const std::string& line,
                       const std::vector<std::string>& options = {}) {
    return QmqAnalysisWorld::analysis("# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = " +
                                          std::to_string(tasks) + "\n# @ network.MPI = " + network +
                                          "\n# @ executable = /bin/true\n# @ queue\n",
                                      line, options);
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

  // A host list with no machine of network 0: the step cannot be placed on its one fabric.
  const std::string ending =
      "Job step has adapter network requirements for switch fabric number 0 that can not be satisfied.\n"
      "No machine in the specified host list is connected to switch fabric number 0:\n";
  const std::string host_list = analysis("sn_single,shared,US", 1, ending, {"-h", canonical("qmh01"), canonical("qmh03"), "-j"});
  EXPECT_TRUE(host_list.size() >= ending.size() &&
              host_list.compare(host_list.size() - ending.size(), ending.size(), ending) == 0)
      << host_list;
}

// Striped requirements over two fabrics (networks 0 and 7) of aggregate adapters, on machines the
// order peer reports whole, classes included, so that they pass the basic tests: qmh02 has four
// windows on network 0 and one on 7, qmh03 one on 7, qmh04 four on 0.
class QmqStripedRoad : public QmqAnalysisRoad {
 protected:
  void SetUp() override {
    hosts_ = hosts(4, 1);
    extra_["SCHEDULER_TYPE"] = "API";
    masters_ = false;
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_daemon("qmh01", "negotiator"));
    ASSERT_TRUE(start_daemon("qmh01", "schedd"));
    ASSERT_TRUE(start_daemon("qmh01", "startd"));
    ASSERT_TRUE(striped("qmh02", "sn0:4:network=0/free=4/ready=1/links=1/type=sn_single+"
                                 "sn1:1:network=7/free=1/ready=1/links=1/type=sn_single+agg0:0:kind=95/manages=sn0.sn1"));
    ASSERT_TRUE(striped("qmh03", "sn0:1:network=7/free=1/ready=1/links=1/type=sn_single+agg0:0:kind=95/manages=sn0"));
    ASSERT_TRUE(striped("qmh04", "sn0:4:network=0/free=4/ready=1/links=1/type=sn_single+agg0:0:kind=95/manages=sn0"));
  }
  // The whole machine as its start daemon would report it: Idle, this system, a class of four
  // initiators, room for the executable, and the adapters.
  ::testing::AssertionResult striped(const std::string& host, const std::string& adapters) {
    struct utsname names {};
    uname(&names);
    return as_startd(host, {"--code", "20", "--machine",
                            std::string("state=Idle,configtime=100,disk=1000000,swap=1000000,classes=No_Class:4,arch=") +
                                names.machine + ",opsys=" + names.sysname + ",adapters=" + adapters});
  }
};

// Two tasks on one node fit fabric 0 on either machine; fabric 7 has two windows in all but one per
// machine, so the striped pass fails there. A host list with no machine on fabric 7 fails it as
// not connected.
TEST_F(QmqStripedRoad, AStripedStepThatNoMachineOfFabricSevenHoldsAndAHostListWithoutFabricSeven) {
  const std::string fails =
      "Job step has \"striped\" switch adapter requirements. However, machines connected to switch fabric number 7 "
      "can not meet these requirements.\n";
  std::string got = analysis("csss,shared,US", 2, fails);
  EXPECT_NE(got.find(fails + "\nStatus of machines connected to switch fabric number 7:\n"), std::string::npos) << got;

  const std::string unconnected =
      "Job step has \"striped\" switch adapter requirements. However, the machines in host list are not connected to "
      "switch fabric number 7.\n";
  got = analysis("csss,shared,US", 2, unconnected, {"-h", canonical("qmh01"), canonical("qmh04"), "-j"});
  EXPECT_NE(got.find(unconnected), std::string::npos) << got;
}

}  // namespace
