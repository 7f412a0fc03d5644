/*
 * Keeps a process-wide table of credentials under one mutex and points jobs with equal credentials
 * at a single object. A job's credential is looked up by key, then compared in full; a match
 * replaces the job's own, otherwise its own joins the table with a reference. Entries held by the
 * table alone are purged as it grows.
 */
#include "SharedCredentials.h"

#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "qm/Credential.h"
#include "qm/Job.h"

namespace {

const char kTableLabel[] = "shared_credentials";

struct Table {
  std::mutex lock;
  // By user name, uid and gid; one reference each.
  std::unordered_multimap<std::string, Credential*> entries;
  size_t purged_size = 0;  // the size after the last purge
};

// The key leaves out the group name and group list, so different credentials can share one key:
// user u1, uid 201, gid 5 gives "u1", a newline, then "201:5".
std::string key_of(const Credential& credential) {
  std::string key(credential.user_name.chars(), credential.user_name.length());
  key += '\n';
  key += std::to_string(credential.uid);
  key += ':';
  key += std::to_string(credential.gid);
  return key;
}

Table& table() {
  static Table* made = new Table;  // used until the process ends, also by late destructors
  return *made;
}

// The exact typeid test turns derived credentials away, since identical() compares base fields
// only.
bool shareable(Credential* credential) {
  return credential != nullptr && typeid(*credential) == typeid(Credential) && credential->afs_token == nullptr &&
         credential->dce_env == nullptr;
}

// Order counts: {1, 2} and {2, 1} differ and stay separate entries.
bool same_groups(const Vector<int>& a, const Vector<int>& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool identical(const Credential& a, const Credential& b) {
  return a.uid == b.uid && a.gid == b.gid && a.user_name == b.user_name && a.group_name == b.group_name &&
         same_groups(a.groups, b.groups);
}

// Drops the entries nobody but the table holds; the caller holds the table's lock.
void purge(Table& shared) {
  for (auto entry = shared.entries.begin(); entry != shared.entries.end();) {
    // A count of 1 is the table's own reference, so no job loses its credential here.
    if (entry->second->display_ref() == 1) {
      entry->second->rel_ref(kTableLabel);
      entry = shared.entries.erase(entry);
    } else {
      ++entry;
    }
  }
  shared.purged_size = shared.entries.size();
}

}  // namespace

namespace shared_credentials {

void share(Job* job) {
  Credential* own = job != nullptr ? job->credential() : nullptr;
  if (!shareable(own)) return;
  Table& shared = table();
  std::lock_guard<std::mutex> hold(shared.lock);
  std::string key = key_of(*own);
  auto [first, last] = shared.entries.equal_range(key);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == own) return;
    if (identical(*entry->second, *own)) {
      job->setCredential(entry->second);  // the job's holder takes a reference and lets its own go
      return;
    }
  }
  // From purged_size 0 the first purge comes at 16 entries; if 10 survive, the next comes at 36.
  if (shared.entries.size() >= 2 * shared.purged_size + 16) purge(shared);
  own->get_ref(kTableLabel);
  shared.entries.emplace(std::move(key), own);
}

void forget_all() {
  Table& shared = table();
  std::lock_guard<std::mutex> hold(shared.lock);
  for (auto& entry : shared.entries) entry.second->rel_ref(kTableLabel);
  shared.entries.clear();
  shared.purged_size = 0;
}

int entry_count() {
  Table& shared = table();
  std::lock_guard<std::mutex> hold(shared.lock);
  return static_cast<int>(shared.entries.size());
}

}  // namespace shared_credentials
