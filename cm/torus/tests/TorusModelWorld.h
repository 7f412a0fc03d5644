// The torus machine model against the simulated control system: a simulated torus-2x2x2 (or any
// description put in its place) with a configuration that enables the torus machine with the
// simulator's library, and a model and manager to load it with.
#ifndef QM_CM_TESTS_TORUSMODELWORLD_H
#define QM_CM_TESTS_TORUSMODELWORLD_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "ObsimWorld.h"
#include "cmObMachine.h"
#include "cmObManager.h"

// A simulated torus-2x2x2 and a configuration that enables the torus machine with the simulator's
// library; the model and manager under test.
class TorusModelWorld : public ObsimWorld {
 public:
  // keywords: further configuration lines; the simulated machine is the named fixture.
  explicit TorusModelWorld(const std::string& keywords = "", const std::string& machine = "torus-2x2x2") {
    init(fixture(machine));
    setenv("QM_OBSIM_STATE", dir().c_str(), 1);
    files_ = std::make_unique<qm_config_test::ConfigFiles>(
        std::string("ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = ") + QM_OBSIM_LIBRARY + "\n" + keywords, "");
    std::string error;
    EXPECT_TRUE(files_->install(&error)) << error;
  }
  ~TorusModelWorld() { unsetenv("QM_OBSIM_STATE"); }
  void obsim(const std::vector<std::string>& words) const {
    ProgramRun ran = run(words);
    ASSERT_EQ(ran.code, 0) << ran.all();
  }
  // Points the control system at a new state made from this description text.
  void replace_state(const std::string& description) {
    std::string file = scratch().path() + "/other.obsim";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(description.c_str(), out);
    fclose(out);
    std::string other = scratch().path() + "/other-state";
    ProgramRun made = run_in(other, {"init", file});
    ASSERT_EQ(made.code, 0) << made.all();
    setenv("QM_OBSIM_STATE", other.c_str(), 1);
  }
  int node_cards(cmObMachine& model) {
    int n = 0;
    UiListCursor cursor = nullptr;
    for (ObBP* bp = model.bpList.next(cursor); bp != nullptr; bp = model.bpList.next(cursor)) n += bp->nodeCards.count();
    return n;
  }

  cmObManager manager;
  cmObMachine model{"ob_query_machine.lock"};

 private:
  std::unique_ptr<qm_config_test::ConfigFiles> files_;
};

#endif
