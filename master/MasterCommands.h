// The master's own rows of its command table, registered by Master::initialize after the frame's
// default rows.
#ifndef QM_MASTER_MASTERCOMMANDS_H
#define QM_MASTER_MASTERCOMMANDS_H

class CommandTable;
class Machine;
class QmStream;

struct MasterCommandRow {
  int code;
  const char* name;
  int (*run)(QmStream&, Machine*, void*);
};

// Registers every row; the number registered.
int register_master_commands(CommandTable& table);

#endif
