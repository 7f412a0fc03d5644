// The backfill scheduler's top dog across two test hosts (HostsWorld.h): qmh01 the central manager
// and the one schedd, both hosts a start daemon of two starters and two initiators of one class.
// A two-task step L holds one host; B, which needs both, becomes the top dog with its start at L's
// end; a short step S1 is backfilled onto the other host and does not move B's start, a long one
// S2 waits because it would still run then. When L ends B starts on both hosts before S2, and
// S2 starts only after B. The administrator's dumps then show nothing booked virtually.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "StepQuery.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

using StepLine = e2e::QueriedStep;

class TopDogRoad : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 2);
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_.emplace("NEGOTIATOR_DEBUG", "D_NEGOTIATE");
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's with the keywords and the script body; its central-manager step id.
  std::string submit_job(const std::string& name, const std::string& keywords, const std::string& body) {
    const std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                             name + ".out\n# @ error = " + name + ".err\n" + keywords + "# @ queue\n" + body + "\n";
    Ran ran;
    const std::string id = submit("qmh01", write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id.empty() ? "" : id + ".0";
  }

  // The central manager's steps by id.
  std::map<std::string, StepLine> steps() const {
    return e2e::parse_queried_steps(on("qmh01", {e2e::build_tree() + "/tests/e2e/qm_e2e_query", "steps"}).out);
  }
  StepLine step(const std::string& id) const {
    auto all = steps();
    auto found = all.find(id);
    return found == all.end() ? StepLine{} : found->second;
  }
  ::testing::AssertionResult wait_state(const std::string& id, const std::string& state) const {
    StepLine seen;
    if (eventually([&] { return (seen = step(id)).state == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " is " << seen.state << ", not " << state;
  }

  std::string negotiator() const { return log("qmh01", "NegotiatorLog"); }
  // The future times of the "BF PR: TopDog = <id>, now = ..., future = F" lines, in order.
  std::vector<long> futures_of(const std::string& id) const {
    std::vector<long> out;
    std::istringstream lines(negotiator());
    const std::string opening = "BF PR: TopDog = " + id + ", now = ";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(opening);
      if (at == std::string::npos) continue;
      const size_t future = line.find(", future = ", at);
      if (future != std::string::npos) out.push_back(std::atol(line.c_str() + future + 11));
    }
    return out;
  }
  // The negotiator's log without its lock traces, for a failure message.
  std::string look_ahead_lines() const {
    std::string out;
    std::istringstream lines(negotiator());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("LOCK") == std::string::npos && line.find("lock") == std::string::npos) out += line + "\n";
    }
    return out;
  }
  // The position of the first line holding text in the negotiator's log (npos: none).
  size_t first_at(const std::string& text) const { return negotiator().find(text); }

  std::string work_;
};

