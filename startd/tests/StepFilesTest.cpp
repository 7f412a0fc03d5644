// A step's files and the execute and terminated directories, against a daemon object configured
// in the test process: the records a start writes and a rebuild reads, the move and removal when
// a step leaves the table, removal as the owner, the start-up and hourly scans, the starter-log
// merge, the I/O-error mail and the CPU limits of a step.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <thread>

#include "LogCapture.h"
#include "MailSink.h"
#include "StartdStepWorld.h"
#include "qm/Credential.h"
#include "qm/DebugFlags.h"
#include "qm/StatusFile.h"
#include "qm/Thread.h"
#include "qm/UsageFile.h"

namespace {

// A fixed time lets the tests compare a saved dispatch time exactly and make a different dispatch
// by adding 5.
constexpr int kDispatch = 1700000000;
// give_tree() uses this number as the group as well. Two tests look for it spelled out in the log,
// as ruid(65534) euid(65534), so a change here must be made there too.
constexpr uid_t kNobody = 65534;

std::string read_file(const std::string& path) { return ScratchDir::read(path); }

// lstat looks at the entry itself, so a symbolic link counts as existing even if its target is
// gone. A failing lstat reads as absent, whatever the reason.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The assertion ends only this helper when mkdir fails: the test is marked as failed but runs on.
// The mode is still narrowed by the process's umask.
void make_dir(const std::string& path, mode_t mode = 0755) { ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path; }

// An existing file is replaced, not appended to. The stream is flushed and closed as it goes out
// of scope, so the text can be read as soon as the helper returns.
void write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// Gives the tree to the user (lchown: links too).
void give_tree(const std::string& path, uid_t uid) {
  // Handing a file to another user takes root's rights, so the tests that call this have to run as
  // root.
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
  struct stat info;
  // The recursion stops at files and links. Because lstat describes the link itself, a link to a
  // directory is not S_ISDIR, and nothing behind it changes hands.
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  DIR* dir = opendir(path.c_str());
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // Following "." would recurse without end, and ".." would climb out of the tree and give away
    // the scratch directory around it.
    if (name != "." && name != "..") give_tree(path + "/" + name, uid);
  }
  closedir(dir);
}

// Moves the access and modification times into the past, so 7200 makes the entry look two hours
// old. A link's own times are set, not its target's.
void set_age(const std::string& path, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs the daemon's file handling in a scratch directory. execute_ and terminated_ stay empty
// until start() has run, so give_files() and paths built from the two members need start() first.
// A test that must fill the directory before the first scan calls start_daemon() itself and keeps
// local paths.
class StepFilesTest : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    keywords_["QMILL_ADMIN"] = "root";
    StatusFile::install_status_hooks();
  }

  // The daemon configured, its terminated directory made by the start-up scan.
  void start() {
    // The order matters: the scan needs a configured daemon, and it is the scan that makes the
    // terminated directory the tests write into. Anything a test wants the scan to find must exist
    // before this call.
    start_daemon();
    daemon_->cleanup_execute_dir();
    execute_ = dir_.file("execute");
    terminated_ = execute_ + "/terminated";
  }

  // Gives the step its status file (created, the Status attached) and its usage file.
  void give_files(StartdStep* step) {
    string execute(execute_.c_str());
    step->statusFile = new StatusFile(execute, step->id());
    ASSERT_EQ(step->statusFile->create(), StatusFile::CREATED);
    // Once attached, the Status writes its changes to the file: the rebuild test calls
    // state(RUNNING) after this and reads the state back from the records.
    step->status->setStatusFile(step->statusFile);
    step->dispatchUsage = new DispatchUsage;
    // The step holds a plain pointer to a counted object, so a reference is taken by hand for it.
    step->dispatchUsage->get_ref(nullptr);
    step->dispatchUsage->setUsageFile(new UsageFile(execute, step->id()));
    ASSERT_EQ(step->usageFile()->fileWrite(*step->dispatchUsage), 0);
  }

  // Rebuilds a step from the status file as the daemon does; the caller releases it (release()).
  StartdStep* rebuild(const std::string& path, const std::string& directory, int& result) {
    // Result is 1 when the records were read and 0 when the file holds none. The step comes back
    // with a reference in both cases, so release() is due even after a failed rebuild.
    auto* step = new StartdStep(StartdStep::SF_TERMINATED_RECORD);
    step->get_ref(nullptr);
    result = step->reconstruct(path.c_str(), directory.c_str());
    // A failed rebuild may leave the step without a job, hence the check. The extra reference
    // keeps the job usable for the test's comparisons and is dropped again in release().
    if (step->job() != nullptr) step->job()->get_ref(nullptr);
    return step;
  }
  static void release(StartdStep* step) {
    // The job is fetched and released while the step is still held, since the step's own reference
    // may be the last one and the pointer to the job is read from the step.
    if (Job* job = step->job()) job->rel_ref(nullptr);
    step->rel_ref(nullptr);
  }

  // The starter log as startThreads opens it (the printer that init_printer makes).
  void open_starter_log() {
    // The printer must be in place, with its reference taken, before the daemon is asked to open
    // the log through it. Tests call this after start().
    daemon_->starterLogPrinter = new QmPrinter;
    daemon_->starterLogPrinter->get_ref();
    daemon_->open_starter_log();
  }

  std::vector<std::string> mails() { return mails_in(dir_.file("log")); }

  std::string execute_;
  std::string terminated_;
};

