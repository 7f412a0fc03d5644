// StartCommand (84): the external scheduler's order to start a step on the machines it chose.
//
// Under the API scheduler (SCHEDULER_TYPE API, the central manager's external_scheduler mark) the
// central manager places nothing by itself; a program outside this system reads the queries,
// chooses machines and sends a StartParms record: the step id, one machine name per task and,
// optionally, five parallel adapter lists (device, protocol, subsystem, window, memory: one entry
// per adapter usage, task-major). Only an administrator may send it. The answer is one XDR int
// and an end of record: 0 when the step was started (or its restart ordered), else a negative
// code (the Code enumeration).
//
// An Idle step is validated against the request (verifyUsage), each machine entry booked for the
// node instance it serves, the machines and adapter usages recorded on the step's nodes, and the
// step started (cm::start_step). A refusal after booking undoes every booking and every record
// this request made on the step. A Preempted step on the system-preempted queue is put back on
// the machines it holds (reassign_step) and a JobResume order (96) goes to its schedd; every test
// of the restart runs before anything changes, so a refused restart leaves the step as it was.
//
// Locks: do_command looks the step up (global_steppath's short read lock), then holds queues_lock
// and the step's write lock for the rest; machines are write-locked one at a time, with the class
// tree's lock inside. The object belongs to the thread that runs the command.
#ifndef QM_CM_STARTCOMMAND_H
#define QM_CM_STARTCOMMAND_H

#include "UserCmd.h"
#include "qm/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class AdapterReq;
class NodeMachineUsage;
class QmAdapter;
class StartParms;

class StartCommand : public StepCommand {
 public:
  // The answers of the command.
  enum Code {
    API_OK = 0,
    API_WINDOW_PROTOCOL = -1,
    API_STEP_NOT_FOUND = -5,
    API_INIT_FAILED = -6,
    API_NOT_ADMINISTRATOR = -7,
    API_STEP_STATE = -9,
    API_MACHINE_NOT_AVAILABLE = -10,
    API_NO_INITIATOR = -11,
    API_REQ_NOT_MET = -12,
    API_BAD_MACHINE_LIST = -13,
    API_INTERNAL_SCHEDULER = -14,
    API_OUT_OF_ORDER = -15,
    API_BAD_ADAPTER = -21,
    API_BAD_ADAPTER_COUNT = -22,
    API_PROTOCOL_SUBSYSTEMS = -23,
    API_BAD_PROTOCOL = -24,
    API_PROTOCOL_COMBINATION = -25,
    API_BAD_SUBSYSTEM = -26,
  };

  StartCommand(QmStream& stream, QmMachine* peer) : StepCommand(stream, peer) {}
  ~StartCommand() override {}

  void do_command() override;

  // Tests one machine for the step (available, a free initiator of the step's class, the node
  // requirements unless the step names hosts, a free starter): appends it and answers 0, else
  // -10, -11 or -12 with the list unchanged. The caller holds queues_lock, the step's and the
  // machine's write locks.
  int check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* machines);
  // start_step_ext with empty adapter lists.
  int start_step(cmStep* step, Vector<cmMachine*>* machines);
  // Starts an Idle step on the machine list (one entry per task), or restarts a Preempted one on
  // the machines it holds: 0 or the first failing code. The caller holds queues_lock and the
  // step's write lock.
  int start_step_ext(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices, Vector<string>& protocols,
                     Vector<string>& subsystems, Vector<int>& windows, Vector<unsigned long long>& memory);
  // Whether the request fits the step: task count, the layout its task distribution demands, the
  // named adapters and the protocols and subsystems. Changes nothing; 0 or the first failing code.
  int verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices, Vector<string>& protocols,
                  Vector<string>& subsystems);
  // One node without adapter lists: the adapter check of each machine, then each recorded on the
  // node (assign_step_to_mach). 0 or -12.
  int assign_step(cmStep* step, UiList<cmMachine>* machines, Node* node);
  // Records one machine for one node: its adapter usages, the assigned mark, the step's list of
  // assigned machines. Takes the machine's write lock.
  void assign_step_to_mach(cmStep* step, Node* node, int k, cmMachine* machine, int index);
  // One node with adapter lists: every usage of every task of each instance recorded as named;
  // position is the next adapter entry and carries over from node to node. 0, -21 or -26.
  int assign_step_ext(cmStep* step, UiList<cmMachine>* machines, Node* node, int& position, int P,
                      Vector<string>& devices, Vector<string>& protocols, Vector<string>& subsystems,
                      Vector<int>& windows, Vector<unsigned long long>& memory);
  // Puts a Preempted step back on its machines: 0, -5 (not on the system-preempted queue), -12
  // (a machine's adapters cannot serve it) or -1 (an adapter cannot take a usage back).
  int reassign_step(cmStep* step);
  // Counts the step's initiators off each machine it holds (preempted_initiators).
  void decrement_preempted_initiators(cmStep* step);

  // qsort's comparison of two cmMachine* entries by the machines' names.
  static int mach_compare_qsort(const void* a, const void* b);

  // The working references of one machine's assignment (not owned; null between assignments).
  AdapterReq* current_requirement = nullptr;
  QmAdapter* current_adapter = nullptr;
  UiListCursor adapter_cursor = nullptr;
  NodeMachineUsage* current_usage = nullptr;
  UiListCursor usage_position = nullptr;

 private:
  // The answer and the end of the record; the status follows.
  void answer(int code);
  // The administrator test of the security mode in use, with its refusal line.
  bool requester_may_start();
  // The machine's booking for one instance of k tasks (sign +1) or its undo (-1).
  void book_machine(cmStep* step, cmMachine* machine, int k, int sign, int index);
  // Takes back everything the request recorded on the step (machines, usages, assigned list);
  // usages_booked: the usages were taken into use on their adapters and are given back.
  void forget_assignment(cmStep* step, bool usages_booked);
};

#endif
