// What a new limit, step-variable, performance or checkpoint record holds before anyone fills
// it: the defaults the daemons build on.
#include <gtest/gtest.h>

#include <string>

#include "qm/CmdParms.h"
#include "qm/Element.h"
#include "qm/Limit.h"
#include "qm/PerfData.h"
#include "qm/Specifications.h"
#include "qm/StepVars.h"

namespace {

// A fresh StepVars must mean no restriction and no checkpointing, so a step submitted without
// these settings is not cut short by a leftover value. The checks read the object straight after
// construction, with no setter in between.
TEST(LibraryDefaults, NewStepVarsHasNoLimitsAndDoesNotCheckpoint) {
  StepVars vars;
  EXPECT_EQ(vars.checkpoint, StepVars::CHECKPOINT_NO);
  // The number is pinned besides the name, so renumbering the enumerators fails here even though
  // the check above would still pass.
  EXPECT_EQ(static_cast<int>(vars.checkpoint), 2);
  // The list is kept by hand: a limit added to StepVars is checked only once its address is added
  // here.
  const LimitPair* limits[] = {&vars.core_limit,    &vars.cpu_limit,       &vars.data_limit,
                               &vars.file_limit,    &vars.rss_limit,       &vars.stack_limit,
                               &vars.ckpt_time_limit, &vars.step_cpu_limit, &vars.wall_clock_limit};
  for (const LimitPair* limit : limits) {
    EXPECT_EQ(limit->hard, -1);
    EXPECT_EQ(limit->soft, -1);
  }
  EXPECT_EQ(vars.env_ref, nullptr);
  EXPECT_EQ(vars.ob_shape[0] + vars.ob_shape[1] + vars.ob_shape[2], 0);
}

// The constructor derives both labels from the resource code alone. A code it does not know is
// still stored as given: 42 keeps resource_code 42 and limits of -1, but gets the keyword
// "unknown" and an empty unit.
TEST(LibraryDefaults, LimitsStartUnlimitedWithTheLabelsOfTheirResource) {
  struct Case {
    int resource;
    const char* keyword;
    const char* unit;
  };
  const Case cases[] = {
      {QmLimit::CPU, "cpu_limit", "seconds"},         {QmLimit::FILE_SIZE, "file_limit", "bytes"},
      {QmLimit::CORE, "core_limit", "bytes"},         {QmLimit::WALL_CLOCK, "wall_clock_limit", "seconds"},
      {QmLimit::CKPT_TIME, "ckpt_time_limit", "seconds"}, {42, "unknown", ""},
  };
  for (const Case& c : cases) {
    QmLimit limit(c.resource);
    EXPECT_EQ(limit.resource_code, c.resource);
    EXPECT_EQ(limit.hard_limit, -1) << c.resource;
    EXPECT_EQ(limit.soft_limit, -1) << c.resource;
    EXPECT_STREQ(limit.keyword_label.chars(), c.keyword);
    EXPECT_STREQ(limit.unit_label.chars(), c.unit);
  }
  // The hard limit comes before the soft one, so 600 and 300 must not end up swapped.
  QmLimit given(QmLimit::CKPT_TIME, 600, 300);
  EXPECT_EQ(given.hard_limit, 600);
  EXPECT_EQ(given.soft_limit, 300);
  ProcessLimit process(QmLimit::STACK);
  EXPECT_EQ(process.hard_limit, -1);
  EXPECT_EQ(process.first_link, nullptr);
  EXPECT_EQ(process.second_link, nullptr);
  EXPECT_STREQ(process.keyword_label.chars(), "stack_limit");
}

TEST(LibraryDefaults, PerfDataBaseCarriesNothingButNamedAttributes) {
  PerfData data;
  EXPECT_EQ(data.fetch(SpecStepName), nullptr);
  // An insert by specification answers 0 and leaves nothing to fetch, whereas add_attribute below
  // answers 1 and its value comes back by name.
  EXPECT_EQ(data.insert(SpecStepName, Element::allocate_int(7)), 0);
  EXPECT_EQ(data.fetch(SpecStepName), nullptr);
  ASSERT_EQ(data.add_attribute("Counter", Element::allocate_int(3)), 1);
  Element* named = data.fetch("Counter");
  ASSERT_NE(named, nullptr);
  // The caller deallocates the element that fetch returned.
  named->deallocate();
  EXPECT_EQ(data.fetch("Missing"), nullptr);
}

TEST(LibraryDefaults, CheckpointParametersAreSubType83) {
  CkptParms parms(0);
  EXPECT_EQ(parms.sub_type(), 83);
  EXPECT_EQ(parms.fetch("Missing"), nullptr);
  ASSERT_EQ(parms.add_attribute("Order", Element::allocate_int(1)), 1);
  Element* named = parms.fetch("Order");
  ASSERT_NE(named, nullptr);
  named->deallocate();
}

}  // namespace
