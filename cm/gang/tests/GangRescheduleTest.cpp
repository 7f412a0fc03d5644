// The gang scheduler's return of recovered and preempted steps to their assigned machines, in
// process on the gang fixture with the real placements and reassignment: the slice a step gets
// back, the refusals of its machines, the reservation of its machines for a top dog, and the
// rescheduling pass over the recovery and system-preempted paths.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "SchedStructs.h"
#include "qm/DebugFlags.h"
#include "qm/Node.h"
#include "qm/StepVars.h"

namespace {

// The tests judge much of the behaviour by counting log lines, so the capture needs these
// categories on. Without the lock category, for example, balance() would find neither requests nor
// releases and report 0 whatever the code did.
const DebugMask kTrace = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE | D_LOCKING;

// Drives single calls of reschedule_step. A test lays out machines with mach(), blocks cells with
// occupy() or running_step(), groups the machines with set_over(), builds the step with
// returning() and then calls reschedule(). Mode 0 is the return of a recovered step, mode 1 that
// of a preempted one; the two differ in which checks they run and in what they write back.
class GangRescheduleTest : public GangTest {
 protected:
  void TearDown() override {
    if (central != nullptr) {
      // An entry on either path holds a reference to its step, so the paths are emptied here,
      // before the base fixture takes down the rest.
      central->recoverypath.do_clear();
      central->systempreemptedpath.do_clear();
    }
    for (Backfill* b : records_) delete b;
    records_.clear();
    GangTest::TearDown();
  }

  // A gang machine of the fixture's class on the server path (its flag; no tree entry).
  cmMachine* mach(const std::string& name, int cpus = 4, int mpl = 3) {
    // With the defaults a machine has four CPUs in each of three slices, 0 to 2, which is the grid
    // the occupancy rows below are written against. Rows that need a smaller search pass an mpl of
    // 2.
    cmMachine* m = gang_machine(name, cpus, mpl, {"small"});
    m->set_flag(cmMachine::ON_SERVERPATH);
    return m;
  }
  // A step with one node, one instance of tasks tasks on each machine, assigned to them in order.
  cmStep* returning(int number, const std::vector<cmMachine*>& on, int tasks = 1,
                    Step::state_code state = Step::RUNNING) {
    // The machines are recorded twice: as uses of the step's node and, in the same order, as its
    // assigned machines, so run_mach[0] is the first of them. Tests take the two apart on purpose.
    // The initiator total is tasks times machines: 2 tasks on 2 machines give 4, the number of
    // CPUs the set is charged. An empty list gives a step with no machine and a total of 0.
    std::vector<Use> uses;
    for (cmMachine* m : on) uses.push_back({m, 1});
    cmStep* step = placed_step(number, state, tasks, {uses});
    for (cmMachine* m : on) cm::note_assigned_machine(step, m);
    step->initiator_total = tasks * static_cast<int>(on.size());
    return step;
  }
  // Another step's cells: count CPUs of the slice from CPU 0, the step not on the machine's path.
  cmStep* occupy(cmMachine* m, int slice, int count, int sharing = Step::SHARED) {
    // Numbers start at 901, clear of the numbers the tests give their own steps. As the occupant
    // is not on the machine's step path, its cells count as taken but its end cannot be found as a
    // future free slot; a test that needs such a slot uses running_step() instead.
    cmStep* other = placed_step(++others_, Step::RUNNING, 1, {{{m, 1}}});
    other->sharing = sharing;
    fill(m, slice, 0, count, other);
    return other;
  }
  // Building the set is not enough for the pass tests, which find a step's set through the path;
  // enter() puts it there. The domain stays 0 unless a caller gives one.
  Gdisjset* set_over(const std::vector<cmMachine*>& members, int domain = 0) {
    Gdisjset* set = new_set(members, domain);
    enter(set);
    return set;
  }
  // The accumulator the pass prepares: one allocation per machine association of each node.
  static std::unique_ptr<Accumulator> prefilled(cmStep* step) {
    // run_list is indexed by the node's position, so i must advance together with the node cursor.
    // Each node's list gets an entry for each machine the node uses, taken from the node itself
    // and not from run_mach.
    auto acc = std::make_unique<Accumulator>(step->nodeTaskTotal());
    int i = 0;
    UiListCursor nc = nullptr;
    for (Node* node = step->nodes().next(nc); node != nullptr; node = step->nodes().next(nc), ++i) {
      UiListCursor c = nullptr;
      for (auto* a = node->machines().next(c); a != nullptr; a = node->machines().next(c)) {
        acc->run_list[i].insert_last(gang_allocation(dynamic_cast<cmMachine*>(a->object), 1));
      }
    }
    return acc;
  }
  // The record belongs to records_, which TearDown deletes. A test that puts it on a list has to
  // take it off again so that it keeps one owner.
  Backfill* record_for(cmStep* step) {
    auto* b = new Backfill(step->nodeTaskTotal(), gang_->NumberOfBits);
    b->step = step;
    b->class_rec = step->class_rec;
    records_.push_back(b);
    return b;
  }
  // Makes the call under the locks the pass would hold: the step write-locked and the path of sets
  // taken. A call gets either a record or a list, not both: with no record an empty local list
  // stands in. An accumulator is built from the step's nodes unless the caller passes one, which
  // it does when it wants to look at the slots afterwards.
  int reschedule(cmStep* step, Gdisjset* set, int mode, Backfill* backfill = nullptr, Accumulator* acc = nullptr) {
    std::unique_ptr<Accumulator> own;
    if (acc == nullptr) {
      own = prefilled(step);
      acc = own.get();
    }
    UiList<Backfill> list;
    StepLockGuard lock(step, StepLockGuard::WRITE, "test");
    central->Gdisjsetpath.p();
    const int rc = gang_->reschedule_step(step, set, backfill, backfill == nullptr ? &list : nullptr, acc, mode);
    central->Gdisjsetpath.v();
    return rc;
  }
  // Turns a machine map into the ascending indexes of its set bits, so that expectations can be
  // written with cmMachine::index and a failure prints the machines found.
  static std::vector<int> bits(const BitVector* v) {
    std::vector<int> found;
    for (int i = 0; i < v->size(); ++i) {
      if (v->test(i)) found.push_back(i);
    }
    return found;
  }
  // The counter array may be shorter than the slice asked for; a slice past its end has had no
  // step counted and reads as 0.
  static int entry(cmMachine* m, int mpl) {
    return mpl < m->running_steps_mpl.size() ? m->running_steps_mpl[mpl] : 0;
  }
  static std::string id(cmStep* s) { return s->id().chars(); }
  // Requests minus releases over the captured calls. A positive result means some path returned
  // with a machine still locked. It compares totals, so it does not tell which machine it was.
  static int balance(LogCapture& log) {
    return log.count_containing("Requesting lock for machine") - log.count_containing("Released lock for machine");
  }

