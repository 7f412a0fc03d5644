// Partitions of the torus machine: reading from the control system, candidates from wirings,
// reuse weights, interference and the drain test.
#include "cmObPartition.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "cmObMachine.h"
#include "cmStep.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/ObManager.h"

namespace {

// These signatures fill the %s of the error lines, so a log reader can tell which method failed.
const char kInitResources[] = "int cmObPartition::initResources(rm_partition_t*)";
const char kLoadResources[] = "int cmObPartition::loadResources()";
const char kAddPartition[] = "ObManager::return_codes cmObPartition::addPartition(cmStep*)";
const char kAddBPs[] = "ObManager::return_codes cmObPartition::addPartitionBPs(rm_partition_t*)";
const char kAddSwitches[] = "ObManager::return_codes cmObPartition::addPartitionSwitches(rm_partition_t*)";

// A text the control system handed out, freed with the holder.
struct RmText {
  // The text is released with free, so it has to be a malloc'd block; a read that left the pointer
  // null is harmless, as free(nullptr) does nothing. Holders must not be copied, or two
  // destructors would free the same text.
  ~RmText() { free(text); }
  string value() const { return string(text != nullptr ? text : ""); }
  char* text = nullptr;
};

// The wire at the index of a line, or null when the line lacks it.
cmObWire* wire_at(const std::vector<cmObWire*>& line, int index) {
  // The indexes come from a wiring's mask, which is not tied to the length of the line, so both
  // ends are checked here and setWiring tests the result for null.
  return index >= 0 && index < static_cast<int>(line.size()) ? line[index] : nullptr;
}

// The positions of the set bits in ascending order: {true, false, true} gives {0, 2}. setWiring
// pairs neighbouring entries of this list, so the order matters.
std::vector<int> set_positions(const std::vector<bool>& mask) {
  std::vector<int> positions;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) positions.push_back(static_cast<int>(i));
  }
  return positions;
}

// The user name of the account this process runs as (its real uid), or "" when it has none.
string own_user_name() {
  // getpwuid returns a pointer into storage that a later call may overwrite, so the name is handed
  // out as a string and not as that pointer.
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_name != nullptr ? string(entry->pw_name) : string("");
}

// The user name of the owner of the step's job ("" without one).
string job_owner_name(cmStep* step) {
  Job* job = step != nullptr ? step->job() : nullptr;
  Credential* credential = job != nullptr ? job->credential() : nullptr;
  return credential != nullptr ? credential->user_name : string("");
}

}  // namespace

// Appends the text unless an equal one is listed already, which keeps the order of first arrival.
// The search is linear, so it suits short lists such as partition names.
void insert_unique(const string& text, std::vector<string>& list) {
  for (const string& there : list) {
    if (there == text) return;
  }
  list.push_back(text);
}

// The model may be null for a partition that is only read: initResources then lists names without
// linking them, and isOnDrain answers false. setWiring and setDefaultParameters use the model
// without a test and need one.
cmObPartition::cmObPartition(cmObMachine* model) : machine(model) {
  state = OB_PARTITION_FREE;
  connection = OB_MESH;
  mode = OB_MODE0;
  small = 0;
}

cmObPartition::~cmObPartition() = default;

