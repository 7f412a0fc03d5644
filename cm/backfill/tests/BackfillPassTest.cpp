// The backfill scheduler's pass and queue scan, in-process on the backfill fixture: the creation
// of the scheduler, the pass's stages and time limit, the class counters, the preemption
// dependencies, the skips of the scan, the step scheduling's checks and fabric attempts, the
// top-dog interference and the immediate steps reported to the order peer over TCP.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BackfillFixture.h"
#include "SchedStructs.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepVars.h"

namespace {

// Runs Hard against the fixture's daemon and judges it mainly by the log lines of a pass, partly
// by its counters and by the orders the peer records. A test first calls start, then loads steps
// or machines, and opens its LogCapture just before the part it counts, so lines of the setup stay
// out of the totals. Steps fetched with step() carry a reference that the test gives back. The
// clock pointer, the virtual spaces and the scheduling reasons belong to the process, so a change
// made to them reaches later tests unless it is undone or SetUp resets it.
const DebugMask kPassLog = D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG;
// The line names the full signature of the scan's overload, so counting it counts the step locks
// attempted by the scan itself and not those of other functions.
const char kScanLock[] =
    "void Hard::do_dispatching(BTreeManager<cmStep, cmStep>&, cmStep*&, long int&, cmReservation*): Attempting to "
    "lock Step";

// "n 0:0:wall=600..." jobs number first..first+count-1, one Idle step each.
std::string jobs(int first, int count, const std::string& keys = "") {
  // jobs(1, 2, ":flags=10000") yields "1 0:0:wall=600:flags=10000;2 0:0:wall=600:flags=10000". The
  // keys go to all the jobs alike and must bring their own leading colon.
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += ';';
    text += std::to_string(first + i) + " 0:0:wall=600" + keys;
  }
  return text;
}

// The cumulative figures of the time lines, in order.
std::vector<double> cumulative_times(const LogCapture& log) {
  // A line counts only when both numbers convert, so other log lines drop out. The elapsed figure
  // is read merely to reach the cumulative one behind it.
  std::vector<double> out;
  for (const std::string& line : log.lines()) {
    double elapsed = 0, total = 0;
    if (sscanf(line.c_str(), "Do_hard_dispatching_time = %lf seconds, cumulative = %lf", &elapsed, &total) == 2) {
      out.push_back(total);
    }
  }
  return out;
}

}  // namespace

// The clock runs by the test's rule for one test.
class ClockRule {
 public:
  // Hard::now is a plain function pointer and cannot carry captures, so the rule is kept in a
  // static and a captureless lambda calls it. Hence only one ClockRule may be alive at a time. The
  // rule is stored before the pointer is switched, so no reading can find it empty.
  explicit ClockRule(std::function<long()> rule) {
    rule_ = std::move(rule);
    Hard::now = [] { return rule_(); };
  }
  // Restores the fixture's clock, not whatever was set before. The stored rule keeps its captured
  // references but is no longer called through Hard::now. Declare a ClockRule after the locals its
  // rule uses, so that it is destroyed before them.
  ~ClockRule() { Hard::now = &BackfillTest::clock_now; }

 private:
  static inline std::function<long()> rule_;
};

TEST_F(BackfillTest, CreationMakesOneBackfillSchedulerThatAReconfigurationKeeps) {
  // Opened before start, unlike in most tests here, because the scheduler's creation line is
  // written while start runs.
  LogCapture log(D_ALWAYS);
  start("", "");
  EXPECT_EQ(log.count_containing("The BACKFILL scheduler will be used, the bitmap is currently 32 bit long ."), 1);
  EXPECT_EQ(JobStartPreemptCollection::instance()->scheduler, hard_);

  // The configuration file now names another scheduler type. The unchanged pointer and the single
  // creation line show that reconfig kept the existing object instead of making one for the new
  // type.
  files->write(settings("API", ""), admin_);
  SemaphoreConfig::pr();
  central->reconfig();
  SemaphoreConfig::v();
  EXPECT_EQ(central->scheduler, hard_);
  EXPECT_EQ(log.count_containing("The API scheduler will be used"), 0);
  EXPECT_EQ(log.count_containing("The BACKFILL scheduler will be used"), 1);
}

