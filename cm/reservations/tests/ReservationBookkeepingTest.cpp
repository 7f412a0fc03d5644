// Reservations on machines: the derived values, overlaps of periods and of steps, the ratings for
// a new reservation, the readiness for a reservation's use, the machine's reservation list and
// the step's bound reservation.
#include <climits>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "qm/DebugFlags.h"
#include "qm/ElementKinds.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// The fixture pins the clock and holds the reservations it makes. Virtual space 0 is set to kNow,
// so a step that is not running counts as starting at 1000 and ending at 1000 plus its limit; the
// numbers of the overlap tests are built on that. reservations_ keeps one reference per
// reservation until TearDown.
class ReservationTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The virtual space index and its time table are static and outlive a test, so the old index
    // is kept here for TearDown to put back.
    saved_space_ = ResourceAmountTime::currentVirtualSpace;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::systemTimeAtVirtualSpace[0] = kNow;
  }
  void TearDown() override {
    ResourceAmountTime::currentVirtualSpace = saved_space_;
    ResourceAmountTime::systemTimeAtVirtualSpace.clear();
    // Drops the reference taken in reservation(); the list is cleared right after, since its
    // pointers may no longer be good.
    for (cmReservation* r : reservations_) r->rel_ref(nullptr);
    reservations_.clear();
    MachineTest::TearDown();
  }

  // A reservation held by the test: it occupies [setup, start + duration).
  cmReservation* reservation(const char* id, int state, int setup, int start, int duration) {
    cmReservation* r = new cmReservation();
    // This reference is taken first, so that adding the reservation to a machine and removing it
    // again cannot bring the count to zero while the test still uses the pointer.
    r->get_ref(nullptr);
    r->set_reservation_id(string(id));
    r->setReservationStatus(state);
    r->setReservationStartTime(start);
    r->set_setup_time(setup);
    r->setReservationDuration(duration);
    reservations_.push_back(r);
    return r;
  }

  // A step of the machine with a wall-clock limit.
  cmStep* limited_step(int number, cmMachine* m, long long limit) {
    cmStep* step = step_on(number, {m});
    StepVars* vars = new StepVars();
    vars->wall_clock_limit.hard = limit;
    step->stepVars(vars);
    // Enters the step among the machine's own steps, where the machine's checks for running steps
    // look for it.
    m->machine_steppath.insert(step, step);
    return step;
  }

  static constexpr int kNow = 1000;
  std::vector<cmReservation*> reservations_;
  int saved_space_ = 0;
};

TEST_F(ReservationTest, DerivedValues) {
  struct Res {
    const char* id;
    int state, setup, start;
  };
  struct Case {
    const char* what;
    std::vector<Res> reservations;
    const char* active;
    int next_setup;
    const char* line;
  };
  // State 0 waits, states 2 and 3 count as active. The active reservation gives the name but not
  // the next setup time: in the third row the answer is 5000 from w and not 400 from a. Without a
  // waiting reservation the time is INT_MAX.
  const Case cases[] = {
      {"none", {}, "", INT_MAX,
       "RES: cmMachine::resetReservationValues: machine m: _active_reservation=, "
       "_next_reservation_setup_begin_time=INT_MAX"},
      {"one waiting", {{"w", 0, 5000, 5100}}, "", 5000, "reservation w is not active on machine m"},
      {"active then waiting", {{"a", 2, 400, 500}, {"w", 0, 5000, 5100}}, "a", 5000,
       "reservation w is the second reservation on machine m"},
      {"active alone", {{"a", 3, 400, 500}}, "a", INT_MAX, "Only 1 reservation is found on machine m"},
  };
  for (const Case& c : cases) {
    // The rows need a machine without the reservations of the row before: with w still listed,
    // "active alone" would report 5000 instead of INT_MAX.
    cmMachine* m = machine("m");
    LogCapture log(D_RESERVATION);
    for (const Res& r : c.reservations) m->addReservation(reservation(r.id, r.state, r.setup, r.start, 600));
    m->resetReservationValues();
    EXPECT_STREQ(m->_active_reservation.chars(), c.active) << c.what;
    EXPECT_EQ(m->_next_reservation_setup_begin_time, c.next_setup) << c.what;
    EXPECT_GE(log.count_containing(c.line), 1) << c.what << ": " << c.line;
  }
}

