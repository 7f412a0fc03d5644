/*
 * Keeps the record of a reservation: its owner and permitted users, its nodes and bound steps, its
 * times, mode and state. One item table drives encoding, fetching and inserting, and a maker
 * registered during static initialization creates empty records by type. The setters change fields
 * under the write lock, held by a scoped ReservationLock, while queries such as canUse,
 * selectReservation and to_string read without taking it themselves. Start and setup time are set
 * together, the latter derived from the former. The comparison functions at the end order records
 * by id, start time or end time.
 */
#include "qm/Reservation.h"

#include <time.h>

#include <cstring>

#include "qm/Cluster.h"
#include "qm/Config.h"

#include "ModelItems.h"
#include "qm/ContextAlloc.h"
#include "qm/ContextRef.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"

// The reservation's item table (the state is checked by do_insert before it is stored).
struct ReservationFields {
  // Built at the first call and shared by encode, fetch and do_insert, so a field given a row here
  // takes part in all three. machine_bits_ has no row and is therefore not coded, though the copy
  // constructor copies it.
  static const model_items::FieldTable<Reservation>& table() {
    static const model_items::Field<Reservation> rows[] = {
        QM_MODEL_ID_FIELD(Reservation, SpecReservationId, reservation_id_),
        QM_MODEL_FIELD(Reservation, SpecReservationState, state_),
        QM_MODEL_FIELD(Reservation, SpecReservationMode, mode_),
        QM_MODEL_FIELD(Reservation, SpecReservationSetupTime, setup_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationStartTime, start_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationDuration, duration_),
        QM_MODEL_FIELD(Reservation, SpecReservationCreationTime, creation_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationUpdateCount, update_count_),
        QM_MODEL_FIELD(Reservation, SpecReservationActualStartTime, actual_start_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationActualEndTime, actual_end_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationModificationTime, modification_time_),
        QM_MODEL_FIELD(Reservation, SpecReservationModifiedBy, last_modified_by_),
        QM_MODEL_FIELD(Reservation, SpecReservationOwner, owner_),
        QM_MODEL_FIELD(Reservation, SpecReservationGroup, group_),
        QM_MODEL_FIELD(Reservation, SpecReservationScheddHost, schedd_host_),
        QM_MODEL_FIELD(Reservation, SpecReservationSubmitHost, submit_host_),
        QM_MODEL_FIELD(Reservation, SpecReservationNumber, reservation_number_),
        QM_MODEL_FIELD(Reservation, SpecReservationNodes, reserved_nodes_),
        QM_MODEL_FIELD(Reservation, SpecReservationBoundSteps, bound_steps_),
        QM_MODEL_FIELD(Reservation, SpecReservationUsers, users_),
        QM_MODEL_FIELD(Reservation, SpecReservationGroups, groups_),
    };
    static const model_items::FieldTable<Reservation> fields(rows, "Reservation");
    return fields;
  }
};

