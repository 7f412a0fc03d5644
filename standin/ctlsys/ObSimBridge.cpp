// libqmobsim.so: the control-system interface of qm/ObBridge.h, answered from the simulated
// control system's state directory (QM_OBSIM_STATE, read at each fetching or changing call).
//
// A fetching call copies the state under its shared lock and builds a deep snapshot: a tree of
// handles owned by the top-level handle, so that a snapshot never sees a later change and its
// children live until it is freed. A builder (rm_new_*) holds copies of what rm_set_data gave
// it. Every handle is in the registry of live handles while it exists, so that a null, freed or
// foreign pointer, or a handle of another kind, answers 2 instead of being followed.
//
// Faults (`qmobsim fail`) fire through the core's fire_fault, which consumes and journals them;
// whether one may fit a call is looked up in the state the last fetching call read, so that the
// reads of a snapshot cost no file access. The changes are the core's operations.
//
// One mutex (g_mutex) serialises every call; it guards the registry, the say stream and level
// and the last state read. It is taken before the core's own locks.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "ObsimOperations.h"
#include "ObsimState.h"
#include "qm/ObBridge.h"

// extern "C" keeps the plain names by which a loader looks the functions up; the visibility
// attribute exports them even when the library is built with hidden symbols.
#define QM_OBSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace obsim;

// Stored in each handle and compared before a cast, since callers hand in untyped or opaque
// pointers.
enum class Kind { kMachine, kBP, kNodeCard, kNodeCardList, kSwitch, kWire, kPort, kPartition, kPartitionList, kJob, kJobList };

// Which fields a handle answers: a full one all of its kind's, a partition's child only those
// the partition's view gives (a base partition 11 and 12, a node card 18), a builder what it
// was given.
enum class View { kFull, kPartitionChild, kBuilder };

// Not recursive: the exported functions lock it and the helpers rely on that, so neither a helper
// nor an exported function may call another exported function.
std::mutex g_mutex;
// Looked up by address before a pointer is followed. This works because Handle is the sole base of
// each handle type, so that a derived pointer and its Handle pointer have the same value; a second
// base class could break that.
std::unordered_set<const void*> g_live;
// Null means that no say lines are written, whatever the level.
FILE* g_say_stream = nullptr;
int g_say_level = 0;
// Empty until a state has been read successfully; up to then field reads, builders and frees fire
// no fault.
std::optional<State> g_last_state;

