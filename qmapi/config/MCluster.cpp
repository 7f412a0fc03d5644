/*
 * Answers which clusters a multicluster record knows and may ask: lookup and the list of names to
 * ask walk the same remote list, which the record owns and deletes with itself.
 */
#include "qm/MCluster.h"

#include <cctype>
#include <cstring>

#include "qm/Except.h"

int is_cluster_name(const char* text) {
  // Reserved words are matched in exact case, so "all" is refused while "All" passes.
  if (text == nullptr || text[0] == '\0' || text[0] == '.' || text[0] == '-') return 0;
  for (const char* reserved : {"all", "any", "default"}) {
    if (std::strcmp(text, reserved) == 0) return 0;
  }
  for (const char* c = text; *c != '\0'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-' && *c != '.') return 0;
  }
  return 1;
}

QmMCluster::~QmMCluster() {
  while (QmRemoteCluster* cluster = remote_.delete_first()) delete cluster;
}

int QmMCluster::get_ref(const char*) { return ++references_; }

// Dropping the last reference deletes the record, so a caller must not touch it afterwards.
int QmMCluster::rel_ref(const char* label) {
  int count = --references_;
  if (count < 0) QM_EXCEPT("Reference count of the multicluster record dropped below 0, label %s.", label != nullptr ? label : "NULL");
  if (count == 0) delete this;
  return count;
}

QmRemoteCluster* QmMCluster::find(const string& cluster) {
  UiList<QmRemoteCluster>::cursor_t cursor = nullptr;
  while (QmRemoteCluster* remote = remote_.next(cursor)) {
    if (remote->name == cluster) return remote;
  }
  return nullptr;
}

// The record's own name comes first, even when no remote is usable.
std::vector<string> QmMCluster::askableClusters() {
  std::vector<string> names{name_};
  UiList<QmRemoteCluster>::cursor_t cursor = nullptr;
  while (QmRemoteCluster* remote = remote_.next(cursor)) {
    if (remote->usage.usable()) names.push_back(remote->name);
  }
  return names;
}
