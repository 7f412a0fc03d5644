// The gang scheduler's pass (Gang::do_dispatching) in process on the gang fixture with a test
// clock: the pass locks and their order, the class counts rebuilt from the machines, the cycle
// deadline (a negative limit is none), the pending-preemption deferral on both sides of 300 s,
// the sets' reorganisation or merge at the end, and the immediate steps that got machines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Printer.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// Runs whole passes under a clock that the tests set and judges them by the log, the scheduler's
// fields and the state of the steps. This mask turns on the categories that the looked-for lines
// come under, so that a count of 0 means the event did not happen and not that its line was
// filtered out.
const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;
// The pass clock is a plain function without an argument, so the time has to live in a global.
// SetUp puts it back to the same start for each test.
time_t test_now = 1000000;
time_t test_clock() { return test_now; }

// A default printer for one test that keeps its lines and calls the hook with each one as it is
// written, on the writing thread (the hook must not log).
class HookedLog {
 public:
  HookedLog(DebugMask flags, std::function<void(const std::string&)> hook)
      : lines_(std::make_shared<Lines>()) {
    // The hook is in place before the printer becomes the default, since a line can arrive as soon
    // as that happens. The lines are shared with the recorder, so they last as long as either side
    // needs them.
    lines_->hook = std::move(hook);
    previous_ = Printer::defPrinter();
    printer_ = new Printer(new Recorder(lines_), static_cast<long long>(flags));
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }
  ~HookedLog() {
    // The earlier printer is made the default again before this one's reference is dropped, so the
    // default does not point at a printer that has just been released.
    Printer::setDefPrinter(previous_);
    printer_->rel_ref();
  }
  HookedLog(const HookedLog&) = delete;
  HookedLog& operator=(const HookedLog&) = delete;
  int count_containing(const std::string& part) const {
    std::lock_guard<std::mutex> guard(lines_->lock);
    int n = 0;
    // The comparison adds 0 or 1, so a line that holds the text twice still counts once.
    for (const std::string& line : lines_->text) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  struct Lines {
    std::mutex lock;
    std::vector<std::string> text;
    std::function<void(const std::string&)> hook;
  };
  class Recorder : public PrinterObj {
   public:
    explicit Recorder(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    int put(const char* text, size_t length) override {
      std::string line(text, length);
      {
        std::lock_guard<std::mutex> guard(lines_->lock);
        lines_->text.push_back(line);
      }
      if (lines_->hook) lines_->hook(line);
      return static_cast<int>(length);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::shared_ptr<Lines> lines_;
  Printer* previous_;
  Printer* printer_;
};

// The address a "... backfill_pointer = <hex>" line prints, or 0.
unsigned long long pointer_in(const std::vector<std::string>& lines, const std::string& text) {
  // The first matching line wins, and parsing starts right behind the text. Base 16 takes the
  // digits with or without a leading 0x.
  for (const std::string& line : lines) {
    const size_t at = line.find(text);
    if (at != std::string::npos) return std::strtoull(line.c_str() + at + text.size(), nullptr, 16);
  }
  return 0;
}

class GangPassTest : public GangTest {
 protected:
  void SetUp() override {
    GangTest::SetUp();
    test_now = 1000000;
    Gang::set_pass_clock(test_clock);
    // The last walk counts as ended just now. The 300 s deferral is measured from this value, so
    // each test starts at an age of 0 and moves the clock to get past it.
    gang_->last_cycle_end_time = test_now;
  }
  // The paths are emptied before the steps are released, because they still point at the steps.
  // The check on central lets the teardown run when the set-up did not get that far, and the base
  // teardown comes last since the steps belong to its world.
  void TearDown() override {
    Gang::set_pass_clock(nullptr);
    if (central != nullptr) {
      central->userpreemptedpath.do_clear();
      central->globalwaitpath.do_clear();
    }
    for (cmStep* st : steps_) st->rel_ref(nullptr);
    steps_.clear();
    GangTest::TearDown();
  }
  cmMachine* served(const std::string& name, int starters = 4) {
    cmMachine* m = gang_machine(name, starters, 2, {"small"});
    on_serverpath(m);
    return m;
  }
  // The index of the first line holding the text, or -1.
  static int line_of(const LogCapture& log, const std::string& text) {
    std::vector<std::string> lines = log.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<cmStep*> steps_;
  // A step waiting for its preemption, on the user-preempted path.
  void preemption_pending() {
    // The step sits in PREEMPT_PENDING on one task of a machine of its own, and the return value 1
    // confirms that it was filed under its key.
    cmStep* step = placed_step(90, Step::PREEMPT_PENDING, 1, {{{served("pp"), 1}}});
    string key = step->id();
    ASSERT_EQ(central->userpreemptedpath.enqueue(step, &key), 1);
  }
};

// The walk of the waiting steps: machines busy until a known end, waiting steps of the class
// "small" asking for machines by nodes.
class GangPassWalkTest : public GangPassTest {
 protected:
  // The starter counts were raised by hand without tasks behind them, so they are put back to 0
  // before the base teardown handles the machines.
  void TearDown() override {
    for (cmMachine* m : busy_) m->tasks_running.amount = 0;
    busy_.clear();
    GangPassTest::TearDown();
  }
  cmMachine* busy(const std::string& name, int end) {
    cmMachine* m = served(name);
    // The running step takes all CPUs, and the starters of the machine and of its run class are
    // filled as well. A waiting step therefore cannot start here now, yet the pass knows when the
    // machine comes free from expected_end_time.
    cmStep* running = running_step(++numbers_, {m}, 0, m->cpus());
    running->expected_end_time = end;
    m->tasks_running.amount = m->max_starters;
    m->get_runclass(class_)->count.amount = m->max_starters;
    busy_.push_back(m);
    return m;
  }
  // A waiting step of instances machines among the eligible ones, filed in globalwaitpath in
  // sequence order; its map is current unless the test says otherwise.
  cmStep* waiting(int instances, const std::vector<cmMachine*>& eligible) {
    cmStep* step = make_step(++numbers_);
    // The reference taken here is the test's own and is released in TearDown through steps_, so a
    // step can still be inspected after it has left the tree.
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    // The sequence follows the running number, so steps are looked at in the order in which the
    // test made them. Busy machines draw from the same number, which keeps their steps apart from
    // the waiting ones.
    step->sequence = static_cast<unsigned int>(numbers_);
    step->class_rec = class_;
    step->user_rec = user_.get();
    step->group_rec = group_.get();
    step->stepVars()->wall_clock_limit.hard = 100;
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    node->min_instances = node->max_instances = instances;
    step->addNode(node);
    // The map has one bit per machine index; the bits set here are the machines that may serve the
    // step.
    BitVector* vector = new BitVector(gang_->NumberOfBits, 0);
    for (cmMachine* m : eligible) *vector += m->index;
    step->vector_map.insert(vector);
    step->vector_map_machines = central->machine_count;
    // One second past the domain change is the smallest value that counts as current, because an
    // equal time gets the step mapped again.
    step->vector_map_time = gang_->domain_changed_time + 1;
    EXPECT_EQ(central->globalwaitpath.enqueue(step, step), 1);
    return step;
  }
  static std::string id(cmStep* s) { return s->id().chars(); }

  std::vector<cmMachine*> busy_;
  int numbers_ = 1700;
};

TEST_F(GangPassWalkTest, ABlockedTopDogMakesTheLaterStepsOfItsDomainSecondarySteps) {
  cmMachine* a = busy("wa", 5000);
  cmMachine* b = busy("wb", 6000);
  cmStep* first = waiting(2, {a, b});
  // This step asks for a single machine, yet it comes after a top dog that could not start. It is
  // therefore tried as a secondary job against the one record in the list and does not become a
  // top dog itself.
  cmStep* second = waiting(1, {a, b});
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("Looking at step " + id(first)), 1);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(first) + " in domain 0"), 1);
  EXPECT_EQ(log.count_containing("Scheduling secondary job - step " + id(second) + " in domain 0; backfill_list size=1"),
            1);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(second)), 0);
  EXPECT_EQ(log.count_containing("Gang::do_dispatching: new backfill_pointer = "), 1);
  EXPECT_EQ(log.count_containing("Gang::do_dispatching: delete backfill_pointer = "), 1) << "every record freed";
  // Both lines print the record's whole address (heap addresses here lie above 32 bits).
  const unsigned long long made = pointer_in(log.lines(), "new backfill_pointer = ");
  // A value above 32 bits makes the comparison below meaningful: an address cut to its lower half
  // on both lines would otherwise still match.
  EXPECT_GT(made, 0xffffffffULL);
  EXPECT_EQ(pointer_in(log.lines(), "delete backfill_pointer = "), made);
  // The blocked top dog closed its domain for the rest of this pass; the flag goes back to 1 when
  // the next pass rebuilds the class figures.
  EXPECT_EQ(class_->gang_scratch_b, 0);
  EXPECT_EQ(gang_->steps_examined, 2);
  EXPECT_EQ(first->state, Step::IDLE);
  EXPECT_EQ(second->state, Step::IDLE);
}

