// The road of a reservation request on a scratch cluster: qmmkres as nobody reaches the schedd,
// which names the owner and the number and forwards the request to the central manager. Under the
// API scheduler the refusal comes back to the tool and the schedd's numbers go on rising across a
// restart of the schedd; under the backfill scheduler the reservation is made, the schedd keeps it
// in its spool, and a second request for the same window finds no machine. qmqres lists what the
// central manager holds.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include <signal.h>

#include "ClusterWorld.h"
#include "qm/ClientText.h"
#include "qm/ContextRef.h"
#include "qm/HistoryFile.h"
#include "qm/Reservation.h"
#include "ScratchDir.h"
#include "TextCount.h"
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
    extra_.emplace("NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION");
    // This machine's stanza goes on with the first line.
    admin_extra_ = "reservation_permitted = true\n[user nobody]\nmax_reservations = 10\n" + nobody_extra() +
                   "[user daemon]\nmax_reservations = 10\n";
    ClusterWorld::SetUp();
  }
  virtual std::string scheduler() const { return "API"; }
  // More lines of nobody's user stanza.
  virtual std::string nobody_extra() const { return ""; }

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

// Steps bound to reservations on the one machine: every reservation of a test has a window of its
// own (two hours apart, the setup time included), so none takes another's machine. Nobody's steps are kept idle with a user
// hold; a held step is idle-like, so it may be bound.
class BoundStepsRoad : public BackfillReservationRoad {
 protected:
  void SetUp() override {
    BackfillReservationRoad::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }
  // Nobody's reservations may last two hours at most.
  std::string nobody_extra() const override { return "max_reservation_duration = 7200\n"; }

