// Which daemons the master runs and how its daemon table follows that decision: at start, on a
// reconfiguration, after SIGINT, at shutdown and for the central manager's failover; the
// restart-count decay and the two mails of a daemon's death.
#include <cstdlib>
#include <cstring>

#include "DaemonProcess.h"
#include "Master.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Mailer.h"
#include "qm/Stanzas.h"
#include "qm/TracedLock.h"
#include "util/UiList.h"

namespace {

constexpr const char* kDaemonListLock = "daemon_list_lock";
constexpr const char* kShuttingDownLock = "shutting_down_lock";

const char* truth(int value) { return value == 1 ? "true" : "false"; }

}  // namespace

// --- The restart-count decay -----------------------------------------------------------------------

RestartTimer::~RestartTimer() {
  // The interval is cleared before waiting, so that no new round is set up while a running one
  // finishes. Without the wait, IntervalAction could still be running on a timer that is being
  // destroyed.
  update_interval(0);
  wait_till_inactive();
}

void RestartTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, 0, "Entering RestartTimer::IntervalAction \n");
  // The timer can fire when there is no master object, and then does nothing.
  if (Master::theMaster != nullptr) Master::theMaster->decrementRestartCounts();
}

// --- The decision ------------------------------------------------------------------------------------

int Master::combine_results(int combined, int result) {
  // Folds results so that the worst one stays: 1 is good, 0 means a daemon was not accepted but
  // the master goes on, and a negative value ends the master. Start with 1; the results 1, 0, 1,
  // -1 leave 1, 0, 0, -1 in turn, and once negative the value no longer changes.
  if (combined == 1) return result;
  if (combined == 0 && result < 0) return result;
  return combined;
}

// Fills one flag for each daemon kind from the configuration alone, without regard to what is
// running. The vector must already have kDaemonKinds elements. They are all cleared first, so
// without a stanza the three daemons it governs count as not wanted.
void Master::runnableDaemons(SimpleVector<int>& wanted) {
  const char* signature = "void Master::runnableDaemons(SimpleVector<int>&)";
  for (int i = 0; i < kDaemonKinds; ++i) wanted[i] = 0;
  QmCluster* cluster = QmConfig::this_cluster;
  const Vector<string>* list = cluster != nullptr ? &cluster->central_manager_list() : nullptr;
  // Only the first machine in the list is given the central manager here. An alternate gets it
  // through startCentralManager instead.
  if (list != nullptr && list->size() > 0 && Machine::nameCompare(localHostName(), (*list)[0]) == 0) {
    wanted[CM_DAEMON] = 1;
    dprintfx(D_FULLDEBUG, 0, "%s - CM_runs_here = true\n", signature);
  }
  if (QmMachineStanza* stanza = local_stanza()) {
    wanted[STARTD_DAEMON] = stanza->startd_runs_here() ? 1 : 0;
    wanted[SCHEDD_DAEMON] = stanza->schedd_runs_here() ? 1 : 0;
    wanted[KBDD_DAEMON] = stanza->kbdd_runs_here() ? 1 : 0;
    stanza->rel_ref("Master::runnableDaemons");
  }
  dprintfx(D_FULLDEBUG, 0, "%s - Startd_runs_here = %s\n", signature, truth(wanted[STARTD_DAEMON]));
  dprintfx(D_FULLDEBUG, 0, "%s - Schedd_runs_here = %s\n", signature, truth(wanted[SCHEDD_DAEMON]));
  dprintfx(D_FULLDEBUG, 0, "%s - Kbdd_runs_here = %s\n", signature, truth(wanted[KBDD_DAEMON]));
}

// Tests the wanted daemons without starting them or touching the daemon table, and returns the
// worst result. The reference on each object is taken and dropped at once, as nothing here keeps
// it.
int Master::validateRunnableDaemons(SimpleVector<int>& wanted) {
  const char* signature = "int Master::validateRunnableDaemons(SimpleVector<int>&)";
  runnableDaemons(wanted);
  int combined = 1;
  for (int i = 0; i < kDaemonKinds; ++i) {
    if (wanted[i] != 1) continue;
    DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(static_cast<daemon_index>(i));
    combined = combine_results(combined, daemon->validate());
    daemon->get_ref(signature);
    daemon->rel_ref(signature);
  }
  return combined;
}