TEST_F(GangPassWalkTest, AStepRefusedByTheLimitsNeitherUsesNorBlocksItsDomain) {
  cmMachine* a = busy("la", 5000);
  // The first step asks for 3 tasks against a limit of 2 with none in use and is refused. The
  // second asks for 1, which fits, and becomes the top dog because the refused step left the
  // domain open.
  user_->max_total_tasks = 2;
  cmStep* refused = waiting(3, {a});
  cmStep* next = waiting(1, {a});
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("check_max_limit: user ann requesting minimum 3. max_total_tasks=2, current=0."), 1);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(refused)), 0);
  EXPECT_EQ(log.count_containing("Scheduling secondary job - step " + id(refused)), 0);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(next) + " in domain 0"), 1);
  user_->max_total_tasks = -1;
}

TEST_F(GangPassWalkTest, AStepRefusedByTheGlobalQuotasNeitherUsesNorBlocksItsDomain) {
  cmMachine* a = busy("qa", 5000);
  cmStep* refused = waiting(1, {a});
  // A missing wall clock limit refuses this step before it is scheduled. The next step is alike
  // except for its valid limit, so its becoming the top dog shows that the refusal did not close
  // the domain.
  refused->stepVars()->wall_clock_limit.hard = -1;  // required under GANG
  cmStep* next = waiting(1, {a});
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("Job step " + id(refused) + " is not scheduled because limit is not specified"), 1);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(refused)), 0);
  EXPECT_EQ(log.count_containing("Scheduling top dog - step " + id(next) + " in domain 0"), 1);
}

