// The active schedd list (ScheddList.h) and the master's operations on it.
#include "ScheddList.h"

#include "Master.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Cluster.h"
#include "qm/ElementKinds.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Stream.h"

namespace {

const char kReceiveLabel[] = "static int GetActiveScheddsOutboundTransaction::receive_schedds(QmStream&, SimpleVector<Machine*>&)";
const char kSetSignature[] = "void Master::setActiveSchedds(SimpleVector<QmMachine*>&)";
const char kRotateSignature[] = "Vector<string>* Master::getActivePublicSchedds()";
const char kListSignature[] = "Vector<string>* Master::getActiveSchedds()";
const int kIntegerElement = 29;
const int kStringArrayElement = 55;

// The list's read hold and its release, with their traces.
void lock_list_for_read(Semaphore& lock, const char* signature) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to lock active schedd list for read, value = %d\n", signature,
           lock.internal()->value());
  lock.pr();
  dprintfx(D_LOCKING, 0, "%s: Got Step read lock, value = %d\n", signature, lock.internal()->value());
}
// Serves both kinds of hold: the readers' pr and the p of setActiveSchedds end with the same v.
void unlock_list(Semaphore& lock, const char* signature) {
  dprintfx(D_LOCKING, 0, "%s: Releasing lock on active schedd list, value = %d\n", signature, lock.internal()->value());
  lock.v();
}

}  // namespace

// Clearing the list along with the references leaves no pointer that is no longer backed by one,
// so a second call on the same list does nothing.
void release_machines(SimpleVector<Machine*>& machines, const char* label) {
  for (int i = 0; i < machines.size(); ++i) {
    if (machines[i] != nullptr) machines[i]->rel_ref(label);
  }
  machines.clear();
}

// --- ScheddHostTimer ----------------------------------------------------------------------------

ScheddHostTimer::~ScheddHostTimer() {
  // The period goes to 0 before the wait, so that no further tick is due while a running one
  // finishes. This belongs in the derived destructor, as a tick calls this class's IntervalAction.
  update_interval(0);
  wait_till_inactive();
}

int ScheddHostTimer::next_interval(int milliseconds) {
  // From 5000 the periods run 10000, 20000, 40000, 80000, 160000, 320000 and then 600000, since
  // 640000 is over the limit. Returning large values here also keeps the doubling below from
  // overflowing.
  if (milliseconds > kLastInterval - 1) return milliseconds;
  return milliseconds * 2 > kLastInterval ? kLastInterval : milliseconds * 2;
}

void ScheddHostTimer::IntervalAction() {
  if (Master::theMaster != nullptr) Master::theMaster->queueNegotiator(new GetActiveScheddsOutboundTransaction);
  // The period grows whether or not a request was queued, and without waiting for its answer.
  update_interval(next_interval(interval()));
}

// --- GetActiveScheddsOutboundTransaction --------------------------------------------------------

int GetActiveScheddsOutboundTransaction::receive_schedds(QmStream& stream, SimpleVector<Machine*>& machines) {
  if (!stream.skiprecord()) {
    release_machines(machines, kReceiveLabel);
    return 0;
  }
  for (;;) {
    Element* element = nullptr;
    // A failure part way drops the machines gathered so far, so the caller never works with half a
    // list.
    if (!Element::route_decode(stream, element) || element == nullptr) {
      release_machines(machines, kReceiveLabel);
      return 0;
    }
    // The integer only marks the end of the names; its value is not used.
    if (element->type() == kIntegerElement) {
      element->deallocate();
      break;
    }
    string name;
    element->to_string(name);
    release_decoded(element);
    Machine* machine = Machine::find_machine(const_cast<char*>(name.chars()));
    // A name the machine table does not know is passed over without failing the answer.
    if (machine != nullptr) machines.insert(machine);
  }
  // The answer ends with its integer element; what may follow it in the record is passed over by
  // the next reader's leading skiprecord (a skiprecord here would make that one skip a whole
  // record of a later answer on the same connection).
  return 1;
}

void GetActiveScheddsOutboundTransaction::do_command() {
  stream->encode();
  // The end of record is the whole request; there is no body before it.
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, 0, "Unable to send endofrecord to central manager for active schedd request.\n");
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, 0, "Requesting list of active schedds from central manager.\n");
  stream->decode();
  SimpleVector<Machine*> machines(0, 5);
  if (!receive_schedds(*stream, machines)) {
    dprintfx(D_ALWAYS, 0, "Unable to receive active schedd name from central manager.\n");
    status = 0;
    return;
  }
  // An empty answer, or one naming only unknown machines, leaves the master's previous list in
  // place and still counts as success.
  if (machines.size() > 0) {
    dprintfx(D_FULLDEBUG, 0, "Received %d active schedds from central manager.\n", machines.size());
    if (Master::theMaster != nullptr) Master::theMaster->setActiveSchedds(machines);
  }
  // Drops only this function's references; setActiveSchedds has taken its own for the list it
  // keeps.
  release_machines(machines, kReceiveLabel);
  status = 1;
}