namespace {

Context* make_reservation() { return new Reservation; }

// The comma expression runs the registration and then yields true for the constant. The
// constructor mentions the constant so that it counts as used.
const bool reservation_maker_registered = (register_context_alloc(QM_TYPE_RESERVATION, make_reservation), true);

const char* label_text(const char* label) { return label != nullptr ? label : "NULL"; }

// Serves the log lines only. It is also read before the lock is obtained, so the number may be out
// of date by the time it is printed.
int lock_value(Semaphore& lock) { return lock.internal()->value(); }

// Compares instead of subtracting, since the difference of two far-apart values could overflow and
// turn the order round.
int compare_ints(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_ids(const Reservation* a, const Reservation* b) {
  return std::strcmp(a->reservation_id().chars(), b->reservation_id().chars());
}

// Nulls first, so that a tree never dereferences one.
int compare_nulls(const void* a, const void* b) {
  // The answer 2 means that neither pointer is null and the caller must go on to compare the
  // objects. Otherwise the result is final: 0 for two nulls, -1 if only the first is null, 1 if
  // only the second is.
  if (a == nullptr) return b == nullptr ? 0 : -1;
  return b == nullptr ? 1 : 2;
}

}  // namespace

Reservation::Reservation()
    : reservation_lock_(1, 0), users_(0, 5), groups_(0, 5), reserved_nodes_(0, 5), bound_steps_(0, 5) {
  (void)reservation_maker_registered;
}

// The members are assigned in the body, not in the initializer list, because the source has to be
// read-locked before its fields are read. The const_cast is needed since locking changes the
// source's semaphore. The copy starts with a lock and a Context base of its own, so neither the
// lock state nor the references of the source carry over.
Reservation::Reservation(const Reservation& other) : Context(), reservation_lock_(1, 0) {
  auto& source = const_cast<Reservation&>(other);
  ReservationLock lock(source, "Reservation::Reservation(const Reservation&)", ReservationLock::READ);
  reservation_id_ = other.reservation_id_;
  reservation_number_ = other.reservation_number_;
  schedd_host_ = other.schedd_host_;
  submit_host_ = other.submit_host_;
  owner_ = other.owner_;
  group_ = other.group_;
  users_ = other.users_;
  groups_ = other.groups_;
  state_ = other.state_;
  mode_ = other.mode_;
  setup_time_ = other.setup_time_;
  start_time_ = other.start_time_;
  duration_ = other.duration_;
  creation_time_ = other.creation_time_;
  update_count_ = other.update_count_;
  actual_start_time_ = other.actual_start_time_;
  actual_end_time_ = other.actual_end_time_;
  modification_time_ = other.modification_time_;
  last_modified_by_ = other.last_modified_by_;
  reserved_nodes_ = other.reserved_nodes_;
  machine_bits_ = other.machine_bits_;
  bound_steps_ = other.bound_steps_;
}

Reservation::~Reservation() = default;

int Reservation::get_ref(const char* label) {
  int count = Context::get_ref(label);
  dprintfx(D_REFCOUNT, 0, "+REF(RES): %s: count incremented to %d, label %s.\n", reservation_id_.chars(), count,
           label_text(label));
  return count;
}

int Reservation::rel_ref(const char* label) {
  // With reference tracing off, the release goes straight through and saves the copy of the id.
  if (!dprintf_flag_is_set(D_REFCOUNT, 0)) return Context::rel_ref(label);
  // Copied first: the release that reaches 0 deletes the reservation.
  string copy = reservation_id_;
  int count = Context::rel_ref(label);
  dprintfx(D_REFCOUNT, 0, "-REF(RES): %s: count decremented to %d, label %s.\n", copy.chars(), count,
           label_text(label));
  return count;
}

// --- The reservation lock --------------------------------------------------------------------------

void Reservation::lock_write(const char* signature) {
  dprintfx(D_LOCKING, 0, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", signature,
           reservation_id_.chars(), lock_value(reservation_lock_));
  // Waits here until the lock is free. In the log, an attempt line without the matching "Got" line
  // shows a thread still waiting.
  reservation_lock_.p();
  dprintfx(D_LOCKING, 0, "RES: %s: Got Reservation write lock, value = %d\n", signature, lock_value(reservation_lock_));
}

void Reservation::lock_read(const char* signature) {
  dprintfx(D_LOCKING, 0, "RES: %s: Attempting to lock Reservation %s for read, value = %d\n", signature,
           reservation_id_.chars(), lock_value(reservation_lock_));
  reservation_lock_.pr();
  dprintfx(D_LOCKING, 0, "RES: %s: Got Reservation read lock, value = %d\n", signature, lock_value(reservation_lock_));
}

// Ends a read lock as well as a write lock, since both are given back by v(). The line is logged
// first, while the lock still covers the id it prints.
void Reservation::unlock(const char* signature) {
  dprintfx(D_LOCKING, 0, "RES: %s: Releasing lock on Reservation %s , value = %d\n", signature,
           reservation_id_.chars(), lock_value(reservation_lock_));
  reservation_lock_.v();
}

// Locks for the lifetime of the object, so each return path of a setter unlocks. The reservation
// and the signature text are kept by reference and pointer and must outlive the guard; the
// destructor logs the same signature.
Reservation::ReservationLock::ReservationLock(Reservation& reservation, const char* signature, Mode mode)
    : reservation_(reservation), signature_(signature) {
  if (mode == WRITE) {
    reservation_.lock_write(signature_);
  } else {
    reservation_.lock_read(signature_);
  }
}

Reservation::ReservationLock::~ReservationLock() { reservation_.unlock(signature_); }

// This and the next two offer the reservation's lock through the general Context interface.
// Nothing unlocks by scope here: the caller has to pair each lock with contextUnLock.
void Reservation::contextLock() { lock_write("virtual void Reservation::contextLock()"); }

void Reservation::contextReadLock() { lock_read("virtual void Reservation::contextReadLock()"); }

void Reservation::contextUnLock() { unlock("virtual void Reservation::contextUnLock()"); }

// --- Setters -------------------------------------------------------------------------------------------

namespace {

bool on_list(Vector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i) {
    if (list[i] == name) return true;
  }
  return false;
}

// Host names are compared by Machine::nameCompare and not by plain equality, so its rules decide
// when two spellings mean the same machine.
bool any_host_on_list(Vector<string>& hosts, Vector<string>& nodes) {
  for (int n = 0; n < nodes.size(); ++n) {
    for (int h = 0; h < hosts.size(); ++h) {
      if (Machine::nameCompare(hosts[h], nodes[n]) == 0) return true;
    }
  }
  return false;
}

}  // namespace

