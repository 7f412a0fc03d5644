// The life of a reservation in-process: the routing by state, the four reservation queues with
// their due times, the remove command and the remove order (125) that the order peer answers as
// the schedd, and the change command with its checks and queue moves.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <climits>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BackfillFixture.h"
#include "CmFixture.h"
#include "LogCapture.h"
#include "ReportChannel.h"
#include "PeerJobs.h"
#include "NegotiatorCmd.h"
#include "ReservationSync.h"
#include "StepReports.h"
#include "UserCmd.h"
#include "cmReservation.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"

namespace {

// Serves as the failure text of the expectations, so that a wrong count shows what was really
// logged.
std::string joined_lines(const LogCapture& log) {
  std::string text;
  for (const std::string& line : log.lines()) text += line + "\n";
  return text;
}

// Runs reservations through the central manager's real queues, with a peer process in the schedd's
// place that records the orders it gets; record() is that text. The queue processes work on their
// own in the background, so a test either holds UpdateQueuesGuard while it looks at or changes a
// reservation, or waits with eventually() for a result. reservations_ holds one reference per
// reservation, so a pointer stays good after the central manager has dropped it.
class ReservationLifeTest : public BackfillTest {
 protected:
  void TearDown() override {
    // The central manager may be missing when the start failed; there is then no queue to clear.
    if (central != nullptr) {
      for (cmReservation* r : reservations_) {
        // A reservation can be on any of the queues or on none when the test ends, so all of them
        // are asked. It must be off them before its reference is dropped, or a queue process could
        // still move it.
        central->reservationsetupqueue.dequeue(r);
        central->reservationstartqueue.dequeue(r);
        central->reservationendqueue.dequeue(r);
        central->reservationremovequeue.dequeue(r);
        central->active_reservation_path.dequeue(r);
        string key = r->reservation_id();
        central->global_reservation_path.dequeue(&key);
      }
      // Orders still queued for the schedd may name these reservations, so the queue is given time
      // to run empty before the references go.
      if (schedd_ != nullptr) schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
      for (cmReservation* r : reservations_) {
        r->removeAllMachines();
        r->rel_ref(nullptr);
      }
    }
    reservations_.clear();
    // The total is static and would carry the reservations that were not cancelled over into the
    // next test.
    cmReservation::cur_total_reservations = 0;
    BackfillTest::TearDown();
  }

