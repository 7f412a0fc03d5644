// The schedds' fair-share usage reports to the central manager, the administrators' fair-share
// query (154) and order (155), and the orders the central manager sends the schedds (155).
//
// SendFairShareDataInboundTransaction (153, daemon-only): one record, the table's name (a string)
// and its records (FairShareHashtable::routeFastPath); answered with one int, the fair-share
// interval while fair share is on, 0 while it is off, -1 when the name or the records could not be
// read. While fair share is on the report is then merged into the central manager's table under
// the reporting machine's name (whatever name the table carries), also after a failed read: a
// failed read leaves the received table empty, so only the schedd is recorded as contributing.
//
// The transaction owns the table it received (named "CM::<name>") and deletes it with itself;
// the records it merged stay held by the merged records' contributions.
#ifndef QM_CM_FAIRSHARECMD_H
#define QM_CM_FAIRSHARECMD_H

#include "UserCommand.h"
#include "qm/FairShareHashtable.h"
#include "qm/String.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"

class QmFairShareParms;

class SendFairShareDataInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 153;
  SendFairShareDataInboundTransaction(QmStream& stream, Machine* peer) : InboundTransAction(stream, peer) {}
  ~SendFairShareDataInboundTransaction() override;

  void do_command() override;

 private:
  string schedd_name;
  FairShareHashtable* received = nullptr;
};

// The fair-share query (154): the entries of every user and group (QUERY_ALL), or of the listed
// users and groups, with their allocated and used shares and the settings. Only an administrator
// under the backfill scheduler with fair share on gets entries; the others get -41, -39 or -40 in
// number_of_entries, a request that does not decode -6, each followed at once by the ending
// integer; a peer that failed validation gets the refusal's -1 as the count alone
// (UserCommand::send_refused_count). The reply goes out under the route flag kRouteFlag.
class QueryFairShareInboundTransaction : public UserCommand {
 public:
  static constexpr int kCode = 154;
  static constexpr unsigned int kRouteFlag = 0x3800009a;
  QueryFairShareInboundTransaction(QmStream& stream, QmMachine* peer);
  ~QueryFairShareInboundTransaction() override;

  void do_command() override;
  int validateFailure() override;

  int current_time;
  int fair_share_total_shares;
  int fair_share_interval;
  int number_of_entries = 0;
  Vector<string> entry_names{0, 5};
  Vector<int> entry_types{0, 5};
  Vector<int> allocated_shares{0, 5};
  Vector<int> used_shares{0, 5};

 private:
  // Sends the fields after number_of_entries, each logged; false (logged) at the first failure.
  bool send_entries();
};

// The fair-share order (155) of an administrator: save the merged table to a file (operation 1),
// or reset it (operation 0, no file) or restore it from a saved file (operation 0 with the file),
// which empties the merged table and queues an order to every schedd that reported fair-share
// data. The request is read only after the administrator, scheduler and fair-share checks; the
// reply is one int: 0, -6, -38, -39, -40, -41, -42 or -43.
//
// The central manager runs as root, so the files are held to what the order may name: a save
// goes to a new file (created exclusively, mode 0600, not through a symbolic link) directly in an
// existing absolute directory whose path holds no symbolic link; a restore reads only a regular
// file, not through a symbolic link, owned by root, the central manager's user or the requester.
class FairShareOrderInboundTransaction : public UserCommand {
 public:
  static constexpr int kCode = 155;
  FairShareOrderInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  // Asks for a negotiation pass (cm::tapNegotiatorThread), then deletes the request.
  ~FairShareOrderInboundTransaction() override;

  void do_command() override;

  QmFairShareParms* fair_share_request = nullptr;

 private:
  // The reply: the code as one int, the record ended when the int went out.
  void reply(int code);
  int save();
  int reset_or_restore();
  // The requester's uid, from the connection (-1 when not known).
  uid_t requester_uid() const;
};

// A fair-share order to one schedd (155, on its machine's schedd queue): 0 RESET, or 1 RESTORE
// with the restored table, which the order owns and deletes. On the schedd's acknowledgement 0 a
// restored table is merged into the central manager's table as that schedd's contribution.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 155;
  FairShareOrderOutboundTransaction(int order, FairShareHashtable* table, const string& schedd)
      : OutboundTransAction(kCode, SOCKET_STREAM), order_(order), table_(table), schedd_(schedd) {}
  ~FairShareOrderOutboundTransaction() override;

  void do_command() override;

  int order() const { return order_; }
  FairShareHashtable* table() const { return table_; }

 private:
  int order_;
  FairShareHashtable* table_;
  string schedd_;
};

#endif
