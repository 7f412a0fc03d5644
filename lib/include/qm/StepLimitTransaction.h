// StepLimitOutboundTransaction (90): a wall-clock limit of a step ran out. The start daemon that
// times a step's limits tells the central manager; the central manager, which decides what
// happens to the step, tells the start daemon that runs it, which acts on it and reports back.
//
// Record: the step id, then the limit type (kHardWallClock 2, kSoftWallClock 3). The answer is one
// integer whose value is not examined. A failed connection or exchange is sent again (the queue's
// back-off); every answer that was read is final.
#ifndef QM_STEPLIMITTRANSACTION_H
#define QM_STEPLIMITTRANSACTION_H

#include "qm/String.h"
#include "qm/TransAction.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 90;
  enum { kHardWallClock = 2, kSoftWallClock = 3 };

  StepLimitOutboundTransaction(int limit_type, const string& step_id)
      : OutboundTransAction(kCode, SOCKET_STREAM), limit_type_(limit_type), step_id_(step_id) {}
  ~StepLimitOutboundTransaction() override {}

  void do_command() override;

  int limitType() const { return limit_type_; }
  const string& stepId() const { return step_id_; }

 private:
  int limit_type_;
  string step_id_;
};

#endif
