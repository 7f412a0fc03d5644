// The torus machine's records: their header operations, the reference their lists hold, and the
// setters through the converters of qm/ObStates.h with the enumerations' display names; the
// model's routing both ways, restricted to some base partitions, and its refused decodes.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qm/ObModel.h"
#include "qm/Stream.h"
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
  // One loop checks each record against its row. type() is 17 for all of them and only sub_type()
  // tells them apart, so type_to_string has to give the same name for that number as the record
  // does itself. No record matches null, and routing is on until it is switched off.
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
  // key() makes a new element for the caller, who has to deallocate it.
  key->deallocate();
  bp.routeEnabled = 0;
  EXPECT_EQ(bp.enableRoute(), 0);

  // Defaults of fresh records: the scale starts at 1 while the size starts at 0, and an
  // enumeration not yet set reads as its NAV value.
  EXPECT_EQ(machine.bpScale.x, 1);
  EXPECT_EQ(machine.machineSize.z, 0);
  EXPECT_EQ(card.quarter, OB_QUARTER_NAV);
  EXPECT_STREQ(ObPartition::qm_ob_partition, "Quarrymill Partition");
  EXPECT_STREQ(machine.lockName(), "ob_machine.lock");

  // A list holds a reference on each element: the element outlives the list's release only
  // while another reference stands.
  ObNodeCard* held = new ObNodeCard;
  // The test takes its own reference before the list does. Without it, clearList would drop the
  // last one, delete the card, and leave the next check reading freed memory.
  held->get_ref("test");
  bp.nodeCards.insert_last(held);
  // One reference from the test and one from the list.
  EXPECT_EQ(held->display_ref(), 2);
  bp.nodeCards.clearList();
  EXPECT_EQ(held->display_ref(), 1);
  held->rel_ref("test");
}

// The setters take plain integers and convert them, and a number with no enumerator, too high or
// negative, is stored as NAV instead of being cast blindly. The quarters count from 0, so 3 is Q4.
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
  // The valid connection numbers have a gap: 3 is PREFER_TORUS, yet 2 is NAV. A plain range check
  // is therefore not enough in this converter.
  EXPECT_EQ(rm_to_ObConnection_t(2), OB_CONNECTION_NAV);
  EXPECT_EQ(ObConnection_t_to_rm(OB_TORUS), 1);
  EXPECT_EQ(ObPort_t_to_rm(OB_PORT_PLUS_IN), 3);
  EXPECT_EQ(rm_to_ObJobState_t(12), OB_JOB_NAV);
  EXPECT_EQ(rm_to_ObNodeMode_t(1), OB_MODE1);
  EXPECT_EQ(rm_to_ObPartitionState_t(-1), OB_PARTITION_NAV);
  EXPECT_STREQ(enum_to_string(OB_PORT_SPLIT_IN), "SPLIT_IN");
  // The cast forces a value that no enumerator has, and the name lookup must still answer with a
  // text rather than read past its table.
  EXPECT_STREQ(enum_to_string(static_cast<ob_port_t>(17)), "NAV");
  EXPECT_STREQ(enum_to_string(OB_PREFER_TORUS), "PREFER_TORUS");
  EXPECT_STREQ(enum_to_string(static_cast<ob_connection_t>(2)), "NAV");
  EXPECT_STREQ(enum_to_string(OB_Q1), "Q1");
  EXPECT_STREQ(enum_to_string(OB_DIM_Y), "Y");
  EXPECT_STREQ(enum_to_string(OB_WIRE_MISSING), "MISSING");
  EXPECT_STREQ(enum_to_string(OB_MODE0), "MODE0");
}

