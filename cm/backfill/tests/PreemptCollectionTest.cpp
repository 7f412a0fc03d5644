// The job start preemption collection in-process on the backfill fixture: the start dispatch of
// a placed step, the victims' orders by method, the schedd's reports (run by the real inbound
// transactions) that free the waiting steps, the resume dispatch, the stuck records, the
// re-booking around a victim's end, the immediate steps, the dump, and reports on another thread
// during passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BackfillFixture.h"
#include "ClassRec.h"
#include "StepReports.h"
#include "qm/DebugFlags.h"

namespace {

const DebugMask kCollectionLog = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG;

std::string quoted(cmStep* s) { return std::string("\"") + s->id().chars() + "\""; }

}  // namespace

class PreemptCollectionTest : public BackfillTest {
 protected:
  void SetUp() override {
    BackfillTest::SetUp();
    static int tests = 0;
    const std::string prefix = "pc" + std::to_string(++tests) + "-";
    for (int i = 0; i < 3; ++i) names_.push_back(prefix + std::to_string(i));
    start("", machines(names_, "small small big big", 4) + "[class small]\n[class big]\n");
    report(names_, 4);
  }

  // A step of the class that a pass started and its JobStarted report made Running.
  cmStep* running(int job, const std::string& job_class = "small") {
    const std::string name = std::to_string(job) + ".0";
    EXPECT_EQ(take_in(std::to_string(job) + " 0:0:wall=600:class=" + job_class), 1);
    pass();
    cmStep* s = held_step(name);
    EXPECT_EQ(s->state, Step::PENDING) << name;
    EXPECT_TRUE(peer_got("code 3 " + quoted(s))) << record();
    EXPECT_TRUE(report<JobStartedCommand>(s, {s->dispatch_time}));
    EXPECT_EQ(s->state, Step::RUNNING) << name;
    return s;
  }

  // A step of the class taken in and placed now (virtually), not yet handed to the collection.
  cmStep* placed(int job, const std::string& job_class = "big", const std::string& keys = "") {
    EXPECT_EQ(take_in(std::to_string(job) + " 0:0:wall=600:class=" + job_class + keys), 1);
    cmStep* s = held_step(std::to_string(job) + ".0");
    EXPECT_TRUE(place_now(s));
    EXPECT_GT(s->totalMachines(), 0);
    return s;
  }

  // The victim's record with the method, made before its preemptor names it.
  void victim_method(cmStep* victim, int method) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
    (*collection->getPreemptPendingCMStepContainer(victim))->method = method;
  }

  int recorded(const std::string& part) const { return count_of(record(), part); }
  bool collection_empty() const {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    return collection->StartingSet.empty() && collection->PreemptPendingSet.empty() &&
           collection->toBePreempted.empty();
  }


  std::vector<std::string> names_;
};

// A placed step without victims and without a later preemptor's mark starts at once: the start
// order within the pass, no record, a Linux machine marking it non-suspendable once per usage.
TEST_F(PreemptCollectionTest, AStepWithoutVictimsStartsWithinThePassAndLeavesNoRecord) {
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:min=2:max=2"), 1);
  LogCapture log(kCollectionLog);
  pass();
  cmStep* s = held_step("1.0");
  EXPECT_EQ(log.count_containing("BF PR: addStartingCMStep(" + id("1.0") + ")"), 1);
  EXPECT_EQ(log.count_containing("BF PR: dispatching start order for " + id("1.0")), 1);
  EXPECT_EQ(s->state, Step::PENDING);
  EXPECT_EQ(s->start_waiting, 0);
  EXPECT_TRUE(collection_empty());
  EXPECT_EQ(log.count_containing("BF PR: " + id("1.0") + " marked non-suspendable; mach "), 2);
  EXPECT_EQ(s->suspendable, 0);
  EXPECT_TRUE(peer_got("code 3 " + quoted(s))) << record();
}

