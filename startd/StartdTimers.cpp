/*
 * Runs the daemon's periodic work and decides how often it happens. init_wakeup_timers gathers the
 * keyword values, compute_timer_settings turns them into bounded millisecond intervals, and
 * update_interval hands these to the timers, whose actions then call into the daemon. An interval
 * of 0 stops a timer: that keeps the accounting timer off, and it is the first half of every stop,
 * followed by a wait for an action still running. pollsPerUpdate links successive calls, being the
 * result of one and the fallback of the next.
 */
#include "StartdTimers.h"

#include <climits>

#include "Startd.h"
#include "StartdLocks.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"

// --- The actions ------------------------------------------------------------------------------------

ContextTimer::~ContextTimer() {
  // Stopping comes before waiting, so no new run starts behind the wait. Both belong in this
  // destructor: once it ends, the object is a plain IntervalTimer and a virtual call no longer
  // reaches this class's action.
  update_interval(0);
  wait_till_inactive();
}

void ContextTimer::IntervalAction() {
  Startd* daemon = Startd::theStartd;
  // A tick without a daemon object does nothing; the timer itself keeps its interval.
  if (daemon == nullptr) return;
  daemon->check_orphan();
  daemon->updateContext();
}

AcctTimer::~AcctTimer() {
  update_interval(0);
  wait_till_inactive();
}

void AcctTimer::IntervalAction() {
  if (Startd* daemon = Startd::theStartd) daemon->starterTable.send_acct_totals();
}

LimitTimer::~LimitTimer() {
  update_interval(0);
  wait_till_inactive();
}

void LimitTimer::IntervalAction() {
  if (Startd* daemon = Startd::theStartd) daemon->starterTable.job_limit_check();
}

TerminatedJobTimer::~TerminatedJobTimer() {
  update_interval(0);
  wait_till_inactive();
}

// An unreadable terminated directory is logged and tried again at the next hour.
void TerminatedJobTimer::IntervalAction() {
  if (Startd* daemon = Startd::theStartd) daemon->check_terminated_dir(1);
}

// --- The settings -----------------------------------------------------------------------------------

namespace {

int milliseconds(long long seconds) {
  // Widened before multiplying, then clamped: 3000000 seconds would be 3000000000 ms, above
  // INT_MAX, and becomes 2147483647 instead of wrapping.
  long long ms = seconds * 1000;
  if (ms > INT_MAX) return INT_MAX;
  if (ms < INT_MIN) return INT_MIN;
  return static_cast<int>(ms);
}

const char kSet[] = "Set %s to %d\n";

// A setting of 0 stands for the default, logged under the name given when a file gave the 0.
int interval_or_default(const char* name, int seconds, int default_ms, bool given = true) {
  // default_ms is already in milliseconds, so only the configured value is converted.
  if (seconds != 0) return milliseconds(seconds);
  if (given) dprintfx(D_ALWAYS, 0, "Invalid \"%s\": %d. Using default.\n", name, 0);
  return default_ms;
}

}  // namespace

StartdTimerSettings compute_timer_settings(int polling_frequency, int polls_per_update, int acct_q_policy,
                                           int limit_policy, int accounting_flags, int polls_per_update_in_force,
                                           bool limit_policy_given) {
  StartdTimerSettings settings;
  // The two names are the ones the daemon has always logged.
  settings.polling_ms =
      interval_or_default("POLLING_FEQUENCY", polling_frequency, StartdTimerSettings::kDefaultPollingMs);
  dprintfx(D_ALWAYS, 0, kSet, "POLLING_FREQENCY", settings.polling_ms / 1000);

  if (polls_per_update == 0) {
    dprintfx(D_ALWAYS, 0, "Invalid \"POLLS_PER_UPDATE\". Using default.\n");
    // A 0 keeps the count in force, not the built-in 24, unlike the other keywords, which fall
    // back to a fixed or derived default.
    settings.polls_per_update = polls_per_update_in_force;
  } else {
    settings.polls_per_update = polls_per_update;
  }
  dprintfx(D_ALWAYS, 0, kSet, "POLLS_PER_UPDATE", settings.polls_per_update);

  settings.acct_ms = interval_or_default("JOB_ACCT_Q_POLICY", acct_q_policy, StartdTimerSettings::kDefaultAcctMs);
  dprintfx(D_ALWAYS, 0, kSet, "JOB_ACCT_Q_POLICY", settings.acct_ms / 1000);
  settings.acct_timer_ms = (accounting_flags & 2) != 0 ? settings.acct_ms : 0;

  // The product is formed in 64 bits because polling_ms may already be clamped to INT_MAX. With
  // the defaults it is 5000 * 24 = 120000 ms.
  long long product = static_cast<long long>(settings.polling_ms) * settings.polls_per_update;
  int per_update_ms = product > INT_MAX ? INT_MAX : (product < INT_MIN ? INT_MIN : static_cast<int>(product));
  // An unset limit policy follows the update period: 120000 ms with the defaults, which stays
  // below the accounting interval of 300000 and so becomes the limit timer's interval.
  int limit_ms = interval_or_default("JOB_LIMIT_POLICY", limit_policy, per_update_ms, limit_policy_given);
  dprintfx(D_ALWAYS, 0, kSet, "JOB_LIMIT_POLICY", limit_ms / 1000);
  // Bounded by the accounting interval even while accounting is off.
  settings.limit_ms = limit_ms < settings.acct_ms ? limit_ms : settings.acct_ms;
  return settings;
}

void Startd::init_wakeup_timers() {
  // This early test only spares the configuration work; the one under the lock decides.
  if (shuttingDown) return;
  int polling_frequency = 5, polls_per_update = 24;
  if (QmMachineStanza* stanza = local_stanza()) {
    polling_frequency = stanza->polling_frequency();
    polls_per_update = stanza->polls_per_update();
    // The stanza's reference is given back once both values are copied out.
    stanza->rel_ref("Startd::init_wakeup_timers");
  }
  int acct_q_policy = 300, limit_policy = 0;
  if (QmConfig::this_cluster != nullptr) {
    acct_q_policy = QmConfig::this_cluster->job_acct_q_policy();
    limit_policy = QmConfig::this_cluster->job_limit_policy();
  }
  StartdTimerSettings settings =
      compute_timer_settings(polling_frequency, polls_per_update, acct_q_policy, limit_policy, accountingFlags(),
                             pollsPerUpdate, param_is_defined("JOB_LIMIT_POLICY") != 0);
  pollsPerUpdate = settings.polls_per_update;
  // Under shutdown_lock: a shutdown that stopped the timers has set shuttingDown first.
  const char* signature = "void Startd::init_wakeup_timers()";
  ValueTracedLock lock(shutdown_lock, kShutdownLockTexts, signature, ValueTracedLock::WRITE);
  // Tested again because a shutdown may have begun while the settings were computed; arming now
  // would restart timers it has stopped.
  if (shuttingDown) return;
  contextTimer.update_interval(settings.polling_ms);
  acctTimer.update_interval(settings.acct_timer_ms);
  limitTimer.update_interval(settings.limit_ms);
  terminatedJobTimer.update_interval(StartdTimerSettings::kTerminatedDirMs);
}

void Startd::cancelAllTimers() {
  // All four are stopped before the first wait, so none starts a new run while another is waited
  // for.
  contextTimer.update_interval(0);
  acctTimer.update_interval(0);
  limitTimer.update_interval(0);
  terminatedJobTimer.update_interval(0);
  contextTimer.wait_till_inactive();
  acctTimer.wait_till_inactive();
  limitTimer.wait_till_inactive();
  terminatedJobTimer.wait_till_inactive();
}
