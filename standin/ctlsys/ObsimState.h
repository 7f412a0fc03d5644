// The simulated torus control system's whole state: the machine (base partitions with their node
// cards, switches, wires), the partitions with their switch settings, the control-system jobs,
// the faults waiting to fire, the delays and the bookkeeping counters. Plain values: a State is
// copied out of the store (ObsimStore.h) by every read and changed in place by every change, so
// it takes no lock of its own; the store's lock guards the copy it caches.
//
// The machine is generated from its header (sides, sizes, cabling; `generate_machine`) and then
// changed by the description's override lines; the writer (ObsimDescription.h) compares it with
// a freshly generated one to write those overrides back.
#ifndef QM_OBSIM_STATE_H
#define QM_OBSIM_STATE_H

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace obsim {

// Return codes of every operation of the core and of the C interface built on it.
enum ReturnCode : int {
  kDone = 0,
  kNotFound = 1,
  kInvalidArgument = 2,
  kNoState = 3,
  kIncompatibleState = 4,
  kConflict = 5,
};

// A base partition's, node card's, switch's or wire's state.
enum ComponentState : int { kUp = 0, kDown = 1, kMissing = 2, kError = 3 };

// Port numbers at the ends of a wire and in switch settings.
enum Port : int {
  kPortToSwitch = 0,    // base partition into its switch
  kPortFromSwitch = 1,  // switch back to its base partition
  kPortCableOut = 2,
  kPortCableIn = 3,
  kPortSplitOut = 4,
  kPortSplitIn = 5,
};
constexpr int kPortCount = 6;

enum Cabling : int { kRing = 0, kNone = 1, kSplit = 2 };
constexpr int kQuarterNone = 4;
constexpr int kConnectionMesh = 0;
constexpr int kConnectionTorus = 1;

// The value of a state's name, or of its decimal number; nullopt for anything else. The names
// are the lower-case forms of the tables below (partition: free ... nav; job: idle ... nav;
// component: up, down, missing, error).
std::optional<int> component_state_named(const std::string& word);
std::optional<int> partition_state_named(const std::string& word);
std::optional<int> job_state_named(const std::string& word);
const char* component_state_name(int state);
const char* partition_state_name(int state);
const char* job_state_name(int state);
constexpr int kPartitionStateCount = 7;
constexpr int kJobStateCount = 12;
// Partition states used here by name (the values of qm/ObStates.h).
constexpr int kPartitionFree = 0, kPartitionConfiguring = 1, kPartitionReady = 2, kPartitionBusy = 3,
              kPartitionDeallocating = 4, kPartitionError = 5;
constexpr int kJobRunning = 2, kJobTerminated = 3, kJobKilled = 4, kJobError = 5;

struct MachineHeader {
  std::array<int, 3> sides{1, 1, 1};  // base partitions per dimension, 1 to 16
  std::string machine_id = "OBSIM";
  std::array<int, 3> bp_size{8, 8, 8};  // c-nodes per base partition, 1 to 8 each
  int nodecards = 16;                   // node cards per base partition, 1 to 16
  int io_nodes = 1;
  std::array<std::string, 4> boot_images{"cn.img", "io.img", "rd.img", "ml.img"};
  std::array<int, 3> cabling{kRing, kRing, kRing};
  std::array<std::vector<int>, 3> cable_order;  // empty: 0 ... n-1
};

struct NodeCard {
  std::string id;
  int state = kUp;
  int io_nodes = 1;
  int quarter = kQuarterNone;  // 0 to 3, or kQuarterNone
  bool added = false;          // by nodecard_add, not generated
};

struct BasePartition {
  std::array<int, 3> position{0, 0, 0};  // control-system location: what overrides name it by
  std::string id;
  std::array<int, 3> location{0, 0, 0};  // what it reports
  int state = kUp;
  bool sdb = false;
  bool sdf = false;
  std::vector<NodeCard> nodecards;
};

struct Switch {
  std::string id;
  std::string bp_id;
  int dimension = 0;  // 0 X, 1 Y, 2 Z
  int state = kUp;
};

struct Wire {
  std::string id;
  std::string from_id;
  int from_port = 0;
  std::string to_id;
  int to_port = 0;
  int state = kUp;
  bool added = false;  // by wire_add, not generated
};

// One switch setting of a partition: the setting leaves the switch at to_port and enters it at
// from_port.
struct Setting {
  std::string switch_id;
  int to_port = 0;
  int from_port = 0;
};

struct Partition {
  std::string id;
  std::string owner;
  std::string description;
  int connection = kConnectionMesh;
  int state = kPartitionFree;
  int mode = 0;
  bool small = false;
  std::vector<std::string> users;
  std::array<std::string, 4> images;
  std::vector<std::string> bps;
  std::vector<std::string> nodecards;
  int64_t since = 0;
  std::vector<Setting> settings;
};

struct Job {
  int64_t number = 0;
  std::string name;
  std::string partition;  // "" for a job without a partition
  int state = 0;
  std::string user;
};

// A failure that the C interface fires on a call of `operation` (count 0: until cleared).
struct Fault {
  std::string operation;
  int count = 1;
  int rc = 7;
  std::optional<int> field;
  std::string match;
};

struct State {
  MachineHeader header;
  std::vector<BasePartition> bps;  // control-system index order x + X*y + X*Y*z, less nobp
  std::vector<Switch> switches;    // X of every base partition, then Y, then Z, less noswitch
  std::vector<Wire> wires;         // generated order less nowire, then wire_add in order
  std::map<std::string, Partition> partitions;
  std::map<int64_t, Job> jobs;
  std::vector<Fault> faults;
  int boot_delay = 0;
  int free_delay = 0;
  int64_t next_partition = 1;
  int64_t next_job = 1;

  BasePartition* bp_with_id(const std::string& id);
  const BasePartition* bp_with_id(const std::string& id) const;
  BasePartition* bp_at(const std::array<int, 3>& position);
  Switch* switch_with_id(const std::string& id);
  const Switch* switch_with_id(const std::string& id) const;
  Wire* wire_with_id(const std::string& id);
  const Wire* wire_with_id(const std::string& id) const;
};

// The generated machine of a header: base partitions "R" + one hex digit per coordinate, node
// cards "<bp>-N<ii>", switches "<D>_<bp>", links and cables as DESIGN.md lays out.
void generate_machine(State& state, bool with_nodecards = true);
// Node card `index` of a generated base partition.
NodeCard generated_nodecard(const MachineHeader& header, const std::string& bp_id, int index);
std::string generated_bp_id(const std::array<int, 3>& position);
std::string wire_id(const std::string& from_id, int from_port, const std::string& to_id, int to_port);

// The timed states in effect at `now`: configuring becomes ready once boot_delay has passed,
// deallocating free once free_delay has (a delay of 0 at once; stamps being whole seconds, a
// delay d has passed when now > since + d); `since` becomes since + d.
void apply_delays(State& state, int64_t now);

// What a partition uses: component keys "bp:<id>", "nc:<bp id>/<node card id>", "wire:<id>".
// Large: its base partitions, all their node cards and its wires (derived from its settings);
// small: its node cards. Ids that name nothing use nothing.
std::vector<std::string> components_used(const State& state, const Partition& partition);
// The wires of a partition's settings: for a setting (to, from) on switch S, S's outgoing wire
// whose from-port is `to` and S's incoming wire whose to-port is `from`, each once, in order.
std::vector<const Wire*> partition_wires(const State& state, const Partition& partition);
// States 1 to 5: the partition holds what it uses.
bool holds_components(int partition_state);

// The current partition of each component (by the keys above): the partition in states 1 to 5
// that uses it; a base partition's is the large one on it, else the first small one by id on
// its node cards.
std::map<std::string, const Partition*> current_partitions(const State& state);

// The settings of every partition in states 1 to 5 through one switch, in partition id order.
struct SwitchSetting {
  const Partition* partition;
  Setting setting;
};
std::vector<SwitchSetting> switch_settings(const State& state, const std::string& switch_id);

}  // namespace obsim

#endif
