// The largest single allocation since the last reset, so that the
// hostile-record tests can show that a peer's counts and lengths never reach the allocator.
#ifndef QM_QMAPI_XDR_TESTS_ALLOCATIONWATCH_H
#define QM_QMAPI_XDR_TESTS_ALLOCATIONWATCH_H

#include <cstddef>

void reset_largest_allocation();
std::size_t largest_allocation();

#endif
