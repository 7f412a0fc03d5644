// The job list's records, lines, sorts, step-name conversion and filter messages, over records
// built in the test (no display needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "GuiState.h"
#include "JobList.h"
#include "MachineList.h"
#include "Messages.h"

namespace {

// Everything sent through gui_message_routine is appended here, so one string can hold the
// messages of several calls. A test that counts messages or expects none has to clear it first.
std::string caught;
void catch_message(const char* text) { caught += text; }

// The functions tested here work on global state: the column widths and labels, the sort kinds,
// the filter, cmd_ProcList and cmd_ProcStrings. SetUp puts the widths, labels, sort kinds and
// message hook into a known state, and TearDown empties the lists and the query. A global that
// neither of them touches must be restored by the test that changes it.
class JobListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests change the column widths, so each test starts again from the defaults of the
    // column table.
    for (int column = 0; column < kJobColumns; column++) {
      JobColumnLen[column] = static_cast<unsigned>(kJobColumnSpecs[column].default_len);
      JobColumnLabel[column] = kJobColumnSpecs[column].default_label;
    }
    JobColumnLabel[JOB_ID] = "Id | Name";
    gui_message_routine = catch_message;
    caught.clear();
    // Primary kind 16 keeps the order in which the records were added.
    JobSortParametersPrimary = 16;
    JobSortParametersSecondary = -1;
  }
  void TearDown() override {
    gui_message_routine = nullptr;
    // The list holds plain pointers into owned_, which is destroyed with the fixture after
    // TearDown. Emptying it here leaves no dangling pointers for the next test.
    cmd_ProcList.clear();
    cmd_ProcStrings.clear();
    QuParms = QueryParameters{};
    JobSelectionParameters = 0;
  }
  // A record of the list (owned by the test).
  StepRecord* add(const std::string& host, int job, int step, const std::string& step_name, int state,
                  const std::string& owner = "nobody") {
    // The vector owns the records through unique_ptr, so when it grows only the owners move. The
    // addresses already stored in cmd_ProcList stay valid.
    owned_.push_back(std::make_unique<StepRecord>());
    StepRecord* record = owned_.back().get();
    record->kind = 10;
    record->host = host;
    record->job_number = job;
    record->step_number = step;
    record->step_name = step_name;
    record->state = state;
    record->owner = owner;
    record->priority = 50;
    record->class_name = "No_Class";
    record->queue_date = 1'700'000'000;
    // Only the flag follows from the state. The name in alloc_host is left for the test to fill
    // in.
    record->has_alloc_host = state == 3;
    cmd_ProcList.push_back(record);
    return record;
  }
  // Gives the job numbers in the current list order, each followed by a space, which is why the
  // expected strings end in one.
  static std::string identifiers() {
    std::string out;
    for (const StepRecord* record : cmd_ProcList) out += std::to_string(record->job_number) + " ";
    return out;
  }
  std::vector<std::unique_ptr<StepRecord>> owned_;
};

// In the first case "hostname1.123." takes 14 of the 24 characters, so the step name gets 10: nine
// letters and the "-" that marks the cut. With a domain, "node1.example.org.123.0" is 23 long and
// stays whole, while the same host with "step_a" would need 28 and so loses its domain.
TEST_F(JobListTest, IdentifierColumnShortening) {
  struct Case {
    unsigned width;
    const char* host;
    int job;
    const char* step;
    const char* expected;
  } cases[] = {
      {24, "hostname1", 123, "preprocessing", "hostname1.123.preproces-"},
      {24, "node1", 7, "0", "node1.7.0               "},
      // The domain goes only when the whole identifier does not fit.
      {24, "node1.example.org", 123, "0", "node1.example.org.123.0 "},
      {24, "node1.example.org", 123, "step_a", "node1.123.step_a        "},
      // Both parts too long: host.job to 18, the step name to 5, each ending in "-".
      {24, "averyveryverylonghostname", 123456, "preprocessing", "averyveryverylong-.prep-"},
      // Only the host part too long.
      {24, "averyveryverylonghostname", 1, "st", "averyveryverylonghos-.st"},
      // A wider column shares the room: e = 3, host part 21, step part 7.
      {30, "averyveryverylonghostname", 123456, "preprocessing", "averyveryverylonghos-.preproc-"},
  };
  for (const Case& c : cases) {
    JobColumnLen[JOB_ID] = c.width;
    StepRecord record;
    record.host = c.host;
    record.job_number = c.job;
    record.step_name = c.step;
    // The width is read from JobColumnLen at the time of the call, so it must be set before the
    // line is formatted. The record need not be in cmd_ProcList.
    std::string line = format_proc_gui(&record);
    // The line goes on with the other columns, so only its first part is compared.
    EXPECT_EQ(line.substr(0, c.width), std::string(c.expected).substr(0, c.width)) << c.host << " " << c.step;
    EXPECT_EQ(line.substr(0, strlen(c.expected)), c.expected) << c.host << " " << c.step;
  }
}

