// Announcements of the central manager (CMNotify.h) and the master's part in them.
#include "CMNotify.h"

#include <ctime>

#include "Master.h"
#include "qm/Cluster.h"
#include "qm/CmFile.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

namespace {

// 67 with the central manager's name to the master of the named machine.
void notify_master_of(Master& master, const char* machine_name, const string& central_manager) {
  dprintfx(D_FULLDEBUG, 0, "Notifying %s, that central manager is %s\n", machine_name, central_manager.chars());
  master.queue_to_master(machine_name, new CMnotifyStreamCommandOut(central_manager), 0);
}

}  // namespace

// --- CMnotifyCommandIn --------------------------------------------------------------------------

void CMnotifyCommandIn::do_command() {
  string peer_name = peer_machine != nullptr ? peer_machine->name() : string();
  dprintfx(D_FULLDEBUG, 0, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", peer_name.chars());
  Master* master = Master::theMaster;
  if (master == nullptr || peer_name.length() == 0) {
    status = 0;
    return;
  }
  if (Machine::nameCompare(peer_name, master->localHostName()) == 0) {
    dprintfx(D_ALWAYS, 0,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
             "cluster.\n");
    master->sendCMnotifications();
    return;
  }
  if (!Machine::onCentralManagerList(peer_name)) {
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: %s is not on CENTRAL_MANAGER_LIST; its notification is ignored.\n",
             peer_name.chars());
    status = 0;
    return;
  }
  take_announcement();
}

void CMnotifyCommandIn::take_announcement() {
  string name;
  stream->decode();
  if (!stream->route(name)) {
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Cannot receive central manager name.\n");
    status = 0;
    return;
  }
  dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Received new central manager: %s\n", name.chars());
  if (!Machine::onCentralManagerList(name)) {
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: %s is not on CENTRAL_MANAGER_LIST; the central manager stays %s.\n", name.chars(),
             Master::theMaster->lastKnownCM().chars());
    return;
  }
  Master::theMaster->with_configuration_written(
      "virtual void CMnotifyCommandIn::do_command()",
      [](Master* master, void* argument) { master->cm_notify(*static_cast<string*>(argument)); }, &name);
}

// --- CMnotifyStreamCommandOut -------------------------------------------------------------------

void CMnotifyStreamCommandOut::do_command() {
  stream->encode();
  string name = central_manager_;
  status = stream->route(name) && stream->endofrecord(1) ? 1 : 0;
}

int CMnotifyStreamCommandOut::reInit(int) {
  if (Master::theMaster != nullptr && Master::theMaster->shuttingDown()) {
    dprintfx(D_ALWAYS, 0, "%s: Shutdown in progress, transaction will not be retried.\n",
             "virtual OutboundTransAction::_reinit_rc CMnotifyStreamCommandOut::reInit(int)");
    return 0;
  }
  if (retries_ <= 0) return 0;
  --retries_;
  return 1;
}

// --- The master's announcements -----------------------------------------------------------------

void Master::cm_notify(string& name) {
  dprintfx(D_FULLDEBUG, 0, "Received CM_NOTIFY from machine = %s\n", name.chars());
  if (role_flags_ & kPrimaryRole) return;
  if (role_flags_ & kAlternateRole) {
    int found = cmr_index_of(name.chars());
    // A machine at or after this one in the list is never followed.
    if (found >= my_index_) return;
    // An earlier machine: an active alternate steps back in its favour, a stand-by alternate
    // watches it from now on when it stands before the watched one.
    if (found >= 0 && cm_state_ == CM_ACTIVE) {
      exit_CM_state(found);
    } else if (found >= 0 && cm_state_ == CM_STANDBY && found < watched_index_) {
      updateCMRentry(found);
    }
  }
  changeLastKnownCM(name);
  sendLocalCMnotifications();
}

void Master::changeLastKnownCM(string& name) {
  cmChange(name);
  last_known_cm_ = name;
  dprintfx(D_ALWAYS, 0, "Switching central manager to %s\n", name.chars());
  if (write_cm_rec(log_directory_.chars(), name.chars()) != 0) {
    dprintfx(D_ALWAYS, 0, "Master::changeLastKnownCM: Qmill_CM cannot be written in \"%s\".\n", log_directory_.chars());
  }
}

void Master::sendLocalCMnotifications() {
  queueToLocalDaemon(STARTD_DAEMON, new CMnotifyStreamCommandOut(last_known_cm_));
  queueToLocalDaemon(SCHEDD_DAEMON, new CMnotifyStreamCommandOut(last_known_cm_));
}

void Master::sendCMnotifications() {
  for (int i = my_index_ + 1; i < cmr_count_; ++i) notify_master_of(*this, cmr_list_[i].name, last_known_cm_);
  sendLocalCMnotifications();
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return;
  const Vector<string>& machines = cluster->machine_list();
  for (int i = 0; i < machines.size(); ++i) {
    if (Machine::onCentralManagerList(machines[i])) continue;
    notify_master_of(*this, machines[i].chars(), last_known_cm_);
  }
}

void Master::updateCMRentry(int index) {
  if (index < 0 || index >= cmr_count_) return;
  watched_index_ = index;
  cmr_list_[index].alive = 1;
  cmr_list_[index].last_heartbeat = currentTime();
}
