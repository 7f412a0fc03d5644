// The requirements of one step on a machine's counters, their release and taking in the
// scheduling spaces, the START_CLASS table and the reservation availability texts (cmMachine.h).
#include <algorithm>

#include "ClassRec.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"

// Starts the tally for one step: requirements are zeroed here, built up by the increase and
// decrease calls, and then applied to the amounts by the ...ByRequirements methods. For the
// OWNS_STEP role steps_scheduled is the one counter involved.
void cmMachine::initializeRequirementsOnResources(_cm_machine_type role, cmStep* step) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement = 0;
    return;
  }
  steps_running.requirement = 0;
  tasks_running.requirement = 0;
  exclusive_use.requirement = 0;
  // The step's class must become current before tasks are added, because the increase call charges
  // them to cur_runclass_rec.
  curRunClassRecReload(step);
  for (RunClassRec* record = runclasspath.first(); record != nullptr; record = runclasspath.next()) {
    // Every record is cleared, not just the current one, so tasks tallied for an earlier step of
    // another class do not linger.
    record->count.requirement = 0;
  }
}

void cmMachine::increaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement += 1;
    return;
  }
  steps_running.requirement += 1;
  tasks_running.requirement += tasks;
  // Exclusive use is a yes or no, not a count: three exclusive calls in a row still leave a
  // requirement of 1.
  if (exclusive != 0 && exclusive_use.requirement < 1) exclusive_use.requirement += 1;
  if (cur_runclass_rec != nullptr) cur_runclass_rec->count.requirement += tasks;
}

void cmMachine::decreaseRequirementsOnResources(_cm_machine_type role, int tasks, int exclusive, cmStep* step) {
  if (role == OWNS_STEP) {
    steps_scheduled.requirement -= 1;
    return;
  }
  if (role != EXECUTES_STEP) return;
  steps_running.requirement -= 1;
  tasks_running.requirement -= tasks;
  if (exclusive != 0 && exclusive_use.requirement > 0) exclusive_use.requirement -= 1;
  // The tasks are taken back only if the step's class is still the current one; otherwise another
  // class's requirement would be lowered by tasks it never received.
  if (cur_runclass_rec != nullptr && step != nullptr && step->class_rec == cur_runclass_rec->class_rec) {
    cur_runclass_rec->count.requirement -= tasks;
  }
}

// --- Releasing and taking the loaded requirements -------------------------------------------------

namespace {

// The spaces are static members of ResourceAmountTime, not arguments. They must be set before any
// operation below and stay unchanged until it ends, as they are read again at each stage.
int current_space() { return ResourceAmountTime::currentVirtualSpace; }
int last_space() { return ResourceAmountTime::lastInterferingVirtualSpace; }
// Only a plan that starts now and reaches into later spaces looks at the last interfering space
// apart from the current one.
bool spans_later_spaces() { return current_space() == 0 && last_space() > 0; }

// Free initiators left by a use amount under a maximum, at one space, or for real.
int free_at(int max, const ResourceAmount<int>& used, int space) { return max - used.getVirtual(space); }
int free_real(int max, const ResourceAmount<int>& used) { return max - used.amount; }

// Free initiators before and after a change, in two spaces: the current and the last interfering
// one (0 unless the plan reaches into later spaces) for the changes in the spaces; for real and
// in space 0 for the real take.
struct FreeChange {
  // Each value is a maximum minus a use, so it goes negative when a maximum was lowered below what
  // is in use. The tests below therefore use <= 0 and not == 0.
  int before, after, before_last, after_last;
};
typedef void (ResourceAmount<int>::*AmountChange)();

// Performs the change as well as measuring it, so it must run exactly once per operation. With a
// maximum of 8 and a use that goes from 5 to 3, it returns before = 3 and after = 5.
FreeChange free_around(int max, ResourceAmount<int>& used, AmountChange change) {
  const bool later = spans_later_spaces();
  FreeChange free{};
  free.before = free_at(max, used, current_space());
  free.before_last = later ? free_at(max, used, last_space()) : 0;
  (used.*change)();
  free.after = free_at(max, used, current_space());
  free.after_last = later ? free_at(max, used, last_space()) : 0;
  return free;
}
FreeChange free_around_real_take(int max, ResourceAmount<int>& used) {
  FreeChange free{};
  free.before = free_real(max, used);
  free.before_last = free_at(max, used, 0);
  used.decreaseRealResourcesByRequirements();
  free.after = free_real(max, used);
  free.after_last = free_at(max, used, 0);
  return free;
}
// A class's free initiators on a machine are at most the machine's.
FreeChange limited_by(FreeChange own, const FreeChange& machine) {
  // The limit is applied to each moment separately, before any difference is taken. A class going
  // from 1 to 3 free on a machine going from 0 to 2 becomes 0 to 2, a gain of 2.
  own.before = std::min(own.before, machine.before);
  own.after = std::min(own.after, machine.after);
  own.before_last = std::min(own.before_last, machine.before_last);
  own.after_last = std::min(own.after_last, machine.after_last);
  return own;
}
bool changed(const FreeChange& free) { return free.before != free.after || free.before_last != free.after_last; }

// The class's counters follow one run-class record: the current record always, every other one
// (its requirement set to 0) when the machine's free initiators changed.
template <class Operation>
void follow_free_initiators(cmMachine& machine, bool changed, Operation operation) {
  // The current record is handled even if the machine's free count stayed the same, since its own
  // use still has to change.
  if (machine.cur_runclass_rec != nullptr) operation(*machine.cur_runclass_rec);
  if (!changed) return;
  for (RunClassRec* record = machine.runclasspath.first(); record != nullptr; record = machine.runclasspath.next()) {
    if (record == machine.cur_runclass_rec) continue;
    // With no requirement the record's own use stays put, and only the machine's limit can move
    // its free count. A class with 3 free on a machine falling from 4 to 1 loses 2, although none
    // of its own initiators were taken.
    record->count.requirement = 0;
    operation(*record);
  }
}

}  // namespace

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type role) {
  if (role == OWNS_STEP) {
    steps_scheduled.increaseVirtualResourcesByRequirements();
    return;
  }
  steps_running.increaseVirtualResourcesByRequirements();
  const FreeChange free =
      free_around(max_starters, tasks_running, &ResourceAmount<int>::increaseVirtualResourcesByRequirements);
  exclusive_use.increaseVirtualResourcesByRequirements();
  // The machine's free counts from before and after the release are passed on because
  // tasks_running has already changed, and a record could no longer work out the earlier values.
  follow_free_initiators(*this, changed(free), [&](RunClassRec& record) {
    record.increaseVirtualResourcesByRequirements(free.before, free.after, free.before_last, free.after_last);
  });
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type role) {
  if (role == OWNS_STEP) {
    steps_scheduled.decreaseVirtualResourcesByRequirements();
    return;
  }
  steps_running.decreaseVirtualResourcesByRequirements();
  exclusive_use.decreaseVirtualResourcesByRequirements();
  const FreeChange free =
      free_around(max_starters, tasks_running, &ResourceAmount<int>::decreaseVirtualResourcesByRequirements);
  follow_free_initiators(*this, changed(free), [&](RunClassRec& record) {
    record.decreaseVirtualResourcesByRequirements(free.before, free.after, free.before_last, free.after_last);
  });
}

