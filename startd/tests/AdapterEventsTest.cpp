// The callbacks of the adapter events and the adapter reconfiguration, against a daemon object
// configured in the test process whose layer is the stand-in (standin/hivecore), loaded from
// HIVECORE_LIB_DIR: null and failed events change nothing, several adapter changes before the
// processing thread runs start one thread, a state change reaches the dynamic machine, and the
// reconfiguration for adapter changes posts nothing to the prestarted starters.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "StartdStepWorld.h"
#include "qm/DebugFlags.h"
#include "qm/DynamicMachine.h"
#include "qm/Hivecore.h"
#include "qm/Thread.h"

namespace {

class AdapterEvents : public StartdStepWorld {
 protected:
  void SetUp() override {
    StartdStepWorld::SetUp();
    keywords_["HIVECORE_LIB_DIR"] = QM_HIVECORE_LIB_DIR;
    start_daemon();
    ASSERT_NE(Hivecore::get(), nullptr) << "the stand-in loads";
    // The frame's configuration with a dynamic machine of one interface, as the frame makes it.
    QmNetProcess::theConfig = daemon_->allocateConfig();
    QmNetProcess::theConfig->get_ref("AdapterEvents");
    QmNetProcess::theConfig->setDynamicMachine(new QmDynamicMachine([](std::vector<QmDynamicInterface>& out) {
      QmDynamicInterface en0;
      en0.name = "en0";
      en0.op_state = 1;
      en0.handle[0] = 7;
      out.assign(1, en0);
      return 0;
    }));
    dynamic()->refreshDynamicMachine();
  }

  QmDynamicMachine* dynamic() { return QmNetProcess::theConfig->getDynamicMachine(); }

  // An event as the layer makes it (freed by the layer's mc_free_event_1).
  static mc_event_2_t* event(unsigned error = 0, const char* message = nullptr) {
    auto* made = static_cast<mc_event_2_t*>(std::calloc(1, sizeof(mc_event_2_t)));
    made->mc_error = error;
    made->mc_error_message = message != nullptr ? strdup(message) : nullptr;
    return made;
  }
};

TEST_F(AdapterEvents, NullAndFailedEventsChangeNothing) {
  LogCapture log(D_ALWAYS | D_ADAPTER);
  Startd::qrt_callback_adapter_changed(nullptr, nullptr, nullptr);
  Startd::qrt_callback_opstate_changed(nullptr, nullptr, nullptr);
  EXPECT_EQ(log.count_containing("NULL QRT event is ignored"), 2);
  Startd::qrt_callback_adapter_changed(nullptr, event(7, "boom"), nullptr);
  Startd::qrt_callback_adapter_changed(nullptr, event(8), nullptr);
  Startd::qrt_callback_opstate_changed(nullptr, event(9, "bad state"), nullptr);
  Startd::qrt_callback_opstate_changed(nullptr, event(10), nullptr);
  EXPECT_EQ(log.count_containing("QRT returned error 7, boom. Adapter list is not changed."), 1);
  EXPECT_EQ(log.count_containing("QRT returned error 8, <No Message>. Adapter list is not changed."), 1);
  EXPECT_EQ(log.count_containing("QRT returned error 9, bad state. Adapter status is not changed."), 1);
  EXPECT_EQ(log.count_containing("QRT returned error 10, <No Message>. Adapter status is not changed."), 1);
  EXPECT_EQ(log.count_containing("QRT detected an adapter change on this OSI."), 3);
  EXPECT_EQ(log.count_containing("Starting thread"), 0);
  EXPECT_EQ(daemon_->adapterEventsPending.load(), 0);
  EXPECT_EQ(dynamic()->interfaces()[0].op_state, 1u);
}

// The new thread begins holding the control lock, so while the test holds it the thread has not
// run: three changes start one thread, which then asks for the reconfiguration.
TEST_F(AdapterEvents, SeveralChangesBeforeTheThreadRunsStartOneThread) {
  LogCapture log(D_ALWAYS);
  Thread::gainControl();
  for (int i = 0; i < 3; ++i) Startd::qrt_callback_adapter_changed(nullptr, event(), nullptr);
  EXPECT_EQ(daemon_->adapterEventsPending.load(), 1);
  Thread::loseControl();
  EXPECT_EQ(log.count_containing("Starting thread to handle QRT persistent attribute changes."), 1);
  ASSERT_TRUE(eventually([&] { return daemon_->adapterEventsPending.load() == 0 && daemon_->get_reconfig_adapters(); }));
  EXPECT_EQ(log.count_containing("Processing persistent QRT adapter changes on this OSI."), 1);
  // The next change starts a thread again.
  Startd::qrt_callback_adapter_changed(nullptr, event(), nullptr);
  EXPECT_TRUE(log.wait_for("Processing persistent QRT adapter changes") &&
              eventually([&] { return log.count_containing("Processing persistent QRT adapter changes") == 2; }));
}

TEST_F(AdapterEvents, AStateChangeReachesTheInterfaceOfItsHandle) {
  mc_event_2_t* change = event();
  change->mc_op_state = 3;
  change->mc_rsrc_hndl[0] = 7;
  Startd::qrt_callback_opstate_changed(nullptr, change, nullptr);
  EXPECT_EQ(dynamic()->interfaces()[0].op_state, 3u);
  mc_event_2_t* other = event();
  other->mc_op_state = 4;
  other->mc_rsrc_hndl[0] = 8;
  Startd::qrt_callback_opstate_changed(nullptr, other, nullptr);
  EXPECT_EQ(dynamic()->interfaces()[0].op_state, 3u) << "another handle changes nothing";
}

// The reconfiguration runs only with both flags; it clears the request and, with the adapter mark
// set around it, posts nothing to the prestarted starters.
TEST_F(AdapterEvents, TheAdapterReconfigurationNeedsBothFlagsAndLeavesThePrestartersAlone) {
  LogCapture log(D_ALWAYS | D_ADAPTER | D_STARTD);
  SemaphoreConfig::pr();
  daemon_->set_reconfig_adapters();
  Startd::checkReconfigAdapters();
  EXPECT_EQ(log.count_containing("Preparing to dynamic reconfig"), 0) << "the adapters are not dynamic";
  daemon_->set_dynamic_adapters();
  daemon_->starterTable.prestarterEvent.reset();
  Startd::checkReconfigAdapters();
  SemaphoreConfig::v();
  EXPECT_EQ(log.count_containing("Preparing to dynamic reconfig for adapter changes for "), 1);
  EXPECT_EQ(log.count_containing("Rereading configuration files."), 1);
  EXPECT_EQ(log.count_containing(" has completed."), 1);
  EXPECT_EQ(daemon_->get_reconfig_adapters(), 0);
  EXPECT_FALSE(daemon_->starterTable.prestarterEvent.isPosted());
  EXPECT_EQ(Startd::frameConfig()->adapterReconfig, 0);
}

}  // namespace
