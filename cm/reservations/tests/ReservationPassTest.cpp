// The backfill pass over the active reservations in-process: the bound steps scanned in each
// reservation, the SHARED and REMOVE_ON_IDLE changes, the second scan of the preempted queue, the
// top dog's carry-over, the time limit and the walk's locks.
#include <time.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BackfillFixture.h"
#include "CmFixture.h"
#include "LogCapture.h"
#include "PeerJobs.h"
#include "NegotiatorCmd.h"
#include "StepReports.h"
#include "UserCmd.h"
#include "cmReservation.h"
#include "qm/DebugFlags.h"

namespace {

const DebugMask kPassLog = D_ALWAYS | D_NEGOTIATE | D_RESERVATION;
const int kShared = Reservation::MODE_SHARED;
const int kIdle = Reservation::MODE_REMOVE_ON_IDLE;

// A backfill scheduler whose step handling the test can replace: each step's look is recorded
// with the top dog it met, and `decide` may stand for the real handling (true: handled).
class ProbeHard : public Hard {
 public:
  std::function<bool(cmStep*, cmStep*&)> decide;
  std::vector<std::pair<std::string, std::string>> looks;  // step id, top dog id ("" for none)
  void do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmStep*& top_dog) override {
    looks.emplace_back(step->id().chars(), top_dog != nullptr ? top_dog->id().chars() : "");
    if (decide && decide(step, top_dog)) return;
    Hard::do_dispatching_schedule_step(step, index, now, top_dog);
  }
};