// Construction enters a handle in the registry and destruction removes it. Copying is barred
// because registration goes by address. The destructor is virtual since free_handle deletes
// through this type, which also destroys the children a handle owns.
struct Handle {
  Handle(Kind kind, View view) : kind(kind), view(view) { g_live.insert(this); }
  virtual ~Handle() { g_live.erase(this); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  const Kind kind;
  const View view;
  Handle* parent = nullptr;  // the snapshot that owns a child; null for a top-level handle
};

// The children of one list field, with its cursor: first answers element 0, next the one after
// the last answered, past the end 1.
template <class T>
struct Children {
  // Held by pointer, so a child's address stays the same while the vector grows; the registry and
  // the callers both keep those addresses.
  std::vector<std::unique_ptr<T>> items;
  // One cursor for the list, shared by all who read the handle: two interleaved walks of the same
  // list disturb each other.
  size_t next = 0;
  // Setting the parent marks the child as owned, and free_handle then refuses it. The returned
  // pointer lets the caller go on filling a child it has already moved in.
  T* add(Handle* parent, std::unique_ptr<T> child) {
    child->parent = parent;
    items.push_back(std::move(child));
    return items.back().get();
  }
};

struct BPHandle : Handle {
  explicit BPHandle(View view) : Handle(Kind::kBP, view) {}
  std::string id;
  // Also what a partition's child answers when the state does not know its base partition, as
  // partition_snapshot then leaves it alone.
  int state = kUp;
  rm_location_t location{0, 0, 0};
  std::string part_id;
  int part_state = 0;
  char sdb = 0, sdf = 0;
};

// Apart from the id, the fields are filled only for the cards rm_get_nodecards lists; a
// partition's child and a builder leave them at these defaults, and get_nodecard refuses to read
// them there.
struct NodeCardHandle : Handle {
  explicit NodeCardHandle(View view) : Handle(Kind::kNodeCard, view) {}
  std::string id;
  int quarter = kQuarterNone;
  int state = kUp;
  int io_nodes = 0;
  std::string part_id;
  int part_state = 0;
};

// The order of members matters, as connections are built by position: out_port takes a setting's
// to_port and in_port its from_port.
struct Connection {
  int out_port = 0;
  int in_port = 0;
  std::string part_id;
  int part_state = 0;
};

// Holds the connections of several partitions in a machine's snapshot, each with its partition's
// id and state, but those of one partition alone when it is that partition's child.
struct SwitchHandle : Handle {
  explicit SwitchHandle(View view) : Handle(Kind::kSwitch, view) {}
  std::string id, bp_id;
  int state = kUp;
  int dimension = 0;
  std::vector<Connection> connections;
  size_t next_connection = 0;
  int connection_count = 0;  // a builder's field 30
};

struct PortHandle : Handle {
  PortHandle() : Handle(Kind::kPort, View::kFull) {}
  std::string component_id;
  int port = 0;
  // Not readable as a field of the port; it lets match_id tie a fault for a port to its wire.
  std::string wire_id;
};

struct WireHandle : Handle {
  WireHandle() : Handle(Kind::kWire, View::kFull) {}
  std::string id;
  int state = kUp;
  // Must hold exactly two entries in this order, because get_wire takes elements 0 and 1 without
  // looking at the size.
  Children<PortHandle> ports;  // from end, to end
  std::string part_id;
  int part_state = 0;
};

struct MachineHandle : Handle {
  MachineHandle() : Handle(Kind::kMachine, View::kFull) {}
  std::string machine_id;
  rm_location_t bp_size{0, 0, 0}, size{0, 0, 0};
  Children<BPHandle> bps;
  Children<SwitchHandle> switches;
  Children<WireHandle> wires;
};

// Serves both as a snapshot and as a builder. As a builder it collects what rm_set_data gives it
// until rm_add_partition turns it into a definition.
struct PartitionHandle : Handle {
  explicit PartitionHandle(View view) : Handle(Kind::kPartition, view) {}
  std::string id;
  int state = kPartitionFree;
  int connection = kConnectionMesh;
  std::string owner;
  std::string images[4];
  int mode = 0;
  std::string description;
  char small = 0;
  // The counts a builder was given (43, 46, 57); a snapshot answers its lists' sizes.
  int bp_count = 0, switch_count = 0, nodecard_count = 0;
  Children<BPHandle> bps;
  Children<SwitchHandle> switches;
  Children<NodeCardHandle> nodecards;
  std::vector<std::string> users;
  size_t next_user = 0;
};

// The kind is a template argument, so each list type differs from the others in the registry check
// and in the dispatch of get_field. The handle's items is a Children, whose own vector is items as
// well, hence items.items below.
template <class T, Kind K>
struct ListHandle : Handle {
  ListHandle() : Handle(K, View::kFull) {}
  Children<T> items;
};

struct JobHandle : Handle {
  JobHandle() : Handle(Kind::kJob, View::kFull) {}
  int number = 0;
  std::string name, partition;
  int state = 0;
};

using NodeCardListHandle = ListHandle<NodeCardHandle, Kind::kNodeCardList>;
using PartitionListHandle = ListHandle<PartitionHandle, Kind::kPartitionList>;
using JobListHandle = ListHandle<JobHandle, Kind::kJobList>;

// The live handle `pointer` is, when it is of `kind`; else null.
template <class T>
T* live(const void* pointer, Kind kind) {
  // Membership is tested on the bare address, so nothing is read through a pointer that is not
  // registered. Only then is the kind read and the cast made.
  if (!pointer || !g_live.count(pointer)) return nullptr;
  Handle* handle = static_cast<Handle*>(const_cast<void*>(pointer));
  return handle->kind == kind ? static_cast<T*>(handle) : nullptr;
}

Handle* live_any(const void* pointer) {
  if (!pointer || !g_live.count(pointer)) return nullptr;
  return static_cast<Handle*>(const_cast<void*>(pointer));
}

// --- Say lines -------------------------------------------------------------------------------

int said(const char* operation, const std::string& arguments, int rc) {
  // A success is written from level 3 up, a failure at any level once there is a stream. The code
  // is handed back unchanged, so that callers can return said(...) directly. The flush makes a
  // line visible at once, even if the program ends abruptly.
  if (g_say_stream && (g_say_level >= 3 || rc != 0)) {
    fprintf(g_say_stream, "obsim: %s%s%s rc=%d\n", operation, arguments.empty() ? "" : " ", arguments.c_str(), rc);
    fflush(g_say_stream);
  }
  return rc;
}

std::string text_argument(const char* key, const char* value) {
  // The replacement is needed because a std::string may not be built from a null pointer.
  return std::string(key) + "=" + (value ? value : "(null)");
}

// --- Faults ----------------------------------------------------------------------------------

bool may_fire(const State& state, const std::string& operation, std::optional<int> field, const std::string& id) {
  // A fault without a field or with an empty match fits any field or id. One that names a field
  // does not fit a call without one: the optional holding 11 differs from the empty optional. The
  // answer is only a hint; firing is left to fire_fault.
  for (const Fault& fault : state.faults) {
    if (fault.operation != operation) continue;
    if (fault.field && fault.field != field) continue;
    if (!fault.match.empty() && fault.match != id) continue;
    return true;
  }
  return false;
}

// The code of the fault this call fires, or 0: looked up in the last state read, consumed (and
// journalled) in the store.
int fired(const std::string& operation, std::optional<int> field, const std::string& id) {
  // The cheap look in memory comes first, so that the store is touched only when a fault may fit.
  if (!g_last_state || !may_fire(*g_last_state, operation, field, id)) return 0;
  int fault_rc = 0;
  // The store may have changed since the last read, for instance when the fault has been consumed
  // meanwhile. The call then goes on as if there had been none.
  if (fire_fault("", operation, field, id, &fault_rc) != kDone) return 0;
  return fault_rc;
}

// A fetching call's state: read now, kept as the last state read. kDone, or the core's code.
int fetch_state(State* state) {
  std::string reason;
  int rc = read_state("", state, &reason);
  // Kept as a copy, so that the caller's state can go out of scope. A failed read leaves the
  // earlier state in place.
  if (rc == kDone) g_last_state = *state;
  return rc;
}

// A changing call's fault: looked up in the state as it stands (the last state read refreshed).
int changing_fault(const std::string& operation, const std::string& id) {
  State state;
  // An unreadable state yields no fault; the change itself is then tried and returns its own code.
  if (fetch_state(&state) != kDone) return 0;
  return fired(operation, std::nullopt, id);
}

// --- Snapshots -------------------------------------------------------------------------------

std::string current_id(const std::map<std::string, const Partition*>& current, const std::string& key, int* state) {
  // Sets *state on both paths: a component that no current partition holds answers an empty id
  // together with kPartitionFree.
  auto found = current.find(key);
  if (found == current.end()) {
    *state = kPartitionFree;
    return "";
  }
  *state = found->second->state;
  return found->second->id;
}

rm_location_t location_of(const std::array<int, 3>& xyz) { return {xyz[0], xyz[1], xyz[2]}; }

// Copies everything into handles, so nothing in the result refers to the state. Until release()
// the tree belongs to the unique_ptr, and an exception on the way frees it whole and clears its
// registry entries.
std::unique_ptr<MachineHandle> machine_snapshot(const State& state) {
  auto machine = std::make_unique<MachineHandle>();
  machine->machine_id = state.header.machine_id;
  machine->bp_size = location_of(state.header.bp_size);
  machine->size = location_of(state.header.sides);
  // Maps a component's key, such as "bp:" or "wire:" followed by the id, to a partition inside
  // state. The pointers hold only while state lives, which is why ids and states are copied out.
  auto current = current_partitions(state);
  for (const BasePartition& bp : state.bps) {
    auto handle = std::make_unique<BPHandle>(View::kFull);
    handle->id = bp.id;
    handle->state = bp.state;
    handle->location = location_of(bp.location);
    handle->part_id = current_id(current, "bp:" + bp.id, &handle->part_state);
    handle->sdb = bp.sdb;
    handle->sdf = bp.sdf;
    machine->bps.add(machine.get(), std::move(handle));
  }
  for (const Switch& sw : state.switches) {
    auto handle = std::make_unique<SwitchHandle>(View::kFull);
    handle->id = sw.id;
    handle->bp_id = sw.bp_id;
    handle->state = sw.state;
    handle->dimension = sw.dimension;
    // Each setting brings its own partition, so one switch can list connections that belong to
    // different partitions.
    for (const SwitchSetting& setting : switch_settings(state, sw.id))
      handle->connections.push_back(
          {setting.setting.to_port, setting.setting.from_port, setting.partition->id, setting.partition->state});
    machine->switches.add(machine.get(), std::move(handle));
  }
  for (const Wire& wire : state.wires) {
    auto handle = std::make_unique<WireHandle>();
    handle->id = wire.id;
    handle->state = wire.state;
    handle->part_id = current_id(current, "wire:" + wire.id, &handle->part_state);
    // From end first, then to end: get_wire depends on this order.
    for (auto [component, port] : {std::pair{wire.from_id, wire.from_port}, std::pair{wire.to_id, wire.to_port}}) {
      auto end = std::make_unique<PortHandle>();
      end->component_id = component;
      end->port = port;
      end->wire_id = wire.id;
      handle->ports.add(handle.get(), std::move(end));
    }
    machine->wires.add(machine.get(), std::move(handle));
  }
  return machine;
}

std::unique_ptr<PartitionHandle> partition_snapshot(const State& state, const Partition& partition) {
  auto handle = std::make_unique<PartitionHandle>(View::kFull);
  handle->id = partition.id;
  handle->state = partition.state;
  handle->connection = partition.connection;
  handle->owner = partition.owner;
  for (int i = 0; i < 4; ++i) handle->images[i] = partition.images[i];
  handle->mode = partition.mode;
  handle->description = partition.description;
  handle->small = partition.small ? 1 : 0;
  handle->users = partition.users;
  // Only id and state are filled, the two fields that get_bp answers for a partition's child; the
  // rest keeps its defaults and cannot be read.
  for (const std::string& id : partition.bps) {
    auto bp = std::make_unique<BPHandle>(View::kPartitionChild);
    bp->id = id;
    if (const BasePartition* known = state.bp_with_id(id)) bp->state = known->state;
    handle->bps.add(handle.get(), std::move(bp));
  }
  for (const Setting& setting : partition.settings) {
    // The settings come as a flat list and are gathered by switch, in the order in which switches
    // first appear. Settings for A, B, A give two switches, the first with two connections.
    SwitchHandle* through = nullptr;
    for (auto& existing : handle->switches.items)
      if (existing->id == setting.switch_id) through = existing.get();
    if (!through) {
      // A full view, unlike the other children of a partition: the switch's base partition and
      // dimension can be read here too.
      auto sw = std::make_unique<SwitchHandle>(View::kFull);
      sw->id = setting.switch_id;
      if (const Switch* known = state.switch_with_id(setting.switch_id)) {
        sw->bp_id = known->bp_id;
        sw->state = known->state;
        sw->dimension = known->dimension;
      }
      through = handle->switches.add(handle.get(), std::move(sw));
    }
    // to_port goes first because Connection starts with out_port.
    through->connections.push_back({setting.to_port, setting.from_port, partition.id, partition.state});
  }
  for (const std::string& id : partition.nodecards) {
    auto card = std::make_unique<NodeCardHandle>(View::kPartitionChild);
    card->id = id;
    handle->nodecards.add(handle.get(), std::move(card));
  }
  return handle;
}

std::unique_ptr<JobHandle> job_snapshot(const Job& job) {
  auto handle = std::make_unique<JobHandle>();
  // Narrowed because the field is handed out through an int.
  handle->number = static_cast<int>(job.number);
  handle->name = job.name;
  handle->partition = job.partition;
  handle->state = job.state;
  return handle;
}

// Bit n of the mask stands for state n: mask 5 selects states 0 and 2. The range test comes first,
// since shifting by a negative count or by the width of int or more is undefined; states from 31
// up are not selected.
bool selected(int mask, int state) { return state >= 0 && state < 31 && ((mask >> state) & 1); }

// --- Reading fields --------------------------------------------------------------------------

int put_text(void* out, const std::string& text) {
  // The caller gets its own malloc'd copy, to be released with free(), and it outlives the
  // snapshot. Without memory the call answers kInvalidArgument and leaves out untouched.
  char* copy = strdup(text.c_str());
  if (!copy) return kInvalidArgument;
  *static_cast<char**>(out) = copy;
  return kDone;
}
// The type behind out cannot be checked here: the caller must pass the address of an int, as four
// bytes too few or too many would not be noticed.
int put_int(void* out, int value) {
  *static_cast<int*>(out) = value;
  return kDone;
}
// Writes a single byte, so a caller that passes an int's address gets only one byte of it set.
int put_byte(void* out, char value) {
  *static_cast<char*>(out) = value;
  return kDone;
}
int put_location(void* out, const rm_location_t& value) {
  *static_cast<rm_location_t*>(out) = value;
  return kDone;
}

// "First" rewinds and then answers like "next", so a "next" on a fresh snapshot also gives element
// 0. Past the end the cursor stays where it is, and repeated calls keep answering kNotFound
// without writing to out. The child remains the snapshot's; the caller must not free it.
template <class T>
int put_child(Children<T>& children, bool first, void* out) {
  if (first) children.next = 0;
  if (children.next >= children.items.size()) return kNotFound;
  *static_cast<T**>(out) = children.items[children.next++].get();
  return kDone;
}

// The walk of put_child for strings, but each name is a copy that the caller has to free.
int put_user(PartitionHandle& partition, bool first, void* out) {
  if (first) partition.next_user = 0;
  if (partition.next_user >= partition.users.size()) return kNotFound;
  return put_text(out, partition.users[partition.next_user++]);
}

// The counts are taken from the lists themselves, so they agree with what a walk yields.
int get_machine(MachineHandle& m, int field, void* out) {
  switch (field) {
    case RM_MACHINE_BP_SIZE: return put_location(out, m.bp_size);
    case RM_MACHINE_SIZE: return put_location(out, m.size);
    case RM_MACHINE_BP_COUNT: return put_int(out, static_cast<int>(m.bps.items.size()));
    case RM_MACHINE_FIRST_BP:
    case RM_MACHINE_NEXT_BP: return put_child(m.bps, field == RM_MACHINE_FIRST_BP, out);
    case RM_MACHINE_SWITCH_COUNT: return put_int(out, static_cast<int>(m.switches.items.size()));
    case RM_MACHINE_FIRST_SWITCH:
    case RM_MACHINE_NEXT_SWITCH: return put_child(m.switches, field == RM_MACHINE_FIRST_SWITCH, out);
    case RM_MACHINE_WIRE_COUNT: return put_int(out, static_cast<int>(m.wires.items.size()));
    case RM_MACHINE_FIRST_WIRE:
    case RM_MACHINE_NEXT_WIRE: return put_child(m.wires, field == RM_MACHINE_FIRST_WIRE, out);
  }
  return kInvalidArgument;
}

int get_bp(BPHandle& bp, int field, void* out) {
  if (field == RM_BP_ID) return put_text(out, bp.id);
  // The tests narrow step by step: a builder answers its id alone, a partition's child its id and
  // state, and only a full handle gets as far as the switch below.
  if (bp.view == View::kBuilder) return kInvalidArgument;
  if (field == RM_BP_STATE) return put_int(out, bp.state);
  if (bp.view != View::kFull) return kInvalidArgument;
  switch (field) {
    case RM_BP_LOCATION: return put_location(out, bp.location);
    case RM_BP_PART_ID: return put_text(out, bp.part_id);
    case RM_BP_PART_STATE: return put_int(out, bp.part_state);
    case RM_BP_SDB: return put_byte(out, bp.sdb);
    case RM_BP_SDF: return put_byte(out, bp.sdf);
  }
  return kInvalidArgument;
}

int get_nodecard(NodeCardHandle& card, int field, void* out) {
  if (field == RM_NODECARD_ID) return put_text(out, card.id);
  // Turns away both builders and partition children, which know nothing beyond the id.
  if (card.view != View::kFull) return kInvalidArgument;
  switch (field) {
    case RM_NODECARD_QUARTER: return put_int(out, card.quarter);
    case RM_NODECARD_STATE: return put_int(out, card.state);
    case RM_NODECARD_IO_NODES: return put_int(out, card.io_nodes);
    case RM_NODECARD_PART_ID: return put_text(out, card.part_id);
    case RM_NODECARD_PART_STATE: return put_int(out, card.part_state);
  }
  return kInvalidArgument;
}

int get_switch(SwitchHandle& sw, int field, void* out) {
  switch (field) {
    case RM_SWITCH_ID: return put_text(out, sw.id);
    case RM_SWITCH_CONNECTION_COUNT:
      // A builder repeats the number it was told, which may differ from its list; definition_of
      // compares the two when the partition is added.
      return put_int(out, sw.view == View::kBuilder ? sw.connection_count : static_cast<int>(sw.connections.size()));
    case RM_SWITCH_FIRST_CONNECTION:
    case RM_SWITCH_NEXT_CONNECTION: {
      if (field == RM_SWITCH_FIRST_CONNECTION) sw.next_connection = 0;
      if (sw.next_connection >= sw.connections.size()) return kNotFound;
      // The reference leads into the handle, and the answer carries c_str() of its part_id rather
      // than a copy. Unlike the text fields, this string must not be freed, and it lasts only as
      // long as the handle and its list of connections stay unchanged.
      const Connection& c = sw.connections[sw.next_connection++];
      *static_cast<rm_connection_t*>(out) = {c.out_port, c.in_port, c.part_id.c_str(), c.part_state};
      return kDone;
    }
  }
  // The fields above are answered for builders too; those below come from the state, which a
  // builder has not been given.
  if (sw.view == View::kBuilder) return kInvalidArgument;
  switch (field) {
    case RM_SWITCH_BP_ID: return put_text(out, sw.bp_id);
    case RM_SWITCH_STATE: return put_int(out, sw.state);
    case RM_SWITCH_DIMENSION: return put_int(out, sw.dimension);
  }
  return kInvalidArgument;
}

int get_wire(WireHandle& wire, int field, void* out) {
  switch (field) {
    case RM_WIRE_ID: return put_text(out, wire.id);
    case RM_WIRE_STATE: return put_int(out, wire.state);
    // Elements 0 and 1 exist in each wire because machine_snapshot, the one place that makes
    // wires, adds both ends.
    case RM_WIRE_FROM_PORT: *static_cast<PortHandle**>(out) = wire.ports.items[0].get(); return kDone;
    case RM_WIRE_TO_PORT: *static_cast<PortHandle**>(out) = wire.ports.items[1].get(); return kDone;
    case RM_WIRE_PART_ID: return put_text(out, wire.part_id);
    case RM_WIRE_PART_STATE: return put_int(out, wire.part_state);
  }
  return kInvalidArgument;
}

int get_port(PortHandle& port, int field, void* out) {
  if (field == RM_PORT_COMPONENT_ID) return put_text(out, port.component_id);
  if (field == RM_PORT_ID) return put_int(out, port.port);
  return kInvalidArgument;
}

// The same switch answers snapshots and builders; they differ in the three counts, which a builder
// returns as set and a snapshot takes from its lists.
int get_partition(PartitionHandle& p, int field, void* out) {
  bool builder = p.view == View::kBuilder;
  switch (field) {
    case RM_PARTITION_ID: return put_text(out, p.id);
    case RM_PARTITION_STATE: return put_int(out, p.state);
    case RM_PARTITION_CONNECTION: return put_int(out, p.connection);
    case RM_PARTITION_OWNER: return put_text(out, p.owner);
    case RM_PARTITION_BP_COUNT: return put_int(out, builder ? p.bp_count : static_cast<int>(p.bps.items.size()));
    case RM_PARTITION_FIRST_BP:
    case RM_PARTITION_NEXT_BP: return put_child(p.bps, field == RM_PARTITION_FIRST_BP, out);
    case RM_PARTITION_SWITCH_COUNT:
      return put_int(out, builder ? p.switch_count : static_cast<int>(p.switches.items.size()));
    case RM_PARTITION_FIRST_SWITCH:
    case RM_PARTITION_NEXT_SWITCH: return put_child(p.switches, field == RM_PARTITION_FIRST_SWITCH, out);
    case RM_PARTITION_IMAGE_1:
    case RM_PARTITION_IMAGE_2:
    case RM_PARTITION_IMAGE_3:
    // The subtraction turns the field into an index from 0 to 3, which requires the four image
    // fields to be numbered consecutively.
    case RM_PARTITION_IMAGE_4: return put_text(out, p.images[field - RM_PARTITION_IMAGE_1]);
    case RM_PARTITION_MODE: return put_int(out, p.mode);
    case RM_PARTITION_DESCRIPTION: return put_text(out, p.description);
    case RM_PARTITION_SMALL: return put_byte(out, p.small);
    case RM_PARTITION_NODECARD_COUNT:
      return put_int(out, builder ? p.nodecard_count : static_cast<int>(p.nodecards.items.size()));
    case RM_PARTITION_FIRST_NODECARD:
    case RM_PARTITION_NEXT_NODECARD: return put_child(p.nodecards, field == RM_PARTITION_FIRST_NODECARD, out);
    // set_partition has no field for users, so a builder answers 0 here and kNotFound for the
    // first user.
    case RM_PARTITION_USER_COUNT: return put_int(out, static_cast<int>(p.users.size()));
    case RM_PARTITION_FIRST_USER:
    case RM_PARTITION_NEXT_USER: return put_user(p, field == RM_PARTITION_FIRST_USER, out);
  }
  return kInvalidArgument;
}

int get_job(JobHandle& job, int field, void* out) {
  switch (field) {
    case RM_JOB_STATE: return put_int(out, job.state);
    case RM_JOB_NAME: return put_text(out, job.name);
    case RM_JOB_PARTITION_ID: return put_text(out, job.partition);
    case RM_JOB_NUMBER: return put_int(out, job.number);
  }
  return kInvalidArgument;
}

// Shared by the three list kinds. It takes the "next" field to be first_field + 1, so a list's two
// field numbers must stay adjacent.
template <class List>
int get_list(List& list, int count_field, int first_field, int field, void* out) {
  if (field == count_field) return put_int(out, static_cast<int>(list.items.items.size()));
  if (field == first_field || field == first_field + 1) return put_child(list.items, field == first_field, out);
  return kInvalidArgument;
}

// The kind decides the cast, so a handle must be constructed with the kind that belongs to its
// type. Fields that the chosen reader does not know end in kInvalidArgument.
int get_field(Handle& handle, int field, void* out) {
  switch (handle.kind) {
    case Kind::kMachine: return get_machine(static_cast<MachineHandle&>(handle), field, out);
    case Kind::kBP: return get_bp(static_cast<BPHandle&>(handle), field, out);
    case Kind::kNodeCard: return get_nodecard(static_cast<NodeCardHandle&>(handle), field, out);
    case Kind::kSwitch: return get_switch(static_cast<SwitchHandle&>(handle), field, out);
    case Kind::kWire: return get_wire(static_cast<WireHandle&>(handle), field, out);
    case Kind::kPort: return get_port(static_cast<PortHandle&>(handle), field, out);
    case Kind::kPartition: return get_partition(static_cast<PartitionHandle&>(handle), field, out);
    case Kind::kJob: return get_job(static_cast<JobHandle&>(handle), field, out);
    case Kind::kNodeCardList:
      return get_list(static_cast<NodeCardListHandle&>(handle), RM_NODECARD_LIST_COUNT, RM_NODECARD_LIST_FIRST, field,
                      out);
    case Kind::kPartitionList:
      return get_list(static_cast<PartitionListHandle&>(handle), RM_PARTITION_LIST_COUNT, RM_PARTITION_LIST_FIRST,
                      field, out);
    case Kind::kJobList:
      return get_list(static_cast<JobListHandle&>(handle), RM_JOB_LIST_COUNT, RM_JOB_LIST_FIRST, field, out);
  }
  return kInvalidArgument;
}

// What a fault's match compares with: a component's or partition's id, a job's number in
// decimal, a port's wire id, a machine's id; lists and builders have none.
std::string match_id(const Handle& handle) {
  // A builder gives no id even after rm_add_partition has stored one in it, so a fault with a
  // match does not fit calls on builders.
  if (handle.view == View::kBuilder) return "";
  switch (handle.kind) {
    case Kind::kMachine: return static_cast<const MachineHandle&>(handle).machine_id;
    case Kind::kBP: return static_cast<const BPHandle&>(handle).id;
    case Kind::kNodeCard: return static_cast<const NodeCardHandle&>(handle).id;
    case Kind::kSwitch: return static_cast<const SwitchHandle&>(handle).id;
    case Kind::kWire: return static_cast<const WireHandle&>(handle).id;
    case Kind::kPort: return static_cast<const PortHandle&>(handle).wire_id;
    case Kind::kPartition: return static_cast<const PartitionHandle&>(handle).id;
    case Kind::kJob: return std::to_string(static_cast<const JobHandle&>(handle).number);
    default: return "";
  }
}

// --- Writing fields --------------------------------------------------------------------------

// Copies of what a builder is given: a base partition's or node card's id, a switch's id and
// settings.
template <class T>
std::unique_ptr<T> copy_of(const T& from);

// The source may be a builder or come from a snapshot; the copy is a partition's child in either
// case, so it then answers state as well as id.
template <>
std::unique_ptr<BPHandle> copy_of(const BPHandle& from) {
  auto copy = std::make_unique<BPHandle>(View::kPartitionChild);
  copy->id = from.id;
  copy->state = from.state;
  return copy;
}
template <>
std::unique_ptr<NodeCardHandle> copy_of(const NodeCardHandle& from) {
  auto copy = std::make_unique<NodeCardHandle>(View::kPartitionChild);
  copy->id = from.id;
  return copy;
}
// Takes the connections along with their partition ids and states. The view is full, so the count
// comes from the copied list, not from the number a builder was told; the cursor starts at 0
// again.
template <>
std::unique_ptr<SwitchHandle> copy_of(const SwitchHandle& from) {
  auto copy = std::make_unique<SwitchHandle>(View::kFull);
  copy->id = from.id;
  copy->bp_id = from.bp_id;
  copy->state = from.state;
  copy->dimension = from.dimension;
  copy->connections = from.connections;
  return copy;
}

// "First" replaces the whole list and "next" appends to it. The list holds copies, so the caller
// still owns the handle it passed and may change or free it afterwards without effect here.
template <class T>
int set_child(Children<T>& children, Handle* parent, bool restart, void* value, Kind kind) {
  T* given = live<T>(value, kind);
  if (!given) return kInvalidArgument;
  // The copy has to precede the clear: the handle given may itself be a child of this very list,
  // and clearing would destroy it before it was read.
  auto copy = copy_of(*given);
  if (restart) children.items.clear();
  // Each addition rewinds the reading cursor, so a walk begun earlier starts over.
  children.next = 0;
  children.add(parent, std::move(copy));
  return kDone;
}

// For text, value is the string pointer itself, whereas reading a text field takes the address of
// a pointer. rm_set_data has already refused null, which this assignment could not take.
int take_text(void* value, std::string* into) {
  *into = static_cast<const char*>(value);
  return kDone;
}
// Numbers are passed by address, unlike text.
int take_int(void* value, int* into) {
  *into = *static_cast<const int*>(value);
  return kDone;
}

// The id, the state and the users have no case and are refused. A count is stored as given and not
// compared here, so counts and lists may be set in any order before rm_add_partition.
int set_partition(PartitionHandle& p, int field, void* value) {
  switch (field) {
    case RM_PARTITION_CONNECTION: return take_int(value, &p.connection);
    case RM_PARTITION_OWNER: return take_text(value, &p.owner);
    case RM_PARTITION_BP_COUNT: return take_int(value, &p.bp_count);
    case RM_PARTITION_FIRST_BP:
    case RM_PARTITION_NEXT_BP: return set_child(p.bps, &p, field == RM_PARTITION_FIRST_BP, value, Kind::kBP);
    case RM_PARTITION_SWITCH_COUNT: return take_int(value, &p.switch_count);
    case RM_PARTITION_FIRST_SWITCH:
    case RM_PARTITION_NEXT_SWITCH:
      return set_child(p.switches, &p, field == RM_PARTITION_FIRST_SWITCH, value, Kind::kSwitch);
    case RM_PARTITION_IMAGE_1:
    case RM_PARTITION_IMAGE_2:
    case RM_PARTITION_IMAGE_3:
    case RM_PARTITION_IMAGE_4: return take_text(value, &p.images[field - RM_PARTITION_IMAGE_1]);
    case RM_PARTITION_MODE: return take_int(value, &p.mode);
    case RM_PARTITION_DESCRIPTION: return take_text(value, &p.description);
    // Any nonzero byte is stored as 1.
    case RM_PARTITION_SMALL: p.small = *static_cast<const char*>(value) ? 1 : 0; return kDone;
    case RM_PARTITION_NODECARD_COUNT: return take_int(value, &p.nodecard_count);
    case RM_PARTITION_FIRST_NODECARD:
    case RM_PARTITION_NEXT_NODECARD:
      return set_child(p.nodecards, &p, field == RM_PARTITION_FIRST_NODECARD, value, Kind::kNodeCard);
  }
  return kInvalidArgument;
}

int set_switch(SwitchHandle& sw, int field, void* value) {
  switch (field) {
    case RM_SWITCH_ID: return take_text(value, &sw.id);
    case RM_SWITCH_CONNECTION_COUNT: return take_int(value, &sw.connection_count);
    case RM_SWITCH_FIRST_CONNECTION:
    case RM_SWITCH_NEXT_CONNECTION: {
      const rm_setting_t* setting = static_cast<const rm_setting_t*>(value);
      if (field == RM_SWITCH_FIRST_CONNECTION) sw.connections.clear();
      sw.next_connection = 0;
      // A setting brings only its two ports, turned into out and in order here. The switch is not
      // yet part of a partition, hence the blank id and state 0.
      sw.connections.push_back({setting->to_port, setting->from_port, "", 0});
      return kDone;
    }
  }
  return kInvalidArgument;
}

int set_field(Handle& handle, int field, void* value) {
  // Snapshots are read-only: each handle made from the state, child or top-level, is refused here.
  if (handle.view != View::kBuilder) return kInvalidArgument;
  switch (handle.kind) {
    case Kind::kPartition: return set_partition(static_cast<PartitionHandle&>(handle), field, value);
    case Kind::kSwitch: return set_switch(static_cast<SwitchHandle&>(handle), field, value);
    case Kind::kBP:
      return field == RM_BP_ID ? take_text(value, &static_cast<BPHandle&>(handle).id) : kInvalidArgument;
    case Kind::kNodeCard:
      return field == RM_NODECARD_ID ? take_text(value, &static_cast<NodeCardHandle&>(handle).id) : kInvalidArgument;
    default: return kInvalidArgument;
  }
}

// --- Calls -----------------------------------------------------------------------------------

// A fetching call: the state read now, a fault fired against `id`, then the snapshot made.
template <class Make>
int fetch(const char* operation, const std::string& arguments, const std::string& id, Make make) {
  // The steps run only while the code is kDone. An unreadable state is thus reported without
  // consuming a fault, and a fired fault keeps make from running, so the caller's output pointer
  // is left as it was.
  State state;
  int rc = fetch_state(&state);
  if (rc == kDone) rc = fired(operation, std::nullopt, id);
  if (rc == kDone) rc = make(state);
  return said(operation, arguments, rc);
}

// A call that makes a builder.
template <class T, class Out>
int make_builder(const char* operation, Out** out) {
  if (!out) return said(operation, "", kInvalidArgument);
  // Reads no state: the fault is looked for in the one last read, so a program that makes a
  // builder as its first call meets none.
  int rc = fired(operation, std::nullopt, "");
  // The caller owns the builder and hands it back through the matching free call; adding it to a
  // partition does not pass it on, since set_child copies.
  if (rc == kDone) *out = reinterpret_cast<Out*>(new T(View::kBuilder));
  return said(operation, "", rc);
}

// A free: a top-level handle of `kind` (a builder only when `builders_only`).
int free_handle(const char* operation, const void* pointer, Kind kind, bool builders_only) {
  // A child is refused because its parent owns it and would delete it again. That also holds for a
  // partition taken from a partition list, although rm_free_partition accepts its kind.
  Handle* handle = live_any(pointer);
  if (!handle || handle->kind != kind || handle->parent || (builders_only && handle->view != View::kBuilder))
    return kInvalidArgument;
  // The id is taken while the handle still exists. A fired fault leaves the handle alive and
  // registered, so the free can be tried again.
  int rc = fired(operation, std::nullopt, match_id(*handle));
  if (rc == kDone) delete handle;
  return rc;
}

// A change of the core: a fault fired against `id`, else the operation.
template <class Run>
int changing(const char* operation, const std::string& arguments, const char* id, Run run) {
  // Has to come first: changing_fault turns id into a std::string, which null would break, and the
  // callbacks use it unchecked.
  if (!id) return said(operation, arguments, kInvalidArgument);
  int rc = changing_fault(operation, id);
  if (rc == kDone) {
    // Receives the core's explanation, which goes no further; callers and say lines get the code
    // alone.
    std::string reason;
    rc = run(&reason);
  }
  return said(operation, arguments, rc);
}

// The definition a builder describes, as the core's define takes it; kInvalidArgument when a
// count it was given disagrees with the list set.
int definition_of(const PartitionHandle& p, const State& state, Partition* wanted) {
  // Each of the three counts must equal the length of its list, in both directions: one base
  // partition set with the count left at 0 is refused, as is a count of 2 with one base partition.
  if (p.bp_count != static_cast<int>(p.bps.items.size()) ||
      p.switch_count != static_cast<int>(p.switches.items.size()) ||
      p.nodecard_count != static_cast<int>(p.nodecards.items.size()))
    return kInvalidArgument;
  wanted->owner = p.owner;
  wanted->description = p.description;
  wanted->connection = p.connection;
  wanted->mode = p.mode;
  wanted->small = p.small != 0;
  // An image the builder was not given falls back to the machine's boot image at the same index,
  // taken from the state read for this call.
  for (int i = 0; i < 4; ++i) wanted->images[i] = p.images[i].empty() ? state.header.boot_images[i] : p.images[i];
  for (const auto& bp : p.bps.items) wanted->bps.push_back(bp->id);
  for (const auto& card : p.nodecards.items) wanted->nodecards.push_back(card->id);
  // The reverse of the grouping in partition_snapshot: a switch with two connections becomes two
  // settings with the same switch id. A switch without connections leaves no trace in the
  // definition.
  for (const auto& sw : p.switches.items)
    for (const Connection& c : sw->connections) wanted->settings.push_back({sw->id, c.out_port, c.in_port});
  return kDone;
}

}  // namespace

