// The schedd's inbound frame: the rows of its command table, its daemon-only codes and the
// sender checks that its transactions add to the frame's identity check.
//
// The frame lets only uid 0 or the product user send a daemon-only code. Beyond that a
// transaction checks who sent it:
//  - the central manager's orders only from the machine the schedd holds as central manager;
//  - a start daemon's reports only from a machine of the step they are about;
//  - the master's orders only from the local machine.
// A refused sender is logged under D_ALWAYS (schedd_refused) and the transaction changes nothing.
//
// Logging: every received transaction logs its decoded fields under D_FULLDEBUG
// (schedd_received), every refusal under D_ALWAYS (schedd_refused).
#ifndef QM_STANDIN_SCHEDD_SCHEDDCOMMANDS_H
#define QM_STANDIN_SCHEDD_SCHEDDCOMMANDS_H

#include "qm/CommandTable.h"
#include "qm/TransAction.h"

class Machine;
class Step;

// One row of the schedd's table: the code, the name as registered and the run function.
struct ScheddCommandRow {
  int code;
  const char* name;
  CommandRunFunction run;
};

// The rows of the inbound classes (ScheddCommands.cpp; each transaction adds its row there).
const ScheddCommandRow* schedd_command_rows(int& count);
// Fills the table with every row: the number of rows registered.
int register_schedd_commands(CommandTable& table);

// The codes that only uid 0 or the product user may send to the schedd.
extern const int kScheddDaemonOnlyCodes[];
extern const int kScheddDaemonOnlyCodeCount;
// Adds them to the process's set.
void register_schedd_daemon_only_codes();

// The peer machine's name for the log ("unknown" for none or the validation-failure mark).
const char* schedd_peer_name(const Machine* peer);

// "<name> (<code>) from <peer>: <fields>" under D_FULLDEBUG; the fields are printf-formatted.
void schedd_received(int code, const char* name, const Machine* peer, const char* fields_format, ...)
    __attribute__((format(printf, 4, 5)));
// "Refused transaction <code> from <peer>: <reason>" under D_ALWAYS; the reason is printf-formatted.
void schedd_refused(int code, const Machine* peer, const char* reason_format, ...)
    __attribute__((format(printf, 3, 4)));

// The sender checks: 1 when the peer may send the code, else 0 (the refusal logged).
// The machine the schedd holds as central manager.
int schedd_from_central_manager(int code, const Machine* peer);
// A machine of the step's machine list.
int schedd_from_step_machine(int code, const Machine* peer, Step* step);
// The local machine.
int schedd_from_local_machine(int code, const Machine* peer);

// The base of the schedd's inbound transactions: refuses every transaction once the daemon has
// begun to shut down.
class InboundSchedd : public InboundTransAction {
 public:
  InboundSchedd(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~InboundSchedd() override {}
  int commandFilter() override;
};

// Declares an inbound class of code Code on Base, whose do_command calls the class's run().
#define QM_SCHEDD_ORDER(Class, Base, Code)                                    \
  class Class : public Base {                                                 \
   public:                                                                    \
    static constexpr int kCode = Code;                                        \
    Class(QmStream& connection, Machine* peer) : Base(connection, peer) {}    \
                                                                              \
   protected:                                                                 \
    void run() override;                                                      \
  };

#endif
