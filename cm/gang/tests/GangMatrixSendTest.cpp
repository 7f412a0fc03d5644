// The gang scheduler's matrix distribution in-process: the delivery delay from the machines'
// level delays, the sending of one matrix (delivery times per attempt, registration, the commit
// time, no thread), the distribution pass over hand-built sets (what is sent, what is put back,
// the machines' fields), the moving of steps' resources after a compression, and the daemon's
// handling of an undelivered matrix. Communiques are caught before they reach the network.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "Gang.h"
#include "cm.h"
#include "qm/Adapter.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/HierarchicalCommunique.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"
#include "qm/Thread.h"

namespace {

// What one caught communique carried.
struct Caught {
  std::vector<std::string> names;
  double first = 0, second = 0;
  long long stamp = 0;
  int kind = 0;
  long long id = 0;
  // Null when the data is not a gang matrix, as with a cancellation. Otherwise it stays valid
  // after the communique is gone, because the catcher took a reference that TearDown releases.
  GangSchedulingMatrix* matrix = nullptr;  // a reference of the test's
};

// Guards caught. do_matrix_send hands its sending to a thread, so a catcher can append while the
// test thread is reading.
std::mutex caught_lock;
std::vector<Caught> caught;

// Copies out what the tests look at, since the communique itself may be released as soon as the
// catcher returns. The two delivery times are those for index 0 and 1. The kind tells a matrix
// from a cancellation, and the dynamic_cast yields a pointer only for the former.
void catch_communique(HierarchicalCommunique* communique) {
  Caught c;
  for (int i = 0; i < communique->destinations().size(); ++i) c.names.push_back(communique->destinations()[i].chars());
  c.first = communique->deliveryTime(0);
  c.second = communique->deliveryTime(1);
  c.stamp = communique->deliveryStamp();
  if (HierarchicalData* data = communique->data()) {
    c.kind = data->hierarchicalKind();
    c.id = data->hierarchicalId();
    c.matrix = dynamic_cast<GangSchedulingMatrix*>(data);
    // Has to happen before root_catcher drops the communique, whose release could otherwise take
    // the last reference to the matrix with it.
    if (c.matrix != nullptr) c.matrix->get_ref("test");
  }
  std::lock_guard<std::mutex> guard(caught_lock);
  caught.push_back(c);
}
// Stands in for the sender of matrices. It takes over the communique's "HierarchicalCommunique"
// reference and must release it, but only after the contents were copied.
void root_catcher(void* communique) {
  auto* c = static_cast<HierarchicalCommunique*>(communique);
  catch_communique(c);
  c->rel_ref("HierarchicalCommunique");
}
// Stands in for the sender of cancellations. Unlike root_catcher it releases nothing, so the
// communique stays with its caller, and it answers 1.
int cancel_catcher(HierarchicalCommunique* communique) {
  catch_communique(communique);
  return 1;
}

class GangMatrixSendTest : public GangTest {
 protected:
  void SetUp() override {
    // Raised before the base SetUp and before a machine is made, so the names of one test do not
    // meet those of another: node("a") gives "gms1a" in the first test and "gms2a" in the second.
    ++serial_;
    GangTest::SetUp();
    Gang::set_communique_senders(root_catcher, cancel_catcher);
    // Long against a test's run time. node() stamps its machines with the current time, so no
    // periodic broadcast falls due unless a test sets last_matrix_time back itself.
    gang_->broadcast_cycle = 300;
  }
  void TearDown() override {
    Gang::set_communique_senders(nullptr, nullptr);
    // The list is emptied under the lock, but the references are dropped outside it, so that
    // deleting a matrix does not happen while caught_lock is held. It also leaves caught empty for
    // the next test.
    std::vector<Caught> left;
    {
      std::lock_guard<std::mutex> guard(caught_lock);
      left.swap(caught);
    }
    for (Caught& c : left) {
      if (c.matrix != nullptr) c.matrix->rel_ref("test");
    }
    BTreeManager<Gdisjset, Gdisjset>& sets = central->Gdisjsetpath;
    while (sets.count() > 0) {
      // Takes whichever set the tree names first until the path is empty. The tests leave their
      // sets in the path, which makes this the place where they are deleted.
      BT_Path::Path path(0, 5);
      auto* set = static_cast<Gdisjset*>(sets.tree_path.locate_first(path));
      // A set whose key no longer matches its place in the tree would be named first again and
      // again, so a refused dequeue has to end the loop.
      if (!sets.do_dequeue(set)) break;
      delete set;
    }
    for (Gdisjset* set : loose_) delete set;
    // Drops the registrations the test left behind and puts an empty manager in place, so gang_
    // has a valid one when the base TearDown runs.
    delete gang_->matrix_manager;
    gang_->matrix_manager = new MatrixManager;
    // node() adds one entry per call, so there is one release for each machine it obtained.
    for (cmMachine* m : table_) m->rel_ref(nullptr);
    table_.clear();
    GangTest::TearDown();
  }

