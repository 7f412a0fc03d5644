// The gang scheduler's time-slice search in-process on the gang fixture: which slice a waiting
// step's node requirements find machines in, which machines and CPUs it is given there, and what
// is named when no slice fits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GangFixture.h"
#include "LogCapture.h"
#include "SchedStructs.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

// Drives schedule_gang_slot directly. waiting() builds the step, servers() and occupy() shape the
// free CPUs per slice, and search() runs the call and turns its output into plain names and
// numbers. Occupants and waiting steps share one fixture per test, so machine names and step
// numbers must stay distinct within a test.
class GangSlotSearchTest : public GangTest {
 protected:
  // One node requirement: the least and the greatest number of machines it accepts, and the tasks,
  // one CPU each, that it puts on a machine. {1, 3, 2} accepts 1 to 3 machines and takes 2 CPUs on
  // each of them.
  struct Req {
    int min;
    int max;
    int tasks;
  };
  // A waiting step of the fixture's class with one node per requirement.
  cmStep* waiting(int number, const std::vector<Req>& reqs) {
    // With min equal to max the search can end at the first slice that fits. With a max above the
    // number of machines it has to look at the whole range, which is how the tests compare one
    // slice with another.
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_;
    for (const Req& r : reqs) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = r.tasks;
      node->addTask(task);
      node->min_instances = r.min;
      node->max_instances = r.max;
      step->addNode(node);
    }
    return step;
  }
  // Machines of 4 CPUs on serverpath (server order = name order here).
  std::vector<cmMachine*> servers(const std::string& prefix, int count, int cpus = 4, int max_mpl = 4) {
    // The prefix and the position form the name, so a prefix must not be used twice in a test.
    // Positions stay below 10 here, which keeps name order and creation order the same.
    std::vector<cmMachine*> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(gang_machine(prefix + std::to_string(i), cpus, max_mpl, {"small"}));
      on_serverpath(made.back());
    }
    return made;
  }
  // A step occupying the cells of the slice on the machine (its node usage given).
  cmStep* occupy(cmMachine* m, int slice, int first, int count, int sharing = Step::SHARED) {
    // The arguments change places here: running_step takes the count before the first CPU.
    // occupy(m, 0, 1, 2) therefore fills CPUs 1 and 2 of slice 0.
    cmStep* occupant = running_step(++occupants_, {m}, slice, count, first);
    occupant->sharing = sharing;
    return occupant;
  }

  // A copy of the work accumulator, taken before it goes out of scope. The CPU numbers of a
  // requirement follow each other machine by machine, so {0, 1, 0, 1} means CPUs 0 and 1 on the
  // first machine and again on the second.
  struct Result {
    int rc;
    int mpl;
    std::vector<std::vector<std::string>> machines;  // per requirement, in run-list order
    std::vector<std::vector<int>> cpus;
  };
  // Searches [beg, end) with every machine of candidates as a candidate of every requirement
  // (per_req overrides per requirement) and select as the set.
  Result search(cmStep* step, const std::vector<cmMachine*>& candidates, const std::vector<cmMachine*>& select, int beg,
                int end, const std::vector<std::vector<cmMachine*>>& per_req = {}) {
    const int n = step->nodes().count();
    Accumulator acc(n);
    for (int f = 0; f < n; ++f) {
      // A requirement beyond the end of per_req falls back to candidates, so overriding only the
      // first requirements is enough.
      const std::vector<cmMachine*>& list = f < static_cast<int>(per_req.size()) ? per_req[f] : candidates;
      for (cmMachine* m : list) {
        // A separate allocation is made for each requirement and machine pair, since an entry
        // belongs to the run list it is inserted in.
        Machine_Allocation* a = new Machine_Allocation;
        a->machine = m;
        a->max_tasks = 0;
        acc.run_list[f].insert_last(a);
      }
    }
    // The vector is sized from the gang's bit count with 64 bits to spare, so that the indexes of
    // machines the test has just made fit in it.
    BitVector set(gang_->NumberOfBits + 64, 0);
    for (cmMachine* m : select) set += m->index;
    Accumulator work(n);
    // The path semaphore is held around the search and released before the checks, as the caller
    // of schedule_gang_slot is expected to hold it.
    central->serverpath.p();
    Result r;
    r.rc = gang_->schedule_gang_slot(step, &set, &acc, beg, end, &work);
    central->serverpath.v();
    // The results are read from work, the output argument. acc holds only the candidates that went
    // in.
    r.mpl = work.mpl_id;
    for (int f = 0; f < n; ++f) {
      std::vector<std::string> names;
      // A null cursor starts the walk at the head of the list, and next() gives null at the end.
      // The cursor is declared inside the loop so that each requirement starts afresh.
      UiListCursor c = nullptr;
      for (Machine_Allocation* a = work.run_list[f].next(c); a != nullptr; a = work.run_list[f].next(c)) {
        names.push_back(a->machine->name().chars());
      }
      r.machines.push_back(names);
      std::vector<int> cpus;
      for (int i = 0; i < work.run_list_cpu[f].size(); ++i) cpus.push_back(work.run_list_cpu[f][i]);
      r.cpus.push_back(cpus);
    }
    // A value of 1 means the machine lock is free. This runs on every call of the helper, so each
    // test built on it also checks that the search gives back the locks it takes, on success and
    // on failure.
    for (cmMachine* m : candidates) EXPECT_TRUE(m->machine_lock.internal()->value() == 1) << "lock left held";
    return r;
  }
  // Raised before use, so the first occupant is 5001, well clear of the numbers the tests give to
  // waiting steps.
  int occupants_ = 5000;
};

