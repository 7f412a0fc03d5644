// The central manager's step commands from users, administrators and their tools: priority (38),
// remove (39), hold and release (40), modify (35), run the scheduler now (134), and the
// administrators' favour user (41), favour job (42), preempt and resume (95), move job (143) and
// clean machine (21).
//
// Each is a UserCommand made by the command driver for one request: it decodes its parameter
// record, has the library accept it (the record's user name must be the authenticated user),
// selects the steps the request names, answers with one XDR integer and an end of record, and
// then changes the selected steps under queues_lock, each under its own write lock (lock order of
// cm/cm.h: queues_lock, then the step's lock). The objects belong to the thread that runs them.
//
// Replies. A step command answers -1 when any step it examined failed the permission test or when
// it examined none, else 0: a refusal is never reported as a success, whatever the order of the
// names in the request. Priority and remove answer before they change anything; hold selects
// first, answers, then changes. Requests whose type is unknown, that name nothing to remove, or a
// system hold asked for by a user who is not an administrator get no answer (the tools report the
// failed exchange). Run the scheduler answers 0, -4 (interval not 0) or -7 (not an administrator,
// or a request the library did not accept).
//
// The administrators' commands (41, 42, 95, 143) answer -1 to anyone but an administrator
// (QmUserCommand::user_is_administrator) and change nothing then. 41, 42 and 95 answer 0 before
// they change anything; a flag above 1, a favour-user request without users or a preempt request
// naming no list get no answer. 143 answers after its checks: the int and one string (the refusal
// text, or empty). 21 answers nothing and acts only for an administrator or a daemon.
//
// The priority, hold, favour, preempt and move commands ask for a negotiation pass from their
// destructors (cm::tapNegotiatorThread), so that one request wakes the negotiation loop at most
// once.
#ifndef QM_CM_USERCMD_H
#define QM_CM_USERCMD_H

#include <functional>

#include "UserCommand.h"
#include "cmStep.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class CmdParms;
class Element;
class QmModifyParms;
class cmStep;
class cmMachine;
class cmReservation;
class GroupRec;
class UserRec;
class QmMoveJobParms;

// Counts the steps a command examined and those that failed its permission test; the answer of
// the request follows from it.
class PermissionTally {
 public:
  void examined() { ++examined_; }
  void refused() { ++refused_; }
  // 0 when at least one step was examined and none was refused, else -1.
  int reply() const { return examined_ > 0 && refused_ == 0 ? 0 : -1; }

 private:
  int examined_ = 0;
  int refused_ = 0;
};

