// The central manager's signals, threads, shutdown and negotiation loop.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "NegotiationLoop.h"
#include "NegotiatorCmd.h"
#include "Scheduler.h"
#include "cm.h"
#include "qm/Cluster.h"
#include "qm/DaemonNames.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/Thread.h"

// --- Signals and shutdown -----------------------------------------------------------------------

// SIGQUIT is left to its usual action: the central manager does not take it.
void cm::set_sigs() {
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
  registerSignal(SIGHUP);
  // SIGPIPE goes through the origin thread's object instead of registerSignal, and is left as it
  // was when no such object exists.
  if (Thread::origin_thread != nullptr) Thread::origin_thread->handle_signal(SIGPIPE);
}

void cm::handleSigint() {
  dprintfx(D_ALWAYS, 0, "Killed by SIGINT\n");
  shutdown();
}

void cm::handleSigterm() {
  dprintfx(D_ALWAYS, 0, "Killed by SIGTERM\n");
  shutdown();
}

// QmNetProcess::shutdown comes before the exit step, which still needs to stop the collector
// listener. Should exit return, _exit ends the process at once with the same status.
void cm::shutdown(int status) {
  QmNetProcess::shutdown();
  exit(status);
  _exit(status);
}

void cm::exit(int status) {
  // In state 1 the listener and the printer are left alone; in any other state both are dealt with
  // before NetProcess::exit.
  if (collector_state.load() != 1) stopCollectorAndPrinting();
  NetProcess::exit(status);
}

void cm::stopCollectorAndPrinting() {
  int listening = 0;
  // Only the caller that moves the state from 0 to 2 stops the listener and counts a cancel, so
  // two threads ending the daemon together cannot do it twice. Closing and disabling print follow
  // on each call.
  if (collector_state.compare_exchange_strong(listening, 2)) {
    collector_listener.stop();
    collector_cancels++;
  }
  collector_listener.close();
  if (Printer* printer = Printer::defPrinter()) printer->disablePrint();
}

// --- Threads ------------------------------------------------------------------------------------

void cm::startThreads() {
  startStreamConnectionThread();
  startCollectorConnectionThread();
  startUnixConnectionThread();
  if (Machine* local = localMachine()) local->queueStreamMaster(new CMnotifyTxOut);
  if (Printer::defPrinter() != nullptr && dprintf_flag_is_set(D_ACCOUNT, 0)) thread_count_timer.update_interval(300000);
  int rc = Thread::start(Thread::default_attrs, cm::negotiateThread, this, 1, "negotiateThread");
  int status = negotiationStartExitStatus(rc);
  if (status == 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new negotiation thread. rc = %d.\n", rc);
  shutdown(status);
}

// Without the negotiation thread the daemon schedules nothing: the master must see a failure, not
// a requested stop, so the end is not status 0.
int cm::negotiationStartExitStatus(int rc) { return rc >= 0 ? 0 : 1; }

int cm::collectorStreamPort() {
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->collector_stream_port() : 9612;
}

int cm::startCollectorConnectionThread() {
  // Port and service are set before the thread starts, because the listener is handed over at that
  // point. State 0 is stored only on success, which is what lets stopCollectorAndPrinting stop the
  // listener later.
  collector_listener.set_port(collectorStreamPort());
  collector_listener.set_service(string(NegotiatorCollectorService));
  int rc = startStreamConnectionThread(&collector_listener);
  if (rc == 0) collector_state.store(0);
  return rc;
}

void cm::tapNegotiatorThread() {
  if (negotiation_requested.load() == 0) return;
  negotiation_requested.store(0);
  dprintfx(D_NEGOTIATE, 0, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
  if (Max_CM_cycle_delay <= 0) return;
  negotiate_event.lock();
  // The value 1 makes the waiting timed_wait report an interruption. A post still pending already
  // wakes the loop, so it is not repeated.
  if (!negotiate_event.isPosted()) negotiate_event.do_post(1);
  negotiate_event.unlock();
}

void cm::negotiateThread(void* central) { static_cast<cm*>(central)->startNegotiations(); }

void cm::startNegotiations() {
  NegotiationLoop loop(*this);
  for (;;) loop.cycle();
}

// --- The negotiation loop -----------------------------------------------------------------------

void NegotiationLoop::cycle() {
  cm& central = central_;
  if (central.Max_CM_cycle_delay == 0) {
    central.negotiate_event.wait();
    reset_event();
  }
  dprintfx(D_NEGOTIATE, 0, "Dispatching.\n");
  int start = static_cast<int>(time(nullptr));
  // Orphans are looked for at most once per maximum delay: with 300 seconds and a check at 1000, a
  // pass at 1200 skips it and one at 1300 runs it.
  if (start - last_orphan_check_ >= central.Max_CM_cycle_delay) {
    last_orphan_check_ = start;
    central.check_orphan();
  }
  if (central.scheduler != nullptr) central.scheduler->do_dispatching();

  int interval = central.Max_CM_cycle_delay;
  if (interval <= 0) return;
  int end = static_cast<int>(time(nullptr));
  int rest = interval - (end - start);
  // The wait covers what the pass left of the interval: with 300 seconds and a pass of 40, rest is
  // 260. A timeout, or a timer that was not armed, goes straight to the next pass.
  if (rest > central.Min_CM_cycle_delay && timed_wait(rest) <= 0) return;
  // The wait was interrupted by a request (or there was no time left of the interval): the next
  // pass comes no sooner than the minimum delay after this one ended, unless steps wait for it.
  for (;;) {
    if (central.immediate_steps_list.size() > 0) return;
    // Measured afresh after each interruption: with a minimum of 20 seconds and a request 5
    // seconds after the end, 15 remain, so repeated requests cannot prolong the delay.
    int left = central.Min_CM_cycle_delay - (static_cast<int>(time(nullptr)) - end);
    if (timed_wait(left) <= 0) return;
  }
}

// Gives 1 when a request ended the wait, 0 when the time ran out and -1 when no timer was armed,
// in which case it does not wait at all.
int NegotiationLoop::timed_wait(int seconds) {
  Event& event = central_.negotiate_event;
  dprintfx(D_NEGOTIATE, 0, "Enabling dispatching timer for %d seconds.\n", seconds);
  int armed = timer_.enable(seconds * 1000, event);
  if (armed == -1 || armed == 0) return -1;
  int code = event.wait();
  // Cancelled before the event is cleared, so that a late expiry does not leave a post behind for
  // the next wait.
  timer_.cancel();
  reset_event();
  dprintfx(D_NEGOTIATE, 0, "Dispatching event wait %s.\n", code != 0 ? "was interrupted" : "timed out");
  return code != 0 ? 1 : 0;
}

void NegotiationLoop::reset_event() {
  Event& event = central_.negotiate_event;
  // Test, post and reset share one hold of the event's lock, which tapNegotiatorThread also takes,
  // so its post falls wholly before or after them.
  event.lock();
  if (!event.isPosted()) event.do_post(0);
  event.reset();
  event.unlock();
}
