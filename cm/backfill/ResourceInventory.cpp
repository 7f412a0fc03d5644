// The resource inventories the schedulers log (cm/Scheduler.h): the consumable resources of a
// machine and of the cluster, a machine's adapters and the cluster's class counts.
#include "ClassRec.h"
#include "Scheduler.h"
#include "cm.h"
#include "cmMachine.h"
#include "qm/Adapter.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Resource.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

constexpr DebugMask kInventory = D_FULLDEBUG | D_NEGOTIATE;

// Either category asks for the inventories; each line then goes under its own categories.
bool inventory_wanted() { return dprintf_flag_is_set(kInventory, 0) != 0; }

// Whether the cluster's SCHEDULE_BY_RESOURCES names the resource, ignoring case (the inventory's
// mark; the scheduler itself compares names exactly).
bool scheduling_by(const string& name) {
  const QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return false;
  const Vector<string>& names = cluster->schedule_by_resources();
  for (int i = 0; i < names.size(); ++i) {
    if (stricmp(names[i].chars(), name.chars()) == 0) return true;
  }
  return false;
}

// One line per resource with what is available of its total given what used reads, marked
// "(NOT scheduling by)" unless the cluster schedules by it; the usage text follows when something
// is in use.
template <class Used>
void log_resources(QmResourceList& resources, Used used) {
  UiListCursor cursor = nullptr;
  for (QmResource* resource = resources.first(cursor); resource != nullptr; resource = resources.next(cursor)) {
    const unsigned long long total = resource->initial();
    const unsigned long long in_use = used(*resource);
    const unsigned long long available = in_use <= total ? total - in_use : 0;
    dprintfx(kInventory, 0, "CONS| \t%s:  avail=%lld, total=%lld %s\n", resource->name().chars(),
             static_cast<long long>(available), static_cast<long long>(total),
             scheduling_by(resource->name()) ? " " : "(NOT scheduling by)");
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

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
  if (!inventory_wanted() || machine == nullptr) return;
  ContextList<QmAdapter>& adapters = machine->adapter_list();
  if (adapters.count() > 0) {
    dprintfx(D_NEGOTIATE, 0, "adapter list size is %d\n", adapters.count());
    UiListCursor cursor = nullptr;
    for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
      // The adapters model no availability figure, windows of their own to count or memory: they
      // answer 0, and every adapter of the list is current. No adapter is of kind 144.
      const int available = 0;
      const int current = 1;
      if (adapter->isType(QM_TYPE_SWITCH_ADAPTER)) {
        const unsigned long long memory = 0;
        dprintfx(D_NEGOTIATE, 0,
                 "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                 adapter->adapterName().chars(), adapter->networkType().chars(), adapter->use_count.amount, available,
                 current, adapter->windowCount(), memory);
      } else {
        dprintfx(D_NEGOTIATE, 0, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                 adapter->adapterName().chars(), adapter->networkType().chars(), adapter->use_count.amount, available,
                 current);
      }
    }
  }
  consumableResourceInventoryForMachine(machine);
}

void Scheduler::printResourceInventoryForCluster() {
  static const char kFn[] = "static void Scheduler::printResourceInventoryForCluster()";
  if (!inventory_wanted()) return;
  consumableResourceInventoryForCluster();
  dprintfx(D_NEGOTIATE, 0, "Resource inventory: \n");
  cm* central = cm::thecm;
  if (central == nullptr) return;
  TracedLock hold(central->classpath, "classpath", kFn, TracedLock::WRITE);
  BTreeManager<ClassRec, char>& classes = central->classpath;
  BTreeManager<ClassRec, char>::Path path(0, 5);
  for (void* member = classes.tree_path.locate_first(path); member != nullptr; member = classes.tree_path.locate_next(path)) {
    ClassRec* record = static_cast<ClassRec*>(member);
    dprintfx(D_NEGOTIATE, 0, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", record->className(),
             record->nodes.amount, record->initiators.amount);
  }
}
