// The configuration (keyword) file: its lines, continuations, $(NAME) expansion and every
// keyword's value as the snapshot reads it. The input follows a first line that names an empty
// administration file.
#include <string>

#include "ConfigRead.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_config::read_and_build(std::string(reinterpret_cast<const char*>(data), size), nullptr, 0);
  return 0;
}
