// The request records of the user commands: CmdParms and the query, start, preempt, priority,
// cancel and hold records built on it. Each is a shared object routed in the item encoding
// (sub_types 87 CmdParms, 71 QueryParms, 72 StartParms, 73 QmPreemptParms, 81 QmPrioParms,
// 75 QmCancelParms, 80 QmHoldParms, 85 QmFavorjobParms, 86 QmFavoruserParms, 76 QmModifyParms,
// 88 QmMoveJobParms, 89 QmReturnCmdParms, 79 QmBindParms, 78 QmRemoveReservationParms; item codes 48001-48299), so a receiver decodes it with
// Element::route_decode into an empty record of the kind it expects.
//
// The requester's user name and uid in the CmdParms part are what the sending program says about
// itself: informational. A receiver takes the user from the connection's authenticated identity
// (NetRecordStream::getIdentity), never from the record, except for a request its own cluster's
// relay hands in from another cluster (remote_cluster set; QmUserCommand checks the relay);
// enCryptData therefore adds nothing.
//
// A record belongs to the transaction that holds it (references as for every shared object); it
// has no lock of its own.
#ifndef QM_CMDPARMS_H
#define QM_CMDPARMS_H

#include "qm/Context.h"
#include "qm/Specifications.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

typedef int CmdType;

// The return address of a request relayed from another cluster: that cluster, the host of its
// outbound schedd that holds the requester's connection, and that schedd's key of the waiting
// request. What a daemon learns of the request only after it answered (a refusal found later, a
// move given up or carried out) goes there through QmNetProcess::sendCmdReturnData. Items
// 48007-48009 of the CmdParms part, routed only when the cluster is set.
struct RemoteCmdParms {
  string cluster;
  string host;
  int key = 0;
};

class CmdParms : public Context {
 public:
  explicit CmdParms(CmdType type);
  ~CmdParms() override;

  int sub_type() override { return 87; }
  using Context::type_name;
  const char* type_name() const override { return "CmdParms"; }

  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  CmdType cmd_type;   // the constructor's command type (the tools pass 0)
  int command = 0;    // the transaction code the record is sent with
  int origin = 0;     // 2: sent on the system's behalf (waives per-step permission tests)
  string user_name;   // informational, see above
  int uid = -1;       // informational, see above
  // The cluster a relayed request comes from (48006, routed only when set): the receiving
  // cluster's relay hands the request in for the user that cluster authenticated, and only such
  // a relay may name a user other than its own credential's (QmUserCommand).
  string remote_cluster;
  // Where the requester of a relayed request waits for its final word (see RemoteCmdParms).
  // return_address() is null unless its cluster is set and the record is a relayed one (marked
  // with remote_cluster, which only a relay of this cluster may send): a local requester cannot
  // have a daemon send data to an address of its choosing.
  RemoteCmdParms remote_return;
  RemoteCmdParms* return_address() {
    return remote_return.cluster.length() > 0 && remote_cluster.length() > 0 ? &remote_return : nullptr;
  }
  // Credential data a stamp would carry; always empty (enCryptData adds nothing).
  Vector<int> credential_data;

 protected:
  // The items of the CmdParms part, for the records' own encode.
  int encode_base(QmStream& stream);
};

// The parameters of a checkpoint order (sub_type 83, items 48291-48297): the step, the host whose
// schedd hears about a refused or failed order, whether the requested limits are taken unchecked
// (1), the requested checkpoint time limits (hard and soft seconds; 0 asks nothing), the order's
// kind (1 checkpoint, 6 abort the running checkpoint) and the gang flag. The start daemon's record
// of an order derives from it; ckptOrderFailure is called when an order to a starter gives up.
class CkptParms : public CmdParms {
 public:
  enum OrderKind { CHECKPOINT = 1, ABORT = 6 };

