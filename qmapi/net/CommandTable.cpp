/*
 * Keeps two arrays indexed by command code, one of named run functions and one of marks, each
 * under its object's own mutex. A code outside 0 to kCapacity - 1 is refused, not stored. lookup
 * copies the entry out, so its caller runs the function without holding the table's lock.
 */
#include "qm/CommandTable.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

CommandTable::CommandTable() {}

int CommandTable::register_command(int code, const string& name, CommandRunFunction run) {
  if (code < 0 || code >= kCapacity || run == nullptr) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  entries_[code].name = name;
  entries_[code].run = run;
  return 1;
}

int CommandTable::lookup(int code, CommandTableEntry& entry) const {
  if (code < 0 || code >= kCapacity) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_[code].run == nullptr) return 0;
  entry = entries_[code];
  return 1;
}

DaemonOnlyCodes::DaemonOnlyCodes(int root_only) : root_only_(root_only != 0) { std::memset(codes_, 0, sizeof(codes_)); }

DaemonOnlyCodes& DaemonOnlyCodes::process() {
  static DaemonOnlyCodes codes;
  return codes;
}

int DaemonOnlyCodes::add(int code) {
  if (code < 0 || code >= kCapacity) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  codes_[code] = 1;
  return 1;
}

void DaemonOnlyCodes::add(const int* codes, int count) {
  for (int i = 0; codes != nullptr && i < count; ++i) add(codes[i]);
}

int DaemonOnlyCodes::contains(int code) const {
  if (code < 0 || code >= kCapacity) return 0;
  std::lock_guard<std::mutex> guard(mutex_);
  return codes_[code];
}

string command_driver_detail::demangled_name(const char* mangled) {
  int rc = 0;
  // __cxa_demangle allocates its result with malloc, hence the free below; on failure the result
  // is null, which free accepts, and the mangled name is returned.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &rc);
  string name = rc == 0 && text != nullptr ? string(text) : string(mangled);
  std::free(text);
  return name;
}
