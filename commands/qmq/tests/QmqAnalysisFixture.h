// The in-process world of the qmq -s analysis tests: machines with a start daemon state, a run
// policy of classes and adapters; step records of their own; the fixture that clears the model
// around each test and builds the machine records as the driver does.
#ifndef QMQ_TESTS_QMQANALYSISFIXTURE_H
#define QMQ_TESTS_QMQANALYSISFIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "CmdUtil.h"
#include "QmqAnalysis.h"
#include "QmqDriver.h"
#include "qm/Adapter.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/Machine.h"
#include "qm/Runpolicy.h"
#include "qm/Specifications.h"

namespace qmq_test {

inline constexpr char kLabel[] = "QmqAnalysisTest";

// A machine that holds the start daemon state, a run policy of max_starters with the classes
// (name, configured initiators, drained) and the adapters appended later.
struct TestMachine {
  ContextRef<Machine> machine;
  explicit TestMachine(const char* name, const char* state = "Idle", int max_starters = -1)
      : machine(new Machine(name), kLabel) {
    machine->set_startd_state(state);
    machine->insert(SpecMachineStartdConfigured, Element::allocate_int(1));
    auto* policy = new QmRunpolicy;
    policy->set_max_starters(max_starters);
    machine->setCurrentRunpolicy(policy);
  }
  TestMachine& with_class(const char* name, int initiators, bool drained = false) {
    auto* runclass = new QmRunclass(string(name), initiators);
    if (drained) runclass->set_flags(QmRunclass::DRAINED);
    machine->currentRunpolicy()->append_runclass_list(runclass);
    return *this;
  }
  QmAdapter* adapter(const char* name, int kind, unsigned long long network, bool ready = true) {
    auto* a = new QmAdapter(kind);
    a->set_adapterName(name);
    a->set_networkType("sn_single");
    a->set_networkId(network);
    a->set_windowCount(8);
    a->set_freeWindows(5);
    a->set_exclusiveUse(1);
    a->set_ready(ready ? 1 : 0);
    a->linkStates().insert(1);
    machine->append_adapter(a);
    return a;
  }
};

// A step record of its own: class, group, type and state, with nodes of tasks of instances on
// the named machines.
struct TestStep {
  _qmq_step record;
  TestStep(const char* class_name, int type = 0, int state = 3) {
    record.schedd_host = "hosta.example.org";
    record.job_number = 4;
    record.class_name = class_name;
    record.group_name = "staff";
    record.step_type = type;
    record.state = state;
  }
  ~TestStep() { Free_QMQ_STEP(&record); }
  // A task of the first node (a new node when there is none) with an instance on each machine.
  _qmq_task* task(std::vector<const char*> machines, int kind = 0) {
    if (record.nodes.empty()) record.nodes.push_back(new _qmq_node);
    auto* task = new _qmq_task;
    task->task_kind = kind;
    for (const char* name : machines) {
      auto* instance = new _qmq_task_inst;
      if (name != nullptr) {
        instance->machine = new _qmq_mach;
        instance->machine->name = name;
      }
      task->instances.push_back(instance);
    }
    record.nodes[0]->tasks.push_back(task);
    return task;
  }
};

class QmqAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    static char name[] = "qmq";
    MyName = name;
    ClearAnalysisModel();
    Host_List = nullptr;
    Host_List_len = 0;
  }
  void TearDown() override {
    for (QMQ_ACTIVE_JOBSTEP* active : global_active_jobsteps) active->step = nullptr;  // the tests' own
    ClearAnalysisModel();
    Host_List = nullptr;
    Host_List_len = 0;
  }
  QMQ_MACH_INFO* add(TestMachine& m) { return AppendClusterMachine(m.machine.get()); }
  void activate(TestStep& step, const char* owner = "alice") {
    global_active_jobsteps.push_back(new QMQ_ACTIVE_JOBSTEP{"hosta.example.org.4.0", owner, &step.record});
  }
  // The records of every machine, after the fabric table and in the driver's order.
  void model(std::vector<TestMachine*> machines) {
    std::vector<unsigned long long> ids;
    for (TestMachine* m : machines) {
      Create_Machine_Virtual_To_Real_Network_ID(m->machine.get(), &ids);
      if (!ids.empty()) Add_To_Cluster_Virt_To_Real_Network_ID(ids);
    }
    cluster_swf_count = static_cast<int>(cluster_virt_to_real_network_id.size());
    for (TestMachine* m : machines) {
      QMQ_MACH_INFO* record = add(*m);
      record->switch_adapters = GetSwitchAdapterInfo(m->machine.get());
    }
  }
  static int count_of(const std::vector<QMQ_MACH_ACTIVE_RECORD*>* records, const char* name) {
    const QMQ_MACH_ACTIVE_RECORD* record = find_qmq_mach_active_record(name, records);
    return record != nullptr ? record->count : 0;
  }
};

}  // namespace qmq_test

#endif