using Names = std::vector<std::vector<std::string>>;
using Cpus = std::vector<std::vector<int>>;

// The range is [0, 3). Slice 0 satisfies the minimum of 1 with end1 alone, yet the search goes on
// because the maximum is 2. Slice 1 gives both machines and ends it, leaving slice 2 unexamined.
TEST_F(GangSlotSearchTest, TheFirstSliceWhereEveryRequirementIsAtItsMaximumEndsTheSearch) {
  std::vector<cmMachine*> ms = servers("end", 2);
  occupy(ms[0], 0, 0, 4);  // slice 0: only end1
  cmStep* step = waiting(1, {{1, 2, 2}});
  LogCapture log(D_FULLDEBUG | D_NEGOTIATE | D_LOCKING);
  Result r = search(step, ms, ms, 0, 3);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.mpl, 1);
  EXPECT_EQ(r.machines, (Names{{"end0", "end1"}}));
  EXPECT_EQ(r.cpus, (Cpus{{0, 1, 0, 1}}));
  EXPECT_EQ(log.count_containing("Gang: Step " + std::string(step->id().chars()) +
                                 " can start at mpl = 1 with number of nodes = 2"),
            1);
  EXPECT_EQ(log.count_containing("at mpl = 2"), 0) << "no later slice is examined";
  // The number of lock requests is left open. What matters is that each request for end0 is paired
  // with a release.
  EXPECT_EQ(log.count_containing("Requesting lock for machine end0"),
            log.count_containing("Released lock for machine end0"));
}

// Compares slices by their result. Each row uses its own machines and step, so the occupants of
// earlier rows do not affect it.
TEST_F(GangSlotSearchTest, SliceChoiceTable) {
  struct Case {
    const char* what;
    std::vector<Req> reqs;
    int machines;
    int cpus;
    // Needs one entry per machine, because the loop below indexes it by machine number. A machine
    // that is free everywhere gets an empty list.
    std::vector<std::vector<int>> occupied;  // per machine: slices whose CPUs 0..1 are taken
    int beg, end;
    int rc, mpl;
    // One list per requirement, so a requirement that was given no machine still needs an empty
    // entry.
    Names names;
  };
  // Row 2: c1-0 has 2 CPUs free at slice 0 and 3 are needed, so slice 0 gives 1 machine and slice
  // 1 gives 2. Row 3 asks for 3 machines and gets 1, 2 and 2 at slices 0 to 2, so the lower of the
  // equal slices is reported with -1. Row 4: slice 0 gives two machines and satisfies the first
  // requirement, while slice 1 has only c3-2 free and cannot. The last row searches [2, 2) and
  // reports slice -1.
  const Case cases[] = {
      {"equal totals: the lower slice", {{1, 3, 1}}, 2, 4, {{}, {}}, 0, 2, 0, 0, {{"c0-0", "c0-1"}}},
      {"a larger total wins over a lower slice", {{1, 3, 3}}, 2, 4, {{0}, {}}, 0, 2, 0, 1, {{"c1-0", "c1-1"}}},
      {"no fit: the slice with more machines", {{3, 3, 3}}, 2, 4, {{0}, {}}, 0, 3, -1, 1, {{"c2-0", "c2-1"}}},
      {"no fit: the slice with more satisfied requirements",
       {{2, 2, 3}, {1, 1, 3}},
       3,
       4,
       {{1}, {1}, {0}},
       0,
       2,
       -1,
       0,
       {{"c3-0", "c3-1"}, {}}},
      {"free CPUs equal to the tasks suffice", {{1, 1, 2}}, 1, 4, {{0}}, 0, 1, 0, 0, {{"c4-0"}}},
      {"an empty range", {{1, 1, 1}}, 1, 4, {{}}, 2, 2, -1, -1, {{}}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "c" + std::to_string(serial) + "-";
    std::vector<cmMachine*> ms = servers(prefix, c.machines, c.cpus);
    for (int i = 0; i < c.machines; ++i) {
      // Takes CPUs 0 and 1, which leaves 2 of 4. That is enough for a requirement of 2 tasks per
      // machine and too few for one of 3.
      for (int slice : c.occupied[static_cast<size_t>(i)]) occupy(ms[static_cast<size_t>(i)], slice, 0, 2);
    }
    cmStep* step = waiting(100 + serial, c.reqs);
    ++serial;
    LogCapture log(D_FULLDEBUG);
    Result r = search(step, ms, ms, c.beg, c.end);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.mpl, c.mpl);
    EXPECT_EQ(r.machines, c.names);
    // Only the row with an empty range gets here. No slice is visited, so nothing is logged about
    // reducing the MPLs.
    if (c.beg == c.end) {
      EXPECT_EQ(log.count_containing("mpl reduction vector"), 0);
    }
  }
}