QM_OBSIM_EXPORT int rm_get_OBX(rm_OBX_t** machine) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (!machine) return said("rm_get_OBX", "", kInvalidArgument);
  State state;
  // Written out instead of going through fetch, because the id a fault is matched with, the
  // machine's own, is known only after the state has been read.
  int rc = fetch_state(&state);
  if (rc == kDone) rc = fired("rm_get_OBX", std::nullopt, state.header.machine_id);
  // release() passes the whole tree to the caller, who gives it back through rm_free_OBX.
  if (rc == kDone) *machine = reinterpret_cast<rm_OBX_t*>(machine_snapshot(state).release());
  return said("rm_get_OBX", "", rc);
}

QM_OBSIM_EXPORT int rm_free_OBX(rm_OBX_t* machine) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_OBX", machine, Kind::kMachine, false);
}

QM_OBSIM_EXPORT int rm_get_data(void* handle, rm_specification_t field, void* value) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Handle* live_handle = live_any(handle);
  if (!live_handle || !value) return kInvalidArgument;
  // The fault comes before the field is read, so a failed "first" or "next" leaves the cursor
  // alone, and repeating the call yields the element that was due. No say line is written for
  // field reads.
  int rc = fired("rm_get_data", static_cast<int>(field), match_id(*live_handle));
  if (rc != kDone) return rc;
  return get_field(*live_handle, field, value);
}

