// Partition usage accounting on the torus machine model: the composite operations of a base
// partition, the component tests with their reasons, and the machine operations that apply a
// partition's marks to all its components.
//
// Every operation runs under the caller's "ob_machine.lock" for writing; none takes a lock.
#include "cmObBP.h"
#include "cmObMachine.h"
#include "cmObPartition.h"
#include "cmObPartitionManager.h"
#include "cmObSwitch.h"
#include "cmObWire.h"
#include "cmObWiring.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ObManager.h"
#include "qm/ObStates.h"
#include "qm/ResourceAmountTime.h"

namespace {

// The get_ref that enters a partition in requiredPartitions and the rel_ref that drops it both
// pass this one label, so neither side should be changed alone.
const char kRequiredLabel[] = "cmObMachine::requiredPartitions";

// The reason chosen by the one rule: the top-dog text for a component free now and held back for
// a later planned step, else the busy one.
const char* in_use_text(const ResourceAmount<int>& amount, const char* top_dog, const char* busy) {
  // This picks only the wording of a refusal that was already decided; it plays no part in
  // deciding it.
  return obSetAsideForTopDog(amount) ? top_dog : busy;
}

// Every node card of the base partition's list, then its four quarters.
template <class F>
void all_parts(cmObBP* bp, F apply) {
  // The cursor starts at null, which makes next() begin at the first card. The cast relies on the
  // list holding cmObNodeCard objects, which is what cmObBP::initResources inserts.
  UiListCursor cursor = nullptr;
  for (ObNodeCard* card = bp->nodeCards.next(cursor); card != nullptr; card = bp->nodeCards.next(cursor)) {
    apply(static_cast<cmObNodeCard*>(card)->exclusive);
  }
  for (cmObQuarter& quarter : bp->quarters) apply(quarter.stepsRunning);
}

// A small partition's node cards, then the four quarters.
template <class F>
void small_parts(cmObBP* bp, cmObPartition* partition, F apply) {
  // The cards come from the partition, but all four quarters of the base partition are visited,
  // although mark_bp marks only one of them. A quarter without a mark has a requirement of 0, so
  // incReal takes nothing off it.
  for (cmObNodeCard* card : partition->nodecards) apply(card->exclusive);
  for (cmObQuarter& quarter : bp->quarters) apply(quarter.stepsRunning);
}

// The parts an apply operation touches: all for a null partition, a small one's own, none for a
// large one; then both counters.
template <class F>
void apply_parts(cmObBP* bp, cmObPartition* partition, F apply) {
  // Null means that the caller wants every part visited whatever the partition's size. The machine
  // operations pass null for the virtual changes and for decreaseReal, so each part is then
  // changed by its own requirement.
  if (partition == nullptr) {
    all_parts(bp, apply);
  } else if (partition->small != 0) {
    small_parts(bp, partition, apply);
  }
  apply(bp->exclusive);
  apply(bp->stepsRunning);
}

// A partition's marks on a base partition, +1 or -1.
void mark_bp(cmObBP* bp, cmObPartition* partition, void (*step)(ResourceAmount<int>&)) {
  // A large partition marks the whole base partition as exclusive. A small one leaves that counter
  // alone, so that other small partitions can share the base partition. For example, a small
  // partition with cards A and B adds 1 to A, to B, to one quarter and to stepsRunning, while
  // exclusive stays 0. A later test for a large partition then fails on stepsRunning, but one for
  // another small partition can pass.
  if (partition->small == 0) {
    step(bp->exclusive);
  } else {
    for (cmObNodeCard* card : partition->nodecards) step(card->exclusive);
    // Only the first card's quarter is marked, once for the partition and not once per card. A
    // card whose quarter is not available has no ownerQuarter, and then no quarter is marked.
    if (!partition->nodecards.empty() && partition->nodecards.front()->ownerQuarter != nullptr) {
      step(partition->nodecards.front()->ownerQuarter->stepsRunning);
    }
  }
  // Both sizes count here. This is how a large partition finds out that small ones use the base
  // partition.
  step(bp->stepsRunning);
}

}  // namespace

