// The master's central-manager list and role, and its mail to the administrators.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "CMNotify.h"
#include "DaemonProcess.h"
#include "FailoverCommands.h"
#include "Master.h"
#include "qm/Semaphore.h"
#include "qm/TracedLock.h"
#include "qm/ErrorLog.h"
#include "qm/Cluster.h"
#include "qm/CmFile.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Mailer.h"
#include "qm/Stanzas.h"

namespace {
constexpr unsigned int kAlternateErrorId = 0xEF583C1A;
const char kErrorLogSource[] = "src/qm/master/Master";

// The failover timer's period in milliseconds for an interval in seconds.
int timer_milliseconds(int seconds) {
  // The product is formed in long long, so it cannot overflow int before the test. The largest
  // whole second that fits is 2147483, giving 2147483000 ms; 3000000 seconds would be 3000000000
  // ms and is held at 2147483647.
  long long ms = static_cast<long long>(seconds) * 1000;
  return ms > 2147483647LL ? 2147483647 : static_cast<int>(ms);
}

// A record of the system error log, formed like a log line.
template <typename... Args>
void error_log(const char* format, Args... args) {
  string record;
  dprintfToBuf(record, D_NOHEADER, format, args...);
  TarnixErrorLog(kAlternateErrorId, kErrorLogSource, record.chars());
}

// Returns the text by value. A caller that takes chars() from the temporary may use the pointer
// only within the same full expression, as the mail_to_admin calls below do.
string catalogue_text(int set, int number, const char* text) {
  string made;
  dprintfToBuf(made, D_NOHEADER | D_NLS, set, number, text);
  return made;
}

}  // namespace

// Runs under the configuration write hold (init_params), which guards every member it sets.
void Master::cmr_init() {
  // One time stamps both the state change and each table entry, so a machine that has never sent a
  // heartbeat still gets a full cm_timeout_ before check_on_cm marks it dead.
  time_t now = time(nullptr);
  // Needs a loaded cluster: this_cluster is dereferenced here without a test.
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
  // An empty directory, from a missing stanza or an unset log path, skips the removal.
  if (log_directory_.length() > 0) remove_cm_rec(log_directory_.chars());

  role_flags_ = 0;
  primary_ = 0;
  string host = localHostName();
  // The role follows from the place in the list: only the first entry is the primary. With the
  // list a, b, c, host b becomes an alternate with my_index_ 1, and its watch starts at entry 0. A
  // host not in the list keeps CM_NONE and no role.
  if (list.size() > 0 && Machine::nameCompare(host, list[0]) == 0) {
    role_flags_ |= kPrimaryRole;
    cm_state_ = CM_ACTIVE;
    state_change_time_ = now;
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
    // This negotiator object is made only to be validated. It does not enter daemon_table_, and
    // the reference pair bounds its use here.
    DaemonProcess* negotiator = DaemonProcess::allocateDaemonProcess(CM_DAEMON);
    negotiator->get_ref(signature);
    int valid = negotiator->validate();
    negotiator->rel_ref(signature);
    if (valid < 0) {
      dprintfx(D_ALWAYS, 0, "%s is unable to serve as alternate central manager\n", host.chars());
      error_log("%s is unable to serve as alternate Central Manager", host.chars());
      mail_to_admin(catalogue_text(20, 32, "Quarrymill Problem\n").chars(),
                    "Machine is unable to serve as an alternate central manager", 5);
      // cm_state_ is still CM_NONE at this point, so the failover timer neither checks nor sends
      // heartbeats on such a machine. The table below is built all the same.
      role_flags_ &= ~kAlternateRole;
    } else {
      cm_state_ = CM_STANDBY;
      state_change_time_ = now;
    }
  }

  // The old table goes before the early return, so an empty list leaves a null pointer with a
  // count of 0, and the loops over cmr_count_ do nothing.
  free_cmr_list();
  if (list.size() == 0) return;
  cmr_list_ = static_cast<CMRentry*>(calloc(static_cast<size_t>(list.size()), sizeof(CMRentry)));
  if (cmr_list_ == nullptr) {
    dprintfx(D_ALWAYS, 0, "Master::cmr_init: no memory for the central-manager list.\n");
    return;
  }
  // The count is raised only once the memory is there. After a failed calloc it stays at the 0 set
  // by free_cmr_list, which keeps the loops away from the null table.
  cmr_count_ = list.size();
  int mine = 0;
  for (int i = 0; i < cmr_count_; ++i) {
    // The table owns this copy of the name; free_cmr_list releases it with free, so it must come
    // from the malloc family.
    cmr_list_[i].name = strdup(list[i].chars());
    cmr_list_[i].last_heartbeat = now;
    cmr_list_[i].alive = 1;
    // The first match wins when the host is listed twice. Without a match my_index_ keeps the 0
    // set above.
    if (!mine && Machine::nameCompare(list[i], host) == 0) {
      my_index_ = i;
      mine = 1;
    }
    dprintfx(D_FULLDEBUG, 0, "Adding machine %s to cmr_list\n", list[i].chars());
  }
}