// Fills the partition from a control system record: header, base partitions, switches, the wires
// these imply, node cards, users, then size and shape. The lists are appended to, so a partition
// read before has to be wiped first, as loadResources does. Returns 0 only after every step went
// through; the members may be partly filled otherwise, with loaded not set here.
int cmObPartition::initResources(rm_partition_t* handle) {
  RmText id, owner_text, images[4], desc;
  int rm_state = 0, rm_connection = 0, rm_mode = 0;
  char small_flag = 0;
  int bp_count = 0, switch_count = 0, nodecard_count = 0, user_count = 0;
  // The header goes into locals first and is moved to the members only when r is 0, so a failed
  // header changes none of them.
  int r = ObManager::rm_get_data(handle, RM_PARTITION_ID, &id.text);
  r += ObManager::rm_get_data(handle, RM_PARTITION_STATE, &rm_state);
  r += ObManager::rm_get_data(handle, RM_PARTITION_CONNECTION, &rm_connection);
  r += ObManager::rm_get_data(handle, RM_PARTITION_MODE, &rm_mode);
  r += ObManager::rm_get_data(handle, RM_PARTITION_OWNER, &owner_text.text);
  r += ObManager::rm_get_data(handle, RM_PARTITION_SMALL, &small_flag);
  const rm_specification_t image_fields[4] = {RM_PARTITION_IMAGE_1, RM_PARTITION_IMAGE_2, RM_PARTITION_IMAGE_3,
                                              RM_PARTITION_IMAGE_4};
  for (int i = 0; i < 4; ++i) r += ObManager::rm_get_data(handle, image_fields[i], &images[i].text);
  r += ObManager::rm_get_data(handle, RM_PARTITION_DESCRIPTION, &desc.text);
  r += ObManager::rm_get_data(handle, RM_PARTITION_BP_COUNT, &bp_count);
  r += ObManager::rm_get_data(handle, RM_PARTITION_SWITCH_COUNT, &switch_count);
  r += ObManager::rm_get_data(handle, RM_PARTITION_NODECARD_COUNT, &nodecard_count);
  r += ObManager::rm_get_data(handle, RM_PARTITION_USER_COUNT, &user_count);

  cmObBP* last_bp = nullptr;
  int bps_found = 0;
  const bool header_read = r == 0;
  if (header_read) {
    partition_id = id.value();
    state = rm_to_ObPartitionState_t(rm_state);
    connection = rm_to_ObConnection_t(rm_connection);
    mode = rm_to_ObNodeMode_t(rm_mode);
    owner = owner_text.value();
    small = small_flag != 0 ? 1 : 0;
    for (int i = 0; i < 4; ++i) boot_images[i] = images[i].value();
    description = desc.value();
    // Ownership is recognised by the description alone: addPartition stores this same text with
    // each partition it creates, so the mark comes back with every later read.
    qm_owned = description == qm_ob_partition;
    dprintfx(D_FULLDEBUG, 0, "OB: partition_id=%s small=%s QM's=%s ST=%s conn=%s mode=%s owner=%s (in init)\n",
             partition_id.chars(), small ? "T" : "F", qm_owned ? "T" : "F", enum_to_string(state),
             enum_to_string(connection), enum_to_string(mode), owner.chars());

    // Base partitions: every id is listed; those the model knows are linked.
    for (int i = 0; i < bp_count; ++i) {
      rm_BP_t* bp_handle = nullptr;
      // The record is walked with a FIRST request and then NEXT requests, so the elements can only
      // be fetched in order, one per turn. The element handles are used in place and not freed
      // here. Switches, node cards and users are read in the same way.
      int rc = ObManager::rm_get_data(handle, i == 0 ? RM_PARTITION_FIRST_BP : RM_PARTITION_NEXT_BP, &bp_handle);
      if (rc != 0) {
        r = rc;
        break;
      }
      RmText bp_id;
      int bp_state = 0;
      rc = ObManager::rm_get_data(bp_handle, RM_BP_ID, &bp_id.text);
      rc += ObManager::rm_get_data(bp_handle, RM_BP_STATE, &bp_state);
      if (rc != 0) {
        r = rc;
        break;
      }
      string name = bp_id.value();
      if (machine != nullptr) {
        cmObBP** bp = machine->bpTable.find(name);
        if (bp == nullptr) {
          // One unknown base partition is only logged. The read fails later if the model knew none
          // of them.
          dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: bp \"%s\" not found in internal structs\n", kInitResources,
                   name.chars());
        } else {
          bps.push_back(*bp);
          last_bp = *bp;
          ++bps_found;
        }
      }
      // The name is kept even when the model lacks the base partition, so bp_ids can be longer
      // than bps. addPartitionBPs writes from the names, while the size is computed from the
      // linked ones.
      bp_ids.insert(name);
    }
  }
  if (r == 0) {
    for (int i = 0; i < switch_count; ++i) {
      rm_switch_t* switch_handle = nullptr;
      int rc = ObManager::rm_get_data(handle, i == 0 ? RM_PARTITION_FIRST_SWITCH : RM_PARTITION_NEXT_SWITCH,
                                      &switch_handle);
      if (rc != 0) {
        r = rc;
        break;
      }
      // The partition has switch objects of its own, apart from the model's: they hold just the
      // port settings this partition uses. Until insert_last the object belongs to this loop,
      // hence the delete on failure.
      cmObSwitch* a_switch = new cmObSwitch();
      r += a_switch->initResources(switch_handle);
      r += a_switch->updateResources(switch_handle);
      if (r != 0) {
        delete a_switch;
        break;
      }
      switches.insert_last(a_switch);
    }
  }
  // The record does not list wires here; they are derived. A wire belongs to the partition when
  // one of its switches has a setting that uses the port the wire is plugged into.
  if (machine != nullptr && r == 0) {
    UiListCursor cursor = nullptr;
    for (ObSwitch* item = switches.next(cursor); item != nullptr; item = switches.next(cursor)) {
      cmObSwitch** found = machine->switchTable.find(item->id);
      if (found == nullptr) {
        dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                 kInitResources, item->id.chars(), partition_id.chars());
        // Unlike a missing node card, a switch the model lacks does not fail the read; the
        // partition just gets no wires from it.
        continue;
      }
      cmObSwitch* model_switch = *found;
      auto add_wire = [this](cmObWire* wire) {
        // A wire between two switches can be met twice, as an outgoing wire of one and an incoming
        // wire of the other, so it is added once only.
        if (std::find(wires.begin(), wires.end(), wire) != wires.end()) return;
        wires.push_back(wire);
        dprintfx(D_FULLDEBUG, 0, "OB: wire_id=%s\n", wire->id.chars());
      };
      // Tells whether a setting of the partition's switch leaves by the port (outgoing) or enters
      // by it. For an outgoing wire the port is the one the wire starts from, for an incoming wire
      // the one it ends at.
      auto has_setting = [item](bool outgoing, ob_port_t port) {
        UiListCursor at = nullptr;
        for (ObPortConnection* c = item->connections.next(at); c != nullptr; c = item->connections.next(at)) {
          if ((outgoing ? c->toPort : c->fromPort) == port) return true;
        }
        return false;
      };
      for (cmObWire* wire : model_switch->outWires) {
        if (has_setting(true, wire->fromPort)) add_wire(wire);
      }
      for (cmObWire* wire : model_switch->inWires) {
        if (has_setting(false, wire->toPort)) add_wire(wire);
      }
    }
  }
  if (r == 0) {
    for (int i = 0; i < nodecard_count; ++i) {
      rm_nodecard_t* card_handle = nullptr;
      int rc = ObManager::rm_get_data(handle, i == 0 ? RM_PARTITION_FIRST_NODECARD : RM_PARTITION_NEXT_NODECARD,
                                      &card_handle);
      RmText card_id;
      if (rc == 0) rc = ObManager::rm_get_data(card_handle, RM_NODECARD_ID, &card_id.text);
      if (rc != 0) {
        r = rc;
        break;
      }
      string name = card_id.value();
      nodecard_ids.insert(name);
      // The cards are looked up in the last base partition that was linked. That is unambiguous
      // because a partition with node cards must have exactly one base partition, which the check
      // further down enforces.
      if (machine != nullptr && last_bp != nullptr) {
        cmObNodeCard** card = last_bp->nodeCardTable.find(name);
        if (card == nullptr) {
          dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: nodecard %s not found in BP %s\n", kInitResources, name.chars(),
                   last_bp->id.chars());
          r = 1;
          break;
        }
        nodecards.push_back(*card);
      }
    }
  }
  if (r == 0) {
    for (int i = 0; i < user_count; ++i) {
      RmText user;
      int rc = ObManager::rm_get_data(handle, i == 0 ? RM_PARTITION_FIRST_USER : RM_PARTITION_NEXT_USER, &user.text);
      if (rc != 0) {
        r = rc;
        break;
      }
      users.insert(user.value());
    }
  }
  // Two shapes are refused: node cards on anything but a single base partition, and, with a model,
  // a partition none of whose base partitions it knows. The counts mean something only if the
  // header was read, hence the first test.
  if (header_read && ((bp_count != 1 && nodecard_count > 0) || (machine != nullptr && bps_found == 0))) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kInitResources,
             partition_id.chars(), bp_count, nodecard_count);
    r += 1;
  }
  if (r != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure reading partition data\n", kInitResources);
    return r;
  }
  // Set only here, past every error return, so a read that stopped halfway does not pass for a
  // loaded partition.
  loaded = true;
  defined = true;
  if (machine != nullptr) {
    if (small) {
      // A node card counts as 32, so a small partition of 4 cards has size 128. Its shape is left
      // as it was.
      size = nodecard_count * 32;
    } else {
      size = static_cast<int>(bps.size()) * machine->bpSize.x * machine->bpSize.y * machine->bpSize.z;
      if (!bps.empty()) {
        const Size3D& first = bps.front()->loc;
        Size3D extent;
        for (cmObBP* bp : bps) {
          // The extent along an axis is the number of base partitions that share the other two
          // coordinates with the first one. For (0,0,0) and (1,0,0) x is met twice and y and z
          // once each, which gives 2 x 1 x 1. The first one counts on all three axes. This
          // measures a full box, whatever the order of the list.
          if (bp->loc.y == first.y && bp->loc.z == first.z) ++extent.x;
          if (bp->loc.x == first.x && bp->loc.z == first.z) ++extent.y;
          if (bp->loc.x == first.x && bp->loc.y == first.y) ++extent.z;
        }
        shape = extent;
      }
    }
  }
  return 0;
}

