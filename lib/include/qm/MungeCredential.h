// MungeCredential: the credential that proves who sent a transaction over TCP or UDP.
//
// A credential is made by the local munged for the calling process's uid and gid over a payload
// (the transaction header's fields, qm/TransActionHeader.h) and decoded by the receiver's
// munged, which checks the shared key, the time-to-live and replay (a credential decodes once).
// The receiver learns the uid, gid and origin address that munged vouches for; nothing here takes
// a user or machine from the payload itself.
//
// The socket is the setting MUNGE_SOCKET: empty means libmunge's own default. The configuration
// layer sets it; programs started by tests name it with an option. Every call makes its own
// libmunge context, so any thread may call at any time. encode() and decode() talk to munged
// over its socket and may block; callers do not hold the control lock while they do.
#ifndef QM_MUNGECREDENTIAL_H
#define QM_MUNGECREDENTIAL_H

#include <netinet/in.h>
#include <sys/types.h>

#include <vector>

#include "qm/String.h"

class MungeCredential {
 public:
  typedef std::vector<unsigned char> Bytes;

  // What the receiver's munged vouches for.
  struct Decoded {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // The encoding host's IPv4 address as munged reports it (0.0.0.0 when it has none).
    struct in_addr origin = {};
    Bytes payload;
  };

  // MUNGE_SOCKET. The path in use: the setting, or libmunge's default when it is empty.
  static string socket();
  static void set_socket(const string& path);

  // Makes a credential over the payload; ttl 0 takes munged's default time-to-live. Answers 0,
  // or libmunge's error number (nonzero) with error holding munged's text.
  static int encode(const Bytes& payload, int ttl, string& credential, string& error);
  // Decodes and checks a credential. Answers 0 with decoded filled, or libmunge's error number
  // with error holding munged's text (e.g. "Replayed credential"); decoded is then unusable.
  static int decode(const string& credential, Decoded& decoded, string& error);

  // The start-up check of a program that must encode or decode: a trial credential through the
  // socket. Answers 0 when munged answers; otherwise 1 with error holding one line that names the
  // socket and munged's text.
  static int check_available(string& error);
};

#endif
