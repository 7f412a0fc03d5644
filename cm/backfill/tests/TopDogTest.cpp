// The backfill scheduler's look ahead, in-process on the backfill fixture: the availability-space
// entries and their end-time rule, the requirement test of a placed step, the availability spaces'
// retrieval, probing and search, the top dog's future start in a pass (with the backfill it
// allows and refuses), and the tracker's count dump.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "BackfillFixture.h"
#include "ClassRec.h"
#include "ClusterAvailabilitySpace.h"
#include "PreemptResourcesTracker.h"
#include "ResourceUpdatingContainer.h"
#include "UserRec.h"
#include "cmReservation.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"

namespace {

// Used by the captures whose tests count the look ahead's "BF PR:" and "RES:" lines. Those tests
// mostly expect exact counts, so a change to this mask can break them without any change in
// scheduling.
const DebugMask kLookAheadLog = D_ALWAYS | D_NEGOTIATE | D_RESERVATION;

}  // namespace

// Adds machine set-up, reservations and a hand-made pair of virtual spaces to the backfill
// fixture. The virtual spaces are static state of ResourceAmountTime and not members here, so a
// test that drives containers or spaces directly calls two_spaces() first, while a test that runs
// pass() lets the scheduler set them.
class TopDogTest : public BackfillTest {
 protected:
  // Undoes reservation() before the base fixture tears down, because central is still needed for
  // the dequeue. The id is copied out first, since it is the key for the path, and the reference
  // taken at creation is dropped last, when the path no longer lists the reservation.
  void TearDown() override {
    for (cmReservation* r : reservations_) {
      string key = r->reservation_id();
      central->global_reservation_path.dequeue(&key);
      r->rel_ref(nullptr);
    }
    reservations_.clear();
    BackfillTest::TearDown();
  }

  // Two machines of class small with two starters each, reported Idle.
  void start_two(const std::string& prefix, const std::string& keywords = "") {
    // The class is named twice to match the limit of two starters, so a single step with two tasks
    // fills a machine. Most expectations below rest on that: a step of two tasks leaves no room
    // for another until it ends.
    names_ = {prefix + "0", prefix + "1"};
    start(keywords, machines(names_, "small small", 2) + "[class small]\n");
    report(names_, 2);
  }
  // A Running step of two tasks on the named machine, dispatched now, with the wall-clock limit.
  std::string running(int number, const std::string& machine, int wall) const {
    // Dispatching at clock_ makes the expected end simply clock_ + wall, so a limit of 600 gives
    // the end time clock_ + 600 that the tests look for in logs and containers.
    return std::to_string(number) + " 0:3:class=small:tasks=2:wall=" + std::to_string(wall) +
           ":dispatch=" + std::to_string(clock_) + ":machines=" + machine;
  }

  // The spaces as a top-dog computation leaves them: 2 spaces, space 1 at the time.
  static void two_spaces(int future, int current, int last) {
    // Slot 0 of the time vector is now and slot 1 is the future time. The vector is static, so it
    // is cleared first; otherwise the times of an earlier computation would stay in front and the
    // two new ones would land in the wrong slots.
    ResourceAmountTime::numberVirtualSpaces = 2;
    SimpleVector<int>& times = ResourceAmountTime::systemTimeAtVirtualSpace;
    times.clear();
    times.insert(static_cast<int>(clock_));
    times.insert(future);
    // These two bound the spaces that an entry changes: it works from the current one up to the
    // last interfering one. With 0 and 1 both spaces are open to change, with 1 and 1 only the
    // future one is.
    ResourceAmountTime::currentVirtualSpace = current;
    ResourceAmountTime::lastInterferingVirtualSpace = last;
  }

  // An advance reservation of the period in the state (no entry actions), on the central manager's
  // reservation path until the test ends.
  cmReservation* reservation(const char* id, int start, int duration, int state = Reservation::ACTIVE) {
    cmReservation* r = new cmReservation();
    // This reference belongs to the fixture and keeps the object alive whatever the scheduler does
    // with its own; TearDown() gives it back.
    r->get_ref(nullptr);
    r->set_reservation_id(string(id));
    r->setReservationStartTime(start);
    r->setReservationDuration(duration);
    // Naming the base class switches off virtual dispatch, which is how the state gets set without
    // the entry actions.
    r->Reservation::setReservationStatus(state);
    string key = r->reservation_id();
    // This has to be EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so
    // cannot be used in a function that returns a pointer.
    EXPECT_EQ(central->global_reservation_path.enqueue(r, &key), 1);
    reservations_.push_back(r);
    return r;
  }

  // Runs the retrieval as the scan calls it: under "Update Queues", the collection's and the
  // step's write locks.
  void retrieve(ClusterAvailabilitySpace& space, cmStep* s) {
    // The order is queues, then collection, then step. All three are released when the helper
    // returns, so a test that goes on to move the space has to take "Update Queues" again itself.
    UpdateQueuesGuard queues("test");
    JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
    TracedLock held(*collection, JobStartPreemptCollection::kLockName, "test", TracedLock::WRITE);
    StepLockGuard lock(s, StepLockGuard::WRITE, "test");
    space.retrieveResourceContainers();
  }

