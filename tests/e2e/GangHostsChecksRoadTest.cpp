// The gang scheduler's own checks on ten test hosts of one starter each (GangHosts.h), on one
// cluster: the disjoint sets at start-up and their reorganisation while nothing is queued, the
// matrix refresh request (108) and the matrix query (100), and a top dog's reservation with the
// secondary steps around it.
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "GangHosts.h"
#include "TextCount.h"

namespace {

using e2e::Ran;
using e2e_gang::GangHosts;
using e2e_gang::kLong;

const char kReorganised[] = "Gang: done reorganizing scheduling disjset sets = ";
const char kPassTime[] = "Do_Gang_dispatching_time = ";

class GangChecks : public GangHosts {
 protected:
  void SetUp() override {
    extra_["GANG_MATRIX_NODE_SUBSET_SIZE"] = "4";
    extra_["GANG_MATRIX_REORG_CYCLE"] = "1";
    extra_["STARTD_DEBUG"] = "D_FULLDEBUG";
    hosts_ = hosts(10, 1);
    start_cluster();
  }

  // A two-or-more-node step of one task per node whose wall-clock limit is the given text; its
  // tasks wait for <name>.go as submit_step's do.
  std::string submit_nodes(const std::string& name, int nodes, const std::string& limit) {
    const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ job_type = parallel\n# @ initialdir = " +
                             work_ + "\n# @ output = " + name + ".out\n# @ error = " + name +
                             ".err\n# @ wall_clock_limit = " + limit + "\n# @ node = " + std::to_string(nodes) +
                             "\n# @ tasks_per_node = 1\n# @ queue\nwhile [ ! -e " + name +
                             ".go ]; do sleep 0.2; done\n";
    Ran ran;
    const std::string id = submit("qmh01", write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    if (!id.empty()) jobs_[name] = id;
    return id.empty() ? "" : id + ".0";
  }

  // The negotiator's log from the end of the last pass before the one that logged the text up to
  // the end of that pass (empty when no pass logged it).
  std::string pass_with(const std::string& text) const {
    const std::string all = negotiator();
    const size_t at = all.find(text);
    if (at == std::string::npos) return "";
    const size_t before = all.rfind(kPassTime, at);
    const size_t begin = before == std::string::npos ? 0 : all.find('\n', before);
    const size_t end = all.find(kPassTime, at);
    return all.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  // The matrix query (100) for the host, sent as root on qmh01: what the client printed.
  std::string matrix_of(const std::string& host) const {
    return on("qmh01", {QM_CM_TEST_CLIENT, "--munge-socket", path("qmh01", "munge/munge.socket"), "--port", "9614",
                        "--destination", canonical("qmh01"), "--matrix", "--expanded", "0", "--flags", "0x40",
                        "--host", canonical(host)})
        .out;
  }
};

// One cluster of ten start daemons, subset size 4, a reorganisation every pass:
// - At start-up no start daemon has reported: the start-up sets are the one empty set. With all ten
//   machines idle and nothing queued, every pass reorganises them into two sets (one of four, one
//   of six: a third group of two would be below the subset size).
// - A matrix refresh request (108) sent as root from a start daemon's host is answered 1 and
//   logged; that start daemon, and no other, gets a matrix list (105) of no matrices.
// - A step of six nodes runs; a step of eight cannot start on the four free machines and, as its
//   domain's top dog, reserves them and four of the first step's, from that step's end on. A
//   later two-node step whose limit ends after that time is kept off the reserved machines; one
//   whose limit ends before it starts there in the same pass.
// - The matrix query (100) for a host of the running step returns that host's schedule with the
//   step in its cell.
TEST_F(GangChecks, SetsRefreshMatrixQueryAndTopDogReservation) {
  EXPECT_EQ(count_of(negotiator(), " LOCK: Released lock for disjoint set path in scheduler_init with disjset number = 1\n"),
            1)
      << negotiator();

  // The reorganisation once every start daemon has reported.
  ASSERT_TRUE(logged(std::string(kReorganised) + "2\n", 3));
  {
    const std::string all = negotiator();
    const std::string since = all.substr(all.find(std::string(kReorganised) + "2\n"));
    EXPECT_EQ(count_of(since, kReorganised), count_of(since, std::string(kReorganised) + "2\n")) << since;
    EXPECT_GE(count_of(since, kReorganised), count_of(since, kPassTime)) << since;
  }

  // The refresh request from qmh05's start daemon's host.
  const std::string from = canonical("qmh05");
  Ran refresh = on("qmh05", {QM_ORDER_PEER, "--send", "--port", "9614", "--host", canonical("qmh01"), "--munge-socket",
                             path("qmh05", "munge/munge.socket"), "--sender", from, "--code", "108"});
  EXPECT_NE(refresh.out.find("answer 1"), std::string::npos) << refresh.all();
  EXPECT_TRUE(logged("Request for Matrix Refresh received from " + from + "\n"));
  EXPECT_TRUE(wait_log("qmh05", "StartLog", "Transaction 105 ended with status 1.", 1, kLong)) << log("qmh05", "StartLog");
  const std::string start_log = log("qmh05", "StartLog");
  EXPECT_EQ(count_of(start_log, "Cannot receive count of gang scheduling matrices"), 0) << start_log;
  EXPECT_EQ(count_of(start_log, "Cannot receive gang scheduling matrix buffer"), 0) << start_log;
  // No matrix in the list: none was handed on to the start daemon.
  EXPECT_EQ(count_of(start_log, "Gang Scheduling Matrix received by Startd"), 0) << start_log;
  for (const char* other : {"qmh01", "qmh02", "qmh10"}) {
    EXPECT_EQ(count_of(log(other, "StartLog"), "Transaction 105 "), 0) << other;
  }

  // Six of the ten machines busy until the first step's limit.
  const std::string six = submit_nodes("six", 6, "00:10:00");
  ASSERT_FALSE(six.empty());
  ASSERT_TRUE(wait_state(six, "Running"));
  const std::string six_hosts = step(six).machines;

  // The query for one of its hosts: that host's schedule, the step in its cell.
  std::string busy_host;
  for (int n = 1; n <= 10 && busy_host.empty(); ++n) {
    const std::string host = (n < 10 ? "qmh0" : "qmh") + std::to_string(n);
    if (six_hosts.find(canonical(host)) != std::string::npos) busy_host = host;
  }
  ASSERT_FALSE(busy_host.empty()) << six_hosts;
  // One CPU of one slice; the ending integer is root's administrator flag.
  EXPECT_EQ(matrix_of(busy_host), "matrix nodes 1\nnode " + canonical(busy_host) + " slices 1 cells " + six + "\nend 1\n");

  // Eight nodes: four are free, so the step reserves the machines that free up first.
  const std::string eight = submit_nodes("eight", 8, "00:05:00");
  ASSERT_FALSE(eight.empty());
  ASSERT_TRUE(logged("Step " + eight + " can't start. Reserve nodes\n"));
  EXPECT_FALSE(lines_with("Scheduling top dog - step " + eight + " in domain 0").empty()) << negotiator();
  // The six machines of the running step are its busy slots.
  EXPECT_FALSE(lines_with("Step " + eight + " min nodes is 8, busy slots # is 6").empty()) << negotiator();
  const std::vector<std::string> delays = lines_with("Step " + eight + " delay start time is ");
  ASSERT_FALSE(delays.empty()) << negotiator();
  const std::string& delay_line = delays.back();
  const long delay = std::atol(delay_line.c_str() + delay_line.find(" is ") + 4);

  // Twenty minutes end after the reservation begins, two minutes before it.
  const std::string late = submit_nodes("late", 2, "00:20:00");
  ASSERT_FALSE(late.empty());
  ASSERT_TRUE(logged("Scheduling secondary job - step " + late + " in domain 0"));
  const std::string early = submit_nodes("early", 2, "00:02:00");
  ASSERT_FALSE(early.empty());
  ASSERT_TRUE(wait_state(early, "Running"));
  const long now = static_cast<long>(time(nullptr));
  EXPECT_LT(now + 120, delay) << delay_line;
  EXPECT_GT(now + 1200 - 120, delay) << delay_line;
  const std::string pass = pass_with("Gang::schedule_other: Step " + early + " can start\n");
  ASSERT_FALSE(pass.empty()) << negotiator();
  for (const std::string& line :
       {"Step " + eight + " can't start. Reserve nodes\n", "Scheduling secondary job - step " + late + " in domain 0",
        "Step " + late + " end time is beyond delay start time", "Gang::schedule_other: Step " + late + " can't start\n"}) {
    EXPECT_NE(pass.find(line), std::string::npos) << line << "\n" << pass;
  }
  EXPECT_TRUE(lines_with("Gang::schedule_other: Step " + late + " can start").empty()) << negotiator();
  // The early step runs on two of the four machines that were free, all of them reserved.
  const std::string early_hosts = step(early).machines;
  int on_free = 0;
  for (int n = 1; n <= 10; ++n) {
    const std::string host = canonical((n < 10 ? "qmh0" : "qmh") + std::to_string(n));
    if (early_hosts.find(host) == std::string::npos) continue;
    EXPECT_EQ(six_hosts.find(host), std::string::npos) << early_hosts << " / " << six_hosts;
    ++on_free;
  }
  EXPECT_EQ(on_free, 2) << early_hosts;
  EXPECT_EQ(step(late).state, "Idle");
  EXPECT_EQ(step(eight).state, "Idle");

  // The end: the short step, then the first one; the top dog and the late step start and end.
  let_finish("early");
  EXPECT_TRUE(gone("early"));
  let_finish("six");
  EXPECT_TRUE(gone("six"));
  EXPECT_TRUE(wait_state(eight, "Running"));
  EXPECT_TRUE(wait_state(late, "Running"));
  let_finish("eight");
  let_finish("late");
  EXPECT_TRUE(gone("eight"));
  EXPECT_TRUE(gone("late"));
}

}  // namespace
