// The orders and notices about the start daemon as a whole: the master's drain (45), resume (46),
// flush (47) and suspend (48) of the daemon, its drain (85) and resume (86) of classes and its
// naming of a new central manager (67); the keyboard daemon's activity notice (28, a datagram on
// the Unix datagram socket); and the central manager's wall-clock limit of a step (90).
//
// Senders: every code here is a daemon-only code (StartdCommands.cpp), so the library takes it
// only from uid 0 or the product user (28 by the kernel's credentials of the datagram). The
// master's daemon orders (45 to 48, 85, 86) are taken only from the local machine: the header
// must name this machine and the connection must come from one of its own addresses. A refused
// sender runs nothing. A new central manager is taken only when CENTRAL_MANAGER_LIST names it.
//
// Only 90 answers (one XDR int in a record of its own); the others read what they need and write
// nothing. Each object lives for its one transaction.
#ifndef QM_STARTD_DAEMONCONTROLCOMMANDS_H
#define QM_STARTD_DAEMONCONTROLCOMMANDS_H

#include "StartdCommands.h"
#include "StepOrderCommands.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

// The base of the master's orders to the daemon (45 to 48, 61, 85, 86): the local-machine check, then
// the order's own work.
class LocalDaemonOrder : public InboundStartd {
 public:
  LocalDaemonOrder(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~LocalDaemonOrder() override {}
  void do_command() override;

  // 1 when the header named this machine (by the library's name comparison) and the connection's
  // peer address is one of this machine's (loopback, an address of its interfaces, a Unix socket);
  // else 0, logged with the code and the claimed sender.
  static int fromLocalMachine(int code, const Machine* peer, int socket);

 protected:
  virtual void run() = 0;
};

class DrainInboundTransaction : public LocalDaemonOrder {
 public:
  DrainInboundTransaction(QmStream& connection, Machine* peer) : LocalDaemonOrder(connection, peer) {}
  ~DrainInboundTransaction() override {}

 protected:
  void run() override;
};

class ResumeInboundTransaction : public LocalDaemonOrder {
 public:
  ResumeInboundTransaction(QmStream& connection, Machine* peer) : LocalDaemonOrder(connection, peer) {}
  ~ResumeInboundTransaction() override {}

 protected:
  void run() override;
};

class FlushInboundTransaction : public LocalDaemonOrder {
 public:
  FlushInboundTransaction(QmStream& connection, Machine* peer) : LocalDaemonOrder(connection, peer) {}
  ~FlushInboundTransaction() override {}

 protected:
  void run() override;
};

class SuspendInboundTransaction : public LocalDaemonOrder {
 public:
  SuspendInboundTransaction(QmStream& connection, Machine* peer) : LocalDaemonOrder(connection, peer) {}
  ~SuspendInboundTransaction() override {}

 protected:
  void run() override;
};

// 85, 86 and 61: a CtlParms whose word list carries the order's words. A record that cannot be
// decoded, a list that is empty or whose first word is empty (the form in which the library may
// read an empty list) orders nothing; each is logged with the order's own text.
class CtlParmsOrder : public LocalDaemonOrder {
 public:
  CtlParmsOrder(QmStream& connection, Machine* peer) : LocalDaemonOrder(connection, peer) {}
  ~CtlParmsOrder() override {}

 protected:
  void run() override;
  virtual const char* decodeFailureText() const = 0;
  virtual const char* emptyListText() const = 0;
  virtual void apply(const Vector<string>& words) = 0;
};

// 85 and 86: the list names the classes (or "allclasses").
class DrainClassInboundTransaction : public CtlParmsOrder {
 public:
  DrainClassInboundTransaction(QmStream& connection, Machine* peer) : CtlParmsOrder(connection, peer) {}
  ~DrainClassInboundTransaction() override {}

 protected:
  const char* decodeFailureText() const override {
    return "Startd: Cannot receive drain class parameters, command not executed.\n";
  }
  const char* emptyListText() const override { return "Startd: No drain class list specified, command not executed.\n"; }
  void apply(const Vector<string>& classes) override;
};

class ResumeClassInboundTransaction : public CtlParmsOrder {
 public:
  ResumeClassInboundTransaction(QmStream& connection, Machine* peer) : CtlParmsOrder(connection, peer) {}
  ~ResumeClassInboundTransaction() override {}

 protected:
  const char* decodeFailureText() const override {
    return "Startd: Cannot receive resume class parameters, command not executed.\n";
  }
  const char* emptyListText() const override {
    return "Startd: No resume class list specified, command not executed.\n";
  }
  void apply(const Vector<string>& classes) override;
};

// 61: the first word names an accounting event of the whole machine, recorded for every step
// (StarterTable::job_usage with kind 2).
class AcctEventCommand : public CtlParmsOrder {
 public:
  AcctEventCommand(QmStream& connection, Machine* peer) : CtlParmsOrder(connection, peer) {}
  ~AcctEventCommand() override {}

 protected:
  const char* decodeFailureText() const override {
    return "Startd: Cannot receive event parameters, command not executed.\n";
  }
  const char* emptyListText() const override { return "Startd: No event specified, command not executed.\n"; }
  void apply(const Vector<string>& events) override;
};

// 50: the central manager asks for the active steps again after it lost track of the machine.
// Nothing is read or answered; every started step whose status is READY sends it again.
class VerifyActiveInboundTransaction : public InboundStartd {
 public:
  VerifyActiveInboundTransaction(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~VerifyActiveInboundTransaction() override {}
  void do_command() override;
};

// 67: the central manager's name (one string). The configuration lock is taken for writing around
// the change (the transaction's read hold given up first and taken back after), then 120 goes to
// the new central manager and the machine is reported at once.
class CMnotifyCommand : public InboundStartd {
 public:
  CMnotifyCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~CMnotifyCommand() override {}
  void do_command() override;
};

// 28: the keyboard daemon saw activity. This is the start daemon's inbound class; the keyboard
// daemon's outbound class of the same name is that program's own.
class XEventCommand : public InboundStartd {
 public:
  XEventCommand(QmStream& connection, Machine* peer) : InboundStartd(connection, peer) {}
  ~XEventCommand() override {}
  void do_command() override;
};

// 90: the step id and the limit type. Type 2 is the hard wall-clock limit; every other type is
// the soft one and is handled and passed to the starter as 3 (0 and 1 would name CPU limits).
// Answers 1 when the step is here, 0 when not; nothing after a failed read.
class StepLimitCommand : public StepOrderCommand {
 public:
  StepLimitCommand(QmStream& connection, Machine* peer) : StepOrderCommand(connection, peer) {}
  ~StepLimitCommand() override {}
  void do_command() override;

  static constexpr int kHardWallClock = 2;
  static constexpr int kSoftWallClock = 3;

 private:
  int limit_type_ = 0;
  string label_;
  long long limit_value_ = -1;
};

#endif