TEST_F(BackfillTest, PassesOverEmptyQueuesReportAGrowingCumulativeTime) {
  start("", "");
  LogCapture log(kPassLog);
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(log.count_containing("Enter Hard::do_dispatching"), 3);
  EXPECT_EQ(log.count_containing("BF PR: total preempted job steps = 0"), 3);
  EXPECT_EQ(log.count_containing("Calling do_dispatching for globalwaitpath."), 3);
  // The comparison allows equal totals, since a pass over empty queues can be too short to change
  // the printed figure.
  std::vector<double> totals = cumulative_times(log);
  ASSERT_EQ(totals.size(), 3u);
  EXPECT_LE(totals[0], totals[1]);
  EXPECT_LE(totals[1], totals[2]);
  EXPECT_EQ(log.count_containing("BF PR: do_dispatching considering"), 0);
  EXPECT_EQ(log.count_containing("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"), 0);
}

TEST_F(BackfillTest, ACycleLimitIsLoggedOncePerPassOnlyWhenPositive) {
  struct Case {
    const char* limit;
    int lines;
  };
  // Two passes are run for each limit: 30 gives one line per pass, so two, while 0 and -1 give
  // none.
  for (const Case& c : {Case{"30", 2}, Case{"0", 0}, Case{"-1", 0}}) {
    start(std::string("NEGOTIATOR_CYCLE_TIME_LIMIT = ") + c.limit + "\n", "");
    LogCapture log(D_ALWAYS);
    pass();
    pass();
    EXPECT_EQ(log.count_containing("NEGOTIATOR_CYCLE_TIME_LIMIT is set to"), c.lines) << c.limit;
    if (c.lines > 0) {
      EXPECT_EQ(log.count_containing("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 30 seconds"), 2);
    }
    // Each limit needs a daemon of its own, so the fixture is taken down and set up by hand. The
    // SetUp after the last case leaves a valid fixture for the TearDown that the test framework
    // still runs.
    TearDown();
    SetUp();
  }
}

TEST_F(BackfillTest, ADeadlinePassedAfterTwentyFiveStepsEndsTheScanBeforeTheNextStepIsLocked) {
  start("NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 30)), 30);
  // D_LOCKING is added because the lock attempts counted below are looked for in the locking
  // output.
  LogCapture log(kPassLog | D_LOCKING);
  const long begin = clock_;
  // The clock is driven by the scan's own progress: it stands still until 25 steps have been
  // logged as considered, then jumps 2 seconds, past the limit of 1. Real time therefore has no
  // influence on where the scan stops.
  ClockRule clock([&] { return log.count_containing("BF PR: do_dispatching considering") >= 25 ? begin + 2 : begin; });
  pass();
  EXPECT_EQ(log.count_containing(
                "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle after looking at 25 steps"),
            1);
  // Thirty steps are queued and 25 locks are attempted, so the scan stopped before touching the
  // 26th. The timing line after it shows that the pass still ran to its end.
  EXPECT_EQ(log.count_containing(kScanLock), 25);
  EXPECT_EQ(log.count_containing("Do_hard_dispatching_time = "), 1);
}

TEST_F(BackfillTest, ADeadlinePassedBeforeTheQueuesStillReportsTheImmediateSteps) {
  start("NEGOTIATOR_CYCLE_TIME_LIMIT = 1\n", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 1, ":flags=10000")), 1);
  LogCapture log(kPassLog);
  const long begin = clock_;
  int readings = 0;
  // The first reading is the start time and all later ones are 5 seconds on. With a limit of 1
  // second the deadline has already passed when the queues' turn comes, so both are skipped.
  ClockRule clock([&] { return readings++ == 0 ? begin : begin + 5; });
  pass();
  const char* skipped = "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 1, ending this dispatching cycle without examing steps in the ";
  EXPECT_EQ(log.count_containing(std::string(skipped) + "preempted steps queue."), 1);
  EXPECT_EQ(log.count_containing(std::string(skipped) + "global wait queue."), 1);
  EXPECT_EQ(log.count_containing("BF PR: do_dispatching considering"), 0);
  // Not looked at, the step's message is empty: the order carries the not-considered message.
  const std::string not_considered = std::string(central->myName()) + ": 4083-870 Step " + id("1.0") +
                                     " was not considered to be run in this scheduling cycle due to its relatively low "
                                     "priority or because there are not enough free resources.";
  // The order travels over TCP to another process, so peer_got waits for it to appear in the
  // record instead of reading the file once.
  EXPECT_TRUE(peer_got("code 65 \"" + id("1.0") + "\" \"" + not_considered)) << record();
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand to schedd on " + host_ + " for immediate step " + id("1.0") +
                                 " that was not scheduled in this cycle"),
            1);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
  std::vector<std::string> lines = log.lines();
  // Both positions start at -1, so a missing order line fails the first check below. The second
  // check requires the order to precede the timing line, which places the reporting of immediate
  // steps inside the timed pass.
  int sent = -1, timed = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find("Sent JobNotRunCommand to schedd on") != std::string::npos) sent = i;
    if (lines[i].find("Do_hard_dispatching_time = ") != std::string::npos) timed = i;
  }
  EXPECT_GE(sent, 0);
  EXPECT_GT(timed, sent);
}