  // A job file of nobody: the steps run /bin/true, held by the user when asked.
  std::string job_file(const std::string& name, int steps, bool held) const {
    std::string text = "#!/bin/sh\n";
    for (int i = 0; i < steps; ++i) {
      text += "# @ step_name = s" + std::to_string(i) + "\n# @ wall_clock_limit = 00:02:00\n" +
              std::string(held ? "# @ hold = user\n" : "") + "# @ executable = /bin/true\n# @ output = " + work_ +
              "/" + name + ".out\n# @ error = " + work_ + "/" + name + ".err\n# @ queue\n";
    }
    return write_job(name + ".cmd", text);
  }
  // A job of the user submitted: its id ("<host>.<n>").
  std::string submit_job(const std::string& name, int steps, bool held, const std::string& user = "nobody") {
    Ran submitted;
    std::string id = submit(job_file(name, steps, held), submitted, user);
    EXPECT_FALSE(id.empty()) << submitted.all();
    return id;
  }
  // The start of window n: 2n hours and ten minutes ahead.
  static std::string window_start(int window) { return start_in(600 + 7200 * window); }
  // A reservation of the user in window n on this machine: its id.
  std::string reserve(int window, const std::string& user, const std::vector<std::string>& more = {}) {
    std::vector<std::string> method = more.empty() ? std::vector<std::string>{"-h", host()} : more;
    Ran made = make_at(window_start(window), method, user);
    std::string id = made_id(made);
    EXPECT_FALSE(id.empty()) << made.all();
    return id;
  }
  // The state column of the step in qmq's listing ("<host>.<job>.<n>"), empty when it is not listed.
  std::string state_of(const std::string& step) const {
    const size_t dot = step.rfind('.');
    const std::string listed = e2e::step_prefix(step.substr(0, dot)) + step.substr(dot + 1);
    for (const e2e::ListedStep& shown : listed_steps()) {
      if (shown.id == listed) return shown.state;
    }
    return "";
  }
  ::testing::AssertionResult shows(const std::string& step, const std::string& state) const {
    std::string last;
    if (eventually([&] { return (last = state_of(step)) == state; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << step << " shows \"" << last << "\", not " << state;
  }
  // The schedd answers a submission before the central manager has the job: whether the central
  // manager knows the step, before a request names it.
  ::testing::AssertionResult central_manager_has(const std::string& step) const {
    if (eventually([&] { return run({query_program(), "steps"}).out.find(step) != std::string::npos; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the central manager has no step " << step;
  }
  // The schedd's line of a bind order for the step.
  static std::string bind_order(const std::string& step, const std::string& reservation) {
    return ": step=" + step + " reservation=" + reservation + "\n";
  }
  int passes() const { return count_of(log("NegotiatorLog"), "Enter Hard::do_dispatching"); }

  std::string work_;
};

// Nobody binds a held step to a reservation ten minutes ahead: the central manager files it with
// the reservation, the schedd keeps the binding, qmq and qmqres show it, and once released it stays
// idle (a bound step runs only in its active reservation). Unbound, it runs and completes.
TEST_F(BoundStepsRoad, ABoundStepWaitsForItsReservationAndRunsOnceUnbound) {
  const std::string job = submit_job("held", 1, true);
  const std::string step = job + ".0";
  ASSERT_TRUE(shows(step, "H"));
  ASSERT_TRUE(central_manager_has(step));
  const std::string reservation = reserve(0, "nobody");

  Ran bound = tool("qmbind", {"-R", reservation, step}, "nobody");
  EXPECT_EQ(bound.code(), 0) << bound.all();
  EXPECT_EQ(bound.out, "qmbind: Request to bind job steps to reservation " + reservation +
                           " has been sent to Quarrymill.\n")
      << bound.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: Got JobBindCmd from API"));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: cmReservation::enqueue_step: " + step +
                                            " has been added to bound_steps of reservation " + reservation + "."));
  EXPECT_TRUE(wait_log("SchedLog", bind_order(step, reservation)));
  Ran long_step = tool("qmq", {"-l", step});
  EXPECT_NE(long_step.out.find("     Reservation ID: " + reservation + "\n"), std::string::npos) << long_step.all();
  Ran listed = tool("qmqres", {"-l", "-R", reservation}, "nobody");
  EXPECT_NE(listed.out.find("        Job Steps: 1\n"), std::string::npos) << listed.all();
  EXPECT_NE(listed.out.find(step), std::string::npos) << listed.all();

  Ran released = tool("qmhold", {"-r", step}, "nobody");
  ASSERT_EQ(released.code(), 0) << released.all();
  ASSERT_TRUE(shows(step, "I"));
  const int seen = passes();
  ASSERT_TRUE(wait_log("NegotiatorLog", "Enter Hard::do_dispatching", seen + 3));
  EXPECT_EQ(state_of(step), "I");

  Ran unbound = tool("qmbind", {"-r", step}, "nobody");
  EXPECT_EQ(unbound.code(), 0) << unbound.all();
  EXPECT_EQ(unbound.out,
            "qmbind: Request to unbind job steps from their respective reservations has been sent to Quarrymill.\n")
      << unbound.all();
  EXPECT_TRUE(wait_log("SchedLog", bind_order(step, "")));
  EXPECT_TRUE(wait_job_gone(job));
}

// The refusals: an unknown reservation, another user's reservation, another user's step (the
// request is taken, the step left alone and no order sent), a running step, and the tool's own
// checks.
TEST_F(BoundStepsRoad, RefusedBindings) {
  const std::string nobodys_step = submit_job("nobodys", 1, true) + ".0";
  const std::string daemons_step = submit_job("daemons", 1, true, "daemon") + ".0";
  const std::string nobodys = reserve(0, "nobody");
  const std::string daemons = reserve(1, "daemon");
  ASSERT_TRUE(central_manager_has(nobodys_step));
  ASSERT_TRUE(central_manager_has(daemons_step));

  Ran missing = tool("qmbind", {"-R", "nosuch.1.r", nobodys_step}, "nobody");
  EXPECT_EQ(missing.code(), 1) << missing.all();
  EXPECT_EQ(missing.out,
            "qmbind: 4071-867 Unable to complete the request. qm_bind() returns RESERVATION_NOT_EXIST.\n"
            "qmbind: 4071-882 Bind request failed. The job steps are not bound to reservation nosuch.1.r.\n")
      << missing.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: JobBindCmd: RESERVATION_NOT_EXIST: Reservation nosuch.1.r does not exist."));

  Ran foreign = tool("qmbind", {"-R", nobodys, daemons_step}, "daemon");
  EXPECT_EQ(foreign.code(), 1) << foreign.all();
  EXPECT_EQ(foreign.out,
            "qmbind: 4071-867 Unable to complete the request. qm_bind() returns RESERVATION_NO_PERMISSION.\n"
            "qmbind: 4071-882 Bind request failed. The job steps are not bound to reservation " + nobodys + ".\n")
      << foreign.all();

  Ran not_owner = tool("qmbind", {"-R", daemons, nobodys_step}, "daemon");
  EXPECT_EQ(not_owner.code(), 0) << not_owner.all();
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: JobBindCmd: daemon has no permission to bind or unbind step " + nobodys_step + "."));

  // A running step is not bound.
  const std::string long_job = write_job("long.cmd", "#!/bin/sh\n# @ wall_clock_limit = 00:02:00\n"
                                                    "# @ executable = /bin/sleep\n# @ arguments = 60\n"
                                                    "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
  Ran long_submitted;
  const std::string sleeping = submit(long_job, long_submitted, "nobody") + ".0";
  ASSERT_TRUE(shows(sleeping, "R")) << long_submitted.all();
  Ran busy = tool("qmbind", {"-R", nobodys, sleeping}, "nobody");
  EXPECT_EQ(busy.code(), 0) << busy.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: JobBindCmd: step " + sleeping +
                                            "(STATE:Running) is not in an idle-like state. Bind request is ignored."));
  // None of these reached the schedd as an order.
  EXPECT_EQ(log("SchedLog").find("JobBind (126)"), std::string::npos) << log("SchedLog");

  Ran no_steps = tool("qmbind", {"-R", "res1"}, "nobody");
  EXPECT_EQ(no_steps.code(), 1);
  EXPECT_EQ(no_steps.out.rfind("qmbind: 4071-880 A list of job steps must be specified", 0), 0u) << no_steps.all();
  Ran both = tool("qmbind", {"-r", "-R", "res1", nobodys_step}, "nobody");
  EXPECT_EQ(both.code(), 1);
  EXPECT_EQ(both.out, "Usage: qmbind { -? | -H | -v | [ -q ] { -r | -R reservation_id } jobsteplist }\n")
      << both.all();
  tool("qmcancel", {sleeping}, "nobody");
}

// qmmkres -j binds the step it reserves for; qmmkres -f submits the file with every step asking
// for the new reservation and binds them all, and when the request fails the steps are Not Queued.
TEST_F(BoundStepsRoad, MakeRequestsBindTheirSteps) {
  const std::string step = submit_job("for_j", 1, true) + ".0";
  ASSERT_TRUE(central_manager_has(step));
  const std::string for_step = reserve(0, "nobody", {"-j", step});
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: MakeReservationCmd: Bind step " + step + " only to reservation " + for_step));
  EXPECT_TRUE(wait_log("SchedLog", bind_order(step, for_step)));

  Ran made = make_at(window_start(1), {"-f", job_file("two", 2, true)}, "nobody");
  EXPECT_EQ(made.code(), 0) << made.all();
  const std::string made_line = made.out.substr(0, made.out.find('\n') + 1);
  const std::string reservation = made_id(Ran{made.status, made_line, ""});
  ASSERT_FALSE(reservation.empty()) << made.all();
  const std::string opening = "qmmkres: The job \"";
  const size_t at = made.out.find(opening, made_line.size());
  ASSERT_NE(at, std::string::npos) << made.all();
  const std::string job = made.out.substr(at + opening.size(), made.out.find('"', at + opening.size()) - at -
                                                                    opening.size());
  EXPECT_EQ(made.out, made_line + "qmmkres: The job \"" + job + "\" with 2 job steps has been submitted.\n");
  for (int n = 0; n < 2; ++n) {
    const std::string id = job + "." + std::to_string(n);
    EXPECT_TRUE(wait_log("NegotiatorLog", "RES: enqueue_step_reservation: Reservation MAKERES doesn't exist. Step " +
                                              id + " has been added to the orphanpath."));
    EXPECT_TRUE(wait_log("NegotiatorLog", "RES: MakeReservationCmd: Bind step " + id + " to reservation " +
                                              reservation));
    EXPECT_TRUE(wait_log("SchedLog", bind_order(id, reservation)));
  }

  // Three hours are above nobody's two: the reservation is refused and the steps are Not Queued.
  const std::string later = window_start(2);
  Ran too_long =
      tool("qmmkres", {"-t", later.substr(0, 10), later.substr(11), "-d", "180", "-f", job_file("long", 2, true)},
           "nobody");
  EXPECT_EQ(too_long.code(), 1) << too_long.all();
  EXPECT_NE(too_long.out.find(" with 2 job steps has been submitted.\n"
                              "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
                              "RESERVATION_TOO_LONG.\n"),
            std::string::npos)
      << too_long.all();
  const size_t long_at = too_long.out.find(opening);
  ASSERT_NE(long_at, std::string::npos) << too_long.all();
  const std::string long_job = too_long.out.substr(
      long_at + opening.size(), too_long.out.find('"', long_at + opening.size()) - long_at - opening.size());
  EXPECT_TRUE(shows(long_job + ".0", "NQ"));
  EXPECT_TRUE(shows(long_job + ".1", "NQ"));
}

// A bound idle step when the central manager is killed: the restarted one gets the step with its
// binding from the schedd, does not know the reservation yet, and parks the step Not Queued; the
// schedd's reservations, which follow, bring the reservation back and the step with it.
TEST_F(BoundStepsRoad, ARestartedCentralManagerParksABoundStep) {
  const std::string step = submit_job("parked", 1, true) + ".0";
  const std::string reservation = reserve(0, "nobody");
  ASSERT_TRUE(central_manager_has(step));
  ASSERT_EQ(tool("qmbind", {"-R", reservation, step}, "nobody").code(), 0);
  ASSERT_TRUE(wait_log("SchedLog", bind_order(step, reservation)));

  allow_obituaries(1);
  pid_t negotiator = daemon_pid("Qmill_negotiator");
  ASSERT_GT(negotiator, 0);
  ASSERT_EQ(kill(negotiator, SIGKILL), 0);
  ASSERT_GT(wait_daemon("Qmill_negotiator", negotiator), 0);
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: enqueue_step_reservation: Reservation " + reservation +
                                            " doesn't exist. Step " + step + " has been added to the orphanpath."));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: enqueue_step_reservation: step " + step +
                                            ": step state has been changed to STATE_NOTQUEUED."));
  EXPECT_TRUE(wait_log("NegotiatorLog", "Step " + step + " has been removed from the orphanpath."));
  EXPECT_TRUE(shows(step, "H"));
}

