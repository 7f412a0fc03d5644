// The plan's text helpers (the status file's records are tested with the library's StatusFile)
// and the keeper's closing of the starter's descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "JobLaunch.h"
#include "ScratchDir.h"

namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> words;
};

TEST(SplitWords, SplitsLikeAShellWithoutExpanding) {
  const SplitCase cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"-c 'id -u; exit 3'", {"-c", "id -u; exit 3"}},
      {"\"a \\\"b\\\" $(x)\" c\\ d", {"a \"b\" $(x)", "c d"}},
      {"''", {""}},
      {"it's ok'", {"its ok"}},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> words;
    std::string error;
    EXPECT_EQ(split_words(c.text, words, error), 0) << c.text;
    EXPECT_EQ(words, c.words) << c.text;
  }
}

TEST(SplitWords, RefusesAnUnterminatedQuote) {
  std::vector<std::string> words = {"old"};
  std::string error;
  EXPECT_EQ(split_words("-c 'exit 3", words, error), -1);
  EXPECT_TRUE(words.empty());
  EXPECT_NE(error.find("single quote"), std::string::npos);
}

TEST(ExpandIds, ReplacesBothNamesInAnyCase) {
  EXPECT_EQ(expand_ids("out.$(jobid).$(StepId).$(other)", "7", "0"), "out.7.0.$(other)");
  EXPECT_EQ(expand_ids("$(JOBID)$(jobid", "7", "0"), "7$(jobid");
}

TEST(JobEnvironment, KeepsTheJobsEntriesAndTheOwnersBasicsOnly) {
  std::vector<std::string> env =
      job_environment({"A=1", "HOME=/elsewhere", "USER=root", "broken", "=x"}, "nobody", "/home/n", "/bin/sh");
  std::vector<std::string> expected = {"A=1", "HOME=/home/n", "USER=nobody", "LOGNAME=nobody", "SHELL=/bin/sh",
                                       "PATH=/bin:/usr/bin"};
  EXPECT_EQ(env, expected);
  std::vector<std::string> with_path = job_environment({"PATH=/opt/bin"}, "u", "/h", "/bin/sh");
  EXPECT_EQ(with_path.front(), "PATH=/opt/bin");
  EXPECT_EQ(std::count(with_path.begin(), with_path.end(), std::string("PATH=/bin:/usr/bin")), 0);
}

// The keeper keeps the standard descriptors and the two it is told to, and closes every other one,
// below, between and above the kept ones, in either order of the two.
TEST(CloseDescriptorsExcept, KeepsTheStandardOnesAndTheTwoNamedOnly) {
  const std::vector<int> opened = {3, 5, 6, 7, 40, 200};
  struct Case {
    int keep_a;
    int keep_b;
    std::vector<int> left_open;
  };
  for (const Case& c : {Case{5, 40, {5, 40}}, Case{40, 5, {5, 40}}, Case{6, 6, {6}}, Case{-1, -1, {}},
                        Case{3, 200, {3, 200}}, Case{-1, 7, {7}}}) {
    SCOPED_TRACE(std::to_string(c.keep_a) + " and " + std::to_string(c.keep_b));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Every descriptor of the list is open and inherited (no close-on-exec), as a careless
      // library's would be; the answer is a bit per descriptor left open, the standard ones last.
      int null_fd = open("/dev/null", O_RDONLY);
      for (int fd : opened) {
        if (fd != null_fd && dup2(null_fd, fd) != fd) _exit(255);
      }
      if (std::find(opened.begin(), opened.end(), null_fd) == opened.end()) close(null_fd);
      close_descriptors_except(c.keep_a, c.keep_b);
      int bits = 0;
      for (size_t i = 0; i < opened.size(); ++i) {
        if (fcntl(opened[i], F_GETFD) != -1) bits |= 1 << i;
      }
      if (fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1) bits |= 1 << opened.size();
      _exit(bits);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int expected = 1 << opened.size();
    for (size_t i = 0; i < opened.size(); ++i) {
      if (std::find(c.left_open.begin(), c.left_open.end(), opened[i]) != c.left_open.end()) expected |= 1 << i;
    }
    EXPECT_EQ(WEXITSTATUS(status), expected);
  }
}

}  // namespace
