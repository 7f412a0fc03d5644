// The class query's sums over machines, the job start preemption collection's least form and the
// preemption tracker's dumps, in-process against the real classes.
#include <stdlib.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "JobStartPreemptCollection.h"
#include "PreemptResourcesTracker.h"
#include "StatusQueries.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

namespace {

// A class query on a memory stream; AddMachineClasses reads no stream.
class ClassQuery {
 public:
  // The query keeps working on stream_, and stream_ on bytes_, so the members must stay declared
  // in this order: bytes_, stream_, query_.
  ClassQuery() : stream_(&bytes_, NetStream::ENCODE), query_(stream_, nullptr) {}
  ~ClassQuery() { free(bytes_.dptr); }
  QueryClassesInboundTransaction* operator->() { return &query_; }

 private:
  datum bytes_{nullptr, 0};
  QmStream stream_;
  QueryClassesInboundTransaction query_;
};

class StatusQueriesTest : public MachineTest {
 protected:
  // The step path and the machine table outlive a test, so what was entered there is taken out
  // again; a step left behind would be counted by a later analysis or dump. Steps go before the
  // machines they run on are released, and the base class cleans up last.
  void TearDown() override {
    for (cmStep* step : indexed_) {
      string id = step->id();
      central->global_steppath.dequeue(&id);
    }
    indexed_.clear();
    // Gives back the reference that table_machine() got from get_machine().
    for (Machine* m : table_machines_) m->rel_ref(nullptr);
    table_machines_.clear();
    MachineTest::TearDown();
  }

  // A machine whose start daemon reported: its state, its tasks running and the initiators in
  // use of one class.
  cmMachine* reported(const char* name, const char* state, int tasks, const char* in_use_class = nullptr,
                      int in_use = 0) {
    cmMachine* m = machine(name);
    m->set_startd_state(string(state));
    m->tasks_running.amount = tasks;
    if (in_use_class != nullptr) {
      // The count is kept in the machine's own record of the class, found through the class's
      // entry in classpath, so the class must already be installed.
      m->get_runclass(central->classpath.do_get(const_cast<char*>(in_use_class)))->count.amount = in_use;
    }
    return m;
  }

  // A machine of the machine table, current by its stanza.
  cmMachine* table_machine(const char* name) {
    Machine* m = Machine::get_machine(name);
    table_machines_.push_back(m);
    cmMachine* own = dynamic_cast<cmMachine*>(m);
    EXPECT_NE(own, nullptr);
    // init() with the machine's own name makes it current, which the check below confirms.
    own->init(own->name());
    EXPECT_TRUE(own->isCurrent());
    return own;
  }

  // A step in global_steppath in the state, on the machines.
  cmStep* indexed_step(int number, Step::state_code state, std::vector<cmMachine*> on) {
    cmStep* step = step_on(number, on);
    step->state = state;
    string id = step->id();
    // The step is keyed by its id, and TearDown dequeues it by the same id. A result other than 1
    // means it was not entered.
    EXPECT_EQ(central->global_steppath.enqueue(step, &id), 1);
    indexed_.push_back(step);
    return step;
  }

