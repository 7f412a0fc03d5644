// A reservation's set-up across two test hosts under the backfill scheduler: qmh01 runs the
// central manager, the schedd and a start daemon, qmh02 a start daemon. The set-up mails the
// administrators (root) and the owner about a reserved machine that cannot be used, and, with
// RESERVATION_PREEMPTION on, vacates the unbound step that runs on a reserved machine. S, a
// reservation's start, is the first whole minute at least 40 seconds ahead; the set-up comes
// RESERVATION_SETUP_TIME (20 s) before it.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "ScratchDir.h"
#include "StepQuery.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(200);

class ReservationSetupHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 1);
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["RESERVATION_REMOVAL_DELAY"] = "20";
    extra_["RESERVATION_PRIORITY"] = "high";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_RESERVATION D_NEGOTIATE";
    admin_text_ =
        "[machine qmh01]\nreservation_permitted = true\n[machine qmh02]\nreservation_permitted = true\n"
        "[user default]\nmax_reservations = 10\n";
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // S: the first whole minute at least 40 seconds ahead.
  static time_t next_start() { return (time(nullptr) + 40 + 59) / 60 * 60; }
  // qmmkres on qmh01 for a minute from the start on the hosts, as the user: the id, empty when
  // it printed none.
  std::string reserve(time_t start, const std::vector<std::string>& names, const std::string& user) const {
    struct tm local;
    localtime_r(&start, &local);
    char date[16], clock[16];
    strftime(date, sizeof date, "%m/%d/%Y", &local);
    strftime(clock, sizeof clock, "%H:%M", &local);
    std::vector<std::string> argv = {"qmmkres", "-t", date, clock, "-d", "1", "-h"};
    argv.insert(argv.end(), names.begin(), names.end());
    Ran made = on("qmh01", argv, user);
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    EXPECT_EQ(made.code(), 0) << made.all();
    if (made.out.rfind(head, 0) != 0 || !made.out.ends_with(tail)) return "";
    return made.out.substr(head.size(), made.out.size() - head.size() - tail.size());
  }
  std::string negotiator() const { return log("qmh01", "NegotiatorLog"); }
  ::testing::AssertionResult reached(const std::string& id, const std::string& state) const {
    return wait_log("qmh01", "NegotiatorLog",
                    "the state of Reservation " + id + " has been changed to " + state, 1, kLong);
  }
  // qmqres -l of the reservation on qmh01.
  std::string listing(const std::string& id) const { return on("qmh01", {"qmqres", "-l", "-R", id}, "nobody").out; }

  // The set-up mails about the reservation in qmh01's mail sink.
  std::vector<std::string> setup_mails(const std::string& id) const {
    std::vector<std::string> texts;
    const std::string directory = path("qmh01", "mail");
    if (DIR* listed = opendir(directory.c_str())) {
      while (struct dirent* entry = readdir(listed)) {
        if (entry->d_name[0] == '.') continue;
        const std::string text = ScratchDir::read(directory + "/" + entry->d_name);
        if (text.find("4083-800 Action Required for Reservation " + id + "\n") != std::string::npos) {
          texts.push_back(text);
        }
      }
      closedir(listed);
    }
    return texts;
  }

  // nobody's sleeping step that may run on qmh02 only: its step id.
  std::string submit_sleeper() const {
    const std::string text = "#!/bin/sh\n# @ job_name = sleeper\n# @ initialdir = " + work_ +
                             "\n# @ output = sleeper.out\n# @ error = sleeper.err\n# @ wall_clock_limit = 00:30:00\n"
                             "# @ requirements = (Machine == \"qmh02.qmtest\")\n# @ queue\nsleep 1200\n";
    Ran ran;
    const std::string job = submit("qmh01", write_job("sleeper.cmd", text), ran, "nobody");
    EXPECT_FALSE(job.empty()) << ran.all();
    return job.empty() ? "" : job + ".0";
  }
  e2e::QueriedStep step(const std::string& id) const {
    auto all = e2e::parse_queried_steps(on("qmh01", {e2e::build_tree() + "/tests/e2e/qm_e2e_query", "steps"}).out);
    auto found = all.find(id);
    return found == all.end() ? e2e::QueriedStep{} : found->second;
  }
  ::testing::AssertionResult wait_state(const std::string& id, const std::string& state) const {
    e2e::QueriedStep seen;
    if (eventually([&] { return (seen = step(id)).state == state; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << id << " is " << seen.state << ", not " << state;
  }
  // Appends the keywords to the cluster's configuration and reconfigures the central manager:
  // once it read the files again.
  ::testing::AssertionResult reconfigure(const std::string& text) const {
    {
      std::ofstream out(path("", "Qmill_config"), std::ios::app);
      out << "\n" << text;
    }
    const int readings = count_of(negotiator(), "in force.");
    Ran reconfig = on("qmh01", {"qmctl", "reconfig"});
    if (reconfig.code() != 0) return ::testing::AssertionFailure() << reconfig.all();
    if (!eventually([&] { return count_of(negotiator(), "in force.") > readings; }, kLong)) {
      return ::testing::AssertionFailure() << "the central manager read no new configuration";
    }
    return ::testing::AssertionSuccess();
  }

  std::string work_;
};

// qmh02's start daemon drained after the reservation was made: at the set-up one mail to root and
// one to nobody, listing qmh02 alone; the reservation still becomes ACTIVE with both machines.
TEST_F(ReservationSetupHosts, ADrainedMachineIsMailedAtTheSetupAndStaysReserved) {
  const time_t start = next_start();
  const std::string id = reserve(start, {"qmh01", "qmh02"}, "nobody");
  ASSERT_FALSE(id.empty());
  Ran drain = on("qmh01", {"qmctl", "-h", "qmh02", "drain", "startd"});
  ASSERT_EQ(drain.code(), 0) << drain.all();
  std::string state;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& line : machines()) {
          if (line.rfind("machine qmh02.qmtest ", 0) == 0) state = line;
        }
        return state.find(" startd Drain") != std::string::npos;
      },
      kLong))
      << state;
  ASSERT_LT(time(nullptr), start - 20) << "drained after the set-up";

  ASSERT_TRUE(reached(id, "SETUP"));
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "One or more machines are not available for reservation " + id + "."));
  std::vector<std::string> mails;
  EXPECT_TRUE(eventually([&] { return (mails = setup_mails(id)).size() >= 2; }, std::chrono::seconds(30)));
  ASSERT_EQ(mails.size(), 2u) << "one file for each recipient";
  std::map<std::string, int> to;
  for (const std::string& text : mails) {
    to[text.substr(0, text.find('\n'))] += 1;
    EXPECT_NE(text.find("Subject: Qmill_negotiator: 4083-800 Action Required for Reservation " + id + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Reservation \"" + id + "\" (owner=nobody)"), std::string::npos) << text;
    EXPECT_NE(text.find("   qmh02.qmtest:\t4083-806 Startd is in draining or drained state.\n"), std::string::npos)
        << text;
    EXPECT_EQ(count_of(text, ":\t4083-8"), 1) << text;
  }
  EXPECT_EQ(to, (std::map<std::string, int>{{"To: nobody", 1}, {"To: root", 1}}));

  ASSERT_TRUE(reached(id, "ACTIVE"));
  const std::string listed = listing(id);
  EXPECT_NE(listed.find("           Status: ACTIVE\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("            Nodes: 2\n"), std::string::npos) << listed;
}

// nobody's unbound step runs on qmh02; root reserves qmh02 over it. With RESERVATION_PREEMPTION
// off the set-up leaves it running; turned on, the next set-up vacates it (the schedd gets the
// vacate order) and it runs on qmh02 again only once the reservation is COMPLETE.
TEST_F(ReservationSetupHosts, TheSetupVacatesTheUnboundStepOnTheReservedMachine) {
  const std::string sleeper = submit_sleeper();
  ASSERT_FALSE(sleeper.empty());
  ASSERT_TRUE(wait_state(sleeper, "Running"));
  const std::string preempted = "RES: Step " + sleeper + " in state Running will be preempted.";

  const std::string kept = reserve(next_start(), {"qmh02"}, "root");
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE(reached(kept, "SETUP"));
  EXPECT_EQ(negotiator().find(preempted), std::string::npos);
  sleep(3);
  EXPECT_EQ(step(sleeper).state, "Running");
  Ran removed = on("qmh01", {"qmrmres", "-R", kept}, "root");
  ASSERT_EQ(removed.code(), 0) << removed.all();
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "RES: RemoveReservationCmd: ", 1, kLong));
  ASSERT_TRUE(eventually([&] { return listing(kept).find("Status: CANCEL\n") != std::string::npos; }, kLong));

  ASSERT_TRUE(reconfigure("RESERVATION_PREEMPTION = true\n"));
  const time_t start = next_start();
  const std::string id = reserve(start, {"qmh02"}, "root");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reached(id, "SETUP"));
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", preempted));
  const std::string order = "JobTerminate (133) from qmh01.qmtest: step " + sleeper + ", requester ";
  ASSERT_TRUE(wait_log("qmh01", "SchedLog", order));
  const std::string sched = log("qmh01", "SchedLog");
  const size_t at = sched.find(order);
  EXPECT_NE(sched.substr(at, sched.find('\n', at) - at).find(", vacate 1"), std::string::npos) << sched.substr(at, 200);
  ASSERT_TRUE(wait_state(sleeper, "Idle"));
  ASSERT_TRUE(reached(id, "ACTIVE"));
  EXPECT_EQ(step(sleeper).state, "Idle") << "started on the reserved machine";
  ASSERT_TRUE(reached(id, "COMPLETE"));
  const time_t complete = time(nullptr);
  ASSERT_TRUE(wait_state(sleeper, "Running"));
  EXPECT_GE(step(sleeper).dispatch, static_cast<long>(complete) - 5) << "ran again before the reservation ended";
  EXPECT_NE(step(sleeper).machines.find("qmh02"), std::string::npos) << step(sleeper).machines;
}

}  // namespace
