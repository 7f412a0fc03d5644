// The names of transaction codes as the library's log lines give them (transaction_name). This
// edition names the on/off switches that a master sends its daemons; any other code is
// "UnknownTransaction".
#ifndef QM_TRANSACTIONNAMES_H
#define QM_TRANSACTIONNAMES_H

// A static text, never null.
const char* transaction_name(int code);

#endif
