// The road of a reservation request on a scratch cluster: qmmkres as nobody reaches the schedd,
// which names the owner and the number and forwards the request to the central manager. Under the
// API scheduler the refusal comes back to the tool and the schedd's numbers go on rising across a
// restart of the schedd; under the backfill scheduler the reservation is made, the schedd keeps it
// in its spool, and a second request for the same window finds no machine. qmqres lists what the
// central manager holds.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "qm/ClientText.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

// "mm/dd/yyyy HH:MM" of the local time seconds ahead (with its year, so that a start past New Year
// is not read as this year's).
std::string start_in(int seconds) {
  time_t when = time(nullptr) + seconds;
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
  return text;
}

class ReservationRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    use_scheduler(scheduler());
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_RESERVATION";
    // This machine's stanza goes on with the first line.
    admin_extra_ =
        "reservation_permitted = true\n[user nobody]\nmax_reservations = 10\n[user daemon]\nmax_reservations = 10\n";
    ClusterWorld::SetUp();
  }
  virtual std::string scheduler() const { return "API"; }

  Ran make(const std::vector<std::string>& more) { return make_at(start_in(7200), more, "nobody"); }
  // A reservation of 60 minutes from the start ("mm/dd HH:MM") for the user.
  Ran make_at(const std::string& start, const std::vector<std::string>& more, const std::string& user) {
    std::vector<std::string> arguments = {"-t", start.substr(0, 10), start.substr(11), "-d", "60"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return tool("qmmkres", arguments, user);
  }
};

TEST_F(ReservationRoad, TheApiSchedulerRefusesAndTheNumbersRise) {
  Ran first = make({"-n", "2"});
  EXPECT_EQ(first.code(), 1) << first.all();
  EXPECT_EQ(first.out,
            "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
            "RESERVATION_NOT_SUPPORTED.\n")
      << first.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: Got MakeReservationCmd from Schedd"));
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: MakeReservationCmd: RESERVATION_NOT_SUPPORTED: Advance Reservation does not support the "
                       "API scheduler."));
  EXPECT_EQ(ScratchDir::read(path("spool/reservation_number")), "1\n");

  // The schedd restarts (killed; the master starts it again): the next number is 2.
  allow_obituaries(1);
  pid_t schedd = daemon_pid("Qmill_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  ASSERT_GT(wait_daemon("Qmill_schedd", schedd), 0);
  ASSERT_TRUE(wait_ready());
  Ran second = make({"-h", "all"});
  EXPECT_EQ(second.code(), 1) << second.all();
  EXPECT_EQ(ScratchDir::read(path("spool/reservation_number")), "2\n");
  EXPECT_TRUE(wait_log("NegotiatorLog", "Advance Reservation does not support the API scheduler.", 2));
}

class BackfillReservationRoad : public ReservationRoad {
 protected:
  std::string scheduler() const override { return "BACKFILL"; }
};

TEST_F(BackfillReservationRoad, MadeKeptByTheScheddAndTheWindowIsTaken) {
  Ran made = make({"-n", "1"});
  EXPECT_EQ(made.code(), 0) << made.all();
  EXPECT_EQ(made.out.rfind("qmmkres: The reservation ", 0), 0u) << made.all();
  EXPECT_NE(made.out.find(".1.r has been successfully made.\n"), std::string::npos) << made.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: Got MakeReservationCmd from Schedd"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: MakeReservationCmd: selectMachines: return code = 0(RESERVATION_OK)."));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: Adding reservation "));
  // The change order reaches the schedd, which keeps the reservation.
  std::string kept;
  EXPECT_TRUE(eventually([&] {
    kept = ScratchDir::read(path("spool/reservations"));
    return kept.find("\towner=nobody\t") != std::string::npos;
  }))
      << kept;
  EXPECT_NE(kept.find("\tstate=0\t"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\tduration=3600\t"), std::string::npos) << kept;

  Ran taken = make({"-n", "2"});
  EXPECT_EQ(taken.code(), 1) << taken.all();
  EXPECT_EQ(taken.out,
            "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
            "RESERVATION_HOST_UNAVAILABLE.\n")
      << taken.all();
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: selectMachinesForReservation: 0 machines are available for reservation but 2 have been "
                       "requested."));
  Ran unknown = make({"-h", "nosuch"});
  EXPECT_EQ(unknown.code(), 1) << unknown.all();
  EXPECT_EQ(unknown.out,
            "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
            "RESERVATION_HOST_NOT_FOUND.\n")
      << unknown.all();
}

