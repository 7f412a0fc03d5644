// The central manager's switches of the torus machine: one per base partition and dimension, with
// the settings (port connections) the control system reports for partitions.
//
// A switch holds one reference on each connection; bp and the wire vectors point at components
// the machine owns. No locks: the machine's holder guards it.
#ifndef QM_CM_CMOBSWITCH_H
#define QM_CM_CMOBSWITCH_H

#include <vector>

#include "qm/ObBridge.h"
#include "qm/ObModel.h"

class cmObBP;
class cmObWire;

class cmObSwitch : public ObSwitch {
 public:
  cmObSwitch() = default;
  ~cmObSwitch() override = default;
  // Id, base partition and dimension: 0, or the sum of the failed reads with nothing changed.
  int initResources(rm_switch_t* handle);
  // State and the settings, which replace the old ones: 0, the sum of the two state reads, or the
  // code of the setting read that failed (the settings read before it stay).
  int updateResources(rm_switch_t* handle);
  // Drops every setting.
  void cleanPartitionData() { connections.clearList(); }

  cmObBP* bp = nullptr;
  std::vector<cmObWire*> outWires;
  std::vector<cmObWire*> inWires;
};

#endif
