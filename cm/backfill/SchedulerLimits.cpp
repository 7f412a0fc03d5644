// The scheduler base's limit checks: the running-step quotas of a step's schedd, user, group,
// user within class and class (check_global_quotas), the slots reserved for the top dogs
// (check_policy) and the max_total_tasks limits (check_max_limit).
//
// Every limit is compared with the counter's value over the current step's virtual spaces
// (ResourceAmount::getVirtual()); user messages print the real value, debug lines both. A
// negative limit is no limit. The caller holds the pass's locks; nothing here takes one.
#include <climits>

#include "ClassRec.h"
#include "GroupRec.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "UserRec.h"
#include "cmMachine.h"
#include "qm/DebugFlags.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/StepVars.h"

namespace {

// Whether one more running step (or, for the top-dog test, reserved steps + 1) fits the limit.
bool at_limit(int limit, int running) { return limit >= 0 && running >= limit; }

// Leaves the one running-limit bit of the failing entity.
void mark_running_limit(cmStep* step, unsigned int bit) {
  // The whole group is cleared before one bit is set, so a refusal left by an earlier look cannot
  // stand beside the new one.
  step->flags &= ~static_cast<unsigned int>(Scheduler::RUNNING_LIMIT_BITS);
  step->flags |= bit;
}

}  // namespace

// Adds up minimum instances times initiators per node. A step with one node of 3 instances at 4
// initiators and another of 1 instance at 8 needs 12 + 8 = 20 tasks.
int Scheduler::minimum_tasks(cmStep* step) {
  long long tasks = 0;
  UiListCursor cursor = nullptr;
  for (Node* node = step->nodes().next(cursor); node != nullptr; node = step->nodes().next(cursor)) {
    // The cast on the first factor makes the product itself 64 bits wide; casting the finished
    // product would be too late.
    tasks += static_cast<long long>(node->min_instances) * node->initiatorCount(0);
  }
  return clamp_to_int(tasks);
}

