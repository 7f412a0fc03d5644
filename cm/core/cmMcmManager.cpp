// The central manager's CPU and MCM books (cmMcmManager.h).
#include "cmMcmManager.h"

#include <algorithm>

#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/ResourceAmountTime.h"
#include "qm/StepScheduleResult.h"

// --- cmCpuManager ---------------------------------------------------------------------------------

CpuManager* cmCpuManager::allocCpuMgr() { return new cmCpuManager; }

namespace {

const char* machine_name(const Machine* machine) { return machine != nullptr ? machine->name().chars() : ""; }

// The text of a set for a log line of that category, made only when the line is written (a check
// runs once per module combination, and most passes log neither category).
string logged_set(DebugMask category, const BitArray& set) {
  return dprintf_flag_is_set(category, 0) ? string(set) : string();
}

// The CPUs in use over the spaces under evaluation, at least as wide as the available CPUs, so
// that its complement covers every CPU the machine has.
BitArray used_under_evaluation(const ResourceAmountEnh<BitArray>& used, int width) {
  BitArray set = used.getVirtual(ResourceAmountTime::currentVirtualSpace, ResourceAmountTime::lastInterferingVirtualSpace);
  if (set.size() < width) set.resize(width);
  return set;
}

// Hands out the candidates in ascending CPU number, cpus_per_task at a time, until wanted tasks
// have their usage; leftover candidates stay unused.
void hand_out_cpus(const BitArray& candidates, int width, int cpus_per_task, int wanted,
                   std::vector<CpuUsage*>& usages) {
  if (wanted <= 0) return;
  BitArray group(width);
  int in_group = 0;
  int tasks = 0;
  for (int cpu = 0; cpu < width && tasks < wanted; ++cpu) {
    if (!candidates.test(cpu)) continue;
    group += cpu;
    if (++in_group < cpus_per_task) continue;
    auto* usage = new CpuUsage(group);
    usages.push_back(usage);
    if (dprintf_flag_is_set(D_FULLDEBUG, 0)) {
      dprintfx(D_FULLDEBUG, 0, "AFNT::#CpuManager# created CPU usage %s\n", string(*usage).chars());
    }
    group.reset(0);
    in_group = 0;
    ++tasks;
  }
}

}  // namespace

// Returns how many tasks, up to wanted, the machine's CPUs can take. IDEAL counts on all available
// CPUs, NOW on those not in use; another value of when gives 0. CPU usages are made for NOW in
// virtual space 0 and not while later spaces are evaluated.
int cmCpuManager::check_usage(const int& cpus_per_task, const int& needed, const int& wanted,
                              std::vector<CpuUsage*>& usages, BitArray* mask, const int& when,
                              StepScheduleResult* result) const {
  Machine* owner = machine();
  const char* name = machine_name(owner);
  const BitArray available = availCpusBArray();
  BitArray candidates = available;
  dprintfx(D_NEGOTIATE, 0, "AFNT: #CpuManager# checking cpu resources on %s, available cpus %s\n", name,
           logged_set(D_NEGOTIATE, available).chars());
  if (mask != nullptr) {
    dprintfx(D_FULLDEBUG, 0, "AFNT: #CpuManager# masking cpus %s\n", logged_set(D_FULLDEBUG, *mask).chars());
    candidates &= *mask;
  }
  // A negative count of CPUs per task asks for none.
  const int per_task = cpus_per_task > 0 ? cpus_per_task : 0;
  const bool present = ResourceAmountTime::currentVirtualSpace == 0;
  int answer = 0;
  if (when == QmAdapter::IDEAL) {
    // Zero CPUs per task is caught before the division. CPUs in use are disregarded: 16 candidates
    // at 4 per task allow 4 tasks, however busy they are.
    answer = per_task == 0 ? wanted : std::min(wanted, candidates.ones() / per_task);
  } else if (when == QmAdapter::NOW && (per_task == 0 || owner == nullptr || !owner->isConsumableCpusEnabled())) {
    answer = wanted;
    // Without CPU accounting the tasks share: each one gets a usage naming the whole candidate
    // set.
    for (int task = 0; present && task < wanted; ++task) usages.push_back(new CpuUsage(candidates));
  } else if (when == QmAdapter::NOW) {
    const BitArray free = ~used_under_evaluation(_used_cpus_ba, available.size());
    candidates &= free;
    // per_task cannot be 0 here, the branch above has taken that case. With 10 free candidates at
    // 4 per task and 3 wanted the answer is 2, and two CPUs remain unused.
    answer = std::min(wanted, candidates.ones() / per_task);
    dprintfx(D_FULLDEBUG, 0, "AFNT::#CpuManager# used cpus %s net cpus %s\n", logged_set(D_FULLDEBUG, free).chars(),
             logged_set(D_FULLDEBUG, candidates).chars());
    // Nothing is handed out if the machine falls short of needed, so the caller has no partial set
    // of usages to clean up.
    if (present && answer >= needed) hand_out_cpus(candidates, available.size(), per_task, wanted, usages);
  }
  // Too few tasks count as none, with the reason stored, when the whole machine was checked. With
  // a mask the smaller number is returned as it is and no reason is stored: an answer of 2 with 3
  // needed stays 2.
  if (answer < needed && mask == nullptr) {
    if (result != nullptr) {
      result->storeMachineResult(714,
                                 "This machine cannot not meet the %s request of this step. The number of tasks "
                                 "meeting the requirement = %d, needed = %d.",
                                 "RSet/CPU", answer, needed);
    }
    answer = 0;
  }
  dprintfx(D_NEGOTIATE, 0, "AFNT::#CpuManager# finished checking CPU resources on %s, RC=%d \n", name, answer);
  return answer;
}

