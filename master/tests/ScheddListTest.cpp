// The active schedd list: the rotation over the public schedds, the answer to 15, the 14 answer
// taken into the list, and the schedd-list timer's periods.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "Master.h"
#include "ScheddList.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

// Given to every rel_ref here as the name under which the tests drop their machine references.
const char kLabel[] = "ScheddListTest";

// Looks the machine up by name, then sets its public-schedd flag. The flag element is released
// once inserted. Each caller pairs the call with one rel_ref(kLabel) on the machine.
Machine* machine_named(const std::string& name, int is_public) {
  Machine* machine = Machine::get_machine(name.c_str());
  Element* flag = Element::allocate_int(is_public);
  machine->do_insert(SpecMachinePublicSchedd, flag);
  flag->deallocate();
  return machine;
}

// Takes over the vector: the names are copied out first, then it is deleted, so the getters'
// results can be passed in directly.
std::vector<std::string> names_of(Vector<string>* names) {
  std::vector<std::string> out;
  for (int i = 0; i < names->size(); ++i) out.emplace_back((*names)[i].chars());
  delete names;
  return out;
}

// Runs the 14 exchange on a connected pair; the test's end has written the answer before.
class ActiveScheddsRequest : public GetActiveScheddsOutboundTransaction {
 public:
  // Puts the test's stream in place and calls do_command on the spot, so the exchange is finished
  // when this returns.
  void run_on(QmStream& connection) {
    stream = &connection;
    do_command();
  }
};

// Each test gets its own Master, three public machines and a connected socket pair: peer_ is the
// test's end, daemon_ the one the transactions run on.
class ScheddListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = new Master;
    // Set before the first assertion, because TearDown uses the three machines even when SetUp
    // stops at a failed one.
    a_ = machine_named("sl-a.invalid", 1);
    b_ = machine_named("sl-b.invalid", 1);
    c_ = machine_named("sl-c.invalid", 1);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer_ = new QmStream(new FileDesc(fds[0]));
    daemon_ = new QmStream(new FileDesc(fds[1]));
  }
  void TearDown() override {
    delete peer_;
    delete daemon_;
    delete master_;
    for (Machine* machine : {a_, b_, c_}) {
      // The rotation test leaves all three flags at 0; they go back to 1 before the reference is
      // dropped.
      Element* flag = Element::allocate_int(1);
      machine->do_insert(SpecMachinePublicSchedd, flag);
      flag->deallocate();
      machine->rel_ref(kLabel);
    }
  }
  void set_list(std::vector<Machine*> machines) {
    SimpleVector<Machine*> list(0, 5);
    for (Machine* machine : machines) list.insert(machine);
    master_->setActiveSchedds(list);
  }
  std::string name(Machine* machine) { return machine->name().chars(); }
  std::vector<std::string> names(std::vector<Machine*> machines) {
    std::vector<std::string> out;
    for (Machine* machine : machines) out.push_back(name(machine));
    return out;
  }
  // The test's end of the connection writes the central manager's answer to 14.
  void answer(const std::vector<std::string>& schedds, int with_ending = 1) {
    peer_->encode();
    for (const std::string& schedd : schedds) {
      Element* element = Element::allocate_string(string(schedd.c_str()));
      ASSERT_TRUE(peer_->route(element));
      element->deallocate();
    }
    // The integer 0 after the names marks the end of the list. Without it the record simply stops,
    // which is how a test plays an answer cut short.
    if (with_ending) {
      Element* ending = Element::allocate_int(0);
      ASSERT_TRUE(peer_->route(ending));
      ending->deallocate();
    }
    // Sends the record off. It waits in the socket's buffer until the request reads it, so one
    // thread can play both ends in turn.
    ASSERT_TRUE(peer_->endofrecord(1));
  }

  // The streams stay null if SetUp fails before making them, and TearDown's delete of a null
  // pointer does nothing.
  Master* master_ = nullptr;
  Machine* a_ = nullptr;
  Machine* b_ = nullptr;
  Machine* c_ = nullptr;
  QmStream* peer_ = nullptr;
  QmStream* daemon_ = nullptr;
};

TEST_F(ScheddListTest, RotationStartsOnePublicMachineFurtherEachCall) {
  struct Case {
    const char* what;
    std::vector<int> public_flags;  // of A, B, C
    std::vector<std::vector<int>> answers;  // indexes into A, B, C
  } cases[] = {
      {"all public", {1, 1, 1}, {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}}},
      {"only the middle one public", {0, 1, 0}, {{1}, {1}, {1}, {1}}},
      {"none public", {0, 0, 0}, {{}, {}}},
  };
  std::vector<Machine*> machines = {a_, b_, c_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new master for each case, so that the rotation position reached in one case does not carry
    // over into the next.
    delete master_;
    master_ = new Master;
    // Called only to set the flag. The extra reference goes at once, since SetUp's reference still
    // holds the machine.
    for (int i = 0; i < 3; ++i) machine_named(name(machines[i]), c.public_flags[i])->rel_ref(kLabel);
    set_list(machines);
    for (const std::vector<int>& expected_indexes : c.answers) {
      std::vector<std::string> expected;
      for (int index : expected_indexes) expected.push_back(name(machines[index]));
      EXPECT_EQ(names_of(master_->getActivePublicSchedds()), expected);
    }
    // The full list ignores both the public flags and the rotation: even with no machine public it
    // is still A, B, C.
    EXPECT_EQ(names_of(master_->getActiveSchedds()), names(machines));
  }
}

