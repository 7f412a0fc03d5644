// Steps and jobs in one process: ids, reference and lock traces, state names, the step's lists
// and what is derived from them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "JobRecords.h"
#include "MachineRecords.h"
#include "LogCapture.h"
#include "qm/Log.h"
#include "qm/Adapter.h"
#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"
#include "qm/QmError.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Status.h"

using job_test::make_job;
using job_test::make_node;
using job_test::make_step;

namespace {

// Builds small jobs, steps and nodes with the job_test makers and checks them both directly and
// through what they log. LogCapture collects lines under the given flags while it is in scope, so
// the trace tests finish any setup that would log before they open one; has_line then looks for
// one whole line, newline included. A ContextRef holds one reference until its scope ends, which
// is the base for the expected counts. Later tests place machines and adapters on nodes, follow
// them into the step, and pass a node through encode and decode.
bool has_line(const LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    if (line == text) return true;
  }
  return false;
}

TEST(StepIds, StepIdIsTheJobIdAndTheNumberAndFollowsChanges) {
  ContextRef<Job> job(make_job(), "test");
  // A null cursor starts the list from its beginning; first sets it and next moves it on.
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  EXPECT_STREQ("hostA.7", job->id().chars());
  EXPECT_STREQ("hostA.7.0", step->id().chars());
  EXPECT_STREQ("hostA.7.1", job->steps()->next(cursor)->id().chars());
  job->setNumber(8);
  EXPECT_STREQ("hostA.8", job->id().chars());
  // The step is not touched, only its job is renumbered, so the step's id has to follow the job's
  // current id and not a copy made earlier.
  EXPECT_STREQ("hostA.8.0", step->id().chars());
  step->setNumber(5);
  EXPECT_STREQ("hostA.8.5", step->id().chars());
}

TEST(StepIds, AStepWithoutAJobHasOnlyItsNumber) {
  ContextRef<Step> step(make_step(3), "test");
  // The job part is empty but the dot stays.
  EXPECT_STREQ(".3", step->id().chars());
}

TEST(StepTraces, ReferenceChangesAreTracedWithTheStepId) {
  ContextRef<Job> job(make_job(), "test");
  ContextRef<Step> step(make_step(0), nullptr);
  step->job(job.get());
  {
    LogCapture log(D_REFCOUNT);
    step->get_ref(nullptr);
    step->rel_ref("holder");
    // The ContextRef already holds one reference, so get_ref goes from 1 to 2. A null label is
    // printed as the word NULL.
    EXPECT_TRUE(has_line(log, "+REF(STEP): hostA.7.0: count incremented to 2, label NULL.\n"));
    EXPECT_TRUE(has_line(log, "-REF(STEP): hostA.7.0: count decremented to 1, label holder.\n"));
  }
  // No ContextRef holds this step: its count starts at 0, get_ref makes it 1 and rel_ref deletes
  // it. The pointer must not be used after that.
  Step* bare = make_step(0);
  bare->job(job.get());
  LogCapture log(D_REFCOUNT);
  bare->get_ref(nullptr);
  bare->rel_ref(nullptr);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("+REF(STEP): hostA.7.0: count incremented to 1, label NULL.\n", lines[0]);
  // The last release deletes the step; its id was copied first.
  EXPECT_EQ("-REF(STEP): hostA.7.0: count decremented to 0, label NULL.\n", lines[1]);
}

TEST(StepTraces, JobReferenceChangesAreTracedWithTheJobId) {
  // Held by a plain pointer because the get_ref and rel_ref below are its whole life. The second
  // call brings the count to 0 and ends the job, so nothing may touch it afterwards.
  Job* job = make_job();
  LogCapture log(D_REFCOUNT);
  job->get_ref("owner");
  job->rel_ref("owner");
  EXPECT_TRUE(has_line(log, "+REF(JOB): hostA.7: count incremented to 1, label owner.\n"));
  EXPECT_TRUE(has_line(log, "-REF(JOB): hostA.7: count decremented to 0, label owner.\n"));
}

