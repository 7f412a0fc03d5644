// The gang scheduler's world of steps filed in the queues with the order peer as their schedd
// ("localhost"): a cm with a Gang, four worker machines of 4 CPUs and 2 slices, steps of new jobs
// entered in a state (a running one on its machine in a slice) and the preemptors, whose victim
// lists the fixture empties. PREEMPT_CLASS.B = all:A.
#ifndef QM_CM_TESTS_GANGVICTIMSFIXTURE_H
#define QM_CM_TESTS_GANGVICTIMSFIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "OrderFixture.h"
#include "StepIntake.h"
#include "ClassRec.h"
#include "Gang.h"
#include "SchedStructs.h"
#include "cm.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/DebugFlags.h"

class GangVictimsTest : public OrderTest {
 protected:
  std::string more_keywords() const override { return "PREEMPT_CLASS.B = all:A\n"; }

  void SetUp() override {
    OrderTest::SetUp();
    gang_ = new Gang;
    central->scheduler = gang_;
    central->set_queue_delays(3600, 3600, 3600);
    intake_ = std::make_unique<StepIntake>(*central);
    for (const char* name : {"g1", "g2", "g3", "g4"}) {
      cmMachine* m = new cmMachine();
      m->get_ref(nullptr);
      m->init(string(name));
      m->set_cpus(4);
      m->max_starters = 4;
      m->max_mpl_cnt = 2;
      workers_.push_back(m);
    }
  }
  void TearDown() override {
    if (queue(SCHEDD)->pending() != 0 && !peers_[SCHEDD].running()) start_peer(SCHEDD);
    EXPECT_TRUE(idle());
    for (cmStep* s : preemptors_) {
      while (s->gang_victims().count() > 0) {
        cmStep* victim = s->extras().gang_victims.delete_first();
        if (victim != nullptr) victim->rel_ref(nullptr);
      }
    }
    intake_.reset();
    for (cmMachine* m : workers_) m->rel_ref(nullptr);
    OrderTest::TearDown();
  }

  // A step of a new job of the schedd "localhost" of the class, entered in the state; a running
  // one runs on the machine in the slice.
  cmStep* entered(const char* cls, Step::state_code state, cmMachine* on = nullptr, int slice = -1) {
    cmStep* s = intake_->new_step(intake_->new_job(++jobs_, "localhost"), "first", state);
    s->stepVars()->job_class = cls;
    // The books re-evaluate the machine's server-path place when they charge a running step; the
    // fixture's machines have no start daemon, so the test's own flag is kept off meanwhile (no
    // server-path update is started) and put back.
    const bool on_path = on != nullptr && on->has_flag(cmMachine::ON_SERVERPATH);
    if (on != nullptr) {
      StepIntake::place_on(s, on);
      StepIntake::dispatched_now(s);
      on->clear_flag(cmMachine::ON_SERVERPATH);
    }
    intake_->enter(s);
    if (on_path) on->set_flag(cmMachine::ON_SERVERPATH);
    EXPECT_EQ(s->state, state);
    s->mplID(slice);
    // A running step entered with its machines is one reported after a restart; the books charge
    // it recovery initiators and file it on the recovery path. It counts as recovered at once.
    if (s->on_recoverypath) {
      central->recoverypath.dequeue(s);
      s->on_recoverypath = 0;
      if (on != nullptr) on->recovery_initiators = 0;
    }
    return s;
  }
  cmStep* preemptor(const char* cls) {
    cmStep* s = entered(cls, Step::IDLE);
    preemptors_.push_back(s);
    return s;
  }
  // The disjoint set of the machines, in the path.
  Gdisjset* set_of(const std::vector<cmMachine*>& members) {
    Gdisjset* set = new Gdisjset(gang_->NumberOfBits);
    UiList<cmMachine> list;
    for (cmMachine* m : members) list.insert_last(m);
    set->set_node_add(&list);
    EXPECT_EQ(central->Gdisjsetpath.do_enqueue(set, nullptr), 1);
    return set;
  }
  static void place(Accumulator& acc, int n, const std::vector<cmMachine*>& machines) {
    for (cmMachine* m : machines) {
      auto* a = new Machine_Allocation;
      a->machine = m;
      a->max_tasks = 0;
      acc.run_list[n].insert_last(a);
    }
  }
  static std::vector<cmStep*> listed(UiList<cmStep>& list) {
    std::vector<cmStep*> found;
    UiListCursor c = nullptr;
    for (int i = 0; i < list.count(); ++i) found.push_back(list.next(c));
    return found;
  }
  static int references(cmStep* s) {
    int count = s->get_ref(nullptr);
    s->rel_ref(nullptr);
    return count - 1;
  }
  void preempt_alls(cmStep* step, Accumulator& acc) {
    UpdateQueuesGuard queues("test");
    central->Gdisjsetpath.p();
    gang_->do_preempt_alls(step, &acc);
    central->Gdisjsetpath.v();
  }
  std::string order_for(cmStep* victim, cmStep* by) const {
    return std::string("code 95 \"") + victim->id().chars() + "\" \"" + by->id().chars() + "\"\n";
  }

  Gang* gang_ = nullptr;
  std::unique_ptr<StepIntake> intake_;
  std::vector<cmMachine*> workers_;
  std::vector<cmStep*> preemptors_;
  int jobs_ = 0;
};

// The workers on the server path, each with room for 4 steps of class B, and the order peer as
// the schedd; their cells of slices 0 and 1 are freed at the end.
class GangWorkersTest : public GangVictimsTest {
 protected:
  void SetUp() override {
    GangVictimsTest::SetUp();
    machine_->set_flag(cmMachine::SCHEDD_UP);
    central->classpath.p();
    ClassRec* cls = central->classpath.do_get(const_cast<char*>("B"));
    central->classpath.v();
    ASSERT_NE(cls, nullptr);
    for (cmMachine* m : workers_) {
      m->get_runclass(cls)->max = 4;
      ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1);
      m->set_flag(cmMachine::ON_SERVERPATH);
    }
    start_peer(SCHEDD);
  }
  void TearDown() override {
    for (cmMachine* m : workers_) {
      for (int slice = 0; slice < 2; ++slice) {
        for (int cpu = 0; cpu < 4; ++cpu) m->releaseGangMatrixSlot(cpu, slice);
      }
      m->clear_flag(cmMachine::ON_SERVERPATH);
    }
    central->serverpath.do_clear();
    GangVictimsTest::TearDown();
  }
};

#endif
