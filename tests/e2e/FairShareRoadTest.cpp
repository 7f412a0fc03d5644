// Fair share on the road of a job: a job of nobody's that burns CPU is charged by the schedd, the
// schedd reports its usage table (153) and the central manager merges it, and the next job of
// nobody's gets a priority that reads the merged used shares. The schedd killed and restarted by
// the master: its table comes back from its spool, its next report carries the same usage and
// the merged record does not drop. With fair share off a report from root is answered 0 and not
// merged; one from an ordinary user is never run (daemon-only; "bin": nobody is this cluster's
// product user, whom the daemons take for one of theirs).
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

constexpr auto kLong = std::chrono::seconds(150);

// The number after the last occurrence of text in the log's text; -1 when there is none.
double number_after_last(const std::string& log, const std::string& text) {
  size_t at = log.rfind(text);
  if (at == std::string::npos) return -1;
  return std::strtod(log.c_str() + at + text.size(), nullptr);
}

class FairShareRoad : public e2e::ClusterWorld {
 protected:
  void SetUp() override {
    extra_["FAIR_SHARE_TOTAL_SHARES"] = fair_share_on_ ? "100000" : "0";
    extra_["FAIR_SHARE_INTERVAL"] = "1";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_FAIRSHARE";
    extra_["MACHINE_UPDATE_INTERVAL"] = "2";
    admin_extra_ = "[user nobody]\nfair_shares = 10\n";
    e2e::ClusterWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's whose shell loops until it has used at least the CPU ticks (1/100 s).
  std::string burner(const std::string& name, int ticks) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " + name +
                       ".out\n# @ error = " + name + ".err\n# @ queue\n" +
                       "while :; do read -r stat < /proc/$$/stat; set -- $stat; [ \"${14}\" -ge " +
                       std::to_string(ticks) + " ] && break; i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; done\n";
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }

  // Sends a usage report of one user's record from the test client: its output.
  Ran report_as(const std::string& user) const {
    std::vector<std::string> argv = {QM_CM_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     std::to_string(port("NEGOTIATOR_STREAM_PORT")), "--code", "153",
                                     "--fair-share-user", "intruder", "--cpu", "50"};
    if (!user.empty()) argv.insert(argv.end(), {"--as-user", user});
    return run(argv);
  }

  bool fair_share_on_ = true;
  std::string work_;
};