// The counters hold use, not free capacity, so increasing the resource means decreasing its real
// use. A requirement of 1 takes 1 off; a requirement of 0 or below takes 0 off, so a negative mark
// cannot raise the use.
void ObUsage::incReal(ResourceAmount<int>& a) {
  int r = a.requirement > 0 ? a.requirement : 0;
  a.decreaseReal(r, ResourceAmountTime::lastInterferingVirtualSpace);
}

// --- cmObBP --------------------------------------------------------------------------------------

void cmObBP::initializeRequirementsOnResources() {
  // Covers all cards and quarters, not just those of one partition, so marks left by any earlier
  // partition on this base partition are reset too.
  all_parts(this, ObUsage::initMark);
  ObUsage::initMark(exclusive);
  ObUsage::initMark(stepsRunning);
}

void cmObBP::increaseRequirementsOnResources(cmObPartition* partition) { mark_bp(this, partition, ObUsage::incMark); }

// Undoes increaseRequirementsOnResources only when given the same partition with the same size and
// card list, since mark_bp chooses the counters from these.
void cmObBP::decreaseRequirementsOnResources(cmObPartition* partition) { mark_bp(this, partition, ObUsage::decMark); }

void cmObBP::increaseVirtualResourcesByRequirements(cmObPartition* partition) {
  apply_parts(this, partition, ObUsage::incVirtual);
}

void cmObBP::decreaseVirtualResourcesByRequirements(cmObPartition* partition) {
  apply_parts(this, partition, ObUsage::decVirtual);
}

void cmObBP::increaseRealResourcesByRequirements(cmObPartition* partition) {
  // Differs from apply_parts for a null partition: cards and quarters are then left alone and only
  // the two counters change. The machine operation therefore passes the real partition here.
  if (partition != nullptr && partition->small != 0) small_parts(this, partition, ObUsage::incReal);
  ObUsage::incReal(exclusive);
  ObUsage::incReal(stepsRunning);
}

void cmObBP::decreaseRealResourcesByRequirements(cmObPartition* partition) {
  apply_parts(this, partition, ObUsage::decReal);
}

void cmObBP::initializeVirtualResourcesFromVirtualSpace(const int& s) {
  // The lambda takes s by value, and the same virtual space number goes to every part and to both
  // counters, so that they all start from the same point in time.
  all_parts(this, [s](ResourceAmount<int>& a) { ObUsage::resetFrom(a, s); });
  ObUsage::resetFrom(exclusive, s);
  ObUsage::resetFrom(stepsRunning, s);
}

// Returns 0 when the base partition can be used and 1 when it cannot. State and drain list come
// first because they rule it out whatever its use is, even for a step that already has the
// partition. The partition must not be null.
int cmObBP::test_schedule_with_requirements(cmObPartition* partition, bool have_this_resource) {
  bool small = partition->small != 0;
  if (state != OB_BP_UP) {
    dprintfx(D_FULLDEBUG, 0, "OB: test_schedule_with_requirements() - cmObBP is not UP (BP=\"%s\" state=\"%s\")\n",
             id.chars(), enum_to_string(state));
    addObReason("BP %s is not UP (state=%s).\n", id.chars(), enum_to_string(state));
    return 1;
  }
  if (drained) {
    dprintfx(D_FULLDEBUG, 0,
             "ob: test_schedule_with_requirements() - BP \"%s\" is on drain list so partition \"%s\" can not be "
             "used\n",
             id.chars(), partition->partition_id.chars());
    addObReason("BP \"%s\" is on drain list.\n", id.chars());
    return 1;
  }
  // Two kinds of numbers are weighed: requirement holds the marks made for partitions under
  // consideration, and the virtual value holds the use already planned or running.
  int exclusive_virtual = obUseOverWindow(exclusive);
  int steps_virtual = obUseOverWindow(stepsRunning);
  // Marks count against everyone, but have_this_resource excuses existing use, since that use is
  // then the caller's own. With exclusive_virtual at 1 and no marks, the test passes if
  // have_this_resource is true and fails if it is false. The stepsRunning terms are skipped for a
  // small partition, which may share the base partition with other small ones.
  bool conflict = exclusive.requirement != 0 || (!small && stepsRunning.requirement > 0) ||
                  (!have_this_resource && exclusive_virtual != 0) ||
                  (!have_this_resource && !small && steps_virtual > 0);
  if (!conflict) return 0;
  dprintfx(D_FULLDEBUG, 0,
           "ob: test_schedule_with_requirements() - cmObBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d "
           "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d "
           "small_partition=%d)\n",
           id.chars(), have_this_resource ? 1 : 0, exclusive.requirement, exclusive_virtual, stepsRunning.requirement,
           steps_virtual, small ? 1 : 0);
  // The same rule as obSetAsideForTopDog, but over two counters, which is why in_use_text is not
  // used. For a small partition a nonzero stepsRunning does not count as busy, matching the
  // conflict test above.
  bool in_use_now = exclusive.getVirtual(0) != 0 || (!small && stepsRunning.getVirtual(0) != 0);
  bool top_dog = ResourceAmountTime::currentVirtualSpace == 0 && ResourceAmountTime::lastInterferingVirtualSpace > 0 &&
                 !in_use_now;
  addObReason(top_dog ? "BP \"%s\" is set aside for top-dog.\n" : "BP \"%s\" is busy.\n", id.chars());
  return 1;
}

