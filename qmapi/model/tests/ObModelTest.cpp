// The torus machine's records: their header operations, the reference their lists hold, and the
// setters through the converters of qm/ObStates.h with the enumerations' display names.
#include <gtest/gtest.h>

#include "qm/ObModel.h"
#include "qm/SubTypes.h"

namespace {

TEST(ObModel, RecordsAnswerTheirHeaderOperations) {
  ObMachine machine;
  ObBP bp;
  ObNodeCard card;
  ObSwitch sw;
  ObPortConnection connection;
  ObWire wire;
  ObPartition partition;
  struct Row {
    ObContext* record;
    int sub_type;
    const char* name;
  } rows[] = {{&bp, 129, "ObBP"},         {&card, 136, "ObNodeCard"},         {&sw, 131, "ObSwitch"},
              {&connection, 106, "ObPortConnection"}, {&wire, 133, "ObWire"}, {&partition, 135, "ObPartition"},
              {&machine, 130, "ObMachine"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.record->type(), 17);
    EXPECT_EQ(row.record->sub_type(), row.sub_type);
    EXPECT_STREQ(static_cast<const ObContext*>(row.record)->type_name(), row.name);
    EXPECT_STREQ(type_to_string(row.sub_type), row.name);
    EXPECT_EQ(row.record->matches(nullptr), 0);
    EXPECT_EQ(row.record->enableRoute(), 1);
  }
  bp.id = "R010";
  Element* key = bp.key();
  string text;
  key->to_string(text);
  EXPECT_STREQ(text.chars(), "R010");
  key->deallocate();
  bp.routeEnabled = 0;
  EXPECT_EQ(bp.enableRoute(), 0);

  EXPECT_EQ(machine.bpScale.x, 1);
  EXPECT_EQ(machine.machineSize.z, 0);
  EXPECT_EQ(card.quarter, OB_QUARTER_NAV);
  EXPECT_STREQ(ObPartition::qm_ob_partition, "Quarrymill Partition");
  EXPECT_STREQ(machine.lockName(), "ob_machine.lock");

  // A list holds a reference on each element: the element outlives the list's release only
  // while another reference stands.
  ObNodeCard* held = new ObNodeCard;
  held->get_ref("test");
  bp.nodeCards.insert_last(held);
  EXPECT_EQ(held->display_ref(), 2);
  bp.nodeCards.clearList();
  EXPECT_EQ(held->display_ref(), 1);
  held->rel_ref("test");
}

TEST(ObModel, SettersStoreThroughTheConvertersWithNavOutside) {
  ObBP bp;
  bp.basePartitionState(1);
  EXPECT_EQ(bp.state, OB_BP_DOWN);
  bp.basePartitionState(9);
  EXPECT_EQ(bp.state, OB_BP_NAV);
  bp.currentPartitionState(2);
  EXPECT_EQ(bp.partState, OB_PARTITION_READY);
  ObNodeCard card;
  card.obNodeCardQuarter(3);
  EXPECT_EQ(card.quarter, OB_Q4);
  card.obNodeCardQuarter(-1);
  EXPECT_EQ(card.quarter, OB_QUARTER_NAV);
  ObSwitch sw;
  sw.obSwitchDimension(2);
  EXPECT_EQ(sw.dimension, OB_DIM_Z);
  sw.obSwitchDimension(5);
  EXPECT_EQ(sw.dimension, OB_DIM_NAV);
  ObPortConnection connection;
  connection.toSwitchPort(4);
  connection.fromSwitchPort(6);
  EXPECT_EQ(connection.toPort, OB_PORT_SPLIT_OUT);
  EXPECT_EQ(connection.fromPort, OB_PORT_NAV);

  EXPECT_EQ(rm_to_ObConnection_t(3), OB_PREFER_TORUS);
  EXPECT_EQ(rm_to_ObConnection_t(2), OB_CONNECTION_NAV);
  EXPECT_EQ(ObConnection_t_to_rm(OB_TORUS), 1);
  EXPECT_EQ(ObPort_t_to_rm(OB_PORT_PLUS_IN), 3);
  EXPECT_EQ(rm_to_ObJobState_t(12), OB_JOB_NAV);
  EXPECT_EQ(rm_to_ObNodeMode_t(1), OB_MODE1);
  EXPECT_EQ(rm_to_ObPartitionState_t(-1), OB_PARTITION_NAV);
  EXPECT_STREQ(enum_to_string(OB_PORT_SPLIT_IN), "SPLIT_IN");
  EXPECT_STREQ(enum_to_string(static_cast<ob_port_t>(17)), "NAV");
  EXPECT_STREQ(enum_to_string(OB_PREFER_TORUS), "PREFER_TORUS");
  EXPECT_STREQ(enum_to_string(static_cast<ob_connection_t>(2)), "NAV");
  EXPECT_STREQ(enum_to_string(OB_Q1), "Q1");
  EXPECT_STREQ(enum_to_string(OB_DIM_Y), "Y");
  EXPECT_STREQ(enum_to_string(OB_WIRE_MISSING), "MISSING");
  EXPECT_STREQ(enum_to_string(OB_MODE0), "MODE0");
}

}  // namespace
