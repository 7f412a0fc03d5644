// The remembered password and group entries answer what the databases hold: the same entry by
// name and by uid, every time, and no entry for a name the database lacks.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include "qm/UserDatabase.h"

namespace {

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
