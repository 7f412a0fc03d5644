// Base partitions, quarters and node cards of the torus machine model.
#include "cmObBP.h"

#include <stdlib.h>

#include "cmObSwitch.h"
#include "cmObWire.h"
#include "qm/Log.h"
#include "qm/ObManager.h"
#include "qm/ResourceAmountTime.h"

namespace {

// A text the control system handed out, as a string (null: empty).
string taken_text(const char* text) { return string(text != nullptr ? text : ""); }

}  // namespace

// Clears the real use, each entry of deltas and the virtual value. The entries are set to 0 in
// place, so deltas keeps its size. The requirement is not assigned here.
void resetObUsage(ResourceAmount<int>& amount) {
  amount.amount = 0;
  for (int i = 0; i < amount.deltas.size(); ++i) amount.deltas[i] = 0;
  amount.resetVirtual(0);
}

// The tests use this value to decide whether something is in use, while getVirtual(0) serves to
// choose between the busy and the top-dog wording.
int obUseOverWindow(const ResourceAmount<int>& amount) { return amount.getVirtual(); }

// True only if scheduling is at virtual space 0, a later space interferes, and nothing uses the
// component in space 0. With a last interfering space of 2 and a use of 0 now it is true; with a
// use of 1 now, or a last interfering space of 0, it is false.
bool obSetAsideForTopDog(const ResourceAmount<int>& amount) {
  return ResourceAmountTime::currentVirtualSpace == 0 && ResourceAmountTime::lastInterferingVirtualSpace > 0 &&
         amount.getVirtual(0) == 0;
}

// --- cmObNodeCard ------------------------------------------------------------------------------

int cmObNodeCard::initResources(cmObBP* bp, rm_nodecard_t* handle) {
  char* card_id = nullptr;
  int rm_quarter = 0;
  int io_nodes = 0;
  int rc = ObManager::rm_get_data(handle, RM_NODECARD_ID, &card_id);
  rc += ObManager::rm_get_data(handle, RM_NODECARD_QUARTER, &rm_quarter);
  rc += ObManager::rm_get_data(handle, RM_NODECARD_IO_NODES, &io_nodes);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR in %s when initializing resources.\n",
             "ObManager::return_codes cmObNodeCard::initResources(cmObBP*, rm_nodecard_t*)");
    // The text belongs to the caller once it is read, so both ways out free it. It may have been
    // read even though another read failed; if not, it is null, which free accepts.
    free(card_id);
    return ObManager::ERROR;
  }
  id = taken_text(card_id);
  bpId = bp->id;
  obNodeCardQuarter(rm_quarter);
  ioNodes = io_nodes;
  dprintfx(D_FULLDEBUG, 0, "OB: initResources() BP = %s NodeCard = %s Quarter = %d ioNodes = %d\n", bpId.chars(),
           id.chars(), static_cast<int>(quarter), ioNodes);
  free(card_id);
  return ObManager::OK;
}

// Refreshes what can change while the machine runs; id, bpId and quarter come from initResources
// alone. On failure the card keeps its earlier values.
int cmObNodeCard::updateResources(rm_nodecard_t* handle) {
  char* part_id = nullptr;
  int part_state = 0;
  int card_state = 0;
  int io_nodes = 0;
  int rc = ObManager::rm_get_data(handle, RM_NODECARD_PART_ID, &part_id);
  rc += ObManager::rm_get_data(handle, RM_NODECARD_PART_STATE, &part_state);
  rc += ObManager::rm_get_data(handle, RM_NODECARD_STATE, &card_state);
  rc += ObManager::rm_get_data(handle, RM_NODECARD_IO_NODES, &io_nodes);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get node card state from the Bridge API.\n");
    free(part_id);
    return ObManager::ERROR;
  }
  ioNodes = io_nodes;
  obNodeCardState(card_state);
  partId = taken_text(part_id);
  currentPartitionState(part_state);
  free(part_id);
  return ObManager::OK;
}

