// The schedd's reservations (ScheddReservations.h).
#include "ScheddReservations.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Schedd.h"
#include "ScheddReports.h"
#include "qm/Cluster.h"
#include "qm/CmdParms.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/HistoryFile.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineQueue.h"
#include "qm/Reservation.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

namespace {

// Serves both directions of the request: it is the code of the transaction sent on and the code
// passed when a request is logged as received or refused.
constexpr int kMakeCode = 123;
// Tag passed to the get_ref and rel_ref calls here. A reference taken under it should be dropped
// under it too.
const char kLabel[] = "schedd_reservations";
// Upper bound in milliseconds on how long a make request waits for the job's report to be
// answered; the log message divides it by 1000 to show seconds.
constexpr int kStepKnownWaitMs = 10000;

// The fields of a line, in order: the key, the item, and whether it is a list or an integer.
struct FieldKey {
  // The name written before the equals sign. It is part of the stored format: after a rename,
  // lines stored under the old key are refused when the file is read.
  const char* key;
  QM_Specification code;
  // Selects the conversion in both directions, so it has to suit the item: to_int for NUMBER,
  // to_vector for LIST and to_string for TEXT, with the matching allocate call on reading.
  enum Kind { TEXT, NUMBER, LIST } kind;
};
// Drives both line_of and reservation_of. The order here sets the order of the written fields,
// while reading looks them up by key. Reading needs each key listed, so adding a row makes lines
// stored without that key count as malformed, and open then skips those reservations.
const FieldKey kFields[] = {
    {"id", SpecReservationId, FieldKey::TEXT},
    {"number", SpecReservationNumber, FieldKey::NUMBER},
    {"schedd_host", SpecReservationScheddHost, FieldKey::TEXT},
    {"submit_host", SpecReservationSubmitHost, FieldKey::TEXT},
    {"owner", SpecReservationOwner, FieldKey::TEXT},
    {"group", SpecReservationGroup, FieldKey::TEXT},
    {"users", SpecReservationUsers, FieldKey::LIST},
    {"groups", SpecReservationGroups, FieldKey::LIST},
    {"state", SpecReservationState, FieldKey::NUMBER},
    {"mode", SpecReservationMode, FieldKey::NUMBER},
    {"setup_time", SpecReservationSetupTime, FieldKey::NUMBER},
    {"start_time", SpecReservationStartTime, FieldKey::NUMBER},
    {"duration", SpecReservationDuration, FieldKey::NUMBER},
    {"creation_time", SpecReservationCreationTime, FieldKey::NUMBER},
    {"modification_time", SpecReservationModificationTime, FieldKey::NUMBER},
    {"actual_start_time", SpecReservationActualStartTime, FieldKey::NUMBER},
    {"actual_end_time", SpecReservationActualEndTime, FieldKey::NUMBER},
    {"update_count", SpecReservationUpdateCount, FieldKey::NUMBER},
    {"modified_by", SpecReservationModifiedBy, FieldKey::TEXT},
    {"nodes", SpecReservationNodes, FieldKey::LIST},
    {"bound_steps", SpecReservationBoundSteps, FieldKey::LIST},
};

// Joins the names with commas and no trailing one: ann and bob give "ann,bob", and an empty list
// gives an empty text, which reservation_of turns back into an empty list.
std::string joined(Vector<string>& list) {
  std::string text;
  for (int i = 0; i < list.size(); ++i) text += (i > 0 ? "," : "") + std::string(list[i].chars());
  return text;
}

// The table of reservations by id together with its copy on disk. One mutex guards the table, the
// spool path and both files. It is not recursive, so a public method must not call another one,
// and line_of, which runs under it, must not come back here. The table owns one reference to each
// reservation it holds.
class Store {
 public:
  // Must run before the other methods, since it sets the directory their paths are built from. A
  // missing file simply leaves the table without entries, and a malformed line costs that one
  // reservation, not the rest. The result tells whether the directory is writable, not whether
  // lines were skipped.
  int open(const std::string& spool) {
    std::lock_guard<std::mutex> hold(mutex_);
    spool_ = spool;
    std::ifstream in(file());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      // Counted before the test for an empty line, so the logged number matches the position in
      // the file.
      ++number;
      if (line.empty()) continue;
      Reservation* reservation = schedd_reservations::reservation_of(line);
      if (reservation == nullptr) {
        dprintfx(D_ALWAYS, 0, "Reservations: line %d of %s is malformed and skipped.\n", number, file().c_str());
        continue;
      }
      put(reservation);
      // reservation_of hands over a reference and put takes its own, so the first one is dropped
      // here and the table's remains.
      reservation->rel_ref(kLabel);
    }
    return access(spool.c_str(), W_OK) == 0 ? 0 : -1;
  }

