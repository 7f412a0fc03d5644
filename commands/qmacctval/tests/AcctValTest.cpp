// qmacctval's answers by exit status, and its system-call mode hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScratchDir.h"
#include "SetSyscalls.h"

namespace {

// code is the status as the parent process sees it: exit(-1) arrives as 255, because eight bits of
// it are kept.
struct AccountCase {
  const char* name;
  std::vector<std::string> arguments;
  int code;
};

class AcctValRun : public ::testing::Test {
 protected:
  ProgramRun acctval(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {QM_ACCTVAL_PROGRAM};
    // The program's path goes first, so the third argument of a case becomes argv[3], the account
    // number.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(dir_, argv);
  }
  ScratchDir dir_;
};

// Parameters are added in a class of their own so that the version test can use AcctValRun without
// any.
class AcctVal : public AcctValRun, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AcctVal, AnswersByExitStatusAlone) {
  ProgramRun ran = acctval(GetParam().arguments);
  EXPECT_EQ(ran.code, GetParam().code) << ran.all();
  EXPECT_EQ(ran.out + ran.err, "");
}

// AllowedLater passes "99" at argv[4] and matches at argv[5]. ThreeArguments makes argc 4, below
// the 5 the program needs.
INSTANTIATE_TEST_SUITE_P(
    Accounts, AcctVal,
    ::testing::Values(AccountCase{"AllowedLater", {"a", "b", "1234", "99", "1234"}, 0},
                      AccountCase{"AllowedFirst", {"a", "b", "1234", "1234"}, 0},
                      AccountCase{"NoPrefixMatch", {"a", "b", "1234", "99", "12345"}, 255},
                      AccountCase{"CaseCounts", {"a", "b", "ABC", "abc"}, 255},
                      AccountCase{"EmptyAccountAgainstNumbers", {"a", "b", "", "99"}, 255},
                      AccountCase{"ThreeArguments", {"a", "b", "1234"}, 255},
                      AccountCase{"NoArguments", {}, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// "-v" stands where an allowed number would and differs from "1234", so without the version check
// the status would be 255.
TEST_F(AcctValRun, VersionAnywhereIsAllItDoes) {
  ProgramRun ran = acctval({"a", "b", "1234", "-v"});
  EXPECT_EQ(ran.code, 0) << ran.all();
  EXPECT_EQ(ran.out.rfind("qmacctval        1.1.0.0  ", 0), 0u) << ran.all();
  EXPECT_NE(ran.out.find("  131\n"), std::string::npos) << ran.all();
}

TEST(SetSyscalls, AnswersItsArgument) {
  EXPECT_EQ(SetSyscalls(7), 7);
  EXPECT_EQ(SetSyscalls(0), 0);
}

}  // namespace
