// The adapters' service tests of one step's adapter requirements on one machine, shared by the
// scheduler base's test of a step not yet started and the default negotiation's adapter test.
#ifndef QM_CM_ADAPTERSERVICE_H
#define QM_CM_ADAPTERSERVICE_H

#include <memory>
#include <vector>

#include "qm/Adapter.h"
#include "qm/QmError.h"

class Node;
class cmMachine;
class cmStep;

namespace adapter_service {

struct Outcome {
  // Whether the adapters took on every requirement of the step.
  bool met = false;
  // The fewest instances one of the serving adapters answered; 2147483647 when none was asked.
  int least = 2147483647;
  // The reasons the refusing adapters left, the newest first.
  std::vector<std::unique_ptr<QmError>> errors;
};

// The machine's adapters, in order, take on the step's requirements for the node until every
// one is taken on; the later adapters forget theirs (QmAdapter::clearReqs). The service marks
// are cleared first (QmMachine::initCanService too). mpl: the level printed in the line written
// before each adapter is asked, or null for no such line. The caller holds the machine's lock.
Outcome serve_requirements(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                           const int* mpl);

}  // namespace adapter_service

#endif
