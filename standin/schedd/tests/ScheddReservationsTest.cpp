// The schedd's reservation store in-process: a reservation's line and back, the file rewritten
// whole and read at start, a malformed line skipped, and the counter of reservation numbers; the
// wait of a make request for the central manager's answer to its step's job; the 132 exchange
// leaves the connection at the record the next report reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ScheddReports.h"
#include "ScheddReservations.h"
#include "ScratchDir.h"
#include "qm/Context.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Reservation.h"
#include "qm/Stream.h"
#include "qm/TransAction.h"

namespace {

Reservation* sample(const char* id, int number) {
  Reservation* r = new Reservation();
  r->get_ref(nullptr);
  Vector<string> users(0, 5);
  users.insert(string("nobody"));
  users.insert(string("daemon"));
  Vector<string> groups(0, 5);
  r->setReservationAttributes(string("sa.example"), number, string("sb.example"), string("nobody"),
                              string("No_Group"), 2000000000, 3600, 3, users, groups, Reservation::WAITING);
  r->set_reservation_id(string(id));
  r->reserved_nodes().insert(string("a.example"));
  r->reserved_nodes().insert(string("b.example"));
  r->setActualReservationStartTime(1999999999);
  return r;
}

TEST(ScheddReservations, ALineCarriesEveryFieldAndReadsBack) {
  Reservation* r = sample("sa.example.4.r", 4);
  const std::string line = schedd_reservations::line_of(r);
  EXPECT_EQ(line.rfind("id=sa.example.4.r\tnumber=4\tschedd_host=sa.example\tsubmit_host=sb.example\towner=nobody\t"
                       "group=No_Group\tusers=nobody,daemon\tgroups=\tstate=0\tmode=3\t",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("\tactual_start_time=1999999999\t"), std::string::npos) << line;
  EXPECT_NE(line.find("\tnodes=a.example,b.example\tbound_steps="), std::string::npos) << line;
  Reservation* back = schedd_reservations::reservation_of(line);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(schedd_reservations::line_of(back), line);
  back->rel_ref(nullptr);
  for (const char* bad : {"", "id=x", "nonsense", "id=\tnumber=1"}) {
    EXPECT_EQ(schedd_reservations::reservation_of(bad), nullptr) << bad;
  }
  std::string wrong_number = line;
  wrong_number.replace(wrong_number.find("number=4"), 8, "number=four");
  EXPECT_EQ(schedd_reservations::reservation_of(wrong_number), nullptr);
  r->rel_ref(nullptr);
}

TEST(ScheddReservations, StoreRewritesTheFileAndTheCounterRises) {
  ScratchDir dir;
  {
    std::ofstream seed(dir.file("reservations"));
    Reservation* old = sample("sa.example.1.r", 1);
    seed << schedd_reservations::line_of(old) << "\nthis line is malformed\n";
    old->rel_ref(nullptr);
  }
  ASSERT_EQ(schedd_reservations::open(dir.path()), 0);
  EXPECT_EQ(schedd_reservations::count(), 1);
  EXPECT_EQ(schedd_reservations::next_number(), 1);
  EXPECT_EQ(schedd_reservations::next_number(), 2);
  EXPECT_EQ(ScratchDir::read(dir.file("reservation_number")), "2\n");
  Reservation* made = sample("sa.example.2.r", 2);
  EXPECT_EQ(schedd_reservations::store(made), 1);
  Reservation* again = sample("sa.example.2.r", 2);
  again->setReservationStatus(Reservation::ACTIVE);
  EXPECT_EQ(schedd_reservations::store(again), 1);
  EXPECT_EQ(schedd_reservations::count(), 2);
  const std::string file = ScratchDir::read(dir.file("reservations"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
  EXPECT_NE(file.find("id=sa.example.2.r\tnumber=2\t"), std::string::npos);
  EXPECT_NE(file.find("\tstate=2\t"), std::string::npos);
  EXPECT_EQ(file.find("malformed"), std::string::npos);
  made->rel_ref(nullptr);
  again->rel_ref(nullptr);
}

// A make request by a step waits while its job's report is unanswered: from before the submitter
// has its answer, at most the time given, and not at all for a job never reported.
TEST(NewJobAnswerWait, WaitsWhileTheJobIsHeldAndNoLonger) {
  const string job("sa.example.7");
  EXPECT_EQ(await_new_job_answer(string("sa.example.8"), 10), 1);
  hold_new_job_answer(job);
  hold_new_job_answer(job);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(await_new_job_answer(job, 100), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
  release_new_job_hold(job);
  EXPECT_EQ(await_new_job_answer(job, 10), 0);
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_new_job_hold(job);
  });
  EXPECT_EQ(await_new_job_answer(job, 10000), 1);
  answer.join();
  EXPECT_EQ(await_new_job_answer(job, 10), 1);
}

// The schedd's queue runs its reports one after the other on one connection. After the 132
// exchange the answer of the report behind it (here a 7) must be the record that report reads:
// the exchange must not move past it, or the queue waits for the central manager's time-out.
TEST(ReservationSyncExchange, TheNextReportReadsItsOwnAnswer) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int peer_ack = -1;
  const int stored = schedd_reservations::count();
  int peer_elements = -1;
  // The central manager's side: the schedd's reservations up to the end marker, its own answer
  // (no reservation, the marker), the schedd's ack, then the next report's answer.
  std::thread central([&] {
    QmStream cm(new FileDesc(pair[1]));
    cm.decode();
    int elements = 0;
    bool ended = false;
    if (cm.skiprecord()) {
      for (;;) {
        Element* element = nullptr;
        if (!Element::route_decode(cm, element) || element == nullptr) break;
        ended = element->type() == 29;
        if (element->type() == 17) {
          // A decoded reservation is a shared object: it goes with its last reference.
          Context* reservation = static_cast<Context*>(element);
          reservation->get_ref(nullptr);
          reservation->rel_ref(nullptr);
        } else {
          element->deallocate();
        }
        if (ended) break;
        ++elements;
      }
    }
    if (!ended) return;
    peer_elements = elements;
    cm.encode();
    Element* marker = Element::allocate_int(-1);
    const int answered = cm.route(marker) && cm.endofrecord(1);
    marker->deallocate();
    if (!answered) return;
    cm.decode();
    if (!cm.skiprecord() || !cm.route(peer_ack)) return;
    int next_answer = 7;
    cm.encode();
    if (cm.route(next_answer)) cm.endofrecord(1);
  });

  QmStream schedd(new FileDesc(pair[0]));
  OutboundTransAction* report = schedd_reservations::new_sync_report();
  report->get_ref(nullptr);
  EXPECT_EQ(report->executeCommand(&schedd), 1);
  report->rel_ref(nullptr);
  int answer = -1;
  schedd.decode();
  // The central manager's side ends its connection after the 7: a read that passed over it fails
  // at once instead of waiting.
  EXPECT_TRUE(schedd.skiprecord() && schedd.route(answer));
  central.join();
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(peer_elements, stored) << "every stored reservation is sent";
  EXPECT_EQ(peer_ack, 1);
}

}  // namespace