  // A machine of the machine table (unique per test) with no changes pending and a recent matrix.
  cmMachine* node(const std::string& base, double delay = 0) {
    const std::string name = "gms" + std::to_string(serial_) + base;
    auto* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    m->set_cpus(2);
    m->set_hierarchical_level_delay(delay);
    m->set_startd_state(string("Idle"));
    m->clear_flag(cmMachine::MATRIX_CHANGED);
    // A current time keeps two other paths of the pass out of the way: 0 would mark the next
    // matrix as the first one to this machine, and a time older than broadcast_cycle would force a
    // broadcast.
    m->last_matrix_time = time(nullptr);
    table_.push_back(m);
    return m;
  }

 public:
  std::string name_of(const std::string& base) { return "gms" + std::to_string(serial_) + base; }

  // Waits until n communiques were caught; a copy of them.
  std::vector<Caught> wait_caught(size_t n) {
    // On a timeout the shorter list is returned instead of failing here, which is why callers
    // check the size before indexing. The count n runs from the start of the test, not from the
    // call. The copies share the matrix references held by caught and must not release them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> guard(caught_lock);
        if (caught.size() >= n) return caught;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> guard(caught_lock);
    return caught;
  }
  // Looks without waiting. Tests that expect nothing to be sent sleep briefly first, to give a
  // stray thread time to show up.
  size_t caught_now() {
    std::lock_guard<std::mutex> guard(caught_lock);
    return caught.size();
  }

  // A matrix of the named nodes, each with the CPUs' slices given as texts ("a -": step a, then
  // an empty slice), the same for every node. The test holds one reference (released by TearDown
  // through made_).
  GangSchedulingMatrix* matrix_of(long id, const std::vector<std::string>& nodes,
                                  const std::vector<std::string>& cpus = {"x"}) {
    auto* m = new GangSchedulingMatrix(30, 1000);
    m->set_id(id);
    for (const std::string& n : nodes) fill_node(m, n, cpus);
    return m;
  }

 public:
  // Splits each CPU's text at spaces and appends one slice per word; the -1 asks for the next free
  // slice instead of a given one. For "a -", the first round reads 0 to 1 and adds step a, the
  // second starts at 2, reads "-" and adds an empty slice, and then at is 4 and the loop ends.
  static void fill_node(GangSchedulingMatrix* m, const std::string& n, const std::vector<std::string>& cpus) {
    for (size_t cpu = 0; cpu < cpus.size(); ++cpu) {
      size_t at = 0;
      const std::string& text = cpus[cpu];
      while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string step = text.substr(at, end - at);
        m->setTimeSlice(string(n.c_str()), string(step == "-" ? "" : step.c_str()), -1, 0, static_cast<int>(cpu));
        at = end + 1;
      }
    }
  }

 protected:
  // A set in the path whose matrix is the one given (the set's own is replaced).
  Gdisjset* set_with(GangSchedulingMatrix* matrix) {
    // The path holds the set until TearDown deletes it, so callers use the returned pointer but do
    // not free it. The new matrix gets a reference of its own for the set, in place of the one
    // released on the old matrix; a caller that needs the matrix longer takes another.
    auto* set = new Gdisjset(32);
    set->matrix->rel_ref("test");
    set->matrix = matrix;
    matrix->get_ref("test");
    EXPECT_EQ(central->Gdisjsetpath.do_enqueue(set, nullptr), 1);
    return set;
  }

  // Static because the test framework builds a new fixture object for each test; a plain member
  // would start at the same value every time.
  static int serial_;
  std::vector<cmMachine*> table_;
  std::vector<Gdisjset*> loose_;
};
int GangMatrixSendTest::serial_ = 0;

// --- transmissionDelay --------------------------------------------------------------------------

struct DelayCase {
  const char* name;
  std::vector<double> delays;  // per listed machine; below 0: a name the table does not know
  double expected;
};

class GangTransmissionDelay : public GangMatrixSendTest, public ::testing::WithParamInterface<DelayCase> {};