int cmObPartition::loadResources() {
  rm_partition_t* handle = nullptr;
  // The record is fetched before anything is wiped, so a partition that cannot be read keeps its
  // old contents and the caller gets 1.
  int rc = ObManager::rm_get_partition(partition_id.chars(), &handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
             kLoadResources, partition_id.chars(), rc);
    return 1;
  }
  // initResources appends, so without the wipe every base partition, switch and user would be
  // taken in a second time. The wipe also clears loaded, which stays false if the refill fails.
  wipeResources();
  int result = initResources(handle);
  ObManager::rm_free_partition(handle);
  return result;
}

// Empties what initResources appends to. The vectors hold pointers to the model's objects, which
// are left alone; the partition's id stays too, and loadResources needs it for the error lines and
// the next read.
int cmObPartition::wipeResources() {
  dprintfx(D_FULLDEBUG, 0, "OB: cmObPartition::wipeResources() of partition %s\n", partition_id.chars());
  bps.clear();
  wires.clear();
  nodecards.clear();
  switches.clearList();
  // The names go too: a re-read appends every name it reads.
  bp_ids.clear();
  nodecard_ids.clear();
  users.clear();
  loaded = false;
  return 0;
}

// Turns one wiring per axis into a candidate: the base partitions at every combination of the
// three masks, the wires on each line through them and the switch settings that join those wires.
// It appends, so it is meant for a partition without base partitions and wires.
void cmObPartition::setWiring(cmObWiring& wiring_x, cmObWiring& wiring_y, cmObWiring& wiring_z) {
  const std::vector<int> xs = set_positions(wiring_x.bp_mask);
  const std::vector<int> ys = set_positions(wiring_y.bp_mask);
  const std::vector<int> zs = set_positions(wiring_z.bp_mask);
  // The flag is tested first so that the three texts are not built when nobody will see them.
  if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
    dprintfx(D_FULLDEBUG, 0, "OB: cmObPartition::setWiring() wiringX = %s\n", wiring_x.toString().chars());
    dprintfx(D_FULLDEBUG, 0, "OB: cmObPartition::setWiring() wiringY = %s\n", wiring_y.toString().chars());
    dprintfx(D_FULLDEBUG, 0, "OB: cmObPartition::setWiring() wiringZ = %s\n", wiring_z.toString().chars());
  }
  const int X = machine->machineSize.x;
  const int Y = machine->machineSize.y;
  for (int x : xs) {
    for (int y : ys) {
      for (int z : zs) {
        // The model's list runs with x fastest, then y, then z. On a 4 x 2 x 2 machine the one at
        // (1,1,1) is at 1 + 4 * 1 + 4 * 2 * 1 = 13.
        cmObBP* bp = machine->BPs[x + X * y + X * Y * z];
        bps.push_back(bp);
        bp_ids.insert(bp->id);
      }
    }
  }
  // The partition's switches by id: a candidate of a large shape joins hundreds of wire pairs, and
  // looking each switch up along the list made the wiring quadratic in its size.
  std::unordered_map<std::string, cmObSwitch*> joints;
  // Switches already in the list are entered first, so that a new setting joins the existing
  // object and no second switch with the same id appears.
  UiListCursor listed = nullptr;
  for (ObSwitch* item = switches.next(listed); item != nullptr; item = switches.next(listed)) {
    joints.emplace(item->id.chars(), static_cast<cmObSwitch*>(item));
  }
  // Handles one line of the machine: each pair of neighbouring chosen wires is joined at the
  // switch between them, then all chosen wires are listed. Positions {0, 1, 2} give the pairs
  // (0,1) and (1,2).
  auto take_line = [this, &joints](const std::vector<cmObWire*>& line, const std::vector<int>& positions) {
    // Written as k + 1 < size because size() - 1 would wrap around to a huge number for an empty
    // list.
    for (size_t k = 0; k + 1 < positions.size(); ++k) {
      cmObWire* in = wire_at(line, positions[k]);
      cmObWire* out = wire_at(line, positions[k + 1]);
      // A wire that ends at a base partition, followed by one that starts from a base partition,
      // passes through no switch, so there is nothing to set. The test also guarantees that
      // join_at_switch finds a switch at the far end of the first wire.
      if (in != nullptr && out != nullptr && !in->isToBP() && !out->isFromBP()) {
        // An id not seen before yields a null entry. Since joint is a reference into the map,
        // storing the result there lets the next pair at this switch find the new object.
        cmObSwitch*& joint = joints[in->toComponentId.chars()];
        joint = join_at_switch(joint, in, out);
      }
    }
    for (int p : positions) {
      if (cmObWire* wire = wire_at(line, p)) wires.push_back(wire);
    }
  };
  // The two fixed coordinates choose the line and the mask's positions choose the wires along it.
  // A line along z is repeated for each chosen x and y, and likewise for the other two axes.
  for (int x : xs) {
    for (int y : ys) take_line(machine->wireIndexToWire_Z[x][y], wiring_z.wires);
  }
  for (int x : xs) {
    for (int z : zs) take_line(machine->wireIndexToWire_Y[x][z], wiring_y.wires);
  }
  for (int y : ys) {
    for (int z : zs) take_line(machine->wireIndexToWire_X[y][z], wiring_x.wires);
  }
  UiListCursor cursor = nullptr;
  for (ObSwitch* item = switches.next(cursor); item != nullptr; item = switches.next(cursor)) {
    dprintfx(D_NEGOTIATE, 0, "OB: cmObPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", item->id.chars(),
             item->bpId.chars(), enum_to_string(item->dimension));
    UiListCursor at = nullptr;
    for (ObPortConnection* c = item->connections.next(at); c != nullptr; c = item->connections.next(at)) {
      dprintfx(D_NEGOTIATE, 0, "OB: cmObPartition::setWiring()   connection: from=%s to=%s\n",
               enum_to_string(c->fromPort), enum_to_string(c->toPort));
    }
  }
}