// --- Records -----------------------------------------------------------------------------------------

TEST_F(StepFilesTest, TheRecordsOfAStartComeBackInARebuiltStep) {
  start();
  auto job = make_job(7, 107, "small", 4);
  job->credential()->uid = 4321;
  StartdStep* step = step_of(*job);
  step->ownerUid = 4321;
  step->dispatch_time = kDispatch;
  // This limit needs more than 32 bits, so a record that is cut to an int on its way to the file
  // or back fails the comparison below.
  step->cpuHardLimit = 1LL << 40;
  step->cpuSoftLimit = 300;
  give_files(step);
  // The step's own records are written first; the starter's pid and the running state are then
  // added to the same file one by one, and the rebuild has to pick up all three writes.
  ASSERT_EQ(step->saveToFile(), 0);
  ASSERT_EQ(step->statusFile->save(StatusFile::STARTER_PID, 4242), 0);
  ASSERT_EQ(step->status->state(Status::RUNNING), 0);
  int primary = step->primaryNode;

  int result = 0;
  // The rebuilt step is a separate object that is given just the file's path and directory, so
  // matching values must have come through the records.
  StartdStep* rebuilt = rebuild(step->statusFile->fileName().chars(), execute_, result);
  ASSERT_EQ(result, 1);
  EXPECT_STREQ(rebuilt->id().chars(), step->id().chars());
  EXPECT_STREQ(rebuilt->className.chars(), "small");                // 105
  EXPECT_STREQ(rebuilt->job()->scheddHost().chars(), "host");        // 107
  EXPECT_EQ(rebuilt->ownerUid, 4321);                                // 0
  EXPECT_EQ(rebuilt->job()->credential()->uid, 4321);
  EXPECT_EQ(rebuilt->starterPid, 4242);                              // 6
  EXPECT_EQ(rebuilt->initiatorCount, 4);                             // 13
  EXPECT_EQ(rebuilt->cpuHardLimit, 1LL << 40);                       // 14
  EXPECT_EQ(rebuilt->cpuSoftLimit, 300);                             // 15
  EXPECT_EQ(rebuilt->dispatch_time, kDispatch);                      // 18
  EXPECT_EQ(rebuilt->primaryNode, primary);                          // 23
  EXPECT_EQ(rebuilt->job_key, 107);                                  // 24
  EXPECT_EQ(rebuilt->status->code, Status::RUNNING);                 // 1
  EXPECT_EQ(rebuilt->isTerminated(), 0);
  release(rebuilt);

  // A file that holds no records is no step.
  write(execute_ + "/job_status.host.8.0", "garbage");
  rebuilt = rebuild(execute_ + "/job_status.host.8.0", execute_, result);
  EXPECT_EQ(result, 0);
  release(rebuilt);
}

