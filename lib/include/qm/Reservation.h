// Reservation: one advance reservation of machines (sub_type 100).
//
// It carries the reservation's identity (id, number, owning schedd and submitting host), owner
// and group, the users and groups allowed to use it, its state, mode bits and times, the update
// count, the names of its machines with a bit set over their machine indexes, and the ids of the
// steps bound to it. The central manager's cmReservation and the schedd's reservation record
// extend it.
//
// A reservation is a shared object: the paths and transactions that hold it own one reference
// each, and the last release deletes it. References are traced under D_REFCOUNT ("+REF(RES)",
// "-REF(RES)", naming the id). Every change goes under the reservation lock ("Reservation"),
// taken for writing by each setter around its one assignment and for reading while the
// reservation is sent (contextReadLock); the lock lines are written under D_LOCKING:
//   "RES: %s: Attempting to lock Reservation %s for write, value = %d\n" (read: "for read"),
//   "RES: %s: Got Reservation write lock, value = %d\n" (read: "Got Reservation read lock"),
//   "RES: %s: Releasing lock on Reservation %s , value = %d\n"
// with the operation's signature, the id and the lock's value. The plain accessors read without
// the lock; callers that need a consistent view hold it (ReservationLock).
//
// Wire form: items 45001-45021, the id always, the others when the stream wants them. The machine
// bit set is the central manager's own bookkeeping (machine indexes mean nothing elsewhere) and
// does not travel.
#ifndef QM_RESERVATION_H
#define QM_RESERVATION_H

