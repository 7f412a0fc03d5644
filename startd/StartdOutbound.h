// StartdOutboundTransaction: the base of the start daemon's outbound transactions that carry a
// job step (the job fetch 115 and the orders to the step's starter). It keeps the step and holds
// one reference on the step's job from construction to destruction, so the step outlives the
// transaction however long it waits in its queue. do_command is left to the subclasses.
#ifndef QM_STARTD_STARTDOUTBOUND_H
#define QM_STARTD_STARTDOUTBOUND_H

#include "StartdStep.h"
#include "qm/Log.h"
#include "qm/TransAction.h"

class StartdOutboundTransaction : public OutboundTransAction {
 public:
  StartdOutboundTransaction(int code, int socket_type, StartdStep* step)
      : OutboundTransAction(code, static_cast<SocketType>(socket_type)), step(step) {
    if (step != nullptr) {
      step->getJobRef(kSignature, __LINE__);
    } else {
      dprintfx(D_LOCKING, 0, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n",
               kSignature, __LINE__);
    }
  }
  ~StartdOutboundTransaction() override {
    if (step != nullptr) {
      step->releaseJobRef(kSignature, __LINE__);
    } else {
      dprintfx(D_LOCKING, 0,
               "%s: Attempt to release a reference on a NULL step or a step with a NULL job at line %d\n",
               kSignature, __LINE__);
    }
  }

  StartdStep* step;

 private:
  static constexpr const char* kSignature = "StartdOutboundTransaction";
};

#endif
