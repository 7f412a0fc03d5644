// Machines and steps for the machine tests: each made after the cm object, held by the test and
// released when the test ends.
#ifndef QM_CM_TESTS_MACHINEFIXTURE_H
#define QM_CM_TESTS_MACHINEFIXTURE_H

#include <string>
#include <vector>

#include "CmFixture.h"
#include "cmMachine.h"
#include "qm/Node.h"
#include "qm/Runpolicy.h"

class MachineTest : public CmTest {
 protected:
  void TearDown() override {
    for (cmStep* step : steps_) step->rel_ref(nullptr);
    steps_.clear();
    for (cmMachine* machine : machines_) machine->rel_ref(nullptr);
    machines_.clear();
    CmTest::TearDown();
  }

  // A machine set up from the configuration in force under the name (outside the machine table).
  cmMachine* machine(const char* name) {
    cmMachine* m = new cmMachine();
    m->get_ref(nullptr);
    m->init(string(name));
    machines_.push_back(m);
    return m;
  }

  // A step that lists the machines as its run machines and as the machines of one node.
  cmStep* step_on(int number, std::vector<cmMachine*> on) {
    cmStep* step = make_step(number);
    step->get_ref(nullptr);
    steps_.push_back(step);
    step->run_machine_count = static_cast<int>(on.size());
    step->run_mach = new cmMachine*[on.size() + 1]();
    Node* node = new Node;
    for (size_t i = 0; i < on.size(); ++i) {
      step->run_mach[i] = on[i];
      node->addMachine(on[i]);
    }
    step->addNode(node);
    return step;
  }

  // Gives the machine a start daemon's copy of its run policy, whose classes the test then
  // changes (starters in use, drained marks).
  static QmRunpolicy& reported_policy(cmMachine* m) {
    m->setCurrentRunpolicy(m->machine_config()->runpolicy().clone());
    return *m->currentRunpolicy();
  }

  std::vector<cmMachine*> machines_;
  std::vector<cmStep*> steps_;
};

#endif
