// Resource-set placement on a one-machine cluster under the backfill scheduler. The Linux start
// daemon reports neither CPUs for resource sets nor modules, so the order peer stands for it: it
// reports this machine with the CPUs and modules of the case, listens on the start daemon's port
// and records the schedd's start orders. The cluster schedules by ConsumableCpus, of which the
// machine has 16: more than its CPUs, so that the consumable count lets a step through to the
// CPU and module checks, which are what refuse it here.
#include <sys/utsname.h>

#include <string>
#include <utility>

#include "ClusterWorld.h"
#include "MungeFixture.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

class AffinityRoad : public e2e::ClusterWorld {
 protected:
  // The resource-set part of the machine report ("rset=1,rsetcpus=10", ...).
  explicit AffinityRoad(std::string resource_sets) : resource_sets_(std::move(resource_sets)) {}

  void SetUp() override {
    use_scheduler("BACKFILL");
    extra_["STARTD_RUNS_HERE"] = "false";
    extra_["SCHEDULE_BY_RESOURCES"] = "ConsumableCpus";
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_FULLDEBUG";
    admin_extra_ = "[machine $(host)]\nresources = ConsumableCpus(16)\n";
    ClusterWorld::SetUp();
  }
  void TearDown() override {
    if (peer_.running()) peer_.stop(SIGTERM, 5000);
    ClusterWorld::TearDown();
  }

  // The peer takes the start daemon's port, then reports the machine until the collector has it.
  ::testing::AssertionResult after_master_starts() override {
    setenv("QM_ORDER_PEER_RECORD", path("startd.record").c_str(), 1);
    setenv("QM_ORDER_PEER_ROLE", "startd", 1);
    std::string why;
    if (peer_.start({QM_ORDER_PEER, "-f"}, path("peer.out"), path("peer.err"), why) != 0) {
      return ::testing::AssertionFailure() << why;
    }
    struct utsname names {};
    uname(&names);
    const std::string report = std::string("cpus=10,state=Idle,swap=10000000,disk=10000000,arch=") + names.machine +
                               ",opsys=" + names.sysname + "," + resource_sets_;
    Ran sent;
    const bool reported = eventually(
        [&] {
          sent = run({QM_ORDER_PEER, "--send", "--port", std::to_string(port("COLLECTOR_STREAM_PORT")),
                      "--munge-socket", munge_.socket(), "--as-startd", "--code", "20", "--machine", report});
          return sent.code() == 0;
        },
        std::chrono::seconds(60));
    if (!reported) return ::testing::AssertionFailure() << "machine report: " << sent.all();
    return ::testing::AssertionSuccess();
  }

  // A parallel job of nobody's: one node of the tasks, with the keywords: its first step's id.
  std::string submit_tasks(int tasks, const std::string& keywords) {
    const std::string name = "tasks" + std::to_string(++jobs_);
    const std::string text = "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = " + std::to_string(tasks) +
                             "\n# @ wall_clock_limit = 600\n" + keywords + "# @ executable = /bin/true\n# @ queue\n";
    Ran ran;
    const std::string id = submit(write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id.empty() ? "" : id + ".0";
  }
  // Whether the peer got the schedd's start order for the step.
  bool start_ordered(const std::string& step) const {
    return ScratchDir::read(path("startd.record")).find("code 3 step \"" + step + "\"") != std::string::npos;
  }
  ::testing::AssertionResult wait_start_order(const std::string& step) const {
    if (eventually([&] { return start_ordered(step); }, std::chrono::seconds(120))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no start order for " << step << "; peer record:\n"
                                         << ScratchDir::read(path("startd.record"));
  }
  // The negotiator log's lines holding the part, as one text.
  std::string lines_with(const std::string& part) const {
    const std::string text = log("NegotiatorLog");
    std::string found;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      const size_t end = text.find('\n', at);
      found += text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return found;
  }

  TestProcess peer_;
  std::string resource_sets_;
  int jobs_ = 0;
};

// Support type 1: the CPU check hands each task four of the ten CPUs.
class ConsumableCpusRoad : public AffinityRoad {
 protected:
  ConsumableCpusRoad() : AffinityRoad("rset=1,rsetcpus=10") {}
};

TEST_F(ConsumableCpusRoad, ThreeTasksOfFourCpusFindNoRoomAndTwoStartOnCpusZeroToSeven) {
  const std::string keywords = "# @ rset = rset_consumable_cpus\n# @ resources = ConsumableCpus(4)\n";
  const std::string three = submit_tasks(3, keywords);
  ASSERT_FALSE(three.empty());
  // The check refuses the machine when the step's machine map is made; two passes find no place.
  const std::string refused = "AFNT::#CpuManager# finished checking CPU resources on " + host();
  ASSERT_TRUE(wait_log("NegotiatorLog", refused)) << log("NegotiatorLog");
  EXPECT_NE(lines_with(refused).find("RC=0"), std::string::npos) << lines_with(refused);
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: TopDog = " + three + ", now = ", 2));
  EXPECT_FALSE(start_ordered(three));

  const std::string two = submit_tasks(2, keywords);
  ASSERT_FALSE(two.empty());
  ASSERT_TRUE(wait_start_order(two));
  EXPECT_FALSE(start_ordered(three));
  const std::string usages = lines_with("AFNT::#CpuManager# created CPU usage");
  EXPECT_NE(usages.find("created CPU usage 0 1 2 3 \n"), std::string::npos) << usages;
  EXPECT_NE(usages.find("created CPU usage 4 5 6 7 \n"), std::string::npos) << usages;
}

// Support type 0 with two modules of four CPUs: a task of three CPUs fits a module once.
class McmAffinityRoad : public AffinityRoad {
 protected:
  McmAffinityRoad() : AffinityRoad("rset=0,rsetcpus=8,mcms=2x4") {}
};

TEST_F(McmAffinityRoad, ThreeTasksOfThreeCpusFindNoRoomAndTwoTakeOneModuleEach) {
  const std::string keywords =
      "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_sni_none mcm_accumulate\n"
      "# @ resources = ConsumableCpus(3)\n";
  const std::string three = submit_tasks(3, keywords);
  ASSERT_FALSE(three.empty());
  ASSERT_TRUE(wait_log("NegotiatorLog", "BF PR: TopDog = " + three + ", now = ", 2)) << log("NegotiatorLog");
  EXPECT_NE(log("NegotiatorLog").find("AFNT:#Scheduler# check_rset_usages FAILS"), std::string::npos);

  const std::string two = submit_tasks(2, keywords);
  ASSERT_FALSE(two.empty());
  ASSERT_TRUE(wait_start_order(two));
  EXPECT_FALSE(start_ordered(three));
  const std::string collected = lines_with("AFNT :#McmManager# collected single MCM CU");
  EXPECT_NE(collected.find("MCM 0 "), std::string::npos) << collected;
  EXPECT_NE(collected.find("MCM 1 "), std::string::npos) << collected;
}

}  // namespace