TEST(StepTraces, NoReferenceLinesWithoutTheFlag) {
  ContextRef<Job> job(make_job(), "test");
  // Logging is on, but without D_REFCOUNT, so it is the missing flag that keeps the lines away and
  // not a silent log.
  LogCapture log(D_ALWAYS | D_LOCKING);
  job->get_ref(nullptr);
  job->rel_ref(nullptr);
  EXPECT_EQ(0, log.count_containing("REF("));
}

TEST(StepTraces, JobIdIsBuiltOnceUnderTheJobIdLock) {
  ContextRef<Job> job(make_job(), "test");
  // The new number makes the job id due for building again. This comes before the capture so that
  // only the id calls are recorded.
  job->setNumber(9);
  LogCapture log(D_LOCKING);
  EXPECT_STREQ("hostA.9", job->id().chars());
  EXPECT_STREQ("hostA.9", job->id().chars());
  std::vector<std::string> lines = log.lines();
  // The first id() takes the lock, builds the id and logs three lines; the second finds it built
  // and logs nothing. The lock's value is 1 while free and 0 while held, and the release is logged
  // before it happens, so it still shows 0.
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("const String& Job::id(): Attempting to get jobid lock, value = 1\n", lines[0]);
  EXPECT_EQ("const String& Job::id(): Got jobid lock, value = 0\n", lines[1]);
  EXPECT_EQ("const String& Job::id(): Releasing jobid lock, value = 0\n", lines[2]);
}

TEST(StepIds, ManyThreadsGetTheSameJobId) {
  ContextRef<Job> job(make_job(), "test");
  // Leaves the id to be rebuilt, so the eight threads compete to build it and none may see a
  // half-made one.
  job->setNumber(11);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own element and the vector never moves
  // under them.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes i while threads are still starting;
    // the rest is shared by reference.
    threads.emplace_back([&, i] {
      UiListCursor cursor = nullptr;
      seen[i] = job->steps()->first(cursor)->id().chars();
    });
  }
  // All threads must have finished before their results are read.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& id : seen) EXPECT_EQ("hostA.11.0", id);
}

TEST(StepTraces, StepLockOperationsAreTraced) {
  ContextRef<Job> job(make_job(), "test");
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  (void)step->id();
  // The id was asked for just above, before the capture. Otherwise building it for the first trace
  // could add job id lock lines to the six expected.
  LogCapture log(D_LOCKING);
  step->contextLock();
  step->contextUnLock();
  step->contextReadLock();
  step->contextUnLock();
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(6u, lines.size());
  // A write lock takes the value from 1 to 0, while a read lock leaves it at 1 because readers
  // share. The value on a release line is the one before the release, hence 0 after the write lock
  // and 1 after the read lock.
  EXPECT_EQ("virtual void Step::contextLock(): Attempting to lock Step hostA.7.0 for write, value = 1\n", lines[0]);
  EXPECT_EQ("virtual void Step::contextLock(): Got Step write lock, value = 0\n", lines[1]);
  EXPECT_EQ("virtual void Step::contextUnLock(): Releasing lock on Step hostA.7.0 , value = 0\n", lines[2]);
  EXPECT_EQ("virtual void Step::contextReadLock(): Attempting to lock Step hostA.7.0 for read, value = 1\n", lines[3]);
  EXPECT_EQ("virtual void Step::contextReadLock(): Got Step read lock, value = 1\n", lines[4]);
  EXPECT_EQ("virtual void Step::contextUnLock(): Releasing lock on Step hostA.7.0 , value = 1\n", lines[5]);
}

TEST(StepTraces, LockingANullStepOnlyLogs) {
  LogCapture log(D_LOCKING);
  { StepLockGuard guard(nullptr, StepLockGuard::WRITE, "caller"); }
  // The guard above lives in its own block, so its destructor has already logged the release when
  // this line runs. That gives the order exclusive, release, shared.
  Step::readLock(nullptr, "caller");
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("caller: Attempt to lock null Step exclusive at line 1276\n", lines[0]);
  EXPECT_EQ("caller: Attempt to release lock on null Step at line 1282\n", lines[1]);
  EXPECT_EQ("caller: Attempt to lock null Step shared at line 1279\n", lines[2]);
}

