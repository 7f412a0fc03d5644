// The gang placements now by host list and by node requirements, on the gang fixture: what each
// refusal leaves on the step, its result, and that no preemption is tried after a missing host.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "GangFixture.h"
#include "WindowPoolAdapter.h"
#include "PlacementWalk.h"
#include "SchedStructs.h"
#include "qm/AdapterReq.h"
#include "qm/Job.h"
#include "qm/Node.h"
#include "qm/Resource.h"
#include "qm/ResourceReq.h"
#include "qm/StepVars.h"
#include "qm/Task.h"

namespace {

class GangPlaceTest : public GangTest {
 protected:
  std::string setup_keywords() const override { return "PREEMPT_CLASS.small = all:allclasses\n"; }
  // Two machines of this test with a mode: gpl<serial>batch and gpl<serial>inter.
  std::string setup_admin() const override {
    const std::string prefix = "gpl" + std::to_string(serial_);
    return "[machine " + prefix + "batch]\nmachine_mode = batch\n[machine " + prefix +
           "inter]\nmachine_mode = interactive\n";
  }
  void SetUp() override {
    ++serial_;
    GangTest::SetUp();
    // Machines of the machine table (host lists are looked up there) outlive the test: new names.
    for (const char* base : {"gen", "down"}) {
      const std::string name = "gpl" + std::to_string(serial_) + base;
      cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
      m->set_cpus(4);
      m->max_starters = 4;
      m->max_mpl_cnt = 2;
      m->get_runclass(class_named("small"))->max = 4;
      table_.push_back(m);
    }
    on_serverpath(table_[0]);
    // the second stays off the server list (down)
  }
  void TearDown() override {
    if (central != nullptr) central->serverpath.do_clear();
    for (cmMachine* m : table_) m->rel_ref(nullptr);
    table_.clear();
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    GangTest::TearDown();
  }
  // A machine of the machine table named gpl<serial><base>, set up as SetUp sets up its own, on the
  // server list.
  cmMachine* table_machine(const char* base) {
    const std::string name = "gpl" + std::to_string(serial_) + base;
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    m->init(string(m->name()));  // its stanza (the table only names it)
    m->set_cpus(4);
    m->max_starters = 4;
    m->max_mpl_cnt = 2;
    m->get_runclass(class_named("small"))->max = 4;
    table_.push_back(m);
    on_serverpath(m);
    return m;
  }
  // A waiting step of the class small naming the hosts, one node (one task) per host.
  cmStep* naming(const std::vector<std::string>& hosts, bool immediate) {
    cmStep* step = make_step(++numbers_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named("small");
    if (immediate) step->flags |= Step::IMMEDIATE;
    int index = 0;
    for (const std::string& h : hosts) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = 1;
      node->addTask(task);
      node->hostlist_index = index++;
      step->addNode(node);
      step->host_list.insert(string(h.c_str()));
    }
    return step;
  }
  static int allocations(Accumulator& acc) {
    int n = 0;
    for (int i = 0; i < acc.max_nodes; ++i) n += acc.run_list[i].count();
    return n;
  }
  std::string text(int number, const std::string& host, const std::string& id) const {
    const std::string cm_name = central->myName();
    if (number == 17) return cm_name + ": 4083-867 Machine " + host + " does not have free adapter to run the Step " + id + ".\n";
    if (number == 25) return cm_name + ": 4083-875 Interactive step cannot run on machine " + host + ", machine mode is " + id + ".\n";
    if (number == 11) {
      return cm_name + ": 4083-860 Machine " + host + " in hostlist is not in the cluster when Step " + id +
             " is being considered.\n";
    }
    return cm_name + ": 4083-861 Machine " + host + " in hostlist is unavailable when Step " + id +
           " is being considered.\n";
  }

