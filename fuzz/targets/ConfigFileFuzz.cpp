// The configuration (keyword) file: its lines, continuations, $(NAME) expansion and every
// keyword's value as the snapshot reads it. The input follows a first line that names a fixed,
// empty administration file.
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
  static const std::string first_line = "ADMIN_FILE = " + admin + "\n";
  static const bool admin_written = fuzz_support::write_file(admin, nullptr, 0);
  if (!admin_written) abort();
  std::string text = first_line;
  text.append(reinterpret_cast<const char*>(data), size);
  if (!fuzz_support::write_file(keywords, reinterpret_cast<const uint8_t*>(text.data()), text.size())) abort();
  fuzz_config::read_and_build(keywords);
  return 0;
}