  std::vector<Machine*> table_machines_;
  std::vector<cmStep*> indexed_;
};

// Slots are limited both by the class entries in the stanza and by max_starters. Machine four
// lists big 8 times but may run 4 starters, so its maximum is 4. With 1 slot in use and 3 tasks
// running, 7 slots but just 1 starter are left, so 1 is free.
TEST_F(StatusQueriesTest, ClassSlotsAreSummedOverMachinesWithTheirLimits) {
  ASSERT_TRUE(install("", "[class zero]\nmax_jobs = 0\n"
                          "[machine four]\nclass = big big big big big big big big\nmax_starters = 4\n"
                          "[machine stopped]\nclass = zero zero\nmax_starters = 4\n"
                          "[machine two-a]\nclass = pair pair\nmax_starters = -1\n"
                          "[machine two-b]\nclass = pair pair\n"));
  struct Case {
    const char* what;
    std::vector<cmMachine*> machines;
    const char* name;
    int maximum, free, bits;
  };
  // All rows are built before the loop runs, so the two rows for four need separate machine
  // objects; with a shared one, the first row would already see Drain and find nothing free.
  const Case cases[] = {
      {"4 starters, 3 tasks, 8 slots with 1 in use", {reported("four", "Idle", 3, "big", 1)}, "big", 4, 1, 0x3},
      {"the same machine draining", {reported("four", "Drain", 3, "big", 1)}, "big", 4, 0, 0x3},
      {"a class at its running limit 0", {reported("stopped", "Idle", 0)}, "zero", 2, 0, 0x4},
      {"two machines of 2 slots, no limits", {reported("two-a", "Idle", 0), reported("two-b", "Idle", 0)}, "pair", 4, 4,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sums build up inside a query, so each case starts with a new one. The last case adds two
    // machines to the same query: 2 + 2 slots give one entry of 4.
    ClassQuery query;
    for (cmMachine* m : c.machines) query->AddMachineClasses(m);
    // The name, slot and constraint lists run in parallel, one entry per class, so this size check
    // guards the index 0 used below.
    ASSERT_EQ(query->class_names.size(), 1);
    EXPECT_STREQ(query->class_names[0].chars(), c.name);
    EXPECT_EQ(query->maximum_slots[0], c.maximum);
    EXPECT_EQ(query->free_slots[0], c.free);
    EXPECT_EQ(query->constraints[0], c.bits);
  }
}

TEST_F(StatusQueriesTest, ClassQueryPassesOverDownMachinesAndUnlistedClasses) {
  ASSERT_TRUE(install("", "[machine mixed]\nclass = a b b\n"));
  ClassQuery down;
  // A Down machine adds no entry at all, rather than one with zero slots.
  down->AddMachineClasses(reported("mixed", "Down", 0));
  EXPECT_EQ(down->class_names.size(), 0);

  ClassQuery listed;
  // Flag 0x20 limits the answer to class_list: a is left out, and b counts 2 because the stanza
  // names it twice.
  listed->request_flags = 0x20;
  listed->class_list.insert(string("b"));
  listed->AddMachineClasses(reported("mixed", "Idle", 0));
  ASSERT_EQ(listed->class_names.size(), 1);
  EXPECT_STREQ(listed->class_names[0].chars(), "b");
  EXPECT_EQ(listed->maximum_slots[0], 2);
}

TEST_F(StatusQueriesTest, ARequestThatIsNotAQueryRecordIsAnsweredWithTheEndingIntegerAlone) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream requester(new FileDesc(fds[0]));
  QmStream daemon(new FileDesc(fds[1]));
  requester.encode();
  // A bare integer stands where the query record should be, so receiving the parameters fails.
  Element* const not_a_record = Element::allocate_int(7);
  ASSERT_TRUE(requester.route(not_a_record) && requester.endofrecord(1));
  not_a_record->deallocate();
  daemon.decode();
  // The daemon's end must be decoding and placed at the start of the record before do_command()
  // reads from it.
  ASSERT_TRUE(daemon.skiprecord());

  LogCapture log(D_ALWAYS);
  QueryMachines query(daemon, nullptr);
  query.do_command();
  EXPECT_EQ(log.count_containing("Cannot receive Query machines parameters"), 1);
  EXPECT_EQ(daemon.routeFlag(), 0u);
  // The same socket now carries the reply, so the requester turns from encoding to decoding and
  // moves to the new record.
  requester.decode();
  ASSERT_TRUE(requester.skiprecord());
  Element* reply = nullptr;
  ASSERT_TRUE(Element::route_decode(requester, reply));
  // Starting at -1 shows that the 0 checked below was really read from the reply.
  int ending = -1;
  EXPECT_EQ(reply->type(), 29);
  EXPECT_TRUE(reply->to_int(ending));
  EXPECT_EQ(ending, 0);
  reply->deallocate();
}

TEST_F(StatusQueriesTest, CollectionIsMadeOnceAndAnswersForStepsWithoutRecords) {
  JobStartPreemptCollection* collection = JobStartPreemptCollection::instance();
  EXPECT_EQ(collection, JobStartPreemptCollection::me);
  EXPECT_EQ(JobStartPreemptCollection::instance(), collection);

  cmStep* step = step_on(1, {});
  // An old entry and a cleared flag are planted so that the call has something to change: it must
  // empty the list and set wait_list_clear to 1.
  step->preempt_wait_list.insert(string("old.1.0"));
  step->wait_list_clear = 0;
  EXPECT_EQ(collection->buildPreemptWaitList(step), 0);
  EXPECT_EQ(step->preempt_wait_list.size(), 0);
  EXPECT_EQ(step->wait_list_clear, 1);

  {
    // This capture ends with its block, before the next one starts with another flag. The same
    // print() writes nothing under D_ALWAYS and its two headings under D_NEGOTIATE.
    LogCapture quiet(D_ALWAYS);
    collection->print();
    EXPECT_EQ(quiet.lines().size(), 0u);
  }
  LogCapture log(D_NEGOTIATE);
  collection->print();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"BF PR: StartingSet: \n", "BF PR: PreemptPendingSet: \n"}));
}