TEST_F(JobListTest, StateAbbreviationsWithHoldBits) {
  struct Case {
    int state, flags, checkpointing;
    const char* text;
  } cases[] = {{0, 0, 0, "I"},     {0, 0x10, 0, "H"},   {0, 0x08, 0, "S"},   {0, 0x18, 0, "HS"},  {1, 0, 0, "P"},
               {2, 0, 0, "ST"},    {3, 0, 0, "R"},      {3, 0, 1, "CK"},     {4, 0, 0, "CP"},     {5, 0, 0, "XP"},
               {6, 0, 0, "RP"},    {7, 0, 0, "VP"},     {8, 0, 0, "C"},      {9, 0, 0, "X"},      {10, 0, 0, "RM"},
               {11, 0, 0, "V"},    {12, 0, 0, "CA"},    {13, 0, 0, "NR"},    {14, 0, 0, "X"},     {15, 0x18, 0, "HS"},
               {15, 0, 0, "I"},    {16, 0, 0, "SX"},    {17, 0, 0, "H"},     {17, 0x10, 0, "H"},  {17, 0x08, 0, "S"},
               {17, 0x18, 0, "HS"}, {18, 0, 0, "D"},    {19, 0, 0, "NQ"},    {20, 0, 0, "E"},     {21, 0, 0, "EP"},
               {22, 0, 0, "MP"},   {23, 0, 0, "?"},     {-1, 0, 0, "?"}};
  for (const Case& c : cases) {
    StepRecord record;
    record.state = c.state;
    // Bit 0x04, which the dispatch order looks at, is set in every case to show that it does not
    // change the text.
    record.flags = c.flags | 0x04;
    record.checkpointing = c.checkpointing;
    EXPECT_STREQ(job_state_text(record), c.text) << c.state << " " << c.flags;
  }
}