TEST_F(ReservationTest, AddingTwiceKeepsOneEntry) {
  cmMachine* m = machine("twice");
  cmReservation* r = reservation("r1", 0, 5000, 5100, 60);
  LogCapture log(D_RESERVATION | D_QUEUE);
  m->addReservation(r);
  // The second add must be refused, because a double entry would survive one removal and leave the
  // machine reserved.
  m->addReservation(r);
  EXPECT_EQ(m->reservation_path.count(), 1);
  EXPECT_EQ(log.count_containing("RES: cmMachine::addReservation: reservation r1 has been enqueued to reservation_path "
                                 "of machine twice(OK)."),
            1);
  EXPECT_EQ(log.count_containing("RES: ATTENTION: cmMachine::addReservation: reservation r1 was already enqueued to "
                                 "reservation_path of machine twice(FAILED)."),
            1);
  m->addReservation(nullptr);
  EXPECT_EQ(log.count_containing("RES: cmMachine::addReservation: machine twice: cm_res==NULL"), 1);

  m->removeReservation(r);
  m->removeReservation(r);
  EXPECT_EQ(m->reservation_path.count(), 0);
  EXPECT_EQ(log.count_containing("reservation r1 has been dequeued from reservation_path of machine twice(OK)."), 1);
  EXPECT_EQ(log.count_containing("RES: ATTENTION: cmMachine::removeReservation: reservation r1 is not enqueued"), 1);
}

TEST_F(ReservationTest, PeriodOverlaps) {
  cmMachine* m = machine("period");
  cmReservation* r = reservation("r", 0, 2000, 2100, 100);  // [2000, 2200)
  m->addReservation(r);
  struct Case {
    int start, end;
    cmReservation* skip;
    bool overlaps;
  };
  // Touching at 2000 or at 2200 is no overlap, while one shared second is: 1900-2001 shares 2000
  // with the setup and 2199-2300 shares the last second. The last row covers the whole reservation
  // and still finds nothing, because r is named as the one to skip.
  const Case cases[] = {
      {1900, 2000, nullptr, false},  // ends at the setup begin
      {2200, 2300, nullptr, false},  // starts at the end
      {1900, 2001, nullptr, true},   {2199, 2300, nullptr, true},
      {1900, 2300, r, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m->overlapWithReservation(c.start, c.end, c.skip) != nullptr, c.overlaps) << c.start << "-" << c.end;
  }
}

TEST_F(ReservationTest, StepOverlaps) {
  cmMachine* m = machine("steps");
  cmReservation* r = reservation("r", 0, 1050, 1100, 100);
  // The setup begin lies 3647 seconds below INT_MAX (2147483647), so an end held at the largest
  // int still reaches it.
  cmReservation* far = reservation("far", 0, 2147480000, 2147480100, 10);
  m->addReservation(r);
  // Worked from kNow: 1000 + 100 = 1100 passes the setup begin 1050, 1000 + 10 = 1010 does not,
  // and 1010 with 60 extra seconds is 1070 and does again.
  EXPECT_EQ(m->overlapWithReservation(limited_step(1, m, 100), 0), 1) << "runs into the setup";
  EXPECT_EQ(m->overlapWithReservation(limited_step(2, m, 10), 0), 0) << "ends before it";
  EXPECT_EQ(m->overlapWithReservation(limited_step(3, m, 10), 60), 1) << "the extra time reaches it";

  cmStep* running = limited_step(4, m, 100);
  running->state = Step::RUNNING;
  // An end of 1040 stays clear of the setup at 1050. Had the limit been counted from now instead,
  // the end would be 1100 and the step would overlap.
  running->expected_end_time = 1040;
  EXPECT_EQ(m->overlapWithReservation(running, 0), 0) << "a running step ends when expected";

  // The step's own reservation is passed over.
  string own_id("r");
  // The step names its reservation by id alone, so r has to be on the global path for the id to
  // lead to it.
  central->global_reservation_path.enqueue(r, &own_id);
  cmStep* bound = limited_step(5, m, 100);
  bound->reservation_id = own_id;
  EXPECT_EQ(m->overlapWithReservation(bound, 0), 0);
  central->global_reservation_path.dequeue(&own_id);

  // A shared active reservation lets the step run.
  r->setReservationStatus(Reservation::ACTIVE_SHARED);
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  cmStep* sharing = limited_step(6, m, 100);
  EXPECT_EQ(m->overlapWithReservation(sharing, 0), 0);
  EXPECT_EQ(log.count_containing(std::string("Step ") + sharing->id().chars() + " overlaps with reservation r, but the "
                                 "reservation is SHARED."),
            1);

  // An end past the int range (formed in 64 bits) is the largest time, which meets a reservation
  // far in the future; a sum in int would overflow (which the sanitizer stops).
  m->removeReservation(r);
  m->addReservation(far);
  // 1000 + (INT_MAX - 500) passes INT_MAX by 500. In the next line the extra time does it: 1000 +
  // 10 + (INT_MAX - 20) passes it by 990. The last step ends at 1010 and shows that far is not met
  // by a plain short step.
  EXPECT_EQ(m->overlapWithReservation(limited_step(7, m, INT_MAX - 500), 0), 1);
  EXPECT_EQ(m->overlapWithReservation(limited_step(8, m, 10), INT_MAX - 20), 1);
  EXPECT_EQ(m->overlapWithReservation(limited_step(9, m, 10), 0), 0);
}