TEST_F(FairShareRoad, TheUsageOfAJobReachesTheCentralManagerAndThePriorityOfTheNextJob) {
  std::string first = burner("burn", 250);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(wait_job_gone(first));

  // The schedd's report is merged under its machine's name.
  ASSERT_TRUE(wait_log("NegotiatorLog", "FAIRSHARE: Got SendFairShareDataCmd from ", 1, kLong));
  std::string cm_log = log("NegotiatorLog");
  size_t from = cm_log.find("FAIRSHARE: Got SendFairShareDataCmd from ");
  std::string schedd = e2e::words_of(cm_log.substr(from, cm_log.find('\n', from) - from)).back();
  EXPECT_EQ(schedd.substr(0, schedd.find('.')), host());
  ASSERT_TRUE(wait_log("NegotiatorLog", "FAIRSHARE: SendFairShareDataInboundTransaction: Added " + schedd +
                                            " to contributing_schedds. Number of Schedds = 1"));
  ASSERT_TRUE(wait_log("NegotiatorLog",
                       "Add record for USER_nobody into globalCMFairShareHashtable for the first time"));
  const std::string dump = "FAIRSHARE: cmFairShareHashtable::updateOneRecord: USER_nobody: Cpu: ";
  ASSERT_TRUE(wait_log("NegotiatorLog", dump));
  cm_log = log("NegotiatorLog");
  double merged = number_after_last(cm_log, dump);
  EXPECT_GE(merged, 2.0) << cm_log;
  ASSERT_TRUE(wait_log("SchedLog", "FairShare (153) to "));
  EXPECT_NE(log("SchedLog").find("ack=1, "), std::string::npos) << log("SchedLog");

  // The next job's priority reads the merged used shares: above 0 and not above the merged cpu
  // over 1200 x 1 x P / 100000 seconds per share (the record ages a little before it is read).
  double processors = number_after_last(cm_log, "number_of_processors has been changed from 0 to ");
  ASSERT_GT(processors, 0) << cm_log;
  // The first job's priorities were computed before anything was merged: the next line is the
  // second job's.
  const std::string priority = "USER_nobody: total_shares = 10, used_shares = ";
  int computed = count_of(log("NegotiatorLog"), priority);
  std::string second = burner("short", 1);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(wait_log("NegotiatorLog", priority, computed + 1));
  EXPECT_GE(count_of(log("NegotiatorLog"), "FAIRSHARE: void cmStep::get_fair_share_values(): Step "), computed + 1);
  double used = number_after_last(log("NegotiatorLog"), priority);
  EXPECT_GT(used, 0);
  EXPECT_LE(used, merged / (1200.0 * processors / 100000.0));
  ASSERT_TRUE(wait_job_gone(second));

  // The second job's usage is merged first (one report per charged job: the first was taken
  // before the second job was submitted).
  ASSERT_TRUE(wait_log("SchedLog", "FairShare (153) to ", 2));
  ASSERT_TRUE(wait_log("NegotiatorLog", dump, 2));
  // The schedd killed: the master starts it again, its table comes back from the spool and its
  // first report carries what the merged record already holds for it.
  allow_obituaries(1);
  int reports = count_of(log("NegotiatorLog"), "FAIRSHARE: Got SendFairShareDataCmd from ");
  double before = number_after_last(log("NegotiatorLog"), dump);
  int dumps = count_of(log("NegotiatorLog"), dump);
  pid_t schedd_pid = daemon_pid("Qmill_schedd");
  ASSERT_GT(schedd_pid, 0);
  ASSERT_EQ(0, kill(schedd_pid, SIGKILL));
  ASSERT_GT(wait_daemon("Qmill_schedd", schedd_pid), 0);
  ASSERT_TRUE(wait_log("NegotiatorLog", "FAIRSHARE: Got SendFairShareDataCmd from ", reports + 1, kLong));
  ASSERT_TRUE(wait_log("NegotiatorLog", dump, dumps + 1)) << "SchedLog:\n" << log("SchedLog");
  cm_log = log("NegotiatorLog");
  double removed = number_after_last(cm_log, "Remove Old Contribution From " + schedd + ": USER_nobody: Cpu: ");
  double added = number_after_last(cm_log, "Add New Contribution From " + schedd + ": USER_nobody: Cpu: ");
  double after = number_after_last(cm_log, dump);
  // The seconds between two reports age a record by well under 1% at a time constant of 1200 s.
  EXPECT_NEAR(added, removed, removed * 0.01) << cm_log;
  EXPECT_GE(after, before * 0.99) << cm_log;
}

class FairShareOffRoad : public FairShareRoad {
 protected:
  void SetUp() override {
    fair_share_on_ = false;
    FairShareRoad::SetUp();
  }
};

TEST_F(FairShareOffRoad, AReportIsAnsweredZeroAndNotMergedAndOnlyDaemonsMaySendOne) {
  Ran root = report_as("");
  ASSERT_EQ(0, root.code()) << root.all();
  EXPECT_EQ("ack 0\n", root.out);
  ASSERT_TRUE(wait_log("NegotiatorLog", "is rejected as Fair Share Scheduling is not on."));
  std::string cm_log = log("NegotiatorLog");
  EXPECT_EQ(1, count_of(cm_log, "FAIRSHARE_WARNING: virtual void SendFairShareDataInboundTransaction::do_command(): "
                                "Data in test from "));
  EXPECT_EQ(std::string::npos, cm_log.find("receiveNewData")) << cm_log;

  // From an ordinary user the transaction never runs: no answer, nothing logged by it.
  Ran user = report_as("bin");
  EXPECT_NE(0, user.code()) << user.all();
  ASSERT_TRUE(wait_log("NegotiatorLog", "transaction 153 is for daemons only and user bin may not send it"));
  EXPECT_EQ(1, count_of(log("NegotiatorLog"), "FAIRSHARE: Got SendFairShareDataCmd from "));
}

}  // namespace