// The words "mm/dd/yyyy HH:MM" of a local time.
std::string local_text(long long when) {
  time_t moment = static_cast<time_t>(when);
  struct tm local;
  localtime_r(&moment, &local);
  char text[32];
  strftime(text, sizeof text, "%m/%d/%Y %H:%M", &local);
  return text;
}

// The id in qmmkres's success line, empty when it printed none.
std::string made_id(const Ran& made) {
  const std::string opening = "qmmkres: The reservation ", closing = " has been successfully made.\n";
  if (made.out.rfind(opening, 0) != 0 || !made.out.ends_with(closing)) return "";
  return made.out.substr(opening.size(), made.out.size() - opening.size() - closing.size());
}

// The lines of a text, each without its line end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    size_t end = line.find('!', at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

const char kNoStatus[] = "qmqres: There is currently no reservation status to report.\n";

// qmqres against the running central manager: nobody's R1 two hours ahead and daemon's R2 four
// hours ahead, both 60 minutes on this one machine, listed whole, by owner, group, host and id, in
// the long and raw forms and within time windows; every user may list every reservation. With the
// central manager stopped the query fails.
TEST_F(BackfillReservationRoad, QmqresListsTheCentralManagersReservations) {
  Ran none = tool("qmqres", {}, "nobody");
  EXPECT_EQ(none.code(), 0) << none.all();
  EXPECT_EQ(none.out, kNoStatus) << none.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: QueryReservationsCmd: QUERY_ALL"));

  const std::string r1_start = start_in(7200), r2_start = start_in(4 * 3600);
  const long long s1 = cvt_dateTime_to_utc(r1_start.c_str(), "qmqres");
  const long long s2 = cvt_dateTime_to_utc(r2_start.c_str(), "qmqres");
  ASSERT_GT(s1, 0);
  Ran made1 = make_at(r1_start, {"-h", host()}, "nobody");
  Ran made2 = make_at(r2_start, {"-h", host()}, "daemon");
  const std::string r1 = made_id(made1), r2 = made_id(made2);
  ASSERT_FALSE(r1.empty()) << made1.all();
  ASSERT_FALSE(r2.empty()) << made2.all();
  ASSERT_TRUE(r1.ends_with(".1.r") && r2.ends_with(".2.r")) << r1 << " " << r2;

  // The standard table, in id order.
  Ran all = tool("qmqres", {}, "nobody");
  EXPECT_EQ(all.code(), 0) << all.all();
  std::vector<std::string> lines = lines_of(all.out);
  ASSERT_EQ(lines.size(), 4u) << all.all();
  EXPECT_EQ(lines[0], "ID                       Owner      ST  Start Time Duration #Nodes");
  EXPECT_EQ(lines[1], "------------------------ ---------- -- ----------- -------- ------");
  struct Listed {
    std::string id, owner;
    long long start;
  } listed[] = {{r1, "nobody", s1}, {r2, "daemon", s2}};
  for (int i = 0; i < 2; ++i) {
    const std::string start = local_text(listed[i].start);
    const std::string day = std::to_string(std::stoi(start.substr(0, 2))) + "/" +
                            std::to_string(std::stoi(start.substr(3, 2)));
    const std::vector<std::string> expected = {trunc_reservation_id(listed[i].id.c_str(), 24),
                                               listed[i].owner, "W", day, start.substr(11), "60", "1"};
    EXPECT_EQ(e2e::words_of(lines[2 + i]), expected) << lines[2 + i];
  }

  // By owner, by id (the number alone made full), by group and by host.
  Ran by_user = tool("qmqres", {"-u", "nobody"}, "daemon");
  EXPECT_EQ(lines_of(by_user.out).size(), 3u) << by_user.all();
  EXPECT_NE(by_user.out.find(trunc_reservation_id(r1.c_str(), 24)), std::string::npos) << by_user.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: QueryReservationsCmd: QUERY_USER: 1 users are on the list"));
  const std::string r2_number = r2.substr(0, r2.size() - 2).substr(r2.rfind('.', r2.size() - 3) + 1);
  Ran by_id = tool("qmqres", {"-R", r2_number}, "nobody");
  EXPECT_EQ(lines_of(by_id.out).size(), 3u) << by_id.all();
  EXPECT_NE(by_id.out.find(trunc_reservation_id(r2.c_str(), 24)), std::string::npos) << by_id.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: QueryReservationsCmd: 1 reservations are on the list"));
  Ran long_r1 = tool("qmqres", {"-l", "-R", r1}, "nobody");
  EXPECT_EQ(long_r1.code(), 0) << long_r1.all();
  lines = lines_of(long_r1.out);
  ASSERT_EQ(lines.size(), 18u) << long_r1.all();
  EXPECT_EQ(lines[0], "=============== Reservation " + r1 + " ===============");
  EXPECT_EQ(lines[1], "               ID: " + r1);
  EXPECT_EQ(lines[3], "            Owner: nobody");
  const std::string group = lines[4].substr(std::string("            Group: ").size());
  EXPECT_EQ(lines[5], "       Start Time: " + NLS_Time_r(s1));
  EXPECT_EQ(lines[6], "         Duration: 60 minutes");
  EXPECT_EQ(lines[7], "Expected End Time: " + NLS_Time_r(s1 + 3600));
  EXPECT_EQ(lines[8], "           SHARED: no");
  EXPECT_EQ(lines[9], "   REMOVE_ON_IDLE: no");
  EXPECT_EQ(lines[10], "           Status: WAITING");
  EXPECT_EQ(lines[11], "      Modified By: nobody");
  EXPECT_EQ(lines[13], "            Users: 0");
  EXPECT_EQ(lines[14], "           Groups: 0");
  EXPECT_EQ(lines[15], "            Nodes: 1");
  const std::string node = lines[16].substr(19);
  EXPECT_EQ(lines[16], "                   " + node);
  EXPECT_EQ(node.substr(0, node.find('.')), host()) << node;
  EXPECT_EQ(lines[17], "        Job Steps: 0");
  Ran by_group = tool("qmqres", {"-g", group}, "nobody");
  EXPECT_EQ(lines_of(by_group.out).size(), 4u) << by_group.all();
  Ran by_host = tool("qmqres", {"-h", host()}, "nobody");
  EXPECT_EQ(lines_of(by_host.out).size(), 4u) << by_host.all();
  Ran other_host = tool("qmqres", {"-h", "nosuch.example.invalid"}, "nobody");
  EXPECT_EQ(other_host.code(), 0) << other_host.all();
  EXPECT_EQ(other_host.out, kNoStatus) << other_host.all();
  Ran other_group = tool("qmqres", {"-g", "nosuchgroup"}, "nobody");
  EXPECT_EQ(other_group.out, kNoStatus) << other_group.all();

  // -s: the machine's first label; the id stays as it is.
  Ran long_short = tool("qmqres", {"-l", "-s", "-R", r1}, "nobody");
  lines = lines_of(long_short.out);
  ASSERT_EQ(lines.size(), 18u) << long_short.all();
  EXPECT_EQ(lines[0], "=============== Reservation " + r1 + " ===============");
  EXPECT_EQ(lines[16], "                   " + host());

  // The raw form: one line per reservation, its fields in order.
  Ran raw = tool("qmqres", {"-r"}, "nobody");
  lines = lines_of(raw.out);
  ASSERT_EQ(lines.size(), 2u) << raw.all();
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> fields = fields_of(lines[i]);
    EXPECT_EQ(fields, std::vector<std::string>({listed[i].id, fields[1], listed[i].owner, group,
                                                NLS_Time_r(listed[i].start), "60", NLS_Time_r(listed[i].start + 3600),
                                                "no", "no", "WAITING", listed[i].owner, fields[11], "0", "", "0", "",
                                                "1", node, "0", ""}))
        << lines[i];
  }

  // The windows around R1 (start S, end S + 60 minutes); R2 begins two hours after R1's end.
  struct Window {
    const char* option;
    int minutes;  // after S
    bool r1_listed;
  } windows[] = {{"-b", 59, true}, {"-b", 61, false}, {"-e", 1, true}, {"-e", 0, false}};
  for (const Window& w : windows) {
    const std::string when = local_text(s1 + 60LL * w.minutes);
    Ran windowed = tool("qmqres", {w.option, when.substr(0, 10), when.substr(11)}, "nobody");
    EXPECT_EQ(windowed.code(), 0) << windowed.all();
    EXPECT_EQ(windowed.out.find(trunc_reservation_id(r1.c_str(), 24)) != std::string::npos, w.r1_listed)
        << w.option << " " << when << "\n" << windowed.all();
    EXPECT_EQ(windowed.out.find(trunc_reservation_id(r2.c_str(), 24)) != std::string::npos,
              std::string(w.option) == "-b")
        << w.option << " " << when << "\n" << windowed.all();
  }

  // The central manager stopped: the query cannot be received.
  ASSERT_TRUE(stop_cluster());
  Ran stopped = tool("qmqres", {}, "nobody");
  EXPECT_EQ(stopped.code(), 1) << stopped.all();
  EXPECT_TRUE(stopped.out.starts_with(
      "qmqres: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " + host()))
      << stopped.all();
}

}  // namespace
