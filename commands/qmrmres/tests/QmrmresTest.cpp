// qmrmres as a program: the option cases end before anything is sent (the central manager of the
// scratch configuration does not listen, so a request that goes out comes back as -5); against a
// test listener in the central manager's place, the request as it arrives (hosts and ids made
// full, "all" kept) and the report of each answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "RequestListenerWorld.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage =
    "Usage: qmrmres { -? | -H | -v | [ -q ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ] | -R { all | "
    "reservationlist } } }\n";

class QmrmresOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

TEST_F(QmrmresOptions, RefusedBeforeSendingAndUnansweredRequests) {
  const std::string unreachable =
      "qmrmres: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
      schedd_run::this_host() + ".\n";
  const std::string timed_out = unreachable +
                                "qmrmres: 4071-874 qm_remove_reservation() returns RESERVATION_API_CANT_CONNECT. "
                                "Please use qmqres to check whether the request has been granted.\n";
  run_table({
      {"-?", QM_QMRMRES, {"-?"}, "", kUsage, 0},
      {"no option", QM_QMRMRES, {}, "", kUsage, 1},
      {"only -q", QM_QMRMRES, {"-q"}, "", kUsage, 1},
      {"all followed by an id", QM_QMRMRES, {"-R", "all", "r1"}, "", kUsage, 1},
      {"-R twice", QM_QMRMRES, {"-R", "r1", "-R", "r2"}, "", kUsage, 1},
      {"a bare word", QM_QMRMRES, {"r1"}, "", kUsage, 1},
      {"unknown letter", QM_QMRMRES, {"-Z", "-R", "r1"}, "", kUsage, 1},
      {"-R without ids", QM_QMRMRES, {"-R"}, "",
       "qmrmres: 4071-848 No reservationlist was specified. reservationlist is required with the -R option.\n" + kUsage,
       1},
      {"-u without users", QM_QMRMRES, {"-u"}, "",
       "qmrmres: 4071-848 No userlist was specified. userlist is required with the -u option.\n" + kUsage, 1},
      {"-g without groups", QM_QMRMRES, {"-g"}, "",
       "qmrmres: 4071-848 No grouplist was specified. grouplist is required with the -g option.\n" + kUsage, 1},
      {"-h without hosts", QM_QMRMRES, {"-h"}, "",
       "qmrmres: 4071-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage, 1},
      // No central manager answers: the user is sent to qmqres, also in quiet mode.
      {"no answer", QM_QMRMRES, {"-R", "all"}, "", timed_out, 1},
      {"no answer, quiet", QM_QMRMRES, {"-q", "-u", "alice"}, "", timed_out, 1},
  });
  Ran help = tool(QM_QMRMRES, {"-H"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Reservations owned by each of these users will be canceled."), std::string::npos)
      << help.out;
}

// The listener answers every request with the value it is given and records it.
class QmrmresListener : public jobtools_test::RequestListenerWorld {};

TEST_F(QmrmresListener, TheRequestAndTheReportOfEachAnswer) {
  const std::string host = schedd_run::full_host();
  const std::string short_host = schedd_run::this_host();
  ASSERT_TRUE(listen("0"));
  // "all" alone goes as it is and prints only the success line.
  Ran every = tool(QM_QMRMRES, {"-R", "all"});
  EXPECT_EQ(every.code, 0) << every.all();
  EXPECT_EQ(every.out, "qmrmres: The request to remove reservations has been sent to the central manager.\n")
      << every.all();
  // Ids made full; users and hosts in one request, the hosts full.
  Ran ids = tool(QM_QMRMRES, {"-q", "-R", "3", short_host + ".4.r"});
  EXPECT_EQ(ids.out, "") << ids.all();
  EXPECT_EQ(ids.code, 0);
  Ran filters = tool(QM_QMRMRES, {"-u", "alice", "bob", "-h", short_host, "-g", "staff", "-q"});
  EXPECT_EQ(filters.code, 0) << filters.all();
  ASSERT_TRUE(eventually([&] { return count_of(requests(), "code 125 ") >= 3; })) << requests();
  const std::string seen = requests();
  EXPECT_NE(seen.find("rmres hosts [] users [] groups [] ids [\"all\"]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("rmres hosts [] users [] groups [] ids [\"" + host + ".3.r\" \"" + host + ".4.r\"]"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("rmres hosts [\"" + host + "\"] users [\"alice\" \"bob\"] groups [\"staff\"] ids []"),
            std::string::npos)
      << seen;

  // A refusal names the code's name, also in quiet mode.
  ASSERT_TRUE(listen("-14"));
  Ran refused = tool(QM_QMRMRES, {"-q", "-R", "all"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out,
            "qmrmres: 4071-867 Unable to complete the request. qm_remove_reservation() returns "
            "RESERVATION_NOT_SUPPORTED.\n")
      << refused.all();
}

}  // namespace
