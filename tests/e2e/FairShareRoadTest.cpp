// Fair share on the road of a job: a job of nobody's that burns CPU is charged by the schedd, the
// schedd reports its usage table (153) and the central manager merges it, and the next job of
// nobody's gets a priority that reads the merged used shares. The schedd killed and restarted by
// the master: its table comes back from its spool, its next report carries the same usage and
// the merged record does not drop. With fair share off a report from root is answered 0 and not
// merged; one from an ordinary user is never run (daemon-only; "bin": nobody is this cluster's
// product user, whom the daemons take for one of theirs).
//
// qmfs under the backfill scheduler: the display of the merged table, a save to a file, a reset
// that reaches the schedd and a restore from the saved file that brings the usage back through
// the schedd's answer; its refusals for a user who is no administrator, under the default
// scheduler, and without a central manager; its option rules.
#include <signal.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "FairShareListing.h"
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
                       ".out\n# @ error = " + name + ".err\n" + job_keywords_ + "# @ queue\n" +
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
  std::string job_keywords_;  // further "# @ ..." lines of the jobs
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

using e2e::fair_share_entry_lines;

// The save file's lines, each unscrambled (the writer's per-character shift of 47 within the 95
// printable characters, undone).
std::vector<std::string> saved_lines(const std::string& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    for (char& c : line) {
      if (c >= 0x20 && c <= 0x7e) c = static_cast<char>(0x20 + (c - 0x20 + 95 - 47) % 95);
    }
    lines.push_back(line);
  }
  return lines;
}

class FairShareCommandRoad : public FairShareRoad {
 protected:
  void SetUp() override {
    use_scheduler("BACKFILL");
    job_keywords_ = "# @ wall_clock_limit = 600\n";
    FairShareRoad::SetUp();
  }
  Ran qmfs(const std::vector<std::string>& arguments, const std::string& user = "") const {
    return tool("qmfs", arguments, user);
  }
  // Waits until qmfs lists nobody's user line with used shares above 0: that line, or empty.
  std::string wait_used_line() const {
    std::string found;
    eventually(
        [&] {
          for (const std::string& line : fair_share_entry_lines(qmfs({}).out)) {
            std::vector<std::string> words = e2e::words_of(line);
            if (words.size() == 4 && words[0] == "nobody" && words[1] == "user" && std::atoi(words[3].c_str()) > 0) {
              found = line;
              return true;
            }
          }
          return false;
        },
        kLong);
    return found;
  }
};

