// The set-up of steps that arrive in a job from a schedd, their stanza context, the machine-use
// predicates and the release of the schedd machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "RouteOverSocketpair.h"
#include "cmMachine.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Printer.h"
#include "qm/Task.h"

namespace {

// The user count sits in the hundreds and the group count in the units, so one SYSPRIO value shows
// both: two steps counted for the user and two for the group give 2 * 100 + 2 = 202.
const char kKeywords[] = "SYSPRIO = UserTotalJobs * 100 + GroupTotalJobs\n";
// The six priorities all differ, so a value read from the wrong stanza, or from a default section
// instead of a named one, shows up as a wrong number.
const char kAdmin[] =
    "[user default]\npriority = 1\n[user ann]\npriority = 7\n"
    "[group default]\npriority = 2\n[group staff]\npriority = 12\n"
    "[class default]\npriority = 3\n[class batch]\npriority = 30\n";

// One node of one machine and one task per instance, a step's nodes when a test names none.
std::vector<std::pair<int, int>> one_node() {
  std::vector<std::pair<int, int>> nodes;
  nodes.emplace_back(1, 1);
  return nodes;
}

// One step as the schedd sends it: its state, dependencies, geometry and nodes (per node its
// largest machine count and its tasks per instance).
struct StepShape {
  Step::state_code state = Step::IDLE;
  int dependency_count = 0;
  const char* geometry = "";
  // Leaving nodes out of a designated initializer gives the one node; writing .nodes = {} replaces
  // it with an empty list, which is how a test asks for a step without nodes.
  std::vector<std::pair<int, int>> nodes = one_node();
  const char* group = "staff";
  const char* job_class = "batch";
};

// A job routed from a schedd into this process and entered into jobpath, its steps set up.
// Going away it takes the steps off the job and the job out of jobpath, so that the references
// of steps and job on each other are given back.
class ReceivedJob {
 public:
  // The job is built, sent through a socket pair and decoded again, so the tests work on what
  // comes off the wire and not on the objects built here. If no cmJob arrives, job_ stays null and
  // steps_ empty; a constructor cannot stop the test, so tests that need the steps assert size()
  // first.
  ReceivedJob(cm& central, const char* schedd, const char* owner, const std::vector<StepShape>& shapes)
      : central_(central) {
    ContextRef<Job> sent = make_sent_job(schedd, owner, shapes);
    ContextRef<Context> held = route_over_socketpair(sent.get());
    job_ = dynamic_cast<cmJob*>(held.get());
    EXPECT_NE(job_, nullptr);
    if (job_ == nullptr) return;
    // The reference held by the local ContextRef ends with this constructor; this one keeps the
    // job alive until the destructor gives it back.
    job_->get_ref("test");
    string key = job_->id();
    EXPECT_EQ(central_.jobpath.enqueue(job_, &key), 1);
    UiListCursor cursor = nullptr;
    for (Step* step = job_->steps()->first(cursor); step != nullptr; step = job_->steps()->next(cursor)) {
      cmStep* received = dynamic_cast<cmStep*>(step);
      EXPECT_NE(received, nullptr);
      // A reference per step lets the destructor take the step off the job's list and still have a
      // live object to release afterwards.
      received->get_ref("test");
      steps_.push_back(received);
    }
  }
  // The order matters. Steps leave the list while the job is still there, the key is built from
  // the job's id before the job's reference is given back, and the steps' own references go last,
  // because the loop above still uses the pointers.
  ~ReceivedJob() {
    if (job_ == nullptr) return;
    for (cmStep* step : steps_) job_->steps()->removeStep(step);
    string key = job_->id();
    central_.jobpath.dequeue(&key);
    job_->rel_ref("test");
    for (cmStep* step : steps_) step->rel_ref("test");
  }
  ReceivedJob(const ReceivedJob&) = delete;
  ReceivedJob& operator=(const ReceivedJob&) = delete;

