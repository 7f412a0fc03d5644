// The central manager's model of the torus machine (cmObMachine): its base partitions, switches
// and wires in the lists of ObMachine, and the tables placement walks: base partitions by
// scheduler location, the location order, the shapes by size, the wirings and the wires of each
// line, and the components by id.
//
// Two models live for the process: the scheduling model (refresh mode 1, which alone builds the
// shape, wiring and wire-index tables) and the query model (mode 2). Calling order: construction,
// allocDataStructures once machineSize is known, the fill of initResources, setupDataStructures;
// then updateResources and cleanPartitionData on every refresh; wipeResources when the control
// system reports another machine. The model takes no lock itself: its holder holds the context
// lock (ObMachine's) for writing while it changes it.
#ifndef QM_CM_CMOBMACHINE_H
#define QM_CM_CMOBMACHINE_H

#include <vector>

#include "cm/cmObBP.h"
#include "cm/cmObSwitch.h"
#include "cm/cmObWire.h"
#include "qm/ObBridge.h"
#include "qm/ObModel.h"
#include "util/Hashtable.h"

class cmObMachine : public ObMachine {
 public:
  // The wiring lists of one connection type (0 mesh, 1 torus) and dimension, one per size.
  struct WiringTable {
    std::vector<cmObWiring>* lists[2][3] = {{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}};
  };

  explicit cmObMachine(const char* lock_name = "ob_machine.lock");
  ~cmObMachine() override;

  // The tables for the current machineSize: 0, or 1 with an error line when they exist already.
  int allocDataStructures(int mode);
  // Mode 1 fills the topology tables; any other mode does nothing. 0.
  int setupDataStructures(int mode);
  // Back to the empty model: tables freed, lists and id tables emptied. 0.
  int wipeResources();
  // Every component's partition usage cleared. 0.
  int cleanPartitionData();
  // Fills an empty model from the machine handle: 0, or 1 on any failure (what was made stays
  // until a wipe).
  int initResources(rm_OBX_t* handle, int mode);
  // Refreshes a filled model: 0, 1 on a failed read or component update, 5 when the control
  // system describes another machine.
  int updateResources(rm_OBX_t* handle, int mode);

  // The index of the scheduler location of a control-system location, or -1 outside the machine.
  int locationIndex(int x, int y, int z) const;

  cmObBP** BPs = nullptr;
  int* rmToQMloc = nullptr;
  std::vector<Size3D>* sizeToShapes = nullptr;
  WiringTable* sizeToWirings = nullptr;
  std::vector<cmObWire*>** wireIndexToWire_X = nullptr;  // [y][z]
  std::vector<cmObWire*>** wireIndexToWire_Y = nullptr;  // [x][z]
  std::vector<cmObWire*>** wireIndexToWire_Z = nullptr;  // [x][y]
  // The partitions whose requirement marks are on the components (each a cmObPartition), one
  // reference each, released by the destructor.
  std::vector<ObPartition*> requiredPartitions;
  Hashtable<string, cmObBP*> bpTable{19, 0.75f};
  Hashtable<string, cmObSwitch*> switchTable{19, 0.75f};
  Hashtable<string, cmObWire*> wireTable{19, 0.75f};
  Hashtable<string, cmObBP*> drainTable{19, 0.75f};

 private:
  int volume() const { return machineSize.x * machineSize.y * machineSize.z; }
};

#endif
