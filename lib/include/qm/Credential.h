// Credential: the user a job is to run as, as the submitting side names it.
//
// It holds the user's name and uid, the group's name and gid, the user's supplementary groups once
// setGroups has read them, and the AFS token and DCE environment, which this edition never
// carries (both null). On the wire it is element 18: its items, then the end code 0.
//
// A credential read from a record is data only. It says whom the sender means, not who the
// sender is: a receiver takes the requester from the transaction's authenticated identity
// (NetRecordStream::getIdentity), and the schedd replaces the credential of a job it receives
// with that identity before anything uses it. Nothing in the library takes an identity from a
// credential; the only operation that acts on one is setProcessCredentials, which a child calls
// before it runs a user's program, and which first checks the name and the uid against the
// password database.
//
// Result codes: 0 success; CRED_* below otherwise (errorMsg gives their texts).
//
// A Credential is owned by its job and guarded by the job's holder; it has no lock of its own.
#ifndef QM_CREDENTIAL_H
#define QM_CREDENTIAL_H

#include "qm/Context.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmStream;

class Credential : public Context {
 public:
  enum {
    CRED_OK = 0,
    CRED_NO_USER = 1,        // the user name is not in the password database
    CRED_UID_MISMATCH = 2,   // the database gives the name another uid
    CRED_NO_GROUPS = 3,      // the user's groups cannot be read
    CRED_SWITCH_FAILED = 4,  // the identity switch failed (errno tells why)
  };

  Credential();
  ~Credential() override;

  int type() override { return 18; }
  int sub_type() override { return 18; }
  const char* type_name() const override { return "Credential"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // setProcessCredentials: after the switch, check that root cannot be taken back.
  static constexpr int kNoWayBack = 256;

  // Looks the user up in the password database: the uid must be the database's (a credential
  // without a uid, -1, takes it); a missing gid and group name are filled from the database.
  // Then the effective uid becomes the user's (the real uid stays; CRED_SWITCH_FAILED when
  // seteuid fails). setGroups and setProcessCredentials take effective uid 0 back first when the
  // real uid is 0, so the four steps run in the order setUserEuid, setCredentials, setGroups,
  // setProcessCredentials. Only a child or a single-threaded program calls them.
  int setUserEuid();
  // Sets up the AFS token and the DCE environment of the user; this edition carries neither, so
  // there is nothing to set: 0.
  int setCredentials();
  // Reads the user's supplementary groups (with the credential's gid) into groups.
  int setGroups();
  // Becomes the user for good: checks the name and uid against the password database, then the
  // checked switch (initgroups, setgid, setuid, in that order, qm/Identity.h). Called in a child
  // before it runs the user's program. With kNoWayBack in flags, a switch to a user other than
  // root then fails (CRED_SWITCH_FAILED) when setuid(0) or seteuid(0) still succeeds. 0 on
  // success.
  int setProcessCredentials(int flags);
  // The text of a result code, "<program>: " first when program is given.
  void errorMsg(int code, const char* program, string& text) const;
  // What the set-up wants mailed to the user: empty, since this edition sets up no token that can
  // expire.
  void mailMsg(const char* program, string& text) const;

  string user_name;
  int uid = -1;
  string group_name;
  int gid = -1;
  Vector<int> groups;
  // Never set in this edition.
  const void* afs_token = nullptr;
  const void* dce_env = nullptr;

 private:
  // Effective uid 0 back when the real uid is 0: CRED_OK or CRED_SWITCH_FAILED.
  static int take_root_back();
};

#endif
