// The reservations of a schedd that comes up, across three test hosts under the backfill
// scheduler: qmh01 runs the central manager and a start daemon, qmh02 the schedd and a start
// daemon, qmh03 a start daemon; the cluster may hold three reservations. The tools run on qmh02.
// A restarted central manager gets the schedd's reservations back; a restarted schedd whose store
// was changed while it was down (the test writes the file) has its reservations merged: one of a
// mode to reset, one that meets an active reservation, one it lost.
#include <dirent.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "ScratchDir.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(200);
const std::string kB = "qmh02.qmtest";

class ReservationSyncHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(3, 1);
    hosts_[0].schedd = false;
    hosts_[1].schedd = true;
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["RESERVATION_REMOVAL_DELAY"] = "20";
    extra_["MAX_RESERVATIONS"] = "3";
    extra_["NEGOTIATOR_DEBUG"] = "D_RESERVATION";
    admin_text_ =
        "[machine qmh01]\nreservation_permitted = true\n[machine qmh02]\nreservation_permitted = true\n"
        "[machine qmh03]\nreservation_permitted = true\n[user default]\nmax_reservations = 10\n";
    HostsWorld::SetUp();
  }

  static time_t next_start() { return (time(nullptr) + 40 + 59) / 60 * 60; }
  Ran make(time_t start, int minutes, const std::string& host) const {
    struct tm local;
    localtime_r(&start, &local);
    char date[16], clock[16];
    strftime(date, sizeof date, "%m/%d/%Y", &local);
    strftime(clock, sizeof clock, "%H:%M", &local);
    return on("qmh02", {"qmmkres", "-t", date, clock, "-d", std::to_string(minutes), "-h", host}, "nobody");
  }
  std::string reserve(time_t start, int minutes, const std::string& host) const {
    Ran made = make(start, minutes, host);
    const std::string head = "qmmkres: The reservation ", tail = " has been successfully made.\n";
    EXPECT_EQ(made.code(), 0) << made.all();
    if (made.out.rfind(head, 0) != 0 || !made.out.ends_with(tail)) return "";
    return made.out.substr(head.size(), made.out.size() - head.size() - tail.size());
  }
  ::testing::AssertionResult negotiator_says(const std::string& text, int times = 1) const {
    return wait_log("qmh01", "NegotiatorLog", text, times, kLong);
  }
  std::string store() const { return ScratchDir::read(path("qmh02", "spool/reservations")); }
  // The store's line of the reservation as key=value fields, empty when it holds none.
  std::map<std::string, std::string> stored(const std::string& id) const {
    std::map<std::string, std::string> fields;
    std::stringstream lines(store());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("id=" + id + "\t", 0) != 0) continue;
      std::stringstream parts(line);
      std::string part;
      while (std::getline(parts, part, '\t')) {
        const size_t equals = part.find('=');
        if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
      }
    }
    return fields;
  }
  static std::string line_of(const std::map<std::string, std::string>& fields) {
    static const char* const kKeys[] = {"id", "number", "schedd_host", "submit_host", "owner", "group", "users",
                                        "groups", "state", "mode", "setup_time", "start_time", "duration",
                                        "creation_time", "modification_time", "actual_start_time",
                                        "actual_end_time", "update_count", "modified_by", "nodes", "bound_steps"};
    std::string line;
    for (const char* key : kKeys) {
      if (!line.empty()) line += "\t";
      auto found = fields.find(key);
      line += std::string(key) + "=" + (found == fields.end() ? "" : found->second);
    }
    return line;
  }
  // The mails in qmh01's mail sink whose text holds the part.
  std::vector<std::string> mails(const std::string& part) const {
    std::vector<std::string> texts;
    const std::string directory = path("qmh01", "mail");
    if (DIR* listed = opendir(directory.c_str())) {
      while (struct dirent* entry = readdir(listed)) {
        if (entry->d_name[0] == '.') continue;
        const std::string text = ScratchDir::read(directory + "/" + entry->d_name);
        if (text.find(part) != std::string::npos) texts.push_back(text);
      }
      closedir(listed);
    }
    return texts;
  }
};

