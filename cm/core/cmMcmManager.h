// The central manager's CPU and multi-chip-module books of a machine: cmCpuManager, cmMcm and
// cmMcmManager, the daemon's kinds of the library's CpuManager, QmMcm and McmManager.
//
// The CPU manager keeps the machine's CPUs in use (_used_cpus_ba: the real set, the set of each
// scheduling space, the requirement set); an MCM keeps the tasks running on it (_tasks_running);
// the MCM manager forwards a CPU usage to the MCM of the usage's first MCM id (a usage of an MCM
// combination counts on its lowest-numbered MCM only; a usage without MCM ids on none).
//
// The scheduling-space protocol: initializeVirtualResources(s) gives the spaces s and later the
// value of space s - 1 (the real one for s = 0); the requirement applied (increase: given back,
// decrease: taken) reaches the spaces ResourceAmountTime::currentVirtualSpace to
// lastInterferingVirtualSpace. A requirement below the empty set (or below 0) applies as nothing.
//
// Real changes ("decrease" takes resources: the CPUs become used, one more task runs) reach the
// real value and the spaces 0 to ResourceAmountTime::lastInterferingVirtualSpace; later spaces keep
// theirs. Requirements are scratch state of a scheduling pass. An MCM's requirement counts the
// usages charged to it upwards, as the CPU requirement set does.
//
// Every operation ends with one D_FULLDEBUG line "AFNT #cmCpuManager# <operation>: ..." or
// "AFNT #cmMcm# <operation>: ..." giving the value under evaluation and the whole amount.
//
// The checks (read only): cmCpuManager::check_usage counts the tasks of P CPUs each that the
// machine's CPUs (within a mask, when given) hold in a time frame and, in the present (NOW,
// scheduling space 0), hands out one CpuUsage per task, first fit in ascending CPU number; the
// new usages carry no reference (the caller takes them over). cmMcmManager::check_usage places the
// task instances of a module affinity request on single modules, then (where a preference allows
// it) on combinations of modules, relaxing the preferences one step at a time, and appends one
// RSetUsage per instance placed (it holds the only references on its parts). A shortfall is filed
// in the scheduler's current result given (713: only preferences were missed, 714: a failed
// requirement); a null result files nothing. Time frames are QmAdapter::_can_service_when values.
//
// Creation: the cm and cmMachine constructors register allocCpuMgr, allocMcmMgr (and the cm one
// allocMcm) with the library, so every manager and module the library makes is of these kinds.
// Locks: none; the values change under the lock of the machine that holds them.
#ifndef QM_CM_CMMCMMANAGER_H
#define QM_CM_CMMCMMANAGER_H

#include <list>
#include <vector>

#include "qm/CpuManager.h"

class AdapterReq;
class CpuUsage;
class McmReq;
class QmAdapterUsage;
class QmZephanAdapter;
class RSetUsage;
class StepScheduleResult;

class cmCpuManager : public CpuManager {
 public:
  static CpuManager* allocCpuMgr();

  // The tasks of cpus_per_task CPUs each that fit, at most wanted; 0 and 714 filed when fewer than
  // needed fit and no mask is given (with a mask the partial count comes back, nothing filed).
  int check_usage(const int& cpus_per_task, const int& needed, const int& wanted, std::vector<CpuUsage*>& usages,
                  BitArray* mask, const int& when, StepScheduleResult* result = nullptr) const;
  // True when the usage's CPUs clash with no CPU both in use over the spaces under evaluation and
  // in the requirement set.
  bool test_schedule_with_requirements(CpuUsage* usage);

  void initializeVirtualResources(int space);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* usage);
  void decreaseRequirementsOnResources(CpuUsage* usage);
  // The usage's CPUs become used.
  void decreaseRealResources(CpuUsage* usage);
  // The usage's CPUs are given back.
  void increaseRealResources(CpuUsage* usage);

 private:
  void trace(const char* operation);
};

class cmMcm : public QmMcm {
 public:
  static QmMcm* allocMcm();

  void initializeVirtualResources(int space);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* usage);
  void decreaseRequirementsOnResources(CpuUsage* usage);
  // One more task runs on the module.
  void decreaseRealResources(CpuUsage* usage);
  // One task less.
  void increaseRealResources(CpuUsage* usage);

  // "Tasks Running = <n>" when the cluster schedules by "ConsumableCpus", else the module's CPUs
  // in use now.
  virtual explicit operator string() const;

 private:
  void trace(const char* operation);
};

class cmMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr();

  using CpuCounts = std::vector<int>;
  using CpuUsageLists = std::vector<std::vector<CpuUsage*>>;
  using AdapterCounts = std::vector<int>;
  using AdapterUsageLists = std::vector<std::vector<QmAdapterUsage*>>;
  using McmIds = std::vector<int>;

  // The module affinity check (see above): the instances met, at most wanted. pref_level is
  // written only on a shortfall.
  int check_usage(const McmReq& request, const int& needed, const int& wanted, std::vector<RSetUsage*>& usages,
                  const int& when, int& pref_level, StepScheduleResult* result = nullptr) const;
  // Per module, in list order: the instances its CPUs hold and their usages (the lists hold a
  // reference on each), and, when adapter affinity is in force, the same of its adapters.
  void createSingleMcmUsages(CpuCounts& cpu_counts, CpuUsageLists& cpu_lists, AdapterCounts& adapter_counts,
                             AdapterUsageLists& adapter_lists, const McmReq& request, int wanted, int when) const;
  // The union of the CPU sets of the modules named, as wide as the machine's available CPUs.
  void mcmsCpuArray(McmIds::const_iterator begin, McmIds::const_iterator end, BitArray& cpus) const;
  // The adapters of the modules named, in the order of the ids (the list is emptied first).
  void mcmsAdpList(McmIds::const_iterator begin, McmIds::const_iterator end,
                   std::list<QmZephanAdapter*>& adapters) const;
  // The instances the combination's single modules still hold (the smaller of CPUs and adapters
  // when adapter affinity is in force in the working request).
  int checkSingleMcmUsages(const CpuCounts& cpu_counts, const AdapterCounts& adapter_counts, const McmIds& combination,
                           const McmReq& working) const;
  // The instances whose CPUs span the combination (only for a working request that has a
  // preference and no requirement), their usages in multi (which holds a reference on each).
  int check_createMultiMcmsUsages(std::vector<CpuUsage*>& multi, const BitArray& used, const McmIds& combination,
                                  const McmReq& working, int wanted, int when) const;
  // One round: take instances of the combination become RSET usages appended to usages.
  void collectMcmUsages(std::vector<RSetUsage*>& usages, CpuCounts& cpu_counts, CpuUsageLists& cpu_lists,
                        std::vector<CpuUsage*>& multi, BitArray& used, AdapterCounts& adapter_counts,
                        AdapterUsageLists& adapter_lists, const McmIds& combination, const McmReq& working, int take,
                        int when) const;
  // Releases what the per-module lists still hold and empties them.
  void deleteSingleMcmUsages(CpuUsageLists& cpu_lists, AdapterUsageLists& adapter_lists) const;
  // "memory/adapter affinity" with "(cpu & adapter)", "(cpu)" or "(adp)" for the sides that lack.
  const char* determineLackingResource(const McmReq& request, const CpuCounts& cpu_counts,
                                       const AdapterCounts& adapter_counts) const;
  // 1 when the single module of the combination was advanced to the next candidate.
  int getNextSingleMcmCombination(McmIds& candidates, McmIds& combination) const;
  // 1 when the combination was advanced to the next subset of the candidates (the next size after
  // the last subset of a size); both are sorted ascending first.
  int getNextMultiMcmCombination(McmIds& candidates, McmIds& combination) const;

  // Every MCM of the list.
  void initializeVirtualResources(int space);
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  void initializeRequirementsOnResources();
  // The MCM of the usage.
  void increaseRequirementsOnResources(CpuUsage* usage);
  void decreaseRequirementsOnResources(CpuUsage* usage);
  void decreaseRealResources(CpuUsage* usage);
  void increaseRealResources(CpuUsage* usage);

 private:
  // The ids of the modules in the modules' own order.
  McmIds candidate_ids() const;
  // Files a shortfall (713 or 714, see check_usage); the instances met afterwards.
  int record_shortfall(const McmReq& request, const char* lacking, int met, int needed, std::vector<RSetUsage*>& usages,
                       int when, StepScheduleResult* result) const;
  // Calls the operation on each MCM whose id is the usage's first MCM id.
  void forward(CpuUsage* usage, void (cmMcm::*operation)(CpuUsage*));
  // Calls the operation on every MCM, in list order.
  template <class Operation>
  void forEachMcm(Operation operation);
};

// Installs the three makers with the library (the CPU and MCM manager makers alone when
// with_mcm is false: a machine's constructor registers only those).
void register_cm_cpu_books(bool with_mcm);

#endif
