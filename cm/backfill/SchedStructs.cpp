// The working records of one scheduling decision (SchedStructs.h).
#include "SchedStructs.h"

#include <new>

#include "qm/AdapterUsage.h"
#include "qm/Context.h"
#include "qm/CpuUsage.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"

namespace {

const char kUsageLabel[] = "Machine_Allocation";

template <class T>
void take(T* usage) {
  // Null elements are allowed in the sequences: they fill a position but carry no reference.
  if (usage != nullptr) usage->get_ref(kUsageLabel);
}
template <class T>
void give_back(T* usage) {
  if (usage != nullptr) usage->rel_ref(kUsageLabel);
}
template <class T>
void give_back_all(std::vector<T*>& usages, size_t from) {
  for (size_t i = from; i < usages.size(); ++i) give_back(usages[i]);
  // The test keeps resize from growing the vector: with 2 usages and from = 5, resize(5) would
  // append three nulls.
  if (from < usages.size()) usages.resize(from);
}

// Inserts node into the list at head behind every node for which behind(existing) holds.
template <class T, class Behind>
void insert_sorted(T** head, T* node, Behind behind) {
  // The link is the pointer to be rewritten, the head itself or a node's next, so inserting into
  // an empty list or at the front needs no case of its own.
  T** link = head;
  while (*link != nullptr && behind(*link)) link = &(*link)->next;
  node->next = *link;
  *link = node;
}

template <class T>
T* allocated(T* record, const char* text) {
  if (record == nullptr) QM_EXCEPT("%s", text);
  return record;
}

}  // namespace

// --- Machine_Allocation ---------------------------------------------------------------------------

Machine_Allocation::~Machine_Allocation() {
  give_back_all(cpu_usages, 0);
  give_back_all(adapter_usages, 0);
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
  // Without this test a self-assignment would end with empty sequences, because they are cleared
  // below before they are copied.
  if (&other == this) return *this;
  // The new references first: the sequences may share usages.
  for (CpuUsage* usage : other.cpu_usages) take(usage);
  for (QmAdapterUsage* usage : other.adapter_usages) take(usage);
  give_back_all(cpu_usages, 0);
  give_back_all(adapter_usages, 0);
  machine = other.machine;
  num_tasks = other.num_tasks;
  rset_instances = other.rset_instances;
  pref_level = other.pref_level;
  cpu_usages = other.cpu_usages;
  adapter_usages = other.adapter_usages;
  return *this;
}

void Machine_Allocation::addUsages(CpuUsage* const* cpuFirst, CpuUsage* const* cpuLast,
                                   QmAdapterUsage* const* adapterFirst, QmAdapterUsage* const* adapterLast,
                                   const int& rsetInstances, const int& prefLevel) {
  for (CpuUsage* const* usage = cpuFirst; usage != cpuLast; ++usage) take(*usage);
  for (QmAdapterUsage* const* usage = adapterFirst; usage != adapterLast; ++usage) take(*usage);
  // Adding a, b to a sequence holding c gives a, b, c. The latest usages are thus the first that
  // assignUsages hands out and the last that scrubUsages cuts off.
  cpu_usages.insert(cpu_usages.begin(), cpuFirst, cpuLast);
  adapter_usages.insert(adapter_usages.begin(), adapterFirst, adapterLast);
  rset_instances = rsetInstances;
  pref_level = prefLevel;
}

void Machine_Allocation::assignUsages(NodeMachineUsage* usage, int n) {
  if (n < 0) n = 0;
  if (!cpu_usages.empty()) {
    // The count is bounded by what is there: n = 5 with 3 usages hands over 3.
    const size_t count = std::min(cpu_usages.size(), static_cast<size_t>(n));
    // After what the usage holds: the instances of one machine share its usage.
    for (size_t i = 0; i < count; ++i) {
      usage->addCpuUsage(cpu_usages[i]);
      // The sequence's reference is dropped only after the hand-over, so it keeps the usage alive
      // during that call.
      give_back(cpu_usages[i]);
    }
    // The rest moves to the front for the next call: of 4 usages, two calls with n = 2 take the
    // first pair and then the second.
    cpu_usages.erase(cpu_usages.begin(), cpu_usages.begin() + static_cast<long>(count));
  }
  if (!adapter_usages.empty()) {
    // A usage goes to a member adapter of one of the machine's adapter containers; this library's
    // adapters are never containers, so every usage is dropped from the sequence.
    const size_t count = std::min(adapter_usages.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < count; ++i) give_back(adapter_usages[i]);
    adapter_usages.erase(adapter_usages.begin(), adapter_usages.begin() + static_cast<long>(count));
  }
}

void Machine_Allocation::scrubUsages() {
  // A negative task count keeps nothing. Cast directly to size_t it would become a huge number and
  // nothing would be released.
  const size_t keep = num_tasks < 0 ? 0 : static_cast<size_t>(num_tasks);
  give_back_all(cpu_usages, keep);
  give_back_all(adapter_usages, keep);
}

// --- The sorted lists -----------------------------------------------------------------------------

void Slot::order_insert(Slot** head) {
  const int key = time;
  // Equal times are passed over, so a slot of time 20 put into 10, 20, 30 lands between 20 and 30.
  insert_sorted(head, this, [key](Slot* existing) { return existing->time <= key; });
}

int Slot::within_bound(Slot** head, int n) {
  if (*head == nullptr) return 0;
  // For n = 3 and six slots, four stay and two are freed; for n = 0 only the first stays. The head
  // never changes, since at least one slot is kept.
  const int keep = n < 1 ? 1 : n + 1;
  Slot* last_kept = *head;
  for (int i = 1; i < keep && last_kept->next != nullptr; ++i) last_kept = last_kept->next;
  int freed = 0;
  for (Slot* gone = last_kept->next; gone != nullptr; ++freed) {
    Slot* following = gone->next;
    delete gone;
    gone = following;
  }
  // The kept part still points at a freed slot until this line ends it.
  last_kept->next = nullptr;
  return freed;
}

