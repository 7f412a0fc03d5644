// A limit on the wire: a context of its resource and values; the receiver names it itself.
#include <gtest/gtest.h>

#include "MachineRecords.h"
#include "qm/ContextRef.h"
#include "qm/Limit.h"
#include "qm/SubTypes.h"

using machine_test::Record;

namespace {

TEST(QmLimitWire, TravelsAsAContextAndTheReceiverSetsItsLabels) {
  ContextRef<QmLimit> sent(new QmLimit(QmLimit::WALL_CLOCK, 5, 3), "test");
  sent->keyword_label = "not sent";
  Record record;
  ASSERT_TRUE(machine_test::encode(sent.get(), record));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<QmLimit> received(dynamic_cast<QmLimit*>(made), "test");
  ASSERT_TRUE(received);
  EXPECT_EQ(QM_TYPE_LIMIT, received->sub_type());
  EXPECT_EQ(QmLimit::WALL_CLOCK, received->resource_code);
  EXPECT_EQ(5, received->hard_limit);
  EXPECT_EQ(3, received->soft_limit);
  EXPECT_STREQ("wall_clock_limit", received->keyword_label.chars());
  EXPECT_STREQ("seconds", received->unit_label.chars());
}

}  // namespace