// Brings the table in line with the wanted flags, slot by slot. If startd and kbdd are present
// while startd and schedd are wanted, startd is reconfigured, schedd is started, and kbdd is told
// to end and handed over in the stopped list. The caller must wait for that list and release its
// references, preferably after letting go of its locks.
int Master::startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& stopped) {
  const char* signature = "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
  int combined = 1;
  TracedLock guard(daemon_list_lock, kDaemonListLock, signature, TracedLock::READ);
  for (int i = 0; i < kDaemonKinds; ++i) {
    DaemonProcess* present = daemon_table_[i];
    // Stopping a daemon, or leaving an empty slot empty, counts as success.
    int a = 1;
    if (present != nullptr && wanted[i]) {
      // A running daemon that fails validation is not reconfigured and keeps its slot; only the
      // result tells the caller.
      a = present->validate();
      if (a > 0) present->reconfigDaemon();
    } else if (present != nullptr) {
      present->terminateDaemon();
      stopped.insert_last(present);
      daemon_table_[i] = nullptr;
    } else if (wanted[i]) {
      DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(static_cast<daemon_index>(i));
      daemon->get_ref(signature);
      a = daemon->validate();
      if (a < 1) {
        daemon->rel_ref(signature);
      } else {
        // The reference taken above now belongs to the table, and is released by whoever later
        // takes the daemon out. The slot is filled before the thread starts.
        place_daemon(i, daemon);
        daemon->startDaemonThread();
      }
    }
    combined = combine_results(combined, a);
  }
  return combined;
}

// Waits for each stopped daemon to end, then drops the table's reference.
static void await_stopped(UiList<DaemonProcess>& stopped, int grace_ms, const char* signature) {
  // The grace period is passed anew for each daemon, not shared among them, so the total wait can
  // grow with the length of the list.
  while (DaemonProcess* daemon = stopped.delete_first()) {
    daemon->awaitTermination(grace_ms);
    daemon->rel_ref(signature);
  }
}

// Decides, checks, applies and then waits. The communication directory is checked before any lock
// is taken because a failure there ends the process.
void Master::moveDaemons() {
  const char* signature = "void Master::moveDaemons()";
  UiList<DaemonProcess> stopped;
  int combined = 1;
  SimpleVector<int> wanted(0, 5);
  runnableDaemons(wanted);
  check_comm_directory(wanted);
  {
    // Held for reading across both the test and the changes, so a shutdown that needs the lock for
    // writing cannot begin in between and miss a daemon just started.
    TracedLock guard(shutting_down_lock, kShuttingDownLock, signature, TracedLock::READ);
    if (!shutting_down_) combined = startStopReconfig(wanted, stopped);
  }
  // Done after both locks are released, so a daemon that is slow to end does not hold up other
  // users of the table.
  await_stopped(stopped, daemon_stop_timeout_ms_, signature);
  // A negative result asks for shutdown, 0 only leaves a note in the log, and 1 says nothing. When
  // shutdown was already under way the value is still 1.
  if (combined < 0) {
    dprintfx(D_ALWAYS, 0, "Quarrymill will be terminated.\n");
    sigShutdown(1);
  } else if (combined == 0) {
    dprintfx(D_ALWAYS, 0, "Quarrymill will be not be terminated.\n");
  }
}

// Tells all daemons to end before waiting for the first, so that they wind down side by side.
// Emptying the slots under the lock keeps later callers from finding a daemon that is on its way
// out.
void Master::terminateDaemons() {
  const char* signature = "void Master::terminateDaemons()";
  UiList<DaemonProcess> stopped;
  {
    TracedLock guard(daemon_list_lock, kDaemonListLock, signature, TracedLock::READ);
    for (int i = 0; i < kDaemonKinds; ++i) {
      DaemonProcess* daemon = daemon_table_[i];
      if (daemon == nullptr) continue;
      daemon->terminateDaemon();
      stopped.insert_last(daemon);
      daemon_table_[i] = nullptr;
    }
  }
  await_stopped(stopped, daemon_stop_timeout_ms_, signature);
}

void Master::decrementRestartCounts() {
  TracedLock guard(daemon_list_lock, kDaemonListLock, "void Master::decrementRestartCounts()", TracedLock::READ);
  for (int i = 0; i < kDaemonKinds; ++i) {
    if (daemon_table_[i] != nullptr) daemon_table_[i]->decrementRestartCount();
  }
}

void Master::check_comm_directory(SimpleVector<int>& wanted) {
  // Its first call may end the master (exit takes shutting_down_lock for writing).
  for (int i = 0; i < kDaemonKinds; ++i) {
    if (wanted[i]) {
      commDirectory();
      return;
    }
  }
}

// Used for failover, so it starts the central manager without asking whether this host is first in
// the list. The locks are taken in the same order as in moveDaemons, shutting_down_lock before
// daemon_list_lock; reversing it in one place could let two threads block each other.
void Master::startCentralManager() {
  const char* signature = "void Master::startCentralManager()";
  commDirectory();
  TracedLock shutting(shutting_down_lock, kShuttingDownLock, signature, TracedLock::READ);
  if (shutting_down_) return;
  TracedLock guard(daemon_list_lock, kDaemonListLock, signature, TracedLock::READ);
  DaemonProcess* present = daemon_table_[CM_DAEMON];
  if (present == nullptr) {
    DaemonProcess* daemon = DaemonProcess::allocateDaemonProcess(CM_DAEMON);
    daemon->get_ref(signature);
    // Unlike in moveDaemons, a failed validation does not lead to shutdown here: the new object is
    // dropped and the slot stays empty.
    if (daemon->validate() < 1) {
      daemon->rel_ref(signature);
    } else {
      place_daemon(CM_DAEMON, daemon);
      daemon->startDaemonThread();
    }
  } else if (present->validate() > 0) {
    present->reconfigDaemon();
  }
}

