// Watches every allocation of the test program through the sanitizer allocator's hooks (the
// check build runs the tests under AddressSanitizer); without a sanitizer nothing is watched and
// the largest allocation stays 0.
#include "AllocationWatch.h"

#include <atomic>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

std::atomic<std::size_t> largest{0};

void on_malloc(const volatile void*, std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void*) {}

const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                       __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace

void reset_largest_allocation() {
  (void)installed;
  largest.store(0);
}

std::size_t largest_allocation() { return largest.load(); }
