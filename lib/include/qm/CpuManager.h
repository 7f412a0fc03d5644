// The CPU and multi-chip-module bookkeeping of a machine (least bases): CpuManager, McmManager
// and QmMcm.
//
// A CPU manager knows the machine's CPUs that may be handed out, an MCM manager the machine's
// modules, a module its id, its CPUs and its switch adapters; the central manager's kinds of them
// schedule. The start daemon of this edition reports no CPUs or modules (the machine report's
// items 25155 and 25156 carry them when a sender fills them). A daemon that keeps its own kinds registers makers (registerAlloc) before it makes any
// machine, and every manager or module the library makes is then of the daemon's kind. A
// machine owns its managers (QmMachine::initDynamicMembers makes them); a manager owns nothing of
// the machine, and the MCM manager's list holds the pointers of modules it owns. Values change
// only under the lock of the machine that holds them.
#ifndef QM_CPUMANAGER_H
#define QM_CPUMANAGER_H

#include <list>

#include "qm/BitArray.h"
#include "qm/Config.h"
#include "util/ContainerUtil.h"
#include "util/ResourceAmount.h"

class Machine;
class QmZephanAdapter;

class CpuManager : public QmConfig {
 public:
  typedef CpuManager* (*AllocFcn)();

  CpuManager() { stanza_type_ = 123; }
  ~CpuManager() override = default;

  using QmConfig::type_name;
  const char* type_name() const override { return "CpuManager"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  using QmConfig::fetch;

  // The maker of the managers the library makes (null: the plain CpuManager).
  static void registerAlloc(AllocFcn maker);
  static CpuManager* allocate();

  // A copy of the CPUs that may be handed out (bit i is CPU number i).
  BitArray availCpusBArray() const { return available_; }
  void set_availCpus(const BitArray& cpus) { available_ = cpus; }
  Machine* machine() const { return machine_; }
  void set_machine(Machine* machine) { machine_ = machine; }

  // The CPUs in use: the real set, the set of each scheduling space and the requirement set.
  ResourceAmountEnh<BitArray> _used_cpus_ba{AmountConnotation::AMOUNT_IN_USE};

 private:
  BitArray available_;
  Machine* machine_ = nullptr;  // the owner; not referenced
};

class QmMcm : public QmConfig {
 public:
  typedef QmMcm* (*AllocFcn)();

  QmMcm() { stanza_type_ = 125; }
  // Releases the module's adapters.
  ~QmMcm() override;
  QmMcm(const QmMcm&) = delete;
  QmMcm& operator=(const QmMcm&) = delete;

  using QmConfig::type_name;
  const char* type_name() const override { return "QmMcm"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  using QmConfig::fetch;

  static void registerAlloc(AllocFcn maker);
  static QmMcm* allocate();

  int mcmId() const { return mcm_id_; }
  void set_mcmId(int id) { mcm_id_ = id; }
  // The machine's CPUs on this module (bit i is CPU number i).
  const BitArray& cpus() const { return cpus_; }
  void set_cpus(const BitArray& cpus) { cpus_ = cpus; }
  Machine* machine() const { return machine_; }
  void set_machine(Machine* machine) { machine_ = machine; }
  // Modules order by id.
  int operator<(const QmMcm& other) const { return mcm_id_ < other.mcm_id_; }
  // The switch adapters on the module, in order; the list holds a reference on each.
  const std::list<QmZephanAdapter*>& adapters() const { return adapters_; }
  // Appends an adapter (the list takes a reference); null is ignored.
  void append_adapter(QmZephanAdapter* adapter);

  // The tasks running on the module: the real count, a change per scheduling space and the
  // requirement count.
  ResourceAmount<int> _tasks_running{AmountConnotation::AMOUNT_IN_USE};

 private:
  int mcm_id_ = 0;
  BitArray cpus_;
  std::list<QmZephanAdapter*> adapters_;  // referenced
  Machine* machine_ = nullptr;  // the owner; not referenced
};

class McmManager : public QmConfig {
 public:
  typedef McmManager* (*AllocFcn)();

  McmManager() { stanza_type_ = 123; }
  // Deletes the modules of its list.
  ~McmManager() override;
  McmManager(const McmManager&) = delete;
  McmManager& operator=(const McmManager&) = delete;

  using QmConfig::type_name;
  const char* type_name() const override { return "McmManager"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  using QmConfig::fetch;

  static void registerAlloc(AllocFcn maker);
  static McmManager* allocate();

  // The machine's modules in the machine's order; the manager owns them.
  RoutableContainerBase<std::list<QmMcm*>, QmMcm>& mcmList() { return mcms_; }
  const RoutableContainerBase<std::list<QmMcm*>, QmMcm>& mcmList() const { return mcms_; }
  // Takes over a module (the manager deletes it with itself).
  void append_mcm(QmMcm* mcm) {
    if (mcm != nullptr) mcms_.push_back(mcm);
  }
  // The module of that id, or null.
  QmMcm* getMCM(int id) const;
  // The module a device sits on: no lookup is made in this edition (-1).
  virtual int getDeviceMcmId(const string& device) const;
  Machine* machine() const { return machine_; }
  void set_machine(Machine* machine) { machine_ = machine; }

 private:
  RoutableContainerBase<std::list<QmMcm*>, QmMcm> mcms_;
  Machine* machine_ = nullptr;  // the owner; not referenced
};

#endif