TEST_F(FairShareCommandRoad, DisplaySaveResetAndRestoreOfTheMergedTable) {
  std::string job = burner("burn", 250);
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(wait_job_gone(job));
  ASSERT_TRUE(wait_log("NegotiatorLog", "Add record for USER_nobody into globalCMFairShareHashtable for the first time",
                       1, kLong));
  std::string used_line = wait_used_line();
  ASSERT_FALSE(used_line.empty()) << qmfs({}).all();

  Ran shown = qmfs({});
  ASSERT_EQ(0, shown.code()) << shown.all();
  EXPECT_EQ(0u, shown.out.find("Current Time: ")) << shown.out;
  for (const char* text : {"\nFAIR_SHARE_TOTAL_SHARES = 100000\n", "\nFAIR_SHARE_INTERVAL = 1 hours\n\n",
                           "\nName                 Type  Allocated Shares Used Shares\n"}) {
    EXPECT_NE(std::string::npos, shown.out.find(text)) << text << shown.out;
  }
  std::vector<std::string> entries = fair_share_entry_lines(shown.out);
  bool user_seen = false, group_seen = false;
  std::string group;
  for (const std::string& line : entries) {
    std::vector<std::string> words = e2e::words_of(line);
    ASSERT_EQ(4u, words.size()) << line;
    if (words[0] == "nobody" && words[1] == "user") {
      user_seen = true;
      EXPECT_EQ("10", words[2]);
      char expected[128];
      snprintf(expected, sizeof expected, "%-20s %-5s %16d %11d", "nobody", "user", 10, std::atoi(words[3].c_str()));
      EXPECT_EQ(expected, line);
    }
    if (words[1] == "group") {
      group_seen = true;
      group = words[0];
    }
  }
  EXPECT_TRUE(user_seen && group_seen) << shown.out;
  Ran only_user = qmfs({"-u", "nobody"});
  ASSERT_EQ(0, only_user.code()) << only_user.all();
  ASSERT_EQ(1u, fair_share_entry_lines(only_user.out).size()) << only_user.out;
  EXPECT_EQ(0u, fair_share_entry_lines(only_user.out)[0].find("nobody ")) << only_user.out;
  Ran both = qmfs({"-u", "nobody", "-g", group});
  ASSERT_EQ(0, both.code()) << both.all();
  EXPECT_EQ(2u, fair_share_entry_lines(both.out).size()) << both.out;

  // A save names its file; the file holds the save time, then one line per record.
  std::string saves = path("saves");
  ASSERT_EQ(0, run({"/bin/mkdir", "-p", saves}).code());
  long long before_save = static_cast<long long>(time(nullptr));
  Ran saved = qmfs({"-s", saves});
  ASSERT_EQ(0, saved.code()) << saved.all();
  const std::string saved_text = "qmfs: The fair share data has been saved in the file ";
  ASSERT_EQ(0u, saved.out.find(saved_text)) << saved.out;
  std::string file = saved.out.substr(saved_text.size(), saved.out.find(" of the central manager.") - saved_text.size());
  EXPECT_EQ(0u, file.find(saves + "/fair_share.")) << file;
  std::vector<std::string> lines = saved_lines(file);
  ASSERT_GE(lines.size(), 3u) << file;
  long long stamp = std::atoll(lines[0].c_str());
  EXPECT_GE(stamp, before_save - 1);
  EXPECT_LE(stamp, static_cast<long long>(time(nullptr)));
  bool nobody_saved = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> words = e2e::words_of(lines[i]);
    ASSERT_EQ(3u, words.size()) << lines[i];
    EXPECT_TRUE(words[1] == "0" || words[1] == "1") << lines[i];
    EXPECT_GT(std::atof(words[2].c_str()), 0.0) << lines[i];
    nobody_saved = nobody_saved || (words[0] == "nobody" && words[1] == "0");
  }
  EXPECT_TRUE(nobody_saved);
  EXPECT_TRUE(wait_log("NegotiatorLog", "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file " + file));

  // A reset empties the table and reaches the schedd.
  Ran reset = qmfs({"-r"});
  ASSERT_EQ(0, reset.code()) << reset.all();
  EXPECT_EQ("qmfs: request has been sent to Quarrymill.\n", reset.out);
  EXPECT_TRUE(wait_log("NegotiatorLog", "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET."));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RESET order has been sent to Schedd "));
  EXPECT_TRUE(wait_log("SchedLog", "FairShareOrder (155) from "));
  EXPECT_TRUE(wait_log("NegotiatorLog", "RESET order received by Schedd "));
  Ran emptied = qmfs({});
  ASSERT_EQ(0, emptied.code()) << emptied.all();
  EXPECT_TRUE(fair_share_entry_lines(emptied.out).empty()) << emptied.out;

  // A restore from the saved file: one RESTORE order, and once the schedd answered the usage is
  // back.
  Ran restored = qmfs({"-r", file});
  ASSERT_EQ(0, restored.code()) << restored.all();
  EXPECT_TRUE(wait_log("NegotiatorLog", "RESTORE order has been sent to Schedd "));
  EXPECT_EQ(1, count_of(log("NegotiatorLog"), "RESTORE order has been sent to Schedd "));
  EXPECT_EQ(1, count_of(log("NegotiatorLog"), "RESET order has been sent to Schedd "));  // the reset's only
  EXPECT_TRUE(wait_log("NegotiatorLog", "RESTORE order received by Schedd "));
  EXPECT_TRUE(wait_log("SchedLog", "RESTORE "));
  EXPECT_FALSE(wait_used_line().empty()) << qmfs({}).all();

  // Not an administrator: refused, the table kept.
  Ran user = qmfs({}, "nobody");
  EXPECT_EQ(1, user.code()) << user.all();
  EXPECT_EQ("qmfs: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n", user.out);
  Ran user_reset = qmfs({"-r"}, "nobody");
  EXPECT_EQ(1, user_reset.code()) << user_reset.all();
  EXPECT_NE(std::string::npos, user_reset.out.find("4071-025")) << user_reset.out;
  EXPECT_FALSE(fair_share_entry_lines(qmfs({}).out).empty());

  // No central manager.
  ASSERT_TRUE(stop_cluster());
  Ran alone = qmfs({});
  EXPECT_EQ(1, alone.code()) << alone.all();
  EXPECT_EQ("qmfs: 4071-041 Failed to connect to Quarrymill.\n", alone.out);
}

TEST_F(FairShareCommandRoad, OptionsOfTheCommand) {
  const std::string usage =
      "Usage: qmfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-?"}, 0, usage},
      {{"-s"}, 1, usage},
      {{"-s", "/tmp", "-u", "x"}, 1, usage},
      {{"-r", "-g", "x"}, 1, usage},
      {{"-u", "-g", "g"}, 1,
       "qmfs: 4071-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
      {{"-x"}, 1, usage},
  };
  for (const Case& c : cases) {
    Ran ran = qmfs(c.arguments);
    EXPECT_EQ(c.code, ran.code()) << ran.all();
    EXPECT_EQ(c.out, ran.out) << ran.all();
  }
  Ran help = qmfs({"-H"});
  EXPECT_EQ(0, help.code());
  EXPECT_EQ(0u, help.out.find(usage.substr(0, usage.size() - 1))) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("Options:")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find(" -s savedir  Saves a snapshot")) << help.out;
  Ran version = qmfs({"-v"});
  EXPECT_EQ(0, version.code());
  EXPECT_EQ(0u, version.out.find("qmfs ")) << version.out;
  // A name of more than 20 characters is printed whole.
  std::string long_name(26, 'u');
  Ran listed = qmfs({"-u", long_name});
  ASSERT_EQ(0, listed.code()) << listed.all();
  ASSERT_EQ(1u, fair_share_entry_lines(listed.out).size()) << listed.out;
  EXPECT_EQ(0u, fair_share_entry_lines(listed.out)[0].find(long_name + " user ")) << listed.out;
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

  // qmfs under the default scheduler.
  Ran shown = tool("qmfs", {});
  EXPECT_EQ(1, shown.code()) << shown.all();
  EXPECT_EQ("qmfs: The scheduler in use does not support this function. This function is only available under the "
            "\"BACKFILL\" scheduler.\n",
            shown.out);
}

}  // namespace
