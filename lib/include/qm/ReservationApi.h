// The procedural interface of the reservation commands: the make-reservation, bind and
// remove-reservations requests.
//
// qm_init_reservation_param makes the parameter record a command fills; qm_make_reservation turns
// it into a QmMakeReservationParms and sends it (transaction 123) to the schedd the submission
// would choose (qm/Submit.h) under the process's MUNGE identity; the schedd fills in the owner and
// forwards it to the central manager. The answer is one int, the result, and on 0 the new
// reservation's id, which becomes the record's first id. Every call passes the interface version
// (332) and the error object by address; results are 0 or a reservation code (qm/Reservation.h,
// reservation_rc names them).
//
// Ownership: the record and the arrays in it belong to the caller (the ids array the library
// fills is a malloc'd, null-terminated array of malloc'd strings, freed by the caller); an error
// object handed out belongs to the caller. One thread of a command calls these.
#ifndef QM_RESERVATIONAPI_H
#define QM_RESERVATIONAPI_H

class QmError;

// The make-reservation parameters, in the order the command fills them.
struct ReservationParms {
  char** ids;        // filled on success: the reservation ids, null-terminated
  char* start_time;  // "[mm/dd[/[cc]yy] ]HH:MM"
  int duration;      // minutes
  int method;        // 4 nodes, 6 host list, 9 job step, 10 job command file
  void* data;        // 4: int* node count; 6: char** hosts ("all" alone: every machine); 9, 10: char*
  int mode;          // 1 SHARED, 2 REMOVE_ON_IDLE
  char** users;      // who may use the reservation (null: none named)
  char** groups;
  char* group;       // the owning group (null: the caller's default group, else "No_Group")
};

// Makes an empty record (every pointer null, the numbers 0) into *record; 0, or -18 for a null
// record address.
int qm_init_reservation_param(int version, QmError** error, ReservationParms** record);

// Sends the request. -18 for an invalid record (a start time cvt_dateTime_to_utc refuses, a
// duration of 0 or less or past 2147483647 seconds, an unknown method or data, a job step that is
// no step id), nothing sent; -5 when no schedd was reached or no answer came (the error object
// then holds 4071-301); else the schedd's result.
// Method 10 submits the job command file first (qm_submit_prepared) with every step's
// requested_reservation_id "MAKERES" and then asks for the job's first step (method 9) at the
// schedd that took the job; the error object gets the submit command's "The job ... has been
// submitted." line. A file that does not parse or that the schedd refuses: its messages and -18;
// no schedd reached: -5.
int qm_make_reservation(int version, QmError** error, ReservationParms** record);

// The bind request of the bind command, in the order the command fills it.
struct BindParms {
  char** steps;  // "[host.]jobid[.stepid]" words, null-terminated; no step id: every step of the job
  char* id;      // the reservation, "[host.]rid[.r]"; null when unbinding
  int unbind;    // 1 unbinds the steps from whatever reservation they are bound to or ask for
};

// Sends the request (transaction 126, a QmBindParms) to the active central manager as the job
// tools' calls do (qm/JobToolApi.h), under the process's MUNGE identity: the words with a step
// number go to its step list, the others to its job list, each made "host.job[.step]" with the
// host full (ConvertToProcId); the id is made full (formFullRid; an id it refuses goes as it is,
// for the central manager to refuse). The result is the central manager's answer: 0 accepted
// (sent before any step is changed; a step it does not change is only logged there), or a
// reservation code; -18 for a null record or a word that names no job or step, nothing sent; -5
// with 4071-301 naming Qmill_negotiator when no central manager was reached or answered.
int qm_bind(int version, QmError** error, BindParms** record);

// Sends the remove-reservations request (transaction 125, a QmRemoveReservationParms) to the
// active central manager as qm_bind does. Each array is null-terminated, or null when its option
// was not given. The ids are made full (formFullRid; the one-entry list "all" goes as it is, and
// so does an id it refuses), the hosts full (formFullHostname). The result is the central
// manager's answer: 0 accepted (sent before any reservation is looked at; what it cancels or
// refuses shows only in its log), -14 when the cluster's scheduler keeps no reservations; -5 with
// 4071-301 naming Qmill_negotiator when no central manager was reached or answered.
int qm_remove_reservation(int version, QmError** error, char** ids, char** users, char** hosts, char** groups);

// One change of the change-reservation request, as the change command collects them: the kind
// and its data. Kinds and data: 0 a new start ("[mm/dd[/[cc]yy] ]HH:MM", char*); 1 a shift of
// the start, 2 a new duration, 3 a change of the duration (minutes, int*); 4 a node count, 5 a
// change of it (int*); 6 a new host list (char**, or the one entry "all"), 7 hosts to add, 8
// hosts to remove (char**); 9 a job step (char*); 10 a job command file (char*); 11 a new user
// list, 12 users to add, 13 users to remove, 14-16 the same for groups (char**); 17 SHARED, 18
// REMOVE_ON_IDLE (int*, nonzero on); 19 the new owner, 20 the new owning group (char*).
struct ReservationChange {
  int type;
  void* data;
};

// Sends the change-reservation request (transaction 124, a QmChangeReservationParms) to the
// active central manager as qm_bind does. *id is made full (formFullRid) and written back (a new
// malloc'd string; the old one is freed), so the caller's message names the full id. The
// null-terminated records are folded into the one request (docs/design.md has the table); two
// records for one field, an unknown kind, missing data, a start the date conversion refuses or a
// value outside the 32-bit range after the conversion to seconds give -18 and nothing is sent.
// Kind 10 submits the file first, every step asking for the reservation being made ("MAKERES"),
// and the job's first step becomes the request's step (the submit command's message goes to the
// error object). The result is the central manager's answer; -5 with 4071-301 naming
// Qmill_negotiator when no central manager was reached or answered.
int qm_change_reservation(int version, QmError** error, char** id, ReservationChange** records);

#endif
