// The library's records of a torus machine: the machine (ObMachine) with its base partitions
// (ObBP) and their node cards (ObNodeCard), its switches (ObSwitch) with their settings
// (ObPortConnection), its wires (ObWire) and its partitions (ObPartition). The central manager
// derives its scheduling classes from them (cmObMachine, cmObBP, ...); the control-system
// loader (qm/ObManager.h) fills a machine's id and default boot images.
//
// Every record is a reference-counted Context. Ownership: a machine's four lists, a base
// partition's node-card list and a switch's connection list each hold one reference on their
// elements and never delete one themselves (an element goes with its last reference); a
// partition's switch list likewise holds the only reference on the switches made for it, so
// emptying the list frees them. The records have no lock of their own except the machine, whose
// context lock (contextLock, contextReadLock, contextUnLock) is a traced Semaphore(1, 0) named at
// construction ("ob_machine.lock", "ob_query_machine.lock"); its holders guard the whole model.
//
// The setters named after the control system's values (basePartitionState, obNodeCardState, ...)
// store them through the converters of qm/ObStates.h, so that a value outside an enumeration
// becomes its NAV.
//
// Routing (the torus query's reply): ObMachine::routeFastPath sends the whole model as bare XDR
// values, its lists as a count followed by their records (ObModel.cpp lays the order out). A
// decode replaces what the model held: it takes the whole model or, after any failure (a record
// cut short, a count below 0, above QM_MAX_WIRE_COUNT or above what the record still holds),
// leaves its lists empty with everything it had made freed. Decoded enumerations go through the
// same converters, so a value outside one becomes its NAV.
#ifndef QM_OBMODEL_H
#define QM_OBMODEL_H

#include "qm/Context.h"
#include "qm/ObStates.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/ContextList.h"
#include "util/SimpleVector.h"

// Three signed counts: a shape or the sides of the machine in base partitions, or a base
// partition's size in compute nodes.
struct Size3D {
  int x = 0, y = 0, z = 0;
};

// The header operations every torus record shares: it encodes nothing (0), never matches a key
// and is always routed.
class ObContext : public Context {
 public:
  int encode(QmStream&) override { return 0; }
  // A new string element holding the record's id (the caller deallocates it).
  virtual Element* key() = 0;
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }
};

class ObNodeCard : public ObContext {
 public:
  ObNodeCard() = default;
  ~ObNodeCard() override;
  int sub_type() override { return 136; }
  using Context::type_name;
  const char* type_name() const override { return "ObNodeCard"; }
  Element* key() override { return Element::allocate_string(id); }

  void obNodeCardState(int rm_state) { state = rm_to_ObNodeCardState_t(rm_state); }
  void obNodeCardQuarter(int rm_quarter) { quarter = rm_to_ObQuarter_t(rm_quarter); }
  void currentPartitionState(int rm_state) { partState = rm_to_ObPartitionState_t(rm_state); }

  string id;
  string bpId;
  ob_node_card_state_t state = OB_NODE_CARD_UP;
  ob_quarter_t quarter = OB_QUARTER_NAV;  // in no quarter
  int ioNodes = 0;
  string partId;
  ob_partition_state_t partState = OB_PARTITION_FREE;
};

class ObBP : public ObContext {
 public:
  ObBP();
  ~ObBP() override;
  int sub_type() override { return 129; }
  using Context::type_name;
  const char* type_name() const override { return "ObBP"; }
  Element* key() override { return Element::allocate_string(id); }
  int enableRoute() override { return routeEnabled; }

  void basePartitionState(int rm_state) { state = rm_to_ObBPState_t(rm_state); }
  void currentPartitionState(int rm_state) { partState = rm_to_ObPartitionState_t(rm_state); }

  string id;
  ob_bp_state_t state = OB_BP_UP;
  Size3D rm_loc;  // as the control system reports it
  Size3D loc;     // the scheduler's location
  string partId;
  ob_partition_state_t partState = OB_PARTITION_FREE;
  int SDB = 0;
  int SDF = 0;
  ContextList<ObNodeCard> nodeCards;
  int routeEnabled = 1;
};

class ObPortConnection : public ObContext {
 public:
  ObPortConnection() = default;
  ~ObPortConnection() override;
  int sub_type() override { return 106; }
  using Context::type_name;
  const char* type_name() const override { return "ObPortConnection"; }
  // A setting has no id of its own: its key is the partition's.
  Element* key() override { return Element::allocate_string(partId); }

  void toSwitchPort(int rm_port) { toPort = rm_to_ObPort_t(rm_port); }
  void fromSwitchPort(int rm_port) { fromPort = rm_to_ObPort_t(rm_port); }
  void currentPartitionState(int rm_state) { partState = rm_to_ObPartitionState_t(rm_state); }

