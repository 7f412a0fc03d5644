// Gang-scheduling matrices to the real Qmill_startd, which has no gang engine: the central
// manager's buffer (109) is decoded on the local queue and each matrix logged and dropped; the
// library's deliveries (104, 105) and cancellation (106) likewise. The central manager's side is
// qm_control_sender; from a user that is no daemon nothing runs.
#include <string>
#include <vector>

#include "ControlSenderClient.h"
#include "StartdRunWorld.h"
#include "TextCount.h"

namespace {

constexpr const char* kCentralManagerKind = "3";
constexpr const char* kNoGee = "Gang Scheduling Matrix received by Startd but no GEE is present";

class GangMatrixWorld : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
    write_config();
    ASSERT_TRUE(start({"-f"}));
    ASSERT_TRUE(wait_serving());
  }

  std::string send(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--kind", kCentralManagerKind});
    return run_control_sender(dir_, munge_, port(), arguments);
  }
  int occurrences(const std::string& text) { return count_of(log(), text); }
  bool log_counts(const std::string& text, int count) {
    return eventually([&] { return occurrences(text) >= count; }, std::chrono::seconds(20)) && occurrences(text) == count;
  }
};

TEST_F(GangMatrixWorld, TheCentralManagersBufferIsReadOnTheLocalQueue) {
  send({"--code", "109", "--matrix", "1700000100", "--matrix", "1700000200"});
  ASSERT_TRUE(log_counts(kNoGee, 2)) << log();
  EXPECT_EQ(occurrences("SendGangSchedulingMatrixIn::do_command(): Receiving 2 gang scheduling matrices from central "
                        "manager at "),
            1)
      << log();
  EXPECT_EQ(occurrences("ReadMatrixFromBuffer::do_command(): Reading matricies from buffer on local queue"), 1);
  EXPECT_EQ(occurrences("virtual void Startd::newGangSchedulingMatrix(GangSchedulingMatrix*): " + std::string(kNoGee)),
            2);

  // A count of 0 queues nothing.
  send({"--code", "109", "--count", "0", "--matrix", "1700000300"});
  ASSERT_TRUE(log_counts("Receiving 0 gang scheduling matrices", 1)) << log();
  // A damaged second element is logged and the third is read; a string element is named.
  send({"--code", "109", "--matrix", "1700000400", "--junk", "1", "--matrix", "1700000500"});
  ASSERT_TRUE(log_counts(kNoGee, 4)) << log();
  EXPECT_EQ(occurrences("Unable to read gang scheduling matrix from buffer"), 1) << log();
  EXPECT_EQ(occurrences("Reading matricies from buffer on local queue"), 2) << "the count of 0 queued nothing";
  send({"--code", "109", "--text-element", "not a matrix"});
  ASSERT_TRUE(log_counts("Unexpected type ", 1)) << log();
  EXPECT_TRUE(log_holds("encountered while reading gang scheduling matrix buffer")) << log();
  EXPECT_EQ(occurrences(kNoGee), 4);
}

TEST_F(GangMatrixWorld, TheLibrarysDeliveriesAndCancellationFindNoEngine) {
  send({"--code", "104", "--matrix", "1700000100"});
  ASSERT_TRUE(log_counts(kNoGee, 1)) << log();
  EXPECT_EQ(send({"--code", "105", "--matrix", "1700000200", "--matrix", "1700000300", "--reply", "1"}), "answer 1");
  ASSERT_TRUE(log_counts(kNoGee, 3)) << log();
  // The central manager's list form: each matrix with the machines it names and their schedules.
  EXPECT_EQ(send({"--code", "105", "--matrix", "1700000400@gm-a,gm-b", "--matrix", "1700000500@gm-a", "--reply", "1"}),
            "answer 1");
  ASSERT_TRUE(log_counts(kNoGee, 5)) << log();
  EXPECT_EQ(occurrences("Unable to read gang scheduling matrix"), 0) << log();
  send({"--code", "106", "--int64", "1700000200"});
  ASSERT_TRUE(log_counts("virtual void Startd::cancelGangSchedulingMatrix(long int): Cancel Gang Scheduling Matrix "
                         "command received by Startd but no GEE is present",
                         1))
      << log();
}

TEST_F(GangMatrixWorld, FromAUserThatIsNoDaemonNothingRuns) {
  for (std::vector<std::string> order : std::vector<std::vector<std::string>>{
           {"--code", "109", "--matrix", "1700000100"},
           {"--code", "104", "--matrix", "1700000100"},
           {"--code", "105", "--matrix", "1700000100"},
           {"--code", "106", "--int64", "1700000100"}}) {
    order.insert(order.begin(), {"--as-user", "nobody"});
    send(order);
  }
  // A last order from root shows that the ones before it have been served.
  send({"--code", "106", "--int64", "1"});
  ASSERT_TRUE(log_counts("Cancel Gang Scheduling Matrix command received by Startd", 1)) << log();
  for (const char* code : {"104", "105", "106", "109"}) {
    EXPECT_EQ(occurrences(std::string("Refused transaction ") + code + " claimed from "), 1) << code << "\n" << log();
  }
  EXPECT_EQ(occurrences(kNoGee), 0) << log();
  EXPECT_EQ(occurrences("Receiving "), 0) << log();
}

}  // namespace
