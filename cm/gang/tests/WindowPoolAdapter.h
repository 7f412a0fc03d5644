// A switch adapter (kind 67) with a pool of windows, as this edition's adapters have none: taking
// a usage takes a window and is refused with an error once the pool is empty; giving the usage
// back returns its window. It counts the takes asked for and the commits.
#ifndef QM_CM_TESTS_WINDOWPOOLADAPTER_H
#define QM_CM_TESTS_WINDOWPOOLADAPTER_H

#include "qm/Adapter.h"
#include "qm/QmError.h"
#include "qm/SubTypes.h"

class WindowPoolAdapter : public QmAdapter {
 public:
  explicit WindowPoolAdapter(int windows) : QmAdapter(QM_TYPE_SWITCH_ADAPTER), windows_left(windows) {}

  QmError* takeUsage(QmAdapterUsage* usage, int mpl) override {
    ++takes;
    if (windows_left <= 0) {
      return new QmError(-1, QmError::ERROR, 0, 0, "Adapter %s has no free window.\n", adapterName().chars());
    }
    --windows_left;
    return QmAdapter::takeUsage(usage, mpl);
  }
  QmError* increaseRealResources(QmAdapterUsage* usage, int mpl) override {
    ++windows_left;
    return QmAdapter::increaseRealResources(usage, mpl);
  }
  void commitUsage(QmAdapterUsage*, int) override { ++commits; }

  int windows_left;
  int takes = 0;
  int commits = 0;
};

#endif
