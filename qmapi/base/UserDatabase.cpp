#include "qm/UserDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {

std::mutex entries_mutex;
std::map<std::string, UserEntry> by_name;
std::map<uid_t, UserEntry> by_uid;
std::map<gid_t, std::pair<bool, std::string>> groups;

size_t buffer_size(int which) {
  long size = sysconf(which);
  return static_cast<size_t>(std::max(size, 16384L));
}

UserEntry entry_of(const struct passwd* found) {
  UserEntry entry;
  if (found == nullptr) return entry;
  entry.found = true;
  entry.uid = found->pw_uid;
  entry.gid = found->pw_gid;
  entry.name = found->pw_name != nullptr ? found->pw_name : "";
  entry.home = found->pw_dir != nullptr ? found->pw_dir : "";
  entry.shell = found->pw_shell != nullptr ? found->pw_shell : "";
  return entry;
}

// A lookup that failed for a reason other than "no such entry" (a full buffer, a signal) is not
// remembered, so the next caller asks again.
template <typename Key, typename Value, typename Lookup>
Value remembered(std::map<Key, Value>& entries, const Key& key, Lookup lookup) {
  {
    std::lock_guard<std::mutex> hold(entries_mutex);
    auto known = entries.find(key);
    if (known != entries.end()) return known->second;
  }
  bool lasting = false;
  Value value = lookup(lasting);
  if (lasting) {
    std::lock_guard<std::mutex> hold(entries_mutex);
    entries.emplace(key, value);
  }
  return value;
}

}  // namespace

UserEntry user_entry_named(const std::string& name) {
  if (name.empty()) return UserEntry();
  return remembered(by_name, name, [&](bool& lasting) {
    std::vector<char> buffer(buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    lasting = rc == 0;
    return entry_of(rc == 0 ? found : nullptr);
  });
}

UserEntry user_entry_of(uid_t uid) {
  return remembered(by_uid, uid, [&](bool& lasting) {
    std::vector<char> buffer(buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    lasting = rc == 0;
    return entry_of(rc == 0 ? found : nullptr);
  });
}

std::string group_name_of(gid_t gid, bool& found) {
  std::pair<bool, std::string> group = remembered(groups, gid, [&](bool& lasting) {
    std::vector<char> buffer(buffer_size(_SC_GETGR_R_SIZE_MAX));
    struct group entry;
    struct group* got = nullptr;
    int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &got);
    lasting = rc == 0;
    if (rc != 0 || got == nullptr || got->gr_name == nullptr) return std::make_pair(false, std::string());
    return std::make_pair(true, std::string(got->gr_name));
  });
  found = group.first;
  return group.second;
}
