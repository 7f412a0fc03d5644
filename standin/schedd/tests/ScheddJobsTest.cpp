// The schedd's job table, spool and history in this process: numbering across restarts, the
// retirement with and without job accounting, the final-state rule, step lookups and the history
// file's reader with torn and damaged records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JobRecords.h"
#include "ScheddHistory.h"
#include "ScheddJobs.h"
#include "ScratchDir.h"
#include "qm/JobQueue.h"

namespace {

int mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A two-step job of the library's test records, made Idle and without machines, as submitted.
ContextRef<Job> submitted_job(const char* host = "hostA") {
  ContextRef<Job> job(job_test::make_job(), "test");
  job->setScheddHost(host);
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    step->state = Step::IDLE;
  }
  return job;
}

void set_states(Job& job, Step::state_code state) {
  UiListCursor cursor = nullptr;
  for (Step* step = job.steps()->first(cursor); step != nullptr; step = job.steps()->next(cursor)) step->state = state;
}

class ScheddJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.setHistory([this] { return string(history_.c_str()); }, [this] { return accounting_; });
  }

  int open_table() { return table_.open(string(spool_.c_str())); }
  // Closes and opens again, as a restarted schedd does.
  int reopen() {
    table_.close();
    return open_table();
  }
  std::vector<int> history_numbers() {
    std::vector<int> numbers;
    ScheddHistory::read(string(history_.c_str()), [&](Job* job) { numbers.push_back(job->number()); });
    return numbers;
  }
  // A schedd in a child process: it runs the body on its own table and dies without closing
  // anything, with the body's answer as its exit status; true when that was 0.
  template <typename Body>
  bool dies_after(Body body) {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(body());
    int status = -1;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  ScratchDir dir_;
  std::string spool_ = dir_.file("spool");
  std::string history_ = dir_.file("spool/history");
  int accounting_ = 0;
  ScheddJobTable table_;
};

TEST_F(ScheddJobsTest, SpoolIsPrivateAndNumbersContinueAfterARestartWithoutReuse) {
  ASSERT_EQ(open_table(), 0);
  EXPECT_EQ(mode_of(spool_), 0700);
  EXPECT_EQ(mode_of(spool_ + "/job_queue.dir"), 0600);
  EXPECT_EQ(mode_of(spool_ + "/job_queue.pag"), 0600);
  EXPECT_EQ(table_.add(submitted_job().get()), 1);
  EXPECT_EQ(table_.add(submitted_job().get()), 2);

  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(table_.jobCount(), 2);
  ASSERT_NE(table_.find_job(2), nullptr);
  EXPECT_EQ(table_.find_job(2)->stepCount(), 2);
  EXPECT_EQ(table_.add(submitted_job().get()), 3);

  // A retired job's number is not given out again, restart or not.
  ASSERT_EQ(table_.retire(table_.find_job(3)), 0);
  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(table_.jobCount(), 2);
  EXPECT_EQ(table_.find_job(3), nullptr);
  EXPECT_EQ(table_.add(submitted_job().get()), 4);
}

