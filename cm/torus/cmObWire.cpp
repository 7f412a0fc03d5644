// Wires and wirings of the torus machine model.
#include "cmObWire.h"

#include <stdlib.h>

#include "cmObBP.h"
#include "cmObSwitch.h"
#include "cmObWiring.h"
#include "qm/Log.h"
#include "qm/ObManager.h"

namespace {

// Tells which end of a wire is a base partition and which a switch, and builds on that the wire's
// dimension, its sort order and the check whether a partition may use it. A non-null end that is
// not a base partition is cast to a switch, so the end pointers must refer to one of these two
// types. Identity and state are read separately from the control system, and a wiring then
// collects wires by their index.
bool is_bp(Context* component) { return component != nullptr && component->sub_type() == 129; }

// The base partition on the from side: the from end itself, or the from switch's.
cmObBP* from_side_bp(const cmObWire& wire) {
  // The cast depends on the test in the same line; the switch cast below depends on its failure
  // and on a non-null end.
  if (wire.isFromBP()) return static_cast<cmObBP*>(wire.fromComponent);
  if (wire.fromComponent == nullptr) return nullptr;
  return static_cast<cmObSwitch*>(wire.fromComponent)->bp;
}

int coordinate(const cmObBP* bp, ob_switch_dimension_t dim) {
  if (bp == nullptr) return 0;
  // Any dimension other than X and Y reads z, including the value for a wire without a switch.
  return dim == OB_DIM_X ? bp->loc.x : dim == OB_DIM_Y ? bp->loc.y : bp->loc.z;
}

}  // namespace

bool cmObWire::isFromBP() const { return is_bp(fromComponent); }
bool cmObWire::isToBP() const { return is_bp(toComponent); }

ob_switch_dimension_t cmObWire::obDimension() const {
  // The from end wins when both ends are switches.
  if (fromComponent != nullptr && !isFromBP()) return static_cast<cmObSwitch*>(fromComponent)->dimension;
  if (toComponent != nullptr && !isToBP()) return static_cast<cmObSwitch*>(toComponent)->dimension;
  dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
           "ObSwitchDimension_t cmObWire::obDimension() const", id.chars());
  return OB_DIM_NAV;
}

bool cmObWire::operator<(const cmObWire& other) const {
  int mine = obDimension();
  int theirs = other.obDimension();
  if (mine != theirs) return mine < theirs;
  int a = coordinate(from_side_bp(*this), static_cast<ob_switch_dimension_t>(mine));
  // The dimensions are equal here, so one value serves both wires. Two X wires from x = 0 and x =
  // 1 compare 0 < 1; from the same x, the lower from port goes first.
  int b = coordinate(from_side_bp(other), static_cast<ob_switch_dimension_t>(mine));
  if (a != b) return a < b;
  return static_cast<int>(fromPort) < static_cast<int>(other.fromPort);
}

int cmObWire::initResources(rm_wire_t* handle) {
  char* wire_id = nullptr;
  rm_port_t* from_port = nullptr;
  rm_port_t* to_port = nullptr;
  char* from_id = nullptr;
  char* to_id = nullptr;
  int from_port_id = 0;
  int to_port_id = 0;
  int rc = ObManager::rm_get_data(handle, RM_WIRE_ID, &wire_id);
  rc += ObManager::rm_get_data(handle, RM_WIRE_FROM_PORT, &from_port);
  rc += ObManager::rm_get_data(handle, RM_WIRE_TO_PORT, &to_port);
  // The port reads need the handles fetched just above, so the order matters.
  rc += ObManager::rm_get_data(from_port, RM_PORT_COMPONENT_ID, &from_id);
  rc += ObManager::rm_get_data(from_port, RM_PORT_ID, &from_port_id);
  rc += ObManager::rm_get_data(to_port, RM_PORT_COMPONENT_ID, &to_id);
  rc += ObManager::rm_get_data(to_port, RM_PORT_ID, &to_port_id);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get Wire info from DB\n");
  } else {
    id = string(wire_id != nullptr ? wire_id : "");
    fromComponentId = string(from_id != nullptr ? from_id : "");
    fromPort = rm_to_ObPort_t(from_port_id);
    toComponentId = string(to_id != nullptr ? to_id : "");
    toPort = rm_to_ObPort_t(to_port_id);
    dprintfx(D_NEGOTIATE, 0, "OB: initResources() Wire id = %s from %s:%d to %s:%d\n", id.chars(),
             fromComponentId.chars(), static_cast<int>(fromPort), toComponentId.chars(), static_cast<int>(toPort));
  }
  // The strings were copied into the fields, so the buffers go on success and failure alike.
  free(wire_id);
  free(from_id);
  free(to_id);
  return rc;
}