  std::vector<cmMachine*> table_;
  std::vector<cmStep*> steps_;
  int numbers_ = 810;
  static int serial_;
};
int GangPlaceTest::serial_ = 0;

TEST_F(GangPlaceTest, AMissingOrDownHostFailsTheHostListWithItsTextOnlyForAnImmediateStepAndNoPreemption) {
  ASSERT_NE(class_named("small")->preempt_rules, nullptr);
  const std::string down = table_[1]->name().chars();
  const std::string gen = table_[0]->name().chars();
  struct Expect {
    int number;
    std::string host;
  };
  struct Row {
    const char* what;
    std::vector<std::string> hosts;
    bool immediate;
    std::vector<Expect> texts;
    int kept;  // allocations the record keeps (what was placed before the failure)
  } rows[] = {
      {"missing host, immediate", {"nosuchhost", gen}, true, {{11, "nosuchhost"}}, 0},
      {"missing host, not immediate", {"nosuchhost", gen}, false, {}, 0},
      {"later hosts are still looked up", {"nosuchhost", down}, true, {{11, "nosuchhost"}, {12, down}}, 0},
      {"a down host is never a preemption candidate", {gen, down}, true, {{12, down}}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = naming(r.hosts, r.immediate);
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_EQ(gang_->schedule_by_hostlist(step, &acc, 0, nullptr, backfills), -4);
    std::string wanted;
    for (const Expect& e : r.texts) wanted += text(e.number, e.host, step->id().chars());
    EXPECT_EQ(std::string(step->message.chars()), wanted);
    EXPECT_EQ(log.count_containing("schedule_by_preempt_disjset"), 0);
    EXPECT_EQ(allocations(acc), r.kept);
    // A second look adds no line twice.
    Accumulator again(step->nodeTaskTotal());
    gang_->schedule_by_hostlist(step, &again, 0, nullptr, backfills);
    EXPECT_EQ(std::string(step->message.chars()), wanted);
  }
}

// A switch adapter that serves no requirement once its windows are gone.
class WindowServiceAdapter : public WindowPoolAdapter {
 public:
  using WindowPoolAdapter::WindowPoolAdapter;
  int canService(Node& node, UiList<AdapterReq>& requirements, _can_service_when when, QmError** error,
                 int flags) override {
    if (windows_left > 0) return WindowPoolAdapter::canService(node, requirements, when, error, flags);
    if (error != nullptr) *error = nullptr;
    return 0;
  }
};

// A host of the wrong mode, one whose adapters cannot serve the step, and resources the cluster
// cannot give: each fails the host list with the text an immediate step gets; after a mode
// failure the later hosts are still looked up and mode-tested, after an adapter refusal they go
// through every test (a usable one is placed), and the result is -4. A failure before the
// disjoint-set stage is tried by preemption over the hosts when the class has PREEMPT_CLASS rules,
// unless a host failed its mode (it counts as missing there).
TEST_F(GangPlaceTest, AHostOfTheWrongModeWithoutFreeAdaptersOrUnresolvedResourcesFailsTheHostList) {
  ClassRec* small = class_named("small");
  PreemptClassRec* rules = small->preempt_rules;
  ASSERT_NE(rules, nullptr);
  const std::string gen = table_[0]->name().chars();
  const std::string batch = table_machine("batch")->name().chars();
  const std::string inter = table_machine("inter")->name().chars();
  ASSERT_STREQ(placement::machine_mode_of(table_[2]), "batch");
  ASSERT_STREQ(placement::machine_mode_of(table_[3]), "interactive");
  cmMachine* no_window = table_machine("adp");
  const std::string adp = no_window->name().chars();
  auto* served = new WindowServiceAdapter(1);
  served->set_adapterName(string("sw0"));
  table_[0]->append_adapter(served);
  auto* exhausted = new WindowServiceAdapter(0);
  exhausted->set_adapterName(string("sw0"));
  no_window->append_adapter(exhausted);
  QmConfig::this_cluster->resource_list().append(new QmResource(string("Licences"), 1, 0));
  schedule_by({"Licences"});
  Job interactive_job;
  interactive_job.job_type = Job::INTERACTIVE;

  struct Expect {
    int number;
    std::string host;
    std::string last;  // the mode (875), else the step id
  };
  struct Row {
    const char* what;
    std::vector<std::string> hosts;
    bool interactive, immediate, adapters, licences, preempt_rules;
    std::vector<Expect> texts;
    int kept, looks;
    bool preemption;
  } rows[] = {
      {"interactive step, batch host, then a missing one", {batch, "nosuchhost"}, true, true, false, false, true,
       {{25, batch, "batch"}, {11, "nosuchhost", ""}}, 0, 1, false},
      {"interactive step, batch host, not immediate", {batch, gen}, true, false, false, false, true, {}, 0, 2, false},
      {"batch step, interactive host: no text", {inter, gen}, false, true, false, false, true, {}, 0, 2, false},
      {"no free adapter, the next host still placed", {adp, gen}, false, true, true, false, false, {{17, adp, ""}}, 1, 2,
       false},
      {"no free adapter, not immediate", {adp, gen}, false, false, true, false, false, {}, 1, 2, false},
      {"no free adapter, PREEMPT_CLASS rules", {adp, gen}, false, true, true, false, true, {{17, adp, ""}}, -1, 2,
       true},
      {"unresolvable cluster resource", {gen}, false, true, false, true, false, {}, 0, 0, false},
      {"unresolvable cluster resource, PREEMPT_CLASS rules", {gen}, false, true, false, true, true, {}, -1, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    small->preempt_rules = r.preempt_rules ? rules : nullptr;
    cmStep* step = naming(r.hosts, r.immediate);
    if (r.interactive) step->job(&interactive_job);
    if (r.adapters) step->addAdapterReq(new AdapterReq(string("sw0"), string("MPI"), AdapterReq::US, AdapterReq::SHARED, 1, 0));
    if (r.licences) {
      UiListCursor n = nullptr;
      for (Node* node = step->nodes().next(n); node != nullptr; node = step->nodes().next(n)) {
        UiListCursor t = nullptr;
        node->tasks().next(t)->addResourceReq(new QmResourceReq(string("Licences"), 2));
      }
    }
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_ALWAYS | D_NEGOTIATE | D_FULLDEBUG);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_hostlist(step, &acc, 0, nullptr, backfills);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    small->preempt_rules = rules;
    const std::string id = step->id().chars();
    if (r.preemption) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, -4);
    }
    std::string wanted;
    for (const Expect& e : r.texts) wanted += text(e.number, e.host, e.last.empty() ? id : e.last);
    EXPECT_EQ(std::string(step->message.chars()), wanted);
    EXPECT_EQ(log.count_containing("schedule_by_hostlist:Step " + id + " is looking at Machine"), r.looks);
    EXPECT_EQ(log.count_containing("schedule_by_preempt_disjset(R=1)") > 0, r.preemption);
    if (r.kept >= 0) {
      EXPECT_EQ(allocations(acc), r.kept);
    }
    if (r.interactive) step->job(nullptr);
  }
}

