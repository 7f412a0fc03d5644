/*
 * Fills two sample buffers that swap roles from files below a root directory, so that paging rates
 * come from the difference between the newest two. read_proc_fs() has to run before the figures
 * mean anything: it turns the current sample into the previous one, refills the older buffer and
 * marks it valid only when both of its reads succeed. The calc methods open no files and work on
 * what the last sampling left. After a failed sample the memory figures read 0, and the rates stay
 * 0 until two samples in a row have succeeded.
 */
#include "virt_mem.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "qm/Log.h"

namespace {

void system_clock(struct timeval* now) { gettimeofday(now, nullptr); }

const char kReadSignature[] = "int read_proc_fs()";

// Closes the file on every path.
struct FileCloser {
  FILE* file;
  ~FileCloser() {
    // The open may have failed, and fclose must not be given a null pointer.
    if (file != nullptr) fclose(file);
  }
};

}  // namespace

MemorySnapshots::MemorySnapshots(const std::string& root, Clock clock)
    : root_(root), clock_(clock != nullptr ? clock : system_clock) {}

MemorySnapshots& MemorySnapshots::process() {
  static MemorySnapshots* sampler = new MemorySnapshots;  // never destroyed: threads may sample at exit
  return *sampler;
}

int MemorySnapshots::read_proc_fs() {
  struct timeval now;
  clock_(&now);
  // In microseconds: from 11.9 s to 12.3 s it is 1000000 - 600000 = 400000, which is skipped. Both
  // samples start at time 0, so with a real clock the first call gets through.
  double since = static_cast<double>(now.tv_sec - current_->time.tv_sec) * 1000000.0 +
                 static_cast<double>(now.tv_usec - current_->time.tv_usec);
  if (since < 500000.0) return 0;
  std::swap(current_, previous_);
  // Set before the reads, so a failed attempt also starts a new half second in which calls are
  // skipped and return 0.
  current_->time = now;
  // The reused buffer may still be marked valid from its earlier use; marking it now lets the
  // early return below leave it invalid.
  current_->valid = -1;
  if (read_stat(*current_) != 0 || read_meminfo(*current_) != 0) return -1;
  current_->valid = 0;
  dprintfx(D_FULLDEBUG, 0, "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB\n",
           kReadSignature, current_->total_real, current_->free_real, current_->total_virt, current_->free_virt);
  return 0;
}

int MemorySnapshots::read_stat(Sample& sample) {
  FileCloser stat{fopen((root_ + "/stat").c_str(), "r")};
  if (stat.file == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: fopen of /proc/stat failed.\n", kReadSignature);
    return -1;
  }
  char line[1024];
  // A line longer than the buffer counts as several lines, as it is read in pieces.
  for (int lines = 0; lines < 100 && fgets(line, sizeof line, stat.file) != nullptr; ++lines) {
    if (strncmp(line, "swap", 4) != 0) continue;
    char name[1024];
    // A swap line without two numbers fails the whole sample; vmstat is consulted only when no
    // swap line was found.
    if (sscanf(line, "%1023s %d %d", name, &sample.paged_in, &sample.paged_out) < 3) return -1;
    return 0;
  }
  read_vmstat(sample);
  return 0;
}

// Current kernels keep the swap counters in vmstat, not in stat. A missing file or counter
// leaves the counter as it was in that sample; only the low 32 bits count, as the rates take
// the increase modulo 2^32.
void MemorySnapshots::read_vmstat(Sample& sample) {
  FileCloser vmstat{fopen((root_ + "/vmstat").c_str(), "r")};
  if (vmstat.file == nullptr) return;
  char line[1024];
  while (fgets(line, sizeof line, vmstat.file) != nullptr) {
    char name[64];
    unsigned long long value = 0;
    if (sscanf(line, "%63s %llu", name, &value) < 2) continue;
    if (strcmp(name, "pswpin") == 0) sample.paged_in = static_cast<int>(static_cast<unsigned int>(value));
    if (strcmp(name, "pswpout") == 0) sample.paged_out = static_cast<int>(static_cast<unsigned int>(value));
  }
}

