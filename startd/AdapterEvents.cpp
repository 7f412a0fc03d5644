// The adapter events of the cluster-technology layer (qm/Hivecore.h): the subscription thread that
// dispatches them, its two callbacks, the thread that turns an adapter change into a request for
// a full adapter reconfiguration, and that reconfiguration on the poll.
//
// The dispatch waits in the layer for the next event, so the subscription thread gives up the
// control lock around it; each callback takes the control lock for its own run.
#include <cstdlib>

#include "Startd.h"
#include "StartdMachine.h"
#include "qm/Config.h"
#include "qm/DynamicMachine.h"
#include "qm/Hivecore.h"
#include "qm/Log.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

// What the two registrations select in the layer.
constexpr const char* kAdapterChangeExpression = "ConfigChanged";
constexpr const char* kOpStateExpression = "OpState!=OpState@P";
constexpr const char* kAdapterEventLock = "adapterEventLock";

// Null means either no configuration object yet or one that returned no dynamic machine. Callers
// test the result and skip their work, so both cases look the same to them.
QmDynamicMachine* dynamic_machine() {
  QmConfig* frame_config = QmNetProcess::theConfig;
  return frame_config != nullptr ? frame_config->getDynamicMachine() : nullptr;
}

// A callback's run holds the control lock, as daemon code does.
class CallbackControl {
 public:
  // Remembers whether the thread already held control, so the destructor undoes only what this
  // object did. A thread that came in without control leaves without it; one that came in with it
  // keeps it.
  CallbackControl() : had_(Thread::holdsControl()) {
    if (!had_) Thread::gainControl();
  }
  ~CallbackControl() {
    if (!had_) Thread::loseControl();
  }
  // A copy would carry the same had_ value, and its destructor would give control up a second
  // time.
  CallbackControl(const CallbackControl&) = delete;
  CallbackControl& operator=(const CallbackControl&) = delete;

 private:
  int had_;
};

// An event with an error code, in the form with its message or, when it has none, without.
void log_event_error(const char* signature, const mc_event_2_t* event, const char* with_message,
                     const char* without_message) {
  // The two formats must match these argument lists: with_message takes a string, the unsigned
  // code and a string, without_message only the first two. A null message never reaches a %s.
  if (event->mc_error_message != nullptr) {
    dprintfx(D_ADAPTER, 0, with_message, signature, event->mc_error, event->mc_error_message);
  } else {
    dprintfx(D_ADAPTER, 0, without_message, signature, event->mc_error);
  }
}

}  // namespace

// Does nothing while a subscription thread is marked active or the dynamic machine is absent or
// not ready, so repeated calls do not start a second thread.
void Startd::setup_qrt_subscription() {
  QmDynamicMachine* dynamic = dynamic_machine();
  if (dynamic == nullptr || !dynamic->ready() || qrtSubscriptionActive != 0) return;
  // Set before the start, so the mark already stands when the new thread runs;
  // do_qrt_subscription() sets it back to 0 at its end.
  qrtSubscriptionActive = 1;
  int rc = Thread::start(Thread::default_attrs, qrt_subscription, this, 0, "Startd::qrt_subscription");
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "Can't start new thread to subscribe to qrt for dynamic adapter characteristics. rc = %d\n", rc);
    // Inside a member function the unqualified name finds Startd's own exit; the ::exit after it
    // ends the process should that one return.
    exit(1);
    ::exit(1);
  }
}

// Thread::start wants a plain function and a void pointer, so the object passed as this in
// setup_qrt_subscription() is turned back into a Startd here.
void Startd::qrt_subscription(void* daemon) { static_cast<Startd*>(daemon)->do_qrt_subscription(); }