// For a top dog (a backfill record given) a named host without room now gives its busy-list slot,
// logged with the host-list method's own signature.
TEST_F(GangPlaceTest, ATopDogsBusyHostGivesItsBusyListSlot) {
  cmMachine* busy = table_[0];
  Use use{busy, 1};
  cmStep* running = placed_step(++numbers_, Step::RUNNING, 1, {{use}});
  running->expected_end_time = 1500;
  busy->machine_steppath.insert(running, running);
  busy->tasks_running.amount = 4;  // every starter in use
  ClassRec* small = class_named("small");
  PreemptClassRec* rules = small->preempt_rules;
  small->preempt_rules = nullptr;  // the -4 is the host list's own
  cmStep* step = naming({busy->name().chars()}, false);
  Backfill record(1, gang_->NumberOfBits);
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_RESOURCE);
  EXPECT_EQ(gang_->schedule_by_hostlist(step, &acc, 0, &record, backfills), -4);
  small->preempt_rules = rules;
  busy->machine_steppath.remove(running);
  busy->tasks_running.amount = 0;
  const std::string id = step->id().chars();
  EXPECT_EQ(log.count_containing("Machine " + std::to_string(busy->index) + " - insuf. resource for step " + id), 1);
  EXPECT_EQ(log.count_containing("CONS int Gang::schedule_by_hostlist(cmStep*, Accumulator*, long long unsigned int, "
                                 "Backfill*, UiList<Backfill>&): called initFuture on machine " +
                                 std::string(busy->name().chars()) + " for step " + id + ", node 0"),
            1);
  ASSERT_NE(acc.slots[0], nullptr);
  EXPECT_EQ(acc.slots[0]->machine, busy);
  EXPECT_EQ(acc.slots[0]->time, 1500);
  EXPECT_EQ(acc.num_slots[0], 1);
  EXPECT_EQ(allocations(acc), 0);
}

TEST_F(GangPlaceTest, WhenTheDisjointSetPlacementFailsOnlyAnImmediateStepIsTriedByPreemptionOverItsHosts) {
  const std::string gen = table_[0]->name().chars();
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate);
    cmStep* step = naming({gen}, immediate);
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_hostlist(step, &acc, 0, nullptr, backfills);  // no set holds the host
    central->Gdisjsetpath.v();
    central->serverpath.v();
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -4);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_hostlist:return code after schedule_by_disjset="), 1);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_hostlist: failed with return code="), immediate ? 0 : 1);
    EXPECT_EQ(log.count_containing("schedule_by_preempt_disjset(R=1)") > 0, immediate);
  }
}

TEST_F(GangPlaceTest, AHostListIndexOutsideTheListFailsLikeAMissingHost) {
  cmStep* step = naming({table_[0]->name().chars()}, true);
  UiListCursor c = nullptr;
  step->nodes().next(c)->hostlist_index = 7;
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(gang_->schedule_by_hostlist(step, &acc, 0, nullptr, backfills), -4);
  EXPECT_EQ(allocations(acc), 0);
  EXPECT_EQ(log.count_containing("outside its host list"), 2);  // the look and the preemption attempt
}

