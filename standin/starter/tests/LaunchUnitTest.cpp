// The plan's text helpers (the status file's records are tested with the library's StatusFile).
#include <gtest/gtest.h>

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

}  // namespace
