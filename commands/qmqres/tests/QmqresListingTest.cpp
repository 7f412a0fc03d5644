// qmqres's listings in the test process, over reservations built here: the state names, the -s
// forms of machine names and step ids, the -b and -e windows, and the standard, long and raw
// forms with a reservation whose items cannot be read left out.
#include "QmqresListing.h"

#include <gtest/gtest.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "qm/ClientText.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Reservation.h"

namespace {

using namespace qmqres;

// Seconds since the epoch of a local time on 2030-06-14.
int local_time(int hour, int minute) {
  // The structure is zeroed first, so the seconds are 0 and the times fall on whole minutes, as
  // the window cases need.
  struct tm at = {};
  // tm_year counts from 1900 and tm_mon from 0, so 130 and 5 stand for June 2030.
  at.tm_year = 2030 - 1900;
  at.tm_mon = 5;
  at.tm_mday = 14;
  at.tm_hour = hour;
  at.tm_min = minute;
  // A negative value leaves it to mktime to find out whether daylight saving time applies, so the
  // hour holds in whichever time zone the test runs.
  at.tm_isdst = -1;
  return static_cast<int>(mktime(&at));
}

// A reservation as the central manager lists it, starting at 09:00 of the day for two hours.
ContextRef<Reservation> reservation(const char* id, const char* owner, int state) {
  ContextRef<Reservation> r(new Reservation, "test");
  r->set_reservation_id(id);
  r->set_owner(owner);
  r->set_group("staff");
  r->setReservationStartTime(local_time(9, 0));
  // The setter takes seconds, while the listings print minutes: 7200 here appears as 120 in the
  // expected texts.
  r->setReservationDuration(120 * 60);
  r->setReservationStatus(state);
  r->setModeShared(1);
  r->set_creation_time(local_time(7, 15));
  r->reservationLastModifiedBy("daemon");
  r->setReservationModificationTime(local_time(7, 30));
  // Two nodes, one with a domain and one without, let the -s test show both the cut and the name
  // that stays. No reservation group list is filled, so the long form expects "Groups: 0".
  r->reserved_nodes().insert("node1.example.com");
  r->reserved_nodes().insert("node2");
  r->bound_steps().insert("alpha.dom1.example.12.0");
  r->users().insert("ann.b");
  return r;
}

// Joins the captured pieces so that the tests compare the whole text and do not depend on how many
// print calls make up a line.
std::string printed(const LogCapture& capture) {
  std::string text;
  for (const std::string& piece : capture.lines()) text += piece;
  return text;
}

// The settings are globals shared by all tests of the process, so each test has to start from
// known values and leave none behind.
class QmqresListing : public ::testing::Test {
 protected:
  void SetUp() override {
    query_mode = 0;
    s_option = b_option = e_option = 0;
    begin_time_int = end_time_int = 0;
  }
  // Resets once more so that an option set by the last test does not reach code that runs after
  // this fixture.
  void TearDown() override { SetUp(); }
};

TEST_F(QmqresListing, StateNamesLongAndShort) {
  struct Case {
    int state;
    const char* long_name;
    const char* short_name;
  } cases[] = {{0, "WAITING", "W"},       {1, "SETUP", "S"},  {2, "ACTIVE", "A"},     {3, "ACTIVE_SHARED", "AS"},
               {4, "CANCEL", "CA"},       {5, "COMPLETE", "C"}, {6, "UNDEFINED", "U"}, {-1, "UNDEFINED", "U"}};
  // The table covers the states 0 to 5 and one value past each end; 6 and -1 both give the
  // undefined name.
  for (const Case& c : cases) {
    EXPECT_STREQ(reservation_state_string(c.state, 1), c.long_name) << c.state;
    EXPECT_STREQ(reservation_state_string(c.state, 0), c.short_name) << c.state;
  }
}

TEST_F(QmqresListing, ShortNamesDropTheHostsDomain) {
  EXPECT_EQ(short_machine_name("alpha.dom1.example"), "alpha");
  EXPECT_EQ(short_machine_name("alpha"), "alpha");
  // Two parts are kept from the right, "12" and "0", and the host "alpha.dom1.example" before them
  // is cut at its first dot.
  EXPECT_EQ(short_step_id("alpha.dom1.example.12.0"), "alpha.12.0");
  EXPECT_EQ(short_step_id("alpha.12.0"), "alpha.12.0");
  EXPECT_EQ(short_step_id("alpha"), "alpha");
  // Only two parts, so there is no host to cut and "12" is not mistaken for one.
  EXPECT_EQ(short_step_id("12.0"), "12.0");
}

TEST_F(QmqresListing, TheWindowsOfBeginAndEnd) {
  // A reservation from 09:00 for 120 minutes: -b keeps it while it ends after the time, -e while
  // it starts before it.
  const long long start = local_time(9, 0);
  struct Case {
    char option;
    int hour, minute;
    bool listed;
  } cases[] = {{'b', 10, 30, true}, {'b', 10, 59, true}, {'b', 11, 0, false}, {'b', 11, 30, false},
               {'e', 9, 30, true},  {'e', 9, 1, true},   {'e', 9, 0, false},  {'e', 8, 0, false}};
  for (const Case& c : cases) {
    // Clears the option of the case before; otherwise an "e" case would still have the last -b
    // time in force.
    SetUp();
    (c.option == 'b' ? b_option : e_option) = 1;
    (c.option == 'b' ? begin_time_int : end_time_int) = local_time(c.hour, c.minute);
    // Both limits are strict. The reservation ends at 09:00 plus 120 minutes, 11:00, so -b passes
    // at 10:59 and fails at 11:00; -e passes at 09:01 and fails at 09:00.
    EXPECT_EQ(in_time_window(start, 120), c.listed) << c.option << " " << c.hour << ":" << c.minute;
  }
  // Both together: active at some time between them.
  b_option = e_option = 1;
  begin_time_int = local_time(10, 0);
  end_time_int = local_time(10, 30);
  // It ends at 11:00, after 10:00, and starts at 09:00, before 10:30, so both conditions hold
  // although it neither starts nor ends inside the window.
  EXPECT_TRUE(in_time_window(start, 120));
  begin_time_int = local_time(11, 0);
  // The -e condition still holds; the end at 11:00 is not after a begin time of 11:00, and one
  // failed condition is enough.
  EXPECT_FALSE(in_time_window(start, 120));
}

TEST_F(QmqresListing, StandardTableSkipsWhatCannotBeReadAndKeepsTheWindow) {
  ContextRef<Reservation> shared = reservation("node1.example.com.1.r", "nobody", Reservation::ACTIVE_SHARED);
  ContextRef<Reservation> waiting =
      reservation("averyveryverylonghostname.example.com.22.r", "daemon", Reservation::WAITING);
  // A string element has none of a reservation's items, so reading them fails. The deleter is
  // given because the element is released through its own deallocate.
  std::unique_ptr<Element, void (*)(Element*)> not_a_reservation(Element::allocate_string("x"),
                                                                  [](Element* e) { e->deallocate(); });
  {
    LogCapture capture(D_ALWAYS);
    print_standard_header();
    // The unreadable element stands between the two good ones, which shows that the listing goes
    // on after leaving it out.
    DisplayStandardList({shared.get(), not_a_reservation.get(), waiting.get()});
    // The ID column is 24 wide: the long id is cut to 23 characters and a "-" marks the cut, while
    // the shorter id is padded.
    EXPECT_EQ(printed(capture),
              "ID                       Owner      ST  Start Time Duration #Nodes\n"
              "------------------------ ---------- -- ----------- -------- ------\n"
              "node1.example.com.1.r    nobody     AS  6/14 09:00      120      2\n"
              "averyveryverylonghostna- daemon      W  6/14 09:00      120      2\n");
  }
  // A window that ends before the start leaves both out.
  e_option = 1;
  // Exactly the start time, the edge case: a reservation must start before the end time, so 09:00
  // against 09:00 is left out.
  end_time_int = local_time(9, 0);
  LogCapture capture(D_ALWAYS);
  DisplayStandardList({shared.get(), waiting.get()});
  // Not even a header is expected, because DisplayStandardList prints only the rows.
  EXPECT_EQ(printed(capture), "");
}

TEST_F(QmqresListing, LongFormWithShortNames) {
  ContextRef<Reservation> shared = reservation("node1.example.com.1.r", "nobody", Reservation::ACTIVE_SHARED);
  std::unique_ptr<Element, void (*)(Element*)> not_a_reservation(Element::allocate_string("x"),
                                                                  [](Element* e) { e->deallocate(); });
  query_mode = kLongQuery;
  s_option = 1;
  LogCapture capture(D_ALWAYS);
  DisplayLongList({not_a_reservation.get(), shared.get()});
  // The times are formatted with the library's own NLS_Time_r, so the comparison does not depend
  // on its layout. The end time is the start plus 120 minutes. With -s the node and step names are
  // cut, while the reservation ID keeps its full host.
  EXPECT_EQ(printed(capture),
            "=============== Reservation node1.example.com.1.r ===============\n"
            "               ID: node1.example.com.1.r\n"
            "    Creation Time: " + NLS_Time_r(local_time(7, 15)) + "\n"
            "            Owner: nobody\n"
            "            Group: staff\n"
            "       Start Time: " + NLS_Time_r(local_time(9, 0)) + "\n"
            "         Duration: 120 minutes\n"
            "Expected End Time: " + NLS_Time_r(local_time(11, 0)) + "\n"
            "           SHARED: yes\n"
            "   REMOVE_ON_IDLE: no\n"
            "           Status: ACTIVE_SHARED\n"
            "      Modified By: daemon\n"
            "Modification Time: " + NLS_Time_r(local_time(7, 30)) + "\n"
            "            Users: 1\n"
            "                   ann.b\n"
            "           Groups: 0\n"
            "            Nodes: 2\n"
            "                   node1\n"
            "                   node2\n"
            "        Job Steps: 1\n"
            "                   alpha.12.0\n");
}

TEST_F(QmqresListing, RawFormOneLinePerReservation) {
  ContextRef<Reservation> shared = reservation("node1.example.com.1.r", "nobody", Reservation::ACTIVE_SHARED);
  ContextRef<Reservation> waiting = reservation("node1.example.com.2.r", "daemon", Reservation::WAITING);
  // The two flags are the reverse of the first reservation's, so the expected lines tell them
  // apart: "no!yes" for shared alone and "yes!no" for remove-on-idle alone. The raw form puts
  // remove-on-idle first, the long form puts it second.
  waiting->setModeShared(0);
  waiting->setModeRemoveOnIdle(1);
  // An empty list still keeps its place in the line: the count 0 is followed by an empty field,
  // "!0!!", so the later fields do not move.
  waiting->users().clear();
  waiting->groups().insert("staff");
  waiting->groups().insert("wheel");
  query_mode = kRawQuery;
  const std::string times = NLS_Time_r(local_time(7, 15));
  const std::string start = NLS_Time_r(local_time(9, 0));
  const std::string end = NLS_Time_r(local_time(11, 0));
  const std::string modified = NLS_Time_r(local_time(7, 30));
  LogCapture capture(D_ALWAYS);
  // Without s_option the node and step names are expected in full here.
  DisplayLongList({shared.get(), waiting.get()});
  EXPECT_EQ(printed(capture),
            "node1.example.com.1.r!" + times + "!nobody!staff!" + start + "!120!" + end +
                "!no!yes!ACTIVE_SHARED!daemon!" + modified +
                "!1!ann.b!0!!2!node1.example.comnode2!1!alpha.dom1.example.12.0\n"
                "node1.example.com.2.r!" + times + "!daemon!staff!" + start + "!120!" + end + "!yes!no!WAITING!daemon!" +
                modified + "!0!!2!staffwheel!2!node1.example.comnode2!1!alpha.dom1.example.12.0\n");
}

}  // namespace
