/*
 * Carries out control orders sent to the start daemon: drain, resume, flush and suspend of the
 * starters, class drains, accounting events, verification of steps, a new central manager,
 * keyboard activity and wall-clock limits. The master's orders pass through
 * LocalDaemonOrder::do_command, which checks the sender's name and connection before it calls run.
 * Orders that carry a list are decoded in CtlParmsOrder::run, which hands the list to apply. The
 * other commands each have a do_command of their own. The work itself is done by the objects
 * reached through Startd::theStartd, and a status of 0 marks an order that was refused or could
 * not be read.
 */
#include "DaemonControlCommands.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "CentralManagerReports.h"
#include "Startd.h"
#include "StartdMachine.h"
#include "StartdStep.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/CtlParms.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Semaphore.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"

namespace {

// A peer that failed validation is treated like an absent one, so the name it claims reaches
// neither the comparison in fromLocalMachine nor the log.
const char* sender_name(const Machine* peer) {
  if (peer == nullptr || peer_failed_validation(peer)) return "unknown";
  return peer->name().chars();
}

// Null is accepted because getifaddrs can list an interface without an address. Only the family
// and the address are compared; the port is left out, since a connected peer has one and an
// interface entry does not.
bool same_address(const struct sockaddr* a, const struct sockaddr* b) {
  if (a == nullptr || b == nullptr || a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

bool is_loopback(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    // The address is in network byte order, so ntohl must come before the shift. For example,
    // 0x7F000001 shifted right by 24 bits gives 127, and so does every other address of that
    // loopback block.
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) return true;
    // An IPv4-mapped address keeps its four IPv4 bytes at positions 12 to 15, so byte 12 is the
    // one to compare with 127.
    if (IN6_IS_ADDR_V4MAPPED(&in6)) return in6.s6_addr[12] == 127;
  }
  return false;
}

// Whether the peer of the connected socket is this machine: a Unix-domain peer, a loopback
// address or an address of one of this machine's interfaces.
bool peer_is_this_machine(int socket) {
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  // Every failure in this function answers false, which makes fromLocalMachine refuse the order.
  if (socket < 0 || getpeername(socket, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) return false;
  const struct sockaddr* address = reinterpret_cast<const struct sockaddr*>(&peer);
  if (address->sa_family == AF_UNIX) return true;
  if (is_loopback(address)) return true;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (struct ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next) {
    // The first match ends the loop through found, so the list is freed on both outcomes.
    found = same_address(entry->ifa_addr, address);
  }
  freeifaddrs(interfaces);
  return found;
}

// The configuration lock around a change of the central manager, with its traces: the
// transaction's read hold is given up and the lock taken for writing; afterwards the read hold
// is taken back.
class ConfigurationWriteHold {
 public:
  // The caller must hold the configuration for reading. That hold has to go first, because the
  // write lock would otherwise wait for the caller's own read hold. Another thread may change the
  // configuration between the two steps, so values read earlier may be out of date.
  explicit ConfigurationWriteHold(const char* signature) : signature_(signature) {
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, 0, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             signature_, SemaphoreConfig::state(), SemaphoreConfig::shared_count());
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n", signature_,
             SemaphoreConfig::state());
    SemaphoreConfig::p();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration write lock, (Current state is %s)\n", signature_,
             SemaphoreConfig::state());
  }
  // The lock is free for a moment here too, so another writer may get in before the caller has its
  // read hold back.
  ~ConfigurationWriteHold() {
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", signature_,
             SemaphoreConfig::state());
    SemaphoreConfig::pr();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", signature_,
             SemaphoreConfig::state(), SemaphoreConfig::shared_count());
  }
  // A copy would run the destructor a second time and give up a lock that is no longer held for
  // writing.
  ConfigurationWriteHold(const ConfigurationWriteHold&) = delete;
  ConfigurationWriteHold& operator=(const ConfigurationWriteHold&) = delete;

 private:
  // Only the pointer is kept, so the text must outlive the hold; the caller here passes a string
  // literal.
  const char* signature_;
};

}  // namespace

