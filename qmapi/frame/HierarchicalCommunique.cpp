// The hierarchical communique and its transactions (qm/HierarchicalCommunique.h).
#include "qm/HierarchicalCommunique.h"

#include <ctime>

#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetProcess.h"
#include "qm/NetSettings.h"
#include "qm/Stream.h"

namespace {

const char kCommuniqueLabel[] = "HierarchicalCommunique";

// Queues the transaction on the named machine's master: 1 when queued (else it is released).
int queue_on_master(const string& name, OutboundTransAction* transaction) {
  // The lookup's reference is needed only until the transaction is queued and is dropped right
  // after. If there is no such machine, the get_ref and rel_ref pair disposes of the transaction,
  // which nobody else holds.
  Machine* machine = Machine::get_machine(name.chars());
  if (machine == nullptr) {
    dprintfx(D_ALWAYS, 0, "Hierarchical message: no machine %s to send to\n", name.chars());
    transaction->get_ref(nullptr);
    transaction->rel_ref(nullptr);
    return 0;
  }
  const int rc = machine->queueStreamMaster(transaction);
  machine->rel_ref(kCommuniqueLabel);
  return rc;
}

Vector<string> one_name(const string& name) {
  Vector<string> names(0, 5);
  names.insert(name);
  return names;
}

}  // namespace

// --- HierarchicalCommunique ---------------------------------------------------------------------

HierarchicalCommunique::HierarchicalCommunique(int kind) : kind_(kind) {}

HierarchicalCommunique::~HierarchicalCommunique() {
  if (data_ != nullptr) data_->rel_ref(kCommuniqueLabel);
}

void HierarchicalCommunique::setDeliveryTime(double first, double second) {
  delivery_[0] = first;
  delivery_[1] = second;
  // The stamp is the present time plus the first value in whole seconds, with a negative value
  // taken as 0. At time 1000, a first value of 2.9 gives 1002 and one of -5 gives 1000.
  stamp_ = static_cast<long long>(time(nullptr)) + static_cast<long long>(first < 0.0 ? 0.0 : first);
}

void HierarchicalCommunique::data(HierarchicalData* payload) {
  // The new reference is taken before the old one is dropped, so setting the payload already held
  // cannot free it in between.
  if (payload != nullptr) payload->get_ref(kCommuniqueLabel);
  if (data_ != nullptr) data_->rel_ref(kCommuniqueLabel);
  data_ = payload;
}

// Serves both directions, so the order of the fields here is the format of the message:
// destinations, the two delivery values, the stamp, the originator and last the payload. After a 0
// while decoding, some fields may already be filled in, and the communique should be discarded.
int HierarchicalCommunique::route(QmStream& stream) {
  if (!stream.route(destinations_) || !stream.route(delivery_[0]) || !stream.route(delivery_[1]) ||
      !stream.route(stamp_) || !stream.route(originator_)) {
    return 0;
  }
  if (!stream.isDecoding()) {
    Element* element = data_;
    return stream.route(element);
  }
  Element* element = nullptr;
  if (!Element::route_decode(stream, element) || element == nullptr) {
    if (element != nullptr) release_decoded(element);
    return 0;
  }
  // The sender decides which element arrives, so its type is checked before it is kept as payload.
  auto* payload = dynamic_cast<HierarchicalData*>(element);
  if (payload == nullptr) {
    dprintfx(D_ALWAYS, 0, "Hierarchical message: unexpected payload of type %s\n", element->type_name());
    release_decoded(element);
    return 0;
  }
  data(payload);
  return 1;
}

// Copies the communique for the destinations from first up to, but not including, last: part(1, 3)
// of A B C D holds B and C. The payload is shared through a further reference, not copied. The
// result carries one reference, which the caller must drop.
HierarchicalCommunique* HierarchicalCommunique::part(int first, int last) const {
  auto* copy = new HierarchicalCommunique(kind_);
  copy->get_ref(kCommuniqueLabel);
  Vector<string> names(0, 5);
  for (int i = first; i < last && i < destinations_.size(); ++i) names.insert(destinations_[i]);
  copy->destination(names);
  copy->delivery_[0] = delivery_[0];
  copy->delivery_[1] = delivery_[1];
  copy->stamp_ = stamp_;
  copy->data(data_);
  copy->originator_ = originator_;
  return copy;
}

// Only the first destination is contacted; passing the message on to the others is its task. The
// transaction takes a reference of its own, so the caller may drop its own as soon as this
// returns. An empty list gives 0.
int HierarchicalCommunique::sendToFirst(HierarchicalCommunique* communique) {
  if (communique->destinations().size() == 0) return 0;
  return queue_on_master(communique->destinations()[0], new HierarchicalMessageOut(communique));
}

// Uses up one reference to the communique, which the caller must have taken for it beforehand.
void HierarchicalCommunique::rootSend(void* argument) {
  auto* communique = static_cast<HierarchicalCommunique*>(argument);
  dprintfx(D_HIERARCHICAL, 0, "%s: sending to %d destinations\n", "static void HierarchicalCommunique::rootSend(void*)",
           communique->destinations().size());
  sendToFirst(communique);
  communique->rel_ref(kCommuniqueLabel);
}

