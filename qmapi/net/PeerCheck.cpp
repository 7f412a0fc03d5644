/*
 * Decides whether the sender of a transaction is who it claims to be and may send that code. For a
 * Unix socket the uid comes from the kernel; otherwise it comes from a MUNGE credential whose
 * payload must equal the header's signed fields. The uid is then turned into a user name, checked
 * against the daemon-only and root-only codes, and, for a network user who is no daemon, the
 * sender machine is checked too. Only after all this are the machine and identity handed to the
 * caller. Refusals are logged and return 0.
 */
#include "qm/PeerCheck.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cstring>

#include "qm/CommandTable.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"
#include "qm/Thread.h"

namespace {

// Returns 0 in all cases, so a check can log and fail in a single return statement.
int refuse(const TransActionHeader& header, const ConnectionPeer& connection, const char* reason) {
  dprintfx(D_ALWAYS, 0, "Refused transaction %d claimed from %s (%s): %s\n", header.code(), header.sender.chars(),
           connection.address.chars(), reason);
  return 0;
}

// Uses the reentrant lookup with a local buffer. found points into entry and buffer, so the name
// is taken before returning. A uid without an entry gives 0 and leaves user alone.
int user_of(uid_t uid, string& user) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return 0;
  user = found->pw_name;
  return 1;
}

int is_loopback(const struct sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return 0;
}

// Compares the address alone, ignoring ports. Addresses of different families never match.
int same_address(const struct sockaddr* a, const struct sockaddr* b) {
  if (a->sa_family != b->sa_family) return 0;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const struct sockaddr_in*>(b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const struct sockaddr_in6*>(b)->sin6_addr, sizeof(struct in6_addr)) == 0;
  }
  return 0;
}

int is_interface_address(const struct sockaddr* address) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int found = 0;
  for (struct ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs may list an interface with no address, hence the null test.
    if (i->ifa_addr != nullptr && same_address(i->ifa_addr, address)) found = 1;
  }
  freeifaddrs(list);
  return found;
}

// A name of this machine: its canonical name, or a name that resolves to a loopback address or
// to an address of one of its interfaces.
int is_local_name(const string& sender, const struct addrinfo* addresses) {
  if (canonical_host_name(sender.chars()) == local_host_name()) return 1;
  for (const struct addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    if (is_loopback(a->ai_addr) || is_interface_address(a->ai_addr)) return 1;
  }
  return 0;
}

int check_sender_machine(const TransActionHeader& header, const ConnectionPeer& connection,
                         const MungeCredential::Decoded& decoded) {
  // Asked first, so the comparison with the credential's origin is made only for machines that are
  // not configured.
  if (NetSettings::machine_is_named(canonical_host_name(header.sender.chars()))) return 1;
  if (sender_matches_origin(header.sender, decoded.origin)) return 1;
  // The question mark stays in the message if inet_ntop cannot format the address.
  char origin[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &decoded.origin, origin, sizeof(origin));
  string reason = string("sender machine ") + header.sender +
                  " is not a configured machine and does not resolve to the credential's origin " + origin;
  return refuse(header, connection, reason.chars());
}

// The network part: credential, payload, uid.
int check_credential(const TransActionHeader& header, const ConnectionPeer& connection,
                     MungeCredential::Decoded& decoded) {
  if (header.credential.length() == 0) return refuse(header, connection, "the header carries no credential");
  string error;
  int rc;
  {
    // The braces end the BlockingSection as soon as the call to munged returns.
    BlockingSection asking_munged;
    rc = MungeCredential::decode(header.credential, decoded, error);
  }
  if (rc != 0) {
    string reason = string("MUNGE: ") + error;
    return refuse(header, connection, reason.chars());
  }
  // Ties the credential to this header: a valid credential made for other field values is refused
  // here.
  if (decoded.payload != header.signed_fields()) {
    return refuse(header, connection, "the header differs from the fields its credential signs");
  }
  return 1;
}

}  // namespace

