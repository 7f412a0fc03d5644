#include "qm/ObModel.h"

#include <ctime>

#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/TracedLock.h"

namespace {

// A list that holds one reference on each element and leaves the deleting to the last release.
template <class Object>
void hold_references(ContextList<Object>& list) {
  list.setDeleteOnClear(0);
  list.setListOption(0);
  list.setReferenceCounting(true);
}

}  // namespace

const char* const ObPartition::qm_ob_partition = "Quarrymill Partition";

ObNodeCard::~ObNodeCard() = default;

ObBP::ObBP() { hold_references(nodeCards); }
ObBP::~ObBP() { nodeCards.clearList(); }

ObPortConnection::~ObPortConnection() = default;

ObSwitch::ObSwitch() { hold_references(connections); }
ObSwitch::~ObSwitch() { connections.clearList(); }

ObWire::~ObWire() = default;

ObPartition::ObPartition() { hold_references(switches); }
ObPartition::~ObPartition() { switches.clearList(); }

ObMachine::ObMachine(const char* lock_name) : lock_name_(lock_name), machine_lock_(1, 0) {
  hold_references(bpList);
  hold_references(switchList);
  hold_references(wireList);
  hold_references(partitionList);
}

ObMachine::~ObMachine() {
  bpList.clearList();
  switchList.clearList();
  wireList.clearList();
  partitionList.clearList();
}

void ObMachine::contextLock() { TracedLock::lock_write(machine_lock_, lock_name_, "virtual void ObMachine::contextLock()"); }

void ObMachine::contextReadLock() {
  TracedLock::lock_read(machine_lock_, lock_name_, "virtual void ObMachine::contextReadLock()");
}

void ObMachine::contextUnLock() { TracedLock::unlock(machine_lock_, lock_name_, "virtual void ObMachine::contextUnLock()"); }

// --- Routing -------------------------------------------------------------------------------------
//
// The model on the wire, every value a bare XDR int or string:
//   machine id, bpSize (x y z), machineSize (x y z), lastUpdate, totalObSteps, runningObSteps;
//   base partitions: count, then per base partition id, state, rm_loc (x y z), loc (x y z),
//     partId, partState, SDB, SDF and its node cards: count, then per node card id, bpId, state,
//     quarter, ioNodes, partId, partState;
//   switches: count, then per switch id, state, bpId, dimension and its settings: count, then per
//     setting toPort, fromPort, partId, partState;
//   wires: count, then per wire id, state, fromComponentId, fromPort, toComponentId, toPort,
//     partId, partState;
//   partitions: count, then per partition partition_id, state, bp_ids, other_names,
//     nodecard_ids, users (each a vector: count, increment, texts), connection, mode, owner, the
//     four boot images, description, small, size, shape (x y z).

