// The account validation program's system-call mode hook: it answers its argument unchanged.
#ifndef QM_COMMANDS_QMACCTVAL_SETSYSCALLS_H
#define QM_COMMANDS_QMACCTVAL_SETSYSCALLS_H

int SetSyscalls(int mode);

#endif