// The slot is emptied under the lock, while the wait happens outside it. The local pointer takes
// over the table's reference, which keeps the daemon valid until the release at the end. With no
// central manager running, the call does nothing.
void Master::stopCentralManager() {
  const char* signature = "void Master::stopCentralManager()";
  DaemonProcess* daemon = nullptr;
  {
    TracedLock guard(daemon_list_lock, kDaemonListLock, signature, TracedLock::READ);
    daemon = daemon_table_[CM_DAEMON];
    if (daemon != nullptr) {
      daemon->terminateDaemon();
      daemon_table_[CM_DAEMON] = nullptr;
    }
  }
  if (daemon == nullptr) return;
  daemon->awaitTermination(daemon_stop_timeout_ms_);
  daemon->rel_ref(signature);
}

// --- The mails -------------------------------------------------------------------------------------

void Master::obituary(int status, const string& name, const string& log) {
  dprintfx(D_FULLDEBUG, 0, "Entering Master::obituary\n");
  string to;
  // With obituaries switched off or no cluster the recipient list stays empty, which the test
  // below treats the same as having no administrators.
  if (PublishObituaries && QmConfig::this_cluster != nullptr) {
    to = admin_recipients(QmConfig::this_cluster->admin_list());
  }
  if (to.length() == 0) {
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::obituary\n");
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Sending obituary to %s\n", to.chars());
  string subject;
  dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
  LocalMailer mailer;
  mailer.initialize(to, "", subject);
  string host = localHostName();
  string text;
  // 0 means that no signal was involved, so the status is then reported as an ordinary exit.
  int signal_number = died_by_signal(status);
  if (signal_number != 0) {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n", name.chars(),
                 host.chars(), signal_number);
  } else {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 34, "\"%s\" on \"%s\" exited with status %d\n\n", name.chars(),
                 host.chars(), exit_status_of(status));
  }
  // The text goes through "%s" because it already contains the daemon and host names, which must
  // not be read as a format.
  mailer.append_line("%s", text.chars());
  // One copy serves the heading, the excerpt and the closing line, so they agree even if a
  // reconfiguration changes the member meanwhile.
  int lines = obituary_lines_;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
               lines, name.chars());
  mailer.append_line("%s", text.chars());
  // The log's last lines are read here: no shell, no copy next to the log.
  if (mailer.append_file_tail(log.chars(), lines) < 0) {
    // An unreadable log does not stop the mail: the failure is noted in the body as well, so the
    // administrators still learn of the death.
    dprintfx(D_ALWAYS, 0, "Can't open %s\n", log.chars());
    mailer.append_line("Can't open %s\n", log.chars());
  }
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 36, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
               lines, name.chars());
  mailer.append_line("%s", text.chars());
  mailer.send();
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::obituary\n");
}

// Reports only; no shutdown is requested here, so ending the master is up to the caller.
// PublishObituaries is not consulted, which means this mail goes out even when obituaries are
// switched off.
void Master::mail_exceeded_restarts_per_hour(const char* name) {
  dprintfx(D_FULLDEBUG, 0, "Entering Master::mail_exceeded_restarts_per_hour\n");
  string to;
  if (QmConfig::this_cluster != nullptr) to = admin_recipients(QmConfig::this_cluster->admin_list());
  if (to.length() == 0) return;
  // The monitor named by gsmonitorName is the exception: when it exceeds its restarts, neither the
  // mail nor the log announces that the master will end.
  int monitor = strcmp(name, gsmonitorName) == 0;
  dprintfx(D_FULLDEBUG, 0, "Sending mail to %s\n", to.chars());
  string subject, text;
  dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
  LocalMailer mailer;
  mailer.initialize(to, "", subject);
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 37, "HELP!\n\n");
  mailer.append_line("%s", text.chars());
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 38,
               "The Qmill_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
               localHostName().chars(), restarts_per_hour_, name);
  mailer.append_line("%s", text.chars());
  if (!monitor) {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 39, "Quarrymill will be terminated.\n");
    mailer.append_line("%s", text.chars());
  }
  mailer.send();
  dprintfx(D_ALWAYS, 0, "%s daemon exceeded Restarts_Per_Hour\n", name);
  if (monitor) return;
  dprintfx(D_ALWAYS, 0, "Quarrymill will be terminated.\n");
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}
