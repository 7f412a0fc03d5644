// The frame's reading of the configuration and what it takes from it: the transaction layer's
// settings, the directories, the accounting flags, the local machine, the central manager and
// the queues to it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

namespace {

// Whether the configuration names the machine (its own section or one of its first name).
int machine_is_configured(const string& canonical_name) {
  // Only the existence of the stanza matters, so the reference that comes with it is dropped at
  // once.
  QmConfig* stanza = QmConfig::find_stanza(canonical_name.chars(), 6);
  if (stanza == nullptr) return 0;
  stanza->rel_ref("machine_is_configured");
  return 1;
}

// The local machine's stanza (its section, else "default") with a reference, or null.
QmMachineStanza* local_machine_stanza(const string& host) {
  QmConfig* stanza = QmConfig::get_stanza(host.chars(), 6);
  // A stanza of another type is released here and reported as null. A caller therefore owes a
  // rel_ref only for a non-null result.
  QmMachineStanza* machine = dynamic_cast<QmMachineStanza*>(stanza);
  if (machine == nullptr && stanza != nullptr) stanza->rel_ref("local_machine_stanza");
  return machine;
}

// Drops a transaction nobody took: it starts without a reference.
void release_unqueued(OutboundTransAction* transaction) {
  if (transaction == nullptr) return;
  // Taking one reference and dropping it brings the count back to zero, which disposes of the
  // transaction.
  transaction->get_ref(nullptr);
  transaction->rel_ref(nullptr);
}

}  // namespace

// Returns 0 when a new reading is in force and -1 when a later reading failed. A count of 0 means
// that there is no earlier configuration to go on with, so the process ends. With a count of 3, a
// failure leaves reading 3 in force and do_init_params is not called, so the members taken from it
// keep their values.
int NetProcess::init_params() {
  if (::config(myName(), 0) != 0) {
    if (QmConfig::global_config_count == 0) {
      dprintfx(D_ALWAYS, 0, "%s: the configuration cannot be read; the daemon cannot run without it.\n", myName());
      exit(1);
      return -1;
    }
    dprintfx(D_ALWAYS, 0, "%s: the configuration cannot be read again; reading %d stays in force.\n", myName(),
             QmConfig::global_config_count);
    return -1;
  }
  dprintfx(D_ALWAYS, 0, "%s: configuration reading %d in force.\n", myName(), QmConfig::global_config_count);
  do_init_params();
  return 0;
}

void NetProcess::do_init_params() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return;
  // The order matters: init_queues, at the end, compares and uses the ports set here and the
  // central manager that init_cm stores. Run earlier, it would build its queues for the previous
  // values.
  set_daemon_port_numbers();
  apply_configured_net_settings();
  NetSettings::set_machine_named_test(machine_is_configured);

  string host = localHostName();
  string comm;
  if (QmMachineStanza* stanza = local_machine_stanza(host)) {
    comm = stanza->comm();
    stanza->rel_ref("NetProcess::do_init_params");
  }
  Machine* machine = Machine::get_machine(host.chars());
  Machine* previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    configured_comm_directory_ = comm;
    // The first reading alone sets the save-logs flag from the cluster; a reread leaves the value
    // then in use as it is.
    if (!save_logs_configured_) {
      save_logs_ = cluster->savelogs() != 0;
      save_logs_configured_ = 1;
    }
    previous = local_machine_;
    local_machine_ = machine;
  }
  // The old reference goes only after the new one has been stored, so a reread that finds the same
  // machine never leaves it without a reference. It is dropped outside state_mutex_, which keeps
  // any cleanup out of the locked section.
  if (previous != nullptr) previous->rel_ref("NetProcess");
  dprintfx(D_ALWAYS, 0, "%s: local machine %s, communication directory %s.\n", myName(), host.chars(),
           comm.chars());
  init_accounting();
  init_cm();
  init_queues();
}

void NetProcess::set_daemon_port_numbers() { apply_configured_ports(); }

void NetProcess::init_accounting() {
  int flags = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->acct_flags() : 0;
  std::lock_guard<std::mutex> guard(state_mutex_);
  accounting_flags_ = flags;
}

// The first name in the list is the primary. An empty list or a missing cluster gives an empty
// name, for which init_queues makes no queues.
void NetProcess::init_cm() {
  string primary;
  if (QmConfig::this_cluster != nullptr && QmConfig::this_cluster->central_manager_list().size() > 0) {
    primary = QmConfig::this_cluster->central_manager_list()[0];
  }
  std::lock_guard<std::mutex> guard(state_mutex_);
  // A central manager named through cmChange outranks the configured one, so a reread does not
  // switch the frame back.
  if (!central_manager_changed_) central_manager_ = primary;
}

