// One configuration snapshot: everything a read produced, built off to the side and then swapped
// in whole. Internal to qmapi_config.
//
// The snapshot holds one reference on each of its stanzas and on its cluster; they are released
// when the last holder of the snapshot lets it go, and each stanza goes away when its own count
// reaches 0. Only the stanza tables change after publication (add_stanza), under the snapshot's
// mutex.
#ifndef QMAPI_CONFIG_CONFIGURATION_H
#define QMAPI_CONFIG_CONFIGURATION_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AdminFile.h"
#include "Keywords.h"

class QmCluster;
class QmConfig;

namespace qm_config {

// The types that have stanza tables of their own.
constexpr int kTableTypes[] = {kAdapterType, kClassType, kFeatureType, kGroupType,
                               kMachineType, kPoolType, kUserType};

// What the readers produced from the files, before any stanza is made.
struct Sources {
  std::string program;
  std::string config_file;
  std::string local_config_file;
  std::string admin_file;
  BuiltIns builtins;
  KeywordTable keywords;
  ResolvedKeywords resolved;
  AdminFile admin;
};

class Configuration {
 public:
  Configuration() = default;
  ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The stanza tables are filled once by the builder, then only by add; lookups take the mutex.
  // The stanza of that name and type with a new reference (label names the caller), or null.
  QmConfig* find(const char* name, int type, const char* label);
  // find, else a new stanza made from the type's default and added to the table.
  QmConfig* add(const char* name, int type, const char* label);
  // Puts a stanza the builder made into its table, with the table's reference.
  void insert(int type, QmConfig* stanza);
  // Every stanza of a type in table order, each with a reference for the caller.
  std::vector<QmConfig*> all(int type, const char* label);
  // Stamps every stanza with the generation the swap gives the snapshot.
  void stamp(int generation);

  int generation = 0;
  Sources sources;
  QmCluster* cluster = nullptr;  // referenced

 private:
  using Table = std::map<std::string, QmConfig*>;
  // The key a name is filed under: machines in lower case, other names as they are.
  static std::string table_key(int type, const char* name);
  QmConfig* find_locked(const char* name, int type);

  std::mutex mutex_;
  std::map<int, Table> tables_;
};

// The snapshot in force, or null before the first read.
std::shared_ptr<Configuration> current_configuration();

// Builds a snapshot from what was read. false with the problem in error.
bool build_configuration(Sources&& sources, std::shared_ptr<Configuration>& out, std::string& error);

// Swaps the snapshot in under the configuration write lock (the caller's, or one taken here when
// the caller holds none; a caller with only a read hold is an internal error). Sets
// global_config_count, this_cluster, the fair-share settings and the product user.
void install_configuration(std::shared_ptr<Configuration> next);

// Reads the files: the keyword file, the local file it names, the administration file.
bool read_sources(const std::string& program, const std::string& config_file, const BuiltIns& builtins,
                  Sources& out, std::string& error);

}  // namespace qm_config

#endif
