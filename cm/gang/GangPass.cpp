// The gang scheduler's negotiation pass (Gang::do_dispatching, Gang.h): the pass locks, the class
// and machine counts, the sets' totals, recovery and preempted steps, the walk of the waiting
// steps (top dogs and secondary steps), the sets' reorganisation or merge and the immediate steps.
//
// The walk of globalwaitpath keeps a search path of its own and holds the tree's lock only while
// it moves; between two moves it keeps the next step without a reference. That is safe because
// every removal from globalwaitpath holds "Update Queues", which the pass holds from start to end
// (asserted in debug builds).
#include <sys/time.h>
#include <time.h>

#include <cassert>
#include <string>

#include "ClassRec.h"
#include "Gang.h"
#include "NegotiatorCmd.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Adapter.h"
#include "qm/BitArray.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/ResourceAmountTime.h"
#include "qm/TracedLock.h"

namespace {

const char kPassFn[] = "virtual void Gang::do_dispatching()";
const char kWalkFn[] = "virtual void Gang::do_dispatching()";

time_t wall_clock() { return time(nullptr); }

// The pass's own clock in microseconds since the daemon's start.
long long pass_stamp(int daemon_start) {
  // The difference in seconds is widened to long long before it is multiplied, because an int
  // product would overflow after about 2147 seconds. With a daemon start of 1000 and a clock of
  // 1005 s and 250000 us the result is 5250000.
  struct timeval now = {0, 0};
  gettimeofday(&now, nullptr);
  return (static_cast<long long>(now.tv_sec) - daemon_start) * 1000000LL + now.tv_usec;
}

// The real amount becomes 0 now; the spaces after the last interfering one keep theirs.
void zero_real(ResourceAmount<int>& amount) {
  // First space that does not interfere with now. If the last interfering space is also the last
  // space there is none, and the range passed to increaseVirtual would be empty, hence the test.
  const int space = ResourceAmountTime::lastInterferingVirtualSpace + 1;
  if (space < ResourceAmountTime::numberVirtualSpaces) {
    // This must run before the real amount is cleared, because it hands the old amount to the
    // later spaces. With an amount of 4, those spaces gain 4 here and lose the same 4 when the
    // real amount drops to 0.
    amount.increaseVirtual(amount.amount, space, ResourceAmountTime::numberVirtualSpaces - 1);
  }
  amount.amount = 0;
}

// k more now and in the interfering spaces only.
void add_now(ResourceAmount<int>& amount, int k) {
  amount.increaseReal(k, ResourceAmountTime::lastInterferingVirtualSpace);
}

// Runs visit on the classes in tree order with classpath write-locked for the whole walk, so visit
// may change the records but has to use helpers that take no classpath lock themselves, as
// class_by_name does.
template <class F>
void for_each_class(cm* daemon, F visit) {
  TracedLock hold(daemon->classpath, "classpath", kPassFn, TracedLock::WRITE);
  BT_Path::Path path(0, 5);
  for (void* c = daemon->classpath.tree_path.locate_first(path); c != nullptr;
       c = daemon->classpath.tree_path.locate_next(path)) {
    visit(static_cast<ClassRec*>(c));
  }
}

// The class of the name; the caller holds classpath.
ClassRec* class_by_name(cm* daemon, const char* name) {
  // A linear search in tree order: the first class whose name matches wins, and a name without a
  // class gives nullptr, which set_up_classes treats as unresolved.
  BT_Path::Path path(0, 5);
  for (void* c = daemon->classpath.tree_path.locate_first(path); c != nullptr;
       c = daemon->classpath.tree_path.locate_next(path)) {
    if (strcmpx(static_cast<ClassRec*>(c)->className(), name) == 0) return static_cast<ClassRec*>(c);
  }
  return nullptr;
}

// Class set-up: counters to 0, the domain open, the rules logged, a stale PREEMPT_CLASS list
// resolved again.
void set_up_classes(cm* daemon) {
  for_each_class(daemon, [&](ClassRec* c) {
    dprintfx(D_FULLDEBUG, 0, "Gang::do_dispatch: set up class name = %s\n", c->className());
    // Both counters start each pass at 0 because count_machine adds to them machine by machine.
    // Without the reset the totals of earlier passes would pile up.
    zero_real(c->nodes);
    zero_real(c->initiators);
    // 1 means that the class's domain has no waiting top dog yet. walk_waiting_steps sets it to 0
    // for all classes of a domain once one of its steps is kept as top dog.
    c->gang_scratch_b = 1;
    // After a pass this pointer can still name a Backfill that walk_waiting_steps has deleted. It
    // has to be cleared before the next walk tests it.
    c->gang_scratch_a = nullptr;
    if (StartClassRec* start = c->start_rules) {
      UiListCursor cursor = nullptr;
      for (string* name = start->startclass_constraint_name.next(cursor); name != nullptr;
           name = start->startclass_constraint_name.next(cursor)) {
        dprintfx(D_FULLDEBUG, 0, "Class name %s has start_class %s\n", c->className(), name->chars());
      }
    }
    PreemptClassRec* rules = c->preempt_rules;
    // Leaves the visitor for this class; the walk goes on with the next one.
    if (rules == nullptr) return;
    UiListCursor cursor = nullptr;
    // The position i ties the three lists together: the name at position i takes the type and the
    // priority at the same position. Where a list is shorter than the names, the missing value is
    // logged as 0.
    int i = 0;
    for (string* name = rules->class_names.next(cursor); name != nullptr; name = rules->class_names.next(cursor), ++i) {
      const int type = i < rules->preemption_type.size() ? rules->preemption_type[i] : 0;
      const int priority = i < rules->preemption_priority.size() ? rules->preemption_priority[i] : 0;
      dprintfx(D_FULLDEBUG, 0, "Class name %s has preempt_class %s with preemption_type %d and preemption_priority %d\n",
               c->className(), name->chars(), type, priority);
    }
    // The records are looked up again only while a name was left unresolved, so a fully resolved
    // list costs nothing in later passes.
    if (c->preempt_unresolved == 0 || rules->class_names.count() == 0) return;
    // Cleared first and set again below by a name that still has no class. One missing class
    // therefore makes the whole list be rebuilt in the next pass, by which time the class may
    // exist.
    c->preempt_unresolved = 0;
    while (rules->class_recs.count() > 0) rules->class_recs.delete_first();
    cursor = nullptr;
    for (string* name = rules->class_names.next(cursor); name != nullptr; name = rules->class_names.next(cursor)) {
      ClassRec* record = class_by_name(daemon, name->chars());
      rules->class_recs.insert_last(record);
      // "allclasses" is a keyword and needs no class of that name. Counting it as unresolved would
      // force a rebuild in each pass.
      if (record == nullptr && strcmpx(name->chars(), "allclasses") != 0) c->preempt_unresolved = 1;
    }
  });
}

// Writes log lines only; the scheduling state is not changed here.
void log_adapters(cmMachine* machine) {
  ContextList<QmAdapter>& adapters = machine->adapter_list();
  if (adapters.count() == 0) return;
  dprintfx(D_NEGOTIATE, 0, "adapter list size is %d\n", adapters.count());
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    // The adapters model no availability figure or memory of their own; every listed one is current.
    if (adapter->isType(QM_TYPE_SWITCH_ADAPTER)) {
      dprintfx(D_NEGOTIATE, 0, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
               adapter->adapterName().chars(), adapter->networkType().chars(), adapter->use_count.amount, 0, 1,
               adapter->windowCount(), 0ULL);
    } else {
      dprintfx(D_NEGOTIATE, 0, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
               adapter->adapterName().chars(), adapter->networkType().chars(), adapter->use_count.amount, 0, 1);
    }
  }
}

