#include "qm/Identity.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

int switch_process_identity(const char* user_name, uid_t uid, gid_t gid) {
  if (user_name == nullptr || *user_name == '\0') {
    errno = EINVAL;
    return IDENTITY_INITGROUPS_FAILED;
  }
  if (initgroups(user_name, gid) != 0) return IDENTITY_INITGROUPS_FAILED;
  if (setgid(gid) != 0) return IDENTITY_SETGID_FAILED;
  if (setuid(uid) != 0) return IDENTITY_SETUID_FAILED;
  if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
    errno = EPERM;
    return IDENTITY_NOT_AS_ASKED;
  }
  return IDENTITY_SWITCHED;
}
