// Making reservations in-process: the reservation's machines and counts, the checks of the make
// command (request, limits) and the machine selection by count, host list and step, with the
// change order that reaches the schedd.
#include <time.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "CmFixture.h"
#include "LogCapture.h"
#include "GroupRec.h"
#include "ReservationSelection.h"
#include "UserCmd.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "cmReservation.h"
#include "qm/DebugFlags.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// Reservations made by a test: their machines are detached and their references given back when
// it ends, and the cluster count starts from 0.
class ReservationHolder {
 public:
  ReservationHolder() { cmReservation::cur_total_reservations = 0; }
  ~ReservationHolder() {
    // The machines are detached while the holder's reference still keeps the reservation alive.
    // Giving the reference back comes last, because nothing here may touch r after it.
    for (cmReservation* r : held_) {
      r->removeAllMachines();
      r->rel_ref(nullptr);
    }
    cmReservation::cur_total_reservations = 0;
  }
  // Returns a borrowed pointer: the reference taken here belongs to the holder and is given back
  // in its destructor, so a test must not release it. Only the id is set; tests that need owner,
  // times or mode call setReservationAttributes afterwards.
  cmReservation* make(const std::string& id) {
    cmReservation* r = new cmReservation();
    r->get_ref(nullptr);
    r->set_reservation_id(string(id.c_str()));
    held_.push_back(r);
    return r;
  }

 private:
  std::vector<cmReservation*> held_;
};

// Copies into standard strings so that a whole list, including its order and any duplicates, can
// be compared in one expectation.
std::vector<std::string> names_of(Vector<string>& names) {
  std::vector<std::string> out;
  for (int i = 0; i < names.size(); ++i) out.push_back(names[i].chars());
  return out;
}

// A null vector gives an empty list, so a refused selection and an empty one look the same here.
// Tests that care about the difference check the pointer as well.
std::vector<std::string> names_of(SimpleVector<cmMachine*>* machines) {
  std::vector<std::string> out;
  if (machines == nullptr) return out;
  for (int i = 0; i < machines->size(); ++i) out.push_back((*machines)[i]->name().chars());
  return out;
}

// --- The reservation's machines -----------------------------------------------------------------

