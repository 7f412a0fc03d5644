// The modify command's changes that reach into the queues and the machines: the wall-clock
// extension (the limits, the end times and the two wall-clock queues), the execution factor (the
// gang cells of the step's machines and the system preemption of an unpreemptable step) and the
// class and system-priority changes (the step leaves its queues and class records and comes back
// under its new values). All run with queues_lock and the step's write lock held (UserCmd.h).
#include "ClassRec.h"
#include "Scheduler.h"
#include "UserCmd.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Log.h"
#include "qm/NodeSchedule.h"
#include "qm/Stanzas.h"
#include "qm/StepVars.h"
#include "qm/TracedLock.h"

namespace {

const char kChanges[] = "virtual void ModifyJobInboundTransaction::do_command()";
// The largest 32-bit int. extend_limit treats a limit at or above it as unlimited and does not
// prolong it.
constexpr long long kUnlimited = 2147483647LL;
// A marker among the execution factors, not a larger weight: going to it or away from it takes its
// own path in change_execution_factor.
constexpr int kUnpreemptable = 99;
// Scheduler kinds that keep no steps on the central manager's wall-clock queues.
constexpr int kExternalScheduler = 2;
constexpr int kGangScheduler = 3;

// The texts and fields of one of the two limit kinds.
struct LimitKind {
  // These texts are used as formats by extend_limit, so their placeholders must match its
  // arguments: the step id alone, two long long values for the current and original limits, and
  // the id with an int end time for the added text.
  const char* not_specified;
  const char* unlimited;
  const char* not_queued;
  const char* removed;
  const char* current;
  const char* original;
  const char* added;
  // The member pointers let one function serve both limits. The same field is used in the current
  // and in the original limit pair, so the two stay in step.
  long long LimitPair::*field;
  void (cmStep::*adjust)(int);
  int cmStep::*end_time;
};

// Filled by position, so the order of the entries must follow the fields of LimitKind; most of
// them are plain strings, and the compiler would not notice two that are swapped.
const LimitKind kHardLimit = {
    "Hard Wall Clock Limit is not specified for step %s.\n",
    "Hard Wall Clock Limit is unlimited for step %s.\n",
    "Step %s is not in Hard Wall Clock Limit queue.\n",
    "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s from wallclockhardqueue\n",
    "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with end_time of %d to "
    "wallclockhardqueue\n",
    &LimitPair::hard,
    &cmStep::adj_expected_end_time,
    &cmStep::expected_end_time,
};

const LimitKind kSoftLimit = {
    "Soft Wall Clock Limit is not specified for step %s.\n",
    "Soft Wall Clock Limit is unlimited for step %s.\n",
    "Step %s is not in Soft Wall Clock Limit queue.\n",
    "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s from wallclocksoftqueue\n",
    "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
    "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with end_time of %d to "
    "wallclocksoftqueue\n",
    &LimitPair::soft,
    &cmStep::adj_soft_limit_end_time,
    &cmStep::soft_limit_end_time,
};

// Tells the kinds apart by address, not by content. A LimitKind must therefore be passed on by
// reference: a copy of kHardLimit would be given the soft queue.
cmTimeDelayQueue& queue_of(const LimitKind& kind) {
  cm* central = cm::thecm;
  if (&kind == &kHardLimit) return central->wallclockhardqueue;
  return central->wallclocksoftqueue;
}

// Prolongs one limit kind of the step and answers 1, or answers 0 with nothing changed if the
// limit is not specified or is unlimited. The caller uses the answer to tell the schedd which
// limits were prolonged.
int extend_limit(const LimitKind& kind, cmStep* step, long long seconds, int leave_queues) {
  const char* id = step->id().chars();
  StepVars* vars = step->stepVars();
  // References into the step variables: the assignments further down change the step itself.
  long long& limit = vars->wall_clock_limit.*kind.field;
  long long& original = vars->original_wall_clock_limit.*kind.field;
  if (limit == -1) {
    dprintfx(D_FULLDEBUG, 0, kind.not_specified, id);
    return 0;
  }
  if (limit >= kUnlimited || original >= kUnlimited) {
    dprintfx(D_FULLDEBUG, 0, kind.unlimited, id);
    return 0;
  }
  cmTimeDelayQueue& queue = queue_of(kind);
  bool requeue = false;
  // The step is out of the queue while its end time changes, and goes back only if it was really
  // there. With leave_queues set, requeue stays false and the queue is not touched at all.
  if (!leave_queues) {
    requeue = queue.dequeue(step) == 1;
    dprintfx(D_FULLDEBUG, 0, requeue ? kind.removed : kind.not_queued, id);
  }
  // Both old values are copied first, because the references show the new ones after the
  // assignments and the log needs both.
  const long long old_limit = limit;
  const long long old_original = original;
  limit = StepVars::prolonged_limit(old_limit, seconds);
  original = StepVars::prolonged_limit(old_original, seconds);
  dprintfx(D_FULLDEBUG, 0, kind.current, old_limit, limit);
  dprintfx(D_FULLDEBUG, 0, kind.original, old_original, original);
  (step->*kind.adjust)(static_cast<int>(seconds));
  if (requeue) {
    queue.enqueue(step);
    dprintfx(D_FULLDEBUG, 0, kind.added, id, step->*kind.end_time);
  }
  return 1;
}

// Narrower than the states in which a wall-clock extension is allowed: pending and preempted steps
// do not count as started.
bool started(const cmStep* step) { return step->state == Step::STARTING || step->state == Step::RUNNING; }

// The states from which an ordinary factor (1 to 3) may be set on a step not at 99.
bool factor_state(const cmStep* step) {
  switch (step->state) {
    case Step::IDLE:
    case Step::HOLD:
    case Step::DEFERRED:
    case Step::NOTQUEUED:
    case Step::STARTING:
    case Step::RUNNING:
      return true;
    default:
      return false;
  }
}

// The machines of the step's machine list, in its order.
template <class Fn>
void for_each_machine(cmStep* step, Fn fn) {
  // Entries that are not a cmMachine are skipped. No lock is taken here, so the callback locks the
  // machine it is given.
  UiListCursor cursor = nullptr;
  for (QmMachine* machine = step->getFirstMachine(cursor); machine != nullptr; machine = step->getNextMachine(cursor)) {
    if (auto* own = dynamic_cast<cmMachine*>(machine)) fn(own);
  }
}

// Only leaves a mark. do_command looks at it after the queues and the step are unlocked and taps
// the negotiator thread then.
void request_negotiation() { cm::thecm->negotiation_requested = 1; }

}  // namespace