// The policy test runs only with a non-empty backfill list: a top dog of the class held there
// counts against the class's maximum of running steps. Its failure (-2) skips the host looks; a
// class with PREEMPT_CLASS rules is then tried by preemption over its hosts, as after any failure
// before the disjoint-set stage.
TEST_F(GangPlaceTest, ThePolicyTestRunsOnlyWithABackfillListAndItsFailureSkipsTheHostLooks) {
  ClassRec* small = class_named("small");
  const int max_jobs = small->max_jobs;
  PreemptClassRec* rules = small->preempt_rules;
  small->max_jobs = 1;
  struct Row {
    const char* what;
    bool held, preempt_rules;
    int policy_lines, looks;
    bool minus_two, preemption;
  } rows[] = {
      {"no backfill list", false, true, 0, 1, false, false},
      {"a top dog of the class held, no PREEMPT_CLASS rules", true, false, 1, 0, true, false},
      {"a top dog of the class held, PREEMPT_CLASS rules", true, true, 1, 0, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    small->preempt_rules = r.preempt_rules ? rules : nullptr;
    cmStep* step = naming({table_[0]->name().chars()}, false);
    Backfill top_dog(1, gang_->NumberOfBits);
    top_dog.class_rec = small;
    UiList<Backfill> backfills;
    if (r.held) backfills.insert_last(&top_dog);
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_hostlist(step, &acc, 0, nullptr, backfills);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    small->preempt_rules = rules;
    while (backfills.delete_first() != nullptr) {
    }
    EXPECT_EQ(log.count_containing("step " + std::string(step->id().chars()) + " does not pass policy contraints test"),
              r.policy_lines);
    EXPECT_EQ(log.count_containing("schedule_by_hostlist:Step "), r.looks);
    if (r.minus_two) {
      EXPECT_EQ(rc, -2);
    }
    EXPECT_LT(rc, 0);
    EXPECT_EQ(log.count_containing("schedule_by_preempt_disjset(R=1)") > 0, r.preemption);
  }
  small->max_jobs = max_jobs;
}

TEST_F(GangPlaceTest, TooFewEligibleMachinesEndTheNodePlacementBeforeAnyMachineIsLocked) {
  cmStep* step = naming({}, false);
  Node* node = new Node;
  Task* task = new Task;
  task->num_tasks = 1;
  node->addTask(task);
  node->min_instances = node->max_instances = 3;
  step->addNode(node);
  BitVector* eligible = new BitVector(gang_->NumberOfBits, 0);
  *eligible += table_[0]->index;
  *eligible += table_[1]->index;
  step->vector_map.insert(eligible);
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG | D_LOCKING);
  EXPECT_EQ(gang_->schedule_by_nodes(step, &acc, 0, nullptr, backfills), -4);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_nodes: not enough eligible machines for step " +
                                 std::string(step->id().chars())),
            1);
  EXPECT_EQ(log.count_containing("schedule_by_nodes:Step "), 0);
  EXPECT_EQ(allocations(acc), 0);
}

}  // namespace

namespace {

class GangBlockingTest : public GangTest {
 protected:
  void TearDown() override {
    for (cmStep* s : steps_) s->rel_ref(nullptr);
    steps_.clear();
    GangTest::TearDown();
  }
  // A waiting step of the class small with one node of total tasks, blocked by kind and factor,
  // eligible on the machines.
  cmStep* blocked(int total, int kind, int factor, const std::vector<cmMachine*>& eligible) {
    cmStep* step = make_step(++numbers_);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = Step::IDLE;
    step->class_rec = class_named("small");
    step->stepVars()->blocking_kind = kind;
    step->stepVars()->blocking_factor = factor;
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    node->min_instances = node->max_instances = total;
    step->addNode(node);
    BitVector* vector = new BitVector(gang_->NumberOfBits, 0);
    for (cmMachine* m : eligible) *vector += m->index;
    step->vector_map.insert(vector);
    return step;
  }
  static std::vector<std::pair<std::string, int>> candidates(Accumulator& acc) {
    std::vector<std::pair<std::string, int>> found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc.run_list[0].next(c); a != nullptr; a = acc.run_list[0].next(c)) {
      found.emplace_back(a->machine->name().chars(), a->max_tasks);
    }
    return found;
  }
  std::vector<cmStep*> steps_;
  int numbers_ = 910;
};

TEST_F(GangBlockingTest, ABlockingFactorBelowOneIsRefusedWithoutASearch) {
  cmMachine* a = gang_machine("bla", 4, 2, {"small"});
  on_serverpath(a);
  for (int factor : {0, -3}) {
    SCOPED_TRACE(factor);
    cmStep* step = blocked(10, StepVars::BLOCKING_FACTOR, factor, {a});
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    EXPECT_EQ(gang_->schedule_by_blocking(step, &acc, 0, nullptr, backfills), -4);
    EXPECT_EQ(log.count_containing("has an invalid blocking factor"), 1);
    EXPECT_EQ(log.count_containing("free task slots"), 0);
  }
}