// Each non-empty list is a condition, and all conditions must hold; within a list one match is
// enough. With users u1, u2 and group g1, a reservation of u2 in g1 is selected and one of u2 in
// g2 is not. Three empty lists select nothing.
int Reservation::selectReservation(Vector<string>& users, Vector<string>& groups, Vector<string>& hosts) {
  if (users.size() == 0 && groups.size() == 0 && hosts.size() == 0) return 0;
  if (users.size() > 0 && !on_list(users, owner_)) return 0;
  if (groups.size() > 0 && !on_list(groups, group_)) return 0;
  if (hosts.size() > 0 && !any_host_on_list(hosts, reserved_nodes_)) return 0;
  return 1;
}

namespace {

constexpr int kGroupStanza = 5;
constexpr int kUserStanza = 9;
constexpr char kCanUse[] = "int Reservation::canUse(const string&)";

// Gives "No_Group" when the user has no principal stanza or the stanza names no default group, so
// such a user matches a group list that contains that very word.
string default_group_of(const string& user) {
  ContextRef<QmConfig> stanza(kCanUse);
  stanza.adopt(QmConfig::get_stanza(user.chars(), kUserStanza));
  auto* principal = dynamic_cast<QmPrincipalStanza*>(stanza.get());
  if (principal != nullptr && principal->default_group().length() > 0) return principal->default_group();
  return string("No_Group");
}

// Looks only at the users the group's stanza lists explicitly. A group without a stanza includes
// nobody.
bool group_includes(const string& group, const string& user) {
  ContextRef<QmConfig> stanza(kCanUse);
  stanza.adopt(QmConfig::find_stanza(group.chars(), kGroupStanza));
  auto* found = dynamic_cast<QmGroupStanza*>(stanza.get());
  if (found == nullptr) return false;
  const Vector<string>& names = found->include_users();
  for (int i = 0; i < names.size(); ++i) {
    if (names[i] == user) return true;
  }
  return false;
}

}  // namespace