// --- Wall-clock extension ------------------------------------------------------------------------

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep* step, long long seconds, int leave_queues) {
  return extend_limit(kHardLimit, step, seconds, leave_queues);
}

// A soft limit that has already run out is not prolonged. The hard limit is handled by its own
// call, so it can still be extended for the same step.
int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep* step, long long seconds, int leave_queues) {
  if (step->soft_limit_passed) {
    dprintfx(D_FULLDEBUG, 0, "Soft Wall Clock Limit is already expired for step %s.\n", step->id().chars());
    return 0;
  }
  return extend_limit(kSoftLimit, step, seconds, leave_queues);
}

// Checks the minutes and the reservations before it touches a limit, then tries the hard and the
// soft limit independently. If neither can be prolonged, the answer is still MODIFY_OK, but
// nothing is sent to the schedd.
int ModifyJobInboundTransaction::change_wall_clock(cmStep* step, Element* value) {
  // Only what this change prolongs goes on to the schedd.
  forward = false;
  const int minutes = int_value(value);
  dprintfx(D_FULLDEBUG, 0, "Increase Wall Clock Limits by %lld minutes\n", static_cast<long long>(minutes));
  // Fewer than one minute would shorten the limits, and the sums below them would read as unlimited.
  if (minutes < 1) {
    dprintfx(D_ALWAYS, 0, "%s: %d is not a valid value for WCLIMIT_ADD_MIN.  Step %s will not be changed.\n",
             kChanges, minutes, step->id().chars());
    return MODIFY_INVALID_VALUE;
  }
  // Widened before multiplying, so the product is not computed in int: 90 minutes give 5400
  // seconds, and 40,000,000 minutes give 2,400,000,000, which an int cannot hold.
  const long long seconds = static_cast<long long>(minutes) * 60;
  if (step->overlapWithReservation(clamp_to_int(seconds))) {
    dprintfx(D_ALWAYS, 0,
             "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s would overlap with a "
             "reservation if its wall clock limit is extended.\n",
             step->id().chars());
    return MODIFY_RESERVATION_OVERLAP;
  }
  const Scheduler* scheduler = cm::thecm->scheduler;
  // Without a scheduler the kind is 0, and the wall-clock queues are kept up as usual.
  const int kind = scheduler != nullptr ? scheduler->kind : 0;
  int leave_queues = 0;
  if (kind == kExternalScheduler || kind == kGangScheduler) {
    // The schedd's order carries this bit next to the type, together with the bits below for each
    // limit that was really prolonged.
    type_word |= kNoWallClockQueues;
    leave_queues = 1;
  }
  if (extend_hard_wall_clock_limit(step, seconds, leave_queues)) {
    type_word |= kHardExtended;
    forward = true;
  }
  if (extend_soft_wall_clock_limit(step, seconds, leave_queues)) {
    type_word |= kSoftExtended;
    forward = true;
  }
  return MODIFY_OK;
}

// --- Execution factor ------------------------------------------------------------------------------