TEST_F(BackfillTest, InitializeResourcesCountsFreeMachinesAndInitiatorsNowAndInSpaceZero) {
  // The space 0 inputs are deltas on top of the real amounts. Initiators are the smaller of the
  // machine's free starters and the class's free places; nodes count the machine only where that
  // number is positive; free_machines looks at real use alone.
  struct Case {
    int starters, in_use, in_use_space0, class_max, class_used, class_used_space0;
    int free_machines, nodes, nodes_space0, initiators, initiators_space0;
  };
  // In the second row 3 of 4 starters are used, so min(4-3, 2-0) = 1 initiator is free now. In
  // space 0 the use is 3+1 = 4, which leaves none, yet the machine still counts as free. In the
  // fifth row the class has 3-1 = 2 places now and 3-(1+1) = 1 in space 0.
  const Case cases[] = {
      {4, 0, 0, 2, 0, 0, 1, 1, 1, 2, 2},  // room everywhere: the class's maximum counts
      {4, 3, 1, 2, 0, 0, 1, 1, 0, 1, 0},  // the machine is full in space 0
      {4, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0},  // no free starter
      {4, 1, 0, 2, 2, 0, 1, 0, 0, 0, 0},  // the class is full on the machine
      {4, 0, 0, 3, 1, 1, 1, 1, 1, 2, 1},  // the class has one less in space 0
      {-1, 0, 0, 2, 0, 0, 1, 1, 1, 2, 2},  // a negative max_starters is no limit
  };
  start("", machines({"ir0"}, "c1 c1", 4) + "[class c1]\n");
  report({"ir0"}, 4);
  cmMachine* machine = machines_[0];
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n++);
    RunClassRec* record = machine->runclasspath.first();
    ASSERT_NE(record, nullptr);
    // The counters are written directly, so a row needs no steps to produce its load. All inputs
    // are set again for each row, and nothing carries over from the row before.
    machine->max_starters = c.starters;
    machine->tasks_running.amount = c.in_use;
    machine->tasks_running.deltas[0] = c.in_use_space0;
    record->max = c.class_max;
    record->count.amount = c.class_used;
    record->count.deltas[0] = c.class_used_space0;
    LogCapture log(D_NEGOTIATE);
    // Starts at a value that no row expects, so the check also proves that the call set it.
    int free_machines = -1;
    int domains = hard_->num_domains;
    {
      UpdateQueuesGuard queues("test");
      central->serverpath.p();
      hard_->initializeResources(free_machines, domains);
      central->serverpath.v();
    }
    ClassRec* owner = record->class_rec;
    EXPECT_EQ(free_machines, c.free_machines);
    EXPECT_EQ(owner->nodes.amount, c.nodes);
    EXPECT_EQ(owner->nodes.getVirtual(0), c.nodes_space0);
    EXPECT_EQ(owner->initiators.amount, c.initiators);
    EXPECT_EQ(owner->initiators.getVirtual(0), c.initiators_space0);
    EXPECT_EQ(log.count_containing("\t\t# of machines which have free initiators: " + std::to_string(c.free_machines)),
              1);
  }
  // The machine record outlives the test, so the load invented for the last row must not stay in
  // its counters.
  machine->tasks_running.amount = 0;
  machine->tasks_running.deltas[0] = 0;
}

