#include "qm/SwitchTable.h"

#include "qm/Step.h"

int QmSwitchAdapter::loadSwitchTable(Step&, QmSwitchTable&, string&) { return 0; }

int QmSwitchAdapter::unloadSwitchTable(Step&, QmSwitchTable&, string&) { return 0; }

int QmSwitchAdapter::cleanSwitchTable(QmSwitchTable&, string&) { return 0; }

// A step of this edition carries no switch table: the walk visits nothing and completes.
int Step::traverseSwitchTables(StepSwitchTableFunctor& functor) {
  (void)functor;
  return 1;
}