// The result is twice the mean of the positive delays, provided enough machines were measured;
// otherwise -1. For delays 1, 2, 3 and 0 the mean of the three positive ones is 2, which gives 4.
// With 1, 2, 0 and 0 only half are measured, which is not enough, so the answer is -1.
TEST_P(GangTransmissionDelay, DoubledMeanOfThePositiveDelays) {
  const DelayCase& c = GetParam();
  Vector<string> names(0, 5);
  int found = 0;
  for (size_t i = 0; i < c.delays.size(); ++i) {
    const std::string base = "d" + std::to_string(i);
    if (c.delays[i] < 0) {
      // The name goes in without a node() call, so the machine table has no entry for it. It must
      // neither count in the mean nor produce a log line.
      names.insert(string(name_of(base + "unknown").c_str()));
      continue;
    }
    names.insert(node(base, c.delays[i])->name());
    ++found;
  }
  LogCapture log(D_MACHINE);
  EXPECT_DOUBLE_EQ(gang_->transmissionDelay(names), c.expected);
  // Machines with a delay of 0 are logged too, although they do not enter the mean: the case with
  // 1, 2, 0 and 0 expects four lines.
  EXPECT_EQ(log.count_containing("double Gang::transmissionDelay(Vector<String>&): Level delay for machine "), found);
  for (size_t i = 0; i < c.delays.size(); ++i) {
    if (c.delays[i] <= 0) continue;
    char text[64];
    // %g drops trailing zeros, so a delay of 1.0 is looked for as " is 1." after the machine's
    // name.
    snprintf(text, sizeof text, " is %g.", c.delays[i]);
    EXPECT_EQ(log.count_containing(name_of("d" + std::to_string(i)) + text), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GangTransmissionDelay,
                         ::testing::Values(DelayCase{"Empty", {}, -1.0},
                                           DelayCase{"HalfMeasured", {1.0, 2.0, 0, 0}, -1.0},
                                           DelayCase{"ThreeOfFour", {1.0, 2.0, 3.0, 0}, 4.0},
                                           DelayCase{"UnknownSkipped", {1.0, -1, 2.0, 3.0}, 4.0},
                                           DelayCase{"NoneMeasured", {0, 0}, -1.0}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) { return std::string(info.param.name); });

// --- do_matrix_send -----------------------------------------------------------------------------

struct SendCase {
  const char* name;
  int attempt;
  double delay;  // of both machines
  // The expected delivery times of index 0 and 1. In the listed cases the second is three times
  // the first, also when the first is -1 for an unmeasured delay.
  double first, second;
};

class GangDoMatrixSend : public GangMatrixSendTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(GangDoMatrixSend, DeliveryTimesRegistrationAndCommitTime) {
  const SendCase& c = GetParam();
  cmMachine* a = node("a", c.delay);
  cmMachine* b = node("b", c.delay);
  // The id is larger than a signed 32-bit integer can hold (2147483647), so a lookup through a
  // narrower type would miss it.
  GangSchedulingMatrix* m = matrix_of(3000000000L, {a->name().chars(), b->name().chars()});
  // The test reads m after the send, so it needs a reference that does not depend on how long the
  // listing and the sending thread keep theirs.
  m->get_ref("test");
  m->set_attemptCount(c.attempt);
  gang_->do_matrix_send(m);
  std::vector<Caught> got = wait_caught(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].names, (std::vector<std::string>{a->name().chars(), b->name().chars()}));
  EXPECT_DOUBLE_EQ(got[0].first, c.first);
  EXPECT_DOUBLE_EQ(got[0].second, c.second);
  EXPECT_EQ(got[0].matrix, m);
  EXPECT_EQ(m->commitTime(), got[0].stamp) << "the commit time is the communique's stamp";
  const long long now = time(nullptr);
  // The stamp is the current time plus the first delivery time, where a negative time adds
  // nothing: 12 seconds ahead for SecondMeasured, none for FirstUnmeasured. The tolerance covers
  // the clock moving on between the send and this check.
  EXPECT_NEAR(static_cast<double>(got[0].stamp), static_cast<double>(now) + (c.first > 0 ? c.first : 0), 2.0);
  GangSchedulingMatrix* listed = gang_->matrix_manager->locate(3000000000L);
  EXPECT_EQ(listed, m) << "listed under its 64-bit id";
  // locate() returns a matrix with a reference added for the caller, so each successful lookup
  // needs its own release, besides that of m.
  if (listed != nullptr) listed->rel_ref("test");
  m->rel_ref("test");
}

// Both machines share one delay, so 1.5 gives a transmission delay of 3. The first attempt uses it
// as it is, 3 or -1. The second multiplies it by 4, giving 12, and the third uses 8; an unmeasured
// delay then counts as 1, giving 4 and 8.
INSTANTIATE_TEST_SUITE_P(Cases, GangDoMatrixSend,
                         ::testing::Values(SendCase{"FirstUnmeasured", 1, 0, -1.0, -3.0},
                                           SendCase{"FirstMeasured", 1, 1.5, 3.0, 9.0},
                                           SendCase{"SecondUnmeasured", 2, 0, 4.0, 12.0},
                                           SendCase{"ThirdUnmeasured", 3, 0, 8.0, 24.0},
                                           SendCase{"SecondMeasured", 2, 1.5, 12.0, 36.0}),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(GangMatrixSendTest, AMatrixWithoutNodesIsNeitherListedNorSent) {
  auto* m = new GangSchedulingMatrix(30, 1000);
  m->get_ref("test");
  m->set_id(1700000000L);
  LogCapture log(D_FULLDEBUG);
  gang_->do_matrix_send(m);
  EXPECT_EQ(log.count_containing("void Gang::do_matrix_send(GangSchedulingMatrix*): No destination nodes in matrix " +
                                 std::string(GangSchedulingMatrix::idText(1700000000L).chars())),
            1);
  // There is no event to wait for when nothing should be sent, so the test gives a wrongly started
  // thread a moment to reach the catcher.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(caught_now(), 0u);
  EXPECT_EQ(gang_->matrix_manager->locate(1700000000L), nullptr);
  m->rel_ref("test");
}

TEST_F(GangMatrixSendTest, NoThreadWithdrawsTheMatrixAndAsksForABroadcast) {
  cmMachine* a = node("a");
  GangSchedulingMatrix* m = matrix_of(1700000100L, {a->name().chars()});
  m->get_ref("test");
  // Set to 0 first, so that the 1 found afterwards can only come from the failed send.
  gang_->broadcast_request = 0;
  // Makes the next thread start fail with the error the system gives when it is short of
  // resources. do_matrix_send then has to undo the registration, since nothing was handed to the
  // network.
  Thread::fail_next_start(EAGAIN);
  gang_->do_matrix_send(m);
  EXPECT_EQ(gang_->matrix_manager->locate(1700000100L), nullptr) << "no failure report would ever come for it";
  EXPECT_EQ(gang_->broadcast_request.load(), 1);
  EXPECT_EQ(caught_now(), 0u);
  // A higher count would mean that the listing or the thread that did not start still holds the
  // matrix.
  EXPECT_EQ(m->display_ref(), 1) << "only the test's reference is left";
  m->rel_ref("test");
}

// --- matrix_send --------------------------------------------------------------------------------

struct PassCase {
  const char* name;
  // Changes the two machines (a, b), the matrix and the gang before the pass.
  std::function<void(GangMatrixSendTest&, cmMachine*, cmMachine*, GangSchedulingMatrix*, Gang*)> setup;
  std::vector<std::string> sent;  // the bases sent; empty: nothing sent
  const char* line;               // a line the pass logs
};

class GangMatrixPass : public GangMatrixSendTest, public ::testing::WithParamInterface<PassCase> {};

// Runs one pass over a single set whose matrix has two nodes with two CPUs of one slice each. Each
// case disturbs one thing beforehand, and the test then compares the nodes sent, the log line, the
// machines' fields and the registration.
TEST_P(GangMatrixPass, SendsWhatTheSetNeeds) {
  const PassCase& c = GetParam();
  cmMachine* a = node("a");
  cmMachine* b = node("b");
  GangSchedulingMatrix* m = matrix_of(1700000200L, {a->name().chars(), b->name().chars()}, {"x", "y"});
  c.setup(*this, a, b, m, gang_);
  // Read after the setup, because a case may move last_matrix_time itself; when nothing is sent,
  // the pass must leave exactly these values.
  const time_t before_a = a->last_matrix_time, before_b = b->last_matrix_time;
  const bool flagged_b = b->has_flag(cmMachine::MATRIX_CHANGED);
  Gdisjset* set = set_with(m);
  LogCapture log(D_FULLDEBUG | D_ALWAYS);
  const time_t start = time(nullptr);
  gang_->matrix_send();
  EXPECT_EQ(log.count_containing(c.line), 1) << c.line;
  EXPECT_EQ(central->Gdisjsetpath.count(), 1) << "the set is back in the path";
  // The lock's count is 1 when it is free, so 0 would mean that the pass kept the set locked.
  EXPECT_EQ(set->set_lock.internal()->value(), 1) << "and unlocked";
  if (c.sent.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(caught_now(), 0u);
    EXPECT_EQ(a->last_matrix_time, before_a);
    EXPECT_EQ(b->last_matrix_time, before_b);
    return;
  }
  std::vector<Caught> got = wait_caught(1);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> expected;
  for (const std::string& base : c.sent) expected.push_back(name_of(base));
  EXPECT_EQ(got[0].names, expected);
  ASSERT_NE(got[0].matrix, nullptr);
  EXPECT_NE(got[0].matrix, m) << "a copy goes";
  EXPECT_EQ(got[0].matrix->attemptCount(), 1);
  // The copy is cut down to the nodes it goes to. With the unknown machine the set's matrix has
  // three nodes, but the copy sent has only one.
  EXPECT_EQ(got[0].matrix->getNodeList().size(), static_cast<int>(expected.size()));
  for (cmMachine* mach : {a, b}) {
    bool was_sent = false;
    for (const std::string& n : expected) was_sent = was_sent || n == mach->name().chars();
    if (was_sent) {
      EXPECT_GE(mach->last_matrix_time, start) << mach->name().chars();
      EXPECT_FALSE(mach->has_flag(cmMachine::MATRIX_CHANGED)) << mach->name().chars();
    }
  }
  // Only the case with the down machine gets here. The flag has to survive, since it is the record
  // that this machine has not yet received its change.
  if (flagged_b && std::find(expected.begin(), expected.end(), name_of("b")) == expected.end()) {
    EXPECT_TRUE(b->has_flag(cmMachine::MATRIX_CHANGED)) << "a machine left out keeps its flag";
  }
  // The copy is what gets listed, under the id of the set's matrix, so a failure report for that
  // id leads to the matrix that was really sent.
  GangSchedulingMatrix* listed = gang_->matrix_manager->locate(1700000200L);
  EXPECT_EQ(listed, got[0].matrix);
  if (listed != nullptr) listed->rel_ref("test");
}

using Setup = std::function<void(GangMatrixSendTest&, cmMachine*, cmMachine*, GangSchedulingMatrix*, Gang*)>;

INSTANTIATE_TEST_SUITE_P(
    Cases, GangMatrixPass,
    ::testing::Values(
        PassCase{"Untouched", Setup([](GangMatrixSendTest&, cmMachine*, cmMachine*, GangSchedulingMatrix*, Gang*) {}),
                 {},
                 "No machine with update bit set was found and no machine needs a matrix broadcast"},
        PassCase{"OneChangedMachine",
                 Setup([](GangMatrixSendTest&, cmMachine* a, cmMachine*, GangSchedulingMatrix*, Gang*) {
                   a->set_flag(cmMachine::MATRIX_CHANGED);
                 }),
                 {"a"},
                 "but one or more machines has changed so some nodes of the matrix will be sent"},
        PassCase{"Compressed",
                 Setup([](GangMatrixSendTest& t, cmMachine* a, cmMachine* b, GangSchedulingMatrix* m, Gang*) {
                   // A new first slice empty everywhere.
                   for (cmMachine* mach : {a, b}) {
                     (void)t;
                     // Moves each CPU's step from slice 0 to slice 1 and blanks slice 0. The step
                     // id is copied first because its cell is overwritten. With slice 0 empty on
                     // both machines, the pass can remove it, which shifts every node's slices and
                     // so calls for sending them all.
                     NodeSchedule* s = m->getNodeSchedule(mach->name());
                     for (int cpu = 0; cpu < 2; ++cpu) {
                       const string held = s->cellAt(cpu, 0)->step_id;
                       s->setCell(cpu, 1, held, 0);
                       s->setCell(cpu, 0, string(""), 0);
                     }
                   }
                 }),
                 {"a", "b"},
                 "Matrix was compressed -- entire matrix will be sent"},
        PassCase{"Expansion",
                 Setup([](GangMatrixSendTest&, cmMachine* a, cmMachine* b, GangSchedulingMatrix* m, Gang*) {
                   // Only b changed, but a's CPU 0 got a second slice: the expanded copy differs.
                   b->set_flag(cmMachine::MATRIX_CHANGED);
                   // CPU 0 of a now has x and z while CPU 1 has only y. Filling up the shorter CPU
                   // alters a's part as well, so sending b alone would not be enough.
                   m->setTimeSlice(a->name(), string("z"), -1, 0, 0);
                 }),
                 {"a", "b"},
                 "Expansion has changed the matrix structure so the entire matrix will be sent"},
        PassCase{"BroadcastCycleElapsed",
                 Setup([](GangMatrixSendTest&, cmMachine*, cmMachine* b, GangSchedulingMatrix*, Gang* g) {
                   // One second past the cycle, 301 seconds ago with the fixture's 300. One
                   // overdue machine is enough to have the matrix sent to both.
                   b->last_matrix_time = time(nullptr) - g->broadcast_cycle - 1;
                 }),
                 {"a", "b"},
                 "Matrix must be broadcast -- entire matrix will be sent"},
        PassCase{"BroadcastRequest",
                 Setup([](GangMatrixSendTest&, cmMachine*, cmMachine*, GangSchedulingMatrix*, Gang* g) {
                   g->broadcast_request = 1;
                 }),
                 {"a", "b"},
                 "Matrix must be broadcast -- entire matrix will be sent"},
        PassCase{"DownMachineLeftOut",
                 Setup([](GangMatrixSendTest&, cmMachine* a, cmMachine* b, GangSchedulingMatrix*, Gang*) {
                   // Both machines are flagged, so the state of b is the only thing that can keep
                   // it out.
                   a->set_flag(cmMachine::MATRIX_CHANGED);
                   b->set_flag(cmMachine::MATRIX_CHANGED);
                   b->set_startd_state(string("Down"));
                 }),
                 {"a"},
                 "is down so it will not be included in the matrix"},
        PassCase{"UnknownMachineLeftOut",
                 Setup([](GangMatrixSendTest& t, cmMachine* a, cmMachine*, GangSchedulingMatrix* m, Gang*) {
                   a->set_flag(cmMachine::MATRIX_CHANGED);
                   // The name was not made through node(), so the machine table does not know it.
                   // The change on a is still needed, or the pass would have nothing to send.
                   GangMatrixSendTest::fill_node(m, t.name_of("gone"), {"x", "y"});
                 }),
                 {"a"},
                 "Unable to find machine for destination node"}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return std::string(info.param.name); });

TEST_F(GangMatrixSendTest, TheFirstMatrixToAMachineIsMarkedAndTheBroadcastRequestCleared) {
  cmMachine* a = node("a");
  cmMachine* b = node("b");
  // A time of 0 stands for a machine that has not been sent a matrix yet, which is what
  // firstSent() reports for a and not for b.
  a->last_matrix_time = 0;
  // No machine is flagged here; the request is what makes the whole matrix go out, to b as well,
  // so that both answers of firstSent() can be checked.
  gang_->broadcast_request = 1;
  GangSchedulingMatrix* m = matrix_of(1700000300L, {a->name().chars(), b->name().chars()}, {"x"});
  set_with(m);
  gang_->matrix_send();
  std::vector<Caught> got = wait_caught(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].matrix->firstSent(a->name()));
  EXPECT_FALSE(got[0].matrix->firstSent(b->name()));
  EXPECT_EQ(gang_->broadcast_request.load(), 0);
  EXPECT_NE(a->last_matrix_time, 0);
}

TEST_F(GangMatrixSendTest, ATreeThatRefusesItsFirstSetEndsThePassWithEverySetBack) {
  cmMachine* a = node("a");
  cmMachine* b = node("b");
  // Both machines are flagged, so each set would have something to send if the pass reached it.
  // That gives the later check for zero communiques its meaning.
  a->set_flag(cmMachine::MATRIX_CHANGED);
  b->set_flag(cmMachine::MATRIX_CHANGED);
  Gdisjset* first = set_with(matrix_of(1700000400L, {a->name().chars()}));
  first->set_avail_mpl = 1;
  Gdisjset* second = set_with(matrix_of(1700000500L, {b->name().chars()}));
  second->set_avail_mpl = 1;
  second->set_nodes = 0;
  // Re-enter so that the order is known: first ahead of second by id.
  ASSERT_EQ(central->Gdisjsetpath.count(), 2);
  std::vector<Gdisjset*> order = sets();
  // The first set's key changes behind the tree's back: the tree names it first but cannot find
  // it by its key any more.
  order[0]->set_avail_mpl = 5;
  LogCapture log(D_FULLDEBUG);
  gang_->matrix_send();
  EXPECT_EQ(log.count_containing("void Gang::matrix_send(): can't dequeue disjoint set " +
                                 std::to_string(order[0]->set_id)),
            1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(caught_now(), 0u) << "the pass ends";
  EXPECT_EQ(central->Gdisjsetpath.count(), 2);
  for (Gdisjset* set : order) EXPECT_EQ(set->set_lock.internal()->value(), 1) << "set " << set->set_id;
  // Leave the tree consistent for TearDown.
  order[0]->set_avail_mpl = 1;
}

// --- move_mpl -----------------------------------------------------------------------------------

TEST_F(GangMatrixSendTest, MoveMplReleasesEveryMovedStepBeforeTakingAny) {
  cmMachine* a = node("a");
  // Step 1 runs at MPL 1, step 2 at MPL 0; the matrix has them exchanged (as a compression can
  // leave them), so step 1 goes to MPL 0 and step 2 to MPL 1.
  cmStep* one = running_step(1, {a}, 1, 1);
  cmStep* two = running_step(2, {a}, 0, 1, 1);
  string one_id = one->id(), two_id = two->id();
  // The matrix names steps only by id, so move_mpl needs them in this path to find the step
  // objects.
  ASSERT_EQ(central->global_steppath.enqueue(one, &one_id), 1);
  ASSERT_EQ(central->global_steppath.enqueue(two, &two_id), 1);
  auto* m = new GangSchedulingMatrix(30, 1000);
  m->get_ref("test");
  m->setTimeSlice(a->name(), one->id(), 0, 1, 0);
  m->setTimeSlice(a->name(), two->id(), 1, 1, 0);
  LogCapture log(D_RESOURCE | D_FULLDEBUG);
  gang_->move_mpl(m);
  EXPECT_EQ(one->mplID(), 0);
  EXPECT_EQ(two->mplID(), 1);
  const std::vector<std::string> lines = log.lines();
  // Compares the position of the last release with that of the first acquisition. Handling the
  // steps one after the other would log release, take, release, take, so 2 against 1, and fail;
  // two passes give 1 against 2. The counts checked below matter too, since a last_release of -1
  // would pass the comparison.
  int last_release = -1, first_take = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find("called releaseResources PREEMPTABLE on step") != std::string::npos) last_release = i;
    if (first_take < 0 && lines[i].find("called mustUseResources PREEMPTABLE for cluster  on step") != std::string::npos)
      first_take = i;
  }
  EXPECT_EQ(log.count_containing("called releaseResources PREEMPTABLE on step"), 2);
  EXPECT_EQ(log.count_containing("called mustUseResources PREEMPTABLE for cluster  on step"), 2);
  EXPECT_LT(last_release, first_take) << "all releases come before any acquisition";
  EXPECT_EQ(log.count_containing("step " + std::string(one->id().chars()) + " on machine " + a->name().chars() +
                                 " is being moved from mpl 1 to mpl 0"),
            1);
  central->global_steppath.dequeue(&one_id);
  central->global_steppath.dequeue(&two_id);
  m->rel_ref("test");
}

