// NegotiationLoop: one round of the central manager's negotiation loop at a time.
//
// The negotiation thread (cm::startNegotiations) makes one loop and runs cycle() for good; tests
// run cycles on a thread of their own. A cycle waits for a request when the interval
// (Max_CM_cycle_delay) is 0, runs one pass of the scheduler, then waits out the rest of the
// interval and, after a request, the minimum delay (Min_CM_cycle_delay) since the pass ended.
// Requests post negotiate_event with 1 under the event's lock; the loop's timer posts it with 0.
//
// The loop object and its timer belong to the thread that runs cycle(); the settings it reads are
// the cm object's (written by init_params).
#ifndef QM_CM_NEGOTIATIONLOOP_H
#define QM_CM_NEGOTIATIONLOOP_H

#include "qm/Timer.h"

class cm;

class NegotiationLoop {
 public:
  explicit NegotiationLoop(cm& central) : central_(central) {}
  NegotiationLoop(const NegotiationLoop&) = delete;
  NegotiationLoop& operator=(const NegotiationLoop&) = delete;

  // Waits as the interval asks, runs one pass, and returns when the next pass is due.
  void cycle();

 private:
  // Arms the timer for the seconds and waits for the event: 1 when a request ended the wait, 0
  // when the time ran out, -1 when no timer could be armed (the next pass is due at once).
  int timed_wait(int seconds);
  // After a wait: the event ends up unposted, whoever posted it.
  void reset_event();

  cm& central_;
  int last_orphan_check_ = 0;
  Timer timer_;
};

#endif