void NetProcess::cmChange(const string& name) {
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    central_manager_ = name;
    central_manager_changed_ = 1;
  }
  dprintfx(D_ALWAYS, 0, "%s: the central manager is now %s.\n", myName(), name.chars());
  // The failures counted so far belong to the earlier central manager and must not shorten the
  // time the new one is given. Both calls stand after the locked block; init_queues locks
  // state_mutex_ itself.
  init_cm_recovery();
  init_queues();
}

namespace {

// An attempt on a queue to the central manager. Transactions queued before a change of central
// manager go on to the earlier one; their failures say nothing of the current one.
void central_manager_queue_outcome(void* queue, int delivered) {
  QmNetProcess* frame = QmNetProcess::theQmNetProcess;
  // The check works for both outcomes: a late delivery to the earlier central manager does not end
  // a run of failures against the present one either.
  if (frame == nullptr || static_cast<MachineQueue*>(queue)->host() != frame->currentCentralManager()) return;
  NetProcess::cm_exchange_outcome(frame, delivered);
}

}  // namespace

// Brings the two queues in line with the present central manager and ports. It may be called at
// any time: when host and both ports are unchanged it returns without touching the queues, and a
// change in one of the three replaces both.
void NetProcess::init_queues() {
  MachineQueue* old_negotiator = nullptr;
  MachineQueue* old_collector = nullptr;
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    int negotiator_port = NetSettings::port(NetSettings::CENTRAL_MANAGER_STREAM_PORT);
    int collector_port = NetSettings::port(NetSettings::COLLECTOR_STREAM_PORT);
    if (negotiator_queue_ != nullptr && queue_host_ == central_manager_ &&
        negotiator_queue_port_ == negotiator_port && collector_queue_port_ == collector_port) {
      return;
    }
    // Transactions queued already go on to the old queues' destination; later ones go here.
    old_negotiator = negotiator_queue_;
    old_collector = collector_queue_;
    // Both pointers are cleared first, so without a central manager they stay null and
    // central_manager_queue reports that there is no queue.
    negotiator_queue_ = collector_queue_ = nullptr;
    queue_host_ = central_manager_;
    negotiator_queue_port_ = negotiator_port;
    collector_queue_port_ = collector_port;
    if (central_manager_.length() > 0) {
      negotiator_queue_ = new MachineStreamQueue(central_manager_.chars(), negotiator_port);
      collector_queue_ = new MachineStreamQueue(central_manager_.chars(), collector_port);
      // Each queue is its own observer argument, which lets central_manager_queue_outcome compare
      // that queue's host with the present central manager.
      negotiator_queue_->setOutcomeObserver(central_manager_queue_outcome, negotiator_queue_);
      negotiator_queue_->setLanes(negotiator_lanes_);
      collector_queue_->setOutcomeObserver(central_manager_queue_outcome, collector_queue_);
    }
  }
  // The frame's references to the old queues are dropped after the lock is released. A thread that
  // got a queue from central_manager_queue still holds its own reference and can finish with it.
  if (old_negotiator != nullptr) old_negotiator->rel_ref(nullptr);
  if (old_collector != nullptr) old_collector->rel_ref(nullptr);
}

void NetProcess::setNegotiatorLanes(int lanes) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  // The count is kept as well as applied, since init_queues gives it to each negotiator queue it
  // makes later.
  negotiator_lanes_ = lanes;
  if (negotiator_queue_ != nullptr) negotiator_queue_->setLanes(lanes);
}

// Returns a queue with a reference that the caller must drop, or null with host untouched. The
// reference is taken under the lock, as init_queues could otherwise release the queue between the
// lookup and its use; host is copied in the same step, so that it matches the queue.
MachineQueue* NetProcess::central_manager_queue(int collector, string& host) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  MachineQueue* queue = collector ? collector_queue_ : negotiator_queue_;
  if (queue == nullptr) return nullptr;
  queue->get_ref(nullptr);
  host = queue_host_;
  return queue;
}

namespace {

// Uses up the caller's reference to the queue and takes over the transaction: with no queue the
// transaction is released here and the result is 0, otherwise the result is that of enQueue.
int queue_to_central_manager(NetProcess& frame, MachineQueue* queue, const string& host,
                             OutboundTransAction* transaction, const char* which) {
  if (queue == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: no central manager is known; transaction %d to its %s port is dropped.\n",
             frame.myName(), transaction != nullptr ? transaction->getCode() : -1, which);
    release_unqueued(transaction);
    return 0;
  }
  Machine* destination = Machine::get_machine(host.chars());
  int rc = queue->enQueue(transaction, destination);
  if (destination != nullptr) destination->rel_ref("NetProcess::queue");
  queue->rel_ref(nullptr);
  return rc;
}

}  // namespace

