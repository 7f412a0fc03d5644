// Stripping a step of its machines and adapters, and reshaping it back (cmStep.h).
#include "cm/cmStep.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"

// Takes machines and adapters off a step's nodes, and drops the step's vector maps when its return
// to idle changes the node count. Both removal loops fetch the first entry anew with a fresh
// cursor each time, so no cursor outlives the entry it stood on, and they stop when a removal is
// refused, which would otherwise loop forever.
void cmStep::removeMachines() {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    for (;;) {
      UiListCursor first = nullptr;
      auto* association = node->machines().next(first);
      if (association == nullptr || !node->removeMachine(association->object)) break;
    }
  }
}

void cmStep::removeAdapters() {
  UiListCursor cursor = nullptr;
  for (Node* node = nodes().next(cursor); node != nullptr; node = nodes().next(cursor)) {
    UiListCursor machine_cursor = nullptr;
    for (auto* machine = node->machines().next(machine_cursor); machine != nullptr;
         machine = node->machines().next(machine_cursor)) {
      NodeMachineUsage* usage = machine->attribute;
      if (usage == nullptr) continue;
      for (;;) {
        UiListCursor first = nullptr;
        auto* adapter = usage->adapters().next(first);
        if (adapter == nullptr || !usage->removeAdapter(adapter->object)) break;
      }
    }
  }
}

void cmStep::transformStep() {
  // Must be read before the restore, which can change the count.
  const int before = nodeCount();
  restoreStepToIdle();
  if (nodeCount() == before) return;
  dprintfx(D_ALWAYS, 0, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().chars(),
           nodeCount());
  // A step with task geometry has only slot 0 freed, others one slot per former node, bounded by
  // the vector: 4 nodes and 3 slots free slots 0 to 2.
  const int maps = task_geometry.length() != 0 ? 1 : before;
  for (int i = 0; i < maps && i < vector_map.size(); ++i) {
    delete vector_map[i];
    vector_map[i] = nullptr;
  }
  vector_map_time = 0;
  node_task_total = 0;
}
