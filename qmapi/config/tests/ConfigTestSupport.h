// Reading a configuration from texts in a scratch directory and swapping it in, for the tests of
// the stanzas, the cluster and the snapshot.
#ifndef QMAPI_CONFIG_TESTS_CONFIGTESTSUPPORT_H
#define QMAPI_CONFIG_TESTS_CONFIGTESTSUPPORT_H

#include <memory>
#include <string>

#include "Configuration.h"
#include "ScratchDir.h"

namespace qm_config_test {

inline qm_config::BuiltIns builtins() {
  qm_config::BuiltIns b;
  b.host = "node7";
  b.hostname = "node7.example.org";
  b.domain = "example.org";
  b.home = "/home/qmill";
  b.user = "qmill";
  return b;
}

// The keyword file names the administration file on its first line.
class ConfigFiles {
 public:
  ConfigFiles(const std::string& keywords, const std::string& admin) { write(keywords, admin); }

  void write(const std::string& keywords, const std::string& admin) {
    std::string admin_path = dir_.write("Qmill_admin", admin);
    config_ = dir_.write("Qmill_config", "ADMIN_FILE = " + admin_path + "\n" + keywords);
  }
  const std::string& config_file() const { return config_; }
  const ScratchDir& dir() const { return dir_; }

  // Reads and swaps in; false (with the message) when the files are malformed.
  bool install(std::string* error = nullptr) const {
    qm_config::Sources sources;
    std::string problem;
    std::shared_ptr<qm_config::Configuration> next;
    if (!qm_config::read_sources("test", config_, builtins(), sources, problem) ||
        !qm_config::build_configuration(std::move(sources), next, problem)) {
      if (error != nullptr) *error = problem;
      return false;
    }
    qm_config::install_configuration(next);
    return true;
  }

 private:
  ScratchDir dir_;
  std::string config_;
};

// Releases a stanza reference at the end of a scope.
template <class T>
class Held {
 public:
  explicit Held(T* stanza) : stanza_(stanza) {}
  ~Held() {
    if (stanza_ != nullptr) stanza_->rel_ref("test");
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* operator->() const { return stanza_; }
  T* get() const { return stanza_; }

 private:
  T* stanza_;
};

}  // namespace qm_config_test

#endif