void Slot::delete_list() {
  for (Slot* slot = this; slot != nullptr;) {
    // The successor is read before the delete, as the slot's own field is gone afterwards. The
    // caller's head is not reset and must not be followed again.
    Slot* following = slot->next;
    delete slot;
    slot = following;
  }
}

void Slot::find_delete(Slot** head, cmMachine* machine) {
  for (Slot** link = head; *link != nullptr; link = &(*link)->next) {
    // Machines are compared by address. Only the first match goes, so further slots of the same
    // machine stay in the list.
    if ((*link)->machine != machine) continue;
    Slot* gone = *link;
    *link = gone->next;
    delete gone;
    return;
  }
}

void Step_Task::order_insert(Step_Task** head) {
  const int key = end_time;
  insert_sorted(head, this, [key](Step_Task* existing) { return existing->end_time <= key; });
}

void Step_Task::delete_list() {
  for (Step_Task* node = this; node != nullptr;) {
    // Only the nodes are freed; the steps they point to are left alone.
    Step_Task* following = node->next;
    delete node;
    node = following;
  }
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
  const int key = free_slots;
  // The comparison is reversed to sort descending: a key of 4 put into 8, 4, 2 lands between 4 and
  // 2.
  insert_sorted(head, this, [key](Machine_Tasks* existing) { return existing->free_slots >= key; });
}

void Machine_Tasks::delete_list() {
  // The walk starts behind this node, which has to outlive the loop and goes last. An allocation
  // already moved out is null, and deleting null does nothing.
  for (Machine_Tasks* node = next; node != nullptr;) {
    Machine_Tasks* following = node->next;
    delete node->allocation;
    delete node;
    node = following;
  }
  delete allocation;
  delete this;
}

// --- Accumulator ----------------------------------------------------------------------------------

Accumulator::Accumulator(int nodes) : max_nodes(nodes < 0 ? 0 : nodes) {
  // The count is logged as it was asked for, while a negative one has already become 0 in
  // max_nodes.
  dprintfx(D_FULLDEBUG, 0, "max_nodes from totalTasks requested %d \n", nodes);
  const char kNoStorage[] = "No storage for an Accumulator.";
  run_list = allocated(new (std::nothrow) UiList<Machine_Allocation>[max_nodes], kNoStorage);
  non_pref_list = allocated(new (std::nothrow) UiList<Machine_Allocation>[max_nodes], kNoStorage);
  // The parentheses zero the array. The destructor relies on this, because it tells a row without
  // slots by its null head.
  slots = allocated(new (std::nothrow) Slot*[max_nodes](), kNoStorage);
  run_list_cpu = allocated(new (std::nothrow) Vector<int>[max_nodes], kNoStorage);
  num_slots = allocated(new (std::nothrow) int[max_nodes](), kNoStorage);
  instances_to_go = allocated(new (std::nothrow) int[max_nodes](), kNoStorage);
}

void Accumulator::setPartition(Context* chosen) {
  // The new reference comes before the release: if the chosen partition is the one already held,
  // releasing first could drop its last reference.
  if (chosen != nullptr) chosen->get_ref(nullptr);
  if (partition != nullptr) partition->rel_ref(nullptr);
  partition = chosen;
}

Accumulator::~Accumulator() {
  // Rows are emptied before their arrays are deleted. Deleting an allocation also releases the
  // references it holds on its usages.
  for (int i = 0; i < max_nodes; ++i) {
    while (Machine_Allocation* allocation = run_list[i].delete_first()) delete allocation;
    while (Machine_Allocation* allocation = non_pref_list[i].delete_first()) delete allocation;
    if (slots[i] != nullptr) slots[i]->delete_list();
  }
  delete[] run_list;
  delete[] non_pref_list;
  delete[] slots;
  delete[] run_list_cpu;
  delete[] num_slots;
  delete[] instances_to_go;
  if (partition != nullptr) partition->rel_ref(nullptr);
  preempt_steps.destroy();
}

// --- Backfill -------------------------------------------------------------------------------------

Backfill::Backfill(int nodes, int bits) {
  dprintfx(D_FULLDEBUG, 0, "%s max_nodes from totalTasks requested %d \n", "Backfill::Backfill(int, int)", nodes);
  make_maps(nodes, bits);
}

Backfill::~Backfill() { free_maps(); }

void Backfill::reallocate_vector_map_to_run(int nodes, int bits) {
  // The old maps go first, because free_maps needs the old node_count that make_maps overwrites.
  // The record's other fields, such as step and counter, keep their values.
  free_maps();
  make_maps(nodes, bits);
}

void Backfill::make_maps(int count, int bits) {
  node_count = count < 0 ? 0 : count;
  vector_map_to_run = allocated(new (std::nothrow) BitVector*[node_count](), "No storage for a Backfill.");
  for (int i = 0; i < node_count; ++i) {
    // Each requirement gets its own map of the given number of bits, so node_count is also the
    // number of maps to free.
    vector_map_to_run[i] = allocated(new (std::nothrow) BitVector(bits, 0), "No storage for a Backfill.");
  }
}

void Backfill::free_maps() {
  for (int i = 0; i < node_count; ++i) delete vector_map_to_run[i];
  delete[] vector_map_to_run;
  // With a null pointer and a count of 0, another call of free_maps finds nothing to free.
  vector_map_to_run = nullptr;
  node_count = 0;
}
