// The file-system monitor without a running master: the thresholds' hysteresis, the readings in
// 64 bits, the monitors of shared file systems (real statfs), statfs failing during checks and
// ReiserFS (the replaced statfs), the order of the actions in one pass, and the set-up's choice
// of directories from a configuration in force.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "FileSystemMonitor.h"
#include "LogCapture.h"
#include "Master.h"
#include "ScratchDir.h"
#include "Waiting.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Thread.h"

namespace {

constexpr long long kGiB = 1LL << 30;
constexpr long long kTiB = 1LL << 40;

// A threshold that records its actions ("low", "high").
class RecordingThreshhold : public Threshhold {
 public:
  RecordingThreshhold(long long low, long long high) : Threshhold("File System Size", "B", low, high, nullptr) {}
  void lowAction(string&) override { actions.push_back("low"); }
  void highAction(string&) override { actions.push_back("high"); }
  std::vector<std::string> actions;
};

struct HysteresisCase {
  const char* what;
  long long low, high;
  std::vector<long long> readings;
  std::vector<std::string> actions;
};

TEST(Threshhold, ActsOncePerCrossingOfItsMarks) {
  const HysteresisCase cases[] = {
      {"equal to the low mark", 100, 200, {100, 100}, {}},
      {"first reading below the low mark", 100, 200, {99}, {"low"}},
      {"equal to the high mark after the low action", 100, 200, {99, 200, 200}, {"low"}},
      {"falls, wanders, rises", 100, 200, {150, 99, 150, 99, 180, 201, 250, 150}, {"low", "high"}},
      {"falls again after rising", 100, 200, {99, 201, 99}, {"low", "high", "low"}},
      {"above 2 GiB", 2 * kGiB + 1, 2 * kGiB + 2, {2 * kGiB + 1, 2 * kGiB, 2 * kGiB + 2, 2 * kGiB + 3}, {"low", "high"}},
      {"several TiB", 3 * kTiB, 5 * kTiB, {4 * kTiB, 3 * kTiB, 3 * kTiB - 1, 5 * kTiB, 5 * kTiB + 1}, {"low", "high"}},
  };
  for (const HysteresisCase& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingThreshhold threshhold(c.low, c.high);
    EXPECT_EQ(threshhold.lastValue, c.low + 1);
    string description = "d";
    for (long long reading : c.readings) threshhold.check(reading, description);
    EXPECT_EQ(threshhold.actions, c.actions);
    EXPECT_EQ(threshhold.lastValue, c.readings.back());
  }
}

// --- The replaced statfs -------------------------------------------------------------------------

struct FakeFileSystem {
  unsigned long long free_blocks = 0;
  long block_size = 4096;
  unsigned long long free_inodes = 0;
  int id = 1;
  long type = 0x01021994;  // tmpfs
  int failures = 0;        // the next reads that fail with EIO
};

std::map<std::string, FakeFileSystem>& fakes() {
  static std::map<std::string, FakeFileSystem> table;
  return table;
}

int fake_statfs(const char* path, struct statfs64* into) {
  auto found = fakes().find(path);
  if (found == fakes().end()) return statfs64(path, into);
  FakeFileSystem& fake = found->second;
  if (fake.failures > 0) {
    --fake.failures;
    errno = EIO;
    return -1;
  }
  memset(into, 0, sizeof *into);
  into->f_bfree = fake.free_blocks;
  into->f_bavail = fake.free_blocks / 2;  // never the one read
  into->f_bsize = fake.block_size;
  into->f_ffree = fake.free_inodes;
  into->f_fsid.__val[0] = fake.id;
  into->f_fsid.__val[1] = 0x77;
  into->f_type = fake.type;
  return 0;
}

class FakeStatfs : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes().clear();
    FileSystemMonitor::statfs_function = fake_statfs;
  }
  void TearDown() override {
    FileSystemMonitor::statfs_function = previous_;
    fakes().clear();
  }

 private:
  FileSystemMonitor::StatfsFunction previous_ = FileSystemMonitor::statfs_function;
};