TEST(StepStates, DisplayNames) {
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "Idle"},
      {1, "Pending"},
      {2, "Starting"},
      {3, "Running"},
      {4, "Complete Pending"},
      {5, "Reject Pending"},
      {6, "Remove Pending"},
      {7, "Vacate Pending"},
      {8, "Completed"},
      {9, "Rejected"},
      {10, "Removed"},
      {11, "Vacated"},
      {12, "Canceled"},
      {13, "Not Run"},
      {14, "Terminated"},
      {15, "Unknown"},
      {16, "Submission Error"},
      {17, "Hold"},
      {18, "Deferred"},
      {19, "Not Queued"},
      {20, "Preempted"},
      {21, "Preempt Pending"},
      {22, "Resume Pending"},
      {23, "Unknown"},
      {-1, "Unknown"},
  };
  // 23 and -1 lie just outside the table and get the same name as 15, which is a code of its own.
  // A caller cannot tell a bad code from UNKNOWN by the name.
  for (const auto& c : cases) EXPECT_STREQ(c.name, Step::stateName(c.code)) << c.code;
}

// The two predicates are not opposites: PREEMPTED, COMPLETED, UNKNOWN and REMOVE_PENDING are
// neither, so a caller must not take "not idle-like" to mean running.
TEST(StepStates, IdleLikeAndRunningLike) {
  const struct {
    Step::state_code state;
    int idle_like;
    int running_like;
  } cases[] = {
      {Step::IDLE, 1, 0},      {Step::HOLD, 1, 0},      {Step::DEFERRED, 1, 0}, {Step::NOTQUEUED, 1, 0},
      {Step::PENDING, 0, 1},   {Step::STARTING, 0, 1},  {Step::RUNNING, 0, 1},  {Step::RESUME_PENDING, 0, 1},
      {Step::PREEMPTED, 0, 0}, {Step::COMPLETED, 0, 0}, {Step::UNKNOWN, 0, 0},  {Step::REMOVE_PENDING, 0, 0},
  };
  ContextRef<Step> step(make_step(0), "test");
  for (const auto& c : cases) {
    step->state = c.state;
    EXPECT_EQ(c.idle_like, step->isIdleLike()) << c.state;
    EXPECT_EQ(c.running_like, step->isRunningLike()) << c.state;
  }
}

TEST(StepLists, APlainStepIsItsOwnOnlyJobStep) {
  ContextRef<Step> step(make_step(0), "test");
  UiListCursor cursor = nullptr;
  // The step hands back itself once and then ends the walk, so code that loops over job steps
  // works on a single step too.
  EXPECT_EQ(step.get(), step->getFirstJobStep(cursor));
  EXPECT_EQ(nullptr, step->getNextJobStep(cursor));
  EXPECT_EQ(1, step->size());
}

TEST(StepLists, SuccessorsAreAddedAndRemoved) {
  ContextRef<Step> step(make_step(0), "test");
  ContextRef<Step> a(make_step(1), "test");
  ContextRef<Step> b(make_step(2), "test");
  step->addSucc(a.get());
  step->addSucc(b.get());
  step->removeSucc(a.get());
  ASSERT_EQ(1, step->successors().count());
  UiListCursor cursor = nullptr;
  EXPECT_EQ(b.get(), step->successors().next(cursor));
  // Removing a successor that is no longer in the list changes nothing.
  step->removeSucc(a.get());
  EXPECT_EQ(1, step->successors().count());
}