// A small machine with every kind of record: two base partitions of two node cards, a switch
// with a setting, a wire and a partition.
void fill_small_machine(ObMachine& machine) {
  machine.machineId = "SMALL";
  machine.bpSize = Size3D{8, 8, 8};
  machine.machineSize = Size3D{2, 1, 1};
  machine.lastUpdate = 1234;
  machine.totalObSteps = 3;
  machine.runningObSteps = 1;
  for (int b = 0; b < 2; ++b) {
    // Each record is made with new and then put into a list, which holds the reference that keeps
    // it alive; no pointer here has to be released by hand.
    auto* bp = new ObBP;
    bp->id = b == 0 ? "R000" : "R100";
    bp->state = b == 0 ? OB_BP_UP : OB_BP_DOWN;
    bp->rm_loc = Size3D{b, 0, 0};
    bp->loc = Size3D{b, 0, 0};
    // The second base partition has an empty partition id and a different state, so both an empty
    // and a filled string pass through the routing.
    bp->partId = b == 0 ? "P1" : "";
    bp->partState = b == 0 ? OB_PARTITION_READY : OB_PARTITION_FREE;
    bp->SDB = b;
    for (int n = 0; n < 2; ++n) {
      auto* card = new ObNodeCard;
      // Gives ids such as "R000-N00" and "R100-N01".
      card->id = string(bp->id) + "-N0" + string(std::to_string(n).c_str());
      card->bpId = bp->id;
      card->quarter = n == 0 ? OB_Q2 : OB_QUARTER_NAV;
      card->ioNodes = 4;
      bp->nodeCards.insert_last(card);
    }
    machine.bpList.insert_last(bp);
  }
  auto* a_switch = new ObSwitch;
  a_switch->id = "X_R000";
  a_switch->bpId = "R000";
  a_switch->dimension = OB_DIM_X;
  auto* setting = new ObPortConnection;
  setting->toPort = OB_PORT_PLUS_OUT;
  setting->fromPort = OB_PORT_BP_OUT;
  setting->partId = "P1";
  setting->partState = OB_PARTITION_READY;
  a_switch->connections.insert_last(setting);
  machine.switchList.insert_last(a_switch);
  auto* wire = new ObWire;
  wire->id = "W1";
  wire->fromComponentId = "X_R000";
  wire->fromPort = OB_PORT_PLUS_OUT;
  wire->toComponentId = "X_R100";
  wire->toPort = OB_PORT_PLUS_IN;
  wire->state = OB_WIRE_MISSING;
  machine.wireList.insert_last(wire);
  auto* partition = new ObPartition;
  partition->partition_id = "P1";
  partition->state = OB_PARTITION_READY;
  partition->bp_ids.insert("R000");
  partition->users.insert("alice");
  partition->connection = OB_TORUS;
  partition->mode = OB_MODE1;
  partition->owner = "bob";
  // Only the slot with index 3 is filled, so a routing that dropped the empty slots before it
  // would move the name.
  partition->boot_images[3] = "ml.img";
  partition->description = ObPartition::qm_ob_partition;
  partition->size = 512;
  partition->shape = Size3D{1, 1, 1};
  machine.partitionList.insert_last(partition);
}

// The buffer starts out null and the stream supplies the memory. The inner block ends the stream
// before the bytes are copied out, and the memory is then released with free, which accepts null
// as well.
std::string encoded(ObMachine& machine) {
  datum buffer = {nullptr, 0};
  std::string bytes;
  {
    QmStream stream(&buffer, XDR_ENCODE);
    EXPECT_EQ(machine.routeFastPath(stream), 1);
  }
  if (buffer.dptr != nullptr) bytes.assign(buffer.dptr, static_cast<size_t>(buffer.dsize));
  std::free(buffer.dptr);
  return bytes;
}

int decode(const std::string& bytes, ObMachine& into) {
  // The buffer only borrows the characters of the string, so the string must live until
  // routeFastPath has returned. The cast is needed because datum holds a non-const pointer.
  datum buffer = {const_cast<char*>(bytes.data()), static_cast<int>(bytes.size())};
  QmStream stream(&buffer, XDR_DECODE);
  return into.routeFastPath(stream);
}