  // In the same order as the fixture's machines_, so names_[0] is the machine behind machines_[0].
  std::vector<std::string> names_;
  // Each pointer here carries one reference, released in TearDown().
  std::vector<cmReservation*> reservations_;
};

// Applies an entry by hand to a step that counts 1 in steps_running of the first machine in both
// spaces. Increasing the resources takes the step out of the spaces where it would still be
// running, and decreasing puts it back. Narrowing the range for a step that ends in time must not
// leak out, so lastInterferingVirtualSpace is checked after both calls.
TEST_F(TopDogTest, AStepEntryMovesItsResourcesByItsEndTimeAndRestoresTheLastInterferingSpace) {
  start_two("tde");
  ASSERT_EQ(take_in(running(1, names_[0], 600)), 1);
  cmStep* r = held_step("1.0");
  ASSERT_NE(r, nullptr);
  cmMachine* m0 = machines_[0];
  const long future = clock_ + 600;
  struct Case {
    long end;
    int current, last;
    int space0, space1;  // steps_running of m0 while applied
  };
  UpdateQueuesGuard queues("test");
  // Ending exactly at the future time counts as ended by then, so the first row frees only space 0
  // and leaves space 1 at 1. One second later the step would still hold its resources there, and
  // both spaces drop to 0. In the third row the end has already passed, yet the current space is 1
  // and is still changed, while space 0 lies below the range and keeps its 1.
  for (const Case& c : {Case{future, 0, 1, 0, 1}, Case{future + 1, 0, 1, 0, 0}, Case{clock_ - 10, 1, 1, 1, 0}}) {
    two_spaces(static_cast<int>(future), c.current, c.last);
    int one = 1;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(one);
    ResourceUpdatingCMStepContainer entry(r, c.end, PreemptResourcesTracker::TERMINATE);
    entry.increaseVirtualResources();
    EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, c.last);
    EXPECT_EQ(m0->steps_running.getVirtual(0), c.space0) << c.end;
    EXPECT_EQ(m0->steps_running.getVirtual(1), c.space1) << c.end;
    // The exact inverse of the increase: whichever spaces were changed, both must read 1 again, or
    // later steps of a search would work on drifting counters.
    entry.decreaseVirtualResources();
    EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, c.last);
    EXPECT_EQ(m0->steps_running.getVirtual(0), 1);
    EXPECT_EQ(m0->steps_running.getVirtual(1), 1);
  }

  // Inactive entries of every kind, and a reservation's, change no counter.
  two_spaces(static_cast<int>(future), 0, 1);
  StartingCMStepContainer record(r);
  cmReservation* res = reservation("tde.1.r", static_cast<int>(future), 60);
  // Built in the order of their type numbers: 0 the list, 1 a step, 2 a starting step, 3 a
  // reservation. The loop over kind below depends on this order.
  std::vector<ResourceUpdatingContainer*> entries;
  auto* list = new ResourceUpdatingContainerList(future);
  // Only the list's own flag is cleared below. This member stays active, so the unchanged counters
  // show that an inactive list does not pass the call on to its members.
  list->members.push_back(new ResourceUpdatingCMStepContainer(r, future, PreemptResourcesTracker::TERMINATE));
  entries.push_back(list);
  entries.push_back(new ResourceUpdatingCMStepContainer(r, future, PreemptResourcesTracker::TERMINATE));
  entries.push_back(new ResourceUpdatingStartingCMStepContainer(&record, future));
  entries.push_back(new ResourceUpdatingCMReservationContainer(res, future + 60));
  for (ResourceUpdatingContainer* entry : entries) {
    // The reservation is left active on purpose: it holds no step's resources, so applying it must
    // change nothing even then.
    if (entry->type() != 3) entry->active = false;
    entry->increaseVirtualResources();
    EXPECT_EQ(m0->steps_running.getVirtual(0), 1) << entry->type();
    EXPECT_EQ(m0->tasks_running.getVirtual(1), 2) << entry->type();
  }
  EXPECT_EQ(std::string(entries[0]->name()), "ResourceUpdatingContainerList");
  EXPECT_EQ(std::string(entries[3]->name()), "tde.1.r");
  for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(entries[kind]->type(), kind);

  // A position made from a starting entry finds the step through its record and marks it as
  // starting, while one made from a plain step entry leaves the mark at 0. The index is kept as
  // passed in.
  StepPosition starting(entries[2], 3);
  EXPECT_EQ(starting.step, r);
  EXPECT_EQ(starting.starting, 1);
  EXPECT_EQ(starting.index, 3);
  EXPECT_FALSE(starting.taken);
  StepPosition plain(entries[1], 0);
  EXPECT_EQ(plain.step, r);
  EXPECT_EQ(plain.starting, 0);
  for (ResourceUpdatingContainer* entry : entries) delete entry;
}

