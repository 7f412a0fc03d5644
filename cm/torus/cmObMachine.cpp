// The torus machine model: its tables, their allocation and wiping, and the fill and refresh of
// the model from the control system's machine handle.
#include "cmObMachine.h"

#include <stdlib.h>

#include "qm/Log.h"
#include "qm/ObManager.h"

// Fills the model from the control system's machine handle, refreshes its components in place and
// empties it again. A fill reads the machine-wide sizes and counts, allocates the tables from
// them, places the base partitions by location, lists the switches and wires, and ends with the
// topology set-up. A refresh repeats the same five reads against the model first, and answers 5
// when they differ, which asks the holder for a wipe and a new fill. A failed fill undoes nothing,
// so a wipe must come before the next one. rmToQMloc ties the two halves together: it turns a
// control-system location into the index of BPs.
cmObMachine::cmObMachine(const char* lock_name) : ObMachine(lock_name) {}

// The wipe does not touch requiredPartitions, so its references are dropped here, one for each
// listing: a partition listed twice is released twice.
cmObMachine::~cmObMachine() {
  wipeResources();
  for (ObPartition* partition : requiredPartitions) partition->rel_ref("cmObMachine::~cmObMachine");
  requiredPartitions.clear();
}

// X varies fastest, then Y, then Z. In a machine of 4x2x2 the location (3,1,1) gives 3 + 4*1 +
// 4*2*1 = 15, the last of the 16 places. The range test comes first because a coordinate past its
// side could otherwise yield the index of another place: (4,0,0) would give 4, which is (0,1,0).
int cmObMachine::locationIndex(int x, int y, int z) const {
  if (x < 0 || y < 0 || z < 0 || x >= machineSize.x || y >= machineSize.y || z >= machineSize.z) return -1;
  return x + machineSize.x * y + machineSize.x * machineSize.y * z;
}

// Needs machineSize set, since every extent comes from it. Mode 1 adds the shape, wiring and
// wire-index tables; in other modes those pointers stay null, and the wipe copes with that.
int cmObMachine::allocDataStructures(int mode) {
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::allocDataStructures() of OB/X machine start\n");
  if (BPs != nullptr || rmToQMloc != nullptr || sizeToShapes != nullptr) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - BPs or rmToQMloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  // A machine without volume still gets arrays of one element, so the pointers are not null and
  // the test above recognizes the tables as allocated.
  int n = volume() > 0 ? volume() : 0;
  BPs = new cmObBP*[n > 0 ? n : 1];
  rmToQMloc = new int[n > 0 ? n : 1];
  // One list for each size from 0 to n, hence n + 1: a partition size indexes the table directly.
  if (mode == 1) sizeToShapes = new std::vector<Size3D>[n + 1];
  for (int i = 0; i < n; ++i) {
    // Scheduler and control-system locations start out equal. The fill relies on this; only the
    // topology set-up may renumber them later.
    rmToQMloc[i] = i;
    BPs[i] = nullptr;
  }
  if (mode == 1) {
    const int sides[3] = {machineSize.x, machineSize.y, machineSize.z};
    sizeToWirings = new WiringTable();
    for (auto& connection : sizeToWirings->lists) {
      for (int dim = 0; dim < 3; ++dim) connection[dim] = new std::vector<cmObWiring>[sides[dim] > 0 ? sides[dim] : 1];
    }
    // A two-level table, [outer][inner], with one vector of wires for each line of the dimension.
    // The two sides passed are those across the line: X lines are told apart by y and z.
    auto plane = [](int outer, int inner) {
      auto table = new std::vector<cmObWire*>*[outer > 0 ? outer : 1];
      for (int i = 0; i < outer; ++i) table[i] = new std::vector<cmObWire*>[inner > 0 ? inner : 1];
      return table;
    };
    wireIndexToWire_X = plane(machineSize.y, machineSize.z);
    wireIndexToWire_Y = plane(machineSize.x, machineSize.z);
    wireIndexToWire_Z = plane(machineSize.x, machineSize.y);
  }
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::allocDataStructures() of OB/X machine end\n");
  return 0;
}