// Each step needs exactly one machine and there is just one, so the first slice at which that
// machine is available ends the search. The slice returned therefore shows directly whether slice
// 0 was refused.
TEST_F(GangSlotSearchTest, MachineAvailabilityTable) {
  // One machine of 4 CPUs and MPL 2 (unless stated), searched over [0, 2); where it is taken.
  struct Case {
    const char* what;
    int tasks;
    int step_sharing;
    int occupant_sharing;
    int occupied;  // CPUs taken at slice 0 (from CPU 1)
    int max_mpl;
    int rc;
    int mpl;
    std::vector<int> cpus;
  };
  // CPU 1 is taken at slice 0 in every row, leaving 0, 2 and 3. Two tasks get CPUs 0 and 2 there.
  // Four tasks find only 3 free and move to slice 1, where they get 0 to 3. In the last row
  // max_mpl is 1, so slice 1 is not offered although the range reaches it, and the search fails
  // with slice 0 as its best.
  const Case cases[] = {
      {"node usage 4 takes only a fully free slice", 1, Step::SLICE_NOT_SHARED, Step::SHARED, 1, 2, 0, 1, {0}},
      {"an occupant of node usage 4 bars its slice", 1, Step::SHARED, Step::SLICE_NOT_SHARED, 1, 2, 0, 1, {0}},
      {"each machine gives its lowest free CPUs", 2, Step::SHARED, Step::SHARED, 1, 2, 0, 0, {0, 2}},
      {"too few free CPUs", 4, Step::SHARED, Step::SHARED, 1, 2, 0, 1, {0, 1, 2, 3}},
      {"a slice at or above max_mpl_cnt is not offered", 4, Step::SHARED, Step::SHARED, 1, 1, -1, 0, {}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<cmMachine*> ms = servers("av" + std::to_string(serial) + "-", 1, 4, c.max_mpl);
    // The occupant starts at CPU 1 so that CPU 0 stays free at slice 0. A refusal of slice 0 for a
    // single task then comes from node usage and not from a lack of CPUs.
    occupy(ms[0], 0, 1, c.occupied, c.occupant_sharing);
    cmStep* step = waiting(200 + serial, {{1, 1, c.tasks}});
    step->sharing = c.step_sharing;
    ++serial;
    Result r = search(step, ms, ms, 0, 2);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.mpl, c.mpl);
    EXPECT_EQ(r.cpus[0], c.cpus);
  }
}

// The candidate list and the bit set must both name a machine. sel1 is free and a candidate, but
// its bit is missing, so the maximum of 3 cannot be reached and the result is the other two
// machines.
TEST_F(GangSlotSearchTest, CandidatesOutsideTheSetAreNeverExamined) {
  std::vector<cmMachine*> ms = servers("sel", 3);
  cmStep* step = waiting(1, {{1, 3, 1}});
  LogCapture log(D_FULLDEBUG);
  Result r = search(step, ms, {ms[0], ms[2]}, 0, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"sel0", "sel2"}}));
  EXPECT_EQ(log.count_containing("checking availability for machine sel1"), 0);
  EXPECT_GT(log.count_containing("checking availability for machine sel0"), 0);

  // A candidate beyond the set's bit count.
  cmMachine* far = gang_machine("sel-far", 4, 4, {"small"});
  on_serverpath(far);
  const int n = 1;
  // The call is made by hand because search() sizes its vector generously and would cover the
  // machine's index.
  Accumulator acc(n);
  Machine_Allocation* a = new Machine_Allocation;
  a->machine = far;
  a->max_tasks = 0;
  acc.run_list[0].insert_last(a);
  // With far->index = k the valid bits are 0 to k - 1, so the machine's own bit is the first one
  // past the end. The machine is otherwise idle and one machine would do, so the -1 comes from the
  // set alone.
  BitVector small(far->index, 0);  // bits 0 .. index - 1
  Accumulator work(n);
  LogCapture beyond(D_FULLDEBUG);
  central->serverpath.p();
  EXPECT_EQ(gang_->schedule_gang_slot(step, &small, &acc, 0, 1, &work), -1);
  central->serverpath.v();
  EXPECT_EQ(beyond.count_containing("checking availability for machine sel-far"), 0);
}

// Covers how machines are shared out between requirements within one slice: a machine given to one
// requirement is not given to the next, so the order of the requirements decides who gets it.
TEST_F(GangSlotSearchTest, RequirementOrderAndMaximum) {
  // At its maximum, a requirement leaves the machines not yet reached to the next one.
  std::vector<cmMachine*> ms = servers("mx", 2);
  cmStep* two = waiting(1, {{1, 1, 1}, {1, 1, 1}});
  Result r = search(two, ms, ms, 0, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"mx0"}, {"mx1"}}));

  // More available machines than the maximum: the first in server order are kept.
  std::vector<cmMachine*> three = servers("pr", 3);
  cmStep* one = waiting(2, {{1, 2, 1}});
  r = search(one, three, three, 0, 1);
  EXPECT_EQ(r.machines, (Names{{"pr0", "pr1"}}));

  // Under a task geometry the requirement with the most tasks per machine picks first.
  std::vector<cmMachine*> single = servers("geo", 1);
  cmStep* geo = waiting(3, {{1, 1, 1}, {1, 1, 3}});
  r = search(geo, single, single, 0, 1);
  EXPECT_EQ(r.machines, (Names{{"geo0"}, {}})) << "without a geometry, list order";
  geo->task_geometry = string("{(0) (1,2,3)}");
  // The order vector is filled by hand, as nothing in this test derives it from the geometry
  // string. {1, 0} puts the requirement with 3 tasks first, so it takes CPUs 0 to 2 of geo0.
  // Requirement 0 is left without a machine and the search fails.
  geo->extras().node_order.resize(0);
  geo->extras().node_order.insert(1);
  geo->extras().node_order.insert(0);
  r = search(geo, single, single, 0, 1);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.machines, (Names{{}, {"geo0"}}));
  EXPECT_EQ(r.cpus, (Cpus{{}, {0, 1, 2}}));
}