// One line per record, in the routing order, for comparing two models.
std::string listing(ObMachine& machine) {
  // Some numbers are printed without a space between them: a base partition size of 8 and a
  // machine size of 2 read as "82", so the first line of the small machine is "SMALL 82 1234 3/1".
  std::string out = std::string(machine.machineId.chars()) + " " + std::to_string(machine.bpSize.x) +
                    std::to_string(machine.machineSize.x) + " " + std::to_string(machine.lastUpdate) + " " +
                    std::to_string(machine.totalObSteps) + "/" + std::to_string(machine.runningObSteps) + "\n";
  UiListCursor cursor = nullptr;
  for (ObBP* bp = machine.bpList.next(cursor); bp != nullptr; bp = machine.bpList.next(cursor)) {
    // For R100 this gives "bp R100 DOWN 11  FREE 10": both x positions are 1, the empty partition
    // id leaves two spaces, and SDB is 1 with SDF 0.
    out += std::string("bp ") + bp->id.chars() + " " + enum_to_string(bp->state) + " " +
           std::to_string(bp->rm_loc.x) + std::to_string(bp->loc.x) + " " + bp->partId.chars() + " " +
           enum_to_string(bp->partState) + " " + std::to_string(bp->SDB) + std::to_string(bp->SDF) + "\n";
    // The inner list needs a cursor of its own, or it would lose the place in the list of base
    // partitions.
    UiListCursor at = nullptr;
    for (ObNodeCard* card = bp->nodeCards.next(at); card != nullptr; card = bp->nodeCards.next(at)) {
      out += std::string(" nodecard ") + card->id.chars() + " " + card->bpId.chars() + " " +
             enum_to_string(card->quarter) + " " + std::to_string(card->ioNodes) + "\n";
    }
  }
  // The assignment inside the call sets the shared cursor back to null, so this list starts at its
  // first record and not where the previous list ended.
  for (ObSwitch* sw = machine.switchList.next(cursor = nullptr); sw != nullptr; sw = machine.switchList.next(cursor)) {
    out += std::string("switch ") + sw->id.chars() + " " + sw->bpId.chars() + " " + enum_to_string(sw->dimension) + "\n";
    UiListCursor at = nullptr;
    for (ObPortConnection* c = sw->connections.next(at); c != nullptr; c = sw->connections.next(at)) {
      out += std::string(" setting ") + enum_to_string(c->toPort) + " " + enum_to_string(c->fromPort) + " " +
             c->partId.chars() + "\n";
    }
  }
  for (ObWire* w = machine.wireList.next(cursor = nullptr); w != nullptr; w = machine.wireList.next(cursor)) {
    out += std::string("wire ") + w->id.chars() + " " + enum_to_string(w->state) + " " + w->fromComponentId.chars() +
           ":" + enum_to_string(w->fromPort) + " " + w->toComponentId.chars() + ":" + enum_to_string(w->toPort) + "\n";
  }
  for (ObPartition* p = machine.partitionList.next(cursor = nullptr); p != nullptr;
       p = machine.partitionList.next(cursor)) {
    // The "11" in this line is one base partition id followed by one user, and the "0 512 1" at
    // its end is the small flag, the size and the z extent of the shape.
    out += std::string("partition ") + p->partition_id.chars() + " " + enum_to_string(p->state) + " " +
           std::to_string(p->bp_ids.size()) + std::to_string(p->users.size()) + " " + enum_to_string(p->connection) +
           " " + enum_to_string(p->mode) + " " + p->owner.chars() + " " + p->boot_images[3].chars() + " " +
           p->description.chars() + " " + std::to_string(p->small) + " " + std::to_string(p->size) + " " +
           std::to_string(p->shape.z) + "\n";
  }
  return out;
}

TEST(ObModelRoute, TheModelArrivesWholeAndReplacesWhatTheReceiverHeld) {
  ObMachine sent;
  fill_small_machine(sent);
  std::string bytes = encoded(sent);
  ObMachine received;
  fill_small_machine(received);  // what it held before goes
  received.machineId = "OLD";
  ASSERT_EQ(decode(bytes, received), 1);
  EXPECT_EQ(listing(received), listing(sent));
  // The receiver already held two base partitions with the same ids, so a decode that added to the
  // lists would give 4.
  EXPECT_EQ(received.bpList.count(), 2);
  EXPECT_NE(listing(sent).find("bp R100 DOWN 11  FREE 10"), std::string::npos) << listing(sent);
  EXPECT_NE(listing(sent).find("wire W1 MISSING X_R000:PLUS_OUT X_R100:PLUS_IN"), std::string::npos);
  EXPECT_NE(listing(sent).find("partition P1 READY 11 TORUS MODE1 bob ml.img Quarrymill Partition 0 512 1"),
            std::string::npos);
}

