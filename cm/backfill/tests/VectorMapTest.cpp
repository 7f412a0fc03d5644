// The step qualification bit map in-process on the backfill fixture: the sizing of the maps, the
// incremental rebuild, machine modes, the cluster task limits, a task geometry's slots, the gang
// cluster's blocking test, an undeterminable REQUIREMENTS and hostile REQUIREMENTS texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "BackfillFixture.h"
#include "PeerJobs.h"
#include "TestScheduler.h"
#include "ClassRec.h"
#include "UserRec.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/BitArray.h"
#include "qm/SubTypes.h"
#include "qm/Node.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

class VectorMapTest : public BackfillTest {
 protected:
  // Class small on machines a (mode as given) and b (general), named after the test; the jobs.
  void set_up(const std::string& mode_of_a, const std::string& jobs, int count) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    a_name_ = "vma-" + test;
    b_name_ = "vmb-" + test;
    start("", "[class small]\n" + machines({a_name_}, "small", 8) + "machine_mode = " + mode_of_a + "\n" +
                  machines({b_name_}, "small", 8));
    report({a_name_, b_name_}, 8);
    ASSERT_EQ(take_in(jobs), count);
    a_ = machines_[0];
    b_ = machines_[1];
  }
  void build(cmStep* s) { hard_->step_init(s); }
  static bool bit(cmStep* s, cmMachine* m, int map = 0) {
    return s->vector_map.size() > map && s->vector_map[map] != nullptr && s->vector_map[map]->test(m->index);
  }

  std::string a_name_, b_name_;
  cmMachine* a_ = nullptr;
  cmMachine* b_ = nullptr;
};

