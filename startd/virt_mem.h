// Memory and paging of the execute machine, sampled from Linux /proc.
//
// MemorySnapshots keeps two samples, the current and the previous, of /proc/meminfo (total and
// free real memory, total and free swap, in KB) and of the "swap" line of /proc/stat (pages
// swapped in and out; without that line, "pswpin" and "pswpout" of /proc/vmstat). A sample taken less than half a second after the current one is skipped,
// so callers may ask often. The paging rates are the counters' increase per second between the
// two samples. The process's sampler reads "/proc"; tests make their own over fixture files and
// with a clock of their own.
//
// Not locked: every caller holds the machine's write lock, which serialises them.
#ifndef QM_STARTD_VIRT_MEM_H
#define QM_STARTD_VIRT_MEM_H

#include <sys/time.h>

#include <string>

class MemorySnapshots {
 public:
  typedef void (*Clock)(struct timeval* now);

  explicit MemorySnapshots(const std::string& root = "/proc", Clock clock = nullptr);

  // The process's sampler, over "/proc".
  static MemorySnapshots& process();

  // A new current sample: 0 (also when skipped), -1 when a file could not be read or parsed
  // (the sample stays invalid and every figure from it reads 0).
  int read_proc_fs();
  long long calc_total_regular_real_mem() const;  // KB
  long long calc_total_config_real_mem() const;   // MB, rounded to nearest, halves up
  long long calc_free_real_mem() const;           // KB
  long long calc_free_virt_mem() const;           // KB
  // Pages per second between the two samples; 0 on the first call and while a sample is
  // invalid; all bits set when the clock went backwards or no time passed.
  long long calc_pages_paged_in();
  long long calc_pages_paged_out();
  long long calc_pages_freed() const { return 0; }
  long long calc_pages_scanned() const { return 0; }
  long long calc_large_page_size() const { return 0; }
  long long calc_large_page_count() const { return 0; }
  long long calc_large_page_free() const { return 0; }
  long long calc_total_large_page_real_mem() const { return 0; }

 private:
  struct Sample {
    long long total_real = 0;
    long long free_real = 0;
    long long total_virt = 0;
    long long free_virt = 0;
    int paged_in = 0;
    int paged_out = 0;
    struct timeval time = {0, 0};
    int valid = 0;  // 0 complete, -1 being read or failed
  };

  int read_stat(Sample& sample);
  // The "pswpin" and "pswpout" counters of <root>/vmstat, when stat has no "swap" line.
  void read_vmstat(Sample& sample);
  int read_meminfo(Sample& sample);
  long long rate(int Sample::*counter, int& first_call, int log_seconds);
  // A figure of a valid sample, else 0; never negative.
  long long figure(long long value) const { return current_->valid == 0 && value > 0 ? value : 0; }

  std::string root_;
  Clock clock_;
  Sample samples_[2];
  Sample* current_ = &samples_[0];
  Sample* previous_ = &samples_[1];
  int first_paged_in_ = 1;
  int first_paged_out_ = 1;
};

#endif