// The base of the three commands that select and change steps: the answer, the requester's text
// in their refusal lines and the selection by users, hosts, jobs and steps.
class StepCommand : public UserCommand {
 public:
  StepCommand(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  ~StepCommand() override {}

 protected:
  // Decodes the request into the record and has the library accept it: nonzero when the command
  // may go on. A record that cannot be decoded also sets the status to 0.
  int accept_request(CmdParms* record);
  // Writes the one-integer answer and ends the record; the status becomes the result of the
  // write, or of the end of record when the integer was written.
  void send_reply(int value);
  // The opening of the administrators' commands: the request decoded and accepted (else "Error
  // found processing <command> command", no answer), then the administrator test (else
  // "Quarrymill administrator must issue <admin_command> command" and refuse_administration()).
  // True when the command goes on.
  bool admit_administrator(CmdParms* record, const char* command, const char* admin_command);
  // The answer to a requester who is not an administrator: -1.
  virtual void refuse_administration() { send_reply(-1); }
  // The change of one step as the flag commands make it, under the step's write lock: the queue
  // dump before (heading, title before), dequeue_step, change(step), enqueue_step, a negotiation
  // pass wanted, the dump after, then the step's schedd gets the new flags (4).
  void refile_with_flags(cmStep* step, const char* caller, const char* heading, const char* before, const char* after,
                         const std::function<void(cmStep*)>& change);
  // The requester as the refusal lines name it: "with DCE id <name>" when DCE security is
  // enabled, "with HCSEC identity <name>" when the security mechanism is HCSEC and with_hcsec is
  // set, else the user name.
  string requester_text(bool with_hcsec);
  // Whether the requester is on the administrator list (QMILL_ADMIN).
  int requester_is_administrator() const;
  // Whether the schedd host of the step's job is on host_list (up to its first empty entry).
  bool from_listed_host(cmStep* step);
  // How a selection treats hosts given beside jobs or steps: as a filter of the jobs and steps
  // (remove, hold), or as the selection itself, the job and step lists then unused (preempt).
  enum HostRule { HOSTS_FILTER_JOBS, HOSTS_BEFORE_JOBS };
  // Selects by the first row of the users / hosts / jobs and steps table that applies; false
  // when the request names no list at all (nothing selected).
  bool select_named_steps(Vector<cmStep*>* selection, HostRule rule = HOSTS_FILTER_JOBS);
  // Copies the user, host, step and job lists of a remove or hold record.
  template <class Record>
  void take_lists(const Record& record) {
    user_list = record.user_list;
    host_list = record.host_list;
    step_list = record.step_list;
    job_list = record.job_list;
  }
  // Whether the step is Remove Pending, Completed, Removed, Canceled or Not Run, which no step
  // command changes ("Step %s is completed or removed" logged).
  static bool completed_or_removed(cmStep* step);
  // Under D_QUEUE, the step's queues before a change (after the lines heading and title) and
  // after it (title).
  static void trace_queues_before(cmStep* step, const char* heading, const char* title);
  // The part of trace_queues_before after the heading, for a heading of another form.
  static void trace_queues_titled(cmStep* step, const char* title);
  // Whether the queue dumps are written (D_QUEUE of the default printer).
  static bool queue_tracing();
  static void trace_queues_after(cmStep* step, const char* title);

  PermissionTally tally;
};

// Priority (38): sets or changes the user priority of the steps of job_list and step_list.
class PrioCommand : public StepCommand {
 public:
  PrioCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~PrioCommand() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
  // Type 0: the value; type 1: old + value (summed in 64 bits); then clamped to 0..100.
  int calc_new_prio(int old);

  // 1 after a check_step whose permission test passed, 0 after one whose test failed.
  int permitted = 0;
};

// Remove (39): terminates the selected steps, or, under the external scheduler, marks the idle
// step of an interactive job Not Run.
class RemoveCommand : public StepCommand {
 public:
  RemoveCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~RemoveCommand() override {}

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The permission mark: set for every step that passes the host filter, cleared when that step
  // fails the permission test.
  int permission_mark = 0;

 private:
  // The external scheduler's road for the first selected step; message is the record's text.
  void not_run(cmStep* step, const string& message);
};

// Hold and release (40): hold type 0 user hold, 1 system hold, 2 release, 3 release the move mark.
class HoldCommand : public StepCommand {
 public:
  HoldCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~HoldCommand() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The change of the step flags for the hold type: the flags afterwards.
  static unsigned int changed_flags(unsigned int flags, int hold_type, bool administrator, int origin);
  // A dequeued Idle step left without a hold leaves its not-queued queues and is counted for its
  // user and group again (add_to_user); any other step is left as it is. The caller holds
  // queues_lock and the step's write lock and enqueues the step afterwards.
  static void count_unheld_step(cmStep* step);