int sender_matches_origin(const string& sender, const struct in_addr& origin) {
  // A zero origin means no usable address, so it matches no sender.
  if (sender.length() == 0 || origin.s_addr == 0) return 0;
  struct addrinfo hints = {};
  // Both families are requested because is_local_name can also recognise this machine by an IPv6
  // address.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* addresses = nullptr;
  int rc;
  {
    BlockingSection resolving;
    rc = getaddrinfo(sender.chars(), nullptr, &hints, &addresses);
  }
  if (rc != 0) return 0;
  int matches = 0;
  if ((ntohl(origin.s_addr) >> 24) == 127) {
    matches = is_local_name(sender, addresses);
  } else {
    struct sockaddr_in wanted = {};
    wanted.sin_family = AF_INET;
    wanted.sin_addr = origin;
    for (struct addrinfo* a = addresses; a != nullptr && !matches; a = a->ai_next) {
      matches = same_address(a->ai_addr, reinterpret_cast<struct sockaddr*>(&wanted));
    }
  }
  freeaddrinfo(addresses);
  return matches;
}

// Reduces a socket address to IPv4 and leaves the comparison to sender_matches_origin. The length
// is tested before each cast, so a truncated address is not read past its end.
int sender_matches_address(const string& sender, const struct sockaddr* address, socklen_t length) {
  if (address == nullptr) return 0;
  struct in_addr origin = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
    origin = reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
    const struct in6_addr& in6 = reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in6)) {
      origin.s_addr = htonl(INADDR_LOOPBACK);
    } else if (IN6_IS_ADDR_V4MAPPED(&in6)) {
      std::memcpy(&origin.s_addr, &in6.s6_addr[12], 4);
    } else {
      return 0;
    }
  } else {
    return 0;
  }
  return sender_matches_origin(sender, origin);
}

// machine is non-null only when 1 is returned, and identity is written only then. listener_codes
// may be null.
int check_peer(const TransActionHeader& header, const ConnectionPeer& connection, const DaemonOnlyCodes* listener_codes,
               PeerIdentity& identity, Machine*& machine) {
  machine = nullptr;
  uid_t uid;
  gid_t gid;
  MungeCredential::Decoded decoded;
  if (connection.is_unix()) {
    if (!connection.kernel_credentials) return refuse(header, connection, "the kernel gave no peer credentials");
    uid = connection.uid;
    gid = connection.gid;
  } else {
    if (!check_credential(header, connection, decoded)) return 0;
    uid = decoded.uid;
    gid = decoded.gid;
  }
  string user;
  if (!user_of(uid, user)) {
    string reason = string("uid ") + string(static_cast<int>(uid)) + " has no user name";
    return refuse(header, connection, reason.chars());
  }
  int daemon = NetSettings::is_daemon_uid(uid);
  int code = header.code();
  int listener_code = listener_codes != nullptr && listener_codes->contains(code);
  // A code is restricted if either the process-wide table or this listener's table has it.
  int daemon_only = DaemonOnlyCodes::process().contains(code) || listener_code;
  if (daemon_only && !daemon) {
    string reason =
        string("transaction ") + string(code) + " is for daemons only and user " + user + " may not send it";
    return refuse(header, connection, reason.chars());
  }
  // Narrows the previous test for the listener's own codes: a product user with uid 1500 passes as
  // a daemon but is refused here when the listener is root-only.
  if (listener_code && listener_codes->rootOnly() && uid != 0) {
    string reason = string("transaction ") + string(code) + " is for root only here and user " + user +
                    " may not send it";
    return refuse(header, connection, reason.chars());
  }
  // Skipped for Unix peers, which have no decoded credential, and for daemon uids.
  if (!connection.is_unix() && !daemon && !check_sender_machine(header, connection, decoded)) return 0;
  // Over a Unix socket the peer is on this host, so the local name is used whatever the header
  // claims.
  string name = connection.is_unix() ? local_host_name() : header.sender;
  machine = Machine::get_machine(name.chars());
  if (machine == nullptr) return refuse(header, connection, "no machine can stand for the sender");
  identity.known = 1;
  identity.uid = uid;
  identity.gid = gid;
  // The pid is taken from the Unix connection; network peers get 0.
  identity.pid = connection.is_unix() ? connection.pid : 0;
  identity.user = user;
  identity.machine = machine->name();
  return 1;
}