  // Steps are set up in the order of the job's step list. Tests rely on it: the sequence numbers
  // and the user and group counts grow by one from step to step.
  void initialize_all() {
    for (cmStep* step : steps_) step->initialize();
  }

  cmJob* job() const { return job_; }
  cmStep* step(size_t i) const { return steps_.at(i); }
  size_t size() const { return steps_.size(); }

 private:
  // The schedd's copy is made of the library's own objects, without this process's hooks.
  static ContextRef<Job> make_sent_job(const char* schedd, const char* owner, const std::vector<StepShape>& shapes) {
    // The allocation hooks are static and so shared by the whole process. They are saved here and
    // must be put back before returning, because the constructor expects the job that is received
    // afterwards to be a cmJob with cmStep steps.
    auto* job_hook = Job::_allocFcn;
    auto* step_hook = Step::_allocFcn;
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
    ContextRef<Job> job(Job::allocate(), "test");
    job->setScheddHost(schedd);
    // The fixed job number is the middle part of the ids the tests look for in the log: host
    // setup-schedd, job 4 and first step 0 give setup-schedd.4.0.
    job->setNumber(4);
    job->queue_date = 1700000000;
    job->credential()->user_name = owner;
    int number = 0;
    for (const StepShape& shape : shapes) {
      ContextRef<Step> step(Step::allocate(), "test");
      step->setNumber(number++);
      step->state = shape.state;
      // This is the state that the state change messages show as (old), whatever state the shape
      // asks for.
      step->previous_state = Step::IDLE;
      step->dependency_count = shape.dependency_count;
      step->task_geometry = shape.geometry;
      step->stepVars()->group = shape.group;
      step->stepVars()->job_class = shape.job_class;
      // The size starts again at 100 for each step and grows by one per node, so the tasks of a
      // step can be told apart: a step of two nodes has sizes 100 and 101.
      int exec_size = 100;
      // The pair is read as largest machine count first, tasks per instance second; {3, 2} is a
      // node of up to three machines with two tasks on each.
      for (auto [max_instances, tasks] : shape.nodes) {
        Node* node = new Node;
        node->max_instances = max_instances;
        Task* task = new Task;
        task->parallel_type = Task::PARALLEL;
        task->num_tasks = tasks;
        task->taskVars()->exec_size = exec_size++;
        node->addTask(task);
        step->addNode(node);
      }
      job->steps()->addStep(step.get());
    }
    Job::_allocFcn = job_hook;
    Step::_allocFcn = step_hook;
    return job;
  }

  cm& central_;
  cmJob* job_ = nullptr;
  std::vector<cmStep*> steps_;
};

// Installs the keywords and stanzas above before each test. A failed assertion in SetUp keeps the
// test body from running, so the bodies can count on these priorities.
class StepSetupTest : public CmTest {
 protected:
  void SetUp() override { ASSERT_TRUE(install(kKeywords, kAdmin)); }