TEST_F(BackfillTest, PreemptDependenciesMarkTheStepsQueuedBeforeALaterPreemptorOfTheirClass) {
  start("", "[class lo]\n[class hi]\n[class any]\n");
  ASSERT_EQ(take_in("1 0:0:wall=600:class=lo;2 0:0:wall=600:class=hi;3 0:0:wall=600:class=lo;"
                    "4 0:0:wall=600:class=any;5 0:0:wall=600:class=lo"),
            5);
  // The expectations are built from the order the queue really has, not from the order in which
  // the jobs were listed.
  std::vector<cmStep*> order = queued_order();
  ASSERT_EQ(order.size(), 5u);
  // hi may preempt lo; any may preempt every class; a rule of hi names a class without a record.
  ClassRec* lo = nullptr;
  ClassRec* hi = nullptr;
  ClassRec* any = nullptr;
  for (cmStep* s : order) {
    std::string name = s->class_rec->name.chars();
    (name == "lo" ? lo : name == "hi" ? hi : any) = s->class_rec;
  }
  ASSERT_TRUE(lo != nullptr && hi != nullptr && any != nullptr);
  // The two lists of a rule run in parallel: the class name at one position belongs to the record
  // at the same position. A null record is therefore inserted too, to keep them aligned.
  auto rules = [](std::vector<std::pair<const char*, ClassRec*>> entries) {
    auto* made = new PreemptClassRec;
    for (auto& entry : entries) {
      made->class_names.insert_last(new string(entry.first));
      made->class_recs.insert_last(entry.second);
    }
    return made;
  };
  hi->preempt_rules = rules({{"lo", lo}, {"ghost", nullptr}});
  any->preempt_rules = rules({{"allclasses", nullptr}});
  LogCapture log(D_ALWAYS);
  {
    UpdateQueuesGuard queues("test");
    hard_->computeStepPreemptDependencies();
  }
  // Positions count from 1, and 0 means that no such step was found. In a queue lo, hi, lo, any,
  // lo, last_hi is 2 and last_any is 4: the first three steps are marked because an any step
  // follows them, and the last two are not.
  int last_hi = 0, last_any = 0;
  for (int i = 0; i < 5; ++i) {
    if (order[i]->class_rec == hi) last_hi = i + 1;
    if (order[i]->class_rec == any) last_any = i + 1;
  }
  for (int i = 0; i < 5; ++i) {
    const bool before_preemptor = (order[i]->class_rec == lo && i + 1 < last_hi) || i + 1 < last_any;
    EXPECT_EQ(order[i]->preempt_dependency != 0, before_preemptor) << order[i]->id().chars();
  }
  // The index is valid because the assertion above guarantees at least one step of class hi, which
  // makes last_hi 1 or more.
  cmStep* hi_step = order[last_hi - 1];
  EXPECT_EQ(log.count_containing(std::string("BF PR: computeStepPreemptDependencies() ERROR ") + hi_step->id().chars() +
                                 " *pclass==NULL for ghost!"),
            1);
  // The test made these rules, so it deletes them and clears the pointers before the teardown uses
  // the class records again.
  delete hi->preempt_rules;
  hi->preempt_rules = nullptr;
  delete any->preempt_rules;
  any->preempt_rules = nullptr;
}

