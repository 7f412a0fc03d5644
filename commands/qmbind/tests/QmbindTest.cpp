// qmbind as a program: the option cases end before anything is sent (the central manager of the
// scratch configuration does not listen, so a request that goes out comes back as -5); against a
// test listener in the central manager's place, the request as it arrives (jobs and steps apart,
// hosts and the reservation id made full) and the report of each answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "RequestListenerWorld.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage = "Usage: qmbind { -? | -H | -v | [ -q ] { -r | -R reservation_id } jobsteplist }\n";

class QmbindOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

TEST_F(QmbindOptions, RefusedBeforeSendingAndUnansweredRequests) {
  const std::string host = schedd_run::full_host();
  const std::string unreachable =
      "qmbind: 4071-301 An error occurred while receiving data from the Qmill_negotiator daemon on host " +
      schedd_run::this_host() + ".\n";
  run_table({
      {"-?", QM_QMBIND, {"-?"}, "", kUsage, 0},
      {"no arguments", QM_QMBIND, {}, "", kUsage, 1},
      {"-R without its id", QM_QMBIND, {"-R"}, "",
       "qmbind: 4071-881 The ID of an existing reservation must be provided when binding job steps to a "
       "reservation.\n" + kUsage,
       1},
      {"no steps", QM_QMBIND, {"-R", "res1"}, "",
       "qmbind: 4071-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n" +
           kUsage,
       1},
      {"-r and -R", QM_QMBIND, {"-r", "-R", "res1", host + ".1.0"}, "", kUsage, 1},
      {"neither -r nor -R", QM_QMBIND, {host + ".1.0"}, "", kUsage, 1},
      {"unknown letter", QM_QMBIND, {"-Z", host + ".1.0"}, "", kUsage, 1},
      {"a word that is no step", QM_QMBIND, {"-r", host + "..1"}, "",
       "qmbind: \"" + host + "..1\" is not a valid job or job step.\n"
       "qmbind: 4071-867 Unable to complete the request. qm_bind() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"
       "qmbind: 4071-883 Unbind request failed. The job steps have not been unbound from their respective "
       "reservations.\n",
       1},
      // No central manager answers: the user is sent to qmq, and nothing more is said.
      {"no answer", QM_QMBIND, {"-R", "res1", host + ".1.0"}, "",
       unreachable + "qmbind: 4071-874 qm_bind() returns RESERVATION_API_CANT_CONNECT. Please use qmq to check "
                     "whether the request has been granted.\n",
       1},
      {"no answer, quiet", QM_QMBIND, {"-q", "-r", host + ".1"}, "",
       unreachable + "qmbind: 4071-874 qm_bind() returns RESERVATION_API_CANT_CONNECT. Please use qmq to check "
                     "whether the request has been granted.\n",
       1},
  });
  Ran help = tool(QM_QMBIND, {"-H"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
  EXPECT_NE(help.out.find(" -r  Specifies unbind operation."), std::string::npos) << help.out;
}

// The listener answers every request with the value it is given and records it.
class QmbindListener : public jobtools_test::RequestListenerWorld {};

TEST_F(QmbindListener, TheRequestAndTheReportOfEachAnswer) {
  const std::string host = schedd_run::full_host();
  const std::string short_host = schedd_run::this_host();
  const std::string reservation = host + ".3.r";
  ASSERT_TRUE(listen("0"));
  // Steps with and without their step number, the local host filled in, the id made full.
  Ran bound = tool(QM_QMBIND, {"-R", "3", short_host + ".7.1", "8", "-q"});
  EXPECT_EQ(bound.out, "") << bound.all();
  EXPECT_EQ(bound.code, 0);
  ASSERT_TRUE(eventually([&] { return count_of(requests(), "code 126 ") >= 1; })) << requests();
  EXPECT_NE(requests().find("bind jobs [\"" + host + ".8\"] steps [\"" + host + ".7.1\"] id \"" + reservation +
                            "\" unbind 0"),
            std::string::npos)
      << requests();
  Ran loud = tool(QM_QMBIND, {"-R", reservation, host + ".7.1"});
  EXPECT_EQ(loud.out, "qmbind: Request to bind job steps to reservation " + reservation +
                          " has been sent to Quarrymill.\n")
      << loud.all();
  Ran unbound = tool(QM_QMBIND, {"-r", host + ".7.1", host + ".7.2"});
  EXPECT_EQ(unbound.out, "qmbind: Request to unbind job steps from their respective reservations has been sent to "
                         "Quarrymill.\n")
      << unbound.all();
  ASSERT_TRUE(eventually([&] { return count_of(requests(), "code 126 ") >= 3; })) << requests();
  EXPECT_NE(requests().find("bind jobs [] steps [\"" + host + ".7.1\" \"" + host + ".7.2\"] id \"\" unbind 1"),
            std::string::npos)
      << requests();

  // A refusal names the code's name; binding and unbinding each say what failed.
  ASSERT_TRUE(listen("-17"));
  Ran missing = tool(QM_QMBIND, {"-R", "nosuch.1.r", host + ".7.1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out,
            "qmbind: 4071-867 Unable to complete the request. qm_bind() returns RESERVATION_NOT_EXIST.\n"
            "qmbind: 4071-882 Bind request failed. The job steps are not bound to reservation nosuch.1.r.\n")
      << missing.all();
  ASSERT_TRUE(listen("-18"));
  Ran none = tool(QM_QMBIND, {"-q", "-r", host + ".7.1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out,
            "qmbind: 4071-867 Unable to complete the request. qm_bind() returns RESERVATION_REQUEST_DATA_NOT_VALID.\n"
            "qmbind: 4071-883 Unbind request failed. The job steps have not been unbound from their respective "
            "reservations.\n")
      << none.all();
}

}  // namespace
