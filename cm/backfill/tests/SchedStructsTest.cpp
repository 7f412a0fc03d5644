// The working records of a scheduling decision: the orders of the sorted lists, the bound of a
// slot list, the usages an allocation holds and hands over, and an empty accumulator.
#include <gtest/gtest.h>

#include <vector>

#include "SchedStructs.h"
#include "qm/AdapterUsage.h"
#include "qm/CpuUsage.h"
#include "qm/Node.h"

namespace {

std::vector<int> slot_times(Slot* head) {
  std::vector<int> out;
  for (Slot* s = head; s != nullptr; s = s->next) out.push_back(s->time);
  return out;
}

// The sorted insert makes the order of the times given irrelevant. An empty vector gives a null
// head. The slots are on the heap, so the caller frees them with delete_list.
Slot* slots_of(const std::vector<int>& times) {
  Slot* head = nullptr;
  for (int t : times) (new Slot(0, nullptr, t))->order_insert(&head);
  return head;
}

// Usages whose reference counts the test reads: each starts with the test's one reference.
template <class T>
std::vector<T*> usages(int n) {
  std::vector<T*> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(new T);
    // This reference keeps the usage alive after an allocation has dropped its own, so its count
    // can still be read: 1 means that nothing but the test holds it.
    out.back()->get_ref("test");
  }
  return out;
}
template <class T>
void release(std::vector<T*>& list) {
  // Gives back what usages() took, so callers do this last, after their final look at the counts.
  for (T* usage : list) usage->rel_ref("test");
}

}  // namespace

TEST(SchedStructsTest, ListsKeepTheirOrderWithEqualKeysBehindEarlierOnes) {
  Slot* head = nullptr;
  Slot* first_five = new Slot(1, nullptr, 5);
  Slot* second_five = new Slot(2, nullptr, 5);
  // Both slots with time 5 are told apart by pointer. The second is inserted after the first, with
  // a smaller key between them, and must still end up behind it.
  for (Slot* s : {first_five, new Slot(0, nullptr, 3), second_five, new Slot(0, nullptr, 9)}) s->order_insert(&head);
  EXPECT_EQ(slot_times(head), (std::vector<int>{3, 5, 5, 9}));
  EXPECT_EQ(head->next, first_five);
  EXPECT_EQ(head->next->next, second_five);
  (new Slot(0, nullptr, 2))->order_insert(&head);
  EXPECT_EQ(head->time, 2);
  // One slot goes, the front one with time 2, although every slot in the list was built with the
  // same null pointer.
  Slot::find_delete(&head, nullptr);
  EXPECT_EQ(slot_times(head), (std::vector<int>{3, 5, 5, 9}));
  head->delete_list();

  Machine_Tasks* ranked = nullptr;
  Machine_Tasks* first_four = new Machine_Tasks;
  first_four->free_slots = 4;
  Machine_Tasks* seven = new Machine_Tasks;
  seven->free_slots = 7;
  Machine_Tasks* second_four = new Machine_Tasks;
  second_four->free_slots = 4;
  // The allocation is there to show that it has no say in the rank: the record still stays behind
  // the earlier one with 4 free slots.
  second_four->allocation = new Machine_Allocation;
  // Machines rank by falling free_slots, so 4, 7, 4 becomes 7, 4, 4, the reverse direction of the
  // slot and step lists.
  for (Machine_Tasks* m : {first_four, seven, second_four}) m->order_insert(&ranked);
  EXPECT_EQ(ranked, seven);
  EXPECT_EQ(ranked->next, first_four);
  EXPECT_EQ(ranked->next->next, second_four);
  ranked->delete_list();

  Step_Task* ending = nullptr;
  // Step_Task records sort by rising end_time: 20, 10, 20 becomes 10, 20, 20. The step that ends
  // first is at the head.
  for (int t : {20, 10, 20}) {
    Step_Task* task = new Step_Task;
    task->end_time = t;
    task->order_insert(&ending);
  }
  EXPECT_EQ(ending->end_time, 10);
  EXPECT_EQ(ending->next->next->end_time, 20);
  ending->delete_list();
}

// The bound n is the highest index kept, not a count. With 5 slots and n 2, indexes 0 to 2 stay
// and 2 slots are freed; 3 slots with n 2 are just within it. Even n 0 leaves one slot, so the
// head can still be passed to delete_list.
TEST(SchedStructsTest, WithinBoundKeepsNPlusOneSlots) {
  struct Case {
    int length, n, freed, kept;
  };
  for (const Case& c : {Case{5, 2, 2, 3}, Case{5, 0, 4, 1}, Case{3, 2, 0, 3}, Case{1, 0, 0, 1}}) {
    // Parentheses select the count-and-value constructor: c.length slots, all with time 1, so only
    // the position decides which ones go.
    Slot* head = slots_of(std::vector<int>(static_cast<size_t>(c.length), 1));
    EXPECT_EQ(Slot::within_bound(&head, c.n), c.freed) << c.length << " " << c.n;
    EXPECT_EQ(static_cast<int>(slot_times(head).size()), c.kept);
    head->delete_list();
  }
}

