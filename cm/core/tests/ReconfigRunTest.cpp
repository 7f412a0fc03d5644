// The real Qmill_negotiator reconfigured by kill -HUP, and its machine monitor and SYSPRIO timer on
// their intervals, in the scratch world of CmRunWorld.h: the order peer as the local schedd (it
// answers the request for all jobs) and as the sender of the schedd's reports.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CmRunWorld.h"

namespace {

class ReconfigRun : public CmRunWorld {
 protected:
  void SetUp() override {
    CmRunWorld::SetUp();
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    keywords_["SYSPRIO"] = "0";
    peers_ = {"schedd"};
    // The local machine is the schedd's: the configuration names it, so the monitor looks at it.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    admin_ = std::string("[machine ") + host + "]\n";
  }

  // One transaction of the local schedd (this host's name): the sender's output ("answer <n>" or
  // "no answer").
  std::string schedd_sends(const std::vector<std::string>& arguments) {
    return send("NEGOTIATOR_STREAM_PORT", "", arguments);
  }
};

TEST_F(ReconfigRun, SighupReReadsTheConfigurationAndRequeuesByTheNewSysprio) {
  keywords_["NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL"] = "1";
  ASSERT_TRUE(start());
  // The schedd announces itself (22), then sends a job with one idle step.
  schedd_sends({"--code", "22"});
  ASSERT_NE(schedd_sends({"--code", "7", "--jobs", "1 0:0"}).find("answer"), std::string::npos) << everything();
  ASSERT_TRUE(logged("Entering Rebalancing waiting jobs interval - 1 secs "));

  keywords_["SYSPRIO"] = "5";
  write_config();
  ASSERT_EQ(daemon_.signal(SIGHUP), 0);
  ASSERT_TRUE(logged("Re reading config file"));
  ASSERT_TRUE(logged("cm::reconfig requests NEGOTIATOR CYCLE"));
  ASSERT_TRUE(logged("has changed from 0 to 5"));
  ASSERT_TRUE(logged("Changed sysprio of step "));
  std::string text = log();
  size_t changed = text.find("Sysprio of step ");
  ASSERT_NE(changed, std::string::npos);
  EXPECT_NE(text.find("Changed sysprio of step ", changed), std::string::npos) << "chosen, then requeued";

  // Still serving: a following JobNew is answered.
  EXPECT_NE(schedd_sends({"--code", "7", "--jobs", "2 0:0"}).find("answer"), std::string::npos) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

TEST_F(ReconfigRun, TheMonitorDeclaresASilentScheddMachineDown) {
  keywords_["MACHINE_UPDATE_INTERVAL"] = "2";
  ASSERT_TRUE(start());
  ASSERT_TRUE(logged("Entering Monitor Machines interval - 2 secs "));
  // The schedd reports once and then falls silent.
  schedd_sends({"--code", "22"});
  ASSERT_TRUE(logged(" no longer available.")) << everything();
  std::string text = log();
  size_t down = text.find("cm_machine ");
  ASSERT_NE(down, std::string::npos);
  EXPECT_NE(text.find(" down\n", down), std::string::npos) << everything();
  EXPECT_EQ(daemon_.wait(0), -1) << everything();
}

}  // namespace
