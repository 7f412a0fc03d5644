// CredDCE and CredHcSec: the administrator-group tests and names of the DCE and HCSEC security
// layers. This edition has neither layer: DCE security is never enabled and HCSEC is never the
// security mechanism, so the commands' branches for them do not run and identity is decided by
// the connection's authenticated user and QMILL_ADMIN alone. The answers below are what a caller
// gets should it ask anyway: nobody is in an administrators group and no name is known.
// Header-only; no state.
#ifndef QM_SECURITYCREDENTIALS_H
#define QM_SECURITYCREDENTIALS_H

#include <stdlib.h>
#include <string.h>

#include "qm/String.h"

class NetRecordStream;

class CredDCE {
 public:
  // Whether DCE security is enabled for the cluster: never in this edition.
  static int enabled() { return 0; }
  static int userInDceAdminGroup(NetRecordStream&) { return 0; }
  static string usersDceName(NetRecordStream&) { return string(""); }
};

class CredHcSec {
 public:
  // Whether the cluster's security mechanism is HCSEC: never in this edition.
  static int mechanismInUse() { return 0; }
  static int userInSecAdminGroup() { return 0; }
  // A name the caller gives back with release_name.
  static char* usersHcSecIdentity() { return strdup(""); }
  static void release_name(char* name) { free(name); }
};

#endif