  // Returns whatever do_find answers, so a caller has to check for null before using the record.
  // The cast is there because the lookup takes a plain char pointer.
  ClassRec* find_class(const char* name) {
    central->classpath.p();
    ClassRec* record = central->classpath.do_find(const_cast<char*>(name));
    central->classpath.v();
    return record;
  }
};

TEST_F(StepSetupTest, EachStepLinksItsMachineRecordsAndJob) {
  // Capture has to begin before the job is received: the jobpath lock messages counted below come
  // from the cmStep constructor, which runs during decoding, not during initialize().
  LogCapture log(D_ALWAYS | D_FULLDEBUG | D_LOCKING);
  ReceivedJob received(*central, "setup-schedd", "ann", {StepShape{}, StepShape{.nodes = {{3, 2}, {2, 1}}},
                                                         StepShape{.nodes = {}}});
  ASSERT_EQ(received.size(), 3u);
  // Read after the steps have been constructed and before they are set up, so the expected
  // sequence numbers hold only if initialize() is what advances the counter.
  int sequence_before = cmStep::GlobalStepCnt;
  received.initialize_all();

  ContextRef<Machine> schedd("test");
  // find_machine does not make a record for an unknown name, as the usesMachine test checks, so a
  // hit here means the schedd's machine was already entered when the steps arrived or were set up.
  schedd.adopt(Machine::find_machine(const_cast<char*>("setup-schedd")));
  ASSERT_TRUE(schedd);
  ASSERT_NE(dynamic_cast<cmMachine*>(schedd.get()), nullptr);
  UserRec* user = central->do_get_user(const_cast<char*>("ann"));
  GroupRec* group = central->do_get_group(const_cast<char*>("staff"));
  ClassRec* batch = find_class("batch");
  ASSERT_NE(batch, nullptr);
  for (size_t i = 0; i < received.size(); ++i) {
    cmStep* step = received.step(i);
    SCOPED_TRACE(step->id().chars());
    EXPECT_EQ(step->schedd_machine, dynamic_cast<cmMachine*>(schedd.get()));
    EXPECT_EQ(step->user_rec, user);
    EXPECT_EQ(step->group_rec, group);
    EXPECT_EQ(step->class_rec, batch);
    EXPECT_EQ(step->user_class_rec, user->get_uclass(batch));
    EXPECT_EQ(step->group_class_rec, group->get_gclass(batch));
    EXPECT_EQ(step->cm_job, received.job());
    EXPECT_EQ(step->sequence, static_cast<unsigned>(sequence_before + 1 + static_cast<int>(i)));
    ASSERT_NE(step->run_mach, nullptr);
    // One slot at least, also for a step without nodes: the first booking stores without growing.
    for (int m = 0; m < std::max(step->get_maximum_nodes(), 1); ++m) EXPECT_EQ(step->run_mach[m], nullptr) << m;
    // The slots go by node and not by machine: the second step has two nodes of up to 3 and 2
    // machines and needs two slots here, while its run_mach is checked for five.
    ASSERT_EQ(step->vector_map.size(), step->nodeCount());
    for (int n = 0; n < step->nodeCount(); ++n) EXPECT_EQ(step->vector_map[n], nullptr) << n;
    EXPECT_EQ(step->queue_date, 1700000000);
    EXPECT_EQ(step->prio_date, 1700000000);
    EXPECT_EQ(step->last_queued_state, -1);
    EXPECT_TRUE(step->cm_flags & cmStep::CM_ACTIVE_IN_JOB);
    // QDate is an offset from the start time of central, so it is negative for a step queued
    // before that start.
    EXPECT_EQ(step->QDate, 1700000000 - central->start_time);
    EXPECT_GT(step->rescan_stamp, 0.0);
    // Each set-up counts the step before its SYSPRIO is computed.
    int k = static_cast<int>(i) + 1;
    // Steps of one job share user and group, so both counts rise together: 1 * 100 + 1 = 101 for
    // the first step, then 202 and 303.
    EXPECT_EQ(step->sysprio, 101 * k);
    EXPECT_EQ(step->q_sysprio, 101 * k);
  }
  // The largest machine counts of the nodes are added up: 3 + 2 = 5. The tasks per instance do not
  // enter into it.
  EXPECT_EQ(received.step(1)->get_maximum_nodes(), 5);
  // The two nodes' tasks have sizes 100 and 101. The result is 101, neither their sum nor a
  // multiple by machines or tasks; a step without nodes needs 0.
  EXPECT_EQ(received.step(1)->disk_needed, 101);
  EXPECT_EQ(received.step(2)->disk_needed, 0);
  EXPECT_EQ(received.job()->known_steps, 3);
  EXPECT_EQ(received.job()->active_steps, 3);
  EXPECT_EQ(log.count_containing("Job setup-schedd.4 has 3 active steps"), 1);
  EXPECT_EQ(user->step_count, 3);
  EXPECT_EQ(group->step_count, 3);
  EXPECT_EQ(log.count_containing(" LOCK: Requested lock for jobpath in cmStep::cmStep"), 3);
  EXPECT_EQ(log.count_containing(" LOCK: Acquired lock for jobpath in cmStep::cmStep"), 3);
  EXPECT_EQ(log.count_containing(" LOCK: Released lock for jobpath in cmStep::cmStep"), 3);
  EXPECT_EQ(log.count_containing("LOCK: (void cmStep::initialize()) Attempting to lock classpath for write."), 3);
  EXPECT_EQ(log.count_containing("Step setup-schedd.4.0 group prio is 12"), 1);
}

TEST_F(StepSetupTest, StanzaPrioritiesComeFromTheSectionsElseTheDefaultOnes) {
  struct Case {
    const char* owner;
    const char* group;
    const char* job_class;
    int user_prio, group_prio, class_prio;
  };
  // The second case has no stanza for any of its three names and gets the defaults 1, 2 and 3. The
  // third mixes both, which shows that user, group and class fall back independently of each
  // other.
  const Case cases[] = {
      {"ann", "staff", "batch", 7, 12, 30},
      {"bob", "others", "small", 1, 2, 3},
      {"ann", "others", "batch", 7, 2, 30},
  };
  int schedd_number = 0;
  for (const Case& c : cases) {
    // The job number is the same for every received job, so a schedd name of its own is what gives
    // each case a distinct job id and jobpath key.
    std::string schedd = "prio-schedd-" + std::to_string(schedd_number++);
    ReceivedJob received(*central, schedd.c_str(), c.owner, {StepShape{.group = c.group, .job_class = c.job_class}});
    ASSERT_EQ(received.size(), 1u);
    received.initialize_all();
    cmStep* step = received.step(0);
    EXPECT_EQ(step->user_sysprio, c.user_prio) << c.owner;
    EXPECT_EQ(step->group_sysprio, c.group_prio) << c.group;
    EXPECT_EQ(step->class_sysprio, c.class_prio) << c.job_class;
  }
}

TEST_F(StepSetupTest, ReceivedStatesAreNormalisedWithALoggedChange) {
  struct Case {
    Step::state_code received, entered;
    const char* logged;  // null: no change
  };
  // In the logged text (old) is the previous state that was sent, (cur) the state received and
  // (new) the state entered. A null text stands for a state that set-up leaves as it is.
  const Case cases[] = {
      {Step::UNKNOWN, Step::IDLE, "state change Idle(old)->Unknown(cur)->Idle(new)"},
      {Step::PENDING, Step::STARTING, "state change Idle(old)->Pending(cur)->Starting(new)"},
      {Step::REMOVE_PENDING, Step::REMOVED, "state change Idle(old)->Remove Pending(cur)->Removed(new)"},
      {Step::COMPLETE_PENDING, Step::RUNNING, "state change Idle(old)->Complete Pending(cur)->Running(new)"},
      {Step::REJECT_PENDING, Step::RUNNING, "state change Idle(old)->Reject Pending(cur)->Running(new)"},
      {Step::IDLE, Step::IDLE, nullptr},
      // The queues file no step arriving in these; hold and deferral come back from the flags.
      {Step::HOLD, Step::IDLE, "state change Idle(old)->Hold(cur)->Idle(new)"},
      {Step::DEFERRED, Step::IDLE, "state change Idle(old)->Deferred(cur)->Idle(new)"},
      {Step::VACATED, Step::IDLE, "state change Idle(old)->Vacated(cur)->Idle(new)"},
      {Step::SUBMISSION_ERR, Step::NOTRUN, "state change Idle(old)->Submission Error(cur)->Not Run(new)"},
      {Step::NOTQUEUED, Step::NOTQUEUED, nullptr},
  };
  std::vector<StepShape> shapes;
  // All cases travel as steps of a single job, so the index of a step is also the index of its
  // case.
  for (const Case& c : cases) shapes.push_back(StepShape{.state = c.received});
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ReceivedJob received(*central, "state-schedd", "ann", shapes);
  ASSERT_EQ(received.size(), shapes.size());
  received.initialize_all();
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Case& c = cases[i];
    cmStep* step = received.step(i);
    SCOPED_TRACE(step->id().chars());
    EXPECT_EQ(step->state, c.entered);
    if (c.logged == nullptr) {
      EXPECT_EQ(log.count_containing(std::string(step->id().chars()) + " state change"), 0);
      continue;
    }
    // A change moves the received state into previous_state, replacing the Idle that was sent. For
    // Pending, the step ends with state Starting and previous state Pending.
    EXPECT_EQ(step->previous_state, c.received);
    // The space after the id matters with eleven steps: without it, a search for state-schedd.4.1
    // would also match state-schedd.4.10.
    EXPECT_EQ(log.count_containing(std::string(step->id().chars()) + " " + c.logged), 1);
  }
}

