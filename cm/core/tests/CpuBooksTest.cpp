// The central manager's CPU and MCM books of a machine.
#include <gtest/gtest.h>

#include "CmFixture.h"
#include "LogCapture.h"
#include "SpacesGuard.h"
#include "cmMcmManager.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/ResourceAmountTime.h"

namespace {

// Checks the books that record which CPUs are in use and how many tasks run on each MCM. A take
// goes through decreaseRealResources, which adds to the used side, and increaseRealResources takes
// it off again. Requirements are gathered separately and reach a scheduling space only when
// decreaseVirtualResourcesByRequirements applies them. Which spaces are touched depends on static
// members of ResourceAmountTime, so both kinds of books follow the same setting. The sets built
// here are eight bits wide, and the numbers passed in are bit positions.
BitArray cpus(std::initializer_list<int> numbers) {
  BitArray set(8);
  for (int n : numbers) set += n;
  return set;
}

// Two scheduling spaces, the real changes reaching space 0 only.
class CpuBooksTest : public CmTest {
 protected:
  SpacesGuard spaces_{2, 0, 0};
};

TEST_F(CpuBooksTest, TheDaemonsMakersAreRegistered) {
  CpuManager* manager = CpuManager::allocate();
  McmManager* mcms = McmManager::allocate();
  QmMcm* mcm = QmMcm::allocate();
  EXPECT_NE(dynamic_cast<cmCpuManager*>(manager), nullptr);
  EXPECT_NE(dynamic_cast<cmMcmManager*>(mcms), nullptr);
  EXPECT_NE(dynamic_cast<cmMcm*>(mcm), nullptr);
  delete manager;
  delete mcms;
  delete mcm;
}

TEST_F(CpuBooksTest, TakingAndGivingBackOneUsageLeavesTheUsedSetsAsBefore) {
  LogCapture log(D_FULLDEBUG);
  cmCpuManager manager;
  // CPU 5 stays taken throughout, so the checks can tell restoring the earlier set from merely
  // emptying it.
  CpuUsage held(cpus({5}));
  manager.decreaseRealResources(&held);
  const BitArray real_before = manager._used_cpus_ba.amount;
  const BitArray space0_before = manager._used_cpus_ba.values[0];
  const BitArray space1_before = manager._used_cpus_ba.values[1];

  CpuUsage usage(cpus({1, 2}));
  manager.decreaseRealResources(&usage);
  EXPECT_EQ(manager._used_cpus_ba.amount, cpus({1, 2, 5}));
  EXPECT_EQ(manager._used_cpus_ba.values[0], cpus({1, 2, 5}));
  EXPECT_EQ(manager._used_cpus_ba.values[1], space1_before);  // after the last interfering space
  manager.increaseRealResources(&usage);
  EXPECT_EQ(manager._used_cpus_ba.amount, real_before);
  EXPECT_EQ(manager._used_cpus_ba.values[0], space0_before);
  EXPECT_EQ(manager._used_cpus_ba.values[1], space1_before);
  // The capture began before the held usage was taken, so both takes are counted, against one
  // give-back.
  EXPECT_EQ(log.count_containing("AFNT #cmCpuManager# void cmCpuManager::decreaseRealResources(CpuUsage*):  _used_cpus_ba("),
            2);
  EXPECT_EQ(log.count_containing("AFNT #cmCpuManager# void cmCpuManager::increaseRealResources(CpuUsage*):  _used_cpus_ba("),
            1);

  // Requirements join by union and leave by difference: {1, 2} with {5} gives {1, 2, 5}, and
  // removing {5} leaves {1, 2}.
  manager.increaseRequirementsOnResources(&usage);
  manager.increaseRequirementsOnResources(&held);
  EXPECT_EQ(manager._used_cpus_ba.requirement, cpus({1, 2, 5}));
  manager.decreaseRequirementsOnResources(&held);
  EXPECT_EQ(manager._used_cpus_ba.requirement, cpus({1, 2}));
  manager.initializeRequirementsOnResources();
  EXPECT_EQ(manager._used_cpus_ba.requirement.ones(), 0);
}

TEST_F(CpuBooksTest, AUsageCountsOnTheMcmOfItsFirstIdOnly) {
  LogCapture log(D_FULLDEBUG);
  cmMcmManager manager;
  for (int id : {1, 2, 3}) {
    cmMcm* mcm = static_cast<cmMcm*>(cmMcm::allocMcm());
    mcm->set_mcmId(id);
    manager.append_mcm(mcm);
  }
  CpuUsage usage(cpus({0, 1}));
  // With the ids {2, 3} the whole usage counts on MCM 2, and MCM 3 sees nothing of it. The
  // untagged usage has no id and counts on no MCM.
  usage.addMcmIds({2, 3});
  CpuUsage untagged(cpus({4}));
  manager.decreaseRealResources(&usage);
  manager.decreaseRealResources(&untagged);
  manager.increaseRequirementsOnResources(&usage);
  // Indexed by MCM id, so the checks do not depend on the order of the list; slot 0 stays unused.
  int running[4] = {0, 0, 0, 0};
  int required[4] = {0, 0, 0, 0};
  for (QmMcm* mcm : manager.mcmList()) {
    running[mcm->mcmId()] = mcm->_tasks_running.amount;
    required[mcm->mcmId()] = mcm->_tasks_running.requirement;
  }
  EXPECT_EQ(running[1], 0);
  EXPECT_EQ(running[2], 1);
  EXPECT_EQ(running[3], 0);
  EXPECT_EQ(required[2], 1);
  EXPECT_EQ(required[3], 0);
  // Two usages were taken from the manager, but only the tagged one was passed on to an MCM.
  EXPECT_EQ(log.count_containing("AFNT #cmMcm# void cmMcm::decreaseRealResources(CpuUsage*): ptr "), 1);
  EXPECT_EQ(log.count_containing("_mcm_id 2 _tasks_running( virtual= 1 all = "), 2);  // the task, the requirement
  EXPECT_EQ(log.count_containing("_mcm_id 3 "), 0);

  manager.increaseRealResources(&usage);
  manager.initializeRequirementsOnResources();
  for (QmMcm* mcm : manager.mcmList()) {
    EXPECT_EQ(mcm->_tasks_running.amount, 0) << mcm->mcmId();
    EXPECT_EQ(mcm->_tasks_running.requirement, 0) << mcm->mcmId();
    EXPECT_EQ(mcm->_tasks_running.getVirtual(1), 0) << mcm->mcmId();
  }
}

// The spaces under evaluation take the requirement: the CPU sets by union and difference, the
// module counts by the requirement count (a negative one applying as nothing); a reset copies the
// space before.
TEST_F(CpuBooksTest, TheRequirementReachesOnlyTheSpacesUnderEvaluationAndAResetCopiesTheSpaceBefore) {
  cmCpuManager cpu_books;
  CpuUsage held(cpus({1}));
  CpuUsage wanted(cpus({2, 3}));
  cpu_books.decreaseRealResources(&held);
  cpu_books.initializeVirtualResources(0);
  EXPECT_EQ(cpu_books._used_cpus_ba.getVirtual(1, 1).ones(), 1);
  cpu_books.initializeRequirementsOnResources();
  cpu_books.increaseRequirementsOnResources(&wanted);
  // Both ends of the range must move to space 1 for the requirement to land there alone: {1}
  // joined with {2, 3} makes three CPUs, while space 0 keeps one. The setting is static, so it
  // also governs the MCM books below.
  ResourceAmountTime::currentVirtualSpace = ResourceAmountTime::lastInterferingVirtualSpace = 1;
  cpu_books.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(cpu_books._used_cpus_ba.getVirtual(1, 1).ones(), 3);
  EXPECT_EQ(cpu_books._used_cpus_ba.getVirtual(0, 0).ones(), 1);
  cpu_books.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(cpu_books._used_cpus_ba.getVirtual(1, 1).ones(), 1);
  // Applied once more so that the reset has something to undo: space 1 goes from three CPUs back
  // to the one that space 0 holds.
  cpu_books.decreaseVirtualResourcesByRequirements();
  cpu_books.initializeVirtualResources(1);
  EXPECT_EQ(cpu_books._used_cpus_ba.getVirtual(1, 1).ones(), 1);

  cmMcmManager mcm_books;
  for (int id : {1, 2}) {
    cmMcm* mcm = static_cast<cmMcm*>(cmMcm::allocMcm());
    mcm->set_mcmId(id);
    mcm_books.append_mcm(mcm);
  }
  CpuUsage on_two(cpus({4}));
  on_two.addMcmIds({2});
  mcm_books.initializeRequirementsOnResources();
  mcm_books.increaseRequirementsOnResources(&on_two);
  mcm_books.decreaseVirtualResourcesByRequirements();
  for (QmMcm* mcm : mcm_books.mcmList()) {
    EXPECT_EQ(mcm->_tasks_running.getVirtual(1), mcm->mcmId() == 2 ? 1 : 0) << mcm->mcmId();
    EXPECT_EQ(mcm->_tasks_running.getVirtual(0), 0) << mcm->mcmId();
  }
  // The requirement on MCM 2 is 1, so two removals bring it to 0 and then to -1; the count is not
  // held at zero.
  mcm_books.decreaseRequirementsOnResources(&on_two);
  mcm_books.decreaseRequirementsOnResources(&on_two);
  mcm_books.decreaseVirtualResourcesByRequirements();  // -1: nothing
  // Space 0 has a count of 0 on both MCMs, so copying it clears the 1 that MCM 2 had in space 1.
  mcm_books.initializeVirtualResources(1);
  for (QmMcm* mcm : mcm_books.mcmList()) EXPECT_EQ(mcm->_tasks_running.getVirtual(1), 0) << mcm->mcmId();
}

}  // namespace
