// Adapter events of the cluster-technology layer through its stand-in (standin/hivecore) to the
// real Qmill_startd: the subscription thread, an adapter change that reconfigures the adapters
// and reports them to the real central manager, an operational-state change, a failed dispatch
// that subscribes again at the next poll; and a daemon whose layer cannot be loaded, which says so
// once. The events come from qmhcctl.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CentralManagerRun.h"
#include "StartdRunWorld.h"
#include "TextCount.h"

namespace {

constexpr const char* kSubscribed = "Thread to subscribe to qrt for dynamic adapter characteristics is active.";

class AdapterEventsWorld : public StartdWorld {
 protected:
  void SetUp() override {
    StartdWorld::SetUp();
    keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG D_ADAPTER";
    keywords_["POLLING_FREQUENCY"] = "1";
    scenario_ = dir_.write("hivecore.scenario",
                           "# this node\n"
                           "interface en0 address=10.1.2.3 network_type=ethernet opstate=1 "
                           "handle=000102030405060708090a0b0c0d0e0f10111213\n");
    setenv("QM_FAKE_HIVECORE", scenario_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QM_FAKE_HIVECORE");
    StartdWorld::TearDown();
  }

  // qmhcctl with the scenario and the arguments: its exit status.
  int event(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {QM_HIVECORE_CONTROL, scenario_});
    TestProcess control;
    std::string why;
    if (control.start(arguments, dir_.file("hcctl.out"), dir_.file("hcctl.err"), why) != 0) return -1;
    return control.wait(30000);
  }
  // The stand-in's event socket is there once the subscription dispatches.
  bool dispatching() {
    std::string events = scenario_ + ".events";
    return eventually([&] {
      struct stat status;
      return stat(events.c_str(), &status) == 0;
    });
  }
  int occurrences(const std::string& text) { return count_of(log(), text); }
  bool log_counts(const std::string& text, int count) {
    return eventually([&] { return occurrences(text) >= count; }, std::chrono::seconds(20));
  }

  std::string scenario_;
};

class AdapterEventsWithCentralManager : public AdapterEventsWorld {
 protected:
  void SetUp() override {
    AdapterEventsWorld::SetUp();
    keywords_["HIVECORE_LIB_DIR"] = QM_HIVECORE_LIB_DIR;
    use_local_central_manager();
    keywords_["NEGOTIATOR_LOG"] = dir_.file("log/NegotiatorLog");
    keywords_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG";
    admin_ += std::string("[machine ") + startd_run::this_host() + "]\n";
    write_config();
    ASSERT_TRUE(central_manager_.start(std::stoi(keywords_["COLLECTOR_STREAM_PORT"])));
    ASSERT_TRUE(start({"-f"}));
    ASSERT_TRUE(wait_serving());
  }
  std::string both() { return everything() + "\ncentral manager log:\n" + central_manager_.log(); }
  // Whether the central manager's machine query comes to show the text; shown_ holds the last answer.
  bool query_shows(const std::string& text) {
    return eventually([&] {
      shown_ = central_manager_.machine_query(munge_, std::stoi(keywords_["NEGOTIATOR_STREAM_PORT"]));
      return shown_.find(text) != std::string::npos;
    });
  }

  std::string shown_;

