// The AFS client library's token interface (struct ktc_token, struct ktc_principal,
// ktc_GetToken, ktc_SetToken), with C linkage. Its headers define min and max as macros, which
// would break the C++ headers included after them; they are taken away again.
#ifndef QM_LIB_AFS_AFSCLIENT_H
#define QM_LIB_AFS_AFSCLIENT_H

extern "C" {
#include <afs/param.h>
#include <afs/stds.h>
#include <afs/auth.h>
}
#undef min
#undef max

#endif