// An adapter that records, for each usage given back or taken, the MPL and how much of the
// machine's memory the step still held at that moment.
class RecordingAdapter : public QmAdapter {
 public:
  RecordingAdapter(QmResource* memory, std::string step) : QmAdapter(QM_TYPE_SWITCH_ADAPTER), memory_(memory),
                                                           step_(std::move(step)) {}
  // The note is made before the base method runs, so an event shows the state in which the call
  // arrived. The base method still does the real accounting.
  QmError* increaseRealResources(QmAdapterUsage* usage, int mpl) override {
    note("give", mpl);
    return QmAdapter::increaseRealResources(usage, mpl);
  }
  QmError* takeUsage(QmAdapterUsage* usage, int mpl) override {
    note("take", mpl);
    return QmAdapter::takeUsage(usage, mpl);
  }
  // Records the MPL alone and does not call the base method.
  void commitUsage(QmAdapterUsage*, int mpl) override { events.push_back("commit " + std::to_string(mpl)); }
  std::vector<std::string> events;

 private:
  void note(const char* what, int mpl) {
    // Gives texts such as "give 1 memory 0": the call, its MPL, and what the step still has of the
    // memory at that moment.
    events.push_back(std::string(what) + " " + std::to_string(mpl) + " memory " +
                     std::to_string(memory_->amountUsedByStep(string(step_.c_str()))));
  }
  // Not owned; the resource must outlive the calls made on the adapter.
  QmResource* memory_;
  std::string step_;
};

