// The table of fair-share records: naming, creation line and lookup of an absent key.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "qm/FairShareHashtable.h"

namespace {

TEST(FairShareHashtable, NamesAndCreationLine) {
  struct Case {
    const char* given;
    const char* name;
  };
  const Case cases[] = {{"globalCMFairShareHashtable", "globalCMFairShareHashtable"}, {nullptr, "NewTable"}};
  for (const Case& c : cases) {
    LogCapture log(D_FAIRSHARE);
    FairShareHashtable table(c.given);
    EXPECT_STREQ(c.name, table.name().chars());
    const std::string created = std::string("FAIRSHARE: FairShareHashtable ") + c.name + " has been created.";
    EXPECT_EQ(1, log.count_containing(created));
    EXPECT_EQ(0u, table.recordCount());
  }
}

TEST(FairShareHashtable, AnAbsentKeyFindsNothingAndLeavesTheTableOpen) {
  FairShareHashtable table("t");
  EXPECT_EQ(nullptr, table.do_find(string("USER_nobody")));
  EXPECT_EQ(nullptr, table.do_find(string("")));
  EXPECT_EQ(0u, table.recordCount());
  EXPECT_EQ(1, table.lock_value());
}

}  // namespace