  // The counter lives in its own file, so numbers go on rising after a restart or after
  // reservations are removed. With no counter file yet, last stays 0 and the first number is 1.
  int next_number() {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string counter = spool_ + "/reservation_number";
    int last = 0;
    {
      // The inner scope closes the file before write_whole renames a new one over it.
      std::ifstream in(counter);
      in >> last;
    }
    const int next = last + 1;
    // The number is on disk before it is handed out; if it cannot be saved the caller gets -1,
    // because a restart could otherwise give the same number twice.
    if (!write_whole(counter, std::to_string(next) + "\n")) return -1;
    return next;
  }

  // Replaces any entry with the same id, then rewrites the whole file from the table. A result of
  // 0 means the file was not written; the table has the new entry even so.
  int store(Reservation* reservation) {
    std::lock_guard<std::mutex> hold(mutex_);
    put(reservation);
    std::string text;
    for (auto& entry : table_) text += schedd_reservations::line_of(entry.second) + "\n";
    return write_whole(file(), text) ? 1 : 0;
  }

  int count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(table_.size());
  }

  // A found reservation comes back with an extra reference, which the caller must drop. It is
  // taken under the mutex so that a concurrent remove cannot free the object first.
  Reservation* find(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return nullptr;
    found->second->get_ref(kLabel);
    return found->second;
  }

  // A snapshot in id order, each entry with a reference the caller must drop. The mutex is free
  // again on return, so a slow exchange over the list does not block the store.
  std::vector<Reservation*> all() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<Reservation*> every;
    for (auto& entry : table_) {
      entry.second->get_ref(kLabel);
      every.push_back(entry.second);
    }
    return every;
  }

  int remove(const std::string& id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = table_.find(id);
    if (found != table_.end()) {
      // Drops the table's reference; a caller that got the reservation from find or all still has
      // its own.
      found->second->rel_ref(kLabel);
      table_.erase(found);
    }
    // The file is rewritten even when the id was not in the table, so the result again tells
    // whether the write succeeded.
    std::string text;
    for (auto& entry : table_) text += schedd_reservations::line_of(entry.second) + "\n";
    return write_whole(file(), text) ? 1 : 0;
  }

  ~Store() {
    for (auto& entry : table_) entry.second->rel_ref(kLabel);
  }

 private:
  std::string file() const { return spool_ + "/reservations"; }

  // The caller holds the mutex.
  void put(Reservation* reservation) {
    // The new reference comes before the old one is dropped: when the same object is stored again,
    // the reverse order could free it in between.
    reservation->get_ref(kLabel);
    const std::string id = reservation->reservation_id().chars();
    auto found = table_.find(id);
    if (found != table_.end()) {
      found->second->rel_ref(kLabel);
      found->second = reservation;
    } else {
      table_[id] = reservation;
    }
  }

  // A new file written and renamed over the old one.
  static bool write_whole(const std::string& path, const std::string& text) {
    // The new file sits beside the old one because rename replaces a file in one step only within
    // one file system. A reader therefore finds either the old contents or the new, not a
    // half-written mix.
    const std::string fresh = path + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure, and fsync comes before the rename so that the name does
    // not come to stand for data that has not reached the disk.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
      // The unfinished copy goes away and the previous file stays as it was.
      unlink(fresh.c_str());
      dprintfx(D_ALWAYS, 0, "Reservations: %s cannot be written.\n", path.c_str());
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  std::string spool_;
  std::map<std::string, Reservation*> table_;
};

// Built on first use, which C++ makes thread-safe, and destroyed at exit, when the table's
// references are dropped.
Store& the_store() {
  static Store store;
  return store;
}

