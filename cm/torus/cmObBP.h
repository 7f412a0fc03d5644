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
class cmObPartition;
class cmObSwitch;
class cmObWire;

// An amount back to 0 now and in every scheduling space (the numberVirtualSpaces of them).
void resetObUsage(ResourceAmount<int>& amount);

// The accounting of one usage counter (an amount that counts use). r is the requirement mark when
// positive, else 0; the window is currentVirtualSpace c to lastInterferingVirtualSpace l of N.
// The apply operations never change the mark.
struct ObUsage {
  static void initMark(ResourceAmount<int>& a) { a.requirement = 0; }
  static void incMark(ResourceAmount<int>& a) { a.requirement += 1; }
  static void decMark(ResourceAmount<int>& a) { a.requirement -= 1; }
  // Use falls (rises) by r in spaces c to l.
  static void incVirtual(ResourceAmount<int>& a) { a.increaseVirtualResourcesByRequirements(); }
  static void decVirtual(ResourceAmount<int>& a) { a.decreaseVirtualResourcesByRequirements(); }
  // Real use falls by r from the present to space l; the spaces after l keep their use.
  static void incReal(ResourceAmount<int>& a);
  // Real use rises by r from the present to space l.
  static void decReal(ResourceAmount<int>& a) { a.decreaseRealResourcesByRequirements(); }
  // The changes of spaces s to N - 1 become 0.
  static void resetFrom(ResourceAmount<int>& a, int s) { a.resetVirtual(s); }
};

// The accounting operations of a component with one usage counter, on the member named.
#define QM_OB_USAGE_OPERATIONS(counter)                                                          \
  void initializeRequirementsOnResources() { ObUsage::initMark(counter); }                       \
  void increaseRequirementsOnResources() { ObUsage::incMark(counter); }                          \
  void decreaseRequirementsOnResources() { ObUsage::decMark(counter); }                          \
  void increaseVirtualResourcesByRequirements() { ObUsage::incVirtual(counter); }                \
  void decreaseVirtualResourcesByRequirements() { ObUsage::decVirtual(counter); }                \
  void increaseRealResourcesByRequirements() { ObUsage::incReal(counter); }                      \
  void decreaseRealResourcesByRequirements() { ObUsage::decReal(counter); }                      \
  void initializeVirtualResourcesFromVirtualSpace(const int& s) { ObUsage::resetFrom(counter, s); }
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
  QM_OB_USAGE_OPERATIONS(stepsRunning)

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
  QM_OB_USAGE_OPERATIONS(exclusive)
  // 0 usable: up, no mark, and (have not set) not in use over the window; else 1 (a reason for a
  // conflict, none for a card that is not up).
  int test_schedule_with_requirements(bool have_this_resource);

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

  // Accounting of both counters and the parts a partition uses (P its node cards and the four
  // quarters for a small one; all node cards and quarters where the partition is null).
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(cmObPartition* partition);
  void decreaseRequirementsOnResources(cmObPartition* partition);
  void increaseVirtualResourcesByRequirements(cmObPartition* partition);
  void decreaseVirtualResourcesByRequirements(cmObPartition* partition);
  void increaseRealResourcesByRequirements(cmObPartition* partition);
  void decreaseRealResourcesByRequirements(cmObPartition* partition);
  void initializeVirtualResourcesFromVirtualSpace(const int& s);
  // 0 the partition may use it: up, not drained, and no conflict of marks or use; else 1 with a
  // reason.
  int test_schedule_with_requirements(cmObPartition* partition, bool have_this_resource);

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