#include "qm/BitArray.h"
#include "qm/Context.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class Reservation : public Context {
 public:
  // reservation_state_code
  enum State { WAITING = 0, SETUP = 1, ACTIVE = 2, ACTIVE_SHARED = 3, CANCEL = 4, COMPLETE = 5 };
  // Mode bits; none set is the default mode.
  static constexpr int MODE_SHARED = 1;
  static constexpr int MODE_REMOVE_ON_IDLE = 2;

  Reservation();
  // A member-wise copy of the values, read under the source's lock; the copy has its own lock, no
  // references and no attributes of the context.
  Reservation(const Reservation& other);
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() override;

  int sub_type() override { return 100; }
  using Context::type_name;
  const char* type_name() const override { return "Reservation"; }

  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  // The reservation lock, for whoever sends the reservation (read) or changes several fields at
  // once (write); traced with the signature of the context operation.
  void contextLock() override;
  void contextReadLock() override;
  void contextUnLock() override;

  // Mails of the reservation's life; in the library they send nothing.
  virtual void setupErrorMail(Vector<string>&) {}
  // The removal mail of a reservation that the central manager refused or cancelled: to the
  // QMILL_ADMIN names and the owner, subject "<program>: Reservation <id> has been removed", a
  // body naming the id, owner, owning schedd, state and start. The caller holds the read lock.
  void reservationRemoveMail();

  // --- Values --------------------------------------------------------------------------------------
  const string& reservation_id() const { return reservation_id_; }
  void set_reservation_id(const string& id) { reservation_id_ = id; }
  int reservation_number() const { return reservation_number_; }
  void set_reservation_number(int number) { reservation_number_ = number; }
  const string& schedd_host() const { return schedd_host_; }
  void set_schedd_host(const string& host) { schedd_host_ = host; }
  const string& submit_host() const { return submit_host_; }
  void set_submit_host(const string& host) { submit_host_ = host; }
  const string& owner() const { return owner_; }
  void set_owner(const string& owner) { owner_ = owner; }
  const string& group() const { return group_; }
  void set_group(const string& group) { group_ = group; }
  Vector<string>& users() { return users_; }
  Vector<string>& groups() { return groups_; }

  int state() const { return state_; }
  int mode() const { return mode_; }
  int setup_time() const { return setup_time_; }
  void set_setup_time(int when) { setup_time_ = when; }
  int start_time() const { return start_time_; }
  int duration() const { return duration_; }
  // The planned end: start time + duration.
  long long end_time() const { return static_cast<long long>(start_time_) + duration_; }
  int creation_time() const { return creation_time_; }
  void set_creation_time(int when) { creation_time_ = when; }
  int update_count() const { return update_count_; }
  int actual_start_time() const { return actual_start_time_; }
  int actual_end_time() const { return actual_end_time_; }
  int modification_time() const { return modification_time_; }
  const string& last_modified_by() const { return last_modified_by_; }

  // The names of the reserved machines, also of machines not known yet.
  Vector<string>& reserved_nodes() { return reserved_nodes_; }
  // Bit i is set while the machine of index i is reserved.
  BitArray& machine_bits() { return machine_bits_; }
  // The ids of the steps bound to the reservation, in any state.
  Vector<string>& bound_steps() { return bound_steps_; }

  // 1 when the reservation matches every list that is not empty: its owner is on users, its
  // owning group on groups, one of its reserved nodes on hosts (Machine::nameCompare, so a short
  // name matches a full one); with all three empty nothing matches. Read without the lock.
  int selectReservation(Vector<string>& users, Vector<string>& groups, Vector<string>& hosts);

  // Nonzero when the user may use the reservation (bind steps to it): the owner, a user on users,
  // or a member of a group on groups by the administration file in force - the user's default
  // group (the user stanza's default_group, "No_Group" without one) or a group stanza whose
  // include_users names the user. Read without the lock.
  int canUse(const string& user);

  // --- Setters under the write lock ------------------------------------------------------------------
  // A new reservation's attributes in one change: the id "<schedd_host>.<number>.r", creation time
  // now, update count 0 and the setup begin start - RESERVATION_SETUP_TIME in force (60 without a
  // configuration); the lists are copied.
  void setReservationAttributes(const string& schedd_host, int number, const string& submit_host,
                                const string& owner, const string& group, int start, int duration, int mode,
                                Vector<string>& users, Vector<string>& groups, int state);
  // A state outside 0-5 is refused (0, nothing changes); 1 when stored.
  int setReservationStatus(int state);
  void incrementReservationUpdateCount();
  void setActualReservationStartTime(long when);
  void setActualReservationEndTime(long when);
  // Sets (nonzero) or clears one mode bit.
  void setModeShared(int on);
  void setModeRemoveOnIdle(int on);
  void reservationLastModifiedBy(const string& user);
  // Also moves the setup begin to when - RESERVATION_SETUP_TIME in force.
  void setReservationStartTime(int when);
  void setReservationDuration(int seconds);
  // Also raises the update count by one.
  void setReservationModificationTime(int when);
  // The users (and groups) allowed to use the reservation: 11 (14) replaces the list with names,
  // 12 (15) adds the names not yet on it, 13 (16) removes the names on it; any other kind changes
  // nothing. Each change is logged under D_RESERVATION.
  void changeUsers(int op, Vector<string>& names);
  void changeGroups(int op, Vector<string>& names);
  // Takes each name off reserved_nodes (exact match); a name not there is skipped.
  void removeReservedNodes(SimpleVector<string>& names);

  // One line each for id, state, owner, group, schedd host, start (local time), duration, mode,
  // update count, nodes and bound steps (lists comma-separated); replaces text.
  void to_string(string& text) override;

  // --- Items -----------------------------------------------------------------------------------------
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;
  // A string element holding the id, by which a list of reservations knows its members.
  virtual Element* key() { return Element::allocate_string(reservation_id_); }
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  // The lock as a scope: takes the reservation lock with the traces and releases it at the end.
  class ReservationLock {
   public:
    enum Mode { READ, WRITE };
    ReservationLock(Reservation& reservation, const char* signature, Mode mode);
    ~ReservationLock();
    ReservationLock(const ReservationLock&) = delete;
    ReservationLock& operator=(const ReservationLock&) = delete;

   private:
    Reservation& reservation_;
    const char* signature_;
  };

 private:
  friend struct ReservationFields;
  void lock_write(const char* signature);
  void lock_read(const char* signature);
  void unlock(const char* signature);
  void set_mode_bit(int bit, int on, const char* signature);

  Semaphore reservation_lock_;
  string reservation_id_;
  int reservation_number_ = 0;
  string schedd_host_, submit_host_, owner_, group_;
  Vector<string> users_, groups_;
  int state_ = WAITING;
  int mode_ = 0;
  int setup_time_ = 0, start_time_ = 0, duration_ = 0, creation_time_ = 0, update_count_ = 0;
  int actual_start_time_ = 0, actual_end_time_ = 0, modification_time_ = 0;
  string last_modified_by_;
  Vector<string> reserved_nodes_;
  BitArray machine_bits_;
  Vector<string> bound_steps_;
};

