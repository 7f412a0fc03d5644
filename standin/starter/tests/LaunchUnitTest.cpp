// The plan's text helpers and the status file's records.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobLaunch.h"
#include "ScratchDir.h"
#include "StatusFile.h"
#include "qm/Status.h"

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

TEST(StatusFile, TheLastRecordOfACodeWinsAndATornTailIsIgnored) {
  ScratchDir dir;
  std::string path = dir.file("job_status.x");
  StatusFile file;
  ASSERT_EQ(file.open(path), 0);
  RusageBlock block;
  block.utime_sec = 5;
  block.nivcsw = -3;
  EXPECT_EQ(file.append_int(201, 1), 0);
  EXPECT_EQ(file.append_int64(200, (12345LL << 32) | 678), 0);
  EXPECT_EQ(file.append_string(7, "abcde"), 0);
  EXPECT_EQ(file.append_block(2, block), 0);
  EXPECT_EQ(file.append_int(201, 768), 0);
  file.close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  const unsigned char torn[] = {0, 0, 0, 201, 0, 0, 0, 1, 0};
  ASSERT_EQ(write(fd, torn, sizeof torn), static_cast<ssize_t>(sizeof torn));
  ::close(fd);

  std::vector<StatusFile::Record> records;
  ASSERT_EQ(StatusFile::read_all(path, records), 0);
  ASSERT_EQ(records.size(), 5u);
  StatusFile::Record r;
  ASSERT_TRUE(StatusFile::last(records, 201, r));
  EXPECT_EQ(r.number, 768);
  ASSERT_TRUE(StatusFile::last(records, 200, r));
  EXPECT_EQ(r.number >> 32, 12345);
  EXPECT_EQ(r.number & 0xFFFFFFFF, 678);
  ASSERT_TRUE(StatusFile::last(records, 7, r));
  EXPECT_EQ(r.text, "abcde");
  ASSERT_TRUE(StatusFile::last(records, 2, r));
  EXPECT_EQ(r.block.utime_sec, 5);
  EXPECT_EQ(r.block.nivcsw, -3);
  EXPECT_FALSE(StatusFile::last(records, 3, r));
  EXPECT_EQ(StatusFile::read_all(dir.file("missing"), records), -1);
}

TEST(StatusFile, EveryStateOfAnAttachedStatusWritesItsRecord) {
  ScratchDir dir;
  StatusFile::install_status_hooks();
  StatusFile file;
  ASSERT_EQ(file.open(dir.file("job_status.y")), 0);
  Status status;
  status.get_ref(nullptr);
  status.setStatusFile(&file);
  EXPECT_EQ(status.state(Status::RUNNING), 0);
  status.exit_status = 3 << 8;
  status.setMessage("the job exited with code 3", 1);
  EXPECT_EQ(status.state(Status::COMPLETED), 0);
  Status restored;
  restored.get_ref(nullptr);
  restored.setStatusFile(&file);
  EXPECT_EQ(restored.restoreStatus(), 0);
  EXPECT_EQ(restored.code, Status::COMPLETED);
  EXPECT_EQ(restored.exit_status, 3 << 8);
  ASSERT_EQ(restored.messages.size(), 1);
  EXPECT_STREQ(restored.messages[0].chars(), "the job exited with code 3");
  status.setStatusFile(nullptr);
  restored.setStatusFile(nullptr);
}

}  // namespace