// The same helpers under a configuration with RQV_ENABLED on. The tests of the base fixture cover
// the setting when it is off.
class GangSlotRqvTest : public GangSlotSearchTest {
 protected:
  void SetUp() override {
    GangSlotSearchTest::SetUp();
    ASSERT_TRUE(install("RQV_ENABLED = true\n", ""));
    central->classpath.p();
    // waiting() hands class_ to each step, so it is looked up again after the new configuration is
    // installed, and install_gang() follows for the same reason. The lookup runs under the
    // classpath semaphore.
    class_ = central->classpath.do_get(const_cast<char*>("small"));
    central->classpath.v();
    install_gang();
  }
};

// The limit is 64 steps per machine and slice. Slice 0 already counts 64, so one more would make
// 65 and the machine is refused. Slice 1 counts 63, so the new step is the 64th and is accepted.
// The CPUs are idle at both slices, which leaves the count as the only reason to refuse.
TEST_F(GangSlotRqvTest, WithRqvAFullMachineIsRefusedAtThatSlice) {
  ASSERT_NE(QmConfig::this_cluster->rqv_enabled(), 0);
  central->max_steps_running_per_machine = 64;
  std::vector<cmMachine*> ms = servers("rqv", 1);
  // The vector is emptied first so that the two inserts become entries 0 and 1, which are the
  // counts of slices 0 and 1.
  ms[0]->running_steps_mpl.resize(0);
  ms[0]->running_steps_mpl.insert(64);
  ms[0]->running_steps_mpl.insert(63);
  cmStep* step = waiting(1, {{1, 1, 1}});
  LogCapture log(D_NEGOTIATE);
  Result r = search(step, ms, ms, 0, 2);
  EXPECT_EQ(r.mpl, 1);
  EXPECT_EQ(log.count_containing("RQV(schedule_gang_slot): Machine rqv0 has 64 steps running at mpl 0. Scheduling a "
                                 "new step " +
                                 std::string(step->id().chars()) +
                                 " would exceed the number of allowed steps 64."),
            1);
}

// Uses the same full count at slice 0 as the test above. With the setting off, slice 0 is still
// chosen and no RQV line is logged.
TEST_F(GangSlotSearchTest, WithoutRqvTheCountIsNotRead) {
  ASSERT_EQ(QmConfig::this_cluster->rqv_enabled(), 0);
  central->max_steps_running_per_machine = 64;
  std::vector<cmMachine*> ms = servers("norqv", 1);
  ms[0]->running_steps_mpl.resize(0);
  ms[0]->running_steps_mpl.insert(64);
  cmStep* step = waiting(1, {{1, 1, 1}});
  LogCapture log(D_NEGOTIATE);
  Result r = search(step, ms, ms, 0, 2);
  EXPECT_EQ(r.mpl, 0);
  EXPECT_EQ(log.count_containing("RQV(schedule_gang_slot)"), 0);
}

}  // namespace

namespace {

// Covers the two searches that place single tasks in place of whole nodes. Their step has one
// requirement whose minimum is the task count, so only run list 0 is used, and the num_tasks of
// each allocation says how many tasks went to that machine.
class GangTaskSearchTest : public GangSlotSearchTest {
 protected:
  struct Placed {
    int rc;
    int mpl;
    std::vector<std::pair<std::string, int>> tasks;  // run list 0: machine, num_tasks
    std::vector<int> cpus;
    int task_count;
    // The tasks still without a place, so task_count and worker add up to the step's total.
    int worker;
  };
  // A step of tasks tasks (its first requirement's minimum) with the blocking factor (0: packing).
  cmStep* task_step(int number, int tasks, int factor) {
    cmStep* step = waiting(number, {{tasks, tasks, 1}});
    auto* vars = new StepVars;
    // The factor picks the kind: above 0 it is a blocking step, and 0 gives unlimited blocking,
    // which the packing tests use. A blocking step with factor 0 cannot be made with this helper.
    vars->blocking_kind = factor > 0 ? StepVars::BLOCKING_FACTOR : StepVars::BLOCKING_UNLIMITED;
    vars->blocking_factor = factor;
    step->stepVars(vars);
    return step;
  }
  // The candidates in order with their max_tasks (blocking ignores them).
  Placed place(bool packing, cmStep* step, const std::vector<std::pair<cmMachine*, int>>& candidates, int beg, int end) {
    // Candidates are inserted in the order given, which matters because packing keeps that order
    // among machines with equal max_tasks.
    Accumulator acc(1);
    BitVector set(gang_->NumberOfBits + 64, 0);
    for (const auto& [m, max_tasks] : candidates) {
      Machine_Allocation* a = new Machine_Allocation;
      a->machine = m;
      a->max_tasks = max_tasks;
      acc.run_list[0].insert_last(a);
      set += m->index;
    }
    Accumulator work(1);
    central->serverpath.p();
    Placed p;
    // The flag picks the search directly, whatever blocking kind the step carries, so the caller
    // must pair packing = true with a step made with factor 0.
    p.rc = packing ? gang_->schedule_gang_slot_packing(step, &set, &acc, beg, end, &work)
                   : gang_->schedule_gang_slot_blocking(step, &set, &acc, beg, end, &work);
    central->serverpath.v();
    p.mpl = work.mpl_id;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = work.run_list[0].next(c); a != nullptr; a = work.run_list[0].next(c)) {
      p.tasks.emplace_back(a->machine->name().chars(), a->num_tasks);
    }
    for (int i = 0; i < work.run_list_cpu[0].size(); ++i) p.cpus.push_back(work.run_list_cpu[0][i]);
    p.task_count = work.taskCount();
    p.worker = work.worker;
    for (const auto& [m, t] : candidates) EXPECT_EQ(m->machine_lock.internal()->value(), 1) << "lock left held";
    return p;
  }
  using Tasks = std::vector<std::pair<std::string, int>>;
};