// Forgets the use and the current partition but keeps the hardware facts, such as the id, the
// quarter and the number of I/O nodes.
void cmObNodeCard::cleanPartitionData() {
  resetObUsage(exclusive);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// --- cmObBP ------------------------------------------------------------------------------------

cmObBP::cmObBP() = default;

// nodeCardTable and the quarters point to the same cards as this list, so they must not be
// followed once it has been cleared.
cmObBP::~cmObBP() { nodeCards.clearList(); }

// Meant to run once for each object: nothing is emptied first, so a second call would append the
// node cards again. If the id or location cannot be read, the sum of the return codes is returned
// and no card is created.
int cmObBP::initResources(rm_BP_t* handle) {
  char* bp_id = nullptr;
  rm_location_t location{0, 0, 0};
  int rc = ObManager::rm_get_data(handle, RM_BP_ID, &bp_id);
  rc += ObManager::rm_get_data(handle, RM_BP_LOCATION, &location);
  if (rc != 0) {
    dprintfx(D_ALWAYS, 0, "OB: ERROR - Failed to get BP info from DB\n");
    free(bp_id);
    return rc;
  }
  id = taken_text(bp_id);
  rm_loc = Size3D{location.x, location.y, location.z};
  loc = rm_loc;

  rm_nodecard_list_t* list = nullptr;
  int count = 0;
  ObManager::rm_get_nodecards(bp_id != nullptr ? bp_id : "", &list);
  ObManager::rm_get_data(list, RM_NODECARD_LIST_COUNT, &count);
  for (int i = 0; i < count; ++i) {
    rm_nodecard_t* card_handle = nullptr;
    // The list is walked by the control system's own position: the first read asks for FIRST and
    // later ones for NEXT, so the entries must be read in order.
    ObManager::rm_get_data(list, i == 0 ? RM_NODECARD_LIST_FIRST : RM_NODECARD_LIST_NEXT, &card_handle);
    cmObNodeCard* card = new cmObNodeCard();
    // This comes before updateResources because it sets the quarter, which is needed just below to
    // place the card.
    card->initResources(this, card_handle);
    card->updateResources(card_handle);
    // OB_QUARTER_NAV is no index into quarters. Such a card gets no ownerQuarter but still enters
    // the list and the table, so users of ownerQuarter have to check for null.
    if (card->quarter != OB_QUARTER_NAV) {
      card->ownerQuarter = &quarters[card->quarter];
      card->ownerQuarter->addNodeCard(card);
    }
    nodeCards.insert_last(card);
    nodeCardTable.insert(card->id, card);
  }
  ObManager::rm_free_nodecard_list(list);
  dprintfx(D_NEGOTIATE, 0, "OB: BP id = %s rm_loc = (%d,%d,%d) nodecard_count = %d\n", id.chars(), rm_loc.x,
           rm_loc.y, rm_loc.z, count);
  free(bp_id);
  return 0;
}

// Refreshes state and current partition. If one of the first five reads fails, nothing is changed
// and the sum of the codes is returned.
int cmObBP::updateResources(rm_BP_t* handle, int mode) {
  int rm_state = 0;
  char* part_id = nullptr;
  int part_state = 0;
  char sdb = 0;
  char sdf = 0;
  int rc = ObManager::rm_get_data(handle, RM_BP_STATE, &rm_state);
  rc += ObManager::rm_get_data(handle, RM_BP_PART_ID, &part_id);
  rc += ObManager::rm_get_data(handle, RM_BP_PART_STATE, &part_state);
  rc += ObManager::rm_get_data(handle, RM_BP_SDB, &sdb);
  rc += ObManager::rm_get_data(handle, RM_BP_SDF, &sdf);
  if (rc == 0) {
    string part = taken_text(part_id);
    // DRAINED is kept across refreshes. Otherwise a nonzero state gives DOWN, even with sdb set.
    // With state 0, a named partition in a nonzero state gives ALLOC and anything else FREE, and a
    // nonzero sdb then replaces either with SDB.
    if (availability != DRAINED) {
      if (rm_state != 0) {
        availability = DOWN;
      } else {
        availability = (part.length() > 0 && part_state != 0) ? ALLOC : FREE;
        if (sdb != 0) availability = SDB;
      }
    }
    partId = part;
    basePartitionState(rm_state);
    currentPartitionState(part_state);
    // The ObBP qualifier is needed because plain SDB means the availability code in this class.
    ObBP::SDB = sdb != 0 ? 1 : 0;
    SDF = sdf != 0 ? 1 : 0;
    // Cards are read again only for a base partition with SDB set and only in mode 2, which spares
    // the extra calls in other cases.
    if (ObBP::SDB != 0 && mode == 2) {
      rm_nodecard_list_t* list = nullptr;
      int count = 0;
      ObManager::rm_get_nodecards(id.chars(), &list);
      ObManager::rm_get_data(list, RM_NODECARD_LIST_COUNT, &count);
      for (int i = 0; i < count; ++i) {
        rm_nodecard_t* card_handle = nullptr;
        char* card_id = nullptr;
        rc += ObManager::rm_get_data(list, i == 0 ? RM_NODECARD_LIST_FIRST : RM_NODECARD_LIST_NEXT, &card_handle);
        rc += ObManager::rm_get_data(card_handle, RM_NODECARD_ID, &card_id);
        cmObNodeCard** card = nodeCardTable.find(taken_text(card_id));
        // A card unknown to the table means that the model no longer matches the machine. The list
        // and both texts are freed before leaving, and OTHER_MACHINE tells the caller to build the
        // model anew. The base partition's own fields have already been refreshed by then.
        if (card == nullptr) {
          dprintfx(D_ALWAYS, 0, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n", "cmObBP::updateResources",
                   card_id != nullptr ? card_id : "");
          free(card_id);
          ObManager::rm_free_nodecard_list(list);
          free(part_id);
          return ObManager::OTHER_MACHINE;
        }
        (*card)->updateResources(card_handle);
        free(card_id);
      }
      ObManager::rm_free_nodecard_list(list);
    }
  }
  dprintfx(D_FULLDEBUG, 0, "OB: updateResources() BP=%s availability=%s\n", id.chars(),
           availability_to_string(availability));
  free(part_id);
  return rc;
}

// Clears use and current partition at all levels: cards, quarters and the base partition itself.
// Availability and hardware state are left as they are.
void cmObBP::cleanPartitionData() {
  UiListCursor cursor = nullptr;
  for (ObNodeCard* card = nodeCards.next(cursor); card != nullptr; card = nodeCards.next(cursor)) {
    static_cast<cmObNodeCard*>(card)->cleanPartitionData();
  }
  for (cmObQuarter& quarter : quarters) quarter.cleanPartitionData();
  resetObUsage(exclusive);
  resetObUsage(stepsRunning);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// Returns the first switch of that dimension, or null if there is none, so callers have to check.
cmObSwitch* cmObBP::getSwitch(ob_switch_dimension_t dim) {
  for (cmObSwitch* a_switch : switches) {
    if (a_switch->dimension == dim) return a_switch;
  }
  return nullptr;
}

cmObWire* cmObBP::fromSwitchWire(ob_switch_dimension_t dim) {
  for (cmObWire* wire : inWires) {
    // Wires that start at another base partition are skipped before the cast, since only the other
    // kind has a cmObSwitch as its fromComponent. The first match wins, and null means that no
    // switch of this dimension feeds the base partition.
    if (!wire->isFromBP() && wire->fromComponent != nullptr &&
        static_cast<cmObSwitch*>(wire->fromComponent)->dimension == dim) {
      return wire;
    }
  }
  return nullptr;
}

cmObWire* cmObBP::toSwitchWire(ob_switch_dimension_t dim) {
  for (cmObWire* wire : outWires) {
    // The mirror image of fromSwitchWire: it searches the outgoing wires and checks the far end,
    // again ruling out base partitions before the cast.
    if (!wire->isToBP() && wire->toComponent != nullptr &&
        static_cast<cmObSwitch*>(wire->toComponent)->dimension == dim) {
      return wire;
    }
  }
  return nullptr;
}

const char* cmObBP::availability_to_string(availability_codes code) {
  // There is no default case, so a compiler can warn when a new code is not handled. Values
  // outside the enumeration fall through to the text below.
  switch (code) {
    case FREE: return "FREE";
    case ALLOC: return "ALLOC";
    case SDB: return "SDB";
    case DOWN: return "DOWN";
    case DRAINED: return "DRAINED";
    case MARKED: return "MARKED";
  }
  return "(unknown)";
}