QM_OBSIM_EXPORT int rm_set_data(void* handle, rm_specification_t field, void* value) {
  std::lock_guard<std::mutex> hold(g_mutex);
  Handle* live_handle = live_any(handle);
  if (!live_handle || !value) return kInvalidArgument;
  // Fired before the check for a builder, so a matching fault's code also replaces the refusal
  // that a snapshot would get.
  int rc = fired("rm_set_data", static_cast<int>(field), match_id(*live_handle));
  if (rc != kDone) return rc;
  return set_field(*live_handle, field, value);
}

QM_OBSIM_EXPORT int rm_get_partitions(int state_mask, rm_partition_list_t** list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // Just large enough: "mask=0x" has 7 characters, an unsigned of 32 bits at most 8 hexadecimal
  // digits, and the terminator takes the last byte.
  char mask[16];
  snprintf(mask, sizeof mask, "mask=0x%x", static_cast<unsigned>(state_mask));
  if (!list) return said("rm_get_partitions", mask, kInvalidArgument);
  // The id is empty, so only faults without a match can fit this call.
  return fetch("rm_get_partitions", mask, "", [&](const State& state) {
    auto handle = std::make_unique<PartitionListHandle>();
    // Each partition is a complete snapshot with children of its own, all of them freed together
    // with the list. When no state matches the mask, the answer is an empty list and kDone.
    for (const auto& [id, partition] : state.partitions)
      if (selected(state_mask, partition.state))
        handle->items.add(handle.get(), partition_snapshot(state, partition));
    *list = reinterpret_cast<rm_partition_list_t*>(handle.release());
    return static_cast<int>(kDone);
  });
}

