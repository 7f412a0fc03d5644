// Binding steps to reservations in-process: the reservation's own step bookkeeping, the filing of
// a step's reservation ids as it enters and leaves the queues (orphanpath and parking), the bind
// command, the binding of waiting orphans when their reservation is filed, and the make command's
// binding of its steps, with the bind orders (126) that reach the schedd.
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "CmFixture.h"
#include "LogCapture.h"
#include "ReportChannel.h"
#include "UserCmd.h"
#include "UserCommand.h"
#include "cmReservation.h"
#include "qm/CmdParms.h"
#include "qm/DebugFlags.h"
#include "qm/TracedLock.h"

namespace {

bool listed(cmReservation* r, cmStep* s) {
  Vector<string>& bound = r->bound_steps();
  for (int i = 0; i < bound.size(); ++i) {
    if (bound[i] == s->id()) return true;
  }
  return false;
}

bool on_path(BTreeManager<cmStep, cmStep>& path, cmStep* s) {
  cmStep* found = path.find(s);
  if (found != nullptr) found->rel_ref(nullptr);
  return found != nullptr;
}

// --- The reservation's own bookkeeping of its steps -------------------------------------------------

class BoundStepsTest : public CmTest {
 protected:
  void TearDown() override {
    for (cmStep* s : steps_) {
      reservation_->reswaitpath.dequeue(s);
      reservation_->resrunningstepspath.dequeue(s);
      s->rel_ref(nullptr);
    }
    reservation_->rel_ref(nullptr);
    CmTest::TearDown();
  }
  cmStep* step(int number, Step::state_code state, const char* reservation) {
    cmStep* s = make_step(number);
    s->get_ref(nullptr);
    s->sequence = static_cast<unsigned>(number);
    s->state = state;
    s->reservation_id = string(reservation);
    steps_.push_back(s);
    return s;
  }

  cmReservation* reservation_ = [] {
    auto* r = new cmReservation();
    r->get_ref(nullptr);
    r->set_reservation_id(string("bs.1.r"));
    return r;
  }();
  std::vector<cmStep*> steps_;
};

TEST_F(BoundStepsTest, EnqueueDequeueAndUnbindTable) {
  // Operations in order: E enqueue_step, D dequeue_step, U unbind_step, T the step terminates.
  struct Row {
    const char* what;
    Step::state_code state;
    const char* reservation;
    const char* operations;
    bool listed, waiting, running;
    const char* line;
  };
  const Row rows[] = {
      {"an idle step is listed and waits", Step::IDLE, "bs.1.r", "E", true, true, false,
       "has been enqueued to reswaitpath of reservation bs.1.r."},
      {"enqueued twice it is there once", Step::HOLD, "bs.1.r", "EE", true, true, false,
       "has been added to bound_steps of reservation bs.1.r."},
      {"a running step", Step::RUNNING, "bs.1.r", "E", true, false, true,
       "has been enqueued to resrunningstepspath of reservation bs.1.r."},
      {"a completed step is listed only", Step::COMPLETED, "bs.1.r", "E", true, false, false,
       "(STATE:Completed) has not been enqueued to any queue of reservation bs.1.r."},
      {"a step of another reservation", Step::IDLE, "other.1.r", "E", false, false, false,
       "has reservation_id other.1.r and does not belong to reservation bs.1.r."},
      {"the dequeue keeps the id", Step::IDLE, "bs.1.r", "ED", true, false, false,
       "has been dequeued from reswaitpath of reservation bs.1.r."},
      {"a listed step that terminated leaves the list and every path", Step::IDLE, "bs.1.r", "EDTE", false, false,
       false, "has been removed from bound_steps of reservation bs.1.r."},
      {"the dequeue of an unlisted step", Step::IDLE, "bs.1.r", "D", false, false, false,
       "is not found in bound_steps of reservation bs.1.r."},
      {"unbind takes the id only after the dequeue", Step::RUNNING, "bs.1.r", "EDU", false, false, false,
       "RES: cmReservation::unbind_step: "},
  };
  int number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log(D_RESERVATION | 0x4000000ULL);
    cmStep* s = step(++number, row.state, row.reservation);
    for (const char* op = row.operations; *op != '\0'; ++op) {
      switch (*op) {
        case 'E': reservation_->enqueue_step(s); break;
        case 'D': reservation_->dequeue_step(s); break;
        case 'U': reservation_->unbind_step(s); break;
        case 'T': s->state = Step::TERMINATED; break;
      }
    }
    EXPECT_EQ(listed(reservation_, s), row.listed);
    EXPECT_EQ(on_path(reservation_->reswaitpath, s), row.waiting);
    EXPECT_EQ(on_path(reservation_->resrunningstepspath, s), row.running);
    EXPECT_EQ(log.count_containing(std::string(s->id().chars()) + " " + row.line) +
                  log.count_containing(row.line + std::string(s->id().chars())),
              1)
        << row.line;
  }
  // The id stays with the step in every case: only the callers clear it.
  for (cmStep* s : steps_) EXPECT_NE(s->reservation_id.length(), 0);
}