namespace {

const char kRouteLabel[] = "int ObMachine::routeFastPath(QmStream&)";

// The least a record of each kind takes on the wire (an empty string is one word), by which a
// decode refuses a count the record cannot hold.
constexpr int kWord = 4;
constexpr int kNodeCardBytes = 7 * kWord;
constexpr int kBPBytes = 15 * kWord;
constexpr int kConnectionBytes = 4 * kWord;
constexpr int kSwitchBytes = 5 * kWord;
constexpr int kWireBytes = 8 * kWord;
constexpr int kPartitionBytes = 24 * kWord;

int route_size(QmStream& stream, Size3D& size) {
  return stream.route(size.x) && stream.route(size.y) && stream.route(size.z);
}

// An enumeration as an int; a decoded value outside it becomes its NAV through the converter.
template <class E>
int route_enum(QmStream& stream, E& value, E (*convert)(int)) {
  int word = static_cast<int>(value);
  if (!stream.route(word)) return 0;
  if (stream.isDecoding()) value = convert(word);
  return 1;
}

int route_record(QmStream& stream, ObNodeCard& card) {
  return stream.route(card.id) && stream.route(card.bpId) && route_enum(stream, card.state, rm_to_ObNodeCardState_t) &&
         route_enum(stream, card.quarter, rm_to_ObQuarter_t) && stream.route(card.ioNodes) &&
         stream.route(card.partId) && route_enum(stream, card.partState, rm_to_ObPartitionState_t);
}

int route_record(QmStream& stream, ObPortConnection& setting) {
  return route_enum(stream, setting.toPort, rm_to_ObPort_t) && route_enum(stream, setting.fromPort, rm_to_ObPort_t) &&
         stream.route(setting.partId) && route_enum(stream, setting.partState, rm_to_ObPartitionState_t);
}

int route_record(QmStream& stream, ObWire& wire) {
  return stream.route(wire.id) && route_enum(stream, wire.state, rm_to_ObWireState_t) &&
         stream.route(wire.fromComponentId) && route_enum(stream, wire.fromPort, rm_to_ObPort_t) &&
         stream.route(wire.toComponentId) && route_enum(stream, wire.toPort, rm_to_ObPort_t) &&
         stream.route(wire.partId) && route_enum(stream, wire.partState, rm_to_ObPartitionState_t);
}

int route_record(QmStream& stream, ObPartition& partition) {
  if (!stream.route(partition.partition_id) || !route_enum(stream, partition.state, rm_to_ObPartitionState_t) ||
      !partition.bp_ids.route(stream) || !partition.other_names.route(stream) ||
      !partition.nodecard_ids.route(stream) || !partition.users.route(stream) ||
      !route_enum(stream, partition.connection, rm_to_ObConnection_t) ||
      !route_enum(stream, partition.mode, rm_to_ObNodeMode_t) || !stream.route(partition.owner)) {
    return 0;
  }
  for (string& image : partition.boot_images) {
    if (!stream.route(image)) return 0;
  }
  return stream.route(partition.description) && stream.route(partition.small) && stream.route(partition.size) &&
         route_size(stream, partition.shape);
}

int route_list(QmStream& stream, ContextList<ObNodeCard>& list, int min_bytes);
int route_list(QmStream& stream, ContextList<ObPortConnection>& list, int min_bytes);

int route_record(QmStream& stream, ObBP& bp) {
  return stream.route(bp.id) && route_enum(stream, bp.state, rm_to_ObBPState_t) && route_size(stream, bp.rm_loc) &&
         route_size(stream, bp.loc) && stream.route(bp.partId) &&
         route_enum(stream, bp.partState, rm_to_ObPartitionState_t) && stream.route(bp.SDB) && stream.route(bp.SDF) &&
         route_list(stream, bp.nodeCards, kNodeCardBytes);
}

int route_record(QmStream& stream, ObSwitch& a_switch) {
  return stream.route(a_switch.id) && route_enum(stream, a_switch.state, rm_to_ObSwitchState_t) &&
         stream.route(a_switch.bpId) && route_enum(stream, a_switch.dimension, rm_to_ObSwitchDimension_t) &&
         route_list(stream, a_switch.connections, kConnectionBytes);
}

// Encoding: the count of the elements whose enableRoute holds, then those records. Decoding:
// the list (emptied first) gets count new records; after a failure it is empty again and the
// record being read is freed.
template <class Object>
int route_list_of(QmStream& stream, ContextList<Object>& list, int min_bytes) {
  if (stream.isEncoding()) {
    int count = 0;
    UiListCursor cursor = nullptr;
    for (Object* element = list.next(cursor); element != nullptr; element = list.next(cursor)) {
      if (element->enableRoute()) ++count;
    }
    if (!stream.route(count)) return 0;
    cursor = nullptr;
    for (Object* element = list.next(cursor); element != nullptr; element = list.next(cursor)) {
      if (element->enableRoute() && !route_record(stream, *element)) return 0;
    }
    return 1;
  }
  if (!stream.isDecoding()) return 1;
  list.clearList();
  int count = 0;
  if (!stream.route(count)) return 0;
  if (count < 0 || count > QM_MAX_WIRE_COUNT || !stream.can_hold(count, min_bytes)) {
    dprintfx(D_XDR, 0, "%s: count %d refused.\n", kRouteLabel, count);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    Object* element = new Object();
    element->get_ref(kRouteLabel);
    int read = route_record(stream, *element);
    if (read) list.insert_last(element);
    element->rel_ref(kRouteLabel);
    if (!read) {
      list.clearList();
      return 0;
    }
  }
  return 1;
}

int route_list(QmStream& stream, ContextList<ObNodeCard>& list, int min_bytes) {
  return route_list_of(stream, list, min_bytes);
}
int route_list(QmStream& stream, ContextList<ObPortConnection>& list, int min_bytes) {
  return route_list_of(stream, list, min_bytes);
}

}  // namespace

int ObMachine::routeFastPath(QmStream& stream) {
  int routed = stream.route(machineId) && route_size(stream, bpSize) && route_size(stream, machineSize) &&
               stream.route(lastUpdate) && stream.route(totalObSteps) && stream.route(runningObSteps) &&
               route_list_of(stream, bpList, kBPBytes) && route_list_of(stream, switchList, kSwitchBytes) &&
               route_list_of(stream, wireList, kWireBytes) && route_list_of(stream, partitionList, kPartitionBytes);
  if (!routed && stream.isDecoding()) {
    bpList.clearList();
    switchList.clearList();
    wireList.clearList();
    partitionList.clearList();
  }
  return routed ? 1 : 0;
}

void ObMachine::setLastUpdate() { lastUpdate = static_cast<int>(time(nullptr)); }

void ObMachine::enableBPRoute(Vector<string>* names) {
  UiListCursor cursor = nullptr;
  for (ObBP* bp = bpList.next(cursor); bp != nullptr; bp = bpList.next(cursor)) {
    bp->routeEnabled = names == nullptr || names->find(bp->id) ? 1 : 0;
  }
}