  ob_port_t toPort = OB_PORT_BP_IN;    // where the setting leaves the switch
  ob_port_t fromPort = OB_PORT_BP_IN;  // where it enters the switch
  string partId;
  ob_partition_state_t partState = OB_PARTITION_FREE;
};

class ObSwitch : public ObContext {
 public:
  ObSwitch();
  ~ObSwitch() override;
  int sub_type() override { return 131; }
  using Context::type_name;
  const char* type_name() const override { return "ObSwitch"; }
  Element* key() override { return Element::allocate_string(id); }

  void obSwitchState(int rm_state) { state = rm_to_ObSwitchState_t(rm_state); }
  void obSwitchDimension(int rm_dimension) { dimension = rm_to_ObSwitchDimension_t(rm_dimension); }

  string id;
  ob_switch_state_t state = OB_SWITCH_UP;
  string bpId;
  ob_switch_dimension_t dimension = OB_DIM_X;
  ContextList<ObPortConnection> connections;
};

class ObWire : public ObContext {
 public:
  ObWire() = default;
  ~ObWire() override;
  int sub_type() override { return 133; }
  using Context::type_name;
  const char* type_name() const override { return "ObWire"; }
  Element* key() override { return Element::allocate_string(id); }

  void obWireState(int rm_state) { state = rm_to_ObWireState_t(rm_state); }
  void currentPartitionState(int rm_state) { partState = rm_to_ObPartitionState_t(rm_state); }

  string id;
  ob_wire_state_t state = OB_WIRE_UP;
  string fromComponentId;
  ob_port_t fromPort = OB_PORT_BP_IN;
  string toComponentId;
  ob_port_t toPort = OB_PORT_BP_IN;
  string partId;
  ob_partition_state_t partState = OB_PARTITION_FREE;
};

class ObPartition : public ObContext {
 public:
  // The description of every partition this scheduler defines, by which it knows its own.
  static const char* const qm_ob_partition;

  ObPartition();
  ~ObPartition() override;
  int sub_type() override { return 135; }
  using Context::type_name;
  const char* type_name() const override { return "ObPartition"; }
  Element* key() override { return Element::allocate_string(partition_id); }

  string partition_id;
  ob_partition_state_t state = OB_PARTITION_FREE;
  Vector<string> bp_ids;
  Vector<string> other_names;  // travels with the record; nothing here fills it
  Vector<string> nodecard_ids;
  Vector<string> users;
  ContextList<ObSwitch> switches;
  ob_connection_t connection = OB_MESH;
  ob_node_mode_t mode = OB_MODE0;
  string owner;
  string boot_images[4];  // the control system's partition fields 49 to 52, in order
  string description;
  int small = 0;
  // The scheduler's size of the partition in c-nodes and its shape in base partitions; they
  // travel with the record.
  int size = 0;
  Size3D shape;
};

class ObMachine : public ObContext {
 public:
  // lock_name: the trace name of the model's lock.
  explicit ObMachine(const char* lock_name = "ob_machine.lock");
  ~ObMachine() override;
  int sub_type() override { return 130; }
  using Context::type_name;
  const char* type_name() const override { return "ObMachine"; }
  Element* key() override { return Element::allocate_string(machineId); }

  void contextLock() override;
  void contextReadLock() override;
  void contextUnLock() override;
  const char* lockName() const { return lock_name_; }

  // Encoding: the model (its base partitions as enableBPRoute lets them through); decoding: the
  // whole model in place of what it held, or nothing (see above). 1 on success, 0 on failure.
  int routeFastPath(QmStream& stream) override;
  // Stamps the model with the present time (lastUpdate).
  void setLastUpdate();
  // Routes only the base partitions whose ids the list holds; null routes all of them again.
  void enableBPRoute(Vector<string>* names);

  ContextList<ObBP> bpList;
  ContextList<ObSwitch> switchList;
  ContextList<ObWire> wireList;
  ContextList<ObPartition> partitionList;  // only in a model built for a partition listing
  Size3D bpSize;         // c-nodes per base partition, as the control system reports it
  Size3D nominalBpSize;  // 8 x 8 x 8 once filled
  Size3D bpScale{1, 1, 1};
  Size3D machineSize;    // base partitions per dimension
  Size3D scaledSize;
  string defaultBootImages[4];  // in the order of partition fields 49 to 52
  string machineId;
  bool resourcesInitialized = false;
  // Filled by the torus query before it routes the model: the torus steps in the central
  // manager's queues, and those running.
  int totalObSteps = 0;
  int runningObSteps = 0;
  int lastUpdate = 0;  // seconds since the epoch of the last refresh, set by setLastUpdate

 private:
  const char* const lock_name_;
  Semaphore machine_lock_;
};

#endif
