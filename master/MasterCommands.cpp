// The master's command table (MasterCommands.h).
#include "MasterCommands.h"

#include "CMNotify.h"
#include "ControlCommands.h"
#include "FailoverCommands.h"
#include "MasterSwitches.h"
#include "ScheddList.h"
#include "qm/CommandTable.h"
#include "qm/HierarchicalCommunique.h"

namespace {

// One line per inbound class of the master, in registration order. Codes 15 and 51 are open to
// every authenticated peer: a client asks 15 for a schedd to submit to, a daemon 51 for the
// cluster's scheduler type. 71 is open too; it checks its requester itself.
const MasterCommandRow kMasterRows[] = {
    {InProtocolResetCommand::kCode, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run},
    {CMheartbeatCommandIn::kCode, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run},
    {CMnotifyCommandIn::kCode, "CMnotify", CommandDriver<CMnotifyCommandIn>::run},
    {CMrequestCommandIn::kCode, "CMrequest", CommandDriver<CMrequestCommandIn>::run},
    {CMtimeoutCommand::kCode, "CMtimeout", CommandDriver<CMtimeoutCommand>::run},
    {CMretiringCommandIn::kCode, "CMretiring", CommandDriver<CMretiringCommandIn>::run},
    {master_control::ControlCommand::kCode, "Control", CommandDriver<master_control::ControlCommand>::run},
    {GetScheddListInboundTransaction::kCode, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run},
    {RequestSchedTypeInboundTransaction::kCode, "RequestSchedType", CommandDriver<RequestSchedTypeInboundTransaction>::run},
    {DisableSavelogCommandIn::kCode, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run},
    {HierarchicalMessageIn::kCode, "HierarchicalMessage", CommandDriver<HierarchicalMessageIn>::run},
    {HierarchicalFailureIn::kCode, "HierarchicalFailure", CommandDriver<HierarchicalFailureIn>::run},
};

// Only the daemons (uid 0 and the product user) may send these: the failover protocol and the
// central manager's announcements (66-70), the protocol reset (36), the hierarchical messages
// (102, 103) and the save-logs notice (121), which mails the administrators.
const int kDaemonOnlyCodes[] = {36, 66, 67, 68, 69, 70, 102, 103, 121};

}  // namespace

int register_master_commands(CommandTable& table) {
  int registered = 0;
  for (const MasterCommandRow& row : kMasterRows) registered += table.register_command(row.code, string(row.name), row.run);
  DaemonOnlyCodes::process().add(kDaemonOnlyCodes, static_cast<int>(sizeof kDaemonOnlyCodes / sizeof kDaemonOnlyCodes[0]));
  return registered;
}
