// qmqres as a program against a scratch configuration whose central manager does not listen: the
// option cases, which end before the query, and a query that finds no central manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobToolsWorld.h"
#include "VersionLine.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage =
    "Usage: qmqres { -? | -H | -v | [ -l | -r ] [ -s ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ] [ -b "
    "begin_time ] [ -e end_time ] | -R reservationlist } }\n";
const std::string kBadTime =
    "qmqres: 4071-846 Time is not specified or the time format is not valid. The time should be specified using the "
    "format:  [mm/dd[/[cc]yy] ]HH:MM\n";

class QmqresOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

TEST_F(QmqresOptions, RefusedBeforeTheQuery) {
  run_table({
      {"-?", QM_QMQRES, {"-?"}, "", kUsage, 0},
      {"-l -r", QM_QMQRES, {"-l", "-r"}, "",
       "qmqres: 4071-038 The -r option and the -l option are not compatible.\n" + kUsage, 1},
      {"-r -l", QM_QMQRES, {"-r", "-s", "-l"}, "",
       "qmqres: 4071-038 The -l option and the -r option are not compatible.\n" + kUsage, 1},
      {"-R with -u", QM_QMQRES, {"-R", "x", "-u", "y"}, "",
       "qmqres: 4071-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e.\n" +
           kUsage,
       1},
      {"-e before -R", QM_QMQRES, {"-e", "10:00", "-R", "7"}, "",
       "qmqres: 4071-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e.\n" +
           kUsage,
       1},
      {"-b of three words", QM_QMQRES, {"-b", "1", "2", "3"}, "", kUsage, 1},
      {"-u without names", QM_QMQRES, {"-u"}, "",
       "qmqres: 4071-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage, 1},
      {"-u before another option", QM_QMQRES, {"-u", "-l"}, "",
       "qmqres: 4071-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage, 1},
      {"-g without names", QM_QMQRES, {"-g"}, "",
       "qmqres: 4071-848 No grouplist was specified. grouplist is required with the -g option.\n" + kUsage, 1},
      {"-h without names", QM_QMQRES, {"-h", "-s"}, "",
       "qmqres: 4071-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage, 1},
      {"-R without ids", QM_QMQRES, {"-R"}, "",
       "qmqres: 4071-848 No reservationlist was specified. A reservationlist is required with the -R option.\n" +
           kUsage,
       1},
      {"-b 25:00", QM_QMQRES, {"-b", "25:00"}, "", kBadTime + kUsage, 1},
      {"-e 12/24 10:60", QM_QMQRES, {"-e", "12/24", "10:60"}, "", kBadTime + kUsage, 1},
      {"-e without a time", QM_QMQRES, {"-e"}, "", kBadTime + kUsage, 1},
      {"a bare word", QM_QMQRES, {"nobody"}, "", kUsage, 1},
      {"a bare word after a flag", QM_QMQRES, {"-l", "nobody"}, "", kUsage, 1},
      {"unknown letter", QM_QMQRES, {"-Z"}, "", kUsage, 1},
      {"an id without its number", QM_QMQRES, {"-R", "somehost.x"}, "",
       "qmqres: 4071-870 Encountered one or more errors while processing the list of reservation IDs.\n", 1},
  });
  Ran version = tool(QM_QMQRES, {"-v"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, expected_version_line("qmqres"));
  Ran help = tool(QM_QMQRES, {"-H"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind(kUsage + "\nOptions:\n\n -?  Provides a short usage message.\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\n\n -l  Specifies that a long listing be generated for each\n     reservation to be "
                          "queried.\n\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("\n\n -u userlist\n     Specifies a blank-delimited list of users."), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("\n\n -R reservationlist\n     Specifies a blank-delimited list of reservation IDs to be\n"
                          "     queried. Input for reservation IDs takes the form [host.]rid[.r]\n     where:\n"
                          "     host - Is the name"),
            std::string::npos)
      << help.out;
  EXPECT_TRUE(help.out.ends_with("r    - Indicates that this is a reservation ID. Optional.\n\n")) << help.out;
}

TEST_F(QmqresOptions, NoCentralManagerAnswers) {
  write_config();
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"-l", "-u", "nobody"}, {"-R", "7"}}) {
    Ran ran = tool(QM_QMQRES, arguments);
    EXPECT_EQ(ran.out,
              "qmqres: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
                  schedd_run::this_host() + ".\n")
        << ran.all();
    EXPECT_EQ(ran.code, 1) << ran.all();
  }
}

}  // namespace
