// The schedd's fair-share usage table and its spool file: charges aged to now, the file rewritten
// whole and read back (a malformed line skipped), so a restart finds what was charged.
#include <math.h>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScheddFairShare.h"
#include "ScratchDir.h"
#include "qm/FairShare.h"
#include "qm/FairShareHashtable.h"

namespace {

struct OneHourInterval {
  OneHourInterval() : saved(FairShare::fair_share_interval) { FairShare::fair_share_interval = 1; }
  ~OneHourInterval() { FairShare::fair_share_interval = saved; }
  int saved;
};

TEST(ScheddFairShare, ChargesAreAgedToNowAndSurviveARestartThroughTheFile) {
  OneHourInterval interval;
  ScratchDir dir;
  string file = dir.file("fair_share").c_str();
  {
    FairShareHashtable table("nodea");
    add_fair_share_usage(table, string("ann"), 0, 100.0, 1000);
    add_fair_share_usage(table, string("staff"), 1, 100.0, 1000);
    // A second charge 1200 s later: the first decayed to e^-1 of itself before it is added.
    add_fair_share_usage(table, string("ann"), 0, 50.0, 2200);
    ASSERT_NEAR(100.0 * exp(-1.0) + 50.0, table.do_find(string("USER_ann"))->cpu(), 1e-9);
    ASSERT_EQ(1, save_fair_share_usage(table, file));
  }
  EXPECT_EQ(std::string::npos, ScratchDir::read(dir.file("fair_share.new")).find("USER"));  // renamed away
  // What the file holds comes back exactly, beside a line that is no record.
  std::string text = ScratchDir::read(file.chars());
  dir.write("fair_share", text + "bob two 1 1\nbob 0 -5 1\nbob 0 5\n");
  LogCapture log(D_ALWAYS);
  FairShareHashtable restarted("nodea");
  read_fair_share_usage(restarted, file);
  ASSERT_EQ(2u, restarted.recordCount());
  FairShareData* ann = restarted.do_find(string("USER_ann"));
  ASSERT_NE(nullptr, ann);
  EXPECT_EQ(100.0 * exp(-1.0) + 50.0, ann->cpu());
  EXPECT_EQ(2200, ann->time_stamp());
  FairShareData* staff = restarted.do_find(string("GROUP_staff"));
  ASSERT_NE(nullptr, staff);
  EXPECT_EQ(1, staff->record_type());
  EXPECT_EQ(100.0, staff->cpu());
  EXPECT_EQ(3, log.count_containing("is not \"name type cpu timestamp\"."));
  EXPECT_EQ(1, log.count_containing("line 3 of "));
}

TEST(ScheddFairShare, AMissingFileHoldsNoRecords) {
  ScratchDir dir;
  FairShareHashtable table("nodea");
  read_fair_share_usage(table, string(dir.file("fair_share").c_str()));
  EXPECT_EQ(0u, table.recordCount());
}

}  // namespace