class ReservationMachinesTest : public CmTest {
 protected:
  // A machine of the machine table under a name of this test.
  cmMachine* table_machine(const std::string& name) {
    // The reference that get_machine hands out is given back at once, and the tests go on using
    // the plain pointer, relying on the machine table to keep the machine. The cast yields nullptr
    // when the entry is not a cmMachine.
    Machine* m = Machine::get_machine(name.c_str());
    if (m != nullptr) m->rel_ref(nullptr);
    return dynamic_cast<cmMachine*>(m);
  }
  static bool on_path(cmReservation* r, cmMachine* m) {
    // A successful find hands out a reference that has to be given back. After that only the
    // pointer's value is compared; it is not followed.
    cmMachine* found = r->resnodespath.find(m);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
  // The link seen from the machine's side. A reservation and its machine each list the other, and
  // the tests use this with on_path to see that both ends are set or cleared.
  static bool on_machine(cmMachine* m, cmReservation* r) {
    cmReservation* found = m->reservation_path.find(r);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
};

TEST_F(ReservationMachinesTest, AttachingTwiceKeepsOneNameOneEntryAndOneBit) {
  ReservationHolder holder;
  cmReservation* r = holder.make("rm1.1.r");
  cmMachine* m = table_machine("rm-twice");
  ASSERT_NE(m, nullptr);
  r->addMachine(m);
  // The second call must change nothing: the name list, the path and the bitmap are separate
  // records of the same machine, and each is checked for a repeated entry.
  r->addMachine(m);
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-twice"}));
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_TRUE(r->reservation_bitmap.test(m->index));
  EXPECT_TRUE(on_machine(m, r));
  r->addMachine(nullptr);  // logged and ignored
  EXPECT_EQ(r->resnodespath.count(), 1);
}

TEST_F(ReservationMachinesTest, NamesWithoutMachinesWaitForTheMachine) {
  ReservationHolder holder;
  cmReservation* r = holder.make("rm2.1.r");
  cmMachine* known = table_machine("rm-known");
  Vector<string> names(0, 5);
  names.insert(string("rm-known"));
  names.insert(string("rm-later"));
  // Both names are recorded, but only rm-known has a machine to attach, so the list holds two
  // names while the path holds one entry.
  r->addMachines(names);
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-known", "rm-later"}));
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_TRUE(on_path(r, known));
  // The machine reports for the first time.
  cmMachine* later = table_machine("rm-later");
  // The name is already listed, so attaching the machine adds the path entry, the bit and the link
  // back, but no third name.
  r->addMachine(later);
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-known", "rm-later"}));
  EXPECT_EQ(r->resnodespath.count(), 2);
  EXPECT_TRUE(r->reservation_bitmap.test(later->index));
  EXPECT_TRUE(on_machine(later, r));
}

TEST_F(ReservationMachinesTest, RemovingAllKeepsTheNamesAndReplacingSetsExactlyTheNewOnes) {
  ReservationHolder holder;
  cmReservation* r = holder.make("rm3.1.r");
  cmMachine* a = table_machine("rm-a");
  cmMachine* b = table_machine("rm-b");
  cmMachine* c = table_machine("rm-c");
  SimpleVector<cmMachine*> first(0, 5);
  first.insert(a);
  first.insert(b);
  r->addMachines(first);
  // This drops the path entries, the bits and the links back from the machines. The names stay, so
  // here the name list and the path deliberately disagree: two names, no entries.
  r->removeAllMachines();
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-a", "rm-b"}));
  EXPECT_EQ(r->resnodespath.count(), 0);
  EXPECT_FALSE(r->reservation_bitmap.test(a->index));
  EXPECT_FALSE(on_machine(a, r));
  SimpleVector<cmMachine*> second(0, 5);
  second.insert(c);
  second.insert(a);
  // The new names appear in the order of the given vector, rm-c before rm-a, and rm-b is gone from
  // the list although removeAllMachines had left it there.
  r->replaceMachines(second);
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-c", "rm-a"}));
  EXPECT_EQ(r->resnodespath.count(), 2);
  EXPECT_FALSE(r->reservation_bitmap.test(b->index));
  // From the highest machine index to the lowest.
  cmMachine* front = static_cast<cmMachine*>(r->resnodespath.tree_path.locate_first(r->resnodespath.member_path));
  // The expected front is worked out from the two indexes, so the test does not depend on which
  // machine entered the table first.
  EXPECT_EQ(front, c->index > a->index ? c : a);
  SimpleVector<cmMachine*> gone(0, 5);
  gone.insert(c);
  // Unlike removeAllMachines, removing named machines takes their names off the list too.
  r->removeMachines(gone);
  EXPECT_EQ(names_of(r->reserved_nodes()), std::vector<std::string>({"rm-a"}));
  EXPECT_FALSE(on_machine(c, r));
}

TEST_F(ReservationMachinesTest, AMachineWhoseNameIsNotListedStaysAttached) {
  ReservationHolder holder;
  cmReservation* r = holder.make("rm4.1.r");
  cmMachine* m = table_machine("rm-unlisted");
  r->addMachine(m);
  // Clearing the list by hand sets up a mismatch: the machine is attached but its name is missing.
  r->reserved_nodes().clear();
  LogCapture log(D_RESERVATION);
  // The missing name makes the removal log a line and leave early, with the path entry and the bit
  // untouched.
  r->removeMachine(m, 0);
  EXPECT_EQ(log.count_containing("rm-unlisted is not found in reserved_nodes of reservation rm4.1.r"), 1);
  EXPECT_EQ(r->resnodespath.count(), 1);
  EXPECT_TRUE(r->reservation_bitmap.test(m->index));
  // Puts the name back so that the list and the path agree again before the holder detaches the
  // machine.
  r->reserved_nodes().insert(string("rm-unlisted"));
}

TEST_F(ReservationMachinesTest, InitializeCountsTheReservationInAndTheTextShowsThePaths) {
  ReservationHolder holder;
  cmReservation* r = holder.make("rm5.1.r");
  Vector<string> none(0, 5);
  r->setReservationAttributes(string("rm-schedd"), 1, string("rm-schedd"), string("alice"), string("staff"),
                              2000000000, 3600, 1, none, none, Reservation::WAITING);
  // The id is rebuilt from the schedd name and the number: rm-schedd and 1 give rm-schedd.1.r,
  // which replaces the rm5.1.r given by make.
  EXPECT_EQ(std::string(r->reservation_id().chars()), "rm-schedd.1.r");
  r->addMachine(table_machine("rm-text"));
  LogCapture log(D_RESERVATION);
  // Initializing finds the user, group and schedd records by the names set above and raises the
  // three counts. The holder started the cluster count at 0, so each of them is 1 afterwards.
  r->initializeCM(nullptr, nullptr);
  EXPECT_EQ(cmReservation::cur_total_reservations, 1);
  ASSERT_NE(r->user_rec, nullptr);
  ASSERT_NE(r->group_rec, nullptr);
  EXPECT_EQ(r->user_rec->cur_total_reservations, 1);
  EXPECT_EQ(r->group_rec->cur_total_reservations, 1);
  ASSERT_NE(r->schedd_machine, nullptr);
  EXPECT_EQ(log.count_containing("RES: Adding reservation rm-schedd.1.r: schedd=rm-schedd; cur_total_reservations = 1 "
                                 "for cluster, 1 for User alice, 1 for Group staff"),
            1);
  string text;
  r->to_string(text);
  const std::string shown = text.chars();
  // The mode passed as 1 above is shown as SHARED.
  EXPECT_NE(shown.find("\t mode = SHARED\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\t reserved_nodes = rm-text\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\t RES: resnodespath.count() = 1\n\t RES: reswaitpath.count() = 0\n"
                       "\t RES: resrunningstepspath.count() = 0\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\t RES: reservation_bitmap = "), std::string::npos) << shown;
}

// --- The checks of the make command -------------------------------------------------------------

class MakeCheckTest : public CmTest {
 protected:
  // Deliberately does nothing: each test installs its own configuration through start().
  void SetUp() override {}
  // Can be called several times within a test, as LimitsTable does for each row. The sending
  // machine is looked up again after every install, so peer_ belongs to the configuration now in
  // force.
  void start(const std::string& keywords) {
    ASSERT_TRUE(install("SCHEDULER_TYPE = BACKFILL\n" + keywords, ""));
    Machine* peer = Machine::get_machine("mk-schedd");
    ASSERT_NE(peer, nullptr);
    peer->rel_ref(nullptr);
    peer_ = peer;
  }
  // A request of nobody in group staff from the schedd mk-schedd for 2 nodes, starting at start.
  void fill(MakeReservationInboundTransaction& t, long long start) {
    // These values form a request that passes checkRequest when start is far enough ahead. Rows
    // change one thing at a time, so a refusal can be traced to that change.
    t.start_time = static_cast<int>(start);
    t.duration = 3600;
    t.reserve_by = RESERVATION_BY_NODE;
    t.number_of_nodes = 2;
    t.mode = 0;
    t.owner = "nobody";
    t.qm_group = "staff";
    t.schedd_host = "mk-schedd";
    t.submit_host = "mk-schedd";
    t.reservation_number = 7;
    t.reservation_id = "mk-schedd.7.r";
  }

  // The stream is built on the address of this buffer, which therefore has to live as long as the
  // stream does. Members are constructed in the order they are declared.
  datum buffer_{nullptr, 0};
  QmStream stream_{&buffer_, NetStream::ENCODE};
  Machine* peer_ = nullptr;
};

// A row changes the request made for start = now + offset; the check runs again when the clock
// moved meanwhile.
struct RequestRow {
  const char* what;
  long long offset;
  // Runs after fill, so it can override any field, including the start time computed from offset.
  void (*change)(MakeReservationInboundTransaction&);
  int expected;
};

// Lets rows that vary only the offset share the loop, which calls change without testing it for
// null.
void no_change(MakeReservationInboundTransaction&) {}

TEST_F(MakeCheckTest, RequestTable) {
  start("RESERVATION_MIN_ADVANCE_TIME = 10\nRESERVATION_SETUP_TIME = 60\n");
  // The advance time counts in minutes: 10 gives a border of 600 seconds, so an offset of 600
  // passes and 599 is refused with -2. The setup time of 60 is below that border and has no
  // effect. Modes 0 to 3 are accepted. A reserve_by that matches no known method is let through,
  // while the known ones need their host list, node count or job step.
  const RequestRow rows[] = {
      {"exactly now + advance", 600, no_change, 0},
      {"one second less", 599, no_change, -2},
      {"start 0", 600, [](MakeReservationInboundTransaction& t) { t.start_time = 0; }, -18},
      {"duration 0", 600, [](MakeReservationInboundTransaction& t) { t.duration = 0; }, -18},
      {"mode 3", 600, [](MakeReservationInboundTransaction& t) { t.mode = 3; }, 0},
      {"mode 4", 600, [](MakeReservationInboundTransaction& t) { t.mode = 4; }, -18},
      {"mode -1", 600, [](MakeReservationInboundTransaction& t) { t.mode = -1; }, -18},
      {"no owner", 600, [](MakeReservationInboundTransaction& t) { t.owner = ""; }, -18},
      {"no submit host", 600, [](MakeReservationInboundTransaction& t) { t.submit_host = ""; }, -18},
      {"host list empty", 600, [](MakeReservationInboundTransaction& t) { t.reserve_by = 6; }, -18},
      {"no nodes", 600, [](MakeReservationInboundTransaction& t) { t.number_of_nodes = 0; }, -18},
      {"no job step", 600, [](MakeReservationInboundTransaction& t) { t.reserve_by = 9; }, -18},
      {"unknown method passes", 600, [](MakeReservationInboundTransaction& t) { t.reserve_by = 7; }, 0},
      {"end past 2147483647", 600,
       [](MakeReservationInboundTransaction& t) {
         // The start still fits an int, but start plus duration is 2147483547 + 3600 = 2147487147,
         // beyond INT_MAX. It is the end time that gets the request refused.
         t.start_time = INT_MAX - 100;
         t.duration = 3600;
       },
       -18},
      {"another schedd named", 600, [](MakeReservationInboundTransaction& t) { t.schedd_host = "mk-other"; }, -18},
  };
  for (const RequestRow& row : rows) {
    SCOPED_TRACE(row.what);
    int result = 0;
    long long before = 0;
    // checkRequest reads the clock itself. If a second passes between filling and checking, a
    // start at now + 600 is only 599 seconds away and gives -2 instead of 0, so such a pass is
    // thrown away. Each pass uses a new transaction, since the previous one carries its result and
    // changes.
    do {
      MakeReservationInboundTransaction t(stream_, peer_);
      before = time(nullptr);
      fill(t, before + row.offset);
      row.change(t);
      result = t.checkRequest();
      // The return value and the stored code must agree whatever the clock did, so this is checked
      // on every pass, including those that are repeated.
      EXPECT_EQ(result, t.result_code);
    } while (time(nullptr) != before);
    EXPECT_EQ(result, row.expected);
  }
}

TEST_F(MakeCheckTest, SetupLongerThanAdvanceAndTheirLines) {
  start("RESERVATION_MIN_ADVANCE_TIME = 0\nRESERVATION_SETUP_TIME = 120\n");
  // With no advance time the longer setup time sets the border: 120 seconds ahead is accepted, 119
  // is too close.
  for (long long offset : {120LL, 119LL}) {
    int result = 0;
    long long before = 0;
    LogCapture log(D_ALWAYS);
    do {
      MakeReservationInboundTransaction t(stream_, peer_);
      before = time(nullptr);
      fill(t, before + offset);
      result = t.checkRequest();
    } while (time(nullptr) != before);
    EXPECT_EQ(result, offset == 120 ? 0 : -2) << offset;
    if (offset == 119) {
      // At least one line rather than exactly one, because the capture spans the whole loop and a
      // repeated pass logs the line again.
      EXPECT_GE(log.count_containing("RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_TOO_CLOSE: "
                                     "RESERVATION_MIN_ADVANCE_TIME = 0, RESERVATION_SETUP_TIME = 120,"),
                1);
    }
  }
  MakeReservationInboundTransaction t(stream_, peer_);
  // An hour ahead is well past the 120 seconds needed, so the refusal below comes from the schedd
  // host and not from the start time.
  fill(t, time(nullptr) + 3600);
  t.schedd_host = "mk-other";
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(t.checkRequest(), -18);
  EXPECT_EQ(log.count_containing("schedd_host mk-other is not the sending machine mk-schedd"), 1);
}

TEST_F(MakeCheckTest, ADuplicateIsAlreadyMadeOnlyWhenItIsTheSameRequest) {
  start("");
  ReservationHolder holder;
  const long long start_at = time(nullptr) + 7200;
  // The id is the one fill puts into every request, so each row collides with this reservation.
  cmReservation* existing = holder.make("mk-schedd.7.r");
  Vector<string> none(0, 5);
  existing->setReservationAttributes(string("mk-schedd"), 7, string("mk-schedd"), string("nobody"), string("staff"),
                                     static_cast<int>(start_at), 3600, 0, none, none, Reservation::WAITING);
  string id("mk-schedd.7.r");
  // The path is keyed by id, and checkRequest finds the existing reservation there. Without this
  // entry no row would be a duplicate.
  ASSERT_EQ(central->global_reservation_path.enqueue(existing, &id), 1);
  struct Row {
    const char* what;
    void (*change)(MakeReservationInboundTransaction&, cmReservation&);
    bool duplicate;
  } rows[] = {
      {"the same request", [](MakeReservationInboundTransaction&, cmReservation&) {}, true},
      {"another owner", [](MakeReservationInboundTransaction& t, cmReservation&) { t.owner = "daemon"; }, false},
      {"another duration", [](MakeReservationInboundTransaction& t, cmReservation&) { t.duration = 60; }, false},
      {"the existing one cancelled",
       [](MakeReservationInboundTransaction&, cmReservation& r) { r.setReservationStatus(Reservation::CANCEL); }, false},
  };
  // All rows work on the same existing reservation. The row that cancels it has to stay last,
  // since the cancelled state would carry over into the rows after it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MakeReservationInboundTransaction t(stream_, peer_);
    fill(t, start_at);
    row.change(t, *existing);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.checkRequest(), -18);
    // Every row is refused with -18 and logs the same line. Only this flag tells a repeat of a
    // request already carried out from a different request that uses the same id.
    EXPECT_EQ(t.duplicate, row.duplicate);
    EXPECT_EQ(log.count_containing("The requested reservation ID is duplicate of existing reservation mk-schedd.7.r: "
                                   "owner=nobody, start_time="),
              1);
  }
  // The path is emptied before the holder goes out of scope, so it does not go on listing a
  // reservation whose reference has been given back.
  central->global_reservation_path.do_clear();
}

