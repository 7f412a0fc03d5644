// OneShotMessageOut: the base of the transactions that forward one hierarchical message. The
// sender gives it a number of retries, and may give it a status word and a lock of its own: the
// status word ends at 0 when the message could not be delivered, and the lock (the sender holds
// it while the message is under way) is released when the transaction goes, so a sender that
// takes the lock again waits for the message's fate. Subclasses write the message (do_command).
//
// Neither the status word nor the lock is owned; both must outlive the transaction. The queue's
// thread alone calls reInit and, through the last release, the destructor.
#ifndef QM_ONESHOTMESSAGEOUT_H
#define QM_ONESHOTMESSAGEOUT_H

#include "qm/Semaphore.h"
#include "qm/TransAction.h"

class OneShotMessageOut : public OutboundTransAction {
 public:
  OneShotMessageOut(int code, int retries, int* status_word, Semaphore* forward_lock,
                    SocketType type = SOCKET_STREAM)
      : OutboundTransAction(code, type), retries_left(retries), caller_status(status_word),
        forward_lock(forward_lock) {}
  // Logs the final status (or that the transaction is deleted) and releases the forwarding lock
  // ("forwardMessage").
  ~OneShotMessageOut() override;

  // One retry fewer: none left sets the caller's status word to 0 and drops the message (0);
  // else 1, sent again.
  int reInit(int rc) override;

  int retriesLeft() const { return retries_left; }

 protected:
  int retries_left;
  int* caller_status;
  Semaphore* forward_lock;
};

#endif
