// The supervised daemons: their settings, validation, argument lists and the supervising thread.
#include "DaemonProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm/Config.h"
#include "qm/ErrorLog.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

constexpr const char* kErrorLogSource = "src/qm/master/DaemonProcess";
constexpr unsigned int kConfigErrorId = 0x7E329831;
constexpr unsigned int kStartedId = 0xAF2764D6;
constexpr unsigned int kDiedId = 0xFDD5FA3A;
constexpr const char* kDaemonLock = "daemon lock";
constexpr const char* kRunDaemon = "DaemonTermRC DaemonProcess::runDaemon()";

// A keyword's text in the configuration in force; empty when it is unset.
string keyword_text(const char* keyword) {
  char* text = param(keyword);
  string value = text != nullptr ? string(text) : string();
  free(text);
  return value;
}

}  // namespace

DaemonProcess::DaemonProcess() : ref_lock(1, 0), daemon_lock(1, 0) { termination.post_ready(); }

DaemonProcess::~DaemonProcess() {
  // The reaper must be done with this object before its event goes.
  ProcessManager::forget(*this);
}

DaemonProcess* DaemonProcess::allocateDaemonProcess(Master::daemon_index index) {
  switch (index) {
    case Master::CM_DAEMON:
      return new CMProcess;
    case Master::SCHEDD_DAEMON:
      return new ScheddProcess;
    case Master::STARTD_DAEMON:
      return new StartdProcess;
    case Master::KBDD_DAEMON:
      return new KbddProcess;
    case Master::GSMONITOR_DAEMON:
      return new GSmonitorProcess;
  }
  return nullptr;
}

void DaemonProcess::exec_failure() {
  // In the child of a threaded process: no printer, no lock.
  fprintf(stderr, "Error: exec of %s process failed, errno = %d.\n", name.chars(), errno);
}

// --- References --------------------------------------------------------------------------------

int DaemonProcess::get_ref(const char* label) {
  ref_lock.p();
  int count = ++ref_count;
  ref_lock.v();
  dprintfx(D_LOCKING, 0, "%s : %s reference count incremented to %d\n", label, name.chars(), count);
  return count;
}

int DaemonProcess::rel_ref(const char* label) {
  ref_lock.p();
  int count = --ref_count;
  ref_lock.v();
  dprintfx(D_LOCKING, 0, "%s : %s reference count decremented to %d\n", label, name.chars(), count);
  if (count < 0) abort();
  if (count == 0) delete this;
  return count;
}

int DaemonProcess::display_ref() { return ref_count; }

// --- Settings and validation -------------------------------------------------------------------

void DaemonProcess::configParms() {
  Master* master = Master::theMaster;
  if (master != nullptr) {
    comm_directory = master->commDirectory();
    restart_limit = master->restartsPerHour();
  }
  kindParms();
}

int DaemonProcess::validate_settings() {
  string text;
  if (program.length() == 0) {
    dprintfToBuf(text, D_NOHEADER, "%s not specified in config file.", name.chars());
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, text.chars());
    dprintfx(D_ALWAYS, 0, "%s\n", text.chars());
    return -1;
  }
  int rc = access(program.chars(), X_OK);
  if (rc != 0) {
    int error = errno;
    dprintfToBuf(text, D_NOHEADER, "%s=%s: cannot execute.", name.chars(), program.chars());
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, text.chars());
    dprintfx(D_ALWAYS, 0, "%s access rc = %d, errno = %d\n", text.chars(), rc, error);
    return -1;
  }
  if (log.length() == 0) {
    dprintfToBuf(text, D_NOHEADER, "%s log not specified in config file.", name.chars());
    TarnixErrorLog(kConfigErrorId, kErrorLogSource, text.chars());
    dprintfx(D_ALWAYS, 0, "%s\n", text.chars());
    return -1;
  }
  return 1;
}

int DaemonProcess::validate() {
  {
    // The supervising thread may be spawning with these settings.
    TracedLock guard(daemon_lock, kDaemonLock, "virtual int DaemonProcess::validate()", TracedLock::WRITE);
    configParms();
  }
  return validate_settings();
}

// --- The child ---------------------------------------------------------------------------------

void DaemonProcess::arguments(ArgList& words) {
  words.append("-f");
  words.append("-c");
  words.append(comm_directory.chars());
  if (directory.length() > 0) {
    words.append("-C");
    words.append(directory.chars());
  }
}

int DaemonProcess::spawn() {
  ArgList words;
  words.append(name.chars());
  arguments(words);
  return spawnv(&termination, 0, nullptr, program.chars(), words.argv());
}

// --- The supervising thread ----------------------------------------------------------------------