TEST(StepLists, StepListAddsRemovesAndDetaches) {
  ContextRef<Job> job(make_job(), "test");
  ContextRef<Step> extra(make_step(2), "test");
  job->steps()->addStep(extra.get());
  EXPECT_EQ(job.get(), extra->job());
  EXPECT_EQ(3, job->stepCount());
  // One reference is the test's and one is the list's. Removal gives the list's back and clears
  // the step's job pointer, while a second removal answers 0 and must not release again.
  EXPECT_EQ(2, extra->display_ref());
  EXPECT_EQ(1, job->steps()->removeStep(extra.get()));
  EXPECT_EQ(0, job->steps()->removeStep(extra.get()));
  EXPECT_EQ(nullptr, extra->job());
  EXPECT_EQ(1, extra->display_ref());
  // A step that outlives its job no longer points at it.
  UiListCursor cursor = nullptr;
  // This reference keeps the step alive when its job goes.
  ContextRef<Step> held(job->steps()->first(cursor), "test");
  // Drops the last reference to the job. A job pointer left in the step would dangle, and id()
  // would read through it.
  job.reset(nullptr);
  EXPECT_EQ(nullptr, held->job());
  EXPECT_STREQ(".0", held->id().chars());
}

TEST(StepNodes, InitiatorCountsAndMachineUsages) {
  ContextRef<Node> node(make_node(0), "test");
  // The master task (3 instances) counts only when asked for; the parallel task has 4.
  EXPECT_EQ(4, node->initiatorCount(0));
  EXPECT_EQ(7, node->initiatorCount(1));
  ContextRef<Machine> m("test");
  m.adopt(Machine::get_machine("node-usage-m"));
  EXPECT_EQ(0, node->initiatorCount(*m.get()));
  NodeMachineUsage* usage = node->addMachine(m.get());
  ASSERT_NE(usage, nullptr);
  // Adding the same machine again raises the count in its one usage and makes no second entry.
  EXPECT_EQ(usage, node->addMachine(m.get()));
  EXPECT_EQ(2, usage->count);
  EXPECT_EQ(1, node->machineCount());
  // The machine is used twice and the parallel task has 4 instances, so 2 * 4 = 8; the 3 master
  // instances are left out.
  EXPECT_EQ(8, node->initiatorCount(*m.get()));
  EXPECT_EQ(nullptr, node->addMachine(nullptr));
  // One removal drops the whole usage although its count is 2, so the next one finds nothing.
  EXPECT_EQ(1, node->removeMachine(m.get()));
  EXPECT_EQ(0, node->removeMachine(m.get()));
  EXPECT_EQ(0, node->machineCount());
}

TEST(StepNodes, ExecSizeAndResourceRequirements) {
  ContextRef<Step> step(make_step(2), "test");
  // Tasks of sizes 102 and 112 KB.
  EXPECT_EQ(112, step->execSize());
  ASSERT_NE(step->getQmResourceReq("ConsumableMemory"), nullptr);
  EXPECT_EQ(2048, step->getQmResourceReq("ConsumableMemory")->amount);
  ASSERT_NE(step->getQmResourceReq("ConsumableCpus"), nullptr);
  EXPECT_EQ(1, step->getQmResourceReq("ConsumableCpus")->amount);
  // A resource that was not asked for gives null, so callers have to test the pointer before
  // reading an amount.
  EXPECT_EQ(nullptr, step->getQmResourceReq("ConsumableVirtualMemory"));
  ContextRef<Step> empty(new Step, "test");
  EXPECT_EQ(0, empty->execSize());
}

TEST(StepNodes, RestoreStepToIdlePutsBackTheOriginalNodes) {
  ContextRef<Step> step(make_step(0), "test");
  UiListCursor cursor = nullptr;
  Node* original = step->nodes().next(cursor);
  // Nothing has been saved yet, so this restore must leave the current node where it is.
  step->restoreStepToIdle();
  EXPECT_EQ(1, step->nodeCount());
  // Sets the nodes aside without destroying them, which is why the pointer taken above can still
  // be compared after the restore.
  step->saveNodesForReshape();
  EXPECT_EQ(0, step->nodeCount());
  step->addNode(make_node(5));
  step->addNode(make_node(6));
  step->restoreStepToIdle();
  ASSERT_EQ(1, step->nodeCount());
  cursor = nullptr;
  // The same object is back, not a copy, and the two nodes added in between are gone from the
  // list.
  EXPECT_EQ(original, step->nodes().next(cursor));
}

