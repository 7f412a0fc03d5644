// The road of a reservation request on a scratch cluster whose central manager runs the API
// scheduler: qmmkres as nobody reaches the schedd, which names the owner and the number and
// forwards the request to the central manager, whose refusal comes back to the tool; the
// schedd's numbers go on rising across a restart of the cluster's schedd.
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "ScratchDir.h"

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
    use_scheduler("API");
    admin_extra_ = "[user nobody]\nmax_reservations = 10\n";
    ClusterWorld::SetUp();
  }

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

}  // namespace
