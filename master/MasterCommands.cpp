// The master's command table (MasterCommands.h).
#include "MasterCommands.h"

#include "ScheddList.h"
#include "qm/CommandTable.h"

namespace {

// One line per inbound class of the master, in registration order. Code 15 is open to every
// authenticated peer: a client asks it for a schedd to submit to.
const MasterCommandRow kMasterRows[] = {
    {GetScheddListInboundTransaction::kCode, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run},
};

}  // namespace

int register_master_commands(CommandTable& table) {
  int registered = 0;
  for (const MasterCommandRow& row : kMasterRows) registered += table.register_command(row.code, string(row.name), row.run);
  return registered;
}
