// The hierarchical communique: a payload (a gang matrix or the cancellation of one) that the
// masters carry down a tree of machines to their start daemons.
//
// The originator (the central manager) builds a HierarchicalCommunique with the destination
// names, the delivery times (d and 3 × d seconds; the delivery stamp is now + d, a d below 0 taken
// as 0), the payload and its own machine name, and starts HierarchicalCommunique::rootSend, which
// queues a HierarchicalMessageOut (103) on the master of the first destination. A master's
// HierarchicalMessageIn hands the payload to its own start daemon (a matrix as 104, a
// cancellation as 106) and forwards the names after its own in two halves, each to the master of
// the half's first name. A delivery or forward that still fails after its attempts sends a
// HierarchicalFailureOut (102: payload kind, id, the names not reached) to the originator's
// master, whose HierarchicalFailureIn hands a matrix failure to its own central manager as 107
// (CannotSendGangSchedulingMatrixOut) and logs a cancellation failure.
//
// Wire of 103: the destination names (a bounded vector of strings), the two delivery times
// (doubles), the stamp (64 bits), the originator's name, the payload (one element); end of record;
// no answer. Of 102: the kind (int), the id (64 bits), the names not reached; no answer. Of 107:
// the id (64 bits); no answer.
//
// A communique is a shared object (get_ref/rel_ref); it is filled before it is shared and then
// only read. Each outbound message holds a reference on it.
#ifndef QM_HIERARCHICALCOMMUNIQUE_H
#define QM_HIERARCHICALCOMMUNIQUE_H

#include "qm/Context.h"
#include "qm/HierarchicalData.h"
#include "qm/OneShotMessageOut.h"
#include "qm/String.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"

class Machine;

class HierarchicalCommunique : public Context {
 public:
  // kind is the sender's tag of the communique (the central manager uses 1).
  explicit HierarchicalCommunique(int kind);
  ~HierarchicalCommunique() override;

  const char* type_name() const override { return "HierarchicalCommunique"; }
  using Context::type_name;

  // The destination names, in order.
  void destination(const Vector<string>& names) { destinations_ = names; }
  const Vector<string>& destinations() const { return destinations_; }
  // The delivery times; the stamp becomes now + first (a first below 0 counts as 0).
  void setDeliveryTime(double first, double second);
  double deliveryTime(int which) const { return which == 0 ? delivery_[0] : delivery_[1]; }
  long long deliveryStamp() const { return stamp_; }
  // The payload, with a reference of the communique's (the one it held goes).
  void data(HierarchicalData* payload);
  HierarchicalData* data() const { return data_; }
  void originator(const string& name) { originator_ = name; }
  const string& originator() const { return originator_; }
  int kind() const { return kind_; }

  // Writes or reads the communique (the wire of 103). A decode that fails leaves no payload.
  int route(QmStream& stream);

  // Thread body: queues a HierarchicalMessageOut of the communique (one reference, which the body
  // gives back) on the master of its first destination.
  static void rootSend(void* communique);
  // Queues the message of the communique on the master of its first destination: 1 when queued.
  static int sendToFirst(HierarchicalCommunique* communique);
  // A new communique of the names [first, last) of this one, with its times, payload and
  // originator, holding one reference for the caller.
  HierarchicalCommunique* part(int first, int last) const;

 private:
  int kind_;
  Vector<string> destinations_{0, 5};
  double delivery_[2] = {0.0, 0.0};
  long long stamp_ = 0;
  HierarchicalData* data_ = nullptr;
  string originator_;
};

// The base of the messages that carry a communique's payload one hop: three attempts, settings 3
// and 9, a status word of its own. When the last attempt fails it reports the names it stood for
// as not reached (102) to the originator's master.
class HierarchicalHopOut : public OneShotMessageOut {
 public:
  HierarchicalHopOut(int code, HierarchicalCommunique* communique, const Vector<string>& names);
  ~HierarchicalHopOut() override;
  int reInit(int rc) override;
  int statusWord() const { return status_word_; }

 protected:
  HierarchicalCommunique* communique_;
  Vector<string> names_{0, 5};
  int status_word_ = 1;
};

// 103: the communique to a master, which stands for all of its destinations.
class HierarchicalMessageOut : public HierarchicalHopOut {
 public:
  static constexpr int kCode = 103;
  explicit HierarchicalMessageOut(HierarchicalCommunique* communique);
  void do_command() override;
};

// 104 or 106 to the master's own start daemon: the matrix, or the id it cancels.
class HierarchicalDeliveryOut : public HierarchicalHopOut {
 public:
  HierarchicalDeliveryOut(HierarchicalCommunique* communique, const string& own_name);
  void do_command() override;
};

// 102: the names a payload did not reach, to the originator's master.
class HierarchicalFailureOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 102;
  HierarchicalFailureOut(int kind, long long id, const Vector<string>& names);
  void do_command() override;
  // Three attempts, then dropped.
  int reInit(int rc) override;

 private:
  int kind_;
  long long id_;
  Vector<string> names_{0, 5};
  int attempts_ = 3;
};

// 107: the id of a matrix that could not be delivered, to the local central manager.
class CannotSendGangSchedulingMatrixOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 107;
  explicit CannotSendGangSchedulingMatrixOut(long long id);
  void do_command() override;
  int reInit(int rc) override;

 private:
  long long id_;
  int attempts_ = 3;
};

class HierarchicalMessageIn : public InboundTransAction {
 public:
  static constexpr int kCode = 103;
  HierarchicalMessageIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  void do_command() override;
};

class HierarchicalFailureIn : public InboundTransAction {
 public:
  static constexpr int kCode = 102;
  HierarchicalFailureIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  void do_command() override;
};

// 107 at the central manager: hands the id to the daemon object's
// failedToSendGangSchedulingMatrix.
class CannotSendGangSchedulingMatrixIn : public InboundTransAction {
 public:
  static constexpr int kCode = 107;
  CannotSendGangSchedulingMatrixIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  void do_command() override;
};

#endif