void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type role) {
  if (role == OWNS_STEP) {
    steps_scheduled.decreaseRealResourcesByRequirements();
    return;
  }
  steps_running.decreaseRealResourcesByRequirements();
  exclusive_use.decreaseRealResourcesByRequirements();
  // For a real take the second pair of values describes space 0, not the last interfering space,
  // and the record's method reads it that way.
  const FreeChange free = free_around_real_take(max_starters, tasks_running);
  follow_free_initiators(*this, free.before != free.after, [&](RunClassRec& record) {
    record.decreaseRealResourcesByRequirements(free.before, free.after, free.before_last, free.after_last);
  });
}

// A: the class's machines with free initiators (nodes); B: its free initiators (initiators).
void RunClassRec::increaseVirtualResourcesByRequirements(int before, int after, int before_last, int after_last) {
  const int cur = current_space();
  const int last = last_space();
  const FreeChange free =
      limited_by(free_around(max, count, &ResourceAmount<int>::increaseVirtualResourcesByRequirements),
                 {before, after, before_last, after_last});
  const int gained = std::max(free.after - free.before, 0);
  const int gained_last = std::max(free.after_last - free.before_last, 0);
  // The record's own count has already been changed by now; without a class record just the
  // class-wide totals are left out.
  if (class_rec == nullptr) return;
  // The machine is counted once, when it goes from no free initiator to some: 0 to 2 adds one
  // machine, 1 to 3 adds none.
  if (free.before <= 0 && free.after > 0) class_rec->nodes.increaseVirtual(1, cur, cur);
  class_rec->initiators.increaseVirtual(gained, cur, last);
  if (!spans_later_spaces()) return;
  if (free.before_last <= 0 && free.after_last > 0) class_rec->nodes.increaseVirtual(1, last, last);
  // The call above already covered the last space with the current space's gain, so only the
  // difference is added. With gains of 2 now and 3 in the last space, 1 more goes there; the
  // difference may also be negative.
  class_rec->initiators.increaseVirtual(gained_last - gained, last, last);
}

