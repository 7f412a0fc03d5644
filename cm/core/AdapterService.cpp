// The adapters' service tests of a step's requirements on one machine (cm/AdapterService.h).
#include "AdapterService.h"

#include <algorithm>

#include "cmMachine.h"
#include "cmStep.h"
#include "qm/AdapterReq.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Node.h"
#include "util/ContextList.h"

namespace adapter_service {

// Offers a step's adapter requirements to the machine's adapters in list order, adding up how many
// each takes until the step's count is reached. The adapters after that point are cleared instead
// of asked. The result combines that tally, the smallest positive answer and the errors gathered
// on the way.
Outcome serve_requirements(cmStep* step, cmMachine* machine, Node* node, QmAdapter::_can_service_when when,
                           const int* mpl) {
  Outcome outcome;
  machine->initCanService();
  UiList<AdapterReq>& requirements = step->adapterReqs();
  UiListCursor at = nullptr;
  for (AdapterReq* requirement = requirements.next(at); requirement != nullptr; requirement = requirements.next(at)) {
    requirement->service_mark = 0;
  }
  const int wanted = requirements.count();
  int met = 0;
  UiList<QmAdapter>& adapters = machine->adapter_list().getList();
  UiListCursor cursor = nullptr;
  for (QmAdapter* adapter = adapters.next(cursor); adapter != nullptr; adapter = adapters.next(cursor)) {
    // A step without requirements gets here at the first adapter: all are cleared, met is true and
    // least keeps its initial maximum.
    if (met >= wanted) {
      adapter->clearReqs();
      continue;
    }
    if (mpl != nullptr && dprintf_flag_is_set(D_NEGOTIATE, 0)) {
      dprintfx(D_NEGOTIATE, 0, "calling canService for step %s on  adapter %s  with mpl %d  \n", step->id().chars(),
               adapter->adapterName().chars(), *mpl);
    }
    if (node == nullptr) continue;
    QmError* error = nullptr;
    const int served = adapter->canService(*node, requirements, when, &error, 1);
    // The outcome takes ownership of the error, even when the adapter also served.
    if (error != nullptr) outcome.errors.insert(outcome.errors.begin(), std::unique_ptr<QmError>(error));
    // Skipping here keeps a refusal's 0 out of least.
    if (served <= 0) continue;
    int taken = 0;
    for (AdapterReq* r = adapter->getFirstAdapterReq(step->mplID()); r != nullptr;
         r = adapter->getNextAdapterReq(step->mplID())) {
      ++taken;
    }
    met += taken;
    // With two requirements, adapters answering 4 and 3 and taking one each give least 3.
    outcome.least = std::min(outcome.least, served);
  }
  outcome.met = met >= wanted;
  return outcome;
}

}  // namespace adapter_service
