// The start daemon's checks of its parameters that need no daemon object: the bounds of the
// prestarted starters and the safety of the communication directory. Each answers its result
// and the log lines it gives rise to, so that the daemon logs them and tests read them.
#ifndef QM_STARTD_STARTDCHECKS_H
#define QM_STARTD_STARTDCHECKS_H

#include <sys/types.h>

#include <vector>

#include "qm/String.h"

// The prestarted starters kept idle for a configured count and the run policy's maximum of
// starters: a negative count becomes 1, then a count above the maximum becomes the maximum.
// Each correction appends its log line to lines.
int bound_prestarted_starters(int count, int max_starters, std::vector<string>& lines);

// The starters' sockets are made in the communication directory under predictable names, so the
// directory must belong to the daemon's user (root in service) and be writable by nobody else.
// Empty when the directory is fit, else the one line that says why not.
string comm_directory_problem(const char* directory, uid_t owner);

#endif
