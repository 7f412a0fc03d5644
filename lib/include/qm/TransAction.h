// Transactions: TransAction, InboundTransAction, OutboundTransAction and EOTCmd.
//
// A transaction is one request/answer exchange on a connection (or one datagram), identified by
// its code. Inbound transactions are made by a command driver (qm/CommandTable.h) for a record
// that a listener received; outbound transactions are made by daemon code and handed to a
// MachineQueue (qm/MachineQueue.h), which owns them from then on.
//
// References: a TransAction starts with a count of 0; get_ref adds one and rel_ref drops one,
// under the transaction's own lock and without trace. The release that brings the count to 0
// deletes the transaction (virtual destructor); a release below 0 is an internal error that ends
// the process and deletes nothing.
//
// Running: reExecute() runs the next part of the transaction, in this order: log_trans_start,
// set_thread_control (by default takes the control lock), do_command, log_trans_end; it answers 0
// while parts remain and 1 after the last. The status is 1 at the start and 0 once a stream
// operation or the command failed; do_command sets it.
//
// The stream is not owned: a listener or a queue holds it for the transaction's run.
#ifndef QM_TRANSACTION_H
#define QM_TRANSACTION_H

#include <atomic>

#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/Thread.h"
#include "qm/TransActionHeader.h"
#include "util/SimpleVector.h"

class Element;
class Machine;
class MachineQueue;
class QmStream;

enum SocketType { SOCKET_STREAM = 1, SOCKET_DGRAM = 2 };

class TransAction {
 public:
  TransAction() : transaction_lock(1, 0) {}
  virtual ~TransAction() {}
  TransAction(const TransAction&) = delete;
  TransAction& operator=(const TransAction&) = delete;

  // --- The virtual operations, in slot order ---------------------------------------------------
  virtual int enableRoute(Element*) { return 1; }
  // The peer's protocol version: the version of the header that opened the exchange.
  virtual int remoteVersion() { return stream != nullptr ? stream->get_peer_version() : 0; }
  virtual void set_thread_control() { Thread::gainControl(); }
  virtual Vector<int>* specificationVector() { return nullptr; }
  virtual int get_ref(const char* label);
  virtual int rel_ref(const char* label);
  virtual int display_ref() { return reference_count; }
  virtual unsigned int routeFlag() = 0;
  virtual void do_command() = 0;
  virtual void log_trans_start();
  virtual void log_trans_end();

  // --- The library's part ----------------------------------------------------------------------
  int reExecute();
  int getStatus() const { return status; }
  void setStatus(int value) { status = value; }
  QmStream* getStream() const { return stream; }
  // The code: the route flag's low 24 bits.
  int getCode() { return static_cast<int>(routeFlag() & 0x00FFFFFFu); }

 protected:
  // Starts a new run of the parts (an outbound transaction runs again after a failed attempt).
  void restart() {
    part_ = 0;
    status = 1;
  }

  Semaphore transaction_lock;  // guards reference_count
  int reference_count = 0;
  int status = 1;
  QmStream* stream = nullptr;

 private:
  int part_ = 0;
};

// A transaction that a listener received; made by CommandDriver<T>::run from the connection's
// stream and the peer machine (which may be the validation-failure mark: never dereference it
// before the driver has checked).
class InboundTransAction : public TransAction {
 public:
  InboundTransAction(QmStream& connection, Machine* peer) : peer_machine(peer) { stream = &connection; }
  ~InboundTransAction() override {}

  // The header word that the stream received.
  unsigned int routeFlag() override { return stream != nullptr ? stream->routeFlag() : 0; }

  // 0: never refuses.
  virtual int commandFilter() { return 0; }
  // The peer failed validation: by default sets the status to 1 and answers 1.
  virtual int validateFailure() {
    status = 1;
    return 1;
  }
  // 1 only when the authenticated user of the connection (the stream's userName(), filled from
  // the peer's credential or the kernel's peer credentials) is one of the names; 0 for a null or
  // empty list.
  virtual int admin_match(Vector<string>* administrators);

  Machine* peer() const { return peer_machine; }
  void* dispatchData() const { return dispatch_data; }
  void setDispatchData(void* data) { dispatch_data = data; }

 protected:
  Machine* peer_machine;
  void* dispatch_data = nullptr;
};

// A transaction this process sends. A MachineQueue owns it once enQueue took it: the queue's
// thread writes its header, runs it on the connection and, after a failed attempt, asks reInit
// whether to send it again. Its route flag carries the writing kind (by default this process's
// own kind) and the reading kind (0 by default) beside the code.
class OutboundTransAction : public TransAction {
 public:
  OutboundTransAction(int code, SocketType type);
  ~OutboundTransAction() override {}

  unsigned int routeFlag() override { return compose_route_flag(route_version, route_type, code); }

  // --- Slots the queue calls, in slot order ----------------------------------------------------
  // Runs the transaction on the stream (null for the local queue): every part, then answers the
  // status.
  virtual int executeCommand(QmStream* connection);
  // The queue took the transaction.
  virtual void enqueued(MachineQueue* owner) { queue = owner; }
  // The queue let go of the transaction (sent, or dropped); it is released right after.
  virtual void dequeued() { queue = nullptr; }
  // A failed attempt will be made again.
  virtual void requeue() {}
  // The queue begins an attempt.
  virtual void start() {}
  // The transaction is to go unsent: the queue drops it instead of making its next attempt (one
  // that is already on the wire completes). The queue calls it too when it drops a transaction.
  virtual void purge() { purged_.store(1); }
  virtual void cancel() {}
  // After a failed attempt: nonzero sends again, 0 drops. rc is -1 when no connection could be
  // made and 0 when the exchange failed.
  virtual int reInit(int rc) {
    (void)rc;
    return 1;
  }

  // What the transaction keeps its order with on a queue that has several under way at once
  // (MachineQueue::setLanes): those of one nonzero key go one after another in arrival order; 0,
  // the default, keeps it in order with everything before and after it. Set before enQueue.
  unsigned long laneKey() const { return lane_key_; }
  void setLaneKey(unsigned long key) { lane_key_ = key; }
  // A nonzero key for a name (the transactions about one job share one).
  static unsigned long laneKeyOf(const char* name, int length);

  // Whether purge() was called.
  int isPurged() const { return purged_.load(); }
  int getSocketType() const { return socket_type; }
  MachineQueue* getQueue() const { return queue; }
  void setRouteVersion(int version) { route_version = version; }
  void setRouteType(int type) { route_type = type; }

 protected:
  int code;
  SocketType socket_type;
  MachineQueue* queue = nullptr;
  int route_version;
  int route_type = 0;

 private:
  std::atomic<int> purged_{0};
  unsigned long lane_key_ = 0;
};

// The end of a connection's transactions: the queue sends it, code 0 with an empty body, before
// it closes a stream connection. It gives up the control lock while it runs.
class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type) : OutboundTransAction(0, type) {}
  ~EOTCmd() override {}
  void set_thread_control() override { Thread::loseControl(); }
  void do_command() override;
};

#endif