TEST_F(MakeCheckTest, LimitsTable) {
  // A maximum of -1 sets no limit. For the number of reservations, a negative maximum on the
  // user's or group's side leaves the decision to the other side, and only when both are negative
  // is permission refused with -19. A count equal to its maximum is already full, whereas a
  // duration equal to its maximum is still accepted. When user and group both forbid the duration,
  // the user is the one reported.
  struct Row {
    const char* what;
    const char* keywords;
    int cluster_count;
    int user_max, user_count, user_duration;
    int group_max, group_count, group_duration;
    int duration;
    int expected;
    // Null where the row checks only the result code and not the log.
    const char* line;
  } rows[] = {
      {"MAX_RESERVATIONS 0", "MAX_RESERVATIONS = 0\n", 0, 10, 0, -1, -1, 0, -1, 3600, -1,
       "RESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = 0, cur_total_reservations = 0"},
      {"no cluster limit", "MAX_RESERVATIONS = -1\n", 500, 10, 0, -1, -1, 0, -1, 3600, 0, nullptr},
      {"cluster full", "MAX_RESERVATIONS = 2\n", 2, 10, 0, -1, -1, 0, -1, 3600, -1, nullptr},
      {"user full", "", 0, 1, 1, -1, -1, 0, -1, 3600, -7,
       "RESERVATION_USER_LIMIT_EXCEEDED: UserRec nobody, max_reservations = 1, cur_total_reservations = 1"},
      {"group full", "", 0, 10, 0, -1, 2, 2, -1, 3600, -6,
       "RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec staff, max_reservations = 2, cur_total_reservations = 2"},
      {"both maxima negative", "", 0, -1, 0, -1, -1, 0, -1, 3600, -19,
       "RESERVATION_NO_PERMISSION: UserRec nobody, max_reservations = -1; GroupRec staff, max_reservations = -1"},
      {"the group's maximum decides", "", 0, -1, 0, -1, 3, 0, -1, 3600, 0, nullptr},
      {"duration at the maximum", "", 0, 10, 0, 3600, -1, 0, -1, 3600, 0, nullptr},
      {"one second more, user first", "", 0, 10, 0, 3600, -1, 0, 3600, 3601, -20,
       "RESERVATION_TOO_LONG: The requested duration (3601 seconds) exceeds the max_reservation_duration (3600 "
       "seconds) allowed for user nobody"},
      {"one second more for the group", "", 0, 10, 0, -1, -1, 0, 3600, 3601, -20,
       "RESERVATION_TOO_LONG: The requested duration (3601 seconds) exceeds the max_reservation_duration (3600 "
       "seconds) allowed for group staff"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start(row.keywords);
    // The records are fetched after the configuration has been installed and then overwritten, so
    // the row's numbers apply. The two names must be the owner and group that fill sets, or
    // checkLimits would look at other records.
    UserRec* user = central->do_get_user(const_cast<char*>("nobody"));
    GroupRec* group = central->do_get_group(const_cast<char*>("staff"));
    user->max_reservations = row.user_max;
    user->cur_total_reservations = row.user_count;
    user->max_reservation_duration = row.user_duration;
    group->max_reservations = row.group_max;
    group->cur_total_reservations = row.group_count;
    group->max_reservation_duration = row.group_duration;
    cmReservation::cur_total_reservations = row.cluster_count;
    MakeReservationInboundTransaction t(stream_, peer_);
    fill(t, time(nullptr) + 7200);
    t.duration = row.duration;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.checkLimits(), row.expected);
    if (row.line != nullptr) {
      EXPECT_EQ(log.count_containing(std::string("RES: MakeReservationInboundTransaction::checkLimits: ") + row.line),
                1);
    }
    // With -1 the cluster limit has refused the request, and the test expects nothing about the
    // user and group records in that case.
    if (row.expected != -1) {
      EXPECT_EQ(t.user_rec, user);
      EXPECT_EQ(t.group_rec, group);
    }
  }
  // This test has no ReservationHolder, so it resets the static count itself; otherwise the last
  // row's value would reach later tests.
  cmReservation::cur_total_reservations = 0;
}