// --- The failover timer and the state changes ---------------------------------------------------

CMRTimer::~CMRTimer() {
  update_interval(0);
  wait_till_inactive();
}

void CMRTimer::IntervalAction() {
  Master* master = Master::theMaster;
  if (master == nullptr) return;
  now_ = master->currentTime();
  dprintfx(D_FULLDEBUG, 0, "Entering %s at %d.\n", "virtual void CMRTimer::IntervalAction()", static_cast<int>(now_));
  if (master->centralManagerState() == Master::CM_STANDBY) {
    dprintfx(D_FULLDEBUG, 0, "In stand-by state, Last heartbeat check was at %d.\n",
             static_cast<int>(last_heartbeat_check_));
    // The timer may tick more often than a check is due. With a timeout of 300 and a last check at
    // 1000, a tick at 1299 does nothing and one at 1300 checks.
    if (now_ - last_heartbeat_check_ >= master->centralManagerTimeout()) {
      dprintfx(D_FULLDEBUG, 0, "Checking for heartbeat.\n");
      last_heartbeat_check_ = now_;
      master->check_on_cm(static_cast<long>(now_));
    }
  }
  // The state is read afresh instead of using an else: check_on_cm may just have made this master
  // active, and the heartbeat branch then runs in the same pass.
  if (master->centralManagerState() == Master::CM_ACTIVE) {
    dprintfx(D_FULLDEBUG, 0, "In active state, Last heartbeat was sent at %d.\n",
             static_cast<int>(last_heartbeat_sent_));
    if (now_ - last_heartbeat_sent_ >= master->heartbeatInterval()) {
      dprintfx(D_FULLDEBUG, 0, "Queuing heartbeats.\n");
      last_heartbeat_sent_ = now_;
      master->send_heartbeats();
    }
  }
}

time_t Master::currentTime() { return time(nullptr); }

// Takes charge of the transaction whatever the outcome: callers pass a new object and do not touch
// it again. Returns 0 when it is dropped for lack of a machine, otherwise the queue call's result.
int Master::queue_to_master(const char* machine_name, OutboundTransAction* transaction, int datagram) {
  Machine* machine = machine_name != nullptr ? Machine::get_machine(machine_name) : nullptr;
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, 0, "Master: no machine %s; transaction %d to its master is dropped.\n",
             machine_name != nullptr ? machine_name : "", transaction->getCode());
    // Taking and dropping one reference lets go of a transaction that was never queued and that
    // nobody else holds.
    transaction->get_ref(nullptr);
    transaction->rel_ref(nullptr);
    return 0;
  }
  // Heartbeats go as datagrams; requests and retiring notices go by stream. The machine's
  // reference is kept until the queueing is done.
  int rc = datagram ? machine->queueDgramMaster(transaction) : machine->queueStreamMaster(transaction);
  machine->rel_ref("int Master::queue_to_master(const char*, OutboundTransAction*, int)");
  return rc;
}

// Gives the first entry whose name matches under Machine::nameCompare, or -1 for a machine not in
// the list. Callers must test for -1 before indexing.
int Master::cmr_index_of(const char* name) const {
  for (int i = 0; i < cmr_count_; ++i) {
    if (Machine::nameCompare(cmr_list_[i].name, name) == 0) return i;
  }
  return -1;
}

namespace {

// Carries the time through the void pointer, since the callback in check_on_cm captures nothing.
// It lives on that method's stack, so the callback must not use it after the method returns.
struct CheckArgument {
  long now;
};

}  // namespace

