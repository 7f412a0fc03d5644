// qmq's custom listings: the keyword list and its errors, the title and dash lines of -f, and the
// values of -f columns and -r fields with their clamping and cutting rules.
#include "QmqFormat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdUtil.h"
#include "LogCapture.h"
#include "QmqTestJobs.h"

namespace {

using qmq_test::add_machine;
using qmq_test::add_step;
using qmq_test::local_time;
using qmq_test::make_job;

const char kInvalid[] = "qmq: 4071-296 An invalid category associated with -f or -r option has been specified.\n";
const char kDuplicate[] = "qmq: 4071-293 A duplicate category associated with -f or -r option has been specified.\n";

struct Parsed {
  int result = 0;
  int count = 0;
  std::vector<int> values;
  std::vector<std::string> messages;
  std::string left;  // the word the cursor was left on, "(end)" at the terminating null
};

Parsed parse(std::vector<std::string> words) {
  static char name[] = "qmq";
  MyName = name;
  std::vector<char*> list;
  for (std::string& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  char** cursor = list.data();
  // Room for the array and a guard after it that must stay untouched.
  int values[kMaxUserFormats + 1];
  for (int& value : values) value = 0x7777;
  Parsed parsed;
  LogCapture capture(D_ALWAYS);
  parsed.result = GetUserFormatList(&cursor, values, &parsed.count);
  parsed.messages = capture.lines();
  parsed.values.assign(values, values + parsed.count);
  EXPECT_EQ(values[kMaxUserFormats], 0x7777) << "stored past the array";
  parsed.left = *cursor != nullptr ? *cursor : "(end)";
  return parsed;
}

TEST(QmqFormatList, KeywordsBecomeTheirCategoryValuesInOrder) {
  Parsed parsed = parse({"%id", "%st", "%Xf", "host.1"});
  EXPECT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.values, (std::vector<int>{0x4, 0x10, 0x4000000}));
  EXPECT_EQ(parsed.left, "host.1");
  EXPECT_TRUE(parsed.messages.empty());

  Parsed none = parse({});
  EXPECT_EQ(none.result, -1);
  Parsed no_keyword = parse({"abc"});
  EXPECT_EQ(no_keyword.result, 0);
  EXPECT_EQ(no_keyword.count, 0);
  EXPECT_EQ(no_keyword.left, "abc");
}

TEST(QmqFormatList, EveryBadKeywordIsReportedAndFailsTheList) {
  Parsed duplicate = parse({"%jn", "%jn"});
  EXPECT_EQ(duplicate.result, -1);
  EXPECT_EQ(duplicate.messages, (std::vector<std::string>{kDuplicate}));
  Parsed invalid = parse({"%zz", "%o", "%%", "%O"});
  EXPECT_EQ(invalid.result, -1);
  EXPECT_EQ(invalid.messages, (std::vector<std::string>{kInvalid, kInvalid, kInvalid}));
  EXPECT_EQ(invalid.values, (std::vector<int>{-1, 0x8, -1, -1}));
}

// The 26 keywords and then 14 repeats: 40 words, more than the array holds. Each repeat is
// reported; only 32 values are stored.
TEST(QmqFormatList, AListLongerThanTheArrayIsReportedWithoutStoringTheExcess) {
  const std::vector<std::string> keywords = {"%jn", "%sn", "%id", "%o",  "%st", "%dq", "%dd", "%dc", "%dh",
                                             "%cc", "%p",  "%is", "%jt", "%nh", "%nw", "%c",  "%gl", "%gu",
                                             "%a",  "%h",  "%R",  "%X",  "%Xs", "%Xk", "%Xu", "%Xf"};
  std::vector<std::string> words = keywords;
  for (int i = 0; i < 14; ++i) words.push_back(keywords[i]);
  Parsed parsed = parse(words);
  EXPECT_EQ(parsed.result, -1);
  EXPECT_EQ(parsed.count, kMaxUserFormats);
  EXPECT_EQ(parsed.messages, std::vector<std::string>(14, kDuplicate));
  EXPECT_EQ(parsed.left, "(end)");
}

class QmqFormatLines : public ::testing::Test {
 protected:
  void SetUp() override {
    job_ = make_job("hosta.example.org", 7, "alice", local_time(2006, 3, 14, 9, 5));
    job_->get_ref("QmqFormatTest");
  }
  void TearDown() override {
    Free_QMQ_JOB(record_);
    delete record_;
    job_->rel_ref("QmqFormatTest");
  }
  _qmq_step* step(int index) {
    if (record_ == nullptr) record_ = Create_QMQ_JOB(job_);
    return record_->steps[index];
  }
  // The -f line (call 4) or -r line of the step of that index for the keywords.
  std::string line(int index, const std::vector<std::string>& keywords, bool raw) {
    Parsed parsed = parse(keywords);
    LogCapture capture(D_ALWAYS);
    if (raw) {
      Display_R_Format(step(index), parsed.values.data(), parsed.count);
    } else {
      Display_F_Format(4, step(index), parsed.values.data(), parsed.count);
    }
    std::vector<std::string> lines = capture.lines();
    return lines.size() == 1 ? lines[0] : "(lines: " + std::to_string(lines.size()) + ")";
  }

