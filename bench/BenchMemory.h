// Resident memory of the benchmark process, read from /proc/self.
#ifndef QM_BENCH_BENCHMEMORY_H
#define QM_BENCH_BENCHMEMORY_H

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace bench_memory {

// A field of /proc/self/status in KiB ("VmRSS" now, "VmHWM" the peak); 0 when absent.
inline long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string wanted = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, wanted.size(), wanted) == 0) return std::atol(line.c_str() + wanted.size());
  }
  return 0;
}

// Starts the peak ("VmHWM") again from the present resident size.
inline void reset_peak_rss() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return;
  std::fputs("5", refs);
  std::fclose(refs);
}

// The allocator's figures in KiB: what the program holds (heap blocks in use, with the
// allocator's block headers, and mapped blocks) and what the allocator keeps free in its heap.
struct HeapKiB {
  double in_use = 0;
  double free_kept = 0;
};
inline HeapKiB heap_kib() {
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(info.uordblks + info.hblkhd) / 1024.0, static_cast<double>(info.fordblks) / 1024.0};
}

}  // namespace bench_memory

#endif