// A submitter that names a reservation in its steps (as bound, or as asked for) binds nothing: the
// schedd drops both ids, and the step runs as any other.
TEST_F(BoundStepsRoad, ASubmittedReservationIdBindsNothing) {
  const std::string reservation = reserve(0, "nobody");
  for (const char* field : {"--reservation-id", "--requested-reservation-id"}) {
    SCOPED_TRACE(field);
    Ran submitted = run({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                         std::to_string(port("SCHEDD_STREAM_PORT")), "--as-user", "nobody", "--submit", field,
                         reservation, "--class", "No_Class", "--wall-clock-hard", "120", "--wall-clock-soft", "120"});
    const std::string opening = "submit rc 0 number ";
    ASSERT_EQ(submitted.out.rfind(opening, 0), 0u) << submitted.all();
    const std::string number = submitted.out.substr(opening.size(), submitted.out.find(' ', opening.size()) -
                                                                         opening.size());
    const std::string host_at = " host ";
    const size_t host_start = submitted.out.find(host_at) + host_at.size();
    const std::string job = submitted.out.substr(host_start, submitted.out.find('\n', host_start) - host_start) +
                            "." + number;
    EXPECT_TRUE(wait_job_gone(job));
    EXPECT_EQ(log("NegotiatorLog").find("Step " + job + ".0 has been added to"), std::string::npos);
  }
  Ran listed = tool("qmqres", {"-l", "-R", reservation}, "nobody");
  EXPECT_NE(listed.out.find("        Job Steps: 0\n"), std::string::npos) << listed.all();
}