// Each method sends its order and no start; the victim's report that it left starts the waiting
// step during that report's handling, before any pass.
TEST_F(PreemptCollectionTest, EachMethodOrdersTheVictimAndItsReportDispatchesTheWaitingStep) {
  struct Case {
    int method;
    const char* order;  // after the victim's id
    Step::state_code victim_state;
    enum { PREEMPTED_REPORT, VACATED_REPORT, REMOVED_REPORT } report;
  };
  const Case cases[] = {
      {0, "code 95 %v \"%w\"", Step::PREEMPT_PENDING, Case::PREEMPTED_REPORT},
      {1, "code 133 %v \"Quarrymill\" 1", Step::VACATE_PENDING, Case::VACATED_REPORT},
      {2, "code 133 %v \"Quarrymill\" 0", Step::REMOVE_PENDING, Case::REMOVED_REPORT},
      {3, "code 133 %v \"Quarrymill\" 3", Step::VACATE_PENDING, Case::VACATED_REPORT},
      {4, "code 133 %v \"Quarrymill\" 2", Step::VACATE_PENDING, Case::VACATED_REPORT},
  };
  int job = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method));
    cmStep* victim = running(job++);
    cmStep* waiting = placed(job++);
    victim_method(victim, c.method);
    LogCapture log(kCollectionLog);
    add_starting(waiting, {victim});
    std::string order = c.order;
    order.replace(order.find("%v"), 2, quoted(victim));
    if (order.find("%w") != std::string::npos) order.replace(order.find("%w"), 2, waiting->id().chars());
    EXPECT_TRUE(peer_got(order)) << record();
    EXPECT_EQ(victim->state, c.victim_state);
    EXPECT_EQ(waiting->start_waiting, 1);
    EXPECT_EQ(recorded("code 3 " + quoted(waiting)), 0);
    EXPECT_EQ(log.count_containing("BF PR: step preempted " + std::string(victim->id().chars())), 1);
    {
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::READ);
      StepLockGuard lock(waiting, StepLockGuard::WRITE, "test");
      EXPECT_EQ(collection->buildPreemptWaitList(waiting), 1);
      EXPECT_STREQ(waiting->preempt_wait_list[0].chars(), victim->id().chars());
    }

    switch (c.report) {
      case Case::PREEMPTED_REPORT:
        EXPECT_TRUE(report<JobPreemptedInboundTransaction>(victim, {}));
        EXPECT_EQ(victim->state, Step::PREEMPTED);
        EXPECT_NE(victim->released_by_preempt, 0);
        break;
      case Case::VACATED_REPORT:
        EXPECT_TRUE(report<JobVacatedCommand>(victim, {victim->dispatch_time}));
        break;
      case Case::REMOVED_REPORT:
        EXPECT_TRUE(report<JobRemovedCommand>(victim, {victim->dispatch_time}));
        break;
    }
    // The start went out during the report: no pass ran since.
    EXPECT_EQ(waiting->state, Step::PENDING);
    EXPECT_EQ(waiting->start_waiting, 0);
    EXPECT_TRUE(collection_empty());
    EXPECT_TRUE(peer_got("code 3 " + quoted(waiting))) << record();
  }
}

// The rule's method, not its kind, is the victim's: a rule of kind ALL (0) with method vacate (1)
// sends 133 with 1 and no preempt order.
TEST_F(PreemptCollectionTest, TheVictimsMethodIsTheRulesMethodNotItsKind) {
  cmStep* victim = running(1, "small");
  cmStep* waiting = placed(2, "big");
  auto* rules = new PreemptClassRec;
  rules->class_names.insert_last(new string("small"));
  rules->class_recs.insert_last(victim->class_rec);
  rules->preemption_type.insert(0);
  rules->preemption_value.insert(1);
  rules->preemption_priority.insert(0);
  waiting->class_rec->preempt_rules = rules;
  add_starting(waiting, {victim});
  EXPECT_TRUE(peer_got("code 133 " + quoted(victim) + " \"Quarrymill\" 1")) << record();
  EXPECT_EQ(recorded("code 95 " + quoted(victim)), 0);
  EXPECT_EQ(victim->state, Step::VACATE_PENDING);
  waiting->class_rec->preempt_rules = nullptr;
  delete rules;
}

