// The process table over fixture /proc trees (ProcFixture.h), and over the real /proc for what
// only live processes show: names with blanks and processes that come and go during a walk.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ProcFixture.h"
#include "ProcessTable.h"
#include "ScratchDir.h"
#include "qm/Status.h"

extern char** environ;

namespace {

class ProcessTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tick_ = QM_CLK_TCK;
    QM_CLK_TCK = 100;
  }
  void TearDown() override { QM_CLK_TCK = saved_tick_; }

  void add(const FixtureProcess& process) { write_fixture_process(dir_.path(), process); }
  static FixtureProcess process(int pid, int ppid, int utime = 0, int stime = 0, int cutime = 0, int cstime = 0) {
    FixtureProcess p;
    p.pid = pid;
    p.ppid = ppid;
    p.utime = utime;
    p.stime = stime;
    p.cutime = cutime;
    p.cstime = cstime;
    return p;
  }
  ProcessTableEntry* find(ProcessTable& table, int pid) {
    for (ProcessTableEntry* entry = table.begin(); entry != table.end(); ++entry) {
      if (entry->pid == pid) return entry;
    }
    return nullptr;
  }
  // The usage of the starter of that pid and of its tree after one walk.
  void usage_of(int starter_pid, Rusage& starter, Rusage& job) {
    ProcessTable table(dir_.path());
    ASSERT_EQ(1, table.walk_tree());
    ProcessTableEntry* entry = find(table, starter_pid);
    ASSERT_NE(nullptr, entry);
    table.collect_job_usage(entry, starter, job);
    table.freeNodes();
  }

  ScratchDir dir_;
  long saved_tick_ = 0;
};

TEST_F(ProcessTableFixture, AStarterWithoutChildrenGivesItsFinishedChildrensUsage) {
  add(process(1, 0, 5, 5));
  add(process(100, 1, 30, 20, 150, 75));
  add(process(200, 1, 999, 999, 999, 999));  // not below the starter
  Rusage starter, job;
  usage_of(100, starter, job);
  EXPECT_EQ(0, starter.usage.utime_sec);
  EXPECT_EQ(300000, starter.usage.utime_usec);
  EXPECT_EQ(200000, starter.usage.stime_usec);
  EXPECT_EQ(1, job.usage.utime_sec);
  EXPECT_EQ(500000, job.usage.utime_usec);
  EXPECT_EQ(0, job.usage.stime_sec);
  EXPECT_EQ(750000, job.usage.stime_usec);
}

TEST_F(ProcessTableFixture, TheWholeTreeBelowTheStarterCountsAZombieIncluded) {
  add(process(100, 1, 10, 10, 20, 0));  // starter
  add(process(110, 100, 40, 0, 60, 0));  // keeper, with finished children
  add(process(120, 110, 250, 100));      // job
  FixtureProcess zombie = process(130, 120, 50, 50);
  zombie.state = 'Z';
  zombie.command = "defunct";
  add(zombie);
  add(process(140, 1, 700, 700));  // elsewhere
  ProcessTable table(dir_.path());
  ASSERT_EQ(1, table.walk_tree());
  EXPECT_STREQ("*zombie*", find(table, 130)->procName);
  EXPECT_STREQ("sleep", find(table, 120)->procName);
  EXPECT_STREQ("root", find(table, 120)->userName);
  Rusage starter, job;
  table.collect_job_usage(find(table, 100), starter, job);
  // Starter's children 0.2; keeper 0.4 + 0.6; job 2.5 and 1.0 system; zombie 0.5 and 0.5.
  EXPECT_EQ(4, job.usage.utime_sec);
  EXPECT_EQ(200000, job.usage.utime_usec);
  EXPECT_EQ(1, job.usage.stime_sec);
  EXPECT_EQ(500000, job.usage.stime_usec);
  EXPECT_EQ(100000, starter.usage.utime_usec);
  table.freeNodes();
}

TEST_F(ProcessTableFixture, TicksBecomeSecondsAndMicrosecondsAndPidZeroIsTheKernel) {
  add(process(0, 0));
  add(process(7, 0, 250, 1, 0, 0));
  ProcessTable table(dir_.path());
  ASSERT_EQ(1, table.walk_tree());
  EXPECT_STREQ("*kernel*", find(table, 0)->procName);
  ProcessTableEntry* entry = find(table, 7);
  ASSERT_EQ(0, entry->get_usage());
  EXPECT_EQ(2, entry->usage->utime_sec);
  EXPECT_EQ(500000, entry->usage->utime_usec);
  EXPECT_EQ(10000, entry->usage->stime_usec);
  table.freeNodes();
}