// Ten tasks by four make two blocks of 4 and a remainder of 2. The machines have one slice each,
// so a row shows the sharing out within slice 0 and nothing else.
TEST_F(GangTaskSearchTest, BlockingTenTasksByFour) {
  struct Case {
    const char* what;
    std::vector<int> cpus;          // per machine
    // Must have an entry for each entry of cpus, as both are read with the same index.
    std::vector<int> max_starters;  // per machine (0: its CPUs)
    int rc;
    Tasks tasks;
    int worker;
    std::vector<std::string> lines;
  };
  // Row 1: bk0-0 has 6 CPUs and takes 2 + 4, bk0-1 takes the other block. Row 2: bk1-0 gets 4 in
  // each of two sweeps, 8 of its 9 CPUs, and the last 2 tasks go to bk1-1. Row 4: bk3-0 may start
  // only 4 tasks. With the remainder of 2 on it, a block would make 6, so it is refused. bk3-1
  // takes 4, the next sweep places nothing, and 10 - 6 = 4 tasks are left over.
  const Case cases[] = {
      {"a machine of cnt 6 takes the remainder block and a block",
       {6, 4},
       {0, 0},
       0,
       {{"bk0-0", 6}, {"bk0-1", 4}},
       0,
       {"Assigning remainder block of 2 tasks to machine bk0-0"}},
      {"a machine of cnt 9 takes one block per sweep",
       {9, 2},
       {0, 0},
       0,
       {{"bk1-0", 8}, {"bk1-1", 2}},
       0,
       {"Subsequent block assignment of 4 tasks of Step"}},
      {"the block shrinks to the 2 tasks left", {4, 4, 4}, {0, 0, 0}, 0, {{"bk2-0", 4}, {"bk2-1", 4}, {"bk2-2", 2}}, 0, {}},
      {"max_starters refuses the block, the remainder stays; a sweep giving nothing ends the slice",
       {6, 4},
       {4, 0},
       -1,
       {{"bk3-0", 2}, {"bk3-1", 4}},
       4,
       {"Assigning remainder block of 2 tasks to machine bk3-0"}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<cmMachine*, int>> candidates;
    for (size_t i = 0; i < c.cpus.size(); ++i) {
      cmMachine* m = gang_machine("bk" + std::to_string(serial) + "-" + std::to_string(i), c.cpus[i], 1, {"small"});
      if (c.max_starters[i] > 0) m->max_starters = c.max_starters[i];
      on_serverpath(m);
      candidates.emplace_back(m, 0);
    }
    cmStep* step = task_step(300 + serial, 10, 4);
    ++serial;
    LogCapture log(D_NEGOTIATE);
    Placed p = place(false, step, candidates, 0, 1);
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.mpl, 0);
    EXPECT_EQ(p.tasks, c.tasks);
    EXPECT_EQ(p.worker, c.worker);
    // A placement that fails still reports the tasks it did place: 10 - 4 = 6 in the last row.
    EXPECT_EQ(p.task_count, 10 - c.worker);
    for (const std::string& line : c.lines) EXPECT_EQ(log.count_containing(line), 1) << line;
    if (c.rc == 0) {
      // One CPU per task, counted over all machines.
      EXPECT_EQ(p.cpus.size(), 10u);
    } else {
      EXPECT_TRUE(p.cpus.empty()) << "the CPU list is not touched on failure";
    }
  }
}

TEST_F(GangTaskSearchTest, BlockingBestSliceAndNodeUsageFour) {
  // Slice 0 gives 4 tasks, slices 1 and 2 give 8 each: the lower of the two.
  cmMachine* m = gang_machine("bb", 8, 4, {"small"});
  on_serverpath(m);
  // Leaves 4 of 8 CPUs at slice 0, room for one block. Slices 1 and 2 have room for two blocks, 8
  // of the 10 tasks, so no slice fits and the search has to pick the best one.
  occupy(m, 0, 0, 4);
  cmStep* step = task_step(1, 10, 4);
  Placed p = place(false, step, {{m, 0}}, 0, 3);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.mpl, 1);

  // Node usage 4: a machine takes tasks only with every slot free, and at most once per slice.
  cmMachine* g0 = gang_machine("bg0", 4, 2, {"small"});
  cmMachine* g1 = gang_machine("bg1", 4, 2, {"small"});
  on_serverpath(g0);
  on_serverpath(g1);
  // One busy CPU is enough to keep g1 out of slice 0 for a step that does not share. Slice 1 is
  // free on both machines and holds 4 + 4 = 8 tasks, which is why the wider range succeeds and [0,
  // 1) does not.
  occupy(g1, 0, 3, 1);
  cmStep* alone = task_step(2, 8, 4);
  alone->sharing = Step::SLICE_NOT_SHARED;
  p = place(false, alone, {{g0, 0}, {g1, 0}}, 0, 2);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.mpl, 1);
  EXPECT_EQ(p.tasks, (Tasks{{"bg0", 4}, {"bg1", 4}}));
  p = place(false, alone, {{g0, 0}, {g1, 0}}, 0, 1);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.tasks, (Tasks{{"bg0", 4}}));

  // An empty range.
  p = place(false, step, {{m, 0}}, 1, 1);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.mpl, -1);
}

