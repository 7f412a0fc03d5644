// Job keys: hand-out order, recorded keys, duplicate holders and the full table.
#include <time.h>

#include <gtest/gtest.h>

#include "CmFixture.h"
#include "LogCapture.h"

namespace {

using JobKeyTest = CmTest;

// Checks how central hands out job keys, notes keys that steps already carry and takes them back.
// Key k is held as bit k - 1 of job_keys, and the search for a free key starts after last_job_key.
// recordJobKey marks a step's key as used, adding duplicate records when several steps share it,
// and getJobKey gives the key back.
TEST_F(JobKeyTest, FirstKeyComesFromTheClockAndKeysRiseWrapAndSkip) {
  // The clock is read on both sides of the call because a second may begin in between; either
  // reading is accepted. Zero is not a valid key, so it becomes 1.
  int before = static_cast<int>(time(nullptr) & cm::kMaxJobKey);
  int first = central->createJobKey();
  int after = static_cast<int>(time(nullptr) & cm::kMaxJobKey);
  int expect_before = before == 0 ? 1 : before;
  int expect_after = after == 0 ? 1 : after;
  EXPECT_TRUE(first == expect_before || first == expect_after) << first;

  central->last_job_key = cm::kMaxJobKey - 1;
  EXPECT_EQ(central->createJobKey(), cm::kMaxJobKey);
  central->job_keys += 0;  // key 1 in use
  central->job_keys += 1;  // key 2 in use
  // After the highest key the search wraps to 1, finds 1 and 2 taken, and settles on 3, which is
  // bit 2.
  EXPECT_EQ(central->createJobKey(), 3);
  EXPECT_TRUE(central->job_keys.test(2));
}

TEST_F(JobKeyTest, RecordingAFreeKeyMovesTheLastKey) {
  cmStep* step = make_step(0);
  step->get_ref(nullptr);
  step->job_key = 500;
  central->recordJobKey(step);
  EXPECT_TRUE(central->job_keys.test(499));
  EXPECT_EQ(central->last_job_key, 500);
  EXPECT_EQ(central->createJobKey(), 501);
  central->getJobKey(step);
  step->job_key = -1;
  step->rel_ref(nullptr);
}

TEST_F(JobKeyTest, DuplicateHoldersCountDownToAFreeKey) {
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  cmStep* holders[3];
  for (int i = 0; i < 3; ++i) {
    holders[i] = make_step(i);
    holders[i]->get_ref(nullptr);
    holders[i]->job_key = 7;
    central->recordJobKey(holders[i]);
  }
  // The first holder just sets bit 6. The second and third add one record each, and both records
  // carry the full count of 3.
  ASSERT_EQ(central->duplicate_keys.count(), 2);
  UiListCursor cursor = nullptr;
  for (cm::DuplicateKey* r = central->duplicate_keys.next(cursor); r; r = central->duplicate_keys.next(cursor)) {
    EXPECT_EQ(r->count, 3);
    EXPECT_EQ(r->key, 7);
  }
  EXPECT_EQ(log.count_containing("Job key 7 is assigned to more than one step."), 2);

  // The first release lowers the count to 2 but keeps both records, the second leaves one record
  // with a count of 1, and the third removes it and clears bit 6.
  central->getJobKey(holders[0]);
  EXPECT_EQ(central->duplicate_keys.count(), 2);
  EXPECT_EQ(log.count_containing("Duplicate count for job key 7 is reduced to 2."), 1);
  central->getJobKey(holders[1]);
  EXPECT_EQ(central->duplicate_keys.count(), 1);
  EXPECT_EQ(log.count_containing("Duplicate count for job key 7 is reduced to 1."), 1);
  EXPECT_TRUE(central->job_keys.test(6));
  central->getJobKey(holders[2]);
  EXPECT_EQ(central->duplicate_keys.count(), 0);
  EXPECT_EQ(log.count_containing("Job key 7 is now available to be reassigned ."), 1);
  EXPECT_FALSE(central->job_keys.test(6));
  for (cmStep* s : holders) {
    s->job_key = -1;
    s->rel_ref(nullptr);
  }
}

TEST_F(JobKeyTest, KeyMinusOneAndOutOfRangeKeysChangeNothing) {
  LogCapture log(D_ALWAYS);
  struct Case {
    int key;
    bool logged;
  };
  // -1 means that the step has no key and is passed over silently; the other values are out of
  // range and are logged.
  const Case cases[] = {{-1, false}, {0, true}, {65520, true}, {-5, true}, {1 << 30, true}};
  for (const Case& c : cases) {
    cmStep* step = make_step(1);
    step->get_ref(nullptr);
    step->job_key = c.key;
    // One capture serves all the cases, so each is judged by the increase in matching lines.
    int logged_before = log.count_containing("is ignored");
    central->recordJobKey(step);
    EXPECT_EQ(central->job_keys.ones(), 0) << c.key;
    EXPECT_EQ(central->last_job_key, -1) << c.key;
    EXPECT_EQ(central->duplicate_keys.count(), 0) << c.key;
    EXPECT_EQ(log.count_containing("is ignored") - logged_before, c.logged ? 1 : 0) << c.key;
    if (c.key == -1) central->getJobKey(step);
    EXPECT_EQ(central->job_keys.ones(), 0) << c.key;
    step->job_key = -1;
    step->rel_ref(nullptr);
  }
}

TEST_F(JobKeyTest, FullTableAnswersMinusOneAfterOneCycle) {
  LogCapture log(D_ALWAYS);
  // Bits 0 to kMaxJobKey - 1 cover every key. With none free, the search must give up after one
  // round instead of looping forever.
  for (int bit = 0; bit < cm::kMaxJobKey; ++bit) central->job_keys += bit;
  EXPECT_EQ(central->createJobKey(), -1);
  EXPECT_EQ(log.count_containing("job keys are in use"), 1);
  central->job_keys -= 41;  // key 42 comes free
  EXPECT_EQ(central->createJobKey(), 42);

  // The step keeps no key when the table is full.
  for (int bit = 0; bit < cm::kMaxJobKey; ++bit) central->job_keys += bit;
  cmStep* step = make_step(0);
  step->get_ref(nullptr);
  step->createJobKey();
  EXPECT_EQ(step->job_key, -1);
  EXPECT_EQ(step->accounting_key, 0u);
  step->rel_ref(nullptr);
}

}  // namespace
