// The master's signals, its orderly shutdown, its immediate end and its re-execution (recycle).
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "DaemonProcess.h"
#include "Master.h"
#include "qm/DaemonNames.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

constexpr const char* kShuttingDownLock = "shutting_down_lock";

}  // namespace

void Master::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
  Thread::origin_thread->handle_signal(SIGPIPE);
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, 0, "Received SIGHUP. Rereading configuration files...\n");
  reconfigCmd();
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, 0, "Received SIGINT. Killing and restarting all daemons...\n");
  // Runs on a thread of its own, so the handler returns as soon as that thread has started. A
  // negative rc means there is none, and the master then ends at once.
  int rc = start_master_thread(sigintShutdownRestart, this, "SIGINT restart");
  if (rc >= 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
  end_at_once();
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, 0, "Received SIGQUIT, shutting down master...\n");
  sigShutdown(0);
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, 0, "Received SIGTERM, shutting down master...\n");
  sigShutdown(0);
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, 0, "Master shutting down now.\n");
  sigShutdown(0);
}

int Master::start_master_thread(void (*function)(void*), void* argument, const char* name) {
  return Thread::start(Thread::default_attrs, function, argument, 0, name);
}

// The SIGINT restart's thread: the daemon table's daemons are stopped and the wanted ones started
// afresh by the supervision code; the master and its listeners stay as they are.
void Master::sigintShutdownRestart(void* self) {
  Master* master = static_cast<Master*>(self);
  master->terminateDaemons();
  master->moveDaemons();
}

// The first caller wins. The flag and the exit code are set under one write hold, so when SIGTERM
// and shutdownCmd arrive together only one shutdown thread starts and its code is not overwritten.
void Master::sigShutdown(int exit_code) {
  const char* signature = "void Master::sigShutdown(int)";
  int already = 0;
  {
    TracedLock guard(shutting_down_lock, kShuttingDownLock, signature, TracedLock::WRITE);
    already = shutting_down_;
    if (!already) {
      exit_code_ = exit_code;
      shutting_down_ = 1;
    }
  }
  if (already) return;
  int rc = start_master_thread(startShutdown, this, "shutdown");
  if (rc >= 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new shutdown thread. rc = %d\n", rc);
  end_at_once();
}

// The order matters: with the timers stopped first, no later tick can begin a take-over or send
// heartbeats while the daemons are being ended. shutdown() comes last because it ends the process.
void Master::startShutdown(void* self) {
  Master* master = static_cast<Master*>(self);
  master->stopTimers();
  master->terminateDaemons();
  master->shutdown();
}

// The way out when no thread can be started. It signals the daemons but does not wait for them,
// then ends the master with status 1.
void Master::end_at_once() {
  {
    TracedLock guard(daemon_list_lock, "daemon_list_lock", "void Master::end_at_once()", TracedLock::READ);
    for (int i = 0; i < kDaemonKinds; ++i) {
      DaemonProcess* daemon = daemon_table_[i];
      // A pid of 0 or below names no single process; the system's kill would take it as a process
      // group.
      if (daemon == nullptr || daemon->getpid() <= 0 || daemon->hasEnded()) continue;
      dprintfx(D_ALWAYS, 0, "Sending SIGTERM to %s (pid %d) before the master ends.\n", daemon->path(),
               static_cast<int>(daemon->getpid()));
      daemon->kill(SIGTERM);
    }
  }
  NetProcess::exit(1);
  // Ends the process even if the call above should return, without running static destructors.
  _exit(1);
}

// The first call runs the full shutdown with its own code and ends inside shutdown(). A call made
// once the flag is set skips that and leaves with status 1.
void Master::exit(int code) {
  int already = 0;
  {
    TracedLock guard(shutting_down_lock, kShuttingDownLock, "virtual void Master::exit(int)", TracedLock::WRITE);
    already = shutting_down_;
    if (!already) {
      shutting_down_ = 1;
      exit_code_ = code;
    }
  }
  if (!already) shutdown();
  dprintfx(D_ALWAYS, 0, "Master::exit() called during shutdown, exiting immediately.\n");
  NetProcess::exit(1);
}

void Master::shutdown() {
  QmNetProcess::shutdown();
  int code;
  {
    TracedLock guard(shutting_down_lock, kShuttingDownLock, "void Master::shutdown()", TracedLock::READ);
    // Copied under the lock so that the lock is not held across the exit calls.
    code = exit_code_;
  }
  if (Printer* printer = Printer::defPrinter()) printer->disablePrint();
  NetProcess::exit(code);
  _exit(code);
}

int Master::shuttingDown() {
  TracedLock guard(shutting_down_lock, kShuttingDownLock, "int Master::shuttingDown()", TracedLock::READ);
  return shutting_down_;
}

// Stops the restart, failover and schedd-list timers; each timer's code stops its own here.
void Master::stopTimers() {
  restart_timer_.update_interval(0);
  cmr_timer_.update_interval(0);
  schedd_host_timer_.update_interval(0);
}

// Sets the flag itself instead of calling sigShutdown, which blocks a competing shutdown while the
// daemons are ended. A successful execv replaces the process and does not return, so the code
// after it handles failure only.
void Master::restart_master() {
  const char* signature = "void Master::restart_master()";
  {
    TracedLock guard(shutting_down_lock, kShuttingDownLock, signature, TracedLock::WRITE);
    if (shutting_down_) return;
    shutting_down_ = 1;
  }
  QmNetProcess::shutdown();
  terminateDaemons();
  // The effective user is raised just for the exec, which carries it into the new program; on
  // failure unsetEuid puts it back.
  setEuid(0);
  // Only "-r": the options of the first start are not kept.
  char* const argv[] = {const_cast<char*>(base_name_.chars()), const_cast<char*>("-r"), nullptr};
  execv(master_program_.chars(), argv);
  // Saved at once, because unsetEuid and the logging may change errno.
  int error = errno;
  unsetEuid();
  dprintfx(D_ALWAYS, 0, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Quarrymill will be terminated.\n",
           masterName, localHostName().chars(), error);
  {
    TracedLock guard(shutting_down_lock, kShuttingDownLock, signature, TracedLock::WRITE);
    // Must be cleared before sigShutdown, which returns without doing anything while the flag is
    // set; the master would then stay up with its daemons gone.
    shutting_down_ = 0;
  }
  sigShutdown(0);
}
