// The backfill pass over active reservations across two test hosts: qmh01 runs the central
// manager, the schedd and a start daemon, qmh02 a start daemon. A reservation on qmh02 runs its
// bound steps while it is active; a SHARED one with nothing to run is shared with unbound steps,
// an idle REMOVE_ON_IDLE one is cancelled; qmq -s names the waiting or active reservation that
// holds a step back. S, a reservation's start, is the first whole minute at least 40 seconds
// ahead.
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "HostsWorld.h"
#include "StepQuery.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(200);

class ReservationPassHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(2, 1);
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["RESERVATION_REMOVAL_DELAY"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_RESERVATION D_NEGOTIATE";
    admin_text_ =
        "[machine qmh01]\nreservation_permitted = true\n[machine qmh02]\nreservation_permitted = true\n"
        "[user default]\nmax_reservations = 10\n" + more_admin();
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // Administration stanzas of a test's own.
  virtual std::string more_admin() const { return ""; }

  static time_t next_start() { return (time(nullptr) + 40 + 59) / 60 * 60; }
  // nobody's qmmkres on qmh01 for three minutes from the start on the host, with the options: the
  // id.
  std::string reserve(time_t start, const std::vector<std::string>& options = {},
                      const std::string& host = "qmh02") const {
    struct tm local;
    localtime_r(&start, &local);
    char date[16], clock[16];
    strftime(date, sizeof date, "%m/%d/%Y", &local);
    strftime(clock, sizeof clock, "%H:%M", &local);
    std::vector<std::string> argv = {"qmmkres", "-t", date, clock, "-d", "3", "-h", host};
    argv.insert(argv.end(), options.begin(), options.end());
    Ran made = on("qmh01", argv, "nobody");
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    EXPECT_EQ(made.code(), 0) << made.all();
    if (made.out.rfind(head, 0) != 0 || !made.out.ends_with(tail)) return "";
    return made.out.substr(head.size(), made.out.size() - head.size() - tail.size());
  }
  std::string negotiator() const { return log("qmh01", "NegotiatorLog"); }
  ::testing::AssertionResult negotiator_says(const std::string& text, int times = 1) const {
    return wait_log("qmh01", "NegotiatorLog", text, times, kLong);
  }
  ::testing::AssertionResult reached(const std::string& id, const std::string& state) const {
    return negotiator_says("the state of Reservation " + id + " has been changed to " + state);
  }
  int passes() const { return count_of(negotiator(), "Enter Hard::do_dispatching"); }

  // nobody's step running the command, held when asked, on the machine when one is named: its id.
  std::string submit_step(const std::string& name, const std::string& command, bool held, bool on_b,
                          const std::string& machine = "qmh02") const {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".out\n# @ error = " + name + ".err\n# @ wall_clock_limit = 00:02:00\n";
    if (held) text += "# @ hold = user\n";
    if (on_b) text += "# @ requirements = (Machine == \"" + machine + ".qmtest\")\n";
    text += "# @ queue\n" + command + "\n";
    Ran ran;
    const std::string job = submit("qmh01", write_job(name + ".cmd", text), ran, "nobody");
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

  // A held step of nobody bound to the reservation and released: its id.
  std::string bound_step(const std::string& id, const std::string& command) const {
    const std::string bound = submit_step("bound", command, true, false);
    EXPECT_FALSE(bound.empty());
    EXPECT_TRUE(wait_state(bound, "Hold"));
    Ran bind = on("qmh01", {"qmbind", "-R", id, bound}, "nobody");
    EXPECT_EQ(bind.code(), 0) << bind.all();
    EXPECT_TRUE(negotiator_says("has been added to bound_steps of reservation " + id + "."));
    Ran released = on("qmh01", {"qmhold", "-r", bound}, "nobody");
    EXPECT_EQ(released.code(), 0) << released.all();
    EXPECT_TRUE(wait_state(bound, "Idle"));
    return bound;
  }
  // Waits until the step has ended (the query no longer lists it, or lists it Completed).
  ::testing::AssertionResult wait_ended(const std::string& id) const {
    e2e::QueriedStep seen;
    if (eventually([&] { return (seen = step(id)).state.empty() || seen.state == "Completed"; }, kLong)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << id << " is still " << seen.state;
  }
  std::string idle_line(const std::string& id) const {
    return "RES: Reservation " + id + " with REMOVE_ON_IDLE mode set is now idle and will be removed.";
  }

  std::string work_;
};

// A held step bound to a waiting reservation and released stays idle with both machines free;
// once the reservation is active it starts on qmh02 within two passes.
TEST_F(ReservationPassHosts, ABoundStepRunsOnceItsReservationIsActive) {
  const std::string id = reserve(next_start());
  ASSERT_FALSE(id.empty());
  const std::string bound = submit_step("bound", "sleep 30", true, false);
  ASSERT_FALSE(bound.empty());
  ASSERT_TRUE(wait_state(bound, "Hold"));
  Ran bind = on("qmh01", {"qmbind", "-R", id, bound}, "nobody");
  ASSERT_EQ(bind.code(), 0) << bind.all();
  ASSERT_TRUE(negotiator_says("has been added to bound_steps of reservation " + id + "."));
  Ran released = on("qmh01", {"qmhold", "-r", bound}, "nobody");
  ASSERT_EQ(released.code(), 0) << released.all();
  ASSERT_TRUE(wait_state(bound, "Idle"));
  const int seen = passes();
  ASSERT_TRUE(negotiator_says("Enter Hard::do_dispatching", seen + 2));
  EXPECT_EQ(step(bound).state, "Idle") << "started before its reservation was active";

  ASSERT_TRUE(reached(id, "ACTIVE"));
  const int at_active = passes();
  ASSERT_TRUE(wait_state(bound, "Running"));
  // Two passes, and one more that may have begun while the state was asked.
  EXPECT_LE(passes(), at_active + 3);
  EXPECT_NE(step(bound).machines.find("qmh02"), std::string::npos) << step(bound).machines;
  EXPECT_NE(negotiator().find("RES: Calling do_dispatching for reservation " + id + " with 1 steps"),
            std::string::npos);
}

// A SHARED reservation with nothing bound is shared in the first pass after it became active:
// the schedd gets the ACTIVE_SHARED state with a higher update count, qmqres shows AS, and an
// unbound step that may run on qmh02 only starts there while the reservation is still active.
TEST_F(ReservationPassHosts, AnIdleSharedReservationIsSharedWithUnboundSteps) {
  const std::string id = reserve(next_start(), {"-s", "yes"});
  ASSERT_FALSE(id.empty());
  const std::string waiting = submit_step("unbound", "sleep 5", false, true);
  ASSERT_FALSE(waiting.empty());
  ASSERT_TRUE(reached(id, "ACTIVE"));
  ASSERT_TRUE(negotiator_says("RES: Reservation " + id +
                              " with SHARED mode set has no more schedulable steps and will be shared."));
  ASSERT_TRUE(eventually([&] { return log("qmh01", "SchedLog").find("id=" + id + " state=3 ") != std::string::npos; },
                         kLong))
      << log("qmh01", "SchedLog");
  const std::string sched = log("qmh01", "SchedLog");
  auto count_of_state = [&](int state) {
    const size_t at = sched.find("id=" + id + " state=" + std::to_string(state) + " ");
    const size_t count = sched.find("update_count=", at);
    return at == std::string::npos || count == std::string::npos ? -1 : atoi(sched.c_str() + count + 13);
  };
  // An order carries the reservation as it is when it is sent: when the sharing follows the start
  // closely, the ACTIVE state may never reach the schedd on its own, only the shared one.
  if (count_of_state(2) >= 0) {
    EXPECT_EQ(count_of_state(3), count_of_state(2) + 1) << sched;
  } else {
    EXPECT_GT(count_of_state(3), count_of_state(0)) << sched;
  }
  Ran listed = on("qmh01", {"qmqres"}, "nobody");
  EXPECT_NE(listed.out.find(" AS"), std::string::npos) << listed.all();
  ASSERT_TRUE(wait_state(waiting, "Running"));
  EXPECT_NE(step(waiting).machines.find("qmh02"), std::string::npos) << step(waiting).machines;
  EXPECT_EQ(negotiator().find("the state of Reservation " + id + " has been changed to COMPLETE"), std::string::npos);
}

// An idle REMOVE_ON_IDLE reservation is cancelled in the first pass after it became active, also
// with SHARED set; the schedd gets the remove order after the removal delay.
TEST_F(ReservationPassHosts, AnIdleRemoveOnIdleReservationIsCancelled) {
  const std::string idle = reserve(next_start(), {"-i", "yes"});
  const std::string both = reserve(next_start(), {"-s", "yes", "-i", "yes"}, "qmh01");
  ASSERT_FALSE(idle.empty());
  ASSERT_FALSE(both.empty());
  for (const std::string& id : {idle, both}) {
    ASSERT_TRUE(reached(id, "ACTIVE"));
    EXPECT_TRUE(negotiator_says("RES: Reservation " + id + " with REMOVE_ON_IDLE mode set is now idle and will be removed."));
    EXPECT_TRUE(negotiator_says("RES: REMOVE_ON_IDLE: the state of Reservation " + id + " has been changed to CANCEL."));
  }
  EXPECT_EQ(negotiator().find("RES: Reservation " + both + " with SHARED mode set"), std::string::npos);
  for (const std::string& id : {idle, both}) {
    EXPECT_TRUE(wait_log("qmh01", "SchedLog", ": id=" + id + " actual_end=", 1, kLong));
  }
}

// A REMOVE_ON_IDLE reservation stays active while its bound step runs and is cancelled in the
// pass after the step ended.
TEST_F(ReservationPassHosts, ARunningBoundStepKeepsARemoveOnIdleReservation) {
  const std::string id = reserve(next_start(), {"-i", "yes"});
  ASSERT_FALSE(id.empty());
  const std::string bound = bound_step(id, "sleep 30");
  ASSERT_TRUE(reached(id, "ACTIVE"));
  ASSERT_TRUE(wait_state(bound, "Running"));
  EXPECT_NE(step(bound).machines.find("qmh02"), std::string::npos) << step(bound).machines;
  const int running = passes();
  ASSERT_TRUE(negotiator_says("Enter Hard::do_dispatching", running + 1));
  EXPECT_EQ(negotiator().find(idle_line(id)), std::string::npos) << "cancelled while its step ran";
  ASSERT_TRUE(wait_ended(bound));
  EXPECT_TRUE(negotiator_says(idle_line(id)));
  EXPECT_TRUE(reached(id, "CANCEL"));
}

// nobody may run one step at a time: a bound step held back by that limit keeps its
// REMOVE_ON_IDLE reservation and runs on qmh02 once nobody's other step has ended.
class ReservationPassLimitedHosts : public ReservationPassHosts {
 protected:
  std::string more_admin() const override { return "[user nobody]\nmaxjobs = 1\n"; }
};

TEST_F(ReservationPassLimitedHosts, AStepHeldBackByALimitKeepsItsRemoveOnIdleReservation) {
  const time_t start = next_start();
  const std::string id = reserve(start, {"-i", "yes"});
  ASSERT_FALSE(id.empty());
  // The other step ends about 40 seconds after the reservation's start.
  const long seconds = static_cast<long>(start - time(nullptr)) + 40;
  const std::string other = submit_step("other", "sleep " + std::to_string(seconds), false, true, "qmh01");
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(wait_state(other, "Running"));
  const std::string bound = bound_step(id, "sleep 20");
  ASSERT_TRUE(reached(id, "ACTIVE"));
  const int active = passes();
  ASSERT_TRUE(negotiator_says("Enter Hard::do_dispatching", active + 2));
  EXPECT_EQ(step(other).state, "Running");
  EXPECT_EQ(step(bound).state, "Idle");
  EXPECT_EQ(negotiator().find(idle_line(id)), std::string::npos) << "cancelled while its step waited";
  ASSERT_TRUE(wait_state(bound, "Running"));
  EXPECT_NE(step(bound).machines.find("qmh02"), std::string::npos) << step(bound).machines;
  EXPECT_NE(step(other).state, "Running");
  EXPECT_NE(negotiator().find("Calling do_dispatching for reservation " + id), std::string::npos);
  ASSERT_TRUE(wait_ended(bound));
  EXPECT_TRUE(negotiator_says(idle_line(id)));
}

// A waiting reservation of both machines an hour ahead leaves no room for a step of two hours:
// qmq -s names it on every machine (and on the one of a host list); bound to it, the step waits
// for the reservation to start.
TEST_F(ReservationPassHosts, QmqNamesTheWaitingReservationThatLeavesNoRoomForAStep) {
  const std::string id = reserve(next_start() + 3600, {"qmh02"}, "qmh01");
  ASSERT_FALSE(id.empty());
  Ran ran;
  const std::string job = submit("qmh01",
                                 write_job("long.cmd", "#!/bin/sh\n# @ initialdir = " + work_ +
                                                           "\n# @ wall_clock_limit = 2:00:00\n# @ queue\nsleep 5\n"),
                                 ran, "nobody");
  ASSERT_FALSE(job.empty()) << ran.all();
  const std::string long_step = job + ".0";
  ASSERT_TRUE(wait_state(long_step, "Idle"));
  const std::string line = " : Machine has a waiting reservation (" + id + ") that is incompatible with this job step.\n";
  Ran all = on("qmh01", {"qmq", "-s", long_step}, "nobody");
  EXPECT_EQ(all.code(), 0) << all.all();
  const std::string heading =
      "All machines in the Quarrymill cluster have one or more job reservations that are incompatible with this job "
      "step.\n\n";
  const size_t at = all.out.find(heading);
  ASSERT_NE(at, std::string::npos) << all.all();
  // The central manager's own message on the step follows once a pass has considered it.
  const std::string machines = "qmh01.qmtest" + line + "qmh02.qmtest" + line;
  EXPECT_EQ(all.out.substr(at + heading.size(), machines.size()), machines) << all.all();
  EXPECT_EQ(count_of(all.out, line), 2) << all.all();
  Ran listed = on("qmh01", {"qmq", "-s", long_step, "-h", "qmh02"}, "nobody");
  EXPECT_NE(listed.out.find("All machines in the specified host list have one or more job reservations that are "
                            "incompatible with this job step.\n\nqmh02.qmtest" + line),
            std::string::npos)
      << listed.all();
  EXPECT_EQ(count_of(listed.out, line), 1) << listed.all();

  Ran bind = on("qmh01", {"qmbind", "-R", id, long_step}, "nobody");
  ASSERT_EQ(bind.code(), 0) << bind.all();
  ASSERT_TRUE(negotiator_says("has been added to bound_steps of reservation " + id + "."));
  Ran bound = on("qmh01", {"qmq", "-s", long_step}, "nobody");
  EXPECT_NE(bound.out.find("The reservation ID of this job step is " + id +
                           ". The job step can not start since the state of this reservation is: WAITING.\n"),
            std::string::npos)
      << bound.all();
}

// A not-shared reservation of both machines, once active, keeps out an unbound step, and a bound
// step of two hours does not fit before its end: qmq -s names the reservation on every machine.
TEST_F(ReservationPassHosts, QmqNamesTheActiveReservationThatKeepsAStepOut) {
  const std::string id = reserve(next_start(), {"qmh02"}, "qmh01");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(reached(id, "ACTIVE"));
  Ran ran;
  const std::string job = submit("qmh01",
                                 write_job("long.cmd", "#!/bin/sh\n# @ initialdir = " + work_ +
                                                           "\n# @ wall_clock_limit = 2:00:00\n# @ queue\nsleep 5\n"),
                                 ran, "nobody");
  ASSERT_FALSE(job.empty()) << ran.all();
  const std::string long_step = job + ".0";
  ASSERT_TRUE(wait_state(long_step, "Idle"));
  const std::string unbound = " : Machine has an active not shared reservation (" + id + "). Job step has no reservation.\n";
  Ran all = on("qmh01", {"qmq", "-s", long_step}, "nobody");
  EXPECT_NE(all.out.find("qmh01.qmtest" + unbound + "qmh02.qmtest" + unbound), std::string::npos) << all.all();

  Ran bind = on("qmh01", {"qmbind", "-R", id, long_step}, "nobody");
  ASSERT_EQ(bind.code(), 0) << bind.all();
  ASSERT_TRUE(negotiator_says("has been added to bound_steps of reservation " + id + "."));
  const std::string past_end = " : Machine has an active reservation (" + id + ") that is incompatible with this job step.\n";
  Ran bound = on("qmh01", {"qmq", "-s", long_step}, "nobody");
  EXPECT_NE(bound.out.find("qmh01.qmtest" + past_end + "qmh02.qmtest" + past_end), std::string::npos) << bound.all();
}

}  // namespace
