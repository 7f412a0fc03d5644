// The reservation checks of qmq -s over reservation records and machines the tests build: the
// three machine tests at their time bounds, the step's requested and bound reservation, the
// report over the host list and the reservation reasons of the placement's lines.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "QmqDriver.h"
#include "QmqAnalysis.h"
#include "QmqAnalysisFixture.h"
#include "QmqTestJobs.h"
#include "qm/NetSettings.h"
#include "qm/Reservation.h"

namespace {

using qmq_test::printed;
using qmq_test::QmqAnalysis;
using qmq_test::TestMachine;
using qmq_test::TestStep;

// The heading printed before a report on the step of the fixture. It keeps its own newline,
// because the printed lines are compared with it whole.
const std::string kBanner = "==================== EVALUATIONS FOR JOB STEP hosta.example.org.4.0 ====================\n";

// Gives each test one step owned by alice, a host list that is the whole cluster, and an empty
// list of reservations. The checks read these from globals, so a test changes its case by changing
// the globals and the step record.
class QmqReservations : public QmqAnalysis {
 protected:
  // The base class sets up first, and its globals are then pointed at this fixture's data. The
  // list of reservations must exist before reserve() is called, which appends to it without a test
  // for null.
  void SetUp() override {
    QmqAnalysis::SetUp();
    hostlist_machines = &cluster_all_machines;
    job_.owner = "alice";
    step_.record.job = &job_;
    step_.record.limits = new _qmq_limits;
    global_vec_qmqds_reservation = new std::vector<QMQDS_RESERVATION*>;
  }
  void TearDown() override {
    // The pointer refers to the global cluster_all_machines and owns nothing, so it is taken away
    // before the base class cleans up.
    hostlist_machines = nullptr;
    QmqAnalysis::TearDown();
  }
  // A reservation record of the state, start and duration, held by the machines.
  Reservation* reserve(const std::string& id, int state, long long start, int duration,
                       std::vector<TestMachine*> machines = {}) {
    auto* r = new Reservation;
    r->set_reservation_id(id.c_str());
    r->set_owner("alice");
    r->setReservationStatus(state);
    r->setReservationStartTime(static_cast<int>(start));
    r->setReservationDuration(duration);
    // A reservation is tied to its machines by its id alone: the record goes into the global list,
    // and each machine only gets the id text. Tests use this to give a machine an id that no
    // record has, or a record without a reservation.
    global_vec_qmqds_reservation->push_back(new QMQDS_RESERVATION{id, r});
    for (TestMachine* m : machines) m->machine->get_reservation_list().insert(id.c_str());
    return r;
  }
  // The answer of the call, repeated while the clock moved on during it, so that a bound in whole
  // seconds is met exactly; set_up places the reservation relative to the second it is given.
  static int at_one_second(const std::function<void(long long)>& set_up, const std::function<int()>& call) {
    // A check that reads the clock one second after the set-up would see a start 3600 seconds
    // ahead as 3599 and refuse a step of exactly 3600. An answer therefore counts only if the
    // second is the same before and after the call.
    for (;;) {
      const long long before = time(nullptr);
      set_up(before);
      const int answer = call();
      if (time(nullptr) == before) return answer;
      // The second changed, so the reservation just made is placed wrongly for the next attempt;
      // it is dropped and set_up starts with an empty list again.
      FreeAdvanceReservationInfo(global_vec_qmqds_reservation);
      global_vec_qmqds_reservation = new std::vector<QMQDS_RESERVATION*>;
    }
  }
  // Declared before step_, whose record points to it: members are destroyed in reverse order, so
  // the job outlives that pointer.
  _qmq_job job_;
  TestStep step_{"small", 0, 0};
};

// The bound is inclusive. The reservation starts 3600 seconds from now, so a step limited to 3600
// seconds ends just as it begins and passes, while 3601 fails. A hard limit of -1 passes too.
TEST_F(QmqReservations, AWaitingReservationLeavesRoomForAStepThatEndsByItsStart) {
  struct Case {
    long long limit;
    int answer;
  } cases[] = {{3600, 1}, {3601, 0}, {-1, 1}};
  for (const Case& c : cases) {
    TestMachine a("nodea");
    step_.record.limits->wall_clock_hard = c.limit;
    std::string text;
    const int answer = at_one_second(
        [&](long long now) { reserve("hosta.1.r", Reservation::WAITING, now + 3600, 600, {&a}); },
        [&] { return MachinesReservationTest3(a.machine.get(), &step_.record, &text); });
    EXPECT_EQ(answer, c.answer) << c.limit;
    EXPECT_EQ(text, c.answer == 0 ? "nodea : Machine has a waiting reservation (hosta.1.r) that is incompatible with this "
                                    "job step.\n"
                                  : "")
        << c.limit;
    // The machine is a local of this round, so the model is cleared before it goes out of scope;
    // then the two globals are set again as SetUp left them, ready for the next case.
    ClearAnalysisModel();
    hostlist_machines = &cluster_all_machines;
    global_vec_qmqds_reservation = new std::vector<QMQDS_RESERVATION*>;
  }
}

// The reservation began 100 seconds ago and lasts 700, so 600 remain: a limit of 600 passes and
// 601 fails. The same 601 passes when reservations may be exceeded, when the step is bound to
// none, or when it is bound to another one, because this test looks only at the step's own
// reservation.
TEST_F(QmqReservations, ABoundStepMustEndBeforeItsActiveReservationUnlessItMayBeExceeded) {
  struct Case {
    long long limit;
    int exceed;
    const char* bound;
    int answer;
  } cases[] = {{600, 0, "hosta.1.r", 1}, {601, 0, "hosta.1.r", 0}, {601, 1, "hosta.1.r", 1}, {601, 0, "", 1},
               {601, 0, "hosta.9.r", 1}};
  for (const Case& c : cases) {
    TestMachine a("nodea");
    step_.record.limits->wall_clock_hard = c.limit;
    step_.record.reservation_id = c.bound;
    std::string text;
    const int answer = at_one_second(
        [&](long long now) {
          reserve("hosta.1.r", Reservation::ACTIVE, now - 100, 700, {&a});
          // A global that the check reads when it is called, so it has to be set before the call.
          qmqds_reservation_can_be_exceeded = c.exceed;
        },
        [&] { return MachinesReservationTest2(a.machine.get(), &step_.record, &text); });
    EXPECT_EQ(answer, c.answer) << c.limit << " " << c.exceed << " " << c.bound;
    if (c.answer == 0) {
      EXPECT_EQ(text, "nodea : Machine has an active reservation (hosta.1.r) that is incompatible with this job step.\n");
    }
    ClearAnalysisModel();
    hostlist_machines = &cluster_all_machines;
    global_vec_qmqds_reservation = new std::vector<QMQDS_RESERVATION*>;
  }
}

// The state decides, not the time: both reservations began 10 seconds ago, but only the one that
// is not shared turns steps away. The message tells a step without a reservation from one bound to
// another, and the matching id passes without any text.
TEST_F(QmqReservations, AnActiveNotSharedReservationTakesOnlyItsOwnSteps) {
  TestMachine a("nodea"), b("nodeb");
  reserve("hosta.1.r", Reservation::ACTIVE, time(nullptr) - 10, 3600, {&a});
  reserve("hosta.2.r", Reservation::ACTIVE_SHARED, time(nullptr) - 10, 3600, {&b});
  struct Case {
    const char* bound;
    TestMachine* machine;
    int answer;
    std::string text;
  } cases[] = {
      {"", &a, 0, "nodea : Machine has an active not shared reservation (hosta.1.r). Job step has no reservation.\n"},
      {"hosta.7.r", &a, 0,
       "nodea : Machine has an active not shared reservation (hosta.1.r). Job step has a different reservation "
       "(hosta.7.r).\n"},
      {"hosta.1.r", &a, 1, ""},
      {"", &b, 1, ""},
      {"hosta.7.r", &b, 1, ""},
  };
  for (const Case& c : cases) {
    step_.record.reservation_id = c.bound;
    std::string text;
    EXPECT_EQ(MachinesReservationTest1(c.machine->machine.get(), &step_.record, &text), c.answer) << c.bound;
    EXPECT_EQ(text, c.text) << c.bound;
  }
  // A machine that names no known reservation passes every test; a null argument cannot decide.
  TestMachine free_machine("nodec");
  free_machine.machine->get_reservation_list().insert("hosta.99.r");
  std::string text;
  // The three tests share one signature and the same answers, 1 for pass, 0 for conflict and -1
  // for undecided, so one loop covers their common rules.
  for (auto test : {MachinesReservationTest1, MachinesReservationTest2, MachinesReservationTest3}) {
    EXPECT_EQ(test(free_machine.machine.get(), &step_.record, &text), 1);
    EXPECT_EQ(test(nullptr, &step_.record, &text), -1);
    EXPECT_EQ(test(free_machine.machine.get(), nullptr, &text), -1);
  }
}

// The requested reservation is judged first, and the bound one only if the request raises no
// objection: with hosta.1.r requested and hosta.8.r bound, the line is about hosta.8.r. The answer
// is 1 with a report, 0 when nothing stands in the way, and -1 without a word when it cannot be
// decided.
TEST_F(QmqReservations, TheRequestedAndTheBoundReservationAreCheckedInTheirOrder) {
  TestMachine a("nodea");
  add(a);
  Reservation* open = reserve("hosta.1.r", Reservation::ACTIVE, time(nullptr), 3600);
  reserve("hosta.2.r", Reservation::WAITING, time(nullptr) + 3600, 3600);
  reserve("hosta.3.r", Reservation::SETUP, time(nullptr) + 30, 3600);
  Reservation* closed = reserve("hosta.4.r", Reservation::ACTIVE, time(nullptr), 3600);
  // The owner becomes bob, so a step of alice may not use it. An empty owner of the step is
  // another matter: that case gives -1, not a refusal.
  closed->set_owner("bob");
  // The id is known but its record carries no reservation, so a step bound to it cannot be judged
  // and gets -1, unlike the unknown hosta.8.r, which is reported.
  global_vec_qmqds_reservation->push_back(new QMQDS_RESERVATION{"hosta.5.r", nullptr});
  (void)open;
  struct Case {
    const char* requested;
    const char* bound;
    const char* owner;
    int answer;
    std::string line;
  } cases[] = {
      {"MAKERES", "", "alice", 1,
       "The requested reservation ID of this job step is MAKERES. This reservation can not be made at the present "
       "time."},
      {"hosta.8.r", "", "alice", 1,
       "The requested reservation ID of this job step is hosta.8.r. This reservation is not known to the Central "
       "Manager at the present time."},
      {"hosta.1.r", "", "", -1, ""},
      {"hosta.4.r", "", "alice", 1,
       "The requested reservation ID of this job step is hosta.4.r. However, the owner of this job step (alice) is "
       "not allowed to use this reservation."},
      {"hosta.1.r", "hosta.8.r", "alice", 1,
       "The reservation ID of this job step is hosta.8.r. This reservation is not known to the Central Manager at the "
       "present time."},
      {"", "hosta.5.r", "alice", -1, ""},
      {"", "hosta.2.r", "alice", 1,
       "The reservation ID of this job step is hosta.2.r. The job step can not start since the state of this "
       "reservation is: WAITING."},
      {"", "hosta.3.r", "alice", 1,
       "The reservation ID of this job step is hosta.3.r. The job step can not start since the state of this "
       "reservation is: SETUP."},
      {"hosta.1.r", "hosta.1.r", "alice", 0, ""},
      {"", "", "alice", 0, ""},
  };
  for (const Case& c : cases) {
    step_.record.requested_res_id = c.requested;
    step_.record.reservation_id = c.bound;
    job_.owner = c.owner;
    // A new capture for each case, so its lines are those of this one call.
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(BasicReservationCheck(&step_.record), c.answer) << c.requested << " " << c.bound;
    if (c.answer == 1) {
      EXPECT_EQ(printed(capture), (std::vector<std::string>{"", kBanner, c.line})) << c.requested << " " << c.bound;
    } else {
      EXPECT_TRUE(capture.lines().empty()) << c.requested << " " << c.bound;
    }
  }
  // "MAKERES" is reported before anything is looked up, also without any reservation.
  FreeAdvanceReservationInfo(global_vec_qmqds_reservation);
  // With no list at all, an ordinary id such as hosta.1.r is reported as not known, just like an
  // id missing from a list.
  global_vec_qmqds_reservation = nullptr;
  step_.record.requested_res_id = "MAKERES";
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(BasicReservationCheck(&step_.record), 1);
  // This capture stays open over both calls, so the line of the latest one is the last.
  EXPECT_EQ(printed(capture).back(),
            "The requested reservation ID of this job step is MAKERES. This reservation can not be made at the present "
            "time.");
  step_.record.requested_res_id = "hosta.1.r";
  EXPECT_EQ(BasicReservationCheck(&step_.record), 1);
  EXPECT_EQ(printed(capture).back(),
            "The requested reservation ID of this job step is hosta.1.r. This reservation is not known to the Central "
            "Manager at the present time.");
}

// One machine that could take the step is enough for the answer 0 and silence: nine of ten hold
// the reservation at first, and the report appears only when the tenth has it too.
TEST_F(QmqReservations, TheHostListReportNeedsEveryMachineToFailAndKeepsLongLinesWhole) {
  std::vector<std::unique_ptr<TestMachine>> machines;
  std::vector<TestMachine*> all;
  for (int i = 0; i < 10; ++i) {
    // The machines are held by pointer, so their addresses in all and in the model stay valid
    // while this vector grows.
    machines.push_back(std::make_unique<TestMachine>(("node" + std::to_string(i)).c_str()));
    all.push_back(machines.back().get());
  }
  // The id has 6 + 300 + 2 = 308 characters, which makes each machine's line longer than that; the
  // comparison with the full text would show any cut.
  const std::string long_id = "hosta." + std::string(300, '7') + ".r";
  std::vector<TestMachine*> nine(all.begin(), all.begin() + 9);
  reserve(long_id, Reservation::WAITING, time(nullptr) + 600, 3600, nine);
  for (TestMachine* m : all) add(*m);
  // The reservation starts in 600 seconds and the step may run 7200, so it conflicts on each
  // machine that holds the id.
  step_.record.limits->wall_clock_hard = 7200;
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(BasicReservationCheck2(&step_.record), 0);
    EXPECT_TRUE(capture.lines().empty());
  }
  // The record is already in the global list; adding its id to the last machine is all it takes to
  // block that one as well.
  all.back()->machine->get_reservation_list().insert(long_id.c_str());
  // Builds the whole report: an empty line, the banner, the heading, another empty line, then one
  // line for each machine in the order in which they were added.
  auto expected = [&](const std::string& heading, int count) {
    std::vector<std::string> lines{"", kBanner, heading, ""};
    for (int i = 0; i < count; ++i) {
      lines.push_back("node" + std::to_string(i) + " : Machine has a waiting reservation (" + long_id +
                      ") that is incompatible with this job step.");
    }
    return lines;
  };
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(BasicReservationCheck2(&step_.record), 1);
    EXPECT_EQ(printed(capture), expected("All machines in the Quarrymill cluster have one or more job reservations that "
                                         "are incompatible with this job step.",
                                         10));
  }
  // With a host list of two of them.
  static char first[] = "node0", second[] = "node1";
  // The array ends with a null pointer, which the length of 2 below does not count.
  static char* hosts[] = {first, second, nullptr};
  Host_List = hosts;
  Host_List_len = 2;
  // The list takes up two entries of the cluster's own list, so the report names node0 and node1
  // and its heading speaks of the host list.
  auto* listed = new MachInfoList{cluster_all_machines[0], cluster_all_machines[1]};
  hostlist_machines = listed;
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(BasicReservationCheck2(&step_.record), 1);
    EXPECT_EQ(printed(capture), expected("All machines in the specified host list have one or more job reservations "
                                         "that are incompatible with this job step.",
                                         2));
  }
  // The global goes back to the cluster's list before the short one is deleted, so it does not
  // point at freed memory in the checks that follow.
  hostlist_machines = &cluster_all_machines;
  delete listed;
  // A reservation record without its reservation cannot be decided.
  global_vec_qmqds_reservation->push_back(new QMQDS_RESERVATION{"hosta.2.r", nullptr});
  // The other machines are left without reservations, so the -1 comes from the first machine
  // alone: an undecided machine outweighs nine that pass.
  for (TestMachine* m : all) m->machine->get_reservation_list().clear();
  all.front()->machine->get_reservation_list().insert("hosta.2.r");
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(BasicReservationCheck2(&step_.record), -1);
  EXPECT_TRUE(capture.lines().empty());
}

