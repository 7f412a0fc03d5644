// The machine selection of reservations (ReservationSelection.h).
#include "ReservationSelection.h"

#include <new>

#include "Hard.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmReservation.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"

namespace {

// Picks machines for a reservation in three ways: the first of the gathered candidates, the ones
// on which the scheduler places a job step, or the ones named in a host list. The gathering
// refills cm::thecm->RESserverpath, which is shared state: the selection by count reads whatever
// it holds, so a gathering for the same period has to come first. The host list selection gathers
// for itself when asked for "all" and otherwise rates the named machines directly, leaving
// RESserverpath alone.
typedef BTreeManager<cmMachine, cmMachine> MachineTree;

// A walk over a machine tree on a path of its own.
class MachineWalk {
 public:
  explicit MachineWalk(MachineTree& tree) : tree_(tree), path_(0, 5) {}
  // Starts the walk: locate_first sets path_, from which next() goes on, so first() has to be
  // called before next(). The position lives in this object, so two walks over one tree do not
  // disturb each other.
  cmMachine* first() { return static_cast<cmMachine*>(tree_.tree_path.locate_first(path_)); }
  cmMachine* next() { return static_cast<cmMachine*>(tree_.tree_path.locate_next(path_)); }

 private:
  MachineTree& tree_;
  MachineTree::Path path_;
};

// The nothrow form turns a failed allocation into a null pointer, which is reported through
// qmexcept. Callers use the result without testing it.
SimpleVector<cmMachine*>* new_selection() {
  SimpleVector<cmMachine*>* selection = new (std::nothrow) SimpleVector<cmMachine*>(0, 5);
  if (selection == nullptr) {
    _qmexcept_File = "cm/ReservationSelection";
    _qmexcept_Line = __LINE__;
    _qmexcept_Exit = 1;
    qmexcept("No storage for a machine list.");
  }
  return selection;
}

}  // namespace

int gatherMachinesAvailableForReservation(int begin_time, int end_time, cmReservation* existing_res,
                                          RESPrio who_can_reserve) {
  dprintfx(D_RESERVATION, 0,
           "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           who_can_reserve, begin_time, end_time);
  MachineTree& candidates = cm::thecm->RESserverpath;
  candidates.p();
  // Candidates of an earlier gathering may have been rated for another period or threshold, so
  // they go before the new ones come in.
  candidates.do_clear();
  candidates.v();
  MachineWalk all(cm::thecm->serverpath);
  for (cmMachine* m = all.first(); m != nullptr; m = all.next()) {
    if (m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve) < who_can_reserve) continue;
    MachineTree::Path path(0, 5);
    // The result is just logged. The answer of this function comes from candidates.count(), so a
    // machine the tree did not take is not counted.
    int inserted = candidates.do_enqueue(path, m, nullptr);
    dprintfx(D_RESERVATION, 0,
             "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
             "RESserverpath(count=%d). rc = %d.\n",
             m->name().chars(), m->index, candidates.count(), inserted);
  }
  // A second walk, made when the tree is complete, logs the candidates in the order in which they
  // would be taken.
  MachineWalk gathered(candidates);
  for (cmMachine* m = gathered.first(); m != nullptr; m = gathered.next()) {
    dprintfx(D_RESERVATION, 0,
             "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
             "machprio=%f\n",
             m->name().chars(), m->index, m->already_reserved, m->RESprio, m->latest_end_time,
             static_cast<double>(m->machprio));
  }
  dprintfx(D_RESERVATION, 0, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n",
           candidates.count());
  return candidates.count();
}

// Takes the leading candidates in tree order. With 5 gathered, a count of 3 gives the first three
// and a count of 6 gives null; a count of 0 passes the test and gives an empty vector.
SimpleVector<cmMachine*>* selectMachinesForReservation(int count) {
  MachineTree& candidates = cm::thecm->RESserverpath;
  if (candidates.count() < count) {
    dprintfx(D_RESERVATION, 0,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been "
             "requested.\n",
             candidates.count(), count);
    return nullptr;
  }
  SimpleVector<cmMachine*>* selection = new_selection();
  MachineWalk walk(candidates);
  for (cmMachine* m = walk.first(); m != nullptr && selection->size() < count; m = walk.next()) {
    selection->insert(m);
    dprintfx(D_RESERVATION, 0,
             "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
             m->name().chars(), count);
  }
  return selection;
}

SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step) {
  const char* id = step->id().chars();
  dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: call create_vector_map for step %s\n", id);
  // The cast gives null when the scheduler is of another kind; placement then stays null and the
  // step is treated like one that can not be scheduled.
  Hard* backfill = dynamic_cast<Hard*>(cm::thecm->scheduler);
  Accumulator* placement = nullptr;
  if (backfill != nullptr) {
    backfill->create_vector_map(step);
    placement = backfill->schedule_step(step, 1);
  }
  if (placement == nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: step %s can not be scheduled.\n", id);
    return nullptr;
  }
  SimpleVector<cmMachine*>* selection = new_selection();
  for (int n = 0; n < placement->max_nodes; ++n) {
    UiList<Machine_Allocation>::cursor_t cursor = nullptr;
    while (Machine_Allocation* allocation = placement->run_list[n].next(cursor)) {
      if (allocation->machine == nullptr) continue;
      selection->insert(allocation->machine);
      dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
               allocation->machine->name().chars(), n);
    }
  }
  dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
           selection->size(), id);
  // The vector holds machine pointers, not allocations, so the placement can go once the run lists
  // have been read.
  delete placement;
  return selection;
}

// Rates the names in list order and counts the shortfall at the end. rc may be set although a
// vector is returned: with allowed at 1, one unknown name leaves rc at -11 while the other
// machines, if they qualify, are still selected. The pointer and rc therefore have to be tested
// separately.
SimpleVector<cmMachine*>* selectMachinesForReservation(SimpleVector<string>& hostlist, int& rc, int begin_time,
                                                       int end_time, cmReservation* existing_res,
                                                       RESPrio who_can_reserve, int allowed) {
  SimpleVector<cmMachine*>* selection = new_selection();
  rc = 0;
  dprintfx(D_RESERVATION, 0,
           "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           who_can_reserve, begin_time, end_time);
  if (existing_res != nullptr) {
    dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
             existing_res->reservation_id().chars());
  }
  // The word has this meaning as the sole entry; in a longer list it is looked up as a machine
  // name like the others.
  if (hostlist.size() == 1 && hostlist[0] == string("all")) {
    dprintfx(D_RESERVATION, 0,
             "RES: selectMachinesForReservation: All available machines are requested: %d machines are on the "
             "serverpath.\n",
             cm::thecm->serverpath.count());
    int available = gatherMachinesAvailableForReservation(begin_time, end_time, existing_res, who_can_reserve);
    dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: %d machines are currently available.\n",
             available);
    if (available < 1) {
      // The vector was made before the cases part, so each null return has to delete it.
      delete selection;
      return nullptr;
    }
    MachineWalk walk(cm::thecm->RESserverpath);
    for (cmMachine* m = walk.first(); m != nullptr; m = walk.next()) selection->insert(m);
    return selection;
  }
  dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
           hostlist.size());
  for (int i = 0; i < hostlist.size(); ++i) {
    const char* name = hostlist[i].chars();
    Machine* found = Machine::find_machine(const_cast<char*>(name));
    if (found == nullptr) {
      rc = -11;
      dprintfx(D_RESERVATION, 0,
               "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Quarrymill "
               "cluster.\n",
               name);
      if (allowed == 0) break;
      continue;
    }
    cmMachine* m = static_cast<cmMachine*>(found);
    // The machine table keeps the machine for the rest of the command.
    found->rel_ref(nullptr);
    RESPrio rating = m->availableForReservation(begin_time, end_time, existing_res, who_can_reserve);
    if (rating < who_can_reserve) {
      // This overwrites a -11 left by an earlier unknown name, so rc tells the last cause met.
      rc = rating == RES_NOT_PERMITTED ? -12 : -13;
      dprintfx(D_RESERVATION, 0,
               "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
               name);
      break;
    }
    selection->insert(m);
    dprintfx(D_RESERVATION, 0, "RES: selectMachinesForReservation: %s has been selected.\n", name);
  }
  // Names behind a break count as missing too. Of 4 names with the third unavailable, 2 are
  // selected and 2 are missing: allowed = 2 returns the two machines with rc -13, allowed = 1
  // returns null.
  const int missing = hostlist.size() - selection->size();
  if (missing <= allowed) {
    dprintfx(D_RESERVATION, 0,
             "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
             "hostlist have been selected. %d not available (%d allowed).\n",
             selection->size(), missing, allowed);
    return selection;
  }
  dprintfx(D_ALWAYS, 0,
           "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
           "hostlist are not available (%d allowed).\n",
           missing, allowed);
  delete selection;
  return nullptr;
}