// Packing fills the machine with the largest max_tasks first and goes on until no task is left.
// Here 4 + 4 leaves 1 of the 9 tasks, which goes to pk0 although it could take 2.
TEST_F(GangTaskSearchTest, Packing) {
  std::vector<cmMachine*> ms = servers("pk", 4, 8, 2);
  cmStep* step = task_step(1, 9, 0);
  LogCapture log(D_NEGOTIATE);
  Placed p = place(true, step, {{ms[0], 2}, {ms[1], 4}, {ms[2], 4}, {ms[3], 0}}, 0, 2);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.mpl, 0);
  EXPECT_EQ(p.tasks, (Tasks{{"pk1", 4}, {"pk2", 4}, {"pk0", 1}})) << "largest first, equal ones in list order";
  EXPECT_EQ(p.cpus, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 0}));
  EXPECT_EQ(log.count_containing("Consider machine pk3"), 0) << "max_tasks 0 is never tried";

  // The first slice that places every task.
  std::vector<cmMachine*> busy = servers("pb", 2, 4, 2);
  // At slice 0 each machine keeps 2 of 4 CPUs, so the 8 tasks find only 4 places there. Slice 1
  // has 4 + 4 and takes them all.
  occupy(busy[0], 0, 0, 2);
  occupy(busy[1], 0, 0, 2);
  cmStep* eight = task_step(2, 8, 0);
  p = place(true, eight, {{busy[0], 4}, {busy[1], 4}}, 0, 2);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.mpl, 1);

  // No fit: the best slice is the first at which a candidate was decided on.
  cmStep* many = task_step(3, 100, 0);
  p = place(true, many, {{busy[0], 4}, {busy[1], 4}}, 0, 2);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.mpl, 0);
  EXPECT_EQ(p.tasks, (Tasks{{"pb0", 4}, {"pb1", 4}})) << "the last slice's partial placement";

  // Node usage 4: only a fully free slice, and only with cnt reaching the CPU count.
  cmStep* alone = task_step(4, 4, 0);
  alone->sharing = Step::SLICE_NOT_SHARED;
  p = place(true, alone, {{busy[0], 4}}, 0, 2);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.mpl, 1);
  p = place(true, alone, {{busy[0], 3}}, 1, 2);
  EXPECT_EQ(p.rc, -1);
}

}  // namespace

namespace {

// Tests the layer above the slice searches: schedule_by_disjset picks a machine set for the step
// and searches within it. A test needs the set in the path, the step's eligible vector and the
// candidates in acc before it calls place().
class GangDisjsetPlacementTest : public GangSlotSearchTest {
 protected:
  int small_domain() { return class_named("small")->domain_num; }
  // A set over the machines with the totals a pass would give it, entered into the path.
  Gdisjset* set_over(const std::vector<cmMachine*>& ms, int domain, int max_mpl, int cur_mpl = 0, int avail = 0) {
    Gdisjset* set = new_set(ms, domain);
    set->set_max_mpl_cnt = max_mpl;
    set->set_cur_mpl_cnt = cur_mpl;
    set->set_avail_mpl = avail;
    set->set_cpus = 0;
    for (cmMachine* m : ms) set->set_cpus += m->cpus();
    set->set_nodes = static_cast<int>(ms.size());
    enter(set);
    return set;
  }
  // The step's eligible vector (one per requirement) over the machines.
  void eligible(cmStep* step, const std::vector<cmMachine*>& ms) {
    for (int f = 0; f < step->nodes().count(); ++f) {
      BitVector* v = new BitVector(gang_->NumberOfBits + 64, 0);
      for (cmMachine* m : ms) *v += m->index;
      step->vector_map.insert(v);
    }
  }
  // acc with every machine as a candidate of every requirement.
  std::unique_ptr<Accumulator> candidates(cmStep* step, const std::vector<cmMachine*>& ms) {
    auto acc = std::make_unique<Accumulator>(step->nodes().count());
    for (int f = 0; f < step->nodes().count(); ++f) {
      for (cmMachine* m : ms) {
        Machine_Allocation* a = new Machine_Allocation;
        a->machine = m;
        a->max_tasks = 0;
        acc->run_list[f].insert_last(a);
      }
    }
    // A marker. The sets in these tests allow at most slices 0 and 1, so an mpl_id that is still 2
    // afterwards shows that acc was not overwritten.
    acc->mpl_id = 2;
    return acc;
  }
  int place(cmStep* step, Accumulator* acc, Backfill* backfill = nullptr) {
    // serverpath is taken before Gdisjsetpath and released after it. Keep this order wherever both
    // are held, or two holders could block each other.
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_disjset(step, acc, backfill);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    // The sets are read again after the call because a merge may have replaced them.
    for (Gdisjset* set : sets()) EXPECT_EQ(set->set_lock.internal()->value(), 1) << "set lock left held";
    return rc;
  }
  static std::vector<std::string> names(UiList<Machine_Allocation>& list) {
    std::vector<std::string> found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = list.next(c); a != nullptr; a = list.next(c)) found.push_back(a->machine->name().chars());
    return found;
  }
};