TEST_F(GangPassWalkTest, AStepWhoseMapIsNotNewerThanTheDomainsIsMappedAgain) {
  cmMachine* a = busy("ma", 5000);
  cmStep* same = waiting(1, {a});
  // This is the boundary: a map as old as the domain change counts as outdated, while the one a
  // second newer is kept. The time of the newer map is saved so that the test can tell a kept map
  // from one rebuilt.
  same->vector_map_time = gang_->domain_changed_time;
  cmStep* newer = waiting(1, {a});
  const int kept = newer->vector_map_time;
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("step " + id(same) + "'s machine # "), 1);
  EXPECT_GT(same->vector_map_time, gang_->domain_changed_time) << "re-mapped";
  EXPECT_EQ(newer->vector_map_time, kept);
}

// The walk keeps its next step without a reference while it looks at the current one; a step
// taken out of the tree meanwhile (here on the pass's own thread, which holds "Update Queues" as
// every removal does) ends the walk, and the rest waits for the next pass.
TEST_F(GangPassWalkTest, TheWalkEndsWhenItsNextStepLeftTheTree) {
  cmMachine* a = busy("ta", 5000);
  cmStep* first = waiting(1, {a});
  cmStep* second = waiting(1, {a});
  cmStep* third = waiting(1, {a});
  bool removed = false;
  {
    HookedLog log(D_ALWAYS | D_NEGOTIATE, [&](const std::string& line) {
      // The hook acts once, on the line for the first step, when the walk has already chosen the
      // second as its next. The dequeue happens inside the pass, at the one moment the test is
      // about.
      if (!removed && line.find("Looking at step " + id(first)) != std::string::npos) {
        removed = central->globalwaitpath.dequeue(second) == 1;
      }
    });
    gang_->do_dispatching();
    ASSERT_TRUE(removed);
    // The third step is still in the tree but is not looked at: with its saved position gone, the
    // walk stops and does not start over. The end stages run all the same, and the end time is
    // renewed since no deadline cut the walk short.
    EXPECT_EQ(log.count_containing("Looking at step " + id(first)), 1);
    EXPECT_EQ(log.count_containing("Looking at step " + id(second)), 0);
    EXPECT_EQ(log.count_containing("Looking at step " + id(third)), 0) << "the walk ended";
    EXPECT_EQ(log.count_containing("Do_Gang_dispatching_time = "), 1) << "the end stages still run";
    EXPECT_EQ(gang_->last_cycle_end_time, test_now) << "no deadline passed";
  }
  // This capture starts after the hooked printer is gone. The second pass begins again at the head
  // of the tree, so it reaches the third step, while the removed one stays out.
  LogCapture next(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(next.count_containing("Looking at step " + id(third)), 1);
  EXPECT_EQ(next.count_containing("Looking at step " + id(second)), 0);
}

#ifndef NDEBUG
// Without "Update Queues" a removal could free the step the walk keeps: debug builds stop there.
class GangPassWalkDeathTest : public GangPassWalkTest {};

TEST_F(GangPassWalkDeathTest, AWalkWithoutTheQueuesLockStops) {
  // In this style the child process runs the test anew from the start and does not just continue
  // from a fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cmMachine* a = busy("xa", 5000);
  waiting(1, {a});
  UiList<Backfill> list;
  time_t last_read = 0;
  // The walk is called directly, without do_dispatching and so without the lock that the pass
  // takes first. The text is matched against what the dying process prints.
  EXPECT_DEATH(gang_->walk_waiting_steps(central.get(), list, last_read), "queues_lock");
}
#endif

// A clock that moves 3 s at every reading.
time_t moving_clock() { return test_now += 3; }

class GangPassWalkLimitTest : public GangPassWalkTest {
 protected:
  std::string setup_keywords() const override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n"; }
};

TEST_F(GangPassWalkLimitTest, TheWalkEndsAtTheDeadlineAndTheLastEndStays) {
  cmMachine* a = busy("da", 5000);
  cmStep* first = waiting(1, {a});
  cmStep* second = waiting(1, {a});
  const time_t last_end = gang_->last_cycle_end_time;
  // Each reading moves the clock by 3 s. Two readings after the deadline was set make 3 + 3 = 6,
  // past the limit of 5, so the walk runs out of time after very few steps without any real
  // waiting.
  Gang::set_pass_clock(moving_clock);
  LogCapture log(kTrace);
  gang_->do_dispatching();
  Gang::set_pass_clock(test_clock);
  EXPECT_EQ(log.count_containing("Looking at step " + id(first)), 1);
  EXPECT_EQ(log.count_containing("Looking at step " + id(second)), 0);
  // The message says 2 steps although the second has no "Looking at" line: a step is counted
  // before the deadline is checked and looked at after it.
  EXPECT_EQ(log.count_containing("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 5, ending this dispatching cycle after "
                                 "looking at 2 steps"),
            1);
  // A walk cut off by the deadline does not renew the end time, so the 300 s of the preemption
  // deferral keep running from the last walk that was finished.
  EXPECT_EQ(gang_->last_cycle_end_time, last_end);
  EXPECT_EQ(log.count_containing("Do_Gang_dispatching_time = "), 1) << "the end stages still run";
}

// The machine walk logs each machine's adapters under D_NEGOTIATE, a switch adapter with its
// windows, and writes the machine and cluster inventories under either of D_FULLDEBUG and
// D_NEGOTIATE; the set dump comes with D_FULLDEBUG.
TEST_F(GangPassTest, TheMachineWalkLogsAdaptersAndTheInventoriesUnderTheirCategories) {
  cmMachine* a = served("aa");
  served("ab");
  auto* sw = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
  sw->set_adapterName(string("sn0"));
  sw->set_networkType(string("switch"));
  sw->set_windowCount(4);
  a->adapter_list().insert_last(sw);
  auto* en = new QmAdapter(QM_TYPE_ADAPTER);
  en->set_adapterName(string("en0"));
  en->set_networkType(string("ethernet"));
  a->adapter_list().insert_last(en);
  struct Case {
    DebugMask flags;
    bool adapters;
    bool inventory;
  };
  // One set is filed beforehand, so the set dump has something to print in the case with
  // D_FULLDEBUG.
  enter(new_set({a}));
  // The four cases cover both flags alone, together and absent. The adapters follow D_NEGOTIATE,
  // the dump follows D_FULLDEBUG, and the inventories need either one.
  for (const Case c : {Case{D_ALWAYS, false, false}, Case{D_ALWAYS | D_NEGOTIATE, true, true},
                       Case{D_ALWAYS | D_FULLDEBUG, false, true},
                       Case{D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE, true, true}}) {
    SCOPED_TRACE(static_cast<long long>(c.flags));
    LogCapture log(c.flags);
    gang_->do_dispatching();
    EXPECT_EQ(log.count_containing("adapter list size is 2"), c.adapters ? 1 : 0) << "only aa has adapters";
    // The switch adapter's line goes on with windows and memory; the ethernet line checked next is
    // matched up to isCurrent.
    EXPECT_EQ(log.count_containing("adapter_name sn0, type switch, use count=0, x=0, isCurrent=1, windows = 4, "
                                   "memory = 0."),
              c.adapters ? 1 : 0);
    EXPECT_EQ(log.count_containing("adapter_name en0, type ethernet, use count=0, x=0, isCurrent=1"),
              c.adapters ? 1 : 0);
    EXPECT_EQ(log.count_containing("CONS| Consumable Resource inventory for cluster:"), c.inventory ? 1 : 0);
    EXPECT_EQ(log.count_containing("CONS| Consumable Resource inventory for cluster completed"), c.inventory ? 1 : 0);
    for (const char* name : {"aa", "ab"}) {
      EXPECT_EQ(log.count_containing(std::string("CONS| Consumable Resource inventory for machine ") + name + ": "),
                c.inventory ? 1 : 0)
          << name;
    }
    const bool dump = (c.flags & D_FULLDEBUG) != 0;
    // The count is read after the pass, so the expectation follows the number of sets there are
    // and not the one set entered above.
    EXPECT_EQ(log.count_containing("Gang::do_dispatching(): Disjoint set "), dump ? central->Gdisjsetpath.count() : 0);
    EXPECT_EQ(log.count_containing("\t\t set_cpus=") > 0, dump);
    EXPECT_EQ(log.count_containing("Do_Gang_dispatching_time = "), 1);
  }
}

TEST_F(GangPassTest, ThePassTakesItsThreeLocksInOrderAndGivesUpTheQueuesLockLast) {
  served("la");
  LogCapture log(kTrace);
  gang_->do_dispatching();
  // Locks are taken as serverpath, Update Queues, sets, and given back as sets, serverpath, Update
  // Queues. The release is not the plain reverse: the queues lock outlasts serverpath. Code that
  // takes several of these locks has to keep the same order of requests to avoid a deadlock.
  const int server = line_of(log, " LOCK: Requested lock for serverpath in Gang::do_dispatching");
  const int queues = line_of(log, " LOCK: Update Queues lock requested for do_dispatching");
  const int sets = line_of(log, " LOCK: Requesting lock for Gdisjsetpath in Gang::do_dispatching.");
  const int sets_gone = line_of(log, " LOCK: Gang Released lock for Gdisjsetpath in Gang:do_dispatching");
  const int server_gone = line_of(log, " LOCK: Released lock for serverpath in Gang::do_dispatching");
  const int queues_gone = line_of(log, " LOCK: Queues lock was released for do_dispatching");
  const int timing = line_of(log, "Do_Gang_dispatching_time = ");
  // Checking the first position is enough. A missing later line would be -1 and fail the
  // comparison with the line before it, which is at 0 or above.
  ASSERT_GE(server, 0);
  EXPECT_LT(server, queues);
  EXPECT_LT(queues, sets);
  EXPECT_LT(sets, sets_gone);
  EXPECT_LT(sets_gone, server_gone);
  EXPECT_LT(server_gone, queues_gone);
  // The timing line is written once the three locks are free.
  EXPECT_LT(queues_gone, timing);
  EXPECT_GT(gang_->NumberOfBits, central->machine_count);
}

TEST_F(GangPassTest, TheClassCountsComeFromMachinesWithFreeStartersOnly) {
  cmMachine* full = served("cf", 4);
  cmMachine* half = served("ch", 4);
  // All 4 starters are taken, so this machine must add nothing to the class, whatever its run
  // class would still allow.
  full->tasks_running.amount = 4;  // its run class has room, its starters none
  half->tasks_running.amount = 1;
  half->get_runclass(class_)->count.amount = 1;
  half->get_runclass(class_)->max = 3;
  // These stale figures show whether the counts are replaced or added to: adding would give 7 + 1
  // = 8 nodes where 1 is expected.
  class_->nodes.amount = 7;  // last pass's figures go
  class_->initiators.amount = 9;
  // A 0 here is what a blocked top dog leaves behind; the pass has to set it to 1 again before it
  // looks at any step.
  class_->gang_scratch_b = 0;
  gang_->do_dispatching();
  EXPECT_EQ(gang_->machines_with_free_initiators, 1);
  EXPECT_EQ(class_->nodes.amount, 1);
  EXPECT_EQ(class_->initiators.amount, 2);  // min(4 - 1 starters, 3 - 1 of the class)
  EXPECT_EQ(class_->gang_scratch_b, 1) << "every domain opens again";
  EXPECT_EQ(class_->gang_scratch_a, nullptr);
  // The amounts were set by hand, so they are cleared before the fixture takes the machines down.
  full->tasks_running.amount = 0;
  half->tasks_running.amount = 0;
  half->get_runclass(class_)->count.amount = 0;
}

TEST_F(GangPassTest, IdlePassesReorganiseTheSetsEveryPassWithACycleOfZero) {
  served("ra");
  served("rb");
  // With a cycle of 0 no idle pass has to be waited for, and the counter is back at 0 after each
  // reorganisation. The second round proves that this holds again and not just for the first pass.
  gang_->reorg_cycle = 0;
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log(kTrace);
    gang_->do_dispatching();
    EXPECT_EQ(log.count_containing("Gang: done reorganizing scheduling disjset sets = "), 1) << pass;
    EXPECT_EQ(log.count_containing("Do_Gang_dispatching_time = "), 1) << pass;
    EXPECT_EQ(log.count_containing("Looking at step"), 0);
    EXPECT_EQ(log.count_containing("new backfill_pointer"), 0);
    EXPECT_EQ(gang_->reorg_pass_count, 0);
  }
}