// The orders of the reservation trees and time queues, as compare(element in the tree, key):
// below 0, 0 or above 0. By id (the key a string*); by start time, then id; by planned end time
// (start + duration), then id. Equal times fall back on the ids, so distinct reservations never
// compare equal; a null argument stands before everything.
int reservation_id_compare(void* reservation, void* id);
// The setup begin for a start under the RESERVATION_SETUP_TIME in force.
int reservation_setup_begin(int start);

// Printable names: the state ("WAITING" ... "COMPLETE", else "UNDEFINED"), the mode bits
// ("DEFAULT", "SHARED", "REMOVE_ON_IDLE", "SHARED|REMOVE_ON_IDLE", else "UNDEFINED") and the return
// codes of the reservation requests ("RESERVATION_OK" ..., else "RESERVATION_UNKNOWN_RC").
const char* reservation_state(int state);
const char* reservation_mode(int mode);
const char* reservation_rc(int rc);

// The return codes of the reservation requests.
enum ReservationRc {
  RESERVATION_OK = 0,
  RESERVATION_LIMIT_EXCEEDED = -1,
  RESERVATION_TOO_CLOSE = -2,
  RESERVATION_NO_STORAGE = -3,
  RESERVATION_API_CANT_CONNECT = -5,
  RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
  RESERVATION_USER_LIMIT_EXCEEDED = -7,
  RESERVATION_HOST_NOT_FOUND = -11,
  RESERVATION_HOST_NOT_PERMITTED = -12,
  RESERVATION_HOST_UNAVAILABLE = -13,
  RESERVATION_NOT_SUPPORTED = -14,
  RESERVATION_JOBSTEP_NOT_EXIST = -15,
  RESERVATION_JOBSTEP_NOT_IDLE = -16,
  RESERVATION_NOT_EXIST = -17,
  RESERVATION_REQUEST_DATA_NOT_VALID = -18,
  RESERVATION_NO_PERMISSION = -19,
  RESERVATION_TOO_LONG = -20,
  RESERVATION_WRONG_STATE = -21,
};

// The change kinds of a change request that are no selection method (the methods 4, 6 and 9 are
// the node changes of the same numbers).
enum ReservationChangeKind { RESERVATION_START_SET = 0, RESERVATION_START_SHIFT = 1, RESERVATION_DURATION_SET = 2,
                             RESERVATION_DURATION_SHIFT = 3, RESERVATION_ADD_NUM_NODE = 5,
                             RESERVATION_HOSTLIST_ADD = 7, RESERVATION_HOSTLIST_DELETE = 8 };

// How the machines of a reservation are chosen.
enum ReservationMethod { RESERVATION_BY_NODE = 4, RESERVATION_BY_HOSTLIST = 6, RESERVATION_BY_JOBSTEP = 9,
                         RESERVATION_BY_JCF = 10 };
int reservation_start_time_compare(void* first, void* second);
int reservation_end_time_compare(void* first, void* second);

#endif