// The same join for a single pair of wires, with the switch searched along the list. If it is not
// there, joint stays null and join_at_switch creates it.
void cmObPartition::updateSwitches(cmObWire* in, cmObWire* out) {
  if (in->isToBP() || out->isFromBP()) return;
  cmObSwitch* joint = nullptr;
  UiListCursor cursor = nullptr;
  for (ObSwitch* item = switches.next(cursor); item != nullptr; item = switches.next(cursor)) {
    if (item->id == in->toComponentId) {
      joint = static_cast<cmObSwitch*>(item);
      break;
    }
  }
  join_at_switch(joint, in, out);
}

// Adds the setting that leads from one wire to the next and returns the switch that holds it. With
// a null joint it first makes the partition's own switch, copying id, base partition and dimension
// from the model's. The cast is valid only if the first wire ends at a switch, which both callers
// check beforehand.
cmObSwitch* cmObPartition::join_at_switch(cmObSwitch* joint, cmObWire* in, cmObWire* out) {
  if (joint == nullptr) {
    auto* model_switch = static_cast<cmObSwitch*>(in->toComponent);
    joint = new cmObSwitch();
    joint->id = model_switch->id;
    joint->bpId = model_switch->bpId;
    joint->dimension = model_switch->dimension;
    switches.insert_last(joint);
  }
  auto* setting = new ObPortConnection();
  // Seen from the switch, traffic enters where the first wire ends and leaves where the second one
  // starts, so the wires' to and from change places in the setting.
  setting->toPort = out->fromPort;
  setting->fromPort = in->toPort;
  joint->connections.insert_last(setting);
  return joint;
}

