// The transaction the calling thread is building or running, for code that encodes on its behalf
// (null outside one). A thread-local value: whoever sets it clears it (restores the value it
// found) before it lets go of the transaction.
#ifndef QM_CURRENTTRANSACTION_H
#define QM_CURRENTTRANSACTION_H

class TransAction;

TransAction* current_transaction();
void set_current_transaction(TransAction* transaction);

// Sets the thread's current transaction for a scope and restores the one it found.
class CurrentTransactionScope {
 public:
  explicit CurrentTransactionScope(TransAction* transaction) : before_(current_transaction()) {
    set_current_transaction(transaction);
  }
  ~CurrentTransactionScope() { set_current_transaction(before_); }
  CurrentTransactionScope(const CurrentTransactionScope&) = delete;
  CurrentTransactionScope& operator=(const CurrentTransactionScope&) = delete;

 private:
  TransAction* before_;
};

#endif