// Each row breaks one condition a set must meet: the domain, the eligible machines, or a maximum
// MPL count above 0. The result -2 tells this apart from a search that ran and failed, which gives
// -1.
TEST_F(GangDisjsetPlacementTest, NoSetCanServeTheStep) {
  struct Case {
    const char* what;
    int domain_offset;  // of the set against the step's domain
    bool eligible_in_set;
    int max_mpl;
  };
  const Case cases[] = {
      {"the domain matches no set", 1, true, 2},
      {"the eligible machines lie in no set of the domain", 0, false, 2},
      {"every set has maximum MPL count 0", 0, true, 0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    while (!sets().empty()) {
      Gdisjset* s = sets().front();
      // The set is taken out of the path before it is deleted, so the path is not left with a
      // pointer to freed memory. Clearing it leaves each row with only its own set.
      central->Gdisjsetpath.do_dequeue(s);
      delete s;
    }
    std::vector<cmMachine*> ms = servers("ns" + std::to_string(serial) + "-", 2);
    set_over({ms[0]}, small_domain() + c.domain_offset, c.max_mpl);
    cmStep* step = waiting(400 + serial, {{1, 1, 1}});
    ++serial;
    // Both machines are candidates in acc, but the set holds only ms[0]. Making ms[1] the eligible
    // one therefore leaves the set without a usable machine.
    eligible(step, {c.eligible_in_set ? ms[0] : ms[1]});
    auto acc = candidates(step, ms);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(place(step, acc.get()), -2);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_disjset: failed to find scheduling machine set"), 1);
    EXPECT_EQ(acc->mpl_id, 2) << "acc unchanged";
    EXPECT_EQ(acc->run_list[0].count(), 2);
  }
}

TEST_F(GangDisjsetPlacementTest, PlacedInTheFirstSetThatFits) {
  std::vector<cmMachine*> ms = servers("ok", 2);
  set_over(ms, small_domain(), 2, 1, 0);
  cmStep* step = waiting(1, {{2, 2, 2}});
  eligible(step, ms);
  auto acc = candidates(step, ms);
  EXPECT_EQ(place(step, acc.get()), 0);
  EXPECT_EQ(acc->mpl_id, 0);
  EXPECT_EQ(names(acc->run_list[0]), (std::vector<std::string>{"ok0", "ok1"}));
  // 2 machines with 2 tasks each give 4 CPU entries.
  EXPECT_EQ(acc->run_list_cpu[0].size(), 4);
}

TEST_F(GangDisjsetPlacementTest, FailingSetsFallBackOrMerge) {
  // One set whose best slice is 0: searched again over [0, 1) and copied back with -1; a top dog
  // gets one future slot per candidate of the set not taken, in the order its slot frees.
  std::vector<cmMachine*> ms = servers("fb", 3);
  // The two occupants fill fb1 and fb2 at slice 0, so only fb0 is free for a step that needs three
  // machines. fb1 ends later than fb2 although it comes first in the list, which lets the slot
  // order show sorting by time.
  cmStep* late = occupy(ms[1], 0, 0, 4);
  late->expected_end_time = 500;
  cmStep* early = occupy(ms[2], 0, 0, 4);
  early->expected_end_time = 200;
  Gdisjset* only = set_over(ms, small_domain(), 1, 0, 0);
  cmStep* step = waiting(1, {{3, 3, 1}});
  eligible(step, ms);
  auto acc = candidates(step, ms);
  Backfill backfill(1, gang_->NumberOfBits);
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  EXPECT_EQ(place(step, acc.get(), &backfill), -1);
  EXPECT_EQ(acc->mpl_id, 0);
  EXPECT_EQ(names(acc->run_list[0]), (std::vector<std::string>{"fb0"}));
  EXPECT_EQ(log.count_containing("Merging all sets into one"), 0) << "one failing set is not merged";
  // Of the 3 candidates fb0 is taken, so 2 slots remain: fb2 at 200, then fb1 at 500.
  ASSERT_EQ(acc->num_slots[0], 2);
  ASSERT_NE(acc->slots[0], nullptr);
  EXPECT_EQ(acc->slots[0]->machine, ms[2]);
  EXPECT_EQ(acc->slots[0]->time, 200);
  ASSERT_NE(acc->slots[0]->next, nullptr);
  EXPECT_EQ(acc->slots[0]->next->machine, ms[1]);
  EXPECT_EQ(acc->slots[0]->next->time, 500);
  (void)only;

  // Best slice 1 (slice 0 gives no machine, slice 1 one of two): no fallback, acc keeps its
  // candidates.
  auto clear_sets = [&] {
    while (!sets().empty()) {
      Gdisjset* s = sets().front();
      central->Gdisjsetpath.do_dequeue(s);
      delete s;
    }
  };
  std::vector<cmMachine*> full = servers("nf", 2);
  occupy(full[0], 0, 0, 4);
  occupy(full[1], 0, 0, 4);
  occupy(full[1], 1, 0, 4);
  // The set from the first part must go, so that the step again meets a single set and the merging
  // of several failing sets stays out of the test.
  clear_sets();
  set_over(full, small_domain(), 2, 1, 0);
  cmStep* two = waiting(2, {{2, 2, 1}});
  eligible(two, full);
  auto kept = candidates(two, full);
  LogCapture once(D_NEGOTIATE);
  EXPECT_EQ(place(two, kept.get()), -1);
  EXPECT_EQ(kept->mpl_id, 2);
  EXPECT_EQ(kept->run_list[0].count(), 2);
  EXPECT_EQ(once.count_containing("best possible mpl is 1"), 1) << "searched once, not again";

  // A best slice of -1 (an empty range) makes no fallback set: no search over slice -1.
  clear_sets();
  set_over(full, small_domain(), 2, 0, 1);
  cmStep* three = waiting(3, {{2, 2, 1}});
  eligible(three, full);
  auto none = candidates(three, full);
  LogCapture empty(D_FULLDEBUG);
  EXPECT_EQ(place(three, none.get()), -1);
  EXPECT_EQ(none->mpl_id, 2);
  EXPECT_EQ(none->run_list[0].count(), 2);
  EXPECT_EQ(empty.count_containing("beg_mpl = -1"), 0);
}

// The step needs two machines and each set of its domain holds one, so both searches fail. Only
// the merge brings mg0 and mg1 into the same set, where slice 0 takes them.
TEST_F(GangDisjsetPlacementTest, TwoFailingSetsAreMergedAndSearchedAgain) {
  std::vector<cmMachine*> ms = servers("mg", 2);
  cmMachine* other = gang_machine("mg-other", 4, 2, {"small"});
  on_serverpath(other);
  set_over({ms[0]}, small_domain(), 2, 1, 0);
  set_over({ms[1]}, small_domain(), 2, 1, 0);
  set_over({other}, small_domain() + 1, 2, 1, 0);
  cmStep* step = waiting(1, {{2, 2, 1}});
  eligible(step, ms);
  auto acc = candidates(step, ms);
  LogCapture log(D_NEGOTIATE);
  const int rc = place(step, acc.get());
  EXPECT_EQ(log.count_containing("Gang::schedule_by_disjset: Failed to schedule into one set.  Merging all sets into one."),
            1);
  ASSERT_EQ(sets().size(), 1u) << "sets of every domain are merged";
  // mg-other joins the merged set although its own set was in another domain. It is not given to
  // the step, being neither eligible nor a candidate.
  EXPECT_EQ(members(sets()[0]).size(), 3u);
  // The merged set's totals are the pass's to rebuild; here they still allow slice 0.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(names(acc->run_list[0]), (std::vector<std::string>{"mg0", "mg1"}));
}

TEST_F(GangDisjsetPlacementTest, BlockingWithFactorZeroRunsNoSearch) {
  std::vector<cmMachine*> ms = servers("bz", 1);
  set_over(ms, small_domain(), 2, 1, 0);
  cmStep* step = waiting(1, {{4, 4, 1}});
  // Built by hand because the blocking kind has to be set together with factor 0. No slice search
  // is logged, and the call gives -9 with acc unchanged.
  auto* vars = new StepVars;
  vars->blocking_kind = StepVars::BLOCKING_FACTOR;
  vars->blocking_factor = 0;
  step->stepVars(vars);
  eligible(step, ms);
  auto acc = candidates(step, ms);
  LogCapture log(D_NEGOTIATE);
  EXPECT_EQ(place(step, acc.get()), -9);
  EXPECT_EQ(log.count_containing("schedule_gang_slot"), 0);
  EXPECT_EQ(acc->mpl_id, 2);
}

// At slice 1 the latest end is 900, so the delay goes from 100 to 900. The step ending at 5000
// runs on one of the same machines but at slice 0, and must not count.
TEST_F(GangDisjsetPlacementTest, ReservingRaisesTheDelayToTheLatestEndAtTheSlice) {
  std::vector<cmMachine*> ms = servers("rv", 2);
  cmStep* a = occupy(ms[0], 1, 0, 1);
  a->expected_end_time = 700;
  cmStep* b = occupy(ms[1], 1, 2, 1);
  b->expected_end_time = 900;
  cmStep* c = occupy(ms[1], 0, 0, 1);
  c->expected_end_time = 5000;
  BitVector vec(gang_->NumberOfBits + 64, 0);
  vec += ms[0]->index;
  vec += ms[1]->index;
  Backfill backfill(1, gang_->NumberOfBits);
  backfill.delay_time = 100;
  EXPECT_EQ(gang_->reserving_nodes_mpl(&backfill, &vec, 1), 0);
  EXPECT_EQ(backfill.delay_time, 900);
  // Set back by hand, since the first call raised it to 900 and the second check needs to see that
  // the value stays as it was.
  backfill.delay_time = 100;
  EXPECT_EQ(gang_->reserving_nodes_mpl(&backfill, &vec, 2), 0);
  EXPECT_EQ(backfill.delay_time, 100) << "no step holds a CPU there";
}

}  // namespace

