#include "qm/UserDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace {

std::mutex entries_mutex;
std::map<std::string, UserEntry> by_name;
std::map<uid_t, UserEntry> by_uid;
std::map<gid_t, std::pair<bool, std::string>> groups;

constexpr size_t kLargestBuffer = 1u << 20;

size_t buffer_size(int which) {
  long size = sysconf(which);
  return static_cast<size_t>(std::max(size, 16384L));
}

// Runs lookup(buffer, size) with a buffer that doubles while the entry does not fit (a group of
// many members), up to 1 MiB; answers the last return code. The entry's texts point into buffer,
// which the caller keeps while it reads them. The buffer is not cleared: the database writes what
// it hands back, and a command's start should not touch pages for nothing.
template <typename Lookup>
int with_growing_buffer(size_t size, std::unique_ptr<char[]>& buffer, Lookup lookup) {
  for (;;) {
    buffer.reset(new char[size]);
    int rc = lookup(buffer.get(), size);
    if (rc != ERANGE || size >= kLargestBuffer) return rc;
    size *= 2;
  }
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

// A lookup that failed for a reason other than "no such entry" (an entry larger than the largest
// buffer, a signal) is not remembered, so the next caller asks again.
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

namespace {

// The password entry that lookup(entry, buffer, size, found) gives; lasting false when it failed
// for a reason other than "no such user".
template <typename Lookup>
UserEntry ask_user(bool& lasting, Lookup lookup) {
  std::unique_ptr<char[]> texts;
  struct passwd entry;
  struct passwd* found = nullptr;
  int rc = with_growing_buffer(buffer_size(_SC_GETPW_R_SIZE_MAX), texts, [&](char* buffer, size_t size) {
    return lookup(&entry, buffer, size, &found);
  });
  lasting = rc == 0;
  return entry_of(rc == 0 ? found : nullptr);
}

}  // namespace

UserEntry user_entry_named(const std::string& name) {
  if (name.empty()) return UserEntry();
  return remembered(by_name, name, [&](bool& lasting) {
    return ask_user(lasting, [&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
      return getpwnam_r(name.c_str(), entry, buffer, size, found);
    });
  });
}

UserEntry user_entry_of(uid_t uid) {
  return remembered(by_uid, uid, [&](bool& lasting) {
    return ask_user(lasting, [&](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
      return getpwuid_r(uid, entry, buffer, size, found);
    });
  });
}

namespace {

// The group's name as the database has it now: (found, name); lasting false when the lookup
// failed for a reason other than "no such group".
std::pair<bool, std::string> ask_group(gid_t gid, bool& lasting) {
  std::unique_ptr<char[]> texts;
  struct group entry;
  struct group* got = nullptr;
  int rc = with_growing_buffer(buffer_size(_SC_GETGR_R_SIZE_MAX), texts, [&](char* buffer, size_t size) {
    return getgrgid_r(gid, &entry, buffer, size, &got);
  });
  lasting = rc == 0;
  if (rc != 0 || got == nullptr || got->gr_name == nullptr) return std::make_pair(false, std::string());
  return std::make_pair(true, std::string(got->gr_name));
}

}  // namespace

std::string group_name_of(gid_t gid, bool& found) {
  std::pair<bool, std::string> group =
      remembered(groups, gid, [&](bool& lasting) { return ask_group(gid, lasting); });
  found = group.first;
  return group.second;
}

std::string group_name_now(gid_t gid, bool& found) {
  bool lasting = false;
  std::pair<bool, std::string> group = ask_group(gid, lasting);
  found = group.first;
  return group.second;
}
