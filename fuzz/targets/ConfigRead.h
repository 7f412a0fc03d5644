// The configuration read of the configuration and administration file targets: the two files
// written into the scratch directory, read as a daemon reads them at start and at
// reconfiguration, then the snapshot built from them (the stanzas, the cluster, every keyword's
// value); nothing is swapped in.
#ifndef QM_FUZZ_TARGETS_CONFIGREAD_H
#define QM_FUZZ_TARGETS_CONFIGREAD_H

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "ConfigTestSupport.h"
#include "Configuration.h"
#include "FuzzSupport.h"

namespace fuzz_config {

// The keyword file is the first line naming the administration file, then keywords.
inline void read_and_build(const std::string& keywords, const uint8_t* admin, size_t admin_size) {
  static const std::string admin_path = fuzz_support::scratch() + "/Qmill_admin";
  static const std::string keyword_path = fuzz_support::scratch() + "/Qmill_config";
  std::string keyword_text = "ADMIN_FILE = " + admin_path + "\n" + keywords;
  if (!fuzz_support::write_file(admin_path, admin, admin_size) ||
      !fuzz_support::write_file(keyword_path, reinterpret_cast<const uint8_t*>(keyword_text.data()),
                                keyword_text.size())) {
    abort();
  }
  qm_config::Sources sources;
  std::string problem;
  if (!qm_config::read_sources("fuzz", keyword_path, qm_config_test::builtins(), sources, problem)) return;
  std::shared_ptr<qm_config::Configuration> built;
  qm_config::build_configuration(std::move(sources), built, problem);
}

}  // namespace fuzz_config

#endif