// --- The master's orders to the daemon (45 to 48, 85, 86) ---------------------------------------------

int LocalDaemonOrder::fromLocalMachine(int code, const Machine* peer, int socket) {
  Startd* daemon = Startd::theStartd;
  string local = daemon != nullptr ? daemon->localHostName() : string();
  const char* sender = sender_name(peer);
  // Both tests must pass, first the name and then the connection. Without a daemon the local name
  // stays empty, and an empty name refuses every sender before any comparison.
  if (local.length() == 0 || Machine::nameCompare(sender, local.chars()) != 0) {
    dprintfx(D_ALWAYS, 0, "Refused transaction %d from %s: not the local machine %s.\n", code, sender, local.chars());
    return 0;
  }
  if (!peer_is_this_machine(socket)) {
    dprintfx(D_ALWAYS, 0, "Refused transaction %d from %s: the connection does not come from this machine.\n", code,
             sender);
    return 0;
  }
  return 1;
}

void LocalDaemonOrder::do_command() {
  // The null test here is what lets the run and apply methods use Startd::theStartd without
  // testing it again.
  if (Startd::theStartd == nullptr || !fromLocalMachine(getCode(), peer_machine, stream->get_fd())) {
    status = 0;
    return;
  }
  run();
}

void DrainInboundTransaction::run() { Startd::theStartd->starterTable.drain(StarterTable::DRAIN_ORDINARY); }

void ResumeInboundTransaction::run() { Startd::theStartd->starterTable.resume(); }

void FlushInboundTransaction::run() { Startd::theStartd->starterTable.flush(); }

void SuspendInboundTransaction::run() { Startd::theStartd->starterTable.suspend(); }

void CtlParmsOrder::run() {
  const char* signature = "virtual void CtlParmsOrder::do_command()";
  ContextRef<CtlParms> parms(new CtlParms(0), signature);
  Element* element = parms.get();
  stream->decode();
  status = Element::route_decode(*stream, element);
  // The decoded data counts only if it went into the object made here. If element points elsewhere
  // afterwards, parms was not filled and the order is treated as unreadable.
  if (!status || element != parms.get()) {
    dprintfx(D_ALWAYS, 0, decodeFailureText());
    status = 0;
    return;
  }
  const Vector<string>& list = parms->list;
  // Only the first entry is tested, so a list of "" and "small" is dropped whole. The status stays
  // as the decoding left it, since the message itself was read.
  if (list.size() == 0 || list[0].length() == 0) {
    dprintfx(D_ALWAYS, 0, emptyListText());
    return;
  }
  apply(list);
}

// A list whose first entry is "allclasses" marks every class of the run policy; otherwise names
// the policy does not hold are skipped.
void DrainClassInboundTransaction::apply(const Vector<string>& classes) {
  if (StartdMachine* machine = Startd::theStartd->startdMachine()) machine->drain_class(classes);
}

// Clears only the DRAINED flag of the classes and leaves their other flags as they are.
void ResumeClassInboundTransaction::apply(const Vector<string>& classes) {
  if (StartdMachine* machine = Startd::theStartd->startdMachine()) machine->resume_class(classes);
}

void AcctEventCommand::apply(const Vector<string>& events) {
  // Reading the first entry needs no test, because run does not call apply with an empty list.
  // Further entries are ignored.
  Startd::theStartd->starterTable.job_usage(2, events[0].chars());
}

// --- Verification of the active steps (50) --------------------------------------------------------------