// The blocking report's reservation reasons run their test again: its own line while it still
// fails, else the general line of the code.
TEST_F(QmqReservations, TheBlockingReasonLinesRunTheirTestAgain) {
  TestMachine a("nodea");
  QMQ_MACH_INFO* record = add(a);
  // The last value is the reason code that selects the test to run again: 25 leads to the waiting
  // reservation, 23 and 24 to the active ones.
  QMQ_BLOCKING_RECORD blocking{"small", 0, 0, 25};
  record->blocking = &blocking;
  step_.record.limits->wall_clock_hard = 7200;
  // No reservation exists yet, so the repeated test passes and gives no line of its own; the
  // general line, without an id, takes its place.
  EXPECT_EQ(BlockingReasonLine(record, &step_.record, 0),
            "nodea : Machine has a waiting reservation that is not compatible with this job step.\n");
  reserve("hosta.1.r", Reservation::WAITING, time(nullptr) + 600, 3600, {&a});
  EXPECT_EQ(BlockingReasonLine(record, &step_.record, 0),
            "nodea : Machine has a waiting reservation (hosta.1.r) that is incompatible with this job step.\n");
  // Only the waiting reservation exists at this point, so both tests for active ones pass and the
  // two codes share one general line.
  for (int code : {23, 24}) {
    blocking.reason = code;
    EXPECT_EQ(BlockingReasonLine(record, &step_.record, 0),
              "nodea : Machine has an active reservation that is not compatible with this job step.\n");
  }
  // Now a waiting and an active reservation are on the machine. Code 23 reports the active one,
  // which shows that the code picks the test and not the first conflict found.
  reserve("hosta.2.r", Reservation::ACTIVE, time(nullptr) - 60, 600, {&a});
  blocking.reason = 23;
  EXPECT_EQ(BlockingReasonLine(record, &step_.record, 0),
            "nodea : Machine has an active not shared reservation (hosta.2.r). Job step has no reservation.\n");
  // The blocking record is a local of this test, so the machine's record lets go of it before
  // TearDown works on the model.
  record->blocking = nullptr;
}

