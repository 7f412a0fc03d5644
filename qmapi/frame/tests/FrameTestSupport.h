// What the frame's tests share: configuration files in a scratch directory, and waiting.
#ifndef QM_FRAME_TESTS_FRAMETESTSUPPORT_H
#define QM_FRAME_TESTS_FRAMETESTSUPPORT_H

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "TextCount.h"
#include "Waiting.h"

// A keyword file (with an empty administration file) in the directory, named by QMILL_CONFIG for
// this process and the programs it starts. Answers the keyword file's path.
inline std::string write_configuration(const ScratchDir& dir, const std::string& keywords) {
  std::string admin = dir.write("Qmill_admin", "");
  std::string path = dir.write("Qmill_config", "ADMIN_FILE = " + admin + "\n" + keywords);
  setenv("QMILL_CONFIG", path.c_str(), 1);
  return path;
}

// A shell script in the directory, made executable; answers its path.
inline std::string write_script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.write(name, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

#endif