// True when no CPU is at once in use in the spaces under evaluation, part of the requirement and
// part of this usage. With {0,1,2} in use and {2,3} both required and in the usage, CPU 2 clashes
// and the result is false. A null usage asks for no CPUs and passes.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage* usage) {
  if (usage == nullptr) return true;
  // Width 0 leaves the set as it is; widening matters for a complement, not for the intersections
  // here.
  BitArray clash = used_under_evaluation(_used_cpus_ba, 0);
  clash &= _used_cpus_ba.requirement;
  clash &= usage->cpuBArray();
  dprintfx(D_FULLDEBUG, 0, "AFNT #cmCpuManager# %s:  used_common_cpus = %s \n",
           "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", string(clash).chars());
  return clash.ones() < 1;
}

void cmCpuManager::trace(const char* operation) {
  string now(_used_cpus_ba.getVirtual(ResourceAmountTime::currentVirtualSpace,
                                      ResourceAmountTime::lastInterferingVirtualSpace));
  string all(_used_cpus_ba);
  dprintfx(D_FULLDEBUG, 0, "AFNT #cmCpuManager# %s:  _used_cpus_ba( virtual= %s all = %s ) \n", operation, now.chars(),
           all.chars());
}

// Restarts the virtual spaces from the given one upward. For 0 or less each space gets the real
// usage; for 2, the spaces from 2 on get what space 1 holds.
void cmCpuManager::initializeVirtualResources(int space) {
  // Held as a copy, because the loop writes to the slots and may make their container grow.
  const BitArray source = space <= 0 ? _used_cpus_ba.amount : _used_cpus_ba.getVirtual(space - 1, space - 1);
  for (int k = space < 0 ? 0 : space; k < ResourceAmountTime::numberVirtualSpaces; ++k) {
    resource_amount_detail::grown_slot(_used_cpus_ba.values, k) = source;
  }
  trace("void cmCpuManager::initializeVirtualResources(int)");
}

namespace {

// The requirement set, or the empty set when it lies below it in the library's ordering.
BitArray applied_requirement(const ResourceAmountEnh<BitArray>& used) {
  return used.requirement >= BitArray() ? used.requirement : BitArray();
}

}  // namespace

// The name speaks of resources, the set of CPUs in use. More resources therefore means fewer used
// CPUs, and the requirement is taken out of the set unless its connotation is AMOUNT_AVAILABLE.
// decreaseVirtualResourcesByRequirements is the mirror image over the same spaces.
void cmCpuManager::increaseVirtualResourcesByRequirements() {
  const BitArray amount = applied_requirement(_used_cpus_ba);
  const int from = ResourceAmountTime::currentVirtualSpace;
  const int to = ResourceAmountTime::lastInterferingVirtualSpace;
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
  if (_used_cpus_ba.connotation == AmountConnotation::AMOUNT_AVAILABLE) {
    _used_cpus_ba.decreaseVirtual(amount, from, to);
  } else {
    _used_cpus_ba.increaseVirtual(amount, from, to);
  }
  trace("void cmCpuManager::decreaseVirtualResourcesByRequirements()");
}

// Empties the requirement before the usages of another candidate are added one by one; the real
// and virtual sets are not touched.
void cmCpuManager::initializeRequirementsOnResources() {
  _used_cpus_ba.requirement = BitArray();
  trace("void cmCpuManager::initializeRequirementsOnResources()");
}

// Unlike test_schedule_with_requirements, this and the other methods that take a usage need one
// that is not null.
void cmCpuManager::increaseRequirementsOnResources(CpuUsage* usage) {
  _used_cpus_ba.requirement += usage->cpuBArray();
  trace("void cmCpuManager::increaseRequirementsOnResources(CpuUsage*)");
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage* usage) {
  _used_cpus_ba.requirement -= usage->cpuBArray();
  trace("void cmCpuManager::decreaseRequirementsOnResources(CpuUsage*)");
}