namespace {

// Covers the two places a consumable can live. Memory belongs to a machine and is compared with
// that machine's own amount, while Licences belongs to the cluster and is the same test for all
// machines.
TEST_F(GangSlotSearchTest, ConsumableRequirementsOfTheClusterAndOfMachines) {
  std::vector<cmMachine*> ms = servers("cr", 2);
  ms[0]->resource_list().append(new QmResource(string("Memory"), 100, 0));
  ms[1]->resource_list().append(new QmResource(string("Memory"), 10, 0));
  QmConfig::this_cluster->resource_list().append(new QmResource(string("Licences"), 2, 0));
  schedule_by({"Memory", "Licences"});
  cmStep* step = waiting(1, {{1, 2, 1}});
  UiListCursor c = nullptr;
  Node* node = step->nodes().next(c);
  UiListCursor t = nullptr;
  Task* task = node->tasks().next(t);
  // cr0 has 100 and cr1 has 10, so a need of 50 leaves cr0 alone. The step accepts 1 to 2
  // machines, so the search still succeeds.
  task->addResourceReq(new QmResourceReq(string("Memory"), 50));
  // The pointer is kept because the amount is changed after the task has the requirement. At 1 of
  // 2 licences it does not stand in the way, so the first search shows the Memory check alone.
  auto* licences = new QmResourceReq(string("Licences"), 1);
  task->addResourceReq(licences);
  Result r = search(step, ms, ms, 0, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.machines, (Names{{"cr0"}})) << "the machine requirement refuses only the machine that lacks it";

  licences->amount = 3;  // more than the cluster has
  r = search(step, ms, ms, 0, 1);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.machines, (Names{{}})) << "the floating requirement refuses every machine";
}

}  // namespace
