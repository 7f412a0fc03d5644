// The multicluster: the clusters this cluster works with, as the administration file every machine
// of the cluster shares describes them ("[cluster NAME]" sections; see docs/design.md,
// "Multicluster layer").
//
// QmMCluster is the local cluster's record: its name, the port its relays take requests from
// other clusters on, its own two host lists, and the other clusters in the file's order. Each
// cluster's QmMClusterUsage names two host lists of that cluster:
//  - outbound_schedds: the hosts whose schedds send the cluster's requests out to other clusters
//    (its users' commands go to one of them; another cluster accepts a connection only from one
//    of them);
//  - inbound_schedds: the hosts whose schedds take requests from other clusters and hand them
//    into the cluster (another cluster sends there; the local central manager lets only a relay
//    on one of them act for a user of another cluster).
// A remote cluster missing either list cannot be asked and answer, so "all" passes it over.
//
// The record is made once per configuration reading and never changes; it is shared between the
// configuration and whoever asked for it (QmCluster::getMCluster hands out a reference, which the
// caller gives back with rel_ref). Any thread may read it.
#ifndef QM_MCLUSTER_H
#define QM_MCLUSTER_H

#include <atomic>
#include <cstring>
#include <vector>

#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

// Whether the text may name a cluster: letters, digits, '_', '-' and '.' (neither of the last two
// first), and not "all", "any" or "default". A cluster's name also names the file of its
// certificate among the authorized keys, and "all" and "any" are words of the -X option.
int is_cluster_name(const char* text);

// The default port of the relays (a [cluster] section's relay_port).
constexpr int QM_DEFAULT_RELAY_PORT = 9618;

class QmMClusterUsage {
 public:
  QmMClusterUsage() : outbound_schedds(0, 5), inbound_schedds(0, 5) {}
  Vector<string> outbound_schedds;
  Vector<string> inbound_schedds;
  // Both lists hold a host.
  int usable() const { return outbound_schedds.size() > 0 && inbound_schedds.size() > 0; }
};

// Another cluster of the multicluster.
class QmRemoteCluster {
 public:
  string name;
  int relay_port = QM_DEFAULT_RELAY_PORT;
  QmMClusterUsage usage;
};

class QmMCluster {
 public:
  QmMCluster() = default;
  QmMCluster(const QmMCluster&) = delete;
  QmMCluster& operator=(const QmMCluster&) = delete;

  int get_ref(const char* label = nullptr);
  // Deletes the record with its last reference.
  int rel_ref(const char* label = nullptr);

  // The local cluster's name, relay port and host lists.
  const string& name() const { return name_; }
  int relay_port() const { return relay_port_; }
  const QmMClusterUsage& usage() const { return usage_; }

  // The other clusters in the administration file's order (walk with a cursor of the caller's).
  UiList<QmRemoteCluster>& remote_clusters() { return remote_; }
  // The remote cluster of that name (exact comparison), or null; it lives as long as the record.
  QmRemoteCluster* find(const string& cluster);
  // The clusters "all" (and a job's "any") stand for: the local cluster's name, then every remote
  // cluster whose two host lists hold a host, in the configuration's order.
  std::vector<string> askableClusters();
  // Whether the name is the local cluster's.
  int isLocal(const string& cluster) const { return std::strcmp(cluster.chars(), name_.chars()) == 0; }

 private:
  friend class QmConfigBuilder;
  ~QmMCluster();

  std::atomic<int> references_{0};
  string name_;
  int relay_port_ = QM_DEFAULT_RELAY_PORT;
  QmMClusterUsage usage_;
  UiList<QmRemoteCluster> remote_;
};

#endif
