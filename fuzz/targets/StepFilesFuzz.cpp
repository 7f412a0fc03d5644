// The start daemon's step files as a restart reads them: the first byte chooses the file. Even:
// the status file ("job_status.<step id>"), every record code read back in every kind, the
// step's Status record among them. Odd: the usage file ("job_usage.<step id>"), read into a
// DispatchUsage.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/UsageFile.h"

namespace {

const char* const kStepId = "node1.fuzz.example.7.0";

void read_status_file(const std::string& directory) {
  StatusFile file(string(directory.c_str()), string(kStepId));
  std::vector<StatusFile::Record> records;
  StatusFile::read_all(file.fileName().chars(), records);
  for (int code : {0, 1, 2, 3, 6, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 101, 105, 107, 200, 201}) {
    int number = 0;
    long long wide = 0;
    string text;
    RusageBlock block;
    file.restore(code, number);
    file.restore(code, wide);
    file.restore(code, text);
    file.restore(code, block);
  }
  Status* status = new Status;
  status->get_ref("fuzz");
  status->setStatusFile(&file);
  status->restoreStatus();
  status->setStatusFile(nullptr);
  status->rel_ref("fuzz");
}

void read_usage_file(const std::string& directory) {
  UsageFile file(string(directory.c_str()), string(kStepId));
  DispatchUsage* usage = new DispatchUsage;
  usage->get_ref("fuzz");
  file.fileRead(*usage);
  usage->rel_ref("fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  StatusFile::install_status_hooks();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& directory = fuzz_support::scratch();
  uint8_t which = fuzz_support::take_byte(data, size);
  const char* prefix = which % 2 == 0 ? StatusFile::kNamePrefix : UsageFile::kNamePrefix;
  if (!fuzz_support::write_file(directory + "/" + prefix + "." + kStepId, data, size)) abort();
  if (which % 2 == 0) {
    read_status_file(directory);
  } else {
    read_usage_file(directory);
  }
  return 0;
}