TEST_F(StepFilesTest, AlreadyTerminatedComparesTheDispatchTimeOfTheEndedFile) {
  start();
  auto job = make_job(9);
  StartdStep* step = step_of(*job);
  step->dispatch_time = kDispatch;
  EXPECT_EQ(step->alreadyTerminated(), 0) << "no file";
  // The ended file is made by hand in the terminated directory with a dispatch time as its one
  // saved record. The step counts as ended only on an equal time: kDispatch + 5 gives 0, kDispatch
  // gives 1.
  StatusFile ended(string(terminated_.c_str()), step->id());
  ASSERT_EQ(ended.create(), StatusFile::CREATED);
  ASSERT_EQ(ended.save(StatusFile::DISPATCH_TIME, kDispatch + 5), 0);
  EXPECT_EQ(step->alreadyTerminated(), 0) << "another dispatch";
  ASSERT_EQ(ended.save(StatusFile::DISPATCH_TIME, kDispatch), 0);
  EXPECT_EQ(step->alreadyTerminated(), 1);
}

// --- Leaving the table --------------------------------------------------------------------------------

TEST_F(StepFilesTest, LeavingTheTableMovesTheFilesAndRemovesTheTreeWithoutFollowingLinks) {
  start();
  auto job = make_job(11);
  StartdStep* step = step_of(*job);
  step->ownerUid = kNobody;
  give_files(step);
  std::string tree = execute_ + "/" + step->id().chars();
  make_dir(tree, 0700);
  make_dir(tree + "/sub");
  write(tree + "/sub/output", "out");
  make_dir(dir_.file("outside"));
  write(dir_.file("outside/keep"), "keep");
  // The link sits inside the tree and leads to a directory outside it. A removal that descended
  // through it would delete outside/keep.
  ASSERT_EQ(symlink(dir_.file("outside").c_str(), (tree + "/sub/link").c_str()), 0);
  // Ownership changes last, after root has made all the entries. The link itself is handed over
  // while its target stays root's.
  give_tree(tree, kNobody);

  daemon_->starterTable.removeEntry(step);
  EXPECT_FALSE(exists(tree)) << "removed as its owner although the execute directory is root's";
  EXPECT_EQ(read_file(dir_.file("outside/keep")), "keep") << "the link's target is untouched";
  EXPECT_FALSE(exists(execute_ + "/job_status." + step->id().chars()));
  EXPECT_FALSE(exists(execute_ + "/job_usage." + step->id().chars()));
  EXPECT_TRUE(exists(terminated_ + "/job_status." + step->id().chars()));
  EXPECT_TRUE(exists(terminated_ + "/job_usage." + step->id().chars()));
  EXPECT_EQ(step->statusFile, nullptr);
  EXPECT_EQ(step->usageFile(), nullptr);

  // A step whose files were never made moves nothing.
  auto bare = make_job(12);
  // give_files() was not called for this step, so there is nothing to move, and the call must
  // neither fail nor create an entry in the terminated directory.
  step_of(*bare)->move_files();
  EXPECT_FALSE(exists(terminated_ + "/job_status.host.12.0"));
}

TEST_F(StepFilesTest, AParallelStepKeepsItsDirectoryWhereItsMasterTaskDoesNotRun) {
  start();
  auto job = make_job(14);
  StartdStep* step = step_of(*job);
  step->ownerUid = 0;
  // For a parallel step the value of primaryNode decides: with 0, finish() leaves the directory
  // alone, and with 1 the same call removes it.
  step->mode = Step::PARALLEL;
  step->primaryNode = 0;
  std::string tree = execute_ + "/" + step->id().chars();
  make_dir(tree);
  step->finish();
  EXPECT_TRUE(exists(tree));
  step->primaryNode = 1;
  step->finish();
  EXPECT_FALSE(exists(tree));
}

