// A switch table that cannot be unloaded from an adapter: the administrators are told once, their
// command (ACTION_ON_SWITCH_TABLE_ERROR) runs, and the daemon may drain itself; also the mail of a
// kernel extension of another version. The handler runs on the thread that met the error and takes
// no lock of the daemon's; the drain runs on a thread of its own.
#include <signal.h>

#include "Startd.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Event.h"
#include "qm/Log.h"
#include "qm/Mailer.h"
#include "qm/Process.h"
#include "qm/SubTypes.h"
#include "qm/SwitchTable.h"
#include "qm/TracedLock.h"

namespace {

int drain_on_switch_table_error() {
  return QmConfig::this_cluster != nullptr && QmConfig::this_cluster->switch_table_error_drain();
}

}  // namespace

int Startd::handleSWTBLerror(QmSwitchAdapter* adapter) {
  if (switchTableErrorHandled.exchange(1) != 0) return 1;
  if (adapter != nullptr) swtblErrorMail(adapter);
  string action = switchTableErrorAction;
  if (action.length() > 0) {
    dprintfx(D_ALWAYS, 0, "Executing action_on_switch_table_error: \"%s\"\n", action.chars());
    runSwitchTableErrorAction(action, kSwitchTableActionSeconds);
  }
  if (drain_on_switch_table_error()) startDrainThread(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
  return 0;
}

// The administrator's command from the root-owned configuration is meant for the shell; it runs
// without the daemon's descriptors and signal mask, and never holds the handler past the limit.
int Startd::runSwitchTableErrorAction(const string& command, int seconds) {
  Event ended;  // outlives the process object, which is destroyed first
  Process process;
  if (process.spawnl(&ended, 0, nullptr, "/bin/sh", "sh", "-c", command.chars(), nullptr) < 0) {
    dprintfx(D_ALWAYS, 0, "Cannot start action_on_switch_table_error: \"%s\"\n", command.chars());
    return -1;
  }
  if (process.waitOrKill(seconds * 1000) == 1) return 0;
  dprintfx(D_ALWAYS, 0, "action_on_switch_table_error: \"%s\" still ran after %d seconds and was killed.\n",
           command.chars(), seconds);
  return 1;
}

void Startd::swtblErrorMail(QmSwitchAdapter* adapter) {
  dprintfx(D_STARTD, 0, "Reporting Switch Table failure to administrators.\n");
  string host = mailMachineName();
  int drain = drain_on_switch_table_error();
  LocalMailer mailer;
  mailer.initialize(adminRecipients(), "", "Quarrymill Problem\n");
  mailer.append_line("Error unloading the switch table on \"%s\"\n\n", host.chars());
  if (drain) mailer.append_line("The %s daemon on \"%s\" is being drained.\n\n", mailDaemonName(), host.chars());
  if (adapter->isType(QM_TYPE_MEMBER_SWITCH_ADAPTER)) {
    mailer.append_line(
        "Refer to the chapter on the switch network interface in the Quarrymill administration guide for "
        "switch adapters for information on debugging the network table services problem.\n\n");
  } else {
    mailer.append_line(
        "Refer to the chapter on diagnosing switch table services in the Quarrymill administration guide for "
        "switch adapters for information on debugging the switch table problem.\n\n");
  }
  if (drain) {
    mailer.append_line(
        "Once the switch table problem has been corrected the startd \ncan be resumed using the command "
        "\"qmctl -h <host> resume startd\".\n");
  }
  mailer.send();
}

void Startd::KE_ErrorMail() {
  dprintfx(D_STARTD, 0, "Reporting Kernel Extension failure to administrators.\n");
  dprintfx(D_STARTD, 0, "A different version of the Kernel Extension was detected.  Reboot node. \n");
  LocalMailer mailer;
  mailer.initialize(adminRecipients(), "", "Quarrymill KE Problem\n");
  mailer.append_line(
      "A different version of the Kernel Extension was detected.  You will need to reboot the node,\"%s\", to get "
      "the correct Kernel Extension into effect.\n\n",
      mailMachineName().chars());
  mailer.send();
}

void Startd::drainStartdOnSWTBLerror() {
  if (theStartd != nullptr) theStartd->starterTable.drain(StarterTable::DRAIN_SWITCH_TABLE_ERROR);
}

// --- Adapters --------------------------------------------------------------------------------------

int Startd::get_bad_adapters_size() {
  Startd* daemon = theStartd;
  if (daemon == nullptr) return 0;
  const char* signature = "static int Startd::get_bad_adapters_size()";
  TracedLock lock(daemon->bad_adapters_lock, "bad_adapters_lock", signature, TracedLock::READ);
  return daemon->badAdapters.count();
}

StartdStep* Startd::getStepFromPID(int) { return nullptr; }