void RunClassRec::decreaseVirtualResourcesByRequirements(int before, int after, int before_last, int after_last) {
  const int cur = current_space();
  const int last = last_space();
  const FreeChange free =
      limited_by(free_around(max, count, &ResourceAmount<int>::decreaseVirtualResourcesByRequirements),
                 {before, after, before_last, after_last});
  const int lost = std::max(free.before - free.after, 0);
  const int lost_last = std::max(free.before_last - free.after_last, 0);
  if (class_rec == nullptr) return;
  // The opposite crossing: the machine leaves the class's total when its last free initiator goes,
  // so 3 to 1 changes nothing and 1 to 0 takes one away.
  if (free.before > 0 && free.after <= 0) class_rec->nodes.decreaseVirtual(1, cur, cur);
  class_rec->initiators.decreaseVirtual(lost, cur, last);
  if (!spans_later_spaces()) return;
  if (free.before_last > 0 && free.after_last <= 0) class_rec->nodes.decreaseVirtual(1, last, last);
  // Corrects the last space as in the release. If 2 are lost now and none there, the amount is -2,
  // which gives back what the ranged call took.
  class_rec->initiators.decreaseVirtual(lost_last - lost, last, last);
}

void RunClassRec::decreaseRealResourcesByRequirements(int real_before, int real_after, int space0_before,
                                                      int space0_after) {
  const int last = last_space();
  // before/after: for real; before_last/after_last: in space 0.
  const FreeChange free =
      limited_by(free_around_real_take(max, count), {real_before, real_after, space0_before, space0_after});
  const int lost = std::max(free.before - free.after, 0);
  if (class_rec == nullptr) return;
  // Space 0 is judged apart from the real amounts, as the machine can run out of free initiators
  // in one and not in the other.
  const bool lost_now = free.before_last > 0 && free.after_last <= 0;
  ResourceAmount<int>& machines = class_rec->nodes;
  if (free.before > 0 && free.after <= 0) {
    // The machine no longer has a free initiator of the class for real; space 0 keeps its value
    // unless it lost it there too.
    machines.decreaseReal(1, last);
    if (!lost_now) machines.increaseVirtual(1, 0, 0);
  } else if (lost_now) {
    // The class still has a free initiator here for real, or had none before, so only space 0
    // gives up the machine.
    machines.decreaseVirtual(1, 0, 0);
  }
  class_rec->initiators.decreaseReal(lost, last);
  // The real take is expected to lower space 0 by the same amount, so only the difference is
  // settled. If 2 are lost for real and 1 in space 0, the result is -1 and one initiator is
  // returned to space 0.
  const int lost_in_space0 = std::max(free.before_last - free.after_last, 0) - lost;
  class_rec->initiators.decreaseVirtual(lost_in_space0, 0, 0);
}

// --- The START_CLASS table and the reservation availability texts --------------------------------

int cmMachine::GetStartExprCount(const string& class_name, int* limit, int* count, int value, int mode) {
  // The names, limits and counts are parallel: position i in the name list indexes both arrays.
  // Returns 0 if the class is in the table and 1 if not; a mode other than 0 or 1 merely tests for
  // presence.
  UiListCursor cursor = nullptr;
  int i = 0;
  for (string* name = start_class_names.next(cursor); name != nullptr; name = start_class_names.next(cursor), ++i) {
    if (*name != class_name) continue;
    if (mode == 0) {
      // Setting a limit also restarts the count, so starts counted under the old limit are not
      // held against the new one.
      start_class_limits[i] = value;
      start_class_counts[i] = 0;
    } else if (mode == 1) {
      // Either output may be null when the caller wants just one of the values.
      if (limit != nullptr) *limit = start_class_limits[i];
      if (count != nullptr) *count = start_class_counts[i];
    }
    return 0;
  }
  return 1;
}

string cmMachine::RESAvailabilityString(RESAvailability value) {
  constexpr DebugMask kText = D_NOHEADER | D_NLS;
  string text;
  // Switching on the int value lets a number outside the enumeration reach the default and come
  // back as "UNKNOWN".
  switch (static_cast<int>(value)) {
    case RES_AVAILABLE:
      return string("Available for use by a reservation.");
    case RES_NOT_IN_MACHINE_LIST:
      // The message number and the code in the text advance together, 3 with 802 up to 8 with 807,
      // so a new case needs a matching pair of its own.
      dprintfToBuf(text, kText, 53, 3, "4083-802 This machine is not in the Central Manager's machine list.");
      return text;
    case RES_STARTD_DOWN:
      dprintfToBuf(text, kText, 53, 4, "4083-803 Startd is not running.");
      return text;
    case RES_NONPREEMPTABLE_STEP:
      dprintfToBuf(text, kText, 53, 5, "4083-804 One or more nonpreemptable steps are running.");
      return text;
    case RES_FLUSHED:
      dprintfToBuf(text, kText, 53, 6, "4083-805 Startd is in flush state.");
      return text;
    case RES_DRAINED:
      dprintfToBuf(text, kText, 53, 7, "4083-806 Startd is in draining or drained state.");
      return text;
    case RES_SUSPENDED:
      dprintfToBuf(text, kText, 53, 8, "4083-807 Startd is in suspend state.");
      return text;
    default:
      return string("UNKNOWN");
  }
}