// A method that sends no order is refused where a rule sets it and warned about where a record
// carries it: no order goes out and the preemptor waits.
TEST_F(PreemptCollectionTest, AMethodBeyondTheOrdersSendsNothingAndThePreemptorWaits) {
  cmStep* victim = running(1, "small");
  cmStep* waiting = placed(2, "big");
  victim_method(victim, 5);
  auto* rules = new PreemptClassRec;
  rules->class_names.insert_last(new string("allclasses"));
  rules->class_recs.insert_last(nullptr);
  rules->preemption_type.insert(0);
  rules->preemption_value.insert(7);
  rules->preemption_priority.insert(0);
  waiting->class_rec->preempt_rules = rules;
  LogCapture log(D_ALWAYS | D_NEGOTIATE);
  add_starting(waiting, {victim});
  EXPECT_EQ(log.count_containing("BF PR: preempt method 7 of the rule of step " + std::string(waiting->id().chars())),
            1);
  EXPECT_EQ(log.count_containing("BF PR: WARNING step " + std::string(victim->id().chars()) +
                                 " has preempt method 5, which sends no order; it is not preempted."),
            1);
  EXPECT_EQ(log.count_containing("BF PR: step preempted"), 0);
  EXPECT_EQ(victim->state, Step::RUNNING);
  EXPECT_EQ(waiting->start_waiting, 1);
  waiting->class_rec->preempt_rules = nullptr;
  delete rules;
}

// A Starting victim waits on the to-be-preempted list; a second order does not queue it again;
// its JobStarted report sends the order.
TEST_F(PreemptCollectionTest, AStartingVictimIsPreemptedAtItsJobStartedReport) {
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small"), 1);
  pass();
  cmStep* victim = held_step("1.0");
  move_step(victim, Step::STARTING);
  cmStep* waiting = placed(2);
  victim_method(victim, 1);
  LogCapture log(kCollectionLog);
  add_starting(waiting, {victim});
  EXPECT_EQ(log.count_containing("BF PR: add step " + std::string(victim->id().chars()) +
                                 " to the to-be-preempted list"),
            1);
  {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
    (*collection->findPreemptPendingStep(victim))->preempt(nullptr);
    EXPECT_EQ(collection->toBePreempted.size(), 1u);
  }
  EXPECT_EQ(log.count_containing("to the to-be-preempted list"), 1);
  EXPECT_EQ(log.count_containing("ERROR tried adding duplicate"), 0);
  EXPECT_EQ(recorded("code 133 " + quoted(victim)), 0);

  EXPECT_TRUE(report<JobStartedCommand>(victim, {victim->dispatch_time}));
  EXPECT_EQ(log.count_containing("BF PR: startSuccessEventHandler() will preempt " + std::string(victim->id().chars())),
            1);
  EXPECT_TRUE(peer_got("code 133 " + quoted(victim) + " \"Quarrymill\" 1")) << record();
  EXPECT_EQ(victim->state, Step::VACATE_PENDING);
  EXPECT_TRUE(JobStartPreemptCollection::instance()->toBePreempted.empty());
}