TEST_F(BackfillTest, VerifyAssignedResourcesRefusesAMachineOffTheServerPath) {
  start("", machines({"va0", "va1"}, "small", 2) + "[class small]\n");
  report({"va0", "va1"}, 2);
  ASSERT_EQ(take_in(jobs(1, 1)), 1);
  cmStep* placed = step("1.0");
  ASSERT_NE(placed, nullptr);
  UiListCursor cursor = nullptr;
  Node* node = placed->nodes().next(cursor);
  // The machines are put on the node by hand, which gives the check an assignment to verify
  // without a scheduling pass. The first call succeeds with both on the server path, so the later
  // refusal comes from the one that left.
  node->addMachine(machines_[0]);
  node->addMachine(machines_[1]);
  EXPECT_EQ(hard_->verify_assigned_resources(placed), 1);
  synthetic_cluster::leave_server_path(*central, {machines_[1]});
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(hard_->verify_assigned_resources(placed), 0);
  EXPECT_EQ(log.count_containing(std::string("BF PR: verify_assigned_resources: machine ") +
                                 machines_[1]->name().chars() + " is not on server path"),
            1);
  node->removeMachine(machines_[0]);
  node->removeMachine(machines_[1]);
  placed->rel_ref(nullptr);
}

TEST_F(BackfillTest, TheScanSkipsPreemptPendingHeldAndRunningStepsEachWithItsLine) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 3)), 3);
  cmStep* pending = step("1.0");
  cmStep* held = step("2.0");
  cmStep* running = step("3.0");
  // The states are assigned directly instead of through the queue moves, so the steps stay in the
  // wait queue and the scan meets them there.
  pending->state = Step::PREEMPT_PENDING;
  held->start_waiting = 1;
  running->state = Step::RUNNING;
  LogCapture log(kPassLog);
  pass();
  EXPECT_EQ(log.count_containing(std::string("BF PR: do_dispatching_schedule_step(") + pending->id().chars() +
                                 ") skipping this PREEMPT_PENDING step."),
            1);
  EXPECT_EQ(log.count_containing(std::string("BF PR: step ") + held->id().chars() +
                                 " is on the JobStartPreemptCollection, skipping it."),
            1);
  EXPECT_EQ(log.count_containing("BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in "
                                 "state Running; ignoring this step"),
            1);
  EXPECT_EQ(log.count_containing("Looking at step"), 0);
  // Back to Idle, so that state and queue agree again when the teardown terminates the steps.
  for (cmStep* s : {pending, held, running}) {
    s->state = Step::IDLE;
    s->start_waiting = 0;
    s->rel_ref(nullptr);
  }
}

TEST_F(BackfillTest, AStepAtTheSysprioThresholdIsTriedAndOneBelowIsSkipped) {
  // The step's priority is 100 in both rounds. Against a threshold of 100 it is not below and is
  // looked at; against 101 it is skipped, so the comparison is strict.
  for (int threshold : {100, 101}) {
    start("SYSPRIO = 100\nSYSPRIO_THRESHOLD_TO_IGNORE_STEP = " + std::to_string(threshold) + "\n", "[class small]\n");
    ASSERT_EQ(take_in(jobs(1, 1)), 1);
    LogCapture log(kPassLog);
    pass();
    const std::string skipped = "The q_sysprio (100) is below the threshold (" + std::to_string(threshold) +
                                "), skipping step " + id("1.0") + ".";
    EXPECT_EQ(log.count_containing(skipped), threshold == 100 ? 0 : 1);
    EXPECT_EQ(log.count_containing("Looking at step " + id("1.0")), threshold == 100 ? 1 : 0);
    TearDown();
    SetUp();
  }
}