void DaemonProcess::startDaemonThread() {
  Master* master = Master::theMaster;
  if (master != nullptr && master->noStartFlag()) {
    dprintfx(D_ALWAYS, 0, "NOT Starting \"%s\" because the -n option was specified.\n", program.chars());
    return;
  }
  get_ref("void DaemonProcess::startDaemonThread()");
  int rc = master != nullptr ? master->start_master_thread(thread_body, this, name.chars())
                             : Thread::start(Thread::default_attrs, thread_body, static_cast<void*>(this), 0,
                                             name.chars());
  if (rc >= 0) return;
  dprintfx(D_ALWAYS, 0, "Cannot start new %s thread. rc = %d\n", name.chars(), rc);
  rel_ref("void DaemonProcess::startDaemonThread()");
  if (master != nullptr) master->end_at_once();
  _exit(1);
}

void DaemonProcess::thread_body(void* self) {
  DaemonProcess* daemon = static_cast<DaemonProcess*>(self);
  // A reconfiguration may take the configuration for writing while this thread waits.
  SemaphoreConfig::v();
  DaemonTermRC rc = daemon->runDaemon();
  SemaphoreConfig::pr();
  if (rc == DAEMON_RESTARTS_EXCEEDED && Master::theMaster != nullptr) {
    Master::theMaster->mail_exceeded_restarts_per_hour(daemon->name.chars());
  }
  daemon->endDaemon(rc);
  daemon->rel_ref("static void DaemonProcess::thread_body(void*)");
}

void DaemonProcess::post_termination() {
  termination.lock();
  if (!termination.isPosted()) termination.do_post(0);
  termination.unlock();
}

DaemonTermRC DaemonProcess::runDaemon() {
  dprintfx(D_FULLDEBUG, 0, "Entering %s\n", kRunDaemon);
  DaemonTermRC rc = DAEMON_STOPPED;
  string host = Master::theMaster != nullptr ? Master::theMaster->localHostName() : string();
  TracedLock::lock_write(daemon_lock, kDaemonLock, kRunDaemon);
  for (;;) {
    if (!wanted_flag) {
      post_termination();
      rc = DAEMON_STOPPED;
      break;
    }
    // Reset, first posting, so that no earlier waiter stays blocked.
    termination.lock();
    if (!termination.isPosted()) termination.do_post(0);
    termination.reset();
    termination.unlock();

    NetProcess::setEuid(0);
    int pid = spawn();
    NetProcess::unsetEuid();
    if (pid < 0) {
      dprintfx(D_ALWAYS, 0, "Cannot spawn new %s Process\n", name.chars());
      post_termination();
      rc = DAEMON_SPAWN_FAILED;
      break;
    }
    dprintfx(D_ALWAYS, 0, "%s started, pid = %d\n", name.chars(), pid);
    string record;
    dprintfToBuf(record, D_NOHEADER, "Started %s, pid and pgroup = %d", name.chars(), pid);
    TarnixErrorLog(kStartedId, kErrorLogSource, record.chars());

    TracedLock::unlock(daemon_lock, kDaemonLock, kRunDaemon);
    termination.wait();
    int status = getStatus();
    if (wanted_flag && (status & 0x7f) != SIGKILL && restart_count == 0 && Master::theMaster != nullptr) {
      SemaphoreConfig::pr();
      Master::theMaster->obituary(status, name, log);
      SemaphoreConfig::v();
    }
    TracedLock::lock_write(daemon_lock, kDaemonLock, kRunDaemon);
    if (!wanted_flag) {
      rc = DAEMON_STOPPED;
      break;
    }
    int signal_number = Master::died_by_signal(status);
    if (signal_number != 0) {
      dprintfx(D_ALWAYS, 0, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", name.chars(),
               host.chars(), signal_number);
    } else {
      dprintfx(D_ALWAYS, 0, "\"%s\" on \"%s\" exited with status %d, attempting to restart\n", name.chars(),
               host.chars(), Master::exit_status_of(status));
    }
    dprintfToBuf(record, D_NOHEADER, "The %s (process %d) died.\n", name.chars(), pid);
    TarnixErrorLog(kDiedId, kErrorLogSource, record.chars());
    if (++restart_count > restart_limit) {
      rc = DAEMON_RESTARTS_EXCEEDED;
      break;
    }
  }
  TracedLock::unlock(daemon_lock, kDaemonLock, kRunDaemon);
  dprintfx(D_FULLDEBUG, 0, "Leaving %s\n", kRunDaemon);
  return rc;
}

void DaemonProcess::endDaemon(DaemonTermRC rc) {
  // A daemon that cannot be kept running is a failure of the master's.
  if (rc != DAEMON_STOPPED && Master::theMaster != nullptr) Master::theMaster->sigShutdown(1);
}

// --- Orders from the policy ------------------------------------------------------------------------