// A waiting step that was Preempted is resumed: 96, Resume Pending, and its ResumedJob 600 s after
// the preemption moves both end times by 600. A resume whose machines left the server path stays
// Preempted with no order and keeps its machines. A step without a schedd machine gets no order.
TEST_F(PreemptCollectionTest, APreemptedStepIsResumedAndItsEndTimesMoveByTheTimePreempted) {
  enum Variant { MACHINES_THERE = 1, MACHINES_GONE, SCHEDD_GONE };
  for (Variant variant : {MACHINES_THERE, MACHINES_GONE, SCHEDD_GONE}) {
    SCOPED_TRACE(variant);
    const bool machines_gone = variant == MACHINES_GONE;
    cmStep* s = running(variant);
    victim_method(s, 0);
    {
      JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
      UpdateQueuesGuard queues("test");
      TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
      (*collection->findPreemptPendingStep(s))->preempt(nullptr);
    }
    ASSERT_EQ(s->state, Step::PREEMPT_PENDING);
    ASSERT_TRUE(report<JobPreemptedInboundTransaction>(s, {}));
    ASSERT_EQ(s->state, Step::PREEMPTED);
    EXPECT_TRUE(collection_empty());
    const int machines = s->totalMachines();
    ASSERT_GT(machines, 0);
    cmMachine* first = s->first_machine;
    if (machines_gone) synthetic_cluster::leave_server_path(*central, {first});

    cmMachine* schedd = s->schedd_machine;
    if (variant == SCHEDD_GONE) s->schedd_machine = nullptr;
    LogCapture log(kCollectionLog);
    add_starting(s, {});
    if (machines_gone) {
      EXPECT_EQ(log.count_containing("BF PR: WARNING in void JobStartPreemptCollection::dispatchStartCMStepTransaction("
                                     "cmStep*) - some resources of step " +
                                     std::string(s->id().chars()) + " are not available"),
                1);
      EXPECT_EQ(s->state, Step::PREEMPTED);
      EXPECT_EQ(s->totalMachines(), machines);
      EXPECT_EQ(recorded("code 96 " + quoted(s)), 0);
      EXPECT_EQ(log.count_containing("virtual_unassign_step"), 0);
      continue;
    }
    if (variant == SCHEDD_GONE) {
      EXPECT_EQ(log.count_containing("step " + std::string(s->id().chars()) +
                                     " has no schedd machine; its resume order is dropped"),
                1);
      s->schedd_machine = schedd;
      EXPECT_EQ(recorded("code 96 " + quoted(s)), 0);
      continue;
    }
    EXPECT_EQ(s->state, Step::RESUME_PENDING);
    EXPECT_TRUE(peer_got("code 96 " + quoted(s))) << record();
    const int expected = s->expected_end_time;
    const int soft = s->soft_limit_end_time;
    s->preemption_time = static_cast<int>(time(nullptr)) - 600;
    ASSERT_TRUE(report<JobResumedInboundTransaction>(s, {}));
    EXPECT_EQ(s->state, Step::RUNNING);
    EXPECT_NEAR(s->expected_end_time - expected, 600, 2);
    EXPECT_NEAR(s->soft_limit_end_time - soft, 600, 2);
  }
}

// A start whose machines left the server path is given back to the pass unassigned.
TEST_F(PreemptCollectionTest, AStartWhoseMachinesLeftTheServerPathIsUnassigned) {
  cmStep* s = placed(1, "small");
  std::vector<cmMachine*> used;
  PreemptResourcesTracker::forEachMachineUsage(s, [&](Node*, cmMachine* m, NodeMachineUsage*) { used.push_back(m); });
  ASSERT_FALSE(used.empty());
  synthetic_cluster::leave_server_path(*central, {used[0]});
  LogCapture log(kCollectionLog);
  add_starting(s, {});
  EXPECT_EQ(log.count_containing("BF PR: WARNING in void JobStartPreemptCollection::dispatchStartCMStepTransaction("
                                 "cmStep*) - some resources of step " +
                                 std::string(s->id().chars()) + " are not available"),
            1);
  EXPECT_EQ(s->totalMachines(), 0);
  EXPECT_EQ(s->state, Step::IDLE);
  EXPECT_EQ(recorded("code 3 " + quoted(s)), 0);
}