// Compression moved the step from MPL 1 to MPL 0: the first pass gives back its memory and its
// adapter usage at MPL 1, the second takes the usage at MPL 0 and charges the memory again.
TEST_F(GangMatrixSendTest, MoveMplReleasesResourcesAndAdaptersThenTakesThemAtTheNewMpl) {
  cmMachine* a = node("a");
  schedule_by({"Memory"});
  auto* memory = new QmResource(string("Memory"), 10, 0);
  a->resource_list().append(memory);
  cmStep* step = running_step(1, {a}, 1, 1);
  string id = step->id();
  UiListCursor cursor = nullptr;
  Node* n = step->nodes().next(cursor);
  UiListCursor t = nullptr;
  n->tasks().next(t)->addResourceReq(new QmResourceReq(string("Memory"), 10));
  // Charges by hand what the task's requirement asks for, so the step starts out as if it had been
  // started with its memory.
  memory->consume(10, id);
  // Holds the adapter for the whole test, so its events can still be read after move_mpl has
  // finished with the usage.
  ContextRef<RecordingAdapter> adapter(new RecordingAdapter(memory, id.chars()), "test");
  n->machineUsage(a)->addAdapter(adapter.get(), new QmAdapterUsage);
  ASSERT_EQ(central->global_steppath.enqueue(step, &id), 1);
  auto* m = new GangSchedulingMatrix(30, 1000);
  m->get_ref("test");
  m->setTimeSlice(a->name(), id, 0, 1, 0);
  gang_->move_mpl(m);
  EXPECT_EQ(step->mplID(), 0);
  // The 0 in "give" shows that the memory was released before the adapter usage. Charging the
  // memory first in the second pass would turn the next event into "take 0 memory 10".
  EXPECT_EQ(adapter->events, (std::vector<std::string>{"give 1 memory 0", "take 0 memory 0", "commit 0"}))
      << "released at MPL 1 with the memory, then taken at MPL 0 before the memory is charged again";
  // 0 would mean that the memory was not taken again, and 20 that it was charged a second time
  // without a release.
  EXPECT_EQ(memory->amountUsedByStep(id), 10u) << "charged again once";
  central->global_steppath.dequeue(&id);
  m->rel_ref("test");
}