// The owner set here is not what gets stored: addPartition sends the name of the account the
// process runs as, and the read that follows replaces this member. The description is the mark by
// which initResources recognises our own partitions.
void cmObPartition::setDefaultParameters() {
  owner = "root";
  state = OB_PARTITION_FREE;
  for (int i = 0; i < 4; ++i) boot_images[i] = machine->defaultBootImages[i];
  description = qm_ob_partition;
}

// Collects the weights of everything this partition would take over. Its result is what
// compare_reuse_weight_vector works on, so it has to run again after the weights in the model
// change.
void cmObPartition::compute_reuse_weight_vector() {
  reuse_weight_vector.clear();
  w1_names.clear();
  w2_names.clear();
  for (cmObBP* bp : bps) {
    reuse_weight_vector_insert(bp->reuseWeight, bp->partId);
    // A small partition marks only its node cards (see update_reuse_weights), so one that uses
    // whole base partitions has to look at every card inside them. A small one checks just its own
    // cards, in the last loop, plus the weight of the base partition around them.
    if (!small) {
      UiListCursor cursor = nullptr;
      for (ObNodeCard* card = bp->nodeCards.next(cursor); card != nullptr; card = bp->nodeCards.next(cursor)) {
        reuse_weight_vector_insert(static_cast<cmObNodeCard*>(card)->reuseWeight, card->partId);
      }
    }
  }
  for (cmObWire* wire : wires) reuse_weight_vector_insert(wire->reuseWeight, wire->partId);
  for (cmObNodeCard* card : nodecards) reuse_weight_vector_insert(card->reuseWeight, card->partId);
}

// Keeps the vector ascending, without repeats and without 0: adding 3 to {2, 5} gives {2, 3, 5},
// and adding 3 again changes nothing. Weights 1 and 2 also record the partition's name, because
// the comparison breaks ties by how many different partitions are behind them.
void cmObPartition::reuse_weight_vector_insert(int weight, const string& name) {
  if (weight == 0) return;
  if (weight == 1) insert_unique(name, w1_names);
  if (weight == 2) insert_unique(name, w2_names);
  auto at = std::lower_bound(reuse_weight_vector.begin(), reuse_weight_vector.end(), weight);
  if (at == reuse_weight_vector.end() || *at != weight) reuse_weight_vector.insert(at, weight);
}

// Writes this partition's weight onto the resources it uses, for candidates to find later. A small
// partition must not mark the whole base partition, since the other cards in it are not its own.
// Only the weight is written here; partId is left as it is.
void cmObPartition::update_reuse_weights() {
  if (small) {
    for (cmObNodeCard* card : nodecards) card->reuseWeight = reuse_weight;
    return;
  }
  for (cmObBP* bp : bps) bp->reuseWeight = reuse_weight;
  for (cmObWire* wire : wires) wire->reuseWeight = reuse_weight;
}

