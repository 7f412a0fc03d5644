// Doubles of the AFS client's token calls, linked into the object's tests in place of
// libafsauthent: they answer what the test sets and keep what they were handed.
#ifndef QM_LIB_AFS_TESTS_KTCDOUBLES_H
#define QM_LIB_AFS_TESTS_KTCDOUBLES_H

#include "AfsClient.h"

namespace ktc_double {
// What ktc_GetToken answers and (on 0) hands out.
extern int get_rc;
extern ktc_token get_token;
// What ktc_SetToken answers; what it was handed.
extern int set_rc;
extern ktc_token set_token;
extern int set_flags;
extern int get_calls;
extern int set_calls;
void reset();
}  // namespace ktc_double

#endif