TEST_F(GangPassTest, AnIdlePassBeforeTheCycleEndsOnlyCountsThePass) {
  served("ia");
  // The counter goes from 0 to 1 and stays below the cycle of 3, so the sets are left as they are.
  gang_->reorg_cycle = 3;
  gang_->reorg_pass_count = 0;
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("done reorganizing"), 0);
  EXPECT_EQ(gang_->reorg_pass_count, 1);
}

TEST_F(GangPassTest, QueuedWorkMergesSeveralSetsAndLeavesASingleSetAlone) {
  cmMachine* a = served("ma");
  cmMachine* b = served("mb");
  enter(new_set({a}));
  enter(new_set({b}));
  // The step pending on the user-preempted path counts as queued work, so the pass merges the two
  // sets and does not reorganise them. At 1000 s after the last end it is also beyond the 300 s of
  // the deferral.
  test_now += 1000;  // the pending step below does not defer anything here
  preemption_pending();
  gang_->do_dispatching();
  EXPECT_EQ(central->Gdisjsetpath.count(), 1) << "merged while work is queued";
  // The second pass starts 0 s after the end time that the first one renewed. It finds one set, so
  // there is nothing to merge, and the queued step still keeps it from reorganising.
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(central->Gdisjsetpath.count(), 1);
  EXPECT_EQ(log.count_containing("Merging disjoint set"), 0);
  EXPECT_EQ(log.count_containing("done reorganizing"), 0);
}