// 123 to the central manager: the record, then one int back; tried once.
class ForwardMakeReservation : public OutboundTransAction {
 public:
  ForwardMakeReservation(QmMakeReservationParms* record, std::shared_ptr<int> answer)
      : OutboundTransAction(kMakeCode, SOCKET_STREAM), record_(record), answer_(answer) {}

  void do_command() override {
    stream->encode();
    Element* const element = record_;
    // The record and the end of the record must both go out before the stream is turned round to
    // read the answer.
    if (!stream->route(element) || !stream->endofrecord(1)) {
      status = 0;
      return;
    }
    stream->decode();
    int rc = 0;
    if (!stream->skiprecord() || !stream->route(rc)) {
      status = 0;
      return;
    }
    *answer_ = rc;
  }
  int reInit(int) override { return 0; }

 private:
  // A plain pointer with no reference of its own: the requester keeps the record alive by waiting
  // until the queue is idle.
  QmMakeReservationParms* record_;
  std::shared_ptr<int> answer_;
};

// A request by a step of a job whose 7 is still on its way waits for that answer, so the central
// manager knows the step the request names (a make request with a job file submits the job just
// before it asks).
void await_step_known(const string& step_id) {
  // The job id is what comes before the last dot: step hosta.12.0 gives job hosta.12. A name with
  // no dot, or with its last dot in first place, yields no job id, and the request goes on without
  // waiting.
  const std::string text = step_id.chars();
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return;
  const string job_id(text.substr(0, dot).c_str());
  if (await_new_job_answer(job_id, kStepKnownWaitMs)) return;
  dprintfx(D_ALWAYS, 0, "MakeReservation: the central manager has not answered the report of job %s in %d s; the "
           "request for step %s is forwarded all the same.\n", job_id.chars(), kStepKnownWaitMs / 1000, step_id.chars());
}

}  // namespace

namespace schedd_reservations {

// These functions all reach the same store, so every caller shares one table and one mutex.
int open(const std::string& spool_directory) { return the_store().open(spool_directory); }
int next_number() { return the_store().next_number(); }
int store(Reservation* reservation) { return the_store().store(reservation); }
int count() { return the_store().count(); }
std::vector<Reservation*> all() { return the_store().all(); }
int remove(const std::string& id) { return the_store().remove(id); }
Reservation* find(const std::string& id) { return the_store().find(id); }

// Gives one line without its newline: number 12 with users ann and bob includes number=12 and
// users=ann,bob, with tabs between fields. An item that fetch does not deliver is written with
// nothing after the equals sign; reservation_of accepts that for a text or a list but refuses it
// for a number.
std::string line_of(Reservation* reservation) {
  std::string line;
  for (const FieldKey& field : kFields) {
    Element* value = reservation->fetch(field.code);
    std::string text;
    if (value != nullptr) {
      if (field.kind == FieldKey::LIST) {
        Vector<string> list(0, 5);
        value->to_vector(list);
        text = joined(list);
      } else if (field.kind == FieldKey::NUMBER) {
        int number = 0;
        value->to_int(number);
        text = std::to_string(number);
      } else {
        string words;
        value->to_string(words);
        text = words.chars();
      }
      value->deallocate();
    }
    if (!line.empty()) line += "\t";
    line += std::string(field.key) + "=" + text;
  }
  return line;
}

// Returns a reservation with a reference the caller must drop, or null when the line does not hold
// a complete one. Unknown keys are ignored, and of a repeated key the last value counts.
Reservation* reservation_of(const std::string& line) {
  std::map<std::string, std::string> values;
  std::stringstream fields(line);
  std::string field;
  while (std::getline(fields, field, '\t')) {
    size_t equals = field.find('=');
    if (equals == std::string::npos) return nullptr;
    // Splits at the first equals sign, so a value may contain others: owner=a=b gives the value
    // a=b.
    values[field.substr(0, equals)] = field.substr(equals + 1);
  }
  ContextRef<Reservation> made(new Reservation(), kLabel);
  for (const FieldKey& key : kFields) {
    auto found = values.find(key.key);
    if (found == values.end()) return nullptr;
    const std::string& text = found->second;
    Element* value = nullptr;
    if (key.kind == FieldKey::NUMBER) {
      char* end = nullptr;
      long number = std::strtol(text.c_str(), &end, 10);
      // The whole text must be a number that fits the item: an empty text and 12x are both
      // refused, where strtol alone would give 0 and 12.
      if (text.empty() || *end != '\0' || number < INT32_MIN || number > INT32_MAX) return nullptr;
      value = Element::allocate_int(static_cast<int>(number));
    } else if (key.kind == FieldKey::LIST) {
      Vector<string> list(0, 5);
      std::stringstream words(text);
      std::string word;
      while (std::getline(words, word, ',')) {
        // Empty words are dropped, so a,,b gives two names.
        if (!word.empty()) list.insert(string(word.c_str()));
      }
      value = Element::allocate_array(55, list);
    } else {
      value = Element::allocate_string(string(text.c_str()));
    }
    if (!made->insert(key.code, value)) return nullptr;
  }
  // The store files reservations by id, so one without an id has no usable key.
  if (made->reservation_id().length() == 0) return nullptr;
  Reservation* reservation = made.get();
  // The holder above drops its reference when it goes out of scope; this second one keeps the
  // object alive for the caller.
  reservation->get_ref(kLabel);
  return reservation;
}

}  // namespace schedd_reservations

