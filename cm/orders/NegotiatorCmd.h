// The central manager's outbound transactions to the other daemons: the orders about one step to
// its schedd, the orders to start daemons and the notice to the local master.
//
// Every order is one record on a stream connection, queued with MachineQueue::enQueue on a queue
// of the destination machine, which owns it from then on (it starts with count 0; the queue and
// the step's pending list hold the references). Orders run on their queue's thread with the
// process's control lock unless they say otherwise.
//
// Retry. An order whose answer 1 means "accepted" and that has no rule of its own
// (cmRetriedOrder: 4, 5, 6, 65, 95, 96, 133, and 35 and 50, which read no answer) treats a refusal as
// final: one D_ALWAYS line naming order, id and machine, and the queue drops it. A failed
// connection or exchange is sent again after the queue's back-off (min(2^(n-1), 60) s). The job
// start (3) is resent while its schedd is marked up and given up when it is marked down; the
// move (143) is resent at most kMaxAttempts times while its schedd is marked up, then its steps go
// back to their queues; the duplicate removal (148) has its limit of attempts; the machine-down notice (2) and the wall-clock
// order (90, qm/StepLimitTransaction.h) accept any answer and are resent only after transport failures.
//
// Step orders (OutboundStepTransAction) hold a reference on their step from construction to
// destruction and are on the step's pending list (cmStep::enqueued/dequeued, under the step's
// activeTransactions lock) while a queue holds them.
#ifndef QM_CM_NEGOTIATORCMD_H
#define QM_CM_NEGOTIATORCMD_H

#include "qm/Log.h"
#include "qm/String.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class GangSchedulingMatrix;
class Machine;
typedef Machine QmMachine;
class QmModifyParms;
class QmMoveJobParms;
class cmMachine;
class cmStep;
class cmReservation;
class Reservation;

// The destination's name for the order's log lines: the queue's host, "" before a queue has it.
const char* order_destination(const OutboundTransAction& order);
// Reads the one-integer answer of the record just written (preset to -1) and skips the rest of
// the reply record; 1 when it was read.
int read_order_answer(QmStream& stream, int& answer);

// The retry rule of the orders that leave reInit to the central manager's rule (see above).
template <class Base>
class cmRetriedOrder : public Base {
 public:
  using Base::Base;

  // A refused order: its line, and 0 (dropped). Anything else failed on the way: 1, sent again.
  int reInit(int) override {
    if (!refused_) return 1;
    dprintfx(D_ALWAYS, 0, "%s for %s was refused by %s (answer %d); the order is not sent again.\n", order_.chars(),
             id_.chars(), order_destination(*this), answer_);
    return 0;
  }

 protected:
  // Judges an answer that was read: 1 accepted; any other value marks the order refused and sets
  // the status to 0.
  void judge_answer(int answer, const char* order, const string& id) {
    if (answer == 1) return;
    refused_ = true;
    answer_ = answer;
    order_ = order;
    id_ = id;
    this->status = 0;
  }
  // The end of the exchange that the schedd orders share once their fields went out (written:
  // whether every one did): ends the record, reads and judges the answer; a failure is logged
  // "Cannot send <order> data to schedd on <machine>" or "Error receiving <order> ack from
  // <machine>" and leaves status 0.
  void finish_schedd_order(int written, const char* order, const string& id) {
    QmStream& stream = *this->stream;
    if (!written || !stream.endofrecord(1)) {
      dprintfx(D_ALWAYS, 0, "Cannot send %s data to schedd on %s\n", order, order_destination(*this));
      this->status = 0;
      return;
    }
    int answer = -1;
    if (!read_order_answer(stream, answer)) {
      dprintfx(D_ALWAYS, 0, "Error receiving %s ack from %s\n", order, order_destination(*this));
      this->status = 0;
      return;
    }
    judge_answer(answer, order, id);
  }

 private:
  bool refused_ = false;
  int answer_ = 0;
  string order_;
  string id_;
};

// The base of the orders about one step. Its lane key is its job's, so that the orders about one
// job reach the schedd in the order they were queued.
class OutboundStepTransAction : public OutboundTransAction {
 public:
  // A null step is allowed; then nothing is counted and no pending list is kept.
  OutboundStepTransAction(int code, SocketType type, cmStep* step);
  ~OutboundStepTransAction() override;

  // The library's, then onto the step's pending list.
  void enqueued(MachineQueue* owner) override;
  // Off the step's pending list, then the library's.
  void dequeued() override;

  cmStep* getStep() const { return step_; }

