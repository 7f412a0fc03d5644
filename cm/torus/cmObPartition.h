// cmObPartition: one partition of the torus machine, as the control system defines it (the
// partition table's objects, read from a partition handle) or as placement builds it (a
// candidate, from three wirings), or a query copy without a machine model that holds names and
// scalar fields only.
//
// Ownership: the partition owns its switch objects (ObPartition::switches) and its name lists; it
// never owns its base partitions, wires, node cards, the machine or the step. Partitions are
// reference counted: the partition table and the steps on a partition hold references.
//
// Reuse weights: 0 none, 1 a booted partition being shut down for a starting step, 2 a reusable
// partition no waiting step claimed, 3 and up one claimed by a waiting step. A partition copies
// its weight onto its components (update_reuse_weights); the weight vector and the interference
// list pair each component's weight with the partition id on it.
//
// No lock of its own: the machine's components under "ob_machine.lock", the table's partitions
// under "ob_part_manager.lock", held by the callers.
#ifndef QM_CM_CMOBPARTITION_H
#define QM_CM_CMOBPARTITION_H

#include <string>
#include <vector>

#include "cmObBP.h"
#include "cmObSwitch.h"
#include "cmObWire.h"
#include "qm/ObBridge.h"
#include "qm/ObModel.h"
#include "util/ResourceAmount.h"

class cmObMachine;
class cmStep;

class cmObPartition : public ObPartition {
 public:
  // A new partition starts free (state 0), as a MESH in node mode 0, not small, active.
  explicit cmObPartition(cmObMachine* model);
  ~cmObPartition() override;

  // Fills the partition from the handle (not freed here): 0 read completely, else nonzero with the
  // error line "failure reading partition data" (what was set before the failure stays).
  int initResources(rm_partition_t* handle);
  // Re-reads the partition by partition_id: 1 when the control system has none of that id
  // (nothing changed), else initResources' result.
  int loadResources();
  // Empties the component lists, the switches and the name lists before a re-read. 0.
  int wipeResources();
  // A candidate's base partitions, wires and switch settings from one wiring per dimension.
  void setWiring(cmObWiring& wiring_x, cmObWiring& wiring_y, cmObWiring& wiring_z);
  // The switch setting joining two consecutive wires (nothing at a base partition).
  void updateSwitches(cmObWire* in, cmObWire* out);
  // The same for the partition's switch of the first wire's far end when it is known (null: a new
  // switch is added); answers that switch.
  cmObSwitch* join_at_switch(cmObSwitch* joint, cmObWire* in, cmObWire* out);
  // Owner "root", state 0, the model's boot images and the marker description.
  void setDefaultParameters();

  void compute_reuse_weight_vector();
  void reuse_weight_vector_insert(int weight, const string& partition_id);
  void update_reuse_weights();
  // True when this partition disturbs reusable partitions more than the other.
  bool compare_reuse_weight_vector(const cmObPartition* other) const;
  // "{1, 3},|W2|=0,|W1|=2".
  string reuse_weight_vector_string() const;
  // Appends (without repeats) the ids of the partitions on weighted components of this one.
  void get_interfering_partitions(std::vector<string>& names);
  // Whether one of its base partitions is drained (false without a model).
  bool isOnDrain() const;
  // Booted and ready, no control-system job, defined by this scheduler, no step, active.
  bool isReusable() const;

  // The partition's own usage counter.
  QM_OB_USAGE_OPERATIONS(exclusive_use)
  // 0 no mark and (have not set) free over the window; else 1 with a reason.
  int test_schedule_with_requirements(bool have_this_resource);
  // --- Life in the control system -----------------------------------------------------------------
  // Defines the candidate (owner: the name of the process's real user; its connection, node mode,
  // boot images, the marker description, its base partitions and switch settings or node cards)
  // and re-reads it under the id the control system gave it: 0, or 1 with the error line (a
  // definition stored but not re-read stays).
  int addPartition(cmStep* step);
  // Field 43 and the base partitions of a new definition; for a small one its node cards. 0 or 1.
  int addPartitionBPs(rm_partition_t* handle);
  // Fields 46 to 48: the switch settings of a new definition. 0 or 1.
  int addPartitionSwitches(rm_partition_t* handle);
  // Boots the defined partition and adds the owner of the step's job as its user: 0, or 1 with
  // the definition removed again.
  int createPartition(cmStep* step);
  // Whether the user may use the partition: no owner and no users, the owner, a listed user, or
  // a free partition (state 0) this scheduler defined.
  bool checkUser(const string& user) const;
  // Makes the user the only listed user unless checkUser allows it already: the user is added
  // first and the others removed after; 0, or 1 with nothing removed.
  int addUser(const string& user);
  // Shuts the booted partition down (active cleared first): 0, destroyed set; 1 refused.
  int destroyPartition();
  // Removes the definition from the control system (active cleared first): 0, or 1 refused.
  int removePartition();

  cmStep* step = nullptr;
  string db_job;
  cmObMachine* const machine;
  std::vector<cmObBP*> bps;
  std::vector<cmObWire*> wires;
  std::vector<cmObNodeCard*> nodecards;
  bool loaded = false;
  bool defined = false;
  bool qm_owned = false;
  bool active = true;
  bool topdog_interference = false;
  int reuse_weight = 0;
  bool destroyed = false;
  ResourceAmount<int> exclusive_use{ResourceAmount<int>::AMOUNT_IN_USE};
  std::vector<int> reuse_weight_vector;
  std::vector<string> w1_names;
  std::vector<string> w2_names;
};

// Appends the text to the list unless an equal one is there.
void insert_unique(const string& text, std::vector<string>& list);

#endif
