// Reconfiguration on SIGHUP, and the drain and mail of a prolog or epilog that a later reading
// finds not executable.
#include "CentralManagerReports.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "qm/Cluster.h"
#include "qm/Log.h"
#include "qm/Mailer.h"

void Startd::reconfig() { do_reconfig(); }

QmConfigStart* Startd::frameConfig() { return dynamic_cast<QmConfigStart*>(QmNetProcess::theConfig); }

// Runs on the signal thread, which holds the control lock and a configuration read hold; the
// reading takes the configuration for writing (a fatal parameter error ends the process).
void Startd::do_reconfig() {
  if (shuttingDown) return;
  dprintfx(D_STARTD, 0, "Rereading configuration files.\n");
  StartdMachine* machine = startdMachine();
  if (machine != nullptr && machine->currentRunpolicy() != nullptr) QmConfig::categories = 3;
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  init_params();
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  reviewWindows();
  init_wakeup_timers();
  merge_runpolicy();
  machine = startdMachine();
  if (machine != nullptr) machine->setChangebits();
  QmConfigStart* frame_config = frameConfig();
  if (frame_config == nullptr || !frame_config->adapterReconfig) {
    starterTable.postPrestarterEvent(StarterTable::POST_RECONFIG);
  }
  queueCollector(new SendAllAdaptersOutboundTransaction);
}

void Startd::prologAccessError(const char* kind, const string& path, int number, const char* reason) {
  dprintfx(D_ALWAYS, 0, "Access error for %s program, %s. errno = %d: %s, draining node.\n", kind, path.chars(),
           number, reason);
  startDrainThread();
  string label = string("job_") + kind;
  PrologErrorMail(label.chars(), path.chars());
}

void Startd::PrologErrorMail(const char* kind, const char* path) {
  dprintfx(D_STARTD, 0, "Reporting %s access error to administrators.\n", kind);
  string to = adminRecipients();
  string host = mailMachineName();
  const char* daemon = mailDaemonName();
  LocalMailer mailer;
  mailer.initialize(to, "", "Quarrymill Reconfig Problem\n");
  mailer.append_line("Error accessing %s file: \"%s\" on \"%s\"\n", kind, path, host.chars());
  mailer.append_line("The %s daemon on \"%s\" is being drained.\n\n", daemon, host.chars());
  mailer.append_line("Please verify that the prolog/epilog file indicated exists on this machine,\n");
  mailer.append_line("that the file is in the correct directory, and that the directory and the \n");
  mailer.append_line("file have the correct access permissions.  If the file is not going to be \n");
  mailer.append_line("available on the machine, remove the specification in the the Qmill_config file.\n\n\n");
  mailer.append_line("Once the prolog/epilog problem has been corrected, use the following  \n");
  mailer.append_line("procedure to resume the startd: \n\n");
  mailer.append_line("\texec:  qmctl -h <host> reconfig.\n");
  mailer.append_line("\tverify in all of the logs that there are no more errors - if any errors \n");
  mailer.append_line("\t\tare found, the errors need to be fixed and the machine need to be reconfig-ed\n\n");
  mailer.append_line("\tWhen reconfig has been executed with out any errors,\n\n");
  mailer.append_line("\texec:  qmctl -h <host> resume.\n");
  mailer.send();
}
