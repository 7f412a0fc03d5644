// The working records of one scheduling decision: Machine_Allocation (one machine of a tentative
// placement, with the CPU and adapter usages its checks computed), the sorted singly linked lists
// Slot (candidate machines by the time they free up), Step_Task (running steps on a machine by
// their end time) and Machine_Tasks (machines by free task slots), Accumulator (the tentative
// placement of one step, per node requirement) and Backfill (the machines held for a gang top dog).
//
// Ownership: an Accumulator owns the allocations of its run_list and non_pref_list, its slot lists
// and one reference on its partition; a Machine_Allocation holds one reference on each usage it
// lists; a Machine_Tasks node owns its allocation until it is moved into an accumulator (the mover
// sets the field to null); a Backfill owns its bit maps. Machines and steps are never owned.
//
// The records live inside one placement call or one pass and are used by the one thread that
// runs it: they carry no lock. A failed allocation of any of them ends the daemon (the creators
// write the texts).
#ifndef QM_CM_SCHEDSTRUCTS_H
#define QM_CM_SCHEDSTRUCTS_H

#include <cstdint>
#include <vector>

#include "qm/BitArray.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class ClassRec;
class Context;
class CpuUsage;
class GroupRec;
class NodeMachineUsage;
class QmAdapterUsage;
class UserRec;
class cmMachine;
class cmStep;

class Machine_Allocation {
 public:
  Machine_Allocation() = default;
  ~Machine_Allocation();
  Machine_Allocation(const Machine_Allocation&) = delete;
  // Copies machine, num_tasks, rset_instances, pref_level and both sequences (not max_tasks);
  // the references follow the sequences.
  Machine_Allocation& operator=(const Machine_Allocation& other);

  // Takes a reference on every non-null usage of both ranges and puts the ranges, in their order,
  // at the front of the sequences; sets rset_instances and pref_level.
  void addUsages(CpuUsage* const* cpuFirst, CpuUsage* const* cpuLast, QmAdapterUsage* const* adapterFirst,
                 QmAdapterUsage* const* adapterLast, const int& rsetInstances, const int& prefLevel);
  // Hands the first n CPU usages to one node instance's machine usage (after the CPU usages it
  // holds: the instances of one machine share its usage), and the first n adapter usages to the
  // machine's matching member adapters; both leave the sequences.
  void assignUsages(NodeMachineUsage* usage, int n);
  // Keeps the first num_tasks elements of each sequence; the others are released and removed.
  void scrubUsages();

  cmMachine* machine = nullptr;
  int max_tasks;  // set by the creator
  int num_tasks = 1;
  int pref_level = 0;
  std::vector<CpuUsage*> cpu_usages;
  std::vector<QmAdapterUsage*> adapter_usages;
  int rset_instances = 0;
};

class Slot {
 public:
  Slot(int index, cmMachine* on, int free_at) : machine_index(index), machine(on), time(free_at) {}

  // By ascending time, behind every slot of an equal time.
  void order_insert(Slot** head);
  // Keeps the first n + 1 slots (the first alone when n < 1) and frees the rest; how many went.
  static int within_bound(Slot** head, int n);
  // Frees this slot and every slot behind it.
  void delete_list();
  // Unlinks and frees the first slot of the machine.
  static void find_delete(Slot** head, cmMachine* machine);

  int machine_index;
  cmMachine* machine;
  int time;
  int prefer = 0;
  Slot* next = nullptr;
};

class Step_Task {
 public:
  // By ascending end_time, behind every node of an equal end time.
  void order_insert(Step_Task** head);
  void delete_list();

  int initiators_on_machine = 0;
  int end_time = 0;
  int same_class = 0;
  cmStep* step = nullptr;
  Step_Task* next = nullptr;
  int resource_slots = 0;
};

class Machine_Tasks {
 public:
  // By descending free_slots, behind every node of an equal or greater key.
  void order_insert(Machine_Tasks** head);
  // Frees every node behind this one with its allocation, then this node's allocation and this
  // node.
  void delete_list();

  int free_slots = 0;
  Machine_Allocation* allocation = nullptr;
  Machine_Tasks* next = nullptr;
};

class Accumulator {
 public:
  // Arrays of max_nodes entries, all empty; logs "max_nodes from totalTasks requested".
  explicit Accumulator(int max_nodes);
  ~Accumulator();
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  void incrementTaskCount(int n) { taskCount_ += n; }
  int taskCount() const { return taskCount_; }
  void setTaskCount(int n) { taskCount_ = n; }
  // Calls the member on every allocation, node requirement by node requirement: its run_list,
  // then its non_pref_list; 0.
  template <class Functor>
  int traverseMachineAllocations(Functor& functor) {
    for (int i = 0; i < max_nodes; ++i) {
      run_list[i].traverse(functor);
      non_pref_list[i].traverse(functor);
    }
    return 0;
  }

  UiList<Machine_Allocation>* run_list;
  UiList<Machine_Allocation>* non_pref_list;
  Slot** slots;
  Vector<int>* run_list_cpu;
  int* num_slots;
  int* instances_to_go;
  Vector<int> machine_row{0, 5};
  int master = 0;
  int worker = 0;
  int top_row = 0;
  int mpl_id = 0;
  UiList<cmStep> preempt_steps;
  uint64_t fabric = 0;
  int max_nodes;
  // The torus partition chosen (one reference held), or null. Storing one releases the reference
  // on the partition held before and takes one on the new (null stores none).
  void setPartition(Context* chosen);
  Context* partition = nullptr;

 private:
  int taskCount_ = 0;
};

class Backfill {
 public:
  Backfill(int node_count, int bits);
  ~Backfill();
  Backfill(const Backfill&) = delete;
  Backfill& operator=(const Backfill&) = delete;

  // New clear maps for another step.
  void reallocate_vector_map_to_run(int node_count, int bits);

  BitVector** vector_map_to_run = nullptr;
  UserRec* user = nullptr;
  cmStep* step = nullptr;
  cmMachine* schedd = nullptr;
  GroupRec* group = nullptr;
  ClassRec* class_rec = nullptr;
  int delay_time = 0;
  int mpl = 0;
  // A work counter of the pass (0 when the record is filled), and 1 for a record of the
  // rescheduling of recovered and preempted steps, 0 for one of a waiting step.
  int counter = 0;
  int flag = 0;
  int node_count = 0;

 private:
  void make_maps(int count, int bits);
  void free_maps();
};

#endif
