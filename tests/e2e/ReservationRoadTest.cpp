// The road of a reservation request on a scratch cluster: qmmkres as nobody reaches the schedd,
// which names the owner and the number and forwards the request to the central manager. Under the
// API scheduler the refusal comes back to the tool and the schedd's numbers go on rising across a
// restart of the schedd; under the backfill scheduler the reservation is made, the schedd keeps it
// in its spool, and a second request for the same window finds no machine.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "ScratchDir.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

// "mm/dd HH:MM" of the local time seconds ahead.
std::string start_in(int seconds) {
  time_t when = time(nullptr) + seconds;
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  strftime(text, sizeof text, "%m/%d %H:%M", &local);
  return text;
}

class ReservationRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    use_scheduler(scheduler());
    extra_["RESERVATION_SETUP_TIME"] = "20";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_RESERVATION";
    // This machine's stanza goes on with the first line.
    admin_extra_ = "reservation_permitted = true\n[user nobody]\nmax_reservations = 10\n";
    ClusterWorld::SetUp();
  }
  virtual std::string scheduler() const { return "API"; }

  Ran make(const std::vector<std::string>& more) {
    std::string start = start_in(7200);
    std::vector<std::string> arguments = {"-t", start.substr(0, 5), start.substr(6), "-d", "60"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return tool("qmmkres", arguments, "nobody");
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

}  // namespace
