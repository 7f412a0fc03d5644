// Announcements of the central manager (67) between masters and to the local daemons.
//
// CMnotifyCommandIn has two forms, told apart by the peer machine:
//  - from this machine (the local negotiator's empty record at its start): the master forwards
//    the announcement to the cluster (Master::sendCMnotifications);
//  - from another machine (a master announcing a new central manager): one string, the central
//    manager's name; Master::cm_notify runs under the configuration write hold.
// 67 is a daemon-only code of the master. The remote form is taken only from a machine of
// CENTRAL_MANAGER_LIST, and a name that is not on that list is logged and ignored: an
// announcement must never move the master, its daemons and Qmill_CM to a machine the
// configuration does not name.
//
// CMnotifyStreamCommandOut carries the name to a master or to a local daemon; it is sent once
// more after a failed attempt, never while the master shuts down, and runs without the control
// lock. The queue it is handed to owns it.
#ifndef QM_MASTER_CMNOTIFY_H
#define QM_MASTER_CMNOTIFY_H

#include "qm/String.h"
#include "qm/TransAction.h"

class CMnotifyCommandIn : public InboundTransAction {
 public:
  static constexpr int kCode = 67;

  CMnotifyCommandIn(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~CMnotifyCommandIn() override {}

  void do_command() override;

 private:
  // The remote form once the peer was found on the list: the name read and checked.
  void take_announcement();
};

class CMnotifyStreamCommandOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 67;

  explicit CMnotifyStreamCommandOut(const string& central_manager)
      : OutboundTransAction(kCode, SOCKET_STREAM), central_manager_(central_manager) {}
  ~CMnotifyStreamCommandOut() override {}

  void set_thread_control() override { Thread::loseControl(); }
  // The name as one string, then the end of record.
  void do_command() override;
  // Once more after the first failure, unless the master shuts down.
  int reInit(int rc) override;

  const string& centralManager() const { return central_manager_; }

 private:
  string central_manager_;
  int retries_ = 1;
};

#endif
