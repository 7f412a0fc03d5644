// Scheduler base: machine-change notification and the class domains.
#include <time.h>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "Scheduler.h"
#include "qm/DebugFlags.h"

namespace {

// Dispatching does nothing here, so whatever the tests observe comes from the base class alone.
class PlainScheduler : public Scheduler {
 public:
  explicit PlainScheduler(int kind) : Scheduler(kind) {}
  void do_dispatching() override {}
};

using SchedulerBaseTest = MachineTest;

TEST_F(SchedulerBaseTest, InitialValues) {
  PlainScheduler s(Scheduler::BACKFILL);
  EXPECT_EQ(s.kind, 1);
  EXPECT_EQ(s.domain_changed_time, 1);
  EXPECT_EQ(s.schedule_count, 0u);
  EXPECT_EQ(s.NumberOfBits, 32);
  // Both overloads accept a null step and answer 0.
  EXPECT_EQ(s.checkStartClass(nullptr, false), 0);
  EXPECT_EQ(s.checkStartClass(nullptr, nullptr, true), 0);
}

TEST_F(SchedulerBaseTest, InformChangesRecordsTheTime) {
  PlainScheduler s(Scheduler::BACKFILL);
  cmMachine* m = machine("changed");
  LogCapture log(D_FULLDEBUG);
  // Read before the call, so the recorded time can only be equal or later, even when the second
  // changes in between.
  int before = static_cast<int>(time(nullptr));
  s.inform_changes(m);
  EXPECT_GE(s.domain_changed_time, before);
  EXPECT_EQ(m->last_change_time, s.domain_changed_time);
  EXPECT_EQ(log.count_containing("inform_changes: machine changed has changes which cause bit map to be refreshed, "
                                 "time is " + std::to_string(s.domain_changed_time)),
            1);
}

TEST_F(SchedulerBaseTest, ClassDomains) {
  // Class C is given to no machine and m3 has no class, the two edge cases of the numbering.
  ASSERT_TRUE(install("", "[machine m1]\nclass = A B\n[machine m2]\nclass = B\n[machine m3]\n"));
  ClassRec* a = central->classpath.do_get(const_cast<char*>("A"));
  ClassRec* b = central->classpath.do_get(const_cast<char*>("B"));
  ClassRec* lonely = central->classpath.do_get(const_cast<char*>("C"));
  for (const char* name : {"m1", "m2", "m3"}) {
    cmMachine* m = machine(name);
    m->set_initiators();
    central->serverpath.enqueue(m, m);
  }
  PlainScheduler s(Scheduler::BACKFILL);
  LogCapture log(D_FULLDEBUG);
  s.scheduler_init();
  // Classes are numbered from 1 in class order: A 1, B 2, C 3; m1 joins A and B in domain 1,
  // m2 finds B's domain already known, m3 (no classes) adds the no-class domain.
  EXPECT_EQ(a->domain_num, 1);
  EXPECT_EQ(b->domain_num, 1);
  // C keeps its starting number because no machine joins it to a domain. It is not counted either:
  // num_domains 2 is the domain of A and B plus the no-class one.
  EXPECT_EQ(lonely->domain_num, 3);
  EXPECT_EQ(s.num_domains, 2);
  EXPECT_EQ(log.count_containing("For machine m3, existing domain is 0, its domain is 99999999"), 1);
  EXPECT_EQ(log.count_containing("Number of domains is 2"), 1);
  // Taking the machines out first means that the gang scheduler below starts with none, so A shows
  // its bare starting number and the domain count is 0.
  for (cmMachine* m : machines_) central->serverpath.dequeue(m);

  PlainScheduler gang(Scheduler::GANG);
  gang.scheduler_init();
  EXPECT_EQ(a->domain_num, 0) << "the gang scheduler numbers from 0";
  EXPECT_EQ(gang.num_domains, 0);
}

}  // namespace
