// A status file that cannot be written: the administrators are told once, and the daemon stops
// taking steps (the drain runs on a thread of its own).
#include <unistd.h>

#include <cstring>

#include "Startd.h"
#include "StartdMachine.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/Printer.h"
#include "qm/Thread.h"

namespace {

constexpr int kDefaultLogTailLines = 20;

void drain_thread(void*) { Startd::drainStartd(); }

void switch_table_drain_thread(void*) { Startd::drainStartdOnSWTBLerror(); }

const char* base_name(const char* path) {
  // Gives "StarterLog.17" for "/var/log/StarterLog.17", and the whole text when there is no slash.
  // The result points into the argument, which must outlive it.
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

void Startd::startDrainThread(StarterTable::drain_type type) {
  int rc = type == StarterTable::DRAIN_SWITCH_TABLE_ERROR
               ? Thread::start(Thread::default_attrs, switch_table_drain_thread, nullptr, 0, nullptr)
               : Thread::start(Thread::default_attrs, drain_thread, nullptr, 0, "Startd::drainStartd");
  // A daemon that cannot start its drain must not go on taking work, so the process ends; the
  // plain exit covers the case without a daemon object.
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "Can't start new thread to drain startd. rc = %d\n", rc);
    if (theStartd != nullptr) theStartd->exit(1);
    ::exit(1);
  }
}

string Startd::adminRecipients() {
  string to;
  if (QmConfig::this_cluster == nullptr) return to;
  const Vector<string>& admins = QmConfig::this_cluster->admin_list();
  for (int i = 0; i < admins.size(); ++i) {
    // Each name is followed by a space, so "a" and "b" give "a b ". Blank entries are skipped, and
    // without a cluster the list is empty.
    if (admins[i].length() > 0) to += admins[i] + " ";
  }
  return to;
}

int Startd::logTailLines() {
  int lines = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->obituary_log_length() : 0;
  // A configured length of 0 counts as not set and gives 20 lines.
  return lines != 0 ? lines : kDefaultLogTailLines;
}

string Startd::mailMachineName() {
  StartdMachine* machine = startdMachine();
  return machine != nullptr ? machine->name() : string();
}

const char* Startd::mailDaemonName() { return programName().length() > 0 ? programName().chars() : myName(); }

void Startd::handleIOerror(int starterPid) {
  // The exchange lets exactly one caller see 0, even when several threads fail together, so one
  // mail goes out. The drain is requested on every call.
  if (ioErrorHandled.exchange(1) == 0) ioErrorMail(starterPid);
  startDrainThread();
}

void Startd::ioErrorMail(int starterPid) {
  string log_path;
  // A pid of 0 or more selects that starter's log, whose name ends in the pid, such as ".1234"; a
  // negative one selects the daemon's own log.
  if (starterPid >= 0) {
    log_path = starterLogName() + "." + string(std::to_string(starterPid).c_str());
  } else {
    log_path = logFile();
  }
  // Points into log_path, which therefore must not change while the mail is being built.
  const char* log_name = base_name(log_path.chars());
  int lines = logTailLines();
  dprintfx(D_STARTD, 0, "Reporting file I/O error to administrators.\n");

  string host = mailMachineName();
  const char* daemon = mailDaemonName();
  LocalMailer mailer;
  mailer.initialize(adminRecipients(), "", "Quarrymill Problem\n");
  mailer.append_line("%s Error attempting to write a status file on \"%s\"\n", log_name, host.chars());
  mailer.append_line("The %s daemon on \"%s\" is being drained.\n\n", daemon, host.chars());
  // The log's last lines are read here: no shell, no temporary copy.
  if (log_path.length() > 0 && access(log_path.chars(), R_OK) == 0) {
    mailer.append_line("*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, log_name);
  }
  // An unreadable log does not hold back the mail: the text says so in place of the lines, and the
  // mail is still sent.
  if (log_path.length() == 0 || mailer.append_file_tail(log_path.chars(), lines) < 0) {
    dprintfx(D_ALWAYS, 0, "Can't open %s, unable to append lines from %s\n", log_path.chars(), log_path.chars());
    mailer.append_line("Can't open %s, unable to append lines from %s\n", log_path.chars(), log_path.chars());
  }
  mailer.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, log_name);
  mailer.send();
}
