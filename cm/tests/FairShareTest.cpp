// The fair-share figures and table in their least form.
#include <float.h>

#include <gtest/gtest.h>

#include "CmFixture.h"
#include "LogCapture.h"
#include "cm/cmFairShare.h"
#include "qm/FairShare.h"

namespace {

using FairShareTest = CmTest;

// Checks the used-shares lookup of the central manager's fair-share table, the processor time one
// share is worth, and the share variables a step's SYSPRIO can use. The settings and figures are
// static members, so they outlive a test; this guard sets three of them when built and puts all
// five back when it goes out of scope. Without that, the tests expecting DBL_MAX or a processor
// count starting from 0 would depend on the order they run in.
struct FairShareSettings {
  FairShareSettings(int on, int interval, int shares) {
    FairShare::isOn = on;
    FairShare::fair_share_interval = interval;
    FairShare::fair_share_total_shares = shares;
  }
  ~FairShareSettings() {
    FairShare::isOn = 0;
    FairShare::fair_share_interval = 0;
    FairShare::fair_share_total_shares = 0;
    // The constructor doesn't touch these two; addProcessors and calculateCpuPerShare change them
    // during a test.
    cmFairShare::number_of_processors = 0;
    cmFairShare::cpu_per_share = DBL_MAX;
  }
};

TEST_F(FairShareTest, TableIsMadeNamedAndAnswersZeroForAnAbsentKey) {
  ASSERT_NE(central->fair_share_table, nullptr);
  EXPECT_STREQ(central->fair_share_table->name().chars(), "globalCMFairShareHashtable");
  EXPECT_EQ(central->fair_share_table->get_used_shares(string("USER_nobody")), 0);
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
}

TEST_F(FairShareTest, UsedSharesOfAnAbsentKeyAreTracedUnderTheWriteLock) {
  cmFairShareHashtable& table = *central->fair_share_table;
  EXPECT_EQ(table.contributing_schedds.bucket_count(), 19u);
  EXPECT_FLOAT_EQ(table.contributing_schedds.load_factor(), 0.75f);
  LogCapture log(D_LOCKING);
  EXPECT_EQ(table.get_used_shares(string("GROUP_none")), 0);
  // The lock value reads 1 while open and 0 while held for writing. The release line is written
  // before the lock is let go, so it still shows 0.
  const char* lines[] = {
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Attempting to lock FairShareHashtable "
      "globalCMFairShareHashtable for write, value = 1",
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Got FairShareHashtable write lock, value = "
      "0",
      "FAIRSHARE: int cmFairShareHashtable::get_used_shares(const String&): Releasing lock on FairShareHashtable "
      "globalCMFairShareHashtable , value = 0",
  };
  for (const char* line : lines) EXPECT_EQ(log.count_containing(line), 1) << line;
  // The lock is open again and nothing was filed.
  EXPECT_EQ(table.lock_value(), 1);
  EXPECT_EQ(table.recordCount(), 0u);
  EXPECT_EQ(table.contributing_schedds.count(), 0u);
}

TEST_F(FairShareTest, CpuPerShareFollowsProcessorsIntervalAndShares) {
  FairShareSettings settings(1, 2, 100);
  LogCapture log(D_FAIRSHARE);
  cmFairShare::addProcessors(4, string("node1"), nullptr);
  EXPECT_EQ(cmFairShare::number_of_processors, 4);
  // 1200 * interval 2 * 4 processors / 100 shares gives 96.
  EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 1200.0 * 2 * 4 / 100);
  EXPECT_EQ(log.count_containing("number_of_processors has been changed from 0 to 4; Machine node1 has 4 processors."), 1);
  EXPECT_EQ(log.count_containing("cpu_per_share has changed from"), 1);
  cmFairShare::calculateCpuPerShare(nullptr);  // unchanged: not logged again
  EXPECT_EQ(log.count_containing("cpu_per_share has changed from"), 1);
  // With no shares to divide by, the figure falls back to DBL_MAX, the same value it has before
  // any processor is known.
  FairShare::fair_share_total_shares = 0;
  cmFairShare::calculateCpuPerShare("test");
  EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
}

TEST_F(FairShareTest, ShareVariablesOfAStepWithFairShareOn) {
  // The expression and ann's stanza must be in place before her record is fetched below, as her 6
  // shares come from there.
  ASSERT_TRUE(install("SYSPRIO = UserTotalShares\n", "[user ann]\nfair_shares = 6\n"));
  FairShareSettings settings(1, 1, 10);
  cmFairShare::addProcessors(1, string("node1"), nullptr);
  LogCapture log(D_FULLDEBUG | D_FAIRSHARE);
  cmStep* step = make_step(1);
  step->get_ref(nullptr);
  step->user_rec = central->do_get_user(const_cast<char*>("ann"));
  EXPECT_EQ(step->calculate_sysprio(), 6);
  EXPECT_EQ(step->UserTotalShares, 6);
  // Nothing has been recorded for ann in the table, and an absent key counts as zero used shares.
  EXPECT_EQ(step->UserUsedShares, 0);
  EXPECT_EQ(log.count_containing("FAIRSHARE: SYSPRIO for step .1 is 6 "), 1);
  step->rel_ref(nullptr);
}

}  // namespace