// Books a usage for real: its CPUs join the used set, hence the plus sign in a method named
// decrease. The virtual spaces are updated from 0, not from the current one, so that they agree
// with the real set.
void cmCpuManager::decreaseRealResources(CpuUsage* usage) {
  _used_cpus_ba.amount += usage->cpuBArray();
  _used_cpus_ba.increaseVirtual(usage->cpuBArray(), 0, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmCpuManager::decreaseRealResources(CpuUsage*)");
}

// Undoes decreaseRealResources and must be given the same usage, over the same range of spaces.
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

// An MCM counts tasks, not CPUs, so the usage is ignored and each call stands for one task.
// cmMcmManager::forward has already used it to pick the MCM.
void cmMcm::increaseRequirementsOnResources(CpuUsage*) {
  _tasks_running.requirement += 1;
  trace("void cmMcm::increaseRequirementsOnResources(CpuUsage*)");
}

void cmMcm::decreaseRequirementsOnResources(CpuUsage*) {
  _tasks_running.requirement -= 1;
  trace("void cmMcm::decreaseRequirementsOnResources(CpuUsage*)");
}

// As with the CPUs, fewer resources means more in use: one more running task in the real count and
// in the virtual spaces up to the last interfering one.
void cmMcm::decreaseRealResources(CpuUsage*) {
  _tasks_running.increaseReal(1, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmMcm::decreaseRealResources(CpuUsage*)");
}

void cmMcm::increaseRealResources(CpuUsage*) {
  _tasks_running.decreaseReal(1, ResourceAmountTime::lastInterferingVirtualSpace);
  trace("void cmMcm::increaseRealResources(CpuUsage*)");
}

// Gives the count of running tasks when the cluster schedules by ConsumableCpus, otherwise the
// CPUs of this MCM that are in use.
cmMcm::operator string() const {
  const Machine* owner = machine();
  const CpuManager* cpus = owner != nullptr ? owner->cpuManager() : nullptr;
  const QmCluster* cluster = QmConfig::this_cluster;
  if (cluster != nullptr && cluster->schedules_by("ConsumableCpus")) {
    string text("Tasks Running = ");
    text += string(_tasks_running.amount);
    return text;
  }
  // Without a machine or CPU manager the set is empty. Otherwise this MCM's share is cut out of
  // the set for the whole machine.
  BitArray in_use = cpus != nullptr ? cpus->_used_cpus_ba.amount : BitArray();
  // The local pointer named cpus hides the member function, hence the explicit this.
  in_use &= this->cpus();
  return string(in_use);
}

// --- cmMcmManager ---------------------------------------------------------------------------------

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager; }

// Passes the operation to the MCM whose id comes first in the usage. With ids 2 and 3 the task is
// booked on MCM 2 alone, so it is counted once; a usage without ids changes nothing. The list must
// hold cmMcm objects, since the cast is unchecked.
void cmMcmManager::forward(CpuUsage* usage, void (cmMcm::*operation)(CpuUsage*)) {
  for (QmMcm* mcm : mcmList()) {
    std::vector<int> ids = usage->mcmIds();
    if (ids.empty() || ids.front() != mcm->mcmId()) continue;
    (static_cast<cmMcm*>(mcm)->*operation)(usage);
  }
}

// For operations that concern the whole machine, in contrast to forward. The template is defined
// ahead of its uses here, which lets the compiler instantiate it for each lambda.
template <class Operation>
void cmMcmManager::forEachMcm(Operation operation) {
  for (QmMcm* mcm : mcmList()) operation(*static_cast<cmMcm*>(mcm));
}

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

// The four methods that take a usage differ just in the member function they hand on. Increase and
// decrease must be called with the same usage for the counts of its MCM to balance.
void cmMcmManager::increaseRequirementsOnResources(CpuUsage* usage) {
  forward(usage, &cmMcm::increaseRequirementsOnResources);
}

void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* usage) {
  forward(usage, &cmMcm::decreaseRequirementsOnResources);
}

void cmMcmManager::decreaseRealResources(CpuUsage* usage) { forward(usage, &cmMcm::decreaseRealResources); }

void cmMcmManager::increaseRealResources(CpuUsage* usage) { forward(usage, &cmMcm::increaseRealResources); }

// Hands the factories above to the base classes, so that code knowing just those can create the
// versions with books. The MCM factory is registered on request; the two managers are registered
// in either case.
void register_cm_cpu_books(bool with_mcm) {
  CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
  McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
  if (with_mcm) QmMcm::registerAlloc(cmMcm::allocMcm);
}