class ReservationPassTest : public BackfillTest {
 protected:
  void TearDown() override {
    if (central != nullptr) {
      UpdateQueuesGuard queues("test");
      for (cmStep* s : preempted_) {
        central->systempreemptedpath.dequeue(s);
        s->state = Step::IDLE;
        central->enqueue_step(s);
      }
    }
    preempted_.clear();
    // Every bound step is filed without its reservation again while the reservations still exist, so
    // that no path of theirs holds a step when the daemon goes.
    if (central != nullptr) {
      Vector<cmStep*> steps(0, 5);
      UserCommand::snapshot_steps(&steps, "test");
      for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        if (s->reservation_id.length() > 0) {
          UpdateQueuesGuard queues("test");
          StepLockGuard lock(s, StepLockGuard::WRITE, "test");
          central->dequeue_step(s);
          s->reservation_id = string("");
          central->enqueue_step(s);
        }
        s->rel_ref(nullptr);
      }
    }
    if (central != nullptr) {
      for (cmReservation* r : reservations_) {
        central->reservationendqueue.dequeue(r);
        central->reservationremovequeue.dequeue(r);
        central->active_reservation_path.dequeue(r);
        string key = r->reservation_id();
        central->global_reservation_path.dequeue(&key);
      }
      if (schedd_ != nullptr) schedd_->machineQueue(Machine::SCHEDD_QUEUE)->wait_idle(30000);
      for (cmReservation* r : reservations_) {
        r->removeAllMachines();
        r->rel_ref(nullptr);
      }
    }
    reservations_.clear();
    cmReservation::cur_total_reservations = 0;
    BackfillTest::TearDown();
  }

  void start_cluster(const std::string& keywords = "") {
    std::string admin = "[class c1]\n[user nobody]\nmax_reservations = 10\n";
    // Machines outlive the daemon object: every start of a test has machines of its own.
    static int starts = 0;
    const std::string prefix = std::string("rp-") + testing::UnitTest::GetInstance()->current_test_info()->name() +
                               "-" + std::to_string(++starts);
    names_ = {prefix + "-a", prefix + "-b"};
    for (const std::string& name : names_) {
      admin += "[machine " + name + "]\nclass = c1\nmax_starters = 1\nreservation_permitted = true\n";
    }
    setenv("QM_ORDER_PEER_ANSWER", "0", 1);
    start("RESERVATION_SETUP_TIME = 1\nRESERVATION_REMOVAL_DELAY = 3600\n" + keywords, admin);
    unsetenv("QM_ORDER_PEER_ANSWER");
    report(names_, 1);
  }

  // An ACTIVE reservation of nobody on the machine (index into names_) that began 10 s ago, on
  // the active path and the end queue as the start queue leaves it.
  cmReservation* active(int number, int mode, int machine = 1, int duration = 3600) {
    auto* r = new cmReservation();
    r->get_ref(nullptr);
    Vector<string> none(0, 5);
    r->setReservationAttributes(string(host_.c_str()), number, string(host_.c_str()), string("nobody"),
                                string("No_Group"), static_cast<int>(time(nullptr)) - 10, duration, mode, none, none,
                                Reservation::WAITING);
    r->initializeCM(nullptr, nullptr);
    reservations_.push_back(r);
    r->addMachine(machines_[machine]);
    UpdateQueuesGuard queues("test");
    r->setReservationStatus(Reservation::ACTIVE);
    enqueue_reservation(r, false);
    return r;
  }
  void pass_with(ProbeHard& probe) { probe.do_dispatching(); }
  std::string res_id(int number) const { return host_ + "." + std::to_string(number) + ".r"; }

  // A new idle step of nobody (the job's words after the class), bound to the reservation when
  // one is given.
  cmStep* idle_step(cmReservation* r, const std::string& words = ":wall=600") {
    const int job = ++jobs_;
    EXPECT_EQ(take_in(std::to_string(job) + " 0:" + std::to_string(Step::IDLE) + ":class=c1" + words + " user=nobody"), 1);
    cmStep* s = held_step(std::to_string(job) + ".0");
    if (r != nullptr && s != nullptr) {
      UpdateQueuesGuard queues("test");
      StepLockGuard lock(s, StepLockGuard::WRITE, "test");
      central->refile_binding(s, [&](cmStep* step) { step->reservation_id = r->reservation_id(); });
    }
    return s;
  }
  // A step of nobody that can run nowhere, filed on the preempted queue as a Preempted step; it
  // goes back to the wait queue before the daemon object goes.
  cmStep* preempted_step() {
    cmStep* s = idle_step(nullptr, ":wall=600:requirements=" + peer_jobs::to_hex("(Machine == \"nowhere\")"));
    UpdateQueuesGuard queues("test");
    central->dequeue_step(s);
    s->state = Step::PREEMPTED;
    EXPECT_EQ(central->systempreemptedpath.enqueue(s, nullptr), 1);
    preempted_.push_back(s);
    return s;
  }
  // The machine (index into names_) busy with an unbound running step.
  void occupy(int machine) {
    const int job = ++jobs_;
    ASSERT_EQ(take_in(std::to_string(job) + " 0:0:wall=600:class=c1:requirements=" +
                      peer_jobs::to_hex("(Machine == \"" + names_[machine] + "\")")),
              1);
    pass();
    cmStep* s = held_step(std::to_string(job) + ".0");
    ASSERT_TRUE(peer_got("code 3 \"" + std::string(s->id().chars()) + "\"")) << record();
    ASSERT_TRUE(report<JobStartedCommand>(s, {s->dispatch_time}));
    ASSERT_EQ(s->state, Step::RUNNING);
  }

  bool on_active_path(cmReservation* r) {
    cmReservation* found = central->active_reservation_path.find(r);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
  }
  bool on_end_queue(cmReservation* r) {
    if (!central->reservationendqueue.dequeue(r)) return false;
    central->reservationendqueue.enqueue(r);
    return true;
  }
  std::string line(const char* text, cmReservation* r) const {
    std::string out = text;
    out.replace(out.find("%s"), 2, r->reservation_id().chars());
    return out;
  }
  static std::string quoted(cmStep* s) { return std::string("\"") + s->id().chars() + "\""; }

  std::vector<cmReservation*> reservations_;
  std::vector<cmStep*> preempted_;
  std::vector<std::string> names_;
  int jobs_ = 0;
};

const char kRemoved[] = "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.";
const char kOffPath[] =
    "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and active_reservation_path.";
const char kCancelled[] = "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.";
const char kShares[] = "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.";
const char kReconsider[] = "BF PR: reserved resources have been freed - reconsidering preempted steps.";

}  // namespace