TEST_F(StatusQueriesTest, AnalysisRecountsRunningStepsAndFlagsMismatches) {
  ASSERT_TRUE(install("", "[machine analysis-a]\n[machine analysis-b]\n"));
  cmMachine* a = table_machine("analysis-a");
  cmMachine* b = table_machine("analysis-b");
  indexed_step(1, Step::RUNNING, {a});
  indexed_step(2, Step::COMPLETED, {a, b});  // ended: counts nothing
  // The real counts are set by hand to agree with the steps: a has one running step, while b has
  // just the completed one, which counts nothing. printAnalysis() therefore computes 1 and 0 and
  // returns false.
  a->steps_running.amount = 1;
  b->steps_running.amount = 0;
  {
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(PreemptResourcesTracker::printAnalysis());
    EXPECT_EQ(log.count_containing("BF PR: Analysis for machine analysis-a:"), 1);
    EXPECT_EQ(log.count_containing("BF PR: Analysis for machine analysis-b:"), 1);
    EXPECT_EQ(log.count_containing("BF PR:   steps_running  (computed, real) = (1, 1)"), 1);
    EXPECT_EQ(log.count_containing("ERROR!!!"), 0);
  }
  // Now b claims 2 running steps where the recount still finds 0, so printAnalysis() returns true
  // and logs the mismatch.
  b->steps_running.amount = 2;
  LogCapture log(D_ALWAYS);
  EXPECT_TRUE(PreemptResourcesTracker::printAnalysis());
  EXPECT_EQ(log.count_containing("BF PR:   steps_running  (computed, real) = (0, 2)"), 1);
  EXPECT_EQ(log.count_containing("BF PR: ERROR!!! steps_running mismatch!"), 1);
  b->steps_running.amount = 0;
}

TEST_F(StatusQueriesTest, StepPathAndInventoryDumps) {
  ASSERT_TRUE(install("", "[class dumped]\n[machine dump-m]\nclass = dumped\n"));
  cmMachine* m = table_machine("dump-m");
  indexed_step(7, Step::RUNNING, {m});
  central->classpath.do_get(const_cast<char*>("dumped"));
  {
    LogCapture log(D_ALWAYS);
    PreemptResourcesTracker::printGlobalStepPath();
    EXPECT_EQ(log.count_containing("BF PR: global_step_path:"), 1);
    EXPECT_EQ(log.count_containing("BF PR:   - .7(r) Running"), 1);
    EXPECT_EQ(log.count_containing("BF PR: VR"), 0) << "machine lists only under D_NEGOTIATE";
    EXPECT_EQ(log.count_containing("BF PR: end of global_step_path"), 1);
  }
  {
    // Both flags are needed: D_ALWAYS for the step lines and D_NEGOTIATE for the machine list
    // under each step.
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    PreemptResourcesTracker::printGlobalStepPath();
    EXPECT_EQ(log.count_containing("BF PR: VR Machine List for .7"), 1);
    EXPECT_EQ(log.count_containing("BF PR: VR    dump-m has "), 1);
  }
  m->steps_running.amount = 1;
  QmAdapter* adapter = new QmAdapter();
  adapter->set_adapterName(string("en0"));
  m->append_adapter(adapter);
  // Different amounts, 2 in use and 1 exclusive, keep the two adapter lines from passing with each
  // other's value.
  adapter->use_count.amount = 2;
  adapter->exclusive_count.amount = 1;
  LogCapture log(D_ALWAYS);
  PreemptResourcesTracker::printInventory();
  EXPECT_EQ(log.count_containing("BF PR: inventory,          ::       ->use_count r,v0,v1=  2,  2,  2"), 1);
  EXPECT_EQ(log.count_containing("BF PR: inventory,          ::       ->exclusive r,v0,v1=  1,  1,  1"), 1);
  // The first and last lines are compared whole, newline included, because they mark where the
  // inventory begins and ends.
  std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "BF PR: inventory, START\n");
  EXPECT_EQ(log.count_containing("BF PR: inventory, ClassRec ::name                      = [dumped]"), 1);
  EXPECT_EQ(log.count_containing("BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [dump-m]"), 1);
  EXPECT_EQ(log.count_containing("BF PR: inventory,          ::steps_running   (r,v0,v1) =  1,  1,  1"), 1);
  EXPECT_EQ(lines.back(), "BF PR: inventory, TIME; currentVirtualSpace = 0, lastInterferingVirtualSpace = 0\n");
  m->steps_running.amount = 0;
}

}  // namespace