// Goes from cheap to costly: the owner and the user list, then the user's default group, then a
// stanza lookup for each permitted group. Changing the order of these checks would not change the
// answer, only the work.
int Reservation::canUse(const string& user) {
  // Without this check an empty name would equal the owner of a reservation whose owner is not set
  // yet.
  if (user.length() == 0) return 0;
  if (user == owner_ || on_list(users_, user)) return 1;
  if (groups_.size() == 0) return 0;
  if (on_list(groups_, default_group_of(user))) return 1;
  for (int i = 0; i < groups_.size(); ++i) {
    if (group_includes(groups_[i], user)) return 1;
  }
  return 0;
}

// Checks the range only, not whether the step from the present state makes sense. A value outside
// WAITING to COMPLETE returns 0 and leaves the state alone, without taking the lock.
int Reservation::setReservationStatus(int state) {
  if (state < WAITING || state > COMPLETE) return 0;
  ReservationLock guard(*this, "int Reservation::setReservationStatus(int)", ReservationLock::WRITE);
  state_ = state;
  return 1;
}

void Reservation::incrementReservationUpdateCount() {
  ReservationLock guard(*this, "void Reservation::incrementReservationUpdateCount()", ReservationLock::WRITE);
  ++update_count_;
}

void Reservation::setActualReservationStartTime(long when) {
  ReservationLock guard(*this, "void Reservation::setActualReservationStartTime(long int)", ReservationLock::WRITE);
  actual_start_time_ = static_cast<int>(when);
}

void Reservation::setActualReservationEndTime(long when) {
  ReservationLock guard(*this, "void Reservation::setActualReservationEndTime(long int)", ReservationLock::WRITE);
  actual_end_time_ = static_cast<int>(when);
}

// Changes one bit and keeps the others: with mode 1, switching bit 2 on gives 3, and then
// switching bit 1 off gives 2. The wrappers pass their own signature so that the lock log names
// them; they must not lock themselves, as the guard is taken here.
void Reservation::set_mode_bit(int bit, int on, const char* signature) {
  ReservationLock guard(*this, signature, ReservationLock::WRITE);
  mode_ = on ? (mode_ | bit) : (mode_ & ~bit);
}

void Reservation::setModeShared(int on) { set_mode_bit(MODE_SHARED, on, "void Reservation::setModeShared(int)"); }

void Reservation::setModeRemoveOnIdle(int on) {
  set_mode_bit(MODE_REMOVE_ON_IDLE, on, "void Reservation::setModeRemoveOnIdle(int)");
}

void Reservation::reservationLastModifiedBy(const string& user) {
  ReservationLock guard(*this, "void Reservation::reservationLastModifiedBy(const string&)", ReservationLock::WRITE);
  last_modified_by_ = user;
}

void Reservation::setReservationStartTime(int when) {
  ReservationLock guard(*this, "void Reservation::setReservationStartTime(int)", ReservationLock::WRITE);
  start_time_ = when;
  // The setup time follows from the start time, so both change under the same lock and a reader
  // holding the lock sees them agree.
  setup_time_ = reservation_setup_begin(when);
}

// Fills in a new reservation in one locked step. Reserved nodes, bound steps, the actual times and
// the modification data are not touched.
void Reservation::setReservationAttributes(const string& schedd_host, int number, const string& submit_host,
                                           const string& owner, const string& group, int start, int duration,
                                           int mode, Vector<string>& users, Vector<string>& groups, int state) {
  ReservationLock guard(*this,
                        "void Reservation::setReservationAttributes(const string&, int, const string&, const "
                        "string&, const string&, int, int, int, Vector<string>&, Vector<string>&, int)",
                        ReservationLock::WRITE);
  schedd_host_ = schedd_host;
  reservation_number_ = number;
  // Host "h1" and number 12 give the id "h1.12.r". Lookups and tie-breaks compare this text, so
  // its form matters beyond display.
  reservation_id_ = schedd_host + "." + string(number) + ".r";
  submit_host_ = submit_host;
  owner_ = owner;
  group_ = group;
  start_time_ = start;
  setup_time_ = reservation_setup_begin(start);
  duration_ = duration;
  mode_ = mode;
  users_ = users;
  groups_ = groups;
  // A state outside the range is dropped without notice and the former one stays, while the other
  // attributes are still set.
  if (state >= WAITING && state <= COMPLETE) state_ = state;
  creation_time_ = static_cast<int>(time(nullptr));
  update_count_ = 0;
}