TEST_F(ScheddListTest, AnEmptyListAnswersNothingAndTheNextRotationStartsAtTheFirstMachine) {
  set_list({a_, b_, c_});
  EXPECT_EQ(names_of(master_->getActivePublicSchedds()), names({a_, b_, c_}));
  EXPECT_EQ(names_of(master_->getActivePublicSchedds()), names({b_, c_, a_}));
  // After two calls the next start would be C. The empty list in between puts it back, so the last
  // call gives A, B, C and not C, A, B.
  set_list({});
  EXPECT_TRUE(names_of(master_->getActivePublicSchedds()).empty());
  set_list({a_, b_, c_});
  EXPECT_EQ(names_of(master_->getActivePublicSchedds()), names({a_, b_, c_}));
}

TEST_F(ScheddListTest, FifteenAnswersTheRotatedListAsOneStringArray) {
  // The first query on a new master starts at the first machine, so the expected names are in list
  // order. The empty list must still be answered, with an array of no strings.
  for (const std::vector<Machine*>& list : {std::vector<Machine*>{a_, b_}, std::vector<Machine*>{}}) {
    set_list(list);
    GetScheddListInboundTransaction query(*daemon_, nullptr);
    query.do_command();
    EXPECT_EQ(query.getStatus(), 1);
    peer_->decode();
    ASSERT_TRUE(peer_->skiprecord());
    Element* reply = nullptr;
    ASSERT_TRUE(Element::route_decode(*peer_, reply));
    ASSERT_EQ(reply->type(), 13);
    EXPECT_EQ(static_cast<ElementArray*>(reply)->element_type(), 55);  // an array of strings
    Vector<string> received;
    EXPECT_TRUE(reply->to_vector(received));
    reply->deallocate();
    std::vector<std::string> got;
    for (int i = 0; i < received.size(); ++i) got.emplace_back(received[i].chars());
    EXPECT_EQ(got, names(list));
  }
}

TEST_F(ScheddListTest, FourteenAnswerKeepsTheKnownMachinesInItsOrder) {
  // The middle name belongs to no known machine, so it is dropped: three names sent, 2 reported as
  // received, and the list becomes C, A.
  answer({name(c_), "sl-unknown-1.invalid", name(a_)});
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ActiveScheddsRequest request;
  request.run_on(*daemon_);
  EXPECT_EQ(request.getStatus(), 1);
  EXPECT_EQ(log.count_containing("Requesting list of active schedds from central manager."), 1);
  EXPECT_EQ(log.count_containing("Received 2 active schedds from central manager."), 1);
  EXPECT_EQ(names_of(master_->getActiveSchedds()), names({c_, a_}));
  // The request itself was an empty record.
  peer_->decode();
  ASSERT_TRUE(peer_->skiprecord());
  Element* nothing = nullptr;
  EXPECT_FALSE(Element::route_decode(*peer_, nothing));
}

TEST_F(ScheddListTest, FourteenAnswerWithoutKnownMachinesOrCutShortChangesNothing) {
  set_list({b_});
  {
    answer({"sl-unknown-1.invalid", "sl-unknown-2.invalid"});
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ActiveScheddsRequest request;
    request.run_on(*daemon_);
    // An answer naming only unknown machines still counts as a successful exchange; it just leaves
    // the list as it was.
    EXPECT_EQ(request.getStatus(), 1);
    EXPECT_EQ(log.count_containing("active schedds from central manager."), 1);  // only "Requesting"
    EXPECT_EQ(names_of(master_->getActiveSchedds()), names({b_}));
  }
  {
    answer({name(a_)}, 0);
    // Closing the sending side makes the read after the last name meet the end of the stream
    // instead of waiting for more data.
    shutdown(peer_->get_fd(), SHUT_WR);
    LogCapture log(D_ALWAYS);
    ActiveScheddsRequest request;
    request.run_on(*daemon_);
    EXPECT_EQ(request.getStatus(), 0);
    EXPECT_EQ(log.count_containing("Unable to receive active schedd name from central manager."), 1);
    // A's name had arrived before the cut, yet the list is still B alone: names from an incomplete
    // answer are not taken over.
    EXPECT_EQ(names_of(master_->getActiveSchedds()), names({b_}));
  }
}

TEST(ScheddHostTimerTest, PeriodDoublesFromFiveSecondsToTenMinutes) {
  // The timer is tried with no master present, so the fixture's tests must have deleted theirs.
  ASSERT_EQ(Master::theMaster, nullptr);
  ScheddHostTimer timer;
  EXPECT_EQ(timer.lock_needed(), 1);
  timer.update_interval(ScheddHostTimer::kFirstInterval);
  std::vector<int> periods;
  for (int i = 0; i < 9; ++i) {
    // The period is in milliseconds and is read before the action changes it, so the first entry
    // is the starting 5 s. After 320 s doubling would give 640 s, which is held at 600 s, where it
    // stays.
    periods.push_back(timer.interval() / 1000);
    timer.IntervalAction();
  }
  EXPECT_EQ(periods, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 600, 600}));
  // A new start begins at 5 s again.
  timer.update_interval(ScheddHostTimer::kFirstInterval);
  EXPECT_EQ(timer.interval(), 5000);
  // A period already above ten minutes comes back unchanged; it is neither doubled nor lowered to
  // 600000.
  EXPECT_EQ(ScheddHostTimer::next_interval(700000), 700000);
}

}  // namespace
