// The configuration read of the configuration and administration file targets: the files as a
// daemon reads them at start and at reconfiguration, then the snapshot built from them (the
// stanzas, the cluster, every keyword's value); nothing is swapped in.
#ifndef QM_FUZZ_TARGETS_CONFIGREAD_H
#define QM_FUZZ_TARGETS_CONFIGREAD_H

#include <memory>
#include <string>
#include <utility>

#include "Configuration.h"

namespace fuzz_config {

inline qm_config::BuiltIns builtins() {
  qm_config::BuiltIns b;
  b.host = "node1";
  b.hostname = "node1.fuzz.example";
  b.domain = "fuzz.example";
  b.home = "/home/qmill";
  b.user = "qmill";
  return b;
}

inline void read_and_build(const std::string& keyword_file) {
  qm_config::Sources sources;
  std::string problem;
  if (!qm_config::read_sources("fuzz", keyword_file, builtins(), sources, problem)) return;
  std::shared_ptr<qm_config::Configuration> built;
  qm_config::build_configuration(std::move(sources), built, problem);
}

}  // namespace fuzz_config

#endif