// The limits are tested in the order schedd, user, group, user within class, class, and the first
// failure returns. A step over both its user and its class limit therefore carries just the user
// bit. A limit of 5 refuses at 5 running steps and passes at 4; a limit of 0 refuses from the
// start.
int Scheduler::check_global_quotas(cmStep* step) {
  const char* id = step->id().chars();
  if (step->flags & Step::SCHEDD_DOWN) {
    _qmexcept_File = "cm/Scheduler";
    _qmexcept_Line = 2781;
    _qmexcept_Exit = 1;
    qmexcept("Schedd for step %s is not available.", id);
  }

  // A wrapping narrowing would turn a huge limit into -1, "not specified": saturate instead.
  const int wall_clock = clamp_to_int(step->stepVars()->wall_clock_limit.hard);
  dprintfx(D_NEGOTIATE, 0, "Job step %s limit is %d\n", id, wall_clock);
  // This refusal returns before the quota tests and leaves the running-limit bits as they were.
  if (wall_clock == -1) {
    dprintfx(D_ALWAYS, 0, "Job step %s is not scheduled because limit is not specified\n", id);
    // addUserMessage puts the daemon's name in front of the arguments, so the first %s of the text
    // is already supplied and must not be passed here.
    addUserMessage(step, 2, "%s: 4083-851 Wall_clock_limit not specified, but is required when using this scheduler.\n");
    return -1;
  }

  cmMachine* schedd = step->schedd_machine;
  // The decision rests on the virtual count, while the user message shows the real one. With a
  // limit of 5, 3 real and 5 virtual steps, the step is refused although the message speaks of 3
  // running steps.
  if (schedd != nullptr && at_limit(schedd->scheduled_limit, schedd->steps_scheduled.getVirtual())) {
    const char* name = schedd->name().chars();
    // This text has no newline. The next call adds the limit with D_NOHEADER, so the two calls
    // form one log line and must stay together.
    dprintfx(D_NEGOTIATE, 0, "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum", name,
             schedd->steps_scheduled.amount, schedd->steps_scheduled.getVirtual());
    dprintfx(D_NEGOTIATE | D_NOHEADER, 0, " of %d; step skipped\n", schedd->scheduled_limit);
    addUserMessage(step, 10,
                   "%s: 4083-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                   "considered.\n",
                   name, schedd->steps_scheduled.amount, schedd->scheduled_limit, id);
    mark_running_limit(step, Step::MAX_RUNNING_SCHEDD);
    return -1;
  }

  UserRec* user = step->user_rec;
  // A step without a user record skips this test, as do the group and class tests below when their
  // record is null.
  if (user != nullptr && at_limit(user->max_steps_running, user->steps_running.getVirtual())) {
    dprintfx(D_NEGOTIATE, 0, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", user->name.chars(),
             user->steps_running.amount, user->steps_running.getVirtual(), user->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, 0, " step skipped\n");
    addUserMessage(step, 7, "%s: 4083-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   user->name.chars(), user->steps_running.amount, user->max_steps_running, id);
    mark_running_limit(step, Step::MAX_RUNNING_USER);
    return -1;
  }

  GroupRec* group = step->group_rec;
  if (group != nullptr && at_limit(group->max_steps_running, group->steps_running.getVirtual())) {
    dprintfx(D_NEGOTIATE, 0, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;",
             group->name.chars(), group->steps_running.amount, group->steps_running.getVirtual(),
             group->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, 0, " step skipped\n");
    addUserMessage(step, 8,
                   "%s: 4083-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   group->name.chars(), group->steps_running.amount, group->max_steps_running, id);
    mark_running_limit(step, Step::MAX_RUNNING_GROUP);
    return -1;
  }

  ClassRec* record = step->class_rec;
  AuxClassRec* class_user = step->user_class_rec;
  // The user-within-class quota is asked under the backfill kind alone; under the other kinds this
  // record is not looked at.
  if (kind == BACKFILL && class_user != nullptr &&
      at_limit(class_user->max_steps_running, class_user->steps_running.getVirtual())) {
    // The class-user record can be present while the class or user record is null. The empty names
    // keep a null pointer from reaching a %s conversion.
    const char* class_name = record != nullptr ? record->className() : "";
    const char* user_name = user != nullptr ? user->name.chars() : "";
    dprintfx(D_NEGOTIATE, 0, "\tClass-user %s-%s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", class_name,
             user_name, class_user->steps_running.amount, class_user->steps_running.getVirtual(),
             class_user->max_steps_running);
    // The numbered conversions fix which argument goes where: 2 is the user and 3 the class. The
    // arguments therefore follow the message, not the debug line above, which names the class
    // first.
    addUserMessage(step, 31,
                   "%1$s: 4083-881 User %2$s in Class %3$s is busy: steps running=%4$d,  max=%5$d when Step %6$s is "
                   "being considered.\n",
                   user_name, class_name, class_user->steps_running.amount, class_user->max_steps_running, id);
    mark_running_limit(step, CLASS_USER_RUNNING_LIMIT);
    return -1;
  }

  if (record != nullptr && at_limit(record->max_jobs, record->steps_running.getVirtual())) {
    dprintfx(D_NEGOTIATE, 0, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", record->className(),
             record->steps_running.amount, record->steps_running.getVirtual(), record->max_jobs);
    addUserMessage(step, 9,
                   "%s: 4083-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                   record->className(), record->steps_running.amount, record->max_jobs, id);
    mark_running_limit(step, CLASS_RUNNING_LIMIT);
    return -1;
  }

  // A step that passed every quota loses its old refusal bits here. Under the backfill kind they
  // stay, because there the look that calls this clears them itself.
  if (kind != BACKFILL) step->flags &= ~static_cast<unsigned int>(RUNNING_LIMIT_BITS);
  return 0;
}

// Counts how many reserved top dogs share the step's schedd, group, user and class, then treats
// those steps as if they were already running. With a user maximum of 10 and 7 virtual steps, 2
// reserved top dogs give 9 and leave room for this step, while 3 give 10 and refuse it.
int Scheduler::check_policy(cmStep* step, UiList<Backfill>& top_dogs) {
  int same_schedd = 0, same_group = 0, same_user = 0, same_class = 0;
  UiListCursor cursor = nullptr;
  for (Backfill* held = top_dogs.next(cursor); held != nullptr; held = top_dogs.next(cursor)) {
    // The records are compared by address. Two null pointers also count as a match, but that has
    // no effect because each test below first requires the step's own record to be present.
    if (held->schedd == step->schedd_machine) ++same_schedd;
    if (held->group == step->group_rec) ++same_group;
    if (held->user == step->user_rec) ++same_user;
    if (held->class_rec == step->class_rec) ++same_class;
  }
  const char* id = step->id().chars();

  UserRec* user = step->user_rec;
  // With no top dog of the same user there is no slot to protect, and the plain quota is left to
  // check_global_quotas. The other three tests follow the same rule.
  if (user != nullptr && same_user > 0 &&
      at_limit(user->max_steps_running, user->steps_running.getVirtual() + same_user)) {
    dprintfx(D_NEGOTIATE, 0,
             "\tUser %s running %d real steps, %d virtual steps with maximum of %d when top job is being considered\n",
             user->name.chars(), user->steps_running.amount, user->steps_running.getVirtual(), user->max_steps_running);
    // The figure shown is the real running count without the reserved steps, so it may be below
    // the maximum the message names.
    addUserMessage(step, 7, "%s: 4083-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   user->name.chars(), user->steps_running.amount, user->max_steps_running, id);
    // Unlike the quota check, a refusal here sets no bit in the step's flags; the return value
    // carries the whole answer.
    return -1;
  }
  GroupRec* group = step->group_rec;
  if (group != nullptr && same_group > 0 &&
      at_limit(group->max_steps_running, group->steps_running.getVirtual() + same_group)) {
    dprintfx(D_NEGOTIATE, 0,
             "\tGroup %s running %d real steps, %d virtual steps with maximum of %d when top job is being considered\n",
             group->name.chars(), group->steps_running.amount, group->steps_running.getVirtual(),
             group->max_steps_running);
    addUserMessage(step, 8,
                   "%s: 4083-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                   group->name.chars(), group->steps_running.amount, group->max_steps_running, id);
    return -1;
  }
  ClassRec* record = step->class_rec;
  // The class test adds the reserved steps of this class to the virtual count, so max_jobs of 4
  // with 3 running and 1 reserved refuses the step.
  if (record != nullptr && same_class > 0 && at_limit(record->max_jobs, record->steps_running.getVirtual() + same_class)) {
    dprintfx(D_NEGOTIATE, 0, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d when top job is being considered\n",
             record->className(), record->steps_running.amount, record->steps_running.getVirtual(), record->max_jobs);
    addUserMessage(step, 9,
                   "%s: 4083-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                   record->className(), record->steps_running.amount, record->max_jobs, id);
    return -1;
  }
  cmMachine* schedd = step->schedd_machine;
  if (schedd != nullptr && same_schedd > 0 &&
      at_limit(schedd->scheduled_limit, schedd->steps_scheduled.getVirtual() + same_schedd)) {
    const char* name = schedd->name().chars();
    dprintfx(D_NEGOTIATE, 0,
             "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum when top job is being "
             "considered\n",
             name, schedd->steps_scheduled.amount, schedd->steps_scheduled.getVirtual());
    addUserMessage(step, 10,
                   "%s: 4083-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                   "considered.\n",
                   name, schedd->steps_scheduled.amount, schedd->scheduled_limit, id);
    // The schedd case adds a second message giving the reservation as the reason; the user, group
    // and class cases above give just the count.
    addUserMessage(step, 18,
                   "%s: 4083-868 Step %s cannot be scheduled at this time because it requires resources already "
                   "reserved for a higher priority step.\n",
                   id);
    return -1;
  }
  return 0;
}

// The step's minimum tasks are worked out once and tried against the user, group, class-user and
// class limits in turn. The first limit exceeded sets its bit and ends the check, so later limits
// are neither logged nor tested.
int Scheduler::check_max_limit(cmStep* step) {
  const int minimum = minimum_tasks(step);
  // Whether minimum more tasks go past the limit; current is set to the counter's virtual value.
  auto exceeds = [minimum](int limit, const ResourceAmount<int>& tasks, int& current) {
    // The value is stored before the limit is judged, so the debug line after a refusal prints the
    // same count the decision used.
    current = tasks.getVirtual();
    // The new tasks are already in the sum, so reaching the limit is allowed and the test is
    // "greater than". With a limit of 20 and 12 current tasks, a minimum of 8 gives 20 and passes,
    // and 9 gives 21 and fails. The sum is formed in 64 bits because two large int values could
    // overflow.
    return limit >= 0 && static_cast<long long>(minimum) + current > limit;
  };
  int current = 0;

  UserRec* user = step->user_rec;
  if (user != nullptr) {
    dprintfx(D_FULLDEBUG, 0, "check_max_limit:: UserRec %s, max_total_tasks = %d\n", user->name.chars(),
             user->max_total_tasks);
    if (exceeds(user->max_total_tasks, user->cur_total_tasks, current)) {
      dprintfx(D_NEGOTIATE, 0, "check_max_limit: user %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               user->name.chars(), minimum, user->max_total_tasks, current);
      // The bit is added without clearing the rest of the group, unlike mark_running_limit.
      // Task-limit bits set by an earlier look remain beside it.
      step->flags |= USER_TASK_LIMIT;
      return -1;
    }
  }
  GroupRec* group = step->group_rec;
  if (group != nullptr) {
    dprintfx(D_FULLDEBUG, 0, "check_max_limit:: GroupRec %s, max_total_tasks = %d\n", group->name.chars(),
             group->max_total_tasks);
    if (exceeds(group->max_total_tasks, group->cur_total_tasks, current)) {
      dprintfx(D_NEGOTIATE, 0, "check_max_limit: group %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               group->name.chars(), minimum, group->max_total_tasks, current);
      step->flags |= GROUP_TASK_LIMIT;
      return -1;
    }
  }
  ClassRec* record = step->class_rec;
  AuxClassRec* class_user = step->user_class_rec;
  // The order of the conditions matters: exceeds runs last, after the null test, and it fills
  // current for the message below.
  if (kind == BACKFILL && class_user != nullptr &&
      exceeds(class_user->max_total_tasks, class_user->cur_total_tasks, current)) {
    dprintfx(D_NEGOTIATE, 0, "check_max_limit: class-user %s-%s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
             record != nullptr ? record->className() : "", user != nullptr ? user->name.chars() : "", minimum,
             class_user->max_total_tasks, current);
    step->flags |= CLASS_USER_TASK_LIMIT;
    return -1;
  }
  if (record != nullptr) {
    dprintfx(D_FULLDEBUG, 0, "check_max_limit:: ClassRec %s, max_total_tasks = %d\n", record->className(),
             record->max_total_tasks);
    if (exceeds(record->max_total_tasks, record->cur_total_tasks, current)) {
      dprintfx(D_NEGOTIATE, 0, "check_max_limit: class %s requesting minimum %d. max_total_tasks=%d, current=%d.\n",
               record->className(), minimum, record->max_total_tasks, current);
      step->flags |= CLASS_TASK_LIMIT;
      return -1;
    }
  }

  // Reached when no limit was exceeded. The backfill kind keeps the bits, so its callers cannot
  // take a return of 0 to mean that they are clear.
  if (kind != BACKFILL) step->flags &= ~static_cast<unsigned int>(TASK_LIMIT_BITS);
  return 0;
}

// Charges a placement against what the top dogs will find at their delay time. With 4 initiators
// per instance and an allocation of 3 tasks, 12 is taken: 16 free starters on a machine reserved
// for one top dog become 4. The subtraction does not stop at zero, so the fields can go negative.
void Scheduler::adjust_resource_count(UiList<Backfill>& top_dogs, UiList<Machine_Allocation>* allocations,
                                      cmStep* step, Node* node) {
  if (allocations == nullptr || node == nullptr) return;
  const int need = node->initiatorCount(0);
  UiListCursor at = nullptr;
  for (Machine_Allocation* allocation = allocations->next(at); allocation != nullptr;
       allocation = allocations->next(at)) {
    cmMachine* machine = allocation->machine;
    if (machine == nullptr) continue;
    // The product is formed in 64 bits and then clamped, so a large task count cannot wrap into a
    // negative amount that would add starters.
    const int taken = clamp_to_int(static_cast<long long>(need) * allocation->num_tasks);
    UiListCursor cursor = nullptr;
    // The position serves the debug line alone; it advances together with the list cursor.
    int position = 0;
    for (Backfill* held = top_dogs.next(cursor); held != nullptr; held = top_dogs.next(cursor), ++position) {
      for (int n = 0; n < held->node_count; ++n) {
        // Both the array of maps and a single entry may be null, and either case means this node
        // has no machine to compare.
        BitVector* reserved = held->vector_map_to_run != nullptr ? held->vector_map_to_run[n] : nullptr;
        // The machine's index is its bit number in the node's map, so a set bit means the machine
        // is reserved for that node.
        if (reserved == nullptr || !reserved->test(machine->index)) continue;
        dprintfx(D_NEGOTIATE, 0, "Adjust resource for machine %s, index %d, j %d, n %d\n", machine->name().chars(),
                 machine->index, position, n);
        // Class initiators are charged just when the step and the top dog share a class, since
        // another class does not draw on them. Starters serve the machine as a whole and are
        // charged either way.
        if (step->class_rec == held->class_rec) machine->free_class_initiators_at_delay_time -= taken;
        machine->free_starters_at_delay_time -= taken;
        // One matching node is enough: the machine is charged once per top dog even if several of
        // its nodes reserve it. A second top dog with the same machine charges it again, so 12
        // tasks then take 24 starters.
        break;
      }
    }
  }
}
