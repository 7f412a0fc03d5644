// The job tools' request records: what the fillers put in (lists, type, the caller's identity)
// and that the two favour records come through a record stream whole.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "RouteOverSocketpair.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Specifications.h"

namespace {

// Joins the list with commas, so two words read "a,b" and an empty list reads "". Because empty
// gives "", two lists can be concatenated and compared with "" to show that both are empty.
std::string text(const Vector<string>& v) {
  std::string out;
  for (int i = 0; i < v.size(); ++i) out += std::string(i ? "," : "") + v[i].chars();
  return out;
}

// Looks the name up by the real user id, the same id expect_requester compares, and gives "" when
// that id has no passwd entry.
std::string my_name() {
  struct passwd* me = getpwuid(getuid());
  return me != nullptr ? me->pw_name : "";
}

// The requester is the process's own, whatever the record held before.
void expect_requester(const CmdParms& parms) {
  EXPECT_EQ(std::string(parms.user_name.chars()), my_name());
  EXPECT_EQ(parms.uid, static_cast<int>(getuid()));
}

// The fillers' two kinds of input: a list of two words, and a list that exists but ends at once.
// Both end in a null pointer, which is the only mark of their length. The words are string
// literals behind a const_cast, so whatever receives them must only read.
char* a[] = {const_cast<char*>("a"), const_cast<char*>("b"), nullptr};
char* none[] = {nullptr};

TEST(JobRequestFillers, EveryListIsTakenAndTheRequesterIsTheCaller) {
  QmCancelParms cancel(0);
  // A wrong identity is planted first. Without it, expect_requester could not tell a filler that
  // overwrites the requester from one that leaves an existing name alone.
  cancel.user_name = "forged";
  cancel.uid = 0;
  // Mixes the possible inputs: words for users and jobs, null for hosts, an empty list for steps.
  // One list with a word is enough for the result 0, and the missing ones simply end up empty.
  EXPECT_EQ(cancel.setQmCancelParms(a, nullptr, none, a), 0);
  expect_requester(cancel);
  EXPECT_EQ(text(cancel.user_list), "a,b");
  EXPECT_EQ(text(cancel.host_list) + text(cancel.step_list), "");
  EXPECT_EQ(text(cancel.job_list), "a,b");

  QmHoldParms hold(0);
  // Starts at a value other than 0, so the check for 0 below shows that the filler resets origin
  // instead of leaving it.
  hold.origin = 2;
  hold.user_name = "forged";
  EXPECT_EQ(hold.setQmHoldParms(2, nullptr, a, nullptr, nullptr), 0);
  expect_requester(hold);
  EXPECT_EQ(hold.hold_type, 2);
  EXPECT_EQ(hold.origin, 0);
  EXPECT_EQ(text(hold.host_list), "a,b");

  QmPrioParms prio(0);
  // The negative value must be stored as given. The filler neither clamps nor refuses it.
  EXPECT_EQ(prio.setQmPrioParms(1, -5, a, nullptr), 0);
  expect_requester(prio);
  EXPECT_EQ(prio.prio_type, 1);
  EXPECT_EQ(prio.prio_value, -5);
  EXPECT_EQ(text(prio.step_list), "a,b");

  QmFavorjobParms favorjob(0);
  // Steps come before jobs in the argument list, so this null is the step list and the words must
  // land in job_list.
  EXPECT_EQ(favorjob.setQmFavorjobParms(1, nullptr, a), 0);
  expect_requester(favorjob);
  EXPECT_EQ(favorjob.favor_type, 1);
  EXPECT_EQ(text(favorjob.job_list), "a,b");

  QmFavoruserParms favoruser(0);
  EXPECT_EQ(favoruser.setQmFavoruserParms(0, a), 0);
  expect_requester(favoruser);
  EXPECT_EQ(text(favoruser.user_list), "a,b");
}

TEST(JobRequestFillers, EmptyListsMakeNoRequest) {
  // Null lists and lists holding no word are the same: 1, and a refill replaces earlier lists.
  QmCancelParms cancel(0);
  // Fills all four lists first, so that the refused refill has something to clear. The sum of the
  // sizes below is 0 only if every one of them was emptied, although the refill returned 1.
  EXPECT_EQ(cancel.setQmCancelParms(a, a, a, a), 0);
  EXPECT_EQ(cancel.setQmCancelParms(nullptr, none, nullptr, none), 1);
  EXPECT_EQ(cancel.user_list.size() + cancel.host_list.size() + cancel.step_list.size() + cancel.job_list.size(), 0);
  QmHoldParms hold(0);
  EXPECT_EQ(hold.setQmHoldParms(0, none, none, none, none), 1);
  QmPrioParms prio(0);
  EXPECT_EQ(prio.setQmPrioParms(0, 50, nullptr, none), 1);
  QmFavorjobParms favorjob(0);
  EXPECT_EQ(favorjob.setQmFavorjobParms(0, none, nullptr), 1);
  QmFavoruserParms favoruser(0);
  EXPECT_EQ(favoruser.setQmFavoruserParms(1, nullptr), 1);
  EXPECT_EQ(favoruser.setQmFavoruserParms(1, none), 1);
}

TEST(JobRequestRecords, FavourRecordsComeThroughWhole) {
  auto* favorjob = new QmFavorjobParms(0);
  // The test takes its own reference before routing the record and gives it back with rel_ref at
  // the end, so the sender's object stays usable throughout. The favoruser and modify records
  // follow the same pattern.
  favorjob->get_ref(nullptr);
  favorjob->setQmFavorjobParms(1, a, nullptr);
  // Set by hand after the filler, so that 42 arriving on the other side shows the command number
  // travels with the record.
  favorjob->command = 42;
  ContextRef<Context> job = route_over_socketpair(favorjob);
  // The received object belongs to the ContextRef; this pointer is only borrowed from it. The cast
  // gives null if the stream produced another type, and the ASSERT stops the test before it is
  // used.
  auto* got_job = dynamic_cast<QmFavorjobParms*>(job.get());
  ASSERT_NE(got_job, nullptr);
  EXPECT_EQ(got_job->sub_type(), 85);
  EXPECT_EQ(got_job->command, 42);
  EXPECT_EQ(got_job->favor_type, 1);
  EXPECT_EQ(text(got_job->step_list), "a,b");
  EXPECT_EQ(got_job->job_list.size(), 0);
  expect_requester(*got_job);
  favorjob->rel_ref(nullptr);

  auto* favoruser = new QmFavoruserParms(0);
  favoruser->get_ref(nullptr);
  favoruser->setQmFavoruserParms(1, a);
  favoruser->command = 41;
  ContextRef<Context> user = route_over_socketpair(favoruser);
  auto* got_user = dynamic_cast<QmFavoruserParms*>(user.get());
  ASSERT_NE(got_user, nullptr);
  EXPECT_EQ(got_user->sub_type(), 86);
  EXPECT_EQ(got_user->command, 41);
  EXPECT_EQ(got_user->favor_type, 1);
  EXPECT_EQ(text(got_user->user_list), "a,b");
  expect_requester(*got_user);
  favoruser->rel_ref(nullptr);
}

TEST(JobRequestRecords, TheModifyRecordCarriesItsValuesInOrderAndOnlyPlainOnes) {
  auto* modify = new QmModifyParms(0);
  modify->get_ref(nullptr);
  // No filler runs here, so "ann" must come from the stream and cannot be mistaken for the name of
  // the user running the test.
  modify->user_name = "ann";
  modify->types.insert(3);
  modify->add_value(Element::allocate_int(10));
  // Too large for 32 bits: cut to that width, 5000000000 would arrive as 705032704. The check on
  // the wide value therefore catches any narrowing on the way.
  modify->add_value(Element::allocate_int64(5000000000LL));
  modify->add_value(Element::allocate_string(string("acct")));
  modify->step_list.insert(string("h.1.0"));
  modify->second_list.insert(string("x"));
  modify->text = "carried";
  ContextRef<Context> routed = route_over_socketpair(modify);
  auto* got = dynamic_cast<QmModifyParms*>(routed.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->sub_type(), 76);
  EXPECT_EQ(std::string(got->user_name.chars()), "ann");
  ASSERT_EQ(got->types.size(), 1);
  EXPECT_EQ(got->types[0], 3);
  // Must stay an ASSERT, since the lines below index three elements. Each position has a different
  // kind of value, so a swapped order shows up as a failed conversion or a wrong number.
  ASSERT_EQ(got->values.size(), 3);
  int number = 0;
  long long wide = 0;
  string word;
  EXPECT_TRUE(got->values[0]->to_int(number));
  EXPECT_EQ(number, 10);
  EXPECT_TRUE(got->values[1]->to_int64(wide));
  EXPECT_EQ(wide, 5000000000LL);
  got->values[2]->to_string(word);
  EXPECT_EQ(std::string(word.chars()), "acct");
  EXPECT_EQ(text(got->step_list), "h.1.0");
  EXPECT_EQ(text(got->second_list), "x");
  EXPECT_EQ(std::string(got->text.chars()), "carried");
  modify->rel_ref(nullptr);

  // A shared object among the values is not kept: the record takes no reference on it.
  QmModifyParms receiver(0);
  auto* stray = new QmHoldParms(0);
  stray->get_ref(nullptr);
  // The return value is 0 even though the object is dropped, so it does not tell a caller whether
  // the value was kept. Only the size of values shows that.
  EXPECT_EQ(receiver.do_insert(SpecModifyParmsValue, stray), 0);
  EXPECT_EQ(receiver.values.size(), 0);
  stray->rel_ref(nullptr);
}

}  // namespace
