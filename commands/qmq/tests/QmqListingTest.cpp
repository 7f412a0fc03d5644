// qmq's standard listing: the state names and ranks, the order of the collected lines, the lines
// of the standard, extended and torus forms, and the small output helpers.
#include "QmqListing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "QmqTestJobs.h"
#include "qm/ClientText.h"
#include "qm/ObStates.h"
#include "qm/Query.h"

namespace {

using qmq_test::add_machine;
using qmq_test::add_step;
using qmq_test::local_time;
using qmq_test::make_job;
using qmq_test::printed;

// A job record that frees itself and the lines collected from it.
struct Listed {
  // The record is built from the job, so the job has to outlive this object. The tests declare the
  // ContextRef first, which makes C++ destroy the Listed before it.
  explicit Listed(Job* job) : record(Create_QMQ_JOB(job)) {}
  ~Listed() {
    // The collected lines sit in the shared query_status_lines, which displaying does not empty.
    // Without this call the next test would start with leftover lines and its size checks would
    // fail.
    ClearQueryStatusLines();
    Free_QMQ_JOB(record);
    // Free_QMQ_JOB does not delete the record itself, so the two calls always go together in these
    // tests.
    delete record;
  }
  // The index is the position in the record's step list and is passed on unchecked, so callers
  // must stay below the number of steps they added to the job.
  _qmq_step* step(int index) const { return record->steps[index]; }
  _qmq_job* record;
};


TEST(QmqStepStatus, EveryStateHasItsNamesRankAndActivity) {
  // One row is a state with its flags and what must come out for it. Hold flags change the name
  // but not the rank or activity: state 0 with QMQ_USER_HOLD reads "User Hold" yet keeps rank 12
  // and idle 1, like plain Idle. States 0 and 15 share the name Idle but rank 12 and 11, so the
  // rank cannot be derived from the name.
  struct Case {
    int state;
    int flags;
    const char* full;
    const char* abbreviation;
    int rank;
    int active;
    int idle;
  } cases[] = {
      {0, 0, "Idle", "I", 12, 0, 1},
      {1, 0, "Pending", "P", 13, 1, 0},
      {2, 0, "Starting", "ST", 14, 1, 0},
      {3, 0, "Running", "R", 15, 1, 0},
      {3, QMQ_CKPT_IN_PROGRESS, "Checkpointing", "CK", 15, 1, 0},
      {4, 0, "Complete Pending", "CP", 6, 0, 0},
      {5, 0, "Reject Pending", "XP", 6, 0, 0},
      {6, 0, "Remove Pending", "RP", 3, 0, 0},
      {7, 0, "Vacate Pending", "VP", 6, 0, 0},
      {8, 0, "Completed", "C", 1, 0, 0},
      {9, 0, "Rejected", "X", 6, 0, 0},
      {10, 0, "Removed", "RM", 2, 0, 0},
      {11, 0, "Vacated", "V", 6, 0, 0},
      {12, 0, "Canceled", "CA", 6, 0, 0},
      {13, 0, "Not Run", "NR", 6, 0, 0},
      {14, 0, "Terminated", "TX", 6, 0, 0},
      {15, 0, "Idle", "I", 11, 0, 1},
      {16, 0, "Submission Error", "SX", 6, 0, 0},
      {17, 0, "User Hold", "H", 10, 0, 0},
      {18, 0, "Deferred", "D", 6, 0, 0},
      {19, 0, "Not Queued", "NQ", 9, 0, 0},
      {20, 0, "Preempted (user-initiated)", "E", 6, 0, 0},
      {21, 0, "Preempt Pending (user-initiated)", "EP", 6, 0, 0},
      {22, 0, "Resume Pending", "MP", 6, 0, 0},
      {23, 0, "Unknown", "?", 6, 0, 0},
      {-1, 0, "Unknown", "?", 6, 0, 0},
      // Hold names of the waiting and held states.
      {0, QMQ_USER_HOLD | QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD, "User & System Hold (Move Job)", "HS", 12, 0, 1},
      {0, QMQ_USER_HOLD | QMQ_MOVE_JOB_HOLD, "User & System Hold (Move Job)", "HS", 12, 0, 1},
      {0, QMQ_USER_HOLD | QMQ_SYSTEM_HOLD, "User & System Hold", "HS", 12, 0, 1},
      {0, QMQ_USER_HOLD, "User Hold", "H", 12, 0, 1},
      {0, QMQ_SYSTEM_HOLD, "System Hold", "S", 12, 0, 1},
      {0, QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD, "System Hold (MoveJob)", "S", 12, 0, 1},
      {0, QMQ_MOVE_JOB_HOLD, "System Hold (MoveJob)", "S", 12, 0, 1},
      {15, QMQ_USER_HOLD, "User Hold", "H", 11, 0, 1},
      {15, QMQ_SYSTEM_HOLD, "System Hold", "S", 11, 0, 1},
      {15, QMQ_USER_HOLD | QMQ_SYSTEM_HOLD, "User & System Hold", "HS", 11, 0, 1},
      {17, QMQ_USER_HOLD, "User Hold", "H", 10, 0, 0},
      {17, QMQ_SYSTEM_HOLD, "System Hold", "S", 10, 0, 0},
      {17, QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD, "System Hold (MoveJob)", "S", 10, 0, 0},
      {17, QMQ_USER_HOLD | QMQ_SYSTEM_HOLD | QMQ_MOVE_JOB_HOLD, "User & System Hold (Move Job)", "HS", 10, 0, 0},
      // Hold flags name only the waiting and held states.
      {3, QMQ_USER_HOLD, "Running", "R", 15, 1, 0},
  };
  for (const Case& c : cases) {
    // These start values occur in no row (active and idle are 0 or 1, ranks run from 1 to 15), so
    // an output that GetStepStatus leaves unwritten fails the comparison.
    int active = 7, idle = 7, rank = -1;
    // The third argument picks the form of the name: 1 gives the full name, 2 the abbreviation.
    EXPECT_EQ(c.full, GetStepStatus(c.state, c.flags, 1, &active, &idle, "", &rank)) << c.state << "/" << c.flags;
    EXPECT_EQ(c.rank, rank) << c.state;
    EXPECT_EQ(c.active, active) << c.state;
    EXPECT_EQ(c.idle, idle) << c.state;
    // The rank pointer is left out here, as it is optional. Active and idle are passed again but
    // were already checked after the first call.
    EXPECT_EQ(c.abbreviation, GetStepStatus(c.state, c.flags, 2, &active, &idle, "")) << c.state << "/" << c.flags;
  }
}

// A non-empty reason turns "user-initiated" into "system-initiated". State 20 also appends the
// reason, state 21 does not, and the abbreviation stays the same. Null active and idle pointers
// are accepted.
TEST(QmqStepStatus, PreemptionNamesCarryTheirText) {
  // A preemption text far beyond the old 64-byte name keeps all of it.
  std::string reason(120, 'p');
  // The expected name is 149 characters long: 28 before the reason, 120 of reason and the closing
  // parenthesis.
  EXPECT_EQ("Preempted (system-initiated-" + reason + ")", GetStepStatus(20, 0, 1, nullptr, nullptr, reason));
  EXPECT_EQ("Preempt Pending (system-initiated)", GetStepStatus(21, 0, 1, nullptr, nullptr, reason));
  EXPECT_EQ("E", GetStepStatus(20, 0, 2, nullptr, nullptr, reason));
}

// Rank and priority sort downwards, queue time upwards. Of the three lines of rank 15, priority 9
// comes first although it was queued last (900); the two of priority 5 follow by time, 200 before
// 300.
TEST(QmqCollectedLines, SortByRankThenPriorityThenQueueTime) {
  QMQ_STATUS_LINE lines[] = {
      {12, 0, 100, "idle"},        {15, 5, 300, "running-late"}, {15, 5, 200, "running-early"},
      {15, 9, 900, "running-top"}, {1, 0, 0, "completed"},       {13, 0, 0, "pending"},
      {11, 0, 0, "unknown"},       {10, 0, 0, "held"},           {9, 0, 0, "notqueued"},
      {6, 0, 0, "other"},          {3, 0, 0, "removepending"},   {2, 0, 0, "removed"},
  };
  std::vector<QMQ_STATUS_LINE*> sorted;
  for (QMQ_STATUS_LINE& line : lines) sorted.push_back(&line);
  // The array holds pointers, so the comparator receives pointers to pointers. The direct call at
  // the end of the test passes &a and &b for the same reason.
  qsort(sorted.data(), sorted.size(), sizeof(QMQ_STATUS_LINE*), Comp_QS_Lines);
  std::vector<std::string> order;
  for (const QMQ_STATUS_LINE* line : sorted) order.push_back(line->text);
  // The nine other lines have different ranks, so the whole order is fixed even though qsort
  // promises nothing about equal elements.
  EXPECT_EQ((std::vector<std::string>{"running-top", "running-early", "running-late", "pending", "idle", "unknown",
                                      "held", "notqueued", "other", "removepending", "removed", "completed"}),
            order);
  QMQ_STATUS_LINE* a = &lines[0];
  // An equal line at another address must compare as 0, which shows that the address plays no part
  // in the order.
  QMQ_STATUS_LINE copy = lines[0];
  QMQ_STATUS_LINE* b = &copy;
  EXPECT_EQ(0, Comp_QS_Lines(&a, &b));
}

TEST(QmqStandardListing, HeadersAndSortedLinesWithRunningOn) {
  int queued = local_time(2006, 3, 14, 9, 5);
  ContextRef<Job> job(make_job("hostA.dept.example", 12, "alice", queued), "test");
  Step* idle = add_step(job.get(), 0, Step::IDLE);
  idle->user_priority = 50;
  Step* running = add_step(job.get(), 1, Step::RUNNING, Step::SERIAL, "a_very_long_class_name");
  add_machine(running, "node7.cluster.example");
  Step* allocated = add_step(job.get(), 2, Step::IDLE);
  // An idle step that already has a machine shows "(alloc)" in place of the host name, while the
  // completed step below shows nothing although it has a machine too.
  add_machine(allocated, "node8.cluster.example");
  Step* completed = add_step(job.get(), 3, Step::COMPLETED);
  add_machine(completed, "node9.cluster.example");
  Listed listed(job.get());

  LogCapture log(D_ALWAYS);
  DisplayStepStandard(QMQ_CALL_HEADER, nullptr, QMQ_LIST_STANDARD);
  DisplayStepStandard(QMQ_CALL_DASHES, nullptr, QMQ_LIST_STANDARD);
  // In this mode a step call only collects its line. Nothing can be sorted until
  // DisplayQueryStatusLines runs after the last step.
  for (int i = 0; i < 4; ++i) DisplayStepStandard(QMQ_CALL_STEP, listed.step(i), QMQ_LIST_STANDARD);
  EXPECT_EQ(4, query_status_lines.size());
  DisplayQueryStatusLines();
  // Displaying keeps the collected lines; only ClearQueryStatusLines, called by the Listed
  // destructor, removes them.
  EXPECT_EQ(4, query_status_lines.size());
  std::vector<std::string> lines = printed(log);
  ASSERT_EQ(6u, lines.size());
  EXPECT_EQ("Id                       Owner      Submitted   ST PRI Class        Running On ", lines[0]);
  EXPECT_EQ("------------------------ ---------- ----------- -- --- ------------ -----------", lines[1]);
  // Step 1 was added second but is running (rank 15), so it leads the idle steps (12) and the
  // completed one (1). The class is cut to its 12 columns, "a_very_long_", and the host name ends
  // at its first dot.
  EXPECT_EQ("hostA.12.1               alice       3/14 09:05 R  0   a_very_long_ node7", lines[2]);
  EXPECT_EQ("hostA.12.0               alice       3/14 09:05 I  50  small        ", lines[3]);
  EXPECT_EQ("hostA.12.2               alice       3/14 09:05 I  0   small        (alloc)", lines[4]);
  EXPECT_EQ("hostA.12.3               alice       3/14 09:05 C  0   small        ", lines[5]);
}

TEST(QmqStandardListing, MissingStepOrJobRecordPrintsNothing) {
  LogCapture log(D_ALWAYS);
  // This step is not attached to any job record. Both forms are tried because they fail
  // differently: a standard line would show up in query_status_lines, an extended one directly in
  // the log.
  _qmq_step orphan;
  DisplayStepStandard(QMQ_CALL_STEP, nullptr, QMQ_LIST_STANDARD);
  DisplayStepStandard(QMQ_CALL_STEP, &orphan, QMQ_LIST_STANDARD);
  DisplayStepStandard(QMQ_CALL_STEP, &orphan, QMQ_LIST_EXTENDED);
  EXPECT_EQ(0, query_status_lines.size());
  EXPECT_TRUE(log.lines().empty());
}

TEST(QmqExtendedListing, LinesInArrivalOrderWithJobCpu) {
  int queued = local_time(2006, 3, 14, 9, 5);
  ContextRef<Job> job(make_job("hostB", 7, "bob", queued), "test");
  add_step(job.get(), 0, Step::IDLE);
  Step* running = add_step(job.get(), 1, Step::RUNNING);
  Status* status = add_machine(running, "node1.example");
  // The job CPU adds user and system time: 3600 + 60 seconds and 600000 + 500000 microseconds make
  // 3661.1 seconds, the value given to format_time below.
  status->job_usage.usage.utime_sec = 3600;
  status->job_usage.usage.stime_sec = 60;
  status->job_usage.usage.utime_usec = 600000;
  status->job_usage.usage.stime_usec = 500000;
  Listed listed(job.get());

  LogCapture log(D_ALWAYS);
  DisplayStepStandard(QMQ_CALL_HEADER, nullptr, QMQ_LIST_EXTENDED);
  DisplayStepStandard(QMQ_CALL_DASHES, nullptr, QMQ_LIST_EXTENDED);
  DisplayStepStandard(QMQ_CALL_STEP, listed.step(0), QMQ_LIST_EXTENDED);
  DisplayStepStandard(QMQ_CALL_STEP, listed.step(1), QMQ_LIST_EXTENDED);
  // The extended form prints each step at once and collects nothing. That is why the idle step
  // stays ahead of the running one here, unlike in the standard listing.
  EXPECT_EQ(0, query_status_lines.size());
  std::vector<std::string> lines = printed(log);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("Id                Owner     Submitted   ST PRI Class    Running On Job CPU      ", lines[0]);
  EXPECT_EQ("----------------- --------- ----------- -- --- -------- ---------- -------------", lines[1]);
  // A step without a machine has no usage to add up and reads "none recorded" instead of a zero
  // time.
  EXPECT_EQ("hostB.7.0         bob        3/14 09:05 I  0   small               none recorded", lines[2]);
  char cpu[32];
  // The format pads or cuts the time to the 13 columns of its heading. The text itself comes from
  // format_time, so this test fixes the sum and the width, not the time format.
  snprintf(cpu, sizeof cpu, "%-13.13s", format_time(3661.1).chars());
  EXPECT_EQ(std::string("hostB.7.1         bob        3/14 09:05 R  0   small    node1      ") + cpu, lines[3]);
}

TEST(QmqOrbisListing, OnlyTorusStepsWithTheirPartition) {
  int queued = local_time(2006, 3, 14, 9, 5);
  ContextRef<Job> job(make_job("hostC", 3, "carol", queued), "test");
  add_step(job.get(), 0, Step::RUNNING, Step::SERIAL);
  Step* idle = add_step(job.get(), 1, Step::IDLE, Step::ORBIS);
  // The idle step gets a partition name on purpose: its expected line is blank after the state, so
  // the name alone must not make the partition columns appear.
  idle->ob_partition_id = "P_LEFTOVER";
  Step* running = add_step(job.get(), 2, Step::RUNNING, Step::ORBIS);
  running->ob_partition_id = "R000_J102_32";
  running->ob_partition_size = 32;
  running->ob_partition_state = OB_PARTITION_READY;
  running->ob_job_state = OB_JOB_RUNNING;
  Listed listed(job.get());

  LogCapture log(D_ALWAYS);
  DisplayStepStandard(QMQ_CALL_HEADER, nullptr, QMQ_LIST_ORBIS);
  DisplayStepStandard(QMQ_CALL_DASHES, nullptr, QMQ_LIST_ORBIS);
  for (int i = 0; i < 3; ++i) DisplayStepStandard(QMQ_CALL_STEP, listed.step(i), QMQ_LIST_ORBIS);
  // The serial step is skipped even though it is running, so two of the three steps are collected.
  EXPECT_EQ(2, query_status_lines.size());
  DisplayQueryStatusLines();
  std::vector<std::string> lines = printed(log);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("Id                       Owner      Submitted   QM OB PT Partition        Size  ", lines[0]);
  EXPECT_EQ("________________________ __________ ___________ __ __ __ ________________ ______", lines[1]);
  // The three state columns are the step's own state, the torus job state (RU) and the partition
  // state (RE). The size is right-aligned in six columns.
  EXPECT_EQ("hostC.3.2                carol       3/14 09:05 R  RU RE R000_J102_32     32", lines[2]);
  EXPECT_EQ("hostC.3.1                carol       3/14 09:05 I                         ", lines[3]);
}

// Lists every step of a reply in the mode, as the driver does; answers the printed lines.
std::vector<std::string> list_reply(const std::string& reply, int mode) {
  LogCapture log(D_ALWAYS);
  QmQueryJobs query;
  int count = 0, err = 0;
  // readReply answers the first job and nextObj each further one; null ends the loop, and also
  // covers a reply that gives no job.
  for (Job* job = query.readReply(reply.data(), reply.size(), &count, &err); job != nullptr; job = query.nextObj()) {
    _qmq_job* record = Create_QMQ_JOB(job);
    for (_qmq_step* step : record->steps) {
      // A null entry marks the end of the steps.
      if (step == nullptr) break;
      DisplayStepStandard(QMQ_CALL_STEP, step, mode);
    }
    // The record goes away before its lines are printed, so a collected line must hold its own
    // text and may not point into the record.
    Free_QMQ_JOB(record);
    delete record;
  }
  DisplayQueryStatusLines();
  // Without this the next call would print these lines again, because several replies are listed
  // in one test.
  ClearQueryStatusLines();
  // The jobs belong to the query, so they are freed only after the last record made from them is
  // gone.
  query.freeObjs();
  return printed(log);
}

TEST(QmqListingOverReplies, TheWantedCodesCarryEverythingTheListingsShow) {
  int queued = local_time(2006, 3, 14, 9, 5);
  ContextRef<Job> job(make_job("schedd.example", 5, "dave", queued), "test");
  Step* running = add_step(job.get(), 0, Step::RUNNING, Step::SERIAL, "long");
  running->user_priority = 60;
  running->q_sysprio = 40;
  // A numeric address must be shown whole in Running On, whereas a host name is cut at its first
  // dot.
  Status* status = add_machine(running, "127.0.1.7");
  status->code = Status::RUNNING;
  status->job_usage.usage.utime_sec = 125;
  Step* held = add_step(job.get(), 1, Step::IDLE);
  held->flags = Step::USER_HOLD;
  held->q_sysprio = 10;
  Step* allocated = add_step(job.get(), 2, Step::IDLE);
  allocated->q_sysprio = 5;
  add_machine(allocated, "127.0.1.8");
  Step* torus = add_step(job.get(), 3, Step::RUNNING, Step::ORBIS);
  torus->ob_partition_id = "R00-M0";
  torus->ob_partition_size = 512;
  torus->ob_partition_state = OB_PARTITION_BUSY;
  torus->ob_job_state = OB_JOB_RUNNING;
  add_step(job.get(), 4, Step::PREEMPTED)->preempting_step_id = "schedd.example.9.0";
  Job* jobs[] = {job.get()};
  Vector<int> wanted(0, 5);
  for (int code : kStandardListingCodes) wanted.insert(code);
  std::string full, reduced;
  ASSERT_EQ(1, encode_query_reply(jobs, 1, full));
  ASSERT_EQ(1, encode_query_reply(jobs, 1, reduced, &wanted));
  // The reduced reply has to be smaller, otherwise the equal listings below would prove nothing
  // about the wanted codes. A field that a listing starts to show needs its code in
  // kStandardListingCodes, or the two listings differ.
  EXPECT_LT(reduced.size(), full.size());
  for (int mode : {QMQ_LIST_STANDARD, QMQ_LIST_EXTENDED, QMQ_LIST_ORBIS}) {
    std::vector<std::string> from_full = list_reply(full, mode);
    // No header is requested, so the count is that of the steps: all five, or just the torus step
    // in the torus form.
    EXPECT_EQ(mode == QMQ_LIST_ORBIS ? 1u : 5u, from_full.size()) << mode;
    EXPECT_EQ(from_full, list_reply(reduced, mode)) << mode;
  }
  std::vector<std::string> standard = list_reply(reduced, QMQ_LIST_STANDARD);
  ASSERT_EQ(5u, standard.size());
  EXPECT_EQ("schedd.5.0               dave        3/14 09:05 R  60  long         127.0.1.7", standard[0]);
  // The held step is still in state IDLE and ranks 12, behind both running steps (15), which is
  // why it is at index 2. Its "H" comes from the flag alone.
  EXPECT_EQ("schedd.5.1               dave        3/14 09:05 H  0   small        ", standard[2]);
  EXPECT_EQ("schedd.5.2               dave        3/14 09:05 I  0   small        (alloc)", standard[3]);
  EXPECT_EQ("schedd.5.3               dave        3/14 09:05 R  RU BU R00-M0           512",
            list_reply(reduced, QMQ_LIST_ORBIS)[0]);
}

TEST(QmqTexts, CreateTimeStringWithAndWithoutYear) {
  long when = local_time(2006, 3, 14, 9, 5);
  // The month is padded with a zero here, unlike the "3/14" of the listings.
  EXPECT_EQ("03/14/2006 09:05", CreateTimeString(&when, 1));
  EXPECT_EQ("03/14 09:05", CreateTimeString(&when, 0));
}

TEST(QmqTexts, NewLineAndBlankSpaces) {
  LogCapture log(D_ALWAYS);
  NewLine();
  PrintBlankSpaces(5);
  // A width of zero still writes an entry, an empty one, hence three captured entries.
  PrintBlankSpaces(0);
  // The raw entries are compared, with the line end still in the first one.
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("\n", lines[0]);
  EXPECT_EQ("     ", lines[1]);
  EXPECT_EQ("", lines[2]);
}

}  // namespace
