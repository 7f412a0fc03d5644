// RestartTimer: the master's interval timer that lowers the daemons' restart counts, one per
// restart interval (Master::restartInterval), so that a daemon may again die and be restarted.
#ifndef QM_MASTER_RESTARTTIMER_H
#define QM_MASTER_RESTARTTIMER_H

#include "qm/IntervalTimer.h"

class RestartTimer : public IntervalTimer {
 public:
  ~RestartTimer() override;
  // Calls Master::decrementRestartCounts.
  void IntervalAction() override;
};

#endif