// qmrmres under the API scheduler: the central manager keeps no reservations.
TEST_F(ReservationRoad, RemovalIsNotSupportedByTheApiScheduler) {
  Ran removed = tool("qmrmres", {"-R", "all"}, "nobody");
  EXPECT_EQ(removed.code(), 1) << removed.all();
  EXPECT_EQ(removed.out,
            "qmrmres: 4071-867 Unable to complete the request. qm_remove_reservation() returns "
            "RESERVATION_NOT_SUPPORTED.\n")
      << removed.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: RemoveReservationCmd: RESERVATION_NOT_SUPPORTED: Advance Reservation "
                                        "does not support the API scheduler."));
}

// Removing reservations with qmrmres: another user's is refused in the log only; the owner's goes
// CANCEL at once and, the removal delay later, the schedd is told (125) and the reservation is
// gone; an administrator's "all" and a user and host filter cancel only what they select.
class RemovalRoad : public BoundStepsRoad {
 protected:
  void SetUp() override {
    extra_["RESERVATION_REMOVAL_DELAY"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_RESERVATION D_NEGOTIATE";
    BoundStepsRoad::SetUp();
  }
  std::string status_of(const std::string& reservation) {
    Ran listed = tool("qmqres", {"-l", "-R", reservation}, "nobody");
    const std::string opening = "           Status: ";
    const size_t at = listed.out.find(opening);
    if (at == std::string::npos) return listed.out;
    return listed.out.substr(at + opening.size(), listed.out.find('\n', at) - at - opening.size());
  }
};

TEST_F(RemovalRoad, TheOwnerOrAnAdministratorCancelsAndTheScheddIsTold) {
  const std::string sent = "qmrmres: The request to remove reservations has been sent to the central manager.\n";
  const std::string nobodys = reserve(0, "nobody");
  Ran foreign = tool("qmrmres", {"-R", nobodys}, "daemon");
  EXPECT_EQ(foreign.code(), 0) << foreign.all();
  EXPECT_EQ(foreign.out, sent) << foreign.all();
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: RemoveReservationCmd: daemon has no permission to remove reservation " + nobodys + "."));
  EXPECT_EQ(status_of(nobodys), "WAITING");

  Ran own = tool("qmrmres", {"-R", nobodys}, "nobody");
  EXPECT_EQ(own.code(), 0) << own.all();
  EXPECT_EQ(own.out, sent) << own.all();
  EXPECT_TRUE(eventually([&] { return status_of(nobodys) == "CANCEL"; })) << status_of(nobodys);
  Ran again = tool("qmrmres", {"-q", "-R", nobodys}, "nobody");
  EXPECT_EQ(again.out, "") << again.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: RemoveReservationCmd: Reservation " + nobodys +
                                            " is in the CANCEL state. Remove request is ignored."));
  const time_t cancelled = time(nullptr);
  EXPECT_TRUE(wait_log("SchedLog", "RemoveReservation (125) from ", 1, std::chrono::seconds(60)));
  EXPECT_NE(log("SchedLog").find(": id=" + nobodys + " actual_end="), std::string::npos) << log("SchedLog");
  EXPECT_GE(time(nullptr) - cancelled, 15) << "removed before the removal delay";
  EXPECT_TRUE(wait_log("NegotiatorLog", "Reservation " + nobodys + " has been removed from global_reservation_path."));
  Ran gone = tool("qmqres", {"-l", "-R", nobodys}, "nobody");
  EXPECT_EQ(gone.out, "qmqres: There is currently no reservation status to report.\n") << gone.all();
  EXPECT_EQ(ScratchDir::read(path("spool/reservations")).find(nobodys + "\t"), std::string::npos);

  // Filters: nobody's on this host only; then the administrator's "all" takes the rest.
  const std::string first = reserve(1, "nobody");
  const std::string daemons = reserve(2, "daemon");
  Ran filtered = tool("qmrmres", {"-u", "nobody", "-h", host()}, "nobody");
  EXPECT_EQ(filtered.code(), 0) << filtered.all();
  EXPECT_TRUE(eventually([&] { return status_of(first) == "CANCEL"; })) << status_of(first);
  EXPECT_EQ(status_of(daemons), "WAITING");
  Ran every = tool("qmrmres", {"-R", "all"}, "root");
  EXPECT_EQ(every.code(), 0) << every.all();
  EXPECT_TRUE(eventually([&] { return status_of(daemons) == "CANCEL"; })) << status_of(daemons);

  // The tool's own refusals.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {}, {"-R", "all", "r1"}, {"-R", "r1", "-R", "r2"}, {"r1"}}) {
    Ran refused = tool("qmrmres", words, "nobody");
    EXPECT_EQ(refused.code(), 1) << refused.all();
    EXPECT_EQ(refused.out.rfind("Usage: qmrmres ", 0), 0u) << refused.all();
  }
}