void Startd::do_qrt_subscription() {
  const char* signature = "void Startd::do_qrt_subscription()";
  Hivecore* layer = Hivecore::get();
  SemaphoreConfig::v();
  dprintfx(D_ADAPTER, 0, "%s: Thread to subscribe to qrt for dynamic adapter characteristics is active.\n", signature);
  if (layer == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: unable to load Hivecore object. Dynamic information not available\n", signature);
    SemaphoreConfig::pr();
    return;
  }
  mc_sess_hndl_t session = nullptr;
  if (layer->startSession(session) != 0) {
    dprintfx(D_ALWAYS, 0, "%s: unable to start Hivecore session. Dynamic information not available\n", signature);
    SemaphoreConfig::pr();
    return;
  }
  int adapter_handle = -1;
  int opstate_handle = -1;
  int adapter_registered = layer->registerForEvent(Hivecore::kNetworkInterfaceClass, kAdapterChangeExpression,
                                                   qrt_callback_adapter_changed, session, adapter_handle);
  int opstate_registered = layer->registerForEvent(Hivecore::kNetworkInterfaceClass, kOpStateExpression,
                                                   qrt_callback_opstate_changed, session, opstate_handle);
  // Both registrations must have returned 1 before events are dispatched. If just one did, control
  // goes straight to the cleanup below.
  if (adapter_registered == 1 && opstate_registered == 1) {
    Thread::loseControl();
    int rc;
    // The callbacks run from inside this call. Any result other than 1 ends the loop: with results
    // 1, 1, 0 the call is made three times and 0 is the value logged.
    while ((rc = layer->dispatchEvent(session)) == 1) {
    }
    Thread::gainControl();
    dprintfx(D_ALWAYS, 0, "%s: mc_dispatch returned error = %d.\n", signature, rc);
    // No more events arrive through this session once the loop has ended, so the data is refreshed
    // as a whole and a reconfiguration requested, as process_adapter_events() does for a reported
    // change.
    if (QmDynamicMachine* dynamic = dynamic_machine()) dynamic->refreshDynamicMachine();
    set_reconfig_adapters();
  }
  // Both calls need the session, so they come before endSession().
  layer->unregisterForEvent(adapter_handle, session);
  layer->unregisterForEvent(opstate_handle, session);
  layer->endSession(session);
  qrtSubscriptionActive = 0;
  SemaphoreConfig::pr();
}

void Startd::qrt_callback_adapter_changed(void*, mc_event_2_t* event, void*) {
  const char* signature = "static void Startd::qrt_callback_adapter_changed(void*, mc_event_2_t*, void*)";
  CallbackControl control;
  dprintfx(D_ALWAYS, 0, "%s: QRT detected an adapter change on this OSI.\n", signature);
  Startd* daemon = theStartd;
  if (daemon == nullptr) return;
  // Taken after control and, being declared later, released before it. It covers the test and the
  // setting of adapterEventsPending, so two callbacks cannot both find 0 and start a thread each.
  TracedLock lock(daemon->adapterEventLock, kAdapterEventLock, signature, TracedLock::WRITE);
  if (event == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: NULL QRT event is ignored\n", signature);
    return;
  }
  // An error starts no thread and leaves adapterEventsPending alone, but the event is still freed
  // at the end.
  if (event->mc_error != 0) {
    log_event_error(signature, event, "%s: QRT returned error %u, %s. Adapter list is not changed.\n",
                    "%s: QRT returned error %u, <No Message>. Adapter list is not changed.\n");
  } else if (daemon->adapterEventsPending == 0) {
    // Merges bursts: if three events arrive before the thread resets this to 0, the first starts
    // the thread and the other two are only freed. One pass is enough, since it refreshes
    // everything rather than one adapter.
    daemon->adapterEventsPending = 1;
    dprintfx(D_ALWAYS, 0, "%s: Starting thread to handle QRT persistent attribute changes.\n", signature);
    int rc = Thread::start(Thread::default_attrs, process_adapter_events, nullptr, 0, "Startd::process_adapter_events");
    if (rc < 0) {
      dprintfx(D_ALWAYS, 0, "Can't start new thread to process persistent QRT data. rc = %d\n", rc);
      daemon->exit(1);
      ::exit(1);
    }
  }
  if (Hivecore* layer = Hivecore::get()) layer->freeEvent(event);
}

void Startd::process_adapter_events(void*) {
  const char* signature = "static void Startd::process_adapter_events()";
  SemaphoreConfig::v();
  dprintfx(D_ALWAYS, 0,
           "%s: Processing persistent QRT adapter changes on this OSI. Requesting complete dynamic reconfiguration.\n",
           signature);
  Startd* daemon = theStartd;
  // Reset before the refresh. A change reported while the refresh runs then finds 0 and starts
  // another pass; reset afterwards, it would be dropped though the refresh might have missed it.
  if (daemon != nullptr) daemon->adapterEventsPending = 0;
  if (QmDynamicMachine* dynamic = dynamic_machine()) dynamic->refreshDynamicMachine();
  // Requested only after the refresh, so a poll that acts on this request works from the new data.
  // The reconfiguration itself is left to checkReconfigAdapters().
  if (daemon != nullptr) daemon->set_reconfig_adapters();
  SemaphoreConfig::pr();
  if (daemon != nullptr) daemon->requestImmediateReport();
}

