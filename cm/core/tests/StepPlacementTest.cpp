// Booking machines for a step, the load-average adjustment of booked machines, and starting a
// placed step (its dispatch and wall-clock end times).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "StepIntake.h"
#include "TestScheduler.h"
#include "Waiting.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

class StepBookingTest : public ChargingTest {
 protected:
  void SetUp() override {
    ChargingTest::SetUp();
    // Steps wait in the assigned queue far longer than a test runs.
    central->set_queue_delays(3600, 0, 0);
  }

  // An Idle step of the class with one node asking for min to max machines of one task each.
  cmStep* idle_step(int number, int min, int max) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->class_rec = class_;
    Node* node = new Node;
    node->min_instances = min;
    node->max_instances = max;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    step->addNode(node);
    step->run_mach = new cmMachine*[max]();
    return step;
  }
  // Machines that run the class.
  std::vector<cmMachine*> machines(int n) {
    std::vector<cmMachine*> made;
    for (int i = 0; i < n; ++i) {
      cmMachine* m = machine(("node" + std::to_string(i + 1)).c_str());
      m->get_runclass(class_);
      made.push_back(m);
    }
    return made;
  }
  bool in_minimum_queue(cmStep* step) { return cm::MinumumList.find(step) != nullptr; }
  bool in_assigned_queue(cmStep* step) {
    bool found = central->assignedqueue.dequeue(step) != 0;
    if (found) central->assignedqueue.enqueue(step);
    return found;
  }
  static std::vector<std::string> names(const Vector<cmMachine*>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list[i]->name().chars());
    return out;
  }
};

TEST_F(StepBookingTest, TheNodeMachineCountsDecideWhenAStepStartsAndWhichMachinesAreFinal) {
  struct Booking {
    int answer;
    bool assigned_queue;
    bool minimum_queue;
    std::vector<std::string> appended;  // the pass's vector after this booking
  };
  struct Case {
    const char* name;
    int min, max;
    std::vector<Booking> bookings;
  };
  const Case cases[] = {
      {"serial", 1, 1, {{1, false, false, {"node1"}}}},
      {"min 2 max 4",
       2,
       4,
       {{0, true, false, {}},
        {0, false, true, {"node1", "node2"}},
        {0, false, true, {"node1", "node2", "node3"}},
        {1, false, false, {"node1", "node2", "node3", "node4"}}}},
      {"min = max = 3",
       3,
       3,
       {{0, true, false, {}}, {0, true, false, {}}, {1, false, false, {"node1", "node2", "node3"}}}},
      {"min 1 max 3", 1, 3, {{0, false, true, {"node1"}}}},
      // A minimum above the maximum counts as the maximum.
      {"min 3 max 2", 3, 2, {{0, true, false, {}}, {1, false, false, {"node1", "node2"}}}},
  };
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cmMachine*> hosts = machines(c.max);
    cmStep* step = idle_step(number++, c.min, c.max);
    Vector<cmMachine*> assigned(0, 5);
    for (size_t i = 0; i < c.bookings.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Booking& b = c.bookings[i];
      EXPECT_EQ(central->assign_step(hosts[i], step, &assigned), b.answer);
      EXPECT_EQ(in_assigned_queue(step), b.assigned_queue);
      EXPECT_EQ(in_minimum_queue(step), b.minimum_queue);
      EXPECT_EQ(names(assigned), b.appended);
      EXPECT_EQ(step->run_machine_count, static_cast<int>(i + 1));
      EXPECT_EQ(step->run_mach[i], hosts[i]);
      EXPECT_TRUE(hosts[i]->has_flag(cmMachine::STEP_ASSIGNED));
      EXPECT_EQ(hosts[i]->steps_running.amount, 1);
      EXPECT_EQ(hosts[i]->runclasspath.find(const_cast<char*>("small"))->count.amount, 1);
    }
    EXPECT_EQ(step->first_machine, hosts[0]);
    UiListCursor cursor = nullptr;
    EXPECT_EQ(step->nodes().next(cursor)->machineCount(), static_cast<int>(c.bookings.size()));
    central->dequeue_minimum(step);
    central->assignedqueue.dequeue(step);
  }
}

TEST_F(StepBookingTest, ABookingChargesTheNodesConsumableResourcesToTheMachine) {
  schedule_by({"Licences"});
  cmMachine* m = machines(1)[0];
  auto* licences = new QmResource(string("Licences"), 10, 0);
  m->resource_list().append(licences);
  cmStep* step = idle_step(1, 1, 1);
  UiListCursor cursor = nullptr;
  Node* node = step->nodes().next(cursor);
  cursor = nullptr;
  node->tasks().next(cursor)->num_tasks = 3;
  cursor = nullptr;
  node->tasks().next(cursor)->addResourceReq(new QmResourceReq(string("Licences"), 2));
  Vector<cmMachine*> assigned(0, 5);
  EXPECT_EQ(central->assign_step(m, step, &assigned), 1);
  EXPECT_EQ(licences->used(0), 6u);  // two per task, three tasks
  EXPECT_EQ(licences->release(step->id()), 6u);
}