TEST_F(FakeStatfs, ReadingsAreTheFreeBlocksTimesTheBlockSizeIn64BitsAndTheFreeInodes) {
  struct Case {
    unsigned long long blocks;
    long block_size;
    unsigned long long inodes;
    long long bytes, inode_reading;
  } cases[] = {
      {768, 4096, 500, 3LL << 20, 500},
      {(3ULL << 40) / 4096, 4096, 5000000000ULL, 3 * kTiB, 5000000000LL},  // beyond 32 bits
      {1ULL << 40, 1L << 30, ~0ULL, LLONG_MAX, LLONG_MAX},                  // clamped
      {10, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    struct statfs64 stats;
    memset(&stats, 0, sizeof stats);
    stats.f_bfree = c.blocks;
    stats.f_bsize = c.block_size;
    stats.f_ffree = c.inodes;
    EXPECT_EQ(FileSystemSizeMonitor::reading(stats), c.bytes) << c.blocks;
    EXPECT_EQ(FileSystemInodeMonitor::reading(stats), c.inode_reading) << c.inodes;
  }
}

TEST_F(FakeStatfs, FailingStatfsLogsEachPassActsNeverAndKeepsTheState) {
  LogCapture log(D_ALWAYS);
  string dir = "/fs/one";
  fakes()[dir.chars()].free_blocks = 10;  // 40 KiB
  UiList<FileSystemMonitor> list;
  FileSystemMonitor* monitor = FileSystemSizeMonitor::create(dir, list);
  ASSERT_NE(monitor, nullptr);
  auto* threshhold = new RecordingThreshhold(100 * 1024, 200 * 1024);
  monitor->addThreshhold(threshhold);
  monitor->check();
  EXPECT_EQ(threshhold->actions, (std::vector<std::string>{"low"}));
  fakes()[dir.chars()].failures = 3;
  fakes()[dir.chars()].free_blocks = 1000;  // 4000 KiB once it can be read
  for (int pass = 0; pass < 3; ++pass) monitor->check();
  EXPECT_EQ(log.count_containing("virtual void FileSystemSizeMonitor::check(): statfs failed trying to check a "
                                 "FileSystemMonitor for /fs/one.\nError was Input/output error"),
            3);
  EXPECT_EQ(threshhold->state, 0);
  EXPECT_EQ(threshhold->lastValue, 40 * 1024);
  monitor->check();
  EXPECT_EQ(threshhold->actions, (std::vector<std::string>{"low", "high"}));
  delete list.delete_first();
}

TEST_F(FakeStatfs, ReiserFsGetsASizeMonitorButNoInodeMonitor) {
  LogCapture log(D_ALWAYS);
  string dir = "/fs/reiser";
  fakes()[dir.chars()].type = FileSystemInodeMonitor::kReiserMagic;
  UiList<FileSystemMonitor> sizes, inodes;
  EXPECT_NE(FileSystemSizeMonitor::create(dir, sizes), nullptr);
  EXPECT_EQ(FileSystemInodeMonitor::create(dir, inodes), nullptr);
  EXPECT_EQ(FileSystemInodeMonitor::create(dir), nullptr);
  EXPECT_EQ(inodes.count(), 0);
  EXPECT_EQ(log.count_containing("Inode monitoring will not be performed on /fs/reiser because it is a Reiser "
                                 "Filesystem which does not limit the number of inodes."),
            2);
  delete sizes.delete_first();
}

// Terminate, suspend and notify, in the order the set-up adds them: one pass below all three low
// marks runs the three low actions in that order.
TEST_F(FakeStatfs, OnePassBelowAllLowMarksRunsTerminateSuspendNotify) {
  LogCapture log(D_ALWAYS);
  string dir = "/fs/full";
  fakes()[dir.chars()].free_blocks = 1;  // 4 KiB
  UiList<FileSystemMonitor> list;
  FileSystemMonitor* monitor = FileSystemSizeMonitor::create(dir, list);
  ASSERT_NE(monitor, nullptr);
  monitor->addThreshhold(new TerminateThreshhold("File System Size", "B", 1 << 20, 2 << 20, nullptr));
  monitor->addThreshhold(new SuspendThreshhold("File System Size", "B", 2 << 20, 3 << 20, nullptr));
  monitor->addThreshhold(new NotifyThreshhold("File System Size", "B", 3 << 20, 4 << 20, nullptr));
  FileSystemIntervalTimer* timer = new FileSystemIntervalTimer(list, 1);  // the first pass at once
  EXPECT_EQ(list.count(), 0);
  std::vector<std::string> reports;
  for (const std::string& line : log.lines()) {
    if (line.find("threshhold of ") != std::string::npos) reports.push_back(line);
  }
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_NE(reports[0].find("Quarrymill is being terminated because Filesystem ID = 1 77\nDirectory(ies) =/fs/full\n"
                            "File System Size has fallen below the specified lower Terminate threshhold of 1.0MB\n"
                            "it is currently at 4.0KB"),
            std::string::npos)
      << reports[0];
  EXPECT_NE(reports[1].find("lower Suspend threshhold of 2.0MB"), std::string::npos) << reports[1];
  EXPECT_NE(reports[2].find("lower Notify threshhold of 3.0MB"), std::string::npos) << reports[2];
  timer->destroy();
}

// --- Real file systems ------------------------------------------------------------------------------

TEST(FileSystemMonitor, DirectoriesOfOneFileSystemShareAMonitorAndItsDescription) {
  LogCapture log(D_FULLDEBUG);
  ScratchDir scratch;
  string first = scratch.file("log").c_str();
  string second = scratch.file("spool").c_str();
  mkdir(first.chars(), 0755);
  mkdir(second.chars(), 0755);
  UiList<FileSystemMonitor> list;
  FileSystemMonitor* monitor = FileSystemInodeMonitor::create(first, list);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(FileSystemInodeMonitor::create(second, list), monitor);
  EXPECT_EQ(FileSystemInodeMonitor::create(first, list), monitor);
  EXPECT_EQ(list.count(), 1);
  ASSERT_EQ(monitor->dirs.size(), 2);
  monitor->check();
  std::string description = monitor->description.chars();
  EXPECT_EQ(description.rfind("Filesystem ID = ", 0), 0u) << description;
  EXPECT_NE(description.find("\nDirectory(ies) =" + std::string(first.chars()) + ", " + second.chars()),
            std::string::npos)
      << description;
  EXPECT_EQ(log.count_containing("virtual void FileSystemInodeMonitor::check(): FileSystemMonitor for Filesystem ID"),
            1);

  string missing = scratch.file("absent").c_str();
  EXPECT_EQ(FileSystemSizeMonitor::create(missing, list), nullptr);
  EXPECT_EQ(log.count_containing("static FileSystemMonitor* FileSystemSizeMonitor::create(String&, "
                                 "UiList<FileSystemMonitor>&): statfs failed trying to locate a FileSystemSizeMonitor "
                                 "for " + std::string(missing.chars()) + ".\nError was No such file or directory"),
            1);
  delete list.delete_first();
}

TEST(HistoryDirectory, KeepsItsSlashOrIsTheCurrentOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"history", "."}, {"/var/qmill/spool/history", "/var/qmill/spool/"}, {"/history", "/"}, {"", ""}, {"a/", "a/"}};
  for (const auto& c : cases) EXPECT_STREQ(Master::history_directory(c.first).chars(), c.second) << c.first;
}

