// Reservations across test hosts under the backfill scheduler: qmh01 runs the central manager,
// the schedd and a start daemon, qmh02 and qmh03 a start daemon each; every machine may be
// reserved and every user may hold ten reservations. Each request takes a window of its own,
// hours ahead, unless it is meant to meet an earlier one. The configuration changes (limits,
// the tree dump, a machine that may not be reserved) are appended to the cluster's files and
// take effect through `qmctl reconfig`.
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "ScratchDir.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

// "mm/dd/yyyy" and "HH:MM" of the local time seconds ahead (with its year, so that a start past
// New Year is not read as this year's).
std::vector<std::string> start_in(int seconds) {
  time_t when = time(nullptr) + seconds;
  struct tm local;
  localtime_r(&when, &local);
  char date[16], clock[16];
  strftime(date, sizeof date, "%m/%d/%Y", &local);
  strftime(clock, sizeof clock, "%H:%M", &local);
  return {date, clock};
}

std::string refusal(const std::string& rc) {
  return "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns " + rc + ".\n";
}

class ReservationHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(3, 1);
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_RESERVATION";
    admin_text_ =
        "[machine qmh01]\nreservation_permitted = true\n[machine qmh02]\nreservation_permitted = true\n"
        "[machine qmh03]\nreservation_permitted = true\n[user default]\nmax_reservations = 10\n";
    HostsWorld::SetUp();
  }

  // qmmkres on qmh01 for an hour starting seconds ahead, with the method options.
  Ran make(int seconds, const std::vector<std::string>& method, const std::string& user = "nobody") const {
    std::vector<std::string> argv = {"qmmkres", "-t"};
    for (const std::string& word : start_in(seconds)) argv.push_back(word);
    argv.insert(argv.end(), {"-d", "60"});
    argv.insert(argv.end(), method.begin(), method.end());
    return on("qmh01", argv, user);
  }
  // The reservation id of a success line, empty when the tool printed none.
  static std::string made_id(const Ran& ran) {
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    if (ran.code() != 0 || ran.out.rfind(head, 0) != 0 || ran.out.size() < head.size() + tail.size()) return "";
    return ran.out.substr(head.size(), ran.out.size() - head.size() - tail.size());
  }
  // The central manager's log once it holds the line: the text after the line's start.
  std::string negotiator_line(const std::string& start) const {
    std::string log_text;
    eventually([&] { return (log_text = log("qmh01", "NegotiatorLog")).find(start) != std::string::npos; }, kLong);
    size_t at = log_text.find(start);
    if (at == std::string::npos) return "";
    size_t end = log_text.find('\n', at);
    return log_text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // The schedd's line of the change order for the reservation.
  std::string change_order_line(const std::string& id) const {
    const std::string start = "ChangeReservation (124) from qmh01.qmtest: id=" + id + " ";
    std::string log_text;
    eventually([&] { return (log_text = log("qmh01", "SchedLog")).find(start) != std::string::npos; }, kLong);
    size_t at = log_text.find(start);
    if (at == std::string::npos) return "";
    return log_text.substr(at, log_text.find('\n', at) - at);
  }
  // Appends the text to the cluster's file ("Qmill_config" or "Qmill_admin") and reconfigures
  // the central manager: once it read the files again.
  ::testing::AssertionResult reconfigure(const std::string& file, const std::string& text) const {
    {
      std::ofstream out(path("", file), std::ios::app);
      out << "\n" << text;
    }
    const int readings = count_of(log("qmh01", "NegotiatorLog"), "in force.");
    Ran reconfig = on("qmh01", {"qmctl", "reconfig"});
    if (reconfig.code() != 0) return ::testing::AssertionFailure() << reconfig.all();
    if (!eventually([&] { return count_of(log("qmh01", "NegotiatorLog"), "in force.") > readings; }, kLong)) {
      return ::testing::AssertionFailure() << "the central manager read no new configuration";
    }
    return ::testing::AssertionSuccess();
  }
};