TEST_F(BackfillTest, WithoutFreeMachinesATopDogSkipsStepsWhoseClassMayNotPreempt) {
  start("", "[class small]\n[class big]\n");
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small;2 0:0:wall=600:class=big;3 0:0:wall=600:class=small"), 3);
  cmStep* top_dog = step("3.0");
  cmStep* preemptor = step("2.0");
  auto* rules = new PreemptClassRec;
  rules->class_names.insert_last(new string("small"));
  rules->class_recs.insert_last(top_dog->class_rec);
  preemptor->class_rec->preempt_rules = rules;
  LogCapture log(kPassLog);
  {
    UpdateQueuesGuard queues("test");
    // The scan is called directly, because a whole pass would work out the number of free machines
    // and choose the top dog itself. Here both are given: no free machine, and a top dog due to
    // start an hour from now in space 1.
    hard_->machines_with_free_initiators = 0;
    ResourceAmountTime::systemTimeAtVirtualSpace[1] = static_cast<int>(clock_) + 3600;
    // The scan takes the top dog by reference and may change it, so it gets a copy. The original
    // pointer is still needed to release the reference. A deadline of 0 sets no time limit.
    cmStep* dog = top_dog;
    long deadline = 0;
    hard_->do_dispatching(central->globalwaitpath, dog, deadline, nullptr);
  }
  // Step 1 is of class small, which has no preemption rules, and is skipped. Step 2 is of class
  // big, whose rule names small, so it gets its look although no machine is free.
  EXPECT_EQ(log.count_containing("There are no machines with available initiators, skipping step " + id("1.0") + "."), 1);
  EXPECT_EQ(log.count_containing("There are no machines with available initiators, skipping step " + id("2.0") + "."), 0);
  EXPECT_EQ(log.count_containing("Looking at step " + id("2.0")), 1);
  delete preemptor->class_rec->preempt_rules;
  preemptor->class_rec->preempt_rules = nullptr;
  top_dog->rel_ref(nullptr);
  preemptor->rel_ref(nullptr);
}

// A scan whose step handling lets another thread change the queue first.
class ChangingQueueHard : public Hard {
 public:
  // Runs in the scan's thread just before the normal handling of a step; when left empty, the
  // class behaves like Hard.
  std::function<void(cmStep*)> before;
  void do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmStep*& top_dog) override {
    if (before) before(step);
    Hard::do_dispatching_schedule_step(step, index, now, top_dog);
  }
};

TEST_F(BackfillTest, AStepTakenOutOfTheQueueBetweenTwoLooksEndsTheScanAndOnePutBackIsFoundInItsPlace) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 4)), 4);
  std::vector<cmStep*> order = queued_order();
  // The references keep the steps alive while they are out of the queue.
  for (cmStep* s : order) s->get_ref("test");
  ASSERT_EQ(order.size(), 4u);
  BTreeManager<cmStep, cmStep>& queue = central->globalwaitpath;
  // The thread is joined at once, so the change is complete before the look goes on and the result
  // does not depend on timing.
  auto in_another_thread = [](std::function<void()> change) { std::thread(std::move(change)).join(); };
  auto scan = [&](ChangingQueueHard& probe) {
    UpdateQueuesGuard queues("test");
    cmStep* top_dog = nullptr;
    long deadline = 0;
    probe.do_dispatching(queue, top_dog, deadline, nullptr);
  };

  // The last step is out of the queue when the scan starts and comes back during the first look.
  ChangingQueueHard adds;
  // Three steps are queued when the scan starts. Four considered lines mean that the scan follows
  // the live queue and not a list taken at its start.
  ASSERT_EQ(queue.dequeue(order[3]), 1);
  adds.before = [&](cmStep* looked) {
    if (looked == order[0]) in_another_thread([&] { queue.enqueue(order[3], nullptr); });
  };
  LogCapture added(kPassLog);
  scan(adds);
  EXPECT_EQ(added.count_containing("BF PR: do_dispatching considering"), 4);

  // The second step goes during the first look: the scan ends there.
  ChangingQueueHard removes;
  // The step removed is the one right after the step being looked at. The scan cannot continue
  // from it and ends after one look, although two more steps are still queued.
  removes.before = [&](cmStep* looked) {
    if (looked == order[0]) in_another_thread([&] { queue.dequeue(order[1]); });
  };
  LogCapture removed(kPassLog);
  scan(removes);
  EXPECT_EQ(removed.count_containing("BF PR: do_dispatching considering"), 1);
  // The step goes back into the queue, so the teardown finds all four where they belong.
  ASSERT_EQ(queue.enqueue(order[1], nullptr), 1);
  for (cmStep* s : order) s->rel_ref("test");
}

