// The error object and the scheduling result record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "qm/QmError.h"
#include "qm/StepScheduleResult.h"

namespace {

// Gives the tests an error of code 5 with two messages in a known order: the constructor takes the
// INFORMATIONAL one, add() appends the ERROR one.
QmError two_severities() {
  QmError error(5, QmError::INFORMATIONAL, 1, 2, "note %d\n", 1);
  error.add(QmError::ERROR, 1, 3, "failed: %s\n", "disk");
  return error;
}

TEST(QmError, ExplainBySeverityPrintsOnlyThatSeverity) {
  QmError error = two_severities();
  EXPECT_EQ(5, error.code());
  // The later ERROR message sets the severity, though the constructor was given INFORMATIONAL; the
  // code stays 5.
  EXPECT_EQ(QmError::ERROR, error.severity());
  {
    LogCapture log(D_ALWAYS);
    // The first argument picks the severity: 0 prints only the INFORMATIONAL message, 1 below only
    // the ERROR one.
    error.explain(0, 1);
    EXPECT_EQ((std::vector<std::string>{"note 1\n"}), log.lines());
  }
  {
    LogCapture log(D_ALWAYS);
    error.explain(1, 1);
    EXPECT_EQ((std::vector<std::string>{"failed: disk\n"}), log.lines());
  }
  LogCapture log(D_ALWAYS);
  error.explain(1ULL);
  EXPECT_EQ((std::vector<std::string>{"note 1\n", "failed: disk\n"}), log.lines());
}

TEST(QmError, ExplainIntoTextCollectsEveryMessage) {
  QmError error = two_severities();
  string text = "old";
  // The text is replaced, not appended to, so "old" must be gone.
  error.explain(text);
  EXPECT_STREQ("note 1\nfailed: disk\n", text.chars());
  QmError empty;
  // text still holds both messages here, so length 0 shows that an error without messages clears
  // it.
  empty.explain(text);
  EXPECT_EQ(0, text.length());
  EXPECT_EQ(0, empty.severity());
}

TEST(QmError, LongMessagesAreFormattedWhole) {
  std::string wide(600, 'x');
  QmError error(1, QmError::ERROR, 1, 1, "%s!", wide.c_str());
  // 600 characters plus "!" make 601; formatting into a shorter fixed buffer would cut the end
  // off.
  EXPECT_EQ(wide + "!", error.text(0).chars());
}

TEST(StepScheduleResult, ReportListsGlobalThenMachineReasons) {
  StepScheduleResult result;
  StepScheduleResult::_current_schedule_phase = 3;
  // No machine is set up yet, so this result has no place to go and must be missing from the
  // report.
  result.storeMachineResult(1, "dropped: no machine announced");
  result.setupMachineScheduleResult("m1");
  result.storeMachineResult(713, "preference %s not met", "RSet");
  result.storeMachineTasksMet(2);
  result.setupMachineScheduleResult("m2");
  result.storeMachineResult(714, "requirement not met\n");
  // Naming m1 again goes back to its entry: "again" is listed under m1, ahead of m2, and the
  // machine count stays 2.
  result.setupMachineScheduleResult("m1");
  result.storeMachineResult(715, "again");
  result.storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                                   "h.1.0", 1, 2);
  EXPECT_STREQ(
      "Not enough machines to start step h.1.0, available = 1, needed = 2\n"
      "m1: preference RSet not met\nm1: again\nm2: requirement not met\n",
      result.getReport().chars());
  ASSERT_EQ(2, result.machineCount());
  EXPECT_EQ(2, result.machineResult(0).tasks_met);
  EXPECT_EQ(3, result.globalResult(0).phase);
  result.setupScheduleResult();
  EXPECT_EQ(0, result.getReport().length());
  StepScheduleResult::_current_schedule_phase = 0;
}

}  // namespace