// Sends the code first and the id only after a 0, so the requester must read the code to know
// whether an id follows.
void MakeReservationCommand::reply(int rc, const string& id) {
  stream->encode();
  int value = rc;
  string text = id;
  int written = stream->route(value) && (rc != 0 || stream->route(text));
  status = written && stream->endofrecord(1) ? 1 : 0;
}

// Takes the request, completes it, passes it to the central manager and returns that answer.
// Nothing is stored here: the reservation enters the store when the central manager sends it in a
// change order or a sync answer.
void MakeReservationCommand::do_command() {
  const PeerIdentity& requester = stream->getIdentity();
  stream->decode();
  ContextRef<QmMakeReservationParms> record(new QmMakeReservationParms(0), kLabel);
  Element* target = record.get();
  if (!Element::route_decode(*stream, target)) {
    schedd_refused(kMakeCode, peer(), "the record holds no reservation request (user %s)", requester.user.chars());
    reply(RESERVATION_REQUEST_DATA_NOT_VALID, string());
    return;
  }
  Schedd* schedd = Schedd::theSchedd();
  Machine* local = schedd->localMachine();
  string host = local != nullptr ? local->name() : schedd->localHostName();
  // The owner, the administrator flag and both hosts are set from the connection and this daemon,
  // replacing whatever the decoded record held in those fields.
  record->owner = requester.user;
  record->requester_is_admin = stream->isQuarrymillAdministrator() ? 1 : 0;
  record->schedd_host = host;
  record->submit_host = peer() != nullptr ? peer()->name() : requester.machine;
  // The number is used up before the central manager is asked, so refused requests leave gaps: if
  // 12 is refused, the next request gets 13.
  const int number = schedd_reservations::next_number();
  if (number < 0) {
    schedd_refused(kMakeCode, peer(), "the reservation number cannot be written");
    reply(RESERVATION_NO_STORAGE, string());
    return;
  }
  record->reservation_number = number;
  schedd_received(kMakeCode, "MakeReservation", peer(), "user %s, number %d", requester.user.chars(), number);

  string central_manager = schedd->centralManagerName();
  // Preset to the connection error, which is what the requester gets when no central manager is
  // known or the exchange breaks off before an answer is read.
  auto answer = std::make_shared<int>(RESERVATION_API_CANT_CONNECT);
  if (central_manager.length() > 0 && QmConfig::this_cluster != nullptr) {
    // The exchange waits on the central manager: not while holding the control lock.
    BlockingSection waits;
    // Has to come before the request is queued; a wait after that would no longer put the job's
    // report ahead of it.
    if (record->reserve_by == RESERVATION_BY_JOBSTEP) await_step_known(record->job_step);
    Machine* destination = Machine::get_machine(central_manager.chars());
    // A queue of its own for this one request, so waiting for it to become idle means waiting for
    // this exchange and not for other reports.
    MachineQueue* queue = new MachineStreamQueue(central_manager.chars(), QmConfig::this_cluster->negotiator_stream_port());
    queue->enQueue(new ForwardMakeReservation(record.get(), answer), destination);
    // There is no overall limit here: the loop goes on until the queue is idle, because until then
    // the exchange may still use the record and the answer.
    while (!queue->wait_idle(1000)) {
    }
    queue->rel_ref(nullptr);
    if (destination != nullptr) destination->rel_ref(kLabel);
  }
  const int rc = *answer;
  // On success the id is built from host and number, such as hosta.12.r for host hosta and number
  // 12.
  reply(rc, rc == 0 ? host + "." + string(number) + ".r" : string());
}

