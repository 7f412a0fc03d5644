// The fair-share orders of the command to the central manager (qm/FairShareApi.h).
#include "qm/FairShareApi.h"

#include <time.h>
#include <unistd.h>

#include "OneExchange.h"
#include "qm/ApiProcess.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Log.h"
#include "qm/QmError.h"

namespace {

constexpr int kFairShareOrderCode = 155;
const char kLabel[] = "qm_fair_share";

enum Result {
  kBadRecord = -1,
  kCannotConnect = -3,
  kNoAnswer = -5,
};

// savedir + "/fair_share." + the local time as YYYYMMDDhhmmss.
string save_file_for(const char* savedir) {
  time_t now = time(nullptr);
  struct tm local = {};
  char stamp[32] = "";
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return string(savedir) + "/fair_share." + stamp;
}

// The message of a result into the error object.
void explain_result(QmError& messages, int result, const QmFairShareParms& request) {
  const char* program = dprintf_command();
  switch (result) {
    case 0:
      if (request.operation == QmFairShareParms::SAVE) {
        messages.add(QmError::INFORMATIONAL, 0, 0,
                     "%1$s: The fair share data has been saved in the file %2$s of the central manager.\n", program,
                     request.savefile.chars());
      }
      return;
    case QM_FAIR_SHARE_NO_PERMISSION:
      messages.add(QmError::ERROR, 1, 18,
                   "%1$s: 4071-025 Only the Quarrymill administrator is permitted to issue this command.\n", program);
      return;
    case QM_FAIR_SHARE_NOT_ENABLED:
      messages.add(QmError::ERROR, 1, 137, "%1$s: 4071-710 Support for fair share scheduling is not enabled.\n",
                   program);
      return;
    case QM_FAIR_SHARE_NOT_SUPPORTED:
      messages.add(QmError::ERROR, 1, 69,
                   "%1$s: The scheduler in use does not support this function. This function is only available under "
                   "the \"%2$s\" scheduler.\n",
                   program, "BACKFILL");
      return;
    case QM_FAIR_SHARE_CANT_READ_FILE:
      messages.add(QmError::ERROR, 0, 0,
                   "%1$s: Unable to read the fair share data from the file %2$s on the central manager.\n", program,
                   request.savefile.chars());
      return;
    case QM_FAIR_SHARE_CANT_WRITE_FILE:
      messages.add(QmError::ERROR, 0, 0,
                   "%1$s: Unable to save the fair share data in the directory %2$s on the central manager.\n", program,
                   request.savedir.chars());
      return;
    case QM_FAIR_SHARE_SCHEDD_DOWN:
      messages.add(QmError::ERROR, 0, 0,
                   "%1$s: The central manager cannot reach every schedd that reported fair share data; nothing was "
                   "changed.\n",
                   program);
      return;
    case kBadRecord: return;
    default:  // -6 and the failures on the way
      messages.add(QmError::ERROR, 1, 33, "%1$s: 4071-041 Failed to connect to Quarrymill.\n", program);
      return;
  }
}

}  // namespace

int qm_fair_share(int version, QmError** error, QM_fair_share_param* order, int count) {
  (void)version;
  if (error != nullptr && *error == nullptr) *error = new QmError;
  QmError scratch;
  QmError& messages = error != nullptr ? **error : scratch;
  if (count != 1 || order == nullptr) return kBadRecord;
  ContextRef<QmFairShareParms> request(new QmFairShareParms(0), kLabel);
  request->command = kFairShareOrderCode;
  request->uid = static_cast<int>(getuid());
  request->user_name = get_userid();
  if (order->operation == QM_FAIR_SHARE_SAVE) {
    if (order->savedir == nullptr || order->savedir[0] == '\0') return kBadRecord;
    request->operation = QmFairShareParms::SAVE;
    request->savedir = order->savedir;
    request->savefile = save_file_for(order->savedir);
  } else if (order->operation == QM_FAIR_SHARE_RESET) {
    request->operation = QmFairShareParms::RESET;
    request->savefile = order->savedfile != nullptr ? order->savedfile : "";
  } else {
    return kBadRecord;
  }
  if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
  int result = kCannotConnect;
  if (ApiProcess::theApiProcess != nullptr && QmConfig::this_cluster != nullptr) {
    one_exchange::Exchange exchange = one_exchange::to_central_manager(kFairShareOrderCode, request.get(), one_exchange::ONE_INT);
    result = !exchange.connected ? kCannotConnect : (exchange.replied ? exchange.reply : kNoAnswer);
  }
  explain_result(messages, result, *request);
  return result;
}
