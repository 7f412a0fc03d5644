// What the backfill scheduler's placement methods share (cm/Hard.h): the walk over the daemon's
// machines in two passes, one machine lock at a time, and the tests and records every method makes
// of the machines it walks (the adapters' fabric, reservation membership and overlap, the step's
// preferences, the reset of its consumable-resource requirements, the allocations and the failure
// record).
//
// Order of the walk: the machine-priority tree (cm::serverpath; RESserverpath when machines are
// chosen for a reservation, mode 1), which the walk makes the daemon's current machine tree. The
// first pass takes the machines on which the preemption planning virtually preempted steps
// (virtuallyPreemptedStepCount not 0), the second the others, each pass in tree order.
//
// Locks: the caller holds the pass's locks (serverpath, "Update Queues", the step's lock). Each
// machine a pass takes is write-locked before the visit looks at it and released before the next
// one is taken, traced with the method's signature text; no two machine locks are held at once.
// Everything here runs on the negotiation thread.
#ifndef QM_CM_PLACEMENTWALK_H
#define QM_CM_PLACEMENTWALK_H

#include <cstdint>
#include <vector>

#include "ServerPathWalk.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/StepScheduleResult.h"
#include "util/BTreeManager.h"

class Machine_Allocation;
class Node;
class cmReservation;

namespace placement {

// The step's node requirements, in order.
std::vector<Node*> nodes_of(cmStep* step);

// The step's reservation (null: none) for one placement call; its reference goes back when the
// call ends. In the reservation mode (1: machines chosen for a new reservation) the step is judged
// without the reservation it may be bound to already, so this is null then.
class StepReservation {
 public:
  StepReservation(cmStep* step, int mode);
  ~StepReservation();
  StepReservation(const StepReservation&) = delete;
  StepReservation& operator=(const StepReservation&) = delete;
  cmReservation* get() const { return reservation_; }

 private:
  cmReservation* reservation_;
};

// The tree a placement of that mode walks, made the daemon's current machine tree.
BTreeManager<cmMachine, cmMachine>& choose_machine_tree(int mode);

// Walks the machines of the mode's tree in the two passes, each machine under its lock (traced
// with signature) and, when announce_to is given, announced to that scheduling result first.
// visit(machine) answers true to go on, false to end the walk at once (no further machine, no
// further pass). Answers false when a visit ended the walk.
template <class Visit>
bool walk_machines(int mode, const char* signature, StepScheduleResult* announce_to, Visit visit) {
  BTreeManager<cmMachine, cmMachine>& tree = choose_machine_tree(mode);
  for (int pass = 0; pass < 2; ++pass) {
    const bool preempted_pass = pass == 0;
    const bool went_through = for_each_server_while(tree, [&](cmMachine* machine) {
      if ((machine->virtuallyPreemptedStepCount != 0) != preempted_pass) return true;
      MachineLockGuard lock(machine, signature);
      if (announce_to != nullptr) announce_to->setupMachineScheduleResult(machine->name());
      return visit(machine);
    });
    if (!went_through) return false;
  }
  return true;
}

// Restricts every switch adapter (kind 67) of the machine to the fabric under trial.
void set_adapter_fabric(cmMachine* machine, uint64_t fabric);

// Resets the step's consumable-resource requirements for a new placement: every requirement of
// every task of every node (of the first node only when asked) becomes unresolved, then takes back
// its saved state at its multiprogramming index.
void reset_resource_requirements(cmStep* step, bool first_node_only);

// Whether the reservation (none: every machine) holds the machine; a machine it does not hold
// is logged as "RES: Machine %s is not in reservation %s." when logged is set.
bool in_reservation(cmReservation* reservation, cmMachine* machine, bool logged);

// Whether, in normal mode with at least one reservation in the daemon, the step would overlap a
// reservation on the machine; logged with the method's short name ("RES(<short_name>): ...").
bool overlaps_reservation(cmStep* step, cmMachine* machine, int mode, const char* short_name);

// Whether the step's first node has a preferences text.
bool has_preferences(cmStep* step);
// The step's preferences evaluated against the machine (machine, step and job as the contexts):
// 1 or 0; 0 when they cannot be evaluated (a text the scanner refuses, a name without a value),
// logged "Step %s has preferences which cannot yet be determined ".
int evaluate_preferences(cmStep* step, cmMachine* machine);

// A new allocation of the machine; the daemon ends when none can be made.
Machine_Allocation* new_allocation(cmMachine* machine);

// The global failure record of a placement: 709 "Not enough <what> to start step <id>, available
// = <available>, needed = <needed>" (nothing without a record).
void store_not_enough(StepScheduleResult* result, const char* what, const char* id, int available, int needed);

// The machine's configured mode ("" without a configuration).
const char* machine_mode_of(cmMachine* machine);

// The machine Machine::find_machine hands out for a host list's name (null: none), given back,
// traced with the label, when the entry is done.
class FoundMachine {
 public:
  FoundMachine(const string& name, const char* label);
  ~FoundMachine();
  FoundMachine(const FoundMachine&) = delete;
  FoundMachine& operator=(const FoundMachine&) = delete;
  // The central manager's machine (every machine of the daemon is one), or null.
  cmMachine* get() const { return dynamic_cast<cmMachine*>(found_); }

 private:
  Machine* found_ = nullptr;
  const char* label_;
};

}  // namespace placement

#endif
