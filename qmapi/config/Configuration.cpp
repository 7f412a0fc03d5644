/*
 * Keeps one snapshot's stanzas in per-type tables and swaps whole snapshots in for the process. A
 * snapshot is filled through insert, stamped with its generation and then published by
 * install_configuration, while readers copy the shared pointer and look stanzas up under the
 * snapshot's own mutex. Each table entry owns one reference, and a stanza handed out carries
 * another under the caller's label.
 */
#include "Configuration.h"

#include <cctype>

#include "Builder.h"
#include "qm/Cluster.h"
#include "qm/Except.h"
#include "qm/FairShare.h"
#include "qm/Semaphore.h"
#include "qm/Stanzas.h"
#include "qm/Thread.h"

namespace qm_config {

namespace {

std::mutex current_mutex;
std::shared_ptr<Configuration> current;  // guarded by current_mutex


}  // namespace

Configuration::~Configuration() {
  for (auto& table : tables_) {
    for (auto& entry : table.second) entry.second->rel_ref("Configuration");
  }
  if (cluster != nullptr) cluster->rel_ref("Configuration");
}

std::string Configuration::table_key(int type, const char* name) {
  std::string key(name);
  if (type == kMachineType) {
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

// The caller holds mutex_. An exact key wins; for machines only, "Node1.a.b" is tried as
// "node1.a.b" and then as "node1", so add with the full name returns the short section instead of
// making a second one. A name that starts with a dot gets no second try.
QmConfig* Configuration::find_locked(const char* name, int type) {
  auto table = tables_.find(type);
  if (table == tables_.end()) return nullptr;
  std::string key = table_key(type, name);
  auto it = table->second.find(key);
  if (it != table->second.end()) return it->second;
  // A machine asked for by its full name finds the section of its first component.
  std::size_t dot = key.find('.');
  if (type != kMachineType || dot == std::string::npos || dot == 0) return nullptr;
  it = table->second.find(key.substr(0, dot));
  return it == table->second.end() ? nullptr : it->second;
}

QmConfig* Configuration::find(const char* name, int type, const char* label) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  QmConfig* stanza = find_locked(name, type);
  if (stanza != nullptr) stanza->get_ref(label);
  return stanza;
}

QmConfig* Configuration::add(const char* name, int type, const char* label) {
  if (name == nullptr || *name == '\0') return nullptr;
  std::lock_guard<std::mutex> hold(mutex_);
  QmConfig* stanza = find_locked(name, type);
  if (stanza == nullptr) {
    // The default machine stanza is passed whatever the type, and is looked up with find_locked
    // because find would lock mutex_ a second time.
    stanza = QmConfigBuilder::make_stanza(*this, type, name, nullptr, find_locked("default", kMachineType));
    if (stanza == nullptr) return nullptr;
    QmConfigBuilder::set_generation(*stanza, generation);
    stanza->get_ref("Configuration");
    tables_[type][table_key(type, name)] = stanza;
  }
  stanza->get_ref(label);
  return stanza;
}

void Configuration::insert(int type, QmConfig* stanza) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Taken before the old entry is released: if the slot already holds this very stanza with a
  // count of 1, the count goes to 2 and back to 1, where the other order would reach 0 first.
  stanza->get_ref("Configuration");
  QmConfig*& slot = tables_[type][table_key(type, stanza->name().chars())];
  if (slot != nullptr) slot->rel_ref("Configuration");
  slot = stanza;
}

std::vector<QmConfig*> Configuration::all(int type, const char* label) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<QmConfig*> out;
  auto table = tables_.find(type);
  if (table == tables_.end()) return out;
  for (auto& entry : table->second) {
    entry.second->get_ref(label);
    out.push_back(entry.second);
  }
  return out;
}

void Configuration::stamp(int next_generation) {
  std::lock_guard<std::mutex> hold(mutex_);
  generation = next_generation;
  for (auto& table : tables_) {
    for (auto& entry : table.second) {
      QmConfigBuilder::set_generation(*entry.second, next_generation);
      if (auto* c = dynamic_cast<QmClassStanza*>(entry.second)) QmConfigBuilder::stamp_substanzas(*c, next_generation);
    }
  }
  if (cluster != nullptr) QmConfigBuilder::set_generation(*cluster, next_generation);
}

std::shared_ptr<Configuration> current_configuration() {
  std::lock_guard<std::mutex> hold(current_mutex);
  return current;
}

void install_configuration(std::shared_ptr<Configuration> next) {
  Thread* self = Thread::current();
  int take_lock = 0;
  if (!self->config_write_held()) {
    if (self->config_read_holds() > 0) {
      QM_EXCEPT("The configuration cannot be replaced by a thread that holds it for reading.");
    }
    take_lock = 1;
    SemaphoreConfig::p();
  }
  // Stamped before the swap, so nobody who gets the snapshot from current_configuration sees its
  // stanzas with an earlier generation; with a count of 4, all of them carry 5.
  next->stamp(QmConfig::global_config_count + 1);
  // Keeps the replaced snapshot, and so its reference on its cluster, alive while
  // configure_resources is given the previous cluster.
  std::shared_ptr<Configuration> old;
  {
    std::lock_guard<std::mutex> hold(current_mutex);
    old = current;
    current = next;
  }
  QmConfig::global_config_count = next->generation;
  QmCluster* previous_cluster = QmConfig::this_cluster;
  QmConfig::this_cluster = next->cluster;
  if (next->cluster != nullptr && QmCluster::configure_resources != nullptr) {
    QmCluster::configure_resources(*next->cluster, previous_cluster);
  }
  QmConfigBuilder::publish_settings(*next);
  // A write lock the caller brought along stays with the caller.
  if (take_lock) SemaphoreConfig::v();
  // The old snapshot's references go now; stanzas somebody still holds stay until released.
  old.reset();
}

}  // namespace qm_config