TEST_F(StepBookingTest, AMachineWithoutARunClassOfTheStepEndsTheDaemon) {
  cmMachine* m = machine("node1");
  cmStep* step = idle_step(1, 1, 1);
  ChildResult result = run_in_child([&] {
    Vector<cmMachine*> assigned(0, 5);
    central->assign_step(m, step, &assigned);
  });
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.error.find("Server run class record not found for step"), std::string::npos) << result.error;
}

// Bookings past the nodes' maxima grow the machine array at each one and keep every machine
// booked before.
TEST_F(StepBookingTest, BookingsPastTheMaximaKeepEveryMachineBookedBefore) {
  std::vector<cmMachine*> hosts = machines(5);
  cmStep* step = idle_step(1, 1, 2);
  for (cmMachine* m : hosts) cm::note_assigned_machine(step, m);
  ASSERT_EQ(step->run_machine_count, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(step->run_mach[i], hosts[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(step->first_machine, hosts[0]);
}

class LoadAverageTest : public StepBookingTest {
 protected:
  void SetUp() override {
    StepBookingTest::SetUp();
    central->loadavg_increment = 0.5;
  }
  void on_serverpath(cmMachine* m) {
    ASSERT_EQ(central->serverpath.do_enqueue(m, nullptr), 1);
    m->set_flag(cmMachine::ON_SERVERPATH);
  }
  bool listed(cmMachine* m) {
    bool found = false;
    Vector<cmMachine*> all(0, 5);
    central->serverpath.do_scan(
        [](cmMachine* each, void* list, void*) { static_cast<Vector<cmMachine*>*>(list)->insert(each); }, &all,
        nullptr);
    for (int i = 0; i < all.size(); ++i) found = found || all[i] == m;
    return found;
  }
  void TearDown() override {
    for (cmMachine* m : machines_) {
      if (m->has_flag(cmMachine::ON_SERVERPATH)) central->serverpath.do_dequeue(m);
    }
    StepBookingTest::TearDown();
  }
};

TEST_F(LoadAverageTest, EachMachineGetsItsIncrementsAndAMachineNoLongerAvailableLeavesTheServerPath) {
  std::vector<cmMachine*> hosts = machines(3);
  for (cmMachine* m : hosts) {
    m->set_load_average(1.0);
    on_serverpath(m);
  }
  hosts[2]->set_flag(cmMachine::NO_LONGER_AVAILABLE);
  Vector<cmMachine*> list(0, 5);
  for (cmMachine* m : hosts) list.insert(m);
  central->serverpath.p();
  central->adjust_loadavg_machs(&list);
  central->serverpath.v();
  for (cmMachine* m : hosts) EXPECT_FLOAT_EQ(m->adjusted_loadavg, 1.5f) << m->name().chars();
  EXPECT_TRUE(listed(hosts[0]));
  EXPECT_TRUE(hosts[1]->has_flag(cmMachine::ON_SERVERPATH));
  EXPECT_FALSE(listed(hosts[2]));
  EXPECT_FALSE(hosts[2]->has_flag(cmMachine::ON_SERVERPATH));
  EXPECT_FALSE(hosts[2]->has_flag(cmMachine::NO_LONGER_AVAILABLE));

  // With counts, machine i rises by counts[i] increments; a machine twice in the vector twice.
  Vector<cmMachine*> twice(0, 5);
  twice.insert(hosts[0]);
  twice.insert(hosts[1]);
  twice.insert(hosts[0]);
  Vector<int> counts(0, 5);
  counts.insert(2);
  counts.insert(0);
  counts.insert(1);
  central->serverpath.p();
  central->adjust_loadavg_machs(&twice, &counts);
  central->serverpath.v();
  EXPECT_FLOAT_EQ(hosts[0]->adjusted_loadavg, 3.0f);
  EXPECT_FLOAT_EQ(hosts[1]->adjusted_loadavg, 1.5f);
  EXPECT_TRUE(listed(hosts[0]));
  EXPECT_TRUE(listed(hosts[1]));
}

TEST_F(LoadAverageTest, AMachineNotOnTheServerPathEndsTheDaemon) {
  cmMachine* m = machines(1)[0];
  ChildResult result = run_in_child([&] {
    Vector<cmMachine*> list(0, 5);
    list.insert(m);
    central->adjust_loadavg_machs(&list);
  });
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.error.find("Machine node1 not found in server list."), std::string::npos) << result.error;
}

// Starting a step entered by the intake and booked on one machine. Its start order goes to a
// schedd that is not up, so the order gives the step back to Idle on the queue's thread, after the
// test has looked at the start.
class StartStepTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    central->scheduler = new TestScheduler;
    central->set_queue_delays(3600, 0, 0);
    host_ = machine("node1");
    intake_ = std::make_unique<StepIntake>(*central);
  }
  void TearDown() override {
    intake_.reset();
    MachineTest::TearDown();
  }

  // A step of a job of the local schedd, entered Idle and booked on node1 for the pass.
  cmStep* booked_step(long long hard, long long soft) {
    cmJob* job = intake_->new_job(++jobs_, "localhost");
    cmStep* step = intake_->new_step(job, "0");
    step->stepVars()->wall_clock_limit.hard = hard;
    step->stepVars()->wall_clock_limit.soft = soft;
    intake_->enter(step);
    EXPECT_EQ(step->state, Step::IDLE);
    host_->get_runclass(step->class_rec);
    Vector<cmMachine*> assigned(0, 5);
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    EXPECT_EQ(central->assign_step(host_, step, &assigned), 1);
    return step;
  }
  void start(cmStep* step) {
    UpdateQueuesGuard hold("test");
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->start_step(step);
    seen_state_ = step->state;
    seen_dispatch_ = step->dispatch_time;
  }
  // The order ends without a schedd: the step is Idle again, its dispatch given back.
  bool given_back(cmStep* step) {
    return eventually([&] {
      UpdateQueuesGuard hold("test");
      return step->state == Step::IDLE && step->dispatch_time == 0;
    });
  }

  std::unique_ptr<StepIntake> intake_;
  cmMachine* host_ = nullptr;
  int jobs_ = 0;
  Step::state_code seen_state_ = Step::IDLE;
  int seen_dispatch_ = 0;
};