  // The request's origin word; 2 (sent on the system's behalf) counts only from a daemon's
  // credential (uid 0 or the product user), from anyone else it is taken as 0.
  int origin = 0;
};

// Modify (35): one change of one step, answered after the change. The requester is the
// authenticated user (never the record's name); administrators are QMILL_ADMIN's (or the DCE or
// HCSEC administrators where that layer is in use). Answers: int 0 and an end of record; a
// refusal int -1, an end of record, the codes (an integer array, 29) and one string per code (a
// string array, 55), an end of record; nothing for a record that cannot be decoded or accepted or
// a type code above 12. A change made stays even when the answer cannot be written. A change is
// forwarded to the step's schedd (35, ModifyJobOutboundTransaction) unless it is a wall-clock
// extension that prolonged neither limit.
//
// Locks: queues_lock, then the step's write lock (cm/cm.h), from after the lookup until the answer
// is written; inside them at most one machine lock or the class tree's lock at a time.
class ModifyJobInboundTransaction : public StepCommand {
 public:
  // The modification types (the low bits of the type word).
  enum ModifyType : int {
    EXECUTION_FACTOR = 0,
    CONSUMABLE_CPUS = 1,
    CONSUMABLE_MEMORY = 2,
    WCLIMIT_ADD_MIN = 3,
    JOB_CLASS = 4,
    ACCOUNT_NO = 5,
    PREEMPTABLE = 6,
    SYSPRIO = 7,
    OB_SIZE = 8,
    OB_SHAPE = 9,
    OB_CONNECTION = 10,
    OB_PARTITION = 11,
    OB_ROTATE = 12,
  };
  // The refusal codes.
  enum ModifyCode : int {
    MODIFY_OK = 0,
    MODIFY_FACTOR_STATE = -10,
    MODIFY_UNPREEMPTABLE_STATE = -11,
    MODIFY_NOT_IDLE = -12,
    MODIFY_NOT_ADMINISTRATOR = -13,
    MODIFY_NOT_OWNER = -14,
    MODIFY_NO_STEP = -15,
    MODIFY_NOT_RUNNING = -16,
    MODIFY_CLASS_USER = -17,
    MODIFY_CLASS_GROUP = -18,
    MODIFY_RESERVATION_OVERLAP = -19,
    MODIFY_TERMINATING = -20,
    MODIFY_NONPREEMPTABLE_OVERLAP = -21,
    MODIFY_BAD_SHAPE = -22,
    MODIFY_NOT_TORUS = -23,
    MODIFY_BAD_SIZE = -24,
    MODIFY_BAD_CONNECTION = -25,
    MODIFY_EMPTY_PARTITION = -26,
    // A value the change cannot take: minutes below 1, CPUs below 0, memory below 1.
    MODIFY_INVALID_VALUE = -27,
  };
  // Bits the central manager adds to a wall-clock extension's type word before forwarding it.
  static constexpr int kNoWallClockQueues = 0x1000;
  static constexpr int kHardExtended = 0x10000;
  static constexpr int kSoftExtended = 0x100000;
  static constexpr int kLastType = OB_ROTATE;

  ModifyJobInboundTransaction(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  // Asks for a negotiation pass when a change wanted one.
  ~ModifyJobInboundTransaction() override;

  void do_command() override;
  // The scan operations of the frame; do_command does not scan.
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // Writes the refusal answer from ack_vector and stepid_vector; the status is the result of the
  // last write made.
  void send_ack_vector();

  // The permission, state and type checks and the change of modify_type with the value on the
  // step (steps 10 to 16 of the request), the caller holding queues_lock and the step's write
  // lock: MODIFY_OK when the step changed (or the change left it as it was), else the refusal
  // code with refused_name the string its answer carries. Sets forward and, for a wall-clock
  // extension, the bits of type_word.
  int modify_step(cmStep* step, Element* value);

  // Prolong the hard or the soft wall-clock limits by the seconds and move the step on its
  // wall-clock queue (unless leave_queues): 1 when the limits grew, 0 when they were left alone.
  int extend_hard_wall_clock_limit(cmStep* step, long long seconds, int leave_queues);
  int extend_soft_wall_clock_limit(cmStep* step, long long seconds, int leave_queues);

  // The keyword of a type ("" outside the table).
  static const char* keyword(int type);
  // 2 for an administrator, 1 for the owner of the step's job, else 0.
  int permission(cmStep* step);

  Vector<int> ack_vector{0, 5};
  Vector<string> stepid_vector{0, 5};
  int modify_type = 0;
  // The type word forwarded (the request's, with the wall-clock bits added).
  int type_word = 0;
  // Whether the change goes on to the schedd.
  bool forward = true;
  string refused_name;

 private:
  // The refusal of the request (no change made): the code and the string appended, the answer
  // written.
  void refuse(int code, const string& name);
  // The types' changes; each answers MODIFY_OK or its refusal code.
  int change_consumable(cmStep* step, Element* value);
  int change_preemptable(cmStep* step, Element* value);
  int change_torus(cmStep* step, Element* value);
  int change_wall_clock(cmStep* step, Element* value);
  int change_execution_factor(cmStep* step, Element* value);
  int change_class(cmStep* step, Element* value);
  int change_sysprio(cmStep* step, Element* value);
  // The factor written into every cell of the step's machines' rows it holds at its level, each
  // machine flagged changed; leaving 99 also clears the unpreemptable mark.
  void rewrite_gang_cells(cmStep* step, bool clear_unpreemptable);
  // Preempts every other step placed on the step's machines for the unpreemptable step.
  void preempt_for_unpreemptable(cmStep* step);
  // The value of the request as an integer, a 64-bit integer or a text (0 or "" without one).
  static int int_value(Element* value);
  static long long int64_value(Element* value);
  static string string_value(Element* value);
};

// Favour user (41): sets (flag 0) or clears (flag 1) the favoured mark of each named user's
// record and refiles the user's steps in their group-class queues under the new mark. Nothing
// goes to the schedds.
class OrderUserCommand : public StepCommand {
 public:
  OrderUserCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~OrderUserCommand() override;