TEST_F(ReservationTest, Ratings) {
  ASSERT_TRUE(install("RESERVATION_PRIORITY = HIGH\n", "[machine ok]\nreservation_permitted = true\n"));
  struct Case {
    const char* what;
    bool permitted;
    bool other_reservation;
    int step_end;
    bool step_preemptable;
    RESPrio asked;
    RESPrio expected;
  };
  // The period asked for is 1500 to 1600. The other reservation occupies 1400 to 2500 and overlaps
  // it; a step ending at 2000 runs into it and one ending at 1200 is over before it. Asking as
  // administrator gets past a running step that is preemptable, but not past a fixed one.
  const Case cases[] = {
      {"not permitted", false, false, 0, false, RES_FREE, RES_NOT_PERMITTED},
      {"overlaps a reservation", true, true, 0, false, RES_FREE, RES_OVERLAPS_RESERVATION},
      {"overlaps a running step", true, false, 2000, false, RES_FREE, RES_OVERLAPS_RUNNING_STEPS},
      {"free", true, false, 1200, false, RES_FREE, RES_FREE},
      {"administrator over preemptable steps", true, false, 2000, true, RES_ADMIN_ONLY, RES_ADMIN_ONLY},
      {"administrator over a fixed step", true, false, 2000, false, RES_ADMIN_ONLY, RES_OVERLAPS_RUNNING_STEPS},
  };
  int number = 1;
  for (const Case& c : cases) {
    cmMachine* m = machine(c.permitted ? "ok" : "closed");
    if (c.other_reservation) m->addReservation(reservation("other", 0, 1400, 1500, 1000));
    // A step_end of 0 stands for a row without a running step.
    if (c.step_end != 0) {
      cmStep* step = limited_step(number++, m, 100);
      step->expected_end_time = c.step_end;
      step->preemptable = c.step_preemptable;
    }
    EXPECT_EQ(m->availableForReservation(1500, 1600, nullptr, c.asked), c.expected) << c.what;
    EXPECT_EQ(m->RESprio, c.expected) << c.what;
  }
}

TEST_F(ReservationTest, MachineAlreadyInTheReservation) {
  ASSERT_TRUE(install("", "[machine ok]\nreservation_permitted = true\n"));
  cmMachine* m = machine("ok");
  cmReservation* existing = reservation("mine", 0, 1400, 1500, 100);
  // The bitmap holds the reserved machines by index. The bit is set by hand, so the check finds
  // this machine among those of the reservation it is asked for and sets already_reserved.
  existing->reservation_bitmap += m->index;
  m->addReservation(existing);
  LogCapture log(D_RESERVATION);
  EXPECT_EQ(m->availableForReservation(1450, 1550, existing, RES_FREE), RES_FREE) << "its own period is passed over";
  EXPECT_EQ(m->already_reserved, 1);
  EXPECT_EQ(log.count_containing("machine ok is already reserved by reservation mine."), 1);
}

TEST_F(ReservationTest, ReadinessForUse) {
  ASSERT_TRUE(install("", "[machine nostartd]\nSTARTD_RUNS_HERE = false\n"));
  struct Case {
    const char* machine;
    const char* state;
    int unbound_fixed_steps;
    RESAvailability expected;
    const char* line;
  };
  // The first machine is Idle and still counts as down, so the configuration is judged before the
  // reported state. The last row carries the preemptable and the bound step added below and is
  // available all the same.
  const Case cases[] = {
      {"nostartd", "Idle", 0, RES_STARTD_DOWN, "Startd is not configured to run on machine nostartd."},
      {"r", "Down", 0, RES_STARTD_DOWN, "Startd is down on machine r."},
      {"r", "Suspend", 0, RES_SUSPENDED, "Startd is in suspend state on machine r."},
      {"r", "Flush", 0, RES_FLUSHED, "Startd is flushed on machine r."},
      {"r", "Drain", 0, RES_DRAINED, "Startd is draining or drained on machine r."},
      {"r", "Busy", 2, RES_NONPREEMPTABLE_STEP, "is running nonpreemptable step"},
      {"r", "Idle", 0, RES_AVAILABLE, "Machine r is available for use by a reservation."},
  };
  int number = 1;
  for (const Case& c : cases) {
    cmMachine* m = machine(c.machine);
    m->set_startd_state(string(c.state));
    for (int i = 0; i < c.unbound_fixed_steps; ++i) limited_step(number++, m, 100)->preemptable = 0;
    // Steps bound to a reservation, or preemptable, do not count.
    limited_step(number++, m, 100)->preemptable = 1;
    cmStep* bound = limited_step(number++, m, 100);
    bound->preemptable = 0;
    bound->reservation_id = string("x");
    LogCapture log(D_RESERVATION);
    EXPECT_EQ(m->prepareForReservationUse(), c.expected) << c.state;
    // One line is logged per blocking step, so the Busy row with its two steps expects two lines
    // and the other rows one.
    EXPECT_EQ(log.count_containing(c.line), c.unbound_fixed_steps > 0 ? c.unbound_fixed_steps : 1) << c.line;
  }
}

