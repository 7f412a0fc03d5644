// CMRTimer: the master's failover timer. Its period is the failover interval of the
// central-manager state (Master::failoverInterval, in seconds): the heartbeat interval while this
// machine is the active central manager, the central-manager timeout while it stands by; 0 (on a
// machine off the list) leaves it stopped. Each tick a stand-by master checks the machines before
// it (Master::check_on_cm) once a timeout has passed since its last check, and an active master
// sends its heartbeats (Master::send_heartbeats) once a heartbeat interval has passed since the
// last ones; a check that makes this machine active sends them in the same tick.
//
// The action runs on the timer's own thread with a configuration read hold and without the
// control lock; the times below are touched by that thread alone.
#ifndef QM_MASTER_CMRTIMER_H
#define QM_MASTER_CMRTIMER_H

#include <ctime>

#include "qm/IntervalTimer.h"

class CMRTimer : public IntervalTimer {
 public:
  ~CMRTimer() override;
  void IntervalAction() override;

  time_t lastHeartbeatSent() const { return last_heartbeat_sent_; }
  time_t lastHeartbeatCheck() const { return last_heartbeat_check_; }

 private:
  time_t last_heartbeat_sent_ = 0;
  time_t last_heartbeat_check_ = 0;
  time_t now_ = 0;  // the current tick
};

#endif