QM_OBSIM_EXPORT int rm_free_partition_list(rm_partition_list_t* list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_partition_list", list, Kind::kPartitionList, false);
}

QM_OBSIM_EXPORT int rm_get_partition(const char* id, rm_partition_t** partition) {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string arguments = text_argument("id", id);
  // Null is refused here because fetch and the lookup both turn id into a std::string.
  if (!id || !partition) return said("rm_get_partition", arguments, kInvalidArgument);
  return fetch("rm_get_partition", arguments, id, [&](const State& state) {
    auto found = state.partitions.find(id);
    // The casts give each return of the lambda the type int, as its return type is deduced and
    // must be the same throughout.
    if (found == state.partitions.end()) return static_cast<int>(kNotFound);
    *partition = reinterpret_cast<rm_partition_t*>(partition_snapshot(state, found->second).release());
    return static_cast<int>(kDone);
  });
}

QM_OBSIM_EXPORT int rm_free_partition(rm_partition_t* partition) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_partition", partition, Kind::kPartition, false);
}

QM_OBSIM_EXPORT int rm_get_nodecards(const char* bp_id, rm_nodecard_list_t** list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string arguments = text_argument("bp", bp_id);
  if (!bp_id || !list) return said("rm_get_nodecards", arguments, kInvalidArgument);
  return fetch("rm_get_nodecards", arguments, bp_id, [&](const State& state) {
    const BasePartition* bp = state.bp_with_id(bp_id);
    // An unknown base partition answers kNotFound, whereas a known one without node cards gives an
    // empty list and kDone.
    if (!bp) return static_cast<int>(kNotFound);
    auto current = current_partitions(state);
    auto handle = std::make_unique<NodeCardListHandle>();
    for (const NodeCard& card : bp->nodecards) {
      auto child = std::make_unique<NodeCardHandle>(View::kFull);
      child->id = card.id;
      child->quarter = card.quarter;
      child->state = card.state;
      child->io_nodes = card.io_nodes;
      // The key of a node card includes its base partition, "nc:" then the two ids parted by a
      // slash, so that equal card ids under different base partitions stay apart.
      child->part_id = current_id(current, "nc:" + bp->id + "/" + card.id, &child->part_state);
      handle->items.add(handle.get(), std::move(child));
    }
    *list = reinterpret_cast<rm_nodecard_list_t*>(handle.release());
    return static_cast<int>(kDone);
  });
}

