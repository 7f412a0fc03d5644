// The owner's credential: its values on the wire, and the identity switch of a child.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "MachineRecords.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"

using machine_test::Record;

namespace {

// Takes the uid from the password database and leaves it as constructed when there is no such
// user, which is why tests check for a uid of at least 0. The gid is not filled in here. The
// caller gets a new object and hands it to a ContextRef.
Credential* nobody_credential() {
  auto* credential = new Credential;
  credential->user_name = "nobody";
  struct passwd* entry = getpwnam("nobody");
  if (entry != nullptr) credential->uid = static_cast<int>(entry->pw_uid);
  return credential;
}

TEST(Credential, TravelsAsElement18WithItsValues) {
  ContextRef<Credential> sent(new Credential, "test");
  sent->user_name = "alice";
  sent->uid = 1001;
  sent->group_name = "staff";
  sent->gid = 50;
  Record record;
  ASSERT_TRUE(machine_test::encode(sent.get(), record));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<Credential> received(dynamic_cast<Credential*>(made), "test");
  ASSERT_TRUE(received);
  EXPECT_EQ(18, received->type());
  EXPECT_STREQ("alice", received->user_name.chars());
  EXPECT_EQ(1001, received->uid);
  EXPECT_STREQ("staff", received->group_name.chars());
  EXPECT_EQ(50, received->gid);
  // Neither pointer was set on the sending side, and decoding leaves both null.
  EXPECT_EQ(nullptr, received->afs_token);
  EXPECT_EQ(nullptr, received->dce_env);
}

// Runs fn in a child and answers its exit code (-1 when it did not exit).
template <class Fn>
int in_child(Fn fn) {
  // Giving up root can't be reversed within a process, so the switch is made in a child and the
  // test runner keeps its own identity.
  pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers it
  // inherited from the test runner. Only the low 8 bits of the answer reach the parent, so the
  // callbacks use small codes.
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Credential, SetUserEuidChecksTheClaimedUidBeforeAnySwitch) {
  ContextRef<Credential> credential(nobody_credential(), "test");
  ASSERT_GE(credential->uid, 0) << "no user nobody";
  uid_t before = geteuid();
  // The name still says nobody while the uid claims root. The two disagree, so the answer is a
  // mismatch; no root is needed for this test, because both refusals come before a switch.
  credential->uid = 0;
  EXPECT_EQ(Credential::CRED_UID_MISMATCH, credential->setUserEuid());
  // The uid is still the false 0 here, but a name that can't be looked up is reported as such and
  // not as a mismatch.
  credential->user_name = "no-such-user-here";
  EXPECT_EQ(Credential::CRED_NO_USER, credential->setUserEuid());
  EXPECT_EQ(before, geteuid());
  string text;
  credential->errorMsg(Credential::CRED_NO_USER, "prog", text);
  EXPECT_STREQ("prog: user no-such-user-here is not in the password database.", text.chars());
  credential->mailMsg("prog", text);
  // The text still held the message from errorMsg, so a length of 0 shows that mailMsg empties it.
  EXPECT_EQ(0, text.length());
  EXPECT_EQ(Credential::CRED_OK, credential->setCredentials());
}

// The four steps in the order a root program calls them: the first switches only the effective
// uid, the next take root back for the checked switch, which leaves no way back to root.
TEST(Credential, AsRootTheFourStepsRunInOrderAndLeaveNoWayBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Each check has its own exit code, so the value in a failed comparison tells which step went
  // wrong; 0 means that the end was reached.
  int rc = in_child([] {
    ContextRef<Credential> credential(nobody_credential(), "test");
    uid_t nobody = static_cast<uid_t>(credential->uid);
    if (credential->setUserEuid() != 0) return 1;
    // Only the effective uid has changed. The real uid is still 0, and that is what allows the
    // following steps to become root again.
    if (geteuid() != nobody || getuid() != 0) return 2;
    if (credential->setCredentials() != 0 || credential->setGroups() != 0) return 3;
    if (geteuid() != 0) return 4;
    if (credential->setUserEuid() != 0) return 5;
    if (credential->setProcessCredentials(Credential::kNoWayBack) != 0) return 6;
    if (getuid() != nobody || geteuid() != nobody) return 7;
    // Both calls have to fail. If either succeeded, the process would still hold a root uid it
    // could return to, even though the real and effective uids checked above are nobody's.
    if (setuid(0) == 0 || seteuid(0) == 0) return 8;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(Credential, AsRootAChildBecomesNobodyWithItsUidGidAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ContextRef<Credential> credential(nobody_credential(), "test");
  ASSERT_GE(credential->uid, 0) << "no user nobody";
  // These two run in the parent, so the gid and the group list can be read from the credential
  // before the fork; the child then works on its own copy of the same object.
  ASSERT_EQ(Credential::CRED_OK, credential->setUserEuid());
  ASSERT_EQ(Credential::CRED_OK, credential->setGroups());
  std::vector<gid_t> expected;
  for (int i = 0; i < credential->groups.size(); ++i) expected.push_back(static_cast<gid_t>(credential->groups[i]));
  // getgroups promises no particular order, so both lists are sorted before they are compared. The
  // comparison is exact: a missing, additional or repeated group fails it.
  std::sort(expected.begin(), expected.end());
  uid_t uid = static_cast<uid_t>(credential->uid);
  gid_t gid = static_cast<gid_t>(credential->gid);
  int rc = in_child([&] {
    if (credential->setProcessCredentials(256) != 0) return 1;
    if (getuid() != uid || geteuid() != uid) return 2;
    if (getgid() != gid || getegid() != gid) return 3;
    gid_t groups[256];
    int n = getgroups(256, groups);
    // getgroups answers -1 when the process has more groups than the array holds, and a negative
    // count must not reach the range constructor below.
    if (n < 0) return 4;
    std::vector<gid_t> got(groups, groups + n);
    std::sort(got.begin(), got.end());
    if (got != expected) return 5;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

TEST(Credential, AFailingStepAnswersNonZeroAndKeepsTheIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  int rc = in_child([] {
    ContextRef<Credential> forged(nobody_credential(), "test");
    // A credential that names nobody with root's uid is refused before any switch.
    forged->uid = 0;
    if (forged->setProcessCredentials(256) != Credential::CRED_UID_MISMATCH) return 1;
    if (geteuid() != 0 || getegid() != 0) return 2;
    ContextRef<Credential> unknown(new Credential, "test");
    unknown->user_name = "no-such-user-here";
    unknown->uid = 4242;
    if (unknown->setProcessCredentials(256) != Credential::CRED_NO_USER) return 3;
    // Once nobody, the switch back to root fails at its first step.
    ContextRef<Credential> nobody(nobody_credential(), "test");
    // This switch comes after the refusals because it is permanent: the earlier checks expect the
    // child to be root still.
    if (nobody->setProcessCredentials(256) != 0) return 4;
    ContextRef<Credential> root(new Credential, "test");
    root->user_name = "root";
    root->uid = 0;
    root->gid = 0;
    // The name and uid agree this time, so the credential passes the checks that refused the two
    // before it, and the failure comes from the switch itself.
    if (root->setProcessCredentials(256) != Credential::CRED_SWITCH_FAILED) return 5;
    if (geteuid() == 0) return 6;
    return 0;
  });
  EXPECT_EQ(0, rc);
}

}  // namespace