// True when this partition's vector ranks strictly above the other's, so equal ones give false
// both ways. Both need compute_reuse_weight_vector first.
bool cmObPartition::compare_reuse_weight_vector(const cmObPartition* other) const {
  const std::vector<int>& a = reuse_weight_vector;
  const std::vector<int>& b = other->reuse_weight_vector;
  const size_t n = a.size();
  const size_t m = b.size();
  const size_t k = std::min(n, m);
  // With one vector empty there is nothing to compare: any weight at all ranks above none.
  if (k == 0) return n > m;
  // Both vectors ascend, so this goes from the highest weight down and the first difference
  // decides: {1, 3} ranks below {2, 3}, as 3 equals 3 and 1 is less than 2.
  for (size_t i = 1; i <= k; ++i) {
    if (a[n - i] != b[m - i]) return a[n - i] > b[m - i];
  }
  // All shared places are equal, so the vector with further, lower weights ranks higher: {1, 3} is
  // above {3}.
  if (n != m) return n > m;
  // From here both vectors are identical, so looking into a answers for b as well. They ascend
  // without repeats, so among positive weights 1 and 2 can only be in the first two places.
  auto among_lowest = [&a, n](int weight) { return a[0] == weight || (n >= 2 && a[1] == weight); };
  const long long c = among_lowest(1) ? static_cast<long long>(w1_names.size()) : 0;
  const long long d = among_lowest(1) ? static_cast<long long>(other->w1_names.size()) : 0;
  if (among_lowest(2)) {
    // A name behind weight 2 counts as much as 10000 names behind weight 1. Two W2 and three W1
    // names make 20003, which loses to three W2 and one W1 name with 30001.
    return c + 10000LL * static_cast<long long>(w2_names.size()) >
           d + 10000LL * static_cast<long long>(other->w2_names.size());
  }
  return c > d;
}

// The form for log lines: weights {1, 3} with two names behind weight 1 give "{1,
// 3},|W2|=0,|W1|=2".
string cmObPartition::reuse_weight_vector_string() const {
  std::string text = "{";
  for (size_t i = 0; i < reuse_weight_vector.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(reuse_weight_vector[i]);
  }
  text += "},|W2|=" + std::to_string(w2_names.size()) + ",|W1|=" + std::to_string(w1_names.size());
  return string(text.c_str());
}

// Appends the partitions whose marks lie on the resources this one needs. The list is not cleared,
// so a caller can gather names over several partitions without repeats. It visits the same
// resources as compute_reuse_weight_vector, and a change to one walk usually belongs in the other.
void cmObPartition::get_interfering_partitions(std::vector<string>& names) {
  for (cmObBP* bp : bps) {
    if (bp->reuseWeight > 0) {
      insert_unique(bp->partId, names);
      dprintfx(D_FULLDEBUG, 0, "OB: add interfering part %s for BP %s\n", bp->partId.chars(), bp->id.chars());
    }
    if (!small) {
      UiListCursor cursor = nullptr;
      for (ObNodeCard* card = bp->nodeCards.next(cursor); card != nullptr; card = bp->nodeCards.next(cursor)) {
        if (static_cast<cmObNodeCard*>(card)->reuseWeight > 0) {
          insert_unique(card->partId, names);
          dprintfx(D_FULLDEBUG, 0, "OB: add interfering part %s for NC %s of BP %s\n", card->partId.chars(),
                   card->id.chars(), bp->id.chars());
        }
      }
    }
  }
  for (cmObWire* wire : wires) {
    if (wire->reuseWeight > 0) {
      insert_unique(wire->partId, names);
      dprintfx(D_FULLDEBUG, 0, "OB: add interfering part %s for Wire %s\n", wire->partId.chars(), wire->id.chars());
    }
  }
  for (cmObNodeCard* card : nodecards) {
    if (card->reuseWeight > 0) {
      insert_unique(card->partId, names);
      dprintfx(D_FULLDEBUG, 0, "OB: add interfering part %s for NC %s\n", card->partId.chars(), card->id.chars());
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    dprintfx(D_FULLDEBUG, 0, "OB: interfering_partition[%d]=%s\n", static_cast<int>(i), names[i].chars());
  }
}

// One drained base partition is enough. The flags are those in the model, so the answer is as
// fresh as the last reading of the drain file, and only linked base partitions are looked at.
bool cmObPartition::isOnDrain() const {
  if (machine == nullptr) return false;
  for (cmObBP* bp : bps) {
    if (bp->drained) {
      dprintfx(D_FULLDEBUG, 0, "OB: BP \"%s\" of partition \"%s\" is on drain list\n", bp->id.chars(),
               partition_id.chars());
      return true;
    }
  }
  return false;
}

// --- Life in the control system ---------------------------------------------------------------------

int cmObPartition::addPartition(cmStep*) {
  // Builds a new record in memory, stores it in the control system, takes the id given there and
  // reads the partition back. Every exit frees the handle once it has been allocated.
  rm_partition_t* handle = nullptr;
  int rc = ObManager::rm_new_partition(&handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
    return 1;
  }
  // A real uid without a name cannot own a partition: nothing is stored then.
  const string user = own_user_name();
  int rm_connection = ObConnection_t_to_rm(connection);
  // The number of the mode is sent as it stands, without a conversion like the one for the
  // connection, so the enum's values must not be renumbered.
  int rm_mode = static_cast<int>(mode);
  int r = user.length() > 0 ? 0 : 1;
  if (r == 0) {
    r += ObManager::rm_set_data(handle, RM_PARTITION_OWNER, const_cast<char*>(user.chars()));
    r += ObManager::rm_set_data(handle, RM_PARTITION_CONNECTION, &rm_connection);
    r += ObManager::rm_set_data(handle, RM_PARTITION_MODE, &rm_mode);
    const rm_specification_t image_fields[4] = {RM_PARTITION_IMAGE_1, RM_PARTITION_IMAGE_2, RM_PARTITION_IMAGE_3,
                                                RM_PARTITION_IMAGE_4};
    for (int i = 0; i < 4; ++i) r += ObManager::rm_set_data(handle, image_fields[i], const_cast<char*>(boot_images[i].chars()));
    r += ObManager::rm_set_data(handle, RM_PARTITION_DESCRIPTION, const_cast<char*>(qm_ob_partition));
  }
  if (r != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting partition data\n", kAddPartition);
    ObManager::rm_free_partition(handle);
    return 1;
  }
  // Switches are sent for whole base partitions only; a small partition is described by its base
  // partition and node cards.
  if (addPartitionBPs(handle) != 0 || (!small && addPartitionSwitches(handle) != 0)) {
    ObManager::rm_free_partition(handle);
    return 1;
  }
  rc = ObManager::rm_add_partition(handle);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
    ObManager::rm_free_partition(handle);
    return 1;
  }
  RmText new_id, new_owner;
  // The id is known only after rm_add_partition, so it is taken from the same handle before that
  // is freed. loadResources below looks the partition up by it.
  ObManager::rm_get_data(handle, RM_PARTITION_ID, &new_id.text);
  ObManager::rm_get_data(handle, RM_PARTITION_OWNER, &new_owner.text);
  partition_id = new_id.value();
  dprintfx(D_FULLDEBUG, 0, "OB: Partition %s owned by %s added to the database\n", partition_id.chars(),
           new_owner.value().chars());
  ObManager::rm_free_partition(handle);
  // The read back replaces the candidate's wires and switches with what was really stored and sets
  // the owner and qm_owned. A 1 from here comes after the record was stored, with partition_id
  // already naming it.
  if (loadResources() != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to load resources for new partition\n");
    return 1;
  }
  return 0;
}

