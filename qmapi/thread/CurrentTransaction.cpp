/*
 * Keeps one current transaction pointer per thread; it starts out null.
 */
#include "qm/CurrentTransaction.h"

namespace {
thread_local TransAction* current = nullptr;
}

TransAction* current_transaction() { return current; }

void set_current_transaction(TransAction* transaction) { current = transaction; }