int cmObWire::updateResources(rm_wire_t* handle) {
  int rm_state = 0;
  char* part_id = nullptr;
  int part_state = 0;
  int rc = ObManager::rm_get_data(handle, RM_WIRE_STATE, &rm_state);
  rc += ObManager::rm_get_data(handle, RM_WIRE_PART_ID, &part_id);
  rc += ObManager::rm_get_data(handle, RM_WIRE_PART_STATE, &part_state);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get wire state from the Bridge API.\n");
  } else {
    obWireState(rm_state);
    partId = string(part_id != nullptr ? part_id : "");
    currentPartitionState(part_state);
    dprintfx(D_FULLDEBUG, 0, "OB: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n", id.chars(),
             fromComponentId.chars(), static_cast<int>(fromPort), toComponentId.chars(), static_cast<int>(toPort),
             partId.chars(), static_cast<int>(partState));
  }
  free(part_id);
  return rc;
}

void cmObWire::cleanPartitionData() {
  // Clears use, partition and weight, while the wire's own up or down state stays until
  // updateResources reads it again.
  resetObUsage(exclusive);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

int cmObWire::check_solution() {
  // Use is taken over the scheduling window, so a booking in a later space of it blocks the wire
  // as well.
  int use = obUseOverWindow(exclusive);
  if (use >= 1) {
    dprintfx(D_FULLDEBUG, 0, "OB: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.chars(), use);
    // Tells a booking made for the top-dog from ordinary use; the result is 1 either way.
    addObReason(obSetAsideForTopDog(exclusive) ? "Wire \"%s\" is set aside for top-dog.\n" : "Wire \"%s\" is busy.\n",
                id.chars());
    return 1;
  }
  if (state != OB_WIRE_UP) {
    dprintfx(D_FULLDEBUG, 0, "OB: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id.chars(),
             enum_to_string(state));
    addObReason("Wire \"%s\" is not UP (state=\"%s\").\n", id.chars(), enum_to_string(state));
    return 1;
  }
  // Base partition ends become null and are skipped, so just the switches are checked here. The
  // first switch that is not up ends the check, giving one reason.
  for (Context* end : {isFromBP() ? nullptr : fromComponent, isToBP() ? nullptr : toComponent}) {
    if (end == nullptr) continue;
    cmObSwitch* a_switch = static_cast<cmObSwitch*>(end);
    if (a_switch->state != OB_SWITCH_UP) {
      dprintfx(D_FULLDEBUG, 0, "OB: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", a_switch->id.chars(),
               enum_to_string(a_switch->state));
      addObReason("Switch \"%s\" is not UP (state=\"%s\").\n", a_switch->id.chars(), enum_to_string(a_switch->state));
      return 1;
    }
  }
  dprintfx(D_FULLDEBUG, 0, "OB: check_solution Wire \"%s\" can be used\n", id.chars());
  return 0;
}

void cmObWiring::setWires(std::vector<cmObWire*>& given) {
  for (cmObWire* wire : given) {
    // wire_mask must already reach past every given index, as this access does not grow it. A wire
    // given twice is listed twice but marked once.
    wire_mask[wire->wireIndex] = true;
    wires.push_back(wire->wireIndex);
  }
}

string cmObWiring::toString() const {
  std::string text = "bp_mask: ";
  for (bool used : bp_mask) text += used ? '1' : '0';
  text += " wire_mask: ";
  for (bool used : wire_mask) text += used ? '1' : '0';
  for (int index : wires) text += " " + std::to_string(index);
  return string(text.c_str());
}
