// What the make-reservation and the change-reservation commands (MakeReservationInboundTransaction,
// ChangeReservationInboundTransaction, UserCmd.h) share: the frame of their do_command, the reading
// of the request's record, the one-integer answer, the lookups of the cluster and of a step, and
// the lines of the two time checks both make. The lines keep each command's own names: they come
// in as parameters.
//
// Everything runs on the command's transaction thread; run_reservation_command takes serverpath
// (read) and then "Update Queues" around the checks and the change, as UserCmd.h describes.
#ifndef QM_CM_RESERVATIONCOMMAND_H
#define QM_CM_RESERVATIONCOMMAND_H

#include <time.h>

#include <climits>
#include <new>

#include "cm.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/Reservation.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/TracedLock.h"

namespace reservation_command {

inline QmCluster* cluster() { return QmConfig::this_cluster; }
inline int setup_seconds() { return cluster() != nullptr ? cluster()->reservation_setup_time() : 60; }

// A time (seconds since the epoch, formed in 64 bits) that no int field can hold.
inline bool outside_time_range(long long when) { return when < 0 || when > INT_MAX; }

// The C library's date text of a time (which ends with a newline).
inline string date_text(int when) {
  char buffer[64];
  time_t t = when;
  if (ctime_r(&t, buffer) == nullptr) return string("\n");
  return string(buffer);
}

// The step of the id, with one reference for the caller; null when there is none.
inline cmStep* find_step(const string& id) {
  string key = id;
  BTreeManager<cmStep, string>::Path cursor(0, 5);
  return cm::thecm->global_steppath.find(cursor, &key);
}

// Writes the one-integer answer and ends its record (not when the integer failed): the
// transaction's status, 1 when both went out.
inline int send_answer(QmStream& stream, int value) {
  stream.encode();
  int word = value;
  if (!stream.route(word)) return 0;
  return stream.endofrecord(1) ? 1 : 0;
}

// Decodes the request's record and prints it (printData): the record for the caller to delete,
// or null when none could be decoded ("RES: <reader>: Cannot receive reservation request.").
template <class Record>
Record* receive_record(QmStream& stream, const char* reader) {
  Record* record = new (std::nothrow) Record(0);
  stream.decode();
  Element* target = record;
  if (record == nullptr || !Element::route_decode(stream, target)) {
    dprintfx(D_ALWAYS, 0, "RES: %s: Cannot receive reservation request.\n", reader);
    delete record;
    return nullptr;
  }
  record->printData();
  return record;
}

// The refusal lines of the two time checks, after the check's prefix: a minimum advance time
// that puts the earliest start out of range, and a start closer than the advance and setup
// times allow.
inline void log_advance_out_of_range(const char* prefix, long long advance, long long now, int start) {
  dprintfx(D_ALWAYS, 0,
           "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, "
           "start_time = %d\n",
           prefix, advance, now, start);
}
inline void log_too_close(const char* prefix, long long advance, long long setup, long long now, int start) {
  dprintfx(D_ALWAYS, 0,
           "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, "
           "current_time = %lld, start_time = %d\n",
           prefix, advance, setup, now, start);
}

// The names a command's frame writes in its lines and lock traces.
struct CommandNames {
  const char* command;        // "RES: <command>: ..."
  const char* sender;         // "RES: Got <command> from <sender>"
  DebugMask receive_failure;  // the flags of "RES: <command>: <receiver> failed."
  const char* receiver;       // the reading function's name in that line
  const char* lock_holder;    // the signature the serverpath lock traces
  const char* queues_holder;  // the caller "Update Queues" traces
};

// The frame of do_command. Only under the backfill scheduler (else RESERVATION_NOT_SUPPORTED is
// answered, the request unread); a request that cannot be read (receive nonzero) is answered
// RESERVATION_API_CANT_CONNECT. Then, under serverpath (read) and "Update Queues", checkRequest,
// checkLimits and selectMachines, stopping at the first nonzero result, and apply (which answers
// 0 itself); a nonzero result_code at the end goes to failed, which writes its lines and gives
// the code to answer. Each answer is send_answer's, its result the command's status.
template <class Command, class Failed>
void run_reservation_command(Command& command, const CommandNames& names, int (Command::*receive)(),
                             int (Command::*apply)(), Failed failed) {
  auto reply = [&command](int value) { command.setStatus(send_answer(*command.getStream(), value)); };
  dprintfx(D_ALWAYS, 0, "RES: Got %s from %s\n", names.command, names.sender);
  Sched_Type type = cluster() != nullptr ? cluster()->scheduler_type() : QM_DEFAULT;
  if (type != BACKFILL) {
    dprintfx(D_ALWAYS, 0, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n", names.command,
             reservation_rc(RESERVATION_NOT_SUPPORTED), enum_to_string(type));
    reply(RESERVATION_NOT_SUPPORTED);
    return;
  }
  if ((command.*receive)() != 0) {
    dprintfx(names.receive_failure, 0, "RES: %s: %s failed.\n", names.command, names.receiver);
    reply(RESERVATION_API_CANT_CONNECT);
    return;
  }
  TracedLock servers(cm::thecm->serverpath, "serverpath", names.lock_holder, TracedLock::READ);
  UpdateQueuesGuard queues(names.queues_holder);
  if (command.checkRequest() == 0 && command.checkLimits() == 0 && command.selectMachines() == 0) {
    (command.*apply)();
  }
  if (command.result_code != 0) reply(failed());
  servers.release();
  queues.release();
}

}  // namespace reservation_command

#endif