TEST_F(GangBlockingTest, TheCandidatesTakeWholeBlocksAndTheRemainderGoesToTheFirstMachineWithRoomForIt) {
  cmMachine* a = gang_machine("blka", 4, 2, {"small"});
  cmMachine* b = gang_machine("blkb", 6, 2, {"small"});
  cmMachine* c3 = gang_machine("blkc", 3, 2, {"small"});
  using Candidates = std::vector<std::pair<std::string, int>>;
  struct Row {
    const char* what;
    int total, kind, factor;
    bool b_first;  // b of a higher machine priority: the server list has it first
    Candidates candidates;  // in server-list order
    int workers_needed;
    const char* line;
    const char* remainder_on;
  } rows[] = {
      // a takes a block (6 needed), b the remainder of 2 (6 mod 4 = 2; 4 needed) and a block (0).
      {"factor 4, a before b", 10, StepVars::BLOCKING_FACTOR, 4, false, {{"blka", 4}, {"blkb", 6}}, 0,
       "has blocking factor = 4, tasks = 10, remainder=2", "blkb"},
      {"factor 4, b before a", 10, StepVars::BLOCKING_FACTOR, 4, true, {{"blkb", 6}, {"blka", 4}}, 0,
       "has blocking factor = 4, tasks = 10, remainder=2", "blkb"},
      {"3 free slots hold no block of 4", 8, StepVars::BLOCKING_FACTOR, 4, false, {{"blka", 4}, {"blkb", 6}}, 0, nullptr,
       nullptr},
      {"unlimited", 5, StepVars::BLOCKING_UNLIMITED, 0, false, {{"blka", 4}, {"blkb", 6}, {"blkc", 3}}, 5 - 13,
       "requests unlimited blocking for 5 tasks", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    central->serverpath.do_clear();
    b->machprio = r.b_first ? 1.0f : 0.0f;
    for (cmMachine* m : {a, b, c3}) on_serverpath(m);
    cmStep* step = blocked(r.total, r.kind, r.factor, {a, b, c3});
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_NEGOTIATE);
    gang_->schedule_by_blocking(step, &acc, 0, nullptr, backfills);
    EXPECT_EQ(candidates(acc), r.candidates);
    EXPECT_EQ(acc.worker, r.workers_needed);
    if (r.line != nullptr) {
      EXPECT_EQ(log.count_containing(std::string("Gang::schedule_by_blocking: Step ") + step->id().chars() + " " + r.line),
                1);
    }
    EXPECT_EQ(log.count_containing("can possibly run remainder block of 2 tasks"), r.remainder_on != nullptr ? 1 : 0);
    if (r.remainder_on != nullptr) {
      EXPECT_EQ(log.count_containing(std::string("Gang::schedule_by_blocking: Machine ") + r.remainder_on +
                                     " can possibly run remainder block of 2 tasks"),
                1);
      for (const char* m : {"blka", "blkb"}) {
        EXPECT_EQ(log.count_containing(std::string("Gang::schedule_by_blocking: Machine ") + m +
                                       " can possibly run 1 full blocks of 4 tasks"),
                  1);
      }
    }
  }
  b->machprio = 0.0f;
}

// A machine's starters cap its free task slots; a step with fewer candidate tasks than it needs
// still reaches the disjoint-set placement.
TEST_F(GangBlockingTest, TheStartersCapTheFreeSlotsAndTooFewCandidateTasksStillReachTheSetPlacement) {
  cmMachine* capped = gang_machine("blkd", 6, 2, {"small"});
  capped->max_starters = 2;
  on_serverpath(capped);
  struct Row {
    const char* what;
    int total, kind, factor;
    std::vector<std::pair<std::string, int>> candidates;
    int workers_needed;
  } rows[] = {
      {"factor 4 over 2 starters: no candidate", 4, StepVars::BLOCKING_FACTOR, 4, {}, 4},
      {"unlimited: 2 slots", 5, StepVars::BLOCKING_UNLIMITED, 0, {{"blkd", 2}}, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = blocked(r.total, r.kind, r.factor, {capped});
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_NEGOTIATE);
    EXPECT_LT(gang_->schedule_by_blocking(step, &acc, 0, nullptr, backfills), 0);
    EXPECT_EQ(candidates(acc), r.candidates);
    EXPECT_EQ(acc.worker, r.workers_needed);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_blocking: Machine " + std::string(capped->name().chars()) +
                                   " [" + std::to_string(capped->index) + "] has 2 free task slots"),
              1);
    EXPECT_EQ(log.count_containing("Gang::schedule_by_blocking: return code after schedule_by_disjset="), 1);
  }
}

