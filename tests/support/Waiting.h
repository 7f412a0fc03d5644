// Waiting in tests: poll a condition with a generous deadline, never a timed assertion.
#ifndef QM_TESTS_WAITING_H
#define QM_TESTS_WAITING_H

#include <chrono>
#include <thread>

// True once condition() holds; false when it still does not after the deadline.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

#endif
