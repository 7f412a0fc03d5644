// Where the execute machine's sampling reads, and the measurements that are not memory: free
// file-system space, the load average and the operating-system code.
//
// SamplingSources names the login-record file, the device directory, the load file and the
// memory sampler that StartdMachine's sampling uses. The process's sources are the system's;
// a test points them at fixture files (and a sampler of its own) and puts them back after.
// Read by the sampling under the machine's write lock; set only while no daemon samples.
#ifndef QM_STARTD_MACHINESAMPLING_H
#define QM_STARTD_MACHINESAMPLING_H

#include <string>

class MemorySnapshots;

struct SamplingSources {
  // Login records of 384 bytes each (type at byte 0, terminal line at byte 8).
  std::string utmp = "/var/run/utmp";
  // The directory that terminal lines and activity devices are names in, with its final "/".
  std::string devices = "/dev/";
  std::string loadavg = "/proc/loadavg";
  // Null: MemorySnapshots::process().
  MemorySnapshots* memory = nullptr;

  MemorySnapshots& memory_sampler() const;
};

// The sources in use by this process.
SamplingSources& sampling_sources();

// Free space (KB) of the file system holding path; -1 when it cannot be examined.
long long free_fs_blocks(const char* path);
// The first number of the load file; -1 when it cannot be read or holds fewer than three.
double get_linux_load_avg();
double calc_load_avg();
// The machine's operating-system code: 1 Tarnix, 2 Linux, 0 any other.
int eval_mach_operating_system();

#endif
