/*
 * Checks both sides of ScaledNumber: a rounded text with 1024-based prefixes, and the exact value
 * kept beside it.
 */
#include <gtest/gtest.h>

#include <climits>

#include "qm/ScaledNumber.h"

namespace {

struct ScaledCase {
  long long value;
  const char* units;
  const char* text;
};

TEST(ScaledNumber, TextByMagnitude) {
  // Magnitudes below 1024 print without a decimal; above that one digit follows the point: 16896 /
  // 1024 = 16.5. The prefix is chosen after rounding: 1048575 is 1023.999K, which would round to
  // 1024.0K and so becomes 1.0M.
  const ScaledCase cases[] = {
      {0, "B", "0B"},
      {512, "B", "512B"},
      {900, "", "900"},
      {1023, "B", "1023B"},
      {1024, "B", "1.0KB"},
      {16896, "", "16.5K"},
      {3LL * 1024 * 1024, "B", "3.0MB"},
      {4LL * 1024 * 1024 - 1, "B", "4.0MB"},  // 4095.999K rounds up: the next prefix
      {1048575, "", "1.0M"},
      {5LL << 40, "B", "5.0TB"},
      {LLONG_MAX, "B", "8.0EB"},
      {-512, "B", "-512B"},
      {-2048, "B", "-2.0KB"},
      {LLONG_MIN, "", "-8.0E"},
  };
  for (const ScaledCase& c : cases) {
    ScaledNumber number(c.value, c.units);
    EXPECT_STREQ(number.chars(), c.text) << c.value;
    EXPECT_STREQ(number.units().chars(), c.units);
  }
}

// The text is rounded; the value is not: marks set from scaled numbers compare exactly.
TEST(ScaledNumber, ConvertsBackToTheExactValue) {
  // LLONG_MIN is included because its magnitude does not fit into a long long.
  for (long long value : {0LL, 1025LL, (3LL << 40) + 1, LLONG_MAX, LLONG_MIN, -7LL}) {
    ScaledNumber number(value, "B");
    EXPECT_EQ(static_cast<long long>(number), value);
    EXPECT_EQ(number.value(), value);
  }
  EXPECT_STREQ(ScaledNumber(5, nullptr).chars(), "5");
}

}  // namespace
