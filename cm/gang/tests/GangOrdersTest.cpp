// The gang scheduler's start and resume orders of steps placed over running steps: the waiter's
// one clock for all victims, the cancellation of a victim that stays Preempt Pending, the
// deadline, the start thread that cm::start_step uses and the orders whose thread could not be
// started. The waiter runs on a test clock (one second per poll, no real wait) unless said.
#include <gtest/gtest.h>
#include <errno.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GangVictimsFixture.h"
#include "LogCapture.h"
#include "WindowPoolAdapter.h"
#include "HoldandDefer.h"
#include "NegotiatorCmd.h"
#include "qm/AdapterUsage.h"
#include "qm/ContextRef.h"
#include "qm/Thread.h"

namespace {

const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_LOCKING | D_THREAD;
const time_t kStart = 1000000;

std::atomic<time_t> test_now{kStart};
// Called after each poll's second has passed (from the waiter's thread, which holds no lock).
std::function<void(time_t)> after_sleep;

time_t test_clock() { return test_now.load(); }
void test_sleep(int seconds) {
  BlockingSection waiting;
  test_now += seconds;
  if (after_sleep) after_sleep(test_now.load());
}

class GangOrdersTest : public GangVictimsTest {
 protected:
  void SetUp() override {
    GangVictimsTest::SetUp();
    test_now = kStart;
    after_sleep = nullptr;
    Gang::set_order_clock(test_clock, test_sleep);
    machine_->set_flag(cmMachine::SCHEDD_UP);
    threads_before_ = Thread::running_thread_count();
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return Thread::running_thread_count() <= threads_before_; }));
    Gang::set_order_clock(nullptr, nullptr);
    after_sleep = nullptr;
    GangVictimsTest::TearDown();
  }

  // Victims of the step, Preempt Pending, on its list with one reference each (the 95s queued).
  std::vector<cmStep*> victims_of(cmStep* by, int count) {
    std::vector<cmStep*> made;
    Accumulator acc(1);
    for (int i = 0; i < count; ++i) {
      made.push_back(entered("A", Step::RUNNING, workers_[static_cast<size_t>(i) % workers_.size()], 0));
      acc.preempt_steps.insert_last(made.back());
    }
    UpdateQueuesGuard queues("test");
    UiList<Backfill> unused;
    gang_->update_machine_step_preemption(unused, by, &acc);
    return made;
  }
  // How the references of a Preempt Pending step change when it moves to Remove Pending in the
  // queues (no list involved).
  int queue_change_of_a_cancel() {
    cmStep* control = victims_of(preemptor("B"), 1)[0];
    const int before = references(control);
    intake_->move(control, Step::REMOVE_PENDING);
    return references(control) - before;
  }
  static std::string start_of(cmStep* s) { return std::string("flag 32000003 code 3 \"") + s->id().chars() + "\""; }
  static std::string remove_of(cmStep* s, const char* by) {
    return std::string("code 6 \"") + s->id().chars() + "\" \"" + by + "\"\n";
  }
  static std::string cancelled(cmStep* s) {
    return std::string(" step ") + s->id().chars() +
           " did not change state from preempt pending to preempted within 160 seconds. Cancelling... ";
  }

  static inline int threads_before_ = 0;
};

class GangOrdersAdminTest : public GangOrdersTest {
 protected:
  std::string more_keywords() const override { return "PREEMPT_CLASS.B = all:A\nQMILL_ADMIN = boss deputy\n"; }
};

// An order of the step's pending list that counts its purges.
class CountedPrioOrder : public JobPrioCommand {
 public:
  CountedPrioOrder(cmStep* step, std::atomic<int>* purged) : JobPrioCommand(step), purged_(purged) {}
  void purge() override { ++*purged_; }

 private:
  std::atomic<int>* purged_;
};