// Step 2 needs two tasks on the second machine while step 1 of the same user runs two on the
// first. A limit is broken when virtual use plus requirement plus need exceeds it. For the user's
// tasks that is 2 + 0 + 2 = 4, so a maximum of 4 passes and 3 is refused.
TEST_F(TopDogTest, TheRequirementTestComparesVirtualPlusRequirementPlusNeedWithEachLimit) {
  start_two("tdr");
  ASSERT_EQ(take_in(running(1, names_[0], 600) + ";2 0:0:class=small:tasks=2:wall=300:machines=" + names_[1]), 2);
  cmStep* placed = held_step("2.0");
  ASSERT_NE(placed, nullptr);
  cmMachine* m1 = machines_[1];
  ClassRec* record = placed->class_rec;
  UserRec* user = placed->user_rec;
  ASSERT_NE(record, nullptr);
  ASSERT_NE(user, nullptr);
  struct Case {
    const char* what;
    std::function<void()> set;
    const char* line;  // null: passes
  };
  // Every row departs from the defaults set in the loop and names the log line of the one limit
  // that must refuse it. A limit of -1 means unlimited. In "user steps kept" the sum is 1 running
  // + 1 required + 1 needed = 3 against a maximum of 2, which shows that requirements gathered
  // earlier count as well as actual use.
  const std::vector<Case> cases = {
      {"exact room", [] {}, nullptr},
      {"no limits", [&] { m1->max_starters = -1; user->max_total_tasks = -1; record->initiators.amount = -1; }, nullptr},
      {"starters short", [&] { m1->max_starters = 1; }, "machine::tasks_running overbooked (mach=" },
      // The user's running step holds two tasks already.
      {"user tasks exact", [&] { user->max_total_tasks = 4; }, nullptr},
      {"user tasks short", [&] { user->max_total_tasks = 3; },
       "UserRec::cur_total_steps overbooked (step needs 2 req=0 virt=2 max=3)"},
      {"user steps kept", [&] { user->max_steps_running = 2; user->steps_running.requirement = 1; },
       "UserRec::steps_running overbooked (step needs 1 req=1 virt=1 max=2)"},
      {"initiators short", [&] { record->initiators.amount = 1; }, "ClassRec::num_init_avail overbooked (step needs 2 req=0 max=1)"},
      {"exclusive kept", [&] { m1->exclusive_use.requirement = 1; }, "machine::exclusive overbooked (mach="},
      {"not shared on a busy machine", [&] { placed->sharing = Step::NOT_SHARED; m1->steps_running.requirement = 1; },
       "needs exclusive=TRUE req=0 virt=0 step_running_req=1 steps_running_virtual=0"},
  };
  for (const Case& c : cases) {
    // The requirements are the caller's scratch: reset as the step scheduling resets them.
    PreemptResourcesTracker::initializeRequirementsOnResources(placed, PreemptResourcesTracker::SUSPEND);
    // Puts back everything a row may have altered, so that rows do not depend on their order. It
    // has to come before c.set(), which would otherwise be overwritten.
    m1->max_starters = 2;
    user->max_total_tasks = -1;
    user->max_steps_running = -1;
    user->steps_running.requirement = 0;
    record->initiators.amount = 2;
    m1->exclusive_use.requirement = 0;
    m1->steps_running.requirement = 0;
    placed->sharing = Step::SHARED;
    c.set();
    LogCapture log(kLookAheadLog);
    // The test reads the counters of the step's machines, so their locks are held around the call
    // and released before the results are checked.
    PreemptResourcesTracker::lockMachinesOf(placed);
    const bool fits = hard_->test_schedule_with_requirements(placed, PreemptResourcesTracker::TERMINATE);
    PreemptResourcesTracker::unlockMachinesOf(placed);
    std::string text;
    for (const std::string& line : log.lines()) text += line;
    EXPECT_EQ(fits, c.line == nullptr) << c.what << "\n" << text;
    // A passing row must end with the "There is solution." line. A refused one must log its own
    // reason exactly once and no solution, so a refusal for some other limit does not slip
    // through.
    if (c.line == nullptr) {
      ASSERT_FALSE(log.lines().empty()) << c.what;
      EXPECT_NE(log.lines().back().find("BF PR: test_schedule_with_requirements(" + id("2.0") + ") - There is solution."),
                std::string::npos)
          << c.what;
    } else {
      EXPECT_EQ(log.count_containing(c.line), 1) << c.what;
      EXPECT_EQ(log.count_containing("There is solution."), 0) << c.what;
    }
  }
  // The last row left the step not shared and a running step required on the machine. Without this
  // reset the resource checks below would be refused for that reason and prove nothing about the
  // resource.
  m1->max_starters = 2;
  placed->sharing = Step::SHARED;
  m1->steps_running.requirement = 0;

  // A resource used beyond its total leaves nothing; under SUSPEND only preemptable ones count,
  // and only one the cluster schedules by counts at all.
  QmResource* memory = new QmResource(string("tdr_memory"), 100, 0);
  m1->resource_list().append(memory);
  UiListCursor nodes = nullptr;
  Node* node = placed->nodes().next(nodes);
  node->addResourceReq(new QmResourceReq(string("tdr_memory"), 10));
  // With 150 of 100 used there is no room for the 10 the step asks for, yet the first check
  // passes, because the cluster does not schedule by this resource until schedule_by() names it.
  memory->usage().amount = 150;
  EXPECT_TRUE(hard_->test_schedule_with_requirements(placed, PreemptResourcesTracker::TERMINATE));
  schedule_by({"tdr_memory"});
  for (int type : {QmResource::PLAIN, QmResource::PREEMPTABLE}) {
    memory->set_resource_type(type);
    for (auto method : {PreemptResourcesTracker::TERMINATE, PreemptResourcesTracker::SUSPEND}) {
      LogCapture log(kLookAheadLog);
      // Of the four combinations only a plain resource under SUSPEND is not examined, so it is the
      // only one in which the step fits despite the overuse.
      const bool tested = method != PreemptResourcesTracker::SUSPEND || type == QmResource::PREEMPTABLE;
      EXPECT_EQ(hard_->test_schedule_with_requirements(placed, method), !tested) << type << " " << method;
      EXPECT_EQ(log.count_containing("mach->qmres overbooked"), tested ? 1 : 0);
    }
  }
  // The edge of the comparison: 90 used leaves 10, exactly the need, and fits; 91 used leaves 9
  // and does not.
  memory->usage().amount = 90;
  EXPECT_TRUE(hard_->test_schedule_with_requirements(placed, PreemptResourcesTracker::TERMINATE));
  memory->usage().amount = 91;
  EXPECT_FALSE(hard_->test_schedule_with_requirements(placed, PreemptResourcesTracker::TERMINATE));
  memory->usage().amount = 0;
}