TEST_F(StepFilesTest, DeletingEndedFilesReportsAllButAMissingFile) {
  start();
  // A directory stands where the status file should be, because unlink refuses a directory even
  // for root. That gives a removal error other than a missing file, while the usage file is simply
  // absent.
  make_dir(terminated_ + "/job_status.host.15.0");
  LogCapture log(D_ALWAYS | D_STARTD);
  daemon_->delete_status_files(string("host.15.0"));
  EXPECT_EQ(log.count_containing("Removing status files:"), 1);
  EXPECT_EQ(log.count_containing("4076-605 Cannot remove status file, " + terminated_ + "/job_status.host.15.0"), 1);
  EXPECT_EQ(log.count_containing("4076-608"), 0) << "a missing usage file is not reported";
  // Joined to the terminated directory, this name would point outside it. It has to be turned down
  // by its form, before a path is built and removed.
  daemon_->delete_status_files(string("../x.1.0"));
  EXPECT_EQ(log.count_containing("is not a step id; nothing is removed"), 1);
}

TEST_F(StepFilesTest, AStepDirectoryThatIsALinkIsNotFollowed) {
  start();
  auto job = make_job(13);
  StartdStep* step = step_of(*job);
  // With root as the owner, permissions would not stop the removal. What saves the target is the
  // check that the step's path is a real directory and not a link.
  step->ownerUid = 0;
  make_dir(dir_.file("target"));
  write(dir_.file("target/precious"), "x");
  std::string tree = execute_ + "/" + step->id().chars();
  ASSERT_EQ(symlink(dir_.file("target").c_str(), tree.c_str()), 0);
  LogCapture log(D_ALWAYS);
  step->finish();
  EXPECT_TRUE(exists(dir_.file("target/precious")));
  EXPECT_EQ(log.count_containing("is not a directory; it is not removed"), 1);
}

