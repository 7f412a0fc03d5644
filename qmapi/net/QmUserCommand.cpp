#include "qm/QmUserCommand.h"

#include "qm/CmdParms.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/SecurityCredentials.h"
#include "qm/Step.h"
#include "qm/Stream.h"

int QmUserCommand::initialize_for_usercommand(CmdParms* parms) {
  if (parms == nullptr || stream == nullptr) return 0;
  const PeerIdentity& identity = stream->getIdentity();
  if (!identity.known || identity.user.length() == 0) return 0;
  if (strcmpx(parms->user_name.chars(), identity.user.chars()) != 0) return 0;
  user_name = identity.user;
  return 1;
}

int QmUserCommand::check_permission(string& user, Step* step) {
  if (user.length() == 0) return 0;
  if (NetSettings::is_administrator(user)) return 2;
  if (step == nullptr || step->job() == nullptr) return 0;
  return strcmpx(step->job()->credential()->user_name.chars(), user.chars()) == 0 ? 1 : 0;
}

int QmUserCommand::user_is_administrator() const {
  // The security layers decide first; neither is in use in this edition (qm/SecurityCredentials.h).
  if (CredDCE::enabled()) return stream != nullptr && CredDCE::userInDceAdminGroup(*stream) ? 1 : 0;
  if (CredHcSec::mechanismInUse()) return CredHcSec::userInSecAdminGroup() ? 1 : 0;
  return user_name.length() != 0 && NetSettings::is_administrator(user_name) ? 1 : 0;
}