// A central manager that does not answer the reservation query: 4071-301 with the active central
// manager, exit code 1, no reservations; the setting is read from the configuration first.
TEST_F(QmqReservations, AFailedReservationQueryIsReportedAndLeavesNoReservations) {
  // A port bound without listening refuses every connection.
  const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in the zeroed address is 0, which lets the system choose a free one; getsockname
  // reads it back, and ntohs turns it from network order for the configuration text.
  ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  qm_config_test::ConfigFiles files("CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_STREAM_PORT = " + port +
                                        "\nRESERVATION_CAN_BE_EXCEEDED = true\n",
                                    "");
  std::string problem;
  ASSERT_TRUE(files.install(&problem)) << problem;
  // The settings are taken over after the configuration is installed and before the query, so that
  // the query goes to the port bound above.
  apply_configured_net_settings();
  // An array rather than a literal, because activeCM points to characters that are not const. The
  // name appears again at the end of the expected message.
  static char cm[] = "localhost";
  activeCM = cm;
  // Starts from 0, so that the 1 found after the call is known to come from the failed query.
  set_rc(0);
  FreeAdvanceReservationInfo(global_vec_qmqds_reservation);
  global_vec_qmqds_reservation = nullptr;
  {
    LogCapture capture(D_ALWAYS);
    EXPECT_EQ(GetAdvanceReservationInfo(), nullptr);
    // The library's own line about the refused connection comes first.
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(printed(capture).back(),
              "qmq: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host localhost.");
  }
  EXPECT_EQ(get_rc(), 1);
  // The query failed, yet the setting "true" has arrived as 1, which shows that it does not depend
  // on an answer from the central manager.
  EXPECT_EQ(qmqds_reservation_can_be_exceeded, 1);
  activeCM = nullptr;
  set_rc(0);
  // The socket stays open until the query is over, because closing it earlier would free the port
  // for another program that might listen there.
  close(socket_fd);
  // Without reservations a bound step is taken for one the central manager does not hold.
  TestMachine a("nodea");
  add(a);
  // The list is null after the failed query, so the lookup of this id finds nothing and the step
  // is reported with 1, not left undecided with -1.
  step_.record.reservation_id = "hosta.1.r";
  LogCapture capture(D_ALWAYS);
  EXPECT_EQ(BasicReservationCheck(&step_.record), 1);
  EXPECT_EQ(printed(capture).back(),
            "The reservation ID of this job step is hosta.1.r. This reservation is not known to the Central Manager at "
            "the present time.");
}

}  // namespace