// Marks silent machines ahead of this one as dead, then moves the watch by at most one machine per
// check. With my_index_ 2 and both earlier machines silent, the first check moves watched_index_
// from 0 to 1 and the next one takes over. Machines further down the list thus wait longer, which
// gives each earlier alternate its turn.
void Master::check_on_cm(long now) {
  CheckArgument argument{now};
  with_configuration_written(
      "void Master::check_on_cm(long int)",
      [](Master* master, void* data) {
        long at = static_cast<CheckArgument*>(data)->now;
        // Only entries before this machine matter, because heartbeats travel down the list. This
        // loop never sets alive back to 1; cm_heartbeat does that.
        for (int i = 0; i < master->my_index_ && i < master->cmr_count_; ++i) {
          if (at - master->cmr_list_[i].last_heartbeat >= master->cm_timeout_) master->cmr_list_[i].alive = 0;
        }
        int watched = master->watched_index_;
        if (watched < 0 || watched >= master->cmr_count_ || master->cmr_list_[watched].alive) return;
        dprintfx(D_ALWAYS, 0, "NOT receiving heartbeat from central manager %s\n", master->cmr_list_[watched].name);
        // Take over only when the dead machine is the direct predecessor. If watched + 1 is beyond
        // my_index_, as on the primary with both at 0, neither branch applies and the watch stays
        // put.
        if (watched + 1 == master->my_index_) {
          master->enter_CM_state();
        } else if (watched + 1 < master->my_index_) {
          master->watched_index_ = watched + 1;
        }
      },
      &argument);
}

// Reached from check_on_cm, so it runs inside the configuration write hold and the members it sets
// are covered by that hold. exit_CM_state is its counterpart and undoes the timer changes made
// here.
void Master::enter_CM_state() {
  string host = localHostName();
  dprintfx(D_ALWAYS, 0, "Alternate central manager %s will become an active central manager\n", host.chars());
  error_log("Alternate Central Manager %s will become an active Central Manager.", host.chars());
  startCentralManager();
  changeLastKnownCM(host);
  updateCMRentry(my_index_);
  // From here the timer paces outgoing heartbeats instead of checks on the earlier machines; an
  // interval of 60 seconds becomes 60000 ms.
  cmr_timer_interval_ = cm_heartbeat_interval_;
  cmr_timer_.update_interval(timer_milliseconds(cmr_timer_interval_));
  send_heartbeats();
  cm_state_ = CM_ACTIVE;
  // cm_retiring measures from this time to ignore notices that arrive just after a take-over.
  state_change_time_ = currentTime();
  mail_to_admin(catalogue_text(20, 32, "Quarrymill Problem\n").chars(),
                catalogue_text(20, 40, "Central manager recovery took place").chars(), 20);
  schedd_host_timer_.update_interval(ScheddHostTimer::kFirstInterval);
}

// index names the table entry that is told of the retirement. A value outside the table skips only
// that message; the return to stand-by still goes ahead.
void Master::exit_CM_state(int index) {
  string host = localHostName();
  dprintfx(D_ALWAYS, 0, "Alternate central manager %s will return to stand-by state\n", host.chars());
  error_log("Alternate Central Manager %s will return to stand-by state", host.chars());
  if (index >= 0 && index < cmr_count_) {
    dprintfx(D_FULLDEBUG, 0, "Master::exit_CM_state - about to send CM_RETIRING to %s\n", cmr_list_[index].name);
    queue_to_master(cmr_list_[index].name, new CMretiringCommandOut, 0);
  }
  cm_state_ = CM_STANDBY;
  state_change_time_ = currentTime();
  updateCMRentry(index);
  stopCentralManager();
  // Back to the slower question of whether earlier machines are silent, so the period is the
  // timeout again.
  cmr_timer_interval_ = cm_timeout_;
  cmr_timer_.update_interval(timer_milliseconds(cmr_timer_interval_));
  mail_to_admin(catalogue_text(20, 41, "Quarrymill Information\n").chars(),
                catalogue_text(20, 42, "Alternate central manager returned to stand-by state").chars(), 20);
  schedd_host_timer_.update_interval(0);
}

// Sends only to the machines after this one, the same ones whose check_on_cm looks at this entry.
// With four entries and my_index_ 1, entries 2 and 3 get a heartbeat; the last machine in the list
// sends none.
void Master::send_heartbeats() {
  for (int i = my_index_ + 1; i < cmr_count_; ++i) {
    Machine* machine = Machine::get_machine(cmr_list_[i].name);
    // The name is taken before the reference is dropped. For an unknown machine the configured
    // name stands in, and queue_to_master then logs and drops the transaction.
    string peer = machine != nullptr ? machine->name() : string(cmr_list_[i].name);
    if (machine != nullptr) machine->rel_ref("void Master::send_heartbeats()");
    queue_to_master(cmr_list_[i].name, new CMheartbeatCommandOut(peer, SOCKET_DGRAM), 1);
  }
}

