// The master's daemons across processes: which it starts and with which arguments, the restart
// after a death with its obituary and the restart limit, SIGHUP, a reconfiguration that stops and
// starts the start daemon, SIGINT, SIGTERM with a daemon that ignores it, and the configurations
// that start nothing. The real negotiator, schedd, start daemon and starter where the case allows;
// the recording stand-in (daemon_stand_in.cpp) where a case needs its behaviour.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "DaemonsWorld.h"

namespace master_test {
namespace {

TEST_F(DaemonsWorld, FirstCentralManagerMachineStartsTheThreeDaemonsWithTheirArguments) {
  keywords_["CENTRAL_MANAGER_LIST"] = this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["STARTD_RUNS_HERE"] = "true";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_negotiator", "Qmill_schedd", "Qmill_startd"}, seen));
  // The whole command line is compared, so an extra, missing or reordered argument fails as well
  // as a wrong one.
  EXPECT_EQ(seen["Qmill_negotiator"].command(), "Qmill_negotiator -f -c " + comm());
  EXPECT_EQ(seen["Qmill_schedd"].command(), "Qmill_schedd -f -c " + comm());
  EXPECT_EQ(seen["Qmill_startd"].command(), "Qmill_startd -f -c " + comm());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
  EXPECT_TRUE(children_of(master_.pid()).empty());
}

TEST_F(DaemonsWorld, DrainFlagAndDirectoriesShapeTheArgumentLists) {
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["STARTD_RUNS_HERE"] = "true";
  // Both daemons get the same core directory, so the two expected lists differ only in what the
  // master itself does with it.
  keywords_["STARTD_COREDIR"] = dir_.file("core");
  keywords_["SCHEDD_COREDIR"] = dir_.file("core");
  stand_in("SCHEDD");
  stand_in("STARTD");
  write_config();
  ASSERT_TRUE(start({"-f", "-d"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  // The -d of the master reaches the start daemon alone, and -C stands before -c here but after it
  // for the schedd. The order is part of what is checked.
  EXPECT_EQ(seen["Qmill_startd"].command(), "Qmill_startd -f -d -C " + dir_.file("core") + " -c " + comm());
  EXPECT_EQ(seen["Qmill_schedd"].command(), "Qmill_schedd -f -c " + comm() + " -C " + dir_.file("core"));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(DaemonsWorld, SecondMachineOfTheListStartsNoNegotiator) {
  // The .invalid domain is reserved and never resolves, so the first entry cannot turn out to be
  // this machine. The host is in the list, but not in first place.
  keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid " + this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  stand_in("SCHEDD");
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd"}, seen));
  // Checked only once the schedd is up, so that the log already covers a start of daemons and its
  // silence means something.
  EXPECT_EQ(log().find("Qmill_negotiator started"), std::string::npos) << log();
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(DaemonsWorld, DeathsRestartWithOneObituaryUntilTheLimitEndsTheMaster) {
  // With a limit of 2, the first and second death of the schedd lead to a restart and the third
  // ends the master.
  keywords_["RESTARTS_PER_HOUR"] = "2";
  keywords_["PUBLISH_OBITUARIES"] = "true";
  keywords_["OBITUARY_LOG_LENGTH"] = "5";
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["STARTD_RUNS_HERE"] = "true";
  stand_in("STARTD");
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  // Kept for the last check, which runs when the master is gone and can no longer be asked for its
  // children.
  pid_t startd = seen["Qmill_startd"].pid;

  pid_t schedd = seen["Qmill_schedd"].pid;
  // The schedd has a log whose lines the obituary can show.
  std::string schedd_log_path = dir_.file("log/SchedLog");
  // OBITUARY_LOG_LENGTH is 5, so the schedd may only be killed once its log holds at least five
  // complete lines.
  ASSERT_TRUE(eventually([&] { return count_of(ScratchDir::read(schedd_log_path), "\n") >= 5; }));
  for (int death = 1; death <= 2; ++death) {
    // SIGSEGV is signal 11, the number expected in the log line and in the obituary.
    ASSERT_EQ(kill(schedd, SIGSEGV), 0);
    // A new pid alone is not enough. The log must also name that pid as started, so that the next
    // kill meets a restart the master has already recorded.
    ASSERT_TRUE(eventually([&] {
      seen = children_of(master_.pid());
      // count() comes before operator[], which would otherwise insert an empty Child for a schedd
      // that is missing between death and restart.
      return seen.count("Qmill_schedd") && seen["Qmill_schedd"].pid != schedd &&
             log().find("Qmill_schedd started, pid = " + std::to_string(seen["Qmill_schedd"].pid)) != std::string::npos;
    })) << log();
    schedd = seen["Qmill_schedd"].pid;
    // The loop counter serves as the expected number of occurrences: one such line after the first
    // death, two after the second.
    ASSERT_TRUE(wait_log("\"Qmill_schedd\" on \"" + this_host() + "\" died due to signal 11, attempting to restart\n",
                         death));
    EXPECT_EQ(temp_files(), 0);
  }
  std::vector<std::string> sent = mails();
  // Two deaths have been logged by now but only one mail exists: the second death of the same
  // daemon brings no further obituary.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: Quarrymill Problem\n"), std::string::npos) << sent[0];
  // The first blank line ends the mail's headers; adding 2 steps over its two newlines to the
  // start of the body.
  std::string body = sent[0].substr(sent[0].find("\n\n") + 2);
  // Comparing the position with 0 demands that the body begins with this sentence, not merely that
  // it holds it.
  EXPECT_EQ(body.find("\"Qmill_schedd\" on \"" + this_host() + "\" died due to signal 11\n"), 0u) << body;
  EXPECT_NE(body.find("***** The last 5 lines of the \"Qmill_schedd\" logfile follow: *****\n"), std::string::npos)
      << body;
  // The tail holds the schedd's own log lines.
  std::string schedd_log = ScratchDir::read(schedd_log_path);
  // This finds the end of the opening note, five asterisks and two newlines. Those are 7
  // characters, hence the 7 below: with from = 100 and to = 180 the tail is the 73 characters
  // starting at 107.
  size_t from = body.find("*****\n\n");
  size_t to = body.find("\n ***** End of the last 5 lines");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << body;
  std::istringstream tail(body.substr(from + 7, to - from - 7));
  int lines = 0;
  for (std::string one; std::getline(tail, one);) {
    // An empty string is found in any text, so blank lines would pass the check below and would
    // also count as proof of a tail.
    if (one.empty()) continue;
    ++lines;
    // The log has been read after the mail was made and may have grown, so a line only has to
    // occur somewhere in it, not at its end.
    EXPECT_NE(schedd_log.find(one), std::string::npos) << one;
  }
  // Without this, a tail with no lines would pass, because the loop would have checked nothing.
  EXPECT_GT(lines, 0) << body;

  // The third death, one more than RESTARTS_PER_HOUR allows.
  ASSERT_EQ(kill(schedd, SIGSEGV), 0);
  // No signal goes to the master here. It has to end by itself, and with status 1 rather than the
  // 0 of an ordered stop.
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << log();
  sent = mails();
  ASSERT_EQ(sent.size(), 2u);
  // The order of the two mails is not relied on. If neither holds HELP!, the second is taken and
  // the next check fails with its text.
  std::string help = sent[0].find("HELP!") != std::string::npos ? sent[0] : sent[1];
  EXPECT_TRUE(holds_in_order(help, {"HELP!\n", "The Qmill_master Daemon on [" + this_host() +
                                                   "] has exceeded 2 restarts/hour for [Qmill_schedd]\n",
                                    "Quarrymill will be terminated.\n"}));
  // The SIGTERM carries the pid of the first start daemon, which shows both that it was stopped
  // with the master and that the schedd's deaths had not caused it to be replaced.
  EXPECT_NE(record("Qmill_startd").find("term " + std::to_string(startd)), std::string::npos) << record("Qmill_startd");
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(DaemonsWorld, KilledDaemonRestartsWithoutObituaryAndAnExitIsLogged) {
  keywords_["PUBLISH_OBITUARIES"] = "true";
  both_stand_ins();
  // The first schedd exits with status 3 and its successor stays up; otherwise the wait for both
  // children below could not settle.
  setenv("QM_STAND_IN_Qmill_schedd", "exit-once:3", 1);
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  // No child is waited for before this, since the first schedd may be gone before the test could
  // see it.
  ASSERT_TRUE(wait_log("\"Qmill_schedd\" on \"" + this_host() + "\" exited with status 3, attempting to restart\n"));
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  // The exit's obituary.
  ASSERT_TRUE(eventually([&] { return mails().size() == 1; }));
  EXPECT_NE(mails()[0].find("\"Qmill_schedd\" on \"" + this_host() + "\" exited with status 3\n"), std::string::npos);

  pid_t startd = seen["Qmill_startd"].pid;
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  ASSERT_TRUE(wait_log("\"Qmill_startd\" on \"" + this_host() + "\" died due to signal 9, attempting to restart\n"));
  // The mails are counted after the replacement is up, so that an obituary sent along with the
  // restart would already be there.
  ASSERT_TRUE(eventually([&] {
    seen = children_of(master_.pid());
    return seen.count("Qmill_startd") && seen["Qmill_startd"].pid != startd;
  }));
  // Still the one mail about the exit: the death by SIGKILL was logged and led to a restart, but
  // added no obituary.
  EXPECT_EQ(mails().size(), 1u);
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(DaemonsWorld, HangupReconfigurationAndInterrupt) {
  both_stand_ins();
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  // The pids are carried from step to step. Each step compares with the processes left by the one
  // before, so the order of the steps matters.
  pid_t schedd = seen["Qmill_schedd"].pid;
  pid_t startd = seen["Qmill_startd"].pid;

  // SIGHUP: each running daemon gets SIGHUP once.
  ASSERT_EQ(master_.signal(SIGHUP), 0);
  // The count must be exactly one for each pid; a SIGHUP delivered twice would not satisfy it.
  ASSERT_TRUE(eventually([&] {
    return count_of(record("Qmill_schedd"), "hup " + std::to_string(schedd)) == 1 &&
           count_of(record("Qmill_startd"), "hup " + std::to_string(startd)) == 1;
  })) << record("Qmill_schedd") << record("Qmill_startd");

  // The start daemon turned off: SIGTERM, awaited, no new one.
  keywords_["STARTD_RUNS_HERE"] = "false";
  // The file has to be rewritten before the signal, because the master rereads its configuration
  // when SIGHUP arrives.
  write_config();
  ASSERT_EQ(master_.signal(SIGHUP), 0);
  std::string term = "term " + std::to_string(startd);
  ASSERT_TRUE(eventually([&] { return record("Qmill_startd").find(term) != std::string::npos; }));
  ASSERT_TRUE(wait_children({"Qmill_schedd"}, seen));
  // An unchanged pid shows that the reconfiguration left the schedd running while it stopped its
  // neighbour.
  EXPECT_EQ(seen["Qmill_schedd"].pid, schedd);
  // The lines about a death begin with this text, as in "Qmill_startd" on "host" died or exited. A
  // stop the configuration asked for must not be logged as one.
  EXPECT_EQ(log().find("\"Qmill_startd\" on"), std::string::npos) << log();

  // On again: a new start daemon.
  keywords_["STARTD_RUNS_HERE"] = "true";
  write_config();
  ASSERT_EQ(master_.signal(SIGHUP), 0);
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  EXPECT_NE(seen["Qmill_startd"].pid, startd);
  // Updated so that the SIGINT step compares with the second start daemon; against the first pid
  // it would be satisfied before anything had happened.
  startd = seen["Qmill_startd"].pid;

  // SIGINT: every daemon stopped and started afresh; the master stays.
  ASSERT_EQ(master_.signal(SIGINT), 0);
  ASSERT_TRUE(eventually([&] {
    seen = children_of(master_.pid());
    // Exactly two children, both with new pids: this rules out the moments when an old daemon is
    // still ending or only one has come back.
    return seen.size() == 2 && seen.count("Qmill_schedd") && seen["Qmill_schedd"].pid != schedd &&
           seen.count("Qmill_startd") && seen["Qmill_startd"].pid != startd;
  })) << log();
  EXPECT_NE(record("Qmill_schedd").find("term " + std::to_string(schedd)), std::string::npos);
  EXPECT_TRUE(master_.running());
  EXPECT_TRUE(wait_serving());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

TEST_F(DaemonsWorld, TerminationKillsADaemonThatIgnoresSigterm) {
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  keywords_["STARTD_RUNS_HERE"] = "true";
  // Kept short so that the test need not sit out a long grace period; the same 2 appears in the
  // expected log line.
  keywords_["DAEMON_STOP_TIMEOUT"] = "2";
  stand_in("SCHEDD");
  stand_in("STARTD");
  // Only the start daemon ignores SIGTERM. The schedd stays obedient, so one run shows both ways a
  // daemon can end.
  setenv("QM_STAND_IN_Qmill_startd", "ignore-term", 1);
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd", "Qmill_startd"}, seen));
  int status = master_.stop(SIGTERM, 60000);
  // Having to kill a daemon does not spoil the master's own exit status, which remains 0.
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  EXPECT_NE(record("Qmill_schedd").find("term " + std::to_string(seen["Qmill_schedd"].pid)), std::string::npos);
  EXPECT_NE(log().find("Qmill_startd (pid " + std::to_string(seen["Qmill_startd"].pid) +
                       ") did not end within 2 seconds after SIGTERM; sending SIGKILL.\n"),
            std::string::npos)
      << log();
}

// One setting that must keep the master from starting any daemon, with the message that explains
// it.
struct RefusalCase {
  const char* name;
  const char* keyword;
  const char* value;  // "<noexec>": a file that cannot be executed
  const char* line;   // "<path>" stands for that file
};

// googletest finds this by argument-dependent lookup and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// DaemonsWorld is an ordinary fixture, so the parameter comes in through WithParamInterface beside
// it, not through TestWithParam.
class DaemonRefusals : public DaemonsWorld, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DaemonRefusals, StartNothingAndEndTheMaster) {
  const RefusalCase& c = GetParam();
  both_stand_ins();
  std::string value = c.value;
  if (value == "<noexec>") value = dir_.write("not_executable", "#!/bin/sh\n");
  // Set after both_stand_ins(), so that the case's value replaces whatever was put under the same
  // keyword there. ScheddEmpty depends on this order.
  keywords_[c.keyword] = value;
  write_config();
  ASSERT_TRUE(start({"-f"}));
  // There is no wait_serving() here: the master is expected to give up during start-up, so only
  // its end can be awaited.
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << err() << log();
  std::string line = c.line;
  size_t at = line.find("<path>");
  // The placeholder is 6 characters long. For StarterNotExecutable the line becomes
  // "Qmill_starter=", the path of the written file and ": cannot execute."; ScheddEmpty has no
  // placeholder and stays as it is.
  if (at != std::string::npos) line.replace(at, 6, value);
  // Joined because the case does not say whether its line goes to standard error or to the log;
  // either will do.
  std::string text = err() + log();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_NE(err().find("Quarrymill will be terminated.\n"), std::string::npos) << err();
  EXPECT_EQ(text.find(" started, pid = "), std::string::npos) << text;
  // The records back up the log: one bad setting must also hold back the daemon that is configured
  // correctly.
  EXPECT_TRUE(record("Qmill_schedd").empty());
  EXPECT_TRUE(record("Qmill_startd").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DaemonRefusals,
    ::testing::Values(RefusalCase{"StarterNotExecutable", "STARTER", "<noexec>",
                                  "Qmill_starter=<path>: cannot execute."},
                      RefusalCase{"ScheddEmpty", "SCHEDD", "", "Qmill_schedd not specified in config file.\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The parameter is the complete option list handed to start(), so the same refusal is checked for
// both ways of starting.
class CommunicationDirectory : public DaemonsWorld, public ::testing::WithParamInterface<std::vector<std::string>> {};

// With -n the check comes with the daemons' start, without the report.
TEST_P(CommunicationDirectory, OthersMayWriteStartsNothing) {
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  stand_in("SCHEDD");
  // Changed before the start, as the directory is examined while the master comes up. chmod sets
  // the mode exactly, whatever the umask.
  ASSERT_EQ(chmod(comm().c_str(), 0777), 0);
  write_config();
  ASSERT_TRUE(start(GetParam()));
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << log();
  std::vector<std::string> sent = mails();
  // Exactly one mail: the problem must not be reported a second time on the way out.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("Subject: Quarrymill Problem\n"), std::string::npos);
  EXPECT_NE(sent[0].find("Quarrymill daemons cannot run on " + this_host() +
                         " with this communication directory access problem."),
            std::string::npos)
      << sent[0];
  EXPECT_TRUE(record("Qmill_schedd").empty());
}

INSTANTIATE_TEST_SUITE_P(Options, CommunicationDirectory,
                         ::testing::Values(std::vector<std::string>{"-f"}, std::vector<std::string>{"-f", "-n"}));

// A supervising thread that cannot start ends the master with 1, the daemons started so far first
// getting SIGTERM.
TEST_F(DaemonsWorld, SupervisingThreadThatCannotStartStopsTheOthersFirst) {
  both_stand_ins();
  // Off at first, so that the master comes up without needing the thread that the probe refuses.
  keywords_["STARTD_RUNS_HERE"] = "false";
  write_config();
  setenv("QM_PROBE_NO_THREAD_FOR", "Qmill_startd", 1);
  // The probe program reads QM_PROBE_NO_THREAD_FOR and returns -EAGAIN for the thread of that
  // name; other threads start normally.
  ASSERT_TRUE(start({"-f"}, QM_MASTER_PROBE));
  // The running master has its own copy of the environment, so this only keeps the hook away from
  // processes started later by the test.
  unsetenv("QM_PROBE_NO_THREAD_FOR");
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_schedd"}, seen));
  // The start daemon wanted now: its thread is refused.
  keywords_["STARTD_RUNS_HERE"] = "true";
  write_config();
  ASSERT_EQ(master_.signal(SIGHUP), 0);
  int status = master_.wait(60000);
  EXPECT_EQ(exit_code(status), 1) << status << "\n" << log();
  EXPECT_NE(log().find("Cannot start new Qmill_startd thread. rc = "), std::string::npos) << log();
  std::string term = "term " + std::to_string(seen["Qmill_schedd"].pid);
  // Polled, because the master may be gone before the schedd has written down the signal it
  // received.
  EXPECT_TRUE(eventually([&] { return record("Qmill_schedd").find(term) != std::string::npos; }));
  // The schedd that was started does not outlive the master.
  EXPECT_TRUE(eventually([&] { return children_named("qm_master_stand_in").empty(); }));
}

TEST_F(DaemonsWorld, NoStartOptionStartsNone) {
  both_stand_ins();
  write_config();
  ASSERT_TRUE(start({"-f", "-n"}));
  ASSERT_TRUE(wait_serving());
  std::string line = std::string("NOT Starting \"") + QM_DAEMON_STAND_IN + "\" because the -n option was specified.\n";
  ASSERT_TRUE(wait_log(line, 2));
  EXPECT_TRUE(children_of(master_.pid()).empty());
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

// The active central manager's master asks its negotiator for the active schedds and hands the
// public one out to a client of 15 under its full name.
TEST_F(DaemonsWorld, ActiveCentralManagerHandsOutItsPublicSchedd) {
  keywords_["CENTRAL_MANAGER_LIST"] = this_host();
  keywords_["SCHEDD_RUNS_HERE"] = "true";
  admin_text_ = "[machine " + this_host() + "]\nschedd_host = true\n";
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  std::map<std::string, Child> seen;
  ASSERT_TRUE(wait_children({"Qmill_negotiator", "Qmill_schedd"}, seen));
  ASSERT_TRUE(wait_log("Requesting list of active schedds from central manager."));
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  // Only the first entry of the result carries the canonical name, and it belongs to the list. It
  // is therefore copied into full_name before freeaddrinfo().
  ASSERT_EQ(getaddrinfo(this_host().c_str(), nullptr, &hints, &found), 0);
  std::string full_name = found->ai_canonname != nullptr ? found->ai_canonname : this_host();
  freeaddrinfo(found);
  std::string answer;
  // The list fills once the negotiator counts the schedd as up; the timer asks again at 10 s, 20 s ...
  EXPECT_TRUE(eventually(
      [&] {
        TestProcess client;
        std::string why;
        std::string out = dir_.file("client.out");
        // The output of the previous try is removed, so that a client which writes nothing cannot
        // pass off an old answer as its own.
        unlink(out.c_str());
        if (client.start({QM_SCHEDD_LIST_CLIENT, "--port", keywords_["MASTER_STREAM_PORT"], "--munge-socket",
                          munge_.socket()},
                         out, dir_.file("client.err"), why) != 0) {
          return false;
        }
        client.wait(60000);
        answer = ScratchDir::read(out);
        // "end" alone is a complete but still empty list, and no text at all means the client got
        // no answer. Both lead to another try.
        return answer != "end\n" && !answer.empty();
      },
      std::chrono::seconds(120)))
      << answer << log();
  // The name is handed out in lower case, while the resolver may return capitals.
  for (char& c : full_name) c = static_cast<char>(tolower(c));
  // The full comparison also shows that there is one schedd in the list and no more.
  EXPECT_EQ(answer, "schedd " + full_name + "\nend\n") << log();
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 60000)), 0) << log();
}

}  // namespace
}  // namespace master_test
