// The central manager's step: orderings, keys, end times, specification items, SYSPRIO and the
// pending transactions.
#include <gtest/gtest.h>

#include <vector>

#include "CmFixture.h"
#include "LogCapture.h"
#include "UserRec.h"
#include "qm/Element.h"
#include "qm/Expr.h"
#include "qm/ContextRef.h"
#include "qm/FairShare.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/TransAction.h"
#include "util/SimpleVector.h"

namespace {

using StepTest = CmTest;

// A step held by the test (one reference), released at the end of the scope.
struct HeldStep {
  // The reference keeps the step alive while a test moves it through lists and orderings. A raw
  // pointer taken from step must not be used after the scope ends.
  explicit HeldStep(int number) : step(CmTest::make_step(number)) { step->get_ref(nullptr); }
  ~HeldStep() { step->rel_ref(nullptr); }
  cmStep* operator->() { return step; }
  cmStep* step;
};

// The rows pin the precedence of step_prio_compare: favoured step, favoured user, higher
// q_sysprio, earlier prio_date, lower sequence. An expected -1 means a goes first. Several rows
// set a weaker key the other way, such as a favoured user with sysprio 1 against a plain one with
// 100, so a swapped precedence shows up.
TEST_F(StepTest, OrderingsTable) {
  UserRec& favored_user = *central->do_get_user(const_cast<char*>("fav"));
  favored_user.flags = UserRec::FAVORED_USER;
  struct Side {
    unsigned flags;
    bool favored_user;
    int q_sysprio;
    int prio_date;
    unsigned sequence;
  };
  struct Case {
    const char* what;
    Side a, b;
    int expected;
  };
  // In the unsigned row, 0x80000000 read as a signed int would be negative and sort before 1. Read
  // as unsigned it is 2147483648, so a goes after b and the result is 1.
  const Case cases[] = {
      {"favoured step before favoured user", {Step::FAVORED, false, 0, 0, 1}, {0, true, 0, 0, 2}, -1},
      {"favoured user before higher sysprio", {0, true, 1, 0, 1}, {0, false, 100, 0, 2}, -1},
      {"higher sysprio first", {0, false, 5, 0, 1}, {0, false, 10, 0, 2}, 1},
      {"both favoured: sysprio decides", {Step::FAVORED, false, 10, 0, 2}, {Step::FAVORED, false, 5, 0, 1}, -1},
      {"earlier prio date first", {0, false, 5, 200, 1}, {0, false, 5, 100, 2}, 1},
      {"lower sequence first", {0, false, 5, 100, 3}, {0, false, 5, 100, 4}, -1},
      {"sequence compared unsigned", {0, false, 5, 100, 0x80000000u}, {0, false, 5, 100, 1}, 1},
      {"negative sysprio below zero", {0, false, -1, 0, 1}, {0, false, 0, 0, 2}, 1},
  };
  for (const Case& c : cases) {
    HeldStep a(1), b(2);
    for (auto [step, side] : {std::pair{a.step, c.a}, std::pair{b.step, c.b}}) {
      step->flags = side.flags;
      // A side without the favoured user gets no user record at all, so the ordering is also run
      // on steps whose user_rec is null.
      step->user_rec = side.favored_user ? &favored_user : nullptr;
      step->q_sysprio = side.q_sysprio;
      step->prio_date = side.prio_date;
      step->sequence = side.sequence;
    }
    EXPECT_EQ(step_prio_compare(a.step, b.step), c.expected) << c.what;
    // Swapping the arguments must flip the sign. A sorted container relies on this, since it may
    // compare a pair either way round.
    EXPECT_EQ(step_prio_compare(b.step, a.step), -c.expected) << c.what;
  }
}

TEST_F(StepTest, EveryOrderingGivesZeroForAStepWithItself) {
  HeldStep s(4);
  s->sequence = 9;
  using Compare = int (*)(void*, void*);
  const Compare orderings[] = {step_prio_compare, step_uprio_compare, step_preempted_prio_compare,
                               step_preempt_prio_compare, step_compare};
  for (Compare compare : orderings) EXPECT_EQ(compare(s.step, s.step), 0);
  // step_id_compare takes a string as its second argument, not a step, so it can't join the table
  // above. The id is kept in a local to have an address to pass.
  string id = s->id();
  EXPECT_EQ(step_id_compare(s.step, &id), 0);
}

TEST_F(StepTest, UserPreemptedStepSortsFirstWhateverTheSysprio) {
  HeldStep user(1), system(2);
  user->q_sysprio = -100;
  system->q_sysprio = 100;
  // A non-empty preempting_step_id makes the step count as preempted by the system. The
  // user-preempted step then goes first although its sysprio is -100 against 100.
  system->preempting_step_id = "other.1.0";
  EXPECT_EQ(step_preempted_prio_compare(user.step, system.step), -1);
  EXPECT_EQ(step_preempted_prio_compare(system.step, user.step), 1);
  system->preempting_step_id = "";
  EXPECT_EQ(step_preempted_prio_compare(user.step, system.step), 1);  // both user: by SYSPRIO
}

// Each row changes only the keys it names on two new steps, so the other keys keep their equal
// starting values. The lambdas capture nothing, which lets them convert to the plain function
// pointers in the table.
TEST_F(StepTest, UprioAndPreemptPrioKeys) {
  struct Case {
    const char* what;
    void (*set)(cmStep& a, cmStep& b);
    int (*compare)(void*, void*);
    int expected;
  };
  // The favoured row gives a the lower user_priority, 0 against 9, and still expects -1, so the
  // flag outranks the priority. The row that sets nothing falls through to the ids, where step 1
  // precedes step 2.
  const Case cases[] = {
      {"uprio: own priority", [](cmStep& a, cmStep& b) { a.user_priority = 5; b.user_priority = 9; },
       step_uprio_compare, 1},
      {"uprio: favoured first", [](cmStep& a, cmStep& b) { a.user_priority = 0; b.user_priority = 9; a.flags = Step::FAVORED; (void)b; },
       step_uprio_compare, -1},
      {"uprio: computed sysprio", [](cmStep& a, cmStep& b) { a.sysprio = 7; b.sysprio = 3; },
       step_uprio_compare, -1},
      {"uprio: ids last", [](cmStep&, cmStep&) {}, step_uprio_compare, -1},
      {"preempt: type 0 first", [](cmStep& a, cmStep& b) { a.preempt_type = 2; b.preempt_type = 0; },
       step_preempt_prio_compare, 1},
      {"preempt: two nonzero types put a after b", [](cmStep& a, cmStep& b) { a.preempt_type = 1; b.preempt_type = 2; },
       step_preempt_prio_compare, 1},
      {"preempt: use_pre 0 first", [](cmStep& a, cmStep& b) { a.use_pre = 0; b.use_pre = 1; },
       step_preempt_prio_compare, -1},
      {"preempt: lower bias", [](cmStep& a, cmStep& b) { a.bias = 3; b.bias = 1; }, step_preempt_prio_compare, 1},
      {"preempt: fewer preemptions", [](cmStep& a, cmStep& b) { a.preempts = 0; b.preempts = 1; },
       step_preempt_prio_compare, -1},
      {"preempt: earlier preemption", [](cmStep& a, cmStep& b) { a.preemption_time = 50; b.preemption_time = 40; },
       step_preempt_prio_compare, 1},
      {"preempt: sequence", [](cmStep& a, cmStep& b) { a.sequence = 1; b.sequence = 2; },
       step_preempt_prio_compare, -1},
  };
  for (const Case& c : cases) {
    HeldStep a(1), b(2);
    c.set(*a.step, *b.step);
    EXPECT_EQ(c.compare(a.step, b.step), c.expected) << c.what;
  }
}

TEST_F(StepTest, EndTimeAdjustmentsClampInsteadOfOverflowing) {
  struct Case {
    int start, n, expected;
  };
  // 2147483600 + 100 would be 2147483700, above the largest int, so the result stops at
  // 2147483647. A negative adjustment is applied as it is: 0 and -10 give -10.
  const Case cases[] = {{2147483600, 100, 2147483647}, {100, 50, 150}, {0, -10, -10}, {2147483647, 1, 2147483647}};
  for (const Case& c : cases) {
    HeldStep s(1);
    s->expected_end_time = c.start;
    s->adj_expected_end_time(c.n);
    EXPECT_EQ(s->expected_end_time, c.expected) << c.start << "+" << c.n;
    // The soft limit has its own method and field, so it goes through the same table to keep both
    // end times clamped alike.
    s->soft_limit_end_time = c.start;
    s->adj_soft_limit_end_time(c.n);
    EXPECT_EQ(s->soft_limit_end_time, c.expected) << c.start << "+" << c.n;
  }
}

TEST_F(StepTest, OldestVersionFollowsTheOldestMachine) {
  struct Peer {
    const char* name;
    int version;
  };
  // The oldest peer stands in the middle, so the result can't come from simply taking the first or
  // the last machine. Versions are set by hand because no daemon reports them here.
  const Peer peers[] = {{"oldest-v-current", QM_PROTOCOL_VERSION}, {"oldest-v-old", 89}, {"oldest-v-mid", 120}};
  HeldStep s(3);
  ContextRef<Machine> held[3];
  for (int i = 0; i < 3; ++i) {
    held[i].adopt(Machine::get_machine(peers[i].name));
    held[i]->setLastKnownVersion(peers[i].version);
    ASSERT_NE(s->addMachine(held[i].get()), nullptr);
  }
  LogCapture log(D_NEGOTIATE);
  // The step starts at QM_PROTOCOL_VERSION. The first machine equals it, the second lowers it to
  // 89, and 120 is not lower than 89, so one message is expected for three machines.
  s->updateOldestQMVersion();
  EXPECT_EQ(s->oldest_qm_version, 89);
  // The expected text has to match the logged message character for character, double spaces and
  // spelling included.
  const std::string lowered = "The Oldest QM version of Step is " + std::to_string(QM_PROTOCOL_VERSION) +
                              "  and the QM verison  on the machine (oldest-v-old) assigned to Step is 89.";
  EXPECT_EQ(log.count_containing(lowered.c_str()), 1);
  EXPECT_EQ(log.count_containing("The Oldest QM version of Step is"), 1);
  // A newer peer never raises it again.
  held[1]->setLastKnownVersion(QM_PROTOCOL_VERSION);
  // The lowest version among the machines is now 120, yet the step stays at 89 and logs nothing
  // more. The value only goes down.
  s->updateOldestQMVersion();
  EXPECT_EQ(s->oldest_qm_version, 89);
  EXPECT_EQ(log.count_containing("The Oldest QM version of Step is"), 1);
  // The machines leave the step while both sides are still alive. The held references are declared
  // after the step and so are destroyed before it.
  for (auto& m : held) s->removeMachine(m.get());
}

TEST_F(StepTest, OldestVersionOfAStepWithoutMachinesStaysAsItIs) {
  HeldStep s(4);
  s->updateOldestQMVersion();
  EXPECT_EQ(s->oldest_qm_version, QM_PROTOCOL_VERSION);
}

TEST_F(StepTest, NodeTotals) {
  struct NodeShape {
    int max_instances;
    int machines;
  };
  struct Case {
    std::vector<NodeShape> nodes;
    int maximum_nodes, total_machines;
  };
  // In the last case the maximum is 3 + 4 + 1 = 8 and the machines are 2 + 0 + 1 = 3. The first
  // machine belongs to two nodes and is counted once for each, so the total counts assignments,
  // not distinct machines.
  const Case cases[] = {{{}, 0, 0}, {{{3, 2}}, 3, 2}, {{{3, 2}, {4, 0}, {1, 1}}, 8, 3}};
  ContextRef<Machine> machines[2];
  machines[0].adopt(Machine::get_machine("node-total-a"));
  machines[1].adopt(Machine::get_machine("node-total-b"));
  int number = 10;
  for (const Case& c : cases) {
    HeldStep s(number++);
    for (const NodeShape& shape : c.nodes) {
      Node* node = new Node;
      node->max_instances = shape.max_instances;
      for (int m = 0; m < shape.machines; ++m) ASSERT_NE(node->addMachine(machines[m].get()), nullptr);
      // The node is handed to the step and the test does not delete it.
      s->addNode(node);
    }
    EXPECT_EQ(s->get_maximum_nodes(), c.maximum_nodes) << c.nodes.size() << " nodes";
    EXPECT_EQ(s->totalMachines(), c.total_machines) << c.nodes.size() << " nodes";
  }
}

TEST_F(StepTest, KeysAtDispatch) {
  HeldStep s(1);
  // A non-zero accounting key stands in the way of a new job key when the step uses no user-space
  // adapter, so this first call must leave job_key at -1.
  s->accounting_key = 99;
  s->createJobKey();
  EXPECT_EQ(s->job_key, -1);  // an accounting key and no user-space adapter: no key

  s->accounting_key = 0;
  s->createJobKey();
  ASSERT_GE(s->job_key, 1);
  // Key n is recorded as bit n - 1 of job_keys: key 1 is bit 0. Keys therefore start at 1.
  EXPECT_TRUE(central->job_keys.test(s->job_key - 1));
  EXPECT_EQ(s->accounting_key & 0xffffffffULL, static_cast<unsigned long long>(s->job_key));
  // The key is copied first because dispatched(0) sets job_key back to -1, and the bit to look up
  // would be lost.
  int key = s->job_key;
  // A dispatch time of 0 undoes the dispatch: the key goes back to the pool and its bit is cleared
  // for another step.
  s->dispatched(0);
  EXPECT_EQ(s->job_key, -1);
  EXPECT_FALSE(central->job_keys.test(key - 1));
  EXPECT_EQ(s->dispatch_time, 0);

  // The first createJobKey left a non-zero accounting key. It is cleared so that this dispatch may
  // take a job key again.
  s->accounting_key = 0;
  s->dispatched(1234);
  EXPECT_EQ(s->last_dispatch_time, 1234);
  EXPECT_GE(s->job_key, 1);
  // This call returns the second key as well. last_dispatch_time keeps 1234, as it remembers the
  // latest real dispatch and is not reset with the others.
  s->dispatched(0);
  EXPECT_EQ(s->last_dispatch_time, 1234);
}

TEST_F(StepTest, AccountingKeyHoldsQueueDateHighAndJobKeyLow) {
  cmJob* job = new cmJob();
  job->get_ref(nullptr);
  job->setScheddHost("alpha");
  job->queue_date = 0x12345678;
  cmStep* step = make_step(0);
  // The step must belong to the job before createAcctKey is called, because the upper half of the
  // key comes from the job's queue_date.
  job->steps()->addStep(step);
  step->job_key = 0x4321;
  step->createAcctKey();
  // The queue date 0x12345678 is shifted up by 32 bits and the job key 0x4321 fills the low 32.
  EXPECT_EQ(step->accounting_key, 0x1234567800004321ULL);
  // The job key was written by hand and never taken from the pool. Setting it to -1 keeps the step
  // from appearing to own a key when it goes away with the job.
  step->job_key = -1;
  job->rel_ref(nullptr);
}

TEST_F(StepTest, SpecificationItems) {
  HeldStep s(1);
  Element* value = Element::allocate_int(77);
  EXPECT_EQ(s->insert(SpecStepLastDispatchTime, value), 1);
  // A zero dispatch time must not overwrite the stored 77, which the fetch below confirms. The
  // test does not release elements passed to insert, but does release the ones fetch returns.
  Element* zero = Element::allocate_int(0);
  s->insert(SpecStepLastDispatchTime, zero);
  Element* fetched = s->fetch(SpecStepLastDispatchTime);
  int out = 0;
  ASSERT_NE(fetched, nullptr);
  EXPECT_TRUE(fetched->to_int(out));
  EXPECT_EQ(out, 77);
  fetched->deallocate();

  s->preempt_wait_list.insert(string("a.1.0"));
  Element* list = s->fetch(SpecStepPreemptWaitList);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->type(), 13);
  list->deallocate();

