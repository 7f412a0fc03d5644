// The administration file reader: sections "[TYPE NAME]" and "[class NAME : user NAME]", each
// with "key = value" lines checked against the keys of its type and parsed at read time, so a
// bad value is reported with its file and line. Internal to qmapi_config.
#ifndef QMAPI_CONFIG_ADMINFILE_H
#define QMAPI_CONFIG_ADMINFILE_H

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Keywords.h"

namespace qm_config {

// Stanza type codes (QM_Type) of the administration file.
constexpr int kAdapterType = 0;
constexpr int kClassType = 2;
constexpr int kFeatureType = 4;
constexpr int kGroupType = 5;
constexpr int kMachineType = 6;
constexpr int kPoolType = 8;
constexpr int kUserType = 9;
constexpr int kClassUserType = 143;
// "[cluster NAME]": a cluster of the multicluster (no stanza table; the builder makes the
// cluster's multicluster record of these sections).
constexpr int kClusterType = 65;

struct RawValue {
  Typed value;
  Origin origin;
};

// One section as written: its keys (by the names of their specs, which are upper case and live as
// long as the process) and, for a class, its user substanzas.
struct RawSection {
  std::string name;
  Origin origin;
  std::unordered_map<std::string_view, RawValue> keys;
  std::map<std::string, RawSection> substanzas;  // class sections only, by user name
};

struct AdminFile {
  // Sections of each type by name; a repeated header adds to the same section.
  std::unordered_map<int, std::map<std::string, RawSection>> sections;
  // Machine section names in the order of their first header (central managers are taken in
  // file order).
  std::vector<std::string> machine_order;
  // Cluster section names in the same order (the multicluster keeps the file's order).
  std::vector<std::string> cluster_order;
};

// Reads the file. Keys' values are expanded like keyword-file values (through the keyword table).
// false with the file-and-line message.
bool read_admin_file(const std::string& path, const KeywordTable& table, const BuiltIns& builtins,
                     AdminFile& out, std::string& error);

// The type code of a section word (machine, class …), or -1.
int stanza_type_code(const std::string& word);
const char* stanza_type_word(int type);

}  // namespace qm_config

#endif