// Writes the base partitions, and for a small partition the node cards, into the record. On 1 the
// handle still belongs to the caller, who frees it.
int cmObPartition::addPartitionBPs(rm_partition_t* handle) {
  int bp_count = bp_ids.size();
  // The result of setting the count is not tested at once but added to that of the first element,
  // so one error line covers both. With no element to carry it, the checks further down pick it
  // up.
  int first_code = ObManager::rm_set_data(handle, RM_PARTITION_BP_COUNT, &bp_count);
  for (int i = 0; i < bp_ids.size(); ++i) {
    rm_BP_t* bp = nullptr;
    int rc = ObManager::rm_new_BP(&bp);
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
      return 1;
    }
    int r = i == 0 ? first_code : 0;
    r += ObManager::rm_set_data(bp, RM_BP_ID, const_cast<char*>(bp_ids[i].chars()));
    dprintfx(D_FULLDEBUG, 0, "OB: Adding BP=%s to partition\n", bp_ids[i].chars());
    r += ObManager::rm_set_data(handle, i == 0 ? RM_PARTITION_FIRST_BP : RM_PARTITION_NEXT_BP, bp);
    r += ObManager::rm_free_BP(bp);
    if (r != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting BP data\n", kAddBPs);
      return 1;
    }
  }
  if (small) {
    char flag = 1;
    int card_count = nodecard_ids.size();
    int header = ObManager::rm_set_data(handle, RM_PARTITION_SMALL, &flag);
    header += ObManager::rm_set_data(handle, RM_PARTITION_NODECARD_COUNT, &card_count);
    // Without base partitions the loop above never looked at first_code, so it is passed on to the
    // node cards' header result.
    if (bp_ids.size() == 0) header += first_code;
    for (int i = 0; i < nodecard_ids.size(); ++i) {
      rm_nodecard_t* card = nullptr;
      int rc = ObManager::rm_new_nodecard(&card);
      if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
        return 1;
      }
      int r = i == 0 ? header : 0;
      r += ObManager::rm_set_data(card, RM_NODECARD_ID, const_cast<char*>(nodecard_ids[i].chars()));
      r += ObManager::rm_set_data(handle, i == 0 ? RM_PARTITION_FIRST_NODECARD : RM_PARTITION_NEXT_NODECARD, card);
      r += ObManager::rm_free_nodecard(card);
      if (r != 0) {
        dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting nodecard data\n", kAddBPs);
        return 1;
      }
    }
    if (nodecard_ids.size() == 0 && header != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting nodecard data\n", kAddBPs);
      return 1;
    }
  }
  if (bp_ids.size() == 0 && !small && first_code != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting BP data\n", kAddBPs);
    return 1;
  }
  return 0;
}

