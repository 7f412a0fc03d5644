// Credential: item coding and the identity set-up of a child that runs a user's program.
#include "qm/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ModelItems.h"
#include "qm/Identity.h"
#include "qm/Specifications.h"

using model_items::Field;
using model_items::FieldTable;

namespace {

const FieldTable<Credential>& credential_fields() {
  static const Field<Credential> rows[] = {
      QM_MODEL_FIELD(Credential, SpecCredentialUserName, user_name),
      QM_MODEL_FIELD(Credential, SpecCredentialUid, uid),
      QM_MODEL_FIELD(Credential, SpecCredentialGroupName, group_name),
      QM_MODEL_FIELD(Credential, SpecCredentialGid, gid),
  };
  static const FieldTable<Credential> table(rows, "Credential");
  return table;
}

// The password entry of the name, read into buffer; null when there is none.
struct passwd* password_entry(const char* name, struct passwd& entry, std::vector<char>& buffer) {
  if (name == nullptr || *name == '\0') return nullptr;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (rc != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  return found;
}

string group_name_of(gid_t gid) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group entry;
  struct group* found = nullptr;
  for (;;) {
    int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (rc != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? string(found->gr_name) : string();
}

}  // namespace

Credential::Credential() : groups(0, 5) { (void)model_items::makers_registered(); }

Credential::~Credential() = default;

int Credential::encode(QmStream& stream) { return credential_fields().encode(*this, stream); }

Element* Credential::fetch(QM_Specification code) { return credential_fields().fetch(*this, code); }

int Credential::do_insert(QM_Specification code, Element* value) {
  credential_fields().insert(*this, code, value);
  return 1;
}

int Credential::setUserEuid() {
  struct passwd entry;
  std::vector<char> buffer;
  struct passwd* found = password_entry(user_name.chars(), entry, buffer);
  if (found == nullptr) return CRED_NO_USER;
  if (uid == -1) uid = static_cast<int>(found->pw_uid);
  if (static_cast<uid_t>(uid) != found->pw_uid) return CRED_UID_MISMATCH;
  if (gid == -1) gid = static_cast<int>(found->pw_gid);
  if (group_name.length() == 0) group_name = group_name_of(static_cast<gid_t>(gid));
  if (geteuid() != static_cast<uid_t>(uid) && seteuid(static_cast<uid_t>(uid)) != 0) return CRED_SWITCH_FAILED;
  return CRED_OK;
}

int Credential::take_root_back() {
  if (getuid() == 0 && geteuid() != 0 && seteuid(0) != 0) return CRED_SWITCH_FAILED;
  return CRED_OK;
}

int Credential::setCredentials() { return CRED_OK; }

int Credential::setGroups() {
  if (take_root_back() != CRED_OK) return CRED_SWITCH_FAILED;
  if (user_name.length() == 0 || gid == -1) return CRED_NO_GROUPS;
  int count = 32;
  std::vector<gid_t> list;
  for (;;) {
    list.resize(static_cast<size_t>(count));
    int wanted = count;
    if (getgrouplist(user_name.chars(), static_cast<gid_t>(gid), list.data(), &wanted) >= 0) {
      count = wanted;
      break;
    }
    if (wanted <= count || wanted > 65536) return CRED_NO_GROUPS;
    count = wanted;
  }
  groups.clear();
  for (int i = 0; i < count; ++i) groups.insert(static_cast<int>(list[static_cast<size_t>(i)]));
  return CRED_OK;
}

int Credential::setProcessCredentials(int flags) {
  if (take_root_back() != CRED_OK) return CRED_SWITCH_FAILED;
  struct passwd entry;
  std::vector<char> buffer;
  struct passwd* found = password_entry(user_name.chars(), entry, buffer);
  if (found == nullptr) return CRED_NO_USER;
  if (uid < 0 || static_cast<uid_t>(uid) != found->pw_uid) return CRED_UID_MISMATCH;
  gid_t group = gid >= 0 ? static_cast<gid_t>(gid) : found->pw_gid;
  if (switch_process_identity(user_name.chars(), found->pw_uid, group) != IDENTITY_SWITCHED) {
    return CRED_SWITCH_FAILED;
  }
  if ((flags & kNoWayBack) != 0 && found->pw_uid != 0) {
    if (setuid(0) == 0 || seteuid(0) == 0) {
      errno = EPERM;
      return CRED_SWITCH_FAILED;
    }
  }
  return CRED_OK;
}

void Credential::errorMsg(int code, const char* program, string& text) const {
  text = program != nullptr && *program != '\0' ? string(program) + ": " : string();
  switch (code) {
    case CRED_OK:
      text += "no error.";
      break;
    case CRED_NO_USER:
      text += string("user ") + user_name + " is not in the password database.";
      break;
    case CRED_UID_MISMATCH:
      text += string("user ") + user_name + " does not have uid " + string(uid) + ".";
      break;
    case CRED_NO_GROUPS:
      text += string("the groups of user ") + user_name + " cannot be read.";
      break;
    case CRED_SWITCH_FAILED:
      text += string("the identity of user ") + user_name + " cannot be taken: " + std::strerror(errno) + ".";
      break;
    default:
      text += string("unknown credential error ") + string(code) + ".";
      break;
  }
}

void Credential::mailMsg(const char*, string& text) const { text = ""; }
