// The accounting merge across test hosts (HostsWorld.h): qmh01 (A) runs the central manager, a
// schedd and a start daemon, qmh02 (B) a schedd and a start daemon, qmh03 (C) a start daemon only;
// job accounting is on. Jobs ended through both schedds move with qmacctmrg on A into one global
// history file, once; a second run finds nothing; without -h every machine of the cluster is
// asked, and C, which has no schedd, makes the collection fail.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "TextCount.h"
#include "Waiting.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"

namespace {

using e2e::Ran;
using e2e::TestHost;

TestHost host(const char* name, bool central_manager, bool schedd) {
  TestHost made;
  made.name = name;
  made.central_manager = central_manager;
  made.schedd = schedd;
  made.starters = 1;
  return made;
}

std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class AcctMergeHosts : public e2e::HostsWorld {
 protected:
  AcctMergeHosts() {
    hosts_ = {host("qmh01", true, true), host("qmh02", false, true), host("qmh03", false, false)};
    extra_["ACCT"] = "A_ON A_RES";
  }
  void SetUp() override {
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
    global_ = path("", "global");
    ASSERT_EQ(mkdir(global_.c_str(), 0755), 0);
  }

  // A job of nobody's, submitted on the host (its schedd), that ends at once.
  std::string short_job(const std::string& host, const std::string& name) {
    std::string text = "#!/bin/sh\n# @ job_name = " + name + "\n# @ initialdir = " + work_ + "\n# @ output = " +
                       name + ".out\n# @ error = " + name + ".err\n# @ queue\necho " + name + "\n";
    Ran ran;
    std::string id = submit(host, write_job(name + ".cmd", text), ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  Ran merge(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"qmacctmrg"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return on("qmh01", argv);
  }

  std::string work_;
  std::string global_;
};

TEST_F(AcctMergeHosts, EachScheddsRecordsMoveOnceIntoOneGlobalFile) {
  std::vector<std::string> jobs = {short_job("qmh01", "a1"), short_job("qmh01", "a2"), short_job("qmh02", "b1"),
                                   short_job("qmh02", "b2")};
  for (const std::string& job : jobs) ASSERT_TRUE(wait_job_gone("qmh01", job)) << job;

  Ran first = merge({"-h", "qmh01", "qmh02", "-d", global_});
  EXPECT_EQ(first.code(), 0) << first.all();
  EXPECT_EQ(count_of(first.out, "qmacctmrg: History transferred successfully from "), 2) << first.all();
  EXPECT_LT(first.out.find("from " + canonical("qmh01") + " ("), first.out.find("from " + canonical("qmh02") + " ("))
      << first.all();
  std::vector<std::string> files = files_in(global_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("globalhist.", 0), 0u) << files[0];
  std::vector<std::string> merged;
  HistoryFile::read(string((global_ + "/" + files[0]).c_str()), [&](Element* element) {
    if (Job* job = dynamic_cast<Job*>(element)) merged.push_back(job->id().chars());
  });
  EXPECT_EQ(merged.size(), 4u);
  for (const std::string& job : jobs) {
    EXPECT_NE(std::find(merged.begin(), merged.end(), job), merged.end()) << job;
  }
  for (const char* schedd : {"qmh01", "qmh02"}) {
    EXPECT_EQ(HistoryFile::completeLength(string(path(schedd, "spool/history").c_str())), 0) << schedd;
  }
  const auto size = std::filesystem::file_size(global_ + "/" + files[0]);

  Ran second = merge({"-h", "qmh01", "qmh02", "-d", global_});
  EXPECT_EQ(second.code(), 0) << second.all();
  EXPECT_EQ(second.out, "qmacctmrg: History file has a length of 0 on host " + canonical("qmh01") +
                            ".\nqmacctmrg: History file has a length of 0 on host " + canonical("qmh02") + ".\n")
      << second.all();

  // Every machine of the cluster: C has no schedd.
  Ran every = merge({"-d", global_});
  EXPECT_EQ(every.code(), 1) << every.all();
  EXPECT_EQ(count_of(every.out, "History file has a length of 0 on host "), 2) << every.all();
  EXPECT_NE(every.out.find("qmacctmrg: 4071-021 Cannot connect to Qmill_schedd on host " + canonical("qmh03") + "."),
            std::string::npos)
      << every.all();
  // In the administration file's order.
  const size_t at_a = every.out.find(" " + canonical("qmh01") + "."), at_b = every.out.find(" " + canonical("qmh02") + "."),
               at_c = every.out.find(" " + canonical("qmh03") + ".");
  EXPECT_TRUE(at_a < at_b && at_b < at_c) << every.all();
  EXPECT_EQ(files_in(global_).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(global_ + "/" + files[0]), size);
}

}  // namespace
