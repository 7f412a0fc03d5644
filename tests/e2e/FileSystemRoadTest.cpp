// The master's file-system monitor on a scratch cluster whose directories lie on small tmpfs file
// systems: the monitors it sets up, a spool file system that fills up (the cluster suspended,
// mailed and resumed), one that fills further (the master terminates), inodes running short, a
// cluster that starts short of space, and reconfigurations.
//
// The test process first moves into a mount namespace of its own with private propagation, so
// its mounts never reach the machine's; they go with the namespace (and are undone at the end of
// each case). Mounting needs root: as another user the cases are skipped.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "MailSink.h"
#include "TextCount.h"
#include "Waiting.h"

namespace e2e {
namespace {

constexpr long long kMiB = 1LL << 20;
// One pass a minute: a crossing is acted on within the next pass.
constexpr auto kWithinAPass = std::chrono::seconds(150);

class FileSystemWorld : public ClusterWorld {
 protected:
  struct Mount {
    std::string relative;  // below the scratch directory
    std::string options;   // tmpfs options
  };

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting tmpfs file systems needs root";
    // Everything this process and its children mount from here on stays in its own namespace.
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    extra_["FS_MONITOR_INTERVAL"] = "1";
    extra_["HISTORY"] = path("hist/history");
    ClusterWorld::SetUp();
  }

  void TearDown() override {
    ClusterWorld::TearDown();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
  }

