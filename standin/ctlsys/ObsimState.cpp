/*
 * Lays out the machine from its header, moves timed partition states on, and works out which
 * partition holds which component. generate_machine fills the base partitions, switches and wires
 * of a State; partition_wires later finds those wires again from a partition's switch settings.
 * components_used turns a partition into string keys, and current_partitions inverts that into a
 * map from key to holder. Nothing is remembered between calls: the answers are computed anew from
 * the State passed in. Several of them are pointers into that State, so they hold only while its
 * vectors and maps stay unchanged.
 */
#include "ObsimState.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "qm/ObStates.h"

namespace obsim {

// Ties the local constants to qm/ObStates.h, so that a changed value there stops the build. The
// nav state is the last one, which makes the count its value plus 1.
static_assert(kPartitionFree == OB_PARTITION_FREE && kPartitionConfiguring == OB_PARTITION_CONFIGURING &&
              kPartitionReady == OB_PARTITION_READY && kPartitionBusy == OB_PARTITION_BUSY &&
              kPartitionDeallocating == OB_PARTITION_DEALLOCATING && kPartitionError == OB_PARTITION_ERROR &&
              kPartitionStateCount == OB_PARTITION_NAV + 1);
static_assert(kJobRunning == OB_JOB_RUNNING && kJobTerminated == OB_JOB_TERMINATED && kJobKilled == OB_JOB_KILLED &&
              kJobStateCount == OB_JOB_NAV + 1);

namespace {

// In these three tables the index is the state's value, so a name must stand at its own number.
// The table length is also the range that the lookups below accept.
const char* const kComponentNames[] = {"up", "down", "missing", "error"};
const char* const kPartitionNames[] = {"free", "configuring", "ready", "busy", "deallocating", "error", "nav"};
const char* const kJobNames[] = {"idle",  "starting", "running", "terminated", "killed",       "error",
                                 "dying", "debug",    "load",    "loaded",     "being_loaded", "nav"};

// N is deduced from the table. Names are tried first, then a decimal number: for partitions
// "ready", "2" and "002" all give 2, while "7" gives nullopt because the table has 7 entries, 0 to
// 6.
template <size_t N>
std::optional<int> named(const char* const (&names)[N], const std::string& word) {
  for (size_t i = 0; i < N; i++)
    if (word == names[i]) return static_cast<int>(i);
  // At most three digits keep the value at 999 or below, so the sum cannot overflow an int.
  // Without the test for empty, an empty word would come out as state 0.
  if (word.empty() || word.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value >= static_cast<int>(N)) return std::nullopt;
  return value;
}

// A value outside the table answers "?", so a caller can print a state without checking its range
// first.
template <size_t N>
const char* name_of(const char* const (&names)[N], int value) {
  return value >= 0 && value < static_cast<int>(N) ? names[value] : "?";
}

const char kDimensionLetters[] = "XYZ";

}  // namespace

std::optional<int> component_state_named(const std::string& word) { return named(kComponentNames, word); }
std::optional<int> partition_state_named(const std::string& word) { return named(kPartitionNames, word); }
std::optional<int> job_state_named(const std::string& word) { return named(kJobNames, word); }
const char* component_state_name(int state) { return name_of(kComponentNames, state); }
const char* partition_state_name(int state) { return name_of(kPartitionNames, state); }
const char* job_state_name(int state) { return name_of(kJobNames, state); }

// A linear search that answers the first match. The pointer goes into the vector and is lost as
// soon as base partitions are added or removed; the other lookups here work the same way.
BasePartition* State::bp_with_id(const std::string& id) {
  for (auto& bp : bps)
    if (bp.id == id) return &bp;
  return nullptr;
}
const BasePartition* State::bp_with_id(const std::string& id) const {
  // Casting const away is sound here because the other overload only reads, and its result becomes
  // const again on return.
  return const_cast<State*>(this)->bp_with_id(id);
}
BasePartition* State::bp_at(const std::array<int, 3>& position) {
  for (auto& bp : bps)
    if (bp.position == position) return &bp;
  return nullptr;
}
Switch* State::switch_with_id(const std::string& id) {
  for (auto& sw : switches)
    if (sw.id == id) return &sw;
  return nullptr;
}
const Switch* State::switch_with_id(const std::string& id) const {
  return const_cast<State*>(this)->switch_with_id(id);
}
Wire* State::wire_with_id(const std::string& id) {
  for (auto& wire : wires)
    if (wire.id == id) return &wire;
  return nullptr;
}
const Wire* State::wire_with_id(const std::string& id) const { return const_cast<State*>(this)->wire_with_id(id); }

std::string generated_bp_id(const std::array<int, 3>& position) {
  static const char kHex[] = "0123456789abcdef";
  // The mask keeps the index inside the 16 digits; sides of at most 16 give coordinates 0 to 15,
  // so it drops nothing. Position {1, 0, 10} gives "R10a".
  return {'R', kHex[position[0] & 0xf], kHex[position[1] & 0xf], kHex[position[2] & 0xf]};
}

// The id is built from both ends and their ports, for example "R000:0-X_R000:0" for the link from
// a base partition into its X switch.
std::string wire_id(const std::string& from_id, int from_port, const std::string& to_id, int to_port) {
  std::string id;
  id.reserve(from_id.size() + to_id.size() + 8);
  id.append(from_id).append(1, ':').append(std::to_string(from_port)).append(1, '-');
  id.append(to_id).append(1, ':').append(std::to_string(to_port));
  return id;
}

namespace {

std::string switch_id(int dimension, const std::string& bp_id) {
  return std::string(1, kDimensionLetters[dimension]) + "_" + bp_id;
}

Wire make_wire(const std::string& from_id, int from_port, const std::string& to_id, int to_port) {
  Wire wire;
  wire.id = wire_id(from_id, from_port, to_id, to_port);
  wire.from_id = from_id;
  wire.from_port = from_port;
  wire.to_id = to_id;
  wire.to_port = to_port;
  return wire;
}

// The split partner of ring position k on a line of n: j and n+1-j for 2 <= j < n/2; -1 when none.
int split_partner(int k, int n) {
  // For n = 8, half is 4: positions 2 and 3 pair with 7 and 6, the second test leads 7 and 6 back
  // to 2 and 3, and 0, 1, 4 and 5 have no partner. Below n = 6 there are no pairs at all.
  int half = n / 2;
  if (k >= 2 && k < half) return n + 1 - k;
  int j = n + 1 - k;
  if (j >= 2 && j < half) return j;
  return -1;
}

// The wires of one line of dimension d whose first base partition is at `first`.
void line_wires(const MachineHeader& header, int d, std::array<int, 3> first, std::vector<Wire>& wires) {
  int n = header.sides[d];
  std::vector<int> order = header.cable_order[d];
  if (order.empty())
    for (int p = 0; p < n; p++) order.push_back(p);
  // The inverse of `order`: order[k] is the position at ring place k, ring_position[p] the ring
  // place of position p. This needs a cable order that names each position 0 to n-1 exactly once,
  // as both are used as indexes without a check.
  std::vector<int> ring_position(n);
  for (int k = 0; k < n; k++) ring_position[order[k]] = k;
  // The ids along the line, by control-system position.
  std::vector<std::string> bps(n), switches(n);
  for (int p = 0; p < n; p++) {
    std::array<int, 3> at = first;
    at[d] = p;
    bps[p] = generated_bp_id(at);
    switches[p] = switch_id(d, bps[p]);
  }
  // A line of one base partition gets no cable, which would only join its switch to itself.
  bool cabled = n >= 2 && header.cabling[d] != kNone;
  for (int p = 0; p < n; p++) {
    const std::string &bp = bps[p], &sw = switches[p];
    wires.push_back(make_wire(bp, kPortToSwitch, sw, kPortToSwitch));
    wires.push_back(make_wire(sw, kPortFromSwitch, bp, kPortFromSwitch));
    if (!cabled) continue;
    int k = ring_position[p];
    // The modulo closes the ring. With the order 0, 2, 3, 1, position 0 is cabled to 2, 2 to 3, 3
    // to 1, and 1 back to 0.
    wires.push_back(make_wire(sw, kPortCableOut, switches[order[(k + 1) % n]], kPortCableIn));
    if (header.cabling[d] != kSplit) continue;
    int partner = split_partner(k, n);
    // Both partners come through this loop and each adds its own outgoing wire, so a split pair is
    // joined by two wires, one in each direction.
    if (partner >= 0) wires.push_back(make_wire(sw, kPortSplitOut, switches[order[partner]], kPortSplitIn));
  }
}

}  // namespace

NodeCard generated_nodecard(const MachineHeader& header, const std::string& bp_id, int index) {
  NodeCard card;
  card.id.reserve(bp_id.size() + 4);
  // Always two digits, so index 7 gives "-N07". Four cards in a row share a quarter: index 13 is
  // in quarter 3.
  card.id.append(bp_id).append("-N").append(1, static_cast<char>('0' + index / 10 % 10));
  card.id.append(1, static_cast<char>('0' + index % 10));
  card.io_nodes = header.io_nodes;
  card.quarter = index / 4;
  return card;
}

// Replaces the base partitions, switches and wires and leaves the header, partitions and jobs as
// they are. Without node cards the base partitions come out with empty card lists.
void generate_machine(State& state, bool with_nodecards) {
  const MachineHeader& header = state.header;
  const auto& sides = header.sides;
  state.bps.clear();
  state.switches.clear();
  state.wires.clear();
  int count = sides[0] * sides[1] * sides[2];
  state.bps.reserve(count);
  state.switches.reserve(3 * count);
  // Each base partition has, in each of 3 dimensions, two links and at most one cable, hence 9.
  // Split wires come on top and may make the vector grow.
  state.wires.reserve(9 * count);
  // x runs fastest, so with sides 4, 2, 2 the position {1, 1, 1} lands at index 1 + 4 + 8 = 13.
  for (int z = 0; z < sides[2]; z++)
    for (int y = 0; y < sides[1]; y++)
      for (int x = 0; x < sides[0]; x++) {
        BasePartition bp;
        bp.position = {x, y, z};
        bp.location = bp.position;
        bp.id = generated_bp_id(bp.position);
        for (int i = 0; with_nodecards && i < header.nodecards; i++)
          bp.nodecards.push_back(generated_nodecard(header, bp.id, i));
        state.bps.push_back(bp);
      }
  for (int d = 0; d < 3; d++)
    for (const auto& bp : state.bps) state.switches.push_back({switch_id(d, bp.id), bp.id, d, kUp});
  // Lines in control-system order of their first base partition: the two other coordinates with
  // the higher dimension outer.
  for (int d = 0; d < 3; d++) {
    // a and b are the two dimensions other than d, b the higher: 1 and 2 for X, 0 and 2 for Y, 0
    // and 1 for Z. first[d] stays 0, as line_wires sets that coordinate itself.
    int a = d == 0 ? 1 : 0, b = d == 2 ? 1 : 2;
    for (int outer = 0; outer < sides[b]; outer++)
      for (int inner = 0; inner < sides[a]; inner++) {
        std::array<int, 3> first{0, 0, 0};
        first[a] = inner;
        first[b] = outer;
        line_wires(header, d, first, state.wires);
      }
  }
}

namespace {

// Stamps are whole seconds: a state entered at `since` has lasted `delay` seconds for certain only
// once the clock is past since + delay.
bool delay_passed(int64_t since, int delay, int64_t now) { return delay == 0 || now > since + delay; }

}  // namespace

// One pass is enough, since neither ready nor free is a timed state. With a stamp of 100 and a
// delay of 5 the change shows from 106 on, because at 105 little more than 4 seconds may really
// have gone by.
void apply_delays(State& state, int64_t now) {
  for (auto& [id, partition] : state.partitions) {
    if (partition.state == kPartitionConfiguring && delay_passed(partition.since, state.boot_delay, now)) {
      partition.state = kPartitionReady;
      // The stamp moves to the moment the delay ended, not to `now`, so the result does not depend
      // on when somebody looks: 100 with a delay of 5 becomes 105 even when read at 200.
      partition.since += state.boot_delay;
    } else if (partition.state == kPartitionDeallocating && delay_passed(partition.since, state.free_delay, now)) {
      partition.state = kPartitionFree;
      partition.since += state.free_delay;
    }
  }
}

// Relies on the states from configuring to error being consecutive numbers. A partition in error
// still holds its components.
bool holds_components(int partition_state) {
  return partition_state >= kPartitionConfiguring && partition_state <= kPartitionError;
}

std::vector<const Wire*> partition_wires(const State& state, const Partition& partition) {
  std::vector<const Wire*> found;
  auto add = [&](const Wire& wire) {
    // Compares addresses, not ids. A cable between two switches that the partition both sets is
    // met twice, as the outgoing wire of one and the incoming wire of the other, and must be
    // listed once.
    if (std::find(found.begin(), found.end(), &wire) == found.end()) found.push_back(&wire);
  };
  for (const auto& setting : partition.settings) {
    for (const auto& wire : state.wires)
      if (wire.from_id == setting.switch_id && wire.from_port == setting.to_port) add(wire);
    for (const auto& wire : state.wires)
      if (wire.to_id == setting.switch_id && wire.to_port == setting.from_port) add(wire);
  }
  return found;
}

namespace {

// The base partition is part of the key because the same card id may occur on more than one of
// them.
std::string card_key(const std::string& bp_id, const std::string& card_id) { return "nc:" + bp_id + "/" + card_id; }

// The base partitions among a small partition's that hold node card `card_id`.
template <class Visit>
void small_cards(const State& state, const Partition& partition, Visit visit) {
  for (const auto& card_id : partition.nodecards)
    for (const auto& bp_id : partition.bps) {
      const BasePartition* bp = state.bp_with_id(bp_id);
      if (!bp) continue;
      for (const auto& card : bp->nodecards)
        if (card.id == card_id) {
          // The visit is made at most once for each base partition and listed card id, even if the
          // base partition carries the id twice.
          visit(*bp, card_id);
          break;
        }
    }
}

}  // namespace

std::vector<std::string> components_used(const State& state, const Partition& partition) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  // The set drops repeated keys while the vector keeps the order of first appearance.
  auto add = [&](std::string key) {
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  // A small partition claims only its cards, not the base partition or wires, so several can share
  // one base partition as long as their cards differ.
  if (partition.small) {
    small_cards(state, partition, [&](const BasePartition& bp, const std::string& card_id) {
      add(card_key(bp.id, card_id));
    });
    return keys;
  }
  for (const auto& bp_id : partition.bps) {
    const BasePartition* bp = state.bp_with_id(bp_id);
    if (!bp) continue;
    add("bp:" + bp->id);
    // Claiming every card as well makes a large partition collide with a small one on the same
    // base partition, through the "nc:" keys they have in common.
    for (const auto& card : bp->nodecards) add(card_key(bp->id, card.id));
  }
  for (const Wire* wire : partition_wires(state, partition)) add("wire:" + wire->id);
  return keys;
}

std::map<std::string, const Partition*> current_partitions(const State& state) {
  std::map<std::string, const Partition*> current;
  // Large partitions go first because emplace keeps the entry already there. A small partition
  // thus gets the "bp:" key only where no large one has it, and among small ones the first id in
  // map order wins.
  for (bool small : {false, true})
    for (const auto& entry : state.partitions) {
      const Partition& partition = entry.second;
      if (partition.small != small || !holds_components(partition.state)) continue;
      for (const auto& key : components_used(state, partition)) current.emplace(key, &partition);
      if (small)
        small_cards(state, partition,
                    [&](const BasePartition& bp, const std::string&) { current.emplace("bp:" + bp.id, &partition); });
    }
  return current;
}

// The setting is copied, but the partition is a pointer into state.partitions, so the State must
// outlive the answer.
std::vector<SwitchSetting> switch_settings(const State& state, const std::string& switch_id) {
  std::vector<SwitchSetting> settings;
  for (const auto& [id, partition] : state.partitions) {
    if (!holds_components(partition.state)) continue;
    for (const auto& setting : partition.settings)
      if (setting.switch_id == switch_id) settings.push_back({&partition, setting});
  }
  return settings;
}

}  // namespace obsim
