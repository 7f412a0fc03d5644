// The checked identity switch of a process that must run as a user.
//
// A daemon never changes its own identity for user work: the work runs in a child (qm/Process.h)
// whose initialize() calls switch_process_identity before the program is executed. The switch
// makes the groups of the user (initgroups), then the gid (setgid), then the uid (setuid), in
// that order, each checked, and finally checks that the real and effective ids are those asked
// for. The first step that fails ends the switch; the child must then end without running the
// program.
//
// The function takes no lock and logs nothing, so that it may run between fork and exec.
#ifndef QM_IDENTITY_H
#define QM_IDENTITY_H

#include <sys/types.h>

// The result codes of the switch.
enum IdentitySwitchResult {
  IDENTITY_SWITCHED = 0,
  IDENTITY_INITGROUPS_FAILED = -1,
  IDENTITY_SETGID_FAILED = -2,
  IDENTITY_SETUID_FAILED = -3,
  IDENTITY_NOT_AS_ASKED = -4,  // the calls succeeded but the ids differ (errno EPERM)
};

// Becomes user_name with uid and gid for good. 0, or the (negative) code of the step that failed,
// with errno set. A null or empty user name fails at initgroups (EINVAL).
int switch_process_identity(const char* user_name, uid_t uid, gid_t gid);

#endif
