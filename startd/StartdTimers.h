// The start daemon's four interval timers, members of Startd, and the rule that turns the
// configuration into their intervals.
//
// ContextTimer is the polling timer (POLLING_FREQUENCY): the orphan check, then the poll. AcctTimer
// (JOB_ACCT_Q_POLICY, running only with usage accounting) and LimitTimer (the smaller of
// JOB_LIMIT_POLICY and JOB_ACCT_Q_POLICY) carry the starter table's accounting totals and limit
// checks; TerminatedJobTimer runs hourly over the terminated directory. Each action reaches the
// daemon through Startd::theStartd and runs holding the control lock.
//
// Each destructor stops its timer and waits until its action no longer runs (the library's
// IntervalTimer); Startd stops all four before any other member goes (cancelAllTimers).
#ifndef QM_STARTD_STARTDTIMERS_H
#define QM_STARTD_STARTDTIMERS_H

#include "qm/IntervalTimer.h"

class ContextTimer : public IntervalTimer {
 public:
  ContextTimer() = default;
  ~ContextTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class AcctTimer : public IntervalTimer {
 public:
  AcctTimer() = default;
  ~AcctTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class LimitTimer : public IntervalTimer {
 public:
  LimitTimer() = default;
  ~LimitTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

class TerminatedJobTimer : public IntervalTimer {
 public:
  TerminatedJobTimer() = default;
  ~TerminatedJobTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
};

// What the timer keywords give, in the units the timers take.
struct StartdTimerSettings {
  static constexpr int kDefaultPollingMs = 5000;
  static constexpr int kDefaultAcctMs = 300000;
  static constexpr int kTerminatedDirMs = 3600000;

  int polling_ms = kDefaultPollingMs;
  int polls_per_update = 24;
  int acct_ms = kDefaultAcctMs;        // JOB_ACCT_Q_POLICY, whether or not accounting is on
  int acct_timer_ms = 0;               // what the accounting timer gets: acct_ms with usage accounting
  int limit_ms = 0;                    // the limit timer's interval
};

// The settings from the keywords (0 stands for the default, logged), the polls per update in force
// and the frame's accounting flags (bit 2: usage accounting). Logs each setting. A JOB_LIMIT_POLICY
// that no keyword file sets (limit_policy_given false) takes the default without the invalid line.
StartdTimerSettings compute_timer_settings(int polling_frequency, int polls_per_update, int acct_q_policy,
                                           int limit_policy, int accounting_flags, int polls_per_update_in_force,
                                           bool limit_policy_given = true);

#endif
