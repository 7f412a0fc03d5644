// A step's status on a machine, its usage records and the dispatch usage.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "MachineRecords.h"
#include "qm/ContextRef.h"
#include "qm/Specifications.h"
#include "qm/Status.h"

using machine_test::Record;

namespace {

// Walks a status from its state codes through its save and restore hooks to the usage records it
// carries. The early tests set codes directly and ask the predicates about them. The file test
// swaps in fakes through static function pointers on Status and shares the counters saves and
// save_result with them, so it has to put the pointers back at its end. The later tests add usage
// blocks, record dispatch events and finally send a status with its dispatch usage through encode
// and decode, comparing snapshots of both ends.
TEST(Status, StartsPendingAndStateKeepsThePreviousCode) {
  Status status;
  EXPECT_EQ(Status::PENDING, status.code);
  EXPECT_EQ(0, status.state(Status::RUNNING));
  EXPECT_EQ(Status::RUNNING, status.code);
  EXPECT_EQ(Status::PENDING, status.old_state);
  EXPECT_STREQ("Running", status.stateName());
  EXPECT_STREQ("Unknown", Status::stateName(99));
}

TEST(Status, ActiveCodesAreNotTerminated) {
  Status status;
  // The range runs past both groups of active codes, so the edges are checked too: 5 is active and
  // 6 is terminated, 17 is terminated and 18 is active, and -1 and 0 count as terminated.
  for (int code = -1; code <= 22; ++code) {
    status.code = static_cast<Status::state_code>(code);
    int active = (code >= 1 && code <= 5) || (code >= 18 && code <= 20);
    EXPECT_EQ(active ? 0 : 1, status.isTerminated()) << code;
  }
}

// The numbers are written out, so inserting or reordering an enumerator fails here instead of
// silently shifting the codes.
TEST(Status, NamedCodesHaveTheirValues) {
  EXPECT_EQ(2, Status::READY);
  EXPECT_EQ(4, Status::RUNNING);
  EXPECT_EQ(11, Status::COMPLETED);
  EXPECT_EQ(12, Status::REJECTED);
  EXPECT_EQ(13, Status::REMOVED);
  EXPECT_EQ(15, Status::VACATED);
  EXPECT_EQ(18, Status::PREEMPTED);
}

// A status file facility for the test: fails its writes when told to.
int save_result = 0;
int saves = 0;
// Looks at neither argument, which lets the test attach a pointer that is no real status file.
int fake_save(StatusFile*, Status&) {
  ++saves;
  return save_result;
}
// Leaves a code the test never sets itself, so a restore that really ran can be told from one that
// did not.
int fake_restore(StatusFile*, Status& status) {
  status.code = Status::VACATED;
  return 0;
}

TEST(Status, AnAttachedStatusFileIsWrittenAndItsFailureAnswers2) {
  Status status;
  // With no status file attached and no hook installed, a restore answers -1.
  EXPECT_EQ(-1, status.restoreStatus());
  Status::save_to_status_file = fake_save;
  Status::restore_from_status_file = fake_restore;
  // Only a non-null address is needed here; the fakes never read through it.
  status.setStatusFile(reinterpret_cast<StatusFile*>(&status));
  saves = 0;
  save_result = 0;
  EXPECT_EQ(0, status.state(Status::READY));
  save_result = 2;
  // The save's answer is passed on, but the new code stays: a failed write does not roll the state
  // back.
  EXPECT_EQ(2, status.state(Status::RUNNING));
  EXPECT_EQ(Status::RUNNING, status.code);
  EXPECT_EQ(2, saves);
  EXPECT_EQ(0, status.restoreStatus());
  EXPECT_EQ(Status::VACATED, status.code);
  // The hooks are static and outlive this test. Left in place, they would still be installed when
  // later tests change a state.
  Status::save_to_status_file = nullptr;
  Status::restore_from_status_file = nullptr;
}

// STARTED counts as well as READY and RUNNING. PREEMPTED is 18 and so still active for
// isTerminated, yet it cannot be preempted again.
TEST(Status, PreemptableOnlyWhileReadyOrRunning) {
  Status status;
  const struct {
    Status::state_code code;
    int preemptable;
  } cases[] = {{Status::PENDING, 0}, {Status::READY, 1},     {Status::STARTED, 1},
               {Status::RUNNING, 1}, {Status::PREEMPTED, 0}, {Status::COMPLETED, 0}};
  for (const auto& c : cases) {
    status.code = c.code;
    EXPECT_EQ(c.preemptable, status.isPreemptable()) << c.code;
  }
}

TEST(Rusage, TakesTheSystemRecordAndTravelsAsNineteenWords) {
  struct rusage from = {};
  from.ru_utime.tv_sec = 3;
  from.ru_utime.tv_usec = 500;
  from.ru_stime.tv_sec = 1;
  from.ru_maxrss = 4096;
  from.ru_nivcsw = 12;
  Rusage usage;
  usage.set(from);
  usage.extra = 2;
  Vector<long long> words = usage.words();
  // Two timevals give four words and the fourteen counters of struct rusage follow, which makes
  // 18; extra is the last, at index 18.
  ASSERT_EQ(Rusage::kWireWords, words.size());
  EXPECT_EQ(3, words[0]);
  EXPECT_EQ(500, words[1]);
  EXPECT_EQ(4096, words[4]);
  EXPECT_EQ(12, words[17]);
  EXPECT_EQ(2, words[18]);
  Rusage back;
  EXPECT_TRUE(back.from_words(words));
  EXPECT_TRUE(back == usage);
  words.insert(1);
  // One word too many is refused, so a block of another length is not read as a usage.
  EXPECT_FALSE(back.from_words(words));
}

TEST(Rusage, UpdateAddsABlockWithTheMicrosecondCarryAndRefusesBadBlocks) {
  Rusage total;
  total.usage.utime_sec = 1;
  total.usage.utime_usec = 600000;
  total.usage.stime_usec = 999999;
  total.usage.minflt = 5;
  RusageBlock block;
  block.utime_sec = 2;
  block.utime_usec = 500000;
  block.stime_usec = 1;
  block.minflt = 7;
  block.nivcsw = 3;
  // User time is 1.600000 + 2.500000: the microseconds reach 1100000, so one second is carried and
  // 100000 stay. System time hits the boundary exactly, 999999 + 1, and becomes 1 second and 0
  // microseconds.
  ASSERT_EQ(0, update_rusage(total, &block));
  EXPECT_EQ(4, total.usage.utime_sec);
  EXPECT_EQ(100000, total.usage.utime_usec);
  EXPECT_EQ(1, total.usage.stime_sec);
  EXPECT_EQ(0, total.usage.stime_usec);
  EXPECT_EQ(12, total.usage.minflt);
  EXPECT_EQ(3, total.usage.nivcsw);

  Rusage before = total;
  EXPECT_EQ(-4, update_rusage(total, nullptr));
  // These are the nearest values outside 0 to 999999, tried in each microsecond field.
  for (int bad : {-1, 1000000}) {
    RusageBlock wrong;
    wrong.stime_usec = bad;
    EXPECT_EQ(-4, update_rusage(total, &wrong)) << bad;
    // Makes the system time valid again, so the second refusal can only come from the user time.
    wrong.stime_usec = 0;
    wrong.utime_usec = bad;
    EXPECT_EQ(-4, update_rusage(total, &wrong)) << bad;
  }
  EXPECT_TRUE(total == before);
}

TEST(DispatchUsage, EventsUsagesAndCopies) {
  ContextRef<DispatchUsage> usage(new DispatchUsage, "test");
  Rusage starter;
  Rusage step;
  starter.usage.utime_sec = 5;
  step.usage.utime_sec = 50;
  int when = usage->update_usage(1, "started", starter, step);
  EXPECT_GT(when, 0);
  // This call brings no usages, so the step usage of the first event stays at 50.
  usage->update_event(2, "completed", 1234);
  ASSERT_EQ(2, usage->events.size());
  EXPECT_EQ(50, usage->step_usage.usage.utime_sec);
  // A refresh (event 0) takes the usages and keeps no event.
  step.usage.utime_sec = 60;
  usage->update_usage(0, "", starter, step);
  EXPECT_EQ(2, usage->events.size());
  EXPECT_EQ(60, usage->step_usage.usage.utime_sec);
  step.usage.utime_sec = 50;
  usage->update_usage(0, "", starter, step);
  // The event holds the starter usage it was recorded with.
  EXPECT_EQ(5, usage->events[0].starter.utime_sec);
  EXPECT_STREQ("completed", usage->events[1].text.chars());
  ContextRef<DispatchUsage> copy(usage->dup(), "test");
  EXPECT_EQ(machine_test::snapshot(usage.get()), machine_test::snapshot(copy.get()));
}

TEST(DispatchUsage, StatusCarriesItsDispatchUsageOverTheWire) {
  ContextRef<Status> status(new Status, "test");
  ContextRef<DispatchUsage> usage(new DispatchUsage, "test");
  Rusage starter;
  Rusage step;
  step.usage.majflt = 77;
  usage->update_usage(3, "vacated", starter, step);
  status->dispatchUsage(usage.get());
  // One reference is the test's and one is the status's; detaching at the end brings the count
  // back to 1.
  EXPECT_EQ(2, usage->display_ref());
  status->state(Status::VACATED);
  status->setMessage("gone", 2);
  Record record;
  ASSERT_TRUE(machine_test::encode(status.get(), record));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  // A decoded object of another type would give null here and stop at the next assertion.
  ContextRef<Status> received(dynamic_cast<Status*>(made), "test");
  ASSERT_TRUE(received);
  ASSERT_NE(received->dispatchUsage(), nullptr);
  EXPECT_EQ(77, received->dispatchUsage()->step_usage.usage.majflt);
  ASSERT_EQ(1, received->dispatchUsage()->events.size());
  EXPECT_STREQ("vacated", received->dispatchUsage()->events[0].text.chars());
  EXPECT_EQ(machine_test::snapshot(status.get()), machine_test::snapshot(received.get()));
  status->dispatchUsage(nullptr);
  EXPECT_EQ(1, usage->display_ref());
}

}  // namespace
