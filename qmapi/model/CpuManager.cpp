#include "qm/CpuManager.h"

#include <atomic>

#include "qm/ZephanAdapter.h"

namespace {

// Set while the process starts (before any machine is made); read by every allocation.
std::atomic<CpuManager::AllocFcn> cpu_manager_maker{nullptr};
std::atomic<McmManager::AllocFcn> mcm_manager_maker{nullptr};
std::atomic<QmMcm::AllocFcn> mcm_maker{nullptr};

}  // namespace

void CpuManager::registerAlloc(AllocFcn maker) { cpu_manager_maker.store(maker); }

CpuManager* CpuManager::allocate() {
  AllocFcn maker = cpu_manager_maker.load();
  return maker != nullptr ? maker() : new CpuManager;
}

void QmMcm::registerAlloc(AllocFcn maker) { mcm_maker.store(maker); }

QmMcm* QmMcm::allocate() {
  AllocFcn maker = mcm_maker.load();
  return maker != nullptr ? maker() : new QmMcm;
}

QmMcm::~QmMcm() {
  for (QmZephanAdapter* adapter : adapters_) adapter->rel_ref("QmMcm::adapters");
}

void QmMcm::append_adapter(QmZephanAdapter* adapter) {
  if (adapter == nullptr) return;
  adapter->get_ref("QmMcm::adapters");
  adapters_.push_back(adapter);
}

void McmManager::registerAlloc(AllocFcn maker) { mcm_manager_maker.store(maker); }

McmManager* McmManager::allocate() {
  AllocFcn maker = mcm_manager_maker.load();
  return maker != nullptr ? maker() : new McmManager;
}

McmManager::~McmManager() {
  for (QmMcm* mcm : mcms_) delete mcm;
}

QmMcm* McmManager::getMCM(int id) const {
  for (QmMcm* mcm : mcms_) {
    if (mcm->mcmId() == id) return mcm;
  }
  return nullptr;
}

int McmManager::getDeviceMcmId(const string&) const { return -1; }