void Startd::qrt_callback_opstate_changed(void*, mc_event_2_t* event, void*) {
  const char* signature = "static void Startd::qrt_callback_opstate_changed(void*, mc_event_2_t*, void*)";
  CallbackControl control;
  dprintfx(D_ADAPTER, 0,
           "%s: QRT detected an OpState change on this OSI and sent event %p. Updating the Raw Adapter Table.\n",
           signature, static_cast<void*>(event));
  if (event == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: NULL QRT event is ignored\n", signature);
    return;
  }
  if (event->mc_error != 0) {
    log_event_error(signature, event, "%s: QRT returned error %u, %s. Adapter status is not changed.\n",
                    "%s: QRT returned error %u, <No Message>. Adapter status is not changed.\n");
  } else if (QmDynamicMachine* dynamic = dynamic_machine()) {
    // A state change is applied here, in the callback, with no extra thread and no
    // reconfiguration. The values are read from the event, so this must come before freeEvent().
    dynamic->replaceOpState(event->mc_op_state, event->mc_rsrc_hndl);
    if (theStartd != nullptr) theStartd->takeDynamicAdapters();
  }
  if (Hivecore* layer = Hivecore::get()) layer->freeEvent(event);
}

void Startd::takeDynamicAdapters() {
  const char* signature = "void Startd::takeDynamicAdapters()";
  QmDynamicMachine* dynamic = dynamic_machine();
  StartdMachine* machine = startdMachine();
  if (dynamic == nullptr || machine == nullptr || get_dynamic_adapters() == 0) return;
  dynamic->ready();
  // The list is fetched into a local vector first, so the machine's write lock is held only while
  // the list is handed over.
  std::vector<QmDynamicInterface> interfaces = dynamic->interfaces();
  machine->write_lock(signature);
  machine->takeDynamicInterfaces(interfaces);
  machine->release(signature);
}

// --- The adapter reconfiguration ------------------------------------------------------------------

void Startd::checkReconfigAdapters() {
  // Both conditions must hold. With dynamic adapters off, the request is left as it stands, not
  // cleared.
  Startd* daemon = theStartd;
  if (daemon != nullptr && daemon->get_reconfig_adapters() && daemon->get_dynamic_adapters()) reconfigAdapters();
}

// Runs on the polling timer's thread, which holds a configuration read hold: the write hold is
// taken for the flag and the mark, the reconfiguration takes its own as a SIGHUP's does.
void Startd::reconfigAdapters() {
  const char* signature = "static void Startd::reconfigAdapters()";
  Startd* daemon = theStartd;
  if (daemon == nullptr) return;
  StartdMachine* machine = daemon->startdMachine();
  if (machine != nullptr && machine->currentRunpolicy() != nullptr) QmConfig::categories = 3;
  string host = daemon->localHostName();
  dprintfx(D_ADAPTER, 0, "%s: Preparing to dynamic reconfig for adapter changes for %s.\n", signature, host.chars());
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  // Cleared before the reconfiguration starts, so a request made while it runs is kept for a later
  // poll instead of being wiped at the end.
  daemon->clear_reconfig_adapters();
  QmConfigStart* frame_config = frameConfig();
  // The mark is 1 for the length of daemon->reconfig(), which lets code that runs under it tell an
  // adapter reconfiguration from another one; it goes back to 0 below.
  if (frame_config != nullptr) frame_config->adapterReconfig = 1;
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
  daemon->reconfig();
  SemaphoreConfig::v();
  SemaphoreConfig::p();
  if (frame_config != nullptr) frame_config->adapterReconfig = 0;
  dprintfx(D_ADAPTER, 0, "%s: dynamic reconfig for adapter changes for %s has completed.\n", signature, host.chars());
  SemaphoreConfig::v();
  SemaphoreConfig::pr();
}