// --- cmObNodeCard, cmObWire, cmObPartition -------------------------------------------------------

int cmObNodeCard::test_schedule_with_requirements(bool have_this_resource) {
  // A card that is not up adds no reason of its own and only writes to the debug log. The
  // machine's test adds the reason that names the card, its base partition and the partition.
  if (state != OB_NODE_CARD_UP) {
    dprintfx(D_FULLDEBUG, 0,
             "OB: test_schedule_with_requirements() - cmObNodeCard is not UP at the moment (NodeCard=\"%s\" "
             "state=\"%s\" of BP=\"%s\")\n",
             id.chars(), enum_to_string(state), bpId.chars());
    return 1;
  }
  int virt = obUseOverWindow(exclusive);
  // A mark always blocks the card. Existing use blocks it only when the caller does not already
  // hold it: with virt at 1, have_this_resource decides the result.
  if (exclusive.requirement == 0 && (have_this_resource || virt == 0)) return 0;
  dprintfx(D_FULLDEBUG, 0,
           "OB: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
           "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
           id.chars(), bpId.chars(), have_this_resource ? 1 : 0, exclusive.requirement, virt);
  addObReason(in_use_text(exclusive, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n",
                          "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n"),
              id.chars(), enum_to_string(quarter), bpId.chars());
  return 1;
}

int cmObWire::test_schedule_with_requirements(bool have_this_resource) {
  int virt = obUseOverWindow(exclusive);
  // Use is tested before state, so a wire that is both busy and down is reported as busy.
  if (exclusive.requirement != 0 || (!have_this_resource && virt != 0)) {
    dprintfx(D_FULLDEBUG, 0,
             "OB: test_schedule_with_requirements() - cmObWire::exclusive overbooked (Wire=\"%s\" have_this_resource=%d "
             "exclusive_req=%d exclusive_virt=%d\n",
             id.chars(), have_this_resource ? 1 : 0, exclusive.requirement, virt);
    addObReason(in_use_text(exclusive, "Wire \"%s\" is set aside for top-dog.\n", "Wire \"%s\" is busy.\n"),
                id.chars());
    return 1;
  }
  if (state != OB_WIRE_UP) {
    dprintfx(D_FULLDEBUG, 0, "OB: test_schedule_with_requirements() - cmObWire is not UP (Wire=\"%s\" state=\"%s\"\n",
             id.chars(), enum_to_string(state));
    addObReason("Wire \"%s\" is not UP (state = %s).\n", id.chars(), enum_to_string(state));
    return 1;
  }
  // A wire can end at a base partition or at a switch. Base partition ends are replaced by null
  // here, and the cast to cmObSwitch below depends on that. A wire between two base partitions has
  // no switch to check and passes.
  for (Context* end : {isFromBP() ? nullptr : fromComponent, isToBP() ? nullptr : toComponent}) {
    if (end == nullptr) continue;
    cmObSwitch* a_switch = static_cast<cmObSwitch*>(end);
    if (a_switch->state != OB_SWITCH_UP) {
      dprintfx(D_FULLDEBUG, 0, "OB: test_schedule_with_requirements() - cmObSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
               a_switch->id.chars(), enum_to_string(a_switch->state));
      addObReason("Switch \"%s\" is not UP (state = %s).\n", a_switch->id.chars(), enum_to_string(a_switch->state));
      return 1;
    }
  }
  return 0;
}

