// The central manager's orders to the schedd, each one record that begins with what it is about:
//
//   25 SendAllJobs   empty                 every job of the table (final steps until acknowledged)
//                                          as Job elements, the integer end element
//   118 EnableNegotiatorQueue  empty       int 1; final steps of the last 25 answer count as
//                                          acknowledged
//   3 JobStart       id, Step element      int 1 (the step Idle, or the same dispatch again): the
//                                          dispatch time, job key, node machine usages and machine
//                                          list stored, Starting, a 3 to every machine; 0 else
//                                          (an unknown step also gets an 8)
//   2 MachineDown    id, names (elements)  int 1; a 55 to each named machine of the step
//   4 JobFlags       id, int flags         int 1; the central manager's bits stored
//   5 JobPrio        id, int priority      int 1; stored
//   6 JobRemove      id, string remover    int 1; as 133 with vacate 0
//   65 JobNotRun     id, string text       int 1; an idle step becomes Not Run with the text
//   133 JobTerminate id, requester, vacate int 1; vacate 0: a step without machines is Removed
//                                          (8), else a 53 to each machine; vacate != 0: a 56 to
//                                          each machine
//   95 / 96          id, preempting id / id  int 1; forwarded to every machine of the step
//   35 ModifyJob     QmModifyParms         no answer; the change applied to the stored step (the
//                                          type word's wall-clock bits say which limits grew;
//                                          then a 35 ExtendWallClockLimits to every machine)
//   143 MoveJob      QmMoveJobParms        int 1; then, on a thread of its own (run_move), the
//                                          job is handed to the target cluster
//                                          (schedd_relay::move_job) and, once a schedd there has
//                                          stored it, removed here (8 for each step); if it was
//                                          not stored (no such cluster, not reached, refused, no
//                                          such job) it is given back, logged with why: a Hold
//                                          request (40) of type 3, origin 2, naming the job,
//                                          clears the move mark
//   148              job id                int 1; a remote job of the id (one another cluster
//                                          handed over) leaves the table with no report, since
//                                          the central manager holds another job under its id;
//                                          any other job of the id is kept (logged)
//   126 JobBind      id, reservation id    int 1; the step's reservation_id becomes the id and its
//                                          requested_reservation_id is cleared (an empty id
//                                          clears both); an unknown step is logged
//   131              empty                 int 1
//   155 FairShareOrder int order (0 RESET,   int 0: the fair-share table (and its file) emptied, or
//                      1 RESTORE with the    made the restored one; -1 for another order or a
//                      table's name and      table that does not decode, nothing changed
//                      records)              (ScheddFairShare.cpp)
//
// Every order comes only from the machine the schedd holds as central manager; others are
// refused (logged, nothing answered). Every order the schedd understands is answered 1 (0 only
// for a start order it cannot take, which the central manager does not send again), so the
// central manager's default resend never loops. Each change is stored in the spool before the
// answer goes.
//
// Locks: each order takes the job table's lock while it reads or changes jobs; no answer is
// written while it is held.
#ifndef QM_STANDIN_SCHEDD_CENTRALMANAGERORDERS_H
#define QM_STANDIN_SCHEDD_CENTRALMANAGERORDERS_H

#include <functional>

#include "ScheddCommands.h"
#include "qm/Log.h"
#include "qm/Stream.h"
#include "qm/String.h"

class Step;

// The base of the orders: the sender check, then the order's own work (run).
class CentralManagerOrder : public InboundSchedd {
 public:
  CentralManagerOrder(QmStream& connection, Machine* peer) : InboundSchedd(connection, peer) {}
  void do_command() override;

 protected:
  virtual void run() = 0;
  // Writes the integer answer and ends the record; sets the status.
  void answer(int value);
  // Reads the step id: 1, or 0 (logged, status 0).
  int read_step_id(const char* name, string& id);
  // Reads a value of the record that follows the step id: 1, or 0 (logged, status 0).
  template <class T>
  int read_value(T& value, const char* name, const char* what, const string& id) {
    if (stream->route(value)) return 1;
    dprintfx(D_ALWAYS, 0, "%s (%d): cannot receive the %s of step %s.\n", name, getCode(), what, id.chars());
    status = 0;
    return 0;
  }
  // Under the job table's lock: the change on the step of the id, its job saved when the change
  // answers nonzero (an id no step has is logged); change_step then answers 1.
  void apply_to_step(const char* name, const string& id, const std::function<int(Step*)>& change);
  void change_step(const char* name, const string& id, const std::function<int(Step*)>& change);
};

QM_SCHEDD_ORDER(SendAllJobsOrder, CentralManagerOrder, 25)
QM_SCHEDD_ORDER(EnableNegotiatorQueueOrder, CentralManagerOrder, 118)
QM_SCHEDD_ORDER(JobStartOrder, CentralManagerOrder, 3)
QM_SCHEDD_ORDER(MachineDownOrder, CentralManagerOrder, 2)
QM_SCHEDD_ORDER(JobFlagsOrder, CentralManagerOrder, 4)
QM_SCHEDD_ORDER(JobPrioOrder, CentralManagerOrder, 5)
QM_SCHEDD_ORDER(JobRemoveOrder, CentralManagerOrder, 6)
QM_SCHEDD_ORDER(JobNotRunOrder, CentralManagerOrder, 65)
QM_SCHEDD_ORDER(JobTerminateOrder, CentralManagerOrder, 133)
QM_SCHEDD_ORDER(PreemptJobOrder, CentralManagerOrder, 95)
QM_SCHEDD_ORDER(ResumeJobOrder, CentralManagerOrder, 96)
QM_SCHEDD_ORDER(ModifyJobOrder, CentralManagerOrder, 35)
QM_SCHEDD_ORDER(MoveJobOrder, CentralManagerOrder, 143)
QM_SCHEDD_ORDER(RemoveDuplicateJobOrder, CentralManagerOrder, 148)
QM_SCHEDD_ORDER(JobBindOrder, CentralManagerOrder, 126)
QM_SCHEDD_ORDER(SendAllReservationsOrder, CentralManagerOrder, 131)
QM_SCHEDD_ORDER(FairShareOrder, CentralManagerOrder, 155)

// The central manager's bits of a step's flag word (those its flags order carries).
constexpr unsigned int kCentralManagerFlagBits = 0x01FFD01Fu;

// Removal (vacate 0) or vacate of the step, as 133 asks it (6 too): 1 when the step was found.
// The caller holds the job table's lock; the job is saved before it returns.
int terminate_step(const string& step_id, const string& requester, int vacate);

#endif