int ModifyJobInboundTransaction::change_execution_factor(cmStep* step, Element* value) {
  // The state checks come first, then the factor is stored, then the machines are brought in line.
  // Three cases reach the machines: leaving 99 clears the unpreemptable mark and rewrites the
  // cells, going to 99 preempts the other steps, and another change on a started step only
  // rewrites the cells. A change from 2 to 3 on an idle step just stores the factor.
  const int factor = int_value(value);
  dprintfx(D_FULLDEBUG, 0, "Modify execution factor to be %d\n", factor);
  const int old = step->execution_factor;
  const char* id = step->id().chars();
  const string who = requester_text(false);
  if (factor == kUnpreemptable && !started(step)) {
    dprintfx(D_ALWAYS, 0,
             "User %s cannot change execution factor to 99 (meaning unpreemptable) for step %s since it is neither "
             "running nor starting.\n",
             who.chars(), id);
    return MODIFY_UNPREEMPTABLE_STATE;
  }
  if (factor >= 1 && factor <= 3) {
    // The way back from 99 is open only to a started step, while a step with an ordinary factor
    // may also be idle, held, deferred or not queued.
    if (old == kUnpreemptable && !started(step)) {
      dprintfx(D_ALWAYS, 0,
               "User %s cannot change execution factor of unpreemptable (99) step %s back to 1-3 since the step is "
               "neither running nor starting.\n",
               who.chars(), id);
      return MODIFY_UNPREEMPTABLE_STATE;
    }
    if (old != kUnpreemptable && !factor_state(step)) {
      dprintfx(D_ALWAYS, 0,
               "User %s cannot change execution factor of step %s since it is neither idle, held, deferred, "
               "notqueued, starting, nor running.\n",
               who.chars(), id);
      return MODIFY_FACTOR_STATE;
    }
  }
  // Placed after the checks, so an unchanged factor is still refused in a wrong state; otherwise
  // it succeeds without touching any machine.
  if (factor == old) return MODIFY_OK;
  step->execution_factor = factor;
  if (old == kUnpreemptable) {
    rewrite_gang_cells(step, true);
    request_negotiation();
  } else if (factor == kUnpreemptable) {
    preempt_for_unpreemptable(step);
  } else if (started(step)) {
    rewrite_gang_cells(step, false);
    request_negotiation();
  }
  return MODIFY_OK;
}

// Enters the step again in the gang matrix cells it already occupies at its own level, after the
// new factor has been stored. Cells of other steps are left as they are. The flag is true only
// when the step leaves factor 99.
void ModifyJobInboundTransaction::rewrite_gang_cells(cmStep* step, bool clear_unpreemptable) {
  const int level = step->mplID();
  for_each_machine(step, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kChanges);
    // Undoes the mark that preempt_for_unpreemptable sets at its end.
    if (clear_unpreemptable) machine->unpreemptable_running = 0;
    machine->set_flag(cmMachine::MATRIX_CHANGED);
    const int slots = machine->node_schedule->getStarterSlotCount();
    for (int slot = 0; slot < slots; ++slot) {
      if (machine->queryGangMatrixSlot(slot, level) == step) machine->consumeGangMatrixSlot(slot, level, step);
    }
  });
}

// Clears the step's machines for it in three passes: gather the other steps placed there, preempt
// each of them, then mark the machines as running an unpreemptable step. Each machine is locked
// only for its own part of the first and last pass.
void ModifyJobInboundTransaction::preempt_for_unpreemptable(cmStep* step) {
  static const char kFn[] = "ModifyJobInboundTransaction::preempt_for_unpreemptable";
  cm* central = cm::thecm;
  // The victims are gathered under each machine's lock (a step on two of the machines once) and
  // preempted after it is released, since preempting a step changes the machines it holds.
  Vector<cmStep*> victims(0, 5);
  for_each_machine(step, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kChanges);
    machine->machine_steppath.for_each([&](cmStep* placed) {
      // The step itself is among those on the machine and must not become its own victim.
      if (placed == step || victims.find(placed)) return;
      // Keeps the victim alive once the machine's lock is gone; the reference is given back at the
      // end of its turn in the loop below.
      placed->get_ref(kFn);
      victims.insert(placed);
    });
  });
  for (int i = 0; i < victims.size(); ++i) {
    cmStep* victim = victims[i];
    // Read before the preemption, because the state is overwritten below; a running victim is then
    // remembered as running.
    const int remembered = victim->state;
    // Set before the preemption, so that its one order names the unpreemptable step.
    victim->preempting_step_id = step->id();
    victim->preempt();
    if (central->scheduler != nullptr) central->scheduler->manage_wallclockqueue(victim);
    // The step leaves its queue under the old state and is filed again under the new one, so the
    // state must not change while it is still queued.
    central->dequeue_step(victim);
    victim->change_state(Step::PREEMPT_PENDING);
    central->enqueue_step(victim);
    // Written after the state change and the requeueing, so that the state from before the
    // preemption is what remains.
    victim->last_queued_state = remembered;
    request_negotiation();
    dprintfx(D_ALWAYS, 0, "Step %s to be system-preeempted by unpreemptable step %s.\n", victim->id().chars(),
             step->id().chars());
    victim->rel_ref(kFn);
  }
  for_each_machine(step, [&](cmMachine* machine) {
    MachineLockGuard lock(machine, kChanges);
    machine->unpreemptable_running = 1;
  });
}