// Builds a top-dog space from steps 1 to 3 with one common end, a released step, a starting step
// with a huge limit and a reservation, then moves and searches it by hand. Step 6 is the top dog
// and asks for three machines where two exist, so the search can never succeed.
TEST_F(TopDogTest, TheTopDogSpaceGroupsEqualEndTimesSortsAnOverflowLastAndLeavesOutReleasedSteps) {
  start_two("tds");
  // The limit of 2147483000 lies 647 below INT_MAX, so adding it to the present time overflows an
  // int. The end must then be held at INT_MAX; a wrapped, negative time would sort the step first
  // instead of last.
  ASSERT_EQ(take_in(running(1, names_[0], 600) + ";" + running(2, names_[0], 600) + ";" + running(3, names_[1], 600) +
                    ";" + running(4, names_[1], 900) + ";5 0:0:class=small:tasks=2:wall=2147483000;6 0:0:class=small:min=3:wall=60"),
            6);
  cmStep* released = held_step("4.0");
  cmStep* starting = held_step("5.0");
  cmStep* top = held_step("6.0");
  ASSERT_TRUE(released && starting && top);
  // Set only for the retrieval and cleared right after it. The step's end at clock_ + 900 would
  // otherwise give a fourth entry.
  released->released_by_preempt = 1;
  cmReservation* res = reservation("tds.1.r", static_cast<int>(clock_) + 700, 100);
  auto* record = new StartingCMStepContainer(starting);
  JobStartPreemptCollection::instance()->StartingSet.push_back(record);
  // Current and last are both 1, so moving the space changes the future space and leaves the
  // present one alone.
  two_spaces(INT_MAX, 1, 1);

  LogCapture log(kLookAheadLog);
  ClusterAvailabilityTDSpace space(top, hard_);
  retrieve(space, top);
  released->released_by_preempt = 0;
  EXPECT_EQ(space.empty, 0);
  // Five containers are counted, namely three running steps, one starting step and one
  // reservation. The three equal ends fold into one list, which leaves three entries: clock_ +
  // 600, the reservation's end at clock_ + 800, and INT_MAX.
  EXPECT_EQ(space.containerCount, 5);
  ASSERT_EQ(space.entryCount, 3);
  EXPECT_EQ(space.uniqueEndTimeCount, 3);
  EXPECT_EQ(space.containers[0]->type(), 0);
  EXPECT_EQ(static_cast<ResourceUpdatingContainerList*>(space.containers[0])->members.size(), 3u);
  EXPECT_EQ(space.containers[0]->getExpectedEndTime(), clock_ + 600);
  EXPECT_EQ(space.containers[1]->type(), 3);
  EXPECT_EQ(space.containers[1]->getExpectedEndTime(), res->end_time());
  EXPECT_EQ(space.containers[2]->type(), 2);
  EXPECT_EQ(space.containers[2]->getExpectedEndTime(), INT_MAX);
  EXPECT_EQ(log.count_containing("BF PR: end time of " + id("1.0") + " (r) is at " + std::to_string(clock_ + 600)), 1);
  EXPECT_EQ(log.count_containing("BF PR: end time of " + id("5.0") + " (s) is at 2147483647"), 1);
  EXPECT_EQ(log.count_containing("BF PR: end time of tds.1.r is at"), 1);
  EXPECT_EQ(log.count_containing("BF PR: total running steps = 5; total unique end times = 3"), 1);

  // Moving sets the current space's time; a probe at the known solution runs no placement; the
  // step needs three machines, so no index has one and the search returns the end.
  const std::vector<ResourceUpdatingContainer*> before = space.containers;
  {
    // Moving the space and probing it need "Update Queues" and the serverpath semaphore, which are
    // held until the counters are back where they began.
    UpdateQueuesGuard queues("test");
    central->serverpath.p();
    space.setCurrentIndex({0, &space});
    EXPECT_EQ(ResourceAmountTime::systemTimeAtVirtualSpace[1], clock_ + 600);
    // Steps 1 and 2 both run on the first machine, so applying the first entry takes its count in
    // space 1 from 2 to 0.
    EXPECT_EQ(machines_[0]->steps_running.getVirtual(1), 0);
    const int probes_before = log.count_containing("BF PR: solutionExistsAtCurrentIndex()");
    // The binary search relies on the answers being ordered: once the step fits at some end time,
    // it fits at later ones too. Reading an iterator moves the space there and probes it. Over
    // three entries it looks at index 1, then at index 2, then gives up, hence at most two probes.
    ClusterAvailabilitySpaceIter found = std::lower_bound(space.begin(), space.end(), true);
    EXPECT_EQ(found, space.end());
    EXPECT_EQ(space.solutionAccumulator, nullptr);
    EXPECT_LE(log.count_containing("BF PR: solutionExistsAtCurrentIndex()") - probes_before, 2);
    // Pretends that index 1 is the known solution. Standing on it, the probe must answer true from
    // that alone, which the unchanged number of log lines shows.
    space.solutionIndex = 1;
    space.setCurrentIndex({1, &space});
    const int probes = log.count_containing("BF PR: solutionExistsAtCurrentIndex()");
    EXPECT_TRUE(space.solutionExistsAtCurrentIndex());
    EXPECT_EQ(log.count_containing("BF PR: solutionExistsAtCurrentIndex()"), probes);
    space.solutionIndex = ClusterAvailabilitySpace::kNoSolution;
    // Moving backward undoes the entries above the target, so only the first one is still applied
    // afterwards.
    space.setCurrentIndex({0, &space});
    // Back to the start by hand: the top-dog space is never reset.
    space.containers[0]->decreaseVirtualResources();
    space.currentIndex = -1;
    central->serverpath.v();
  }
  EXPECT_EQ(machines_[0]->steps_running.getVirtual(1), 2);
  // The set holds a plain pointer, so the record is taken out before it is deleted.
  JobStartPreemptCollection::instance()->StartingSet.remove(record);
  delete record;
}

