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
// Creation: the cm and cmMachine constructors register allocCpuMgr, allocMcmMgr (and the cm one
// allocMcm) with the library, so every manager and module the library makes is of these kinds.
// Locks: none; the values change under the lock of the machine that holds them.
#ifndef QM_CM_CMMCMMANAGER_H
#define QM_CM_CMMCMMANAGER_H

#include "qm/CpuManager.h"

class CpuUsage;

class cmCpuManager : public CpuManager {
 public:
  static CpuManager* allocCpuMgr();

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

 private:
  void trace(const char* operation);
};

class cmMcmManager : public McmManager {
 public:
  static McmManager* allocMcmMgr();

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
