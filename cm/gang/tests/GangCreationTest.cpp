// The making of the gang scheduler by the central manager's configuration (its settings copied
// before its sets are cut, again at every reconfiguration into the same object, the machines'
// per-slice step counts), the registration of numbered machines with its matrix manager, the
// lowest free time slice of a machine and the library's gang matrix node list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <string>

#include "CmFixture.h"
#include "GangFixture.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "TextCount.h"
#include "Gang.h"
#include "qm/Cluster.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"

namespace {

// Builds a Gang scheduler from a small configuration of four gang settings and two machines,
// checks what it copied and logged, then runs the configuration pass and checks what that leaves
// in the scheduler and the machines. In these tests install() has to come before create_scheduler,
// which takes its settings from the installed configuration, and create_scheduler runs with
// serverpath held. The tests under the alias GangMachineTest start from GangTest instead, where a
// Gang is already in place and the cells are filled by hand.
class GangCreationTest : public CmTest {
 protected:
  void SetUp() override {
    // A failed install is a fatal failure in SetUp, so gtest skips the test body and no scheduler
    // is made from settings that were not loaded.
    ASSERT_TRUE(install("SCHEDULER_TYPE = GANG\nLOG = " + dir_.path() +
                            "\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MATRIX_BROADCAST_CYCLE = 120\n"
                            "GANG_MATRIX_REORG_CYCLE = 3\nGANG_MATRIX_TIME_SLICE = 30\n",
                        "[machine gc1]\n[machine gc2]\n"));
    // The last argument makes setenv replace a value left by an earlier test or the shell; with 0
    // the old path would stay.
    setenv("QMILL_CONFIG", files->config_file().c_str(), 1);
  }
  // The configuration pass as the frame runs it.
  void configure() {
    // The configuration lock is held across the whole of config(). An early return added between
    // pr() and v() would leave it held for the next pass.
    SemaphoreConfig::pr();
    central->config();
    SemaphoreConfig::v();
  }
  // One text lets first_out_of_order compare positions across log lines, which a search line by
  // line could not do.
  static std::string joined(const LogCapture& log) {
    std::string text;
    for (const std::string& line : log.lines()) text += line;
    return text;
  }
  // Hands out a borrowed pointer: the reference from get_machine is given back at once, so callers
  // must not release it. The result is null for an unknown name and for a Machine that is no
  // cmMachine, hence the assertion after each call.
  static cmMachine* configured(const char* name) {
    Machine* found = Machine::get_machine(name);
    if (found == nullptr) return nullptr;
    found->rel_ref(nullptr);  // the machine table keeps its own
    return dynamic_cast<cmMachine*>(found);
  }

