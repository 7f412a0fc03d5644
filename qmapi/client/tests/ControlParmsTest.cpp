// The control tool's keyword parser (CtlParms::setCtlParms) and its one-entry host list.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qm/ControlRequest.h"
#include "qm/CtlParms.h"

namespace {

// The result column decides how much of a row is read. With -2 the loop stops after comparing the
// result, so the -1 and the empty list in those rows are never compared. With 0, -1 and -3 the
// code and the list must match too.
struct KeywordCase {
  std::vector<std::string> words;  // the command line from the keyword on
  int result;
  int code;                        // when result is 0 or -1/-3 (the code chosen)
  std::vector<std::string> list;
};

std::string describe(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST(ControlParmsTest, KeywordsGiveTheirCodesAndWordLists) {
  const KeywordCase cases[] = {
      {{"start"}, 0, CtlParms::START, {}},
      {{"start", "drained"}, 0, CtlParms::START_DRAINED, {}},
      {{"stop"}, 0, CtlParms::SHUTDOWN, {}},
      {{"recycle"}, 0, CtlParms::RECYCLE, {}},
      {{"reconfig"}, 0, CtlParms::RECONFIG, {}},
      {{"drain"}, 0, CtlParms::DRAIN, {}},
      {{"drain", "startd"}, 0, CtlParms::DRAIN_STARTD, {}},
      {{"drain", "schedd"}, 0, CtlParms::DRAIN_SCHEDD, {}},
      {{"drain", "startd", "classA", "classB"}, 0, CtlParms::DRAIN_CLASS, {"classA", "classB"}},
      {{"drain", "startd", "allclasses"}, 0, CtlParms::DRAIN_CLASS, {"allclasses"}},
      {{"flush"}, 0, CtlParms::FLUSH, {}},
      {{"purge", "m1", "m2.example.org"}, 0, CtlParms::PURGE, {"m1", "m2.example.org"}},
      {{"suspend"}, 0, CtlParms::SUSPEND, {}},
      {{"resume"}, 0, CtlParms::RESUME, {}},
      {{"resume", "startd"}, 0, CtlParms::RESUME_STARTD, {}},
      {{"resume", "schedd"}, 0, CtlParms::RESUME_SCHEDD, {}},
      {{"resume", "startd", "small"}, 0, CtlParms::RESUME_CLASS, {"small"}},
      {{"capture", "month_end"}, 0, CtlParms::CAPTURE, {"month_end"}},
      {{"version"}, 0, CtlParms::VERSION, {}},
      {{"purgeschedd"}, 0, CtlParms::PURGE_SCHEDD, {}},
      // The refusals.
      {{"purge"}, -1, CtlParms::PURGE, {}},
      {{"capture"}, -3, CtlParms::CAPTURE, {}},
      {{"frobnicate"}, -2, -1, {}},
      {{"STOP"}, -2, -1, {}},
      {{"start", "later"}, -2, -1, {}},
      {{"drain", "classA"}, -2, -1, {}},
      {{"resume", "everything"}, -2, -1, {}},
  };
  for (const KeywordCase& each : cases) {
    SCOPED_TRACE(describe(each.words));
    // The tool's own words come first: the keyword stands at an index of its own.
    std::vector<std::string> line = {"qmctl", "-q"};
    // The two leading words put the keyword at index 2, which is the index given to setCtlParms.
    // {"drain", "startd"} becomes a line of four words with "drain" at 2.
    line.insert(line.end(), each.words.begin(), each.words.end());
    // The pointers lead into the strings held by line, so line must not grow or change from here
    // until the call returns. The closing null is not counted in the size passed on.
    std::vector<char*> argv;
    for (std::string& word : line) argv.push_back(word.data());
    argv.push_back(nullptr);
    CtlParms parms(0);
    // Set by hand so that a matching code below must have come from setCtlParms. This matters for
    // the -1 and -3 rows, where the keyword is known and its code is stored although the call is
    // refused for lack of a word.
    parms.control_code = -1;
    EXPECT_EQ(parms.setCtlParms(static_cast<int>(line.size()), argv.data(), 2), each.result);
    if (each.result == -2) continue;
    EXPECT_EQ(parms.control_code, each.code);
    std::vector<std::string> got;
    for (int i = 0; i < parms.list.size(); ++i) got.push_back(parms.list[i].chars());
    EXPECT_EQ(got, each.list);
    EXPECT_EQ(parms.uid, static_cast<int>(getuid()));
    EXPECT_EQ(std::string(parms.user_name.chars()), std::string(get_userid().chars()));
  }
}

TEST(ControlParmsTest, AKeywordIndexOutsideTheLineIsNoKeyword) {
  std::string qmctl = "qmctl";
  char* argv[] = {qmctl.data(), nullptr};
  CtlParms parms(0);
  // Index 1 equals the word count, and argv[1] is the closing null, so the bound has to be tested
  // before the word is read.
  EXPECT_EQ(parms.setCtlParms(1, argv, 1), -2);
  // Here index 0 is within the count of 1, so the null array itself has to be noticed.
  EXPECT_EQ(parms.setCtlParms(1, nullptr, 0), -2);
}

TEST(ControlParmsTest, PtpHostListHoldsOneCopiedNameUntilFreed) {
  char** list = nullptr;
  int count = 0;
  std::string host = "node1.example.org";
  set_ptp_hostlist(&list, host.c_str(), &count);
  // Changing the source after the call shows that the list holds its own characters. A kept
  // pointer would now read "Xode1.example.org".
  host[0] = 'X';
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(list[0], "node1.example.org");
  EXPECT_EQ(list[1], nullptr);
  free_ptp_hostlist(&list);
  EXPECT_EQ(list, nullptr);
  free_ptp_hostlist(&list);  // a freed list may be given back again
}

}  // namespace