TEST(StepNodes, ResourceRequirementStatesAreSetInEverySpace) {
  QmResourceReq requirement("ConsumableCpus", 2);
  requirement.setSpaces(3);
  requirement.setStates(QmResourceReq::REQ_SATISFIED);
  for (int space = 0; space < 3; ++space) EXPECT_EQ(QmResourceReq::REQ_SATISFIED, requirement.state(space));
  requirement.setSpaces(0);
  // There is never less than one space, so a request for 0 is raised to 1.
  EXPECT_EQ(1, requirement.spaces());
}

TEST(StepMachines, MachinesKeepOneStatusEach) {
  ContextRef<Step> step(make_step(0), "test");
  ContextRef<Machine> m("test");
  m.adopt(Machine::get_machine("step-machine-a"));
  Status* status = step->addMachine(m.get());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(Status::PENDING, status->code);
  // A second add returns the existing status, so what is known of the machine is not reset to
  // PENDING.
  EXPECT_EQ(status, step->addMachine(m.get()));
  EXPECT_EQ(status, step->machineStatus(m.get()));
  EXPECT_EQ(1, step->removeMachine(m.get()));
  EXPECT_EQ(nullptr, step->machineStatus(m.get()));
  EXPECT_EQ(0, step->removeMachine(m.get()));
}

TEST(StepMachines, ANewStepAssumesThisEditionsProtocolVersion) {
  ContextRef<Step> step(make_step(0), "test");
  EXPECT_EQ(QM_PROTOCOL_VERSION, step->oldest_qm_version);
}

TEST(StepJobs, DependencyAttributesAreNamedAttributesOfTheJob) {
  ContextRef<Job> job(make_job(), "test");
  job->addReturnCodeAttribute("step0", 3);
  job->addMachineAttribute("step0", "node1");
  // The return code recorded for step0 is found under STEP0 and its machine under the prefix
  // machine., so one step can have both without a clash.
  Element* code = job->fetch("STEP0");
  Element* machine = job->fetch("machine.step0");
  ASSERT_NE(code, nullptr);
  ASSERT_NE(machine, nullptr);
  int value = 0;
  EXPECT_TRUE(code->to_int(value));
  EXPECT_EQ(3, value);
  string text;
  machine->to_string(text);
  EXPECT_STREQ("node1", text.chars());
  // The caller gives back each element that fetch returned once it has been read.
  code->deallocate();
  machine->deallocate();
}

// The step list a daemon rebuilds from a step's files: delete-on-clear off, reference counting
// on. Clearing it gives back the list's reference on each step and deletes none.
TEST(StepLists, ClearingARebuiltListReleasesEachStepOnceAndDeletesNone) {
  LogCapture log(D_REFCOUNT);
  ContextRef<Step> first(make_step(1), "test");
  ContextRef<Step> second(make_step(2), "test");
  ContextList<Step> list;
  list.setDeleteOnClear(0);
  // With this on, each insert takes a reference of the list's own: 1 from the ContextRef and 1
  // from the list make 2.
  list.setListOption(1);
  UiListCursor cursor = nullptr;
  list.insert_last(first.get(), cursor);
  list.insert_last(second.get(), cursor);
  EXPECT_EQ(first->display_ref(), 2);
  EXPECT_EQ(second->display_ref(), 2);
  list.clearList();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(first->display_ref(), 1);
  EXPECT_EQ(second->display_ref(), 1);
  // The label is the signature of clearList, so only the releases made by the list are counted:
  // one for each step, two in all.
  EXPECT_EQ(log.count_containing("label void ContextList<Object>::clearList() [with Object = Step]."), 2);
}

}  // namespace