TEST_F(VectorMapTest, AFirstBuildSizesTheMapsAndAnUnchangedSecondOneReturnsAtOnce) {
  set_up("general", "1 0:0:wall=600:class=small", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  {
    LogCapture log(D_NEGOTIATE | D_RESERVATION);
    build(s);
    EXPECT_GT(hard_->NumberOfBits, central->machine_count);
    EXPECT_EQ(hard_->NumberOfBits % 32, 0);
    EXPECT_EQ(s->vector_map[0]->size(), hard_->NumberOfBits);
    EXPECT_EQ(s->vector_map_machines, central->machine_count);
    EXPECT_TRUE(bit(s, a_) && bit(s, b_));
    char* text = s->vector_map[0]->output_vector();
    EXPECT_EQ(log.count_containing("AR: Step " + std::string(s->id().chars()) + " vector[0]: " + text), 1);
    delete[] text;
    // The fewest of the starters (8) and the class's initiators on the machine.
    EXPECT_EQ(s->max_machine_tasks()[a_->index],
              std::min(8, a_->runclasspath.find(const_cast<char*>("small"))->max));
  }
  // Nothing changed since: the second look returns at once.
  s->vector_map_time = static_cast<int>(time(nullptr)) + 100;
  hard_->domain_changed_time = s->vector_map_time - 1;
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  build(s);
  EXPECT_EQ(log.count_containing("vector[0]"), 0);
  EXPECT_EQ(log.count_containing("AR: Create_vector_map is called for step"), 1);
}

TEST_F(VectorMapTest, MachineModesAdmitTheirJobTypes) {
  set_up("interactive", "1 0:0:wall=600:class=small;2 interactive 0:0:wall=600:class=small", 2);
  cmStep* batch = held_step("1.0");
  cmStep* interactive = held_step("2.0");
  ASSERT_TRUE(batch && interactive);
  build(batch);
  build(interactive);
  EXPECT_FALSE(bit(batch, a_)) << "a batch step on an interactive machine";
  EXPECT_TRUE(bit(batch, b_));
  EXPECT_TRUE(bit(interactive, a_));
  EXPECT_TRUE(bit(interactive, b_)) << "a general machine takes both";
}

TEST_F(VectorMapTest, AUserWithoutRunningStepsClearsEveryBit) {
  set_up("general", "1 0:0:wall=600:class=small", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  s->user_rec->max_steps_running = 0;
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  build(s);
  EXPECT_EQ(s->max_cluster_tasks, 0u);
  EXPECT_FALSE(bit(s, a_) || bit(s, b_));
  EXPECT_EQ(log.count_containing("cm_step->max_cluster_tasks<min_tasks, vector_map will not be created."), 1);
  s->user_rec->max_steps_running = -1;
}

TEST_F(VectorMapTest, AnUndeterminableMachineLeavesTheOthersAndTheMapTimeZero) {
  set_up("general", "1 0:0:wall=600:class=small:requirements=" + peer_jobs::to_hex("(1024 / (Memory - 512)) >= 0"), 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  a_->set_real_memory(512);  // a division by zero: cannot be evaluated
  b_->set_real_memory(1024);
  LogCapture log(D_NEGOTIATE | D_RESERVATION);
  build(s);
  EXPECT_FALSE(bit(s, a_));
  EXPECT_TRUE(bit(s, b_));
  EXPECT_EQ(s->vector_map_time, 0);
  EXPECT_EQ(log.count_containing("\tRequirements cannot yet be determined for step " + std::string(s->id().chars())), 1);
  // Map time 0: the next look examines every machine again; the machine now answers.
  a_->set_real_memory(2048);
  build(s);
  EXPECT_TRUE(bit(s, a_));
  EXPECT_NE(s->vector_map_time, 0);
}

TEST_F(VectorMapTest, HostileRequirementsTextsAreRefusedAndTheBuildGoesOn) {
  std::string bytes;
  for (int i = 1; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string texts[] = {std::string(1 << 20, '('), "(Memory > 0))", "(Memory > 0); START = T", bytes + bytes};
  set_up("general", "1 0:0:wall=600:class=small", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  UiListCursor cursor = nullptr;
  Node* node = s->nodes().next(cursor);
  for (const std::string& text : texts) {
    node->requirements = string(text.c_str());
    s->recreate_step_vector = 1;
    LogCapture log(D_NEGOTIATE | D_RESERVATION);
    build(s);
    EXPECT_FALSE(bit(s, a_) || bit(s, b_)) << text.size();
    EXPECT_EQ(log.count_containing("\tRequirements cannot yet be determined for step"), 2) << text.size();
    EXPECT_EQ(s->recreate_step_vector, 0);
  }
}

TEST_F(VectorMapTest, AnOldScheddsUserSpaceStepSkipsMachinesOfTheNewProtocol) {
  set_up("general", "1 0:0:wall=600:class=small:usadapter=1", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  UiListCursor cursor = nullptr;
  s->adapterReqs().next(cursor)->name = string("sn0");
  for (cmMachine* m : {a_, b_}) {
    auto* adapter = new QmAdapter(QM_TYPE_SWITCH_ADAPTER);
    adapter->set_adapterName(string("sn0"));
    m->append_adapter(adapter);
  }
  const int schedd_version = s->schedd_machine->getLastKnownVersion();
  s->schedd_machine->setLastKnownVersion(79);
  a_->setLastKnownVersion(80);
  b_->setLastKnownVersion(79);
  build(s);
  EXPECT_FALSE(bit(s, a_));
  EXPECT_TRUE(bit(s, b_));
  s->schedd_machine->setLastKnownVersion(80);
  s->recreate_step_vector = 1;
  build(s);
  EXPECT_TRUE(bit(s, a_)) << "a schedd of the new protocol";
  s->schedd_machine->setLastKnownVersion(schedd_version);
}

TEST_F(VectorMapTest, ATaskGeometryMachineRecordsTheFirstOrderedNodeItCanTake) {
  set_up("general", "1 0:0:wall=600:class=small:nodes=3:geometry={(0)(1,2,3,4)(5,6,7)}", 1);
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  // Nodes of 1, 4 and 3 tasks, placed largest first: positions 0, 1, 2 hold nodes 1, 2, 0.
  const int counts[] = {1, 4, 3};
  int n = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = s->nodes().next(cursor); node != nullptr; node = s->nodes().next(cursor)) {
    UiListCursor tasks = nullptr;
    node->tasks().next(tasks)->num_tasks = counts[n++];
  }
  ASSERT_EQ(n, 3);
  s->extras().node_order.clear();
  for (int node : {1, 2, 0}) s->extras().node_order.insert(node);
  // Machine a has 2 class initiators (only node 0 fits), b has 8 (every node fits).
  a_->runclasspath.find(const_cast<char*>("small"))->max = 2;
  b_->runclasspath.find(const_cast<char*>("small"))->max = 8;
  LogCapture log(D_NEGOTIATE);
  build(s);
  EXPECT_TRUE(bit(s, a_) && bit(s, b_));
  // The slot is the position in the placement order, not the node's index.
  EXPECT_EQ(s->geometry_slots()[a_->index], 2);
  EXPECT_EQ(s->geometry_slots()[b_->index], 0);
  EXPECT_EQ(log.count_containing("Step " + std::string(s->id().chars()) + " seq = 2, n = 0, machine index = " +
                                 std::to_string(a_->index)),
            1);
}

TEST_F(VectorMapTest, TheGangClustersBlockingTestTakesTheRemainderAndAFactorBelowOneCountsAsOne) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  a_name_ = "vma-" + test;
  b_name_ = "vmb-" + test;
  // The cluster's type is GANG; the machines' max_starters are 2 and 1.
  start("", "[class small]\n" + machines({a_name_}, "small", 2) + machines({b_name_}, "small", 1), "GANG");
  ASSERT_EQ(QmConfig::this_cluster->scheduler_type(), ::GANG);
  report({a_name_, b_name_}, 8);
  ASSERT_EQ(take_in("1 0:0:wall=600:class=small:blocking=2:min=10"), 1);
  a_ = machines_[0];
  b_ = machines_[1];
  cmStep* s = held_step("1.0");
  ASSERT_NE(s, nullptr);
  Gang gang;
  // The gang adapter check asks every level of a machine; the daemon here runs no gang scheduler,
  // so the machines get the one level the gang start-up gives them by hand.
  a_->max_mpl_cnt = 1;
  b_->max_mpl_cnt = 1;
  struct Case {
    int factor;
    const char* line;
    bool on_a, on_b;
  };
  // 10 tasks in blocks of 4 leave a block of 2: it fits 2 starters, not 1 (a full block of 4
  // would fit neither). A factor of 0 or below counts as 1, with no division by zero.
  const Case cases[] = {
      {4, "total_tasks = 10, blocking factor = 4, remainder = 2, max_smp_tasks = 2", true, false},
      {0, "total_tasks = 10, blocking factor = 1, remainder = 0, max_smp_tasks = 1", true, true},
      {-3, "total_tasks = 10, blocking factor = 1, remainder = 0, max_smp_tasks = 2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    s->stepVars()->blocking_factor = c.factor;
    s->recreate_step_vector = 1;
    LogCapture log(D_NEGOTIATE);
    gang.create_vector_map(s);
    EXPECT_EQ(log.count_containing(c.line), 1);
    EXPECT_EQ(bit(s, a_), c.on_a);
    EXPECT_EQ(bit(s, b_), c.on_b);
  }
}