// The step's total task count: its node requirements' maxima.
int max_nodes(cmStep* step) { return step->nodeTaskTotal(); }

// Chooses the work on the sets at the end of a pass: one step left in one of the four queues is
// enough to rule out a reorganisation.
bool all_empty(cm* daemon) {
  return daemon->globalwaitpath.count() == 0 && daemon->userpreemptedpath.count() == 0 &&
         daemon->systempreemptedpath.count() == 0 && daemon->recoverypath.count() == 0;
}

}  // namespace

// Deadlines and the time of the last completed walk are read through this pointer. pass_stamp does
// not use it, so the logged duration of a pass stays real time even with another clock set.
time_t (*Gang::pass_clock)() = wall_clock;

// A null clock restores the wall clock, so callers can use pass_clock without testing it.
void Gang::set_pass_clock(time_t (*clock)()) { pass_clock = clock != nullptr ? clock : wall_clock; }

// Adds one machine to the class totals and to its disjoint set. do_dispatching calls it with the
// machine locked, after set_up_classes has zeroed the class counters and init_disjsets has
// prepared the sets.
void Gang::count_machine(cmMachine* machine) {
  dprintfx(D_FULLDEBUG, 0, "Machine %s with index number %d\n", machine->name().chars(), machine->index);
  const int running = machine->tasks_running.amount;
  // A machine with no free starter adds nothing to the class totals, yet it still goes into a
  // disjoint set below.
  if (running < machine->max_starters) {
    machines_with_free_initiators += 1;
    machine->runclasspath.for_each([&](RunClassRec* record) {
      // Skips a class entry without a class record and one whose limit on this machine is used up.
      if (record->class_rec == nullptr || record->count.amount >= record->max) return;
      const int free_starters = machine->max_starters - running;
      const int free_class = record->max - record->count.amount;
      add_now(record->class_rec->nodes, 1);
      // The smaller of the two limits counts. With 8 starters, 5 running, and a class limit of 4
      // with 2 in use, the free counts are 3 and 2, so the class gains 1 node and 2 initiators.
      // The same free starters count for several classes, so the class totals cannot be added up
      // to a machine total.
      add_now(record->class_rec->initiators, free_starters < free_class ? free_starters : free_class);
    });
  }
  // Cleared for the new pass; schedule_by_blocking stores a task count here when a top dog cannot
  // start now.
  machine->top_dog_inits_at_delay_time = 0;
  log_adapters(machine);
  dprintfx(D_FULLDEBUG, 0, "Gang.C: Machine %s has max_mpl_cnt = %d, cpu_count =%d\n", machine->name().chars(),
           machine->max_mpl_cnt, machine->cpus());
  BTreeManager<Gdisjset, Gdisjset>& sets = cm::thecm->Gdisjsetpath;
  BT_Path::Path path(0, 5);
  bool placed = false;
  for (void* member = sets.tree_path.locate_first(path); member != nullptr; member = sets.tree_path.locate_next(path)) {
    Gdisjset* set = static_cast<Gdisjset*>(member);
    set->lock(kPassFn);
    // A set without a bitmap holds no machine, and a set that lacks this index is not the right
    // one. Its lock is given back before moving on.
    if (set->set_machines == nullptr || !set->set_machines->test(machine->index)) {
      set->unlock(kPassFn);
      continue;
    }
    // The set is out of the tree while its totals change and goes back afterwards, so an order
    // that depends on those totals stays valid. A failed removal is logged and the update goes on.
    if (!sets.do_dequeue(set)) dprintfx(D_FULLDEBUG, 0, "%s: can't dequeue disjoint set set %d\n", kPassFn, set->set_id);
    set->set_node_update(machine, 1);
    sets.do_enqueue(set, nullptr);
    set->unlock(kPassFn);
    placed = true;
    // Stopping here is also needed because path was positioned before the set was taken out and
    // put back.
    break;
  }
  // No existing set holds the machine, so it is handed over to be added to the sets.
  if (!placed) do_disjoint_add_node(machine);
  consumableResourceInventoryForMachine(machine);
}