namespace {

// Step and node each know machines. The refresh follows the node: nodec is dropped because no node
// uses it, nodeb is added, and nodea keeps its entry.
TEST(StepMachineList, ARefreshMakesTheListTheNodesMachinesAndAnIPAdapterIsAddedOnce) {
  ContextRef<Step> step(new Step, "test");
  ContextRef<Machine> a(new Machine("nodea"), "test");
  ContextRef<Machine> b(new Machine("nodeb"), "test");
  ContextRef<Machine> gone(new Machine("nodec"), "test");
  auto* node = new Node;
  NodeMachineUsage* usage = node->addMachine(a.get());
  node->addMachine(b.get());
  step->addNode(node);
  // Taken before the refresh, so the later comparison shows that the status object of a machine
  // that stays is reused and its state survives.
  Status* kept = step->addMachine(a.get());
  step->addMachine(gone.get());
  step->refreshMachineList();
  UiListCursor cursor = nullptr;
  std::vector<std::string> names;
  for (QmMachine* m = step->getFirstMachine(cursor); m != nullptr; m = step->getNextMachine(cursor)) {
    names.push_back(m->name().chars());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"nodea", "nodeb"}));
  EXPECT_EQ(step->machineStatus(a.get()), kept);

  auto* adapter = new QmAdapter;
  adapter->set_adapterName(string("en0"));
  adapter->set_interfaceName(string("nodea"));
  a->append_adapter(adapter);
  // The search goes by interface name, so "nodea" finds the adapter called en0. The second call
  // answers 0 because the usage already has it, and "ib0" answers 0 because this machine has no
  // such interface; the usage ends with one adapter.
  EXPECT_EQ(step->addIPAdapter(string("nodea"), a.get(), usage, 4, 0), 1);
  EXPECT_EQ(step->addIPAdapter(string("nodea"), a.get(), usage, 4, 0), 0);
  EXPECT_EQ(step->addIPAdapter(string("ib0"), a.get(), usage, 4, 0), 0);
  EXPECT_EQ(usage->adapterCount(), 1);
}

// Walks the adapters in order and stops where told; records what it saw.
class AdapterNames : public StepAdapterFunctor {
 public:
  explicit AdapterNames(const char* stop_at) : StepAdapterFunctor("test"), stop_at_(stop_at) {}
  int operator()(QmAdapter* adapter) override {
    seen.push_back(adapter->adapterName().chars());
    // The name was stored before this test, so the adapter that stops the walk is in seen as well.
    // Nonzero goes on to the next adapter and zero ends the walk.
    return seen.back() != stop_at_;
  }
  std::vector<std::string> seen;

 private:
  std::string stop_at_;
};

TEST(StepAdapters, TheWalkVisitsEachUsedAdapterUntilToldToStopAndTheTotalCountsBlocksOrBytes) {
  ContextRef<Step> step(new Step, "test");
  ContextRef<Machine> a(new Machine("adaptera"), "test");
  ContextRef<Machine> b(new Machine("adapterb"), "test");
  auto* node = new Node;
  step->addNode(node);
  // Gives the machine usage a new adapter together with its own usage record. Both memory and
  // blocks are filled in whatever the kind, so the total depends on which of them the step reads.
  auto use = [](NodeMachineUsage* usage, int kind, const char* name, long long memory, int blocks) {
    auto* adapter = new QmAdapter(kind);
    adapter->set_adapterName(string(name));
    auto* used = new QmAdapterUsage;
    used->memory = memory;
    used->rcxt_blocks = blocks;
    usage->addAdapter(adapter, used);
  };
  use(node->addMachine(a.get()), QM_TYPE_ADAPTER, "en0", 1 << 20, 7);
  NodeMachineUsage* on_b = node->addMachine(b.get());
  use(on_b, QM_TYPE_MEMBER_SWITCH_ADAPTER, "sn0", 1 << 30, 5);
  use(on_b, QM_TYPE_MEMBER_SWITCH_ADAPTER_WINDOWS, "sn1", 1 << 30, 6);

  AdapterNames all("");
  // A walk that reaches its end answers 1, and one that the functor stopped answers 0.
  EXPECT_EQ(step->traverseAdapters(all), 1);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"en0", "sn0", "sn1"}));
  AdapterNames stopped("sn0");
  EXPECT_EQ(step->traverseAdapters(stopped), 0);
  EXPECT_EQ(stopped.seen, (std::vector<std::string>{"en0", "sn0"}));
  // Bytes of the plain adapter, blocks of both member switch adapters.
  EXPECT_EQ(step->accountingTotalAdapterMemoryUsed(), (1LL << 20) + 5 + 6);
}

}  // namespace