namespace {

// Puts commas between the entries only; an empty list adds nothing to the text.
void append_list(string& text, Vector<string>& list) {
  for (int i = 0; i < list.size(); ++i) {
    if (i > 0) text += ",";
    text += list[i];
  }
}

// ctime_r ends its text with a newline, which is cut off so that the caller controls the line
// ends. A time it cannot convert gives an empty text.
string local_time_text(int when) {
  char buffer[64];
  time_t t = when;
  if (ctime_r(&t, buffer) == nullptr) return string("");
  size_t length = std::strlen(buffer);
  if (length > 0 && buffer[length - 1] == '\n') buffer[length - 1] = '\0';
  return string(buffer);
}

}  // namespace

// Replaces the former content of text. The fields are read without locking here, so a caller that
// needs a consistent picture holds the lock around the call.
void Reservation::to_string(string& text) {
  text = "Reservation " + reservation_id_ + "\n";
  text += "\t state = " + string(reservation_state(state_)) + "\n";
  text += "\t owner = " + owner_ + "\n";
  text += "\t group = " + group_ + "\n";
  text += "\t schedd_host = " + schedd_host_ + "\n";
  text += "\t start_time = " + local_time_text(start_time_) + "\n";
  text += "\t duration = " + string(duration_) + "\n";
  text += "\t mode = " + string(reservation_mode(mode_)) + "\n";
  text += "\t update_count = " + string(update_count_) + "\n";
  text += "\t reserved_nodes = ";
  append_list(text, reserved_nodes_);
  text += "\n\t bound_steps = ";
  append_list(text, bound_steps_);
  text += "\n";
}

// Subtracts the cluster's setup time, or 60 if no cluster is configured: a start of 1000 then
// gives 940. The subtraction is done in 64 bits, and a result below the int range is held at
// INT32_MIN instead of wrapping round.
int reservation_setup_begin(int start) {
  QmCluster* cluster = QmConfig::this_cluster;
  long long setup = cluster != nullptr ? cluster->reservation_setup_time() : 60;
  long long begin = static_cast<long long>(start) - setup;
  return begin < INT32_MIN ? INT32_MIN : static_cast<int>(begin);
}

// The state number is the index, so the names have to stay in the order of the state values;
// numbers outside 0 to 5 give "UNDEFINED".
const char* reservation_state(int state) {
  static const char* const names[] = {"WAITING", "SETUP", "ACTIVE", "ACTIVE_SHARED", "CANCEL", "COMPLETE"};
  return state >= 0 && state <= 5 ? names[state] : "UNDEFINED";
}

// The index is the combination of the two mode bits: 1 is SHARED, 2 is REMOVE_ON_IDLE and 3 is
// both. A mode with any further bit, such as 4, gives "UNDEFINED".
const char* reservation_mode(int mode) {
  static const char* const names[] = {"DEFAULT", "SHARED", "REMOVE_ON_IDLE", "SHARED|REMOVE_ON_IDLE"};
  return mode >= 0 && mode <= 3 ? names[mode] : "UNDEFINED";
}

