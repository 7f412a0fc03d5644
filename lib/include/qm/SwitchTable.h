// Switch tables: QmSwitchTable (the adapter windows of one step on one switch network),
// QmSwitchAdapter (an adapter that loads, unloads and cleans such tables) and
// StepSwitchTableFunctor, the action that Step::traverseSwitchTables applies to each table of a
// step together with the machine's adapter the table is for.
//
// This edition models no switch windows: a step carries no switch table, so every walk visits
// nothing, and a plain QmSwitchAdapter loads, unloads and cleans without error. The contract the
// daemons rely on: each adapter operation answers 0 on success; failure mode 1 means that a failed
// load fails the step.
//
// A functor belongs to the code that walks with it and is used by one thread at a time; tables
// and adapters are guarded by the lock of the step or machine that holds them.
#ifndef QM_SWITCHTABLE_H
#define QM_SWITCHTABLE_H

#include "qm/Adapter.h"
#include "qm/String.h"
#include "qm/SubTypes.h"

class Step;

class QmSwitchTable {
 public:
  // The communication protocol the table's windows serve.
  enum protocol : int { MPI = 0, DEXI = 1, MPI_DEXI = 2 };

  explicit QmSwitchTable(protocol kind = MPI) : table_protocol(kind) {}
  virtual ~QmSwitchTable() = default;

  protocol table_protocol;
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

  // Each answers 0 on success; otherwise error holds the reason.
  virtual int loadSwitchTable(Step& step, QmSwitchTable& table, string& error);
  virtual int unloadSwitchTable(Step& step, QmSwitchTable& table, string& error);
  virtual int cleanSwitchTable(QmSwitchTable& table, string& error);
  // 1: a failed load fails the step; any other mode lets another adapter serve the protocol.
  virtual int failureMode() { return 0; }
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
