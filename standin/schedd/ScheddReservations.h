// The schedd's reservations: the make request of a user (123), forwarded to the central manager,
// and the central manager's change order (124), whose reservation the schedd keeps.
//
//   123 MakeReservation (from users)  QmMakeReservationParms; the schedd sets the owner (the
//       authenticated user), requester_is_admin (the user is on QMILL_ADMIN), schedd_host (its
//       official name), submit_host (the peer's machine) and reservation_number (the next of the
//       counter in $(SPOOL)/reservation_number, written before the forward), then forwards the
//       record as 123 to the central manager under its own credential and waits for its int. The
//       user gets int rc and, on 0, the string "<schedd>.<number>.r"; -5 when the central manager
//       could not be reached or did not answer.
//   131 SendAllReservations (central manager order)  answered 1; then 132 goes to the central
//       manager under the schedd's credential with every stored reservation and the end marker
//       (integer -1); the reservations of its answer are stored, and it is acknowledged with 1.
//   124 ChangeReservation (central manager order)  the whole Reservation; stored by id (a new
//       one replaces the old), answered 1, and logged by schedd_received.
//
// Store: $(SPOOL)/reservations, one line per reservation, tab-separated key=value fields for
// every field of the Reservation (lists comma-separated), rewritten whole (a new file renamed
// over the old) on each change and read when the spool opens; a malformed line is logged and
// skipped.
//
// Locks: the store's own mutex guards the table and both files; it is never held while a
// transaction waits.
#ifndef QM_STANDIN_SCHEDD_SCHEDDRESERVATIONS_H
#define QM_STANDIN_SCHEDD_SCHEDDRESERVATIONS_H

#include <string>
#include <vector>

#include "CentralManagerOrders.h"
#include "ScheddCommands.h"

class Reservation;

class MakeReservationCommand : public InboundSchedd {
 public:
  MakeReservationCommand(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 private:
  void reply(int rc, const string& id);
};

QM_SCHEDD_ORDER(ChangeReservationOrder, CentralManagerOrder, 124)
// 125 from the central manager: the reservation id and its actual end time; the reservation
// leaves the store (an unknown id too), answer 0, logged "id=<id> actual_end=<t>". While
// reservation accounting is on, a stored reservation is first appended, with that actual end
// time, to RESERVATION_HISTORY (qm/HistoryFile.h) under the job table lock.
QM_SCHEDD_ORDER(RemoveReservationOrder, CentralManagerOrder, 125)

namespace schedd_reservations {

// Opens the store in the spool directory: reads the reservations file. 0, or -1 when the
// directory is not usable.
int open(const std::string& spool_directory);
// The next reservation number, written to the counter file before it is handed out; -1 when the
// file cannot be written.
int next_number();
// Stores (or replaces) the reservation and rewrites the file; takes a reference. 1, or 0 when the
// file could not be written (the table keeps the reservation).
int store(Reservation* reservation);
// The text of one reservation's line (without the newline), and the reservation of a line
// (referenced, the caller releases it) or null for a malformed line.
std::string line_of(Reservation* reservation);
Reservation* reservation_of(const std::string& line);
// How many reservations the store holds, and all of them (each referenced, the caller releases).
int count();
std::vector<Reservation*> all();
// Queues the schedd's reservations (132) to the central manager, which asked for them (131).
void send_all();
// The 132 exchange that send_all queues, for a caller that runs it on a connection of its own.
OutboundTransAction* new_sync_report();
// Takes the reservation of that id out of the store (nothing when it holds none) and rewrites the
// file; 1, or 0 when the file could not be written.
int remove(const std::string& id);
// The stored reservation of that id, referenced (the caller releases it), or null.
Reservation* find(const std::string& id);

}  // namespace schedd_reservations

#endif
