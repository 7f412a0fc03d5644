// The remembered password and group entries answer what the databases hold: the same entry by
// name and by uid, every time, and no entry for a name the database lacks; an entry larger than
// the first buffer (a group of many members) is found all the same.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "qm/UserDatabase.h"

// While set, the lookups below refuse every buffer smaller than this with ERANGE, as the C library
// does for an entry that does not fit.
std::atomic<size_t> smallest_buffer{0};

extern "C" int getgrgid_r(gid_t gid, struct group* entry, char* buffer, size_t size, struct group** found) {
  using Real = int (*)(gid_t, struct group*, char*, size_t, struct group**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getgrgid_r"));
  if (size < smallest_buffer.load()) {
    *found = nullptr;
    return ERANGE;
  }
  return real(gid, entry, buffer, size, found);
}

extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  using Real = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwuid_r"));
  if (size < smallest_buffer.load()) {
    *found = nullptr;
    return ERANGE;
  }
  return real(uid, entry, buffer, size, found);
}

extern "C" int getpwnam_r(const char* name, struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
  using Real = int (*)(const char*, struct passwd*, char*, size_t, struct passwd**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwnam_r"));
  if (size < smallest_buffer.load()) {
    *found = nullptr;
    return ERANGE;
  }
  return real(name, entry, buffer, size, found);
}

namespace {

TEST(UserDatabase, AnEntryLargerThanTheFirstBufferIsFound) {
  // A user and a group that no other test here asks for, so nothing is remembered yet.
  struct passwd* user = getpwnam("daemon");
  struct group* group = getgrnam("daemon");
  if (user == nullptr || group == nullptr) GTEST_SKIP() << "no user and group daemon on this machine";
  const std::string user_name = user->pw_name, group_name = group->gr_name;
  const uid_t uid = user->pw_uid;
  const gid_t gid = group->gr_gid;
  smallest_buffer.store(200 * 1024);
  UserEntry by_name = user_entry_named(user_name);
  UserEntry by_uid = user_entry_of(uid);
  bool found = false, found_now = false;
  std::string name = group_name_of(gid, found);
  std::string name_now = group_name_now(gid, found_now);
  smallest_buffer.store(0);
  EXPECT_TRUE(by_name.found);
  EXPECT_EQ(by_name.uid, uid);
  EXPECT_TRUE(by_uid.found);
  EXPECT_EQ(by_uid.name, user_name);
  EXPECT_TRUE(found);
  EXPECT_EQ(name, group_name);
  EXPECT_TRUE(found_now);
  EXPECT_EQ(name_now, group_name);
}

TEST(UserDatabase, TheSameEntryByNameAndByUidOnEveryLookup) {
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string name = root->pw_name, home = root->pw_dir;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first lookup" : "remembered");
    UserEntry by_name = user_entry_named(name);
    ASSERT_TRUE(by_name.found);
    EXPECT_EQ(by_name.uid, 0u);
    EXPECT_EQ(by_name.home, home);
    UserEntry by_uid = user_entry_of(0);
    ASSERT_TRUE(by_uid.found);
    EXPECT_EQ(by_uid.name, name);
    EXPECT_EQ(by_uid.gid, by_name.gid);
    bool found = false;
    struct group* group = getgrgid(by_uid.gid);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group_name_of(by_uid.gid, found), group->gr_name);
    EXPECT_TRUE(found);
    EXPECT_FALSE(user_entry_named("no-such-user-of-qmill").found);
    EXPECT_FALSE(user_entry_named("").found);
  }
}

}  // namespace