TEST_F(TopDogRoad, TheTopDogStartsWhenTheLongStepEndsAndOnlyWhatEndsInTimeIsBackfilled) {
  const std::string parallel = "# @ job_type = parallel\n";
  const std::string l = submit_job("L", parallel + "# @ node = 1\n# @ tasks_per_node = 2\n# @ wall_clock_limit = 00:10:00\n",
                                   "while [ ! -e L.go ]; do sleep 0.2; done");
  ASSERT_FALSE(l.empty());
  ASSERT_TRUE(wait_state(l, "Running"));
  const StepLine running = step(l);
  ASSERT_TRUE(running.machines == "qmh01.qmtest" || running.machines == "qmh02.qmtest") << running.machines;
  const std::string other = running.machines == "qmh01.qmtest" ? "qmh02.qmtest" : "qmh01.qmtest";
  const long f = running.dispatch + 600;

  // B waits as the top dog, its start at L's end: two tasks on each of two machines.
  const std::string b = submit_job("B", parallel + "# @ node = 2\n# @ tasks_per_node = 2\n# @ wall_clock_limit = 00:05:00\n",
                                   "sleep 3");
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: TopDog = " + b + ", now = "));
  std::vector<long> futures = futures_of(b);
  ASSERT_FALSE(futures.empty()) << look_ahead_lines();
  EXPECT_LE(std::labs(futures[0] - f), 1) << futures[0] << " vs " << f;
  const long future = futures[0];
  StepLine waiting;
  ASSERT_TRUE(eventually([&] { return (waiting = step(b)).message.find("This step is top-dog.") != std::string::npos; },
                         kLong))
      << waiting.message;
  EXPECT_EQ(waiting.state, "Idle");
  EXPECT_NE(waiting.message.find("This step is top-dog. \\nConsidered at: "), std::string::npos) << waiting.message;
  time_t when = future;
  char text[64];
  ASSERT_NE(ctime_r(&when, text), nullptr);
  EXPECT_NE(waiting.message.find("Will start by: " + std::string(text, 24)), std::string::npos) << waiting.message;

  // S1 ends before B's start and is backfilled onto the other host; S2 would still run then.
  const std::string s1 = submit_job("S1", "# @ wall_clock_limit = 00:02:00\n", "sleep 5");
  ASSERT_FALSE(s1.empty());
  const std::string s2 = submit_job("S2", "# @ wall_clock_limit = 01:00:00\n", "sleep 1");
  ASSERT_FALSE(s2.empty());
  ASSERT_TRUE(wait_state(s1, "Running"));
  EXPECT_EQ(step(s1).machines, other);
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: Step " + s2 + " interferes with top dog."));
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: Not enough resources for " + s2));
  StepLine refused;
  ASSERT_TRUE(eventually(
      [&] { return (refused = step(s2)).message.find("Not enough resources for this step as backfill.") != std::string::npos; },
      kLong))
      << refused.message;
  EXPECT_EQ(refused.state, "Idle");
  EXPECT_NE(refused.message.find("This step is expected to end after start time " + std::to_string(future) +
                                 " of top-dog step " + b + "."),
            std::string::npos)
      << refused.message;
  ASSERT_TRUE(eventually([&] { return step(s1).state.empty() || step(s1).state == "Completed"; }, kLong));
  EXPECT_EQ(step(b).state, "Idle");

  // S1 did not move B's start.
  for (long seen : futures_of(b)) EXPECT_EQ(seen, future);

  // L ends: B starts on both hosts before S2, which starts only after B ended.
  dir_.write("work/L.go", "");
  StepLine started;
  ASSERT_TRUE(eventually([&] { return (started = step(b)).state == "Running" || started.state.empty(); }, kLong))
      << started.state;
  if (!started.state.empty()) {
    std::set<std::string> on_hosts;
    std::istringstream names(started.machines);
    for (std::string name; std::getline(names, name, ',');) on_hosts.insert(name);
    EXPECT_EQ(on_hosts, (std::set<std::string>{"qmh01.qmtest", "qmh02.qmtest"})) << started.machines;
  }
  const size_t b_starts = first_at("Step " + b + " can start");
  ASSERT_NE(b_starts, std::string::npos);
  const size_t s2_before = first_at("Step " + s2 + " can start");
  EXPECT_TRUE(s2_before == std::string::npos || s2_before > b_starts);
  StepLine s2_now, b_now;
  ASSERT_TRUE(eventually(
      [&] {
        auto all = steps();
        s2_now = all[s2];
        b_now = all.count(b) ? all[b] : StepLine{};
        return s2_now.state != "Idle";
      },
      kLong));
  EXPECT_TRUE(b_now.state.empty() || b_now.state == "Completed") << "B is " << b_now.state << " when S2 is " << s2_now.state;
  EXPECT_TRUE(wait_job_gone("qmh01", l.substr(0, l.size() - 2)));
  EXPECT_TRUE(wait_job_gone("qmh01", b.substr(0, b.size() - 2)));
  EXPECT_TRUE(wait_job_gone("qmh01", s2.substr(0, s2.size() - 2)));

  // Nothing is left booked virtually.
  Ran dumped = on("qmh01", {QM_CM_TEST_CLIENT, "--munge-socket", path("qmh01", "munge/munge.socket"), "--port", "9614",
                            "--query", "--code", "82", "--flags", "0x80", "--reply", "none"});
  EXPECT_EQ(dumped.code(), 0) << dumped.all();
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: inventory, START"));
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: inventory, TIME"));
  const std::string dump = negotiator();
  EXPECT_EQ(count_of(dump, "BF PR: ERROR!!!"), 0);
  int triples = 0;
  std::istringstream lines(dump.substr(dump.find("BF PR: inventory, START")));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("(r,v0,v1)");
    if (at == std::string::npos) continue;
    const size_t equals = line.find('=', at);
    long long real = 0, space0 = 0, space1 = 0;
    ASSERT_EQ(sscanf(line.c_str() + equals + 1, " %lld, %lld, %lld", &real, &space0, &space1), 3) << line;
    EXPECT_EQ(real, space0) << line;
    ++triples;
  }
  EXPECT_GT(triples, 0);
}

