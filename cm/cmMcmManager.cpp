// The central manager's CPU and MCM books (cmMcmManager.h).
#include "cm/cmMcmManager.h"

#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"

// --- cmCpuManager ---------------------------------------------------------------------------------

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

// The virtual figure covers the spaces from the current to the last interfering one, the same
// range the ByRequirements methods change.
void cmCpuManager::trace(const char* operation) {
  string now(_used_cpus_ba.getVirtual(ResourceAmountTime::currentVirtualSpace,
                                      ResourceAmountTime::lastInterferingVirtualSpace));
  string all(_used_cpus_ba);
  dprintfx(D_FULLDEBUG, 0, "AFNT #cmCpuManager# %s:  _used_cpus_ba( virtual= %s all = %s ) \n", operation, now.chars(),
           all.chars());
}

void cmCpuManager::initializeVirtualResources(int space) {
  // The source is copied before the loop starts writing slots. Space 0 or below starts again from
  // the real amount; a later space carries on from the one before it. With space 3 and 8 virtual
  // spaces, slots 3 to 7 all receive what getVirtual answers for space 2.
  const BitArray source = space <= 0 ? _used_cpus_ba.amount : _used_cpus_ba.getVirtual(space - 1, space - 1);
  for (int k = space < 0 ? 0 : space; k < ResourceAmountTime::numberVirtualSpaces; ++k) {
    resource_amount_detail::grown_slot(_used_cpus_ba.values, k) = source;
  }
  trace("void cmCpuManager::initializeVirtualResources(int)");
}

namespace {

// The requirement set, or the empty set when it lies below it in the library's ordering.
BitArray applied_requirement(const ResourceAmountEnh<BitArray>& used) {
  // The comparison is BitArray's own, not a count of CPUs. The real amount and the stored
  // requirement stay as they are; only the set handed to the virtual spaces is replaced.
  return used.requirement >= BitArray() ? used.requirement : BitArray();
}

}  // namespace

// Takes a step's requirement back out of the virtual spaces; the counterpart of
// decreaseVirtualResourcesByRequirements, and it must see the same requirement and the same space
// range to undo it.
void cmCpuManager::increaseVirtualResourcesByRequirements() {
  const BitArray amount = applied_requirement(_used_cpus_ba);
  const int from = ResourceAmountTime::currentVirtualSpace;
  const int to = ResourceAmountTime::lastInterferingVirtualSpace;
  // "Increase" speaks of free CPUs. An amount that counts available CPUs therefore grows, while
  // one that counts used CPUs shrinks.
  if (_used_cpus_ba.connotation == AmountConnotation::AMOUNT_AVAILABLE) {
    _used_cpus_ba.increaseVirtual(amount, from, to);
  } else {
    _used_cpus_ba.decreaseVirtual(amount, from, to);
  }
  trace("void cmCpuManager::increaseVirtualResourcesByRequirements()");
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
  const BitArray amount = applied_requirement(_used_cpus_ba);
  const int from = ResourceAmountTime::currentVirtualSpace;
  const int to = ResourceAmountTime::lastInterferingVirtualSpace;
  // The mirror of the choice above: taking CPUs lowers an available amount and raises a used one.
  if (_used_cpus_ba.connotation == AmountConnotation::AMOUNT_AVAILABLE) {
    _used_cpus_ba.decreaseVirtual(amount, from, to);
  } else {
    _used_cpus_ba.increaseVirtual(amount, from, to);
  }
  trace("void cmCpuManager::decreaseVirtualResourcesByRequirements()");
}

// Call this before tallying another step, or the CPUs of the previous one stay in the requirement.
void cmCpuManager::initializeRequirementsOnResources() {
  _used_cpus_ba.requirement = BitArray();
  trace("void cmCpuManager::initializeRequirementsOnResources()");
}

// Changes the requirement only. The virtual spaces see these CPUs once
// decreaseVirtualResourcesByRequirements applies them. The usage must not be null.
void cmCpuManager::increaseRequirementsOnResources(CpuUsage* usage) {
  _used_cpus_ba.requirement += usage->cpuBArray();
  trace("void cmCpuManager::increaseRequirementsOnResources(CpuUsage*)");
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* usage) {
  _used_cpus_ba.requirement -= usage->cpuBArray();
  trace("void cmCpuManager::decreaseRequirementsOnResources(CpuUsage*)");
}

