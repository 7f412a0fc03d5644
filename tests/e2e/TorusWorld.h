// TorusWorld: the scratch cluster with a torus machine, the simulated control system's torus-2x2x2
// (or another named fixture of standin/ctlsys/fixtures): SCHEDULER_TYPE BACKFILL, ORBIS_ENABLED
// true, ORBIS_BRIDGE_LIBRARY the built libqmobsim.so, QM_OBSIM_STATE <scratch>/obsim (made from
// the fixture before the master starts) and the central manager's log at D_FULLDEBUG (the
// template's), so that its log holds the bridge log's lines. obsim(...) changes the simulated
// machine while the cluster runs.
//
// A derived fixture or test sets fixture_, extra_ and environment_ before TorusWorld::SetUp.
#ifndef QM_TESTS_E2E_TORUSWORLD_H
#define QM_TESTS_E2E_TORUSWORLD_H

#include <string>
#include <vector>

#include "ClusterWorld.h"

namespace e2e {

class TorusWorld : public ClusterWorld {
 protected:
  void SetUp() override;
  ::testing::AssertionResult before_master_starts() override;

  // qmobsim on the cluster's state directory with the words.
  Ran obsim(const std::vector<std::string>& words) const;
  // The state directory of the simulated control system.
  std::string obsim_state() const { return path("obsim"); }
  static std::string bridge_library();

  std::string fixture_ = "torus-2x2x2";
};

}  // namespace e2e

#endif
