// The master's central-manager list and role, and its mail to the administrators.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "DaemonProcess.h"
#include "Master.h"
#include "qm/ErrorLog.h"
#include "qm/Cluster.h"
#include "qm/CmFile.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Mailer.h"
#include "qm/Stanzas.h"

namespace {
constexpr unsigned int kAlternateErrorId = 0xEF583C1A;
}  // namespace

// Runs under the configuration write hold (init_params), which guards every member it sets.
void Master::cmr_init() {
  time_t now = time(nullptr);
  const Vector<string>& list = QmConfig::this_cluster->central_manager_list();
  cm_state_ = CM_NONE;
  watched_index_ = 0;
  my_index_ = 0;
  last_known_cm_ = list.size() > 0 ? list[0] : string();
  dprintfx(D_ALWAYS, 0, "CentralManager = %s\n", last_known_cm_.chars());

  log_directory_ = "";
  if (QmMachineStanza* stanza = local_stanza()) {
    log_directory_ = stanza->log();
    stanza->rel_ref("Master::cmr_init");
  }
  if (log_directory_.length() > 0) remove_cm_rec(log_directory_.chars());

  role_flags_ = 0;
  primary_ = 0;
  string host = localHostName();
  if (list.size() > 0 && Machine::nameCompare(host, list[0]) == 0) {
    role_flags_ |= kPrimaryRole;
    cm_state_ = CM_ACTIVE;
    state_change_time_ = static_cast<int>(now);
    primary_ = 1;
    dprintfx(D_FULLDEBUG, 0, "Primary CM machine is %s\n", host.chars());
  } else {
    for (int i = 0; i < list.size(); ++i) {
      if (Machine::nameCompare(list[i], host) != 0) continue;
      role_flags_ |= kAlternateRole;
      dprintfx(D_FULLDEBUG, 0, "%s is an alternate CM machine \n", host.chars());
      break;
    }
  }
  // An alternate stands by, watching the machines before it, when it could run the negotiator.
  if (role_flags_ & kAlternateRole) {
    const char* signature = "void Master::cmr_init()";
    DaemonProcess* negotiator = DaemonProcess::allocateDaemonProcess(CM_DAEMON);
    negotiator->get_ref(signature);
    int valid = negotiator->validate();
    negotiator->rel_ref(signature);
    if (valid < 0) {
      dprintfx(D_ALWAYS, 0, "%s is unable to serve as alternate central manager\n", host.chars());
      string record;
      dprintfToBuf(record, D_NOHEADER, "%s is unable to serve as alternate Central Manager", host.chars());
      TarnixErrorLog(kAlternateErrorId, "src/qm/master/Master", record.chars());
      string subject;
      dprintfToBuf(subject, D_NOHEADER | D_NLS, 20, 32, "Quarrymill Problem\n");
      mail_to_admin(subject.chars(), "Machine is unable to serve as an alternate central manager", 5);
      role_flags_ &= ~kAlternateRole;
    } else {
      cm_state_ = CM_STANDBY;
      state_change_time_ = static_cast<int>(now);
    }
  }

  free_cmr_list();
  if (list.size() == 0) return;
  cmr_list_ = static_cast<CMRentry*>(calloc(static_cast<size_t>(list.size()), sizeof(CMRentry)));
  if (cmr_list_ == nullptr) {
    dprintfx(D_ALWAYS, 0, "Master::cmr_init: no memory for the central-manager list.\n");
    return;
  }
  cmr_count_ = list.size();
  int mine = 0;
  for (int i = 0; i < cmr_count_; ++i) {
    cmr_list_[i].name = strdup(list[i].chars());
    cmr_list_[i].last_heartbeat = now;
    cmr_list_[i].alive = 1;
    if (!mine && Machine::nameCompare(list[i], host) == 0) {
      my_index_ = i;
      mine = 1;
    }
    dprintfx(D_FULLDEBUG, 0, "Adding machine %s to cmr_list\n", list[i].chars());
  }
}

void Master::free_cmr_list() {
  for (int i = 0; i < cmr_count_; ++i) free(cmr_list_[i].name);
  free(cmr_list_);
  cmr_list_ = nullptr;
  cmr_count_ = 0;
}

string Master::admin_recipients(const Vector<string>& admins) {
  string to;
  if (admins.size() == 0 || admins[0].length() == 0) return to;
  for (int i = 0; i < admins.size() && admins[i].length() > 0; ++i) {
    to += admins[i];
    to += " ";
  }
  return to;
}

void Master::compose_admin_mail(LocalMailer& mailer, const char* body, int lines, const char* log_path) {
  mailer.append_line("%s\n\n", body != nullptr ? body : "");
  if (lines <= 0) return;
  const char* path = log_path != nullptr ? log_path : "";
  string text;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
               lines, path);
  mailer.append_line("%s", text.chars());
  // Read here: no shell and no file of the master's besides the log.
  if (mailer.append_file_tail(path, lines) < 0) {
    dprintfx(D_ALWAYS, 0, "Can't open %s\n", path);
    mailer.append_line("Can't open %s\n", path);
  }
  dprintfToBuf(text, D_NOHEADER | D_NLS, 20, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines,
               path);
  mailer.append_line("%s", text.chars());
}

void Master::mail_to_admin(const char* subject, const char* body, int lines) {
  dprintfx(D_FULLDEBUG, 0, "Entering Master::mail_to_admin\n");
  string to;
  if (QmConfig::this_cluster != nullptr) to = admin_recipients(QmConfig::this_cluster->admin_list());
  if (to.length() == 0) {
    dprintfx(D_FULLDEBUG, 0, "Leaving Master::mail_to_admin\n");
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Sending mail to %s\n", to.chars());
  LocalMailer mailer;
  mailer.initialize(to, "", subject != nullptr ? subject : "");
  compose_admin_mail(mailer, body, lines, master_log_.chars());
  mailer.send();
  dprintfx(D_FULLDEBUG, 0, "Leaving Master::mail_to_admin\n");
}