// With the pass's clock: a record made at t stays through a pass ending at t + 1800 and goes in
// the first one after, unassigned, its remaining victim logged.
TEST_F(PreemptCollectionTest, AStuckRecordGoesInTheFirstPassEndingAfterItsLimit) {
  cmStep* victim = running(1);
  cmStep* waiting = placed(2);
  victim_method(victim, 1);
  const long t = clock_;
  add_starting(waiting, {victim});
  LogCapture log(kCollectionLog);
  clock_ = t + JobStartPreemptCollection::kStuckSeconds;
  pass();
  EXPECT_EQ(log.count_containing("BF PR:   removing stuck starting step"), 0);
  EXPECT_EQ(waiting->start_waiting, 1);
  clock_ = t + JobStartPreemptCollection::kStuckSeconds + 1;
  pass();
  EXPECT_EQ(log.count_containing("BF PR:   removing stuck starting step " + std::string(waiting->id().chars()) +
                                 " (created=" + std::to_string(t) + ", now=" + std::to_string(t + 1801) +
                                 ", diff=1801, max=1800)"),
            1);
  EXPECT_EQ(log.count_containing("BF PR: stuck starting step " + std::string(waiting->id().chars()) + " leaves step " +
                                 victim->id().chars()),
            1);
  EXPECT_EQ(waiting->start_waiting, 0);
  EXPECT_EQ(waiting->totalMachines(), 0);
  EXPECT_EQ(waiting->state, Step::IDLE);
}

// A victim that ends while its preemptor still waits for another: the preemptor's extra needs
// leave the spaces before the ended step's resources go and are booked again after, so the tasks
// of their one machine read the same in space 0 before and after (two tasks wanted where the two
// victims free one each).
TEST_F(PreemptCollectionTest, AVictimEndingWhileItsPreemptorWaitsLeavesSpaceZeroAsItWas) {
  synthetic_cluster::leave_server_path(*central, {machines_[1], machines_[2]});
  cmMachine* only = machines_[0];
  cmStep* first = running(1);
  cmStep* second = running(2);
  cmStep* waiting = placed(3, "big", ":tasks=2");
  victim_method(first, 1);
  victim_method(second, 1);
  add_starting(waiting, {first, second});
  const int before = only->tasks_running.getVirtual(0);
  EXPECT_EQ(before, 2);
  LogCapture log(kCollectionLog);
  ASSERT_TRUE(report<JobVacatedCommand>(first, {first->dispatch_time}));
  EXPECT_EQ(only->tasks_running.amount, 1);
  EXPECT_EQ(only->tasks_running.getVirtual(0), before);
  EXPECT_EQ(log.count_containing("BF PR:   removing direct preempt dependency " + std::string(first->id().chars())), 1);
  EXPECT_EQ(waiting->start_waiting, 1);
  EXPECT_EQ(recorded("code 3 " + quoted(waiting)), 0);
  ASSERT_TRUE(report<JobVacatedCommand>(second, {second->dispatch_time}));
  EXPECT_TRUE(peer_got("code 3 " + quoted(waiting))) << record();
  EXPECT_TRUE(collection_empty());
}

// An immediate step held by the collection is passed over by the pass's immediate handling; one
// not held gets its not-run order.
TEST_F(PreemptCollectionTest, AnImmediateStepHeldByTheCollectionGetsNoNotRunOrder) {
  cmStep* victim = running(1);
  cmStep* held = placed(2, "big", ":flags=10000");
  victim_method(victim, 1);
  add_starting(held, {victim});
  ASSERT_EQ(take_in("3 0:0:wall=600:class=big:min=9:max=9:flags=10000"), 1);
  pass();
  EXPECT_TRUE(peer_got("code 65 \"" + id("3.0") + "\"")) << record();
  EXPECT_EQ(recorded("code 65 " + quoted(held)), 0);
  EXPECT_EQ(held->state, Step::IDLE);
  EXPECT_EQ(held->start_waiting, 1);
}