// A failing top dog (a backfill record given) reserves its candidates in the record, writes their
// top-dog task counts and gathers their future slots in blocks of the factor, all before the
// preemption attempt; without a record nothing is reserved or gathered. The candidate runs a step
// of 4 tasks until 1000 on 4 of its 8 starters: with its top-dog task (the allocation's one) taken
// off, that end frees room for one block of 4, not two.
TEST_F(GangBlockingTest, AFailingTopDogReservesItsCandidatesAndGathersTheirFutureSlots) {
  cmMachine* a = gang_machine("blte", 8, 2, {"small"});
  cmMachine* idle_one = gang_machine("bltf", 4, 2, {"small"});
  on_serverpath(a);
  on_serverpath(idle_one);
  cmStep* running = running_step(950, {a}, -1, 0);
  running->expected_end_time = 1000;
  {
    UiListCursor n = nullptr;
    UiListCursor t = nullptr;
    running->nodes().next(n)->tasks().next(t)->num_tasks = 4;
  }
  a->tasks_running.amount = 4;
  a->get_runclass(class_named("small"))->count.amount = 4;
  preempt_rule(class_named("small"), {{"allclasses", 0}});
  for (bool top_dog : {false, true}) {
    SCOPED_TRACE(top_dog);
    cmStep* step = blocked(10, StepVars::BLOCKING_FACTOR, 4, {a});
    Backfill record(1, gang_->NumberOfBits);
    a->top_dog_inits_at_delay_time = 99;
    idle_one->top_dog_inits_at_delay_time = 99;
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    EXPECT_LT(gang_->schedule_by_blocking(step, &acc, 0, top_dog ? &record : nullptr, backfills), 0);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    EXPECT_EQ(candidates(acc), (std::vector<std::pair<std::string, int>>{{"blte", 4}}));
    EXPECT_EQ(record.vector_map_to_run[0]->test(a->index) != 0, top_dog);
    EXPECT_EQ(record.vector_map_to_run[0]->test(idle_one->index), 0);
    EXPECT_EQ(a->top_dog_inits_at_delay_time, top_dog ? 1 : 99);
    EXPECT_EQ(idle_one->top_dog_inits_at_delay_time, 99);
    EXPECT_EQ(log.count_containing(std::string("schedule_by_blocking: Top Dog Step is ") + step->id().chars() +
                                   ", getting future machine slots"),
              top_dog ? 1 : 0);
    std::vector<std::pair<std::string, int>> slots;
    for (Slot* s = acc.slots[0]; s != nullptr; s = s->next) slots.emplace_back(s->machine->name().chars(), s->time);
    using Slots = std::vector<std::pair<std::string, int>>;
    const Slots wanted = top_dog ? Slots{{"blte", 1000}} : Slots{};
    EXPECT_EQ(slots, wanted);
    EXPECT_EQ(acc.num_slots[0], top_dog ? 1 : 0);
    // The slots are gathered before the preemption attempt.
    const std::vector<std::string> lines = log.lines();
    auto first = [&](const std::string& part) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }) -
             lines.begin();
    };
    const auto preemption = first("Gang::schedule_by_preempt_disjset(R=0)");
    ASSERT_LT(preemption, static_cast<long>(lines.size()));
    if (top_dog) {
      EXPECT_LT(first(std::string("get_future_machine_slots: Step ") + step->id().chars() +
                      " - found 1 future slots (in blocks of 4 tasks)"),
                preemption);
    }
  }
  a->tasks_running.amount = 0;
  a->top_dog_inits_at_delay_time = 0;
  idle_one->top_dog_inits_at_delay_time = 0;
}

}  // namespace

namespace {

class GangOthersTest : public GangBlockingTest {};

TEST_F(GangOthersTest, AStepWithoutFabricsIsTriedOnceWithFabricZeroAndEachLookMovesTheRotationOn) {
  cmMachine* a = gang_machine("otha", 4, 2, {"small"});
  on_serverpath(a);
  cmStep* step = blocked(10, StepVars::BLOCKING_UNLIMITED, 0, {});  // eligible nowhere
  UiList<Backfill> backfills;
  const uint64_t before = gang_->schedule_count;
  LogCapture log(D_NEGOTIATE);
  central->serverpath.p();
  central->Gdisjsetpath.p();
  const int rc = gang_->schedule_others(step, backfills);
  gang_->schedule_others(step, backfills);
  central->Gdisjsetpath.v();
  central->serverpath.v();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(gang_->schedule_count, before + 2);
  EXPECT_EQ(log.count_containing("Attempting fabric number 0"), 2);
  EXPECT_EQ(log.count_containing(std::string("Gang::schedule_other: Step ") + step->id().chars() + " can't start"), 2);
  EXPECT_EQ(log.count_containing("can start"), 0);
  EXPECT_FALSE(DisjsetPathHold::held());
}

}  // namespace

