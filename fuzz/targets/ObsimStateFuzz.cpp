// The simulated control system's state directory as a reader finds it: the input is the `state`
// file (a new file each time, so the reader parses it again), read through the store with its
// lock and cache, then changed once (a boot of the first partition) when it parsed.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "ObsimOperations.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz_support::scratch() + "/obsim";
  static bool made = [] {
    mkdir(dir.c_str(), 0755);
    int lock = open((dir + "/lock").c_str(), O_WRONLY | O_CREAT, 0644);
    if (lock >= 0) close(lock);
    return lock >= 0;
  }();
  if (!made) abort();
  std::string next = dir + "/input", state_path = dir + "/state";
  if (!fuzz_support::write_file(next, data, size) || rename(next.c_str(), state_path.c_str()) != 0) abort();
  obsim::State state;
  std::string reason;
  int rc = obsim::read_state(dir, &state, &reason);
  if (rc != obsim::kDone && rc != obsim::kIncompatibleState) abort();
  if (rc == obsim::kDone && !state.partitions.empty())
    obsim::boot_partition(dir, obsim::Origin::kApi, state.partitions.begin()->first, &reason);
  // The journal grows with every change; keep it small.
  unlink((dir + "/journal").c_str());
  return 0;
}