  LogCapture log(D_FULLDEBUG);
  // An unknown specification gives a null result, not an error code, and leaves two messages: one
  // for the unknown item and one for the null element.
  EXPECT_EQ(s->fetch(static_cast<QM_Specification>(40999)), nullptr);
  EXPECT_EQ(log.count_containing("virtual Element* cmStep::fetch(QM_Specification) does not recognize specification"), 1);
  EXPECT_EQ(log.count_containing("4076-568 virtual Element* cmStep::fetch(QM_Specification) is returning a NULL element"), 1);
}

TEST_F(StepTest, SysprioEvaluatesThroughTheStepsVariables) {
  ASSERT_TRUE(install("SYSPRIO = UserQueuedJobs * 10 + GroupTotalJobs\n", ""));
  // With fair share off, the evaluation must log no FAIRSHARE line and leave the four share fields
  // at 0.
  FairShare::isOn = 0;
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  UserRec* user = central->do_get_user(const_cast<char*>("ann"));
  GroupRec* group = central->do_get_group(const_cast<char*>("staff"));
  user->steps_queued = 4;
  group->step_count = 3;
  HeldStep s(1);
  s->user_rec = user;
  s->group_rec = group;
  // The expression reads the counters of the step's user and group records: 4 * 10 + 3 = 43.
  EXPECT_EQ(s->calculate_sysprio(), 43);
  EXPECT_EQ(log.count_containing("SYSPRIO for step .1 is 43 "), 1);
  EXPECT_EQ(log.count_containing("FAIRSHARE: "), 0);
  EXPECT_EQ(s->UserTotalShares, 0);
  EXPECT_EQ(s->UserUsedShares, 0);
  EXPECT_EQ(s->GroupTotalShares, 0);
  EXPECT_EQ(s->GroupUsedShares, 0);

  // The variables are answered by name without regard to case.
  for (const char* name : {"userqueuedjobs", "USERQUEUEDJOBS", "UserQueuedJobs"}) {
    Element* v = s->fetch(name);
    ASSERT_NE(v, nullptr) << name;
    int out = 0;
    EXPECT_TRUE(v->to_int(out));
    EXPECT_EQ(out, 4) << name;
    v->deallocate();
  }

  // A fixed SYSPRIO keeps the ordering key.
  s->flags |= Step::FIXED_SYSPRIO;
  // The configured expression would still give 43. With the fixed flag set, calculate_sysprio
  // returns the stored 555 without replacing it.
  s->q_sysprio = 555;
  EXPECT_EQ(s->calculate_sysprio(), 555);
}