TEST_F(StartStepTest, AStartedStepIsPendingWithItsDispatchTimeAndItsEndTimesSaturateAtTheLatestTime) {
  struct Case {
    const char* name;
    long long hard, soft;
  };
  const Case cases[] = {
      {"one hour, half an hour", 3600, 1800},
      {"close to the largest time", INT_MAX - 10, INT_MAX - 5},
      {"beyond the int range", 1LL << 40, 1LL << 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    cmStep* step = booked_step(c.hard, c.soft);
    const int before = static_cast<int>(time(nullptr));
    start(step);
    const int after = static_cast<int>(time(nullptr));
    const std::string id = step->id().chars();
    EXPECT_EQ(seen_state_, Step::PENDING);
    EXPECT_GE(seen_dispatch_, before);
    EXPECT_LE(seen_dispatch_, after);
    EXPECT_EQ(log.count_containing(id + " state change Idle(old)->Idle(cur)->Pending(new)"), 1);
    EXPECT_EQ(log.count_containing("step " + id + " dispatch time is " + std::to_string(seen_dispatch_)), 1);
    const int hard = c.hard > INT_MAX ? INT_MAX : static_cast<int>(c.hard);
    const long long hard_end = std::min<long long>(static_cast<long long>(seen_dispatch_) + hard, INT_MAX);
    EXPECT_EQ(log.count_containing("Step " + id + " hard limit is " + std::to_string(hard)), 1);
    EXPECT_EQ(log.count_containing("step " + id + " end time is " + std::to_string(hard_end)), 1);
    EXPECT_EQ(step->expected_end_time, hard_end);
    const int soft = c.soft > INT_MAX ? INT_MAX : static_cast<int>(c.soft);
    EXPECT_EQ(log.count_containing("Step " + id + " soft limit is " + std::to_string(soft)), 1);
    EXPECT_GE(step->soft_limit_end_time, std::min<long long>(static_cast<long long>(before) + soft, INT_MAX));
    EXPECT_EQ(step->dispatch_count, 1);
    EXPECT_EQ(step->machineCount(), 1);  // the step's machine list follows its node
    EXPECT_TRUE(given_back(step));
  }
}

TEST_F(StartStepTest, AStepWithoutLimitsKeepsItsEndTimes) {
  cmStep* step = booked_step(-1, -1);
  step->expected_end_time = 111;
  step->planned_end_time = 222;
  step->soft_limit_end_time = 333;
  step->soft_limit_passed = 1;
  LogCapture log(D_NEGOTIATE);
  start(step);
  EXPECT_EQ(seen_state_, Step::PENDING);
  EXPECT_EQ(step->expected_end_time, 111);
  EXPECT_EQ(step->planned_end_time, 222);
  EXPECT_EQ(step->soft_limit_end_time, 333);
  EXPECT_EQ(step->soft_limit_passed, 0);
  EXPECT_EQ(log.count_containing("end time is"), 0);
  EXPECT_TRUE(given_back(step));
}

}  // namespace