TEST_F(ProcessTableFixture, RawRecordsGrowBeforeThe2049thAndTheEntriesFollow) {
  for (int pid = 1; pid <= 2100; ++pid) add(process(pid, pid == 1 ? 0 : 1));
  ProcessTable table(dir_.path());
  EXPECT_EQ(2048, table.procCapacity);
  EXPECT_EQ(2048, table.numEntries);
  ASSERT_EQ(1, table.walk_tree());
  EXPECT_EQ(2100, table.numProcs);
  EXPECT_EQ(2048 + 101, table.procCapacity);
  EXPECT_EQ(2101, table.numEntries);
  EXPECT_EQ(2100, table.end() - table.begin());
  EXPECT_NE(nullptr, find(table, 2100));
}

TEST_F(ProcessTableFixture, AShortStatLineFailsTheWalkNamingFileAndCount) {
  add(process(1, 0));
  FixtureProcess short_line = process(2, 1);
  short_line.fields = 40;
  add(short_line);
  LogCapture log(D_ALWAYS);
  ProcessTable table(dir_.path());
  EXPECT_EQ(0, table.walk_tree());
  EXPECT_EQ(1, log.count_containing("Error: file " + dir_.file("2/stat") + " has only 40 item(s) instead of 45."));
}

TEST_F(ProcessTableFixture, AnUnreadableRootFailsTheWalk) {
  ProcessTable table(dir_.file("missing"));
  EXPECT_EQ(0, table.walk_tree());
}

// A command with blanks and parentheses is the text between the first "(" and the last ")"; the
// fields after it keep their numbers.
TEST_F(ProcessTableFixture, ACommandWithBlanksKeepsParentAndTimes) {
  FixtureProcess odd = process(50, 1, 120, 30);
  odd.command = "(a b) c";
  add(odd);
  ProcessTable table(dir_.path());
  ASSERT_EQ(1, table.walk_tree());
  ProcessTableEntry* entry = find(table, 50);
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(1u, entry->ppid);
  EXPECT_STREQ("(a b) c", entry->procName);
  EXPECT_EQ(120, entry->raw->utime);
  EXPECT_EQ(30, entry->raw->stime);
  EXPECT_EQ(52, ProcessTable::countStatFields(fixture_stat_line(odd).c_str()));
}

// A pid directory whose stat file is gone is a process that ended during the walk.
TEST_F(ProcessTableFixture, APidWithoutAStatFileIsSkipped) {
  add(process(1, 0));
  ASSERT_EQ(0, mkdir(dir_.file("77").c_str(), 0755));
  ProcessTable table(dir_.path());
  ASSERT_EQ(1, table.walk_tree());
  EXPECT_EQ(1, table.numProcs);
}

TEST(ProcessTableLive, ALiveProcessRenamedWithBlanksKeepsItsParentAndTimes) {
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, "x y) z", 0, 0, 0);
    // Some CPU time, so that misread fields would show.
    volatile unsigned long spin = 0;
    struct timespec begin, now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &begin);
    do {
      for (int i = 0; i < 100000; ++i) spin = spin + 1;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    } while ((now.tv_sec - begin.tv_sec) * 1000 + (now.tv_nsec - begin.tv_nsec) / 1000000 < 150);
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(1, read(ready[0], &byte, 1));
  close(ready[0]);
  ProcessTable table;
  ASSERT_EQ(1, table.walk_tree());
  ProcessTableEntry* found = nullptr;
  for (ProcessTableEntry* entry = table.begin(); entry != table.end(); ++entry) {
    if (entry->pid == child) found = entry;
  }
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(static_cast<unsigned int>(getpid()), found->ppid);
  EXPECT_STREQ("x y) z", found->procName);
  EXPECT_GT(found->raw->utime + found->raw->stime, 0);
  EXPECT_LT(found->raw->utime + found->raw->stime, 100 * QM_CLK_TCK);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(ProcessTableLive, WalksWhileShortProcessesComeAndGoNeverFail) {
  std::atomic<bool> done{false};
  std::thread churn([&done] {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (int i = 0; i < 500; ++i) {
      pid_t child = 0;
      if (posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0) waitpid(child, nullptr, 0);
    }
    done = true;
  });
  ProcessTable table;
  int walks = 0, failed = 0;
  while (!done) {
    failed += table.walk_tree() != 1;
    table.freeNodes();
    ++walks;
  }
  churn.join();
  EXPECT_GT(walks, 0);
  EXPECT_EQ(0, failed);
}

}  // namespace
