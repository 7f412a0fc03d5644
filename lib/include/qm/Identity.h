// The checked identity switch of a process that must run as a user.
//
// A daemon never changes its own identity for user work: the work runs in a child (qm/Process.h)
// that switches before the program is executed. The switch sets the groups of the user, then the
// gid (setgid), then the uid (setuid), in that order, each checked, and finally checks that the
// real and effective ids are those asked for. The first step that fails ends the switch; the child
// must then end without running the program.
//
// The child of a process with threads may not allocate (another thread can hold an allocator lock
// at the fork, and the child would wait on it for ever), and finding a user's groups allocates. So
// the switch has two halves: prepare_process_identity finds the groups before the fork, and
// apply_process_identity, which takes no lock, allocates nothing and logs nothing, switches in the
// child. switch_process_identity does both, for a process that has no other thread.
#ifndef QM_IDENTITY_H
#define QM_IDENTITY_H

#include <sys/types.h>

#include <vector>

// The result codes of the switch.
enum IdentitySwitchResult {
  IDENTITY_SWITCHED = 0,
  IDENTITY_INITGROUPS_FAILED = -1,  // the groups of the user could not be found or set
  IDENTITY_SETGID_FAILED = -2,
  IDENTITY_SETUID_FAILED = -3,
  IDENTITY_NOT_AS_ASKED = -4,  // the calls succeeded but the ids differ (errno EPERM)
};

// What the child needs to become a user: found before the fork.
struct IdentityPlan {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the user's groups, gid among them
  int prepared = 0;           // prepare_process_identity succeeded
};

// Finds the groups of user_name (gid added). 0, or IDENTITY_INITGROUPS_FAILED with errno set; a null
// or empty user name fails with EINVAL.
int prepare_process_identity(const char* user_name, uid_t uid, gid_t gid, IdentityPlan& plan);

// Becomes the planned user for good. 0, or the (negative) code of the step that failed, with errno
// set. A plan that was not prepared fails at the groups (EINVAL).
int apply_process_identity(const IdentityPlan& plan);

// Both halves at once.
int switch_process_identity(const char* user_name, uid_t uid, gid_t gid);

#endif