// The geometry's groups hold 2, 5, 5 and 1 tasks, and the shape's nodes carry the same counts in
// the same order. A step with no geometry must end up with an empty node order.
TEST_F(StepSetupTest, DependencyIsMarkedAndGeometryNodesAreOrderedLargestFirst) {
  LogCapture log(D_ALWAYS | D_NEGOTIATE);
  ReceivedJob received(*central, "geometry-schedd", "ann",
                       {StepShape{.dependency_count = 1},
                        StepShape{.geometry = "{(0,1)(2,3,4,5,6)(7,8,9,10,11)(12)}",
                                  .nodes = {{1, 2}, {1, 5}, {1, 5}, {1, 1}}},
                        StepShape{}});
  ASSERT_EQ(received.size(), 3u);
  received.initialize_all();
  EXPECT_TRUE(received.step(0)->flags & Step::UNRESOLVED_DEPENDENCY);
  EXPECT_EQ(log.count_containing("Step geometry-schedd.4.0 has dependency"), 1);
  EXPECT_FALSE(received.step(2)->flags & Step::UNRESOLVED_DEPENDENCY);
  // The text is counted without a step id here, so the single match proves that neither of the
  // other two steps logged a dependency.
  EXPECT_EQ(log.count_containing("has dependency"), 1);

  const Vector<int>& order = received.step(1)->node_order();
  ASSERT_EQ(order.size(), 4);
  // Node indexes by falling task count: nodes 1 and 2 with five tasks each, then node 0 with two,
  // then node 3 with one. Equal counts keep their original order, hence 1 before 2.
  const int expected[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(order[i], expected[i]) << i;
  EXPECT_EQ(log.count_containing("Step geometry-schedd.4.1 has task geometry {(0,1)"), 1);
  EXPECT_EQ(log.count_containing("Ordering:"), 1);
  EXPECT_EQ(log.count_containing("End ordering."), 1);
  EXPECT_EQ(received.step(0)->node_order().size(), 0);
}

// A queued step carries no extension: the set-up of a plain step leaves it unmade (its reads
// answer empty values) and gives the bit map vector one slot per node; a task geometry's node
// order makes it, and a later write keeps what it wrote.
TEST_F(StepSetupTest, SetUpMakesTheExtensionOnlyForWhatAStepUses) {
  StepShape geometry;
  geometry.geometry = "{(0,1) (2)}";
  geometry.nodes = {{1, 2}, {1, 1}};
  StepShape plain;
  plain.nodes = {{1, 1}, {2, 1}, {1, 3}};
  ReceivedJob received(*central, "extras-schedd", "ann", {plain, geometry});
  ASSERT_EQ(received.size(), 2u);
  received.initialize_all();

  cmStep* queued = received.step(0);
  EXPECT_FALSE(queued->has_extras());
  // Three nodes give three slots, although the second node may have two machines.
  EXPECT_EQ(queued->vector_map.size(), 3);
  for (int i = 0; i < queued->vector_map.size(); ++i) EXPECT_EQ(queued->vector_map[i], nullptr) << i;
  // Every read before the first write answers empty and makes nothing.
  EXPECT_EQ(queued->gang_victims().count(), 0);
  EXPECT_EQ(queued->gang_cpus().size(), 0);
  EXPECT_EQ(queued->down_machines().size(), 0);
  EXPECT_EQ(queued->node_order().size(), 0);
  EXPECT_EQ(queued->geometry_slots().size(), 0);
  EXPECT_EQ(queued->max_machine_tasks().size(), 0);
  EXPECT_EQ(queued->interfering_partitions().size(), 0);
  EXPECT_EQ(queued->interface_names().size(), 0);
  // Purging is meant to work on a step that has no transactions, and it must not make the
  // extension either; the next line checks that.
  queued->purgeTransActions();
  EXPECT_FALSE(queued->has_extras());

  // Writes go through extras(), which makes the extension on first use; the accessors used above
  // only read. Calling extras() just to look would therefore give a queued step an extension it
  // does not need.
  queued->extras().down_machines.insert(string("m1"));
  // Writing past the end grows the vector to index + 1, so index 4 on an empty vector gives a size
  // of 5.
  queued->extras().max_machine_tasks[4] = 7;
  ASSERT_TRUE(queued->has_extras());
  ASSERT_EQ(queued->down_machines().size(), 1);
  EXPECT_EQ(queued->down_machines()[0], "m1");
  EXPECT_EQ(queued->max_machine_tasks().size(), 5);
  EXPECT_EQ(queued->max_machine_tasks()[4], 7);
  // The other step's extension is its own, and the empty one stays empty.
  EXPECT_TRUE(received.step(1)->has_extras());
  EXPECT_EQ(received.step(1)->down_machines().size(), 0);
  EXPECT_EQ(received.step(1)->node_order().size(), 2);
  EXPECT_EQ(queued->interfering_partitions().size(), 0);
  EXPECT_EQ(queued->transactionCount(), 0);
}

TEST_F(StepSetupTest, ScheddMachineReferenceIsReleasedWithTheStep) {
  // Held by pointer so that the test decides when the job and its steps go away, while the schedd
  // machine is still at hand to be examined.
  auto received = std::make_unique<ReceivedJob>(*central, "release-schedd", "ann", std::vector<StepShape>(2));
  received->initialize_all();
  ContextRef<Machine> schedd("test");
  schedd.adopt(Machine::find_machine(const_cast<char*>("release-schedd")));
  ASSERT_TRUE(schedd);
  // This count includes the test's own reference, which keeps the machine alive past the reset so
  // that the count can be read again. Each of the two steps accounts for one of the rest, hence
  // held - 2.
  int held = schedd->display_ref();
  LogCapture log(D_ALWAYS | D_REFCOUNT | D_MACHINE);
  received.reset();  // the steps go with their last references
  EXPECT_EQ(schedd->display_ref(), held - 2);
  int released = 0;
  for (const std::string& line : log.lines()) {
    // Both parts must stand in the same line: the first names the machine, the second the
    // destructor as the one releasing. Other releases of this machine are thus not counted. The
    // bool adds 0 or 1.
    released += line.find("-REF(MACHINE): release-schedd: count decremented to") != std::string::npos &&
                line.find("label virtual cmStep::~cmStep().") != std::string::npos;
  }
  EXPECT_EQ(released, 2);
}

// A tree of machines by name, for the tree form of usesMachine.
int machine_name_compare(void* a, void* b) {
  return Machine::nameCompare(static_cast<cmMachine*>(a)->name(), static_cast<cmMachine*>(b)->name());
}

TEST_F(StepSetupTest, UsesMachineOfAMachineATreeAndNames) {
  ContextRef<Machine> used("test"), unused("test");
  used.adopt(Machine::get_machine("uses-used"));
  unused.adopt(Machine::get_machine("uses-unused"));
  cmMachine* used_machine = dynamic_cast<cmMachine*>(used.get());
  cmMachine* unused_machine = dynamic_cast<cmMachine*>(unused.get());
  ASSERT_NE(used_machine, nullptr);
  ASSERT_NE(unused_machine, nullptr);
  cmStep* step = make_step(1);
  step->get_ref("test");
  Node* node = new Node;
  node->addMachine(used_machine);
  // The first node has no machine, so the search has to go on past it to find the used machine on
  // the second.
  step->addNode(new Node);
  step->addNode(node);

  EXPECT_FALSE(step->usesMachine(static_cast<cmMachine*>(nullptr)));
  EXPECT_TRUE(step->usesMachine(used_machine));
  EXPECT_FALSE(step->usesMachine(unused_machine));

  BTreeManager<cmMachine, cmMachine> tree(machine_name_compare);
  EXPECT_FALSE(step->usesMachine(tree));
  ASSERT_EQ(tree.enqueue(unused_machine, nullptr), 1);
  EXPECT_FALSE(step->usesMachine(tree));
  // One used machine among the entries is enough; the unused one is still in the tree.
  ASSERT_EQ(tree.enqueue(used_machine, nullptr), 1);
  EXPECT_TRUE(step->usesMachine(tree));
  tree.dequeue(unused_machine);
  tree.dequeue(used_machine);

  LogCapture log(D_ALWAYS);
  struct Case {
    std::vector<const char*> names;
    bool expected;
    int not_found;
  };
  // The last number counts names that have no machine record. A known but unused machine is not
  // reported. In the last case the search stops at uses-used, so uses-nowhere-3 is reported and
  // uses-nowhere-4 is not looked up: 1, not 2.
  const Case cases[] = {
      {{}, false, 0},
      {{"uses-nowhere-1", "uses-nowhere-2"}, false, 2},
      {{"uses-unused"}, false, 0},
      {{"uses-nowhere-3", "uses-used", "uses-nowhere-4"}, true, 1},
  };
  for (const Case& c : cases) {
    Vector<string> names(0, 5);
    for (const char* name : c.names) names.insert(string(name));
    // The capture runs across all cases, so each case is judged by the difference from the count
    // before it.
    int before = log.count_containing("bool cmStep::usesMachine(Vector<String>&): Machine ");
    EXPECT_EQ(step->usesMachine(names), c.expected) << c.names.size();
    EXPECT_EQ(log.count_containing("bool cmStep::usesMachine(Vector<String>&): Machine ") - before, c.not_found);
  }
  EXPECT_EQ(log.count_containing("bool cmStep::usesMachine(Vector<String>&): Machine uses-nowhere-1 was not found."), 1);
  // Asking about an unknown name must not leave a machine record behind.
  EXPECT_EQ(Machine::find_machine(const_cast<char*>("uses-nowhere-1")), nullptr);
  step->rel_ref("test");
}

// In a child: what the process writes to its standard error under D_ALWAYS.
void log_to_stderr() {
  Printer* printer = new Printer(new PrinterToStderr(), static_cast<long long>(D_ALWAYS));
  printer->get_ref();
  Printer::setDefPrinter(printer);
}

TEST_F(StepSetupTest, SetUpOfAStepWithoutScheddMachineEndsTheProcess) {
  // A step that no job owns names no schedd machine.
  ChildResult result = run_in_child([] {
    cmStep* step = make_step(4);
    step->get_ref("test");
    step->initialize();
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.error.find("get_machine returned NULL for step .4"), std::string::npos) << result.error;
}

// Every configuration read has default sections, so only a process that read none lacks a user
// stanza. Each test case runs in a process of its own; run together with the others, the
// process has read one already.
TEST(StepContextWithoutConfiguration, MissingUserStanzaEndsTheProcess) {
  if (QmConfig::global_config_count != 0) GTEST_SKIP() << "this process has read a configuration";
  ChildResult result = run_in_child([] {
    // No configuration has been read in this process, so the child sets up its own printer before
    // the step is built; the message is then found on standard error.
    log_to_stderr();
    cmStep* step = CmTest::make_step(5);
    step->get_ref("test");
    build_step_context(step);
  });
  EXPECT_EQ(result.status, -1);  // abort: no exit status
  EXPECT_NE(result.error.find("cmStep::build_step_context: User stanza is NULL."), std::string::npos) << result.error;
}

}  // namespace
