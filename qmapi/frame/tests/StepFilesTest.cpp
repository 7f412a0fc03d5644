// The status file's records and the usage file's rewrite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/UsageFile.h"

namespace {

// The host part itself holds dots, so the cluster (12) and the step (0) can be told from it only
// as the last two fields.
const char* const kStep = "node1.example.com.12.0";

// An id becomes part of a file name, so a slash, space, newline or empty host label makes it
// unusable. It must end in two numeric fields after a host: "node1.12" and "12.0" have too few
// fields, "node1.x.0" has no number for the cluster.
TEST(StatusFileNames, OnlyHostClusterStepIdsBecomePaths) {
  struct Case {
    const char* id;
    int safe;
  } cases[] = {
      {"node1.12.0", 1},
      {"node1.example.com.12.3", 1},
      {"a-b_c.1.2", 1},
      {"", 0},
      {"node1.12", 0},
      {"12.0", 0},
      {".12.0", 0},
      {"node1.x.0", 0},
      {"node1.12.", 0},
      {"../../etc.1.0", 0},
      {"node1/../x.1.0", 0},
      {"node..1.1.0", 0},
      {"node 1.1.0", 0},
      {"node\n1.1.0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFile::isSafeStepId(c.id), c.safe) << c.id;
  // The suffix ".1.0" adds four bytes: 252 + 4 = 256 is refused and 251 + 4 = 255 is accepted, so
  // the limit is inclusive.
  EXPECT_EQ(StatusFile::isSafeStepId((std::string(252, 'h') + ".1.0").c_str()), 0) << "above 255 bytes";
  EXPECT_EQ(StatusFile::isSafeStepId((std::string(251, 'h') + ".1.0").c_str()), 1) << "255 bytes";

  // A refused id leaves the file name empty, and create then fails. The usage file follows the
  // same rule for its name.
  StatusFile unsafe(string("/tmp"), string("../x.1.0"));
  EXPECT_EQ(unsafe.fileName().length(), 0);
  EXPECT_EQ(unsafe.create(), StatusFile::CREATE_FAILED);
  EXPECT_EQ(UsageFile(string("/tmp"), string("a/b.1.0")).fileName().length(), 0);

  // The one-argument constructor takes a whole path, and the id is recovered from the name after
  // "job_status.". Here "node1.example.com.12.0" splits into the host with its dots, 12 and 0.
  StatusFile named(string("/x/terminated/job_status.") + kStep);
  string host;
  // Starting at -1 shows that the step of 0 was really stored and is not a leftover.
  int cluster = -1, step = -1;
  ASSERT_EQ(named.stepIdParts(host, cluster, step), 0);
  EXPECT_STREQ(host.chars(), "node1.example.com");
  EXPECT_EQ(cluster, 12);
  EXPECT_EQ(step, 0);
  EXPECT_EQ(StatusFile(string("/x/junk.txt")).stepIdParts(host, cluster, step), -1);
}

TEST(StatusFileRecords, CreateOnceThenTheLastRecordOfEachCodeIsRestored) {
  ScratchDir dir;
  // A mask of 077 would cut a requested 0644 down to 0600, so the mode check below proves that the
  // file's mode does not depend on the caller's mask.
  mode_t old_mask = umask(077);
  StatusFile file(string(dir.path().c_str()), string(kStep));
  EXPECT_EQ(file.fileExists(), 0);
  ASSERT_EQ(file.create(), StatusFile::CREATED);
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(lstat(file.fileName().chars(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  if (geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
  }
  EXPECT_EQ(file.fileExists(), 1);
  // A second object with the same directory and id names the same path, so create must report the
  // existing file and not start it afresh.
  EXPECT_EQ(StatusFile(string(dir.path().c_str()), string(kStep)).create(), StatusFile::ALREADY_EXISTS);

  RusageBlock block;
  block.utime_sec = 50;
  block.nivcsw = -2;
  // STARTER_PID is saved twice with other codes in between, so restore has to look past the first
  // match. The limit of 1 << 40 does not fit in 32 bits and would expose a narrowed value.
  EXPECT_EQ(file.save(StatusFile::STARTER_PID, 100), 0);
  EXPECT_EQ(file.save(StatusFile::CPU_HARD_LIMIT, 1LL << 40), 0);
  EXPECT_EQ(file.save(StatusFile::CLASS_NAME, string("small")), 0);
  EXPECT_EQ(file.save(StatusFile::JOB_USAGE, block), 0);
  EXPECT_EQ(file.save(StatusFile::STARTER_PID, 200), 0);

  StatusFile reader(file.fileName());
  int pid = 0;
  long long limit = 0;
  string name;
  RusageBlock read_block;
  EXPECT_EQ(reader.restore(StatusFile::STARTER_PID, pid), 0);
  EXPECT_EQ(pid, 200) << "the last record of a code wins";
  EXPECT_EQ(reader.restore(StatusFile::CPU_HARD_LIMIT, limit), 0);
  EXPECT_EQ(limit, 1LL << 40);
  EXPECT_EQ(reader.restore(StatusFile::CLASS_NAME, name), 0);
  EXPECT_STREQ(name.chars(), "small");
  EXPECT_EQ(reader.restore(StatusFile::JOB_USAGE, read_block), 0);
  EXPECT_EQ(read_block.utime_sec, 50);
  EXPECT_EQ(read_block.nivcsw, -2);
  // A failed restore must leave its argument alone, so callers can preset a default; 7 has to
  // survive both a code never saved and a string record asked for as an int.
  int untouched = 7;
  EXPECT_EQ(reader.restore(StatusFile::DISPATCH_TIME, untouched), StatusFile::RECORD_MISSING);
  EXPECT_EQ(reader.restore(StatusFile::CLASS_NAME, untouched), StatusFile::RECORD_MISSING) << "another kind";
  EXPECT_EQ(untouched, 7);
  EXPECT_EQ(StatusFile(string(dir.file("gone").c_str())).restore(StatusFile::STARTER_PID, untouched),
            StatusFile::FILE_UNREADABLE);

  EXPECT_EQ(file.remove(), 0);
  EXPECT_EQ(file.fileExists(), 0);
  EXPECT_EQ(file.save(StatusFile::STARTER_PID, 1), StatusFile::SAVE_FAILED) << "saving never makes the file";
  EXPECT_EQ(access(file.fileName().chars(), F_OK), -1);
}

TEST(StatusFileRecords, TheStarterSideAppendsAndATornTailIsIgnored) {
  ScratchDir dir;
  std::string path = dir.file("job_status.x");
  StatusFile file;
  ASSERT_EQ(file.open(path), 0);
  RusageBlock block;
  block.utime_sec = 5;
  block.nivcsw = -3;
  EXPECT_EQ(file.append_int(201, 1), 0);
  // Different values in the upper and lower 32 bits make swapped or lost halves visible when they
  // are checked separately below.
  EXPECT_EQ(file.append_int64(200, (12345LL << 32) | 678), 0);
  EXPECT_EQ(file.append_string(7, "abcde"), 0);
  EXPECT_EQ(file.append_block(2, block), 0);
  EXPECT_EQ(file.append_int(201, 768), 0);
  file.close();
  // The tail is appended past the class, after close, and ends partway through a record. Reading
  // must still succeed with the five whole records, and the last 201 must stay 768.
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

TEST(StatusFileRecords, TheStatusRecordKeepsStateMessagesAndExitStatus) {
  ScratchDir dir;
  StatusFile::install_status_hooks();
  StatusFile file(string(dir.path().c_str()), string(kStep));
  ASSERT_EQ(file.create(), StatusFile::CREATED);
  Status status;
  status.get_ref(nullptr);
  status.setStatusFile(&file);
  EXPECT_EQ(status.state(Status::RUNNING), 0);
  // This is a plain assignment, so a later call has to carry it into the file. The value comes
  // back as the full 768, not reduced to 3.
  status.exit_status = 3 << 8;
  status.setMessage("first", 1);
  status.setMessage("second", 2);
  EXPECT_EQ(status.state(Status::COMPLETED), 0);
  status.setStatusFile(nullptr);

  StatusFile reader(file.fileName());
  Status restored;
  restored.get_ref(nullptr);
  restored.setStatusFile(&reader);
  ASSERT_EQ(restored.restoreStatus(), 0);
  EXPECT_EQ(restored.code, Status::COMPLETED);
  // The state held before the final change is stored too, so a restored status knows both.
  EXPECT_EQ(restored.old_state, Status::RUNNING);
  EXPECT_EQ(restored.exit_status, 3 << 8);
  ASSERT_EQ(restored.messages.size(), 2);
  EXPECT_STREQ(restored.messages[1].chars(), "second");
  EXPECT_EQ(restored.message_levels[1], 2);
  restored.setStatusFile(nullptr);

  // A status whose file cannot take the record answers 2.
  StatusFile gone(string(dir.path().c_str()), string("node1.13.0"));
  status.setStatusFile(&gone);
  EXPECT_EQ(status.state(Status::REMOVED), 2);
  // The status keeps only a pointer, and gone, declared later, is destroyed first; without
  // detaching, the status would be left pointing at a dead object.
  status.setStatusFile(nullptr);
}

// Names starting with a dot are left out, which drops "." and "..". Each name is copied into a
// string because readdir may reuse its entry.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

TEST(UsageFileRecords, TheUsageAndItsEventsSurviveARewrite) {
  ScratchDir dir;
  UsageFile file(string(dir.path().c_str()), string(kStep));
  DispatchUsage usage;
  usage.get_ref(nullptr);
  EXPECT_EQ(file.fileRead(usage), -1) << "no file yet";
  Rusage starter, step;
  starter.usage.utime_sec = 4;
  step.usage.stime_usec = 999;
  step.usage.maxrss = 1LL << 33;
  usage.update_usage(1, "started", starter, step);
  ASSERT_EQ(file.fileWrite(usage), 0);
  // The second write must replace the first: one event and then two would read back as three if
  // writes appended.
  step.usage.utime_sec = 77;
  usage.update_usage(2, "vacated", starter, step);
  ASSERT_EQ(file.fileWrite(usage), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string("job_usage.") + kStep})
      << "no temporary file stays";
  struct stat info;
  ASSERT_EQ(stat(file.fileName().chars(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  DispatchUsage read;
  read.get_ref(nullptr);
  ASSERT_EQ(file.fileRead(read), 0);
  EXPECT_EQ(read.starter_usage.usage.utime_sec, 4);
  EXPECT_EQ(read.step_usage.usage.utime_sec, 77);
  EXPECT_EQ(read.step_usage.usage.maxrss, 1LL << 33);
  ASSERT_EQ(read.events.size(), 2);
  EXPECT_STREQ(read.events[1].text.chars(), "vacated");
  EXPECT_EQ(read.events[0].step.stime_usec, 999);

  // The object already holds two events from the good read, so a failed read that cleared or
  // partly filled it would show in the count.
  ASSERT_EQ(truncate(file.fileName().chars(), 5), 0);
  EXPECT_EQ(file.fileRead(read), -1) << "a damaged file changes nothing";
  EXPECT_EQ(read.events.size(), 2);
  EXPECT_EQ(file.remove(), 0);
  EXPECT_EQ(file.fileExists(), 0);
}

}  // namespace
