// The operations of the simulated control system, one implementation for the qmobsim command
// and for the C interface built on this library. Each takes the state directory (`dir`; empty:
// QM_OBSIM_STATE), runs as one change of the store (ObsimStore.h) and answers a ReturnCode
// (0 done, 1 not found, 2 invalid argument, 3 no state, 4 incompatible state, 5 conflict), with
// the reason of a refusal in *reason. Every change made or refused is journalled with its code.
//
// Thread-safe: the store serialises the changes of one directory.
#ifndef QM_OBSIM_OPERATIONS_H
#define QM_OBSIM_OPERATIONS_H

#include <cstdint>
#include <optional>
#include <string>

#include "ObsimState.h"
#include "ObsimStore.h"

namespace obsim {

int read_state(const std::string& dir, State* state, std::string* reason);
int init_state(const std::string& dir, Origin origin, const State& state, std::string* reason);
int read_journal(const std::string& dir, std::string* text, std::string* reason);

// Define: owner not empty, at least one base partition, every id known; a small partition has
// exactly one base partition, node cards of it and no settings; a large one no node cards; each
// setting's ports 0 to 5 with a wire at them on that switch; else kInvalidArgument. With
// `name_it` the partition is named "QMP<n>" (n = next_partition, skipping ids in use), else it
// takes wanted.id (kIncompatibleState when in use). Stored free; *id is its id.
int define_partition(const std::string& dir, Origin origin, const Partition& wanted, bool name_it, std::string* id,
                     std::string* reason);
// Boot: configuring (ready once boot_delay has passed). Unknown 1; not free 4; a component it
// uses not up 4; a component used by another partition in states 1 to 5 5.
int boot_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason);
// Shut down: deallocating (free once free_delay has passed); its unfinished jobs are killed.
// Unknown 1; not configuring, ready or busy 4.
int destroy_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason);
// Remove a definition: unknown 1; not free or error 4.
int remove_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason);
int add_partition_user(const std::string& dir, Origin origin, const std::string& id, const std::string& user,
                       std::string* reason);
int remove_partition_user(const std::string& dir, Origin origin, const std::string& id, const std::string& user,
                          std::string* reason);
int force_partition_state(const std::string& dir, Origin origin, const std::string& id, int state,
                          std::string* reason);

// A job on a ready partition, running, numbered from next_job: unknown partition 1, not ready 4,
// a user neither its owner nor listed 5.
int start_job(const std::string& dir, Origin origin, const std::string& name, const std::string& partition,
              const std::string& user, int64_t* number, std::string* reason);
int end_job(const std::string& dir, Origin origin, int64_t number, int state, std::string* reason);
// The starter stand-in's calls (origin api).
int start_job(const std::string& dir, const std::string& name, const std::string& partition, const std::string& user,
              int64_t* number);
int end_job(const std::string& dir, int64_t number, int state = kJobTerminated);

// Components. `kind` is "bp", "nodecard", "switch" or "wire"; a node-card id names every node
// card that carries it.
int set_component_state(const std::string& dir, Origin origin, const std::string& kind, const std::string& id,
                        int state, std::string* reason);
int set_bp_flag(const std::string& dir, Origin origin, const std::string& id, const std::string& flag, bool value,
                std::string* reason);
int set_nodecard_io(const std::string& dir, Origin origin, const std::string& id, int io_nodes, std::string* reason);
int add_wire(const std::string& dir, Origin origin, const Wire& wire, std::string* reason);
int remove_wire(const std::string& dir, Origin origin, const std::string& id, std::string* reason);
int add_nodecard(const std::string& dir, Origin origin, const std::string& id, const std::string& bp, int quarter,
                 std::string* reason);

// Faults: stored by add_fault; fire_fault takes the first that matches a call of `operation`
// (its field when it names one, its id when it names one), journals "fault <operation>", counts
// it down and answers kDone with its code in *fault_rc; kNotFound when none matches.
int add_fault(const std::string& dir, Origin origin, const Fault& fault, std::string* reason);
int clear_faults(const std::string& dir, Origin origin, std::string* reason);
int fire_fault(const std::string& dir, const std::string& operation, std::optional<int> field,
               const std::string& id, int* fault_rc);

// "boot_delay" or "free_delay", in seconds.
int set_delay(const std::string& dir, Origin origin, const std::string& which, int seconds, std::string* reason);

}  // namespace obsim

#endif
