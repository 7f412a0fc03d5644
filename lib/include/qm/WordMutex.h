// WordMutex: a plain mutex in one 32-bit word, for objects kept by the ten thousand whose lock
// is held for a few instructions and almost never waited for (a step's cached id). A std::mutex
// costs 40 bytes.
//
// The word is 0 (free), 1 (held, nobody waits) or 2 (held, a thread may wait); a waiting thread
// sleeps on the word (std::atomic::wait, a futex on Linux) and the release that finds 2 wakes one.
// It is not recursive and has no owner check; std::lock_guard takes it.
#ifndef QM_WORDMUTEX_H
#define QM_WORDMUTEX_H

#include <atomic>
#include <cstdint>

class WordMutex {
 public:
  WordMutex() = default;
  WordMutex(const WordMutex&) = delete;
  WordMutex& operator=(const WordMutex&) = delete;

  void lock() {
    uint32_t word = kFree;
    if (word_.compare_exchange_strong(word, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    if (word != kContended) word = word_.exchange(kContended, std::memory_order_acquire);
    while (word != kFree) {
      word_.wait(kContended, std::memory_order_relaxed);
      word = word_.exchange(kContended, std::memory_order_acquire);
    }
  }
  bool try_lock() {
    uint32_t word = kFree;
    return word_.compare_exchange_strong(word, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kContended) word_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kContended = 2;
  std::atomic<uint32_t> word_{kFree};
};

#endif