namespace {

class GangNodesTest : public GangBlockingTest {};

TEST_F(GangNodesTest, TooFewUsableMachinesGiveMinusTwoAndTheRecordKeepsTheUsableOnesOnceEach) {
  cmMachine* a = gang_machine("ndsa", 4, 2, {"small"});
  cmMachine* b = gang_machine("ndsb", 4, 2, {"small"});
  cmMachine* c = gang_machine("ndsc", 4, 2, {"small"});
  for (cmMachine* m : {a, b, c}) on_serverpath(m);
  b->recovery_initiators = 2;  // held for a recovering step: skipped
  cmStep* step = blocked(3, StepVars::BLOCKING_UNSPECIFIED, 0, {a, b, c});
  UiListCursor cur = nullptr;
  Node* node = step->nodes().next(cur);
  node->min_instances = node->max_instances = 3;
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  central->serverpath.p();
  central->Gdisjsetpath.p();
  EXPECT_EQ(gang_->schedule_by_nodes(step, &acc, 0, nullptr, backfills), -2);
  central->Gdisjsetpath.v();
  central->serverpath.v();
  b->recovery_initiators = 0;
  auto found = candidates(acc);
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, "ndsa");
  EXPECT_EQ(found[1].first, "ndsc");
  EXPECT_EQ(acc.worker, 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_nodes: machine " + std::string(b->name().chars()) +
                                 " not available, recovery_initiators = 2"),
            1);
  EXPECT_EQ(log.count_containing("return code after schedule_by_disjset=-2"), 1);
  EXPECT_EQ(log.count_containing("schedule_by_preempt_disjset"), 0);
}

}  // namespace

namespace {

// With a backfill record the machines reserved for a requirement get their bits in the record's
// map of that requirement; a skipped machine gets none.
TEST_F(GangNodesTest, WithABackfillRecordTheReservedMachinesGetTheirBits) {
  cmMachine* a = gang_machine("ndba", 4, 2, {"small"});
  cmMachine* b = gang_machine("ndbb", 4, 2, {"small"});
  cmMachine* c = gang_machine("ndbc", 4, 2, {"small"});
  for (cmMachine* m : {a, b, c}) on_serverpath(m);
  b->recovery_initiators = 1;
  cmStep* step = blocked(2, StepVars::BLOCKING_UNSPECIFIED, 0, {a, b, c});
  UiListCursor cur = nullptr;
  Node* node = step->nodes().next(cur);
  node->min_instances = node->max_instances = 2;
  Backfill record(1, gang_->NumberOfBits);
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  central->serverpath.p();
  central->Gdisjsetpath.p();
  gang_->schedule_by_nodes(step, &acc, 0, &record, backfills);
  central->Gdisjsetpath.v();
  central->serverpath.v();
  b->recovery_initiators = 0;
  EXPECT_NE(record.vector_map_to_run[0]->test(a->index), 0);
  EXPECT_EQ(record.vector_map_to_run[0]->test(b->index), 0);
  EXPECT_NE(record.vector_map_to_run[0]->test(c->index), 0);
}

}  // namespace

