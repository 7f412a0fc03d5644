// The allocation count of a benchmark program: every allocation of the process passes through
// malloc (operator new calls it), so counting here counts them all. Under AddressSanitizer, which
// owns malloc, nothing is counted. Include it in one file of a program only (it defines malloc).
#ifndef QM_BENCH_BENCHALLOCATIONS_H
#define QM_BENCH_BENCHALLOCATIONS_H

#include <atomic>
#include <cstddef>

namespace bench_allocations {
inline std::atomic<long long> allocations{0};
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* memory, size_t size);

extern "C" void* malloc(size_t size) noexcept {
  bench_allocations::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) noexcept {
  bench_allocations::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* memory, size_t size) noexcept {
  bench_allocations::allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(memory, size);
}
#endif

#endif