  // LOG, SPOOL and EXECUTE on one 16 MiB tmpfs (mounted on log, spool and execute in turn: one
  // file system bound to three places), HISTORY on another.
  ::testing::AssertionResult before_master_starts() override {
    const std::string shared = path("fs");
    mkdir(shared.c_str(), 0755);
    mkdir(path("hist").c_str(), 0755);
    if (!mount_tmpfs(shared, "size=16m,mode=0755") || !mount_tmpfs(path("hist"), history_options_)) {
      return ::testing::AssertionFailure() << "tmpfs: " << strerror(errno);
    }
    for (const char* place : {"log", "spool", "execute"}) {
      std::string own = shared + "/" + place;
      mkdir(own.c_str(), 0755);
      if (mount(own.c_str(), path(place).c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return ::testing::AssertionFailure() << "bind " << place << ": " << strerror(errno);
      }
      mounted_.push_back(path(place));
    }
    if (!free_before_start_.empty()) fill_to(path("spool"), free_before_start_.front());
    return ::testing::AssertionSuccess();
  }

  bool mount_tmpfs(const std::string& where, const std::string& options) {
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_.push_back(where);
    return true;
  }

  // Free bytes and free inodes as the monitor reads them.
  static long long free_bytes(const std::string& dir) {
    struct statfs64 stats;
    return statfs64(dir.c_str(), &stats) == 0 ? static_cast<long long>(stats.f_bfree * stats.f_bsize) : -1;
  }
  static long long free_inodes(const std::string& dir) {
    struct statfs64 stats;
    return statfs64(dir.c_str(), &stats) == 0 ? static_cast<long long>(stats.f_ffree) : -1;
  }

  // Grows or shrinks the filler file of the file system until about left bytes are free.
  void fill_to(const std::string& dir, long long left) {
    const std::string filler = dir + "/filler";
    struct stat st;
    long long size = stat(filler.c_str(), &st) == 0 ? st.st_size : 0;
    long long wanted = size + free_bytes(dir) - left;
    if (wanted < 0) wanted = 0;
    int fd = open(filler.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(ftruncate(fd, size < wanted ? size : wanted), 0);
    if (wanted > size) {
      ASSERT_EQ(posix_fallocate(fd, size, wanted - size), 0);
    }
    close(fd);
  }

  std::vector<std::string> mails_about(const std::string& subject) const {
    std::vector<std::string> found;
    for (const std::string& mail : mails_in(path("mail"))) {
      if (mail.find("Subject: " + subject + "\n") != std::string::npos) found.push_back(mail);
    }
    return found;
  }
  ::testing::AssertionResult wait_mails(const std::string& subject, size_t count,
                                        std::chrono::milliseconds deadline = kWithinAPass) const {
    if (eventually([&] { return mails_about(subject).size() >= count; }, deadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << count << " mail(s) \"" << subject << "\" not seen; MasterLog:\n"
                                         << log("MasterLog");
  }

  // The start daemon's state in the central manager's machine query.
  std::string startd_state() const {
    Ran machines = run({query_program(), "machines"});
    std::istringstream lines(machines.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string machine, name, startd, state;
      words >> machine >> name >> startd >> state;
      if (machine == "machine" && name.substr(0, name.find('.')) == host()) return state;
    }
    return "";
  }
  ::testing::AssertionResult wait_startd_state(bool drained) const {
    std::string state;
    if (eventually([&] { return ((state = startd_state()) == "Drain") == drained && !state.empty(); },
                   std::chrono::seconds(120))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "start daemon state " << state;
  }

  // A job of one step that runs /bin/true: its id, empty when the schedd refused it.
  std::string submit_true(Ran& ran) {
    std::string file = write_job("true.cmd", "#!/bin/sh\n# @ job_name = fs\n# @ executable = /bin/true\n"
                                             "# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n");
    return submit(file, ran);
  }

  std::string history_options_ = "size=4m,mode=0755";
  std::vector<long long> free_before_start_;  // the spool's free bytes when the master starts
  std::vector<std::string> mounted_;
};

// The monitors of the scratch cluster's directories and the summary of the marks. The set-up's
// detail lines of the start are written before the master's log opens (only D_ALWAYS lines wait
// for it), so a reconfiguration shows them.
TEST_F(FileSystemWorld, SetUpFindsTheSharedFileSystemAndReplacesItsTimerOnEveryReconfiguration) {
  ASSERT_EQ(kill(master_pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_log("MasterLog", "Create inode object for history directory"));
  const std::string master_log = log("MasterLog");
  for (const char* line :
       {"Create filesystem object for log files", "Found existing filesystem object for spool",
        "Found existing filesystem object for executable files", "Create filesystem object for history directory",
        "Create inode object for log files", "Found existing inode object for spool",
        "Found existing inode object for executable files", "Create inode object for history directory",
        "\tNotify Interval = 1 minute\n"}) {
    EXPECT_EQ(count_of(master_log, line), 1) << line << "\n" << master_log;
  }
  EXPECT_TRUE(wait_log("MasterLog",
                       "Directory(ies) =" + path("log") + ", " + path("spool") + ", " + path("execute") + " is "));

  // Twenty reconfigurations, each replacing the set: the replaced ones are freed (the leak check
  // at the end of the cluster looks); a save-log directory while SAVELOGS is false is not watched.
  std::ofstream(config_, std::ios::app) << "SAVELOG_DIR = " << path("log") << "\nFS_MONITOR_INTERVAL = 5\n";
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(kill(master_pid(), SIGHUP), 0);
    ASSERT_TRUE(wait_log("MasterLog", "Create filesystem object for log files", 1 + i));
  }
  EXPECT_TRUE(wait_log("MasterLog", "\tNotify Interval = 5 minutes\n", 20));
  EXPECT_TRUE(wait_log("MasterLog", "savelogs is empty -- will not monitor", 21));
  EXPECT_EQ(count_of(log("MasterLog"), "Unable to allocate thread"), 0);

  std::ofstream(config_, std::ios::app) << "FS_MONITOR_INTERVAL = 0\n";
  ASSERT_EQ(kill(master_pid(), SIGHUP), 0);
  EXPECT_TRUE(wait_log("MasterLog",
                       "void Master::start_fs_monitor(): Filesystem monitor interval is 0 minutes so no monitoring "
                       "will occur."));
  EXPECT_TRUE(stop_cluster());
}

// The marks of a case, in the configuration the master reads.
class SuspendWorld : public FileSystemWorld {
 protected:
  void SetUp() override {
    extra_["FS_SIZE_SUSPEND"] = "4mb,8mb";
    FileSystemWorld::SetUp();
  }
};

const char kSuspendedBody[] = "File System Size has fallen below the specified lower Suspend threshhold of 4.0MB";

// The spool's file system falls below the suspend low mark: the cluster is suspended and mailed,
// mailed again by a reconfiguration, and resumed once the space is back.
TEST_F(SuspendWorld, SpoolShortOfSpaceSuspendsTheClusterUntilTheSpaceIsBack) {
  fill_to(path("spool"), 3 * kMiB);
  ASSERT_TRUE(wait_mails("Quarrymill suspended", 1));
  std::string mail = mails_about("Quarrymill suspended")[0];
  for (const char* part : {kSuspendedBody, "\nit is currently at ", "Quarrymill logs are being stopped",
                           "Schedd is being drained", "Startd is being drained"}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  }
  EXPECT_TRUE(wait_log("MasterLog", "Logs being turned off"));
  EXPECT_TRUE(wait_startd_state(true));
  Ran refused;
  EXPECT_TRUE(eventually([&] { return submit_true(refused).empty(); })) << refused.all();

  // A reconfiguration builds a new set, whose first pass finds the file system below the mark and
  // reports again; between the marks nothing is mailed.
  ASSERT_EQ(kill(master_pid(), SIGHUP), 0);
  ASSERT_TRUE(wait_mails("Quarrymill suspended", 2));
  fill_to(path("spool"), 6 * kMiB);

  fill_to(path("spool"), 9 * kMiB);
  ASSERT_TRUE(wait_mails("Quarrymill resumed", 1));
  mail = mails_about("Quarrymill resumed")[0];
  for (const char* part : {"File System Size has risen above the upper Suspend threshhold of 8.0MB",
                           "Schedd is being resumed", "Startd is being resumed"}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  }
  EXPECT_TRUE(wait_log("MasterLog", "Resuming logs"));
  EXPECT_TRUE(wait_startd_state(false));
  Ran accepted;
  std::string job;
  ASSERT_TRUE(eventually([&] { return !(job = submit_true(accepted)).empty(); })) << accepted.all();
  EXPECT_TRUE(wait_job_gone(job));
  EXPECT_EQ(mails_about("Quarrymill suspended").size(), 2u);
  EXPECT_EQ(mails_about("Quarrymill resumed").size(), 1u);
}

class TerminateWorld : public FileSystemWorld {
 protected:
  void SetUp() override {
    extra_["FS_SIZE_SUSPEND"] = "4mb,8mb";
    extra_["FS_SIZE_TERMINATE"] = "2mb,3mb";
    FileSystemWorld::SetUp();
  }
};

// Suspended first (the logs stopped), then below the terminate mark: the reason still reaches the
// master's log, the mail goes out and the master stops its daemons and exits 1.
TEST_F(TerminateWorld, SpoolNearlyFullTerminatesTheMasterWithStatusOne) {
  fill_to(path("spool"), 3 * kMiB);
  ASSERT_TRUE(wait_mails("Quarrymill suspended", 1));
  ASSERT_TRUE(wait_log("MasterLog", "Logs being turned off"));
  fill_to(path("spool"), 1 * kMiB);
  ASSERT_TRUE(wait_mails("Quarrymill terminated", 1));
  std::string mail = mails_about("Quarrymill terminated")[0];
  EXPECT_NE(mail.find("\n\nQuarrymill is being terminated because Filesystem ID = "), std::string::npos) << mail;
  EXPECT_NE(mail.find("has fallen below the specified lower Terminate threshhold of 2.0MB"), std::string::npos)
      << mail;
  EXPECT_EQ(wait_master_exit(), 1);
  std::string master_log = log("MasterLog");
  EXPECT_NE(master_log.find("Quarrymill is being terminated because "), std::string::npos) << master_log;
  EXPECT_TRUE(eventually([&] { return cluster_processes().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(sanitizer_reports(), "");
}

class InodeWorld : public FileSystemWorld {
 protected:
  void SetUp() override {
    history_options_ = "size=4m,nr_inodes=2000,mode=0755";
    extra_["FS_INODE_NOTIFY"] = "500,800";
    FileSystemWorld::SetUp();
  }
};

// Inodes of the history's file system run short and come back: two mails, numbers without "B".
TEST_F(InodeWorld, InodesRunningShortAreMailedAndTheirRecoveryToo) {
  std::vector<std::string> made;
  while (free_inodes(path("hist")) >= 450) {
    made.push_back(path("hist/f" + std::to_string(made.size())));
    ASSERT_TRUE(std::ofstream(made.back()).good());
  }
  ASSERT_TRUE(wait_mails("Available Inodes Low", 1));
  std::string mail = mails_about("Available Inodes Low")[0];
  EXPECT_NE(mail.find("Available Inodes has fallen below the specified lower Notify threshhold of 500\nit is "
                      "currently at 4"),
            std::string::npos)
      << mail;
  for (const std::string& file : made) unlink(file.c_str());
  ASSERT_TRUE(wait_mails("Filesystem Space recovered", 1));
  mail = mails_about("Filesystem Space recovered")[0];
  EXPECT_NE(mail.find("Available Inodes has recovered and is now above specified upper Notify threshhold of 800\n"),
            std::string::npos)
      << mail;
  EXPECT_EQ(mail.find("800B"), std::string::npos) << mail;
}

class ShortAtStartWorld : public FileSystemWorld {
 protected:
  void SetUp() override {
    extra_["FS_SIZE_SUSPEND"] = "4mb,8mb";
    free_before_start_ = {3 * kMiB};
    FileSystemWorld::SetUp();
  }
};

// The first pass runs before the daemons start: its drains and switches are kept for them and
// delivered once they run.
TEST_F(ShortAtStartWorld, DaemonsStartedShortOfSpaceAreDrainedOnceTheyRun) {
  ASSERT_TRUE(wait_mails("Quarrymill suspended", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(wait_startd_state(true));
  Ran refused;
  EXPECT_TRUE(eventually([&] { return submit_true(refused).empty(); })) << refused.all();

  fill_to(path("spool"), 9 * kMiB);
  ASSERT_TRUE(wait_mails("Quarrymill resumed", 1));
  EXPECT_TRUE(wait_startd_state(false));
  Ran accepted;
  std::string job;
  ASSERT_TRUE(eventually([&] { return !(job = submit_true(accepted)).empty(); })) << accepted.all();
  EXPECT_TRUE(wait_job_gone(job));
}

}  // namespace
}  // namespace e2e