// The set-up from a configuration read in this process.
class FileSystemSetUp : public ::testing::Test {
 protected:
  // Reads a keyword file with the scratch directories and the lines given; 0 on success.
  int configure(const std::string& lines) {
    for (const char* sub : {"log", "spool", "execute", "hist"}) mkdir(dir_.file(sub).c_str(), 0755);
    std::string admin = dir_.write("Qmill_admin", "");
    std::string config = dir_.write("Qmill_config", "ADMIN_FILE = " + admin + "\nLOG = " + dir_.file("log") +
                                                         "\nSPOOL = " + dir_.file("spool") + "\nEXECUTE = " +
                                                         dir_.file("execute") + "\n" + lines);
    setenv("QMILL_CONFIG", config.c_str(), 1);
    setenv("QMILL_USER", "nobody", 1);
    return ::config("qm_master_unit_tests", 0);
  }
  ScratchDir dir_;
};

class SetUpMaster : public Master {
 public:
  void accounting() { init_accounting(); }
  FileSystemIntervalTimer* timer() { return fs_timer_; }
};

TEST_F(FileSystemSetUp, WatchesTheDirectoriesOfTheDaemonsThatRunHere) {
  struct Case {
    const char* what;
    std::string lines;
    int size_monitors;  // of the timer's monitors, the size monitors come first; -1: 1 or 2 (".")
    std::vector<std::string> logged;
  } cases[] = {
      {"schedd here, history elsewhere",
       "FS_MONITOR_INTERVAL = 1\nACCT = A_ON A_RES\nHISTORY = " + dir_.file("hist/history") +
           "\nRESERVATION_HISTORY = history\nSAVELOG_DIR = /nowhere\n",
       -1,
       {"Notify Interval = 1 minute\n", "savelogs is empty -- will not monitor",
        "Create filesystem object for log files", "Create inode object for log files",
        "Found existing filesystem object for spool", "Found existing inode object for executable files",
        "Initializing file system monitor for history directory: " + dir_.file("hist/"),
        "Found existing filesystem object for history directory",
        "Initializing file system monitor for reservation history directory: ."}},
      {"no schedd here", "FS_MONITOR_INTERVAL = 5\nACCT = A_ON A_RES\nSCHEDD_RUNS_HERE = false\n", 1,
       {"Notify Interval = 5 minutes\n", "Schedd not running here -- will not monitor spool",
        "Accounting not enabled here -- will not monitor history file",
        "Reservation accounting not enabled here -- will not monitor reservation history file",
        "Found existing filesystem object for executable files"}},
  };
  struct stat here, scratch;
  ASSERT_EQ(stat(".", &here), 0);
  ASSERT_EQ(stat(dir_.path().c_str(), &scratch), 0);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.size_monitors < 0) c.size_monitors = here.st_dev == scratch.st_dev ? 1 : 2;
    ASSERT_EQ(configure(c.lines), 0);
    LogCapture log(D_FULLDEBUG);
    SetUpMaster* master = new SetUpMaster;
    master->accounting();
    master->start_fs_monitor();
    ASSERT_NE(master->timer(), nullptr);
    EXPECT_EQ(master->timer()->count, 2 * c.size_monitors);
    for (const std::string& line : c.logged) EXPECT_EQ(log.count_containing(line), 1) << line;
    EXPECT_EQ(log.count_containing("Create filesystem object for"), c.size_monitors);
    delete master;
  }
}

TEST_F(FileSystemSetUp, IntervalZeroDisposesOfTheTimerAndMakesNone) {
  ASSERT_EQ(configure("FS_MONITOR_INTERVAL = 5\n"), 0);
  SetUpMaster* master = new SetUpMaster;
  master->start_fs_monitor();
  ASSERT_NE(master->timer(), nullptr);
  ASSERT_EQ(configure("FS_MONITOR_INTERVAL = 0\n"), 0);
  LogCapture log(D_FULLDEBUG);
  master->start_fs_monitor();
  EXPECT_EQ(master->timer(), nullptr);
  EXPECT_EQ(log.count_containing("void Master::start_fs_monitor(): Filesystem monitor interval is 0 minutes so no "
                                 "monitoring will occur."),
            1);
  delete master;
  // The old timer goes on a thread of its own; the leak check at the end sees whether it went.
  EXPECT_TRUE(eventually([] { return Thread::running_thread_count() == 0; }));
}

}  // namespace
