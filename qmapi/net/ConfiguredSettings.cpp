// The transaction layer's settings taken from the configuration in force: one copy for the
// daemon frame and the commands' process object.
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/FileDesc.h"
#include "qm/MungeCredential.h"
#include "qm/NetSettings.h"

// Reads the ports from the cluster object in force at the call, so a configuration loaded later
// reaches NetSettings through here only when this runs again.
void apply_configured_ports() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return;
  NetSettings::set_port(NetSettings::CENTRAL_MANAGER_STREAM_PORT, cluster->negotiator_stream_port());
  NetSettings::set_port(NetSettings::COLLECTOR_STREAM_PORT, cluster->collector_stream_port());
  NetSettings::set_port(NetSettings::STARTD_STREAM_PORT, cluster->startd_stream_port());
  NetSettings::set_port(NetSettings::STARTD_DGRAM_PORT, cluster->startd_dgram_port());
  NetSettings::set_port(NetSettings::MASTER_STREAM_PORT, cluster->master_stream_port());
  NetSettings::set_port(NetSettings::MASTER_DGRAM_PORT, cluster->master_dgram_port());
  NetSettings::set_port(NetSettings::SCHEDD_STREAM_PORT, cluster->schedd_stream_port());
}

void apply_configured_net_settings() {
  QmCluster* cluster = QmConfig::this_cluster;
  // Before a configuration is in force, the settings keep the values they have.
  if (cluster == nullptr) return;
  NetSettings::set_administrators(cluster->admin_list());
  NetSettings::set_product_user(MarbekUidName);
  // An empty socket path in the configuration means no choice was made: the path MungeCredential
  // already uses stays, where the other settings here are overwritten at each call.
  if (cluster->munge_socket().length() > 0) MungeCredential::set_socket(cluster->munge_socket());
  FileDesc::set_connect_timeout(cluster->connect_timeout());
  FileDesc::set_io_timeout(cluster->io_timeout());
}