void Gang::log_sets_and_classes(cm* daemon, int backfills) {
  BTreeManager<Gdisjset, Gdisjset>& sets = daemon->Gdisjsetpath;
  BT_Path::Path path(0, 5);
  // The set dump builds a text of every set's machines: only when it is written.
  const bool dump_sets = dprintf_flag_is_set(D_FULLDEBUG, 0);
  // Starting from nullptr skips the loop when the dump would not be written.
  for (void* member = dump_sets ? sets.tree_path.locate_first(path) : nullptr; member != nullptr;
       member = sets.tree_path.locate_next(path)) {
    Gdisjset* set = static_cast<Gdisjset*>(member);
    set->lock(kPassFn);
    dprintfx(D_FULLDEBUG, 0, "Gang::do_dispatching(): Disjoint set %d:\n", set->set_id);
    string bits = set->set_machines != nullptr ? static_cast<string>(*set->set_machines) : string("");
    dprintfx(D_FULLDEBUG, 0, "\t\t set_nodes=%d %s\n", set->set_nodes, bits.chars());
    dprintfx(D_FULLDEBUG, 0, "\t\t set_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, set_avail_mpl=%d\n", set->set_max_mpl_cnt,
             set->set_cur_mpl_cnt, set->set_avail_mpl);
    std::string line = "\t\t set_cpus=" + std::to_string(set->set_cpus) + " :";
    for (int level = 0; level < set->set_max_mpl_cnt; ++level) {
      // The set may state more levels than its vector has entries; the missing ones are logged as
      // 0 rather than read past the end.
      const int cpus = level < set->set_mpl_cpus.size() ? set->set_mpl_cpus[level] : 0;
      line += " [" + std::to_string(level) + "]=" + std::to_string(cpus);
    }
    dprintfx(D_FULLDEBUG, 0, "%s\n", line.c_str());
    set->unlock(kPassFn);
  }
  dprintfx(D_ALWAYS, 0, "Resource inventory: \n");
  for_each_class(daemon, [](ClassRec* c) {
    dprintfx(D_NEGOTIATE, 0, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->className(), c->nodes.amount,
             c->initiators.amount);
  });
  dprintfx(D_NEGOTIATE, 0, "\t\t# of machines which have free initiators: %d \n", machines_with_free_initiators);
  dprintfx(D_NEGOTIATE, 0, "Resource inventory completed\n");
  dprintfx(D_NEGOTIATE, 0, "num_domains is %d, backfill_list size is %d\n", num_domains, backfills);
}