TEST(ObModelRoute, RestrictedToNamedBasePartitionsUntilReset) {
  ObMachine sent;
  fill_small_machine(sent);
  Vector<string> names;
  names.insert("R100");
  names.insert("R999");  // names no base partition
  // From here on the model sends only the base partitions named, and a name that fits none is
  // passed over without an error.
  sent.enableBPRoute(&names);
  ObMachine received;
  ASSERT_EQ(decode(encoded(sent), received), 1);
  ASSERT_EQ(received.bpList.count(), 1);
  UiListCursor cursor = nullptr;
  EXPECT_STREQ(received.bpList.next(cursor)->id.chars(), "R100");
  // The restriction covers base partitions alone: the switch is sent although R000, to which it
  // belongs, is left out.
  EXPECT_EQ(received.switchList.count(), 1);
  // Null lifts the restriction, and the next routing carries both base partitions again.
  sent.enableBPRoute(nullptr);
  ASSERT_EQ(decode(encoded(sent), received), 1);
  EXPECT_EQ(received.bpList.count(), 2);
}

// Every prefix of a routed model, and counts out of bounds, are refused, and the receiver is left
// empty with nothing it made kept (LSan would report a record left behind).
TEST(ObModelRoute, ARefusedDecodeLeavesTheModelEmpty) {
  ObMachine sent;
  fill_small_machine(sent);
  const std::string bytes = encoded(sent);
  ASSERT_EQ(bytes.size() % 4, 0u);
  // XDR writes in units of 4 bytes, so a step of 4 tries each boundary between units, starting
  // with an empty record.
  for (size_t cut = 0; cut < bytes.size(); cut += 4) {
    SCOPED_TRACE(cut);
    // A filled receiver for every cut: the refused decode has to clear the old records as well as
    // the ones it had just made.
    ObMachine received;
    fill_small_machine(received);
    EXPECT_EQ(decode(bytes.substr(0, cut), received), 0);
    EXPECT_EQ(received.bpList.count() + received.switchList.count() + received.wireList.count() +
                  received.partitionList.count(),
              0);
  }
  // The base partitions' count is the word after the id ("SMALL": length and 8 bytes) and the
  // nine numbers of the machine.
  const size_t bp_count_at = 4 + 8 + 9 * 4;
  // The first count is -1 when read as a signed number, the second is huge, and 1000 looks
  // reasonable but promises more records than the bytes hold, so that decode must stop when the
  // data runs out.
  for (uint32_t count : {0xffffffffu, 1000001u, 1000u}) {
    SCOPED_TRACE(count);
    std::string tampered = bytes;
    // XDR numbers are in network byte order. The word is overwritten in place, so the length and
    // everything around it stay valid and the count alone causes the refusal.
    uint32_t word = htonl(count);
    std::memcpy(&tampered[bp_count_at], &word, 4);
    ObMachine received;
    EXPECT_EQ(decode(tampered, received), 0);
    EXPECT_EQ(received.bpList.count(), 0);
  }
  // A state outside its enumeration arrives as its NAV.
  std::string odd_state = bytes;
  uint32_t word = htonl(77);
  // The count takes 4 bytes and the id "R000" 8, its length word and four characters, which puts
  // the state at byte 48 + 4 + 8 = 60.
  std::memcpy(&odd_state[bp_count_at + 4 + 8], &word, 4);  // the first base partition's state
  ObMachine received;
  // Unlike a bad count, an unknown state does not refuse the model: it cannot upset the reading of
  // the words after it, so the decode succeeds and only this field becomes NAV.
  ASSERT_EQ(decode(odd_state, received), 1);
  UiListCursor cursor = nullptr;
  EXPECT_EQ(received.bpList.next(cursor)->state, OB_BP_NAV);
}

}  // namespace