// Fewer free resources means more used CPUs, hence the additions. Real amount and virtual spaces
// change together so that they keep agreeing, and the range starts at space 0 rather than at the
// current space, unlike the ByRequirements methods.
void cmCpuManager::decreaseRealResources(CpuUsage* usage) {
  _used_cpus_ba.amount += usage->cpuBArray();
  _used_cpus_ba.increaseVirtual(usage->cpuBArray(), 0, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmCpuManager::decreaseRealResources(CpuUsage*)");
}

// Must be given the same CPUs that decreaseRealResources added, since it subtracts that set from
// the amount and from the same virtual range.
void cmCpuManager::increaseRealResources(CpuUsage* usage) {
  _used_cpus_ba.amount -= usage->cpuBArray();
  _used_cpus_ba.decreaseVirtual(usage->cpuBArray(), 0, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmCpuManager::increaseRealResources(CpuUsage*)");
}

// --- cmMcm ----------------------------------------------------------------------------------------

QmMcm* cmMcm::allocMcm() { return new cmMcm; }

void cmMcm::trace(const char* operation) {
  string all(_tasks_running);
  dprintfx(D_FULLDEBUG, 0, "AFNT #cmMcm# %s: ptr %lu _mcm_id %d _tasks_running( virtual= %d all = %s ) \n", operation,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), mcmId(), _tasks_running.getVirtual(),
           all.chars());
}

void cmMcm::initializeVirtualResources(int space) {
  _tasks_running.resetVirtual(space);
  trace("void cmMcm::initializeVirtualResources(int)");
}

// The amount object applies its own requirement here; the CPU set above has to choose the
// direction by connotation itself.
void cmMcm::increaseVirtualResourcesByRequirements() {
  _tasks_running.increaseVirtualResourcesByRequirements();
  trace("void cmMcm::increaseVirtualResourcesByRequirements()");
}

void cmMcm::decreaseVirtualResourcesByRequirements() {
  _tasks_running.decreaseVirtualResourcesByRequirements();
  trace("void cmMcm::decreaseVirtualResourcesByRequirements()");
}

void cmMcm::initializeRequirementsOnResources() {
  _tasks_running.requirement = 0;
  trace("void cmMcm::initializeRequirementsOnResources()");
}

// The usage is ignored: one call stands for one task, however many CPUs it uses. Three calls after
// initialising leave a requirement of 3.
void cmMcm::increaseRequirementsOnResources(CpuUsage*) {
  _tasks_running.requirement += 1;
  trace("void cmMcm::increaseRequirementsOnResources(CpuUsage*)");
}

void cmMcm::decreaseRequirementsOnResources(CpuUsage*) {
  _tasks_running.requirement -= 1;
  trace("void cmMcm::decreaseRequirementsOnResources(CpuUsage*)");
}

// The counter holds running tasks, so taking resources raises it by 1, through the last
// interfering virtual space.
void cmMcm::decreaseRealResources(CpuUsage*) {
  _tasks_running.increaseReal(1, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmMcm::decreaseRealResources(CpuUsage*)");
}

// Undoes one decreaseRealResources call, so the two must be paired one for one.
void cmMcm::increaseRealResources(CpuUsage*) {
  _tasks_running.decreaseReal(1, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmMcm::increaseRealResources(CpuUsage*)");
}

// --- cmMcmManager ---------------------------------------------------------------------------------

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

// Hands the usage to the MCM whose id comes first in the usage's list. A usage with ids 2 and 3 is
// charged to MCM 2 alone, and one without ids or with an unmatched first id changes nothing.
void cmMcmManager::forward(CpuUsage* usage, void (cmMcm::*operation)(CpuUsage*)) {
  for (QmMcm* mcm : mcmList()) {
    std::vector<int> ids = usage->mcmIds();
    if (ids.empty() || ids.front() != mcm->mcmId()) continue;
    (static_cast<cmMcm*>(mcm)->*operation)(usage);
  }
}

// The static_cast checks nothing, so the list must hold cmMcm objects only; forward relies on the
// same rule.
template <class Operation>
void cmMcmManager::forEachMcm(Operation operation) {
  for (QmMcm* mcm : mcmList()) operation(*static_cast<cmMcm*>(mcm));
}

// Operations that take no usage reach every MCM, which keeps their virtual spaces in step with one
// another.
void cmMcmManager::initializeVirtualResources(int space) {
  forEachMcm([space](cmMcm& mcm) { mcm.initializeVirtualResources(space); });
}

void cmMcmManager::increaseVirtualResourcesByRequirements() {
  forEachMcm([](cmMcm& mcm) { mcm.increaseVirtualResourcesByRequirements(); });
}

void cmMcmManager::decreaseVirtualResourcesByRequirements() {
  forEachMcm([](cmMcm& mcm) { mcm.decreaseVirtualResourcesByRequirements(); });
}

void cmMcmManager::initializeRequirementsOnResources() {
  forEachMcm([](cmMcm& mcm) { mcm.initializeRequirementsOnResources(); });
}

// Operations on a usage go through forward instead, so the other MCMs keep their requirement.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* usage) {
  forward(usage, &cmMcm::increaseRequirementsOnResources);
}

void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* usage) {
  forward(usage, &cmMcm::decreaseRequirementsOnResources);
}

void cmMcmManager::decreaseRealResources(CpuUsage* usage) { forward(usage, &cmMcm::decreaseRealResources); }

void cmMcmManager::increaseRealResources(CpuUsage* usage) { forward(usage, &cmMcm::increaseRealResources); }

// Run this before the library allocates its managers, because objects made earlier do not change
// type. Without with_mcm, the allocator registered for QmMcm stays as it was.
void register_cm_cpu_books(bool with_mcm) {
  CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
  McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
  if (with_mcm) QmMcm::registerAlloc(cmMcm::allocMcm);
}