void ChangeReservationOrder::run() {
  Element* element = nullptr;
  if (!Element::route_decode(*stream, element)) {
    dprintfx(D_ALWAYS, 0, "ChangeReservation (%d): cannot receive the reservation.\n", kCode);
    status = 0;
    return;
  }
  // The element may decode well and still be of another kind, so the cast decides whether there is
  // a reservation to store.
  Reservation* reservation = dynamic_cast<Reservation*>(element);
  if (reservation == nullptr) {
    element->deallocate();
    dprintfx(D_ALWAYS, 0, "ChangeReservation (%d): the record holds no reservation.\n", kCode);
    status = 0;
    return;
  }
  // Holds the object through the logging and the store call. Once this reference is dropped, the
  // table's own keeps the reservation alive.
  reservation->get_ref(kLabel);
  schedd_received(kCode, "ChangeReservation", peer_machine,
                  "id=%s state=%d mode=%d owner=%s start=%d duration=%d nodes=%s update_count=%d actual_start=%d",
                  reservation->reservation_id().chars(), reservation->state(), reservation->mode(),
                  reservation->owner().chars(), reservation->start_time(), reservation->duration(),
                  joined(reservation->reserved_nodes()).c_str(), reservation->update_count(),
                  reservation->actual_start_time());
  schedd_reservations::store(reservation);
  reservation->rel_ref(kLabel);
  answer(1);
}

// The central manager removes the reservation: it leaves the store, also when the store never
// held it, and the answer is 0 either way.
void RemoveReservationOrder::run() {
  string id;
  int actual_end = 0;
  // Both values are read before anything changes, so a broken message leaves the store and the
  // history as they were.
  if (!stream->route(id)) {
    dprintfx(D_ALWAYS, 0, "RemoveReservation (%d): cannot receive the reservation id.\n", kCode);
    status = 0;
    return;
  }
  if (!stream->route(actual_end)) {
    dprintfx(D_ALWAYS, 0, "RemoveReservation (%d): cannot receive the actual end time of %s.\n", kCode, id.chars());
    status = 0;
    return;
  }
  schedd_received(kCode, "RemoveReservation", peer_machine, "id=%s actual_end=%d", id.chars(), actual_end);
  Schedd* schedd = Schedd::theSchedd();
  if (schedd->reservationAccountingOn()) {
    // The lookup must precede the removal below, as the history entry is made from the stored
    // reservation. An id the store does not hold adds no entry.
    if (Reservation* reservation = schedd_reservations::find(id.chars())) {
      // Set before the append so that the history entry carries the end time the central manager
      // sent.
      reservation->setActualReservationEndTime(actual_end);
      string history = schedd->reservationHistoryFile();
      int appended = 0;
      {
        // The lock a history transfer takes its length and removes its prefix under.
        ScheddJobTable::Guard hold(schedd->jobs(), "void RemoveReservationOrder::run()");
        appended = HistoryFile::append(history, reservation);
      }
      // A failed append is logged and the removal goes ahead.
      if (appended != 0) {
        dprintfx(D_ALWAYS, 0, "RemoveReservation (%d): %s could not be added to %s.\n", kCode, id.chars(),
                 history.chars());
      }
      reservation->rel_ref(kLabel);
    }
  }
  schedd_reservations::remove(id.chars());
  answer(0);
}