// Runs once all components are in the lists and id tables, because the links are made by id. The
// first step that fails ends the set-up with its result, and the links made so far stay.
int cmObMachine::setupDataStructures(int mode) {
  if (mode != 1) return 0;
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::setupDataStructures() of OB/X machine start\n");
  // The order matters: the wire index depends on the scheduler locations the ordering assigns,
  // and the wirings on the wire index.
  if (int rc = wireBPsAndSwitches()) return rc;
  if (int rc = orderBPsRelativeToTopology()) return rc;
  computeSizeToShapes();
  computeWireIndices();
  // Forgets the lines reported in an earlier set-up before the wirings are searched, so that each
  // line lacking a wire is logged again once for this one.
  missingWireLines_.clear();
  computeSizeToWirings();
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::setupDataStructures() of OB/X machine end\n");
  return 0;
}

// Works on an empty, partly filled or complete model, and may be repeated, as each pointer is set
// to null after its delete. The tables do not store their extents: machineSize must still hold the
// values they were allocated with.
int cmObMachine::wipeResources() {
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::wipeResources() of OB/X machine start\n");
  // A fill that stopped before it listed every base partition leaves some only here (no list
  // holds a reference on them): they go with the table.
  if (BPs != nullptr) {
    for (int i = 0; i < volume(); ++i) {
      // Must run before bpList is cleared: the reference count is read through the pointer, and a
      // listed base partition may be gone once its list lets go of it. Those with references are
      // left to the list.
      if (BPs[i] != nullptr && BPs[i]->display_ref() == 0) delete BPs[i];
    }
  }
  delete[] BPs;
  BPs = nullptr;
  delete[] rmToQMloc;
  rmToQMloc = nullptr;
  delete[] sizeToShapes;
  sizeToShapes = nullptr;
  if (sizeToWirings != nullptr) {
    for (auto& connection : sizeToWirings->lists) {
      for (auto*& lists : connection) {
        delete[] lists;
        lists = nullptr;
      }
    }
    delete sizeToWirings;
    sizeToWirings = nullptr;
  }
  // The outer extent must match the one given to plane() at allocation: y for the X table, x for
  // the Y and Z tables. The table is taken by reference so that the member itself becomes null.
  auto free_plane = [](std::vector<cmObWire*>**& table, int outer) {
    if (table == nullptr) return;
    for (int i = 0; i < outer; ++i) delete[] table[i];
    delete[] table;
    table = nullptr;
  };
  free_plane(wireIndexToWire_X, machineSize.y);
  free_plane(wireIndexToWire_Y, machineSize.x);
  free_plane(wireIndexToWire_Z, machineSize.x);
  // The id tables hold plain pointers to the components, so they are emptied along with the lists
  // that keep those components.
  bpTable.clear();
  switchTable.clear();
  wireTable.clear();
  bpList.clearList();
  switchList.clearList();
  wireList.clearList();
  partitionList.clearList();
  // Counted on every call, even when the model was already empty, so a changed count tells a
  // holder to drop its pointers but not that there was anything to lose.
  ++wipes;
  resourcesInitialized = false;
  dprintfx(D_ALWAYS, 0, "OB: cmObMachine::wipeResources() of OB/X machine end\n");
  return 0;
}

// Clears usage on the base partitions, switches and wires only. The listed partitions' own
// counters and requiredPartitions are not changed here.
int cmObMachine::cleanPartitionData() {
  UiListCursor cursor = nullptr;
  for (ObBP* bp = bpList.next(cursor); bp != nullptr; bp = bpList.next(cursor)) {
    static_cast<cmObBP*>(bp)->cleanPartitionData();
  }
  cursor = nullptr;
  for (ObSwitch* a_switch = switchList.next(cursor); a_switch != nullptr; a_switch = switchList.next(cursor)) {
    static_cast<cmObSwitch*>(a_switch)->cleanPartitionData();
  }
  cursor = nullptr;
  for (ObWire* wire = wireList.next(cursor); wire != nullptr; wire = wireList.next(cursor)) {
    static_cast<cmObWire*>(wire)->cleanPartitionData();
  }
  return 0;
}

namespace {

// The five machine-wide values, each read in turn with its progress or failure line: 0, or 1
// after the first failed read. `always` writes the progress lines under D_ALWAYS (the fill),
// else under D_FULLDEBUG (the refresh).
struct MachineCounts {
  rm_location_t machine_size{0, 0, 0};
  rm_location_t bp_size{0, 0, 0};
  int bp_count = 0;
  int switch_count = 0;
  int wire_count = 0;
};

}  // namespace

