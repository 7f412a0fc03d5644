// Signals, the orphan check, the orderly shutdown and the central manager's time-out notice.
#include <signal.h>
#include <unistd.h>

#include "CentralManagerReports.h"
#include "ScheddReports.h"
#include "Startd.h"
#include "StartdLocks.h"
#include "StartdMachine.h"
#include "qm/Cluster.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Printer.h"
#include "qm/Thread.h"
#include "qm/Timer.h"

namespace {

// The longest the shutdown waits for its report (27) to be sent or given up. The report waits
// behind the collector queue's earlier transactions, which a central manager that does not answer
// keeps there (120 is resent until it gets through), so the wait is bounded.
constexpr int kShutdownReportWaitMs = 30000;

// The final statuses of the steps that ended in the shutdown are on their way to the schedds:
// the process waits (at most the time given) until each was sent or given up, so none is lost in
// a queue when the process ends. In the shutdown a status is not sent again, so the wait is short
// even when a schedd has gone.
void await_final_reports(int limit_ms) {
  constexpr int kPollMs = 20;
  for (int waited = 0; SendStatusOutboundTransaction::finalReportsInFlight() > 0 && waited < limit_ms;
       waited += kPollMs) {
    BlockingSection sleeping;
    usleep(kPollMs * 1000);
  }
}

}  // namespace

// --- Signals ----------------------------------------------------------------------------------------

void Startd::handleSighup() {
  dprintfx(D_STARTD, 0, "SIGHUP occurred.\n");
  reconfig();
  if (!shuttingDown) requestImmediateReport();
}

void Startd::handleSigint() {
  dprintfx(D_STARTD, 0, "Received SIGINT.\n");
  exit(1);
}

void Startd::handleSigquit() {
  dprintfx(D_STARTD, 0, "SIGQUIT occurred, shutting down startd.\n");
  exit(1);
}

void Startd::handleSigterm() {
  dprintfx(D_STARTD, 0, "Received SIGTERM, killing child processes.\n");
  sigShutdown();
}

void Startd::check_orphan() {
  if (shuttingDown) return;
  if (getppid() != 1) return;
  dprintfx(D_ALWAYS, 0, "%s has been orphaned! startd will shutdown.\n", myName());
  starterTable.vacateAll();
  sigShutdown();
}

// --- Shutdown ---------------------------------------------------------------------------------------

void Startd::sigShutdown() {
  int rc = Thread::start(Thread::default_attrs, startShutdown, this, 0, "Startd::startShutdown");
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot start new shutdown thread. rc = %d\n", rc);
    exit(1);
  }
}

void Startd::startShutdown(void* daemon) { static_cast<Startd*>(daemon)->shutdown(); }

void Startd::shutdown() {
  const char* signature = "Startd::shutdown";
  dprintfx(D_LOCKING, 0, "%s: Attempting to get shutdown lock, value = %d\n", signature,
           shutdown_lock.internal()->value());
  shutdown_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Got shutdown lock, value = %d\n", signature, shutdown_lock.internal()->value());
  if (shuttingDown) {
    dprintfx(D_LOCKING, 0, "%s: Releasing shutdown lock, value = %d\n", signature, shutdown_lock.internal()->value());
    shutdown_lock.v();
    return;
  }
  dprintfx(D_ALWAYS, 0, "%s shutting down now.\n", myName());
  shuttingDown = 1;
  starterTable.kill_starters(SIGTERM);

  // Released by the report once it was sent or given up; lives until the process ends.
  Semaphore* shutdown_sync = new Semaphore(0, 0);
  dprintfx(D_LOCKING, 0,
           "LOCK: (%s) Initialized lock shutdown_sync as held exclusive.  Current state is %s, %d shared locks\n",
           signature, shutdown_sync->internal()->state(), shutdown_sync->internal()->reader_count());
  int queued = queueCollector(new StartdShutdownOutboundTransaction(shutdown_sync));

  starterTable.active_starters_wait();
  dprintfx(D_LOCKING, 0, "%s: Releasing shutdown lock, value = %d\n", signature, shutdown_lock.internal()->value());
  shutdown_lock.v();
  starterTable.cleanPrestarters();
  cancelAllTimers();
  SemaphoreConfig::v();
  if (queued) {
    Timer limit;
    limit.enable(kShutdownReportWaitMs, *shutdown_sync);
    shutdown_sync->p();
    limit.cancel();
    shutdown_sync->v();
  }
  await_final_reports(kShutdownReportWaitMs);
  // The listeners stop before the configuration is taken for writing: a listener thread that
  // wakes takes a configuration read hold back before it sees the stop, so the stop would wait
  // for ever behind the write hold.
  QmNetProcess::shutdown();
  SemaphoreConfig::p();
  dprintfx(D_ALWAYS, 0, "Shutdown completed. Exiting now.\n");
  // Nothing is logged after the last line.
  if (Printer* printer = Printer::defPrinter()) {
    printer->flushPrint();
    printer->disablePrint();
  }
  exit(0);
}

// --- The central manager's time-out -----------------------------------------------------------------

void Startd::cmRecovery(string name, int seconds) { report_cm_timeout(name, seconds); }
