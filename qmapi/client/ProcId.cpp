// Job-step identifiers and full host names for the commands.
#include "qm/ProcId.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qm/MachineTable.h"

namespace {

// Host names handed out in PROC_ID records: one copy of each for the life of the process, so
// that records copied by the callers keep a valid name. The set is never destroyed (records may
// be read while the process ends).
char* kept_host_name(const std::string& name) {
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string>& names = *new std::set<std::string>;
  std::lock_guard<std::mutex> guard(mutex);
  return const_cast<char*>(names.insert(name).first->c_str());
}

bool all_digits(const std::string& part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The value of a part of digits within the int range, else -1.
int number_of(const std::string& part) {
  long long value = 0;
  for (char c : part) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

std::vector<std::string> split_at_dots(const char* text) {
  std::vector<std::string> parts;
  const char* start = text;
  while (true) {
    const char* dot = std::strchr(start, '.');
    parts.emplace_back(start, dot != nullptr ? static_cast<size_t>(dot - start) : std::strlen(start));
    if (dot == nullptr) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* text) {
  thread_local PROC_ID record;
  if (text == nullptr || *text == '\0') return nullptr;
  std::vector<std::string> parts = split_at_dots(text);
  for (const std::string& part : parts) {
    if (part.empty()) return nullptr;
  }
  size_t count = parts.size();
  if (!all_digits(parts[count - 1])) return nullptr;
  int job = -1;
  int step = -1;
  size_t host_parts;
  if (count >= 2 && all_digits(parts[count - 2])) {
    job = number_of(parts[count - 2]);
    step = number_of(parts[count - 1]);
    if (step < 0) return nullptr;
    host_parts = count - 2;
  } else {
    job = number_of(parts[count - 1]);
    host_parts = count - 1;
  }
  if (job <= 0) return nullptr;
  string host;
  if (host_parts == 0) {
    host = local_host_name();
  } else {
    std::string joined = parts[0];
    for (size_t i = 1; i < host_parts; ++i) joined += "." + parts[i];
    host = joined.c_str();
    adjustHostName(host);
  }
  record.job_number = job;
  record.step_number = step;
  record.host_name = kept_host_name(host.chars());
  return &record;
}

void adjustHostName(string& name) {
  string canonical;
  if (resolve_host_name(name.chars(), canonical) == 0) name = canonical;
}

void formFullHostname(string& name) {
  string canonical;
  if (resolve_host_name(name.chars(), canonical) == 0) {
    name = canonical;
    return;
  }
  if (name.length() == 0 || std::strchr(name.chars(), '.') != nullptr) return;
  string local = local_host_name();
  const char* domain = std::strchr(local.chars(), '.');
  if (domain != nullptr) name += domain;
}
