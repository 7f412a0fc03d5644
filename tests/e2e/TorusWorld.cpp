// The scratch cluster with a simulated torus machine (TorusWorld.h).
#include "TorusWorld.h"

namespace e2e {

void TorusWorld::SetUp() {
  use_scheduler("BACKFILL");
  extra_["ORBIS_ENABLED"] = "true";
  // Keeps a library path that a derived fixture has already put in extra_; ORBIS_ENABLED and
  // QM_OBSIM_STATE are overwritten regardless.
  if (extra_.find("ORBIS_BRIDGE_LIBRARY") == extra_.end()) extra_["ORBIS_BRIDGE_LIBRARY"] = bridge_library();
  environment_["QM_OBSIM_STATE"] = obsim_state();
  ClusterWorld::SetUp();
}

::testing::AssertionResult TorusWorld::before_master_starts() {
  // fixture_ is read only here, so changing it after SetUp has no effect; "torus-2x2x2" gives
  // torus-2x2x2.obsim.
  Ran made = obsim({"init", std::string(QM_SOURCE_DIR) + "/standin/ctlsys/fixtures/" + fixture_ + ".obsim"});
  if (made.code() != 0) return ::testing::AssertionFailure() << "qmobsim init: " << made.all();
  return ::testing::AssertionSuccess();
}

Ran TorusWorld::obsim(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {QM_OBSIM_PROGRAM, "--state", obsim_state()};
  // The state option precedes the caller's words: {"dump", "jobs"} runs as --state <dir> dump
  // jobs.
  argv.insert(argv.end(), words.begin(), words.end());
  return run(argv);
}

std::string TorusWorld::bridge_library() { return QM_OBSIM_LIBRARY; }

}  // namespace e2e