// A reservation a minute long on this machine passes through its states at its times: SETUP at
// the start - RESERVATION_SETUP_TIME, ACTIVE at the start (the schedd told, a pass asked for),
// COMPLETE at the end, and its removal the removal delay later; qmqres shows each state on the way
// and nothing once the schedd has answered the remove order.
TEST_F(RemovalRoad, AReservationLivesThroughItsStatesAtItsTimes) {
  // S: the first whole minute at least 40 seconds ahead.
  const time_t now = time(nullptr);
  const time_t start = (now + 40 + 59) / 60 * 60;
  const std::string text = local_text(start);
  Ran made = tool("qmmkres", {"-t", text.substr(0, 10), text.substr(11), "-d", "1", "-h", host()}, "nobody");
  const std::string id = made_id(made);
  ASSERT_FALSE(id.empty()) << made.all();
  auto at = [&](const std::string& line, time_t due) {
    EXPECT_TRUE(wait_log("NegotiatorLog", line, 1, std::chrono::seconds(200))) << line;
    const long long late = static_cast<long long>(time(nullptr)) - due;
    EXPECT_GE(late, -5) << line << " came early";
    EXPECT_LE(late, 5) << line << " came late";
  };
  at("RES: ReservationSetupQueue::process: Reservation " + id + " has reached its setup begin time.", start - 20);
  EXPECT_TRUE(wait_log("NegotiatorLog",
                       "RES: ReservationSetupQueue::process: the state of Reservation " + id + " has been changed to SETUP."));
  EXPECT_EQ(status_of(id), "SETUP");
  at("RES: ReservationStartQueue::process: the state of Reservation " + id + " has been changed to ACTIVE", start);
  EXPECT_TRUE(wait_log("NegotiatorLog", "ReservationStartQueue:process requests NEGOTIATOR CYCLE"));
  EXPECT_TRUE(wait_log("SchedLog", "ChangeReservation (124) from "));
  EXPECT_TRUE(eventually([&] { return log("SchedLog").find("id=" + id + " state=2 ") != std::string::npos; }))
      << log("SchedLog");
  EXPECT_NE(log("SchedLog").find("id=" + id + " state=0 "), std::string::npos) << log("SchedLog");
  EXPECT_EQ(status_of(id), "ACTIVE");
  at("RES: ReservationEndQueue::process: the state of Reservation " + id + " has been changed to COMPLETE", start + 60);
  EXPECT_TRUE(wait_log("NegotiatorLog", "RES: ReservationRemoveQueue::set_timestamp: Reservation " + id +
                                            " has been enqueued to reservationremovequeue. Actual end time = "));
  EXPECT_EQ(status_of(id), "COMPLETE");
  at("RES: ReservationRemoveQueue::process: Reservation " + id + " has reached its remove time", start + 80);
  EXPECT_TRUE(wait_log("SchedLog", ": id=" + id + " actual_end="));
  EXPECT_TRUE(wait_log("NegotiatorLog", "Reservation " + id + " has been removed from global_reservation_path."));
  Ran gone = tool("qmqres", {"-l", "-R", id}, "nobody");
  EXPECT_EQ(gone.out, "qmqres: There is currently no reservation status to report.\n") << gone.all();
}

