/*
 * Spot-checks that DebugFlagNames and DebugFlagValues run parallel, so that one index yields a
 * name and its own 64-bit mask.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qm/DebugFlags.h"

TEST(DebugFlags, TableMapsNamesToValuesIndexForIndex) {
  struct Case { int index; const char* name; DebugMask value; };
  // An index is not a bit number: entry 46 is bit 61, so the mask has to come from the table.
  const Case cases[] = {
      {0, "D_ALWAYS", 0x1ULL},           {5, "D_LOCKING", 0x20ULL},
      {11, "D_SDO", 0x400ULL},           {25, "D_STARTER", 0x100000ULL},
      {39, "D_REFCOUNT", 0x200000000ULL}, {45, "D_ACCOUNT_DETAIL", 0x8000000000ULL},
      {46, "D_SANDBOX", 0x2000000000000000ULL}, {48, "D_RESERVED2", 0x8000000000000000ULL},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(DebugFlagNames[c.index], c.name);
    EXPECT_EQ(DebugFlagValues[c.index], c.value) << c.name;
  }
}
