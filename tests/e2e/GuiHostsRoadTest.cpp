// The machines window's control entries across two test hosts: the real program runs on qmh01
// and is driven by its menus; qmh02's master is stopped first. Start on qmh02's Down line starts
// its master through the remote shell of QM_RSH_COMMAND (a script that runs its command on the
// named host, by its name or its canonical name), and Drain -> Schedd with both lines selected runs one qmctl for each machine,
// whose schedds then report drained.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "GuiWorld.h"
#include "Waiting.h"

namespace e2e {
namespace {

class GuiHosts : public GuiHostsWorld {
 protected:
  GuiHosts() {
    hosts_ = hosts(2);
    hosts_[1].schedd = true;
    extra_["QM_RSH_COMMAND"] = dir_.file("rsh-to-host");
  }
  void write_remote_shell() {
    const std::string file = dir_.file("rsh-to-host");
    std::ofstream(file) << "#!/bin/sh\necho \"$0 $*\" >>'" << dir_.file("rsh.ran") << "'\nhost=${1%%.*}\nshift\n"
                        << "[ \"$1\" = -n ] && shift\nexec '" << scratch_hosts_script() << "' exec --cluster "
                        << cluster() << " \"$host\" \"$@\" >>'" << dir_.file("rsh.out") << "' 2>&1\n";
    chmod(file.c_str(), 0755);
  }
  std::vector<std::vector<std::string>> runs_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (const RanTool& run : gui_.ran()) {
      if (run.argv[0] == tool) out.push_back(run.argv);
    }
    return out;
  }
  // The machine query's line of the host ("" when it is not listed).
  std::string machine_line(const std::string& host) const {
    for (const std::string& line : machines()) {
      if (line.rfind("machine " + canonical(host) + " ", 0) == 0) return line;
    }
    return "";
  }
};

TEST_F(GuiHosts, StartThroughTheRemoteShellAndDrainBothSchedds) {
  ASSERT_TRUE(wait_ready());
  write_remote_shell();
  ASSERT_TRUE(stop_master("qmh02"));
  ASSERT_TRUE(eventually([&] {
    std::string line = machine_line("qmh02");
    return line.empty() || line.find(" startd Down ") != std::string::npos;
  }, std::chrono::seconds(180)));
  const std::string xq_log = path("", "xq.log");
  ASSERT_TRUE(gui_.start_xqmill({"-logging", "-logfile", xq_log}));
  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "message_area.textSW.text"), nullptr) << gui_.output();

  // Select -> By State -> Down, Select All, Start Quarrymill, Yes.
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Select", std::vector<std::string>{"Select_State", "Select_State_Down"}));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_SelectAll"));
  gui_.screenshot("down-line");
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Admin", "Admin_Start"));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return !ScratchDir::read(dir_.file("rsh.ran")).empty(); }))
      << ScratchDir::read(xq_log) << gui_.output();
  const std::string started = ScratchDir::read(dir_.file("rsh.ran"));
  EXPECT_EQ(started.rfind(dir_.file("rsh-to-host") + " qmh02", 0), 0u) << started;
  EXPECT_NE(started.find(" -n "), std::string::npos) << started;
  EXPECT_NE(started.find("Qmill_master\n"), std::string::npos) << started;
  ASSERT_TRUE(eventually([&] {
    std::string line = machine_line("qmh02");
    return !line.empty() && line.find(" startd Down ") == std::string::npos && line.find(" schedd 0 ") != std::string::npos;
  }, std::chrono::seconds(180))) << machine_line("qmh02") << "\nremote shell:\n"
                                  << ScratchDir::read(dir_.file("rsh.out")) << "\ninterface:\n"
                                  << ScratchDir::read(xq_log);

  // Every machine, listed again; both selected; Drain -> Schedd.
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Select", "Select_All"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Refresh", "Refresh_Machines"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_SelectAll"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Admin", std::vector<std::string>{"Admin_Drain", "Admin_Drain_Schedd"}));
  ASSERT_TRUE(press_on(gui_, ".verify", "Return"));
  ASSERT_TRUE(eventually([&] { return runs_of("qmctl").size() >= 2; })) << ScratchDir::read(xq_log);
  std::vector<std::vector<std::string>> drains = runs_of("qmctl");
  std::sort(drains.begin(), drains.end());
  EXPECT_EQ(drains, (std::vector<std::vector<std::string>>{{"qmctl", "-h", "qmh01.qmtest", "drain", "schedd"},
                                                           {"qmctl", "-h", "qmh02.qmtest", "drain", "schedd"}}));
  // Schedd state 1: drained.
  ASSERT_TRUE(eventually([&] {
    return machine_line("qmh01").find(" schedd 1 ") != std::string::npos &&
           machine_line("qmh02").find(" schedd 1 ") != std::string::npos;
  }, std::chrono::seconds(120))) << machine_line("qmh01") << "\n" << machine_line("qmh02");
  // The 5,000 ms refresh shows both lines drained.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  gui_.screenshot("schedds-drained");
}

}  // namespace
}  // namespace e2e