// Reservation accounting on: a reservation the central manager removes (125) goes into the
// schedd's reservation history, and qmacctmrg -R moves it from there into a global file.
class AccountedRemovalRoad : public RemovalRoad {
 protected:
  void SetUp() override {
    extra_["ACCT"] = "A_ON A_RES";
    extra_["GLOBAL_HISTORY"] = path("global");
    RemovalRoad::SetUp();
  }
  ::testing::AssertionResult before_master_starts() override {
    if (mkdir(path("global").c_str(), 0755) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no global history directory";
  }
};

TEST_F(AccountedRemovalRoad, ARemovedReservationIsMergedIntoAReservationGlobalFile) {
  const std::string id = reserve(0, "nobody");
  Ran removed = tool("qmrmres", {"-R", id}, "nobody");
  EXPECT_EQ(removed.code(), 0) << removed.all();
  ASSERT_TRUE(wait_log("SchedLog", "RemoveReservation (125) from ", 1, std::chrono::seconds(90)));
  const std::string history = path("spool/reservation_history");
  ASSERT_TRUE(eventually([&] { return HistoryFile::completeLength(string(history.c_str())) > 0; }))
      << log("SchedLog");

  Ran merged = tool("qmacctmrg", {"-R", "-h", host()});
  EXPECT_EQ(merged.code(), 0) << merged.all();
  EXPECT_EQ(merged.out.rfind("qmacctmrg: History transferred successfully from ", 0), 0u) << merged.all();
  std::vector<std::string> files;
  if (DIR* listing = opendir(path("global").c_str())) {
    while (struct dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') files.push_back(entry->d_name);
    }
    closedir(listing);
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("reservation_globalhist.", 0), 0u) << files[0];
  std::vector<std::string> ids;
  int ended = 0;
  HistoryFile::read(string(path("global/" + files[0]).c_str()), [&](Element* element) {
    if (auto* reservation = dynamic_cast<Reservation*>(element)) {
      ids.push_back(reservation->reservation_id().chars());
      ended = reservation->actual_end_time();
    }
  });
  EXPECT_EQ(ids, (std::vector<std::string>{id}));
  EXPECT_GT(ended, 0);
  EXPECT_EQ(HistoryFile::completeLength(string(history.c_str())), 0);
}

}  // namespace