TEST_F(ReservationSyncHosts, TheSchedulersReservationsAreMergedWhenEitherComesUp) {
  const time_t ahead = time(nullptr) + 7200;
  const std::string r1 = reserve(ahead, 60, "qmh02");
  const std::string r2 = reserve(ahead, 60, "qmh03");
  ASSERT_FALSE(r1.empty());
  ASSERT_FALSE(r2.empty());
  // nobody's idle step bound to R1.
  const std::string work = users_directory("work", "nobody");
  Ran submitted;
  const std::string job =
      submit("qmh02", write_job("s.cmd", "#!/bin/sh\n# @ initialdir = " + work +
                                             "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                             "# @ wall_clock_limit = 00:02:00\n# @ hold = user\n# @ queue\n/bin/true\n"),
             submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  const std::string s = job + ".0";
  Ran bind;
  ASSERT_TRUE(eventually([&] { return (bind = on("qmh02", {"qmbind", "-R", r1, s}, "nobody")).code() == 0; }, kLong))
      << bind.all();
  ASSERT_TRUE(negotiator_says(s + " has been added to bound_steps of reservation " + r1 + "."));
  ASSERT_EQ(on("qmh02", {"qmhold", "-r", s}, "nobody").code(), 0);
  ASSERT_TRUE(eventually([&] { return !stored(r1).empty() && !stored(r2).empty(); }, kLong)) << store();

  // The central manager comes back and gets both from the schedd, with the step's binding.
  ASSERT_TRUE(stop_master("qmh01"));
  ASSERT_TRUE(start_master("qmh01"));
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(negotiator_says("RES:virtual void SendAllReservationsOutboundTransaction::do_command(): Requesting "
                              "reservations from schedd on " + kB + "."));
  EXPECT_TRUE(negotiator_says("RES_SYNC: Received 2 reservations from schedd on " + kB + ", sent 0."));
  Ran listed = on("qmh02", {"qmqres"}, "nobody");
  for (const std::string& id : {r1, r2}) {
    EXPECT_NE(listed.out.find(id), std::string::npos) << listed.all();
  }
  EXPECT_EQ(count_of(listed.out, " W "), 2) << listed.all();
  EXPECT_TRUE(eventually(
      [&] { return on("qmh02", {"qmqres", "-l", "-R", r1}, "nobody").out.find("        Job Steps: 1\n") !=
                   std::string::npos; },
      kLong));
  // The adopted ones count: a third is made, a fourth is over the cluster's three.
  const time_t start = next_start();
  const std::string e = reserve(start, 10, "qmh03");
  ASSERT_FALSE(e.empty());
  Ran fourth = make(ahead + 3 * 3600, 30, "qmh01");
  EXPECT_EQ(fourth.code(), 1) << fourth.all();
  EXPECT_EQ(fourth.out,
            "qmmkres: 4071-876 The reservation has not been created. qm_make_reservation() returns "
            "RESERVATION_LIMIT_EXCEEDED.\n")
      << fourth.all();

  // With E active, the schedd goes down; its store loses R2 and gains R3 (SETUP, SHARED, on
  // qmh01, start five minutes ahead) and R4 (WAITING on qmh03 over E's time), ids the central
  // manager does not hold.
  ASSERT_TRUE(negotiator_says("the state of Reservation " + e + " has been changed to ACTIVE"));
  ASSERT_TRUE(eventually([&] { return !stored(e).empty(); }, kLong));
  ASSERT_TRUE(stop_master("qmh02"));
  const std::map<std::string, std::string> model = stored(r1);
  ASSERT_FALSE(model.empty()) << store();
  const long now = time(nullptr);
  std::map<std::string, std::string> r3 = model, r4 = model;
  const std::string id3 = kB + ".90.r", id4 = kB + ".91.r";
  r3["id"] = id3, r3["number"] = "90", r3["state"] = "1", r3["mode"] = "1", r3["nodes"] = "qmh01.qmtest";
  r3["start_time"] = std::to_string(now + 300), r3["setup_time"] = std::to_string(now - 10);
  r3["duration"] = "600", r3["update_count"] = "4", r3["bound_steps"] = "", r3["creation_time"] = std::to_string(now);
  r4["id"] = id4, r4["number"] = "91", r4["state"] = "0", r4["mode"] = "0", r4["nodes"] = "qmh03.qmtest";
  r4["start_time"] = std::to_string(start + 60), r4["setup_time"] = std::to_string(start + 40);
  r4["duration"] = "600", r4["bound_steps"] = "", r4["creation_time"] = std::to_string(now);
  std::string kept;
  std::stringstream lines(store());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("id=" + r2 + "\t", 0) != 0 && !line.empty()) kept += line + "\n";
  }
  kept += line_of(r3) + "\n" + line_of(r4) + "\n";
  {
    std::ofstream out(path("qmh02", "spool/reservations"), std::ios::trunc);
    out << kept;
  }
  ASSERT_TRUE(start_master("qmh02"));
  ASSERT_TRUE(wait_ready());
  EXPECT_TRUE(negotiator_says("RES_SYNC: Received 4 reservations from schedd on " + kB + ", sent 2."));
  EXPECT_TRUE(negotiator_says("RES_SYNC: New reservation " + id4 + " overlaps existing reservation " + e + "."));
  EXPECT_TRUE(negotiator_says("RES_SYNC: Existing reservation " + e +
                              " is already active; discarding newly received reservation."));
  EXPECT_TRUE(negotiator_says("RES_SYNC: Updating Schedd on " + kB + " with reservation " + r2 +
                              ", which was not received from schedd."));
  EXPECT_TRUE(wait_log("qmh02", "SchedLog", "id=" + id4 + " actual_end=", 1, kLong));
  EXPECT_TRUE(eventually([&] { return stored(id4).empty() && !stored(r2).empty(); }, kLong)) << store();
  EXPECT_TRUE(eventually([&] { return stored(id3)["mode"] == "0" && stored(id3)["update_count"] == "5"; }, kLong))
      << store();
  std::vector<std::string> reset;
  EXPECT_TRUE(eventually(
      [&] { return !(reset = mails("Qmill_negotiator: 4083-808 Mode Reset For Reservation " + id3)).empty(); }, kLong));
  for (const std::string& text : reset) {
    EXPECT_NE(text.find("in state SETUP"), std::string::npos) << text;
    EXPECT_NE(text.find("The reservation's mode has been set to DEFAULT."), std::string::npos) << text;
  }
  EXPECT_TRUE(eventually([&] { return !mails("Reservation " + id4 + " has been removed").empty(); }, kLong));
  EXPECT_EQ(on("qmh02", {"qmqres"}, "nobody").out.find(".91.r"), std::string::npos);
}

}  // namespace