TEST_F(ScheddJobsTest, AJobAboveTheStoredClusterMovesTheNumberingOn) {
  ASSERT_EQ(mkdir(spool_.c_str(), 0700), 0);
  {
    JobQueue queue((spool_ + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(queue.setCluster(4), 0);
    ContextRef<Job> job = submitted_job();
    job->setNumber(9);
    ASSERT_EQ(queue.store(job.get(), 1), 0);
  }
  ASSERT_EQ(open_table(), 0);
  EXPECT_EQ(table_.lastNumber(), 9);
  EXPECT_EQ(table_.add(submitted_job().get()), 10);
}

TEST_F(ScheddJobsTest, RetireAppendsHistoryOnlyWithJobAccountingAndLeavesTheSpool) {
  struct Case {
    int accounting;
    size_t records;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.accounting);
    unlink(history_.c_str());
    accounting_ = c.accounting;
    ASSERT_EQ(reopen(), 0);
    int number = table_.add(submitted_job().get());
    ASSERT_GT(number, 0);
    ASSERT_EQ(table_.retire(table_.find_job(number)), 0);
    EXPECT_EQ(table_.find_job(number), nullptr);
    EXPECT_EQ(history_numbers().size(), c.records);
    if (c.records > 0) {
      EXPECT_EQ(history_numbers()[0], number);
      EXPECT_EQ(mode_of(history_), 0644);
    }
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(table_.find_job(number), nullptr);
  }
}

TEST_F(ScheddJobsTest, AFailedHistoryWriteKeepsTheJob) {
  accounting_ = 1;
  history_ = dir_.file("no/such/directory/history");
  ASSERT_EQ(open_table(), 0);
  int number = table_.add(submitted_job().get());
  EXPECT_EQ(table_.retire(table_.find_job(number)), -1);
  ASSERT_EQ(reopen(), 0);
  EXPECT_NE(table_.find_job(number), nullptr);
}

// A schedd that dies at any point of a retirement keeps the job in its spool, in its history or in
// both: the spool removal waits until a commit has flushed the history record, and the record
// is in the file (history requests read it) as soon as the job leaves the table.
TEST_F(ScheddJobsTest, ARetiredJobLeavesTheSpoolOnlyAfterItsHistoryRecordWasFlushed) {
  enum Point { RETIRED, COMMITTED, COMMITTED_THEN_LOCKED, SETTLED };
  struct Case {
    const char* name;
    Point last;
    bool in_spool;
  };
  accounting_ = 1;
  int round = 0;
  for (Case c : {Case{"retired", RETIRED, true}, Case{"committed", COMMITTED, true},
                 Case{"committed, then a table guard", COMMITTED_THEN_LOCKED, false},
                 Case{"settled", SETTLED, false}}) {
    SCOPED_TRACE(c.name);
    table_.close();
    spool_ = dir_.file("spool-" + std::to_string(++round));
    history_ = spool_ + "/history";
    // The schedd dies once it went as far as the case says.
    ASSERT_TRUE(dies_after([&] {
      if (open_table() != 0) return 2;
      int number = table_.add(submitted_job().get());
      if (number <= 0 || table_.commit() != 0) return 2;
      if (table_.retire(table_.find_job(number)) != 0 || table_.find_job(number) != nullptr) return 3;
      if (history_numbers() != std::vector<int>{number}) return 4;
      if (c.last >= COMMITTED && table_.commit() != 0) return 5;
      if (c.last == COMMITTED_THEN_LOCKED) {
        ScheddJobTable::Guard hold(table_, "test");
      }
      if (c.last == SETTLED) table_.settle_retired();
      return 0;
    }));
    ASSERT_EQ(open_table(), 0);
    EXPECT_EQ(table_.find_job(1) != nullptr, c.in_spool);
    EXPECT_EQ(history_numbers(), std::vector<int>{1});
  }
}

// One commit flushes the spool and the histories of its records together. Each result stays its
// own: a history whose flush fails keeps only its own jobs in the spool, the other history's jobs
// leave it, and the spool's stores of the same commit are kept and answered as flushed.
TEST_F(ScheddJobsTest, AHistoryThatCannotBeFlushedKeepsOnlyItsOwnJobsInTheSpool) {
  accounting_ = 1;
  std::string kept_history = dir_.file("spool/history-kept");
  std::string lost_history = dir_.file("spool/history-lost");
  // The schedd dies once the retirements have settled.
  ASSERT_TRUE(dies_after([&] {
    if (open_table() != 0) return 2;
    int kept = table_.add(submitted_job().get());
    int lost = table_.add(submitted_job().get());
    if (kept != 1 || lost != 2 || table_.commit() != 0) return 2;
    int stored = table_.add(submitted_job().get());
    if (stored != 3) return 3;
    history_ = kept_history;
    if (table_.retire(table_.find_job(kept)) != 0) return 4;
    history_ = lost_history;
    if (table_.retire(table_.find_job(lost)) != 0) return 4;
    // The record is in a file that is gone when the flush opens it: that flush fails.
    if (unlink(lost_history.c_str()) != 0) return 5;
    if (table_.commit() != 0) return 6;
    table_.settle_retired();
    return 0;
  }));
  ASSERT_EQ(open_table(), 0);
  EXPECT_EQ(table_.find_job(1), nullptr);
  EXPECT_NE(table_.find_job(2), nullptr);
  EXPECT_NE(table_.find_job(3), nullptr);
  history_ = kept_history;
  EXPECT_EQ(history_numbers(), std::vector<int>{1});
}

TEST_F(ScheddJobsTest, ClosingAndSettlingBothTakeARetiredJobOutOfTheSpool) {
  accounting_ = 1;
  ASSERT_EQ(open_table(), 0);
  int number = table_.add(submitted_job().get());
  ASSERT_EQ(table_.retire(table_.find_job(number)), 0);
  // Closing flushes the record and then removes the job, as a settled retirement does.
  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(table_.find_job(number), nullptr);
  EXPECT_EQ(history_numbers(), std::vector<int>{number});
  number = table_.add(submitted_job().get());
  ASSERT_EQ(table_.retire(table_.find_job(number)), 0);
  table_.settle_retired();
  ASSERT_EQ(reopen(), 0);
  EXPECT_EQ(table_.find_job(number), nullptr);
  EXPECT_EQ(history_numbers(), (std::vector<int>{number - 1, number}));
}

// A settle asked for later is served before the settling thread stops, whether it was asked once
// or several times, and one asked after the stop is served on the caller's thread; without a
// request the retired job stays in the spool (its record unflushed). The schedd dies without
// closing, so only what the settles did is in the spool.
TEST_F(ScheddJobsTest, ASettleAskedForLaterIsServedBeforeTheSettlingThreadStops) {
  struct Case {
    const char* name;
    int requests;
    bool after_stop;
    bool in_spool;
  };
  accounting_ = 1;
  int round = 0;
  for (Case c : {Case{"not asked", 0, false, true}, Case{"asked once", 1, false, false},
                 Case{"asked three times", 3, false, false}, Case{"asked after the stop", 0, true, false}}) {
    SCOPED_TRACE(c.name);
    table_.close();
    spool_ = dir_.file("settle-" + std::to_string(++round));
    history_ = spool_ + "/history";
    ASSERT_TRUE(dies_after([&] {
      if (open_table() != 0) return 2;
      int number = table_.add(submitted_job().get());
      if (number != 1 || table_.commit() != 0) return 2;
      if (table_.retire(table_.find_job(number)) != 0) return 3;
      for (int i = 0; i < c.requests; ++i) table_.settle_retired_later();
      table_.stop_settling();
      if (c.after_stop) table_.settle_retired_later();
      return 0;
    }));
    ASSERT_EQ(open_table(), 0);
    EXPECT_EQ(table_.find_job(1) != nullptr, c.in_spool);
    EXPECT_EQ(history_numbers(), std::vector<int>{1});
  }
}

TEST_F(ScheddJobsTest, AllFinalNeedsEveryStepFinalAndEveryFinalReportAcknowledged) {
  ASSERT_EQ(open_table(), 0);
  int number = table_.add(submitted_job().get());
  Job* job = table_.find_job(number);
  EXPECT_EQ(table_.all_final(job), 0);
  set_states(*job, Step::COMPLETED);
  EXPECT_EQ(table_.all_final(job), 0);
  UiListCursor cursor = nullptr;
  Step* first = job->steps()->first(cursor);
  Step* second = job->steps()->next(cursor);
  table_.step_notes(first).final_acknowledged = 1;
  EXPECT_EQ(table_.all_final(job), 0);
  table_.step_notes(second).final_acknowledged = 1;
  EXPECT_EQ(table_.all_final(job), 1);
  second->state = Step::RUNNING;
  EXPECT_EQ(table_.all_final(job), 0);
  for (int state : {Step::COMPLETED, Step::REMOVED, Step::NOTRUN, Step::CANCELED, Step::REJECTED}) {
    EXPECT_EQ(ScheddJobTable::isFinalState(state), 1) << state;
  }
  for (int state : {Step::IDLE, Step::PENDING, Step::STARTING, Step::RUNNING, Step::HOLD, Step::PREEMPTED}) {
    EXPECT_EQ(ScheddJobTable::isFinalState(state), 0) << state;
  }
}

TEST_F(ScheddJobsTest, FindStepTakesTheIdApartFromTheEnd) {
  ASSERT_EQ(open_table(), 0);
  int number = table_.add(submitted_job("node1.example.org").get());
  ASSERT_EQ(number, 1);
  Job* owner = nullptr;
  Step* step = table_.find_step("node1.example.org.1.1", &owner);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->number(), 1);
  EXPECT_EQ(owner, table_.find_job(1));
  for (const char* id : {"node1.example.org.1.2", "node1.example.org.2.0", "other.example.org.1.0", "1.0", "x",
                         "node1.example.org..0", "node1.example.org.1", "node1.example.org.1x.0",
                         "node1.example.org.99999999999.0", ""}) {
    EXPECT_EQ(table_.find_step(id, &owner), nullptr) << id;
    EXPECT_EQ(owner, nullptr) << id;
  }
}

