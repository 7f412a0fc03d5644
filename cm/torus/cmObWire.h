// The central manager's wires of the torus machine (cmObWire): a cable between two switch ports,
// or between a switch and its base partition, with the order the wires of a line are sorted in;
// and a wiring (cmObWiring), the wires a partition takes along one line.
//
// The end components are plain pointers into the machine's lists. No locks.
#ifndef QM_CM_CMOBWIRE_H
#define QM_CM_CMOBWIRE_H

#include <vector>

#include "cmObBP.h"
#include "qm/ObBridge.h"
#include "qm/ObModel.h"
#include "util/ResourceAmount.h"

class cmObWire : public ObWire {
 public:
  cmObWire() = default;
  ~cmObWire() override = default;
  // A base partition at that end (sub_type 129); false without an end component.
  bool isFromBP() const;
  bool isToBP() const;
  // The from switch's dimension, else the to switch's; 3 with an error line when neither end is a
  // switch.
  ob_switch_dimension_t obDimension() const;
  // By dimension, then the from-side base partition's location along it, then the from port.
  bool operator<(const cmObWire& other) const;
  // Id and both ends: 0, or the sum of the seven reads with nothing changed.
  int initResources(rm_wire_t* handle);
  // State and partition: 0, or the sum of the reads with nothing changed.
  int updateResources(rm_wire_t* handle);
  void cleanPartitionData();
  QM_OB_USAGE_OPERATIONS(exclusive)
  // 0 usable: no mark, (have not set) free over the window, up, and both end switches up; else 1
  // with a reason.
  int test_schedule_with_requirements(bool have_this_resource);
  // The box test's check of one wire: 0 usable; 1 in use over the window, not up, or a switch at
  // either end not up (with its reason).
  int check_solution();

  Context* fromComponent = nullptr;  // a cmObSwitch or a cmObBP
  Context* toComponent = nullptr;
  ResourceAmount<int> exclusive{ResourceAmount<int>::AMOUNT_IN_USE};
  int wireIndex = 0;
  int reuseWeight = 0;
};

class cmObWiring {
 public:
  cmObWiring() = default;
  // Both masks; the copy has no wires.
  cmObWiring(const cmObWiring& other) : bp_mask(other.bp_mask), wire_mask(other.wire_mask) {}
  cmObWiring& operator=(const cmObWiring&) = default;
  // Marks each wire's index in wire_mask (sized by the creator) and appends it, in order.
  void setWires(std::vector<cmObWire*>& wires);
  // "bp_mask: 101 wire_mask: 01 1": the masks as digits, then each wire index after a blank.
  string toString() const;

  std::vector<bool> bp_mask;
  std::vector<bool> wire_mask;
  std::vector<int> wires;
};

#endif
