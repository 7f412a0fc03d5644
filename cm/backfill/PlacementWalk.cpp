// The shared steps of the backfill scheduler's placements (cm/PlacementWalk.h).
#include "PlacementWalk.h"

#include <new>

#include "SchedStructs.h"
#include "StepStatements.h"
#include "cmReservation.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "qm/ResourceReq.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"
#include "qm/Task.h"

namespace placement {

namespace {

// A null cursor makes next() begin at the head of the list, so one call yields the first node, or
// null for a step without nodes; both preference functions below test for that null.
Node* first_node(cmStep* step) {
  UiListCursor cursor = nullptr;
  return step->nodes().next(cursor);
}

}  // namespace

// The vector holds borrowed pointers taken at the time of the call, so a node added to the step
// later does not show up in it.
std::vector<Node*> nodes_of(cmStep* step) {
  std::vector<Node*> nodes;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) nodes.push_back(node);
  return nodes;
}

const char* machine_mode_of(cmMachine* machine) {
  QmMachineStanza* config = machine->machine_config();
  return config != nullptr ? config->machine_mode().chars() : "";
}

FoundMachine::FoundMachine(const string& name, const char* label) : label_(label) {
  // find_machine takes a non-const char*, so it is given a private copy and the caller's name
  // stays out of its reach.
  string copy(name);
  found_ = Machine::find_machine(const_cast<char*>(copy.chars()));
}

FoundMachine::~FoundMachine() {
  // The label pointer is kept as passed, not copied, so its text must outlive this object.
  if (found_ != nullptr) found_->rel_ref(label_);
}

// Mode 1 skips getReservation() altogether, so no reference is taken and the destructor, seeing
// null, gives none back.
StepReservation::StepReservation(cmStep* step, int mode)
    : reservation_(mode == 1 ? nullptr : step->getReservation()) {}

StepReservation::~StepReservation() {
  if (reservation_ != nullptr) reservation_->rel_ref("cmReservation* cmStep::getReservation()");
}

BTreeManager<cmMachine, cmMachine>& choose_machine_tree(int mode) {
  cm* central = cm::thecm;
  BTreeManager<cmMachine, cmMachine>& tree = mode == 1 ? central->RESserverpath : central->serverpath;
  // The choice is not undone when a walk ends: the daemon's current tree stays the one chosen
  // last.
  central->current_machine_tree = &tree;
  return tree;
}

void set_adapter_fabric(cmMachine* machine, uint64_t fabric) {
  ContextList<QmAdapter>::cursor_t cursor = nullptr;
  auto& adapters = machine->adapter_list();
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    if (adapter->isType(QM_TYPE_SWITCH_ADAPTER) != 0) adapter->selectFabric(fabric);
  }
}

void reset_resource_requirements(cmStep* step, bool first_node_only) {
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    // Each inner cursor starts at null again for its own parent, so every node's tasks and every
    // task's requirements are walked from the head.
    UiListCursor tasks = nullptr;
    for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
      UiListCursor reqs = nullptr;
      for (QmResourceReq* req = task->resourceReqs().next(reqs); req != nullptr; req = task->resourceReqs().next(reqs)) {
        // This has to come before the restore below, which it would otherwise overwrite. The index
        // must fit both vectors: with mpl_id 2 and two saved states, 2 < 2 fails and the
        // requirement simply stays unresolved.
        req->setStates(QmResourceReq::REQ_UNRESOLVED);
        const int mpl = req->mpl_id;
        if (mpl >= 0 && mpl < req->saved_states.size() && mpl < req->states.size()) {
          req->states[mpl] = req->saved_states[mpl];
        }
      }
    }
    // The test sits after the task loop, so the first node is reset completely before the walk
    // stops.
    if (first_node_only) return;
  }
}

bool in_reservation(cmReservation* reservation, cmMachine* machine, bool logged) {
  if (reservation == nullptr || reservation->reservation_bitmap.test(machine->index)) return true;
  if (logged) {
    dprintfx(D_NEGOTIATE, 0, "RES: Machine %s is not in reservation %s.\n", machine->name().chars(),
             reservation->reservation_id().chars());
  }
  return false;
}

bool overlaps_reservation(cmStep* step, cmMachine* machine, int mode, const char* short_name) {
  // The two cheap tests come first, so machines are asked about overlaps only outside mode 1 and
  // when at least one reservation exists.
  if (mode == 1 || cm::thecm->global_reservation_path.count() == 0) return false;
  if (machine->overlapWithReservation(step, 0) == 0) return false;
  dprintfx(D_NEGOTIATE, 0, "RES(%s): Step %s cannot run on machine %s because it would overlap with a reservation.\n",
           short_name, step->id().chars(), machine->name().chars());
  return true;
}

bool has_preferences(cmStep* step) {
  Node* node = first_node(step);
  return node != nullptr && node->preferences.length() > 0;
}

// Only the first node's text counts, as in has_preferences; preferences on later nodes are not
// looked at.
int evaluate_preferences(cmStep* step, cmMachine* machine) {
  Node* node = first_node(step);
  const char* text = node != nullptr ? node->preferences.chars() : "";
  // The statement is built in a string and the scanner bounds what it takes: a text of any length
  // overflows nothing, and one it refuses cannot be evaluated.
  const CompiledStatement& statement = current_statement(step->statements.preferences, "PREFERENCES", text);
  int result = 1;
  if (evaluate_statement(statement, &result, machine, step, step->job(), false) < 0) {
    dprintfx(D_NEGOTIATE, 0, "Step %s has preferences which cannot yet be determined \n", step->id().chars());
    // A negative return overrides whatever the evaluation left in result, so undetermined
    // preferences count as not met; the closing log line then still appears, with i = 0.
    result = 0;
  }
  dprintfx(D_NEGOTIATE, 0, "Step %s has preferences %s, i = %d \n", step->id().chars(), statement.statement(), result);
  return result;
}

Machine_Allocation* new_allocation(cmMachine* machine) {
  // The nothrow form returns null instead of throwing, which lets the failure go through qmexcept
  // with the file, line and exit globals set beforehand. The assignments after the block rely on
  // qmexcept not returning.
  Machine_Allocation* allocation = new (std::nothrow) Machine_Allocation;
  if (allocation == nullptr) {
    _qmexcept_File = "cm/Hard";
    _qmexcept_Line = __LINE__;
    _qmexcept_Exit = 1;
    qmexcept("No storage for a Machine_Allocation.");
  }
  allocation->machine = machine;
  // An allocation starts at one task; nothing here keeps the pointer, so freeing it is left to the
  // caller's side.
  allocation->max_tasks = 1;
  return allocation;
}

// The two numbers are recorded as given, without being compared: "machines", 2 and 4 yield "Not
// enough machines to start step <id>, available = 2, needed = 4".
void store_not_enough(StepScheduleResult* result, const char* what, const char* id, int available, int needed) {
  if (result == nullptr) return;
  result->storeGlobalScheduleResult(709, "Not enough %s to start step %s, available = %d, needed = %d\n", what, id,
                                    available, needed);
}

}  // namespace placement