namespace {

class GangNodesMasterTest : public GangNodesTest {
 protected:
  // The step's second node requirement, of one machine, eligible on the machines.
  void second_requirement(cmStep* step, const std::vector<cmMachine*>& eligible) {
    Node* node = new Node;
    Task* task = new Task;
    task->num_tasks = 1;
    node->addTask(task);
    node->min_instances = node->max_instances = 1;
    step->addNode(node);
    BitVector* vector = new BitVector(gang_->NumberOfBits, 0);
    for (cmMachine* m : eligible) *vector += m->index;
    step->vector_map.insert(vector);
  }
  static std::vector<std::string> names(Accumulator& acc, int n) {
    std::vector<std::string> found;
    UiListCursor c = nullptr;
    for (Machine_Allocation* a = acc.run_list[n].next(c); a != nullptr; a = acc.run_list[n].next(c)) {
      found.push_back(a->machine->name().chars());
    }
    return found;
  }
};

// A master-node-exclusive machine (last in the server list) goes to the head of every list it is
// reserved for and adds no tasks; it counts towards the machines needed only for the first
// requirement.
TEST_F(GangNodesMasterTest, AMasterNodeExclusiveMachineHeadsItsListsAndCountsOnlyForTheFirstRequirement) {
  cmMachine* a = gang_machine("ndma", 4, 2, {"small"});
  cmMachine* c = gang_machine("ndmc", 4, 2, {"small"});
  cmMachine* x = gang_machine("ndmx", 4, 2, {"small"});
  for (cmMachine* m : {a, c, x}) on_serverpath(m);
  x->set_master_node_exclusive(1);
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    std::vector<cmMachine*> first, second;
    Names lists[2];
    int workers_needed, tasks;
    bool set_placement;  // workers all found: the disjoint-set placement is tried
  } rows[] = {
      {"reserved for both requirements", {a, x}, {c, x}, {{"ndmx", "ndma"}, {"ndmx", "ndmc"}}, 0, 2, true},
      {"reserved for the first only", {x}, {c}, {{"ndmx"}, {"ndmc"}}, 0, 1, true},
      // Not counted for the second: one machine still needed, and the record keeps the counted ones.
      {"reserved for the second only", {a}, {x}, {{"ndma"}, {}}, 1, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* step = blocked(1, StepVars::BLOCKING_UNSPECIFIED, 0, r.first);
    second_requirement(step, r.second);
    UiList<Backfill> backfills;
    Accumulator acc(step->nodeTaskTotal());
    ASSERT_GE(acc.max_nodes, 2);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    central->serverpath.p();
    central->Gdisjsetpath.p();
    const int rc = gang_->schedule_by_nodes(step, &acc, 0, nullptr, backfills);
    central->Gdisjsetpath.v();
    central->serverpath.v();
    EXPECT_LT(rc, 0);  // no disjoint set holds the machines
    EXPECT_EQ(log.count_containing("Gang::schedule_by_disjset: failed to find scheduling machine set"),
              r.set_placement ? 1 : 0);
    EXPECT_EQ(names(acc, 0), r.lists[0]);
    EXPECT_EQ(names(acc, 1), r.lists[1]);
    EXPECT_EQ(acc.worker, r.workers_needed);
    if (r.set_placement) {
      EXPECT_EQ(acc.taskCount(), r.tasks) << "the master-node-exclusive machine adds no tasks";
    }
  }
}

// With a backfill record, the machines too busy now give the busy list's slots, kept in time
// order whatever the order of the server list: the second machine frees first.
TEST_F(GangNodesMasterTest, WithABackfillRecordTheBusyListSlotsComeInTimeOrder) {
  cmMachine* late = gang_machine("ndsl", 4, 2, {"small"});
  cmMachine* early = gang_machine("ndsm", 4, 2, {"small"});
  for (cmMachine* m : {late, early}) on_serverpath(m);
  int number = 960;
  for (cmMachine* m : {late, early}) {
    cmStep* running = running_step(++number, {m}, 0, 4);
    running->expected_end_time = m == late ? 2000 : 1000;
    m->tasks_running.amount = 4;  // every starter in use
  }
  cmStep* step = blocked(2, StepVars::BLOCKING_UNSPECIFIED, 0, {late, early});
  Backfill record(1, gang_->NumberOfBits);
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  central->serverpath.p();
  central->Gdisjsetpath.p();
  EXPECT_EQ(gang_->schedule_by_nodes(step, &acc, 0, &record, backfills), -2);
  central->Gdisjsetpath.v();
  central->serverpath.v();
  std::vector<std::pair<std::string, int>> slots;
  for (Slot* s = acc.slots[0]; s != nullptr; s = s->next) slots.emplace_back(s->machine->name().chars(), s->time);
  EXPECT_EQ(slots, (std::vector<std::pair<std::string, int>>{{"ndsm", 1000}, {"ndsl", 2000}}));
  EXPECT_EQ(acc.num_slots[0], 2);
  EXPECT_EQ(log.count_containing("Machine " + std::to_string(late->index) + " - insuf. resource for step "), 1);
  EXPECT_EQ(acc.run_list[0].count(), 0);
  for (cmMachine* m : {late, early}) m->tasks_running.amount = 0;
}

// The START_CLASS rule of the class turns one of the machines away; too few machines pass (one
// is held for recovery): -2, and without PREEMPT_CLASS rules the record keeps the usable machines
// once each, the START_CLASS failure taken out.
class GangNodesStartClassTest : public GangNodesMasterTest {
 protected:
  std::string setup_keywords() const override { return "START_CLASS.small = A<1\n"; }
};

TEST_F(GangNodesStartClassTest, TheRewrittenRecordLeavesOutTheStartClassFailures) {
  cmMachine* a = gang_machine("ndca", 4, 2, {"small", "A"});
  cmMachine* b = gang_machine("ndcb", 4, 2, {"small", "A"});
  cmMachine* c = gang_machine("ndcc", 4, 2, {"small", "A"});
  cmMachine* d = gang_machine("ndcd", 4, 2, {"small", "A"});
  for (cmMachine* m : {a, b, c, d}) on_serverpath(m);
  ASSERT_NE(class_named("small")->start_rules, nullptr);
  b->get_runclass(class_named("A"))->count.amount = 1;  // A<1 fails on b
  d->recovery_initiators = 1;
  cmStep* step = blocked(4, StepVars::BLOCKING_UNSPECIFIED, 0, {a, b, c, d});
  UiList<Backfill> backfills;
  Accumulator acc(step->nodeTaskTotal());
  LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
  central->serverpath.p();
  central->Gdisjsetpath.p();
  EXPECT_EQ(gang_->schedule_by_nodes(step, &acc, 0, nullptr, backfills), -2);
  central->Gdisjsetpath.v();
  central->serverpath.v();
  d->recovery_initiators = 0;
  EXPECT_EQ(names(acc, 0), (std::vector<std::string>{"ndca", "ndcc"}));
  EXPECT_EQ(acc.worker, 1);
  EXPECT_EQ(log.count_containing("Gang::schedule_by_nodes: deleting acc entry for machine ndcb that failed start class "
                                 "expression"),
            1);
  EXPECT_EQ(log.count_containing("Gang::Schedule_by_nodes: available machines for scheduling after ChkStartExpression 2"),
            1);
}

}  // namespace