// Asks each listed machine, this one included. Only a master in CM_ACTIVE answers, through
// cm_request, so stand-by machines add no replies.
void Master::send_CM_requests() {
  dprintfx(D_FULLDEBUG, 0, "Sending CM_REQUEST to %d potential central managers\n", cmr_count_);
  for (int i = 0; i < cmr_count_; ++i) {
    dprintfx(D_FULLDEBUG, 0, "Sending central manager request to %s\n", cmr_list_[i].name);
    queue_to_master(cmr_list_[i].name, new CMrequestCommandOut, 0);
  }
}

void Master::cm_heartbeat(string& name) {
  dprintfx(D_FULLDEBUG, 0, "Received heartbeat from machine = %s\n", name.chars());
  int index = cmr_index_of(name.chars());
  if (index < 0) return;
  // The old flag is read before it is overwritten, so cm_notify runs only when a machine comes
  // back from dead, not on each heartbeat.
  int was_alive = cmr_list_[index].alive;
  cmr_list_[index].last_heartbeat = currentTime();
  cmr_list_[index].alive = 1;
  if (!was_alive) cm_notify(name);
}

void Master::cm_retiring(const char* name) {
  dprintfx(D_FULLDEBUG, 0, "Received CM_retiring from machine = %s\n", name);
  // A notice counts only when this master has been active for longer than one heartbeat interval.
  // With an interval of 60, a notice 60 seconds after the state change is ignored and one at 61
  // recycles the negotiator.
  if (cm_state_ != CM_ACTIVE || currentTime() - state_change_time_ <= cm_heartbeat_interval_) return;
  // The program path serves the log line only; the stop and start below do not use it. The inner
  // block releases the list lock before they run.
  string program;
  {
    TracedLock guard(daemon_list_lock, "daemon_list_lock", "void Master::cm_retiring(char*)", TracedLock::READ);
    if (daemon_table_[CM_DAEMON] != nullptr) program = daemon_table_[CM_DAEMON]->programPath();
  }
  // Without a negotiator in the table: the configured program.
  if (program.length() == 0) {
    if (QmMachineStanza* stanza = local_stanza()) {
      program = stanza->daemon(QM_NEGOTIATOR).program;
      stanza->rel_ref("void Master::cm_retiring(char*)");
    }
  }
  dprintfx(D_ALWAYS, 0, "Recycling %s due to retiring alternate central manager %s\n", program.chars(), name);
  stopCentralManager();
  startCentralManager();
}

void Master::cm_request(const char* name) {
  if (cm_state_ != CM_ACTIVE) return;
  queue_to_master(name, new CMnotifyStreamCommandOut(last_known_cm_), 0);
}

// Sorts a daemon's complaint into cases. A daemon with an outdated manager name leads to local
// notifications; a master that is not active, or has no negotiator in its table, asks the listed
// machines; only an active one with a negotiator mails the administrators.
void Master::cm_timeout(string name) {
  dprintfx(D_FULLDEBUG, 0, "Received timeout on central manager \"%s\"\n", name.chars());
  if (Machine::nameCompare(name, last_known_cm_) != 0) {
    dprintfx(D_FULLDEBUG, 0, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.chars(),
             last_known_cm_.chars());
    sendLocalCMnotifications();
    return;
  }
  if (cm_state_ != CM_ACTIVE) {
    send_CM_requests();
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "This machine is an active central manager\n");
  int negotiator = 0;
  {
    TracedLock guard(daemon_list_lock, "daemon_list_lock", "void Master::cm_timeout(string)", TracedLock::READ);
    negotiator = daemon_table_[CM_DAEMON] != nullptr;
  }
  if (!negotiator) {
    send_CM_requests();
    return;
  }
  string body;
  dprintfToBuf(body, D_NOHEADER, "A local Quarrymill daemon was unable to connect to the central manager on %s.\n",
               localHostName().chars());
  // Zero lines means the mail carries the body alone, with no log extract.
  mail_to_admin(catalogue_text(20, 32, "Quarrymill Problem\n").chars(), body.chars(), 0);
  dprintfx(D_ALWAYS, 0, "%s", body.chars());
}

// Resets the pointer and count as well, so a second call is harmless and cmr_init can return early
// after it. Pointers to entries or names do not survive this call.
void Master::free_cmr_list() {
  for (int i = 0; i < cmr_count_; ++i) free(cmr_list_[i].name);
  free(cmr_list_);
  cmr_list_ = nullptr;
  cmr_count_ = 0;
}

// Stops at the first empty entry: root, empty, ops gives "root " with its trailing blank, and ops
// gets nothing. An empty result tells mail_to_admin to send no mail.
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
  // The body goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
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
  // Without a cluster the recipients stay empty and the method returns before a mailer is made.
  // This lets callers report problems without testing for a configuration first.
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