TEST_F(StepTest, SysprioNamingAnUnknownVariableGivesZero) {
  ASSERT_TRUE(install("SYSPRIO = NoSuchVariable + 1\n", ""));
  LogCapture log(D_ALWAYS);
  HeldStep s(2);
  // The unknown name makes the whole expression fail. The result is 0, not the 1 that treating the
  // name as zero would give.
  EXPECT_EQ(s->calculate_sysprio(), 0);
  EXPECT_EQ(log.count_containing("Cannot evaluate \"SYSPRIO\" for step .2"), 1);
}

TEST_F(StepTest, SysprioWithoutExpressionCannotBeEvaluated) {
  LogCapture log(D_ALWAYS);
  HeldStep s(1);
  // The test installs no configuration, so it depends on there being no SYSPRIO expression. The
  // result is the same 0 and message as for one that fails.
  EXPECT_EQ(s->calculate_sysprio(), 0);
  EXPECT_EQ(log.count_containing("Cannot evaluate \"SYSPRIO\" for step"), 1);
}

class Outbound : public OutboundTransAction {
 public:
  Outbound() : OutboundTransAction(7, SOCKET_STREAM) {}
  unsigned int routeFlag() override { return 0; }
  void do_command() override {}
  // purge only counts its calls and drops no reference, so changes in the reference count come
  // from the step's own list handling.
  void purge() override { ++purged; }
  int purged = 0;
};

TEST_F(StepTest, PendingTransactions) {
  HeldStep s(1);
  Outbound* t = new Outbound();
  // The test's own reference keeps the transaction alive after the step lets go of it, so its
  // counters can still be read.
  t->get_ref(nullptr);
  int before = t->display_ref();
  s->enqueued(t);
  EXPECT_EQ(t->display_ref(), before + 1);
  s->dequeued(t);
  EXPECT_EQ(t->display_ref(), before);
  s->dequeued(t);  // not in the list: nothing
  EXPECT_EQ(t->display_ref(), before);

  LogCapture log(D_FULLDEBUG);
  s->enqueued(t);
  // The list accepts the same transaction twice and takes a reference for each entry. Purging then
  // calls purge twice and drops both references, which brings the count back to before.
  s->enqueued(t);
  s->purgeTransActions();
  EXPECT_EQ(t->purged, 2);
  EXPECT_EQ(t->display_ref(), before);
  EXPECT_EQ(s->transactionCount(), 0);
  EXPECT_EQ(log.count_containing("purging 2 transactions before terminating."), 1);
  t->rel_ref(nullptr);
}

}  // namespace
