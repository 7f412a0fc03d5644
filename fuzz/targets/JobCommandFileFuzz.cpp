// The job command file: the directive reader (read_marbek_file) and the parser that builds a job
// from it, then the job's verification against a configuration with a few classes and groups.
#include <stdlib.h>

#include <string>

#include "FuzzSupport.h"
#include "qm/Config.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/QmError.h"

// Runs once, so all inputs are verified against this one configuration. Both files and both
// variables must be in place before config() is called, and any failure aborts rather than letting
// inputs run without a configuration.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  const std::string& dir = fuzz_support::scratch();
  const std::string admin = "[class batch]\ncpu_limit = 1:00:00\ndata_limit = 1gb\n"
                            "[class default]\n[group physics]\n[user default]\n";
  const std::string keywords = "ADMIN_FILE = " + dir + "/Qmill_admin\n";
  if (!fuzz_support::write_file(dir + "/Qmill_admin", reinterpret_cast<const uint8_t*>(admin.data()), admin.size()) ||
      !fuzz_support::write_file(dir + "/Qmill_config", reinterpret_cast<const uint8_t*>(keywords.data()),
                                keywords.size())) {
    abort();
  }
  setenv("QMILL_CONFIG", (dir + "/Qmill_config").c_str(), 1);
  setenv("QMILL_USER", "root", 1);
  if (config("qm_fuzz_job_command_file", 0) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz_support::scratch() + "/job.cmd";
  if (!fuzz_support::write_file(path, data, size)) abort();
  // The directive reader runs alone first and its list is freed; qmparseM then starts again from
  // the same file.
  if (MarbekEntry* directives = read_marbek_file(path.c_str(), JCF_FORM_NATIVE, 0)) free_marbek_list(directives);
  Job* job = nullptr;
  QmError* error = nullptr;
  int rc = qmparseM(path.c_str(), &job, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &error, 0,
                    fuzz_support::scratch().c_str(), nullptr, 0);
  // Only a job that parsed is verified, but a job is released whenever one was handed back,
  // whatever rc says. Both calls report through the same error pointer, deleted once at the end;
  // deleting null does nothing.
  if (rc == 0 && job != nullptr) qmparseV(job, nullptr, &error, 0);
  if (job != nullptr) job->rel_ref("fuzz");
  delete error;
  return 0;
}