TEST_F(BoundStepsTest, NullStepsAreLoggedAndUnbindingAllOnEmptyPathsOnlyClearsTheList) {
  LogCapture log(D_RESERVATION);
  reservation_->enqueue_step(nullptr);
  reservation_->dequeue_step(nullptr);
  reservation_->bind_step(nullptr);
  EXPECT_EQ(log.count_containing("RES: cmReservation::enqueue_step: reservation bs.1.r: cm_step==NULL"), 1);
  EXPECT_EQ(log.count_containing("RES: cmReservation::dequeue_step: reservation bs.1.r: cm_step==NULL"), 1);
  EXPECT_EQ(log.count_containing("RES: cmReservation::bind_step: reservation bs.1.r: cm_step==NULL"), 1);
  // A listed step on neither path (completed) keeps its id when all are unbound.
  cmStep* s = step(1, Step::COMPLETED, "bs.1.r");
  reservation_->enqueue_step(s);
  reservation_->unbind_all_steps();
  EXPECT_EQ(log.count_containing("RES: cmReservation::unbind_all_steps: Unbind all steps from reservation bs.1.r. "
                                 "reswaitpath.count()=0, resrunningstepspath.count()=0."),
            1);
  EXPECT_EQ(reservation_->bound_steps().size(), 0);
  EXPECT_STREQ(s->reservation_id.chars(), "bs.1.r");
}

// --- Steps of a backfill cluster and their reservations --------------------------------------------

class BindTest : public BackfillTest {
 protected:
  void TearDown() override {
    // Every step is filed without its ids again while the reservations still exist, so that no
    // path of theirs and no orphanpath entry holds a step when the daemon goes.
    if (central != nullptr) {
      Vector<cmStep*> steps(0, 5);
      UserCommand::snapshot_steps(&steps, "test");
      for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        {
          UpdateQueuesGuard queues("test");
          StepLockGuard lock(s, StepLockGuard::WRITE, "test");
          central->dequeue_step(s);
          s->reservation_id = string("");
          s->requested_reservation_id = string("");
          central->enqueue_step(s);
        }
        s->rel_ref(nullptr);
      }
      EXPECT_EQ(central->orphanpath.count(), 0);
      for (cmReservation* r : reservations_) {
        EXPECT_EQ(r->reswaitpath.count(), 0) << r->reservation_id().chars();
        EXPECT_EQ(r->resrunningstepspath.count(), 0) << r->reservation_id().chars();
        string key = r->reservation_id();
        central->global_reservation_path.dequeue(&key);
        r->removeAllMachines();
        r->rel_ref(nullptr);
      }
    }
    reservations_.clear();
    cmReservation::cur_total_reservations = 0;
    BackfillTest::TearDown();
  }

  void start_cluster() {
    std::string admin =
        "[class c1]\n[user nobody]\nmax_reservations = 10\n[user daemon]\nmax_reservations = 10\n"
        "[user root]\nmax_reservations = 10\n";
    // Machines outlive a test: each test's have names of their own.
    const std::string prefix = std::string("bd-") + testing::UnitTest::GetInstance()->current_test_info()->name();
    names_ = {prefix + "-a", prefix + "-b", prefix + "-c"};
    for (const std::string& name : names_) {
      admin += "[machine " + name + "]\nclass = c1\nmax_starters = 1\nreservation_permitted = true\n";
    }
    start("RESERVATION_SETUP_TIME = 20\n", admin);
    report(names_, 1);
    for (cmMachine* m : machines_) m->set_reservation_permitted(true);
  }

  // A reservation of the owner in the state, in global_reservation_path (not on any machine).
  cmReservation* reservation(const std::string& number, const char* owner, int state = Reservation::WAITING) {
    auto* r = new cmReservation();
    r->get_ref(nullptr);
    Vector<string> none(0, 5);
    r->setReservationAttributes(string(host_.c_str()), atoi(number.c_str()), string(host_.c_str()), string(owner),
                                string("No_Group"), static_cast<int>(time(nullptr)) + 7200, 3600, 0, none, none,
                                state);
    string key = r->reservation_id();
    EXPECT_EQ(central->global_reservation_path.enqueue(r, &key), 1);
    reservations_.push_back(r);
    return r;
  }
  std::string res_id(const std::string& number) const { return host_ + "." + number + ".r"; }

  // A step of a new job of the user in the state (a number of that job's steps with the words).
  cmStep* job_step(Step::state_code state, const char* user, const std::string& words = "") {
    const int job = ++jobs_;
    EXPECT_EQ(take_in(std::to_string(job) + " 0:" + std::to_string(state) + ":wall=600:class=c1" + words +
                      " user=" + user),
              1);
    return held_step(std::to_string(job) + ".0");
  }

  // The step refiled with new ids, as the commands refile it.
  void set_ids(cmStep* s, const char* requested, const char* bound) {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    central->refile_binding(s, [&](cmStep* step) {
      step->requested_reservation_id = string(requested);
      step->reservation_id = string(bound);
    });
  }

  // The bind orders the schedd got for the step with the reservation id.
  int bind_orders(cmStep* s, const std::string& reservation) const {
    return count_of(record(), "flag 3200007e code 126 \"" + std::string(s->id().chars()) + "\" \"" + reservation + "\"");
  }
  bool got_bind_order(cmStep* s, const std::string& reservation, int times = 1) const {
    return eventually([&] { return bind_orders(s, reservation) >= times; });
  }

  std::vector<cmReservation*> reservations_;
  std::vector<std::string> names_;
  int jobs_ = 0;
};