  void start_cluster(int removal_delay = 2, const std::string& keywords = "", int cpus = 1) {
    std::string admin = "[class c1]\n[user nobody]\nmax_reservations = 10\n[user daemon]\nmax_reservations = 10\n";
    const std::string prefix = std::string("rl-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The machine names contain the test's name, so the machines of one test are not mistaken for
    // those of another.
    names_ = {prefix + "-a", prefix + "-b"};
    for (const std::string& name : names_) {
      std::string classes = "c1";
      // The class is listed once per cpu, so cpus = 4 gives "c1 c1 c1 c1" with max_starters 4, and
      // four steps of the class can run on one machine.
      for (int i = 1; i < cpus; ++i) classes += " c1";
      admin += "[machine " + name + "]\nclass = " + classes + "\nmax_starters = " + std::to_string(cpus) +
               "\nreservation_permitted = true\n";
    }
    // The schedd answers 0: the remove orders are taken (the other orders' answers are not judged).
    setenv("QM_ORDER_PEER_ANSWER", "0", 1);
    // With a setup time of 1 a reservation enters its setup one second before its start. The short
    // removal delay lets a test wait for the remove order; tests that need finished reservations
    // to stay known pass a longer one.
    start("RESERVATION_SETUP_TIME = 1\nRESERVATION_REMOVAL_DELAY = " + std::to_string(removal_delay) + "\n" + keywords,
          admin);
    // The peer takes its answer from the environment it is started with, so the variable is set
    // before the start and taken away after it, where a later start would otherwise inherit it.
    unsetenv("QM_ORDER_PEER_ANSWER");
    report(names_, cpus);
  }

  // A counted-in reservation of the owner, starting in `start` seconds for `duration` seconds,
  // in the state, not yet routed.
  cmReservation* reservation(int number, const char* owner, int start, int duration, int state = Reservation::WAITING,
                             int mode = 0) {
    auto* r = new cmReservation();
    // This reference belongs to reservations_ and is dropped in TearDown. It keeps the object
    // readable after the remove order has taken it off the global path.
    r->get_ref(nullptr);
    Vector<string> none(0, 5);
    // The start is relative to the clock at this call; a negative value gives a reservation that
    // has already begun, as the ACTIVE and COMPLETE ones need.
    r->setReservationAttributes(string(host_.c_str()), number, string(host_.c_str()), string(owner),
                                string("No_Group"), static_cast<int>(time(nullptr)) + start, duration, mode, none,
                                none, state);
    // This call counts the reservation in, so a total read afterwards includes it and a
    // cancellation shows as total - 1.
    r->initializeCM(nullptr, nullptr);
    reservations_.push_back(r);
    return r;
  }
  std::string res_id(int number) const { return host_ + "." + std::to_string(number) + ".r"; }

  // Routes under the "Update Queues" lock and returns whether the modes were changed. With
  // resetModes the reservation is treated as received from elsewhere, without it as made here.
  bool routed(cmReservation* r, bool resetModes = false) {
    UpdateQueuesGuard queues("test");
    return enqueue_reservation(r, resetModes);
  }
  bool known(cmReservation* r) {
    string key = r->reservation_id();
    cmReservation* found = central->global_reservation_path.find(&key);
    // find() hands out a reference, dropped at once. After that the pointer is compared with null
    // and not followed.
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
  // Where the reservation is: one letter per queue or path holding it (s, t, e, r, a).
  std::string where(cmReservation* r) {
    std::string at;
    auto probe = [&](cmTimeDelayQueue& queue, char letter) {
      if (queue.dequeue(r)) {
        at += letter;
        queue.enqueue(r);
      }
    };
    // The remove queue's enqueue would stamp the reservation anew: it is only counted.
    probe(central->reservationsetupqueue, 's');
    probe(central->reservationstartqueue, 't');
    probe(central->reservationendqueue, 'e');
    cmReservation* active = central->active_reservation_path.find(r);
    if (active != nullptr) {
      active->rel_ref(nullptr);
      at += 'a';
    }
    return at;
  }

  // Counts the orders in the peer's record, so an order that is sent again counts again.
  int remove_orders(cmReservation* r) const {
    return count_of(record(), "flag 3200007d code 125 \"" + std::string(r->reservation_id().chars()) + "\"");
  }

  // Runs the remove command as if it came from a client. The uid is 1000 whatever the name, and
  // administrator rights are passed apart from the name. ids and users fill two separate lists of
  // the request, so a row can ask by id, by user or by both.
  InboundAnswer remove_command(const char* user, bool administrator, const std::vector<std::string>& ids,
                               const std::vector<std::string>& users = {}) {
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = 1000;
    identity.user = user;
    return run_inbound<RemoveReservationInboundTransaction>(
        [&](QmStream& stream) {
          QmRemoveReservationParms request(0);
          request.user_name = user;
          for (const std::string& id : ids) request.reservation_list.insert(string(id.c_str()));
          for (const std::string& u : users) request.user_list.insert(string(u.c_str()));
          Element* element = &request;
          stream.route(element);
        },
        schedd_, 131, identity, administrator);
  }

  // The steps of jobs first..last, each asking for the machine (index into names_), started by a
  // pass and made Running by their JobStarted reports.
  std::vector<cmStep*> running_on(int first, const std::vector<int>& machines) {
    std::string jobs;
    for (size_t i = 0; i < machines.size(); ++i) jobs += (i ? ";" : "") + job_on(first + static_cast<int>(i), machines[i]);
    EXPECT_EQ(take_in(jobs), static_cast<int>(machines.size()));
    pass();
    std::vector<cmStep*> steps;
    for (size_t i = 0; i < machines.size(); ++i) {
      cmStep* s = held_step(std::to_string(first + static_cast<int>(i)) + ".0");
      // The start order must be in the peer's record before the report is made, since the report
      // answers that order with the step's dispatch time.
      EXPECT_TRUE(peer_got("code 3 " + quoted(s))) << record();
      EXPECT_TRUE(report<JobStartedCommand>(s, {s->dispatch_time}));
      EXPECT_EQ(s->state, Step::RUNNING) << s->id().chars();
      steps.push_back(s);
    }
    return steps;
  }
  // The requirement ties the step to one machine, so a test knows where it will run. It is written
  // in hex because it contains blanks and quotes, and blanks separate the fields of a job text.
  std::string job_on(int job, int machine) const {
    return std::to_string(job) + " 0:0:wall=600:class=c1:requirements=" +
           peer_jobs::to_hex("(Machine == \"" + names_[machine] + "\")");
  }
  static std::string quoted(cmStep* s) { return std::string("\"") + s->id().chars() + "\""; }
  // Sets a step's flags under its lock.
  static void flags(cmStep* s, int preemptable, int suspendable) {
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    s->preemptable = preemptable;
    s->suspendable = static_cast<char>(suspendable);
  }
  // A WAITING reservation on the machine (index into names_), entered into SETUP.
  cmReservation* set_up_on(int number, int machine) {
    cmReservation* r = reservation(number, "root", 3600, 600);
    // The machine is added before the state changes, because entering SETUP looks at the machines
    // reserved at that moment.
    r->addMachine(machines_[machine]);
    UpdateQueuesGuard queues("test");
    // The reservation is not routed and is on no queue, so what follows comes from the entry into
    // SETUP alone and no queue process moves it on.
    r->setReservationStatus(Reservation::SETUP);
    return r;
  }
  std::string will_be_preempted(cmStep* s) const {
    return std::string("RES: Step ") + s->id().chars() + " in state Running will be preempted.";
  }

  std::vector<cmReservation*> reservations_;
  std::vector<std::string> names_;
};

TEST_F(ReservationLifeTest, RoutingByStateTable) {
  start_cluster();
  // One routing: the reservation as it arrives, whether its modes may be reset, and what is
  // expected after it. `at` holds the letters of where(), and `changed` is what
  // enqueue_reservation returns, true when a mode was taken away.
  struct Row {
    const char* what;
    int state;
    int mode;
    int start;  // seconds from now
    bool reset;
    const char* at;
    int mode_after;
    bool changed;
  };
  const int both = Reservation::MODE_SHARED | Reservation::MODE_REMOVE_ON_IDLE;
  // The reset depends on state and time as well as on the flag. A waiting reservation loses its
  // modes when its setup time has passed, -10 against 3600 in the second and third rows. SETUP and
  // ACTIVE lose them, and ACTIVE_SHARED keeps the shared mode. A cancelled or complete one is
  // known on the global path but waits on no queue.
  const Row rows[] = {
      {"waiting: the setup queue", Reservation::WAITING, both, 3600, false, "s", both, false},
      {"waiting past its setup time, received: modes reset", Reservation::WAITING, both, -10, true, "s", 0, true},
      {"waiting before its setup time, received: modes kept", Reservation::WAITING, both, 3600, true, "s", both, false},
      {"setup: straight to the start queue", Reservation::SETUP, 0, 3600, false, "t", 0, false},
      {"setup, received: modes reset", Reservation::SETUP, Reservation::MODE_SHARED, 3600, true, "t", 0, true},
      {"active: active path and end queue", Reservation::ACTIVE, both, -10, false, "ea", both, false},
      {"active, received: both modes go", Reservation::ACTIVE, both, -10, true, "ea", 0, true},
      {"active shared, received: keeps shared", Reservation::ACTIVE_SHARED, both, -10, true, "ea",
       Reservation::MODE_SHARED, true},
      {"cancel: only the global path", Reservation::CANCEL, 0, 3600, false, "", 0, false},
      {"complete: only the global path", Reservation::COMPLETE, 0, -10, true, "", 0, false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The ids are numbered by row, so the log lines of one row cannot be counted in another.
    cmReservation* r = reservation(++number, "nobody", row.start, 3600, row.state, row.mode);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    {
      // Held, so that a queue whose member is due at once does not move it while it is looked at.
      UpdateQueuesGuard queues("test");
      EXPECT_EQ(enqueue_reservation(r, row.reset), row.changed);
      EXPECT_TRUE(known(r));
      EXPECT_EQ(where(r), row.at);
      EXPECT_EQ(r->mode(), row.mode_after);
      EXPECT_EQ(r->state(), row.state) << "routing runs no entry action";
      // A second routing says so and still routes.
      LogCapture again(D_ALWAYS);
      // Routed again without a reset, so the modes checked above stay as they are. The reservation
      // must end up in the same places, not twice on a queue.
      enqueue_reservation(r, false);
      EXPECT_EQ(again.count_containing("Reservation " + res_id(number) + " is already on global_reservation_path."),
                1);
      EXPECT_EQ(where(r), row.at);
    }
    if (row.state == Reservation::WAITING && row.start < 0) {
      // Past its setup time: SETUP at the setup queue's next check.
      EXPECT_TRUE(eventually([&] {
        return log.count_containing("the state of Reservation " + res_id(number) + " has been changed to SETUP.") == 1;
      }));
    }
  }
}

// From WAITING to its removal by the queues alone, each step at its own time, the schedd told at
// ACTIVE and at the removal; its answer 0 drops the reservation.
TEST_F(ReservationLifeTest, TheQueuesCarryAReservationToItsRemoval) {
  start_cluster();
  // The planned course in seconds from now: setup at 2 (start 3 less the setup time 1), ACTIVE at
  // 3, COMPLETE at 5 after the duration of 2, and the remove order at 7 after the removal delay of
  // 2.
  cmReservation* r = reservation(1, "nobody", 3, 2);
  const int total = cmReservation::cur_total_reservations;
  const std::string rid = res_id(1);
  // The capture starts before the routing, so that the first queue's lines are in it.
  LogCapture log(D_RESERVATION | 0x4000000ULL | D_NEGOTIATE | D_ALWAYS);
  const time_t began = time(nullptr);
  routed(r);
  // Leaving the global path is the last step of the course, taken after the schedd's answer 0, so
  // the earlier lines and state changes are complete once this is seen.
  ASSERT_TRUE(eventually([&] { return !known(r); }, std::chrono::seconds(30))) << record() << joined_lines(log);
  const char* lines[] = {
      "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.",
      "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.",
      "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(OK).",
      "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE",
      "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(OK).",
      "ReservationStartQueue:process requests NEGOTIATOR CYCLE",
      "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE",
      "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(OK)",
      "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue.",
      "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time",
      "has been removed from global_reservation_path. ref_count=",
  };
  // A line with %s gets the reservation's id; the two without it are looked for as they stand.
  // Each must appear once, so a step taken twice fails as well as one left out.
  for (const char* text : lines) {
    std::string line = text;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, rid);
    EXPECT_EQ(log.count_containing(line), 1) << line;
  }
  // Removed no earlier than the actual end + the removal delay (the clock read in whole seconds).
  EXPECT_GE(static_cast<long long>(time(nullptr)) + 1, static_cast<long long>(r->actual_end_time()) + 2);
  // The one second added on the left allows for clock readings cut to whole seconds, which can
  // make a later moment look up to a second early.
  EXPECT_GE(r->actual_end_time() + 1, r->start_time() + r->duration());
  EXPECT_EQ(r->state(), Reservation::COMPLETE);
  // The start was planned at 3 seconds after a clock reading close to `began`; 2 leaves one second
  // for rounding.
  EXPECT_GE(r->actual_start_time(), static_cast<int>(began) + 2);
  EXPECT_GE(r->actual_end_time(), r->actual_start_time() + 1);
  // The state changed three times, to SETUP, ACTIVE and COMPLETE, but the update count rises by
  // two.
  EXPECT_EQ(r->update_count(), 2);
  EXPECT_EQ(cmReservation::cur_total_reservations, total - 1);
  EXPECT_EQ(count_of(record(), "code 124"), 1) << record();
  EXPECT_EQ(remove_orders(r), 1);
}

// The remove order's answers: 1, -1 and none read keep the reservation and the order is sent
// again; 0 drops it.
TEST_F(ReservationLifeTest, TheRemoveOrderIsSentAgainUntilTheScheddAnswersZero) {
  start_cluster();
  // The peer from start_cluster answers 0 to every order. It is replaced by one that follows a
  // script, giving the remove orders the answers 1, -1, a closed connection and 0 in turn.
  ASSERT_EQ(peer_.stop(SIGTERM, 5000), 0);
  setenv("QM_ORDER_PEER_SCRIPT", "125=1,-1,close,0", 1);
  std::string why;
  ASSERT_EQ(peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
  unsetenv("QM_ORDER_PEER_SCRIPT");
  // The new peer must be listening before the first order goes out; a failed connection would cost
  // a try and upset the exact counts below.
  ASSERT_TRUE(eventually([&] { return test_sockets::tcp_port_taken(port_); }));
  // A COMPLETE reservation is routed to the global path alone, so no queue sends a remove order
  // and the call below is the one that begins the series.
  cmReservation* r = reservation(1, "nobody", 3600, 60, Reservation::COMPLETE);
  routed(r);
  LogCapture log(D_RESERVATION | 0x4000000ULL | D_ALWAYS);
  sendReservationRemoveOrder(r);
  // A second order means that the first answer has been handled. The reservation must still be
  // known then, since the 0 that drops it comes with the fourth order.
  ASSERT_TRUE(eventually([&] { return remove_orders(r) >= 2; }, std::chrono::seconds(20))) << record();
  EXPECT_TRUE(known(r)) << "a refused removal dropped the reservation";
  ASSERT_TRUE(eventually([&] { return !known(r); }, std::chrono::seconds(30))) << record();
  // Exactly four: three that kept the reservation and the one answered 0, after which the sending
  // stops.
  EXPECT_EQ(remove_orders(r), 4);
  const std::string fn = "RES: virtual void RemoveReservationOutboundTransaction::do_command(): ";
  EXPECT_EQ(log.count_containing(fn + "Schedd answered 1 for reservation " + res_id(1)), 1);
  EXPECT_EQ(log.count_containing(fn + "Schedd answered -1 for reservation " + res_id(1)), 1);
  EXPECT_EQ(log.count_containing(fn + "Error receiving ack from Schedd."), 1);
  EXPECT_EQ(log.count_containing(fn + "send reservation_id " + res_id(1) + " to Schedd."), 4);
  EXPECT_EQ(log.count_containing(fn + "Reservation " + res_id(1) + " has been removed from global_reservation_path."),
            1);
}

TEST_F(ReservationLifeTest, TheRemoveCommandTable) {
  // Long enough that no cancelled reservation is gone before the table's last row.
  start_cluster(6);
  cmReservation* mine = reservation(1, "nobody", 3600, 60);
  cmReservation* theirs = reservation(2, "daemon", 3600, 60);
  cmReservation* done = reservation(3, "daemon", -100, 60, Reservation::COMPLETE);
  cmReservation* active = reservation(4, "nobody", -10, 3600, Reservation::ACTIVE);
  // All four are routed first, so the command finds them by id on the global path. The complete
  // one is there too but on no queue, which is why no remove order for it is expected at the end.
  for (cmReservation* r : {mine, theirs, done, active}) routed(r);
  const int total = cmReservation::cur_total_reservations;
  struct Row {
    const char* what;
    const char* user;
    bool administrator;
    std::vector<std::string> ids, users;
    std::vector<std::string> lines;
  };
  // The rows build on each other and their order matters. The first cancels reservation 1, the
  // second finds it cancelled, and the fifth cancels 4 by its owner's name. The last counts four
  // because the cancelled ones are still known within the removal delay, yet has only reservation
  // 2 left to cancel.
  const Row rows[] = {
      {"the owner cancels hers, not another's", "nobody", false, {res_id(1), res_id(2)}, {},
       {"RES: RemoveReservationCmd: Reservation " + res_id(1) +
            " has been removed from the setup(OK), start(NOTOK), and end queues(NOTOK) and "
            "active_reservation_path(NOTOK).",
        "RES: RemoveReservationCmd: the state of Reservation " + res_id(1) + " has been changed to CANCEL.",
        "RES: RemoveReservationCmd: nobody has no permission to remove reservation " + res_id(2) + "."}},
      {"again: ignored", "nobody", false, {res_id(1)}, {},
       {"RES: RemoveReservationCmd: Reservation " + res_id(1) + " is in the CANCEL state. Remove request is ignored."}},
      {"ALL and all among ids are ids", "nobody", false, {"ALL"}, {},
       {"RES: RemoveReservationCmd: Reservation ALL does not exist."}},
      {"all with others", "root", true, {"all", "x.1.r"}, {},
       {"RES: RemoveReservationCmd: Reservation all does not exist.", "# of reservations to be removed=0."}},
      {"by user: the active one", "nobody", false, {}, {"nobody"},
       {"RES: RemoveReservationCmd: Reservation " + res_id(4) +
        " has been removed from the setup(NOTOK), start(NOTOK), and end queues(OK) and active_reservation_path(OK)."}},
      {"all by an administrator: the rest, complete ignored", "root", true, {"all"}, {},
       {"# of reservations to be removed=4.",
        "RES: RemoveReservationCmd: Reservation " + res_id(3) + " is in the COMPLETE state. Remove request is ignored.",
        "RES: RemoveReservationCmd: the state of Reservation " + res_id(2) + " has been changed to CANCEL."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    InboundAnswer answer = remove_command(row.user, row.administrator, row.ids, row.users);
    ASSERT_TRUE(answer.answered);
    // The command answers 0 even when it refuses, ignores or does not find a reservation; the
    // outcome is told by the log lines, each of which must appear once.
    EXPECT_EQ(answer.value, 0);
    EXPECT_EQ(log.count_containing("RES: Got RemoveReservationCmd from API"), 1);
    for (const std::string& line : row.lines) EXPECT_EQ(log.count_containing(line), 1) << line;
  }
  for (cmReservation* r : {mine, theirs, active}) {
    EXPECT_EQ(r->state(), Reservation::CANCEL);
    EXPECT_EQ(r->update_count(), 1);
    // Off the setup, start, end and active places, so no later due time can bring a cancelled
    // reservation back to life.
    EXPECT_EQ(where(r), "");
  }
  EXPECT_EQ(done->state(), Reservation::COMPLETE);
  EXPECT_EQ(cmReservation::cur_total_reservations, total - 3) << "counted out once each";
  // The removal delay later the schedd is told.
  for (cmReservation* r : {mine, theirs, active}) {
    EXPECT_TRUE(eventually([&] { return remove_orders(r) >= 1; }, std::chrono::seconds(20))) << record();
  }
  EXPECT_EQ(remove_orders(done), 0);
}

// A remove that comes while the setup queue's process waits for "Update Queues": the process
// finds the reservation gone from its queue and leaves it alone - CANCEL, on the remove queue
// only, counted out once.
TEST_F(ReservationLifeTest, ARemoveWhileTheSetupWaitsForTheLockWins) {
  start_cluster();
  // With a start in 2 seconds and a setup time of 1 the reservation is due on the setup queue
  // after about one second, while the guard below is held.
  cmReservation* r = reservation(1, "nobody", 2, 60);
  routed(r);
  const int total = cmReservation::cur_total_reservations;
  LogCapture log(D_RESERVATION);
  {
    // The process logs that the time has come before it asks for the lock held here. That line
    // shows that it has chosen this reservation and is now waiting, which is the moment the remove
    // must win.
    UpdateQueuesGuard queues("test");
    ASSERT_TRUE(eventually([&] {
      return log.count_containing("ReservationSetupQueue::process: Reservation " + res_id(1) +
                                  " has reached its setup begin time.") == 1;
    }));
    // The result 1 shows that the process has not taken the reservation off yet; it does so after
    // it gets the lock, and must look again then. The three calls do what a remove does: off the
    // queue, CANCEL, onto the remove queue.
    EXPECT_EQ(central->reservationsetupqueue.dequeue(r), 1);
    r->setReservationStatus(Reservation::CANCEL);
    EXPECT_EQ(central->reservationremovequeue.enqueue(r), 1);
  }
  ASSERT_TRUE(eventually([&] {
    return log.count_containing("RES: ReservationSetupQueue::process: Reservation " + res_id(1) +
                                " is no longer on the queue; nothing is done.") == 1;
  }));
  EXPECT_EQ(r->state(), Reservation::CANCEL);
  EXPECT_EQ(where(r), "");
  // Read within the removal delay, while the reservation still waits for its remove order.
  EXPECT_EQ(central->reservationremovequeue.count(), 1);
  EXPECT_EQ(log.count_containing("the state of Reservation " + res_id(1) + " has been changed to SETUP"), 0);
  EXPECT_EQ(cmReservation::cur_total_reservations, total - 1);
  // A second CANCEL does not count it out again.
  {
    UpdateQueuesGuard queues("test");
    // Entering CANCEL counts the reservation out, so a repeated CANCEL has to be recognised or the
    // total would fall by two for one reservation.
    r->setReservationStatus(Reservation::CANCEL);
  }
  EXPECT_EQ(cmReservation::cur_total_reservations, total - 1);
}

// A cancelled reservation behind one with an earlier planned end on the remove queue is removed
// at its own due time, not after the other's.
TEST_F(ReservationLifeTest, ARemovalIsDueAtItsOwnTimeWhateverThePlannedEnds) {
  start_cluster(3);
  // The planned ends are 10800 seconds ahead for this one (7200 + 3600) and 3660 for the other
  // (3600 + 60), the opposite of the order in which their removals fall due.
  cmReservation* late_end = reservation(1, "nobody", 7200, 3600, Reservation::CANCEL);
  cmReservation* early_end = reservation(2, "nobody", 3600, 60, Reservation::COMPLETE);
  for (cmReservation* r : {late_end, early_end}) routed(r);
  {
    UpdateQueuesGuard queues("test");
    central->reservationremovequeue.enqueue(late_end);
  }
  // With a removal delay of 3, late_end is due at 3 seconds and early_end, entered 2 seconds
  // later, at 5. A queue ordered by planned end would put early_end in front and hold late_end
  // back until 5. The sleep is outside the guards, so the queue's process can run meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  {
    UpdateQueuesGuard queues("test");
    central->reservationremovequeue.enqueue(early_end);
  }
  ASSERT_TRUE(eventually([&] { return remove_orders(late_end) == 1; }, std::chrono::seconds(10))) << record();
  // Checked as soon as the first order is seen, about two seconds before the other is due.
  EXPECT_EQ(remove_orders(early_end), 0) << "the later due removal came first";
  EXPECT_TRUE(eventually([&] { return remove_orders(early_end) == 1; }, std::chrono::seconds(10))) << record();
}

// The mails go to the administrators and the owner: a SETUP lists every unusable machine with the
// text of its code; a mode reset names the old and the new mode; a SETUP without an unusable
// machine mails nothing.
TEST_F(ReservationLifeTest, SetupAndModeResetMails) {
  const std::string mails = dir_.path() + "/mail";
  ASSERT_EQ(mkdir(mails.c_str(), 0700), 0);
  // MAIL with a file: directory makes each mail a file there, so a test can read what was sent.
  // The administrator is set to root, a different name from the owner nobody, which gives two
  // recipients.
  start_cluster(2, "MAIL = file:" + mails + "\nQMILL_ADMIN = root\n");
  // Returns the mails written since the last call: each file is read and then deleted, so one
  // step's mails are not counted in the next. Names with a leading dot are passed over, which
  // leaves out the directory's own entries.
  auto sent = [&] {
    std::vector<std::string> texts;
    if (DIR* directory = opendir(mails.c_str())) {
      while (struct dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        texts.push_back(ScratchDir::read(mails + "/" + entry->d_name));
        unlink((mails + "/" + entry->d_name).c_str());
      }
      closedir(directory);
    }
    return texts;
  };
  // No machine to check: nothing to mail.
  cmReservation* usable = reservation(1, "nobody", 3600, 60);
  cmReservation* troubled = reservation(2, "nobody", 3600, 60);
  Vector<string> with_unknown(0, 5);
  with_unknown.insert(string(names_[1].c_str()));
  with_unknown.insert(string("rl-nosuch-machine"));
  // The machines are added by name, so the one the central manager does not know is kept in the
  // list as well and can be reported as unusable.
  troubled->addMachines(with_unknown);
  LogCapture log(D_RESERVATION);
  {
    UpdateQueuesGuard queues("test");
    usable->setReservationStatus(Reservation::SETUP);
  }
  EXPECT_TRUE(sent().empty());
  {
    UpdateQueuesGuard queues("test");
    troubled->setReservationStatus(Reservation::SETUP);
  }
  EXPECT_EQ(log.count_containing("One or more machines are not available for reservation " + res_id(2) + "."), 1);
  std::vector<std::string> texts = sent();
  ASSERT_EQ(texts.size(), 2u) << "one file per recipient";
  for (const std::string& text : texts) {
    EXPECT_NE(text.find("Subject: " + std::string(dprintf_command()) + ": 4083-800 Action Required for Reservation " +
                        res_id(2) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Reservation \"" + res_id(2) + "\" (owner=nobody)"), std::string::npos) << text;
    EXPECT_NE(text.find("   rl-nosuch-machine:\t4083-802 This machine is not in the Central Manager's machine list.\n"),
              std::string::npos)
        << text;
    // The reported machine runs no start daemon by its configuration here.
    EXPECT_NE(text.find("   " + names_[1] + ":\t4083-803 Startd is not running.\n"), std::string::npos) << text;
    // Two machine lines in each mail, one per unusable machine; a machine listed twice would show
    // here.
    EXPECT_EQ(count_of(text, ":\t40"), 2) << text;
  }
  // Exactly one of the two mails goes to root. The directory gives its entries in no fixed order,
  // so the test cannot say which.
  EXPECT_TRUE((texts[0].find("To: root") != std::string::npos) != (texts[1].find("To: root") != std::string::npos));
  EXPECT_EQ(troubled->reserved_nodes().size(), 2) << "SETUP keeps every reserved machine";

  // A reservation received in SETUP with SHARED: the mode goes and the mail says so.
  cmReservation* received = reservation(3, "nobody", 3600, 60, Reservation::SETUP, Reservation::MODE_SHARED);
  // The result true says that a mode was taken away. The same SHARED mode in the last routing
  // below stays without a mail, because that reservation is not treated as received.
  EXPECT_TRUE(routed(received, true));
  texts = sent();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("4083-808 Mode Reset For Reservation " + res_id(3)), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find("in state SETUP\nwith mode SHARED after a Central Manager restart.\nThe reservation's mode "
                          "has been set to DEFAULT."),
            std::string::npos)
      << texts[0];
  // Made by the make command (resetModes false): no mail.
  routed(reservation(4, "nobody", 3600, 60, Reservation::WAITING, Reservation::MODE_SHARED), false);
  EXPECT_TRUE(sent().empty());
}

}  // namespace

// The set-up's preemption with the method vacate: a preemptable running step on the reserved
// machine is vacated with the reservation as its preemptor whatever its suspendability; a step on
// another machine, a non-preemptable one and one bound to a reservation stay; a step that waits on
// the collection to start on the reserved machine loses its start and its virtual placement.
TEST_F(ReservationLifeTest, TheSetupPreemptsTheUnboundStepsOnItsMachines) {
  // Four cpus let three running steps and the waiting fifth job share the reserved machine; with
  // one cpu the steps could not all be placed there.
  start_cluster(2, "RESERVATION_PREEMPTION = true\n", 4);
  ASSERT_EQ(QmConfig::this_cluster->reservation_preemption_method(), 1) << "vacate by default";
  // Jobs 1, 3 and 4 run on machine 0, which will be reserved, and job 2 on machine 1. Each of the
  // three on machine 0 differs in what decides: preemptable, not preemptable, bound.
  std::vector<cmStep*> steps = running_on(1, {0, 1, 0, 0});
  cmStep* victim = steps[0];
  cmStep* elsewhere = steps[1];
  cmStep* not_preemptable = steps[2];
  cmStep* bound = steps[3];
  // Preemptable but not suspendable: with the method vacate the second flag must not spare the
  // step. The next line sets the reverse, so a mix-up of the two flags would choose the wrong
  // victim.
  flags(victim, 1, 0);
  flags(not_preemptable, 0, 1);
  cmReservation* other = reservation(9, "nobody", 7200, 600);
  ASSERT_FALSE(routed(other));
  {
    StepLockGuard lock(bound, StepLockGuard::WRITE, "test");
    bound->reservation_id = other->reservation_id();
  }
  // A step placed on the reserved machine that waits for a victim elsewhere.
  ASSERT_EQ(take_in(job_on(5, 0)), 1);
  cmStep* waiting = held_step("5.0");
  ASSERT_TRUE(place_now(waiting));
  // The step waits on the collection for a victim on the other machine, so the set-up can reach it
  // through the collection and not through the steps running on the reserved machine.
  add_starting(waiting, {elsewhere});
  ASSERT_TRUE(JobStartPreemptCollection::instance()->isStarting(waiting));

  LogCapture log(D_RESERVATION | D_NEGOTIATE | D_FULLDEBUG);
  cmReservation* r = set_up_on(1, 0);
  EXPECT_EQ(log.count_containing(will_be_preempted(victim)), 1);
  EXPECT_EQ(log.count_containing("RES: Step " + std::string(waiting->id().chars()) +
                                 " on JobStartPreemptCollection will be preempted."),
            1);
  // The total of two proves that no third step was chosen, whatever its id; the two lines before
  // name the expected ones.
  EXPECT_EQ(log.count_containing("will be preempted."), 2) << joined_lines(log);
  EXPECT_EQ(victim->state, Step::VACATE_PENDING);
  EXPECT_EQ(std::string(victim->preempting_step_id.chars()), std::string(r->reservation_id().chars()));
  EXPECT_TRUE(peer_got("code 133 " + quoted(victim))) << record();
  for (cmStep* kept : {not_preemptable, bound}) EXPECT_EQ(kept->state, Step::RUNNING) << kept->id().chars();
  // Neither order, vacate (133) nor suspend (95), may have gone out for the two steps that stay;
  // their state alone would not show an order just sent.
  EXPECT_EQ(count_of(record(), "code 133 " + quoted(not_preemptable)) + count_of(record(), "code 133 " + quoted(bound)) +
                count_of(record(), "code 95 " + quoted(not_preemptable)) + count_of(record(), "code 95 " + quoted(bound)),
            0);
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  EXPECT_FALSE(collection->isStarting(waiting));
  // The step is back to IDLE with no run machine, so a later pass can place it anew and the
  // reserved machine no longer counts it.
  EXPECT_EQ(waiting->state, Step::IDLE);
  EXPECT_EQ(waiting->run_machine_count, 0);
  EXPECT_EQ(log.count_containing("BF PR: virtual_unassign_step(" + std::string(waiting->id().chars()) + ")"), 1);
  {
    // The collection is shared with the other parts of the central manager, so its lock is held
    // while the entry is looked up and read. The method 1 is the value checked at the start of the
    // test.
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::READ);
    ASSERT_TRUE(collection->isPreemptPending(victim));
    EXPECT_EQ((*collection->findPreemptPendingStep(victim))->method, 1);
  }
  {
    StepLockGuard lock(bound, StepLockGuard::WRITE, "test");
    bound->reservation_id = string("");
  }
}

// The switch off preempts nothing; the method suspend passes over a step that cannot be suspended
// and suspends one that can, naming the reservation as the preemptor.
TEST_F(ReservationLifeTest, TheSwitchAndTheSuspendMethodChooseTheVictims) {
  start_cluster(2, "RESERVATION_PREEMPTION = true\nRESERVATION_PREEMPTION_METHOD = su\n", 4);
  std::vector<cmStep*> steps = running_on(1, {0, 0});
  // Both steps are preemptable and differ in suspendability alone, so the choice between them can
  // come from nothing else.
  flags(steps[0], 1, 0);
  flags(steps[1], 1, 1);
  LogCapture log(D_RESERVATION);
  cmReservation* r = set_up_on(1, 0);
  EXPECT_EQ(log.count_containing(will_be_preempted(steps[0])), 0);
  EXPECT_EQ(log.count_containing(will_be_preempted(steps[1])), 1);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);
  // The suspend order carries two names, the step and then its preemptor, which is the reservation
  // and not another step.
  EXPECT_TRUE(peer_got("code 95 " + quoted(steps[1]) + " \"" + std::string(r->reservation_id().chars()) + "\""))
      << record();
}

TEST_F(ReservationLifeTest, WithoutTheSwitchTheSetupPreemptsNothing) {
  start_cluster(2, "", 4);
  std::vector<cmStep*> steps = running_on(1, {0});
  // Preemptable and suspendable, the step would be a victim under either method; what spares it is
  // the missing switch.
  flags(steps[0], 1, 1);
  LogCapture log(D_RESERVATION);
  set_up_on(1, 0);
  EXPECT_EQ(log.count_containing("will be preempted."), 0);
  EXPECT_EQ(steps[0]->state, Step::RUNNING);
  EXPECT_EQ(count_of(record(), "code 95 " + quoted(steps[0])) + count_of(record(), "code 133 " + quoted(steps[0])), 0);
}

// --- The change command ----------------------------------------------------------------------------

namespace {

// A change request with every kind at "no change"; rows set what they ask.
struct ChangeRequest {
  std::string id;
  int start_time_op = -1, start_time = 0, duration_op = -1, duration = 0, node_op = -1, number_of_nodes = 0;
  std::vector<std::string> hosts;
  std::string job_step;
  int owner_op = -1;
  std::string new_owner;
  int group_owner_op = -1;
  std::string new_group_owner;
  int shared_mode = -1;
  int user_list_op = -1;
  std::vector<std::string> users;
};

// Adds the change command to the life fixture. Its start_cluster hides the base's version, so
// tests of this class pass the removal delay alone and get one cpu per machine.
class ReservationChangeTest : public ReservationLifeTest {
 protected:
  // The machines as the start daemons would report them: open to reservations.
  void start_cluster(int removal_delay = 2) {
    ReservationLifeTest::start_cluster(removal_delay);
    for (cmMachine* m : machines_) m->set_reservation_permitted(true);
  }
  InboundAnswer change(const ChangeRequest& c, const char* user, bool administrator) {
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = 1000;
    identity.user = user;
    return run_inbound<ChangeReservationInboundTransaction>(
        [&](QmStream& stream) {
          // All fields are copied, also those whose kind is -1, so a row can send a value without
          // its kind and see that the command ignores it.
          QmChangeReservationParms request(0);
          request.reservation_id = c.id.c_str();
          request.start_time_op = c.start_time_op;
          request.start_time = c.start_time;
          request.duration_op = c.duration_op;
          request.duration = c.duration;
          request.node_op = c.node_op;
          request.number_of_nodes = c.number_of_nodes;
          for (const std::string& h : c.hosts) request.node_list_input.insert(string(h.c_str()));
          request.job_step = c.job_step.c_str();
          request.owner_op = c.owner_op;
          request.new_owner = c.new_owner.c_str();
          request.group_owner_op = c.group_owner_op;
          request.new_group_owner = c.new_group_owner.c_str();
          request.shared_mode = c.shared_mode;
          request.user_list_op = c.user_list_op;
          for (const std::string& u : c.users) request.user_list.insert(string(u.c_str()));
          Element* element = &request;
          stream.route(element);
        },
        schedd_, 131, identity, administrator);
  }
  // The whole reservations sent to the schedd (124).
  int change_orders() const { return count_of(record(), "flag 3200007c code 124"); }
};

}  // namespace

// The checks of a change, one row each: the code replied and the line that says why; a refused
// change leaves the reservation as it was.
TEST_F(ReservationChangeTest, TheChecksTable) {
  // Long enough that the complete reservation is still known at its row.
  start_cluster(60);
  cmReservation* mine = reservation(1, "nobody", 3600, 600);
  cmReservation* theirs = reservation(2, "daemon", 3600, 600);
  cmReservation* done = reservation(3, "nobody", -100, 60, Reservation::COMPLETE);
  cmReservation* active = reservation(4, "nobody", -10, 3600, Reservation::ACTIVE);
  for (cmReservation* r : {mine, theirs, done, active}) routed(r);
  // Two machines, so that deleting both hosts or taking two off the count would leave none, and
  // deleting one would be allowed.
  mine->addMachine(machines_[0]);
  mine->addMachine(machines_[1]);
  const std::string a = names_[0], b = names_[1];
  const std::string check = "RES: ChangeReservationInboundTransaction::checkRequest: ";
  const std::string state = "RES: ChangeReservationInboundTransaction:checkRequest: RESERVATION_WRONG_STATE: ";
  struct Row {
    const char* what;
    ChangeRequest request;
    const char* user;
    bool administrator;
    int code;
    std::string line;
  };
  // Gives a request for the reservation with the rest at "no change"; the row then fills in what
  // it wants to try.
  auto req = [](const std::string& id, auto&& fill) {
    ChangeRequest c;
    c.id = id;
    fill(c);
    return c;
  };
  // Each row breaks one rule. The state is judged before the fields, so an active reservation is
  // refused with -21 for a new start. The shift of -7200 moves a start 3600 ahead to 3600 in the
  // past and gives -2. With two nodes reserved, a count change of -2 leaves 0 and gives -18.
  const std::vector<Row> rows = {
      {"unknown", req("x.9.r", [](ChangeRequest&) {}), "nobody", false, -17,
       check + "RESERVATION_NOT_EXIST: reservation x.9.r doesn't exist."},
      {"complete", req(res_id(3), [](ChangeRequest& c) { c.duration_op = 2, c.duration = 60; }), "nobody", false, -21,
       state + "Reservation " + res_id(3) + " is in the COMPLETE state. Reservation can't be changed."},
      {"active start", req(res_id(4), [](ChangeRequest& c) { c.start_time_op = 1, c.start_time = 600; }), "nobody",
       false, -21, state + "Reservation " + res_id(4) + " is in the ACTIVE state. Can't change start_time."},
      {"active by count", req(res_id(4), [](ChangeRequest& c) { c.node_op = 4, c.number_of_nodes = 1; }), "nobody",
       false, -21,
       state + "Reservation " + res_id(4) +
           " is in the ACTIVE state. Can't change reserved nodes except to add/delete specified nodes or to add a "
           "number of nodes."},
      {"not the owner", req(res_id(2), [](ChangeRequest& c) { c.shared_mode = 1; }), "nobody", false, -19,
       check + "RESERVATION_NO_PERMISSION: nobody has no permission to change reservation " + res_id(2) + "."},
      {"owner change by the owner", req(res_id(1), [](ChangeRequest& c) { c.owner_op = 1, c.new_owner = "daemon"; }),
       "nobody", false, -19,
       check + "RESERVATION_NO_PERMISSION: nobody has no permission to change owner of reservation " + res_id(1) +
           ". Only a QM admin is allowed to do that."},
      {"empty owner", req(res_id(1), [](ChangeRequest& c) { c.owner_op = 1; }), "root", true, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty."},
      {"empty user list", req(res_id(1), [](ChangeRequest& c) { c.user_list_op = 12; }), "nobody", false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = 0"},
      {"zero duration", req(res_id(1), [](ChangeRequest& c) { c.duration_op = 2; }), "nobody", false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = "},
      {"start shifted past the 32-bit range", req(res_id(1), [](ChangeRequest& c) {
         // A shift, added to a start about an hour from now: the sum lies past INT_MAX. It must be
         // refused as invalid data (-18); a sum that wrapped round would look like a start in the
         // past and give -2.
         c.start_time_op = 1, c.start_time = INT_MAX;
       }),
       "nobody", false, -18, check + "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = "},
      {"start in the past", req(res_id(1), [](ChangeRequest& c) { c.start_time_op = 1, c.start_time = -7200; }),
       "nobody", false, -2, check + "RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past"},
      {"a node kind of no selection", req(res_id(1), [](ChangeRequest& c) { c.node_op = 2; }), "nobody", false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: node_op = 2"},
      {"every node deleted", req(res_id(1), [&](ChangeRequest& c) { c.node_op = 8, c.hosts = {a, b}; }), "nobody",
       false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = 2, number of nodes to be deleted is not "
               "less than the total number of reserved nodes(2)"},
      {"a deleted node not reserved", req(res_id(1), [](ChangeRequest& c) { c.node_op = 8, c.hosts = {"zz"}; }),
       "nobody", false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(zz) must be a reserved node of reservation " +
           res_id(1) + " already."},
      {"an added node reserved", req(res_id(1), [&](ChangeRequest& c) { c.node_op = 7, c.hosts = {b}; }), "nobody",
       false, -18, check + "RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already."},
      {"count to nothing", req(res_id(1), [](ChangeRequest& c) { c.node_op = 5, c.number_of_nodes = -2; }), "nobody",
       false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = 0, number changed = -2"},
      {"empty step", req(res_id(1), [](ChangeRequest& c) { c.node_op = 9; }), "nobody", false, -18,
       check + "RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = 0"},
  };
  const int updates = mine->update_count();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    // The wait between two looks for a step is static and shared by all requests. It is cut to 1
    // ms for the request and put back before the assertion below, so a failure cannot leave the
    // short wait to later tests.
    ChangeReservationInboundTransaction::step_wait_ms = 1;
    InboundAnswer answer = change(row.request, row.user, row.administrator);
    ChangeReservationInboundTransaction::step_wait_ms = 1000;
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.value, row.code);
    EXPECT_EQ(log.count_containing(row.line), 1) << joined_lines(log);
    EXPECT_EQ(log.count_containing("RES: ChangeReservationCmd: Failed to change reservation "), 1);
  }
  // Had a refused request applied part of its change, the count, the nodes or the owner would
  // differ here after all the rows.
  EXPECT_EQ(mine->update_count(), updates);
  EXPECT_EQ(mine->reserved_nodes().size(), 2);
  EXPECT_STREQ(mine->owner().chars(), "nobody");
}

// The changes applied: an empty change, the owner (only with its kind), nodes deleted by name
// and by count, modes and users; each raises the update count and is sent to the schedd.
TEST_F(ReservationChangeTest, TheChangesApplied) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  r->addMachine(machines_[0]);
  r->addMachine(machines_[1]);
  // Read after the routing and the machines, so that the difference at the end counts the change
  // commands alone.
  const int before = r->update_count();
  const std::string check = "RES: ChangeReservationInboundTransaction::checkRequest: ";
  {
    LogCapture log(D_RESERVATION | D_ALWAYS);
    // With every kind at -1 the request is still accepted: it records who asked and raises the
    // update count, though machines and times stay.
    ChangeRequest nothing;
    nothing.id = res_id(1);
    InboundAnswer answer = change(nothing, "nobody", false);
    EXPECT_EQ(answer.value, 0);
    EXPECT_EQ(log.count_containing(check + "number_of_requested_changes == 0"), 1);
    EXPECT_EQ(log.count_containing("Machine resources are not requested to be changed for reservation " + res_id(1)),
              1);
    EXPECT_EQ(log.count_containing("RES: reservation " + res_id(1) + " last modified by nobody."), 1);
  }
  EXPECT_EQ(r->update_count(), before + 1);
  {
    // A name without its kind changes no owner, even for an administrator.
    ChangeRequest stray;
    stray.id = res_id(1);
    stray.new_owner = "daemon";
    stray.new_group_owner = "staff";
    EXPECT_EQ(change(stray, "root", true).value, 0);
    EXPECT_STREQ(r->owner().chars(), "nobody");
    EXPECT_STREQ(r->group().chars(), "No_Group");
    EXPECT_STREQ(r->last_modified_by().chars(), "root");
  }
  {
    const int counted = r->user_rec->cur_total_reservations;
    ChangeRequest owner;
    owner.id = res_id(1);
    owner.owner_op = 1;
    owner.new_owner = "daemon";
    LogCapture log(D_RESERVATION);
    EXPECT_EQ(change(owner, "root", true).value, 0);
    EXPECT_STREQ(r->owner().chars(), "daemon");
    EXPECT_EQ(log.count_containing("The owner of reservation " + res_id(1) + " has been changed from nobody to daemon."),
              1);
    // The reservation must move to the new owner's record, with its count there at 1, or later
    // limit checks would charge the wrong user.
    EXPECT_STREQ(r->user_rec->name.chars(), "daemon");
    EXPECT_EQ(r->user_rec->cur_total_reservations, 1);
    (void)counted;
  }
  {
    ChangeRequest modes;
    modes.id = res_id(1);
    modes.shared_mode = 1;
    modes.user_list_op = 12;
    modes.users = {"alice", "bob"};
    // Asked by daemon without administrator rights. That works because the block before made
    // daemon the owner, so the order of these blocks matters.
    EXPECT_EQ(change(modes, "daemon", false).value, 0);
    EXPECT_EQ(r->mode() & Reservation::MODE_SHARED, Reservation::MODE_SHARED);
    EXPECT_EQ(r->users().size(), 2);
  }
  {
    // One named host goes; the other stays.
    ChangeRequest drop;
    drop.id = res_id(1);
    drop.node_op = 8;
    drop.hosts = {names_[1]};
    LogCapture log(D_RESERVATION | D_ALWAYS);
    EXPECT_EQ(change(drop, "daemon", false).value, 0) << joined_lines(log);
    ASSERT_EQ(r->reserved_nodes().size(), 1);
    EXPECT_STREQ(r->reserved_nodes()[0].chars(), names_[0].c_str());
    // The list of names and the path of machines describe the same reservation and must shrink
    // together.
    EXPECT_EQ(r->resnodespath.count(), 1);
  }
  {
    // Back by name, then one less by count: the last reserved goes.
    ChangeRequest add;
    add.id = res_id(1);
    add.node_op = 7;
    add.hosts = {names_[1]};
    LogCapture log(D_RESERVATION | D_ALWAYS);
    EXPECT_EQ(change(add, "daemon", false).value, 0) << joined_lines(log);
    EXPECT_EQ(r->reserved_nodes().size(), 2);
    // The host added last stands last in the list, so one less by count takes names_[1] off again
    // and names_[0] stays.
    ChangeRequest less;
    less.id = res_id(1);
    less.node_op = 5;
    less.number_of_nodes = -1;
    EXPECT_EQ(change(less, "daemon", false).value, 0) << joined_lines(log);
    ASSERT_EQ(r->reserved_nodes().size(), 1);
    EXPECT_STREQ(r->reserved_nodes()[0].chars(), names_[0].c_str());
  }
  // Seven accepted commands since `before`: the empty one, the stray names, the owner, the modes
  // with the users, the deletion, the addition and the count of -1.
  EXPECT_EQ(r->update_count(), before + 7);
  EXPECT_TRUE(eventually([&] { return change_orders() >= 7; }, std::chrono::seconds(20))) << record();
}

// A new start re-times the setup queue and a new duration the end queue: the new due times fire.
TEST_F(ReservationChangeTest, NewTimesMoveTheQueues) {
  start_cluster();
  cmReservation* waiting = reservation(1, "nobody", 3600, 600);
  cmReservation* active = reservation(2, "nobody", -10, 3600, Reservation::ACTIVE);
  routed(waiting);
  routed(active);
  waiting->addMachine(machines_[0]);
  active->addMachine(machines_[1]);
  ChangeRequest sooner;
  sooner.id = res_id(1);
  // Kind 0 takes the start as a time, not a shift. With the new start 4 seconds ahead and the
  // setup time 1, the setup falls due after about 3 seconds instead of 3599; a queue still waiting
  // for the old time would miss the limit below.
  sooner.start_time_op = 0;
  sooner.start_time = static_cast<int>(time(nullptr)) + 4;
  LogCapture log(D_RESERVATION | D_ALWAYS);
  EXPECT_EQ(change(sooner, "root", true).value, 0) << joined_lines(log);
  EXPECT_EQ(log.count_containing("Okay to change time period of reservation " + res_id(1) +
                                 ": return code = 0(RESERVATION_OK)."),
            1)
      << joined_lines(log);
  ChangeRequest shorter;
  shorter.id = res_id(2);
  shorter.duration_op = 3;
  // A shift of the duration: 3600 + (-3600 + 14) = 14. The reservation began 10 seconds ago, so it
  // now ends about 4 seconds from here.
  shorter.duration = -3600 + 14;
  EXPECT_EQ(change(shorter, "root", true).value, 0) << joined_lines(log);
  EXPECT_EQ(active->duration(), 14);
  // Any state after WAITING will do, because the reservation can already be ACTIVE when it is
  // looked at.
  EXPECT_TRUE(eventually([&] { return waiting->state() != Reservation::WAITING; }, std::chrono::seconds(15)));
  EXPECT_EQ(waiting->reserved_nodes().size(), 1);
  EXPECT_TRUE(eventually([&] { return active->state() == Reservation::COMPLETE; }, std::chrono::seconds(15)));
}

// A step that never comes ends the wait after ten tries; the unknown step is then refused.
TEST_F(ReservationChangeTest, TheWaitForAStepEndsAfterTenTries) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  ChangeRequest bystep;
  bystep.id = res_id(1);
  bystep.node_op = 9;
  bystep.job_step = host_ + ".77.0";
  // Ten waits of 50 ms make the 500 ms that the request must take at least; fewer tries would end
  // sooner. The time is taken with the steady clock, which a change of the system time does not
  // move.
  ChangeReservationInboundTransaction::step_wait_ms = 50;
  const auto started = std::chrono::steady_clock::now();
  InboundAnswer answer = change(bystep, "nobody", false);
  const auto waited = std::chrono::steady_clock::now() - started;
  ChangeReservationInboundTransaction::step_wait_ms = 1000;
  EXPECT_EQ(answer.value, RESERVATION_JOBSTEP_NOT_EXIST);
  EXPECT_GE(waited, std::chrono::milliseconds(500));
}

// The owner's and group's limits with the new owner, group and duration, one row each.
TEST_F(ReservationChangeTest, TheLimitsTable) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  // The test keeps pointers to the records the command judges by, so a row can set a limit
  // directly and put it back.
  UserRec* daemon = central->do_get_user(const_cast<char*>("daemon"));
  UserRec* nobody = central->do_get_user(const_cast<char*>("nobody"));
  GroupRec* staff = central->do_get_group(const_cast<char*>("staff"));
  const std::string limits = "RES: ChangeReservationInboundTransaction::checkLimits: ";
  // `arrange` sets the limit that makes the row fail and runs just before the request, not when
  // the table is built; otherwise all the limits would be in force at once.
  struct Row {
    const char* what;
    std::function<void()> arrange;
    ChangeRequest request;
    int code;
    std::string line;
  };
  auto req = [&](auto&& fill) {
    ChangeRequest c;
    c.id = res_id(1);
    fill(c);
    return c;
  };
  // The limits judged are those of the result. A shift of 600 on a duration of 600 gives 1200,
  // above the 900 allowed, and a new owner is measured by his own maximum. A maximum of 0 refuses
  // with the limit's code, while -1 on both records refuses with the permission code.
  const std::vector<Row> rows = {
      {"new owner at his maximum", [&] { daemon->max_reservations = 0; },
       req([](ChangeRequest& c) { c.owner_op = 1, c.new_owner = "daemon"; }), -7,
       limits + "RESERVATION_USER_LIMIT_EXCEEDED: UserRec daemon, max_reservations = 0, cur_total_reservations = 0"},
      {"longer than the owner may", [&] { nobody->max_reservation_duration = 900; },
       req([](ChangeRequest& c) { c.duration_op = 3, c.duration = 600; }), -20,
       limits + "RESERVATION_TOO_LONG: The requested duration (1200 seconds) exceeds the max_reservation_duration "
                "(900 seconds) allowed for user nobody"},
      {"new group at its maximum", [&] { staff->max_reservations = 0; },
       req([](ChangeRequest& c) { c.group_owner_op = 1, c.new_group_owner = "staff"; }), -6,
       limits + "RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec staff, max_reservations = 0, cur_total_reservations = 0"},
      {"a pair that may own nothing", [&] { daemon->max_reservations = -1, staff->max_reservations = -1; },
       req([](ChangeRequest& c) {
         c.owner_op = 1, c.new_owner = "daemon", c.group_owner_op = 1, c.new_group_owner = "staff";
       }),
       -19, limits + "RESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int daemon_max = daemon->max_reservations, nobody_length = nobody->max_reservation_duration,
              staff_max = staff->max_reservations;
    row.arrange();
    LogCapture log(D_ALWAYS);
    // Asked as an administrator in every row: the right to change the owner does not lift the
    // owner's or the group's limits.
    EXPECT_EQ(change(row.request, "root", true).value, row.code);
    EXPECT_EQ(log.count_containing(row.line), 1) << joined_lines(log);
    // The limits go back after each row, so the next one fails for its own reason.
    daemon->max_reservations = daemon_max;
    nobody->max_reservation_duration = nobody_length;
    staff->max_reservations = staff_max;
  }
  EXPECT_STREQ(r->owner().chars(), "nobody");
  EXPECT_EQ(r->duration(), 600);
}

// A change by a job step: its machines become the reservation's and the step is bound to it.
TEST_F(ReservationChangeTest, AStepChoosesTheMachinesAndIsBound) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  // The reservation starts on the other machine than the one the step requires, so the exchange
  // below shows that the step chose.
  r->addMachine(machines_[0]);
  ASSERT_EQ(take_in("5 0:0:wall=600:class=c1:requirements=" +
                    peer_jobs::to_hex("(Machine == \"" + names_[1] + "\")") + " user=nobody"),
            1);
  cmStep* s = held_step("5.0");
  ASSERT_NE(s, nullptr);
  ChangeRequest bystep;
  bystep.id = res_id(1);
  bystep.node_op = 9;
  bystep.job_step = s->id().chars();
  ChangeReservationInboundTransaction::step_wait_ms = 10;
  LogCapture log(D_RESERVATION | D_ALWAYS);
  InboundAnswer answer = change(bystep, "nobody", false);
  ChangeReservationInboundTransaction::step_wait_ms = 1000;
  EXPECT_EQ(answer.value, 0) << joined_lines(log);
  // Count 1: the step was there before the request and is found at the first look.
  EXPECT_EQ(log.count_containing("Step " + std::string(s->id().chars()) + " is found at count 1."), 1);
  // "only" tells that this step alone is bound, as it was not submitted for the reservation; its
  // job's other steps would be left as they are.
  EXPECT_EQ(log.count_containing("RES: ChangeReservationCmd: Bind step " + std::string(s->id().chars()) +
                                 " only to reservation " + res_id(1)),
            1)
      << joined_lines(log);
  ASSERT_EQ(r->reserved_nodes().size(), 1);
  EXPECT_STREQ(r->reserved_nodes()[0].chars(), names_[1].c_str());
  EXPECT_STREQ(s->reservation_id.chars(), res_id(1).c_str());
  UpdateQueuesGuard queues("test");
  // The binding is undone under the queue lock before the fixture takes the reservation away, so
  // that no step keeps the id of a reservation that is gone.
  r->unbind_all_steps();
}

// A step that arrives 2.5 s after the request is found at the third try; meanwhile another
// request is answered at once.
TEST_F(ReservationChangeTest, TheWaitForAStepFindsItAtItsArrival) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  r->addMachine(machines_[0]);
  ChangeRequest bystep;
  bystep.id = res_id(1);
  bystep.node_op = 9;
  bystep.job_step = host_ + ".6.0";
  LogCapture log(D_RESERVATION | D_ALWAYS);
  InboundAnswer answer;
  // The request blocks while it waits for the step, so it runs on its own thread. `answer` is
  // written there and read here after the join.
  std::thread waiting([&] { answer = change(bystep, "nobody", false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto asked = std::chrono::steady_clock::now();
  // Reservation 9 does not exist, so the command changes nothing and serves to measure the time.
  // An answer within 900 ms shows that the waiting request holds no lock that this one needs.
  InboundAnswer other = remove_command("nobody", false, {res_id(9)});
  EXPECT_TRUE(other.answered);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // The looks come one second apart, near seconds 1, 2 and 3. The step is taken in at about 2.5
  // seconds, after the second look and before the third, hence count 3.
  ASSERT_EQ(take_in("6 0:0:wall=600:class=c1 user=nobody"), 1);
  waiting.join();
  EXPECT_EQ(log.count_containing("RES: int ChangeReservationInboundTransaction::receiveRequestfromAPI(): Step " +
                                 host_ + ".6.0 is found at count 3."),
            1)
      << joined_lines(log);
  EXPECT_EQ(answer.value, 0) << joined_lines(log);
  cmStep* s = held_step("6.0");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->reservation_id.chars(), res_id(1).c_str());
  UpdateQueuesGuard queues("test");
  r->unbind_all_steps();
}

// The host lists: a new list replaces the machines (also "all"), a deletion together with a new
// start keeps the rest for the new period, and a change by the first step of a job submitted for
// it ("MAKERES") binds every step of that job.
TEST_F(ReservationChangeTest, HostListsAndTheStepsOfASubmittedJob) {
  start_cluster();
  cmReservation* r = reservation(1, "nobody", 3600, 600);
  routed(r);
  r->addMachine(machines_[0]);
  const std::string a = names_[0], b = names_[1];
  auto reserved = [&] {
    std::vector<std::string> names;
    for (int i = 0; i < r->reserved_nodes().size(); ++i) names.push_back(r->reserved_nodes()[i].chars());
    return names;
  };
  {
    // Replacing {a} by {b} leaves b alone; a host list of kind 6 does not add to what was
    // reserved.
    ChangeRequest replace;
    replace.id = res_id(1);
    replace.node_op = 6;
    replace.hosts = {b};
    LogCapture log(D_RESERVATION | D_ALWAYS);
    EXPECT_EQ(change(replace, "nobody", false).value, 0) << joined_lines(log);
    EXPECT_EQ(reserved(), std::vector<std::string>{b});
    EXPECT_EQ(r->resnodespath.count(), 1);
    EXPECT_EQ(log.count_containing("Select 1 specified hosts as reserved nodes for reservation " + res_id(1) +
                                   ": return code = 0(RESERVATION_OK)."),
              1)
        << joined_lines(log);
  }
  {
    ChangeRequest every;
    every.id = res_id(1);
    every.node_op = 6;
    // The word "all" stands for every usable machine, here both; it works for a host list and is
    // not taken as a machine's name.
    every.hosts = {"all"};
    LogCapture log(D_RESERVATION | D_ALWAYS);
    EXPECT_EQ(change(every, "nobody", false).value, 0) << joined_lines(log);
    EXPECT_EQ(reserved().size(), 2u);
    EXPECT_EQ(r->resnodespath.count(), 2);
  }
  {
    const int start = r->start_time();
    // Two changes in one request: the start moves by 1800 seconds and host a goes. The machine
    // that stays must be judged for the new period, as the log line with "new time period" shows;
    // the old one no longer matters.
    ChangeRequest later;
    later.id = res_id(1);
    later.start_time_op = 1;
    later.start_time = 1800;
    later.node_op = 8;
    later.hosts = {a};
    LogCapture log(D_RESERVATION | D_ALWAYS);
    EXPECT_EQ(change(later, "nobody", false).value, 0) << joined_lines(log);
    EXPECT_EQ(r->start_time(), start + 1800);
    EXPECT_EQ(reserved(), std::vector<std::string>{b});
    EXPECT_EQ(r->resnodespath.count(), 1);
    EXPECT_EQ(log.count_containing("Delete 1 specified hosts from reserved nodes for reservation " + res_id(1) +
                                   ": Check remaining nodes with new time period: return code = 0(RESERVATION_OK)."),
              1)
        << joined_lines(log);
  }
  // Two steps of one job ask for the reservation the tool submitted them for; the first names it.
  ASSERT_EQ(take_in("7 0:17:wall=600:class=c1 1:17:wall=600:class=c1 user=nobody"), 1);
  cmStep* first = held_step("7.0");
  cmStep* second = held_step("7.1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (cmStep* s : {first, second}) {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    // The requested id is changed through refile_binding, not by a plain assignment, with the
    // queue lock taken before the step's lock.
    central->refile_binding(s, [](cmStep* step) { step->requested_reservation_id = string("MAKERES"); });
  }
  ChangeRequest bystep;
  bystep.id = res_id(1);
  bystep.node_op = 9;
  bystep.job_step = first->id().chars();
  ChangeReservationInboundTransaction::step_wait_ms = 10;
  LogCapture log(D_RESERVATION | D_ALWAYS);
  InboundAnswer answer = change(bystep, "nobody", false);
  ChangeReservationInboundTransaction::step_wait_ms = 1000;
  EXPECT_EQ(answer.value, 0) << joined_lines(log);
  // The request named the first step alone, yet both are bound, because both asked for MAKERES.
  // The requested id is emptied, so neither step still counts as waiting for a reservation to be
  // made.
  for (cmStep* s : {first, second}) {
    EXPECT_EQ(log.count_containing("RES: ChangeReservationCmd: Bind step " + std::string(s->id().chars()) +
                                   " to reservation " + res_id(1)),
              1)
        << joined_lines(log);
    EXPECT_STREQ(s->reservation_id.chars(), res_id(1).c_str());
    EXPECT_EQ(s->requested_reservation_id.length(), 0);
  }
  UpdateQueuesGuard queues("test");
  r->unbind_all_steps();
}

// --- The synchronisation with a schedd (132) ---------------------------------------------------

namespace {

// What the central manager answered to a 132: the reservations in order and whether the end
// marker and the end of the record came.
struct SyncAnswer {
  std::vector<std::string> ids;
  std::vector<int> counts, modes;
  bool ended = false;
  bool answered = false;
  // Gives the index, which also leads into counts and modes, or -1 when the id was not sent back;
  // 0 is a valid find.
  int sent_back(const std::string& id) const {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return static_cast<int>(i);
    }
    return -1;
  }
};

// Plays the schedd's side of the exchange. held_ owns the copies the schedd would send, while
// adopted_ holds the references that known_as takes on the central manager's reservations.
class ReservationSyncTest : public ReservationLifeTest {
 protected:
  // A reservation as the schedd holds it: owned by this schedd, on the names.
  Reservation* held(int number, int start, int duration, const std::vector<std::string>& nodes,
                    int state = Reservation::WAITING, int mode = 0, int created = 0) {
    auto* r = new Reservation();
    r->get_ref(nullptr);
    Vector<string> none(0, 5);
    r->setReservationAttributes(string(host_.c_str()), number, string(host_.c_str()), string("nobody"),
                                string("No_Group"), static_cast<int>(time(nullptr)) + start, duration, mode, none,
                                none, state);
    for (const std::string& node : nodes) r->reserved_nodes().insert(string(node.c_str()));
    // A creation time of 0 leaves the one the reservation already has; the rows in which age
    // decides give their own.
    if (created != 0) r->set_creation_time(created);
    held_.push_back(r);
    return r;
  }
  // The schedd's 132 with the reservations (and a stray element after them when asked), then its
  // acknowledgement; the central manager's answer. The schedd is marked as asked first unless
  // said otherwise.
  SyncAnswer sync(const std::vector<Reservation*>& sent, bool stray = false, bool asked = true) {
    // The central manager takes a 132 from a schedd it has asked. Without this mark the
    // reservations are refused, which one case tests with asked = false.
    if (asked) reservation_sync::expect(schedd_->name());
    int fds[2];
    // Both ends are used from this one thread: the whole request is written before the command
    // runs, and the answer is read after it. The socket's buffer must hold what is sent, or a
    // write would wait for a reader that has not started.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QmStream sender(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    sender.encode();
    for (Reservation* r : sent) {
      Element* element = r;
      EXPECT_TRUE(sender.route(element));
    }
    // The list is closed by the integer -1. The stray string takes its place, so the receiver
    // meets an element that is neither a reservation nor the marker.
    Element* last = stray ? Element::allocate_string(string("stray")) : Element::allocate_int(-1);
    EXPECT_TRUE(sender.route(last));
    last->deallocate();
    EXPECT_TRUE(sender.endofrecord(1));
    // The acknowledgement is sent ahead, because the test cannot answer while the command runs on
    // the same thread.
    int ack = 1;
    EXPECT_TRUE(sender.route(ack) && sender.endofrecord(1));
    daemon.set_peer_version(131);
    daemon.setIdentity(daemon_identity());
    daemon.decode();
    EXPECT_TRUE(daemon.skiprecord());
    CommandDriver<ReservationSyncInboundTransaction>::run(daemon, schedd_, nullptr);
    SyncAnswer answer;
    struct pollfd ready = {fds[0], POLLIN, 0};
    // No waiting is needed: the command has returned, so its answer is either there or will not
    // come. The look keeps the test from blocking in a read when nothing was sent.
    if (poll(&ready, 1, 0) != 1) return answer;
    answer.answered = true;
    sender.decode();
    if (!sender.skiprecord()) return answer;
    // Reads until the end marker. Each early return leaves `ended` false, so the caller sees a
    // broken answer even if some reservations were read.
    for (;;) {
      Element* element = nullptr;
      if (!Element::route_decode(sender, element) || element == nullptr) return answer;
      if (element->type() == 29) {
        int value = 0;
        element->to_int(value);
        element->deallocate();
        answer.ended = value == -1;
        break;
      }
      auto* r = dynamic_cast<Reservation*>(element);
      if (r == nullptr) return answer;
      // Taking and dropping a reference frees the decoded reservation, so its values are copied
      // before the drop.
      r->get_ref(nullptr);
      answer.ids.push_back(r->reservation_id().chars());
      answer.counts.push_back(r->update_count());
      answer.modes.push_back(r->mode());
      r->rel_ref(nullptr);
    }
    answer.ended = answer.ended && sender.skiprecord();
    return answer;
  }
  cmReservation* known_as(const std::string& id) {
    string key(id.c_str());
    cmReservation* found = central->global_reservation_path.find(&key);
    if (found != nullptr) {
      // The reference from find() is kept until TearDown, so the caller may use the pointer
      // freely. Asking twice for one id puts it on the list twice, once per reference.
      adopted_.push_back(found);
    }
    return found;
  }
  void TearDown() override {
    // One reservation can be listed several times. Taking it off its queues is done once per
    // reservation, but the references further down are dropped once per entry, as many as were
    // taken.
    std::vector<cmReservation*> once;
    for (cmReservation* r : adopted_) {
      if (std::find(once.begin(), once.end(), r) == once.end()) once.push_back(r);
    }
    for (cmReservation* r : once) {
      r->removeAllMachines();
      central->reservationsetupqueue.dequeue(r);
      central->reservationstartqueue.dequeue(r);
      central->reservationendqueue.dequeue(r);
      central->reservationremovequeue.dequeue(r);
      central->active_reservation_path.dequeue(r);
      string key = r->reservation_id();
      central->global_reservation_path.dequeue(&key);
    }
    // An order still queued may use a reservation, so the queue is emptied before the references
    // go.
    if (schedd_ != nullptr) schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
    for (cmReservation* r : adopted_) r->rel_ref(nullptr);
    adopted_.clear();
    for (Reservation* r : held_) r->rel_ref(nullptr);
    held_.clear();
    ReservationLifeTest::TearDown();
  }
  std::vector<Reservation*> held_;
  std::vector<cmReservation*> adopted_;
};

}  // namespace

// The merge, one row per case: what is sent back, what is refused with a remove order, what is
// adopted and which existing reservation is cancelled, each with its line.
TEST_F(ReservationSyncTest, TheMergeTable) {
  // The long removal delay keeps a cancelled reservation known until its row has looked at it, and
  // keeps its own later remove order out of the counts of code 125.
  start_cluster(60);
  const std::string a = names_[0], b = names_[1];
  const int now = static_cast<int>(time(nullptr));
  const std::string fn = "RES_SYNC: ";
  // One merge: `arrange` makes the central manager's side and returns what the schedd sends.
  // `kept` names reservations that must be known and not cancelled afterwards, `cancelled` those
  // that lost a conflict.
  struct Row {
    const char* what;
    std::function<std::vector<Reservation*>()> arrange;
    std::vector<std::string> sent_back, not_sent_back, removed, adopted, cancelled, kept;
    std::vector<std::string> lines;
  };
  // The reservation is routed first and gets its machine afterwards; the creation time is set by
  // hand, as it decides most of the conflicts below.
  auto existing = [&](int number, int start, int duration, cmMachine* m, int state, int created) {
    cmReservation* e = reservation(number, "nobody", start, duration, state);
    e->set_creation_time(created);
    routed(e);
    e->addMachine(m);
    return e;
  };
  cmMachine* ma = machines_[0];
  cmMachine* mb = machines_[1];
  auto id = [&](int n) { return res_id(n); };
  // Each row has its own hours, 1, 3, 5, 7 and so on, because the reservations of earlier rows
  // stay known and would otherwise conflict with the new ones.
  const std::vector<Row> rows = {
      {"the same update count is ignored",
       [&] {
         cmReservation* e = existing(1, 3600, 600, ma, Reservation::WAITING, now - 10);
         Reservation* r = held(1, 3600, 600, {a});
         while (r->update_count() < e->update_count()) r->incrementReservationUpdateCount();
         return std::vector<Reservation*>{r};
       },
       {}, {id(1)}, {id(1)}, {}, {}, {id(1)}, {}},
      {"a higher count on the schedd's side is ignored",
       [&] {
         cmReservation* e = existing(2, 3 * 3600, 600, ma, Reservation::WAITING, now - 10);
         Reservation* r = held(2, 3 * 3600, 600, {a});
         while (r->update_count() <= e->update_count()) r->incrementReservationUpdateCount();
         return std::vector<Reservation*>{r};
       },
       {}, {id(2)}, {id(2)}, {}, {}, {id(2)}, {}},
      {"a lower count gets the central manager's copy",
       [&] {
         cmReservation* e = existing(3, 5 * 3600, 600, ma, Reservation::WAITING, now - 10);
         // One more update here than on the schedd's copy, with the same period and machine, so
         // the count alone decides that the copy is sent back.
         e->incrementReservationUpdateCount();
         return std::vector<Reservation*>{held(3, 5 * 3600, 600, {a})};
       },
       {id(3)}, {}, {id(3)}, {}, {}, {id(3)}, {}},
      {"an end exactly now is refused",
       [&] { return std::vector<Reservation*>{held(4, -600, 600, {a})}; },
       {}, {id(4)}, {}, {}, {}, {}, {}},
      {"a start at an existing end conflicts; the existing one was created earlier",
       [&] {
         existing(5, 7 * 3600, 600, ma, Reservation::WAITING, now - 100);
         // The start equals the existing end, 7 hours + 600 seconds, and already counts as an
         // overlap. Age then decides: created 100 seconds ago beats 50 seconds ago.
         return std::vector<Reservation*>{held(6, 7 * 3600 + 600, 600, {a}, Reservation::WAITING, 0, now - 50)};
       },
       {}, {id(6)}, {}, {}, {}, {id(5)},
       {fn + "New reservation " + id(6) + " overlaps existing reservation " + id(5) + ".",
        fn + "Existing reservation " + id(5) +
            " created earlier than newly received reservation; discarding newly received reservation."}},
      {"an overlap on no common machine is no conflict",
       [&] {
         existing(7, 9 * 3600, 600, ma, Reservation::WAITING, now - 100);
         // The same period and an earlier creation would win a conflict, but the machines differ,
         // so there is none and both stay.
         return std::vector<Reservation*>{held(8, 9 * 3600, 600, {b}, Reservation::WAITING, 0, now - 200)};
       },
       {}, {id(8)}, {}, {id(8)}, {}, {id(7)}, {}},
      {"equal creation times: the existing one wins",
       [&] {
         existing(9, 11 * 3600, 600, ma, Reservation::WAITING, now - 100);
         return std::vector<Reservation*>{held(10, 11 * 3600, 600, {a}, Reservation::WAITING, 0, now - 100)};
       },
       {}, {id(10)}, {}, {}, {}, {id(9)},
       {fn + "Existing reservation " + id(9) + " created earlier than newly received reservation;"}},
      {"a received ACTIVE one beats an existing SETUP one created earlier",
       [&] {
         existing(11, 13 * 3600, 600, ma, Reservation::SETUP, now - 1000);
         // State outranks age: the received one is 990 seconds younger, but it is ACTIVE and the
         // other is only in SETUP.
         return std::vector<Reservation*>{held(12, 13 * 3600, 600, {a}, Reservation::ACTIVE, 0, now - 10)};
       },
       {}, {}, {}, {id(12)}, {id(11)}, {},
       {fn + "Removing existing reservation " + id(11) + " due to a conflict with reservation " + id(12) +
        " received from Schedd."}},
      {"beating one and then meeting an active one discards it and keeps the first",
       [&] {
         existing(13, 15 * 3600, 600, ma, Reservation::WAITING, now - 10);
         existing(14, 15 * 3600, 600, mb, Reservation::ACTIVE, now - 10);
         // Created earlier, it would beat 13 on machine a, but 14 on machine b is already active.
         // The whole list of conflicts must be judged before anything is cancelled, or 13 would be
         // lost to a reservation that is then discarded.
         return std::vector<Reservation*>{held(15, 15 * 3600, 600, {a, b}, Reservation::WAITING, 0, now - 100)};
       },
       {}, {id(15)}, {}, {}, {}, {id(13), id(14)},
       {fn + "Existing reservation " + id(14) + " is already active; discarding newly received reservation."}},
      {"an existing cancelled one takes no part",
       [&] {
         existing(16, 17 * 3600, 600, ma, Reservation::CANCEL, now - 1000);
         return std::vector<Reservation*>{held(17, 17 * 3600, 600, {a}, Reservation::WAITING, 0, now - 10)};
       },
       {}, {}, {}, {id(17)}, {}, {}, {}},
      {"another schedd's reservation is not adopted",
       [&] {
         Reservation* r = held(18, 19 * 3600, 600, {a});
         r->set_schedd_host(string("elsewhere.example"));
         // The id is changed along with the host, so that it does not name this schedd any more.
         r->set_reservation_id(string("elsewhere.example.18.r"));
         return std::vector<Reservation*>{r};
       },
       {}, {"elsewhere.example.18.r"}, {}, {}, {}, {},
       {fn + "Reservation elsewhere.example.18.r of schedd elsewhere.example received from schedd on " + host_ +
        " is ignored."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int orders_before = count_of(record(), "code 125 ");
    // The arrangement runs when its row comes, since it routes reservations at once, and before
    // the capture, so that its own log lines are not counted.
    std::vector<Reservation*> sent = row.arrange();
    LogCapture log(D_RESERVATION | D_ALWAYS);
    SyncAnswer answer = sync(sent);
    ASSERT_TRUE(answer.answered);
    EXPECT_TRUE(answer.ended);
    const std::string text = joined_lines(log);
    EXPECT_EQ(log.count_containing("RES_SYNC: Received " + std::to_string(sent.size()) + " reservations from schedd on " +
                                   host_ + ", sent " + std::to_string(answer.ids.size()) + "."),
              1)
        << text;
    for (const std::string& r : row.sent_back) EXPECT_GE(answer.sent_back(r), 0) << r;
    for (const std::string& r : row.not_sent_back) EXPECT_LT(answer.sent_back(r), 0) << r;
    int removals = 0;
    for (Reservation* r : sent) {
      const std::string rid = r->reservation_id().chars();
      bool adopted = false, removed = false;
      for (const std::string& x : row.adopted) adopted = adopted || x == rid;
      for (const std::string& x : row.removed) removed = removed || x == rid;
      (void)removed;
      cmReservation* in_cm = known_as(rid);
      if (adopted) {
        EXPECT_NE(in_cm, nullptr) << rid;
      }
      bool existed = false;
      for (const std::string& x : row.kept) existed = existed || x == rid;
      // A reservation of this schedd that was neither known before nor adopted has been refused:
      // it must be unknown here, and one remove order is expected for it. The row of another
      // schedd's reservation expects none.
      if (!adopted && !existed && std::string(r->schedd_host().chars()) == host_) {
        EXPECT_EQ(in_cm, nullptr) << rid;
        ++removals;
      }
    }
    // The orders leave through a queue, so they are waited for. "At least" is enough, because the
    // refused ones are checked by id above.
    EXPECT_TRUE(eventually([&] { return count_of(record(), "code 125 ") >= orders_before + removals; }));
    for (const std::string& c : row.cancelled) {
      cmReservation* e = known_as(c);
      ASSERT_NE(e, nullptr);
      // A cancelled reservation is still found by its id, because the removal delay of 60 seconds
      // has not run out.
      EXPECT_EQ(e->state(), Reservation::CANCEL) << c;
    }
    for (const std::string& k : row.kept) {
      cmReservation* e = known_as(k);
      ASSERT_NE(e, nullptr);
      EXPECT_NE(e->state(), Reservation::CANCEL) << k;
    }
    for (const std::string& line : row.lines) EXPECT_EQ(log.count_containing(line), 1) << line << "\n" << text;
  }
}

// An adopted ACTIVE reservation with SHARED goes back with SHARED cleared and one more update;
// one naming a machine the central manager does not know lists the name once; an empty 132 gets
// the schedd's reservations; a stray element merges nothing; without a request nothing is taken.
TEST_F(ReservationSyncTest, AdoptionsAndTheEdgesOfTheExchange) {
  start_cluster(60);
  const std::string a = names_[0];
  // Begun a minute ago and running for an hour, it is adopted as ACTIVE, a state in which the
  // shared mode is not kept on receipt.
  Reservation* shared = held(31, -60, 3600, {a}, Reservation::ACTIVE, Reservation::MODE_SHARED);
  Reservation* unknown = held(32, 7200, 600, {"zz-nowhere", a});
  {
    LogCapture log(D_RESERVATION | D_ALWAYS);
    SyncAnswer answer = sync({shared, unknown});
    ASSERT_TRUE(answer.answered) << joined_lines(log);
    const int at = answer.sent_back(res_id(31));
    ASSERT_GE(at, 0) << joined_lines(log);
    EXPECT_EQ(answer.modes[at] & Reservation::MODE_SHARED, 0);
    // Taking the mode away is a change made here, so the schedd gets the reservation back with one
    // update more than it sent.
    EXPECT_EQ(answer.counts[at], shared->update_count() + 1);
    // The second reservation was adopted as it came, so there is nothing to tell the schedd about
    // it.
    EXPECT_LT(answer.sent_back(res_id(32)), 0);
  }
  cmReservation* adopted = known_as(res_id(32));
  ASSERT_NE(adopted, nullptr);
  int listed = 0;
  for (int i = 0; i < adopted->reserved_nodes().size(); ++i) {
    if (adopted->reserved_nodes()[i] == string("zz-nowhere")) ++listed;
  }
  EXPECT_EQ(listed, 1);
  // Two names as sent: the unknown machine stays in the list beside the known one and is not added
  // again when the machines are resolved.
  EXPECT_EQ(adopted->reserved_nodes().size(), 2);
  ASSERT_NE(known_as(res_id(31)), nullptr);

  {
    LogCapture log(D_RESERVATION | D_ALWAYS);
    // A schedd that sends nothing gets both adopted reservations back: missing from its list means
    // that the schedd has lost them, not that they are to be removed here.
    SyncAnswer answer = sync({});
    EXPECT_TRUE(answer.ended);
    EXPECT_GE(answer.sent_back(res_id(31)), 0);
    EXPECT_GE(answer.sent_back(res_id(32)), 0);
    EXPECT_EQ(log.count_containing("RES_SYNC: Received 0 reservations from schedd on " + host_ + ", sent 2."), 1)
        << joined_lines(log);
    EXPECT_EQ(log.count_containing("RES_SYNC: Updating Schedd on " + host_ + " with reservation " + res_id(32) +
                                   ", which was not received from schedd."),
              1);
  }
  {
    Reservation* first = held(33, 9000, 600, {a});
    Reservation* second = held(34, 12000, 600, {a});
    LogCapture log(D_RESERVATION | D_ALWAYS);
    // The stray element follows two good reservations. Neither is adopted and nothing is sent
    // back, so the list is read to its end before any of it is merged.
    SyncAnswer answer = sync({first, second}, true);
    EXPECT_TRUE(answer.ended == false && answer.ids.empty());
    EXPECT_EQ(log.count_containing("RES_SYNC: Received unexpected data type ("), 1) << joined_lines(log);
    EXPECT_EQ(log.count_containing("RES_SYNC: Error receiving reservations from schedd on " + host_ + "."), 1);
    EXPECT_EQ(known_as(res_id(33)), nullptr);
    EXPECT_EQ(known_as(res_id(34)), nullptr);
  }
  {
    Reservation* late = held(35, 15000, 600, {a});
    LogCapture log(D_ALWAYS);
    // The requests marked for the earlier exchanges have been used up, also by the one that
    // failed, so this unasked list finds none outstanding. It gets no answer at all, not even an
    // empty one.
    SyncAnswer answer = sync({late}, false, false);
    EXPECT_FALSE(answer.answered);
    EXPECT_EQ(log.count_containing("no request for its reservations is outstanding."), 1) << joined_lines(log);
    EXPECT_EQ(known_as(res_id(35)), nullptr);
  }
}