TEST_F(ScheddJobsTest, ForEachMayRetireJobsItHasNotReachedYet) {
  ASSERT_EQ(open_table(), 0);
  for (int i = 0; i < 3; ++i) table_.add(submitted_job().get());
  std::vector<int> seen;
  table_.for_each([&](Job* job) {
    seen.push_back(job->number());
    if (job->number() == 1) table_.retire(table_.find_job(2));
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(table_.jobCount(), 2);
}

TEST_F(ScheddJobsTest, ASpoolThatIsNoDirectoryIsRefused) {
  dir_.write("spool", "not a directory");
  EXPECT_EQ(open_table(), -1);
  EXPECT_EQ(table_.isOpen(), 0);
  EXPECT_EQ(table_.add(submitted_job().get()), -1);
}

// --- The history file -----------------------------------------------------------------------------

class ScheddHistoryTest : public ::testing::Test {
 protected:
  void append_numbered(int number) {
    ContextRef<Job> job = submitted_job();
    job->setNumber(number);
    ASSERT_EQ(ScheddHistory::append(string(path_.c_str()), job.get()), 0);
  }
  std::vector<int> read_numbers(int* answer = nullptr) {
    std::vector<int> numbers;
    int handed = ScheddHistory::read(string(path_.c_str()), [&](Job* job) { numbers.push_back(job->number()); });
    if (answer != nullptr) *answer = handed;
    return numbers;
  }
  off_t size() {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

  ScratchDir dir_;
  std::string path_ = dir_.file("history");
};

TEST_F(ScheddHistoryTest, RecordsComeBackInOrderAndAMissingFileHoldsNone) {
  int answer = -2;
  EXPECT_TRUE(read_numbers(&answer).empty());
  EXPECT_EQ(answer, 0);
  for (int number : {3, 1, 2}) append_numbered(number);
  EXPECT_EQ(read_numbers(&answer), (std::vector<int>{3, 1, 2}));
  EXPECT_EQ(answer, 3);
  EXPECT_EQ(mode_of(path_), 0644);

  // A history that exists but cannot be read is not taken for an empty one.
  path_ = dir_.file("history.d");
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  read_numbers(&answer);
  EXPECT_EQ(answer, -1);
}

TEST_F(ScheddHistoryTest, ATornLastRecordIsLeftOutAtAnyLength) {
  append_numbered(1);
  off_t first_end = size();
  append_numbered(2);
  off_t second_end = size();
  for (off_t cut : {first_end + 1, first_end + 4, first_end + 5, second_end - 1}) {
    SCOPED_TRACE(cut);
    std::string whole = ScratchDir::read(path_);
    ASSERT_EQ(truncate(path_.c_str(), cut), 0);
    EXPECT_EQ(read_numbers(), (std::vector<int>{1}));
    dir_.write("history", whole);
  }
  EXPECT_EQ(read_numbers(), (std::vector<int>{1, 2}));
}

TEST_F(ScheddHistoryTest, ACompleteRecordThatIsNoJobIsSkipped) {
  append_numbered(1);
  {
    // A well-marked record of eight bytes that hold no job element.
    const unsigned char record[] = {0x80, 0, 0, 8, 0, 0, 0, 29, 0, 0, 0, 5};
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record, sizeof record), static_cast<ssize_t>(sizeof record));
    close(fd);
  }
  append_numbered(3);
  EXPECT_EQ(read_numbers(), (std::vector<int>{1, 3}));
}

}  // namespace