TEST_F(BindTest, FilingTheIdsTable) {
  start_cluster();
  cmReservation* r = reservation("1", "nobody");
  const std::string rid = res_id("1");
  struct Row {
    const char* what;
    Step::state_code state;
    const char* user;
    std::string requested, bound;
    // After the filing:
    Step::state_code state_after;
    bool orphan, bound_to_r;
    const char* line;
  };
  // A held step is filed as an idle one with its hold flag (the dequeue made it Idle), so it is
  // parked like any idle step; only a step in another state, a running one, merely waits.
  const Row rows[] = {
      {"an idle step asking for a missing reservation is parked", Step::IDLE, "nobody", "gone.1.r", "",
       Step::NOTQUEUED, true, false, "Reservation gone.1.r doesn't exist. Step %s has been added to the orphanpath."},
      {"a running one only waits on orphanpath", Step::RUNNING, "nobody", "gone.1.r", "", Step::RUNNING, true, false,
       "Reservation gone.1.r doesn't exist. Step %s has been added to the orphanpath."},
      {"a step of the make command waits for its reservation", Step::IDLE, "nobody", "MAKERES", "", Step::NOTQUEUED,
       true, false, "Reservation MAKERES doesn't exist. Step %s has been added to the orphanpath."},
      {"a bound step whose reservation went waits and keeps its id", Step::HOLD, "nobody", "", "gone.2.r",
       Step::NOTQUEUED, true, false, "Reservation gone.2.r doesn't exist. Step %s has been added to the orphanpath."},
      {"a step asking for a reservation its owner may use is bound", Step::IDLE, "nobody", rid, "", Step::IDLE, false,
       true, "RES: cmReservation::bind_step: Bind step %s to reservation "},
      {"a step whose owner may not use it waits", Step::HOLD, "daemon", rid, "", Step::NOTQUEUED, true, false,
       "The step owner daemon has no permission to use reservation "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cmStep* s = job_step(row.state, row.user, row.state == Step::RUNNING ? ":machines=" + names_[1] : "");
    ASSERT_NE(s, nullptr);
    const std::string sid = s->id().chars();
    auto with_id = [&](const char* text) {
      std::string line = text;
      const size_t at = line.find("%s");
      if (at != std::string::npos) line.replace(at, 2, sid);
      return line;
    };
    LogCapture log(D_RESERVATION | D_FULLDEBUG);
    set_ids(s, row.requested.c_str(), row.bound.c_str());
    EXPECT_EQ(s->state, row.state_after);
    EXPECT_EQ(on_path(central->orphanpath, s), row.orphan);
    EXPECT_EQ(listed(r, s), row.bound_to_r);
    EXPECT_EQ(log.count_containing(with_id(row.line)), 1) << with_id(row.line);
    if (row.state_after == Step::NOTQUEUED) {
      EXPECT_EQ(s->previous_state, Step::IDLE);
      EXPECT_EQ(log.count_containing("->Idle(cur)->Not Queued(new)"), 1);
      EXPECT_EQ(log.count_containing("RES: enqueue_step_reservation: step " + sid +
                                     ": step state has been changed to STATE_NOTQUEUED."),
                1);
    }
    if (row.bound_to_r) {
      EXPECT_STREQ(s->reservation_id.chars(), rid.c_str());
      EXPECT_EQ(s->requested_reservation_id.length(), 0);
      EXPECT_TRUE(on_path(r->reswaitpath, s));
      EXPECT_TRUE(got_bind_order(s, rid));
    } else {
      EXPECT_STREQ(s->reservation_id.chars(), row.bound.c_str());
      EXPECT_STREQ(s->requested_reservation_id.chars(), row.requested.c_str());
    }
    if (row.orphan) {
      // Taken out of the queues: off orphanpath once, and a second removal finds nothing.
      UpdateQueuesGuard queues("test");
      dequeue_step_reservation(s);
      dequeue_step_reservation(s);
      EXPECT_EQ(log.count_containing("has been removed from the orphanpath (rc=1)."), 1);
      EXPECT_EQ(log.count_containing("has been removed from the orphanpath (rc=0)."), 1);
      EXPECT_STREQ(s->reservation_id.chars(), row.bound.c_str());
      central->orphanpath.enqueue(s, nullptr);  // where the queues expect it, for the teardown
    }
  }

  // A bound step that terminates is logged and then processed: it leaves the bound steps.
  cmStep* s = job_step(Step::HOLD, "nobody");
  set_ids(s, "", rid.c_str());
  ASSERT_TRUE(listed(r, s));
  LogCapture log(D_RESERVATION);
  move_step(s, Step::TERMINATED);
  EXPECT_EQ(log.count_containing("RES: enqueue_step_reservation: Step " + std::string(s->id().chars()) +
                                 " is in TERMINATED state."),
            1);
  EXPECT_FALSE(listed(r, s));

  // A step that waits for a missing reservation and terminates does not stay on orphanpath: the
  // reservation's arrival would refile a step that has left the daemon.
  cmStep* waiting = job_step(Step::HOLD, "nobody");
  set_ids(waiting, "gone.3.r", "");
  ASSERT_TRUE(on_path(central->orphanpath, waiting));
  move_step(waiting, Step::TERMINATED);
  EXPECT_FALSE(on_path(central->orphanpath, waiting));
  EXPECT_EQ(log.count_containing("RES: enqueue_step_reservation: Step " + std::string(waiting->id().chars()) +
                                 " is terminated and does not wait for reservation gone.3.r."),
            1);
}

// A step missing from the class queue its flags name is an inconsistency that ends the daemon
// when its binding is refiled (the one piece of code the make and bind commands and the filing of
// a reservation share).
TEST_F(BindTest, AStepMissingFromItsClassQueuesEndsTheDaemon) {
  start_cluster();
  cmStep* queued = job_step(Step::IDLE, "nobody");
  // A step parked on orphanpath counts as not queued.
  cmStep* parked = job_step(Step::IDLE, "nobody");
  set_ids(parked, "gone.9.r", "");
  ASSERT_NE(queued->cm_flags & cmStep::CM_QUEUED_STEP, 0u);
  ASSERT_EQ(parked->cm_flags & cmStep::CM_QUEUED_STEP, 0u);
  struct Case {
    cmStep* step;
    StepQueue AuxClassRec::*queue;
    bool of_user;
    const char* message;
  } cases[] = {
      {queued, &AuxClassRec::queued_queue, true, "not in user class queue."},
      {queued, &AuxClassRec::queued_queue, false, "not in group class queue."},
      {parked, &AuxClassRec::not_queued_queue, true, "not in user class not queued queue."},
      {parked, &AuxClassRec::not_queued_queue, false, "not in group class not queued queue."},
  };
  for (const Case& c : cases) {
    ChildResult result = run_in_child([&] {
      AuxClassRec* record = c.of_user ? c.step->user_class_rec : c.step->group_class_rec;
      (record->*c.queue).remove(c.step);
      central->refile_binding(c.step, [](cmStep* s) { s->reservation_id = string("gone.1.r"); });
    });
    const std::string expected = "Step " + std::string(c.step->id().chars()) + " " + c.message;
    EXPECT_EQ(result.status, 1) << expected;
    EXPECT_NE(result.error.find(expected), std::string::npos) << result.error;
    EXPECT_NE(result.error.find("in file cm/cmStep"), std::string::npos) << result.error;
  }
}

// The requests of the bind command, one after the other on the same steps and reservations.
TEST_F(BindTest, BindCommandTable) {
  start_cluster();
  cmReservation* a = reservation("1", "nobody");
  cmReservation* b = reservation("2", "nobody");
  reservation("3", "nobody", Reservation::CANCEL);
  cmReservation* daemons = reservation("4", "daemon");
  cmStep* s1 = job_step(Step::HOLD, "nobody");
  cmStep* s2 = job_step(Step::HOLD, "nobody");
  cmStep* theirs = job_step(Step::HOLD, "daemon");
  cmStep* running = job_step(Step::RUNNING, "nobody", ":machines=" + names_[0]);
  ASSERT_TRUE(s1 && s2 && theirs && running);
  ASSERT_EQ(running->state, Step::RUNNING);
  const std::string job1 = host_ + "." + std::to_string(1);
  auto sid = [](cmStep* s) { return std::string(s->id().chars()); };

  struct Row {
    const char* what;
    const char* user;
    bool administrator;
    int unbind;
    std::string reservation;
    std::vector<std::string> jobs, steps;
    int reply;
    std::string line;  // one line holding this (empty: none asked)
  };
  const Row rows[] = {
      {"an empty id, even without steps", "nobody", false, 0, "", {}, {}, -17, ""},
      {"no such reservation", "nobody", false, 0, "nosuch.1.r", {}, {sid(s1)}, -17,
       "RES: JobBindCmd: RESERVATION_NOT_EXIST: Reservation nosuch.1.r does not exist."},
      {"a cancelled reservation", "nobody", false, 0, res_id("3"), {}, {sid(s1)}, -21, "is in the CANCEL state."},
      {"a reservation the requester may not use", "daemon", false, 0, res_id("1"), {}, {sid(theirs)}, -19,
       "RES: JobBindCmd: RESERVATION_NO_PERMISSION: daemon has no permission to bind steps to reservation " +
           res_id("1")},
      {"no existing step", "nobody", false, 0, res_id("1"), {}, {host_ + ".99.0"}, -18,
       "RES: JobBindCmd: RESERVATION_REQUEST_DATA_NOT_VALID: step_list is empty."},
      {"another user's step is refused after the answer", "daemon", false, 0, res_id("4"), {}, {sid(s1)}, 0,
       "RES: JobBindCmd: daemon has no permission to bind or unbind step " + sid(s1) + "."},
      {"a running step is not bound", "nobody", false, 0, res_id("1"), {}, {sid(running)}, 0,
       "RES: JobBindCmd: step " + sid(running) + "(STATE:Running) is not in an idle-like state. Bind request is "
                                                   "ignored."},
      {"a step named by its job and by itself is bound once", "nobody", false, 0, res_id("1"), {job1}, {sid(s1)}, 0,
       "RES: JobBindCmd: step " + sid(s1) + " is already bound to reservation " + res_id("1") +
           ". Bind request is ignored."},
      {"rebinding moves the step from A to B", "nobody", false, 0, res_id("2"), {}, {sid(s1)}, 0,
       "RES: unbind_step: Unbind step " + sid(s1) + " from reservation " + res_id("1") + "."},
      {"an administrator binds another owner's step anywhere", "root", true, 0, res_id("1"), {}, {sid(theirs)}, 0,
       "RES: JobBindCmd: requestor=root, isQMadmin=1"},
      {"an unbound step is not unbound", "nobody", false, 1, "", {}, {sid(s2)}, 0,
       "RES: JobBindCmd: step " + sid(s2) + " is not bound to any reservation. Unbind request is ignored."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture log(D_RESERVATION | D_ALWAYS);
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = 1000;
    identity.user = row.user;
    InboundAnswer answer = run_inbound<JobBindInboundTransaction>(
        [&](QmStream& stream) {
          QmBindParms request(0);
          request.user_name = row.user;
          for (const std::string& j : row.jobs) request.job_list.insert(string(j.c_str()));
          for (const std::string& s : row.steps) request.step_list.insert(string(s.c_str()));
          request.reservation_id = string(row.reservation.c_str());
          request.unbind = row.unbind;
          Element* element = &request;
          stream.route(element);
        },
        schedd_, 131, identity, row.administrator);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.value, row.reply);
    EXPECT_EQ(log.count_containing("RES: Got JobBindCmd from API"), 1);
    if (!row.line.empty()) {
      EXPECT_EQ(log.count_containing(row.line), 1) << row.line;
    }
  }
  // Where the steps ended up, and what their schedd was told.
  EXPECT_EQ(s1->reservation_id, b->reservation_id());
  EXPECT_FALSE(listed(a, s1));
  EXPECT_TRUE(listed(b, s1));
  EXPECT_TRUE(got_bind_order(s1, res_id("1")));
  EXPECT_TRUE(got_bind_order(s1, res_id("2")));
  EXPECT_EQ(theirs->reservation_id, a->reservation_id());
  EXPECT_TRUE(got_bind_order(theirs, res_id("1")));
  EXPECT_EQ(running->reservation_id.length(), 0);
  EXPECT_FALSE(listed(daemons, s1));
  EXPECT_EQ(bind_orders(s1, res_id("4")), 0);

  // An unbind takes a step out of its reservation in any state.
  set_ids(running, "", a->reservation_id().chars());
  ASSERT_TRUE(on_path(a->resrunningstepspath, running));
  PeerIdentity identity;
  identity.known = 1;
  identity.uid = 1000;
  identity.user = "nobody";
  InboundAnswer answer = run_inbound<JobBindInboundTransaction>(
      [&](QmStream& stream) {
        QmBindParms request(0);
        request.user_name = "nobody";
        request.step_list.insert(running->id());
        request.step_list.insert(s1->id());
        request.unbind = 1;
        Element* element = &request;
        stream.route(element);
      },
      schedd_, 131, identity);
  ASSERT_TRUE(answer.answered);
  EXPECT_EQ(answer.value, 0);
  EXPECT_EQ(running->reservation_id.length(), 0);
  EXPECT_EQ(s1->reservation_id.length(), 0);
  EXPECT_FALSE(listed(a, running));
  EXPECT_FALSE(on_path(a->resrunningstepspath, running));
  EXPECT_FALSE(listed(b, s1));
  EXPECT_TRUE(got_bind_order(running, ""));
  EXPECT_TRUE(got_bind_order(s1, ""));
  // The rebinding from A to B sent one order naming B.
  EXPECT_EQ(bind_orders(s1, res_id("2")), 1);
}

// A bind order whose exchange fails is sent again by the schedd's queue; the binding in the
// central manager stays as it is meanwhile.
TEST_F(BindTest, AFailedBindOrderIsSentAgainAndTheBindingStands) {
  start_cluster();
  // The schedd closes the first bind connection without an answer.
  ASSERT_EQ(peer_.stop(SIGTERM, 5000), 0);
  setenv("QM_ORDER_PEER_SCRIPT", "126=close", 1);
  std::string why;
  ASSERT_EQ(peer_.start({QM_ORDER_PEER, "-f"}, dir_.file("peer.out"), dir_.file("peer.err"), why), 0) << why;
  unsetenv("QM_ORDER_PEER_SCRIPT");
  ASSERT_TRUE(eventually([&] { return test_sockets::tcp_port_taken(port_); }));
  cmReservation* r = reservation("1", "nobody");
  cmStep* s = job_step(Step::IDLE, "nobody");
  LogCapture log(D_RESERVATION | D_ALWAYS);
  set_ids(s, r->reservation_id().chars(), "");
  EXPECT_TRUE(got_bind_order(s, res_id("1"), 2)) << record();
  EXPECT_GE(log.count_containing("RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. ack=-1."),
            1);
  EXPECT_EQ(log.count_containing("RES: JobBindOutboundTransaction::do_command: step " + std::string(s->id().chars()) +
                                 ": Update Schedd with reservation_id=" + res_id("1") + "."),
            2);
  EXPECT_STREQ(s->reservation_id.chars(), res_id("1").c_str());
  EXPECT_TRUE(listed(r, s));
}

// A reservation that goes releases its steps: a waiting one is filed as an ordinary step again, a
// running one keeps running; both lose the id and their schedd hears of it.
TEST_F(BindTest, UnbindingAllStepsRefilesTheWaitingAndTellsTheSchedd) {
  start_cluster();
  cmReservation* r = reservation("1", "nobody");
  cmStep* waiting = job_step(Step::IDLE, "nobody");
  cmStep* running = job_step(Step::RUNNING, "nobody", ":machines=" + names_[0]);
  for (cmStep* s : {waiting, running}) set_ids(s, "", r->reservation_id().chars());
  ASSERT_TRUE(on_path(r->reswaitpath, waiting));
  ASSERT_TRUE(on_path(r->resrunningstepspath, running));
  ASSERT_FALSE(on_path(central->globalwaitpath, waiting));
  LogCapture log(D_RESERVATION);
  {
    UpdateQueuesGuard queues("test");
    r->unbind_all_steps();
  }
  EXPECT_EQ(log.count_containing("reswaitpath.count()=1, resrunningstepspath.count()=1."), 1);
  EXPECT_EQ(log.count_containing("RES: cmReservation::unbind_all_steps: Step " + std::string(waiting->id().chars()) +
                                 " (STATE:Idle) is in reswaitpath"),
            1);
  EXPECT_EQ(log.count_containing("RES: cmReservation::unbind_all_steps: Step " + std::string(running->id().chars()) +
                                 " (STATE:Running) in resrunningstepspath"),
            1);
  EXPECT_EQ(r->bound_steps().size(), 0);
  EXPECT_EQ(r->reswaitpath.count(), 0);
  EXPECT_EQ(r->resrunningstepspath.count(), 0);
  for (cmStep* s : {waiting, running}) {
    EXPECT_EQ(s->reservation_id.length(), 0);
    EXPECT_TRUE(got_bind_order(s, ""));
  }
  EXPECT_TRUE(on_path(central->globalwaitpath, waiting));
  EXPECT_EQ(running->state, Step::RUNNING);
}

// A reservation that is filed binds the steps waiting for it on orphanpath: one that asks for it
// and one that was bound to it before (a restarted central manager).
TEST_F(BindTest, AFiledReservationBindsTheOrphansWaitingForIt) {
  start_cluster();
  const std::string rid = res_id("9");
  cmStep* asking = job_step(Step::HOLD, "nobody");
  cmStep* bound = job_step(Step::IDLE, "nobody");
  set_ids(asking, rid.c_str(), "");
  set_ids(bound, "", rid.c_str());
  ASSERT_EQ(central->orphanpath.count(), 2);
  ASSERT_EQ(bound->state, Step::NOTQUEUED);
  auto* r = new cmReservation();
  r->get_ref(nullptr);
  Vector<string> none(0, 5);
  r->setReservationAttributes(string(host_.c_str()), 9, string(host_.c_str()), string("nobody"), string("No_Group"),
                              static_cast<int>(time(nullptr)) + 7200, 3600, 0, none, none, Reservation::WAITING);
  reservations_.push_back(r);
  LogCapture log(D_RESERVATION);
  {
    UpdateQueuesGuard queues("test");
    enqueue_reservation(r, false);
  }
  EXPECT_EQ(central->orphanpath.count(), 0);
  EXPECT_EQ(log.count_containing("has been removed from the orphanpath."), 2);
  for (cmStep* s : {asking, bound}) {
    EXPECT_TRUE(listed(r, s)) << s->id().chars();
    EXPECT_TRUE(on_path(r->reswaitpath, s)) << s->id().chars();
    EXPECT_STREQ(s->reservation_id.chars(), rid.c_str());
    EXPECT_EQ(s->requested_reservation_id.length(), 0);
  }
  // Only the step that asked changed its binding: the schedd hears of that one.
  EXPECT_TRUE(got_bind_order(asking, rid));
  EXPECT_EQ(bind_orders(bound, rid), 0);
}

// The make command binds the steps of a RESERVATION_BY_JOBSTEP request: every step of the job
// that the reservation command submitted for it ("MAKERES"), or the named step alone. A step
// bound to one reservation can still be the model of another one for the same period.
TEST_F(BindTest, MakingAReservationBindsItsSteps) {
  start_cluster();
  datum buffer{nullptr, 0};
  QmStream replies(&buffer, NetStream::ENCODE);
  const long long start_at = time(nullptr) + 7200;
  auto make = [&](int number, cmStep* s, const char* owner, int administrator) {
    MakeReservationInboundTransaction t(replies, schedd_);
    t.start_time = static_cast<int>(start_at);
    t.duration = 3600;
    t.reserve_by = RESERVATION_BY_JOBSTEP;
    t.job_step = s->id();
    t.owner = owner;
    t.qm_group = "No_Group";
    t.requester_is_admin = administrator;
    t.schedd_host = host_.c_str();
    t.submit_host = host_.c_str();
    t.reservation_number = number;
    t.reservation_id = string(host_.c_str()) + "." + string(number) + ".r";
    UpdateQueuesGuard queues("test");
    TracedLock servers(central->serverpath, "serverpath", "test", TracedLock::READ);
    EXPECT_EQ(t.checkRequest(), 0);
    EXPECT_EQ(t.checkLimits(), 0);
    EXPECT_EQ(t.selectMachines(), 0);
    if (t.result_code == 0) t.makeReservation();
    return t.result_code;
  };
  auto made = [&](int number) {
    string key(res_id(std::to_string(number)).c_str());
    cmReservation* r = central->global_reservation_path.find(&key);
    if (r != nullptr) {
      reservations_.push_back(r);  // the path's reference stays; the test's goes at the end
    }
    return r;
  };

  // Two steps of one job wait for the reservation being made.
  ASSERT_EQ(take_in("1 0:17:wall=600:class=c1 1:17:wall=600:class=c1 user=nobody"), 1);
  jobs_ = 1;
  cmStep* first = held_step("1.0");
  cmStep* second = held_step("1.1");
  set_ids(first, "MAKERES", "");
  set_ids(second, "MAKERES", "");
  {
    LogCapture log(D_RESERVATION);
    ASSERT_EQ(make(1, first, "nobody", 0), 0);
    for (cmStep* s : {first, second}) {
      EXPECT_EQ(log.count_containing("RES: MakeReservationCmd: Bind step " + std::string(s->id().chars()) +
                                     " to reservation " + res_id("1")),
                1);
    }
  }
  cmReservation* r1 = made(1);
  ASSERT_NE(r1, nullptr);
  for (cmStep* s : {first, second}) {
    EXPECT_TRUE(listed(r1, s));
    EXPECT_EQ(s->requested_reservation_id.length(), 0);
    EXPECT_TRUE(got_bind_order(s, res_id("1")));
  }
  EXPECT_EQ(central->orphanpath.count(), 0);

  // One step of its own, bound by its owner, then by the administrator to a second reservation of
  // the same period on another machine.
  cmStep* alone = job_step(Step::HOLD, "nobody");
  {
    LogCapture log(D_RESERVATION);
    ASSERT_EQ(make(2, alone, "nobody", 0), 0);
    EXPECT_EQ(log.count_containing("RES: MakeReservationCmd: Bind step " + std::string(alone->id().chars()) +
                                   " only to reservation " + res_id("2")),
              1);
  }
  cmReservation* r2 = made(2);
  ASSERT_NE(r2, nullptr);
  EXPECT_TRUE(listed(r2, alone));
  EXPECT_TRUE(got_bind_order(alone, res_id("2")));
  ASSERT_EQ(make(3, alone, "root", 1), 0);
  cmReservation* r3 = made(3);
  ASSERT_NE(r3, nullptr);
  EXPECT_FALSE(listed(r2, alone));
  EXPECT_TRUE(listed(r3, alone));
  EXPECT_STREQ(alone->reservation_id.chars(), res_id("3").c_str());
  EXPECT_TRUE(got_bind_order(alone, res_id("3")));
  free(buffer.dptr);
}

}  // namespace
