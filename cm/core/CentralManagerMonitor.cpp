// The machine monitor: machines whose daemons went silent are declared down, and one pass later
// the schedds of the steps that ran there are told which of their steps' machines are down.
#include <time.h>

#include "NegotiatorCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/TracedLock.h"

namespace {

const char kMonitorFn[] = "void cm::monitor_machines(int)";

// The machine locks of a pass: shared in the survey, exclusive in the down decisions.
class MonitorMachineHold : public MachinePassLock {
 public:
  MonitorMachineHold(cmMachine* machine, Mode mode)
      : MachinePassLock(machine, "cm::monitor_machines", mode, mode == SHARED ? "\n\n" : "\n") {}
};

bool reported_lately(cmMachine* machine) {
  return machine->has_flag(cmMachine::CONNECTED) || machine->has_flag(cmMachine::STARTD_UP);
}

// Phase 1 for one machine (under its shared lock): stale machines into stale, the verify request of
// a mismatch seen on two passes.
void survey(cmMachine* machine, int now, int interval, Vector<cmMachine*>& stale) {
  MonitorMachineHold hold(machine, MachinePassLock::SHARED);
  const char* name = machine->name().chars();
  if (reported_lately(machine)) {
    int silent = now - machine->time_stamp();
    dprintfx(D_FULLDEBUG, 0, "DEBUG cm_machine %s current time - time_stamp %d, update %d \n", name, silent, interval);
    if (silent > interval) stale.insert(machine);
  }
  if (machine->has_flag(cmMachine::MISMATCH_NOTED)) {
    dprintfx(D_FULLDEBUG, 0, "Queueing VerifyJobsOutboundTransaction to Startd %s\n", name);
    machine->queueStreamStartd(new VerifyJobsOutboundTransaction);
    machine->clear_flag(cmMachine::MISMATCH_NOTED);
  } else if (machine->has_flag(cmMachine::INITIATORS_MISMATCH)) {
    machine->set_flag(cmMachine::MISMATCH_NOTED);
  }
  if (machine->time_stamp() == 0 && machine->machine_steppath.count() > 0) {
    dprintfx(D_ALWAYS, 0, "cm_machine %s is never up, but jobs are running in that machine\n", name);
    stale.insert(machine);
  }
}

// Phase 2b for one machine of machine_down_list: whether it leaves the list; its steps collect its
// name, and a step's first down machine puts the step on the report list.
bool settle_down_machine(cmMachine* machine, Vector<cmStep*>& reports) {
  MonitorMachineHold hold(machine, MachinePassLock::EXCLUSIVE);
  if (machine->has_flag(cmMachine::STARTD_UP)) return true;
  machine->down_count += 1;
  dprintfx(D_ALWAYS, 0, "cm_machine %s down count is now %d\n", machine->name().chars(), machine->down_count);
  bool reported = machine->time_stamp() != 0;
  if (!((machine->down_count >= 0 && reported) || (machine->down_count > 0 && !reported))) return false;
  RecordTree<cmStep>& steps = machine->machine_steppath;
  for (cmStep* step = steps.first(); step != nullptr; step = steps.next()) {
    dprintfx(D_ALWAYS, 0, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().chars(), step->mode);
    step->extras().down_machines.insert(machine->name());
    if (step->schedd_machine != nullptr && step->schedd_machine->has_flag(cmMachine::SCHEDD_UP)) {
      machine->set_flag(cmMachine::VERIFY_STARTD);
    }
    if (step->down_machines().size() == 1) reports.insert(step);
  }
  return true;
}

}  // namespace

void cm::monitor_machines(int interval) {
  int now = static_cast<int>(time(nullptr));
  dprintfx(D_FULLDEBUG, 0, "Entering Monitor Machines interval - %d secs \n", interval);
  Vector<cmMachine*> stale(0, 5);
  Vector<cmMachine*> candidates(0, 5);
  Vector<cmStep*> reports(0, 5);

  TracedLock::lock_read(Machine::MachineSync, "MachineSync", kMonitorFn);
  Machine::machineNamePath.scan([&](Machine* found) {
    cmMachine* machine = dynamic_cast<cmMachine*>(found);
    if (machine != nullptr && machine->isCurrent()) survey(machine, now, interval, stale);
  });
  TracedLock::unlock(Machine::MachineSync, "MachineSync", kMonitorFn);
  if (stale.size() == 0 && machine_down_list.count() == 0) return;

  UpdateQueuesGuard queues("monitor_machines");
  for (int i = 0; i < stale.size(); ++i) {
    cmMachine* machine = stale[i];
    MonitorMachineHold hold(machine, MachinePassLock::EXCLUSIVE);
    const char* name = machine->name().chars();
    if (reported_lately(machine) && now - machine->time_stamp() > interval) {
      if (machine->has_flag(cmMachine::STARTD_UP) && machine->machine_steppath.count() > 0) {
        candidates.insert(machine);
        dprintfx(D_ALWAYS, 0, "cm_machine %s added to machine-down-candidate list\n", name);
      }
      dprintfx(D_ALWAYS, 0, "cm_machine %s down\n", name);
      machine->machine_down();
    } else if (machine->time_stamp() == 0) {
      candidates.insert(machine);
      dprintfx(D_ALWAYS, 0, "cm_machine %s added tomachine-down-candidate list because there is nostartd update\n",
               name);
    }
  }

  // Each machine that waited on the list is looked at once; one that stays goes back to the end.
  int waiting = machine_down_list.count();
  for (int i = 0; i < waiting; ++i) {
    cmMachine* machine = machine_down_list.delete_first();
    if (machine == nullptr) continue;
    if (!settle_down_machine(machine, reports)) machine_down_list.insert_last(machine);
  }

  for (int i = 0; i < candidates.size(); ++i) {
    cmMachine* machine = candidates[i];
    bool found = false;
    UiListCursor cursor = nullptr;
    for (cmMachine* listed = machine_down_list.next(cursor); listed != nullptr && !found;
         listed = machine_down_list.next(cursor)) {
      found = listed == machine;
    }
    dprintfx(D_ALWAYS, 0, "cm_machine %s is to be added to machine_down_list, found %d\n", machine->name().chars(),
             found ? 1 : 0);
    if (!found) machine_down_list.insert_last(machine);
  }

  for (int i = 0; i < reports.size(); ++i) {
    cmStep* step = reports[i];
    cmMachine* schedd = step->schedd_machine;
    if (schedd != nullptr && schedd->has_flag(cmMachine::SCHEDD_UP)) {
      schedd->queueStreamSchedd(new MachineDownCommand(step, step->down_machines()));
      dprintfx(D_FULLDEBUG, 0, "Queued command MachineMayBeDown for step %s to %s\n", step->id().chars(),
               schedd->name().chars());
    }
    step->extras().down_machines.clear();
  }
}
