// The frame's listeners: made from the daemon's ports and paths, served through the command
// table, stopped at shutdown.
#include <memory>
#include <utility>
#include <vector>

#include "qm/ListenInfo.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"
#include "qm/Thread.h"

namespace {

// Has the signature Thread::start needs. It takes over the vector and frees it at the end, but not
// the listeners in it.
void stop_all(void* listeners) {
  std::unique_ptr<std::vector<ListenInfo*>> all(static_cast<std::vector<ListenInfo*>*>(listeners));
  for (ListenInfo* listener : *all) listener->stop();
}

}  // namespace

int NetProcess::acceptStreamConnection(InetListenInfo* listener) { return listener->start(&command_table_, this); }

int NetProcess::acceptUnixConnection(UnixListenInfo* listener) {
  return listener->start(&command_table_, this, unix_stream_codes_);
}

int NetProcess::validate(QmStream& stream, Socket*) { return stream.getIdentity().known ? 1 : 0; }

// An absent Unix path is tested here because startUnixConnectionThread would pass it to
// handleOpenReturn as a failed open, -1.
void NetProcess::startThreads() {
  startStreamConnectionThread();
  const char* path = netprocessUnixPath();
  if (path != nullptr && *path != '\0') startUnixConnectionThread();
}

// All listeners go into listeners_, from which stopListeners works. Those made by the frame go
// into owned_listeners_ too; one handed in by a caller stays the caller's and must outlive its use
// here.
void NetProcess::serve_listener(ListenInfo* listener, int owned) {
  std::lock_guard<std::mutex> guard(state_mutex_);
  if (owned) owned_listeners_.emplace_back(listener);
  listeners_.push_back(listener);
}

int NetProcess::startStreamConnectionThread() {
  // Mode 1: no fixed port; every copy of the program listens on a port of its own.
  int port = frameMode() == 1 ? -1 : netprocessStreamPort();
  auto* listener = new InetListenInfo(port, netprocessService(), SOCKET_STREAM);
  // The listener is entered in the list before it is started, so a stopListeners that runs
  // meanwhile finds it.
  serve_listener(listener, 1);
  {
    std::lock_guard<std::mutex> guard(state_mutex_);
    stream_listener_ = listener;
  }
  int rc = acceptStreamConnection(listener);
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startStreamConnectionThread(InetListenInfo* listener) {
  if (listener == nullptr) {
    handleOpenReturn(-1);
    return -1;
  }
  serve_listener(listener, 0);
  int rc = acceptStreamConnection(listener);
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startUnixConnectionThread() {
  const char* path = netprocessUnixPath();
  // The -1 stands when there is no path, so handleOpenReturn hears of the missing listener as of
  // one that failed to open.
  int rc = -1;
  if (path == nullptr || *path == '\0') {
    dprintfx(D_ALWAYS, 0, "%s: no Unix-domain stream path; that listener is not started.\n", myName());
  } else {
    auto* listener = new UnixListenInfo(path, SOCKET_STREAM);
    serve_listener(listener, 1);
    rc = acceptUnixConnection(listener);
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startUnixDgramConnectThread() {
  const char* path = netprocessUnixDgramPath();
  int rc = -1;
  if (path == nullptr || *path == '\0') {
    dprintfx(D_ALWAYS, 0, "%s: no Unix-domain datagram path; that listener is not started.\n", myName());
  } else {
    auto* listener = new UnixListenInfo(path, SOCKET_DGRAM);
    serve_listener(listener, 1);
    rc = listener->start(&command_table_, this);
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startDgramConnectionThread() {
  auto* listener = new InetListenInfo(netprocessDgramPort(), netprocessService(), SOCKET_DGRAM);
  serve_listener(listener, 1);
  int rc = listener->start(&command_table_, this);
  handleOpenReturn(rc);
  return rc;
}

// Gives 0 until startStreamConnectionThread has made a listener. In mode 1, where no fixed port is
// asked for, the listener is the one to ask.
int NetProcess::streamListenerPort() {
  std::lock_guard<std::mutex> guard(state_mutex_);
  return stream_listener_ != nullptr ? stream_listener_->port() : 0;
}

void NetProcess::stopListeners() {
  auto* all = new std::vector<ListenInfo*>;
  {
    // The list is copied and the lock released before any stop. A stop waits for connection
    // threads, and one of these may itself need state_mutex_, for example in queueNegotiator;
    // holding it here would block both.
    std::lock_guard<std::mutex> guard(state_mutex_);
    *all = listeners_;
  }
  // A listener's stop waits for its connections' threads; inside a transaction this thread is
  // one of them, so the stops run on a thread of their own and this one goes on.
  if (Thread::current()->peer_machine() != nullptr) {
    // Once the thread has started, stop_all owns the vector; it is deleted here only when the
    // start failed.
    int rc = Thread::start(Thread::default_attrs, stop_all, all, 0, "stop listeners");
    if (rc < 0) {
      dprintfx(D_ALWAYS, 0, "%s: cannot start the thread that stops the listeners; they stay open.\n", myName());
      delete all;
    }
    return;
  }
  stop_all(all);
}

void QmNetProcess::shutdown() { stopListeners(); }
