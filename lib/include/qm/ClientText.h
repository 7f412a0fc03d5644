// Small text and value helpers of the commands' listings: reservation ids made full, readable
// durations, soft limits kept within their hard limits, host names without their domain.
//
// Plain functions without state; any thread may call them.
#ifndef QM_CLIENTTEXT_H
#define QM_CLIENTTEXT_H

#include <cstdint>

#include "qm/String.h"

// Makes a reservation id of the form "[host.]rid[.r]" full in place: "<host>.<rid>.r", the host
// made full (formFullHostname) and, when the id names none, the local host's official name. The
// rid is a whole number. 0 on success; -1 for a malformed id (empty, no number, a trailing part
// other than "r", an empty host part), which leaves the text as it was.
int formFullRid(string& id);

// A readable duration: "[D+]HH:MM:SS" of the whole seconds (days only when there are any); a
// negative or not finite value reads "00:00:00".
string format_time(double seconds);

// A soft limit above its hard limit becomes the hard limit (-1 is no limit: a hard limit of -1
// keeps any soft one, a soft limit of -1 under a set hard limit becomes that limit).
void AdjustSoftLimit64(int64_t* hard, int64_t* soft);
void AdjustSoftLimit32(int* hard, int* soft);

// Removes the domain part (from the first '.') of a host name in place when flag is non-zero.
// A numeric IPv4 address has no domain part and stays whole.
void trim_domain(char* name, int flag);
void trim_domain(string& name, int flag);

#endif