TEST_F(JobListTest, LineOfTheDefaultColumns) {
  StepRecord* running = add("node1.example.org", 123, 0, "0", 3);
  running->alloc_host = "node2.example.org";
  StepRecord* idle = add("node1", 124, 0, "0", 0);
  idle->alloc_host = "leftover";  // not shown outside the running states
  time_t when = running->queue_date;
  struct tm local {};
  // The expected date is built in local time, so the test does not depend on the time zone of the
  // machine it runs on.
  localtime_r(&when, &local);
  char date[32];
  // The text is 12 characters: the separating space and the 11 of the column. That is why the
  // formats below have no space before the date.
  snprintf(date, sizeof date, " %2d/%-2d %02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  // Identifier 24, owner 10, submitted 11, ST 2, PRI 3, class 12, running on 11.
  char expected[256];
  // The running host loses its domain, "node2.example.org" becoming "node2", while the identifier
  // keeps its own because it fits in 24 characters.
  snprintf(expected, sizeof expected, "%-24s %-10.10s%s %-2s %-3d %-12.12s %-11.11s", "node1.example.org.123.0",
           "nobody", date, "R", 50, "No_Class", "node2");
  EXPECT_EQ(format_proc_gui(running), expected);
  snprintf(expected, sizeof expected, "%-24s %-10.10s%s %-2s %-3d %-12.12s %-11.11s", "node1.124.0", "nobody", date,
           "I", 50, "No_Class", "");
  EXPECT_EQ(format_proc_gui(idle), expected);
  // Hidden date columns shown: blank below 1; the return code blank until completion.
  JobColumnLen[JOB_DH] = 11;
  JobColumnLen[JOB_CC] = 3;
  JobColumnLen[JOB_NW] = 2;
  idle->completion_code = 7;
  std::string line = format_proc_gui(idle);
  // The 12 spaces are one separator and the empty 11-wide date column, with the state right after
  // them.
  EXPECT_NE(line.find(std::string(date) + std::string(12, ' ') + " I "), std::string::npos) << line;
  // Two separators and the widths 2 and 3 make 7 characters. They stay blank although
  // completion_code is already 7, because completion_date is not set yet.
  EXPECT_EQ(line.substr(line.size() - 7), std::string(7, ' '));
  idle->completion_date = when;
  line = format_proc_gui(idle);
  EXPECT_EQ(line.substr(line.size() - 7), "      7");
}

TEST_F(JobListTest, WideValuesAreCutWithoutOverrun) {
  StepRecord* record = add("h", 1, 0, std::string(2000, 's'), 3);
  record->alloc_host = std::string(300, 'm');
  record->job_name = std::string(500, 'j');
  // Column 0 is the identifier and keeps its width. The others are widened until their sum passes
  // the line limit.
  for (int column = 1; column < kJobColumns; column++) JobColumnLen[column] = 40;
  std::string line = format_proc_gui(record);
  EXPECT_EQ(line.size(), kJobLineMax);
  std::string header = format_proc_gui(nullptr);
  EXPECT_LE(header.size(), kJobLineMax);
  // The step name in the identifier is cut at 99 characters before the shortening.
  JobColumnLen[JOB_ID] = 200;
  // A width of 0 hides a column, which leaves the identifier alone on the line. At 200 it has room
  // for the whole text, so no "-" appears.
  for (int column = 1; column < kJobColumns; column++) JobColumnLen[column] = 0;
  line = format_proc_gui(record);
  EXPECT_EQ(line.substr(0, 4 + kStepNameMax), "h.1." + std::string(kStepNameMax, 's'));
}

TEST_F(JobListTest, SortKindsStateThenOwnerAndTheUnknownOnes) {
  add("b", 1, 0, "0", 3, "zed");
  add("a", 2, 0, "0", 0, "bob");
  add("c", 3, 0, "0", 3, "amy");
  add("d", 4, 0, "0", 0, "amy");
  // Kind 8 sorts by state and kind 0 by owner within it: idle jobs 4 (amy) and 2 (bob), then
  // running jobs 3 (amy) and 1 (zed).
  cmdResortJobList(8, 0);
  EXPECT_EQ(identifiers(), "4 2 3 1 ");
  ASSERT_EQ(cmd_ProcStrings.size(), 4u);
  // The lines are rebuilt in the order of the sorted records, so the same index refers to the same
  // step in both lists.
  EXPECT_EQ(cmd_ProcStrings[0], format_proc_gui(cmd_ProcList[0]));
  cmdResortJobList(4, -1);  // the submitting host without regard to case; secondary kept
  EXPECT_EQ(identifiers(), "2 1 3 4 ");
  // TearDown does not reset DebugFlags, so the bit is set for this one call and removed right
  // after it.
  DebugFlags |= GUI_D_FULLDEBUG;
  cmdResortJobList(8, 8);
  DebugFlags &= ~GUI_D_FULLDEBUG;
  EXPECT_NE(caught.find("Primary = Secondary (Ignored)"), std::string::npos);
  caught.clear();
  // An unknown primary kind leaves no lines at all, whereas the unknown secondary kind below is
  // reported and the four lines are still made.
  cmdResortJobList(6, 16);
  EXPECT_NE(caught.find("4076-072 Unrecognized job primary sort request: 6."), std::string::npos);
  EXPECT_TRUE(cmd_ProcStrings.empty());
  caught.clear();
  cmdResortJobList(0, 9);
  EXPECT_NE(caught.find("4076-073 Unrecognized job secondary sort request: 9."), std::string::npos);
  EXPECT_EQ(cmd_ProcStrings.size(), 4u);
}

TEST_F(JobListTest, Comparators) {
  StepRecord a, b;
  // The comparators have the qsort signature and the list's elements are pointers, so each
  // argument is the address of a StepRecord pointer, not of a record.
  auto order = [&](int (*compare)(const void*, const void*)) {
    StepRecord* pa = &a;
    StepRecord* pb = &b;
    return compare(&pa, &pb);
  };
  a.owner = "amy", b.owner = "bob";
  EXPECT_LT(order(cmdJobNameCompare), 0);
  a.queue_date = 5, b.queue_date = 4;
  EXPECT_GT(order(cmdJobDateCompare), 0);
  EXPECT_EQ(order(cmdJobUsageCompare), 0);
  a.class_name = "Z", b.class_name = "a";
  EXPECT_LT(order(cmdJobClassCompare), 0);  // byte-wise
  a.host = "Node", b.host = "node";
  EXPECT_EQ(order(cmdJobMachineCompare), 0);
  a.priority = 1, b.priority = 2;
  EXPECT_LT(order(cmdJobPriorityCompare), 0);
  a.state = 3, b.state = 0;
  EXPECT_GT(order(cmdJobStateCompare), 0);
  a.group = "dev", b.group = "test";
  EXPECT_LT(order(cmdJobGroupCompare), 0);
  // Steps without an allocated host first, then the names without regard to case.
  a.has_alloc_host = true, b.has_alloc_host = false;
  EXPECT_GT(order(cmdJobRunMachineCompare), 0);
  b.has_alloc_host = true, a.alloc_host = "B", b.alloc_host = "a";
  // Byte-wise "B" would come before "a", so a positive result shows that case is ignored.
  EXPECT_GT(order(cmdJobRunMachineCompare), 0);
  // Dispatch order: running before idle; two idle steps by the favoured bit, then the higher
  // queue priority.
  a.state = 3, b.state = 0;
  EXPECT_LT(order(cmdJobDispatchCompare), 0);
  a.state = b.state = 0;
  a.flags = 0, b.flags = 0x04;
  EXPECT_GT(order(cmdJobDispatchCompare), 0);
  b.flags = 0, a.queue_priority = 9, b.queue_priority = 3;
  EXPECT_LT(order(cmdJobDispatchCompare), 0);
  a.state = 19, b.state = 19;
  EXPECT_LT(order(cmdJobDispatchCompare), 0);
  // Together the pairs form the chain 20, 2, 1, 0, 19, 13, 18, 17, 4, checked neighbour by
  // neighbour, plus two separate pairs. The order is not numeric, so a new state needs a place of
  // its own in it.
  struct Rank {
    int earlier, later;
  } ranks[] = {{20, 2}, {2, 1}, {1, 0}, {0, 19}, {19, 13}, {13, 18}, {18, 17}, {17, 4}, {14, 15}, {16, 23}};
  for (const Rank& r : ranks) {
    a.state = r.earlier, b.state = r.later;
    EXPECT_LT(order(cmdJobDispatchCompare), 0) << r.earlier << " before " << r.later;
  }
}

TEST_F(JobListTest, StepNamesBecomeNumbers) {
  add("h1", 12, 3, "prep", 0);
  add("h1", 13, 0, "0", 0);
  // The name is looked up among the steps in cmd_ProcList: job 12 on h1 has a step "prep" with
  // number 3. Each converted word is followed by a space.
  EXPECT_EQ(convert_stepname("h1.12.prep"), "h1.12.3 ");
  EXPECT_EQ(convert_stepname("h1.12.0 h1.13"), "h1.12.0 h1.13 ");
  // Job 13 has no step of that name, so the word is dropped but its space remains.
  EXPECT_EQ(convert_stepname("h1.13.prep"), " ");
  EXPECT_EQ(convert_stepname("h1.12.post h1.12.prep"), " h1.12.3 ");
  EXPECT_EQ(convert_stepname(""), "");
}

TEST_F(JobListTest, QueryParametersOfEveryFilter) {
  JobSelectionParameters = 2;
  EXPECT_EQ(cmdParseQueryParms("amy bob"), 1);
  // The flags tell what is asked for: 8 goes with a list of users, 64 with hosts, 4 with steps,
  // and 1 asks for all jobs.
  EXPECT_EQ(QuParms.flags, 8);
  EXPECT_EQ(QuParms.users, (std::vector<std::string>{"amy", "bob"}));
  EXPECT_EQ(cmdParseQueryParms("   "), 0);
  JobSelectionParameters = 0;
  EXPECT_EQ(cmdParseQueryParms("(^a)"), 1);  // an owner pattern: every job, tested locally
  EXPECT_EQ(QuParms.flags, 1);
  EXPECT_TRUE(QuParms.users.empty());

  // Host patterns are matched against the names of the machine list.
  all_machine_names = {"n1.invalid", "n2.invalid", "m1.invalid"};
  JobSelectionParameters = 5;
  EXPECT_EQ(cmdParseQueryParms("(^n)"), 1);
  EXPECT_EQ(QuParms.flags, 64);
  EXPECT_EQ(QuParms.hosts, (std::vector<std::string>{"n1.invalid", "n2.invalid"}));
  EXPECT_EQ(cmdParseQueryParms("(^zz)"), 1);  // nothing matched: no host list
  EXPECT_EQ(QuParms.flags, 0);
  EXPECT_TRUE(QuParms.hosts.empty());
  caught.clear();
  EXPECT_EQ(cmdParseQueryParms("(["), 1);  // does not compile: one report, no host list
  EXPECT_NE(caught.find("4076-086 Problem with regular expression, regex.h error no. = "), std::string::npos);
  EXPECT_NE(caught.find("4076-044 Error returned on reg expr match."), std::string::npos);
  // The second search starts just past the first hit, so finding nothing proves a single report
  // although there are three machine names to test.
  EXPECT_EQ(caught.find("4076-044", caught.find("4076-044") + 1), std::string::npos);
  EXPECT_TRUE(QuParms.hosts.empty());
  JobSelectionParameters = 3;
  EXPECT_EQ(cmdParseQueryParms("m1.invalid"), 1);
  EXPECT_EQ(QuParms.hosts, (std::vector<std::string>{"m1.invalid"}));
  EXPECT_EQ(cmdParseQueryParms(""), 0);
  // TearDown leaves this global alone, so it is emptied here for the tests that follow.
  all_machine_names.clear();

  JobSelectionParameters = 11;
  EXPECT_EQ(cmdParseQueryParms("dev test"), 1);
  // Plain words become one anchored pattern, so "dev" cannot match a group "devs". Text that is
  // already a pattern is taken as it is.
  EXPECT_EQ(JobGroupCompareString, "(^dev$|^test$)");
  EXPECT_EQ(QuParms.flags, 1);
  EXPECT_EQ(cmdParseQueryParms("(^d.*)"), 1);
  EXPECT_EQ(JobGroupCompareString, "(^d.*)");

  // Step identifiers, step names converted through the listed steps.
  JobSelectionParameters = 6;
  // No step is listed yet, so "prep" has no number and the call returns 0. After the add below the
  // same identifier is accepted.
  EXPECT_EQ(cmdParseQueryParms("h1.invalid.12.prep"), 0);
  add("h1.invalid", 12, 3, "prep", 0);
  EXPECT_EQ(cmdParseQueryParms("h1.invalid.12.prep h1.invalid.13"), 1);
  EXPECT_EQ(QuParms.flags, 4);
  EXPECT_EQ(QuParms_procstring, (std::vector<std::string>{"h1.invalid.12.3", "h1.invalid.13"}));
  ASSERT_EQ(QuParms.procs.size(), 2u);
  // An identifier without a step part stands for the whole job and is stored with step number -1.
  EXPECT_EQ(QuParms.procs[1].step_number, -1);

  JobSelectionParameters = 9;
  // A leftover user list is planted to show that the filter for all jobs clears what earlier
  // filters stored.
  QuParms.users = {"left"};
  EXPECT_EQ(cmdParseQueryParms(nullptr), 1);
  EXPECT_EQ(QuParms.flags, 1);
  EXPECT_TRUE(QuParms.users.empty());
  EXPECT_TRUE(QuParms.procs.empty());
}

// regmatch returns 0 for a match, as regexec does. A pattern that does not compile is reported and
// counts as no match.
TEST_F(JobListTest, RegularExpressionMatch) {
  EXPECT_EQ(regmatch("dev", "(^dev$|^test$)"), 0);
  EXPECT_NE(regmatch("devs", "(^dev$|^test$)"), 0);
  caught.clear();
  EXPECT_NE(regmatch("dev", "(["), 0);
  EXPECT_NE(caught.find("4076-086"), std::string::npos);
}

TEST_F(JobListTest, FilterMessages) {
  JobUserSelectionString = "amy";
  JobHostSelectionString = "node1";
  JobGroupSelectionString = "dev";
  // The index is the filter number, so the order of these texts must follow the values of
  // JobSelectionParameters.
  const char* expected[13] = {"Show all running jobs owned by amy.",
                              "Show all jobs not in running state owned by amy.",
                              "Show all jobs owned by amy.",
                              "Show all running jobs submitted to node1.",
                              "Show all jobs not in running state submitted to node1.",
                              "Show all jobs submitted to node1.",
                              "Show the following jobs:",
                              "Show all running jobs.",
                              "Show all jobs not running.",
                              "Show all jobs.",
                              "Show all running jobs in group dev.",
                              "Show all jobs not in running state in group dev.",
                              "Show all jobs in group dev."};
  QuParms.procs = {{12, 3, "h1"}, {13, -1, "h1"}};
  for (int filter = 0; filter < 13; filter++) {
    caught.clear();
    JobSelectionParameters = filter;
    cmdShowQueryParms();
    EXPECT_NE(caught.find(expected[filter]), std::string::npos) << filter << ": " << caught;
    if (filter == 6) {
      EXPECT_NE(caught.find("    h1.12.3\n"), std::string::npos) << caught;
      EXPECT_NE(caught.find("    h1.13\n"), std::string::npos) << caught;
    }
  }
  caught.clear();
  // With no parsed steps to show, filter 6 falls back on the text in JobSelectionString.
  QuParms.procs.clear();
  JobSelectionString = "h1.12.prep";
  JobSelectionParameters = 6;
  cmdShowQueryParms();
  EXPECT_NE(caught.find("   h1.12.prep\n"), std::string::npos) << caught;
  caught.clear();
  // 13 is one past the last filter, and nothing is written for it.
  JobSelectionParameters = 13;
  cmdShowQueryParms();
  EXPECT_EQ(caught, "");
}

}  // namespace
