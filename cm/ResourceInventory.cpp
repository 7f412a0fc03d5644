// The consumable-resource inventories the schedulers log (cm/Scheduler.h).
#include "cm/Scheduler.h"
#include "cm/cmMachine.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"

namespace {

constexpr DebugMask kInventory = D_FULLDEBUG | D_NEGOTIATE;

bool inventory_wanted() { return dprintf_flag_is_set(D_FULLDEBUG, 0) && dprintf_flag_is_set(D_NEGOTIATE, 0); }

// One line per resource with what is available of its total given what used reads; the usage
// text follows when something is in use. The cluster names no resources to schedule by in this
// edition, so every resource carries the "(NOT scheduling by)" mark.
template <class Used>
void log_resources(QmResourceList& resources, Used used) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    const unsigned long long total = resource->initial();
    const unsigned long long in_use = used(*resource);
    const unsigned long long available = in_use <= total ? total - in_use : 0;
    dprintfx(kInventory, 0, "CONS| \t%s:  avail=%lld, total=%lld %s\n", resource->name().chars(),
             static_cast<long long>(available), static_cast<long long>(total), "(NOT scheduling by)");
    if (in_use != 0) {
      string usage = static_cast<string>(resource->usage());
      dprintfx(kInventory, 0, "CONS| %s", usage.chars());
    }
  }
}

}  // namespace

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
  if (!inventory_wanted() || machine == nullptr) return;
  const char* name = machine->name().chars();
  dprintfx(kInventory, 0, "CONS| Consumable Resource inventory for machine %s: \n", name);
  // A machine's figure is the most in use over the scheduling spaces.
  log_resources(machine->resource_list(), [](QmResource& resource) {
    QmResource::Amount& usage = resource.usage();
    const int last = ResourceAmountTime::numberVirtualSpaces - 1;
    return last > 0 ? usage.getVirtual(0, last) : usage.amount;
  });
  dprintfx(kInventory, 0, "CONS| Consumable Resource inventory for machine %s completed\n", name);
}

void Scheduler::consumableResourceInventoryForCluster() {
  if (!inventory_wanted() || QmConfig::this_cluster == nullptr) return;
  dprintfx(kInventory, 0, "CONS| Consumable Resource inventory for cluster:\n");
  log_resources(QmConfig::this_cluster->resource_list(),
                [](QmResource& resource) { return resource.usage().amount; });
  dprintfx(kInventory, 0, "CONS| Consumable Resource inventory for cluster completed\n");
}