namespace {

// 132 to the central manager after its 131: every stored reservation, the integer -1 as the end
// marker and the end of the record; the answer's reservations up to its integer element are
// stored by id (replacing), and the exchange is acknowledged with 1.
class ReservationSyncReport : public OutboundTransAction {
 public:
  static constexpr int kCode = 132;
  ReservationSyncReport() : OutboundTransAction(kCode, SOCKET_STREAM) {}

  void do_command() override {
    string cm = Schedd::theSchedd() != nullptr ? Schedd::theSchedd()->centralManagerName() : string("");
    // Comes with a reference to each reservation, dropped in the loop below.
    std::vector<Reservation*> mine = schedd_reservations::all();
    stream->encode();
    int written = 1;
    int sent = 0;
    // The loop runs to the end even after a failed write, because the remaining references still
    // have to be dropped.
    for (Reservation* reservation : mine) {
      if (written) {
        Element* element = reservation;
        written = stream->route(element);
        if (written) ++sent;
      }
      reservation->rel_ref(kLabel);
    }
    if (written) {
      Element* marker = Element::allocate_int(-1);
      written = stream->route(marker);
      marker->deallocate();
    }
    if (!written || !stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, 0, "ReservationSync (%d) to %s: the reservations could not be sent.\n", kCode, cm.chars());
      status = 0;
      return;
    }
    stream->decode();
    int received = 0;
    if (!stream->skiprecord()) {
      dprintfx(D_ALWAYS, 0, "ReservationSync (%d) to %s: no answer.\n", kCode, cm.chars());
      status = 0;
      return;
    }
    // Each reservation is stored as it arrives: two reservations and then the integer element
    // leave received at 2. If reading fails midway, those already stored stay. Reservations the
    // answer does not mention are kept as well.
    for (;;) {
      Element* element = nullptr;
      if (!Element::route_decode(*stream, element) || element == nullptr) {
        dprintfx(D_ALWAYS, 0, "ReservationSync (%d) to %s: the answer could not be read.\n", kCode, cm.chars());
        status = 0;
        return;
      }
      // Type 17 is checked before the cast, and type 29 is the integer element that ends the
      // answer; any other kind fails the exchange.
      Reservation* reservation = element->type() == 17 ? dynamic_cast<Reservation*>(element) : nullptr;
      if (reservation == nullptr) {
        const bool end = element->type() == 29;
        if (element->type() == 17) {
          // A type 17 element is let go by taking and dropping a reference, unlike the other
          // elements, which are deallocated directly.
          Context* other = static_cast<Context*>(element);
          other->get_ref(kLabel);
          other->rel_ref(kLabel);
        } else {
          element->deallocate();
        }
        if (end) break;
        dprintfx(D_ALWAYS, 0, "ReservationSync (%d) to %s: the answer holds an element of another kind.\n", kCode,
                 cm.chars());
        status = 0;
        return;
      }
      reservation->get_ref(kLabel);
      schedd_reservations::store(reservation);
      reservation->rel_ref(kLabel);
      ++received;
    }
    // The rest of the answer's record is left to the next reader's skiprecord. Moving past it
    // here as well would make that skiprecord pass over the whole next record: the answer of the
    // report queued behind this one would be lost and the link would wait for its time-out.
    int ack = 1;
    stream->encode();
    // The exchange counts as done only when the acknowledgement has gone out too, though the
    // reservations are stored by then.
    status = stream->route(ack) && stream->endofrecord(1);
    dprintfx(D_ALWAYS, 0, "ReservationSync (%d) to %s: sent %d, received %d\n", kCode, cm.chars(), sent, received);
  }

  // Not sent again: a central manager that wants the reservations asks with a new 131, and a
  // refused exchange must not hold back the reports queued after it.
  int reInit(int) override { return 0; }
};

}  // namespace

// Lets other code queue this report while its class stays private to this file; each call makes a
// new object.
OutboundTransAction* schedd_reservations::new_sync_report() { return new ReservationSyncReport; }

// Puts the sync report on the negotiator queue with the schedd's other reports. The reservations
// are collected when the report runs, not now, so changes made while it waits are included.
// Without a schedd object nothing is queued.
void schedd_reservations::send_all() {
  Schedd* daemon = Schedd::theSchedd();
  if (daemon != nullptr) daemon->queueNegotiator(new_sync_report());
}