// The dump under D_NEGOTIATE: the starting records with their victims, then the victims.
TEST_F(PreemptCollectionTest, PrintShowsTheStartingStepsAndTheirVictims) {
  cmStep* victim = running(1);
  cmStep* waiting = placed(2);
  victim_method(victim, 1);
  add_starting(waiting, {victim});
  LogCapture log(D_NEGOTIATE);
  JobStartPreemptCollection::instance()->print();
  const std::string w = waiting->id().chars();
  const std::string v = victim->id().chars();
  EXPECT_EQ(log.count_containing("BF PR: StartingSet: "), 1);
  EXPECT_EQ(log.count_containing("BF PR: starting step " + w + " in Idle"), 1);
  EXPECT_EQ(log.count_containing("BF PR:   direct dep list:"), 1);
  EXPECT_EQ(log.count_containing("BF PR:     " + v + " in state Vacate Pending"), 2);
  EXPECT_EQ(log.count_containing("BF PR:        Direct preemptor step:   " + w), 2);
  EXPECT_EQ(log.count_containing("BF PR: PreemptPendingSet: "), 1);
}

// Reports from another thread while passes run over 2,000 waiting steps: the victims' reports
// dispatch their preemptors from the report thread, the other steps start, end and are vacated;
// every report is answered, nothing deadlocks and no start is dispatched without the server path.
TEST_F(PreemptCollectionTest, ReportsDuringPassesOverTwoThousandWaitingStepsAreAnsweredAndDispatchSafely) {
  std::vector<cmStep*> victims, active;
  for (int k = 0; k < 4; ++k) {
    cmStep* victim = running(2 * k + 1);
    cmStep* waiting = placed(2 * k + 2);
    victim_method(victim, 1);
    add_starting(waiting, {victim});
    victims.push_back(victim);
    active.push_back(waiting);
  }
  active.push_back(running(20));
  active.push_back(running(21));
  // Steps no machine can take (nine machines each): every pass looks at each of them.
  std::string waiting_jobs;
  for (int i = 0; i < 2000; ++i) {
    waiting_jobs += (i == 0 ? "" : ";") + std::to_string(100 + i) + " 0:0:wall=600:class=big:min=9:max=9";
  }
  ASSERT_EQ(take_in(waiting_jobs), 2000);

  LogCapture log(D_ALWAYS);
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread negotiator([&] {
    while (!stop) {
      pass();
      ++passes;
      // As the negotiator's cycle delay does, the locks are free a moment between passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int sent = 0, answered = 0;
  auto sent_one = [&](bool ok) {
    ++sent;
    if (ok) ++answered;
  };
  auto next_tick = std::chrono::steady_clock::now();
  for (cmStep* victim : victims) {
    next_tick += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next_tick);
    sent_one(report<JobVacatedCommand>(victim, {victim->dispatch_time}));
  }
  // Each tick one report about the next step that has one due: JobStarted for a Pending or Starting step, then
  // JobVacated (the pass starts it again) or, now and then for a preemptor, JobCompleted.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  size_t next = 0;
  for (int tick = 0; sent < 40 && std::chrono::steady_clock::now() < deadline; ++tick) {
    next_tick += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next_tick);
    for (size_t looked = 0; looked < active.size(); ++looked) {
      const size_t index = next++ % active.size();
      cmStep* s = active[index];
      const int state = s->state;
      if (state == Step::PENDING || state == Step::STARTING) {
        sent_one(report<JobStartedCommand>(s, {s->dispatch_time}));
      } else if (state == Step::RUNNING && index < victims.size() && tick % 3 == 0) {
        sent_one(report<JobCompletedCommand>(s, {s->dispatch_time, 0}));
      } else if (state == Step::RUNNING) {
        sent_one(report<JobVacatedCommand>(s, {s->dispatch_time}));
      } else {
        continue;
      }
      break;
    }
  }
  stop = true;
  negotiator.join();

  EXPECT_GT(passes.load(), 1);
  std::string states;
  for (cmStep* s : active) states += std::string(" ") + s->stateName();
  EXPECT_GE(sent, 30) << passes.load() << " passes; states" << states;
  EXPECT_EQ(answered, sent);
  for (size_t k = 0; k < victims.size(); ++k) {
    EXPECT_TRUE(peer_got("code 3 " + quoted(active[k]))) << record();
  }
  EXPECT_EQ(log.count_containing("not found in server list"), 0);
  EXPECT_TRUE(JobStartPreemptCollection::instance()->StartingSet.empty());
}