  void do_command() override;
  // The two halves of refiling one user's steps, each step under its write lock; the caller holds
  // queues_lock. order_user_enqueue releases each step's reference. Both answer 0.
  int order_user_dequeue(Vector<cmStep*>* steps);
  int order_user_enqueue(Vector<cmStep*>* steps);

 private:
  // Under D_QUEUE: "Ordering user <user>; <what> step <id>", then the titled queues.
  static void trace_ordering(cmStep* step, const char* what, const char* title);
};

// Favour job (42): sets (flag 0) or clears (flag 1) the favoured bit (0x4) of the steps of the
// named jobs and steps, refiles each and sends its schedd the new flags (4).
class OrderJobCommand : public StepCommand {
 public:
  OrderJobCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~OrderJobCommand() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;
};

// Preempt and resume (95): request kind 0 preempts on a user's behalf, 1 resumes, 2 preempts on
// the system's behalf, by the method (suspend, vacate, remove, system hold, user hold). A suspended
// step goes the preemption road (95 to its schedd, Preempt Pending); the other methods terminate
// it (133); a resume moves it from the user-preempted to the system-preempted queue.
//
// Locks: queues_lock, then (backfill scheduler) the job-start preemption collection's write lock,
// then the step's write lock, per step.
class PreemptJobInboundTransaction : public StepCommand {
 public:
  enum RequestKind { PREEMPT_FOR_USER = 0, RESUME = 1, PREEMPT_FOR_SYSTEM = 2 };
  enum Method { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

  PreemptJobInboundTransaction(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~PreemptJobInboundTransaction() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  void process_step(cmStep* step) override;

  // The code cmStep::terminate takes for a method other than suspend (-1 for suspend or an
  // unknown value).
  static int terminate_code(int method);

  int request_kind = 0;
  int method = 0;

 private:
  // The preemption of one step by the method (kind 0 or 2), its write lock held.
  void preempt_step(cmStep* step);
};

// Move job (143): an administrator asks for a job that has not started to go to another cluster.
// The steps get the move mark (0x2, which holds them) and the job's schedd gets the order (143,
// MoveJobOutboundTransaction); the schedd's Hold request of type 3 with origin 2 clears the mark.
// Answer: the int (0; -1 not an administrator or an interactive job; -2 no such job; -32 a step
// not idle or the job already being moved) and one string, the refusal text of the checks
// ("qmmovejob: 4071-38x ...") or empty.
class MoveJobInboundTransaction : public StepCommand {
 public:
  MoveJobInboundTransaction(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  // Releases the selected steps' references and asks for a negotiation pass.
  ~MoveJobInboundTransaction() override;

  void do_command() override;
  int check_step(cmStep* step) override;
  // Checks every step in order (interactive job -1, a state other than Idle, Hold or Not Queued
  // -32, the move mark set -32; the first failure ends the checks, its text in message); when all
  // pass, each step is refiled with the move mark. 0 when marked. The caller holds queues_lock.
  int process_step_list(Vector<cmStep*>* steps, QmMoveJobParms* record, string& message);

  Vector<cmStep*> selected_steps{0, 5};

 private:
  // The int and the string, then the end of record.
  void send_move_reply(int value, const string& message);
  void refuse_administration() override { send_move_reply(-1, string("")); }
};

// Clean machine (21): the named machines are marked down, and the schedd of every step that ran on
// one of them gets one machine-down notice (2) listing those of its machines. No answer. Only an
// administrator's identity or a daemon's credential counts; anyone else's request is logged and
// changes nothing.
//
// Locks: queues_lock, then each machine's lock in turn.
class CleanMachCommand : public InboundTransAction {
 public:
  CleanMachCommand(QmStream& stream, QmMachine* peer) : InboundTransAction(stream, peer) {}
  ~CleanMachCommand() override;

