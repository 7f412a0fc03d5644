// Switch tables: QmSwitchTable (the adapter windows of one step on one switch network),
// QmSwitchAdapter (an adapter that loads, unloads and cleans such tables), QmWindowIds (the
// adapter's windows: those in use by loaded tables and those found bad) and
// StepSwitchTableFunctor, the action that Step::traverseSwitchTables applies to each table of a
// step together with the machine's adapter the table is for.
//
// Steps of this edition carry no switch table, so Step::traverseSwitchTables visits nothing; a
// caller that holds a table of its own (a test) loads and unloads it on an adapter directly.
//
// The contract the daemons rely on: each table operation answers 0 on success; failure mode 1
// means that a failed load fails the step. An adapter has an operational state (QmAdapter's:
// kOpStateUp, the default, is good; any other value is bad). While the state is bad a load or an unload fails;
// a failed unload tells the daemon frame (QmSwitchAdapter::failure_hook, which the frame sets to
// its adapterFailure), and restoreWindows, once the state is good again, clears the bad windows
// and tells the frame that the adapter recovered (recovery_hook, the frame's adapterRecovery).
// checkAdapterState() is the state test: 0 good, 1 bad.
//
// Locking: an adapter's windows are guarded by the adapter's own mutex (its state is atomic), so the daemon's
// threads (the poll, the transactions, the adapter events) may call any of these at once; the
// hooks run after the mutex is released. A functor belongs to the code that walks with it and is
// used by one thread at a time.
#ifndef QM_SWITCHTABLE_H
#define QM_SWITCHTABLE_H

#include <mutex>
#include <set>
#include <vector>

#include "qm/Adapter.h"
#include "qm/String.h"
#include "qm/SubTypes.h"

class QmConfig;
class Step;

class QmSwitchTable {
 public:
  // The communication protocol the table's windows serve.
  enum protocol : int { MPI = 0, DEXI = 1, MPI_DEXI = 2 };

  explicit QmSwitchTable(protocol kind = MPI) : table_protocol(kind) {}
  virtual ~QmSwitchTable() = default;

  protocol table_protocol;
  // The adapter windows the table uses.
  std::vector<int> windows;
};

// The windows of one adapter: those that loaded tables use and those that failed. Not locked by
// itself: its adapter's mutex guards it.
class QmWindowIds {
 public:
  // Forgets every window marked bad.
  void resetBadWindows() { bad_.clear(); }
  void markBad(int window) { bad_.insert(window); }
  int isBad(int window) const { return bad_.count(window) != 0; }
  int badCount() const { return static_cast<int>(bad_.size()); }
  void markUsed(int window) { used_.insert(window); }
  void release(int window) { used_.erase(window); }
  int inUse(int window) const { return used_.count(window) != 0; }
  int usedCount() const { return static_cast<int>(used_.size()); }
  // The bad windows in ascending order.
  std::vector<int> badWindows() const { return std::vector<int>(bad_.begin(), bad_.end()); }

 private:
  std::set<int> used_;
  std::set<int> bad_;
};

class QmSwitchAdapter : public QmAdapter {
 public:
  QmSwitchAdapter() : QmAdapter(QM_TYPE_SWITCH_ADAPTER) {}
  // A switch adapter of one of the switch kinds (67, 70, 94, 145); any other kind makes 67.
  explicit QmSwitchAdapter(int kind) : QmAdapter(is_switch_kind(kind) ? kind : QM_TYPE_SWITCH_ADAPTER) {}
  static int is_switch_kind(int kind) {
    return kind == QM_TYPE_SWITCH_ADAPTER || kind == QM_TYPE_LOCAL_SWITCH_ADAPTER ||
           kind == QM_TYPE_MEMBER_SWITCH_ADAPTER || kind == QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS;
  }
  ~QmSwitchAdapter() override = default;

  // Each answers 0 on success; otherwise error holds the reason. A load marks the table's windows
  // in use, an unload or a clean gives them back; a load or unload fails while the state is bad,
  // and a failed unload calls failure_hook with this adapter.
  virtual int loadSwitchTable(Step& step, QmSwitchTable& table, string& error);
  virtual int unloadSwitchTable(Step& step, QmSwitchTable& table, string& error);
  virtual int cleanSwitchTable(QmSwitchTable& table, string& error);
  // 1: a failed load fails the step; any other mode lets another adapter serve the protocol.
  virtual int failureMode() { return 1; }
  // The state test: 0 while the operational state is good, 1 while it is bad.
  virtual int checkAdapterState();
  // Tries to bring the adapter's windows back: once the state is good the bad windows are
  // cleared and recovery_hook is called with this adapter; while it is bad nothing changes.
  virtual void restoreWindows();
  // Windows that a step's starter found failed: each is marked bad. message receives the text
  // the adapter makes of them ("windows 3 5 marked bad").
  virtual void windowFailure(const std::vector<int>& windows, string& message);

  // The window ids under the adapter's mutex: the function runs with them.
  template <class Function>
  auto withWindowIds(Function&& function) {
    std::lock_guard<std::mutex> guard(mutex_);
    return function(window_ids_);
  }
  // QmWindowIds::resetBadWindows under the adapter's mutex.
  void resetBadWindows();

  // The library's switch adapter of an adapter stanza (type 0) whose network type is "switch",
  // with a reference for the caller; null for any other stanza. One object per adapter name for
  // the life of the process (a table holds a reference on each), so the adapter a daemon knows as
  // bad is the same object after a reconfiguration.
  static QmSwitchAdapter* of_stanza(QmConfig* stanza);

  // The daemon frame's answers to a failed unload and to a recovery (null: nobody hears).
  static void (*failure_hook)(QmSwitchAdapter* adapter);
  static void (*recovery_hook)(QmSwitchAdapter* adapter);

 private:
  std::mutex mutex_;
  QmWindowIds window_ids_;
};

class StepSwitchTableFunctor {
 public:
  explicit StepSwitchTableFunctor(const string& name) : name_(name) {}
  virtual ~StepSwitchTableFunctor() = default;
  // Nonzero goes on with the next table, 0 ends the walk.
  virtual int operator()(QmSwitchAdapter* adapter, Step* step, QmSwitchTable* table) = 0;
  const string& name() const { return name_; }

 private:
  string name_;
};

#endif