QM_OBSIM_EXPORT int rm_free_nodecard_list(rm_nodecard_list_t* list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_nodecard_list", list, Kind::kNodeCardList, false);
}

QM_OBSIM_EXPORT int rm_get_jobs(int state_mask, rm_job_list_t** list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  char mask[16];
  snprintf(mask, sizeof mask, "mask=0x%x", static_cast<unsigned>(state_mask));
  if (!list) return said("rm_get_jobs", mask, kInvalidArgument);
  return fetch("rm_get_jobs", mask, "", [&](const State& state) {
    auto handle = std::make_unique<JobListHandle>();
    // As with partitions, a mask that fits no job leads to an empty list, not to an error.
    for (const auto& [number, job] : state.jobs)
      if (selected(state_mask, job.state)) handle->items.add(handle.get(), job_snapshot(job));
    *list = reinterpret_cast<rm_job_list_t*>(handle.release());
    return static_cast<int>(kDone);
  });
}

QM_OBSIM_EXPORT int rm_free_job_list(rm_job_list_t* list) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_job_list", list, Kind::kJobList, false);
}

QM_OBSIM_EXPORT int rm_get_job(int number, rm_job_t** job) {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string arguments = "number=" + std::to_string(number);
  if (!job) return said("rm_get_job", arguments, kInvalidArgument);
  // The number is passed in decimal, the form match_id gives for a job, so one fault can be aimed
  // at the fetch and at later reads of the same job.
  return fetch("rm_get_job", arguments, std::to_string(number), [&](const State& state) {
    auto found = state.jobs.find(number);
    if (found == state.jobs.end()) return static_cast<int>(kNotFound);
    *job = reinterpret_cast<rm_job_t*>(job_snapshot(found->second).release());
    return static_cast<int>(kDone);
  });
}

