// The bad adapters: a switch table that cannot be unloaded makes its adapter bad until it recovers
// (restoreWindows on every poll) or a reconfiguration's review finds it back in order. The flags of
// the adapter reconfiguration live here too.
#include "Startd.h"
#include "qm/Log.h"
#include "qm/SwitchTable.h"
#include "qm/TracedLock.h"

namespace {

constexpr const char* kBadAdaptersLock = "bad adapters lock";

}  // namespace

void Startd::adapterFailure(QmSwitchAdapter* adapter) {
  if (adapter == nullptr) return;
  const char* signature = "virtual void Startd::adapterFailure(QmSwitchAdapter*)";
  {
    TracedLock lock(bad_adapters_lock, kBadAdaptersLock, signature, TracedLock::WRITE);
    UiList<QmSwitchAdapter>::cursor_t cursor = nullptr;
    int listed = 0;
    while (QmSwitchAdapter* bad = badAdapters.next(cursor)) listed |= bad == adapter;
    if (!listed) {
      badAdapters.insert_last(adapter);
      adapter->get_ref(signature);
    }
  }
  handleSWTBLerror(adapter);
}

void Startd::adapterRecovery(QmSwitchAdapter* adapter) {
  const char* signature = "virtual void Startd::adapterRecovery(QmSwitchAdapter*)";
  int left = 0;
  if (adapter != nullptr) {
    TracedLock lock(bad_adapters_lock, kBadAdaptersLock, signature, TracedLock::WRITE);
    UiList<QmSwitchAdapter>::cursor_t cursor = nullptr;
    if (badAdapters.delete_elem(adapter, cursor) != nullptr) adapter->rel_ref(signature);
    left = badAdapters.count();
  }
  if (left == 0) starterTable.resumeStartdOnAdapterRecovery();
}

// The restore may call adapterRecovery, which takes the lock itself: the adapters are restored on
// references taken under the lock, after it is released.
void Startd::restoreWindows() {
  const char* signature = "void Startd::restoreWindows()";
  UiList<QmSwitchAdapter> copy;
  {
    TracedLock lock(bad_adapters_lock, kBadAdaptersLock, signature, TracedLock::READ);
    UiList<QmSwitchAdapter>::cursor_t cursor = nullptr;
    while (QmSwitchAdapter* adapter = badAdapters.next(cursor)) {
      adapter->get_ref(signature);
      copy.insert_last(adapter);
    }
  }
  while (QmSwitchAdapter* adapter = copy.delete_first()) {
    adapter->restoreWindows();
    adapter->rel_ref(signature);
  }
}

int Startd::reviewWindows() {
  const char* signature = "int Startd::reviewWindows()";
  UiList<QmSwitchAdapter> recovered;
  int still_bad = 0;
  {
    TracedLock lock(bad_adapters_lock, kBadAdaptersLock, signature, TracedLock::WRITE);
    UiList<QmSwitchAdapter>::cursor_t cursor = nullptr;
    while (QmSwitchAdapter* adapter = badAdapters.next(cursor)) {
      if (adapter->checkAdapterState() != 0) continue;
      badAdapters.delete_next(cursor);
      recovered.insert_last(adapter);
    }
    still_bad = badAdapters.count();
  }
  while (QmSwitchAdapter* adapter = recovered.delete_first()) {
    adapter->resetBadWindows();
    adapter->rel_ref(signature);
  }
  if (still_bad > 0) {
    handleSWTBLerror(nullptr);
  } else {
    starterTable.resumeStartdOnAdapterRecovery();
  }
  return still_bad;
}

// --- Flags of the adapter reconfiguration -----------------------------------------------------------

void Startd::set_reconfig_adapters() {
  if (theStartd != nullptr) theStartd->reconfig_adapters = 1;
}

void Startd::clear_reconfig_adapters() {
  if (theStartd != nullptr) theStartd->reconfig_adapters = 0;
}

int Startd::get_reconfig_adapters() { return theStartd != nullptr ? theStartd->reconfig_adapters.load() : 0; }

void Startd::set_dynamic_adapters() {
  if (theStartd != nullptr) theStartd->dynamic_adapters = 1;
}

void Startd::clear_dynamic_adapters() {
  if (theStartd != nullptr) theStartd->dynamic_adapters = 0;
}

int Startd::get_dynamic_adapters() { return theStartd != nullptr ? theStartd->dynamic_adapters.load() : 0; }
