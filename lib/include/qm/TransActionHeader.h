// TransActionHeader: the fields at the start of every record that opens a transaction.
//
// On the wire, in this order: int magic 0x514D4C31, int protocol version, int route flag (bits
// 28-31 the writing kind, 24-27 the reading kind, 0-23 the transaction code), string sender
// machine (its canonical full host name), int sender kind (1 command, 2 schedd, 3 central
// manager, 4 start daemon, 5 starter, 6 keyboard daemon, 9 master, 10 other tool), hyper issue
// time (seconds since the epoch), string credential. The transaction's body follows in the same
// record.
//
// The credential signs the XDR bytes of the six fields before it (signed_fields()), so a
// receiver that decodes it compares those bytes with what it received: a header whose route flag,
// sender or time differs from what was signed is refused. Over Unix-domain sockets the credential
// is empty and the kernel names the sender.
//
// A header is a plain value; its holder guards it.
#ifndef QM_TRANSACTIONHEADER_H
#define QM_TRANSACTIONHEADER_H

#include "qm/MungeCredential.h"
#include "qm/String.h"
#include "qm/Version.h"

class NetStream;

// The kinds of program that send transactions (the sender kind, and the route flag's fields).
enum TransactionSenderKind {
  SENDER_COMMAND = 1,
  SENDER_SCHEDD = 2,
  SENDER_CENTRAL_MANAGER = 3,
  SENDER_STARTD = 4,
  SENDER_STARTER = 5,
  SENDER_KBDD = 6,
  SENDER_MASTER = 9,
  SENDER_OTHER_TOOL = 10,
};

// version << 28 | (type << 24 & 0x0F000000) | (code & 0x00FFFFFF), each small field masked to
// four bits first.
inline unsigned int compose_route_flag(int version, int type, int code) {
  unsigned int v = static_cast<unsigned int>(version) & 0xFu;
  unsigned int t = static_cast<unsigned int>(type) & 0xFu;
  return (v << 28) | ((t << 24) & 0x0F000000u) | (static_cast<unsigned int>(code) & 0x00FFFFFFu);
}

struct TransActionHeader {
  static constexpr int kMagic = 0x514D4C31;

  int magic = kMagic;
  int version = QM_PROTOCOL_VERSION;
  unsigned int route_flag = 0;
  string sender;
  int sender_kind = SENDER_OTHER_TOOL;
  long long issue_time = 0;
  string credential;

  // The transaction code: the route flag's low 24 bits.
  int code() const { return static_cast<int>(route_flag & 0x00FFFFFFu); }

  // All seven fields in the stream's direction; 1 on success, 0 at the first failure.
  int route(NetStream& stream);
  // The XDR bytes of the six fields that the credential signs.
  MungeCredential::Bytes signed_fields() const;
};

#endif
