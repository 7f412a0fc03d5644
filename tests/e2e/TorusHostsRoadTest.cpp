// A torus step across test hosts: the central manager and the schedd on qmh01 without a start
// daemon, a start daemon on qmh02, both reading one simulated control system. The step's front
// end runs on qmh02, whose starter starts the control-system job on the step's partition, and the
// job query on qmh01 shows that job's number.
#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

class TorusHosts : public e2e::HostsWorld {
 protected:
  void SetUp() override {
    const std::string state = dir_.file("obsim");
    Ran made = e2e::run_captured({QM_OBSIM_PROGRAM, "--state", state, "init",
                                  std::string(QM_SOURCE_DIR) + "/standin/ctlsys/fixtures/torus-2x2x2.obsim"},
                                 dir_.file("obsim-init"), std::chrono::seconds(60));
    ASSERT_EQ(made.code(), 0) << made.all();
    e2e::TestHost manager{"qmh01", true, true, true, 0, {{"QM_OBSIM_STATE", state}}, false, {}, ""};
    e2e::TestHost worker{"qmh02", false, false, true, 1, {{"QM_OBSIM_STATE", state}}, false, {}, ""};
    hosts_ = {manager, worker};
    extra_["SCHEDULER_TYPE"] = "BACKFILL";
    extra_["VM_IMAGE_ALGORITHM"] = "free_paging_space_plus_free_real_memory";
    extra_["ORBIS_ENABLED"] = "true";
    extra_["ORBIS_BRIDGE_LIBRARY"] = QM_OBSIM_LIBRARY;
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    e2e::HostsWorld::SetUp();
  }
  // Every starter's log of the host (each starter writes StarterLog.<pid>).
  std::string starter_logs(const std::string& host) const {
    std::string text;
    DIR* dir = opendir(path(host, "log").c_str());
    if (dir == nullptr) return text;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("StarterLog", 0) == 0) text += log(host, name);
    }
    closedir(dir);
    return text;
  }
};

TEST_F(TorusHosts, TheStartDaemonsHostStartsTheControlSystemJobAndTheManagersQueryShowsIt) {
  const std::string work = users_directory("jobs", "nobody");
  ASSERT_FALSE(work.empty());
  std::string file = write_job("torus.cmd", "#!/bin/sh\n# @ job_type = orbis\n# @ ob_size = 1024\n"
                                            "# @ wall_clock_limit = 00:10:00\n# @ initialdir = " + work +
                                            "\n# @ output = t.out\n# @ error = t.err\n# @ queue\n"
                                            "while [ ! -e " + work + "/gate ]; do sleep 0.2; done\n");
  Ran submitted;
  const std::string job = submit("qmh01", file, submitted, "nobody");
  ASSERT_FALSE(job.empty()) << submitted.all();
  std::string number;
  ASSERT_TRUE(eventually(
      [&] {
        std::string text = starter_logs("qmh02");
        size_t at = text.find("Orbis job ");
        if (at == std::string::npos) return false;
        size_t end = text.find(' ', at + 10);
        number = text.substr(at + 10, end - at - 10);
        return text.find(" started on partition QMP", at) != std::string::npos;
      },
      std::chrono::seconds(120)))
      << starter_logs("qmh02") << log("qmh01", "NegotiatorLog").substr(0, 0);
  Ran listing;
  EXPECT_TRUE(eventually([&] {
    listing = on("qmh01", {"qmq", "-l", e2e::step_prefix(job) + "0"});
    return listing.out.find("Orbis Job Id: " + number + "\n") != std::string::npos;
  })) << listing.all();
  std::ofstream(work + "/gate").put('\n');
  EXPECT_TRUE(wait_job_gone("qmh01", job));
}

}  // namespace
