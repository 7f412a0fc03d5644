// Fair-share orders across two test hosts under the backfill scheduler: qmh01 (A) runs the
// central manager, a schedd and a start daemon, qmh02 (B) a schedd and a start daemon, and a job
// of nobody's that burns CPU goes through each schedd. A reset from qmfs on A reaches both
// schedds; a restore from a saved file goes to one schedd and the other gets a reset, and the
// saved usage comes back once the restoring schedd has answered; with B's schedd stopped a reset
// is refused and changes nothing.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "FairShareListing.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;
using e2e::TestHost;

constexpr auto kLong = std::chrono::seconds(180);

TestHost host(const char* name, bool central_manager) {
  TestHost made;
  made.name = name;
  made.central_manager = central_manager;
  made.schedd = true;
  made.starters = 1;
  return made;
}

using e2e::fair_share_entry_lines;

// nobody's used shares in qmfs's display; -1 without a line of nobody's.
int used_by_nobody(const std::string& out) {
  for (const std::string& line : fair_share_entry_lines(out)) {
    std::vector<std::string> words = e2e::words_of(line);
    if (words.size() == 4 && words[0] == "nobody" && words[1] == "user") return std::atoi(words[3].c_str());
  }
  return -1;
}

class FairShareHosts : public e2e::HostsWorld {
 protected:
  FairShareHosts() {
    hosts_ = {host("qmh01", true), host("qmh02", false)};
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["VM_IMAGE_ALGORITHM"] = "free_paging_space_plus_free_real_memory";
    extra_["FAIR_SHARE_TOTAL_SHARES"] = "100000";
    extra_["FAIR_SHARE_INTERVAL"] = "1";
    extra_["MACHINE_UPDATE_INTERVAL"] = "2";
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_FAIRSHARE";
    admin_text_ = "[user nobody]\nfair_shares = 10\n";
  }
  void SetUp() override {
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
  }

  // A job of nobody's through the schedd of the host whose shell burns the CPU ticks (1/100 s).
  std::string burner(const std::string& on_host, const std::string& name, int ticks) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " + name +
                       ".out\n# @ error = " + name + ".err\n# @ wall_clock_limit = 600\n# @ queue\n" +
                       "while :; do read -r stat < /proc/$$/stat; set -- $stat; [ \"${14}\" -ge " +
                       std::to_string(ticks) + " ] && break; i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; done\n";
    Ran ran;
    std::string id = submit(on_host, write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  Ran qmfs(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"qmfs"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return on("qmh01", argv);
  }
  int count_in(const std::string& host, const std::string& name, const std::string& text) const {
    return count_of(log(host, name), text);
  }

  std::string work_;
};

TEST_F(FairShareHosts, ResetAndRestoreReachEverySchedd) {
  for (const char* on_host : {"qmh01", "qmh02"}) {
    std::string job = burner(on_host, std::string("burn_") + on_host, 150);
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(wait_job_gone("qmh01", job));
  }
  // Both schedds have reported.
  ASSERT_TRUE(eventually(
      [&] { return count_in("qmh01", "NegotiatorLog", "to contributing_schedds. Number of Schedds = 2") > 0; }, kLong))
      << log("qmh01", "NegotiatorLog");
  ASSERT_TRUE(eventually([&] { return used_by_nobody(qmfs({}).out) > 0; }, kLong)) << qmfs({}).all();

  std::string saves = path("", "saves");
  ASSERT_EQ(0, on("qmh01", {"/bin/mkdir", "-p", saves}).code());
  Ran saved = qmfs({"-s", saves});
  ASSERT_EQ(0, saved.code()) << saved.all();
  const std::string saved_text = "qmfs: The fair share data has been saved in the file ";
  ASSERT_EQ(0u, saved.out.find(saved_text)) << saved.out;
  std::string file = saved.out.substr(saved_text.size(), saved.out.find(" of the central manager.") - saved_text.size());

  // A reset: one order to each schedd.
  Ran reset = qmfs({"-r"});
  ASSERT_EQ(0, reset.code()) << reset.all();
  EXPECT_EQ("qmfs: request has been sent to Quarrymill.\n", reset.out);
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "RESET order has been sent to Schedd ", 2));
  EXPECT_EQ(1, count_in("qmh01", "NegotiatorLog",
                        "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET."));
  for (const char* on_host : {"qmh01", "qmh02"}) {
    EXPECT_TRUE(wait_log(on_host, "SchedLog", "FairShareOrder (155) from ")) << on_host;
    EXPECT_NE(std::string::npos, log(on_host, "SchedLog").find(": RESET 0 records")) << log(on_host, "SchedLog");
  }
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "RESET order received by Schedd ", 2));
  EXPECT_TRUE(fair_share_entry_lines(qmfs({}).out).empty()) << qmfs({}).out;

  // A restore: one RESTORE and one RESET; the saved usage is back once the restoring schedd
  // answered.
  Ran restored = qmfs({"-r", file});
  ASSERT_EQ(0, restored.code()) << restored.all();
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "RESTORE order has been sent to Schedd "));
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "RESET order has been sent to Schedd ", 3));
  EXPECT_EQ(1, count_in("qmh01", "NegotiatorLog", "RESTORE order has been sent to Schedd "));
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", "RESTORE order received by Schedd "));
  EXPECT_TRUE(eventually([&] { return used_by_nobody(qmfs({}).out) > 0; }, kLong)) << qmfs({}).all();
  EXPECT_EQ(1, count_in("qmh01", "SchedLog", ": RESTORE ") + count_in("qmh02", "SchedLog", ": RESTORE "));

  // B's schedd stopped: a reset is refused, and the table stays.
  int shown = used_by_nobody(qmfs({}).out);
  ASSERT_TRUE(stop_master("qmh02"));
  ASSERT_TRUE(wait_log("qmh01", "NegotiatorLog", "SCHEDD shutdown for \"qmh02"));
  Ran refused = qmfs({"-r"});
  EXPECT_EQ(1, refused.code()) << refused.all();
  EXPECT_EQ("qmfs: The central manager cannot reach every schedd that reported fair share data; nothing was "
            "changed.\nqmfs: Check the central manager log for more information.\n",
            refused.out);
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog",
                       "FAIRSHARE_WARNING: FairShareOrderCmd: 1 Schedd machines known to the CM is down. The request "
                       "can't be processed."));
  EXPECT_GE(used_by_nobody(qmfs({}).out), shown > 0 ? 1 : 0);
  ASSERT_TRUE(start_master("qmh02"));
  ASSERT_TRUE(wait_ready());
}

}  // namespace
