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

#include <stdint.h>

#include <set>
#include <tuple>
#include <vector>

#include "cmObBP.h"
#include "cmObSwitch.h"
#include "cmObWire.h"
#include "qm/ObBridge.h"
#include "qm/ObModel.h"
#include "util/Hashtable.h"

class cmObPartition;
class cmObPartitionManager;
class cmStep;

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
  // Back to the empty model: tables freed, lists and id tables emptied, wipes counted. 0.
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

  // --- Topology (cm/cmObMachineTopology.cpp), run by setupDataStructures(1) in this order ---------
  // Links every switch to its base partition and every wire to its two ends: 0, 1 an id found in
  // no table, 4 a wire between two base partitions or two dimensions (links made so far stay).
  int wireBPsAndSwitches();
  // Orders X, then Y, then Z; a dimension that cannot be ordered keeps its arrangement. 0.
  int orderBPsRelativeToTopology();
  // One dimension: the folded order for X (the cable cycle when the split cables are wrong), the
  // cable cycle for Y and Z, applied to every line: 0, else the failing search's result.
  int orderBPsRelativeToTopology(ob_switch_dimension_t dim);
  // Depth-first search of a Hamiltonian cycle of the dimension's switches along outgoing cables,
  // from the switch of the base partition at index 0 (depth -1 starts): 0 found, 1 none.
  int computeBPOrderCycle(ob_switch_dimension_t dim, int n, cmObSwitch** order, int depth);
  // Whether the switch stands in [first, last).
  static bool SWinSWs(const cmObSwitch* a_switch, cmObSwitch* const* first, cmObSwitch* const* last);
  // The cycle checked for split cables and folded (c0, c1, c(n-1), c2, ...): 0, else the error.
  int computeBPOrderXOrder(ob_switch_dimension_t dim, int n, cmObSwitch** order);
  // Renumbers the base partitions along the dimension by the order's base partitions: 0, or 1
  // with nothing changed when the order does not name every position once.
  int applyBPOrder(cmObSwitch** order, ob_switch_dimension_t dim);
  // Fills the three wire-index tables and every wire's wireIndex.
  void computeWireIndices();
  // Sorted insertion: after the last wire less than it, so in front of equal ones.
  static void insertWireToWireIndex(cmObWire* wire, std::vector<cmObWire*>& line);
  // For every size up to the volume, the boxes (sides ascending) of the smallest size at or above
  // it that some box fits.
  void computeSizeToShapes();
  // Appends the rotations of the shape that fit the machine and are not in out yet; a rotation
  // that does not fit adds its reason.
  void addValidRotationsOf(const Size3D& shape, std::vector<Size3D>& out);
  // Higher rotation-preference scores first (equal scores in no defined order).
  void sortShapesByRotationPreference(std::vector<Size3D>& shapes);

  // --- Wirings (cm/cmObMachineTopology.cpp) --------------------------------------------------------
  // The candidate wirings per connection, dimension and size, each with the wires that close it.
  void computeSizeToWirings();
  // The fewest cables joining the mask's positions of the origin line as a mesh or a torus,
  // appended to out: 0, or 1 with an error line and out unchanged.
  int findWiring(ob_switch_dimension_t dim, ob_connection_t connection, const std::vector<bool>& mask,
                 std::vector<cmObWire*>& out);
  // The box test of one wiring per dimension: 0 every base partition and wire of the box is free
  // over the window; 1 at the first that is not (with its reason).
  int check_solution(cmObWiring& wiring_x, cmObWiring& wiring_y, cmObWiring& wiring_z);

  // --- Partition usage accounting (cm/cmObAccounting.cpp); results 0 -----------------------------
  // A partition's components are its base partitions, its wires and itself; null means the whole
  // model (and, for the resets, every partition of the table). The resets and the real charges
  // empty requiredPartitions and drop its references.
  int initializeRequirementsOnResources(cmObPartition* partition);
  // Marks the partition's components and lists it (one reference per listing).
  int increaseRequirementsOnResourcesBy(cmObPartition* partition);
  int decreaseRequirementsOnResourcesBy(cmObPartition* partition);
  int increaseVirtualResourcesByRequirements(cmObPartition* partition);
  int decreaseVirtualResourcesByRequirements(cmObPartition* partition);
  // The partition's base partitions and wires, then each listed partition's own counter.
  int increaseRealResourcesByRequirements(cmObPartition* partition);
  // The real charge of running partitions: components (the partition's, or the whole model's),
  // then each listed partition's switch settings, current partition on its components and own
  // counter; a given partition gets the step.
  int decreaseRealResourcesByRequirements(cmStep* step, cmObPartition* partition);
  int initializeVirtualResourcesFromVirtualSpace(const int& s);
  // 0 the step may run in the partition now (future: not counting on having it); 1 with reasons.
  int test_schedule_with_requirements(cmStep* step, cmObPartition* partition, bool future);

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
  // The partition table made on this model (set and cleared by the table), or null.
  cmObPartitionManager* partitions = nullptr;
  // How often the model was wiped: a holder that sees it change knows that every base partition,
  // node card, switch and wire it pointed at is gone.
  unsigned int wipes = 0;

 private:
  cmObBP* bpAt(int x, int y, int z) const { return BPs[x + machineSize.x * y + machineSize.x * machineSize.y * z]; }
  // The wire at the index on a line of the dimension, or null (logged once per set-up and line)
  // when that line lacks it.
  cmObWire* lineWire(ob_switch_dimension_t dim, int a, int b, int index);
  // The lines already reported for a missing wire since the last set-up: (dimension, a, b).
  std::set<std::tuple<int, int, int>> missingWireLines_;
  int volume() const { return machineSize.x * machineSize.y * machineSize.z; }
};

// The rotation preference of candidate shapes on one machine: a before b when a scores higher.
class shape_compare_rot_pref {
 public:
  explicit shape_compare_rot_pref(const cmObMachine& model) : machine(model) {}
  // Spanning the machine's Y and Z sides first, then thin slabs, then y + z, then the smaller
  // volume (32-bit arithmetic).
  int32_t getScore(const Size3D& shape) const;
  bool operator()(const Size3D& a, const Size3D& b) const { return getScore(a) > getScore(b); }

  const cmObMachine& machine;
};

// The wiring search's steps (cmObMachine::findWiring).
bool findWiring_ContainsWire(const std::vector<cmObWire*>& path, const cmObWire* wire);
// A path from the first base partition's switch to the last's that reaches every position of the
// mask (positions outside it only lend their switches).
bool findWiring_CheckSolution(const std::vector<cmObWire*>& path, const std::vector<bool>& mask, cmObBP* first,
                              cmObBP* last);
// The wiring's wires: the cables in path order, each member's link into its switch before the
// first cable leaving it and its link out after the first cable reaching it; for an empty torus
// path the first base partition's two links.
void findWiring_PostProcess(const std::vector<cmObWire*>& path, std::vector<cmObWire*>& out, ob_switch_dimension_t dim,
                            ob_connection_t connection, const std::vector<bool>& mask, cmObBP* first, cmObBP* last);

#endif