// What one pass makes of an active reservation by its modes and its bound steps.
TEST_F(ReservationPassTest, TheModesTable) {
  // The waiting bound step can end by its reservation's end, so it becomes the top dog.
  start_cluster("");
  occupy(1);
  struct Row {
    const char* what;
    int mode;
    int bound;  // 0 none, 1 an idle step that cannot start now (machine b is busy)
    int state_after;
    bool shared_line, removed;
  };
  const Row rows[] = {
      {"no mode: nothing changes", 0, 0, Reservation::ACTIVE, false, false},
      {"shared and idle: shared", kShared, 0, Reservation::ACTIVE_SHARED, true, false},
      {"remove on idle and idle: cancelled", kIdle, 0, Reservation::CANCEL, false, true},
      {"both and idle: cancelled, not shared", kShared | kIdle, 0, Reservation::CANCEL, false, true},
      {"shared with a waiting step behind the top dog: kept", kShared, 1, Reservation::ACTIVE, false, false},
      {"remove on idle with a waiting step: kept", kIdle, 1, Reservation::ACTIVE, false, false},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cmReservation* r = active(++number, row.mode);
    cmStep* waiting = row.bound ? idle_step(r) : nullptr;
    const int count = r->update_count();
    const int sent = count_of(record(), "code 124");
    LogCapture log(kPassLog);
    pass();
    EXPECT_EQ(r->state(), row.state_after);
    EXPECT_EQ(log.count_containing(line(kShares, r)), row.shared_line ? 1 : 0);
    EXPECT_EQ(log.count_containing(line(kRemoved, r)), row.removed ? 1 : 0);
    EXPECT_EQ(log.count_containing(line(kOffPath, r)), row.removed ? 1 : 0);
    EXPECT_EQ(log.count_containing(line(kCancelled, r)), row.removed ? 1 : 0);
    const bool changed = row.shared_line || row.removed;
    EXPECT_EQ(r->update_count(), count + (changed ? 1 : 0));
    EXPECT_EQ(on_active_path(r), !row.removed);
    EXPECT_EQ(on_end_queue(r), !row.removed);
    if (row.shared_line) {
      EXPECT_TRUE(peer_got("code 124", sent + 1)) << record();
      // Shared once: the next pass leaves it.
      LogCapture again(kPassLog);
      pass();
      EXPECT_EQ(again.count_containing(line(kShares, r)), 0);
    }
    if (waiting != nullptr) {
      EXPECT_EQ(log.count_containing("RES: Calling do_dispatching for reservation " +
                                     std::string(r->reservation_id().chars()) + " with 1 steps"),
                1);
      EXPECT_EQ(waiting->state, Step::IDLE);
      // The next reservation's rows start without this one.
      UpdateQueuesGuard queues("test");
      StepLockGuard lock(waiting, StepLockGuard::WRITE, "test");
      central->refile_binding(waiting, [](cmStep* step) { step->reservation_id = string(""); });
    }
    {
      UpdateQueuesGuard queues("test");
      central->reservationendqueue.dequeue(r);
      central->active_reservation_path.dequeue(r);
    }
    r->removeAllMachines();
  }
}

// A bound step whose wall-clock limit passes its reservation's end starts only when the cluster
// lets it run past the end; held back, it keeps its REMOVE_ON_IDLE reservation.
TEST_F(ReservationPassTest, ABoundStepPastItsReservationsEnd) {
  for (const bool exceed : {false, true}) {
    SCOPED_TRACE(exceed ? "may be exceeded" : "may not be exceeded");
    start_cluster(exceed ? "RESERVATION_CAN_BE_EXCEEDED = true\n" : "");
    cmReservation* r = active(1, kIdle, 1, 300);
    cmStep* s = idle_step(r);
    LogCapture log(kPassLog);
    pass();
    const std::string beyond = "RES: Step " + std::string(s->id().chars()) + " end time is beyond its reservation's end time";
    EXPECT_EQ(log.count_containing(beyond) > 0, !exceed);
    if (exceed) {
      EXPECT_TRUE(peer_got("code 3 " + quoted(s))) << record();
    } else {
      EXPECT_EQ(s->state, Step::IDLE);
      EXPECT_EQ(count_of(record(), "code 3 " + quoted(s)), 0);
    }
    EXPECT_EQ(r->state(), Reservation::ACTIVE);
    EXPECT_EQ(log.count_containing(line(kRemoved, r)), 0);
    TearDown();
    SetUp();
  }
}