// --- Class and system priority ---------------------------------------------------------------------

int ModifyJobInboundTransaction::change_class(cmStep* step, Element* value) {
  // Both class tests come before any change, so a refusal leaves the step as it was. After them
  // the step leaves its queues and records under the old class, gets the new class, records and
  // priority, and is filed again; no later step can refuse.
  cm* central = cm::thecm;
  const string new_class = string_value(value);
  dprintfx(D_FULLDEBUG, 0, "Modify JOB_CLASS to be %s\n", new_class.chars());
  const string group = step->stepVars()->group;
  const string owner = step->ownerName();
  int code = MODIFY_OK;
  // Both tests run, and the second one overrides the first: if neither the group nor the owner may
  // use the class, the answer is MODIFY_CLASS_USER with the owner's name.
  if (!parse_group_in_class(group.chars(), new_class.chars(), nullptr)) {
    dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for group \"%s\".\n", new_class.chars(), group.chars());
    code = MODIFY_CLASS_GROUP;
    refused_name = group;
  }
  if (!parse_user_in_class(owner.chars(), new_class.chars(), nullptr)) {
    dprintfx(D_ALWAYS, 0, "Class \"%s\" is not valid for user \"%s\".\n", new_class.chars(), owner.chars());
    code = MODIFY_CLASS_USER;
    refused_name = owner;
  }
  if (code != MODIFY_OK) return code;

  dprintfx(D_FULLDEBUG, 0, "queues before changing class name:\n");
  central->show_queues(step);
  // Done while the step still has its old class, records and priority, since those are what it was
  // filed under.
  central->dequeue_step(step);
  central->leave_user_queues(step);
  // Kept because the step's pointer is replaced below, and the old record is looked at once more
  // after the move.
  AuxClassRec* old_user_class = step->user_class_rec;
  step->stepVars()->job_class = new_class;
  {
    // The lock covers only the lookup of the class record and is released at the end of this
    // block.
    TracedLock hold(central->classpath, "classpath", kChanges, TracedLock::WRITE);
    step->class_rec = central->classpath.do_get(const_cast<char*>(new_class.chars()));
  }
  // The user's and group's class records are looked up through class_rec, so it has to be replaced
  // first. A step without a user or group record keeps its old pointer.
  if (step->user_rec != nullptr) step->user_class_rec = step->user_rec->get_uclass(step->class_rec);
  if (step->group_rec != nullptr) step->group_class_rec = step->group_rec->get_gclass(step->class_rec);
  int class_priority = 0;
  if (class_stanza_priority(new_class.chars(), class_priority)) {
    step->class_sysprio = class_priority;
  } else {
    // Without a configuration of classes the step keeps the priority of its old class.
    dprintfx(D_ALWAYS, 0, "%s: Unable to find class stanza.\n", kChanges);
  }
  // Calculated after class_sysprio has its new value and stored before enqueue_step, so the step
  // is filed under the new priority.
  step->store_sysprio(step->calculate_sysprio());
  central->add_to_user(step);
  central->enqueue_step(step);
  // The step's departure may have made room in its old class, so a record that stood at its
  // maximum is checked again.
  if (old_user_class != nullptr && old_user_class->at_max && old_user_class->test_maxqueued()) {
    old_user_class->check_maxqueued();
  }
  dprintfx(D_FULLDEBUG, 0, "queues after changing class name:\n");
  central->show_queues(step);
  request_negotiation();
  step->recreate_step_vector = 1;
  return MODIFY_OK;
}

// Sets the given number itself instead of calculating a priority. The step is out of its queues
// while the value changes, so it is never filed under one priority while carrying another.
int ModifyJobInboundTransaction::change_sysprio(cmStep* step, Element* value) {
  cm* central = cm::thecm;
  const int priority = int_value(value);
  dprintfx(D_FULLDEBUG, 0, "Modify SYSPRIO to be a fixed value %d\n", priority);
  central->dequeue_step(step);
  central->leave_user_queues(step);
  step->store_sysprio(priority);
  // Set before the step is added and queued again, so the flag and the fixed value are both in
  // place by then.
  step->flags |= Step::FIXED_SYSPRIO;
  central->add_to_user(step);
  central->enqueue_step(step);
  request_negotiation();
  step->recreate_step_vector = 1;
  return MODIFY_OK;
}