// The reads of the machine handle shared by the fill and the refresh; `check` compares each value
// with the model as it comes (nonzero: stop with that result).
template <class Check>
static int read_machine_counts(rm_OBX_t* handle, bool always, MachineCounts& counts, Check check) {
  DebugMask progress = always ? D_ALWAYS : D_FULLDEBUG;
  int rc = ObManager::rm_get_data(handle, RM_MACHINE_SIZE, &counts.machine_size);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(progress, 0, "OB: Mach size from bridge  = %dx%dx%d BPs\n", counts.machine_size.x, counts.machine_size.y,
           counts.machine_size.z);
  if (int differs = check(0, counts)) return differs;
  rc = ObManager::rm_get_data(handle, RM_MACHINE_BP_SIZE, &counts.bp_size);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(progress, 0, "OB: BP size from bridge    = %dx%dx%d c-nodes\n", counts.bp_size.x, counts.bp_size.y,
           counts.bp_size.z);
  if (int differs = check(1, counts)) return differs;
  rc = ObManager::rm_get_data(handle, RM_MACHINE_BP_COUNT, &counts.bp_count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(progress, 0, "OB: BP count from bridge   = %d BPs\n", counts.bp_count);
  if (int differs = check(2, counts)) return differs;
  rc = ObManager::rm_get_data(handle, RM_MACHINE_SWITCH_COUNT, &counts.switch_count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(progress, 0, "OB: SW count from bridge   = %d Switches\n", counts.switch_count);
  if (int differs = check(3, counts)) return differs;
  rc = ObManager::rm_get_data(handle, RM_MACHINE_WIRE_COUNT, &counts.wire_count);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
    return 1;
  }
  dprintfx(progress, 0, "OB: Wire count from bridge = %d Wires\n", counts.wire_count);
  return check(4, counts);
}

// The calls on the handle depend on their order: each FIRST read starts a walk and the NEXT reads
// continue it. resourcesInitialized is set only at the very end, so a fill that stopped halfway
// does not pass for a finished one.
int cmObMachine::initResources(rm_OBX_t* handle, int mode) {
  dprintfx(D_ALWAYS, 0, "OB: starting initialization of OB Machine resources\n");
  if (resourcesInitialized) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  // Catches a fill that stopped after it began listing components, when resourcesInitialized is
  // still false. One that stopped earlier, with only the tables made, is refused by
  // allocDataStructures.
  if (bpList.count() > 0 || switchList.count() > 0 || wireList.count() > 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
    return 1;
  }
  MachineCounts counts;
  // The fill has nothing to compare with, so its check accepts every value.
  if (read_machine_counts(handle, true, counts, [](int, const MachineCounts&) { return 0; }) != 0) return 1;
  bpSize = Size3D{counts.bp_size.x, counts.bp_size.y, counts.bp_size.z};
  machineSize = Size3D{counts.machine_size.x, counts.machine_size.y, counts.machine_size.z};
  nominalBpSize = Size3D{8, 8, 8};
  // A side of 0 would divide by zero: such a machine keeps a scale of 1 on that side.
  auto scale = [](int side) { return side > 0 ? 8 / side : 1; };
  bpScale = Size3D{scale(bpSize.x), scale(bpSize.y), scale(bpSize.z)};
  // With a scale of 2, a machine side of 4 becomes 2. The scale of 0 from a large base partition
  // side leaves the machine side as it is instead of dividing by it.
  auto scaled = [](int side, int by) { return by > 0 ? side / by : side; };
  scaledSize = Size3D{scaled(machineSize.x, bpScale.x), scaled(machineSize.y, bpScale.y),
                      scaled(machineSize.z, bpScale.z)};
  if (allocDataStructures(mode) != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to allocate OB data structures in cmObMachine\n");
    return 1;
  }
  int n = volume();
  // Equal numbers of places and base partitions are what make the later search for empty places
  // complete: with n handles for n places, each one dropped or doubled leaves a place empty.
  if (n != counts.bp_count) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - machine size mismatch (BPs_in_OB=%d rmbpnum=%d)\n", n, counts.bp_count);
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    rm_BP_t* bp_handle = nullptr;
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_BP : RM_MACHINE_NEXT_BP, &bp_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next BP from DB\n");
      return 1;
    }
    // Until it stands in BPs the object belongs to this loop, which is why the two early exits
    // below delete it.
    cmObBP* bp = new cmObBP();
    if (bp->initResources(bp_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to initialize BP\n");
      delete bp;
      return 1;
    }
    // A location outside the machine (or one already taken) is one the model lacks: the base
    // partition is not kept, and the check below reports the place left empty.
    int index = locationIndex(bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z);
    // The index is tested first, since -1 must not reach rmToQMloc.
    if (index < 0 || BPs[rmToQMloc[index]] != nullptr) {
      delete bp;
      continue;
    }
    BPs[rmToQMloc[index]] = bp;
    bpTable.insert(bp->id, bp);
  }
  // The list is filled in a second pass, so it follows the index order and not the order in which
  // the handle delivered the base partitions.
  for (int i = 0; i < n; ++i) {
    if (BPs[i] == nullptr) {
      int x = machineSize.x;
      int y = machineSize.y;
      // The reverse of locationIndex: in a machine of 4x2x2, i = 13 gives 13 % 4 = 1, (13 / 4) % 2
      // = 1 and 13 / 8 = 1. It names the control-system location because rmToQMloc is still the
      // identity here.
      dprintfx(D_ALWAYS, 0, "OB: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % x, (i / x) % y,
               i / (x * y));
      return 1;
    }
    bpList.insert_last(BPs[i]);
  }
  for (int i = 0; i < counts.switch_count; ++i) {
    rm_switch_t* switch_handle = nullptr;
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_SWITCH : RM_MACHINE_NEXT_SWITCH, &switch_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next Switch from DB\n");
      return 1;
    }
    cmObSwitch* a_switch = new cmObSwitch();
    if (a_switch->initResources(switch_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to initialize Switch\n");
      delete a_switch;
      return 1;
    }
    // Switches, and wires below, go into their list at once, so a later failure leaves them where
    // the wipe finds them.
    switchList.insert_last(a_switch);
    switchTable.insert(a_switch->id, a_switch);
  }
  for (int i = 0; i < counts.wire_count; ++i) {
    rm_wire_t* wire_handle = nullptr;
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_WIRE : RM_MACHINE_NEXT_WIRE, &wire_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next Wire from DB\n");
      return 1;
    }
    cmObWire* wire = new cmObWire();
    if (wire->initResources(wire_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to initialize Wire\n");
      delete wire;
      return 1;
    }
    wireList.insert_last(wire);
    wireTable.insert(wire->id, wire);
  }
  if (setupDataStructures(mode) != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to setup OB data structures in cmObMachine\n");
    return 1;
  }
  resourcesInitialized = true;
  return 0;
}