  Job* job_ = nullptr;
  _qmq_job* record_ = nullptr;
};

TEST_F(QmqFormatLines, TheTitleAndDashLinesHaveOneBlankBetweenColumnsAndNoneAfterTheLast) {
  add_step(job_, 0, 0);
  Parsed parsed = parse({"%id", "%st"});
  LogCapture capture(D_ALWAYS);
  Display_F_Format(1, nullptr, parsed.values.data(), parsed.count);
  Display_F_Format(2, nullptr, parsed.values.data(), parsed.count);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Step Id" + std::string(17, ' ') + " ST\n",
                                                        std::string(24, '-') + " --\n"}));
  EXPECT_EQ(line(0, {"%id", "%st"}, false), "hosta.7.0" + std::string(15, ' ') + " I \n");
  EXPECT_EQ(line(0, {"%id", "%st"}, true), "hosta.example.org.7.0!I\n");
}

TEST_F(QmqFormatLines, ValuesAreClampedCutAndFormattedByTheirKeyword) {
  Step* completed = add_step(job_, 0, Step::COMPLETED);
  completed->completion_code = 1000;
  completed->completion_time = local_time(2006, 3, 15, 10, 30);
  completed->stepVars()->image_size = 100000000000LL;
  Step* removed = add_step(job_, 1, Step::REMOVED);
  removed->completion_code = -5;
  removed->stepVars()->image_size = 99999999999LL;
  Step* torus = add_step(job_, 2, Step::RUNNING, Step::ORBIS);
  add_machine(torus, "a-very-long-machine-name-x.example.org");
  torus->dispatch_time = local_time(2006, 3, 14, 9, 6);
  torus->reservation_id = "node1.a-long-domain.example.com.12.r";
  Step* waiting = add_step(job_, 3, Step::IDLE, Step::PARALLEL);
  add_machine(waiting, "b.example.org");

  EXPECT_EQ(line(0, {"%cc", "%is"}, false), "999 1.000e+11  \n");
  EXPECT_EQ(line(1, {"%cc", "%is"}, false), "-1  99999999999\n");
  EXPECT_EQ(line(0, {"%cc", "%is", "%dc"}, true), "1000!100000000000!03/15/2006 10:30\n");
  // No completion date or code for a running step; the torus type is empty in both forms.
  EXPECT_EQ(line(2, {"%cc", "%dc", "%jt"}, false), std::string(3 + 1 + 11 + 1 + 4, ' ') + "\n");
  EXPECT_EQ(line(2, {"%cc", "%dc", "%jt"}, true), "!!\n");
  EXPECT_EQ(line(3, {"%jt", "%nh"}, false), "PAR  1   \n");
  EXPECT_EQ(line(3, {"%jt", "%nh", "%h"}, true), "General Parallel!1!(alloc)\n");
  EXPECT_EQ(line(2, {"%h"}, false), "a-very-long-machine-name\n");
  EXPECT_EQ(line(2, {"%h", "%R"}, true), "a-very-long-machine-name-x.example.org!node1.a-long-domain.example.com.12.r\n");
  EXPECT_EQ(line(2, {"%R"}, false), "node1.12.r" + std::string(14, ' ') + "\n");
  // Dates: month/day hour:minute in -f, with the year in -r.
  EXPECT_EQ(line(2, {"%dq", "%dd"}, false), "03/14 09:05 03/14 09:06\n");
  EXPECT_EQ(line(2, {"%dq", "%dh"}, true), "03/14/2006 09:05!\n");
  // An unnamed step leaves its field empty, and the line ends in '!'.
  EXPECT_EQ(line(2, {"%jn", "%sn"}, true), "job!\n");
  EXPECT_EQ(line(2, {"%o", "%p", "%c"}, false), "alice       0   small     \n");
}

}  // namespace