// Looks only at the partition's own counter. Its base partitions, cards and wires are covered by
// cmObMachine::test_schedule_with_requirements.
int cmObPartition::test_schedule_with_requirements(bool have_this_resource) {
  int virt = obUseOverWindow(exclusive_use);
  if (exclusive_use.requirement == 0 && (have_this_resource || virt == 0)) return 0;
  dprintfx(D_FULLDEBUG, 0,
           "OB: test_schedule_with_requirements() - cmObPartition::exclusive overbooked (Partition=\"%s\" "
           "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
           partition_id.chars(), have_this_resource ? 1 : 0, exclusive_use.requirement, virt);
  addObReason(in_use_text(exclusive_use, "Partition \"%s\" is set aside for top-dog.\n", "Partition \"%s\" is busy.\n"),
              partition_id.chars());
  return 1;
}

// --- cmObMachine ---------------------------------------------------------------------------------

namespace {

void drop_required(std::vector<ObPartition*>& list) {
  // Gives back the reference taken when the partition was entered, one for each entry. The list is
  // cleared right after, so that no pointer stays in it without a reference behind it.
  for (ObPartition* partition : list) partition->rel_ref(kRequiredLabel);
  list.clear();
}

template <class F>
void each_model_bp(cmObMachine* machine, F apply) {
  // The cast relies on bpList holding only cmObBP objects.
  UiListCursor cursor = nullptr;
  for (ObBP* bp = machine->bpList.next(cursor); bp != nullptr; bp = machine->bpList.next(cursor)) {
    apply(static_cast<cmObBP*>(bp));
  }
}

template <class F>
void each_model_wire(cmObMachine* machine, F apply) {
  UiListCursor cursor = nullptr;
  for (ObWire* wire = machine->wireList.next(cursor); wire != nullptr; wire = machine->wireList.next(cursor)) {
    apply(static_cast<cmObWire*>(wire));
  }
}

template <class F>
void each_table_partition(cmObMachine* machine, F apply) {
  // A machine without a partition table is treated as one with no partitions.
  if (machine->partitions == nullptr) return;
  for (auto& node : machine->partitions->table) apply(node.value);
}

// The switch settings of a running partition copied onto the model's switches.
void charge_switches(cmObMachine* machine, cmObPartition* partition) {
  UiListCursor cursor = nullptr;
  for (ObSwitch* given = partition->switches.next(cursor); given != nullptr; given = partition->switches.next(cursor)) {
    // The partition carries its own switch objects, so the model's switch has to be looked up by
    // id. An unknown id is logged and skipped, and the remaining switches are still charged.
    cmObSwitch** found = machine->switchTable.find(given->id);
    if (found == nullptr) {
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
               "ObManager::return_codes cmObMachine::decreaseRealResourcesByRequirements(cmStep*, cmObPartition*)",
               given->id.chars(), partition->partition_id.chars());
      continue;
    }
    cmObSwitch* model_switch = *found;
    UiListCursor setting_cursor = nullptr;
    for (ObPortConnection* setting = given->connections.next(setting_cursor); setting != nullptr;
         setting = given->connections.next(setting_cursor)) {
      bool matched = false;
      UiListCursor model_cursor = nullptr;
      for (ObPortConnection* held = model_switch->connections.next(model_cursor); held != nullptr;
           held = model_switch->connections.next(model_cursor)) {
        // A connection is identified by its pair of ports. All held connections with that pair
        // take over the partition's id and state, as the loop does not stop at the first match.
        if (held->toPort != setting->toPort || held->fromPort != setting->fromPort) continue;
        held->partId = setting->partId;
        held->partState = setting->partState;
        matched = true;
      }
      if (matched) continue;
      // With no match, the model switch gets a new object and not the partition's own one, so the
      // two lists never share a connection. If the switch holds 1 to 2 and the partition sets 3 to
      // 4, the switch holds both afterwards.
      ObPortConnection* added = new ObPortConnection();
      added->toPort = setting->toPort;
      added->fromPort = setting->fromPort;
      added->partId = setting->partId;
      added->partState = setting->partState;
      model_switch->connections.insert_last(added);
    }
  }
}