TEST_F(GangOrdersTest, VictimsThatAreOrBecomePreemptedEndTheWaitWithoutACancellation) {
  start_peer(SCHEDD);
  struct Case {
    const char* what;
    int victims;
    bool already_preempted;
    int preempted_after;  // seconds of waiting until the fixture reports the victim preempted
    int seconds;
  } cases[] = {
      {"no victim", 0, false, 0, 0},
      {"a victim already preempted", 1, true, 0, 0},
      {"a victim preempted after 5 s", 1, false, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_now = kStart;
    cmStep* by = preemptor("B");
    std::vector<cmStep*> victims = victims_of(by, c.victims);
    std::vector<int> refs;
    for (cmStep* v : victims) {
      if (c.already_preempted) intake_->move(v, Step::PREEMPTED);
      refs.push_back(references(v));
    }
    after_sleep = [&](time_t now) {
      if (now - kStart == c.preempted_after) intake_->move(victims[0], Step::PREEMPTED);
    };
    LogCapture log(kTrace);
    Gang::sendJobOrder(by, new JobStartCommand(by));
    after_sleep = nullptr;
    EXPECT_EQ(log.count_containing(" all steps changed state to preempted in " + std::to_string(c.seconds) +
                                   " seconds"),
              1);
    EXPECT_EQ(log.count_containing("Cancelling..."), 0);
    for (size_t i = 0; i < victims.size(); ++i) {
      EXPECT_EQ(log.count_containing(std::string(" step ") + victims[i]->id().chars() + " changed state to preempted"),
                1);
      EXPECT_EQ(victims[i]->state, Step::PREEMPTED);
      EXPECT_EQ(references(victims[i]), refs[i] - 1) << "the list's reference is given back";
    }
    EXPECT_EQ(by->gang_victims().count(), 0);
    ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  }
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 6 "), 0) << record();
}

TEST_F(GangOrdersAdminTest, AStuckVictimIsCancelledAtTheCancelTimeThenTheOrderGoes) {
  // No schedd yet: the victim's other order waits on the queue to be purged.
  cmStep* by = preemptor("B");
  std::vector<cmStep*> victims = victims_of(by, 1);
  cmStep* v = victims[0];
  const int refs = references(v);
  std::atomic<int> purged{0};
  send(new CountedPrioOrder(v, &purged));
  time_t cancelled_at = 0;
  after_sleep = [&](time_t now) {
    if (cancelled_at == 0 && v->state == Step::REMOVE_PENDING) cancelled_at = now;
  };
  LogCapture log(kTrace);
  Gang::sendJobOrder(by, new JobStartCommand(by));
  after_sleep = nullptr;

  EXPECT_EQ(log.count_containing(cancelled(v)), 1);
  EXPECT_EQ(log.count_containing(std::string(" step ") + v->id().chars() + " changed state to preempted"), 0);
  EXPECT_EQ(log.count_containing(std::string(v->id().chars()) +
                                 " state change Running(old)->Preempt Pending(cur)->Remove Pending(new)"),
            1);
  EXPECT_EQ(log.count_containing(" LOCK: Update Queues lock requested for Gang::do_dispatching"), 1);
  EXPECT_EQ(log.count_containing(" LOCK: Queues lock was released for Gang::do_dispatching"), 1);
  EXPECT_EQ(log.count_containing(" all steps changed state to preempted in 160 seconds"), 1);
  EXPECT_EQ(test_now.load() - kStart, 160) << "cancelled at the first check at the cancel time";
  EXPECT_EQ(v->state, Step::REMOVE_PENDING);
  EXPECT_EQ(v->previous_state, Step::PREEMPT_PENDING);
  EXPECT_EQ(purged.load(), 1) << "its pending orders are purged";
  EXPECT_EQ(by->gang_victims().count(), 0);

  start_peer(SCHEDD);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  ASSERT_TRUE(idle());
  const std::string text = record();
  ASSERT_EQ(recorded(remove_of(v, "boss")), 1) << text;
  EXPECT_LT(text.find(remove_of(v, "boss")), text.find(start_of(by))) << "the remove goes before the start";
  EXPECT_EQ(references(v), refs - 1 + queue_change_of_a_cancel()) << "the list's reference is given back";
}

TEST_F(GangOrdersTest, TwoStuckVictimsAreCancelledOnOneClockAndWithoutAnAdministratorTheNameIsEmpty) {
  start_peer(SCHEDD);
  cmStep* by = preemptor("B");
  std::vector<cmStep*> victims = victims_of(by, 2);
  // The first victim's state as each poll ends: it is cancelled between the polls ending at
  // t0 + 160 and t0 + 161.
  time_t first_seen_removed = 0;
  after_sleep = [&](time_t now) {
    if (first_seen_removed == 0 && victims[0]->state == Step::REMOVE_PENDING) first_seen_removed = now;
  };
  LogCapture log(kTrace);
  Gang::sendJobOrder(by, new JobStartCommand(by));
  after_sleep = nullptr;
  // The first at t0 + 160, the second after its first one-second poll.
  EXPECT_EQ(first_seen_removed - kStart, 161);
  EXPECT_EQ(log.count_containing(" all steps changed state to preempted in 161 seconds"), 1);
  for (cmStep* v : victims) {
    EXPECT_EQ(log.count_containing(cancelled(v)), 1);
    EXPECT_EQ(v->state, Step::REMOVE_PENDING);
    ASSERT_TRUE(eventually([&] { return recorded(remove_of(v, "")) == 1; })) << record();
  }
  ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  ASSERT_TRUE(idle());
}

TEST_F(GangOrdersTest, AtTheDeadlineEveryVictimLeftIsCancelledAndTheOrderStillGoes) {
  start_peer(SCHEDD);
  cmStep* by = preemptor("B");
  // The first 20 stuck ones take the time from t0 + 160 to the deadline; five are not examined.
  std::vector<cmStep*> victims = victims_of(by, 26);
  std::vector<int> refs;
  for (cmStep* v : victims) refs.push_back(references(v));
  LogCapture log(kTrace);
  Gang::sendJobOrder(by, new JobStartCommand(by));
  EXPECT_EQ(test_now.load() - kStart, 180) << "no poll after the deadline";
  EXPECT_EQ(log.count_containing(" all steps changed state to preempted in 180 seconds"), 1);
  EXPECT_EQ(by->gang_victims().count(), 0);
  for (size_t i = 0; i < victims.size(); ++i) {
    EXPECT_EQ(victims[i]->state, Step::REMOVE_PENDING) << i;
    EXPECT_EQ(log.count_containing(cancelled(victims[i])), 1) << i;
  }
  ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  ASSERT_TRUE(idle());
  EXPECT_EQ(recorded(" code 6 "), 26) << record();
  const std::string text = record();
  EXPECT_LT(text.find(remove_of(victims.back(), "")), text.find(start_of(by)));
  const int change = queue_change_of_a_cancel();
  for (size_t i = 0; i < victims.size(); ++i) EXPECT_EQ(references(victims[i]), refs[i] - 1 + change) << i;
}

TEST_F(GangOrdersTest, AResumeOrderCarriesTheIdCopiedWhenItsThreadBegan) {
  start_peer(SCHEDD);
  cmStep* by = preemptor("B");
  by->get_ref(nullptr);  // the thread's reference
  Gang::sendJobResume(by);
  ASSERT_TRUE(eventually([&] { return recorded(std::string("flag 32000060 code 96 \"") + by->id().chars() + "\"\n") == 1; }))
      << record();
  ASSERT_TRUE(idle());
}

TEST_F(GangOrdersTest, OnTheRealClockAVictimReportedPreemptedEndsTheWaitWithinTwoPolls) {
  Gang::set_order_clock(nullptr, nullptr);
  start_peer(SCHEDD);
  cmStep* by = preemptor("B");
  std::vector<cmStep*> victims = victims_of(by, 1);
  LogCapture log(kTrace);
  ASSERT_GE(gang_->start_order_thread(by, 0), 0);
  const auto reported = std::chrono::steady_clock::now();
  intake_->move(victims[0], Step::PREEMPTED);
  const std::string seen = std::string(" step ") + victims[0]->id().chars() + " changed state to preempted";
  ASSERT_TRUE(log.wait_for(seen));
  // The poll after the report ends the wait: within two poll intervals.
  EXPECT_LE(std::chrono::steady_clock::now() - reported, std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  EXPECT_EQ(log.count_containing(seen), 1);
  EXPECT_EQ(log.count_containing("Cancelling..."), 0);
  ASSERT_TRUE(idle());
}

TEST_F(GangOrdersTest, StartStepUsesTheThreadOnlyForAGangStepWithVictims) {
  start_peer(SCHEDD);
  struct Case {
    const char* what;
    bool gang;
    int victims;
    bool thread;
  } cases[] = {
      {"gang kind with a victim", true, 1, true},
      {"gang kind without victims", true, 0, false},
      {"another kind with a victim", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmStep* by = preemptor("B");
    std::vector<cmStep*> victims = victims_of(by, c.victims);
    for (cmStep* v : victims) intake_->move(v, Step::PREEMPTED);
    HoldandDefer other;
    if (!c.gang) central->scheduler = &other;
    LogCapture log(kTrace);
    {
      UpdateQueuesGuard hold("test");
      StepLockGuard lock(by, StepLockGuard::WRITE, "test");
      central->start_step(by);
    }
    central->scheduler = gang_;
    ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
    // Only the waiter logs the summary; the queue's sender threads log their starts too.
    EXPECT_EQ(log.count_containing(" all steps changed state to preempted in "), c.thread ? 1 : 0);
    if (c.thread) {
      EXPECT_GE(log.count_containing("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*): "
                                     "Allocated new thread, running thread count = "),
                1);
    }
    if (!c.gang) {
      // The list stays for the gang pass to give back.
      EXPECT_EQ(by->gang_victims().count(), 1);
    }
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([] { return Thread::running_thread_count() <= threads_before_; }));
  }
}

TEST_F(GangOrdersTest, AnOrderWhoseThreadCannotStartWaitsForTheNextPassAndHoldsItsStep) {
  start_peer(SCHEDD);
  cmStep* by = preemptor("B");
  intake_->move(victims_of(by, 1)[0], Step::PREEMPTED);
  const int refs = references(by);
  central->negotiation_requested = 0;
  LogCapture log(kTrace);
  Thread::fail_next_start(EAGAIN);
  EXPECT_LT(gang_->start_order_thread(by, 0), 0);
  EXPECT_EQ(log.count_containing("Unable to allocate thread"), 1);
  EXPECT_EQ(gang_->orders_waiting_thread(), 1);
  EXPECT_EQ(references(by), refs + 1) << "the waiting list holds the step";
  EXPECT_EQ(central->negotiation_requested.load(), 1);

  // Still failing: it stays and asks again.
  central->negotiation_requested = 0;
  Thread::fail_next_start(EAGAIN);
  EXPECT_EQ(gang_->retry_order_threads(), 1);
  EXPECT_EQ(central->negotiation_requested.load(), 1);

  // The gang pass starts it first.
  central->negotiation_requested = 0;
  gang_->do_dispatching();
  EXPECT_EQ(gang_->orders_waiting_thread(), 0);
  EXPECT_EQ(central->negotiation_requested.load(), 0);
  ASSERT_TRUE(eventually([&] { return recorded(start_of(by)) == 1; })) << record();
  ASSERT_TRUE(idle());
  ASSERT_TRUE(eventually([] { return Thread::running_thread_count() <= threads_before_; }));
  EXPECT_EQ(references(by), refs) << "the thread gave its reference back";
}

// The owner lets the waiting step go while its thread waits for a victim: the thread's own
// reference keeps it until the order is queued (ASan reports a use after free otherwise).
TEST_F(GangOrdersTest, TheWaitingStepOutlivesItsOwnerWhileTheThreadWaits) {
  start_peer(SCHEDD);
  cmStep* by = make_step(4242);
  by->get_ref(nullptr);
  by->schedd_machine = machine_;
  machine_->get_ref(nullptr);
  std::vector<cmStep*> victims = victims_of(by, 1);
  std::atomic<bool> released{false};
  after_sleep = [&](time_t) {
    if (released.load()) intake_->move(victims[0], Step::PREEMPTED);
    while (!released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  ASSERT_GE(gang_->start_order_thread(by, 0), 0);
  by->rel_ref(nullptr);  // the owner's last reference
  released = true;
  ASSERT_TRUE(eventually([&] { return recorded("flag 32000003 code 3 \".4242\"") == 1; })) << record();
  ASSERT_TRUE(idle());
  ASSERT_TRUE(eventually([] { return Thread::running_thread_count() <= threads_before_; }));
  after_sleep = nullptr;
}

}  // namespace

namespace {

// Recovered (mode 0), preempted by the system, then resumed (mode 1): the adapter takes the usage
// only the first time and commits it both times; the resume leaves the step Resume Pending with no
// preempting id, gives back the initiators its preemption held, and its thread, started on the
// second try, sends the 96.
TEST_F(GangOrdersTest, ARecoveredStepResumedLaterTakesItsUsagesOnceAndSendsItsResume) {
  start_peer(SCHEDD);
  cmMachine* m = workers_[0];
  cmStep* s = entered("A", Step::RUNNING, m, 0);
  RunClassRec* runclass = m->get_runclass(s->class_rec);
  runclass->max = 4;
  ContextRef<WindowPoolAdapter> adapter(new WindowPoolAdapter(4), "test");
  adapter->set_adapterName(string("sw0"));
  {
    UiListCursor cursor = nullptr;
    Node* node = s->nodes().next(cursor);
    auto* usage = new QmAdapterUsage;
    usage->window = 2;
    node->machineUsage(m)->addAdapter(adapter.get(), usage);
  }
  auto reassign = [&](int mode) {
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    return gang_->reassign_step(s, mode);
  };
  ASSERT_EQ(reassign(0), 0);
  EXPECT_EQ(adapter->takes, 1);
  EXPECT_EQ(adapter->commits, 1);
  EXPECT_EQ(s->state, Step::RUNNING);

  // Preempted by the system: its cell is given up, its initiators held as preempted.
  m->releaseGangMatrixSlot(0, 0);
  s->preempting_step_id = string("other.1.0");
  intake_->move(s, Step::PREEMPTED);
  EXPECT_EQ(m->preempted_initiators, 1);

  central->negotiation_requested = 0;
  Thread::fail_next_start(EAGAIN);
  LogCapture log(kTrace);
  ASSERT_EQ(reassign(1), 0);
  EXPECT_EQ(adapter->takes, 1) << "not taken again once reassigned";
  EXPECT_EQ(adapter->commits, 2);
  EXPECT_EQ(s->state, Step::RESUME_PENDING);
  EXPECT_EQ(s->previous_state, Step::PREEMPTED);
  EXPECT_EQ(s->preempting_step_id.length(), 0);
  EXPECT_EQ(log.count_containing(std::string(s->id().chars()) + " state change Running(old)->Preempted(cur)->Resume Pending(new)"), 1);
  EXPECT_EQ(m->preempted_initiators, 0) << "lowered once, by leaving the preempted queue";
  EXPECT_EQ(m->queryGangMatrixSlot(0, 0), s);
  EXPECT_EQ(log.count_containing("recovery_initiators"), 0) << "mode 1 frees no recovery initiators";

  // Its thread could not be started: the order waits for the next pass.
  EXPECT_EQ(log.count_containing("Unable to allocate thread"), 1);
  EXPECT_EQ(gang_->orders_waiting_thread(), 1);
  EXPECT_EQ(central->negotiation_requested.load(), 1);
  EXPECT_EQ(recorded(" code 96 "), 0);
  EXPECT_EQ(gang_->retry_order_threads(), 0);
  ASSERT_TRUE(eventually([&] { return recorded(std::string("flag 32000060 code 96 \"") + s->id().chars() + "\"\n") == 1; }))
      << record();
  ASSERT_TRUE(idle());
  m->releaseGangMatrixSlot(0, 0);
}

}  // namespace
