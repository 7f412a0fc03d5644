// The central-manager file and the permission-bit access test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ScratchDir.h"
#include "qm/CmFile.h"
#include "qm/FileAccess.h"

namespace {

// Takes ownership of the text and frees it. Null becomes "<null>", which keeps a failed read apart
// from an empty file.
std::string read_and_free(char* text) {
  std::string copy = text != nullptr ? text : "<null>";
  free(text);
  return copy;
}

TEST(CmFile, WrittenNameIsTheWholeContentAndReadsBack) {
  ScratchDir dir;
  ASSERT_EQ(write_cm_rec(dir.path().c_str(), "cm1.example.org"), 0);
  std::string path = dir.file(QM_CM_FILE_NAME);
  EXPECT_EQ(ScratchDir::read(path), "cm1.example.org");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so the
  // mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_and_free(read_cm_rec(dir.path().c_str())), "cm1.example.org");

  // A second write replaces the name and leaves no temporary file behind.
  ASSERT_EQ(write_cm_rec(dir.path().c_str(), "cm2"), 0);
  EXPECT_EQ(read_and_free(read_cm_rec(dir.path().c_str())), "cm2");
  // Counts everything in the directory: a temporary file left by either write would make it more
  // than 1.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(CmFile, ReadersKeepEveryByteUpToTheLimit) {
  ScratchDir dir;
  // Nothing is trimmed: the blank and the newline come back as part of the name.
  dir.write(QM_CM_FILE_NAME, "cm1 \n");
  EXPECT_EQ(read_and_free(read_cm_rec(dir.path().c_str())), "cm1 \n");
  // An empty file reads as the empty text, while a missing one reads as null, as the removal test
  // shows.
  dir.write(QM_CM_FILE_NAME, "");
  EXPECT_EQ(read_and_free(read_cm_rec(dir.path().c_str())), "");
  // The text is cut without an error. The check holds only while QM_CM_FILE_READ_MAX is at most
  // 300.
  dir.write(QM_CM_FILE_NAME, std::string(300, 'a'));
  EXPECT_EQ(read_and_free(read_cm_rec(dir.path().c_str())), std::string(QM_CM_FILE_READ_MAX, 'a'));
}

TEST(CmFile, RemoveAndTheRefusedArguments) {
  ScratchDir dir;
  ASSERT_EQ(write_cm_rec(dir.path().c_str(), "cm1"), 0);
  EXPECT_EQ(remove_cm_rec(dir.path().c_str()), 0);
  EXPECT_EQ(read_cm_rec(dir.path().c_str()), nullptr);
  // Removing a file that is not there is no failure.
  EXPECT_EQ(remove_cm_rec(dir.path().c_str()), 0);

  // Without a directory nothing is touched: never a path at the file system's root.
  EXPECT_EQ(write_cm_rec("", "cm1"), -1);
  EXPECT_EQ(write_cm_rec(nullptr, "cm1"), -1);
  EXPECT_EQ(remove_cm_rec(""), -1);
  EXPECT_EQ(read_cm_rec(""), nullptr);
  EXPECT_EQ(read_cm_rec(nullptr), nullptr);
  // An empty or null name is refused even though the directory is valid.
  EXPECT_EQ(write_cm_rec(dir.path().c_str(), ""), -1);
  EXPECT_EQ(write_cm_rec(dir.path().c_str(), nullptr), -1);
  // The directory alone has the maximum length, which leaves no room for the file name. The errno
  // check tells this refusal from the failure for a directory that does not exist.
  std::string deep(QM_CM_FILE_PATH_MAX, 'd');
  EXPECT_EQ(write_cm_rec(deep.c_str(), "cm1"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  // A directory that does not exist: the write fails and creates nothing.
  EXPECT_EQ(write_cm_rec(dir.file("missing").c_str(), "cm1"), -1);
}

struct AccessCase {
  const char* name;
  mode_t mode;  // of the directory
  int asked;    // qm_accessx mode
  int answer;
};

class AccessForAllUsers : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessForAllUsers, JudgesByEveryClassOfPermissionBits) {
  const AccessCase& c = GetParam();
  ScratchDir dir;
  std::string path = dir.file("d");
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The umask can take bits away from the mode given to mkdir, so chmod sets the exact mode under
  // test.
  ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
  // Cleared so that an EACCES left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(qm_accessx(path.c_str(), c.asked, QM_ACCESS_ALL_USERS), c.answer);
  if (c.answer != 0) {
    EXPECT_EQ(errno, EACCES);
  }
}

// Access is granted only if owner, group and others each have every bit asked for. Mode 0055
// therefore fails R_OK although group and others may read, and 0775 fails W_OK because others have
// only 5. F_OK asks for no bit, so mode 0000 passes.
INSTANTIATE_TEST_SUITE_P(Modes, AccessForAllUsers,
                         ::testing::Values(AccessCase{"Exists", 0000, F_OK, 0},
                                           AccessCase{"ReadByAll", 0555, R_OK, 0},
                                           AccessCase{"ReadOwnerOnly", 0700, R_OK, -1},
                                           AccessCase{"ReadNotByOwner", 0055, R_OK, -1},
                                           AccessCase{"ReadNotByGroup", 0505, R_OK, -1},
                                           AccessCase{"SearchByAll", 0711, X_OK, 0},
                                           AccessCase{"SearchNotByOthers", 0710, X_OK, -1},
                                           AccessCase{"ReadAndSearch", 0755, R_OK | X_OK, 0},
                                           AccessCase{"WriteNotByOthers", 0775, W_OK, -1},
                                           AccessCase{"WriteByAll", 0777, W_OK, 0}),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return info.param.name; });

TEST(AccessForAllUsersErrors, MissingPathAndBadArguments) {
  ScratchDir dir;
  errno = 0;
  EXPECT_EQ(qm_accessx(dir.file("missing").c_str(), F_OK, QM_ACCESS_ALL_USERS), -1);
  EXPECT_EQ(errno, ENOENT);
  // The path exists in this call and the next, so EINVAL can come only from the arguments: first a
  // last argument of 0, then a mode of 8, which lies outside R_OK, W_OK and X_OK (4, 2 and 1).
  EXPECT_EQ(qm_accessx(dir.path().c_str(), F_OK, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(qm_accessx(dir.path().c_str(), 8, QM_ACCESS_ALL_USERS), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(qm_accessx(nullptr, F_OK, QM_ACCESS_ALL_USERS), -1);
}

}  // namespace
