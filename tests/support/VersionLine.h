// The version line a program must print for -v, made from the build constants and the catalogue
// format, so that tests follow a new release or build machine without edits.
#ifndef QM_TESTS_SUPPORT_VERSIONLINE_H
#define QM_TESTS_SUPPORT_VERSIONLINE_H

#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "qm/Version.h"

inline std::string expected_version_line(const char* program) {
  char line[256];
  std::snprintf(line, sizeof line, QM_VERSION_FORMAT, program, QM_RELEASE, QM_SERVICE_LEVEL,
                QM_RELEASE_DATE, QM_BUILD_PLATFORM, QM_PROTOCOL_VERSION);
  return line;
}

// The platform of the machine the test runs on, as the build names it: system and processor.
inline std::string this_machine_platform() {
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return std::string(names.sysname) + " " + names.machine;
}

#endif