// --- Outbound -----------------------------------------------------------------------------------

HierarchicalHopOut::HierarchicalHopOut(int code, HierarchicalCommunique* communique, const Vector<string>& names)
    : OneShotMessageOut(code, 3, nullptr, nullptr), communique_(communique), names_(names) {
  // The outcome is kept in a member of the transaction itself, where the destructor can still look
  // at it to log a message that was not delivered.
  caller_status = &status_word_;
  setRouteVersion(3);
  setRouteType(9);
  communique_->get_ref(kCommuniqueLabel);
}

HierarchicalHopOut::~HierarchicalHopOut() {
  // The base's destructor logs through caller_status; it must not outlive status_word_.
  if (status_word_ == 0) dprintfx(D_HIERARCHICAL, 0, "Hierarchical message %d was not delivered\n", code);
  caller_status = nullptr;
  communique_->rel_ref(kCommuniqueLabel);
}

// While the base grants another attempt nothing is reported. After that the originator is told of
// all names in names_, since those behind an unreachable first machine were not served through it
// either: a message for B, C and D that cannot reach B reports all three. Without a payload or an
// originator there is nothing to report, or nobody to report to.
int HierarchicalHopOut::reInit(int rc) {
  if (OneShotMessageOut::reInit(rc)) return 1;
  HierarchicalData* payload = communique_->data();
  if (payload == nullptr || communique_->originator().length() == 0) return 0;
  string names;
  for (int i = 0; i < names_.size(); ++i) names += (i > 0 ? string(" ") : string()) + names_[i];
  dprintfx(D_ALWAYS, 0, "Hierarchical message %d could not be delivered to %s; reporting to %s\n", code,
           names.chars(), communique_->originator().chars());
  // The report is not a hop itself and has its own reInit, so a report that fails does not cause
  // another one.
  queue_on_master(communique_->originator(),
                  new HierarchicalFailureOut(payload->hierarchicalKind(), payload->hierarchicalId(), names_));
  return 0;
}

HierarchicalMessageOut::HierarchicalMessageOut(HierarchicalCommunique* communique)
    : HierarchicalHopOut(kCode, communique, communique->destinations()) {}

void HierarchicalMessageOut::do_command() {
  stream->encode();
  status = communique_->route(*stream) && stream->endofrecord(1) ? 1 : 0;
}

// The code is settled here from the kind of payload: 104 for a matrix, 106 for everything else, a
// missing payload included. The only name is the machine's own, so a failed delivery is reported
// for this machine alone.
HierarchicalDeliveryOut::HierarchicalDeliveryOut(HierarchicalCommunique* communique, const string& own_name)
    : HierarchicalHopOut(communique->data() != nullptr &&
                                 communique->data()->hierarchicalKind() == HierarchicalData::GANG_MATRIX
                             ? 104
                             : 106,
                         communique, one_name(own_name)) {}

void HierarchicalDeliveryOut::do_command() {
  stream->encode();
  HierarchicalData* payload = communique_->data();
  // Code 104 carries the whole matrix, while 106 carries just an id, which is 0 without a payload.
  if (code == 104) {
    Element* element = payload;
    status = stream->route(element) && stream->endofrecord(1) ? 1 : 0;
  } else {
    long long id = payload != nullptr ? payload->hierarchicalId() : 0;
    status = stream->route(id) && stream->endofrecord(1) ? 1 : 0;
  }
}

HierarchicalFailureOut::HierarchicalFailureOut(int kind, long long id, const Vector<string>& names)
    : OutboundTransAction(kCode, SOCKET_STREAM), kind_(kind), id_(id), names_(names) {
  setRouteVersion(3);
  setRouteType(9);
}

void HierarchicalFailureOut::do_command() {
  stream->encode();
  // HierarchicalFailureIn reads kind, id and names in this same order; a change must be made on
  // both sides.
  status = stream->route(kind_) && stream->route(id_) && stream->route(names_) && stream->endofrecord(1) ? 1 : 0;
}

// The count is lowered before the test, so it is the total of attempts: starting from 3, the calls
// give 1, 1 and 0, which makes two repeats after the first try.
int HierarchicalFailureOut::reInit(int) { return --attempts_ > 0 ? 1 : 0; }

CannotSendGangSchedulingMatrixOut::CannotSendGangSchedulingMatrixOut(long long id)
    : OutboundTransAction(kCode, SOCKET_STREAM), id_(id) {}

void CannotSendGangSchedulingMatrixOut::do_command() {
  stream->encode();
  status = stream->route(id_) && stream->endofrecord(1) ? 1 : 0;
}

int CannotSendGangSchedulingMatrixOut::reInit(int) { return --attempts_ > 0 ? 1 : 0; }

// --- Inbound ------------------------------------------------------------------------------------

