// Gang matrices through the masters of three test hosts (HostsWorld.h) under the default
// scheduler, sent by an originator of the test's own (qm_gang_matrix_origin on qmh01: an
// in-process central manager with the real gang scheduler, since the master refuses a gang
// cluster): delivery to both start daemons along the tree, the resend and discard after failure
// reports with the cancellations, and a forward that fails coming back to qmh01's central manager.
#include <ctime>
#include <string>

#include "HostsWorld.h"
#include "TextCount.h"

namespace {

using e2e::Ran;

std::string id_text(long id) {
  time_t when = static_cast<time_t>(id);
  char text[64] = "";
  ctime_r(&when, text);
  std::string shown(text);
  if (!shown.empty() && shown.back() == '\n') shown.pop_back();
  return shown;
}

class GangMatrixHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    hosts_ = hosts(3);
    extra_["STARTD_DEBUG"] = "D_FULLDEBUG";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    e2e::HostsWorld::SetUp();
  }
  Ran origin(const std::string& mode, long id, int seconds) const {
    return on("qmh01", {e2e::build_tree() + "/tests/e2e/qm_gang_matrix_origin", mode, std::to_string(id),
                        std::to_string(seconds), canonical("qmh02"), canonical("qmh03")},
              "", std::chrono::seconds(120));
  }
};

constexpr char kReceived[] = "Gang Scheduling Matrix received by Startd";

TEST_F(GangMatrixHosts, DeliveredAlongTheTreeResentAfterFailuresAndAFailedForwardReported) {
  // Delivered: qmh02's master hands it to its start daemon and forwards it to qmh03's.
  Ran sent = origin("send", 3000000000L, 2);
  ASSERT_EQ(sent.code(), 0) << sent.all();
  EXPECT_TRUE(wait_log("qmh02", "StartLog", kReceived, 1)) << sent.all();
  EXPECT_TRUE(wait_log("qmh03", "StartLog", kReceived, 1)) << log("qmh02", "MasterLog");

  // Three failure reports on the managed matrix: each withdraws it from both nodes, the first two
  // send a copy again, the third discards it.
  const long managed = 3000000100L;
  Ran failed = origin("fail", managed, 3);
  ASSERT_EQ(failed.code(), 0) << failed.all();
  const std::string when = id_text(managed);
  const std::string fn = "virtual void cm::failedToSendGangSchedulingMatrix(long int): ";
  EXPECT_EQ(count_of(failed.out, fn + "2 retries left to send matrix " + when), 1) << failed.all();
  EXPECT_EQ(count_of(failed.out, fn + "1 retries left to send matrix " + when), 1) << failed.all();
  EXPECT_EQ(count_of(failed.out, fn + "Matrix " + when +
                                     " could not be delivered after repeated attempts.  It is being discarded"),
            1)
      << failed.all();
  // Under the default scheduler the start daemons run no gang engine: the cancellation's line
  // says so.
  const std::string cancelled = "Cancel Gang Scheduling Matrix command received by Startd";
  EXPECT_TRUE(wait_log("qmh02", "StartLog", cancelled, 3)) << log("qmh02", "StartLog");
  EXPECT_TRUE(wait_log("qmh03", "StartLog", cancelled, 3)) << log("qmh03", "StartLog");
  // The first sending and two copies.
  EXPECT_TRUE(wait_log("qmh02", "StartLog", kReceived, 4)) << log("qmh02", "StartLog");

  // qmh03's master is gone: qmh02's master gives up the forward and reports to qmh01's master,
  // whose central manager (the default scheduler) ignores it.
  ASSERT_TRUE(stop_master("qmh03"));
  const long lost = 3000000200L;
  Ran again = origin("send", lost, 1);
  ASSERT_EQ(again.code(), 0) << again.all();
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog",
                       "cm::failedToSendGangSchedulingMatrix - gang matrix with id = " + id_text(lost) +
                           " could not be sent, but CM is not running the Gang Scheduler.  Notification ignored.",
                       1, std::chrono::seconds(60)))
      << "qmh02 MasterLog:\n"
      << log("qmh02", "MasterLog") << "\nqmh01 MasterLog:\n"
      << log("qmh01", "MasterLog");
  ASSERT_TRUE(start_master("qmh03"));
  ASSERT_TRUE(wait_ready());
}

}  // namespace
