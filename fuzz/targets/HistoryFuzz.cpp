// The schedd's history file as a restart reads it: records of one fragment each, the last one
// perhaps torn by a crash, every readable job handed out.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "ScheddHistory.h"
#include "qm/Job.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::scratch() + "/history";
  if (!fuzz_support::write_file(path, data, size)) abort();
  ScheddHistory::read(string(path.c_str()), [](Job*) {});
  return 0;
}