// --- The order of the candidates ----------------------------------------------------------------

TEST_F(ReservationMachinesTest, CandidateOrder) {
  cmMachine* a = table_machine("rp-a");
  cmMachine* b = table_machine("rp-b");
  // The criteria apply in the order of the rows, each one deciding only when those before it are
  // equal. In the first row a wins on being reserved, although b is better in rating, end time and
  // MACHPRIO.
  struct Row {
    const char* what;
    int a_reserved, a_prio, a_end;
    float a_machprio;
    int b_reserved, b_prio, b_end;
    float b_machprio;
    int a_first;  // 1: a before b, 0: b before a
  } rows[] = {
      {"already reserved first", 1, 2, 900, 0, 0, 4, 0, 5, 1},
      {"higher rating", 0, 3, 0, 0, 0, 4, 0, 0, 0},
      {"earlier end", 0, 3, 500, 0, 0, 3, 400, 0, 0},
      {"higher MACHPRIO", 0, 4, 0, 2, 0, 4, 0, 1, 1},
      {"name", 0, 4, 0, 1, 0, 4, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    a->already_reserved = row.a_reserved;
    a->RESprio = row.a_prio;
    a->latest_end_time = row.a_end;
    a->machprio = row.a_machprio;
    b->already_reserved = row.b_reserved;
    b->RESprio = row.b_prio;
    b->latest_end_time = row.b_end;
    b->machprio = row.b_machprio;
    const int order = cmMachine::RESmachine_prio_compare(a, b);
    EXPECT_EQ(order < 0, row.a_first == 1) << order;
    // Compared the other way round as well, because a sort needs both directions to agree on which
    // machine comes first.
    EXPECT_EQ(cmMachine::RESmachine_prio_compare(b, a) < 0, row.a_first == 0);
  }
  // The mark outranks all other criteria, so it is cleared on both machines rather than left to
  // affect a later ordering.
  a->already_reserved = b->already_reserved = 0;
}

// --- The selections and the make command on a backfill cluster -----------------------------------

class ReservationSelectionTest : public BackfillTest {
 protected:
  // The machines: permitted ones, and forbidden ones with reservation_permitted false.
  void start_cluster(const std::vector<std::string>& permitted, const std::vector<std::string>& forbidden,
                     const std::string& keywords = "") {
    // The user nobody needs a maximum of his own here, because the make command at the end of the
    // file runs checkLimits for this owner.
    std::string admin = "[class c1]\n[user nobody]\nmax_reservations = 10\n";
    for (const std::string& name : permitted) {
      admin += "[machine " + name + "]\nclass = c1\nmax_starters = 1\nreservation_permitted = true\n";
    }
    for (const std::string& name : forbidden) {
      admin += "[machine " + name + "]\nclass = c1\nmax_starters = 1\nreservation_permitted = false\n";
    }
    // The tests below rely on these 20 seconds: a reservation starting at begin() + 20 occupies
    // its machines from begin() on.
    start("RESERVATION_SETUP_TIME = 20\n" + keywords, admin);
    // The permitted machines come first, in the order given, and the tests index machines_ by that
    // order.
    std::vector<std::string> all = permitted;
    all.insert(all.end(), forbidden.begin(), forbidden.end());
    report(all, 1);
    // What the start daemons of these machines report of their configuration.
    for (cmMachine* m : machines_) {
      const std::string name = m->name().chars();
      m->set_reservation_permitted(std::find(permitted.begin(), permitted.end(), name) != permitted.end());
    }
  }
  // Reads the clock on every call, so two calls can be a second apart. The windows in these tests
  // overlap by far more than that.
  int begin() const { return static_cast<int>(time(nullptr)) + 3600; }
  int end() const { return begin() + 3600; }

  ReservationHolder holder_;
};

TEST_F(ReservationSelectionTest, ByCountAsManyAsQualifyAndNoMore) {
  start_cluster({"sc-b", "sc-a", "sc-c"}, {"sc-x"});
  // The candidates found here are kept for the selections that follow, which are given only a
  // count or a step. A gather for the wanted window therefore has to come first. sc-x is not
  // permitted, which leaves 3 of the 4 machines.
  EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), nullptr, RES_FREE), 3);
  SimpleVector<cmMachine*>* three = selectMachinesForReservation(3);
  EXPECT_EQ(names_of(three).size(), 3u);
  // The vector belongs to the caller; the machines it points to do not.
  delete three;
  SimpleVector<cmMachine*>* two = selectMachinesForReservation(2);
  // Equal MACHPRIO: by name.
  EXPECT_EQ(names_of(two), std::vector<std::string>({"sc-a", "sc-b"}));
  delete two;
  LogCapture log(D_RESERVATION);
  // Asking for more than there are gives null and not a shorter list.
  EXPECT_EQ(selectMachinesForReservation(4), nullptr);
  EXPECT_EQ(log.count_containing("RES: selectMachinesForReservation: 3 machines are available for reservation but 4 "
                                 "have been requested."),
            1);
  // Zero machines is a request that can be met, so the result is an empty vector and not null.
  SimpleVector<cmMachine*>* none = selectMachinesForReservation(0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->size(), 0);
  delete none;
  // A machine of the reservation being changed comes first.
  cmReservation* existing = holder_.make("sc.1.r");
  // Only the bit is set, without attaching the machine: the bitmap of the reservation passed in is
  // what marks a candidate as already reserved. That puts sc-c ahead of sc-a and sc-b, which would
  // win by name.
  existing->reservation_bitmap += machines_[2]->index;  // sc-c
  EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), existing, RES_FREE), 3);
  SimpleVector<cmMachine*>* first = selectMachinesForReservation(1);
  EXPECT_EQ(names_of(first), std::vector<std::string>({"sc-c"}));
  delete first;
  // Takes the mark off again, as it is stored in the machine and not in the reservation.
  machines_[2]->already_reserved = 0;
}

