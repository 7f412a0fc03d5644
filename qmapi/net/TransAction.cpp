/*
 * Runs a transaction in small steps and counts the references that keep it alive. executeCommand
 * lends the connection to the transaction, repeats reExecute until that reports the end, then
 * takes the connection back and returns the status.
 */
#include "qm/TransAction.h"

#include <functional>
#include <string_view>

#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/NetSettings.h"

int TransAction::get_ref(const char*) {
  transaction_lock.p();
  int count = ++reference_count;
  transaction_lock.v();
  return count;
}

int TransAction::rel_ref(const char* label) {
  transaction_lock.p();
  int count = --reference_count;
  if (count < 0) {
    QM_EXCEPT("Reference count of transaction %d dropped below 0 (%d), label %s.", getCode(), count,
              label != nullptr ? label : "NULL");
  }
  transaction_lock.v();
  // The lock is a member, so it is released before the delete. The local count is used because
  // another thread may change the member once the lock is free.
  if (count == 0) delete this;
  return count;
}

void TransAction::log_trans_start() { dprintfx(D_FULLDEBUG, 0, "Transaction %d starting.\n", getCode()); }

void TransAction::log_trans_end() {
  dprintfx(D_FULLDEBUG, 0, "Transaction %d ended with status %d.\n", getCode(), status);
}

int TransAction::reExecute() {
  // Each call runs one step: the first three answer 0, and the fourth, which logs the status,
  // answers 1.
  switch (part_++) {
    case 0:
      log_trans_start();
      return 0;
    case 1:
      set_thread_control();
      return 0;
    case 2:
      do_command();
      return 0;
    case 3:
      log_trans_end();
      return 1;
    default:
      return 1;
  }
}

int InboundTransAction::admin_match(Vector<string>* administrators) {
  if (administrators == nullptr || stream == nullptr) return 0;
  const string& user = stream->userName();
  if (user.length() == 0) return 0;
  return administrators->find(user) ? 1 : 0;
}

OutboundTransAction::OutboundTransAction(int transaction_code, SocketType type)
    : code(transaction_code), socket_type(type), route_version(NetSettings::process_kind()) {}

unsigned long OutboundTransAction::laneKeyOf(const char* name, int length) {
  if (name == nullptr || length <= 0) return 1;
  const unsigned long key = std::hash<std::string_view>{}(std::string_view(name, static_cast<size_t>(length)));
  // A hash of 0 becomes 1, so no key is 0; missing and empty names also get 1.
  return key != 0 ? key : 1;
}

int OutboundTransAction::executeCommand(QmStream* connection) {
  stream = connection;
  restart();
  while (!reExecute()) {
  }
  stream = nullptr;
  return status;
}

void EOTCmd::do_command() {
  if (stream == nullptr) {
    status = 0;
    return;
  }
  stream->encode();
  status = stream->endofrecord(1) ? 1 : 0;
}
