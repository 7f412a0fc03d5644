// The central manager's base partitions of the torus machine (cmObBP), their four quarters
// (cmObQuarter) and their node cards (cmObNodeCard), read from the control system and refreshed
// from it, with the usage amounts the partition accounting charges.
//
// Ownership: a base partition owns its quarters and holds one reference on each node card through
// nodeCards; the quarters and nodeCardTable point into that list. The switch and wire vectors
// point at components the machine owns. No locks: the machine's holder guards everything here.
#ifndef QM_CM_CMOBBP_H
#define QM_CM_CMOBBP_H

#include <vector>

#include "qm/ObBridge.h"
#include "qm/ObModel.h"
#include "util/Hashtable.h"
#include "util/ResourceAmount.h"

class cmObBP;
class cmObNodeCard;
class cmObSwitch;
class cmObWire;

// An amount back to 0 now and in every scheduling space.
void resetObUsage(ResourceAmount<int>& amount);
// The use over the window (ResourceAmountTime::currentVirtualSpace to
// lastInterferingVirtualSpace: the use in that space when the two are equal, else the largest).
int obUseOverWindow(const ResourceAmount<int>& amount);
// Which text a component in use gets: the top-dog one (true) when the current space is 0, the
// window reaches a later space and the use now (space 0) is 0; else the busy one.
bool obSetAsideForTopDog(const ResourceAmount<int>& amount);

class cmObQuarter {
 public:
  void addNodeCard(cmObNodeCard* card) { nodeCards.push_back(card); }
  // The usage back to 0; the node cards stay.
  void cleanPartitionData() { resetObUsage(stepsRunning); }

  ResourceAmount<int> stepsRunning{ResourceAmount<int>::AMOUNT_IN_USE};
  std::vector<cmObNodeCard*> nodeCards;
};

class cmObNodeCard : public ObNodeCard {
 public:
  cmObNodeCard() = default;
  ~cmObNodeCard() override = default;
  // Id, quarter and I/O nodes from the handle, the base partition's id: 0, or 1 with nothing
  // changed and an error line.
  int initResources(cmObBP* bp, rm_nodecard_t* handle);
  // Partition, state and I/O nodes from the handle: 0, or 1 with nothing changed.
  int updateResources(rm_nodecard_t* handle);
  void cleanPartitionData();

  ResourceAmount<int> exclusive{ResourceAmount<int>::AMOUNT_IN_USE};
  int reuseWeight = 0;
  cmObQuarter* ownerQuarter = nullptr;  // null in no quarter
};

class cmObBP : public ObBP {
 public:
  enum availability_codes { FREE = 0, ALLOC = 1, SDB = 2, DOWN = 3, DRAINED = 4, MARKED = 5 };

  cmObBP();
  ~cmObBP() override;
  // Id, location and node cards from the handle: 0, or the sum of the failed reads with nothing
  // changed.
  int initResources(rm_BP_t* handle);
  // State, partition and flags, and the availability; in mode 2 with SDB set the node cards too
  // (the field is ObBP::SDB, which the availability code SDB hides here).
  // 0, the sum of failed reads, or 5 for a node card the table lacks (the model must be rebuilt).
  int updateResources(rm_BP_t* handle, int mode);
  void cleanPartitionData();
  cmObSwitch* getSwitch(ob_switch_dimension_t dim);
  cmObWire* fromSwitchWire(ob_switch_dimension_t dim);
  cmObWire* toSwitchWire(ob_switch_dimension_t dim);
  static const char* availability_to_string(availability_codes code);

  ResourceAmount<int> exclusive{ResourceAmount<int>::AMOUNT_IN_USE};
  ResourceAmount<int> stepsRunning{ResourceAmount<int>::AMOUNT_IN_USE};
  bool drained = false;
  availability_codes availability = FREE;
  std::vector<cmObSwitch*> switches;
  std::vector<cmObWire*> outWires;
  std::vector<cmObWire*> inWires;
  cmObQuarter quarters[4];
  int reuseWeight = 0;
  Hashtable<string, cmObNodeCard*> nodeCardTable{19, 0.75f};
};

#endif