constexpr int kHour = 3600;

// The lines of the text that hold the piece.
std::string grep_log(const std::string& text, const std::string& piece) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(piece) != std::string::npos || line.find("RES:") != std::string::npos) out += line + "\n";
    start = end + 1;
  }
  return out;
}

TEST_F(ReservationHosts, NodesHostListsLimitsAndTheTree) {
  // Two of the three machines for two hours ahead.
  Ran two = make(2 * kHour, {"-n", "2"});
  const std::string first = made_id(two);
  ASSERT_EQ(first, "qmh01.qmtest.1.r") << two.all();
  EXPECT_NE(negotiator_line("RES: Got MakeReservationCmd from Schedd"), "");
  EXPECT_NE(negotiator_line("RES: MakeReservationCmd: selectMachines: return code = 0(RESERVATION_OK)."), "");
  EXPECT_NE(negotiator_line("RES: Adding reservation qmh01.qmtest.1.r: schedd=qmh01.qmtest; "), "");
  std::string order = change_order_line(first);
  EXPECT_NE(order.find(" state=0 "), std::string::npos) << order;
  EXPECT_NE(order.find(" owner=nobody "), std::string::npos) << order;
  EXPECT_NE(order.find(" duration=3600 "), std::string::npos) << order;
  size_t nodes_at = order.find(" nodes=");
  ASSERT_NE(nodes_at, std::string::npos) << order;
  std::string nodes = order.substr(nodes_at + 7, order.find(' ', nodes_at + 1) - nodes_at - 7);
  EXPECT_EQ(count_of(nodes, ".qmtest"), 2) << order;
  EXPECT_EQ(count_of(nodes, ","), 1) << order;

  // Four in the same window: one machine is left.
  Ran four = make(2 * kHour, {"-n", "4"});
  EXPECT_EQ(four.code(), 1) << four.all();
  EXPECT_EQ(four.out, refusal("RESERVATION_HOST_UNAVAILABLE")) << four.all();
  EXPECT_NE(negotiator_line("RES: selectMachinesForReservation: 1 machines are available for reservation but 4 have "
                            "been requested."),
            "");

  // One reservation in the cluster at most: the next is refused while the first stands.
  ASSERT_TRUE(reconfigure("Qmill_config", "MAX_RESERVATIONS = 1\n"));
  Ran limited = make(6 * kHour, {"-n", "1"});
  EXPECT_EQ(limited.out, refusal("RESERVATION_LIMIT_EXCEEDED")) << limited.all();
  EXPECT_NE(negotiator_line("RES: MakeReservationInboundTransaction::checkLimits: RESERVATION_LIMIT_EXCEEDED: "
                            "MAX_RESERVATIONS = 1, cur_total_reservations = 1"),
            "");

  // Half an hour's notice at least (a later line wins): ten minutes ahead is too close.
  ASSERT_TRUE(reconfigure("Qmill_config", "MAX_RESERVATIONS = -1\nRESERVATION_MIN_ADVANCE_TIME = 30\n"));
  Ran close = make(600, {"-n", "1"});
  EXPECT_EQ(close.out, refusal("RESERVATION_TOO_CLOSE")) << close.all();
  EXPECT_NE(negotiator_line("RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: "
                            "RESERVATION_MIN_ADVANCE_TIME = 1800, RESERVATION_SETUP_TIME = 20,"),
            "");

  // The two start-daemon hosts by name, in a window of their own.
  Ran listed = make(4 * kHour, {"-h", "qmh02", "qmh03"});
  const std::string second = made_id(listed);
  // Every request took a number of the schedd's, refused or not.
  ASSERT_NE(second, "") << listed.all();
  order = change_order_line(second);
  EXPECT_NE(order.find(" nodes=qmh02.qmtest,qmh03.qmtest "), std::string::npos) << order;
  Ran unknown = make(4 * kHour, {"-h", "nosuch"});
  EXPECT_EQ(unknown.out, refusal("RESERVATION_HOST_NOT_FOUND")) << unknown.all();

  // A machine that may not be reserved.
  ASSERT_TRUE(reconfigure("Qmill_admin", "[machine qmh03]\nreservation_permitted = false\n"));
  Ran fenced = make(8 * kHour, {"-h", "qmh03"});
  EXPECT_EQ(fenced.out, refusal("RESERVATION_HOST_NOT_PERMITTED")) << fenced.all();

  // The reservation tree's dump: each reservation with its four lines.
  ASSERT_TRUE(reconfigure("Qmill_config", "PRINT_BTREE_INFO = TRUE\n"));
  std::string tree;
  EXPECT_TRUE(eventually([&] {
    tree = ScratchDir::read(path("qmh01", "log/CM.QmReservation"));
    return tree.find(second) != std::string::npos;
  }))
      << tree;
  for (const std::string& id : {first, second}) EXPECT_NE(tree.find(id), std::string::npos) << tree;
  for (const char* line : {"\t RES: reservation_bitmap = ", "\t RES: resnodespath.count() = ",
                           "\t RES: reswaitpath.count() = ", "\t RES: resrunningstepspath.count() = "}) {
    EXPECT_EQ(count_of(tree, line), 2) << line << "\n" << tree;
  }
  EXPECT_NE(tree.find("\t RES: resnodespath.count() = 2\n"), std::string::npos) << tree;
}