// Tries the waiting steps in queue order. In each domain the steps are tried as top dog until one
// cannot start and is kept in backfill_list; later steps of that domain go to schedule_others,
// which has to respect that list. last_read returns the last clock reading, from which the caller
// tells whether the walk ended in time.
void Gang::walk_waiting_steps(cm* daemon, UiList<Backfill>& backfill_list, time_t& last_read) {
  BTreeManager<cmStep, cmStep>& waiting = daemon->globalwaitpath;
  BTreeManager<cmStep, cmStep>::Path path(0, 5);
  Backfill* record = nullptr;
  cmStep* step;
  {
    TracedLock hold(waiting, "globalwaitpath", kWalkFn, TracedLock::READ);
    step = static_cast<cmStep*>(waiting.tree_path.locate_first(path));
  }
  // Used for the log text only; the walk is stopped by cycle_deadline, which a pending preemption
  // can set as well.
  const int limit = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->negotiator_cycle_time_limit() : 0;
  while (step != nullptr) {
    // Only removals holding "Update Queues" take steps out of the tree, and the pass holds it.
    assert(daemon->queues_lock.internal()->value() <= 0);
    steps_examined += 1;
    // 0 stands for no deadline. The clock is not read then, and last_read keeps the caller's
    // value.
    if (cycle_deadline != 0) {
      last_read = pass_clock();
      if (last_read > cycle_deadline) {
        dprintfx(D_ALWAYS, 0,
                 "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d steps\n",
                 limit < 0 ? 0 : limit, steps_examined);
        break;
      }
    }
    // The successor is fetched before the step is handled, because a step that starts can leave
    // the tree and there would be no position left to move on from.
    cmStep* next = nullptr;
    {
      TracedLock hold(waiting, "globalwaitpath", kWalkFn, TracedLock::READ);
      // The tree may have changed since the last move, so the path is not reused but positioned
      // anew: at the first entry if that is the step, otherwise by a search.
      if (waiting.tree_path.locate_first(path) != step) {
        cmStep* found = waiting.do_find(path, step);
        if (found == nullptr) break;  // the step left the tree: the rest waits for the next pass
        // The search returned the step with a reference, which is given back at once; only the
        // position in path was wanted.
        found->rel_ref(nullptr);
      }
      next = static_cast<cmStep*>(waiting.tree_path.locate_next(path));
    }
    {
      // The step stays locked while it is tried and is released at the end of this block, before
      // the walk moves on.
      StepLockGuard lock(step, StepLockGuard::WRITE, kWalkFn);
      const char* id = step->id().chars();
      dprintfx(D_NEGOTIATE, 0, "Looking at step %s\n", id);
      ClassRec* cls = step->class_rec;
      // A step over a limit or quota, or one without a class, is passed over and stays in the
      // queue for a later pass.
      if (check_max_limit(step) >= 0 && check_global_quotas(step) >= 0 && cls != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", id,
                 step->vector_map_machines, daemon->machine_count, step->vector_map_time, domain_changed_time);
        // The map of eligible machines is rebuilt when machines were added since, when a rebuild
        // was requested, or when it is not newer than the last domain change. Equal times count as
        // stale, since they do not show which came first.
        if (step->vector_map_machines < daemon->machine_count || step->recreate_step_vector > 0 ||
            step->vector_map_time <= domain_changed_time) {
          create_vector_map(step);
        }
        // Either the domain already has a top dog or this class owns one, so the step may only
        // start beside the reserved ones.
        if (cls->gang_scratch_b == 0 || cls->gang_scratch_a != nullptr) {
          dprintfx(D_NEGOTIATE, 0, "Scheduling secondary job - step %s in domain %d; backfill_list size=%d\n", id,
                   cls->domain_num, backfill_list.count());
          schedule_others(step, backfill_list);
        } else {
          const int total = max_nodes(step);
          if (record == nullptr) {
            dprintfx(D_FULLDEBUG, 0, "Gang::do_dispatching: max nodes %d\n", total);
            // One record serves one top-dog candidate after another and is only resized for the
            // next step. A new one is needed after the previous one has moved into the list.
            record = new Backfill(total, NumberOfBits);
            dprintfx(D_FULLDEBUG, 0, "Gang::do_dispatching: new backfill_pointer = %llx\n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)));
          } else {
            record->reallocate_vector_map_to_run(total, NumberOfBits);
          }
          record->step = step;
          record->class_rec = cls;
          record->user = step->user_rec;
          record->group = step->group_rec;
          record->schedd = step->schedd_machine;
          // Reset because the record may still carry the values of the candidate before.
          record->delay_time = 0;
          record->mpl = 0;
          dprintfx(D_NEGOTIATE, 0, "Scheduling top dog - step %s in domain %d \n", id, cls->domain_num);
          // A negative result means that the step did not start, so its record is kept as a
          // reservation. Otherwise the domain stays open, the record is reused, and the next step
          // of the domain is tried as top dog too.
          if (schedule_top_dog(step, record, backfill_list) < 0) {
            cls->gang_scratch_a = record;
            backfill_list.insert_last(record);
            // The list owns the record now. Without this line the next candidate would overwrite
            // it and the clean-up below would delete it twice.
            record = nullptr;
            const int domain = cls->domain_num;
            // Closes the domain for all its classes. This takes classpath while the step lock is
            // held, so the lock order here is step first, then classpath.
            for_each_class(daemon, [domain](ClassRec* c) {
              if (c->domain_num == domain) c->gang_scratch_b = 0;
            });
          }
        }
      }
    }
    step = next;
  }
  auto drop = [](Backfill* b) {
    dprintfx(D_FULLDEBUG, 0, "Gang::do_dispatching: delete backfill_pointer = %llx\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(b)));
    delete b;
  };
  // A record whose last candidate was not kept is not in the list and has to be deleted
  // separately.
  if (record != nullptr) drop(record);
  while (Backfill* b = backfill_list.delete_first()) drop(b);
}

// Gives an answer for the immediate steps that got no machine in this pass and moves them to Not
// Run. It runs after the tree locks are released but still under "Update Queues", which the queue
// changes below need.
void Gang::tell_immediate_steps(cm* daemon) {
  Vector<cmStep*>& immediate = daemon->immediate_steps_list;
  for (int i = 0; i < immediate.size(); ++i) {
    cmStep* step = immediate[i];
    // A step that has machines was placed and needs no answer. Skipped steps keep their list
    // reference until the last loop.
    if (step == nullptr || step->totalMachines() > 0) continue;
    StepLockGuard lock(step, StepLockGuard::WRITE, kPassFn);
    // A step that left the waiting state since it was listed (removed, completed) only leaves
    // the list: it must not come back as Not Run.
    if (step->state != Step::IDLE) continue;
    // A message left by a placement attempt names the real cause and is kept; the general text
    // only fills an empty one.
    if (step->message.length() == 0) {
      string line;
      dprintfToBuf(line, D_NOHEADER | D_NLS, 30, 20,
                   "%s: 4083-870 Step %s was not considered to be run in this scheduling cycle due to its relatively "
                   "low priority or because there are not enough free resources.\n",
                   daemonName(), step->id().chars());
      step->message = line;
    }
    // A step without a schedd machine gets no command but changes its state all the same.
    if (cmMachine* schedd = step->schedd_machine) {
      schedd->queueStreamSchedd(new JobNotRunCommand(step));
      dprintfx(D_ALWAYS, 0, "Sent JobNotRunCommand to schedd on %s for immediate step %s that was not scheduled in this cycle\n",
               schedd->name().chars(), step->id().chars());
    }
    // Removal comes before the state change and insertion after it, so that each queue call sees
    // the state that belongs to it.
    daemon->dequeue_step(step);
    step->change_state(Step::NOTRUN);
    daemon->enqueue_step(step);
  }
  // A loop of its own, because the steps skipped above hold a list reference as well.
  for (int i = 0; i < immediate.size(); ++i) {
    if (immediate[i] != nullptr) immediate[i]->rel_ref("immediate_steps_list");
  }
  immediate.clear();
}

// Runs one complete pass. Locks are taken in the order serverpath, "Update Queues", Gdisjsetpath;
// the two trees are released before the immediate steps are told, and "Update Queues" goes last.
// Capacity is handed out in a fixed order: recovery steps, preempted steps, then the waiting
// queue.
void Gang::do_dispatching() {
  retry_order_threads();
  cm* daemon = cm::thecm;
  // The loop that follows widens the machine bitmaps in steps of 32 until they exceed the machine
  // count. With 32 bits and 32 machines the width becomes 64, so an index equal to the count still
  // has a bit.
  if (daemon == nullptr) return;
  while (NumberOfBits <= daemon->machine_count) NumberOfBits += 32;
  const long long start = pass_stamp(daemon->start_time);

  dprintfx(D_LOCKING, 0, " LOCK: Requested lock for serverpath in Gang::do_dispatching\n");
  daemon->serverpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for serverpath in Gang::do_dispatching\n");
  UpdateQueuesGuard queues("do_dispatching");
  dprintfx(D_LOCKING, 0, " LOCK: Requesting lock for Gdisjsetpath in Gang::do_dispatching.\n");
  daemon->Gdisjsetpath.p();
  dprintfx(D_LOCKING, 0, " LOCK: Acquired lock for Gdisjsetpath in Gang::do_dispatching.\n");
  time_t last_read = 0;
  bool walked_in_time = false;
  {
    // Lives exactly as long as this block, which has to end before Gdisjsetpath is released below.
    const DisjsetPathHold path_held;
    set_up_classes(daemon);

    init_disjsets();
    machines_with_free_initiators = 0;
    {
      BT_Path::Path path(0, 5);
      for (void* m = daemon->serverpath.tree_path.locate_first(path); m != nullptr;
           m = daemon->serverpath.tree_path.locate_next(path)) {
        cmMachine* machine = static_cast<cmMachine*>(m);
        MachineLockGuard lock(machine, kPassFn);
        count_machine(machine);
      }
    }
    consumableResourceInventoryForCluster();

    UiList<Backfill> backfill_list;
    log_sets_and_classes(daemon, backfill_list.count());

    if (daemon->recoverypath.count() > 0) {
      dprintfx(D_ALWAYS, 0, "Gang:: scheduling recovery job steps\n");
      schedule_recovery_steps(backfill_list);
      dprintfx(D_ALWAYS, 0, "Gang:: done scheduling recovery job steps\n");
    }

    const time_t now = pass_clock();
    // Preset so that a pass with an empty queue, where the walk reads no clock, still has a valid
    // time to compare.
    last_read = now;
    int limit = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->negotiator_cycle_time_limit() : 0;
    if (limit < 0) limit = 0;  // a negative limit is no limit, not one already passed
    // Without a limit the deadline stays 0, which means none. A limit of 60 at time 1000 gives
    // 1060.
    cycle_deadline = limit;
    steps_examined = 0;
    if (limit > 0) {
      dprintfx(D_ALWAYS, 0, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to %d seconds\n", limit);
      cycle_deadline += now;
    }
    // A pending preemption defers the walk, for at most 300 s after the last completed walk.
    if (daemon->pendingPreempt() != 0 && now - last_cycle_end_time < 300) {
      dprintfx(D_FULLDEBUG, 0, "%s: steps in pending preempt state cancelling this scheduling cycle \n", kPassFn);
      cycle_deadline = pass_clock();
    }

    if (daemon->systempreemptedpath.count() > 0) {
      dprintfx(D_ALWAYS, 0, "Gang:: scheduling preempted job steps\n");
      schedule_preempted_steps(backfill_list);
      dprintfx(D_ALWAYS, 0, "Gang:: done scheduling preempted job steps\n");
    }

    walk_waiting_steps(daemon, backfill_list, last_read);
    // Without a deadline the walk counts as complete. Otherwise the last reading must lie before
    // it: for a deadline of 1060, 1059 counts and 1060 does not.
    walked_in_time = cycle_deadline == 0 || last_read < cycle_deadline;

    // Counts busy passes too, so the first idle pass after a long busy time can reorganise at
    // once. Only a reorganisation resets it.
    reorg_pass_count += 1;
    if (all_empty(daemon)) {
      if (reorg_pass_count >= reorg_cycle) {
        reorg_pass_count = 0;
        reorganize_disjoint_sets();
        dprintfx(D_ALWAYS, 0, "Gang: done reorganizing scheduling disjset sets = %d\n", daemon->Gdisjsetpath.count());
      }
    } else if (daemon->Gdisjsetpath.count() > 1) {
      merge_all_disjoint_sets();
    }
  }
  daemon->Gdisjsetpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Gang Released lock for Gdisjsetpath in Gang:do_dispatching\n");
  daemon->serverpath.v();
  dprintfx(D_LOCKING, 0, " LOCK: Released lock for serverpath in Gang::do_dispatching\n");

  tell_immediate_steps(daemon);
  // A pass cut short leaves the old time in place, so the 300 s window for pending preemptions is
  // not extended by it.
  if (walked_in_time) last_cycle_end_time = pass_clock();
  queues.release();
  dprintfx(D_ALWAYS, 0, "Do_Gang_dispatching_time = %f seconds\n\n",
           static_cast<double>(pass_stamp(daemon->start_time) - start) / 1000000.0);
}