// A waiting reservation ahead: qmh02 is reserved from R, the first whole minute at least five
// minutes ahead, for five minutes until E (the smallest advance and set-up times; nothing waits
// for R). L, one task on qmh01, ends by R; B, five minutes on two tasks of each host, cannot end before the reservation
// begins and so becomes the top dog starting at E (not at L's end). A later step that would still
// run at E is not started on qmh01, whose tasks B needs then (on qmh02 the reservation keeps it
// out).
class TopDogReservationRoad : public TopDogRoad {
 protected:
  void SetUp() override {
    extra_["RESERVATION_MIN_ADVANCE_TIME"] = "0";
    extra_["RESERVATION_SETUP_TIME"] = "0";
    extra_["NEGOTIATOR_DEBUG"] = "D_NEGOTIATE D_RESERVATION";
    admin_text_ = "[machine qmh02]\nreservation_permitted = true\n[user nobody]\nmax_reservations = 1\n";
    TopDogRoad::SetUp();
  }
  // L ends before the cluster is stopped, also after a failure.
  void TearDown() override {
    if (!work_.empty()) dir_.write("work/L.go", "");
    TopDogRoad::TearDown();
  }
  // nobody's reservation of qmh02 from the start for five minutes: its id.
  std::string reserve(time_t start) const {
    struct tm local;
    localtime_r(&start, &local);
    char date[16], clock[16];
    strftime(date, sizeof date, "%m/%d/%Y", &local);
    strftime(clock, sizeof clock, "%H:%M", &local);
    Ran made = on("qmh01", {"qmmkres", "-t", date, clock, "-d", "5", "-h", "qmh02"}, "nobody");
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    EXPECT_EQ(made.code(), 0) << made.all();
    if (made.out.rfind(head, 0) != 0 || !made.out.ends_with(tail)) return "";
    return made.out.substr(head.size(), made.out.size() - head.size() - tail.size());
  }
  static std::string limit(long seconds) {
    char text[32];
    snprintf(text, sizeof text, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
  }
};

TEST_F(TopDogReservationRoad, TheTopDogStartsWhenTheWaitingReservationEndsAndKeepsItsMachines) {
  const time_t r = (time(nullptr) + 300 + 59) / 60 * 60;
  const long e = r + 300;
  const std::string id = reserve(r);
  ASSERT_FALSE(id.empty());
  const std::string l = submit_job("L", "# @ wall_clock_limit = " + limit(r - time(nullptr)) + "\n",
                                   "while [ ! -e L.go ]; do sleep 0.2; done");
  ASSERT_FALSE(l.empty());
  ASSERT_TRUE(wait_state(l, "Running"));
  ASSERT_EQ(step(l).machines, "qmh01.qmtest") << "qmh02 is reserved before L would end";

  const std::string b = submit_job("B", "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
                                        "# @ wall_clock_limit = 00:05:00\n",
                                   "sleep 1");
  ASSERT_FALSE(b.empty());
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "BF PR: TopDog = " + b + ", now = "));
  EXPECT_EQ(count_of(negotiator(), "BF PR: TopDog = " + b + ", now = "), static_cast<int>(futures_of(b).size()))
      << look_ahead_lines();
  for (long future : futures_of(b)) EXPECT_EQ(future, e) << look_ahead_lines();
  time_t when = e;
  char text[64];
  ASSERT_NE(ctime_r(&when, text), nullptr);
  Ran analysed;
  const bool top_dog = eventually(
      [&] {
        analysed = on("qmh01", {"qmq", "-s", b}, "nobody");
        return analysed.out.find("This step is top-dog.") != std::string::npos;
      },
      kLong);
  EXPECT_TRUE(top_dog) << analysed.all();
  if (top_dog) {
    EXPECT_NE(analysed.out.find("Will start by: " + std::string(text, 24)), std::string::npos) << analysed.all();
  }
  EXPECT_EQ(step(b).state, "Idle");

  // S would still run at E: it waits, on qmh01 for B and on qmh02 for the reservation.
  const std::string later = submit_job("S", "# @ wall_clock_limit = " + limit(e + 60 - time(nullptr)) + "\n",
                                       "while [ ! -e L.go ]; do sleep 0.2; done");
  ASSERT_FALSE(later.empty());
  StepLine refused;
  ASSERT_TRUE(eventually(
      [&] {
        refused = step(later);
        if (refused.state.empty()) return false;
        return refused.state != "Idle" ||
               refused.message.find("Not enough resources for this step as backfill.") != std::string::npos;
      },
      kLong))
      << refused.message;
  EXPECT_EQ(refused.state, "Idle") << refused.machines;
  EXPECT_EQ(refused.machines, "-");
  EXPECT_NE(refused.message.find("This step is expected to end after start time " + std::to_string(e) +
                                 " of top-dog step " + b + "."),
            std::string::npos)
      << refused.message;
  EXPECT_GE(count_of(negotiator(), "BF PR: Step " + later + " interferes with top dog."), 1);
}

}  // namespace