TEST_F(ReservationHosts, AStepsOwnerAndTheAdministratorReserveForIt) {
  // nobody's step, held while it waits (the backfill scheduler takes only steps with a limit).
  Ran ran;
  const std::string job = submit("qmh01",
                                 write_job("held.cmd", "# @ executable = /bin/true\n# @ wall_clock_limit = 600\n"
                                                         "# @ hold = user\n# @ queue\n"),
                                 ran, "nobody");
  ASSERT_FALSE(job.empty()) << ran.all();
  const std::string step = job + ".0";
  // The central manager knows the step once the schedd sent it.
  Ran owner;
  EXPECT_TRUE(eventually(
      [&] {
        owner = make(2 * kHour, {"-j", step});
        return owner.out.find("RESERVATION_JOBSTEP_NOT_EXIST") == std::string::npos;
      },
      kLong));
  EXPECT_NE(made_id(owner), "") << owner.all() << grep_log(log("qmh01", "NegotiatorLog"), step);
  Ran daemon_user = make(2 * kHour, {"-j", step}, "daemon");
  EXPECT_EQ(daemon_user.code(), 1) << daemon_user.all();
  EXPECT_EQ(daemon_user.out, refusal("RESERVATION_NO_PERMISSION")) << daemon_user.all();
  Ran administrator = make(2 * kHour, {"-j", step}, "root");
  EXPECT_NE(made_id(administrator), "") << administrator.all();
}

TEST_F(ReservationHosts, ARequestNamingAnotherScheddIsRefused) {
  auto send = [&](const std::string& schedd) {
    return on("qmh01", {QM_CM_TEST_CLIENT, "--munge-socket", path("qmh01", "munge/munge.socket"), "--port", "9614",
                        "--destination", canonical("qmh01"), "--code", "123", "--reservation-schedd", schedd});
  };
  // As the schedd of qmh01 it is made; naming qmh02's schedd from qmh01 it is refused.
  Ran own = send(canonical("qmh01"));
  EXPECT_EQ(own.out, "rc 0\n") << own.all();
  Ran forged = send(canonical("qmh02"));
  EXPECT_EQ(forged.out, "rc -18\n") << forged.all();
  EXPECT_NE(negotiator_line("RESERVATION_REQUEST_DATA_NOT_VALID: schedd_host qmh02.qmtest is not the sending machine "
                            "qmh01.qmtest"),
            "");
}

}  // namespace