// Returns string literals, which callers must not free. An unknown code gets a text as well, never
// null, so the result can go straight into a message.
const char* reservation_rc(int rc) {
  switch (rc) {
    case RESERVATION_OK: return "RESERVATION_OK";
    case RESERVATION_LIMIT_EXCEEDED: return "RESERVATION_LIMIT_EXCEEDED";
    case RESERVATION_TOO_CLOSE: return "RESERVATION_TOO_CLOSE";
    case RESERVATION_NO_STORAGE: return "RESERVATION_NO_STORAGE";
    case RESERVATION_API_CANT_CONNECT: return "RESERVATION_API_CANT_CONNECT";
    case RESERVATION_GROUP_LIMIT_EXCEEDED: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
    case RESERVATION_USER_LIMIT_EXCEEDED: return "RESERVATION_USER_LIMIT_EXCEEDED";
    case RESERVATION_HOST_NOT_FOUND: return "RESERVATION_HOST_NOT_FOUND";
    case RESERVATION_HOST_NOT_PERMITTED: return "RESERVATION_HOST_NOT_PERMITTED";
    case RESERVATION_HOST_UNAVAILABLE: return "RESERVATION_HOST_UNAVAILABLE";
    case RESERVATION_NOT_SUPPORTED: return "RESERVATION_NOT_SUPPORTED";
    case RESERVATION_JOBSTEP_NOT_EXIST: return "RESERVATION_JOBSTEP_NOT_EXIST";
    case RESERVATION_JOBSTEP_NOT_IDLE: return "RESERVATION_JOBSTEP_NOT_IDLE";
    case RESERVATION_NOT_EXIST: return "RESERVATION_NOT_EXIST";
    case RESERVATION_REQUEST_DATA_NOT_VALID: return "RESERVATION_REQUEST_DATA_NOT_VALID";
    case RESERVATION_NO_PERMISSION: return "RESERVATION_NO_PERMISSION";
    case RESERVATION_TOO_LONG: return "RESERVATION_TOO_LONG";
    case RESERVATION_WRONG_STATE: return "RESERVATION_WRONG_STATE";
    default: return "RESERVATION_UNKNOWN_RC";
  }
}

void Reservation::setReservationDuration(int seconds) {
  ReservationLock guard(*this, "void Reservation::setReservationDuration(int)", ReservationLock::WRITE);
  duration_ = seconds;
}

void Reservation::setReservationModificationTime(int when) {
  ReservationLock guard(*this, "void Reservation::setReservationModificationTime(int)", ReservationLock::WRITE);
  modification_time_ = when;
  // The update is counted directly, in the same locked step. Calling
  // incrementReservationUpdateCount here would ask for the write lock a second time while this
  // guard holds it.
  ++update_count_;
}

namespace {

// The list change of changeUsers and changeGroups; kinds relative to replace (0 replace, 1 add,
// 2 remove). what names the list for the log lines.
void change_list(Vector<string>& list, int kind, Vector<string>& names, const char* what, const string& id) {
  // Replacing takes the names as they come, repeated ones included; with no names it leaves the
  // list empty.
  if (kind == 0) {
    list.clear();
    for (int i = 0; i < names.size(); ++i) list.insert(names[i]);
    dprintfx(D_RESERVATION, 0, "RES: Reservation %s: the %s list is replaced.\n", id.chars(), what);
    return;
  }
  for (int i = 0; i < names.size(); ++i) {
    // The position is looked up anew for each name, because the inserts and removals of earlier
    // rounds change the list. That way a name given twice is added once.
    const int at = list.locate(names[i]);
    if (kind == 1 && at < 0) {
      list.insert(names[i]);
      dprintfx(D_RESERVATION, 0, "RES: Reservation %s: %s is added to the %s list.\n", id.chars(), names[i].chars(),
               what);
    } else if (kind == 2 && at >= 0) {
      // Takes out the one entry found; a name that is not on the list is passed over without a log
      // line.
      list.remove(at);
      dprintfx(D_RESERVATION, 0, "RES: Reservation %s: %s is removed from the %s list.\n", id.chars(),
               names[i].chars(), what);
    }
  }
}

}  // namespace