TEST_F(ReservationTest, RunningStepsAndBoundSteps) {
  cmMachine* m = machine("busy");
  EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, nullptr), 0);
  EXPECT_EQ(m->runningBoundSteps(string("r")), 0);
  cmReservation* r = reservation("r", 2, 900, 1000, 100);
  cmStep* bound = limited_step(1, m, 100);
  bound->reservation_id = string("r");
  bound->expected_end_time = 5000;
  // This step keeps the preemptable value it was made with. The answer 2000 for
  // NONPREEMPTABLE_STEPS relies on that value counting as preemptable; otherwise it would be 3000.
  cmStep* preemptable = limited_step(2, m, 100);
  preemptable->expected_end_time = 3000;
  cmStep* fixed = limited_step(3, m, 100);
  fixed->preemptable = 0;
  fixed->expected_end_time = 2000;
  EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, nullptr), 5000);
  // Passing r leaves out the step bound to r, so the latest end falls from 5000 to 3000; leaving
  // out the preemptable step too gives 2000. latest_end_time keeps the result of the last call.
  EXPECT_EQ(m->runningStepsEndtime(ALL_STEPS, r), 3000);
  EXPECT_EQ(m->runningStepsEndtime(NONPREEMPTABLE_STEPS, r), 2000);
  EXPECT_EQ(m->latest_end_time, 2000);
  EXPECT_EQ(m->runningBoundSteps(string("r")), 1);
  EXPECT_EQ(m->runningBoundSteps(string("other")), 0);
}

TEST_F(ReservationTest, ReservationListInStartOrder) {
  cmMachine* m = machine("listed");
  // The later reservation is added first, so the order of the answer cannot come from the order of
  // adding.
  m->addReservation(reservation("late", 0, 9000, 9100, 10));
  m->addReservation(reservation("early", 0, 3000, 3100, 10));
  Element* answer = m->fetch(static_cast<QM_Specification>(cmMachine::kReservationListSpec));
  ASSERT_NE(answer, nullptr);
  // The casts below check nothing at run time; these assertions stop the test before an element of
  // another kind is read as an array of strings.
  ASSERT_EQ(answer->type(), 13);
  ElementArray* array = static_cast<ElementArray*>(answer);
  ASSERT_EQ(array->element_type(), 55);
  SimpleVector<string>& names = static_cast<SimpleVector<string>&>(array->values());
  ASSERT_EQ(names.size(), 2);
  EXPECT_STREQ(names[0].chars(), "early");
  EXPECT_STREQ(names[1].chars(), "late");
  answer->deallocate();
}

TEST_F(ReservationTest, StepReservation) {
  cmStep* unbound = step_on(1, {});
  {
    LogCapture log(D_LOCKING);
    EXPECT_EQ(unbound->getReservation(), nullptr);
    EXPECT_EQ(log.count_containing("global_reservation_path.lock"), 0) << "no lock without a reservation id";
  }
  cmReservation* r = reservation("res.7", 0, 5000, 5100, 10);
  string id("res.7");
  central->global_reservation_path.enqueue(r, &id);
  cmStep* bound = step_on(2, {});
  bound->reservation_id = string("res.7");
  LogCapture log(D_LOCKING);
  cmReservation* found = bound->getReservation();
  EXPECT_EQ(found, r);
  EXPECT_GE(log.count_containing("global_reservation_path.lock"), 1);
  // getReservation hands out a reference of its own, which the caller has to drop; the fixture's
  // reference stays.
  if (found != nullptr) found->rel_ref(nullptr);
  bound->reservation_id = string("res.none");
  EXPECT_EQ(bound->getReservation(), nullptr);
}

}  // namespace
