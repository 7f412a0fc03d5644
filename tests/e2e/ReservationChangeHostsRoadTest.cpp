// qmchres across three test hosts under the backfill scheduler: qmh01 runs the central manager,
// the schedd and a start daemon, qmh02 and qmh03 a start daemon each; every machine may be
// reserved, daemon may hold one reservation. The tools run on qmh01; each change is checked in
// the tool's words, the central manager's log, the schedd's change order (124) and qmqres -l.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "HostsWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(200);

const std::string kNotValid =
    "qmchres: 4071-867 Unable to complete the request. qm_change_reservation() returns "
    "RESERVATION_REQUEST_DATA_NOT_VALID.\n";

std::string refused(const std::string& rc) {
  return "qmchres: 4071-867 Unable to complete the request. qm_change_reservation() returns " + rc + ".\n";
}

class ReservationChangeHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(3, 1);
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["RESERVATION_REMOVAL_DELAY"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_RESERVATION";
    admin_text_ =
        "[machine qmh01]\nreservation_permitted = true\n[machine qmh02]\nreservation_permitted = true\n"
        "[machine qmh03]\nreservation_permitted = true\n[user default]\nmax_reservations = 10\n"
        "[user daemon]\nmax_reservations = 1\n";
    HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  static time_t next_start() { return (time(nullptr) + 40 + 59) / 60 * 60; }
  // The user's qmmkres on qmh01 from the start for the minutes with the method: the id.
  std::string reserve(time_t start, int minutes, const std::vector<std::string>& method,
                      const std::string& user = "nobody") const {
    Ran made = make(start, minutes, method, user);
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    EXPECT_EQ(made.code(), 0) << made.all();
    if (made.out.rfind(head, 0) != 0 || !made.out.ends_with(tail)) return "";
    return made.out.substr(head.size(), made.out.size() - head.size() - tail.size());
  }
  Ran make(time_t start, int minutes, const std::vector<std::string>& method, const std::string& user) const {
    struct tm local;
    localtime_r(&start, &local);
    char date[16], clock[16];
    strftime(date, sizeof date, "%m/%d/%Y", &local);
    strftime(clock, sizeof clock, "%H:%M", &local);
    std::vector<std::string> argv = {"qmmkres", "-t", date, clock, "-d", std::to_string(minutes)};
    argv.insert(argv.end(), method.begin(), method.end());
    return on("qmh01", argv, user);
  }
  Ran chres(const std::vector<std::string>& words, const std::string& id, const std::string& user = "nobody") const {
    std::vector<std::string> argv = {"qmchres"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.insert(argv.end(), {"-R", id});
    return on("qmh01", argv, user);
  }
  static std::string sent(const std::string& id) {
    return "qmchres: The request to change reservation " + id + " has been sent to Quarrymill.\n";
  }
  std::string listing(const std::string& id) const { return on("qmh01", {"qmqres", "-l", "-R", id}, "nobody").out; }
  ::testing::AssertionResult lists(const std::string& id, const std::string& text) const {
    std::string seen;
    if (eventually([&] { return (seen = listing(id)).find(text) != std::string::npos; }, kLong)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "qmqres -l does not show \"" << text << "\":\n" << seen;
  }
  ::testing::AssertionResult negotiator_says(const std::string& text, int times = 1) const {
    return wait_log("qmh01", "NegotiatorLog", text, times, kLong);
  }

  // The schedd's change orders (124) for the reservation: start and update count of each.
  struct Order {
    long start = -1, updates = -1;
  };
  std::vector<Order> orders(const std::string& id) const {
    std::vector<Order> found;
    const std::string text = log("qmh01", "SchedLog");
    const std::string opening = "ChangeReservation (124) from qmh01.qmtest: id=" + id + " ";
    for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      Order order;
      const size_t start = line.find(" start="), count = line.find(" update_count=");
      if (start != std::string::npos) order.start = atol(line.c_str() + start + 7);
      if (count != std::string::npos) order.updates = atol(line.c_str() + count + 14);
      found.push_back(order);
    }
    return found;
  }
  ::testing::AssertionResult orders_reach(const std::string& id, size_t count) const {
    if (eventually([&] { return orders(id).size() >= count; }, kLong)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << orders(id).size() << " change orders for " << id << ", not " << count
                                         << ":\n" << log("qmh01", "SchedLog");
  }

  // A held step of the user (on the machine when one is named): its id.
  std::string held_step(const std::string& name, const std::string& user, const std::string& machine = "") const {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = /tmp\n# @ output = /dev/null\n"
                       "# @ error = /dev/null\n# @ wall_clock_limit = 00:02:00\n# @ hold = user\n";
    if (!machine.empty()) text += "# @ requirements = (Machine == \"" + machine + ".qmtest\")\n";
    text += "# @ queue\n/bin/true\n";
    Ran ran;
    const std::string job = submit("qmh01", write_job(name + ".cmd", text), ran, user);
    EXPECT_FALSE(job.empty()) << ran.all();
    if (job.empty()) return "";
    const std::string id = job + ".0";
    EXPECT_TRUE(eventually(
        [&] {
          return on("qmh01", {e2e::build_tree() + "/tests/e2e/qm_e2e_query", "steps"}).out.find(id) !=
                 std::string::npos;
        },
        kLong));
    return id;
  }

  std::string work_;
};

// A waiting reservation of nobody on qmh02 and qmh03, two hours ahead: the start moves, the
// machines go and come by name and by number, a user is added, and the owner changes only by an
// administrator, whose change moves the count of reservations to the new owner.
TEST_F(ReservationChangeHosts, AWaitingReservationChanges) {
  const time_t ahead = time(nullptr) + 7200;
  const std::string r = reserve(ahead, 60, {"-h", "qmh02", "qmh03"});
  ASSERT_FALSE(r.empty());
  ASSERT_TRUE(orders_reach(r, 1));
  const Order made = orders(r).back();

  Ran later = chres({"-t", "+30"}, r);
  EXPECT_EQ(later.code(), 0) << later.all();
  EXPECT_EQ(later.out, sent(r)) << later.all();
  EXPECT_TRUE(negotiator_says("RES: Got ChangeReservationCmd from API"));
  EXPECT_TRUE(negotiator_says("RES: ChangeReservationCmd: selectMachines: Okay to change time period of reservation " +
                              r + ": return code = 0(RESERVATION_OK)."));
  EXPECT_TRUE(negotiator_says("RES: reservation " + r + " last modified by nobody."));
  ASSERT_TRUE(orders_reach(r, 2));
  EXPECT_EQ(orders(r).back().start, made.start + 1800);
  EXPECT_EQ(orders(r).back().updates, made.updates + 1);
  EXPECT_TRUE(lists(r, "      Modified By: nobody\n"));

  Ran every = chres({"-h", "-", "qmh02", "qmh03"}, r);
  EXPECT_EQ(every.code(), 1) << every.all();
  EXPECT_TRUE(every.out.ends_with(kNotValid) && every.out.rfind("Usage: qmchres ", 0) == 0) << every.all();
  EXPECT_TRUE(negotiator_says("node_list_input.size() = 2, number of nodes to be deleted is not less than the total "
                              "number of reserved nodes(2)"));
  Ran less = chres({"-h", "-", "qmh03"}, r);
  EXPECT_EQ(less.code(), 0) << less.all();
  EXPECT_TRUE(lists(r, "            Nodes: 1\n                   qmh02.qmtest\n"));
  Ran back = chres({"-h", "+", "qmh03"}, r);
  EXPECT_EQ(back.code(), 0) << back.all();
  EXPECT_TRUE(lists(r, "            Nodes: 2\n"));
  Ran again = chres({"-h", "+", "qmh02"}, r);
  EXPECT_EQ(again.code(), 1) << again.all();
  EXPECT_TRUE(again.out.ends_with(kNotValid)) << again.all();
  EXPECT_TRUE(negotiator_says("RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already."));
  Ran more = chres({"-n", "+1"}, r);
  EXPECT_EQ(more.code(), 0) << more.all();
  EXPECT_TRUE(lists(r, "            Nodes: 3\n"));
  EXPECT_NE(listing(r).find("                   qmh01.qmtest\n"), std::string::npos) << listing(r);
  Ran fewer = chres({"-n", "-1"}, r);
  EXPECT_EQ(fewer.code(), 0) << fewer.all();
  EXPECT_TRUE(lists(r, "            Nodes: 2\n"));
  EXPECT_EQ(listing(r).find("                   qmh01.qmtest\n"), std::string::npos) << listing(r);

  // daemon, added to the users, binds a held step of his own.
  Ran user = chres({"-U", "+", "daemon"}, r);
  EXPECT_EQ(user.code(), 0) << user.all();
  EXPECT_TRUE(lists(r, "            Users: 1\n                   daemon\n"));
  const std::string daemons = held_step("daemons", "daemon");
  ASSERT_FALSE(daemons.empty());
  Ran bind = on("qmh01", {"qmbind", "-R", r, daemons}, "daemon");
  EXPECT_EQ(bind.code(), 0) << bind.all();
  EXPECT_TRUE(negotiator_says(daemons + " has been added to bound_steps of reservation " + r + "."));

  // The owner: not by nobody, by root; daemon then holds his one reservation.
  Ran by_owner = chres({"-u", "daemon"}, r);
  EXPECT_EQ(by_owner.code(), 1) << by_owner.all();
  EXPECT_TRUE(by_owner.out.ends_with(refused("RESERVATION_NO_PERMISSION"))) << by_owner.all();
  EXPECT_TRUE(negotiator_says("Only a QM admin is allowed to do that."));
  Ran by_root = chres({"-u", "daemon"}, r, "root");
  EXPECT_EQ(by_root.code(), 0) << by_root.all();
  EXPECT_TRUE(lists(r, "            Owner: daemon\n"));
  Ran over = make(ahead + 3 * 3600, 30, {"-n", "1"}, "daemon");
  EXPECT_EQ(over.code(), 1) << over.all();
  EXPECT_EQ(over.out,
            "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
            "RESERVATION_USER_LIMIT_EXCEEDED.\n")
      << over.all();

  // root names nobody as the owner of nobody's reservation: no change, yet a new order.
  const std::string other = reserve(ahead + 5 * 3600, 30, {"-h", "qmh02"});
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(orders_reach(other, 1));
  const long updates = orders(other).back().updates;
  Ran same = chres({"-u", "nobody"}, other, "root");
  EXPECT_EQ(same.code(), 0) << same.all();
  EXPECT_TRUE(negotiator_says("RES: ChangeReservationInboundTransaction::checkRequest: number_of_requested_changes == 0"));
  ASSERT_TRUE(orders_reach(other, 2));
  EXPECT_EQ(orders(other).back().updates, updates + 1);
  EXPECT_TRUE(lists(other, "      Modified By: root\n"));

  // A held step of nobody that must run on qmh03 chooses that machine; a two-step file submitted
  // by the tool has both its steps bound as well.
  const std::string step = held_step("onc", "nobody", "qmh03");
  ASSERT_FALSE(step.empty());
  Ran by_step = chres({"-j", step}, other);
  EXPECT_EQ(by_step.code(), 0) << by_step.all();
  EXPECT_TRUE(negotiator_says("RES: ChangeReservationCmd: Bind step " + step + " only to reservation " + other));
  EXPECT_TRUE(lists(other, "            Nodes: 1\n                   qmh03.qmtest\n"));
  const std::string two = write_job("two.cmd", "#!/bin/sh\n# @ initialdir = /tmp\n# @ output = /dev/null\n"
                                               "# @ error = /dev/null\n# @ wall_clock_limit = 00:02:00\n"
                                               "# @ hold = user\n# @ queue\n# @ queue\n/bin/true\n");
  Ran by_file = chres({"-f", two}, other);
  EXPECT_EQ(by_file.code(), 0) << by_file.all();
  const std::string found = "RES: int ChangeReservationInboundTransaction::receiveRequestfromAPI(): Step ";
  ASSERT_TRUE(negotiator_says(found));
  // The last such line: the change by -j waited for its step too.
  ASSERT_TRUE(negotiator_says(found, 2));
  const std::string text = log("qmh01", "NegotiatorLog");
  const size_t at = text.rfind(found) + found.size();
  const std::string first = text.substr(at, text.find(' ', at) - at);
  EXPECT_NE(text.find(first + " is found at count "), std::string::npos) << text.substr(at, 120);
  ASSERT_GT(first.size(), 2u);
  const std::string job = first.substr(0, first.rfind('.'));
  for (const std::string& id : {job + ".0", job + ".1"}) {
    EXPECT_TRUE(negotiator_says("RES: ChangeReservationCmd: Bind step " + id + " to reservation " + other)) << id;
  }
  EXPECT_TRUE(lists(other, "        Job Steps: 3\n"));
}

// An active reservation of two minutes: its start cannot change, nobody cannot lengthen it (its
// start lies before now plus the advance), an administrator can, and it stays active past its
// old end.
TEST_F(ReservationChangeHosts, AnActiveReservationIsLengthenedOnlyByAnAdministrator) {
  const time_t start = next_start();
  const std::string r = reserve(start, 1, {"-h", "qmh02"});
  ASSERT_FALSE(r.empty());
  ASSERT_TRUE(negotiator_says("the state of Reservation " + r + " has been changed to ACTIVE"));
  Ran moved = chres({"-t", "+10"}, r);
  EXPECT_EQ(moved.code(), 1) << moved.all();
  EXPECT_TRUE(moved.out.ends_with(refused("RESERVATION_WRONG_STATE"))) << moved.all();
  EXPECT_TRUE(negotiator_says("RES: ChangeReservationInboundTransaction:checkRequest: RESERVATION_WRONG_STATE: "
                              "Reservation " + r + " is in the ACTIVE state. Can't change start_time."));
  // The start lies in the past (the clock has whole seconds: one second more is waited for).
  while (time(nullptr) <= start + 1) sleep(1);
  Ran by_owner = chres({"-d", "+10"}, r);
  EXPECT_EQ(by_owner.code(), 1) << by_owner.all();
  EXPECT_TRUE(by_owner.out.ends_with(refused("RESERVATION_TOO_CLOSE"))) << by_owner.all();
  Ran by_root = chres({"-d", "+10"}, r, "root");
  EXPECT_EQ(by_root.code(), 0) << by_root.all();
  EXPECT_TRUE(lists(r, "         Duration: 11 minutes\n"));
  // Ten seconds past the end it first had, it is still active.
  const time_t past_end = start + 60 + 10;
  while (time(nullptr) < past_end) sleep(1);
  Ran listed = on("qmh01", {"qmqres"}, "nobody");
  EXPECT_NE(listed.out.find(" A "), std::string::npos) << listed.all();
  EXPECT_EQ(log("qmh01", "NegotiatorLog").find("the state of Reservation " + r + " has been changed to COMPLETE"),
            std::string::npos);
}

}  // namespace
