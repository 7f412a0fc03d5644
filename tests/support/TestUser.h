// A test program that becomes another user for good (groups, gid, uid), keeping itself
// inspectable for the leak checker at exit. Header-only, for the test clients.
#ifndef QM_TESTS_TESTUSER_H
#define QM_TESTS_TESTUSER_H

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

// 0, or -1 when the user is unknown or a step failed.
inline int become_test_user(const std::string& name) {
  struct passwd* user = getpwnam(name.c_str());
  if (user == nullptr) return -1;
  if (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) return -1;
  // The leak checker at exit needs a process it may inspect; a uid change clears that.
  prctl(PR_SET_DUMPABLE, 1);
  return 0;
}

#endif