TEST_F(ReservationSelectionTest, HostListArithmetic) {
  start_cluster({"hl-a", "hl-b", "hl-c"}, {"hl-x"});
  // The result keeps the order of the list and its duplicates. A name that is skipped within the
  // allowance still leaves its code in rc: the third row returns two machines together with -11.
  // Callers must judge success by the pointer, not by rc.
  struct Row {
    const char* what;
    std::vector<std::string> names;
    int allowed;
    bool selected;
    std::vector<std::string> expected;
    int rc;
  } rows[] = {
      {"all listed", {"hl-b", "hl-a"}, 0, true, {"hl-b", "hl-a"}, 0},
      {"one twice", {"hl-a", "hl-a"}, 0, true, {"hl-a", "hl-a"}, 0},
      {"unknown skipped when allowed", {"hl-a", "nosuch-hl", "hl-c"}, 1, true, {"hl-a", "hl-c"}, -11},
      {"unknown stops", {"nosuch-hl", "hl-a"}, 0, false, {}, -11},
      {"third not permitted of ten, allowed 5",
       {"hl-a", "hl-b", "hl-x", "hl-c", "hl-a", "hl-b", "hl-c", "hl-a", "hl-b", "hl-c"},
       5,
       false,
       {},
       -12},
      {"not permitted", {"hl-x"}, 0, false, {}, -12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SimpleVector<string> list(0, 5);
    for (const std::string& name : row.names) list.insert(string(name.c_str()));
    // A value the selection does not return, so a path that forgets to set rc shows up even where
    // 0 is expected.
    int rc = 99;
    LogCapture log(D_ALWAYS);
    SimpleVector<cmMachine*>* got =
        selectMachinesForReservation(list, rc, begin(), end(), nullptr, RES_FREE, row.allowed);
    EXPECT_EQ(got != nullptr, row.selected);
    EXPECT_EQ(names_of(got), row.expected);
    EXPECT_EQ(rc, row.rc);
    // Picks out the row with ten names. It stops at hl-x, the third name, and the 8 in the line
    // equals the ten names less the two ahead of it; 8 is more than the 5 allowed.
    if (row.names.size() == 10) {
      EXPECT_EQ(log.count_containing("Not enough machines are available: 8 machines in the specified hostlist are not "
                                     "available (5 allowed)."),
                1);
    }
    // The refused rows arrive here with null, which delete accepts.
    delete got;
  }
  SimpleVector<string> all(0, 5);
  all.insert(string("all"));
  int rc = 99;
  SimpleVector<cmMachine*>* every = selectMachinesForReservation(all, rc, begin(), end(), nullptr, RES_FREE, 0);
  // The word all stands for every candidate, sorted by name. hl-x is left out without counting as
  // unavailable, so rc is 0 even with an allowance of 0.
  EXPECT_EQ(names_of(every), std::vector<std::string>({"hl-a", "hl-b", "hl-c"}));
  EXPECT_EQ(rc, 0);
  delete every;
}

TEST_F(ReservationSelectionTest, AllWhereNoMachineQualifiesIsNullWithRcZero) {
  start_cluster({}, {"an-x"});
  SimpleVector<string> all(0, 5);
  all.insert(string("all"));
  int rc = 99;
  // No host was named, so none can be reported as unknown or not permitted. Null together with rc
  // 0 is therefore a possible outcome that callers have to expect.
  EXPECT_EQ(selectMachinesForReservation(all, rc, begin(), end(), nullptr, RES_FREE, 0), nullptr);
  EXPECT_EQ(rc, 0);
}

TEST_F(ReservationSelectionTest, AReservedPeriodIsNotOfferedAgain) {
  start_cluster({"ov-a", "ov-b"}, {});
  cmReservation* made = holder_.make("ov.1.r");
  Vector<string> none(0, 5);
  made->setReservationAttributes(string(host_.c_str()), 1, string(host_.c_str()), string("nobody"), string("staff"),
                                 begin() + 20, 3600, 0, none, none, Reservation::WAITING);
  made->addMachine(machines_[0]);
  EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), nullptr, RES_FREE), 1);
  // Passing the reservation itself makes its own hold on the machine not count, as is needed when
  // an existing reservation is being changed.
  EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), made, RES_FREE), 2);
}

