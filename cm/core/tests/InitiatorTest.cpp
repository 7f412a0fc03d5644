// cmMachine initiators and run classes: the rebuild from the machine's classes, the check against
// the start daemon's counts, the current run class, suspendability, adapters and ExtractSet.
#include <stdlib.h>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ExtractSet.h"
#include "qm/Adapter.h"
#include "qm/DebugFlags.h"

namespace {

using InitiatorTest = MachineTest;

// Checks how a machine turns its configured classes into run class records and how those records
// are compared with what the start daemon reports. set_initiators fills runclasspath and settles
// max_starters; check_initiators then compares the starters in use with the manager's own counts
// and leaves the outcome in machine_flags. The reported policy is a separate copy attached by the
// test, so it can differ from the configuration. Later tests cover the current run class, step
// suspension, adapter lookup and walking a list attribute.
TEST_F(InitiatorTest, SetInitiatorsCountsClassesUpToTheStarters) {
  ASSERT_TRUE(install("", "[machine four]\nclass = a a b b b\nmax_starters = 4\n"
                          "[machine ten]\nclass = a a b b b\nmax_starters = 10\n"));
  cmMachine* four = machine("four");
  cmMachine* ten = machine("ten");
  LogCapture log(D_ALWAYS | D_MACHINE);
  four->set_initiators();
  ten->set_initiators();
  // The result is the smaller of the configured limit and the sum of the class counts. Two a and
  // three b make 5, so a limit of 4 stands and a limit of 10 drops to 5.
  EXPECT_EQ(four->max_starters, 4);
  EXPECT_EQ(ten->max_starters, 5);
  EXPECT_EQ(log.count_containing("machine four,  class a, count = 2"), 1);
  EXPECT_EQ(log.count_containing("machine four,  class b, count = 3"), 1);
  EXPECT_EQ(log.count_containing("Max starters is 4"), 1);
  EXPECT_EQ(log.count_containing("Max starters is 5"), 1);
  RunClassRec* b = four->get_runclass(central->classpath.do_get(const_cast<char*>("b")));
  // The class keeps its full count of 3; the limit of 4 starters is not shared out among the
  // classes.
  EXPECT_EQ(b->max, 3);
  EXPECT_EQ(b->avail, 3);
}

TEST_F(InitiatorTest, DrainedClassKeepsItsRecordOnlyWhileCounted) {
  ASSERT_TRUE(install("", "[machine drained]\nclass = a a b\nmax_starters = 3\n"));
  cmMachine* m = machine("drained");
  // The drained mark goes on the reported copy and must be there before set_initiators runs.
  // Without b, only the two a initiators count, so max_starters falls from 3 to 2.
  QmRunpolicy& reported = reported_policy(m);
  reported.get_runclass(string("b"))->set_flags(QmRunclass::DRAINED);
  m->set_initiators();
  ClassRec* b_class = central->classpath.do_get(const_cast<char*>("b"));
  EXPECT_EQ(m->runclasspath.find(const_cast<char*>("b")), nullptr) << "nothing counted: dropped";
  EXPECT_EQ(m->max_starters, 2);

  // get_runclass makes a record when the machine has none, which is why the checks for absence use
  // find instead.
  RunClassRec* b = m->get_runclass(b_class);
  // A count of 1 keeps the drained class on the machine, but with max at 0. Once the count is back
  // to 0, the next rebuild drops the record.
  b->count.amount = 1;
  m->cur_runclass_rec = b;
  m->set_initiators();
  ASSERT_EQ(m->runclasspath.find(const_cast<char*>("b")), b);
  EXPECT_EQ(b->max, 0);
  b->count.amount = 0;
  m->set_initiators();
  EXPECT_EQ(m->runclasspath.find(const_cast<char*>("b")), nullptr);
  EXPECT_EQ(m->cur_runclass_rec, nullptr) << "a dropped record is not left as the current one";
}

TEST_F(InitiatorTest, CheckInitiators) {
  ASSERT_TRUE(install("", "[machine m]\nclass = a a b b b\nmax_starters = 5\n[machine none]\nmax_starters = 1\n"));
  struct Case {
    const char* what;
    const char* machine;
    // a_in_use is what the start daemon reports for class a, and a_counted is what the manager has
    // counted itself.
    int a_in_use, a_counted;
    uint32_t flags_before;
    int preempted;
    uint32_t flags_after;
    const char* line;
  };
  const uint32_t kUnchecked = cmMachine::INITIATORS_UNCHECKED;
  const uint32_t kMismatch = cmMachine::INITIATORS_MISMATCH;
  const uint32_t kNoted = cmMachine::MISMATCH_NOTED;
  const uint32_t kVerifying = cmMachine::VERIFYING_JOBS;
  // Equal counts clear all three mismatch flags, while 2 in use against 1 counted adds the
  // mismatch and keeps the unchecked flag. The last two rows differ only in preempted_initiators:
  // with 0 the machine stays in verification and becomes unchecked, with 1 every flag is cleared.
  const Case cases[] = {
      {"all accounted for", "m", 1, 1, kUnchecked | kMismatch | kNoted, 0, 0, "All initiators accounted for; machine m"},
      {"more in use than counted", "m", 2, 1, kUnchecked, 0, kUnchecked | kMismatch,
       "Class a initiators not accounted for."},
      {"no classes", "none", 0, 0, kUnchecked, 0, kUnchecked | kMismatch, "All initiators NOT accounted for; machine none"},
      {"still verifying", "m", 1, 1, kVerifying, 0, kVerifying | kUnchecked,
       "Machine m has not yet verified all jobs after being down, not yet added to server path"},
      {"verified", "m", 1, 1, kVerifying, 1, 0, "All initiators accounted for; machine m"},
  };
  for (const Case& c : cases) {
    cmMachine* m = machine(c.machine);
    m->machine_flags.store(c.flags_before);
    m->preempted_initiators = c.preempted;
    m->set_initiators();
    // The machine without classes gets no reported policy, and asking it for class a would only
    // create a record that the case must not have.
    if (QmRunpolicy* policy = m->machine_config()->runpolicy().runclass_count() > 0 ? &reported_policy(m) : nullptr) {
      policy->get_runclass(string("a"))->set_starters_in_use(c.a_in_use);
      m->get_runclass(central->classpath.do_get(const_cast<char*>("a")))->count.amount = c.a_counted;
    }
    // Capturing starts after set_initiators, so just the lines of the check are counted.
    LogCapture log(D_ALWAYS | D_MACHINE);
    m->check_initiators();
    EXPECT_EQ(m->machine_flags.load(), c.flags_after) << c.what;
    EXPECT_EQ(log.count_containing(c.line), 1) << c.what << ": " << c.line;
  }
}

TEST_F(InitiatorTest, CurrentRunClassAndTopDogReset) {
  ASSERT_TRUE(install("", "[machine m]\nclass = a b\n"));
  cmMachine* m = machine("m");
  m->set_initiators();
  cmStep* step = make_step(1);
  step->get_ref(nullptr);
  step->class_rec = central->classpath.do_get(const_cast<char*>("a"));
  m->curRunClassRecReload(nullptr);
  EXPECT_EQ(m->cur_runclass_rec, nullptr);
  m->curRunClassRecReload(step);
  ASSERT_NE(m->cur_runclass_rec, nullptr);
  EXPECT_EQ(m->cur_runclass_rec->class_rec, step->class_rec);
  // Class c is not in the machine's list of a and b, so reloading has to add a record for it.
  step->class_rec = central->classpath.do_get(const_cast<char*>("c"));
  m->curRunClassRecReload(step);
  EXPECT_EQ(m->cur_runclass_rec->class_rec, step->class_rec) << "a class not yet on the machine gets a record";
  step->rel_ref(nullptr);

  m->topdog_start_class_limit = 3;
  // first and next take no cursor, so the path itself keeps the position; a second walk started
  // inside this loop would disturb it.
  for (RunClassRec* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next()) r->topdog_limit = 1;
  m->resetTopDogStartClassConstraints();
  // This is the largest 32-bit signed integer, so after the reset the limit no longer holds
  // anything back in practice.
  EXPECT_EQ(m->topdog_start_class_limit, 2147483647);
  for (RunClassRec* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next()) {
    EXPECT_EQ(r->topdog_limit, 2147483647);
  }
}

TEST_F(InitiatorTest, StepOnOtherSystemsIsNotSuspendable) {
  cmMachine* first = machine("lin1");
  cmMachine* second = machine("lin2");
  cmMachine* tarnix = machine("tx1");
  tarnix->set_mach_operating_system(1);
  cmStep* linux_step = step_on(1, {first, second});
  cmStep* tarnix_step = step_on(2, {tarnix});
  // Both steps are put on lin1, though the second lists only tx1 as its run machine. The answer
  // therefore comes from the step's own machines, not from the machine that is asked.
  first->machine_steppath.insert(linux_step, linux_step);
  first->machine_steppath.insert(tarnix_step, tarnix_step);
  LogCapture log(D_FULLDEBUG);
  first->update_step_suspendability();
  EXPECT_EQ(linux_step->suspendable, 0);
  EXPECT_EQ(tarnix_step->suspendable, 1);
  std::string prefix = std::string("BF PR: update_step_suspendability() ") + linux_step->id().chars() +
                       " marked non-suspendable; mach ";
  // There is a line for each of the two machines, so the walk does not stop at the first one that
  // rules suspension out.
  EXPECT_EQ(log.count_containing(prefix + "lin1 not Tarnix"), 1);
  EXPECT_EQ(log.count_containing(prefix + "lin2 not Tarnix"), 1);
}

TEST_F(InitiatorTest, HasAdapterAsksEachAdapter) {
  cmMachine* m = machine("adapters");
  QmAdapter* eth = new QmAdapter();
  eth->set_adapterName(string("eth0"));
  m->append_adapter(eth);
  // A separate object with the same name must be found, so the match cannot rest on the pointer.
  QmAdapter same;
  same.set_adapterName(string("eth0"));
  QmAdapter other;
  other.set_adapterName(string("ib0"));
  EXPECT_EQ(m->hasAdapter(&same), 1);
  EXPECT_EQ(m->hasAdapter(&other), 0);
  EXPECT_EQ(m->hasAdapter(nullptr), 0);
}

TEST_F(InitiatorTest, ExtractSetWalksAListAttribute) {
  ASSERT_TRUE(install("", "[machine m]\nfeature = fast big\n"));
  cmMachine* m = machine("m");
  ExtractSet set;
  // Surrounding blanks and letter case do not matter: " Feature " finds the attribute configured
  // as feature. The answer is 0 when a list is found and -1 otherwise.
  EXPECT_EQ(set.find_set(const_cast<char*>(" Feature "), m), 0);
  std::vector<std::string> members;
  while (char* member = set.find_next()) {
    members.push_back(member);
    // Each member comes back in allocated memory that the caller has to free, hence the copy into
    // a std::string first. A null pointer ends the walk.
    free(member);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"fast", "big"}));
  EXPECT_EQ(set.find_set(const_cast<char*>("LoadAvg"), m), -1) << "not a list";
  EXPECT_EQ(set.find_next(), nullptr);
  EXPECT_EQ(set.find_set(const_cast<char*>("NoSuchAttribute"), m), -1);
}

}  // namespace
