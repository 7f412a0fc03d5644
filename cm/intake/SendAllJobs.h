// The resynchronisation of a schedd that came (back) up: the request for all its jobs (25) and,
// once they were taken in, the permission to resume its queue towards the central manager (118).
//
// cmMachine::schedd_reset queues a SendAllJobsCommand on the schedd's queue after it marked every
// step of the schedd for verification. The order sends an empty record and reads the schedd's jobs
// as its answer (cm::receive_steps); under queues_lock, while the schedd is still up, they are
// taken in (cm::process_received_steps), the steps the schedd no longer reported are terminated
// (cmMachine::verify_steps) and an EnableNegotiatorQueueOutboundTransaction is queued. A schedd
// that went down meanwhile calls the verification off (cmMachine::check_schedd) and its jobs are
// dropped. Both orders are sent again after a failure while the schedd is marked up and dropped
// once it is marked down.
//
// Both are owned by the machine's schedd queue once queued and hold a reference on their machine.
#ifndef QM_CM_SENDALLJOBS_H
#define QM_CM_SENDALLJOBS_H

#include "qm/TransAction.h"

class cmMachine;

// The machine reference both orders hold.
class ScheddOrder : public OutboundTransAction {
 public:
  ScheddOrder(int code, cmMachine* schedd);
  ~ScheddOrder() override;

 protected:
  cmMachine* schedd_;
};

class SendAllJobsCommand : public ScheddOrder {
 public:
  static constexpr int kCode = 25;
  explicit SendAllJobsCommand(cmMachine* schedd) : ScheddOrder(kCode, schedd) {}
  ~SendAllJobsCommand() override {}

  void do_command() override;
  // While the schedd is up: its steps marked again, "Resending SendAllJobs to <m>" and 1; else 0.
  int reInit(int rc) override;
};

class EnableNegotiatorQueueOutboundTransaction : public ScheddOrder {
 public:
  static constexpr int kCode = 118;
  explicit EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd) : ScheddOrder(kCode, schedd) {}
  ~EnableNegotiatorQueueOutboundTransaction() override {}

  void do_command() override;
  int reInit(int rc) override;
};

#endif