TEST_F(ReservationSelectionTest, ByStepThePlacementsMachines) {
  start_cluster({"st-a", "st-b", "st-c"}, {});
  ASSERT_EQ(take_in("1 0:0:wall=600:class=c1:nodes=2 user=nobody"), 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), nullptr, RES_FREE), 3);
  SimpleVector<cmMachine*>* got = nullptr;
  {
    // The step is placed with the queues guarded, the server path locked for reading and the step
    // locked for writing, taken in this order. The block lets go of all three before the result is
    // examined.
    UpdateQueuesGuard queues("test");
    TracedLock servers(central->serverpath, "serverpath", "test", TracedLock::READ);
    StepLockGuard hold(s, StepLockGuard::WRITE, "test");
    got = selectMachinesForReservation(s);
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->size(), 2);
  delete got;
  // Only the candidates count: with st-a reserved for the window the step gets the other two, and
  // with st-b reserved as well it cannot be placed.
  Vector<string> none(0, 5);
  // The reservations pile up: the first pass takes st-a, the second also st-b. That leaves 2 and
  // then 1 candidate for a step that needs two nodes.
  for (int i = 0; i < 2; ++i) {
    cmReservation* taken = holder_.make("st." + std::to_string(i) + ".r");
    taken->setReservationAttributes(string(host_.c_str()), i, string(host_.c_str()), string("nobody"),
                                    string("staff"), begin() + 20, 3600, 0, none, none, Reservation::WAITING);
    taken->addMachine(machines_[i]);
    EXPECT_EQ(gatherMachinesAvailableForReservation(begin(), end(), nullptr, RES_FREE), 2 - i);
    // Declared inside the loop body, so the guards are released at the end of each pass, before
    // the next one adds a reservation and gathers again.
    UpdateQueuesGuard queues("test");
    TracedLock servers(central->serverpath, "serverpath", "test", TracedLock::READ);
    StepLockGuard hold(s, StepLockGuard::WRITE, "test");
    LogCapture log(D_RESERVATION);
    got = selectMachinesForReservation(s);
    if (i == 0) {
      EXPECT_EQ(names_of(got), std::vector<std::string>({"st-b", "st-c"}));
    } else {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(log.count_containing("RES: selectMachinesForReservation: step " + id("1.0") + " can not be scheduled."), 1);
    }
    delete got;
  }
}