class GangPassLimitTest : public GangPassTest {
 protected:
  std::string setup_keywords() const override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = 5\n"; }
};
class GangPassNegativeLimitTest : public GangPassTest {
 protected:
  std::string setup_keywords() const override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = -3\n"; }
};

TEST_F(GangPassLimitTest, ALimitSetsTheDeadlineAndSaysSoEveryPass) {
  // The keyword is read during the fixture's set-up; this check makes sure the limit is in force
  // before the pass is judged by it.
  ASSERT_EQ(QmConfig::this_cluster->negotiator_cycle_time_limit(), 5);
  for (int pass = 0; pass < 2; ++pass) {
    LogCapture log(kTrace);
    gang_->do_dispatching();
    EXPECT_EQ(log.count_containing("NEGOTIATOR_CYCLE_TIME_LIMIT is set to 5 seconds"), 1);
    EXPECT_EQ(gang_->cycle_deadline, test_now + 5);
    EXPECT_EQ(gang_->steps_examined, 0);
    EXPECT_EQ(gang_->last_cycle_end_time, test_now) << "the walk ended in time";
    // Moving the clock makes the second deadline differ from the first, so a value left over from
    // the earlier pass would fail.
    test_now += 10;
  }
}

TEST_F(GangPassNegativeLimitTest, ANegativeLimitIsNoDeadline) {
  // The negative value is kept as it was read; it is the pass that treats it as no limit.
  ASSERT_EQ(QmConfig::this_cluster->negotiator_cycle_time_limit(), -3);
  LogCapture log(kTrace);
  // The clock is moved away from the end time set in SetUp, so the last check can tell a renewed
  // value from an untouched one.
  test_now += 50;
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("is set to"), 0);
  EXPECT_EQ(log.count_containing("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"), 0);
  // A deadline of 0 stands for none, the same value as when the keyword is not given.
  EXPECT_EQ(gang_->cycle_deadline, 0);
  EXPECT_EQ(gang_->last_cycle_end_time, test_now);
}