// A bound step waiting for a busy machine becomes the top dog at the running step's end only when
// it can start by its reservation's end, and end by it unless the cluster lets it run past.
TEST_F(ReservationPassTest, ABoundTopDogMustFitBeforeItsReservationsEnd) {
  struct Row {
    const char* what;
    bool exceed;
    int duration;  // of the reservation, begun 10 s ago; the running step and the bound one ask 600 s
    bool top_dog;
  };
  const Row rows[] = {
      {"ends well before the end", false, 3600, true},
      {"would end past the end", false, 900, false},
      {"would end past the end, which may be exceeded", true, 900, true},
      {"would start after the end", true, 300, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_cluster(row.exceed ? "RESERVATION_CAN_BE_EXCEEDED = true\n" : "");
    occupy(1);
    cmReservation* r = active(1, 0, 1, row.duration);
    cmStep* s = idle_step(r);
    LogCapture log(kPassLog);
    pass();
    const std::string top_dog = "BF PR: TopDog = " + std::string(s->id().chars()) + ", now = ";
    EXPECT_EQ(log.count_containing(", NO SOLUTION :-("), row.top_dog ? 0 : 1);
    EXPECT_EQ(log.count_containing(top_dog), 1);
    EXPECT_EQ(s->state, Step::IDLE);
    TearDown();
    SetUp();
  }
}

// The second scan of the preempted queue: only when a reservation was shared or cancelled and the
// preempted queue holds a step.
TEST_F(ReservationPassTest, ThePreemptedQueueIsScannedAgainOnlyWhenReservedMachinesWereFreed) {
  struct Row {
    const char* what;
    int mode;  // -1 no reservation
    bool preempted;
    int reconsidered;
  };
  const Row rows[] = {
      {"cancelled, a preempted step", kIdle, true, 1},
      {"shared, a preempted step", kShared, true, 1},
      {"cancelled, no preempted step", kIdle, false, 0},
      {"a reservation kept, a preempted step", 0, true, 0},
      {"no reservation, a preempted step", -1, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_cluster();
    if (row.mode >= 0) active(1, row.mode);
    cmStep* p = row.preempted ? preempted_step() : nullptr;
    ProbeHard probe;
    probe.decide = [](cmStep*, cmStep*&) { return true; };
    LogCapture log(kPassLog);
    pass_with(probe);
    EXPECT_EQ(log.count_containing(kReconsider), row.reconsidered);
    if (p != nullptr) {
      EXPECT_EQ(static_cast<int>(probe.looks.size()), 1 + row.reconsidered);
    }
    EXPECT_EQ(log.count_containing("BF PR: total preempted job steps = "), 1 + row.reconsidered);
    TearDown();
    SetUp();
  }
}

// The top dog each scan meets: the preempted queue's stays for every reservation and the global
// wait queue; without it every reservation scan and the global wait queue start without one; the
// second preempted scan always starts without one and hands its own on when the first made one.
TEST_F(ReservationPassTest, TheTopDogCarriesOverTable) {
  struct Row {
    const char* what;
    bool preempted_dog;   // a preempted step that becomes the top dog in its first scan only
    bool freed;           // a third, idle REMOVE_ON_IDLE reservation is cancelled
    // The top dog met by the first step of: r1's scan, r2's scan, the second preempted scan, the
    // global wait queue ("P" the preempted step, "1" r1's step, "" none, "-" no such scan).
    const char* met[4];
  };
  const Row rows[] = {
      {"a preempted top dog stays", true, false, {"P", "P", "-", "P"}},
      {"without one, each scan starts clean", false, false, {"", "", "-", ""}},
      {"the second preempted scan starts clean and hands its own (none) on", true, true, {"P", "P", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    start_cluster();
    ProbeHard probe;
    cmReservation* r1 = active(1, 0, 0);
    cmReservation* r2 = active(2, 0, 1);
    if (row.freed) active(3, kIdle, 1);
    cmStep* p = row.preempted_dog ? preempted_step() : nullptr;
    cmStep* s1 = idle_step(r1);
    cmStep* s2 = idle_step(r2);
    cmStep* g = idle_step(nullptr);
    // Every step is only looked at; the preempted one and r1's become the top dog when none is set.
    int looks_at_p = 0;
    probe.decide = [&](cmStep* s, cmStep*& top_dog) {
      // The preempted step is the top dog only in its first scan.
      if (s == p && looks_at_p++ == 0) top_dog = s;
      if (s == s1 && top_dog == nullptr) top_dog = s;
      return true;
    };
    pass_with(probe);
    std::map<std::string, std::vector<std::string>> met;
    for (const auto& [step_id, dog] : probe.looks) met[step_id].push_back(dog);
    auto name = [&](const std::string& dog) -> std::string {
      if (dog.empty()) return "";
      if (p != nullptr && dog == p->id().chars()) return "P";
      if (dog == s1->id().chars()) return "1";
      return dog;
    };
    auto first = [&](cmStep* s, size_t look) -> std::string {
      auto found = met.find(s->id().chars());
      if (found == met.end() || found->second.size() <= look) return "-";
      return name(found->second[look]);
    };
    EXPECT_EQ(first(s1, 0), row.met[0]);
    EXPECT_EQ(first(s2, 0), row.met[1]);
    EXPECT_EQ(p != nullptr ? first(p, 1) : "-", row.met[2]);
    EXPECT_EQ(first(g, 0), row.met[3]);
    TearDown();
    SetUp();
  }
}

// A one-second limit passed before the walk (the clock jumps while the preempted queue is
// scanned): no reservation is looked at, the global wait queue is skipped and the immediate steps
// are still reported.
TEST_F(ReservationPassTest, ALimitPassedBeforeTheWalkSkipsTheReservationsAndTheGlobalQueue) {
  start_cluster("NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n");
  cmReservation* r = active(1, kIdle);
  idle_step(r);
  cmStep* immediate = idle_step(nullptr, ":wall=600:flags=10000");
  cmStep* p = preempted_step();
  ProbeHard probe;
  static std::atomic<bool> late;
  static long begin;
  late = false;
  begin = clock_;
  probe.decide = [&](cmStep* s, cmStep*&) {
    if (s == p) late = true;
    return true;
  };
  LogCapture log(kPassLog);
  Hard::now = [] { return late ? begin + 5 : begin; };
  pass_with(probe);
  Hard::now = &BackfillTest::clock_now;
  const char* skipped = "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examing steps in the ";
  EXPECT_EQ(log.count_containing(std::string(skipped) + "preempted steps queue."), 0);
  EXPECT_EQ(log.count_containing(std::string(skipped) + "reservation steps queue."), 1);
  EXPECT_EQ(log.count_containing(std::string(skipped) + "global wait queue."), 1);
  ASSERT_EQ(probe.looks.size(), 1u);
  EXPECT_EQ(probe.looks[0].first, p->id().chars());
  EXPECT_EQ(r->state(), Reservation::ACTIVE);
  EXPECT_EQ(log.count_containing("RES: Calling do_dispatching for reservation"), 0);
  EXPECT_EQ(log.count_containing(line(kRemoved, r)), 0);
  EXPECT_TRUE(peer_got("code 65 " + quoted(immediate))) << record();
}

// Another thread walks the active reservations under the path's read lock while a pass cancels
// two REMOVE_ON_IDLE reservations: every walk sees whole members, and the pass ends with both off
// the path.
TEST_F(ReservationPassTest, AWalkUnderTheReadLockMeetsTheRemovalsWhole) {
  start_cluster();
  cmReservation* r1 = active(1, kIdle, 0);
  cmReservation* r2 = active(2, kIdle, 1);
  cmReservation* kept = active(3, 0, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0}, bad{0};
  std::thread walker([&] {
    while (!stop.load()) {
      TracedLock hold(central->active_reservation_path, "active_reservation_path.lock", "test", TracedLock::READ);
      BTreeManager<cmReservation, cmReservation>::Path path(0, 5);
      int seen = 0;
      for (void* member = central->active_reservation_path.tree_path.locate_first(path); member != nullptr;
           member = central->active_reservation_path.tree_path.locate_next(path)) {
        auto* r = static_cast<cmReservation*>(member);
        if (r->reservation_id().length() == 0) ++bad;
        ++seen;
      }
      if (seen != 1 && seen != 3) ++bad;
      ++walks;
    }
  });
  ASSERT_TRUE(eventually([&] { return walks.load() > 0; }));
  for (int i = 0; i < 3; ++i) {
    const int before = walks.load();
    pass();
    // Walks run between the passes too.
    EXPECT_TRUE(eventually([&] { return walks.load() > before; }));
  }
  stop.store(true);
  walker.join();
  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(r1->state(), Reservation::CANCEL);
  EXPECT_EQ(r2->state(), Reservation::CANCEL);
  EXPECT_EQ(kept->state(), Reservation::ACTIVE);
  EXPECT_FALSE(on_active_path(r1));
  EXPECT_FALSE(on_active_path(r2));
  EXPECT_TRUE(on_active_path(kept));
}
