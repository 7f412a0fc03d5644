// qmcheckpriv run as the user nobody (the test runs as root) against files it may and may not
// use, and the library's parent-directory check it relies on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScratchDir.h"
#include "qm/FileAccess.h"

namespace {

// Gives each test a fresh scratch directory with one subdirectory nobody owns and one that only
// root can write. The tests prepare and inspect files as root, while check() runs the program as
// nobody, so permission bits decide the outcome.
class CheckPriv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root passes ordinary permission checks and only root can switch to another user; a skip here
    // keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the check runs as nobody, which only root can arrange";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Nobody needs search permission on the scratch directory to reach anything below it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The user's own directory, and one only root may write.
    ASSERT_EQ(mkdir(mine().c_str(), 0755), 0);
    // The directory was made by root, so without the change of owner nobody could not create files
    // in it.
    ASSERT_EQ(chown(mine().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(mkdir(roots().c_str(), 0755), 0);
  }

  std::string mine() const { return dir_.file("mine"); }
  std::string roots() const { return dir_.file("roots"); }

  ProgramRun check(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_CHECKPRIV_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Every refusal here is a lasting one, so no run comes near the 30 seconds of the retries.
    return run_program(dir_, argv, "nobody", 20000);
  }

  // Doubles as the existence check: tests compare the answer with "(missing)", which stands for a
  // stat failure of whatever kind. A uid without a passwd entry comes back as its number.
  static std::string owner(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "(missing)";
    struct passwd* user = getpwuid(st.st_uid);
    return user != nullptr ? user->pw_name : std::to_string(st.st_uid);
  }

  ScratchDir dir_;
};

TEST_F(CheckPriv, UsableFilesPassAndAreMadeByTheUserWithoutTouchingExistingOnes) {
  std::string out = dir_.write("mine/out", "kept output\n");
  passwd* nobody = getpwnam("nobody");
  // The file was written as root; nobody has to own it to open it for writing.
  ASSERT_EQ(chown(out.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // The output is given as an absolute path and the error as a relative one, so both ways of
  // naming a file are covered.
  ProgramRun ran = check({mine(), "/dev/null", out, "err"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(ran.out + ran.err, "");
  EXPECT_EQ(ScratchDir::read(out), "kept output\n");
  EXPECT_EQ(owner(mine() + "/err"), "nobody");
  EXPECT_EQ(ScratchDir::read(mine() + "/err"), "");
}

struct Refusal {
  const char* name;
  std::vector<std::string> files;  // input, output, error; "M/" the user's directory, "R/" root's
  int code;
  std::string line;  // the one message line, with M/ and R/ as above
  const char* not_made;  // a file that must not exist afterwards, or ""
};

std::string expand(const std::string& text, const std::string& mine, const std::string& roots) {
  // Dropping only the letter keeps the slash: "M/out" becomes the user's directory followed by
  // "/out". Names without a prefix stay relative, for the program to resolve.
  if (text.rfind("M/", 0) == 0) return mine + text.substr(1);
  if (text.rfind("R/", 0) == 0) return roots + text.substr(1);
  return text;
}

class CheckPrivRefusal : public CheckPriv, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckPrivRefusal, FirstUnusableFileDecidesAfterOneLine) {
  const Refusal& c = GetParam();
  std::vector<std::string> arguments = {mine()};
  for (const std::string& file : c.files) arguments.push_back(expand(file, mine(), roots()));
  ProgramRun ran = check(arguments);
  EXPECT_EQ(ran.code, c.code) << ran.all();
  EXPECT_EQ(ran.out, "");
  // Comparing the whole stream also proves that no second file was reported.
  EXPECT_EQ(ran.err, expand(c.line, mine(), roots()));
  if (*c.not_made != '\0') {
    EXPECT_EQ(owner(expand(c.not_made, mine(), roots())), "(missing)");
  }
}

// Where a later file is named as not made, the case shows that checking stops at the first
// failure: a missing input leaves no M/out, a bad output no M/err. /proc/version exists already,
// so its case has no file to look for. The names become part of the test names, so they must be
// unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, CheckPrivRefusal,
    ::testing::Values(
        Refusal{"MissingRelativeInput", {"missing", "out", "err"}, 255,
                "M/missing: No such file or directory (2)\n", "M/out"},
        Refusal{"OutputInRootsDirectory", {"/dev/null", "R/out", "err"}, 254, "R/out: Permission denied (13)\n",
                "R/out"},
        Refusal{"ErrorInRootsDirectory", {"/dev/null", "out", "R/err"}, 253, "R/err: Permission denied (13)\n",
                "R/err"},
        Refusal{"OutputBelowAPlainFile", {"/dev/null", "/dev/null/out", "err"}, 254,
                "/dev/null/out: Not a directory (20)\n", "M/err"},
        Refusal{"ReadOnlyExistingError", {"/dev/null", "out", "/proc/version"}, 253,
                "/proc/version: Permission denied (13)\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckPriv, PathAboveTheLimitFailsThatFileAsTooLong) {
  // Longer than Linux's PATH_MAX of 4096. The message carries a cut path, so the test looks only
  // for its ending and for a single newline at the very end.
  std::string long_name(5000, 'x');
  ProgramRun ran = check({mine(), "/dev/null", long_name, "err"});
  EXPECT_EQ(ran.code, 254) << ran.all();
  EXPECT_NE(ran.err.find(": File name too long (36)\n"), std::string::npos) << ran.all();
  EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line";
}

TEST_F(CheckPriv, VersionAnywhereIsAllItDoes) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{mine(), "missing", "-version", "R/out"}}) {
    ProgramRun ran = check(arguments);
    EXPECT_EQ(ran.code, 0) << ran.all();
    // Only the fixed start and end of the line are compared; what lies between them is left open.
    EXPECT_EQ(ran.out.rfind("qmcheckpriv      1.1.0.0  ", 0), 0u) << ran.all();
    EXPECT_NE(ran.out.find("  131\n"), std::string::npos) << ran.all();
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(CheckPriv, FewerThanFourArgumentsPrintTheUsage) {
  ProgramRun ran = check({mine(), "/dev/null", "out"});
  EXPECT_EQ(ran.code, 255) << ran.all();
  EXPECT_EQ(ran.err, "usage: qmcheckpriv <initial directory> <input> <output> <error>\n");
  // The output was named, but the argument count is checked before any file could be created.
  EXPECT_EQ(owner(mine() + "/out"), "(missing)");
}

// The check itself, as root: what the permission bits cannot change for root.
TEST(CheckParentDirectory, AnswersTheErrorOfTheFileOrItsParent) {
  ScratchDir dir;
  std::string plain = dir.write("plain", "x");
  EXPECT_EQ(checkParentDirectory(plain.c_str(), 0666), 0);
  // A file that does not exist yet is acceptable when its parent does, since the open that follows
  // creates it.
  EXPECT_EQ(checkParentDirectory(dir.file("new").c_str(), 0666), 0);
  // A plain file as parent and a missing parent must give different errors, as the program prints
  // the answer as its message.
  EXPECT_EQ(checkParentDirectory((plain + "/new").c_str(), 0666), ENOTDIR);
  EXPECT_EQ(checkParentDirectory(dir.file("none/new").c_str(), 0666), ENOENT);
  EXPECT_EQ(checkParentDirectory(nullptr, 0666), EINVAL);
}

}  // namespace