  ScratchDir dir_;
};

TEST_F(GangCreationTest, TheSettingsAreCopiedBeforeTheSetsAreCutAndAgainAtReconfiguration) {
  ASSERT_EQ(QmConfig::this_cluster->gang_matrix_time_slice(), 30);
  // Taken before the scheduler is made, so creation_time may equal it within the same second but
  // can't be smaller.
  const time_t before = time(nullptr);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  central->serverpath.p();
  central->create_scheduler(GANG);
  central->serverpath.v();
  Gang* gang = dynamic_cast<Gang*>(central->scheduler);
  ASSERT_NE(gang, nullptr);
  EXPECT_EQ(gang->kind, Scheduler::GANG);
  EXPECT_EQ(gang->NumberOfBits, 32);
  EXPECT_EQ(gang->reorg_pass_count, 0);
  EXPECT_GE(gang->creation_time, before);
  EXPECT_EQ(gang->StartExprRunClassList.count(), 0);
  ASSERT_NE(gang->matrix_manager, nullptr);
  EXPECT_EQ(gang->node_subset_size, 4);
  EXPECT_EQ(gang->broadcast_cycle, 120);
  EXPECT_EQ(gang->reorg_cycle, 3);
  // The result -1 means that no text was missing or out of order. The settings must stand before
  // scheduler_init because the sets are cut there, with the subset size already needed.
  EXPECT_EQ(first_out_of_order(joined(log), {"The GANG scheduler will be used.", "Gang Matrix Node Subset Size = 4",
                                             "Gang Matrix Broadcast Cycle = 120", "Gang Matrix Reorg Cycle = 3",
                                             "Gang: scheduling initialization in scheduler_init()",
                                             "with disjset number = 1", "Gang: end of scheduler_init"}),
            -1);
  EXPECT_EQ(central->Gdisjsetpath.count(), 1) << "no machine reported yet: one empty set";

  // The configuration pass keeps the object and logs the settings again; every machine's
  // per-slice count becomes one entry, 0; the numbered machines are registered by name.
  configure();
  cmMachine* gc1 = configured("gc1");
  ASSERT_NE(gc1, nullptr);
  // A write at index 3 leaves at least four entries, so the next pass has to both shrink the
  // vector to one entry and zero it.
  gc1->running_steps_mpl[3] = 5;
  // Started after the first pass, so the counts of 1 below belong to the second pass alone.
  LogCapture again(D_FULLDEBUG);
  configure();
  EXPECT_EQ(central->scheduler, gang);
  EXPECT_EQ(again.count_containing("Gang Matrix Node Subset Size = 4"), 1);
  EXPECT_EQ(again.count_containing("Gang Matrix Reorg Cycle = 3"), 1);
  for (const char* name : {"gc1", "gc2"}) {
    cmMachine* m = configured(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->running_steps_mpl.size(), 1) << name;
    EXPECT_EQ(m->running_steps_mpl[0], 0) << name;
    EXPECT_EQ(gang->matrix_manager->machineNames[m->index], string(name));
  }
}

TEST_F(GangCreationTest, RegisteringIndexSevenOfAnEmptyTableGrowsItToEight) {
  central->serverpath.p();
  central->create_scheduler(GANG);
  central->serverpath.v();
  configure();
  cmMachine* gc2 = configured("gc2");
  ASSERT_NE(gc2, nullptr);
  // A manager of its own, because the Gang's manager already got its names from configure() and
  // would not start empty.
  MatrixManager manager;
  // Index 7 needs entries 0 to 7, which makes eight; those before it stay as empty names.
  manager.registerMachine(7, *gc2);
  EXPECT_EQ(manager.machineNames.size(), 8);
  EXPECT_EQ(manager.machineNames[7], string("gc2"));
  EXPECT_EQ(manager.machineNames[0].length(), 0);
}

using GangMachineTest = GangTest;

TEST_F(GangMachineTest, LowestAvailableSliceIsTheFirstWithAnEmptyCellElseTheCurrentLevel) {
  cmMachine* m = gang_machine("lowest", 2, 3, {"small"});
  // Fills CPUs 0 and 1 of slice 0 and raises the current level to 1. The fill() below does the
  // same for slice 1, so all four cells are taken and the level is 2.
  cmStep* s = running_step(1, {m}, 0, 2);
  fill(m, 1, 0, 2, s);
  struct Case {
    const char* what;
    int empty_slice, empty_cpu;  // a cell emptied before the look (-1: none)
    int expected;
  };
  const Case cases[] = {
      {"every cell filled: the current level", -1, -1, 2},
      {"an empty cell in slice 1", 1, 1, 1},
      {"an empty cell in slice 0 as well", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Emptied cells stay empty for the later rows, so their order matters. Row two frees CPU 1 of
    // slice 1 and expects 1; row three also frees CPU 0 of slice 0 and expects 0, although slice 1
    // still has its gap.
    if (c.empty_slice >= 0) m->releaseGangMatrixSlot(c.empty_cpu, c.empty_slice);
    EXPECT_EQ(m->getLowestAvailableMPL(), c.expected) << c.what;
  }
  cmMachine* idle = gang_machine("lowest-idle", 2, 1, {"small"});
  EXPECT_EQ(idle->getLowestAvailableMPL(), 0) << "no slice yet: the current level 0";
}

TEST_F(GangMachineTest, TheMatrixCopiesTheScheduleOfEachListedMachine) {
  cmMachine* a = gang_machine("matrix-a", 2, 1, {"small"});
  cmMachine* b = gang_machine("matrix-b", 2, 1, {"small"});
  cmStep* s = running_step(1, {a}, 0, 1);
  GangSchedulingMatrix* matrix = new GangSchedulingMatrix(30, 1000);
  matrix->get_ref("test");
  EXPECT_EQ(matrix->display_ref(), 1);
  EXPECT_EQ(matrix->sliceLength(), 30);
  EXPECT_EQ(matrix->sliceStart(), 1000);
  // addNode changes the pointer variable it is given, as the comparison after it shows, so a local
  // goes in and not the machine's own node_schedule.
  GangSchedulingMatrix::NodeSchedule* schedule = a->node_schedule;
  matrix->addNode(a, schedule);
  EXPECT_NE(schedule, a->node_schedule) << "the matrix keeps its own copy";
  GangSchedulingMatrix::NodeSchedule* none = nullptr;
  matrix->addNode(b, none);
  ASSERT_EQ(matrix->getNodeList().size(), 2);
  EXPECT_EQ(matrix->getNodeList()[0], string("matrix-a"));
  EXPECT_EQ(matrix->getNodeList()[1], string("matrix-b"));
  NodeSchedule::TimeSlice cell;
  ASSERT_EQ(matrix->getNodeSchedule(string("matrix-a"))->getTimeSlice(0, 0, cell), 0);
  EXPECT_EQ(cell.step, nullptr) << "a copy holds no step pointer";
  EXPECT_EQ(cell.step_id, s->id());
  EXPECT_EQ(matrix->getNodeSchedule(string("matrix-b"))->getStarterSlotCount(), 0) << "none given: empty";

  // The machine's own cells change; the copy does not.
  a->releaseGangMatrixSlot(0, 0);
  ASSERT_EQ(matrix->getNodeSchedule(string("matrix-a"))->getTimeSlice(0, 0, cell), 0);
  EXPECT_EQ(cell.step_id, s->id());

  string unlisted("matrix-c");
  matrix->removeNode(unlisted);
  EXPECT_EQ(matrix->getNodeList().size(), 2);
  // Once the first entry is gone, matrix-b moves up to index 0 and a look-up of the removed name
  // gives null.
  string listed("matrix-a");
  matrix->removeNode(listed);
  ASSERT_EQ(matrix->getNodeList().size(), 1);
  EXPECT_EQ(matrix->getNodeList()[0], string("matrix-b"));
  EXPECT_EQ(matrix->getNodeSchedule(listed), nullptr);
  matrix->rel_ref("test");
}

}  // namespace
