// The start daemon's inbound transaction frame: the two bases of its inbound classes, the
// registration of the command table's rows and the codes that only daemons may send.
//
// InboundStartd and InboundUserCmd refuse every transaction once the daemon has begun to shut
// down (Startd::shuttingDown, read without a lock: a transaction that passed the filter just
// before the flag was set runs to its end). Each row runs its class through the library's
// CommandDriver<T>; the classes whose requests are still served during a shutdown override
// commandFilter to accept.
#ifndef QM_STARTD_STARTDCOMMANDS_H
#define QM_STARTD_STARTDCOMMANDS_H

#include "qm/CommandTable.h"
#include "qm/TransAction.h"

class InboundStartd : public InboundTransAction {
 public:
  InboundStartd(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~InboundStartd() override {}
  // The shutting-down flag of the daemon: nonzero refuses.
  int commandFilter() override;
};

// The base of the requests that a step's own processes send on the Unix stream socket.
class InboundUserCmd : public InboundStartd {
 public:
  InboundUserCmd(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~InboundUserCmd() override {}
  int commandFilter() override;
};

// One row of the start daemon's table: the code, the name as registered and the run function.
struct StartdCommandRow {
  int code;
  const char* name;
  CommandRunFunction run;
};

// The rows of the inbound classes built so far; each class adds its row here.
const StartdCommandRow* startd_command_rows(int& count);

// Fills the table with every row: the number of rows registered.
int register_startd_commands(CommandTable& table);

// The codes that only uid 0 or the product user may send to the start daemon, and the codes
// that a daemon administrator (QMILL_ADMIN) may send as well.
extern const int kStartdDaemonOnlyCodes[];
extern const int kStartdDaemonOnlyCodeCount;
extern const int kStartdAdminCodes[];
extern const int kStartdAdminCodeCount;

// Adds the daemon-only codes to the process's set.
void register_startd_daemon_only_codes();

// The codes that only uid 0 may send on the Unix stream socket (a root-only set of the listener):
// requests that the daemon serves as root for whoever can reach the socket.
extern const int kStartdUnixStreamRootCodes[];
extern const int kStartdUnixStreamRootCodeCount;
const DaemonOnlyCodes& startd_unix_stream_root_codes();

#endif