// A step is handled only at the first slice where it is met: met first at its own MPL, a later
// cell of it in another slice does not move it.
TEST_F(GangMatrixSendTest, MoveMplHandlesAStepOnlyWhereItIsFirstMet) {
  cmMachine* a = node("a");
  cmStep* step = running_step(1, {a}, 0, 1);
  string id = step->id();
  ASSERT_EQ(central->global_steppath.enqueue(step, &id), 1);
  auto* m = new GangSchedulingMatrix(30, 1000);
  m->get_ref("test");
  m->setTimeSlice(a->name(), id, 0, 1, 0);
  // CPU 1 is empty in slice 0 and has the step in slice 1, while CPU 0 has it in slice 0. Going
  // through the slices upwards, the step is first met at its current MPL 0; acting on the later
  // cell would move it to 1.
  m->setTimeSlice(a->name(), string(""), 0, 0, 1);
  m->setTimeSlice(a->name(), id, 1, 1, 1);
  LogCapture log(D_RESOURCE | D_FULLDEBUG);
  gang_->move_mpl(m);
  EXPECT_EQ(step->mplID(), 0);
  EXPECT_EQ(log.count_containing("is being moved from mpl"), 0);
  central->global_steppath.dequeue(&id);
  m->rel_ref("test");
}

// --- the daemon's handling of an undelivered matrix ---------------------------------------------

