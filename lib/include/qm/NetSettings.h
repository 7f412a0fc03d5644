// NetSettings: the process-wide settings of the transaction layer.
//
// The configuration layer fills them from its keywords (the port keywords, QMILL_ADMIN, the
// product user, the machines it names); programs without a configuration (the test programs)
// set them from their options. Until then the defaults below hold. The process's own kind (the
// sender kind of its headers and the default writing kind of its route flags) is set once by the
// daemon frame at start.
//
// Every setting is guarded by one mutex inside the class, so any thread may read or change any
// of them at any time; readers get copies.
#ifndef QM_NETSETTINGS_H
#define QM_NETSETTINGS_H

#include <sys/types.h>

#include "qm/String.h"
#include "util/SimpleVector.h"

class NetSettings {
 public:
  // The daemon port table, with the defaults in brackets.
  enum DaemonPort {
    CENTRAL_MANAGER_STREAM_PORT = 0,  // NEGOTIATOR_STREAM_PORT [9614]
    COLLECTOR_STREAM_PORT,            // [9612]
    STARTD_STREAM_PORT,               // [9611]
    STARTD_DGRAM_PORT,                // [9615]
    MASTER_STREAM_PORT,               // [9616]
    MASTER_DGRAM_PORT,                // [9617]
    SCHEDD_STREAM_PORT,               // [9605]
    DAEMON_PORT_COUNT
  };
  static int port(DaemonPort which);
  // Stores a port; a port outside 1-65535 or an unknown entry changes nothing (answers 0, else 1).
  static int set_port(DaemonPort which, int port);

  // The kind of this process (TransactionSenderKind; 10, other tool, by default).
  static int process_kind();
  static void set_process_kind(int kind);

  // QMILL_ADMIN: the administrators' user names (none by default).
  static void set_administrators(const Vector<string>& names);
  static int is_administrator(const string& user);

  // The product user: besides uid 0 the only user whose credential may send daemon-only codes
  // and may name any sender machine. An empty name (the default) or a name without a uid leaves
  // only uid 0.
  static void set_product_user(const string& name);
  static string product_user();
  // Whether a uid is 0 or the product user's.
  static int is_daemon_uid(uid_t uid);

  // The machines the configuration names. The identity check accepts a user's header whose
  // sender is one of them (canonical names) or resolves to the credential's origin. No test
  // (the default) names none.
  typedef int (*MachineNamedTest)(const string& canonical_name);
  static void set_machine_named_test(MachineNamedTest test);
  static int machine_is_named(const string& canonical_name);

  static void reset_to_defaults();
};

// The settings above from the configuration in force (QmConfig::this_cluster); nothing changes
// without one. apply_configured_ports fills the daemon port table; apply_configured_net_settings
// QMILL_ADMIN, the product user, MUNGE_SOCKET, CONNECT_TIMEOUT and IO_TIMEOUT. The daemon frame
// and the commands' process object call them after each reading.
void apply_configured_ports();
void apply_configured_net_settings();

#endif
