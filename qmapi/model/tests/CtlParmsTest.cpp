// The control request record: every item survives the wire, and a decoder without a target
// makes a CtlParms.
#include <gtest/gtest.h>

#include "RouteOverSocketpair.h"
#include "qm/CtlParms.h"

namespace {

TEST(CtlParms, RoundTripKeepsCodeListAndRequester) {
  ContextRef<CtlParms> sent(new CtlParms(0), "test");
  sent->command = 71;
  sent->user_name = "admin1";
  sent->uid = 4321;
  sent->control_code = CtlParms::PURGE;
  sent->list.insert("node1.example");
  sent->list.insert("node2.example");

  // The record comes back as a plain Context made by the receiving side, so the cast below also
  // proves that the right type was chosen.
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* parms = dynamic_cast<CtlParms*>(received.get());
  ASSERT_NE(parms, nullptr);
  EXPECT_EQ(parms->sub_type(), 74);
  // Compared with the number instead of PURGE, so renumbering the enumerator, which would change
  // what peers read, fails here.
  EXPECT_EQ(parms->control_code, 9);
  EXPECT_EQ(parms->command, 71);
  EXPECT_STREQ(parms->user_name.chars(), "admin1");
  EXPECT_EQ(parms->uid, 4321);
  ASSERT_EQ(parms->list.size(), 2);
  EXPECT_STREQ(parms->list[0].chars(), "node1.example");
  EXPECT_STREQ(parms->list[1].chars(), "node2.example");
}

TEST(CtlParms, EmptyListTravelsAsEmpty) {
  ContextRef<CtlParms> sent(new CtlParms(0), "test");
  sent->control_code = CtlParms::DRAIN_SCHEDD;
  ContextRef<Context> received = route_over_socketpair(sent.get());
  auto* parms = dynamic_cast<CtlParms*>(received.get());
  ASSERT_NE(parms, nullptr);
  // DRAIN_SCHEDD is pinned to its number on the wire in the same way.
  EXPECT_EQ(parms->control_code, 6);
  // A list without entries is a valid value: it arrives with size 0 and doesn't make the record
  // fail.
  EXPECT_EQ(parms->list.size(), 0);
}

}  // namespace