TEST_F(GangPassTest, NoLimitMeansNoDeadlineAndNoLine) {
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(log.count_containing("NEGOTIATOR_CYCLE_TIME_LIMIT"), 0);
  EXPECT_EQ(gang_->cycle_deadline, 0);
}

// A pending preemption defers the walk only within 300 s of the last walk that ended in time, so
// one preemption that never ends cannot stop gang scheduling for good.
TEST_F(GangPassTest, APendingPreemptionDefersTheWalkForAtMostThreeHundredSeconds) {
  preemption_pending();
  const time_t last_end = test_now;
  struct Case {
    int after;
    bool deferred;
  };
  // The cases 299 and 300 sit on either side of the boundary: an age of exactly 300 s no longer
  // defers.
  for (const Case c : {Case{10, true}, Case{299, true}, Case{300, false}, Case{1000, false}}) {
    SCOPED_TRACE(c.after);
    // A pass that is not deferred moves the end time to its own, so it is set back for each case;
    // otherwise the ages would build on each other.
    gang_->last_cycle_end_time = last_end;
    test_now = last_end + c.after;
    LogCapture log(kTrace);
    gang_->do_dispatching();
    EXPECT_EQ(log.count_containing("steps in pending preempt state cancelling this scheduling cycle"),
              c.deferred ? 1 : 0);
    // Deferring is done through the deadline: it is set to the current time, which leaves the walk
    // no time at all. Without a deferral it stays 0, since this fixture sets no limit.
    EXPECT_EQ(gang_->cycle_deadline, c.deferred ? test_now : 0);
    // A deferred walk did not end before its deadline: the last end stays.
    EXPECT_EQ(gang_->last_cycle_end_time, c.deferred ? last_end : test_now);
  }
}

TEST_F(GangPassTest, AnImmediateStepThatGotMachinesIsOnlyDroppedFromTheList) {
  cmMachine* a = served("im");
  cmStep* step = running_step(95, {a}, 0, 1);
  // The pass gives up this reference when it drops the step from the list. The fixture's own keeps
  // the step valid for the checks that follow.
  step->get_ref(nullptr);  // the list's own
  central->immediate_steps_list.insert(step);
  LogCapture log(kTrace);
  gang_->do_dispatching();
  EXPECT_EQ(central->immediate_steps_list.size(), 0);
  // The step already runs on a machine, so it must not be turned into Not Run, get a reason or
  // cause an order to the schedd.
  EXPECT_EQ(step->state, Step::RUNNING);
  EXPECT_EQ(step->message.length(), 0);
  EXPECT_EQ(log.count_containing("JobNotRunCommand"), 0);
}

}  // namespace