QM_OBSIM_EXPORT int rm_free_job(rm_job_t* job) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_job", job, Kind::kJob, false);
}

QM_OBSIM_EXPORT int rm_new_partition(rm_partition_t** partition) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // The builder starts as a free mesh partition with empty lists and counts of 0.
  return make_builder<PartitionHandle>("rm_new_partition", partition);
}

QM_OBSIM_EXPORT int rm_new_BP(rm_BP_t** bp) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return make_builder<BPHandle>("rm_new_BP", bp);
}

QM_OBSIM_EXPORT int rm_new_nodecard(rm_nodecard_t** nodecard) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return make_builder<NodeCardHandle>("rm_new_nodecard", nodecard);
}

QM_OBSIM_EXPORT int rm_new_switch(rm_switch_t** a_switch) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return make_builder<SwitchHandle>("rm_new_switch", a_switch);
}

QM_OBSIM_EXPORT int rm_free_BP(rm_BP_t* bp) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // The last argument limits this to builders; the free calls for node cards and switches do the
  // same, as such handles inside snapshots belong to their parents.
  return free_handle("rm_free_BP", bp, Kind::kBP, true);
}

QM_OBSIM_EXPORT int rm_free_nodecard(rm_nodecard_t* nodecard) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_nodecard", nodecard, Kind::kNodeCard, true);
}