// The only step in the system is the idle top dog itself, so neither kind of space finds anything
// to wait for. Moving must leave the index at -1 and a probe must answer false, without touching a
// container that does not exist.
TEST_F(TopDogTest, AnEmptySpaceAnswersFalseAndMovesNothing) {
  start_two("tdn");
  ASSERT_EQ(take_in("1 0:0:class=small:tasks=2:wall=60"), 1);
  cmStep* top = held_step("1.0");
  two_spaces(INT_MAX, 1, 1);
  for (int kind = 0; kind < 2; ++kind) {
    ClusterAvailabilityTDSpace td(top, hard_);
    ClusterAvailabilityPreemptSpace ps(top, hard_);
    // One arm is cast to the base class so that both have a common type and the reference binds to
    // the object itself, not to a copy.
    ClusterAvailabilitySpace& space = kind == 0 ? static_cast<ClusterAvailabilitySpace&>(td) : ps;
    retrieve(space, top);
    EXPECT_EQ(space.entryCount, 0);
    EXPECT_EQ(space.empty, 1);
    space.setCurrentIndex({0, &space});
    EXPECT_EQ(space.currentIndex, -1);
    EXPECT_FALSE(space.solutionExistsAtCurrentIndex());
  }
}

// Runs two passes at the same clock. The first finds no room for B and books it at L's end; the
// second offers two small steps that both fit now, so only their end times can decide between
// them.
TEST_F(TopDogTest, APassMakesTheTopDogThenBackfillsWhatEndsInTimeAndRefusesWhatWouldDelayIt) {
  start_two("tdp", "NEGOTIATOR_DEBUG = D_NEGOTIATE\n");
  // L runs on the first machine for ten minutes; B needs both; S1 ends before B's start, S2 not.
  ASSERT_EQ(take_in(running(1, names_[0], 600) + ";2 0:0:class=small:tasks=2:min=2:max=2:wall=300"), 2);
  cmStep* b = held_step("2.0");
  const long future = clock_ + 600;
  LogCapture log(kLookAheadLog);
  pass();
  const std::string top_line = "BF PR: TopDog = " + id("2.0") + ", now = " + std::to_string(clock_) +
                               ", future = " + std::to_string(future);
  EXPECT_EQ(log.count_containing(top_line), 1);
  EXPECT_EQ(b->state, Step::IDLE);
  const std::string message = b->message.chars();
  EXPECT_NE(message.find("This step is top-dog. \nConsidered at: "), std::string::npos) << message;
  time_t when = future;
  char text[64];
  // ctime_r() ends its text with a newline, so the message is expected to contain that as well.
  ctime_r(&when, text);
  EXPECT_NE(message.find(std::string("Will start by: ") + text), std::string::npos) << message;
  EXPECT_EQ(ResourceAmountTime::numberVirtualSpaces, 2);
  EXPECT_EQ(ResourceAmountTime::systemTimeAtVirtualSpace[1], future);
  // The pass leaves both indexes back at the present space, while the booking itself remains in
  // space 1.
  EXPECT_EQ(ResourceAmountTime::currentVirtualSpace, 0);
  EXPECT_EQ(ResourceAmountTime::lastInterferingVirtualSpace, 0);
  // The booking stays in space 1 (both machines full then); B keeps no placement.
  EXPECT_EQ(machines_[1]->tasks_running.getVirtual(1), 2);
  EXPECT_EQ(b->totalMachines(), 0);
  // One end time: one probe.
  EXPECT_EQ(log.count_containing("BF PR: solutionExistsAtCurrentIndex()"), 1);

  // Step 3 ends at clock_ + 120, well before B's start at clock_ + 600. Step 4 would run until
  // clock_ + 3600 and hold a starter that B needs then, since B takes both starters on both
  // machines.
  ASSERT_EQ(take_in("3 0:0:class=small:wall=120;4 0:0:class=small:wall=3600"), 2);
  cmStep* s1 = held_step("3.0");
  cmStep* s2 = held_step("4.0");
  LogCapture second(kLookAheadLog);
  pass();
  // The same line as in the first pass, future time included: starting step 3 has not moved the
  // top dog.
  EXPECT_EQ(second.count_containing(top_line), 1);
  // Only that the step has left Idle is checked, as how far its start has got by the end of the
  // pass is not the point here.
  EXPECT_NE(s1->state, Step::IDLE);
  EXPECT_EQ(s2->state, Step::IDLE);
  EXPECT_EQ(second.count_containing("BF PR: Step " + id("4.0") + " interferes with top dog."), 1);
  EXPECT_EQ(second.count_containing("BF PR: Not enough resources for " + id("4.0")), 1);
  const std::string refused = s2->message.chars();
  EXPECT_NE(refused.find("This step is expected to end after start time " + std::to_string(future) +
                         " of top-dog step " + id("2.0") + "."),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Not enough resources for this step as backfill."), std::string::npos) << refused;

  // v1 of the inventory shows the future space; the count dump names each machine.
  LogCapture dumps(D_ALWAYS);
  // Exactly one machine can match: one task of step 3 really and in space 0, two booked tasks in
  // space 1. The first machine shows other numbers because L holds two tasks there.
  PreemptResourcesTracker::printInventory();
  // The other machine: S1 runs there now and has ended by B's start, which books both tasks.
  EXPECT_EQ(dumps.count_containing("::tasks_running   (r,v0,v1) =  1,  1,  2"), 1);
  PreemptResourcesTracker::printVirtuallyPreemptedStepCounts();
  for (const std::string& name : names_) {
    EXPECT_EQ(dumps.count_containing("BF PR: " + name + "->virtuallyPreemptedStepCount = 0"), 1) << name;
  }
}

// The step asks for three machines out of two, so it has no solution in either pass. The first
// pass has no end time at all to look at; the second has one running step and two reservations,
// and is used to follow how the time is divided.
TEST_F(TopDogTest, NothingToWaitForGivesNoSolutionAndReservationsCutTheSubIntervals) {
  start_two("tdz");
  ASSERT_EQ(take_in("1 0:0:class=small:tasks=2:min=3:max=3:wall=300"), 1);
  cmStep* top = held_step("1.0");
  {
    LogCapture log(kLookAheadLog);
    pass();
    EXPECT_EQ(log.count_containing("BF PR: TopDog = " + id("1.0") + ", now = " + std::to_string(clock_) +
                                   ", NO SOLUTION :-("),
              1);
  }
  // A reservation whose setup begins within the step's limit of the first end time does not cut
  // the first sub-interval; a later one does.
  ASSERT_EQ(take_in(running(2, names_[0], 600)), 1);
  // A reservation's setup starts 60 seconds before the reservation, hence the added 60. This one
  // sets up at clock_ + 900, exactly when a step of 300 seconds started at the first end would
  // finish, and is passed over. The next sets up at clock_ + 1600 and ends the first sub-interval.
  reservation("tdz.1.r", static_cast<int>(clock_) + 600 + 300 + 60, 60);   // setup at first end + 300
  reservation("tdz.2.r", static_cast<int>(clock_) + 600 + 1000 + 60, 60);  // setup at first end + 1000
  LogCapture log(kLookAheadLog);
  pass();
  // The function name is part of the prefix, so lines that other functions write about
  // reservations are not counted.
  const char* fn = "RES: bool Hard::compute_top_dog_start_time(cmStep*): ";
  EXPECT_EQ(log.count_containing(std::string(fn) + "2 reservations in the system."), 1);
  EXPECT_EQ(log.count_containing(std::string(fn) + "Time at beginning of sub-interval: " + std::to_string(clock_ + 600)), 1);
  EXPECT_EQ(log.count_containing(std::string(fn) + "Time at end of sub-interval: " + std::to_string(clock_ + 1600)), 1);
  EXPECT_EQ(log.count_containing(std::string(fn) + "This is the last sub-interval."), 1);
  EXPECT_EQ(log.count_containing("NO SOLUTION :-("), 1);
  (void)top;
}

// Every reservation of the central manager that is still to come or running, in whatever state it
// waits, is an end time of the top dog's look ahead and cuts its sub-intervals by its setup time;
// a cancelled or completed one, kept on the path until its removal, is neither.
TEST_F(TopDogTest, EveryReservationNotEndedIsAnEndTimeAndASubIntervalCut) {
  // The top dog cannot fit on two machines, so the computation walks through every sub-interval up
  // to the last instead of stopping at a solution. That is what makes each cut visible in the log.
  start_two("tdw");
  ASSERT_EQ(take_in(running(1, names_[0], 600) + ";2 0:0:class=small:tasks=2:min=3:max=3:wall=300"), 2);
  struct Row {
    const char* id;
    int state;
    int start;  // from now
    bool counted;
  } rows[] = {
      {"tdw.1.r", Reservation::WAITING, 600 + 1000 + 60, true},
      {"tdw.2.r", Reservation::SETUP, 600 + 2000 + 60, true},
      {"tdw.3.r", Reservation::ACTIVE, 600 + 3000 + 60, true},
      {"tdw.4.r", Reservation::ACTIVE_SHARED, 600 + 4000 + 60, true},
      {"tdw.5.r", Reservation::CANCEL, 600 + 5000 + 60, false},
      {"tdw.6.r", Reservation::COMPLETE, -3600, false},
  };
  // The counted starts lie 1000 seconds apart, more than the step's limit of 300, so none is
  // passed over for being too close to the start of its sub-interval.
  for (const Row& r : rows) reservation(r.id, static_cast<int>(clock_) + r.start, 60, r.state);
  LogCapture log(kLookAheadLog);
  pass();
  const std::string fn = "RES: bool Hard::compute_top_dog_start_time(cmStep*): ";
  EXPECT_EQ(log.count_containing(fn + "4 reservations in the system."), 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const int counted = r.counted ? 1 : 0;
    EXPECT_EQ(log.count_containing(fn + "Adding reservation " + r.id + " start time"), counted);
    EXPECT_EQ(log.count_containing(std::string("BF PR: end time of ") + r.id + " is at"), counted);
    // The cut is at the setup time, not at the start: tdw.1.r starts at clock_ + 1660 and cuts at
    // clock_ + 1600.
    EXPECT_EQ(log.count_containing(fn + "Time at end of sub-interval: " + std::to_string(clock_ + r.start - 60)),
              counted);
  }
  // One running step and four counted reservations, all with different ends, give five and five.
  EXPECT_EQ(log.count_containing("BF PR: total running steps = 5; total unique end times = 5"), 1);
  EXPECT_EQ(log.count_containing(fn + "This is the last sub-interval."), 1);
}

// Puts seven running steps of class small into different conditions, each meant to meet one rule
// of the retrieval for a step of class big, which may preempt class small. What remains is the
// starting step, one to suspend and one to terminate.
TEST_F(TopDogTest, ThePreemptionCandidatesAreTheStartingStepsThenThePathsStepsEachByItsStateAndRule) {
  names_ = {"tdc0", "tdc1"};
  start("PREEMPT_CLASS.big = all:small\n", machines(names_, "small small big", 3) + "[class small]\n[class big]\n");
  report(names_, 3);
  std::string jobs;
  for (int n = 1; n <= 7; ++n) jobs += (n > 1 ? ";" : "") + running(n, names_[n % 2], 600);
  ASSERT_EQ(take_in(jobs + ";8 0:0:class=big:wall=60;9 0:0:class=small:wall=60"), 9);
  // The leading null makes the index equal to the step number, so s[3] is step 3.
  std::vector<cmStep*> s = {nullptr};
  for (int n = 1; n <= 9; ++n) s.push_back(held_step(std::to_string(n) + ".0"));
  // All are made suspendable first, so that each exclusion below comes from the one condition set
  // for it.
  for (int n = 1; n <= 7; ++n) s[n]->suspendable = 1;
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  // 2: resources released by a preemption; 3: Starting, already a victim; 4: Complete Pending with
  // a victim record; 5: Reject Pending (a pending candidate); 6: not suspendable; 7: running;
  // 9: Idle, starting.
  s[2]->released_by_preempt = 1;
  s[3]->state = Step::STARTING;
  collection->addToBePreemptedStep(*collection->getPreemptPendingCMStepContainer(s[3]));
  s[4]->state = Step::COMPLETE_PENDING;
  // Called for its effect: asking for the container creates the victim record that the retrieval
  // looks for, so the result is not kept.
  collection->getPreemptPendingCMStepContainer(s[4]);
  s[5]->state = Step::REJECT_PENDING;
  s[6]->suspendable = 0;
  // Still running and suspendable, so this flag alone keeps step 7 out.
  s[7]->preemptable = 0;
  collection->StartingSet.push_back(new StartingCMStepContainer(s[9]));
  two_spaces(INT_MAX, 0, 0);

  LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
  ClusterAvailabilityPreemptSpace space(s[8], hard_);
  retrieve(space, s[8]);
  // Flags and states are restored before the first ASSERT, which would leave the test at once and
  // hand the altered steps to the tear-down.
  s[2]->released_by_preempt = 0;
  for (int n : {3, 4, 5}) s[n]->state = Step::RUNNING;
  ASSERT_EQ(space.entryCount, 3);
  EXPECT_EQ(space.empty, 0);
  // Starting steps come first, then the steps of the path. The running step is to be suspended,
  // while the one in Reject Pending is to be terminated although it is suspendable too.
  EXPECT_EQ(space.containers[0]->type(), 2);
  EXPECT_EQ(std::string(space.containers[0]->name()), id("9.0"));
  auto* running_one = static_cast<ResourceUpdatingCMStepContainer*>(space.containers[1]);
  auto* pending_one = static_cast<ResourceUpdatingCMStepContainer*>(space.containers[2]);
  EXPECT_EQ(running_one->step, s[1]);
  EXPECT_EQ(running_one->method, PreemptResourcesTracker::SUSPEND);
  EXPECT_EQ(pending_one->step, s[5]);
  EXPECT_EQ(pending_one->method, PreemptResourcesTracker::TERMINATE);
  EXPECT_EQ(log.count_containing("BF PR: computing P_s for " + id("8.0") + ":"), 1);
  EXPECT_EQ(log.count_containing("BF PR:   - " + id("9.0") + "(s) is in A rule for current step"), 1);
  EXPECT_EQ(log.count_containing("BF PR:   - " + id("1.0") + "(r,Running) in A rule, using SUSPEND"), 1);
  EXPECT_EQ(log.count_containing("BF PR:   - " + id("5.0") + "(r,Reject Pending) in A rule, using TERMINATE"), 1);
  // Each step left out on the path logs its own reason once. Step 3 is the exception and must not
  // appear in the log at all.
  EXPECT_EQ(log.count_containing("skip Running step " + id("2.0") + " mplID=0 resourcesPreempted=T"), 1);
  EXPECT_EQ(log.count_containing(id("3.0")), 0) << "a victim already is left out silently";
  EXPECT_EQ(log.count_containing("BF PR: retrieveResourceContainers() skip on preempt list step " + id("4.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: retrieveResourceContainers() skip non-suspendable step " + id("6.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: retrieveResourceContainers() skip non-preemptable step " + id("7.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: retrieveResourceContainers() skip Idle step " + id("9.0")), 1);
  EXPECT_EQ(log.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 3"), 1);

  // The dump's role letters: s starting, p preempt pending, r otherwise.
  LogCapture dump(D_ALWAYS);
  // The letter comes from the collection and not from the state: step 4 is Running again by now
  // but prints p because of its victim record, and step 9 is Idle but prints s because it is in
  // the starting set.
  PreemptResourcesTracker::printGlobalStepPath();
  EXPECT_EQ(dump.count_containing("BF PR:   - " + id("9.0") + "(s) Idle"), 1);
  EXPECT_EQ(dump.count_containing("BF PR:   - " + id("4.0") + "(p) Running"), 1);
  EXPECT_EQ(dump.count_containing("BF PR:   - " + id("1.0") + "(r) Running"), 1);
}

// Checks that a preempted step, which already has a machine, is looked at on that machine only.
// The second machine is empty and would have room at once, so a future time equal to R's end shows
// that the step was not placed anew.
TEST_F(TopDogTest, APreemptedTopDogIsTestedOnItsOwnMachinesAndBookedWithoutAPlacement) {
  start_two("tdq");
  // P was preempted on the first machine, which R now fills until it ends.
  ASSERT_EQ(take_in(running(1, names_[0], 600) + ";2 0:20:class=small:tasks=2:wall=300:machines=" + names_[0]), 2);
  cmStep* p = held_step("2.0");
  ASSERT_EQ(p->state, Step::PREEMPTED);
  ASSERT_EQ(p->totalMachines(), 1);
  {
    // Preempted for another step: it waits on the system's preempted queue, which the pass scans.
    UpdateQueuesGuard queues("test");
    StepLockGuard lock(p, StepLockGuard::WRITE, "test");
    // The step is dequeued before the id is set, because enqueue_step() chooses the preempted
    // queue by it; changing it while queued would leave the step on a queue that no longer
    // matches. The block also releases both locks before pass() runs.
    central->dequeue_step(p);
    p->preempting_step_id = string(id("1.0").c_str());
    central->enqueue_step(p);
  }
  ASSERT_EQ(central->systempreemptedpath.count(), 1);
  LogCapture log(kLookAheadLog | D_FULLDEBUG);
  pass();
  EXPECT_EQ(log.count_containing("BF PR: TopDog = " + id("2.0") + ", now = " + std::to_string(clock_) +
                                 ", future = " + std::to_string(clock_ + 600)),
            1);
  EXPECT_GE(log.count_containing("BF PR: test_schedule_with_requirements(" + id("2.0") + ") - There is solution."), 1);
  // Its own machine is booked for it in space 1, and it keeps that machine and no other.
  EXPECT_EQ(machines_[0]->tasks_running.getVirtual(1), 2);
  EXPECT_EQ(machines_[1]->tasks_running.getVirtual(1), 0);
  EXPECT_EQ(p->totalMachines(), 1);
  EXPECT_EQ(log.count_containing("BF PR: virtual_assign_step(" + id("2.0") + ")"), 0);
}