 protected:
  // The step id, copied under the step's read lock (traced for the caller).
  string locked_step_id(const char* caller);

  cmStep* step_;
};

// Job start (3): the step id and the whole step under route flag 0x32000003 to the step's schedd;
// answer 1 moves a Pending step to Starting. Resent without a limit while the schedd is marked
// up; once it is marked down the step goes back to Idle and negotiation (JobStartCommand.cpp).
class JobStartCommand : public OutboundStepTransAction {
 public:
  static constexpr int kCode = 3;
  static constexpr unsigned int kStepRouteFlag = 0x32000003u;

  explicit JobStartCommand(cmStep* step);
  ~JobStartCommand() override {}

  void do_command() override;
  int reInit(int rc) override;

 private:
  // 1 while the schedd is marked up; else the order is given up (give_up) and 0.
  int decide_resend();
  // The schedd is down: the step, when still Pending, goes back to Idle in its queues.
  void give_up();
};

// Machine down (2): the step id and the names of its machines that are down, both as elements;
// any answer is accepted ("Received ack=%d from MachineDown for %s").
class MachineDownCommand : public OutboundStepTransAction {
 public:
  static constexpr int kCode = 2;

  MachineDownCommand(cmStep* step, Vector<string> machines);
  ~MachineDownCommand() override {}

  void do_command() override;

 private:
  string step_id_;
  Vector<string> machines_;
};

// Step flags (4): the step id, then its flag word AND kSentFlags.
class JobFlagsCommand : public cmRetriedOrder<OutboundStepTransAction> {
 public:
  static constexpr int kCode = 4;
  static constexpr unsigned int kSentFlags = 0x01FFD01Fu;

  explicit JobFlagsCommand(cmStep* step) : cmRetriedOrder(kCode, SOCKET_STREAM, step) {}
  ~JobFlagsCommand() override {}

  void do_command() override;
};

// User priority (5): the step id, then the step's user priority.
class JobPrioCommand : public cmRetriedOrder<OutboundStepTransAction> {
 public:
  static constexpr int kCode = 5;

  explicit JobPrioCommand(cmStep* step) : cmRetriedOrder(kCode, SOCKET_STREAM, step) {}
  ~JobPrioCommand() override {}

  void do_command() override;
};

// Remove (6): the step id, then the remover.
class JobRemoveCommand : public cmRetriedOrder<OutboundStepTransAction> {
 public:
  static constexpr int kCode = 6;

  JobRemoveCommand(cmStep* step, const string& remover)
      : cmRetriedOrder(kCode, SOCKET_STREAM, step), remover_(remover) {}
  ~JobRemoveCommand() override {}

  void do_command() override;

 private:
  string remover_;
};

// Matrix list (105) to a start daemon: built over the matrix manager's list (the caller holds the
// manager's read lock), it encodes at once every matrix whose node list names the machine into
// its own memory buffer, each preceded in the log by its text form. Wire: int n; when n > 0 the
// buffer as one datum; end of record; one int back (any value), the rest of that record skipped.
// A failed attempt is sent again from the same buffer, at most ten times.
class SendGangSchedulingMatrixOut : public OutboundTransAction {
 public:
  static constexpr int kCode = 105;
  static constexpr int kAttempts = 10;

  // first and second become the route flag's writer and reader words.
  SendGangSchedulingMatrixOut(QmMachine* machine, UiList<GangSchedulingMatrix>& list, unsigned int first,
                              unsigned int second);
  ~SendGangSchedulingMatrixOut() override;

  void do_command() override;
  // Yes while attempts were left before this call (ten times), then no.
  int reInit(int rc) override;

  int matrixCount() const { return count_; }
  const datum& buffer() const { return buffer_; }

 private:
  int attempts_ = kAttempts;
  UiList<GangSchedulingMatrix>& list_;
  datum buffer_{nullptr, 0};
  QmStream* buffer_stream_ = nullptr;
  int count_ = 0;
  unsigned int first_;
  unsigned int second_;
};

// Matrix refresh request (108, "RequestMatrixCmd", daemon-only) from a start daemon: reads nothing,
// answers int 1 and an end of record in every case. Under the gang scheduler a peer that is a
// machine of the daemon whose start daemon has reported gets its matrices again (105, from the
// refresh thread, at most one pending per machine); any other peer is logged and gets nothing.
class RequestMatrixInboundTransaction : public InboundTransAction {
 public:
  static constexpr int kCode = 108;
  RequestMatrixInboundTransaction(QmStream& connection, QmMachine* peer) : InboundTransAction(connection, peer) {}
  ~RequestMatrixInboundTransaction() override {}
  void do_command() override;
};