// The codes 11, 12 and 13 become the kinds 0, 1 and 2, so 12 adds to the user list. Other codes
// change nothing and are not reported.
void Reservation::changeUsers(int op, Vector<string>& names) {
  ReservationLock guard(*this, "void Reservation::changeUsers(int, Vector<string>&)", ReservationLock::WRITE);
  if (op >= 11 && op <= 13) change_list(users_, op - 11, names, "user", reservation_id_);
}

// The group codes follow those of the users: 14 replaces, 15 adds and 16 removes.
void Reservation::changeGroups(int op, Vector<string>& names) {
  ReservationLock guard(*this, "void Reservation::changeGroups(int, Vector<string>&)", ReservationLock::WRITE);
  if (op >= 14 && op <= 16) change_list(groups_, op - 14, names, "group", reservation_id_);
}

// Names that are not reserved are skipped. Each given name removes one entry, and the entries
// after it move down.
void Reservation::removeReservedNodes(SimpleVector<string>& names) {
  ReservationLock guard(*this, "void Reservation::removeReservedNodes(SimpleVector<string>&)",
                        ReservationLock::WRITE);
  for (int i = 0; i < names.size(); ++i) {
    const int at = reserved_nodes_.locate(names[i]);
    if (at < 0) continue;
    reserved_nodes_.remove(at);
    dprintfx(D_RESERVATION, 0, "RES: Reservation %s: %s is removed from the reserved nodes.\n",
             reservation_id_.chars(), names[i].chars());
  }
}

// --- Items ---------------------------------------------------------------------------------------------

int Reservation::encode(QmStream& stream) { return ReservationFields::table().encode(*this, stream); }

Element* Reservation::fetch(QM_Specification code) { return ReservationFields::table().fetch(*this, code); }

// The state is read into a local variable first, so a value that is unreadable or out of range is
// refused with 0 before the table can store it. Other items go to the table unchecked.
int Reservation::do_insert(QM_Specification code, Element* value) {
  if (code == SpecReservationState) {
    int state = 0;
    if (!model_items::value_of(value, state) || state < WAITING || state > COMPLETE) return 0;
  }
  ReservationFields::table().insert(*this, code, value);
  return 1;  // an item of a later edition is skipped
}

// A key matches if it is of the one accepted element type and its text equals the whole
// reservation id; a key of another type fails even with the same text.
int Reservation::matches(Element* key) {
  if (key == nullptr || key->type() != 55) return 0;
  string text;
  key->to_string(text);
  return text == reservation_id_ ? 1 : 0;
}

// --- Orders --------------------------------------------------------------------------------------------

int reservation_id_compare(void* reservation, void* id) {
  // The two arguments differ in kind: the first is a Reservation and the second a string with the
  // id sought, so they cannot be swapped.
  int nulls = compare_nulls(reservation, id);
  if (nulls != 2) return nulls;
  return std::strcmp(static_cast<Reservation*>(reservation)->reservation_id().chars(),
                     static_cast<string*>(id)->chars());
}

// Equal start times are decided by the id, so two different reservations do not compare as equal
// and a tree can hold both. The ids compare as text: at the same start, "h1.10.r" comes before
// "h1.2.r".
int reservation_start_time_compare(void* first, void* second) {
  int nulls = compare_nulls(first, second);
  if (nulls != 2) return nulls;
  auto* a = static_cast<Reservation*>(first);
  auto* b = static_cast<Reservation*>(second);
  int order = compare_ints(a->start_time(), b->start_time());
  return order != 0 ? order : compare_ids(a, b);
}

// Orders by end time in the same way, nulls first and the id deciding between equal times.
int reservation_end_time_compare(void* first, void* second) {
  int nulls = compare_nulls(first, second);
  if (nulls != 2) return nulls;
  auto* a = static_cast<Reservation*>(first);
  auto* b = static_cast<Reservation*>(second);
  int order = compare_ints(a->end_time(), b->end_time());
  return order != 0 ? order : compare_ids(a, b);
}