void HierarchicalMessageIn::do_command() {
  static const char kFn[] = "virtual void HierarchicalMessageIn::do_command()";
  auto* communique = new HierarchicalCommunique(1);
  communique->get_ref(kCommuniqueLabel);
  stream->decode();
  status = communique->route(*stream);
  const int names = communique->destinations().size();
  // The later code reads destinations()[0] and the payload without further checks, so a message
  // lacking either ends here with status 0.
  if (!status || communique->data() == nullptr || names == 0) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to read hierarchical message from %s\n", kFn,
             peer_machine != nullptr ? peer_machine->name().chars() : "an unknown machine");
    status = 0;
    communique->rel_ref(kCommuniqueLabel);
    return;
  }
  // The sender queues a message on the master of the first name in its list, so the first name
  // received is this machine's own.
  const string own = communique->destinations()[0];
  dprintfx(D_HIERARCHICAL, 0, "%s: %s payload %lld for %d machines from %s\n", kFn,
           communique->data()->hierarchicalKind() == HierarchicalData::GANG_MATRIX ? "matrix" : "cancellation",
           communique->data()->hierarchicalId(), names, communique->originator().chars());
  // The own start daemon, on the local machine.
  QmNetProcess* daemon = QmNetProcess::theQmNetProcess;
  Machine* local = daemon != nullptr ? daemon->localMachine() : nullptr;
  // Without a local machine only the own delivery is left out; the other destinations are still
  // served below.
  if (local != nullptr) {
    local->queueStreamStartd(new HierarchicalDeliveryOut(communique, own));
  }
  // The names after the own one, in two halves.
  const int rest = names - 1;
  // The first half gets the odd one. With 6 names, rest is 5 and half is 3, so the parts are (1,
  // 4) and (4, 6), with 3 and 2 names. With 2 names there is only a first part, and with 1 there
  // is none. As each machine takes its own name off and splits the rest, 7 names are reached in
  // three levels: 1, 2 and 4 machines.
  const int half = (rest + 1) / 2;
  if (half > 0) {
    HierarchicalCommunique* first = communique->part(1, 1 + half);
    HierarchicalCommunique::sendToFirst(first);
    // Drops the reference that part returned; a transaction still queued keeps the communique
    // alive through its own.
    first->rel_ref(kCommuniqueLabel);
  }
  if (rest - half > 0) {
    HierarchicalCommunique* second = communique->part(1 + half, names);
    HierarchicalCommunique::sendToFirst(second);
    second->rel_ref(kCommuniqueLabel);
  }
  communique->rel_ref(kCommuniqueLabel);
}

// Takes the report that HierarchicalHopOut::reInit sends to the originator. For a matrix the id is
// sent on to the negotiator port as well as logged; for a cancellation the log line is all that
// happens.
void HierarchicalFailureIn::do_command() {
  static const char kFn[] = "virtual void HierarchicalFailureIn::do_command()";
  int kind = 0;
  long long id = 0;
  Vector<string> names(0, 5);
  stream->decode();
  status = stream->route(kind) && stream->route(id) && stream->route(names);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "%s: Unable to read hierarchical failure from %s\n", kFn,
             peer_machine != nullptr ? peer_machine->name().chars() : "an unknown machine");
    return;
  }
  string text;
  for (int i = 0; i < names.size(); ++i) text += (i > 0 ? string(" ") : string()) + names[i];
  if (kind == HierarchicalData::GANG_MATRIX) {
    dprintfx(D_ALWAYS, 0, "%s: gang matrix %s could not be delivered to %s\n", kFn,
             GangSchedulingMatrix::idText(static_cast<long>(id)).chars(), text.chars());
    QmNetProcess* daemon = QmNetProcess::theQmNetProcess;
    Machine* local = daemon != nullptr ? daemon->localMachine() : nullptr;
    if (local != nullptr) {
      // Only the id travels further; the names of the machines that were not reached stay in the
      // log line above.
      local->queueTransaction("negotiator", NetSettings::port(NetSettings::CENTRAL_MANAGER_STREAM_PORT),
                              new CannotSendGangSchedulingMatrixOut(id), SOCKET_STREAM);
    }
    return;
  }
  dprintfx(D_ALWAYS, 0, "%s: cancellation of gang matrix %s could not be delivered to %s\n", kFn,
           GangSchedulingMatrix::idText(static_cast<long>(id)).chars(), text.chars());
}

// Reads the single id that CannotSendGangSchedulingMatrixOut writes and passes it to the daemon
// object. If it cannot be read, the daemon is not called and status stays 0.
void CannotSendGangSchedulingMatrixIn::do_command() {
  long long id = 0;
  stream->decode();
  status = stream->route(id);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot receive the id of the undelivered gang matrix from %s\n",
             peer_machine != nullptr ? peer_machine->name().chars() : "an unknown machine");
    return;
  }
  if (QmNetProcess* daemon = QmNetProcess::theQmNetProcess) daemon->failedToSendGangSchedulingMatrix(static_cast<long>(id));
}
