// The schedd's job queue as a restart reads it: a spool whose job record ("J1") is the input and
// whose "CLUSTER" and "VERSION" values are the input's first bytes (a short or odd-length value
// as a torn write leaves it), read back through fetch, scan, getCluster and version.
#include <fcntl.h>
extern "C" {  // the header declares the C functions without a linkage of its own
#include <ndbm.h>
}

#include <algorithm>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"

namespace {

void put(DBM* db, const char* key, const uint8_t* data, size_t size) {
  datum k = {const_cast<char*>(key), static_cast<int>(std::char_traits<char>::length(key))};
  datum v = {reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size)};
  if (dbm_store(db, k, v, DBM_REPLACE) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = fuzz_support::scratch() + "/job_queue";
  DBM* db = dbm_open(const_cast<char*>(name.c_str()), O_RDWR | O_CREAT, 0600);
  if (db == nullptr) abort();
  put(db, "J1", data, size);
  put(db, "CLUSTER", data, std::min<size_t>(size, 6));
  put(db, "VERSION", data, std::min<size_t>(size, 3));
  dbm_close(db);

  JobQueue queue(name.c_str(), O_RDONLY, 0);
  if (Job* job = queue.fetch(1)) job->rel_ref("fuzz");
  queue.scan([](Job*) {});
  queue.getCluster();
  queue.version();
  return 0;
}