TEST_F(StepFilesTest, RemovalRunsAsTheOwnerAndNeverWithoutOne) {
  start();
  std::string tree = execute_ + "/host.20.0";
  make_dir(tree);
  write(tree + "/mine", "m");
  make_dir(tree + "/roots");
  write(tree + "/roots/secret", "s");
  give_tree(tree, kNobody);
  // Taken back after the whole tree was given away. The owner can delete "mine" but has no write
  // permission in "roots", so that directory stays filled, the tree cannot go and the result is
  // -1.
  ASSERT_EQ(lchown((tree + "/roots").c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((tree + "/roots/secret").c_str(), 0, 0), 0);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(daemon_->cleanup_dir(tree.c_str(), kNobody), -1);
  EXPECT_TRUE(exists(tree + "/roots/secret")) << "the owner may not remove root's file";
  EXPECT_FALSE(exists(tree + "/mine"));
  EXPECT_EQ(log.count_containing("ruid(65534) euid(65534)"), 1);
  EXPECT_EQ(log.count_containing("Job " + tree + " Cannot remove directory"), 1);
  EXPECT_EQ(geteuid(), 0u) << "the daemon's own user never changes";

  // This is -1 as a user id, which names no user. The directory call and the file call each have
  // to refuse it, which makes the two log lines counted below.
  EXPECT_EQ(daemon_->cleanup_dir(tree.c_str(), 0xffffffffu), -1);
  daemon_->cleanup_file((tree + "/roots/secret").c_str(), 0xffffffffu);
  EXPECT_TRUE(exists(tree + "/roots/secret")) << "no removal without a known owner";
  EXPECT_EQ(log.count_containing("is not known"), 2);
}

// Set while a test watches how children start: every child started without a copy of the
// daemon's memory goes through the C library's clone, which this program's own clone stands in
// for (it records whether the starting thread held the control lock and hands the call on; the
// library passes none of the optional arguments); a fork would run the prepare handler.
namespace {

// The flag gates the three counters, so children started outside the watched stretch are not
// counted. They are atomic because the hooks run on whichever thread starts a child.
std::atomic<int> watching_starts{0};
std::atomic<int> starts_seen{0};
std::atomic<int> starts_holding_control{0};
std::atomic<int> forks_seen{0};

// Registered as the prepare handler, this runs in the parent just before a fork. Such a handler
// cannot be taken out again, so the flag silences it for the rest of the process.
void note_fork() {
  if (watching_starts.load()) forks_seen.fetch_add(1);
}

}  // namespace

extern "C" int clone(int (*child)(void*), void* stack, int flags, void* argument, ...) {
  if (watching_starts.load()) {
    starts_seen.fetch_add(1);
    if (Thread::holdsControl()) starts_holding_control.fetch_add(1);
  }
  using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
  // RTLD_NEXT finds the next definition after this one; looking the name up in the usual way could
  // return this function and recurse without end. The static keeps the lookup to the first call.
  static const CloneCall real = reinterpret_cast<CloneCall>(dlsym(RTLD_NEXT, "clone"));
  return real(child, stack, flags, argument);
}

TEST_F(StepFilesTest, ARemovalStartsItsChildWithoutACopyOrTheControlLockAndHoldsItAgainOnReturn) {
  // The static registers the handler once per process. If the test is repeated in one run, a
  // second registration would count each fork twice.
  static const int registered = pthread_atfork(note_fork, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  start();
  struct Case {
    const char* what;
    bool tree;
  };
  const Case cases[] = {{"a directory tree", true}, {"one file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string entry = execute_ + (c.tree ? "/host.21.0" : "/host.21.0.out");
    if (c.tree) {
      make_dir(entry);
      make_dir(entry + "/sub");
      write(entry + "/sub/file", "f");
    } else {
      write(entry, "o");
    }
    give_tree(entry, kNobody);
    // The round must begin without the lock, so that the gain here and the loss at its end
    // balance.
    ASSERT_EQ(Thread::holdsControl(), 0);
    Thread::gainControl();
    // The counters are cleared for each case before the flag goes up, and the flag covers just the
    // removal, so every count belongs to that one call.
    starts_seen = 0;
    starts_holding_control = 0;
    forks_seen = 0;
    watching_starts = 1;
    if (c.tree) {
      EXPECT_EQ(daemon_->cleanup_dir(entry.c_str(), kNobody), 0);
    } else {
      daemon_->cleanup_file(entry.c_str(), kNobody);
    }
    watching_starts = 0;
    EXPECT_EQ(starts_seen.load(), 1) << "one child removes the entry";
    EXPECT_EQ(forks_seen.load(), 0) << "the daemon's memory was copied";
    EXPECT_EQ(starts_holding_control.load(), 0) << "the child started while the control lock was held";
    EXPECT_EQ(Thread::holdsControl(), 1) << "the caller holds the control lock again";
    // Given back before the next case, which begins by asserting that the lock is not held.
    Thread::loseControl();
    EXPECT_FALSE(exists(entry));
  }
}

// --- Scans ----------------------------------------------------------------------------------------------

TEST_F(StepFilesTest, TheStartUpScanRemovesLeftoversAndDropsOldUnreadableEndedSteps) {
  // start() is avoided here because it would run the scan at once, before the leftovers exist. The
  // members execute_ and terminated_ therefore stay empty, and local paths are used.
  start_daemon();
  std::string execute = dir_.file("execute");
  std::string terminated = execute + "/terminated";
  make_dir(terminated);
  write(execute + "/junk.txt", "j");
  make_dir(execute + "/host.9.0");
  write(execute + "/host.9.0/left", "l");
  give_tree(execute + "/host.9.0", kNobody);
  write(execute + "/core", "c");
  // This status file is what protects host.3.0: its directory and usage file survive the scan.
  // host.9.0 and the usage file of host.4.0 have no status file beside them and go.
  write(execute + "/job_status.host.3.0", "kept for the recovery");
  make_dir(execute + "/host.3.0");
  write(execute + "/job_usage.host.3.0", "u");
  write(execute + "/job_usage.host.4.0", "u");
  write(terminated + "/job_status.host.5.0", "garbage");
  write(terminated + "/job_usage.host.5.0", "u");
  // Both ended status files are unreadable and differ in age alone: 7200 seconds is past the hour,
  // so host.5.0 goes with its usage file, while 600 seconds keeps host.6.0.
  set_age(terminated + "/job_status.host.5.0", 7200);
  write(terminated + "/job_status.host.6.0", "garbage");
  set_age(terminated + "/job_status.host.6.0", 600);
  write(terminated + "/stray", "s");

  LogCapture log(D_ALWAYS | D_STARTD);
  daemon_->cleanup_execute_dir();
  EXPECT_EQ(log.count_containing("Cleanup: erasing " + execute + "/junk.txt"), 1);
  EXPECT_FALSE(exists(execute + "/junk.txt"));
  EXPECT_EQ(log.count_containing("Cleanup_dir: Job " + execute + "/host.9.0 Removing directory."), 1);
  EXPECT_FALSE(exists(execute + "/host.9.0"));
  EXPECT_EQ(log.count_containing("ruid(65534) euid(65534)"), 1) << "removed as its lstat owner";
  EXPECT_TRUE(exists(execute + "/core"));
  EXPECT_TRUE(exists(execute + "/job_status.host.3.0"));
  EXPECT_TRUE(exists(execute + "/host.3.0"));
  EXPECT_TRUE(exists(execute + "/job_usage.host.3.0"));
  EXPECT_FALSE(exists(execute + "/job_usage.host.4.0"));
  EXPECT_EQ(log.count_containing("Removing status files:"), 1);
  EXPECT_FALSE(exists(terminated + "/job_status.host.5.0"));
  EXPECT_FALSE(exists(terminated + "/job_usage.host.5.0"));
  EXPECT_TRUE(exists(terminated + "/job_status.host.6.0")) << "younger than an hour";
  EXPECT_FALSE(exists(terminated + "/stray"));
}

TEST_F(StepFilesTest, AStatusFileIsResentOnlyOnceItIsMoreThanAnHourOld) {
  struct Case {
    int age;
    bool dropped;
  } cases[] = {{3600, false}, {3601, true}};
  // The first argument is the present time and the second the file's time. Fixed numbers keep the
  // clock out of it and pin the limit: a difference of 3600 is not yet old, 3601 is.
  for (const Case& c : cases) {
    EXPECT_EQ(Startd::terminatedFileIsOld(100000 + c.age, 100000), c.dropped) << c.age;
  }
}

TEST_F(StepFilesTest, AnUnreadableTerminatedDirectoryIsTriedAgainAtTheNextHour) {
  start();
  // The path was never created, so opening it fails for root too, whom a directory without
  // permissions would not stop.
  daemon_->terminatedDir = dir_.file("gone").c_str();
  LogCapture log(D_ALWAYS);
  daemon_->check_terminated_dir(1);
  EXPECT_EQ(log.count_containing("Cannot open terminated dir, " + dir_.file("gone")), 1);
  EXPECT_EQ(log.count_containing("Trying again in an hour"), 1);
}

// --- Starter logs ---------------------------------------------------------------------------------------------

TEST_F(StepFilesTest, OnlyARootOwnedRegularStarterLogIsMerged) {
  start();
  open_starter_log();
  std::string starter_log = dir_.file("log/StarterLog");
  ASSERT_STREQ(daemon_->starterLogName().chars(), starter_log.c_str());
  write(starter_log + ".100", "line of starter 100\n");
  write(dir_.file("elsewhere"), "not a log\n");
  // Log 101 is a link to a file of root's and log 102 a regular file of another user, so each
  // fails one half of the test for a regular file of root's. Together they make the two refusals
  // counted below.
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), (starter_log + ".101").c_str()), 0);
  write(starter_log + ".102", "line of a user\n");
  ASSERT_EQ(chown((starter_log + ".102").c_str(), kNobody, kNobody), 0);

  LogCapture log(D_ALWAYS | D_STARTD);
  daemon_->clean_starter_log(100);
  daemon_->clean_starter_log(101);
  daemon_->clean_starter_log(102);
  std::string merged = read_file(starter_log);
  EXPECT_NE(merged.find("line of starter 100"), std::string::npos);
  EXPECT_EQ(merged.find("not a log"), std::string::npos);
  EXPECT_EQ(merged.find("line of a user"), std::string::npos);
  EXPECT_FALSE(exists(starter_log + ".100")) << "a merged log goes";
  EXPECT_EQ(read_file(dir_.file("elsewhere")), "not a log\n");
  EXPECT_EQ(log.count_containing("is not a regular file of root's; it is not merged"), 2);
  // The merge also looks for an .old log beside the current one. Its absence is logged but does
  // not keep the current log from being merged and removed.
  EXPECT_EQ(log.count_containing("Log file " + starter_log + ".100.old does not exist"), 1);
}