  void do_command() override;

 private:
  // Whether the connection's identity may clean machines (logs the refusal when not).
  bool sender_may_clean();
};

// Run the scheduler now (134): posts the negotiation event once for an administrator while the
// negotiator interval is 0.
class RunSchedulerInboundTransaction : public UserCommand {
 public:
  RunSchedulerInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  ~RunSchedulerInboundTransaction() override {}

  void do_command() override;
};

// Gang matrix query (100, "QueryMatrix"): int expanded flag (0: the machines' own schedules, any
// other value the matrix manager's; unreadable: expanded), then a QueryParms whose host list and
// query flags are used (0x40: only the hosts listed, up to the first empty name). The reply is one
// GangSchedulingMatrix over the machines of every disjoint set (route flag 0x38000064), then the
// ending integer. Anyone may ask. A request whose QueryParms does not decode is logged and ends
// with no reply.
class QueryMatrixInboundTransaction : public UserCommand {
 public:
  static constexpr int kCode = 100;
  static constexpr unsigned int kReplyRouteFlag = 0x38000064;

  QueryMatrixInboundTransaction(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  // Asks for a negotiation pass (cm::tapNegotiatorThread).
  ~QueryMatrixInboundTransaction() override;

  void do_command() override;
};

// Make reservation (123, "MakeReservation"): a request that a user's schedd forwards as one
// routed QmMakeReservationParms under its daemon credential (a daemon-only code: the owner,
// requester_is_admin and schedd_host come from the record). Only under the backfill scheduler
// (else -14, the request unread). Checks the request and the cluster, user and group limits,
// selects the machines (ReservationSelection.h), makes the cmReservation, answers 0, sends the
// reservation to its schedd (124) and enters it into global_reservation_path, WAITING.
//
// Reply: one XDR integer and an end of record (none when the integer cannot be written; a failed
// write is not retried and the effects stand). A schedd_host that is not the sending machine
// (Machine::nameCompare) is answered -18; a duplicate id is answered 0 only for a reservation of
// the same owner, start, duration and mode that is neither CANCEL nor COMPLETE, else -18.
// Times are formed in 64 bits; a start, end or setup begin outside 0..2147483647 is -18.
//
// Locks: from the first check to the end of makeReservation, serverpath for reading ("serverpath")
// then "Update Queues"; inside them a step's write lock, the reservation's lock in its setters.
// The destructor wakes the negotiation thread (cm::tapNegotiatorThread) after both are released.
class MakeReservationInboundTransaction : public UserCommand {
 public:
  MakeReservationInboundTransaction(QmStream& stream, QmMachine* peer);
  ~MakeReservationInboundTransaction() override;

  void do_command() override;
  // 0, or -1 when no request could be decoded (logged).
  int receiveRequestfromSchedd();
  // Each sets the result code and answers it (0 lets the command go on).
  int checkRequest();
  int checkLimits();
  int selectMachines();
  // Creates the reservation and replies 0, then binds the steps of a RESERVATION_BY_JOBSTEP
  // request (bind_steps); 0 (a failure is left in the result code).
  int makeReservation();
  // The binding of the steps to the reservation id: when the step asks for "MAKERES" (the steps
  // that the reservation command submitted to wait for it), every step of its job that asks for
  // "MAKERES", in the job's order; else the step alone (unbound from any reservation first). Each
  // under its write lock: refiled with the new reservation_id and its schedd told (126). The
  // caller holds "Update Queues".
  void bind_steps(cmStep* named, const string& id);
  // The same binding for any command; command names it in the lines ("RES: <command>: Bind ...").
  static void bind_steps_to(cmStep* named, const string& id, const char* command);