  RunningCentralManager central_manager_{dir_, dir_.file("comm")};
};

TEST_F(AdapterEventsWithCentralManager, AnAdapterChangeReconfiguresTheAdaptersAndReportsThem) {
  ASSERT_TRUE(log_holds(kSubscribed)) << log();
  ASSERT_TRUE(dispatching()) << log();
  const std::string adapters_from = "Got SendAllAdapters command from " + startd_run::this_host();
  ASSERT_TRUE(central_manager_.log_holds(adapters_from)) << both();
  int reported = count_of(central_manager_.log(), adapters_from);

  ASSERT_EQ(event({"config-changed"}), 0);
  const std::string host = startd_run::this_host();
  ASSERT_TRUE(log_holds("dynamic reconfig for adapter changes for ")) << log();
  EXPECT_EQ(occurrences("QRT detected an adapter change on this OSI."), 1);
  EXPECT_EQ(occurrences("Starting thread to handle QRT persistent attribute changes."), 1);
  EXPECT_EQ(occurrences("Processing persistent QRT adapter changes on this OSI. Requesting complete dynamic "
                        "reconfiguration."),
            1);
  EXPECT_EQ(occurrences("Preparing to dynamic reconfig for adapter changes for "), 1);
  EXPECT_TRUE(log_holds("dynamic reconfig for adapter changes for ") && log_holds(" has completed.")) << log();
  EXPECT_TRUE(central_manager_.log_holds(adapters_from, reported + 1)) << both();
  EXPECT_EQ(occurrences("Rereading configuration files."), 1);

  // Errors of the layer change nothing; the message may be missing.
  ASSERT_EQ(event({"error", "7", "boom"}), 0);
  ASSERT_TRUE(log_holds("QRT returned error 7, boom. Adapter list is not changed.")) << log();
  ASSERT_EQ(event({"error", "8"}), 0);
  ASSERT_TRUE(log_holds("QRT returned error 8, <No Message>. Adapter list is not changed.")) << log();
  EXPECT_EQ(occurrences("Starting thread to handle QRT persistent attribute changes."), 1);
  // A state change reaches the daemon.
  ASSERT_EQ(event({"opstate", "en0", "3"}), 0);
  ASSERT_TRUE(log_holds("QRT detected an OpState change on this OSI and sent event")) << log();

  // A failed dispatch ends the subscription; the next poll subscribes again.
  ASSERT_EQ(event({"dispatch-fail", "5"}), 0);
  ASSERT_TRUE(log_holds("mc_dispatch returned error = 5.")) << log();
  ASSERT_TRUE(log_counts(kSubscribed, 2)) << log();
  ASSERT_TRUE(dispatching()) << log();
  ASSERT_EQ(event({"error", "9", "again"}), 0);
  EXPECT_TRUE(log_holds("QRT returned error 9, again. Adapter list is not changed.")) << log();
}

// The layer's interfaces are the machine's adapters at the central manager, with their operational
// states: the one of the scenario at start-up, its new state once the layer changed it and the
// adapters were reported again.
TEST_F(AdapterEventsWithCentralManager, AStateChangeReachesTheCentralManager) {
  ASSERT_TRUE(log_holds(kSubscribed)) << log();
  ASSERT_TRUE(dispatching()) << log();
  const std::string adapters_from = "Got SendAllAdapters command from " + startd_run::this_host();
  ASSERT_TRUE(central_manager_.log_holds(adapters_from)) << both();
  EXPECT_TRUE(query_shows(" adapters=en0:1")) << shown_ << both();

  ASSERT_EQ(event({"opstate", "en0", "3"}), 0);
  ASSERT_TRUE(log_holds("QRT detected an OpState change on this OSI and sent event")) << log();
  int reported = count_of(central_manager_.log(), adapters_from);
  ASSERT_EQ(event({"config-changed"}), 0);
  ASSERT_TRUE(central_manager_.log_holds(adapters_from, reported + 1)) << both();
  EXPECT_TRUE(query_shows(" adapters=en0:3")) << shown_ << both();
  EXPECT_EQ(shown_.find("en0:1"), std::string::npos) << shown_;
}

// Without HIVECORE_LIB_DIR the layer's default directory, which does not exist here, is tried:
// the daemon says once that it has no dynamic information, and keeps polling.
TEST_F(AdapterEventsWorld, ALayerThatCannotBeLoadedIsReportedOnce) {
  write_config();
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  ASSERT_TRUE(log_holds("unable to load Hivecore object. Dynamic information not available")) << log();
  int polls = occurrences("Exiting evaluate_situation");
  ASSERT_TRUE(log_counts("Exiting evaluate_situation", polls + 4)) << log();
  EXPECT_EQ(occurrences("unable to load Hivecore object. Dynamic information not available"), 1);
  EXPECT_EQ(occurrences(kSubscribed), 1);
}

}  // namespace
