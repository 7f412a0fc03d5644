// The administration file: its sections, stanzas, $(NAME) expansion and the stanzas the
// snapshot builds from them. A fixed keyword file names the input as its administration file.
#include <cstdlib>
#include <string>

#include "ConfigRead.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string admin = fuzz_support::scratch() + "/Qmill_admin";
  static const std::string keywords = fuzz_support::scratch() + "/Qmill_config";
  static const std::string keyword_text = "ADMIN_FILE = " + admin + "\n";
  static const bool keywords_written = fuzz_support::write_file(
      keywords, reinterpret_cast<const uint8_t*>(keyword_text.data()), keyword_text.size());
  if (!keywords_written) abort();
  if (!fuzz_support::write_file(admin, data, size)) abort();
  fuzz_config::read_and_build(keywords);
  return 0;
}