// --- GetScheddListInboundTransaction ------------------------------------------------------------

void GetScheddListInboundTransaction::do_command() {
  // The vector belongs to this method, which deletes it at the end. Without a master an empty one
  // stands in, so the client still receives an array.
  Vector<string>* names = Master::theMaster != nullptr ? Master::theMaster->getActivePublicSchedds() : new Vector<string>(0, 5);
  stream->encode();
  Element* element = Element::allocate_array(kStringArrayElement, *names);
  status = stream->route(element) && stream->endofrecord(1) ? 1 : 0;
  element->deallocate();
  delete names;
}

// --- Master's list --------------------------------------------------------------------------------

void Master::setActiveSchedds(SimpleVector<Machine*>& list) {
  dprintfx(D_LOCKING, 0, "%s: Attempting to lock active schedd list for write, value = %d\n", kSetSignature,
           schedd_list_lock.internal()->value());
  schedd_list_lock.p();
  dprintfx(D_LOCKING, 0, "%s: Got active schedd list write lock, value = %d\n", kSetSignature,
           schedd_list_lock.internal()->value());
  // The list holds a reference on each of its machines.
  for (int i = 0; i < list.size(); ++i) list[i]->get_ref(kSetSignature);
  // The new references are taken before the old ones are dropped. A machine on both lists could
  // otherwise lose its last reference in between.
  release_machines(schedd_list_, kSetSignature);
  // The rotation cursor is left alone; getActivePublicSchedds copes with one that lies beyond a
  // shorter list.
  for (int i = 0; i < list.size(); ++i) schedd_list_[i] = list[i];
  unlock_list(schedd_list_lock, kSetSignature);
}

// Each call starts one public schedd further on, which spreads clients over them. With A, B, C, D
// and the cursor at 0, the search starts at B; if B is not public the answer is C, D, A and the
// cursor becomes 2. The caller deletes the vector.
Vector<string>* Master::getActivePublicSchedds() {
  auto* names = new Vector<string>(0, 5);
  lock_list_for_read(schedd_list_lock, kRotateSignature);
  {
    // The cursor changes under the read hold: concurrent readers share it.
    std::lock_guard<std::mutex> guard(schedd_cursor_mutex_);
    int n = schedd_list_.size();
    int start = schedd_cursor_ + 1;
    // Wraps after the last machine and also catches a cursor left over from a longer list.
    if (start >= n) start = 0;
    int found = -1;
    for (int i = 0; i < n && found < 0; ++i) {
      int position = (start + i) % n;
      if (schedd_list_[position]->isPublicSchedd()) found = position;
    }
    // Without a public schedd, or with an empty list, this stores -1 and the next call starts at
    // position 0.
    schedd_cursor_ = found;
    if (found >= 0) {
      for (int i = 0; i < n; ++i) {
        Machine* machine = schedd_list_[(found + i) % n];
        if (machine->isPublicSchedd()) names->insert(machine->name());
      }
    }
  }
  unlock_list(schedd_list_lock, kRotateSignature);
  return names;
}

// Lists public and other schedds alike in list order and does not move the cursor. The caller
// deletes the vector.
Vector<string>* Master::getActiveSchedds() {
  auto* names = new Vector<string>(0, 5);
  lock_list_for_read(schedd_list_lock, kListSignature);
  // The names are read under the hold because a writer may drop the machines' references as soon
  // as it is released.
  for (int i = 0; i < schedd_list_.size(); ++i) names->insert(schedd_list_[i]->name());
  unlock_list(schedd_list_lock, kListSignature);
  return names;
}

void Master::set_up_configured_machines() {
  QmCluster* cluster = QmConfig::this_cluster;
  if (cluster == nullptr) return;
  const Vector<string>& names = cluster->machine_list();
  for (int i = 0; i < names.size(); ++i) {
    Machine* machine = Machine::get_machine(names[i].chars());
    if (machine == nullptr) continue;
    machine->init(machine->name());
    // Gives back the reference from get_machine, and only after init, as the machine must not be
    // used through this pointer afterwards.
    machine->rel_ref("void Master::set_up_configured_machines()");
  }
}