void VerifyActiveInboundTransaction::do_command() {
  Startd* daemon = Startd::theStartd;
  if (daemon == nullptr) return;
  dprintfx(D_ALWAYS, 0, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
  dprintfx(D_ALWAYS, 0, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
  daemon->starterTable.verifySteps();
}

// --- A new central manager (67) -----------------------------------------------------------------------

void CMnotifyCommand::do_command() {
  const char* signature = "virtual void CMnotifyCommand::do_command()";
  Startd* daemon = Startd::theStartd;
  string name;
  stream->decode();
  status = stream->route(name);
  if (!status || daemon == nullptr) {
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Can't receive CM name from master.\n");
    status = 0;
    return;
  }
  dprintfx(D_STARTD, 0, "CM_NOTIFY: Received new central manager %s.\n", name.chars());
  // Any daemon of the cluster may send 67; only a machine the configuration names as a central
  // manager is taken, so a sender cannot redirect the reports elsewhere.
  if (!Machine::onCentralManagerList(name)) {
    dprintfx(D_ALWAYS, 0, "CM_NOTIFY: %s is not on CENTRAL_MANAGER_LIST; the central manager stays %s.\n",
             name.chars(), daemon->currentCentralManager().chars());
    // The status stays set, because the name was read correctly and only its use is refused.
    return;
  }
  {
    // The inner block ends the write hold right after the change, so the two requests below run
    // with the read hold back in place and the new manager already set.
    ConfigurationWriteHold hold(signature);
    daemon->cmChange(name);
  }
  daemon->queueCollector(new SendAllAdaptersOutboundTransaction);
  daemon->requestImmediateReport();
}

// --- Keyboard activity (28) -----------------------------------------------------------------------------

void XEventCommand::do_command() {
  dprintfx(D_STARTD, 0, "X_EVENT_NOTIFICATION: Starting.\n");
  if (Startd* daemon = Startd::theStartd) daemon->xEvent();
  dprintfx(D_STARTD, 0, "X_EVENT_NOTIFICATION: Completed.\n");
}

// --- A wall-clock limit reached (90) ----------------------------------------------------------------------

void StepLimitCommand::do_command() {
  const char* signature = "virtual void StepLimitCommand::do_command()";
  // An order whose step id or limit type cannot be read ends without a reply; the answer at the
  // end is sent only once both are known.
  if (!read_step_id("StepLimit: Cannot read Step id. errno = %d\n", "StepLimit")) return;
  int type = 0;
  status = stream->route(type);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    return;
  }
  // Any type other than the hard one is taken as soft, so an unexpected value leads to a report
  // but never to the termination below.
  limit_type_ = type == kHardWallClock ? kHardWallClock : kSoftWallClock;
  label_ = limit_type_ == kHardWallClock ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_STARTD, 0, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
           label_.chars(), step_id_.chars());

  // ADOPT takes over the reference that came with getEntry, where TAKE in the checkpoint queues
  // adds one of its own. It is given back when held goes out of scope, after the reply.
  StepJobRef held(Startd::theStartd->starterTable.getEntry(step_id_), StepJobRef::ADOPT, signature);
  StartdStep* step = held.get();
  int answer = 0;
  if (step != nullptr) {
    answer = 1;
    LimitPair wall_clock;
    if (StepVars* vars = step->stepVars()) wall_clock = vars->wall_clock_limit;
    QmLimit limit(QmLimit::WALL_CLOCK, wall_clock.hard, wall_clock.soft);
    // With hard 3600 and soft 3000, a soft order reports 3000 under the label "Soft Wall Clock",
    // while limit carries both values.
    limit_value_ = limit_type_ == kHardWallClock ? wall_clock.hard : wall_clock.soft;
    // redline_cpu expects this lock and may give it up and take it back when there is no starter,
    // so step state read before the call may have changed after it. The lock ends with this block,
    // before the reply is sent.
    StepLockGuard lock(step, StepLockGuard::WRITE, signature);
    step->redline_cpu(limit_type_, label_.chars(), limit_value_, limit);
    // Only the hard limit ends the step, and the report goes first.
    if (limit_type_ == kHardWallClock) step->change_state(StartdStep::STEP_TERMINATING);
  } else {
    dprintfx(D_ALWAYS, 0, "StepLimit: Unable to locate job data for step %s.\n", step_id_.chars());
  }
  // The answer is 1 for a step found here and 0 otherwise. A reply that fails is only logged; what
  // was done to the step stands.
  if (reply(answer) != 0) dprintfx(D_ALWAYS, 0, "StepLimit: Can't send ack. errno = %d\n", errno);
}