TEST_F(StepFilesTest, AStarterLogThatAppearsLateIsMergedOnALaterTry) {
  start();
  open_starter_log();
  std::string starter_log = dir_.file("log/StarterLog");
  LogCapture log(D_ALWAYS | D_STARTD);
  // The file appears only after 250 milliseconds, so the first tries on the main thread find
  // nothing and have to wait and try again.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    write(starter_log + ".200", "late line\n");
  });
  // More tries than a starter gets (10), so that a slow machine still sees the late file.
  daemon_->clean_starter_pid(string((starter_log + ".200").c_str()), 50);
  // The thread uses starter_log by reference, so it must end before the test's locals go.
  late.join();
  EXPECT_NE(read_file(starter_log).find("late line"), std::string::npos);
  EXPECT_GE(log.count_containing("does not exist, cannot merge"), 2);
  EXPECT_EQ(log.count_containing("Retry count = 0"), 1);
}

// --- I/O errors ---------------------------------------------------------------------------------------------------

TEST_F(StepFilesTest, AnIoErrorMailsOnceQuotingTheLogAndDrainsEveryTime) {
  start();
  open_starter_log();
  std::string quoted = dir_.file("log/StarterLog.77");
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "starter line " + std::to_string(i) + "\n";
  write(quoted, lines);

  LogCapture log(D_ALWAYS | D_STARTD | D_FULLDEBUG);
  daemon_->handleIOerror(77);
  // The second call stands for another starter error before a resume. It must drain again, which
  // the single "Already drained" line shows, without sending a second mail.
  daemon_->handleIOerror(77);
  // The drain need not be finished when handleIOerror() returns, so the test waits for its log
  // line before looking at the global status and the mails.
  ASSERT_TRUE(eventually([&] { return log.count_containing("Already drained") == 1; }));
  EXPECT_NE(daemon_->starterTable.globalStatus() & StarterTable::DRAIN, 0u);
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u) << "one mail until a resume";
  const std::string& mail = sent[0];
  EXPECT_NE(mail.find("Subject: Quarrymill Problem"), std::string::npos);
  EXPECT_NE(mail.find("StarterLog.77 Error attempting to write a status file on \""), std::string::npos);
  EXPECT_NE(mail.find("is being drained."), std::string::npos);
  EXPECT_NE(mail.find("*** The last 20 lines of the \"StarterLog.77\" logfile follow: ***"), std::string::npos);
  // Of 30 lines the last 20 are numbers 11 to 30, so 30 and 11 must be in the mail and 10 must
  // not.
  EXPECT_NE(mail.find("starter line 30\n"), std::string::npos);
  EXPECT_NE(mail.find("starter line 11\n"), std::string::npos);
  EXPECT_EQ(mail.find("starter line 10\n"), std::string::npos);
  EXPECT_NE(mail.find("*** End of the last 20 lines of the \"StarterLog.77\" logfile ***"), std::string::npos);
  EXPECT_EQ(log.count_containing("Reporting file I/O error to administrators."), 1);
  EXPECT_FALSE(exists(quoted + ".temp")) << "the log's lines are read in-process";
  EXPECT_EQ(log.count_containing("tail_cmd"), 0) << "no shell command";
}

