// The gang scheduler's in-process world: the cm object with a Gang as its scheduler, gang machines
// (CPUs, starters, max_mpl_cnt, run classes, time-slice cells filled as the gang assignment fills
// them), steps charged as the charging tests charge them and running on their machines, and the
// disjoint-set path. The machines, steps and records are the charging fixture's; the sets belong
// to the path (the cm object deletes those left), the Gang to the cm object.
//
//   class MyGangTest : public GangTest {};
//   TEST_F(MyGangTest, ...) {
//     cmMachine* a = gang_machine("a", 8, 2, {"small"});
//     cmStep* s = running_step(1, {a}, 0, 4);   // CPUs 0..3 of slice 0 on a
#ifndef QM_CM_TESTS_GANGFIXTURE_H
#define QM_CM_TESTS_GANGFIXTURE_H

#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "ChargingFixture.h"
#include "LogCapture.h"
#include "Gang.h"
#include "qm/Cluster.h"

class GangTest : public ChargingTest {
 protected:
  void SetUp() override {
    ChargingTest::SetUp();
    install_gang();
  }
  void TearDown() override {
    for (cmStep* step : running_) {
      for (int i = 0; i < step->run_machine_count; ++i) {
        cmMachine* m = step->run_mach[i];
        if (m != nullptr) m->machine_steppath.remove(step);
      }
    }
    running_.clear();
    if (central != nullptr) central->serverpath.do_clear();
    ChargingTest::TearDown();
  }

  void install_gang() {
    gang_ = new Gang;
    central->scheduler = gang_;
    QmCluster* cluster = QmConfig::this_cluster;
    gang_->copy_settings(cluster->gang_matrix_node_subset_size(), cluster->gang_matrix_broadcast_cycle(),
                         cluster->gang_matrix_reorg_cycle());
  }

  // A PREEMPT_CLASS rule of the class: (class name, type) pairs in order, "allclasses" without a
  // record; types 0 ALL, 1 ENOUGH. The class record owns it.
  void preempt_rule(ClassRec* cls, std::initializer_list<std::pair<const char*, int>> entries) {
    delete cls->preempt_rules;
    cls->preempt_rules = new PreemptClassRec;
    for (const auto& [name, type] : entries) {
      cls->preempt_rules->class_names.insert_last(new string(name));
      cls->preempt_rules->class_recs.insert_last(std::string(name) == "allclasses" ? nullptr : class_named(name));
      cls->preempt_rules->preemption_type.insert(type);
    }
  }
  ClassRec* class_named(const char* name) {
    central->classpath.p();
    ClassRec* record = central->classpath.do_get(const_cast<char*>(name));
    central->classpath.v();
    return record;
  }

  // A gang machine: cpus CPUs and starters, max_mpl_cnt max_mpl, a run-class record (with cpus
  // initiators) of each class in order. Not on serverpath (on_serverpath puts it there).
  cmMachine* gang_machine(const std::string& name, int cpus, int max_mpl, std::initializer_list<const char*> classes) {
    cmMachine* m = machine(name.c_str());
    m->set_cpus(cpus);
    m->max_starters = cpus;
    m->max_mpl_cnt = max_mpl;
    for (const char* cls : classes) m->get_runclass(class_named(cls))->max = cpus;
    return m;
  }
  void on_serverpath(cmMachine* m) { ASSERT_EQ(central->serverpath.enqueue(m, nullptr), 1); }

  // Fills cells first .. first + count - 1 of the slice with the step, as the gang assignment does.
  static void fill(cmMachine* m, int slice, int first, int count, cmStep* step) {
    for (int cpu = first; cpu < first + count; ++cpu) m->consumeGangMatrixSlot(cpu, slice, step);
    if (m->getCurrentMPL() < slice + 1) m->setCurrentMPL(slice + 1);
  }

  // A Running step of the fixture's class charged to its machines (one node, one instance on
  // each), assigned to them in order (run_mach), on each machine's step path, in time slice
  // slice with cpus_each cells of it on every machine (from CPU first_cpu); its CPU count is the
  // cells it holds. A negative slice holds no slice and no cell.
  cmStep* running_step(int number, const std::vector<cmMachine*>& on, int slice, int cpus_each, int first_cpu = 0) {
    std::vector<Use> uses;
    for (cmMachine* m : on) uses.push_back({m, 1});
    cmStep* step = placed_step(number, Step::RUNNING, 1, {uses});
    step->sequence = static_cast<unsigned int>(number);
    step->mplID(slice);
    for (cmMachine* m : on) {
      cm::note_assigned_machine(step, m);
      m->machine_steppath.insert(step, step);
      if (slice >= 0) fill(m, slice, first_cpu, cpus_each, step);
    }
    step->initiator_total = slice >= 0 ? cpus_each * static_cast<int>(on.size()) : 0;
    running_.push_back(step);
    return step;
  }

  // A new set of the path's bit length over the machines (counted at once), of the domain.
  Gdisjset* new_set(const std::vector<cmMachine*>& members, int domain = 0) {
    Gdisjset* set = new Gdisjset(gang_->NumberOfBits);
    set->set_domain = domain;
    UiList<cmMachine> list;
    for (cmMachine* m : members) list.insert_last(m);
    set->set_node_add(&list);
    return set;
  }
  void enter(Gdisjset* set) { ASSERT_EQ(central->Gdisjsetpath.do_enqueue(set, nullptr), 1); }

  // The sets of the path in path order.
  std::vector<Gdisjset*> sets() {
    std::vector<Gdisjset*> found;
    BT_Path::Path path(0, 5);
    BTreeManager<Gdisjset, Gdisjset>& tree = central->Gdisjsetpath;
    for (void* s = tree.tree_path.locate_first(path); s != nullptr; s = tree.tree_path.locate_next(path)) {
      found.push_back(static_cast<Gdisjset*>(s));
    }
    return found;
  }
  // A slice counter of a set (0 beyond the vector's end).
  static int at(const Vector<int>& counters, int slice) { return slice < counters.size() ? counters[slice] : 0; }
  // The machines of a set by index, in index order.
  static std::vector<int> members(const Gdisjset* set) {
    std::vector<int> found;
    for (int i = 0; i < set->set_machines->size(); ++i) {
      if (set->set_machines->test(i)) found.push_back(i);
    }
    return found;
  }
  static std::vector<int> indexes(const std::vector<cmMachine*>& machines) {
    std::vector<int> found;
    for (cmMachine* m : machines) found.push_back(m->index);
    return found;
  }

  Gang* gang_ = nullptr;
  std::vector<cmStep*> running_;
};

#endif