  std::vector<Backfill*> records_;
  int others_ = 900;
};

// --- The slice: levels and their counts ----------------------------------------------------------

TEST_F(GangRescheduleTest, TheStepGetsTheFirstSliceWithRoomOnEveryMachineAndMode0CountsItThere) {
  // A slice is taken when each of the step's machines has room there, starting from 0. In the
  // third row slice 0 fails because a is full; at slice 1 a has 3 free CPUs and b has 1, enough
  // for one task each, so 1 is chosen and the old id of 3 is dropped. In the fourth row slice 0
  // suits b alone, slice 1 suits a alone and slice 2 neither, so the id ends as -1. An id of -9 is
  // the exception and survives the failed search.
  struct Row {
    const char* what;
    int mode;
    int start_mpl;
    // occupied CPUs at slices 0..2 on a, then on b (4 CPUs each)
    std::vector<int> a, b;
    int rc;
    int mpl;
  } rows[] = {
      {"room only at 2", 0, 0, {4, 4, 0}, {4, 4, 0}, 0, 2},
      {"room only at 2, mode 1", 1, 0, {4, 4, 0}, {4, 4, 0}, 0, 2},
      {"room at 1 on both", 0, 3, {4, 1, 0}, {0, 3, 4}, 0, 1},
      {"no slice has room everywhere", 0, 0, {4, 0, 4}, {0, 4, 4}, -2, -1},
      {"an MPL id of -9 is not reset", 0, -9, {4, 4, 4}, {4, 4, 4}, -2, -9},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmMachine* a = mach("lv" + std::to_string(n) + "a");
    cmMachine* b = mach("lv" + std::to_string(n) + "b");
    for (int s = 0; s < 3; ++s) {
      if (r.a[s] > 0) occupy(a, s, r.a[s]);
      if (r.b[s] > 0) occupy(b, s, r.b[s]);
    }
    Gdisjset* set = set_over({a, b});
    // The rows give three slices; a different depth in the set would move the end of the search
    // and make the expected ids meaningless.
    ASSERT_EQ(set->set_max_mpl_cnt, 3);
    cmStep* step = returning(100 + n, {a, b});
    step->mplID(r.start_mpl);
    LogCapture log(kTrace);
    EXPECT_EQ(reschedule(step, set, r.mode), r.rc);
    EXPECT_EQ(step->mplID(), r.mpl);
    if (r.rc == 0) {
      EXPECT_EQ(log.count_containing(": Step " + id(step) + " new mplID is " + std::to_string(r.mpl)), 1);
    }
    for (cmMachine* m : {a, b}) {
      for (int s = 0; s < 3; ++s) {
        // Mode 0 adds the step to the per-slice counter of each of its machines, while mode 1
        // finds the same slice and leaves the counters at 0. The cells filled by occupy() do not
        // show up here, as they are set without touching this counter.
        EXPECT_EQ(entry(m, s), r.mode == 0 && s == r.mpl ? 1 : 0) << m->name().chars() << " slice " << s;
      }
    }
    // The logged value is the counter after the increment, so the first step of a slice shows 1,
    // followed by the slice number.
    if (r.mode == 0 && r.mpl >= 0) {
      EXPECT_EQ(log.count_containing("Gang::reschedule_step: - increment running_steps_mpl for step " + id(step) +
                                     " on machine " + a->name().chars() + " with cm_machine->running_steps_mpl[" +
                                     std::to_string(r.mpl) + "]= 1 " + std::to_string(r.mpl)),
                1);
    }
    EXPECT_EQ(balance(log), 0);
    ++n;
  }
}

// Finding a slice and being usable now are separate questions. Both machines have room at slice 1,
// so the call succeeds there with a count of 2, yet a goes to the slot list because its last slice
// is full, and the record's map names b alone.
TEST_F(GangRescheduleTest, AMachineWhoseLastSliceIsFullCountsForItsOtherSlicesButIsNotUsableNow) {
  cmMachine* a = mach("lsa");
  cmMachine* b = mach("lsb");
  occupy(a, 2, 4);  // a: room at 0 and 1, last slice full
  occupy(b, 0, 4);  // b: room at 1 and 2
  Gdisjset* set = set_over({a, b});
  cmStep* step = returning(120, {a, b});
  // A recovered step is on its machines' step paths: the search for a's next free slot passes
  // over the step itself, which the caller holds write-locked.
  for (cmMachine* m : {a, b}) m->machine_steppath.insert(step, step);
  running_.push_back(step);
  Backfill* record = record_for(step);
  record->delay_time = 77;
  record->mpl = 5;
  LogCapture log(kTrace);
  ASSERT_EQ(reschedule(step, set, 0, record), 0);
  EXPECT_EQ(step->mplID(), 1);
  EXPECT_EQ(log.count_containing("mpl_machine_cnt[0] = 1, total_nodes = 2"), 1) << "a alone";
  EXPECT_EQ(log.count_containing("mpl_machine_cnt[1] = 2, total_nodes = 2"), 1) << "a and b";
  EXPECT_EQ(log.count_containing("mpl_machine_cnt[2]"), 0) << "slice 1 ended the search";
  EXPECT_EQ(bits(record->vector_map_to_run[0]), std::vector<int>{b->index}) << "a is not usable now";
  EXPECT_EQ(log.count_containing("add machine " + std::string(b->name().chars()) + " for step " + id(step) +
                                 " to run list"),
            1);
  EXPECT_EQ(log.count_containing("add machine " + std::string(a->name().chars()) + " for step " + id(step) +
                                 " to slot_anchor"),
            1);
  EXPECT_EQ(record->delay_time, 77) << "mode 0 leaves the record's delay and MPL alone";
  EXPECT_EQ(record->mpl, 5);
}

// A step that keeps its slice to itself (4) or its machines (3) takes no slice with an occupant,
// and no step joins a slice such a step holds.
TEST_F(GangRescheduleTest, ANotSharedStepIsTreatedAsASliceNotSharedOneOnBothSides) {
  // Slice 0 has one CPU taken and three free, so by CPU count the one-task step would fit there in
  // each row. A result of 1 can therefore come only from the sharing rule, which works in both
  // directions: the step's own setting counts as much as the occupant's.
  struct Row {
    const char* what;
    int own;
    int occupant;
    int mpl;
  } rows[] = {
      {"shared beside a shared occupant", Step::SHARED, Step::SHARED, 0},
      {"beside a slice-not-shared occupant", Step::SHARED, Step::SLICE_NOT_SHARED, 1},
      {"beside a not-shared occupant", Step::SHARED, Step::NOT_SHARED, 1},
      {"slice-not-shared beside an occupant", Step::SLICE_NOT_SHARED, Step::SHARED, 1},
      {"not-shared beside an occupant", Step::NOT_SHARED, Step::SHARED, 1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Two slices are enough: 0 holds the occupant and 1 is the empty one to fall back to. n is
    // advanced here already, so the step number below uses the next value.
    cmMachine* a = mach("ns" + std::to_string(n++), 4, 2);
    occupy(a, 0, 1, r.occupant);
    Gdisjset* set = set_over({a});
    cmStep* step = returning(130 + n, {a});
    step->sharing = r.own;
    EXPECT_EQ(reschedule(step, set, 0), 0);
    EXPECT_EQ(step->mplID(), r.mpl);
  }
}

// A step that cannot return now and becomes its domain's top dog keeps a later step that would
// still run at the top dog's start off the initiators it needs on every machine it looked at,
// usable now or not: a blocking top dog by its blocked tasks, as one that does not block by its
// node's tasks.
TEST_F(GangRescheduleTest, ATopDogKeepsALaterStepOffTheTasksItBlocksOnEveryMachineItReached) {
  struct Row {
    const char* what;
    int kind;
  } rows[] = {
      {"no blocking", StepVars::BLOCKING_UNSPECIFIED},
      {"unlimited blocking", StepVars::BLOCKING_UNLIMITED},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmMachine* a = mach("bl" + std::to_string(n) + "a");
    cmMachine* b = mach("bl" + std::to_string(n) + "b");
    // Each machine has four starters. Two tasks run on a, too many for the top dog's three now; the
    // one of the step holding a's slice 0 ends by the top dog's start. One task runs on b, which is
    // usable now; the top dog does not fit without a. Each machine has three starters free at the
    // top dog's start: its three.
    running_step(270 + n, {a}, 0, 4)->expected_end_time = 5000;
    // These counts are of real running tasks, kept apart from the gang cells. With four starters,
    // 2 running on a leave 2, one short of the top dog's 3; 1 running on b leaves exactly 3.
    a->tasks_running.increaseReal(2, 0);
    b->tasks_running.increaseReal(1, 0);
    Gdisjset* set = set_over({a, b});
    cmStep* step = returning(260 + n, {a, b}, 3, Step::PREEMPTED);
    step->stepVars()->blocking_kind = r.kind;
    Backfill* record = record_for(step);
    auto acc = prefilled(step);
    {
      // The capture sits in its own block so that the lines of the top dog's own attempt are not
      // counted by the captures taken for the later step.
      LogCapture log(kTrace);
      ASSERT_EQ(reschedule(step, set, 1, record, acc.get()), -2);
      for (cmMachine* m : {a, b}) {
        EXPECT_EQ(log.count_containing("add machine " + std::string(m->name().chars()) + " for step " + id(step) +
                                       (m == a ? " to slot_anchor" : " to run list")),
                  1);
      }
    }
    // Unlike the successful mode 0 call above, the reservation marks both machines, also the one
    // that went to the slot list. The later step is refused on a because of this bit.
    ASSERT_EQ(bits(record->vector_map_to_run[0]), (std::vector<int>{a->index, b->index}));
    // The start is the end time of the step that holds a's slice 0, the moment from which a has
    // enough starters. The later step is compared with this time.
    ASSERT_EQ(record->delay_time, 5000);

    // A step of one task fits on each machine now, but not beside the top dog's three at its start.
    cmStep* later = returning(280 + n, {}, 1, Step::IDLE);
    UiListCursor c = nullptr;
    Node* node = later->nodes().next(c);
    UiList<Backfill> list;
    list.insert_last(record);
    for (cmMachine* m : {a, b}) {
      LogCapture log(kTrace);
      StepLockGuard lock(later, StepLockGuard::WRITE, "test");
      // The later step would still run at 5000, so what the top dog needs then is set aside: three
      // starters free less three for the top dog leave none for its single task. On b the task
      // would fit at this moment, which shows that the reservation is what refuses it.
      EXPECT_EQ(gang_->check_backfill_resources(later, node, m, list), -1) << m->name().chars();
      EXPECT_EQ(log.count_containing("Step " + id(later) + " end time is beyond delay start time"), 1);
      EXPECT_EQ(log.count_containing("Machine " + std::string(m->name().chars()) + " is busy: tasks_running_virt"), 1);
    }
    // Takes the record off the list before the list goes out of scope, since records_ still owns
    // it.
    list.delete_first();
    ++n;
  }
}

// --- Refusals of a machine ----------------------------------------------------------------------

TEST_F(GangRescheduleTest, EachRefusalOfAMachineGivesItsResultAndLineWithTheMachineLockGivenBack) {
  // Each row spoils one condition and expects the matching result. A refusal by a machine or by
  // the class limit gives -3, which in the pass leaves the domain open. A machine that left its
  // set, or one short of resources for now, gives -2, after which the pass makes the step its
  // domain's top dog.
  struct Row {
    const char* what;
    int mode;
    std::function<void(cmMachine*, Gdisjset*, cmStep*)> arrange;
    int rc;
    std::string line;  // with <s> for the step id and <m> for the machine's name
    std::string absent = "";
  } rows[] = {
      {"left the set", 1, [](cmMachine* m, Gdisjset* s, cmStep*) { *s->set_machines -= m->index; }, -2,
       "Gang::reschedule_step <s> using machine <m> but it is no longer in the set. Will retry later."},
      {"draining with work", 1,
       [](cmMachine* m, Gdisjset*, cmStep*) {
         // Being off the server path does not refuse a machine by itself. One that drains and
         // still has work running is accepted, as the returning step may be part of that work; the
         // next row differs only in the running count of 0 and is refused.
         m->clear_flag(cmMachine::ON_SERVERPATH);
         m->set_startd_state(string("Drain"));
         m->set_startd_running(1);
       },
       0, "new mplID is 0"},
      {"draining without work", 1,
       [](cmMachine* m, Gdisjset*, cmStep*) {
         m->clear_flag(cmMachine::ON_SERVERPATH);
         m->set_startd_state(string("Drain"));
         m->set_startd_running(0);
       },
       -3,
       "Gang::reschedule_step <s> using machine <m> but it is unavailable since not on the severpath and not "
       "draining. Will retry later."},
      {"maxjobs 0", 0, [](cmMachine*, Gdisjset*, cmStep* s) { s->class_rec->max_jobs = 0; }, -3,
       "Job <s> can not run because class small already has 0 jobs running and will exceed its maxjob limit of 0. "},
      {"maxjobs reached over the window", 1,
       [](cmMachine*, Gdisjset*, cmStep* s) {
         // The limit is checked with the returning step added: 2 running plus this one exceed 2.
         // The count is entered as real use at slice 0.
         s->class_rec->max_jobs = 2;
         s->class_rec->steps_running.increaseReal(2, 0);
       },
       -3, "already has 2 jobs running and will exceed its maxjob limit of 2. "},
      {"negative maxjobs: no limit", 1, [](cmMachine*, Gdisjset*, cmStep* s) { s->class_rec->max_jobs = -1; }, 0,
       "new mplID is 0"},
      {"recovery initiators, mode 1", 1, [](cmMachine* m, Gdisjset*, cmStep*) { m->recovery_initiators = 1; }, -3,
       "Gang::reschedule_step: step <s> can not use machine <m> that is reserved for other "
       "job...recovery_initiators>0"},
      {"recovery initiators, mode 0", 0, [](cmMachine* m, Gdisjset*, cmStep*) { m->recovery_initiators = 1; }, 0,
       "new mplID is 0", "recovery_initiators>0"},
      {"unpreemptable step, mode 1", 1, [](cmMachine* m, Gdisjset*, cmStep*) { m->unpreemptable_running = 1; }, -3,
       "Gang::reschedule_step: step <s> can not use machine <m> that is running an unpreemptable step"},
      {"unpreemptable step, mode 0: only the machine check", 0,
       [](cmMachine* m, Gdisjset*, cmStep*) { m->unpreemptable_running = 1; }, -3,
       "Gang::reschedule_step:  cannot use machine <m> since fails check_machine.", "running an unpreemptable step\n"},
      {"starters not reported back, mode 1", 1,
       [](cmMachine* m, Gdisjset*, cmStep* s) { m->get_runclass(s->class_rec)->count.increaseReal(2, 0); }, -3,
       "Gang::reschedule_step: preempted step <s> can not use machine <m> that has jobs not reported back for schedd"},
      {"starters not reported back, mode 0", 0,
       [](cmMachine* m, Gdisjset*, cmStep* s) { m->get_runclass(s->class_rec)->count.increaseReal(2, 0); }, -3,
       "Gang::reschedule_step: recovering step <s> can not use machine <m> that has jobs not reported back for "
       "schedd"},
      {"starters reported as preempted", 1,
       [](cmMachine* m, Gdisjset*, cmStep* s) {
         // The class shows 2 starters in use on the machine, which alone refuses the step as in
         // the two rows before. Here the 2 preempted initiators account for them, so nothing is
         // outstanding and the step is accepted.
         m->get_runclass(s->class_rec)->count.increaseReal(2, 0);
         m->preempted_initiators = 2;
       },
       0, "new mplID is 0"},
      {"resources short, mode 1: not usable now", 1,
       [](cmMachine* m, Gdisjset*, cmStep* s) { m->get_runclass(s->class_rec)->max = 0; }, -2,
       "Gang::reschedule_step:  cannot use machine <m> due to insufficient resources for step <s>, check_resources "
       "returned -1."},
      {"resources short, mode 0: not checked", 0,
       [](cmMachine* m, Gdisjset*, cmStep* s) { m->get_runclass(s->class_rec)->max = 0; }, 0, "new mplID is 0",
       "check_"},
      {"check_machine", 0, [](cmMachine* m, Gdisjset*, cmStep*) { m->set_flag(cmMachine::NO_LONGER_AVAILABLE); }, -3,
       "Gang::reschedule_step:  cannot use machine <m> since fails check_machine."},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmMachine* a = mach("rf" + std::to_string(n) + "a", 4, 2);
    cmMachine* b = mach("rf" + std::to_string(n) + "b", 4, 2);
    Gdisjset* set = set_over({a, b});
    cmStep* step = returning(200 + n, {a, b});
    // The class record is shared by all rows and some of them change its limit or its running
    // count. Both are put back before arrange() runs, or the row with 2 running jobs would leak
    // into those after it.
    class_->max_jobs = -1;
    class_->steps_running = ResourceAmount<int>(ResourceAmount<int>::AMOUNT_IN_USE);
    // Only the second machine is spoiled, the first stays fit. The expected line must therefore
    // name b, and the lock balance covers a call that had a good machine as well as a bad one.
    r.arrange(b, set, step);
    LogCapture log(kTrace);
    EXPECT_EQ(reschedule(step, set, r.mode), r.rc);
    std::string line = r.line;
    // Each loop replaces all occurrences of its placeholder and ends when none is found, which
    // relies on ids and machine names not containing the placeholder themselves.
    for (std::string::size_type p; (p = line.find("<s>")) != std::string::npos;) line.replace(p, 3, id(step));
    for (std::string::size_type p; (p = line.find("<m>")) != std::string::npos;) line.replace(p, 3, b->name().chars());
    EXPECT_EQ(log.count_containing(line), 1) << line;
    if (!r.absent.empty()) {
      EXPECT_EQ(log.count_containing(r.absent), 0);
    }
    EXPECT_EQ(balance(log), 0) << "every machine lock taken is given back";
    ++n;
  }
  class_->max_jobs = -1;
}

TEST_F(GangRescheduleTest, AMachineWithoutAUsageRecordOrNoSetRefusesTheStepWithOneLine) {
  cmMachine* a = mach("ua");
  cmMachine* b = mach("ub");
  cmMachine* c = mach("uc");
  Gdisjset* set = set_over({a, b, c});
  cmStep* step = returning(230, {a, b});
  // c is a member of the set, so the membership check lets it through and the missing usage in
  // node 0 is what refuses the step. The entry is put back afterwards so that the second call
  // fails on the null set alone.
  step->run_mach[1] = c;  // the machine array names a machine the node does not use
  LogCapture log(kTrace);
  EXPECT_EQ(reschedule(step, set, 1), -3);
  EXPECT_EQ(log.count_containing("Gang::reschedule_step: step " + id(step) + " has no usage of machine uc in node 0"), 1);
  EXPECT_EQ(balance(log), 0);
  step->run_mach[1] = b;

  // No set at all is treated like a machine that left its set: the result is -2, not a refusal by
  // the machine, and the line comes once, for the first machine.
  EXPECT_EQ(reschedule(step, nullptr, 1), -2);
  EXPECT_EQ(log.count_containing("Gang::reschedule_step " + id(step) +
                                 " using machine ua but it is no longer in any set. Will retry later."),
            1);
}

// --- Mode 1: the reservation of the step's machines ----------------------------------------------

TEST_F(GangRescheduleTest, APreemptedTopDogReservesItsMachinesWhenEnoughOfThemFreeUp) {
  // The two rows have the same occupied cells and differ in whether the end of a's blocker can be
  // foreseen. With it, a offers a slot at that time and b is usable now, which makes two for two
  // machines. Without it, only b is left and the reservation fails.
  struct Row {
    const char* what;
    bool a_frees;  // the step holding a's cells is on a's path (its end gives a slot)
    int rc;
  } rows[] = {
      {"enough slots", true, -2},
      {"fewer slots than workers", false, -3},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmMachine* a = mach("rsa" + std::to_string(n));
    cmMachine* b = mach("rsb" + std::to_string(n));
    // a: room at slice 1 only (its last slice full); b: room at slice 2 only. Ties keep slice 1.
    occupy(a, 0, 4);
    occupy(b, 0, 4);
    occupy(b, 1, 4);
    // Fills a's last slice with a step that is on a's path and has a known end. That end, 5000 in
    // the first row, is what the record must show as its delay.
    cmStep* blocker = running_step(240 + n, {a}, 2, 4);
    blocker->expected_end_time = 5000 + n;
    if (!r.a_frees) a->machine_steppath.remove(blocker);
    Gdisjset* set = set_over({a, b});
    // Four tasks need all four CPUs of a machine's slice, so a partly free slice would not do.
    cmStep* step = returning(250 + n, {a, b}, 4, Step::PREEMPTED);
    Backfill* record = record_for(step);
    // A value no reservation would store, so the failing row can show that the record was left
    // untouched.
    record->mpl = -1;
    auto acc = prefilled(step);
    LogCapture log(kTrace);
    EXPECT_EQ(reschedule(step, set, 1, record, acc.get()), r.rc);
    // mc_cnt is the best count before the slice is weighed. Slice 1 has a alone, 1 against 0, and
    // becomes the best; slice 2 has b alone, 1 against 1, and does not replace it. That is how an
    // equal count keeps the lower slice and the record gets mpl 1.
    EXPECT_EQ(log.count_containing("mpl_machine_cnt[1] = 1, total_nodes = 2, mc_cnt = 0"), 1);
    EXPECT_EQ(log.count_containing("mpl_machine_cnt[2] = 1, total_nodes = 2, mc_cnt = 1"), 1);
    EXPECT_EQ(log.count_containing("Gang::reschedule_step: can not find an mpl to start the step " + id(step)), 1);
    // The accumulator is the caller's and outlives the call, so the slot list built for the
    // reservation must be gone whether the reservation succeeded or not.
    EXPECT_EQ(acc->slots[0], nullptr) << "no slot list survives the call";
    EXPECT_EQ(acc->num_slots[0], 0);
    if (r.rc == -2) {
      EXPECT_EQ(record->delay_time, 5000 + n) << "the latest slot";
      EXPECT_EQ(record->mpl, 1) << "the best slice, the lower of equal counts";
      EXPECT_EQ(bits(record->vector_map_to_run[0]), (std::vector<int>{a->index, b->index}));
    } else {
      EXPECT_EQ(log.count_containing("Gang::reschedule_step: could not reserve nodes for step " + id(step)), 1);
      EXPECT_EQ(record->delay_time, 0);
      EXPECT_EQ(record->mpl, -1);
    }
    EXPECT_EQ(balance(log), 0);
    ++n;
  }
}

// --- The pass over the paths ---------------------------------------------------------------------

class GangReschedulePassTest : public GangRescheduleTest {
 protected:
  // The number appears in the line that reports a pass cut short, which lets the deadline test
  // check that the configured value is the one printed. The deadline itself is set by hand in the
  // tests.
  std::string setup_keywords() const override { return "NEGOTIATOR_CYCLE_TIME_LIMIT = 17\n"; }
  void SetUp() override {
    GangRescheduleTest::SetUp();
    // gang_scratch_b at 1 marks the class's domain as open, so a step that fails may become its
    // top dog; gang_scratch_a then points to that top dog's record. Each test starts open and
    // without a top dog.
    class_->gang_scratch_b = 1;
    class_->gang_scratch_a = nullptr;
  }
  void TearDown() override {
    // The classes may still point to records on list_. The pointers are cleared before the records
    // are deleted, so that no class keeps one to freed memory.
    for (ClassRec* c : {class_, class_named("other"), class_named("apart")}) c->gang_scratch_a = nullptr;
    while (Backfill* b = list_.delete_first()) delete b;
    GangRescheduleTest::TearDown();
  }
  // Enqueuing adds a reference to the step. For the recovery path the step's own flag has to agree
  // with its place on the path, so both are set together. A failed assertion leaves only this
  // helper, not the test.
  void on_path(cmStep* step, int mode) {
    BTreeManager<cmStep, cmStep>& path = mode == 0 ? central->recoverypath : central->systempreemptedpath;
    ASSERT_EQ(path.enqueue(step, nullptr), 1);
    if (mode == 0) step->on_recoverypath = 1;
  }
  // The caller holds the path of sets for the whole pass, as the pass reads the sets and changes
  // their free CPUs. The steps are not locked here because the pass locks each one itself.
  void pass(int mode) {
    central->Gdisjsetpath.p();
    if (mode == 0) {
      gang_->schedule_recovery_steps(list_);
    } else {
      gang_->schedule_preempted_steps(list_);
    }
    central->Gdisjsetpath.v();
  }
  // The count comes from taking a reference, so it includes that one; it is given back at once and
  // subtracted from the result.
  static int references(cmStep* s) {
    const int count = s->get_ref(nullptr);
    s->rel_ref(nullptr);
    return count - 1;
  }
  // Compares neighbours only, which is enough for a sorted sequence. Charging a step changes a
  // set's free CPUs and with them its place, so the set has to be entered again in the right spot.
  bool in_path_order() {
    std::vector<Gdisjset*> all = sets();
    for (size_t i = 1; i < all.size(); ++i) {
      if (set_mpl_compare(all[i - 1], all[i]) > 0) return false;
    }
    return true;
  }
  UiList<Backfill> list_;
};

TEST_F(GangReschedulePassTest, ARecoveredStepIsReassignedTakenOffThePathAndChargedToItsSet) {
  cmMachine* a = mach("pa");
  cmMachine* b = mach("pb");
  cmMachine* c = mach("pc");
  occupy(a, 0, 4);
  Gdisjset* set = set_over({a, b});
  // A second, untouched set, so that the order check has a pair to compare after the first set has
  // been charged.
  Gdisjset* lone = set_over({c});
  cmStep* step = returning(300, {a, b}, 2);
  // Counted before the step goes on the path. The pass takes it off again, so the same number must
  // come back at the end.
  const int refs = references(step);
  // Makes sure the step's machine map starts out smaller than the machine count; otherwise the
  // later check for equality would pass without the map being made again.
  ASSERT_LT(step->vector_map_machines, central->machine_count);
  on_path(step, 0);
  const int free_before = at(set->set_mpl_cpus, 1);
  gang_->cycle_deadline = 1;  // long past: the recovery path is never cut short
  gang_->StartExprRunClassList.insert_last(new string("left over"));
  LogCapture log(kTrace);
  pass(0);
  EXPECT_EQ(gang_->StartExprRunClassList.count(), 0);
  EXPECT_EQ(log.count_containing("Gang::schedule_recovery_steps: reschedule steps due to recovery"), 1);
  EXPECT_EQ(log.count_containing("Gang::reschedule_steps: looking at step " + id(step)), 1);
  EXPECT_EQ(step->vector_map_machines, central->machine_count) << "the stale machine map was made again";
  EXPECT_EQ(step->mplID(), 1);
  EXPECT_EQ(log.count_containing("Gang::reassigned step " + id(step)), 1);
  EXPECT_EQ(log.count_containing("Gang::reassigned step: Step " + id(step) + " dequeued from recoverypath"), 1);
  EXPECT_EQ(central->recoverypath.count(), 0);
  EXPECT_EQ(step->reassigned, 1);
  EXPECT_EQ(a->queryGangMatrixSlot(0, 1), step);
  EXPECT_EQ(at(set->set_mpl_cpus, 1), free_before - 4) << "the slice's free CPUs drop by the step's";
  EXPECT_TRUE(in_path_order());
  // The charged set is still on the path, and once only: together with the lone one that makes
  // two.
  EXPECT_EQ(sets().size(), 2u);
  EXPECT_EQ(list_.count(), 0);
  EXPECT_EQ(log.count_containing("Sys recovery path lock"), 3) << "read lock asked, got and released";
  EXPECT_EQ(log.count_containing("Attempting to lock Step " + id(step) + " for write"), 1);
  EXPECT_EQ(log.count_containing("Releasing lock on Step " + id(step)), 1);
  EXPECT_EQ(references(step), refs) << "the path's and the pass's references are given back";
  (void)lone;
}

TEST_F(GangReschedulePassTest, AStepThatCannotReturnIsSkippedOrBecomesItsDomainsTopDog) {
  // This class shares its domain with class_, so a top dog of class_ closes it as well. The class
  // below lies in a domain of its own and stays open until a step of its own fails.
  ClassRec* other = class_named("other");
  other->domain_num = class_->domain_num;
  other->gang_scratch_b = 1;
  ClassRec* apart = class_named("apart");
  apart->domain_num = class_->domain_num + 1;
  apart->gang_scratch_b = 1;

  cmMachine* a = mach("ta");
  cmMachine* b = mach("tb");
  cmMachine* d = mach("td");
  for (int s = 0; s < 3; ++s) occupy(a, s, 4);  // no slice has room on a
  set_over({a, b});
  // In path order: a step refused by a machine (-3, the spare record stays), one that fails
  // otherwise (-2: the domain's top dog, on the reused spare), one of the closed domain (no
  // attempt), a state the recovery pass skips, one whose first machine lies in no set, one of
  // another domain (a new record).
  cmStep* refused = returning(310, {b});
  refused->class_rec = other;
  other->max_jobs = 0;
  cmStep* top = returning(311, {a, b});
  cmStep* closed = returning(312, {b});
  closed->class_rec = other;
  cmStep* preempted = returning(313, {b}, 1, Step::PREEMPTED);
  cmStep* nowhere = returning(314, {d});
  // Its machine is full in all three slices, so it fails like the top dog before it, but in a
  // domain that is still open. It therefore gets an attempt and a record of its own.
  cmStep* second = returning(315, {a});
  second->class_rec = apart;
  std::vector<cmStep*> order = {refused, top, closed, preempted, nowhere, second};
  // The numbers 1 to 6 fix the order in which the pass meets the steps. The result depends on it:
  // the refused step has to come before the top dog to leave a spare record, and the closed one
  // after it.
  for (size_t i = 0; i < order.size(); ++i) order[i]->sequence = static_cast<unsigned int>(i + 1);
  for (cmStep* s : order) on_path(s, 0);

  // Counted with the steps already on the path. None is reassigned, so the path keeps its
  // references and the numbers must be equal afterwards.
  std::vector<int> refs;
  for (cmStep* s : order) refs.push_back(references(s));
  LogCapture log(kTrace);
  pass(0);
  other->max_jobs = -1;

  auto attempts = [&](cmStep* s) {
    return log.count_containing("Gang::reschedule_step " + id(s) + " with machine req=");
  };
  EXPECT_EQ(attempts(refused), 1);
  EXPECT_EQ(attempts(top), 1);
  EXPECT_EQ(attempts(closed), 0) << "its domain has a top dog: recovery steps get no attempt";
  EXPECT_EQ(attempts(preempted), 0) << "state 20 is not a recovery state";
  EXPECT_EQ(attempts(nowhere), 0) << "its first machine is in no set";
  EXPECT_EQ(attempts(second), 1);
  // Three attempts need two records: the one made for the refused step is left unused and taken
  // over by the top dog, and the other domain's step needs a new one.
  EXPECT_EQ(log.count_containing("Gang::reschedule_steps: new backfill_pointer "), 2);

  ASSERT_EQ(list_.count(), 2);
  // The records are taken off to be looked at in order and put back at once, so that TearDown
  // finds and deletes them. The count was asserted first, so neither pointer is null.
  Backfill* first_record = list_.delete_first();
  Backfill* second_record = list_.delete_first();
  list_.insert_last(first_record);
  list_.insert_last(second_record);
  EXPECT_EQ(first_record->step, top);
  EXPECT_EQ(class_->gang_scratch_a, first_record);
  EXPECT_EQ(first_record->class_rec, class_);
  EXPECT_EQ(first_record->user, top->user_rec);
  EXPECT_EQ(first_record->schedd, top->schedd_machine);
  EXPECT_EQ(first_record->counter, 0);
  EXPECT_EQ(first_record->flag, 1);
  EXPECT_EQ(first_record->delay_time, 0) << "the reused record starts without a delay";
  EXPECT_EQ(first_record->mpl, -1);
  EXPECT_EQ(second_record->step, second);
  EXPECT_EQ(apart->gang_scratch_a, second_record);
  EXPECT_EQ(class_->gang_scratch_b, 0);
  EXPECT_EQ(other->gang_scratch_b, 0) << "every class of the domain is closed";
  EXPECT_EQ(apart->gang_scratch_b, 0);
  EXPECT_EQ(log.count_containing("classpath"), 6) << "write lock asked, got and released, twice";
  EXPECT_EQ(central->recoverypath.count(), 6) << "nothing was reassigned";
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(references(order[i]), refs[i]) << i;
  EXPECT_EQ(log.count_containing("delete backfill_pointer"), 0) << "no spare was left";
}

TEST_F(GangReschedulePassTest, ThePreemptedPassStopsAtItsDeadlineAndSkipsOtherStates) {
  ASSERT_EQ(QmConfig::this_cluster->negotiator_cycle_time_limit(), 17);
  cmMachine* a = mach("da");
  set_over({a});
  cmStep* first = returning(321, {a}, 1, Step::PREEMPTED);
  cmStep* later = returning(322, {a}, 1, Step::PREEMPTED);
  first->sequence = 1;
  later->sequence = 2;
  const int refs = references(first);
  on_path(first, 1);
  on_path(later, 1);

  // A deadline long past: the first preempted step is counted and nothing is placed.
  gang_->cycle_deadline = 1;
  // The counter runs on from call to call, and the number in the message is this counter, so it
  // starts from 0 here.
  gang_->steps_examined = 0;
  {
    LogCapture log(kTrace);
    pass(1);
    EXPECT_EQ(log.count_containing(
                  "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 17, ending this dispatching cycle after looking at 1 steps"),
              1);
    EXPECT_EQ(gang_->steps_examined, 1);
    EXPECT_EQ(log.count_containing("looking at step "), 1);
    EXPECT_EQ(log.count_containing("with machine req="), 0);
    // Two steps are released though one was looked at: ending early must also let go of the step
    // taken next. The reference counts below check the same for both.
    EXPECT_EQ(log.count_containing("Releasing lock on Step "), 2) << "every step taken is let go";
    EXPECT_EQ(references(first), refs + 1) << "the path's reference only";
    EXPECT_EQ(references(later), refs + 1);
  }

  // No deadline: a step in state 3 on the path is passed over.
  gang_->cycle_deadline = 0;
  // Empties the path so that the running step is alone on it and the lines counted below are its
  // own. With the deadline at 0 the pass can be skipped for no other reason than the state.
  central->systempreemptedpath.do_clear();
  cmStep* running = returning(323, {a}, 1, Step::RUNNING);
  on_path(running, 1);
  {
    LogCapture log(kTrace);
    pass(1);
    EXPECT_EQ(log.count_containing("looking at step " + id(running)), 1);
    EXPECT_EQ(log.count_containing("with machine req="), 0) << "state 3 is not a preempted state";
  }
}

TEST_F(GangReschedulePassTest, ARecoveredStepWithoutAssignedMachinesGoesStraightToItsReassignment) {
  cmMachine* a = mach("na");
  set_over({a});
  cmStep* step = returning(330, {a});
  // The search for a slice is skipped for this step, so the slice has to be set beforehand; the
  // reassignment uses the id as it stands.
  step->mplID(0);
  // Clears the count of assigned machines while the node keeps its use of a. The cell checked at
  // the end shows that the reassignment works from the node's machines and does not need the
  // assigned ones.
  step->run_machine_count = 0;
  on_path(step, 0);
  LogCapture log(kTrace);
  pass(0);
  EXPECT_EQ(log.count_containing("Gang::reschedule_steps: step with no assigned nodes"), 1);
  EXPECT_EQ(log.count_containing("with machine req="), 0);
  EXPECT_EQ(step->reassigned, 1);
  EXPECT_EQ(a->queryGangMatrixSlot(0, 0), step);
}

TEST_F(GangReschedulePassTest, AnEmptyPathStillEmptiesTheStartClassList) {
  gang_->StartExprRunClassList.insert_last(new string("a"));
  gang_->StartExprRunClassList.insert_last(new string("b"));
  LogCapture log(kTrace);
  pass(1);
  EXPECT_EQ(gang_->StartExprRunClassList.count(), 0);
  EXPECT_EQ(log.count_containing("Gang::reschedule_steps: StartExprRunClassList addr="), 1);
  // The size is logged before the list is emptied, so it shows the 2 entries although the count is
  // 0 after the pass.
  EXPECT_EQ(log.count_containing(", size=2"), 1);
}

}  // namespace