// The mail quotes OBITUARY_LOG_LENGTH lines of the log; 0 stands for 20.
struct TailCase {
  // The keyword's value is text, as in the configuration; the number beside it is how many lines
  // the mail is expected to quote.
  const char* setting;
  int lines;
};

class IoErrorTail : public StepFilesTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(IoErrorTail, TheMailQuotesTheConfiguredNumberOfLines) {
  const TailCase& given = GetParam();
  // The setting has to be in the keywords before start() configures the daemon from them.
  keywords_["OBITUARY_LOG_LENGTH"] = given.setting;
  start();
  open_starter_log();
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "starter line " + std::to_string(i) + "\n";
  write(dir_.file("log/StarterLog.78"), lines);
  daemon_->ioErrorMail(78);
  std::vector<std::string> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& mail = sent[0];
  const std::string count = std::to_string(given.lines);
  EXPECT_NE(mail.find("*** The last " + count + " lines of the \"StarterLog.78\" logfile follow: ***"), std::string::npos)
      << mail;
  // The first quoted line is 31 less the count: for 5 lines it is 26, and 25 is left out; for the
  // setting 0, which means 20, it is 11, and 10 is left out.
  EXPECT_NE(mail.find("starter line " + std::to_string(31 - given.lines) + "\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("starter line " + std::to_string(30 - given.lines) + "\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("*** End of the last " + count + " lines"), std::string::npos) << mail;
}

INSTANTIATE_TEST_SUITE_P(Settings, IoErrorTail, ::testing::Values(TailCase{"5", 5}, TailCase{"0", 20}),
                         [](const ::testing::TestParamInfo<TailCase>& info) {
                           // Gives test names such as Setting5 and Setting0. They must be unique
                           // and free of punctuation for the test library to accept them.
                           return std::string("Setting") + info.param.setting;
                         });

// --- Limits --------------------------------------------------------------------------------------------------------

TEST(StepLimits, TheLimitsOfAStepAreForAllItsInitiators) {
  // A limit is multiplied by the number of initiators, 4 x 100 = 400, but -1 and LLONG_MAX pass
  // through unchanged. 4 x 2^62 is 2^64, too large for a long long, so the result stops at
  // LLONG_MAX instead of wrapping around.
  struct Case {
    int initiators;
    long long limit;
    long long factored;
  } cases[] = {
      {4, 100, 400},
      {1, 100, 100},
      {4, -1, -1},
      {4, LLONG_MAX, LLONG_MAX},
      {4, 1LL << 62, LLONG_MAX},
      {3, 0, 0},
  };
  for (const Case& c : cases) {
    StartdStep step(0);
    step.initiatorCount = c.initiators;
    EXPECT_EQ(step.limitsFactor(c.limit), c.factored) << c.initiators << " x " << c.limit;
  }
  StartdStep step(0);
  // Zero, a negative value and LLONG_MAX each mean that there is no CPU limit, so with both fields
  // set to one of them jobLimits() reports 0.
  for (long long none : {0LL, -5LL, LLONG_MAX}) {
    step.cpuHardLimit = step.cpuSoftLimit = none;
    EXPECT_EQ(step.jobLimits(), 0) << none;
  }
  // The hard limit still holds LLONG_MAX from the loop's last round, so this shows that a soft
  // limit alone is enough for jobLimits() to report 1.
  step.cpuSoftLimit = 10;
  EXPECT_EQ(step.jobLimits(), 1);
}

TEST(StepLimits, SavedUsageIsACopyOfTheTwoUsages) {
  StartdStep step(0);
  step.dispatchUsage = new DispatchUsage;
  step.dispatchUsage->get_ref(nullptr);
  // The two usages are given different fields and values, 3 seconds of user time and 9 of system
  // time, so a copy that swapped them would be noticed.
  Rusage starter, job;
  starter.usage.utime_sec = 3;
  job.usage.stime_sec = 9;
  step.dispatchUsage->update_usage(1, "started", starter, job);
  EXPECT_EQ(step.save_usage(), 0);
  ASSERT_NE(step.savedUsage, nullptr);
  EXPECT_EQ(step.savedUsage->starter_usage.usage.utime_sec, 3);
  EXPECT_EQ(step.savedUsage->step_usage.usage.stime_sec, 9);
  // The copy carries the two usages but not the event list, which is empty here although the
  // update above was made under the name "started".
  EXPECT_EQ(step.savedUsage->events.size(), 0);
}

}  // namespace