// The partition's id and state as the current partition of every component it uses.
void charge_current_partition(cmObPartition* partition) {
  for (cmObBP* bp : partition->bps) {
    // The owner is noted at the level the partition uses: on the base partition for a large one,
    // and only on the cards for a small one, since the other cards may belong to other partitions.
    if (partition->small == 0) {
      bp->partId = partition->partition_id;
      bp->partState = partition->state;
    } else {
      for (cmObNodeCard* card : partition->nodecards) {
        card->partId = partition->partition_id;
        card->partState = partition->state;
      }
    }
  }
  for (cmObWire* wire : partition->wires) {
    wire->partId = partition->partition_id;
    wire->partState = partition->state;
  }
}

}  // namespace

int cmObMachine::initializeRequirementsOnResources(cmObPartition* partition) {
  // With a partition, only its own components are reset, and marks elsewhere stay. With null, the
  // whole model and each partition in the table are reset.
  if (partition != nullptr) {
    for (cmObBP* bp : partition->bps) bp->initializeRequirementsOnResources();
    for (cmObWire* wire : partition->wires) wire->initializeRequirementsOnResources();
    partition->initializeRequirementsOnResources();
  } else {
    each_model_bp(this, [](cmObBP* bp) { bp->initializeRequirementsOnResources(); });
    each_model_wire(this, [](cmObWire* wire) { wire->initializeRequirementsOnResources(); });
    each_table_partition(this, [](cmObPartition* p) { p->initializeRequirementsOnResources(); });
  }
  // The list is emptied in both cases, even when the marks of only one partition were reset.
  drop_required(requiredPartitions);
  return ObManager::OK;
}

// First step of a charge: it sets the marks by which the virtual and real operations then change
// the use. Nothing guards against duplicates, so a second call for the same partition raises its
// marks to 2 and adds a second list entry with its own reference.
int cmObMachine::increaseRequirementsOnResourcesBy(cmObPartition* partition) {
  for (cmObBP* bp : partition->bps) bp->increaseRequirementsOnResources(partition);
  for (cmObWire* wire : partition->wires) wire->increaseRequirementsOnResources();
  partition->increaseRequirementsOnResources();
  partition->get_ref(kRequiredLabel);
  requiredPartitions.push_back(partition);
  return ObManager::OK;
}

// Takes back the marks only. The entry in requiredPartitions and its reference stay until an
// operation that empties the list runs.
int cmObMachine::decreaseRequirementsOnResourcesBy(cmObPartition* partition) {
  for (cmObBP* bp : partition->bps) bp->decreaseRequirementsOnResources(partition);
  for (cmObWire* wire : partition->wires) wire->decreaseRequirementsOnResources();
  partition->decreaseRequirementsOnResources();
  return ObManager::OK;
}

int cmObMachine::increaseVirtualResourcesByRequirements(cmObPartition* partition) {
  if (partition != nullptr) {
    // Null is passed instead of the partition so that every card and quarter of the base partition
    // is visited, also for a large partition.
    for (cmObBP* bp : partition->bps) bp->increaseVirtualResourcesByRequirements(nullptr);
    for (cmObWire* wire : partition->wires) wire->increaseVirtualResourcesByRequirements();
    partition->increaseVirtualResourcesByRequirements();
  } else {
    each_model_bp(this, [](cmObBP* bp) { bp->increaseVirtualResourcesByRequirements(nullptr); });
    each_model_wire(this, [](cmObWire* wire) { wire->increaseVirtualResourcesByRequirements(); });
    // The partitions come from requiredPartitions and not from the table, so one that was never
    // entered there keeps its virtual use unchanged.
    for (ObPartition* p : requiredPartitions) static_cast<cmObPartition*>(p)->increaseVirtualResourcesByRequirements();
  }
  return ObManager::OK;
}