// Changes components one by one as it walks the handle: after a result of 1 or 5, those already
// visited carry the new state and the rest the old. No component is created or removed here;
// anything the model lacks gives 5.
int cmObMachine::updateResources(rm_OBX_t* handle, int mode) {
  dprintfx(D_FULLDEBUG, 0, "OB: starting update of OB Machine resources\n");
  MachineCounts counts;
  // Size and count differences give 5, while a failed read gives 1, so the caller can tell a
  // changed machine from a bridge error.
  int rc = read_machine_counts(handle, false, counts, [this](int read, const MachineCounts& c) {
    switch (read) {
      case 0:
        if (c.machine_size.x != machineSize.x || c.machine_size.y != machineSize.y ||
            c.machine_size.z != machineSize.z) {
          dprintfx(D_ALWAYS, 0, "OB: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
                   machineSize.x, machineSize.y, machineSize.z, c.machine_size.x, c.machine_size.y, c.machine_size.z);
          return 5;
        }
        return 0;
      case 1:
        if (c.bp_size.x != bpSize.x || c.bp_size.y != bpSize.y || c.bp_size.z != bpSize.z) {
          dprintfx(D_ALWAYS, 0, "OB: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
                   bpSize.x, bpSize.y, bpSize.z, c.bp_size.x, c.bp_size.y, c.bp_size.z);
          return 5;
        }
        return 0;
      case 2:
        if (c.bp_count != bpList.count()) {
          dprintfx(D_ALWAYS, 0, "OB: orig BP count %d doesn't match %d from bridge. Must re-init!\n", bpList.count(),
                   c.bp_count);
          return 5;
        }
        return 0;
      case 3:
        if (c.switch_count != switchList.count()) {
          dprintfx(D_ALWAYS, 0, "OB: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                   switchList.count(), c.switch_count);
          return 5;
        }
        return 0;
      default:
        if (c.wire_count != wireList.count()) {
          dprintfx(D_ALWAYS, 0, "OB: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
                   wireList.count(), c.wire_count);
          return 5;
        }
        return 0;
    }
  });
  if (rc != 0) return rc;
  // The counts above were compared with the list. The id table must hold as many entries, or the
  // model is reported as one to rebuild.
  if (static_cast<int>(bpTable.count()) != counts.bp_count) return 5;
  for (int i = 0; i < counts.bp_count; ++i) {
    rm_BP_t* bp_handle = nullptr;
    rm_location_t location{0, 0, 0};
    // The location is read only if the handle was obtained, as || stops at the first failure.
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_BP : RM_MACHINE_NEXT_BP, &bp_handle) != 0 ||
        ObManager::rm_get_data(bp_handle, RM_BP_LOCATION, &location) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next BP from DB\n");
      return 1;
    }
    int index = locationIndex(location.x, location.y, location.z);
    // BPs is indexed by scheduler location, which the topology set-up may have reordered, so the
    // control system's location has to go through rmToQMloc.
    cmObBP* bp = index < 0 ? nullptr : BPs[rmToQMloc[index]];
    if (bp == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", location.x, location.y,
               location.z);
      return 5;
    }
    int updated = bp->updateResources(bp_handle, mode);
    if (updated != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to update BP\n");
      // A 5 is passed on because it asks for a rebuild; other failures of the base partition,
      // which may be sums of failed reads, are reduced to 1.
      return updated == 5 ? 5 : 1;
    }
  }
  for (int i = 0; i < counts.switch_count; ++i) {
    rm_switch_t* switch_handle = nullptr;
    // The id is a string this loop has to free on every path. It starts as null so that free()
    // does nothing when the handle read fails before the id is fetched.
    char* switch_id = nullptr;
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_SWITCH : RM_MACHINE_NEXT_SWITCH, &switch_handle) != 0 ||
        ObManager::rm_get_data(switch_handle, RM_SWITCH_ID, &switch_id) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next switch from DB\n");
      free(switch_id);
      return 1;
    }
    // Switches are matched by id, not by position in the walk, so the control system may deliver
    // them in another order than at the fill.
    cmObSwitch** found = switchTable.find(string(switch_id != nullptr ? switch_id : ""));
    if (found == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to locate Switch %s. Must re-init!\n",
               switch_id != nullptr ? switch_id : "NULL");
      free(switch_id);
      return 5;
    }
    free(switch_id);
    // `found` points at the table's entry and does not depend on the id freed just before.
    if ((*found)->updateResources(switch_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to update Switch\n");
      return 1;
    }
  }
  for (int i = 0; i < counts.wire_count; ++i) {
    rm_wire_t* wire_handle = nullptr;
    char* wire_id = nullptr;
    if (ObManager::rm_get_data(handle, i == 0 ? RM_MACHINE_FIRST_WIRE : RM_MACHINE_NEXT_WIRE, &wire_handle) != 0 ||
        ObManager::rm_get_data(wire_handle, RM_WIRE_ID, &wire_id) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get the next Wire from DB\n");
      free(wire_id);
      return 1;
    }
    // The same matching by id as for switches: an unknown wire means another machine and gives 5,
    // whereas a known wire that fails to update gives 1.
    cmObWire** found = wireTable.find(string(wire_id != nullptr ? wire_id : ""));
    if (found == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to locate wire %s. Must re-init!\n", wire_id != nullptr ? wire_id : "NULL");
      free(wire_id);
      return 5;
    }
    free(wire_id);
    if ((*found)->updateResources(wire_handle) != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to update Wire\n");
      return 1;
    }
  }
  dprintfx(D_FULLDEBUG, 0, "OB: update of OB/X Machine resources ended successfully\n");
  return 0;
}