// Not run (65): the step id and its message text, both copied at construction, so it holds no
// reference on the step, is on no pending list and may be sent after the step is gone.
class JobNotRunCommand : public cmRetriedOrder<OutboundTransAction> {
 public:
  static constexpr int kCode = 65;

  explicit JobNotRunCommand(cmStep* step);
  ~JobNotRunCommand() override {}

  void do_command() override;

  const string& stepId() const { return step_id_; }
  const string& messageText() const { return message_; }

 private:
  string step_id_;
  string message_;
};

// Terminate (133): the step id, the requester, then the vacate value (0 remove, "JOB_REMOVE";
// any other vacate, "JOB_VACATE").
class JobTerminateCommand : public cmRetriedOrder<OutboundStepTransAction> {
 public:
  static constexpr int kCode = 133;

  JobTerminateCommand(cmStep* step, const string& requester, int vacate)
      : cmRetriedOrder(kCode, SOCKET_STREAM, step), vacate_(vacate), requester_(requester) {}
  ~JobTerminateCommand() override {}

  void do_command() override;

  const char* orderName() const { return vacate_ != 0 ? "JOB_VACATE" : "JOB_REMOVE"; }

 private:
  int vacate_;
  string requester_;
};

// Preempt (95): the step id and the id of the step that preempts it. Its sender sets route
// version 3 and type 2.
class PreemptJobOutboundTransaction : public cmRetriedOrder<OutboundTransAction> {
 public:
  static constexpr int kCode = 95;

  PreemptJobOutboundTransaction(const string& step_id, const string& preempting_step_id)
      : cmRetriedOrder(kCode, SOCKET_STREAM), step_id_(step_id), preempting_step_id_(preempting_step_id) {}
  ~PreemptJobOutboundTransaction() override {}

  void do_command() override;

 private:
  string step_id_;
  string preempting_step_id_;
};

// Forwarded modification (35): the modify request's record as the user sent it (with the central
// manager's wall-clock bits in its type word); no answer is read. The order owns the record (one
// reference) from construction on. Its sender sets route version 3 and type 2.
class ModifyJobOutboundTransaction : public cmRetriedOrder<OutboundTransAction> {
 public:
  static constexpr int kCode = 35;

  explicit ModifyJobOutboundTransaction(QmModifyParms* parms);
  ~ModifyJobOutboundTransaction() override;

  void do_command() override;

 private:
  QmModifyParms* parms_;
};

// Resume (96): the step id. Its sender sets route version 3 and type 2.
class ResumeJobOutboundTransaction : public cmRetriedOrder<OutboundTransAction> {
 public:
  static constexpr int kCode = 96;

  explicit ResumeJobOutboundTransaction(const string& step_id)
      : cmRetriedOrder(kCode, SOCKET_STREAM), step_id_(step_id) {}
  ~ResumeJobOutboundTransaction() override {}

  void do_command() override;

 private:
  string step_id_;
};

// Queues the step's resume order on the queue of its schedd machine; a step without one gets no
// order (logged with the caller's name).
void queue_resume_order(cmStep* step, const char* caller);

// Move job (143): the move request's record to the job's schedd, which answers one integer (its
// value is not examined). The order holds one reference on the record and one on each step (all
// carrying the move mark) from construction to destruction. Its sender sets route version 3 and
// type 2. A failed exchange is sent again while fewer than kMaxAttempts resends were made and the
// schedd is marked up; then the order gives up: its steps lose the move mark and go back to the
// queues of their state (under queues_lock and each step's write lock, MoveJobOrder.cpp), and a
// relayed requester is sent kNotReached with the 4071-021 line at its return address. An order
// the schedd answered sends that requester 0 with no text: its move can no longer be given up.
class MoveJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 143;
  static constexpr int kMaxAttempts = 3;
  static constexpr int kNotReached = -2;

  MoveJobOutboundTransaction(QmMoveJobParms* parms, cmMachine* schedd, Vector<cmStep*>& steps);
  ~MoveJobOutboundTransaction() override;

  void do_command() override;
  int reInit(int rc) override;

 private:
  // The steps lose the move mark and are refiled.
  void give_back_steps();

  QmMoveJobParms* parms_;
  cmMachine* schedd_;
  int attempts_ = 0;
  SimpleVector<cmStep*> steps_{0, 5};
};