TEST(SchedStructsTest, AllocationsBalanceTheReferencesOfTheirUsages) {
  std::vector<CpuUsage*> cpus = usages<CpuUsage>(6);
  std::vector<QmAdapterUsage*> adapters = usages<QmAdapterUsage>(2);
  {
    Machine_Allocation allocation;
    // Arrays go in as begin and end pointers, followed by the rset instances (3) and the
    // preference level (-2). The allocation takes a reference of its own on each usage, so a count
    // goes from 1 to 2.
    allocation.addUsages(cpus.data(), cpus.data() + 6, adapters.data(), adapters.data() + 2, 3, -2);
    EXPECT_EQ(allocation.rset_instances, 3);
    EXPECT_EQ(allocation.pref_level, -2);
    EXPECT_EQ(cpus[0]->display_ref(), 2);
    allocation.num_tasks = 2;
    // Scrubbing cuts the CPU usages down to num_tasks: of 6, the first 2 stay and the other 4 lose
    // the allocation's reference, back to 1.
    allocation.scrubUsages();
    EXPECT_EQ(allocation.cpu_usages, (std::vector<CpuUsage*>{cpus[0], cpus[1]}));
    for (int i = 2; i < 6; ++i) EXPECT_EQ(cpus[i]->display_ref(), 1);

    Machine_Allocation target;
    target.max_tasks = 9;
    std::vector<CpuUsage*> before = usages<CpuUsage>(1);
    // The target gets a usage of its own first, so that the assignment below has something to
    // release.
    target.addUsages(before.data(), before.data() + 1, nullptr, nullptr, 0, 0);
    // Assignment drops the old usages and shares the source's: before[0] falls to 1 and cpus[0]
    // rises to 3 (test, allocation, target). It copies num_tasks but leaves the target's max_tasks
    // at 9.
    target = allocation;
    EXPECT_EQ(target.max_tasks, 9);
    EXPECT_EQ(target.num_tasks, 2);
    EXPECT_EQ(before[0]->display_ref(), 1);
    EXPECT_EQ(cpus[0]->display_ref(), 3);
    release(before);

    NodeMachineUsage* node_usage = new NodeMachineUsage;
    node_usage->get_ref("test");
    // One task's share leaves the front of both lists, cpus[0] and adapters[0], and what follows
    // moves up for the next call.
    target.assignUsages(node_usage, 1);
    EXPECT_EQ(node_usage->cpuUsages().size(), 1u);
    EXPECT_EQ(target.cpu_usages, (std::vector<CpuUsage*>{cpus[1]}));
    EXPECT_EQ(target.adapter_usages, (std::vector<QmAdapterUsage*>{adapters[1]}));
    EXPECT_EQ(cpus[0]->display_ref(), 3);  // the allocation's reference went to the machine usage
    node_usage->rel_ref("test");
  }
  // Both allocations and the machine usage are gone by now, so a count other than 1 would mean a
  // reference lost or dropped twice.
  for (CpuUsage* usage : cpus) EXPECT_EQ(usage->display_ref(), 1);
  for (QmAdapterUsage* usage : adapters) EXPECT_EQ(usage->display_ref(), 1);
  release(cpus);
  release(adapters);
}

TEST(SchedStructsTest, AccumulatorsAndBackfillRecordsFreeWhatTheyHold) {
  // An accumulator for zero nodes must be built and destroyed without touching an entry.
  delete new Accumulator(0);
  Accumulator placement(2);
  // Allocations and slots put in here pass to the accumulator, so the test does not delete them.
  // They sit under different node indexes to cover more than the first entry.
  placement.run_list[0].insert_last(new Machine_Allocation);
  placement.non_pref_list[1].insert_last(new Machine_Allocation);
  (new Slot(0, nullptr, 4))->order_insert(&placement.slots[1]);
  placement.incrementTaskCount(3);
  EXPECT_EQ(placement.taskCount(), 3);
  Backfill held(2, 40);
  EXPECT_EQ(held.vector_map_to_run[1]->size(), 40);
  // Both dimensions grow, from 2 maps of 40 to 3 maps of 64. Index 2 did not exist before the
  // call.
  held.reallocate_vector_map_to_run(3, 64);
  EXPECT_EQ(held.node_count, 3);
  EXPECT_EQ(held.vector_map_to_run[2]->size(), 64);
}