// The counterpart of increaseVirtualResourcesByRequirements, visiting the same components. The two
// cancel out only if the marks did not change between the calls. Neither empties
// requiredPartitions, so a real operation can still follow.
int cmObMachine::decreaseVirtualResourcesByRequirements(cmObPartition* partition) {
  if (partition != nullptr) {
    for (cmObBP* bp : partition->bps) bp->decreaseVirtualResourcesByRequirements(nullptr);
    for (cmObWire* wire : partition->wires) wire->decreaseVirtualResourcesByRequirements();
    partition->decreaseVirtualResourcesByRequirements();
  } else {
    each_model_bp(this, [](cmObBP* bp) { bp->decreaseVirtualResourcesByRequirements(nullptr); });
    each_model_wire(this, [](cmObWire* wire) { wire->decreaseVirtualResourcesByRequirements(); });
    for (ObPartition* p : requiredPartitions) static_cast<cmObPartition*>(p)->decreaseVirtualResourcesByRequirements();
  }
  return ObManager::OK;
}

// Gives a partition's components back. The partition must not be null, and its marks must have
// been set before, because incReal takes off exactly the requirement and would otherwise take off
// 0.
int cmObMachine::increaseRealResourcesByRequirements(cmObPartition* partition) {
  for (cmObBP* bp : partition->bps) bp->increaseRealResourcesByRequirements(partition);
  for (cmObWire* wire : partition->wires) wire->increaseRealResourcesByRequirements();
  // The partition's own counter is reached only through this list, so it has to have been entered
  // by increaseRequirementsOnResourcesBy.
  for (ObPartition* p : requiredPartitions) static_cast<cmObPartition*>(p)->increaseRealResourcesByRequirements();
  drop_required(requiredPartitions);
  return ObManager::OK;
}

// Charges the marked use for real. With null, the components of the whole model are charged and
// step is not used. With a partition, only its components are charged and the step is recorded as
// its owner.
int cmObMachine::decreaseRealResourcesByRequirements(cmStep* step, cmObPartition* partition) {
  if (partition == nullptr) {
    each_model_bp(this, [](cmObBP* bp) { bp->decreaseRealResourcesByRequirements(nullptr); });
    each_model_wire(this, [](cmObWire* wire) { wire->decreaseRealResourcesByRequirements(); });
  } else {
    for (cmObBP* bp : partition->bps) bp->decreaseRealResourcesByRequirements(nullptr);
    for (cmObWire* wire : partition->wires) wire->decreaseRealResourcesByRequirements();
    // The machine's test reads this link: a configuring, busy or deallocating partition without a
    // step is refused as not owned.
    partition->step = step;
  }
  // Besides its counter, each listed partition leaves its id and state on the switches, base
  // partitions or cards, and wires it uses, so the model shows it as their current partition.
  for (ObPartition* listed : requiredPartitions) {
    cmObPartition* q = static_cast<cmObPartition*>(listed);
    charge_switches(this, q);
    charge_current_partition(q);
    q->decreaseRealResourcesByRequirements();
  }
  // Has to come after the loop, which still uses the listed partitions and needs their references.
  drop_required(requiredPartitions);
  return ObManager::OK;
}

int cmObMachine::initializeVirtualResourcesFromVirtualSpace(const int& s) {
  each_model_bp(this, [&s](cmObBP* bp) { bp->initializeVirtualResourcesFromVirtualSpace(s); });
  each_model_wire(this, [&s](cmObWire* wire) { wire->initializeVirtualResourcesFromVirtualSpace(s); });
  // Walks the whole table and not requiredPartitions, because each partition needs its starting
  // value whether or not it has marks.
  each_table_partition(this, [&s](cmObPartition* p) { p->initializeVirtualResourcesFromVirtualSpace(s); });
  return ObManager::OK;
}

