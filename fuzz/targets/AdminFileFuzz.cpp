// The administration file: its sections, stanzas, $(NAME) expansion and the stanzas the
// snapshot builds from them. A keyword file of one line names the input as its administration
// file.
#include "ConfigRead.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_config::read_and_build("", data, size);
  return 0;
}