void DaemonProcess::reconfigDaemon() {
  TracedLock guard(daemon_lock, kDaemonLock, "void DaemonProcess::reconfigDaemon()", TracedLock::WRITE);
  if (getpid() >= 0 && !hasEnded()) kill(SIGHUP);
}

void DaemonProcess::terminateDaemon() {
  TracedLock guard(daemon_lock, kDaemonLock, "void DaemonProcess::terminateDaemon()", TracedLock::WRITE);
  wanted_flag = 0;
  if (getpid() >= 0 && !hasEnded()) kill(SIGTERM);
}

void DaemonProcess::decrementRestartCount() {
  TracedLock guard(daemon_lock, kDaemonLock, "void DaemonProcess::decrementRestartCount()", TracedLock::WRITE);
  if (restart_count > 0) --restart_count;
}

int DaemonProcess::restartCount() {
  TracedLock guard(daemon_lock, kDaemonLock, "int DaemonProcess::restartCount()", TracedLock::READ);
  return restart_count;
}

int DaemonProcess::wanted() {
  TracedLock guard(daemon_lock, kDaemonLock, "int DaemonProcess::wanted()", TracedLock::READ);
  return wanted_flag;
}

void DaemonProcess::awaitTermination(int grace_ms) {
  // A child that never ran, or that ended already, has its event posted.
  if (grace_ms >= 0 && getpid() > 0 && wait(grace_ms) == 0) {
    dprintfx(D_ALWAYS, 0, "%s (pid %d) did not end within %d seconds after SIGTERM; sending SIGKILL.\n", name.chars(),
             static_cast<int>(getpid()), grace_ms / 1000);
    kill(SIGKILL);
  }
  termination.wait();
  if (getpid() <= 0) return;
  // How a daemon the master stopped ended, for the administrator's record.
  int status = getStatus();
  int signal_number = Master::died_by_signal(status);
  if (signal_number != 0) {
    dprintfx(D_ALWAYS, 0, "%s, pid = %d, ended by signal %d after the stop\n", name.chars(),
             static_cast<int>(getpid()), signal_number);
  } else {
    dprintfx(D_ALWAYS, 0, "%s, pid = %d, ended with status %d after the stop\n", name.chars(),
             static_cast<int>(getpid()), Master::exit_status_of(status));
  }
}

// --- The kinds -----------------------------------------------------------------------------------

void DaemonProcess::machine_settings(int which) {
  program = log = directory = "";
  Master* master = Master::theMaster;
  QmMachineStanza* stanza = master != nullptr ? master->local_stanza() : nullptr;
  if (stanza == nullptr) return;
  const QmDaemonSettings& settings = stanza->daemon(static_cast<QmDaemon>(which));
  program = settings.program;
  log = settings.log;
  directory = settings.coredir;
  stanza->rel_ref("DaemonProcess::machine_settings");
}

void CMProcess::kindParms() {
  name = cmName;
  machine_settings(QM_NEGOTIATOR);
}

void ScheddProcess::kindParms() {
  name = scheddName;
  machine_settings(QM_SCHEDD);
}

void StartdProcess::configParms() {
  DaemonProcess::configParms();
  drain = Master::theMaster != nullptr ? Master::theMaster->drainFlag() : 0;
}

void StartdProcess::kindParms() {
  name = startdName;
  machine_settings(QM_STARTD);
}

int StartdProcess::validate() {
  int rc = DaemonProcess::validate();
  if (rc != 1) return rc;
  master::StarterProcess* starter = new master::StarterProcess;
  starter->get_ref("virtual int StartdProcess::validate()");
  rc = starter->validate();
  starter->rel_ref("virtual int StartdProcess::validate()");
  return rc;
}

void StartdProcess::arguments(ArgList& words) {
  words.append("-f");
  if (drain) words.append("-d");
  if (directory.length() > 0) {
    words.append("-C");
    words.append(directory.chars());
  }
  words.append("-c");
  words.append(comm_directory.chars());
}

void KbddProcess::kindParms() {
  name = kbddName;
  machine_settings(QM_KBDD);
}

void GSmonitorProcess::kindParms() {
  name = gsmonitorName;
  program = keyword_text("GSMONITOR");
  log = keyword_text("GSMONITOR_LOG");
  directory = keyword_text("GSMONITOR_COREDIR");
}

int GSmonitorProcess::validate() {
  int rc = DaemonProcess::validate();
  return rc < 0 ? 0 : rc;
}

void GSmonitorProcess::endDaemon(DaemonTermRC rc) {
  if (rc == DAEMON_SPAWN_FAILED && Master::theMaster != nullptr) Master::theMaster->sigShutdown(1);
}

void master::StarterProcess::kindParms() {
  name = starterName;
  machine_settings(QM_STARTER);
}
