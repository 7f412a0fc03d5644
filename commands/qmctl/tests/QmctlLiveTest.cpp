// qmctl against the real Qmill_master and its daemons: who may stop the cluster, the orders the
// master passes on to the start daemon and the schedd, reconfiguration, recycle and stop, a
// second machine without a master, the schedd's purge and the class checks against the central
// manager.
#include <signal.h>
#include <unistd.h>

#include "QmctlClusterWorld.h"

namespace qmctl_test {
namespace {

// The fixture adds nothing of its own. A test that needs other settings changes keywords_ or
// admin_text_ before it calls start_cluster, because that call writes the configuration the
// daemons start with.
class QmctlLiveTest : public QmctlClusterWorld {};

// The refused attempts come first, while the cluster must survive them; root's stop comes last
// because it ends what the other checks look at.
TEST_F(QmctlLiveTest, OnlyAnAdministratorStopsTheClusterAndThenEveryDaemonEnds) {
  ASSERT_TRUE(start_cluster());
  RunResult refused = qmctl({"stop"}, "nobody");
  EXPECT_EQ(refused.code(), 1) << shown(refused);
  EXPECT_EQ(refused.out, "qmctl: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n")
      << shown(refused);
  // qmctl's own test is a courtesy: with a configuration of its own that names nobody an
  // administrator, the request goes out, and the master refuses it by the connection's identity.
  std::string cluster_config = ScratchDir::read(dir_.file("Qmill_config"));
  // The extra line goes into a separate file that only the next qmctl run reads, through
  // QMILL_CONFIG. The running master keeps its own configuration, so nobody stays a
  // non-administrator there.
  std::string lenient = dir_.write("Qmill_config.lenient", cluster_config + "QMILL_ADMIN = root nobody\n");
  RunResult sent = qmctl({"stop"}, "nobody", lenient);
  EXPECT_EQ(sent.code(), 1) << shown(sent);
  EXPECT_EQ(sent.out, "qmctl: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n")
      << shown(sent);
  // Both refusals print the same text and end with 1, so qmctl's output cannot show who refused.
  // This line in the log does: the second request got as far as the master.
  EXPECT_TRUE(wait_log("Only the Quarrymill administrator is permitted to issue control commands."));
  // A wait that returns -1 means the process was still running when the time was up, here after
  // two seconds.
  EXPECT_EQ(master_.wait(2000), -1) << "the master ended:\n" << log();
  EXPECT_EQ(count_of(log(), "Got SHUTDOWN command"), 0) << log();

  RunResult stop = qmctl({"stop"});
  EXPECT_EQ(stop.code(), 0) << shown(stop);
  EXPECT_TRUE(sent_to(stop, host_)) << shown(stop);
  // The master has to end before the daemons are looked at below, since it is the one that stops
  // them.
  int status = master_.wait(90000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  EXPECT_NE(log().find("Got SHUTDOWN command from \"root\""), std::string::npos) << log();
  // Each daemon ended on the master's SIGTERM: none needed the SIGKILL, none is left.
  EXPECT_EQ(count_of(log(), "sending SIGKILL"), 0) << log();
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still count as
  // existing, so a daemon must have been reaped as well as ended.
  for (const auto& entry : daemons_) EXPECT_NE(kill(entry.second.pid, 0), 0) << entry.first;
  EXPECT_TRUE(wait_daemon_log("StartLog", "Shutdown completed. Exiting now.\n"));
  EXPECT_TRUE(wait_daemon_log("SchedLog", "Shutdown completed. Exiting now.\n"));
  EXPECT_TRUE(wait_daemon_log("NegotiatorLog", "Killed by SIGTERM\n"));
  EXPECT_EQ(sanitizer_reports(), "");
}

TEST_F(QmctlLiveTest, DrainOfTheNamedHostsStartDaemonGoesThroughItsMaster) {
  ASSERT_TRUE(start_cluster(false));
  RunResult drain = qmctl({"-h", master_test::this_host(), "drain", "startd"});
  EXPECT_EQ(drain.code(), 0) << shown(drain);
  EXPECT_TRUE(sent_to(drain, host_)) << shown(drain);
  // The two logs show the two legs of the order: the master receives DRAINSTARTD, then the start
  // daemon receives DRAIN.
  EXPECT_TRUE(wait_log("Got DRAINSTARTD command from \"root\""));
  EXPECT_TRUE(wait_daemon_log("StartLog", "Got DRAIN command."));
  // -q keeps the success quiet.
  RunResult quiet = qmctl({"-q", "resume", "startd"});
  EXPECT_EQ(quiet.code(), 0) << shown(quiet);
  EXPECT_EQ(quiet.out, "") << shown(quiet);
  EXPECT_TRUE(wait_log("Got RESUMESTARTD command from \"root\""));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

TEST_F(QmctlLiveTest, DrainedScheddRefusesSubmissionsUntilResumed) {
  ASSERT_TRUE(start_cluster(false));
  // Jobs of a class no machine has stay queued.
  const std::string script = "#!/bin/sh\n# @ queue\nexit 0\n";
  ASSERT_EQ(submit("nowhere", script), submitted(1));
  RunResult drain = qmctl({"drain", "schedd"});
  EXPECT_EQ(drain.code(), 0) << shown(drain);
  EXPECT_TRUE(sent_to(drain, host_)) << shown(drain);
  // An exit code of 0 from qmctl tells only that the order was sent. Without this wait the next
  // submission could reach the schedd before the drain and be accepted.
  ASSERT_TRUE(wait_daemon_log("SchedLog", "The schedd is drained: new jobs are refused."));
  EXPECT_EQ(submit("nowhere", script), "submit rc -11");
  RunResult resume = qmctl({"resume", "schedd"});
  EXPECT_EQ(resume.code(), 0) << shown(resume);
  ASSERT_TRUE(wait_daemon_log("SchedLog", "The schedd takes new jobs again."));
  // The refused submission used up no job number: job 1 came before the drain, and the next
  // accepted one is job 2.
  EXPECT_EQ(submit("nowhere", script), submitted(2));
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

TEST_F(QmctlLiveTest, ReconfigMakesTheMasterReadItsEditedConfiguration) {
  keywords_["RESTARTS_PER_HOUR"] = "5";
  ASSERT_TRUE(start_cluster(false));
  keywords_["RESTARTS_PER_HOUR"] = "3";
  // The master started with 5; this changes only the file on disk. A logged value of 3 can
  // therefore come only from the reread that reconfig causes.
  write_config();
  RunResult reconfig = qmctl({"reconfig"});
  EXPECT_EQ(reconfig.code(), 0) << shown(reconfig);
  EXPECT_TRUE(sent_to(reconfig, host_)) << shown(reconfig);
  EXPECT_TRUE(wait_log("Got RECONFIG command from \"root\""));
  EXPECT_TRUE(wait_log("CONFIG - Master::init_params - RestartsPerHour = 3\n"));
  // The master and its daemons go on serving.
  EXPECT_EQ(master_.wait(0), -1) << log();
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

TEST_F(QmctlLiveTest, RecycleEndsTheOldMasterWithZeroAndANewOneRunsNewDaemons) {
  ASSERT_TRUE(start_cluster(false));
  pid_t first = master_.pid();
  RunResult recycle = qmctl({"recycle"});
  EXPECT_EQ(recycle.code(), 0) << shown(recycle);
  EXPECT_TRUE(sent_to(recycle, host_)) << shown(recycle);
  int status = master_.wait(120000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
  pid_t recycled = background_master();
  ASSERT_GT(recycled, 0) << log();
  EXPECT_NE(recycled, first);
  std::map<std::string, Child> again;
  // The map is filled afresh on each try, so it ends up holding one snapshot with all the expected
  // daemons, taken while the master's port was in use.
  ASSERT_TRUE(eventually([&] {
    again = master_test::children_of(recycled);
    for (const std::string& name : daemon_names()) {
      if (again.count(name) == 0) return false;
    }
    return test_sockets::tcp_port_taken(port("MASTER_STREAM_PORT"));
  }, std::chrono::seconds(60))) << log();
  // The map daemons_ still holds the pids of the first master's children, as start_cluster is not
  // called again.
  for (const auto& entry : again) EXPECT_NE(entry.second.pid, daemons_[entry.first].pid) << entry.first;
  // The new master takes the next order.
  ASSERT_TRUE(eventually([&] { return test_sockets::tcp_port_taken(port("SCHEDD_STREAM_PORT")); }));
  RunResult stop = qmctl({"stop"});
  EXPECT_EQ(stop.code(), 0) << shown(stop);
  int end = -1;
  // The new master was not started through master_, so it is waited for by pid, which works only
  // for a child of this process. WNOHANG makes each try return at once, so the 90 seconds stay the
  // limit.
  EXPECT_TRUE(eventually([&] { return waitpid(recycled, &end, WNOHANG) == recycled; }, std::chrono::seconds(90)))
      << log();
  EXPECT_EQ(exit_code(end), 0) << end << "\n" << log();
}

// A second machine of the administration file runs no master (its name does not even resolve):
// the local master stops, the other is reported, and the command ends with 1.
TEST_F(QmctlLiveTest, ClusterStopReportsTheMachineWithoutAMaster) {
  // With the central manager elsewhere, start_cluster expects no negotiator and waits for just the
  // ports of the schedd and the start daemon.
  keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
  admin_text_ += "[machine host2.invalid]\n";
  ASSERT_TRUE(start_cluster(false));
  RunResult stop = qmctl({"-g", "stop"});
  // One failed host is enough for exit code 1, even though the order to the local master went out.
  EXPECT_EQ(stop.code(), 1) << shown(stop);
  EXPECT_TRUE(sent_to(stop, host_)) << shown(stop);
  EXPECT_NE(stop.out.find("qmctl: 4071-183 Error occurred sending stop command to host2.invalid\n"), std::string::npos)
      << shown(stop);
  int status = master_.wait(90000);
  EXPECT_EQ(exit_code(status), 0) << status << "\n" << log();
}

TEST_F(QmctlLiveTest, PurgeEndsTheStepsOfTheMachineAsRemoved) {
  ASSERT_TRUE(start_cluster());
  ASSERT_EQ(submit("small", "#!/bin/sh\n# @ queue\nsleep 600\n"), submitted(1));
  // The job sleeps far longer than the waits here, so it does not end by itself. Purging before it
  // runs would give another state sequence than the Starting, Running, Removed expected below.
  ASSERT_TRUE(wait_running(1));
  RunResult purge = qmctl({"purge", host_});
  EXPECT_EQ(purge.code(), 0) << shown(purge);
  EXPECT_EQ(purge.out, "qmctl: Sent purge command to host " + host_ + "\n") << shown(purge);
  EXPECT_TRUE(wait_daemon_log("SchedLog", "Purge from root: 1 steps ended on 1 machines."));
  EXPECT_TRUE(wait_daemon_log("NegotiatorLog", step_of(1) + " state change Starting(old)->Running(cur)->Removed(new)"));
}

TEST_F(QmctlLiveTest, ClassOrdersAreCheckedAgainstTheCentralManagersMachines) {
  // The class check relies on the machines the central manager knows, so this test waits for the
  // start daemon's report.
  ASSERT_TRUE(start_cluster());
  RunResult unknown = qmctl({"drain", "startd", "nosuchclass"});
  EXPECT_EQ(unknown.code(), 22) << shown(unknown);
  EXPECT_NE(unknown.out.find("nosuchclass"), std::string::npos) << shown(unknown);
  // The word allclasses passes the check although the machine's stanza lists no class of that
  // name.
  RunResult all = qmctl({"drain", "startd", "allclasses"});
  EXPECT_EQ(all.code(), 0) << shown(all);
  EXPECT_TRUE(sent_to(all, host_)) << shown(all);
  EXPECT_TRUE(wait_log("Got DRAINCLASS command from \"root\""));
  EXPECT_TRUE(wait_daemon_log("StartLog", "Got DRAIN_CLASS command."));
  RunResult resume = qmctl({"-h", master_test::this_host(), "resume", "startd", "classA"});
  EXPECT_EQ(resume.code(), 0) << shown(resume);
  EXPECT_TRUE(sent_to(resume, host_)) << shown(resume);
  EXPECT_TRUE(wait_daemon_log("StartLog", "Got RESUMECLASS command."));
  RunResult elsewhere = qmctl({"-h", master_test::this_host(), "resume", "startd", "nosuchclass"});
  EXPECT_EQ(elsewhere.code(), 22) << shown(elsewhere);
  // The single entry belongs to the classA order; a second would mean that the order for the
  // unknown class had reached the start daemon.
  EXPECT_EQ(count_of(daemon_log("StartLog"), "Got RESUMECLASS command."), 1);
  EXPECT_EQ(exit_code(master_.stop(SIGTERM, 90000)), 0) << log();
}

}  // namespace
}  // namespace qmctl_test