TEST_F(ReservationSelectionTest, MakingAReservationReachesItsScheddAndTakesItsMachines) {
  start_cluster({"mk-a", "mk-b", "mk-c"}, {});
  datum buffer{nullptr, 0};
  QmStream replies(&buffer, NetStream::ENCODE);
  const long long start_at = time(nullptr) + 7200;
  // Both requests share start_at, so they compete for the same window. The hosts are those of
  // schedd_, since checkRequest refuses a schedd_host other than the sending machine.
  auto request = [&](MakeReservationInboundTransaction& t, int number, int nodes) {
    t.start_time = static_cast<int>(start_at);
    t.duration = 3600;
    t.reserve_by = RESERVATION_BY_NODE;
    t.number_of_nodes = nodes;
    t.owner = "nobody";
    t.qm_group = "No_Group";
    t.schedd_host = host_.c_str();
    t.submit_host = host_.c_str();
    t.reservation_number = number;
    t.reservation_id = string(host_.c_str()) + "." + string(number) + ".r";
  };
  const std::string id = host_ + ".1.r";
  {
    MakeReservationInboundTransaction t(replies, schedd_);
    request(t, 1, 2);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    UpdateQueuesGuard queues("test");
    // The steps have to run in this order on one transaction, as each builds on what the earlier
    // ones left in it. An ASSERT ends the test at the first failure, so nothing is made from an
    // unchecked request. The queues stay guarded throughout.
    ASSERT_EQ(t.checkRequest(), 0);
    ASSERT_EQ(t.checkLimits(), 0);
    ASSERT_EQ(t.selectMachines(), 0);
    EXPECT_EQ(t.makeReservation(), 0);
    EXPECT_EQ(log.count_containing("RES: MakeReservationCmd: selectMachines: return code = 0(RESERVATION_OK)."), 1);
    EXPECT_EQ(log.count_containing("RES: Adding reservation " + id + ": schedd=" + host_ +
                                   "; cur_total_reservations = 1 for cluster, 1 for User nobody, 1 for Group No_Group"),
              1);
  }
  EXPECT_EQ(cmReservation::cur_total_reservations, 1);
  string key(id.c_str());
  cmReservation* made = central->global_reservation_path.find(&key);
  ASSERT_NE(made, nullptr);
  // Three machines qualify equally, so the two needed are taken by name.
  EXPECT_EQ(names_of(made->reserved_nodes()), std::vector<std::string>({"mk-a", "mk-b"}));
  EXPECT_EQ(made->state(), Reservation::WAITING);
  // The setup begins RESERVATION_SETUP_TIME, here 20 seconds, before the start.
  EXPECT_EQ(made->setup_time(), static_cast<int>(start_at) - 20);
  EXPECT_TRUE(peer_got("flag 3200007c code 124"));
  // The window is taken on two of the three machines now.
  {
    MakeReservationInboundTransaction t(replies, schedd_);
    request(t, 2, 3);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    UpdateQueuesGuard queues("test");
    // Request and limits are still fine: the id is new and the user has 1 of 10 reservations. The
    // shortage of machines only shows in selectMachines, where 3 are wanted and 1 is free.
    EXPECT_EQ(t.checkRequest(), 0);
    EXPECT_EQ(t.checkLimits(), 0);
    EXPECT_EQ(t.selectMachines(), RESERVATION_HOST_UNAVAILABLE);
    EXPECT_EQ(log.count_containing("RES: selectMachinesForReservation: 1 machines are available for reservation but 3 "
                                   "have been requested."),
              1);
  }
  free(buffer.dptr);
  // makeReservation created this one, so holder_ does not know it and the test has to detach its
  // machines itself before giving the reference back.
  made->removeAllMachines();
  made->rel_ref(nullptr);
}

}  // namespace
