// The central manager's command rows and its daemon-only codes.
//
// The rows are kept in one list in the order in which the central manager registers them (a
// later row of a code replaces an earlier one); a row whose inbound class is not part of the
// daemon yet has no run function and is not registered. The daemon-only codes are those that
// only uid 0 or the product user may send, in addition to the frame's base codes.
#ifndef QM_CM_CMCOMMANDS_H
#define QM_CM_CMCOMMANDS_H

#include "qm/CommandTable.h"

struct CentralManagerRow {
  int code;
  const char* name;
  CommandRunFunction run;  // null until the row's inbound class exists
};

extern const CentralManagerRow kCentralManagerRows[];
extern const int kCentralManagerRowCount;
extern const int kCentralManagerDaemonOnlyCodes[];
extern const int kCentralManagerDaemonOnlyCodeCount;

// Registers every row that has a run function, in list order: the number registered.
int register_central_manager_commands(CommandTable& table);
// Adds the daemon-only codes to the process's set.
void register_central_manager_daemon_only_codes();

#endif