QM_OBSIM_EXPORT int rm_free_switch(rm_switch_t* a_switch) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return free_handle("rm_free_switch", a_switch, Kind::kSwitch, true);
}

QM_OBSIM_EXPORT int rm_add_partition(rm_partition_t* partition) {
  std::lock_guard<std::mutex> hold(g_mutex);
  PartitionHandle* builder = live<PartitionHandle>(partition, Kind::kPartition);
  // A snapshot from rm_get_partition is refused too, so an existing partition cannot be added
  // again through its own handle.
  if (!builder || builder->view != View::kBuilder) return said("rm_add_partition", "", kInvalidArgument);
  State state;
  // The state is read before anything else because it supplies both the faults and the boot images
  // that definition_of falls back on.
  int rc = fetch_state(&state);
  if (rc == kDone) rc = fired("rm_add_partition", std::nullopt, "");
  Partition wanted;
  if (rc == kDone) rc = definition_of(*builder, state, &wanted);
  std::string id, reason;
  if (rc == kDone) rc = define_partition("", Origin::kApi, wanted, true, &id, &reason);
  if (rc == kDone) {
    // From here on the caller can read the new partition's id from the builder with rm_get_data.
    // The handle stays a builder and still has to be freed by the caller.
    builder->id = id;
    builder->state = kPartitionFree;
  }
  return said("rm_add_partition", rc == kDone ? "id=" + id : "", rc);
}

QM_OBSIM_EXPORT int pm_create_partition(const char* id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // The lambda runs inside changing, after the null check and only if no fault fired, so capturing
  // by reference and using id unchecked are both sound.
  return changing("pm_create_partition", text_argument("id", id), id,
                  [&](std::string* reason) { return boot_partition("", Origin::kApi, id, reason); });
}

QM_OBSIM_EXPORT int pm_destroy_partition(const char* id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return changing("pm_destroy_partition", text_argument("id", id), id,
                  [&](std::string* reason) { return destroy_partition("", Origin::kApi, id, reason); });
}

QM_OBSIM_EXPORT int rm_remove_partition(const char* id) {
  std::lock_guard<std::mutex> hold(g_mutex);
  return changing("rm_remove_partition", text_argument("id", id), id,
                  [&](std::string* reason) { return remove_partition("", Origin::kApi, id, reason); });
}

QM_OBSIM_EXPORT int rm_add_part_user(const char* id, const char* user) {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string arguments = text_argument("id", id) + " " + text_argument("user", user);
  // A null user is passed on as a null id, so changing refuses it in the same way and the lambda
  // does not see it; the say line still shows which of the two was null.
  return changing("rm_add_part_user", arguments, user ? id : nullptr,
                  [&](std::string* reason) { return add_partition_user("", Origin::kApi, id, user, reason); });
}

QM_OBSIM_EXPORT int rm_remove_part_user(const char* id, const char* user) {
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string arguments = text_argument("id", id) + " " + text_argument("user", user);
  return changing("rm_remove_part_user", arguments, user ? id : nullptr,
                  [&](std::string* reason) { return remove_partition_user("", Origin::kApi, id, user, reason); });
}

QM_OBSIM_EXPORT int setSayMessageParams(FILE* stream, int level) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // The stream is borrowed: it is not closed here and has to stay open until another one, or null,
  // is set.
  g_say_stream = stream;
  g_say_level = level;
  return kDone;
}

QM_OBSIM_EXPORT int qmobsim_machine_info(char** id, char** images) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (!id || !images) return kInvalidArgument;
  State state;
  // Also replaces the last state read, so later field reads look for faults in this newer state.
  // The call itself fires no fault and writes no say line.
  int rc = fetch_state(&state);
  if (rc != kDone) return rc;
  put_text(id, state.header.machine_id);
  // images must have room for four pointers. Each string, like the id above, is a separate copy
  // that the caller frees.
  for (int i = 0; i < 4; ++i) put_text(&images[i], state.header.boot_images[i]);
  return kDone;
}

// The exported operations have the types the loader expects of them.
#define QM_OBSIM_CHECK_TYPE(name) static_assert(std::is_same_v<decltype(&name), name##_fn>, #name);
// Applies the check to each operation in the list. A loader that finds functions by name cannot
// see their types, so a signature that drifts from its _fn type has to stop the build here.
RM_BRIDGE_OPERATIONS(QM_OBSIM_CHECK_TYPE)
QM_OBSIM_CHECK_TYPE(qmobsim_machine_info)
