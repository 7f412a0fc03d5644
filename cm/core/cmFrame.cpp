// The central manager's answers to the daemon frame, the two scan callbacks and the time stamp.
#include <stdlib.h>
#include <sys/time.h>

#include "ClassRec.h"
#include "cm.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DaemonNames.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"

namespace {

// Calls fn with this machine's stanza (the "default" machine stanza when the configuration does
// not name the machine); nothing before any configuration.
template <class Fn>
void with_local_stanza(cm& central, Fn fn) {
  // The stanza comes with a reference that is given back after fn, so fn must copy what it needs
  // and not keep the pointer. A stanza of another type is released without calling fn.
  QmConfig* found = QmConfig::get_stanza(central.localHostName().chars(), 6);
  if (QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found)) fn(*stanza);
  if (found != nullptr) found->rel_ref("cm::with_local_stanza");
}

// Without a machine stanza the result is a default-constructed QmDaemonSettings. The getters below
// call this afresh each time, so they follow a new configuration.
QmDaemonSettings negotiator_settings(cm& central) {
  QmDaemonSettings settings;
  with_local_stanza(central, [&](QmMachineStanza& stanza) { settings = stanza.daemon(QM_NEGOTIATOR); });
  return settings;
}

}  // namespace

const char* cm::myName() { return cmName; }
const char* cm::myDCEName() { return cmName_DCE; }
const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() {
  // 9614 serves until a cluster configuration exists.
  return QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->negotiator_stream_port() : 9614;
}

const char* cm::netprocessUnixPath() {
  // Built at the first call and kept in the member, so the returned pointer outlives the call.
  if (unix_path.length() == 0) unix_path = commDirectory() + "/" + NegotiatorUnixStreamFileName;
  return unix_path.chars();
}

int cm::init_log() {
  if (log_ready) return 0;
  // Set before the base call, so a nested or later call returns 0 at once, even if opening the log
  // failed.
  log_ready = 1;
  return QmNetProcess::init_log();
}

void cm::form_logfilename(string& name) { name = negotiator_settings(*this).log; }

string cm::get_debugflags() {
  string flags = negotiator_settings(*this).debug;
  return flags.length() > 0 ? flags : string("D_ALWAYS");
}

long long cm::get_max_log_size() { return negotiator_settings(*this).max_log; }

int cm::get_trunc_on_open() { return negotiator_settings(*this).trunc_on_open; }

string cm::btree_dump_directory() {
  string directory;
  with_local_stanza(*this, [&](QmMachineStanza& stanza) { directory = stanza.log(); });
  return directory;
}

double cm::timeStamp() const {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Microseconds since start_time: 2 seconds and 500 microseconds give 2000500.
  return static_cast<double>(now.tv_sec - start_time) * 1000000.0 + static_cast<double>(now.tv_usec);
}

void cm::set_rescan_on(cmStep* step, void* skip, void* unused) {
  static const char kFn[] = "static void cm::set_rescan_on(cmStep*, void*, void*)";
  if (step == nullptr || unused != nullptr) {
    QM_EXCEPT("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void*>(step), skip, unused);
  }
  // Compared before locking, so a caller may already hold the lock of the step it wants skipped.
  if (step == skip) return;
  StepLockGuard hold(step, StepLockGuard::WRITE, kFn);
  // Tested under the write lock, so the state cannot change before the stamp is set.
  if (step->state != Step::IDLE) return;
  dprintfx(D_NEGOTIATE, 0, "Rescan needed for step %s\n", step->id().chars());
  step->rescan_stamp = thecm != nullptr ? thecm->timeStamp() : 0.0;
  if (step->class_rec != nullptr) step->class_rec->flags |= ClassRec::RESCAN_ON;
}

void insert_context(Context* element, void* vector, void* unused) {
  if (element == nullptr || vector == nullptr || unused != nullptr) {
    QM_EXCEPT("Invalid entry to insert_context (%p %p %p).", static_cast<void*>(element), vector, unused);
  }
  // The vector holds one reference per element; whoever empties it must release them.
  element->get_ref(nullptr);
  static_cast<SimpleVector<Context*>*>(vector)->insert(element);
}