  explicit CkptParms(CmdType type) : CmdParms(type) {}
  ~CkptParms() override {}
  int sub_type() override { return 83; }
  using Context::type_name;
  const char* type_name() const override { return "CkptParms"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using CmdParms::fetch;

  // The order could not be delivered; the library's record does nothing.
  virtual void ckptOrderFailure() {}

  string step_id;
  string error_host;
  int unchecked_limits = 0;
  long long limit_hard = 0;
  long long limit_soft = 0;
  int order_kind = CHECKPOINT;
  int gang = 1;
};

// Stamps a record with the sender's credential data. The receiver authenticates the connection
// instead, so there is nothing to add: the record is left as it is and 0 is answered.
int enCryptData(CmdParms* parms);

// The login name of the invoking user (getuid()), empty when the uid has none. The tools' fillers
// stamp it into their records.
string get_userid();
// The requester of a record a tool fills: the login name and uid of getuid(), never a value the
// caller supplies (the receiver checks them against the connection's identity).
void stamp_requester(CmdParms& parms);

// Query flag bits.
enum QueryFlag : int {
  QUERY_ALL = 0x1,
  QUERY_STEPID = 0x4,
  QUERY_USER = 0x8,
  QUERY_GROUP = 0x10,
  QUERY_HOST = 0x40,
  QUERY_PERF = 0x80,
  QUERY_PROCID = 0x400,
  QUERY_BG_BASE_PARTITION = 0x4000,
  QUERY_BG_PARTITION = 0x8000,
};

class QueryParms : public CmdParms {
 public:
  explicit QueryParms(CmdType type);
  int sub_type() override { return 71; }
  using Context::type_name;
  const char* type_name() const override { return "QueryParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  int query_flags = 0;
  Vector<string> user_list;
  Vector<string> host_list;
  Vector<string> group_list;
  Vector<string> class_list;
  Vector<string> step_list;
  Vector<string> job_list;
  Vector<string> process_list;  // process ids, as decimal texts
  Vector<string> reservation_list;
  Vector<string> bp_list;       // base-partition names
  int values[4] = {-1, -1, -1, -1};  // carried on the wire, read by no daemon; -1 unset
  int query_flags2 = 0;         // 0x1: analysis
  Vector<int> specifications;   // the item codes the requester wants

 private:
  Vector<string>* list_of(QM_Specification code);
};

class StartParms : public CmdParms {
 public:
  explicit StartParms(CmdType type);
  int sub_type() override { return 72; }
  using Context::type_name;
  const char* type_name() const override { return "StartParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  string step_id;
  Vector<string> machine_list;    // one per task
  Vector<string> device_list;     // one per adapter usage
  Vector<string> protocol_list;   // "MPI", "DEXI", "MPI_DEXI", "PVM"
  Vector<string> subsystem_list;  // "US", "IP"
  Vector<int> window_list;
  Vector<unsigned long long> memory_list;

 private:
  Vector<string>* list_of(QM_Specification code);
};

class QmPreemptParms : public CmdParms {
 public:
  explicit QmPreemptParms(CmdType type);
  int sub_type() override { return 73; }
  using Context::type_name;
  const char* type_name() const override { return "QmPreemptParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // The request kind travels as the command type: 0 preempt on the user's behalf, 1 resume,
  // 2 preempt on the system's behalf.
  int request_kind() const { return cmd_type; }

  string step_name;  // when not empty the request concerns this step alone
  int method = 0;    // 0 suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold (preemptMethodName)
  Vector<string> user_list;
  Vector<string> host_list;
  Vector<string> job_list;
  Vector<string> step_list;
  string message;    // free text of the requester

 private:
  Vector<string>* list_of(QM_Specification code);
};

// The text of a preempt method: "suspend", "vacate", "remove", "system hold", "user hold" for 0
// to 4, "unknown" for any other value.
const char* preemptMethodName(int method);

// The move-job request: the job to move and the cluster to move it to. The central manager reads
// it and hands the same record on to the job's schedd (143).
class QmMoveJobParms : public CmdParms {
 public:
  explicit QmMoveJobParms(CmdType type) : CmdParms(type) {}
  int sub_type() override { return 88; }
  using Context::type_name;
  const char* type_name() const override { return "QmMoveJobParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  string job_name;
  string target_cluster;
};

// What a daemon sends to the return address of a relayed request (sub_type 89, items
// 48276-48280; the address in the CmdParms part): the return and data kinds, the request's
// transaction code, its result and the message for the requester. remote_cluster names the
// cluster it came from once a relay took it in.
enum ReturnCmdType { RETURN_TO_REQUESTER = 2 };
enum DataType { DATA_RESULT_AND_MESSAGE = 1 };
class QmReturnCmdParms : public CmdParms {
 public:
  explicit QmReturnCmdParms(CmdType type) : CmdParms(type) {}
  int sub_type() override { return 89; }
  using Context::type_name;
  const char* type_name() const override { return "QmReturnCmdParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  int return_type = RETURN_TO_REQUESTER;
  int data_type = DATA_RESULT_AND_MESSAGE;
  int code = 0;
  int result = 0;
  string text;
};

// The fair-share order (sub_type 141, items 48283-48285): the directory a save goes to, the file
// (for a save the file to write, made by the requester from the directory; for a reset the file
// to restore from, empty for a plain reset) and the operation (1 save, 0 reset or restore).
class QmFairShareParms : public CmdParms {
 public:
  enum Operation { RESET = 0, SAVE = 1 };
  explicit QmFairShareParms(CmdType type) : CmdParms(type) {}
  int sub_type() override { return 141; }
  using Context::type_name;
  const char* type_name() const override { return "QmFairShareParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;
  // The three fields as "FAIRSHARE: QmFairShareParms: <field> = <value>" lines under D_FAIRSHARE.
  void printData() const;

  string savedir;
  string savefile;
  int operation = RESET;
};

// The priority request: the command type 0 sets the priority to the value, 1 adds the value
// (which may be negative) to each step's current user priority.
class QmPrioParms : public CmdParms {
 public:
  explicit QmPrioParms(CmdType type);
  int sub_type() override { return 81; }
  using Context::type_name;
  const char* type_name() const override { return "QmPrioParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Fills the record for a tool: the type, the value and the lists (null-terminated, any of
  // them null), with the caller's login name and uid. 0, or 1 when both lists are empty.
  int setQmPrioParms(int type, int value, char** steps, char** jobs);

  int prio_type = 0;
  int prio_value = 0;
  Vector<string> step_list;
  Vector<string> job_list;

 private:
  Vector<string>* list_of(QM_Specification code);
};

// The remove request: the steps named by users, schedd hosts, jobs and step ids, and the text an
// external scheduler attaches to a step it does not run (may be empty).
class QmCancelParms : public CmdParms {
 public:
  explicit QmCancelParms(CmdType type);
  int sub_type() override { return 75; }
  using Context::type_name;
  const char* type_name() const override { return "QmCancelParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Fills the record for a tool from the lists (null-terminated, any of them null), with the
  // caller's login name and uid. 0, or 1 when every list is empty.
  int setQmCancelParms(char** users, char** hosts, char** steps, char** jobs);

  Vector<string> user_list;
  Vector<string> host_list;
  Vector<string> step_list;
  Vector<string> job_list;
  string message;

 private:
  Vector<string>* list_of(QM_Specification code);
};

// The hold and release request: hold type 0 user hold, 1 system hold, 2 release, 3 release the
// move mark; the origin word travels in the CmdParms part.
class QmHoldParms : public CmdParms {
 public:
  explicit QmHoldParms(CmdType type);
  int sub_type() override { return 80; }
  using Context::type_name;
  const char* type_name() const override { return "QmHoldParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Fills the record for a tool: the hold type, the lists (null-terminated, any of them null),
  // the caller's login name and uid, origin 0. 0, or 1 when every list is empty.
  int setQmHoldParms(int type, char** users, char** hosts, char** steps, char** jobs);

  int hold_type = 0;
  Vector<string> user_list;
  Vector<string> host_list;
  Vector<string> step_list;
  Vector<string> job_list;

 private:
  Vector<string>* list_of(QM_Specification code);
};

// The favour-job request: type 0 favours the named steps and jobs, 1 takes the favour back.
class QmFavorjobParms : public CmdParms {
 public:
  explicit QmFavorjobParms(CmdType type);
  int sub_type() override { return 85; }
  using Context::type_name;
  const char* type_name() const override { return "QmFavorjobParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Fills the record for a tool: the type, the lists (null-terminated, either null), the
  // caller's login name and uid. 0, or 1 when both lists are empty.
  int setQmFavorjobParms(int type, char** steps, char** jobs);

  int favor_type = 0;
  Vector<string> step_list;
  Vector<string> job_list;

 private:
  Vector<string>* list_of(QM_Specification code);
};

// The favour-user request: type 0 favours the users' jobs, 1 takes the favour back.
class QmFavoruserParms : public CmdParms {
 public:
  explicit QmFavoruserParms(CmdType type);
  int sub_type() override { return 86; }
  using Context::type_name;
  const char* type_name() const override { return "QmFavoruserParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Fills the record for a tool: the type, the user list (null-terminated, may be null), the
  // caller's login name and uid. 0, or 1 when the list is empty.
  int setQmFavoruserParms(int type, char** users);

  int favor_type = 0;
  Vector<string> user_list;
};

// The modify request: one change of one step. Element 0 of each list is what the central manager
// reads: types[0] the modification type word (the type code in the low bits; the central manager
// adds its wall-clock bits before it forwards the record), values[0] the new value (an integer,
// 64-bit integer or string element, read with to_int, to_int64 or to_string), step_list[0] the
// step. second_list and text travel along unread.
//
// Wire: the CmdParms part, 48241 types, one 48242 item per value in order, 48243 step_list,
// 48244 second_list, 48245 text. The record owns its value elements; a value of any other kind
// than 29, 25 and 55 is dropped on decoding.
class QmModifyParms : public CmdParms {
 public:
  explicit QmModifyParms(CmdType type);
  ~QmModifyParms() override;
  int sub_type() override { return 76; }
  using Context::type_name;
  const char* type_name() const override { return "QmModifyParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Appends a value (the record owns it from then on).
  void add_value(Element* value) { values.insert(value); }

  Vector<int> types;
  Vector<Element*> values;
  Vector<string> step_list;
  Vector<string> second_list;
  string text;
};

// The make-reservation request (sub_type 77, the reservation records' type; items 48068-48082 in
// this order): start time and duration (seconds), how the machines are chosen (reserve_by: 4 a
// number of nodes, 6 a host list, 9 a job step) and its data, the mode bits, the users and groups
// who may use the reservation, the owning group, the requesting machine, the schedd's number of
// the reservation, the owning schedd, whether the requester is an administrator and the owner.
// A tool fills the request part; the schedd sets the last five before it forwards the record.
class QmMakeReservationParms : public CmdParms {
 public:
  explicit QmMakeReservationParms(CmdType type);
  int sub_type() override { return 77; }
  using Context::type_name;
  const char* type_name() const override { return "QmMakeReservationParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Writes every field to the log under D_RESERVATION, one line each.
  void printData();

  int start_time = 0;
  int duration = 0;
  int reserve_by = 0;
  int number_of_nodes = 0;
  Vector<string> node_list;
  string job_step;
  int mode = 0;
  Vector<string> user_list;
  Vector<string> group_list;
  string qm_group;
  string submit_host;
  int reservation_number = 0;
  string schedd_host;
  int requester_is_admin = 0;
  string owner;

 private:
  Vector<string>* list_of(QM_Specification code);
  string* text_of(QM_Specification code);
  int* int_of(QM_Specification code);
};

// The change-reservation request (sub_type 77, the reservation records' type; items 48247-48266
// in this order): the reservation, a text the central manager does not read, the host, user and
// group lists, the start, duration and node count, the job step, the new owning group and owner,
// then the kinds of change (-1 none): start (0 set, 1 shift), duration (2 set, 3 shift), nodes
// (4-9), the SHARED and REMOVE_ON_IDLE switches (0 off, 1 on), the user and group list changes
// (11-13 and 14-16 as Reservation::changeUsers and changeGroups read them), the owning group and
// the owner (1 changes them). Start shifts and durations are in seconds.
class QmChangeReservationParms : public CmdParms {
 public:
  explicit QmChangeReservationParms(CmdType type);
  int sub_type() override { return 77; }
  using Context::type_name;
  const char* type_name() const override { return "QmChangeReservationParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Writes every field to the log under D_RESERVATION, one line each.
  void printData();

  string reservation_id;
  string unused_text;
  Vector<string> node_list_input;
  Vector<string> user_list;
  Vector<string> group_list;
  int start_time = 0;
  int duration = 0;
  int number_of_nodes = 0;
  string job_step;
  string new_group_owner;
  string new_owner;
  int start_time_op = -1;
  int duration_op = -1;
  int node_op = -1;
  int shared_mode = -1;
  int remove_on_idle_mode = -1;
  int user_list_op = -1;
  int group_list_op = -1;
  int group_owner_op = -1;
  int owner_op = -1;

 private:
  Vector<string>* list_of(QM_Specification code);
  string* text_of(QM_Specification code);
  int* int_of(QM_Specification code);
};

// The bind request (sub_type 79, items 48272-48275 in this order): the jobs and the steps to bind
// or unbind (full names: "<host>.<job>" and "<host>.<job>.<step>"), the reservation to bind them
// to, and the unbind flag (0 binds, any other value unbinds the steps from whatever reservation
// holds them; the reservation id is then not read).
class QmBindParms : public CmdParms {
 public:
  explicit QmBindParms(CmdType type);
  int sub_type() override { return 79; }
  using Context::type_name;
  const char* type_name() const override { return "QmBindParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Writes every field to the log under D_RESERVATION, one line each.
  void printData();

  Vector<string> job_list;
  Vector<string> step_list;
  string reservation_id;
  int unbind = 0;
};

// The remove-reservations request (sub_type 78, items 48268-48271 in this order): the hosts (full
// names), users, groups and reservation ids (full ids, or the one entry "all") that choose the
// reservations to cancel.
class QmRemoveReservationParms : public CmdParms {
 public:
  explicit QmRemoveReservationParms(CmdType type);
  int sub_type() override { return 78; }
  using Context::type_name;
  const char* type_name() const override { return "QmRemoveReservationParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Writes every list to the log under D_RESERVATION, one line each.
  void printData();

  Vector<string> host_list;
  Vector<string> user_list;
  Vector<string> group_list;
  Vector<string> reservation_list;
};

#endif
