/*
 * Finds the name of a user's default group, taking the administration file's entry first and the
 * system's account database when that entry is "Unix_Group".
 */
#include "GroupDefault.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Bridge.h"

char* get_pwd_groupname(const char* user) {
  if (user == nullptr) return nullptr;
  struct passwd account;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(user, &account, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return nullptr;
  struct group entry;
  struct group* group = nullptr;
  std::vector<char> group_buffer(16384);
  if (getgrgid_r(account.pw_gid, &entry, group_buffer.data(), group_buffer.size(), &group) != 0 || group == nullptr) {
    return nullptr;
  }
  // gr_name points into group_buffer, which is gone on return, so the caller gets a copy to free.
  return strdup(group->gr_name);
}

char* cmdGetGroupDefault(const char* user) {
  char* group = xq_get_user_group(user);
  if (group == nullptr) return nullptr;
  if (strcasecmp(group, "Unix_Group") == 0) {
    // The placeholder word is released here, as the name returned is a new allocation.
    free(group);
    return get_pwd_groupname(user);
  }
  return group;
}
