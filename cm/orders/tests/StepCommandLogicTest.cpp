// The step commands' pure rules: the priority arithmetic, the hold command's flag table and the
// answer a request gets from what its steps' permission tests said.
#include <climits>

#include <gtest/gtest.h>

#include "UserCmd.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

// Type 0 sets the value and type 1 adds it to the old priority; the result is held between 0 and
// 100. So 80 + 15 gives 95, 80 + 30 gives 100 and 20 - 30 gives 0. The rows with the int limits
// need a sum that does not wrap round.
TEST(StepCommandLogic, NewPriorityIsTheValueOrTheSumClampedToTheRange) {
  datum buffer{nullptr, 0};
  QmStream stream(&buffer, NetStream::ENCODE);
  PrioCommand command(stream, nullptr);
  struct Row {
    int type, value, old, expected;
  } rows[] = {
      {0, 150, 5, 100},   {0, -4, 50, 0},          {0, 42, 7, 42},
      {1, -30, 20, 0},    {1, 2147483647, 100, 100}, {1, INT_MIN, 0, 0},
      {1, 15, 80, 95},    {1, 30, 80, 100},        {1, -5, 3, 0},
  };
  for (const Row& row : rows) {
    // The request's fields are set by hand, as nothing is decoded from the empty stream.
    command.request_flags = row.type;
    command.request_value = row.value;
    EXPECT_EQ(command.calc_new_prio(row.old), row.expected) << row.type << " " << row.value << " " << row.old;
  }
}

// Release (type 2) depends on who asks. From 0x18 a user clears 0x10 and leaves 0x8, while an
// administrator clears 0x8 first and leaves 0x10.
TEST(StepCommandLogic, HoldFlagTable) {
  const unsigned int kOther = 0x4 | 0x1000;  // favoured and another bit: never touched
  struct Row {
    unsigned int before;
    int type;
    bool administrator;
    int origin;
    unsigned int after;
  } rows[] = {
      {0x0, 0, false, 0, 0x10},   {0x0, 1, true, 0, 0x8},
      {0x18, 2, false, 0, 0x8},   {0x18, 2, true, 0, 0x10},  {0x1A, 2, true, 0, 0x10},
      {0x10, 2, true, 0, 0x0},    {0x2, 2, true, 0, 0x0},    {0x8, 2, false, 0, 0x8},
      {0x12, 3, true, 2, 0x10},   {0x2, 3, true, 0, 0x2},    {0x2, 3, false, 1, 0x2},
  };
  for (const Row& row : rows) {
    // The extra bits are added on both sides, so a row fails if the command drops either of them.
    EXPECT_EQ(HoldCommand::changed_flags(row.before | kOther, row.type, row.administrator, row.origin),
              row.after | kOther)
        << std::hex << row.before << " type " << row.type << " admin " << row.administrator;
  }
}

TEST(StepCommandLogic, ARefusalIsNeverAnsweredAsASuccess) {
  PermissionTally none;
  // With nothing examined the answer is -1, not success.
  EXPECT_EQ(none.reply(), -1);
  PermissionTally passed;
  passed.examined();
  passed.examined();
  EXPECT_EQ(passed.reply(), 0);
  // Either order of a refused and an accepted step.
  PermissionTally refused_first, refused_last;
  refused_first.examined();
  refused_first.refused();
  refused_first.examined();
  refused_last.examined();
  refused_last.examined();
  refused_last.refused();
  EXPECT_EQ(refused_first.reply(), -1);
  EXPECT_EQ(refused_last.reply(), -1);
}

}  // namespace
