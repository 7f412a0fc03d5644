// Switches of the torus machine model.
#include "cmObSwitch.h"

#include <stdlib.h>

#include "qm/Log.h"
#include "qm/ObManager.h"

// Fills a switch from a control system record in two stages: the fixed identity first, then the
// state and port connections that change between refreshes. Return codes are added up, so one test
// covers a group of reads, and fields are assigned after that test. The update logs the id, so it
// expects the identity to be loaded already.
int cmObSwitch::initResources(rm_switch_t* handle) {
  char* switch_id = nullptr;
  char* bp_id = nullptr;
  int rm_dimension = 0;
  int rc = ObManager::rm_get_data(handle, RM_SWITCH_ID, &switch_id);
  rc += ObManager::rm_get_data(handle, RM_SWITCH_BP_ID, &bp_id);
  rc += ObManager::rm_get_data(handle, RM_SWITCH_DIMENSION, &rm_dimension);
  if (rc == 0) {
    id = string(switch_id != nullptr ? switch_id : "");
    bpId = string(bp_id != nullptr ? bp_id : "");
    obSwitchDimension(rm_dimension);
    dprintfx(D_NEGOTIATE, 0, "OB: switch_id=%s bp_id=%s dim=%s (in init)\n", id.chars(), bpId.chars(),
             enum_to_string(dimension));
  } else {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get Switch info from DB\n");
  }
  // Reached on both paths; the ids were copied, and a pointer still null is harmless to free.
  free(switch_id);
  free(bp_id);
  return rc;
}

int cmObSwitch::updateResources(rm_switch_t* handle) {
  int rm_state = 0;
  int count = 0;
  int rc = ObManager::rm_get_data(handle, RM_SWITCH_STATE, &rm_state);
  rc += ObManager::rm_get_data(handle, RM_SWITCH_CONNECTION_COUNT, &count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - could not get switch state from the Bridge API.\n");
    return rc;
  }
  obSwitchState(rm_state);
  // The old settings go after both state reads have succeeded, so a failure there keeps them.
  if (connections.count() > 0) connections.clearList();
  dprintfx(D_FULLDEBUG, 0, "OB: switch_id=%s state=%s (in update)\n", id.chars(), enum_to_string(state));
  for (int i = 0; i < count; ++i) {
    rm_connection_t record{0, 0, nullptr, 0};
    // The record is walked in sequence: the first item selects the start and the later ones
    // advance, so the loop can't skip or reorder reads.
    int read = ObManager::rm_get_data(handle, i == 0 ? RM_SWITCH_FIRST_CONNECTION : RM_SWITCH_NEXT_CONNECTION, &record);
    if (read != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next Switch Connection from DB\n");
      return read;
    }
    ObPortConnection* connection = new ObPortConnection();
    connection->fromSwitchPort(record.in_port);
    connection->toSwitchPort(record.out_port);
    connection->partId = string(record.part_id != nullptr ? record.part_id : "");
    connection->currentPartitionState(record.part_state);
    // Appended at the end, keeping the control system's order.
    connections.insert_last(connection);
    dprintfx(D_FULLDEBUG, 0, "OB:   conn: from=%s to=%s partId=%s partState=%s\n", enum_to_string(connection->fromPort),
             enum_to_string(connection->toPort), connection->partId.chars(), enum_to_string(connection->partState));
  }
  return 0;
}
