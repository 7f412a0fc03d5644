/*
 * Switches the process to another user in two steps: the first looks up the groups and fills a
 * plan, the second makes the system calls from it. Only a plan marked prepared is applied. A
 * failure returns a code for its step, with errno set.
 */
#include "qm/Identity.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

int prepare_process_identity(const char* user_name, uid_t uid, gid_t gid, IdentityPlan& plan) {
  plan = IdentityPlan();
  plan.uid = uid;
  plan.gid = gid;
  if (user_name == nullptr || *user_name == '\0') {
    errno = EINVAL;
    return IDENTITY_INITGROUPS_FAILED;
  }
  int count = 16;
  for (;;) {
    plan.groups.resize(static_cast<size_t>(count));
    int wanted = count;
    errno = 0;
    if (getgrouplist(user_name, gid, plan.groups.data(), &wanted) >= 0) {
      plan.groups.resize(static_cast<size_t>(wanted));
      break;
    }
    // Too small a list tells the size it needs; anything else is a failure of the group database.
    if (wanted <= count || wanted > 65536) {
      if (errno == 0) errno = ENOENT;
      return IDENTITY_INITGROUPS_FAILED;
    }
    // For a user in 40 groups, the first pass offers 16 slots and learns 40; the second fits.
    count = wanted;
  }
  plan.prepared = 1;
  return IDENTITY_SWITCHED;
}

int apply_process_identity(const IdentityPlan& plan) {
  if (!plan.prepared) {
    errno = EINVAL;
    return IDENTITY_INITGROUPS_FAILED;
  }
  // Groups and gid go first: after setuid to an ordinary user the process may no longer change
  // them.
  if (setgroups(plan.groups.size(), plan.groups.data()) != 0) return IDENTITY_INITGROUPS_FAILED;
  if (setgid(plan.gid) != 0) return IDENTITY_SETGID_FAILED;
  if (setuid(plan.uid) != 0) return IDENTITY_SETUID_FAILED;
  if (getuid() != plan.uid || geteuid() != plan.uid || getgid() != plan.gid || getegid() != plan.gid) {
    errno = EPERM;
    return IDENTITY_NOT_AS_ASKED;
  }
  return IDENTITY_SWITCHED;
}

int switch_process_identity(const char* user_name, uid_t uid, gid_t gid) {
  IdentityPlan plan;
  int rc = prepare_process_identity(user_name, uid, gid, plan);
  return rc != IDENTITY_SWITCHED ? rc : apply_process_identity(plan);
}