TEST_F(BackfillTest, ClassCountersRefuseAStepWithTheirOwnReasonsInTheSchedulingResult) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in("1 0:0:wall=600;2 0:0:wall=600:blocking=1"), 2);
  // No machine was reported, so both steps are refused with 0 available. The plain step is
  // measured against machines, the one with blocking=1 against class initiators.
  pass();
  cmStep* plain = step("1.0");
  cmStep* packed = step("2.0");
  ASSERT_NE(plain->scheduleResult(), nullptr);
  ASSERT_NE(packed->scheduleResult(), nullptr);
  EXPECT_EQ(std::string(plain->scheduleResult()->getReport().chars()),
            "Not enough machines to start step " + id("1.0") + ", available = 0, needed = 1\n");
  EXPECT_EQ(std::string(packed->scheduleResult()->getReport().chars()),
            "Not enough class initiators to start step " + id("2.0") +
                ", initiators available = 0, initiators needed = 1\n");
  EXPECT_EQ(plain->scheduleResult()->globalResult(0).code, 709);
  EXPECT_EQ(std::string(plain->message.chars()),
            "Not enough resources to start now.\nNot enough resources for this step as top-dog.\n");
  plain->rel_ref(nullptr);
  packed->rel_ref(nullptr);
}

TEST_F(BackfillTest, ALookClearsTheLimitReasonBitsTheScheddLimitsIncluded) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 1)), 1);
  cmStep* looked = step("1.0");
  // All three bits lie within the mask checked after the pass. The mask is wider than they are, so
  // the look must also leave its other bits clear.
  looked->flags |= 0x80000000u | 0x08000000u | 0x00002000u;
  pass();
  EXPECT_EQ(looked->flags & 0x9C002F00u, 0u);
  looked->rel_ref(nullptr);
}

// A step that needs a switch fabric.
class FabricStep : public cmStep {
 public:
  // Sends the step down the fabric path without giving it any real fabric requirement.
  bool requiresFabric() const override { return true; }
};

TEST_F(BackfillTest, AStepThatNeedsAFabricTriesEachFromTheScheduleCount) {
  start("", "");
  Vector<unsigned long long>& fabrics = QmConfig::this_cluster->switch_fabrics();
  fabrics.insert(100);
  fabrics.insert(101);
  fabrics.insert(102);
  FabricStep* needs = new FabricStep;
  needs->get_ref("test");
  // One node no machine qualifies for, so that no fabric places the step.
  needs->addNode(new Node);
  // Mode 1 goes to the attempts without the class checks (the step has no class at all).
  hard_->schedule_count = 6;
  LogCapture log(D_NEGOTIATE);
  // The call raises the count from 6 to 7, and 7 modulo 3 fabrics is 1. The attempts therefore
  // begin at index 1, fabric 101, go on to 102 and wrap round to 100. No attempt places the step,
  // so the result is null.
  EXPECT_EQ(hard_->schedule_step(needs, 1), nullptr);
  EXPECT_EQ(hard_->schedule_count, 7u);
  std::vector<std::string> tried;
  for (const std::string& line : log.lines()) {
    if (line.rfind("Attempting fabric number ", 0) == 0) tried.push_back(line);
  }
  EXPECT_EQ(tried, (std::vector<std::string>{"Attempting fabric number 101.\n", "Attempting fabric number 102.\n",
                                             "Attempting fabric number 100.\n"}));
  EXPECT_EQ(log.count_containing("schedule_step:: num_fabrics = 3."), 1);
  // The list belongs to the cluster object and not to this step, so the invented fabrics are taken
  // out again.
  fabrics.clear();
  needs->rel_ref("test");
}

TEST_F(BackfillTest, WithPreemptionSupportFullTheScanGoesStraightToTheTopDog) {
  start("PREEMPTION_SUPPORT = FULL\n", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 1)), 1);
  LogCapture log(kPassLog);
  // No machine is reported, so the step finds no place now and the scan has to turn to the top-dog
  // attempt.
  pass();
  EXPECT_EQ(log.count_containing("BF PR: NO SOLUTION IN V0 :-(. Preemption not enabled. Trying top-dog"), 1);
}