  // The request's fields (user_list and group_list are UserCommand's members).
  int start_time = 0;
  int duration = 0;
  int reserve_by = 0;
  int number_of_nodes = 0;
  Vector<string> node_list{0, 5};
  string job_step;
  int mode = 0;
  string qm_group;
  string owner;
  int requester_is_admin = 0;
  string schedd_host;
  string submit_host;
  int reservation_number = 0;
  int result_code = 0;
  string reservation_id;
  // Owned by the transaction (the machines are not).
  SimpleVector<cmMachine*>* selected_machines = nullptr;
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  // The step of job_step, with one reference.
  cmStep* step = nullptr;
  bool duplicate = false;

 private:
  // Writes the result integer and ends the record (not when the integer failed).
  void reply(int value);
  // Whether the duplicate found is this very request again (same owner, start, duration and
  // mode, not CANCEL or COMPLETE).
  bool same_request(cmReservation* existing) const;
};

// Change reservation (124, "ChangeReservation"): one QmChangeReservationParms from the change
// tool (qm_change_reservation), only under the backfill scheduler (else -14). The request is read
// before the locks; a request naming a job step first waits for the step to be known (at most ten
// waits of one second, each without the control lock; one such wait at a time). Then, under the
// server path (read) and "Update Queues": checkRequest, checkLimits, selectMachines and
// changeReservation, stopping at the first nonzero result, which is replied. changeReservation
// applies the change, replies 0, sends the reservation to its schedd (124) and binds the step.
// Reply: one XDR integer and an end of record.
class ChangeReservationInboundTransaction : public UserCommand {
 public:
  ChangeReservationInboundTransaction(QmStream& stream, QmMachine* peer);
  ~ChangeReservationInboundTransaction() override;

  void do_command() override;
  // 0, or -1 when no request could be decoded (logged).
  int receiveRequestfromAPI();
  // Each sets the result code and returns it (0 lets the command go on).
  int checkRequest();
  int checkLimits();
  int selectMachines();
  // Applies the change, replies 0, sends the reservation and binds the step; 0.
  int changeReservation();

  int start_time_op = -1;
  int start_time = 0;
  int new_start_time = 0;
  int duration_op = -1;
  int duration = 0;
  int new_duration = 0;
  int node_op = -1;
  int number_of_nodes = 0;
  int new_number_of_nodes = 0;
  Vector<string> node_list_input{0, 5};
  Vector<string> host_list{0, 5};
  string job_step;
  int shared_mode = -1;
  int remove_on_idle_mode = -1;
  int user_list_op = -1;
  // user_list and group_list are UserCommand's members.
  int group_list_op = -1;
  int group_owner_op = -1;
  string new_group_owner;
  int owner_op = -1;
  string new_owner;
  int is_administrator = 0;
  string requestor;
  string unused_text;
  string reservation_id;
  int result_code = 0;
  // Owned by the transaction (the machines are not).
  SimpleVector<cmMachine*>* selected_machines = nullptr;
  SimpleVector<cmMachine*>* added_machines = nullptr;
  SimpleVector<cmMachine*> machines_to_remove{0, 5};
  SimpleVector<string> names_to_remove{0, 5};
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  // One reference each.
  cmStep* step = nullptr;
  cmReservation* reservation = nullptr;
  int change_time_period = 1;
  int change_machine_resources = 1;
  int begin_time = 0;
  int end_time = 0;
  int to_add = 0;
  int to_delete = 0;
  int to_select = 0;

  // The wait for a job step's arrival: tries of wait_ms each (ten of 1000 ms by default).
  static int step_wait_tries;
  static int step_wait_ms;

