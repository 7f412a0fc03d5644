/*
 * Copies a null-terminated environment array into strings and cuts entries down to their names.
 */
#include "StartdEnviron.h"

#include <cstring>

const char DefaultStarterPath[] = "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc";

std::vector<std::string> starter_environment(char* const* env) {
  std::vector<std::string> entries;
  bool has_path = false;
  for (char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    if (strncmp(*entry, "PATH=", 5) == 0) {
      has_path = true;
      // PATH=/bin becomes PATH=/bin:/etc:/usr/etc.
      entries.push_back(std::string(*entry) + ":/etc:/usr/etc");
      continue;
    }
    entries.emplace_back(*entry);
  }
  // A null env arrives here too and yields this single entry.
  if (!has_path) entries.emplace_back(DefaultStarterPath);
  return entries;
}

std::string environment_entry_name(const std::string& entry) {
  size_t equals = entry.find('=');
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}
