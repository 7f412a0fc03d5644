// The build platform of the version line, set by the build from the system and processor it ran on.
#include "qm/Version.h"

#ifndef QM_BUILD_PLATFORM_TEXT
#error "the build names the platform in QM_BUILD_PLATFORM_TEXT"
#endif

const char* const QM_BUILD_PLATFORM = QM_BUILD_PLATFORM_TEXT;