 private:
  void reply(int value);
};

// Job bind (126, "JobBind"): one QmBindParms record from the bind tool (qm_bind). Only under the
// backfill scheduler (else -14). A bind request (unbind flag 0) needs a reservation that exists
// (else -17; an empty id is -17 too), is not CANCEL or COMPLETE (else -21) and that the requester
// may use (Reservation::canUse; an administrator may use any, else -19); an unbind request looks
// up no reservation. The jobs' steps, then the listed steps, are selected (none: -18).
//
// Reply: one XDR integer and an end of record; 0 is sent before any step is changed (so the
// tool can only say that the request has been sent), and every step refused afterwards (not the
// requester's, not idle-like for a bind, already bound there, not bound) keeps its D_ALWAYS line.
// Each accepted step is rebound: out of its queues and its user's and group's class queues,
// unbound (unbind_step), given the new reservation id for a bind, filed again (where
// enqueue_step_reservation binds it, or parks it on orphanpath when the reservation vanished
// meanwhile), a negotiation pass wanted, and its schedd told (126).
//
// Locks: the reservation is looked up and released before the steps are handled; then "Update
// Queues" for writing, inside it one step's write lock at a time. The destructor wakes the
// negotiation thread (cm::tapNegotiatorThread).
class JobBindInboundTransaction : public StepCommand {
 public:
  JobBindInboundTransaction(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~JobBindInboundTransaction() override;

  void do_command() override;

 private:
  // The checks of a bind request against its reservation: 0 when the steps may be handled, else
  // the code to reply (logged).
  int check_reservation(bool administrator);
  // One selected step under its write lock: refused (logged) or rebound.
  void bind_one(cmStep* step, bool administrator, bool unbind);

  string reservation_id;
};

// Remove reservation (125, "RemoveReservation"): one QmRemoveReservationParms record from the
// remove tool (qm_remove_reservation). Only under the backfill scheduler (else -14, the record not
// read). Parameters that cannot be prepared: logged and -5. Otherwise 0 is replied before any
// reservation is looked at; then the one-entry id list "all" selects every reservation, an empty
// id list those Reservation::selectReservation picks by the user, group and host lists (under
// global_reservation_path's read lock), and other ids are looked up one by one (a missing one is
// logged). Under "Update Queues" each selected one in order: CANCEL or COMPLETE is ignored
// (logged), one the requester does not own is refused unless the requester is an administrator
// (logged), any other is taken off the setup, start and end queues and active_reservation_path,
// set CANCEL, its update count raised, and put on the remove queue. The destructor wakes the
// negotiation thread.
class RemoveReservationInboundTransaction : public StepCommand {
 public:
  RemoveReservationInboundTransaction(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~RemoveReservationInboundTransaction() override;

  void do_command() override;
};

// Query reservations (127, "QueryReservations"): one QueryParms record; every requester may list
// every reservation (no permission test, as the job query). Flag 0x800 selects by the id list
// (compared exactly), whatever the other bits; else 0x1 selects all; else the user (0x8), group
// (0x10) and host (0x40) lists select through Reservation::selectReservation. The selection is
// made under the read lock of global_reservation_path, one reference per reservation.
//
// Reply: the count and an end of record, then each reservation routed whole in id order with
// the route flag word 0x3800007f, the end of record, the word back to 0. The first reservation
// that cannot be routed ends the reply: it is logged, nothing more is written and the status 0
// closes the connection (the requester sees a short reply instead of a wrong count). A peer that
// failed validation gets the refusal's -1 as the count alone (UserCommand::send_refused_count).
class QueryReservationsInboundTransaction : public UserCommand {
 public:
  static constexpr unsigned int kReservationRouteFlag = 0x3800007f;

  QueryReservationsInboundTransaction(QmStream& stream, QmMachine* peer);
  ~QueryReservationsInboundTransaction() override;

  void do_command() override;
  int validateFailure() override;

  int query_flags = 0;

 private:
  // Appends the reservations the request selects, each with a reference.
  void select(Vector<cmReservation*>& selection);
  // Sends the selection and gives its references back.
  void send(Vector<cmReservation*>& selection);
};

#endif