TEST_F(GangMatrixSendTest, AnUndeliveredMatrixIsCancelledAndResentTwiceThenDiscarded) {
  cmMachine* a = node("a");
  cmMachine* b = node("b");
  const long id = 3000000100L;
  const std::string when = GangSchedulingMatrix::idText(id).chars();
  GangSchedulingMatrix* m = matrix_of(id, {a->name().chars(), b->name().chars()});
  m->get_ref("test");
  // The attempt count decides how many retries remain and how long the delivery time is, so the
  // test starts from the same value that a pass gives its copy.
  m->set_attemptCount(1);
  gang_->do_matrix_send(m);
  ASSERT_EQ(wait_caught(1).size(), 1u);
  m->rel_ref("test");
  gang_->broadcast_request = 0;

  const char* left[] = {"2 retries left to send matrix ", "1 retries left to send matrix "};
  // The first report leaves two retries and sends attempt 2, the second leaves one and sends
  // attempt 3, and the third gives up. The number of caught communiques grows from 1 to 3, 5 and
  // 6.
  for (int failure = 0; failure < 3; ++failure) {
    LogCapture log(D_FULLDEBUG | D_ALWAYS);
    // Index of the first communique this report causes, since caught keeps those of earlier
    // rounds.
    const size_t before = caught_now();
    central->failedToSendGangSchedulingMatrix(id);
    const std::vector<Caught> got = wait_caught(before + (failure < 2 ? 2 : 1));
    ASSERT_GE(got.size(), before + 1);
    // The cancellation first, to both nodes.
    EXPECT_EQ(got[before].kind, HierarchicalData::GANG_MATRIX_CANCELLATION);
    EXPECT_EQ(got[before].id, id);
    EXPECT_EQ(got[before].names.size(), 2u);
    if (failure < 2) {
      ASSERT_EQ(got.size(), before + 2);
      EXPECT_EQ(log.count_containing(std::string("virtual void cm::failedToSendGangSchedulingMatrix(long int): ") +
                                     left[failure] + when),
                1);
      EXPECT_EQ(got[before + 1].kind, HierarchicalData::GANG_MATRIX);
      EXPECT_EQ(got[before + 1].matrix->attemptCount(), failure + 2);
      // The machines have no measured delay, so the first delivery time is 4 for attempt 2 and 8
      // for attempt 3.
      EXPECT_DOUBLE_EQ(got[before + 1].first, failure == 0 ? 4.0 : 8.0);
      EXPECT_EQ(gang_->broadcast_request.load(), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(caught_now(), before + 1) << "no copy after the third failure";
      EXPECT_EQ(log.count_containing("Matrix " + when +
                                     " could not be delivered after repeated attempts.  It is being discarded"),
                1);
      // Only giving up asks for a broadcast; while a retry is under way the request stays at 0.
      EXPECT_EQ(gang_->broadcast_request.load(), 1);
      EXPECT_EQ(gang_->matrix_manager->locate(id), nullptr);
    }
  }
}

TEST_F(GangMatrixSendTest, AReportForAnUnknownIdOrUnderAnotherSchedulerChangesNothing) {
  const long id = 3000000200L;
  const std::string when = GangSchedulingMatrix::idText(id).chars();
  {
    LogCapture log(D_FULLDEBUG);
    // The id was not registered, so the lookup finds nothing and the daemon only logs it.
    central->failedToSendGangSchedulingMatrix(id);
    EXPECT_EQ(log.count_containing("virtual void cm::failedToSendGangSchedulingMatrix(long int): Could not find gang "
                                   "matrix with id = " +
                                   when + ", no cancellation will be done"),
              1);
  }
  // Without a gang scheduler there is no matrix manager to ask, so the report has to be turned
  // away before the lookup.
  central->scheduler = nullptr;
  {
    LogCapture log(D_FULLDEBUG);
    central->failedToSendGangSchedulingMatrix(id);
    EXPECT_EQ(log.count_containing("cm::failedToSendGangSchedulingMatrix - gang matrix with id = " + when +
                                   " could not be sent, but CM is not running the Gang Scheduler.  Notification "
                                   "ignored."),
              1);
  }
  // Put back before TearDown runs, so that the rest of the fixture finds the scheduler in place.
  central->scheduler = gang_;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(caught_now(), 0u);
}

}  // namespace
