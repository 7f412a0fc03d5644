// Steps placed on machines with their user, group, class and user-class records, for the tests of
// step charging and of the preemption tracker. The records belong to the test; the machines and
// steps are MachineTest's.
#ifndef QM_CM_TESTS_CHARGINGFIXTURE_H
#define QM_CM_TESTS_CHARGINGFIXTURE_H

#include <memory>
#include <utility>
#include <vector>

#include "MachineFixture.h"
#include "ClassRec.h"
#include "GroupRec.h"
#include "UserRec.h"
#include "qm/ResourceAmountTime.h"
#include "qm/Task.h"

class ChargingTest : public MachineTest {
 protected:
  // One machine usage of a node: the machine and how many of the node's instances run there.
  struct Use {
    cmMachine* machine;
    int instances;
  };

  void SetUp() override {
    MachineTest::SetUp();
    saved_spaces_[0] = ResourceAmountTime::numberVirtualSpaces;
    saved_spaces_[1] = ResourceAmountTime::currentVirtualSpace;
    saved_spaces_[2] = ResourceAmountTime::lastInterferingVirtualSpace;
    ResourceAmountTime::numberVirtualSpaces = 1;
    ResourceAmountTime::currentVirtualSpace = 0;
    ResourceAmountTime::lastInterferingVirtualSpace = 0;
    central->classpath.p();
    class_ = central->classpath.do_get(const_cast<char*>("small"));
    central->classpath.v();
    user_ = std::make_unique<UserRec>(const_cast<char*>("ann"));
    group_ = std::make_unique<GroupRec>(const_cast<char*>("staff"));
    uclass_ = std::make_unique<AuxClassRec>(class_, step_uprio_compare);
    uclass_->owner = user_.get();
    schedd_ = machine("schedd1");
  }
  void TearDown() override {
    MachineTest::TearDown();
    uclass_.reset();
    group_.reset();
    user_.reset();
    ResourceAmountTime::numberVirtualSpaces = saved_spaces_[0];
    ResourceAmountTime::currentVirtualSpace = saved_spaces_[1];
    ResourceAmountTime::lastInterferingVirtualSpace = saved_spaces_[2];
  }

  // A step in the state with one node per entry of nodes, each node running tasks_per_instance
  // tasks per instance on its machine uses. The step's machine list names each machine once, in
  // the order of first use.
  cmStep* placed_step(int number, Step::state_code state, int tasks_per_instance,
                      const std::vector<std::vector<Use>>& nodes) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->state = state;
    step->user_rec = user_.get();
    step->group_rec = group_.get();
    step->class_rec = class_;
    step->user_class_rec = uclass_.get();
    schedd_->get_ref(nullptr);  // the step's own reference, given back by ~cmStep
    step->schedd_machine = schedd_;
    for (const std::vector<Use>& uses : nodes) {
      Node* node = new Node;
      Task* task = new Task;
      task->num_tasks = tasks_per_instance;
      node->addTask(task);
      for (const Use& use : uses) {
        for (int i = 0; i < use.instances; ++i) node->addMachine(use.machine);
        step->addMachine(use.machine);
      }
      node->max_instances = static_cast<int>(uses.size());
      step->addNode(node);
    }
    step->run_mach = new cmMachine*[step->get_maximum_nodes() + 1]();
    return step;
  }

  ClassRec* class_ = nullptr;
  std::unique_ptr<UserRec> user_;
  std::unique_ptr<GroupRec> group_;
  std::unique_ptr<AuxClassRec> uclass_;
  cmMachine* schedd_ = nullptr;

 private:
  int saved_spaces_[3] = {0, 0, 0};
};

#endif