// Remove a duplicate remote job (148): the job id to the schedd that sent the job; a refusal or a
// failure is sent again until kMaxAttempts resends were made, then it is dropped with its line.
class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 148;
  static constexpr int kMaxAttempts = 5;

  explicit RemoveDuplicateRemoteJobOutboundTransaction(const string& job_id)
      : OutboundTransAction(kCode, SOCKET_STREAM), job_id_(job_id) {}
  ~RemoveDuplicateRemoteJobOutboundTransaction() override {}

  void do_command() override;
  int reInit(int rc) override;

 private:
  string job_id_;
  int attempts_ = 0;
};

// An order whose record is empty and that reads no answer: the code alone is the request.
class EmptyRecordOrder : public OutboundTransAction {
 public:
  explicit EmptyRecordOrder(int code) : OutboundTransAction(code, SOCKET_STREAM) {}
  ~EmptyRecordOrder() override {}

  void do_command() override;
};

// Verify jobs (50): an empty record to a start daemon, which checks its running steps.
class VerifyJobsOutboundTransaction : public cmRetriedOrder<EmptyRecordOrder> {
 public:
  static constexpr int kCode = 50;

  VerifyJobsOutboundTransaction() : cmRetriedOrder(kCode) {}
  ~VerifyJobsOutboundTransaction() override {}
};

// CMnotifyTxOut (67): the notice to the master daemon of this machine that the central manager
// runs; an empty record, no answer, sent again after a failed attempt. It runs without the
// process's control lock. Made once by cm::startThreads; the machine's master queue owns it.
class CMnotifyTxOut : public EmptyRecordOrder {
 public:
  static constexpr int kCode = 67;

  CMnotifyTxOut() : EmptyRecordOrder(kCode) {}
  ~CMnotifyTxOut() override {}

  void set_thread_control() override { Thread::loseControl(); }
};

// Change reservation (124): the whole reservation object (Context::route) to the schedd that owns
// it, one record, under header words 3 and 2 (route flag 0x3200007C); the schedd answers one
// integer, whose value is not looked at. The order holds one reference on the reservation from
// construction to destruction (none for a null one). The reservation's read lock is held only
// while it is routed. Transport failures are logged under D_ALWAYS and leave status 0; the
// machine queue sends the order again (its default).
class ChangeReservationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 124;

  explicit ChangeReservationOutboundTransaction(cmReservation* reservation);
  ~ChangeReservationOutboundTransaction() override;

  void do_command() override;

 private:
  cmReservation* reservation_;
};

// Queues a change order for the reservation on the schedd queue of its schedd_machine; nothing
// when the reservation has no schedd machine.
void sendReservationData(cmReservation* reservation);

// Job bind (126): the step id and the reservation id it is bound to (empty: unbound), one record
// under header words 3 and 2 (route flag 0x3200007E) to the step's schedd; the schedd answers one
// integer, whose value is not looked at. The order holds its own copies of the two ids. Transport
// failures are logged under D_ALWAYS and leave status 0; the machine queue sends the order again
// (its default). The binding in the central manager is never undone for a failed order.
class JobBindOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 126;

  JobBindOutboundTransaction(const string& step_id, const string& reservation_id);
  ~JobBindOutboundTransaction() override;

  void do_command() override;

  string stepid;
  string reservation_id;
};

// Remove reservation (125): the reservation's id and its actual end time (32-bit seconds), one
// record under header words 3 and 2 (route flag 0x3200007D) to the schedd that owns it; the schedd
// answers one integer, 0 when it removed the reservation. Answer 0 takes the reservation out of
// global_reservation_path (the detail line gives the count display_ref shows then). Any other
// answer is logged under D_ALWAYS and leaves status 0, so the machine queue sends the order again
// after its back-off until the schedd answers 0 (a reservation left in place would otherwise stay
// in the central manager for good). Transport failures are logged under D_ALWAYS and leave status
// 0 too; a failed order changes no state of the reservation. The order holds one reference on the
// reservation (a plain Reservation, also one the central manager never made its own) from
// construction to destruction (none for a null one); the read lock is held only while the two
// fields are routed.
class RemoveReservationOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 125;

  explicit RemoveReservationOutboundTransaction(Reservation* reservation);
  ~RemoveReservationOutboundTransaction() override;

  void do_command() override;

 private:
  Reservation* reservation_;
};

// Queues a remove order for the reservation on the schedd queue of the machine of its owning
// schedd's host (Machine::get_machine); nothing for a null reservation or one without a schedd
// host.
void sendReservationRemoveOrder(Reservation* reservation);

#endif