TEST(StepNodes, ADecodedListWithOneMachineTwiceIsCompactedIntoItsFirstUsage) {
  // Two objects of one name travel as two entries that the receiver finds as one machine.
  ContextRef<Machine> named("test");
  named.adopt(Machine::get_machine("compact-m"));
  ContextRef<Machine> twin(new Machine("compact-m"), "test");
  ContextRef<Node> sent(new Node, "test");
  // Writes through the returned usage, replacing the count that addMachine set.
  sent->addMachine(named.get())->count = 2;
  sent->addMachine(twin.get())->count = 3;
  machine_test::Record record;
  ASSERT_EQ(machine_test::encode(sent.get(), record), 1);
  Element* decoded = nullptr;
  ASSERT_EQ(machine_test::decode(record.bytes, decoded), 1);
  ContextRef<Node> received(dynamic_cast<Node*>(decoded), "test");
  ASSERT_NE(received.get(), nullptr);
  // Decoding does not merge: both entries now name the same machine and stay apart until
  // compactMachines is called.
  ASSERT_EQ(received->machineCount(), 2);
  received->compactMachines();
  ASSERT_EQ(received->machineCount(), 1);
  // The counts are added, 2 + 3 = 5, so no use of the machine is lost with the second entry.
  EXPECT_EQ(received->machineUsage(named.get())->count, 5);
  // Compacting a list without duplicates changes nothing, so it may be repeated.
  received->compactMachines();
  EXPECT_EQ(received->machineCount(), 1);

  // Forgetting the placement empties every node and the step's machine list.
  ContextRef<Step> step(new Step, "test");
  auto* node = new Node;
  node->addMachine(named.get());
  step->addNode(node);
  step->addMachine(named.get());
  step->removeDispatchData();
  // The node itself stays with the step and only its machines go, so reading it here is valid.
  EXPECT_EQ(node->machineCount(), 0);
  EXPECT_EQ(step->machineCount(), 0);
}

TEST(StepNodes, AnAdapterUsageForARequirementIsBookedInTheVirtualCounters) {
  ContextRef<Machine> m(new Machine("assign-m"), "test");
  auto* adapter = new QmAdapter;
  adapter->set_adapterName(string("sn0"));
  adapter->set_interfaceName(string("assign-m"));
  m->append_adapter(adapter);
  EXPECT_EQ(m->get_adapter_by_ifname(string("assign-m")), adapter);
  // "sn0" is the adapter name, and this lookup goes by interface name only.
  EXPECT_EQ(m->get_adapter_by_ifname(string("sn0")), nullptr);
  ContextRef<AdapterReq> requirement(new AdapterReq(string("sn0"), string("MPI"), AdapterReq::US, AdapterReq::NOT_SHARED, 1, 0),
                                     "test");
  ContextRef<NodeMachineUsage> usage(new NodeMachineUsage, "test");
  // Read first because the check below is on the increase and not on an absolute count.
  const int before = adapter->use_count.getVirtual(0);
  // A null answer means success. The new usage takes user_space from US, exclusive from NOT_SHARED
  // and the protocol from the requirement, while its window stays at -1.
  EXPECT_EQ(adapter->assignUsage(usage.get(), *requirement.get(), 4), nullptr);
  ASSERT_EQ(usage->adapterCount(), 1);
  UiListCursor cursor = nullptr;
  QmAdapterUsage* made = usage->adapters().next(cursor)->attribute;
  EXPECT_EQ(made->window, -1);
  EXPECT_EQ(made->user_space, 1);
  EXPECT_EQ(made->exclusive, 1);
  EXPECT_EQ(std::string(made->protocol.chars()), "MPI");
  EXPECT_EQ(adapter->use_count.getVirtual(0), before + 1);
  EXPECT_EQ(adapter->exclusive_count.getVirtual(0), 1);
  // Without a usage to fill, the call answers with an error object, which the caller has to
  // delete.
  QmError* refused = adapter->assignUsage(nullptr, *requirement.get(), 4);
  EXPECT_NE(refused, nullptr);
  delete refused;
}
