// The identity check of every received transaction header.
//
// Over TCP and UDP the header's credential must decode (munged checks key, time-to-live and
// replay), its payload must be exactly the header's signed fields, and its uid must have a user
// name. Over Unix-domain sockets the kernel's peer credentials give the uid (SO_PEERCRED for a
// stream, SCM_CREDENTIALS for a datagram) and the peer machine is the local machine; the
// credential field is not consulted. Nothing takes a user from a record's body or a name.
//
// Then the code: a daemon-only code (the process's set, or the listener's own) is taken only
// from uid 0 or the product user; a code of a root-only listener set only from uid 0. A user's header must name a sender machine that the
// configuration names or that resolves to the credential's origin address; a loopback origin
// (127.0.0.0/8) matches every name of the local machine. Daemons (uid 0, the product user) may
// name any machine.
//
// Only a header that passes makes or finds its machine. A failure writes one log line with the
// code, the claimed sender, the connection's address and the reason (munged's text where it has
// one).
#ifndef QM_PEERCHECK_H
#define QM_PEERCHECK_H

#include <sys/socket.h>
#include <sys/types.h>

#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/TransActionHeader.h"

class DaemonOnlyCodes;
class Machine;

// What the listener knows of the sender before it reads the header.
struct ConnectionPeer {
  enum Transport { TCP = 0, UDP = 1, UNIX_STREAM = 2, UNIX_DGRAM = 3 };
  Transport transport = TCP;
  // The kernel's credentials of a Unix-domain peer.
  int kernel_credentials = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The sending process of a Unix-domain peer (0 when the kernel named none).
  pid_t pid = 0;
  // The peer's address as text, for the log.
  string address;
  // The peer's address over TCP and UDP (length 0 otherwise); the listener hands it to the
  // stream (NetRecordStream::set_peer_address).
  struct sockaddr_storage origin = {};
  socklen_t origin_length = 0;

  int is_unix() const { return transport == UNIX_STREAM || transport == UNIX_DGRAM; }
};

// 1 with identity filled and machine holding a reference for the caller; 0 (logged) otherwise,
// with machine null and nothing made.
int check_peer(const TransActionHeader& header, const ConnectionPeer& connection, const DaemonOnlyCodes* listener_codes,
               PeerIdentity& identity, Machine*& machine);

// Whether a sender name may stand for the origin address that munged reported (see above).
int sender_matches_origin(const string& sender, const struct in_addr& origin);
// The same for the address a connection or a datagram came from (IPv4, or IPv6 loopback and
// IPv4-mapped addresses); 0 for any other address and for none.
int sender_matches_address(const string& sender, const struct sockaddr* address, socklen_t length);

#endif
