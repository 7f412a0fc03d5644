// qmchres as a program: the option cases that end before anything is sent, and against a test
// listener in the central manager's place the request each set of option words folds into.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RequestListenerWorld.h"
#include "qm/ClientText.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage =
    "Usage: qmchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ] [ -U [ + | - ] userlist "
    "] [ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation "
    "}\n";

class QmchresOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

TEST_F(QmchresOptions, RefusedBeforeSending) {
  run_table({
      {"-R alone", QM_QMCHRES, {"-R", "r1"}, "", kUsage, 0},
      {"no -R", QM_QMCHRES, {"-d", "30"}, "", "qmchres: 4071-869 4071-869 Reservation ID is required.\n" + kUsage, 1},
      {"all with a host", QM_QMCHRES, {"-h", "all", "nodeA", "-R", "r1"}, "", kUsage, 1},
      {"-i without a value", QM_QMCHRES, {"-i", "-R", "r1"}, "",
       "qmchres: 4071-872 The argument for the -i option is missing or missing a blank.\n" + kUsage, 1},
      {"-s not yes or no", QM_QMCHRES, {"-s", "maybe", "-R", "r1"}, "", kUsage, 1},
      {"-d not a number", QM_QMCHRES, {"-d", "+", "x", "-R", "r1"}, "", kUsage, 1},
      {"-n with two numbers", QM_QMCHRES, {"-n", "2", "3", "-R", "r1"}, "", kUsage, 1},
      {"-t with three words", QM_QMCHRES, {"-t", "12/24", "08:00", "x", "-R", "r1"}, "", kUsage, 1},
      {"-n after -h", QM_QMCHRES, {"-h", "nodeA", "-n", "2", "-R", "r1"}, "",
       "qmchres: 4071-039 The -n option is not compatible with any of the following options: -h, -j, -f.\n" +
           kUsage,
       1},
      {"-U without users", QM_QMCHRES, {"-U", "-R", "r1"}, "",
       "qmchres: 4071-848 No userlist was specified. userlist is required with the -U option.\n" + kUsage, 1},
      {"-R without a value", QM_QMCHRES, {"-d", "3", "-R"}, "",
       "qmchres: 4071-848 No reservation was specified. reservation is required with the -R option.\n" + kUsage, 1},
  });
}

class QmchresListener : public jobtools_test::RequestListenerWorld {
 protected:
  // The last request line the listener recorded.
  std::string last_request() {
    std::string seen = requests();
    if (!seen.empty() && seen.back() == '\n') seen.pop_back();
    return seen.substr(seen.rfind('\n') == std::string::npos ? 0 : seen.rfind('\n') + 1);
  }
};

// The folding of the option words into the request's fields, one row per command line; each row
// lists the parts its request line must hold.
TEST_F(QmchresListener, TheOptionWordsFoldIntoOneRequest) {
  const std::string host = schedd_run::full_host();
  ASSERT_TRUE(listen("0"));
  const long long eight = cvt_dateTime_to_utc("08:00", "qmchres");
  ASSERT_GT(eight, 0);
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {{"-d", "+", "30"}, {" duration 3 1800 ", " start -1 0 ", " nodes -1 0 [] "}},
      {{"-d", "30"}, {" duration 2 1800 "}},
      {{"-d", "-30"}, {" duration 3 -1800 "}},
      {{"-d", "-", "30"}, {" duration 3 -1800 "}},
      {{"-n", "-", "2", "-d", "30"}, {" nodes 5 -2 [] ", " duration 2 1800 "}},
      {{"-t", "+15"}, {" start 1 900 "}},
      {{"-t", "08:00"}, {" start 0 " + std::to_string(eight) + " "}},
      {{"-U", "+alice", "bob"}, {" users 12 [\"alice\" \"bob\"] "}},
      {{"-U", "+", "alice", "bob"}, {" users 12 [\"alice\" \"bob\"] "}},
      {{"-U", "alice", "bob"}, {" users 11 [\"alice\" \"bob\"] "}},
      {{"-G", "-", "staff"}, {" groups 16 [\"staff\"] "}},
      {{"-h", "+", schedd_run::this_host()}, {" nodes 7 0 [\"" + host + "\"] "}},
      {{"-h", "all"}, {" nodes 6 0 [\"all\"] "}},
      {{"-j", "5.0"}, {" nodes 9 0 [] step \"" + host + ".5.0\" "}},
      {{"-s", "yes", "-i", "no"}, {" shared 1 idle 0 "}},
      {{"-u", "daemon", "-g", "staff"}, {" owner 1 \"daemon\" group 1 \"staff\""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.push_back("-R");
    words.push_back("3");
    Ran ran = tool(QM_QMCHRES, words);
    EXPECT_EQ(ran.code, 0) << ran.all();
    EXPECT_EQ(ran.out, "qmchres: The request to change reservation " + host + ".3.r has been sent to Quarrymill.\n")
        << ran.all();
    const std::string line = last_request();
    EXPECT_NE(line.find("code 124 "), std::string::npos) << line;
    EXPECT_NE(line.find("chres id \"" + host + ".3.r\""), std::string::npos) << line;
    for (const std::string& part : c.parts) EXPECT_NE(line.find(part), std::string::npos) << c.words[0] << ": " << line;
  }

  // Two records for one field: nothing is sent, the usage text and the refusal.
  const int before = count_of(requests(), "code 124 ");
  Ran twice = tool(QM_QMCHRES, {"-U", "alice", "-U", "+bob", "-R", "3"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_EQ(twice.out, kUsage +
                           "qmchres: 4071-867 Unable to complete the request. qm_change_reservation() returns "
                           "RESERVATION_REQUEST_DATA_NOT_VALID.\n")
      << twice.all();
  Ran shifted = tool(QM_QMCHRES, {"-t", "08:00", "-t", "+5", "-R", "3"});
  EXPECT_EQ(shifted.code, 1) << shifted.all();
  // Minutes whose seconds leave the 32-bit range.
  Ran huge = tool(QM_QMCHRES, {"-d", "40000000", "-R", "3"});
  EXPECT_EQ(huge.code, 1) << huge.all();
  EXPECT_EQ(count_of(requests(), "code 124 "), before);

  // The central manager's refusal is named, also in quiet mode.
  ASSERT_TRUE(listen("-21"));
  Ran refused = tool(QM_QMCHRES, {"-q", "-t", "+10", "-R", "3"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out,
            "qmchres: 4071-867 Unable to complete the request. qm_change_reservation() returns "
            "RESERVATION_WRONG_STATE.\n")
      << refused.all();
}

}  // namespace