int MemorySnapshots::read_meminfo(Sample& sample) {
  FileCloser meminfo{fopen((root_ + "/meminfo").c_str(), "r")};
  if (meminfo.file == nullptr) {
    dprintfx(D_ALWAYS, 0, "%s: fopen of /proc/meminfo failed.\n", kReadSignature);
    return -1;
  }
  struct Prefix {
    const char* text;
    long long Sample::*field;
  };
  static const Prefix kPrefixes[] = {{"MemTotal:", &Sample::total_real},
                                     {"MemFree:", &Sample::free_real},
                                     {"SwapTotal", &Sample::total_virt},
                                     {"SwapFree:", &Sample::free_virt}};
  char line[1024];
  while (fgets(line, sizeof line, meminfo.file) != nullptr) {
    for (const Prefix& prefix : kPrefixes) {
      if (strncmp(line, prefix.text, strlen(prefix.text)) != 0) continue;
      char name[1024];
      if (sscanf(line, "%1023s %lld", name, &(sample.*prefix.field)) < 2) return -1;
      break;
    }
  }
  return 0;
}

long long MemorySnapshots::calc_total_regular_real_mem() const { return figure(current_->total_real); }

long long MemorySnapshots::calc_total_config_real_mem() const {
  long long kilobytes = figure(current_->total_real);
  // 1535 KB gives 2047 / 1024 = 1 MB, 1536 KB gives 2048 / 1024 = 2 MB.
  return (kilobytes + 512) / 1024;
}

long long MemorySnapshots::calc_free_real_mem() const { return figure(current_->free_real); }
long long MemorySnapshots::calc_free_virt_mem() const { return figure(current_->free_virt); }

long long MemorySnapshots::calc_pages_paged_in() {
  long long pages = rate(&Sample::paged_in, first_paged_in_, 1);
  // -1 stands for no rate and would be logged as 4294967295.
  if (pages >= 0) dprintfx(D_FULLDEBUG, 0, "virt_mem: Pages paged in from paging space per second = %u\n", static_cast<unsigned>(pages));
  return pages;
}

long long MemorySnapshots::calc_pages_paged_out() {
  long long pages = rate(&Sample::paged_out, first_paged_out_, 0);
  if (pages >= 0) dprintfx(D_FULLDEBUG, 0, "virt_mem: Pages paged out to paging space per second = %u\n", static_cast<unsigned>(pages));
  return pages;
}

// Each counter has its own first_call flag, cleared by the first request even when no valid
// samples exist yet. Results fit 32 unsigned bits, so -1 cannot be mistaken for a rate.
long long MemorySnapshots::rate(int Sample::*counter, int& first_call, int log_seconds) {
  if (first_call) {
    first_call = 0;
    return 0;
  }
  if (current_->valid != 0 || previous_->valid != 0) return 0;
  long long seconds = static_cast<long long>(current_->time.tv_sec) - previous_->time.tv_sec;
  if (log_seconds) dprintfx(D_FULLDEBUG, 0, "%s: seconds_incr=%d\n", "long long calc_pages_paged_in()", static_cast<int>(seconds));
  if (seconds < 0) return -1;
  // Unsigned subtraction survives a counter wrap: from 4294967290 (stored as -6) to 4 the increase
  // is 10.
  unsigned int increase = static_cast<unsigned int>(current_->*counter) - static_cast<unsigned int>(previous_->*counter);
  if (seconds >= 1000) return static_cast<unsigned int>(increase / static_cast<unsigned long long>(seconds));
  // From 10.9 s to 12.4 s it is 2000000 - 500000 = 1500000 microseconds, so an increase of 30
  // pages gives 20 a second.
  double elapsed = static_cast<double>(seconds) * 1000000.0 +
                   static_cast<double>(current_->time.tv_usec - previous_->time.tv_usec);
  if (elapsed < 0.000001) return -1;
  return static_cast<unsigned int>(static_cast<double>(increase) * 1000000.0 / elapsed);
}