// Writes each switch with its port settings into the record. The counts are set before the
// elements they announce, for the switches and again for the settings within each one.
int cmObPartition::addPartitionSwitches(rm_partition_t* handle) {
  int switch_count = switches.count();
  int first_code = ObManager::rm_set_data(handle, RM_PARTITION_SWITCH_COUNT, &switch_count);
  if (switch_count == 0 && first_code != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting switch data\n", kAddSwitches);
    return 1;
  }
  int i = 0;
  UiListCursor cursor = nullptr;
  for (ObSwitch* item = switches.next(cursor); item != nullptr; item = switches.next(cursor), ++i) {
    rm_switch_t* a_switch = nullptr;
    int rc = ObManager::rm_new_switch(&a_switch);
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
      return 1;
    }
    int r = i == 0 ? first_code : 0;
    r += ObManager::rm_set_data(a_switch, RM_SWITCH_ID, const_cast<char*>(item->id.chars()));
    int settings = item->connections.count();
    r += ObManager::rm_set_data(a_switch, RM_SWITCH_CONNECTION_COUNT, &settings);
    int j = 0;
    UiListCursor at = nullptr;
    for (ObPortConnection* c = item->connections.next(at); c != nullptr; c = item->connections.next(at), ++j) {
      // The order of the two values matters: rm_setting_t is filled with the port the traffic
      // leaves by first, then the one it enters by.
      rm_setting_t setting{ObPort_t_to_rm(c->toPort), ObPort_t_to_rm(c->fromPort)};
      r += ObManager::rm_set_data(a_switch, j == 0 ? RM_SWITCH_FIRST_CONNECTION : RM_SWITCH_NEXT_CONNECTION, &setting);
    }
    r += ObManager::rm_set_data(handle, i == 0 ? RM_PARTITION_FIRST_SWITCH : RM_PARTITION_NEXT_SWITCH, a_switch);
    r += ObManager::rm_free_switch(a_switch);
    if (r != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: failure setting switch data\n", kAddSwitches);
      return 1;
    }
  }
  return 0;
}

// Takes a partition whose record is already stored, has the control system create it and lets the
// owner of the step's job use it. Both failure exits ask for the record's removal, so after a 1
// the partition has to be added anew.
int cmObPartition::createPartition(cmStep* step) {
  const char* id = partition_id.chars();
  dprintfx(D_FULLDEBUG, 0, "OB: Creating partition %s.\n", id);
  int rc = ObManager::pm_create_partition(id);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id, rc);
    ObManager::rm_remove_partition(id);
    return 1;
  }
  const string user = job_owner_name(step);
  dprintfx(D_FULLDEBUG, 0, "OB: Adding user %s to partition %s.\n", user.chars(), id);
  rc = ObManager::rm_add_part_user(id, user.chars());
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.chars(), id, rc);
    ObManager::rm_remove_partition(id);
    return 1;
  }
  return 0;
}

// The tests run from the widest to the narrowest: a partition with neither owner nor users is open
// to all, then our own free ones, then the owner, then the listed users.
bool cmObPartition::checkUser(const string& user) const {
  if (owner.length() == 0 && users.size() == 0) return true;
  // Only a free partition of ours is open to everyone: the start path boots it for the step.
  if (state == OB_PARTITION_FREE && qm_owned) return true;
  if (user == owner) return true;
  for (int i = 0; i < users.size(); ++i) {
    if (users[i] == user) return true;
  }
  return false;
}

int cmObPartition::addUser(const string& user) {
  // A user who may already use the partition changes nothing, so the other users stay on it as
  // well.
  if (checkUser(user)) return 0;
  const char* id = partition_id.chars();
  // The new user first: a refusal leaves the partition with the users it had.
  dprintfx(D_FULLDEBUG, 0, "OB: Adding user %s to partition %s.\n", user.chars(), id);
  int rc = ObManager::rm_add_part_user(id, user.chars());
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", user.chars(), id, rc);
    return 1;
  }
  // The loop goes over the list held here, which does not contain the new user yet, so the one
  // just added is not removed again. A removal that fails is logged and does not change the
  // result.
  for (int i = 0; i < users.size(); ++i) {
    const string listed = users[i];
    dprintfx(D_FULLDEBUG, 0, "OB: Removing user %s from partition %s.\n", listed.chars(), id);
    rc = ObManager::rm_remove_part_user(id, listed.chars());
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", listed.chars(),
               id, rc);
    }
  }
  users.clear();
  users.insert(user);
  return 0;
}

// Another step may take the partition over only if it is booted and ready, was made by us, is
// active, and neither a control system job nor a step is tied to it.
bool cmObPartition::isReusable() const {
  return state == OB_PARTITION_READY && db_job.length() == 0 && qm_owned && step == nullptr && active;
}