// Returns 0 if the partition can be used and 1 at the first obstacle. The partition's state is
// judged first and also settles whether its existing use may be excused for this step. Cards, base
// partitions and wires follow, so the reasons name the first obstacle and not all of them.
int cmObMachine::test_schedule_with_requirements(cmStep* step, cmObPartition* partition, bool future) {
  bool have = false;
  string reason;
  switch (partition->state) {
    case OB_PARTITION_ERROR:
    case OB_PARTITION_NAV:
      dprintfToBuf(reason, D_NOHEADER, "partition \"%s\" is in \"%s\" state so it can not be used.\n",
                   partition->partition_id.chars(), enum_to_string(partition->state));
      addObReason(reason);
      dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - %s. (cmObMachine)\n", reason.chars());
      return 1;
    case OB_PARTITION_CONFIGURING:
    case OB_PARTITION_BUSY:
    case OB_PARTITION_DEALLOCATING:
      // A partition in one of these states that has a step goes on to the component tests, but
      // have stays false, so its current use still counts against it.
      if (partition->step == nullptr) {
        dprintfToBuf(reason, D_NOHEADER,
                     "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Quarrymill does "
                     "not own this partition so it cannot be used.\n",
                     partition->partition_id.chars(), enum_to_string(partition->state));
        addObReason(reason);
        dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - %s", reason.chars());
        return 1;
      }
      break;
    case OB_PARTITION_READY:
      // A ready partition is already set up, and its use is excused if no step owns it or if this
      // very step does. If another step owns it, have is false and the use blocks.
      have = partition->step == nullptr || (step != nullptr && step->partition == partition);
      break;
    case OB_PARTITION_FREE:
      break;
    default:
      dprintfToBuf(reason, D_NOHEADER, "partition \"%s\" has unrecognizable state %d and can not be used.\n",
                   partition->partition_id.chars(), static_cast<int>(partition->state));
      addObReason(reason);
      dprintfx(D_ALWAYS, 0, "OB: ERROR in %s: %s",
               "ObManager::return_codes cmObMachine::test_schedule_with_requirements(cmStep*, cmObPartition*, bool)",
               reason.chars());
      return 1;
  }
  // For a future start, holding the partition now is no excuse, so existing use counts even for
  // the step that has it.
  if (future) have = false;
  for (cmObBP* bp : partition->bps) {
    if (partition->small != 0) {
      // Cards are tested before the base partition, because for a small partition the base
      // partition's test does not look at the cards at all.
      for (cmObNodeCard* card : partition->nodecards) {
        if (card->test_schedule_with_requirements(have) == 0) continue;
        dprintfToBuf(reason, D_NOHEADER, "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                     card->id.chars(), bp->id.chars(), partition->partition_id.chars());
        addObReason(reason);
        dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - %s\n", reason.chars());
        return 1;
      }
    }
    if (bp->test_schedule_with_requirements(partition, have) != 0) {
      dprintfToBuf(reason, D_NOHEADER, "BP \"%s\" of Partition \"%s\" is not available.\n", bp->id.chars(),
                   partition->partition_id.chars());
      addObReason(reason);
      dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - %s", reason.chars());
      return 1;
    }
  }
  // Wires come last. Each wire's test also covers the switches at its ends, so switches need no
  // loop of their own here.
  for (cmObWire* wire : partition->wires) {
    if (wire->test_schedule_with_requirements(have) == 0) continue;
    dprintfToBuf(reason, D_NOHEADER, "Wire \"%s\" of Partition \"%s\" is not available.\n", wire->id.chars(),
                 partition->partition_id.chars());
    addObReason(reason);
    dprintfx(D_NEGOTIATE, 0, "OB: test_schedule_with_requirements() - %s", reason.chars());
    return 1;
  }
  return 0;
}

// --- Shut-down and removal -------------------------------------------------------------------------

int cmObPartition::destroyPartition() {
  // Cleared before the call, so the partition is inactive even if the shut-down fails. The
  // destroyed flag is set only after success, which lets a caller tell the two outcomes apart
  // later.
  active = false;
  int rc = ObManager::pm_destroy_partition(partition_id.chars());
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", partition_id.chars(), rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, 0, "OB: Partition %s has been destroyed.\n", partition_id.chars());
  destroyed = true;
  return 0;
}

// Works like destroyPartition, with the control system's own code only logged and 1 returned for
// any failure, but it does not touch the destroyed flag.
int cmObPartition::removePartition() {
  active = false;
  int rc = ObManager::rm_remove_partition(partition_id.chars());
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", partition_id.chars(), rc);
    return 1;
  }
  dprintfx(D_FULLDEBUG, 0, "OB: Partition %s has been removed.\n", partition_id.chars());
  return 0;
}
