// TransActionCounter: a machine's six transaction counts.
//
// Every Machine holds one. The counts are atomic, so listeners, drivers and queues raise them
// from any thread without a lock: 0 connections made, 1 connections that failed, 2 inbound
// transactions, 3 inbound transactions that failed, 4 outbound transactions, 5 outbound
// transactions that failed. Drivers raise 2 and 3, listeners and queues the others.
#ifndef QM_TRANSACTIONCOUNTER_H
#define QM_TRANSACTIONCOUNTER_H

#include <atomic>

class TransActionCounter {
 public:
  enum countType {
    CONNECTIONS = 0,
    FAILED_CONNECTIONS = 1,
    IN_TRANSACTIONS = 2,
    FAILED_IN_TRANSACTIONS = 3,
    OUT_TRANSACTIONS = 4,
    FAILED_OUT_TRANSACTIONS = 5,
  };
  static constexpr int kCounts = 6;

  TransActionCounter() {
    for (std::atomic<int>& count : counts_) count.store(0, std::memory_order_relaxed);
  }
  TransActionCounter(const TransActionCounter&) = delete;
  TransActionCounter& operator=(const TransActionCounter&) = delete;

  // Raises one count; a type outside 0-5 changes nothing.
  void incrData(int type) {
    if (valid(type)) counts_[type].fetch_add(1, std::memory_order_relaxed);
  }
  // Adds every count of another counter to this one's (sums over machines).
  void accumData(const TransActionCounter& other) {
    for (int i = 0; i < kCounts; ++i) counts_[i].fetch_add(other.getData(i), std::memory_order_relaxed);
  }
  // One count; 0 for a type outside 0-5.
  int getData(int type) const { return valid(type) ? counts_[type].load(std::memory_order_relaxed) : 0; }

 private:
  static bool valid(int type) { return type >= 0 && type < kCounts; }
  std::atomic<int> counts_[kCounts];
};

#endif