int NetProcess::queueNegotiator(OutboundTransAction* transaction) {
  if (transaction == nullptr) return 0;
  // Queues are checked before each transaction, so a port or central manager changed since the
  // last one takes effect here.
  init_queues();
  string host;
  MachineQueue* queue = central_manager_queue(0, host);
  return queue_to_central_manager(*this, queue, host, transaction, "stream");
}

int NetProcess::queueCollector(OutboundTransAction* transaction) {
  if (transaction == nullptr) return 0;
  init_queues();
  string host;
  MachineQueue* queue = central_manager_queue(1, host);
  return queue_to_central_manager(*this, queue, host, transaction, "collector");
}

// The first configured directory that is not empty is kept from the first call that sees it. If
// that call finds /a and a reread brings /b, the result is still /a; while nothing is configured,
// each call looks again.
string NetProcess::commDirectory() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  if (comm_directory_.length() == 0) comm_directory_ = configured_comm_directory_;
  return comm_directory_;
}

string NetProcess::localHostName() { return local_host_name(); }

namespace {

// The path is examined before the lock is taken, so a slow file system does not hold up other
// users of the mutex. On failure the result is -1 and the directory stored earlier stays.
int store_directory(NetProcess& frame, const char* keyword, const string& path, string& into, std::mutex& mutex) {
  struct stat st;
  if (path.length() == 0 || stat(path.chars(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    dprintfx(D_ALWAYS, 0, "%s: %s directory \"%s\" is not a directory: %s\n", frame.myName(), keyword, path.chars(),
             path.length() == 0 ? "not configured" : strerror(errno ? errno : ENOTDIR));
    return -1;
  }
  std::lock_guard<std::mutex> guard(mutex);
  into = path;
  return 0;
}

}  // namespace

int NetProcess::init_spool() {
  string path;
  if (QmMachineStanza* stanza = local_machine_stanza(localHostName())) {
    path = stanza->spool();
    stanza->rel_ref("NetProcess::init_spool");
  }
  // When stat succeeds on something that is not a directory it sets no errno. Clearing it here
  // lets store_directory fall back to ENOTDIR instead of printing an error left by an earlier
  // call.
  errno = 0;
  return store_directory(*this, "SPOOL", path, spool_directory_, state_mutex_);
}

int NetProcess::init_execute() {
  string path;
  if (QmMachineStanza* stanza = local_machine_stanza(localHostName())) {
    path = stanza->execute();
    stanza->rel_ref("NetProcess::init_execute");
  }
  errno = 0;
  return store_directory(*this, "EXECUTE", path, execute_directory_, state_mutex_);
}

// All bits of mode must be present, and further bits do not matter: for 0700, a path with 0755
// passes and one with 0600 fails. An owner of -1 skips the ownership test.
int NetProcess::check_path_permissions(const string& path, unsigned mode, unsigned owner) {
  struct stat st;
  if (stat(path.chars(), &st) != 0) {
    dprintfx(D_ALWAYS, 0, "%s: cannot examine %s: %s\n", myName(), path.chars(), strerror(errno));
    return -1;
  }
  if ((st.st_mode & mode) != mode) {
    dprintfx(D_ALWAYS, 0, "%s: %s has mode %04o; it needs %04o.\n", myName(), path.chars(),
             static_cast<unsigned>(st.st_mode & 07777), mode);
    return -1;
  }
  if (owner != static_cast<unsigned>(-1) && st.st_uid != owner) {
    dprintfx(D_ALWAYS, 0, "%s: %s is owned by uid %u; it must be owned by uid %u.\n", myName(), path.chars(),
             static_cast<unsigned>(st.st_uid), owner);
    return -1;
  }
  return 0;
}

void NetProcess::do_sec_setup() {
  string error;
  int rc;
  {
    // The trial credential talks to munged: not while holding the control lock.
    BlockingSection asking;
    rc = MungeCredential::check_available(error);
  }
  // The method returns only when the trial succeeded; otherwise the message goes to standard error
  // and to the log and the process ends with 1.
  if (rc == 0) return;
  fprintf(stderr, "%s\n", error.chars());
  dprintfx(D_ALWAYS, 0, "%s\n", error.chars());
  exit(1);
}

QmConfig* NetProcess::allocateConfig() { return new QmConfig; }