TEST_F(BackfillTest, TheTopDogInterferenceCoversStepsEndingAfterItsStart) {
  start("", "");
  cmStep* top_dog = make_step(1);
  top_dog->get_ref("test");
  ResourceAmountTime::systemTimeAtVirtualSpace.clear();
  const int t = 1800000000;
  // Index 0 holds the time at which a step would start now, and index 1 the top dog's start 100
  // seconds later.
  ResourceAmountTime::systemTimeAtVirtualSpace.insert(t - 100);
  ResourceAmountTime::systemTimeAtVirtualSpace.insert(t);
  ResourceAmountTime::currentVirtualSpace = 0;
  struct Case {
    long long wall;
    bool interferes;
  };
  // A limit of 600 ends at t+500, after the top dog's start, and interferes. A limit of 100 ends
  // exactly at t and does not. The last one ends at 3947482900, beyond the range of a 32-bit int,
  // and must still count as late instead of wrapping to a negative time.
  for (const Case& c : {Case{600, true}, Case{100, false}, Case{2147483000LL, true}}) {
    cmStep* s = make_step(2);
    s->get_ref("test");
    s->stepVars()->wall_clock_limit.hard = c.wall;
    SchedulingReasons::reasons.clear();
    EXPECT_EQ(hard_->compute_top_dog_interference(s, top_dog), c.interferes) << c.wall;
    // Asked twice on purpose: the answer must be the same, and the reason must be listed once, not
    // twice.
    EXPECT_EQ(hard_->compute_top_dog_interference(s, top_dog), c.interferes) << c.wall;
    EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, c.interferes ? 1 : 0);
    EXPECT_EQ(SchedulingReasons::reasons.size(), c.interferes ? 1 : 0);
    if (c.interferes) {
      EXPECT_EQ(std::string(SchedulingReasons::reasons[0].chars()),
                "This step is expected to end after start time " + std::to_string(t) + " of top-dog step " +
                    top_dog->id().chars() + ".\n");
    }
    s->rel_ref("test");
  }
  // Without a top dog there is nothing to interfere with.
  EXPECT_FALSE(hard_->compute_top_dog_interference(top_dog, nullptr));
  SchedulingReasons::reasons.clear();
  ResourceAmountTime::lastInterferingVirtualSpace = 0;
  top_dog->rel_ref("test");
}

TEST_F(BackfillTest, AnImmediateStepLookedAtKeepsItsReasonsInTheNotRunOrder) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 1, ":flags=10000")), 1);
  cmStep* looked = step("1.0");
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  pass();
  EXPECT_TRUE(peer_got("code 65 \"" + id("1.0") + "\" \"Not enough resources to start now.")) << record();
  // This step was looked at, so its message is not empty and the order carries that text instead
  // of the not-considered one.
  EXPECT_EQ(count_of(record(), "4083-870"), 0);
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand to schedd on " + host_ + " for immediate step " + id("1.0") +
                                 " that was not scheduled in this cycle"),
            1);
  // Reporting the step also moves it from Idle to NOTRUN. The reference taken before the pass
  // keeps it readable here.
  EXPECT_EQ(looked->state, Step::NOTRUN);
  EXPECT_EQ(looked->previous_state, Step::IDLE);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
  looked->rel_ref(nullptr);
}

TEST_F(BackfillTest, AnImmediateStepThatLeftTheDaemonBeforeThePassOnlyLeavesTheList) {
  start("", "[class small]\n");
  ASSERT_EQ(take_in(jobs(1, 1, ":flags=10000")), 1);
  ASSERT_EQ(central->immediate_steps_list.size(), 1);
  {
    cmStep* gone = step("1.0");
    UpdateQueuesGuard queues("test");
    StepLockGuard hold(gone, StepLockGuard::WRITE, "test");
    // The queue a step belongs to follows from its state, so it is dequeued under the old state,
    // changed, and enqueued under the new one. None of this touches the immediate list, which
    // still names the step when the pass begins.
    central->dequeue_step(gone);
    gone->change_state(Step::TERMINATED);
    central->enqueue_step(gone);
    gone->rel_ref(nullptr);
  }
  LogCapture log(D_ALWAYS);
  pass();
  // The pass drops the entry without sending an order, since the step has already left the daemon.
  EXPECT_EQ(log.count_containing("Sent JobNotRunCommand"), 0);
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
}
