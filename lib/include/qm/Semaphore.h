// Locks: SynchronizationEvent, the lock object SemInternal, Semaphore, CompactSemaphore and
// SemaphoreConfig.
//
// SemInternal is a counting, writer-preferring read-write lock (a mutex and two condition
// variables). Its count (the "value") starts at the constructor's value, 1 for the usual lock:
//  - p() (write) waits until the value is above 0 and nobody holds the lock for reading, then
//    lowers the value by 1;
//  - pr() (read) waits until the value is above 0 and no writer waits, then adds a shared holder;
//  - v() releases: a shared hold when there is one, else it raises the value by 1.
// Holds are counted, not owned, so v() may come from another thread than the one that took the
// lock (an interval timer's timer releases the lock its thread took). A lock made with value 0
// is closed until somebody calls v().
//
// Waiting and the control lock: a p() or pr() that cannot be granted at once releases the
// calling thread's control lock and its read holds of SemaphoreConfig while it waits, and takes
// back exactly what the thread held before it returns (see Thread.h, BlockingSection). A lock
// granted while the configuration is held for writing is given back until the thread has its
// configuration read hold again, so a thread never holds this lock while it waits for the
// configuration.
//
// CompactSemaphore is the same lock for objects of which a process has very many (the steps of a
// large queue): while no thread has to wait it is one word in the object, and it makes its lock
// object at the first wait and uses it from then on.
//
// SemaphoreConfig is the process-wide configuration lock: every daemon thread holds it for
// reading while it runs; reconfiguration releases its read hold and takes it for writing.
#ifndef QM_SEMAPHORE_H
#define QM_SEMAPHORE_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>

class Thread;

// The abstract base of everything a Timer can post.
class SynchronizationEvent {
 public:
  SynchronizationEvent() = default;
  SynchronizationEvent(const SynchronizationEvent&) = delete;
  SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;
  virtual ~SynchronizationEvent() {}
  virtual void post_ready() = 0;
};

// The library's lock object. Its mutex guards the value, the shared holders and the waiting
// writers.
class SemInternal {
 public:
  explicit SemInternal(int value);
  // A lock that starts with shared holders (a CompactSemaphore's holds when it makes its lock).
  SemInternal(int value, int readers) : value_(value), readers_(readers) {}
  SemInternal(const SemInternal&) = delete;
  SemInternal& operator=(const SemInternal&) = delete;
  virtual ~SemInternal();

  void p();
  void pr();
  void v();

  // "Unlocked", "Locked Exclusive" or "Shared Lock", for the lock traces.
  virtual const char* state();
  // The number of shared holders.
  virtual int reader_count();
  // The count described above: 1 for an unlocked or shared lock made with value 1, 0 while it is
  // held for writing.
  int value();
  // The number of threads waiting to take it for writing.
  int waiting_writers();

  // --- Used by the thread layer ----------------------------------------------------------------
  // Grant at once or answer 0; nothing waits. n is the number of shared holds to take together.
  int try_p();
  int try_pr(int n = 1);
  // Wait without releasing anything (the caller holds nothing that others may need).
  void wait_p();
  void wait_pr(int n = 1);
  // Releases n shared holds.
  void release_reads(int n);

 private:
  int grantable_write() const { return value_ > 0 && readers_ == 0; }
  int grantable_read() const { return value_ > 0 && writers_waiting_ == 0; }

  std::mutex mutex_;
  std::condition_variable writers_;
  std::condition_variable readers_cv_;
  int value_;
  int readers_ = 0;
  int writers_waiting_ = 0;
};

class Semaphore : public SynchronizationEvent {
 public:
  // value: the initial count (1: an open lock, 0: closed until v()). kind: the lock kind; the
  // library has one kind, the read-write lock (0), and treats every value so.
  explicit Semaphore(int value = 1, int kind = 0);
  ~Semaphore() override;

  void post_ready() override { v(); }
  virtual void p();
  virtual void pr();
  virtual void v();
  // Releases a hold that the given thread took; holds are counted, so this is v().
  virtual void v(Thread*);

  // The lock object, made at the first use of the semaphore: most objects of a large queue are
  // never locked through some of their semaphores, which then cost no lock object.
  SemInternal* internal() const {
    SemInternal* made = sem_.load(std::memory_order_acquire);
    return made != nullptr ? made : make_internal();
  }

 protected:
  // Takes over a lock object made by a subclass.
  explicit Semaphore(SemInternal* sem) : initial_value_(1), sem_(sem) {}

  int initial_value_;
  mutable std::atomic<SemInternal*> sem_;

 private:
  SemInternal* make_internal() const;
};

// A read-write lock of value 1 with SemInternal's rules, kept in one word while no thread waits
// for it. p() and pr() that can be granted at once (what SemInternal::try_p and try_pr grant: no
// thread waits while the word is in use) and every v() change the word alone. The first p() or
// pr() that has to wait moves the word's value and shared holders into a SemInternal made then,
// and from that moment every call goes to it (with SemaphoreWait's rules for the wait), until
// the semaphore is destroyed. Holds are counted, not owned, as in SemInternal.
class CompactSemaphore {
 public:
  CompactSemaphore() = default;
  ~CompactSemaphore();
  CompactSemaphore(const CompactSemaphore&) = delete;
  CompactSemaphore& operator=(const CompactSemaphore&) = delete;

  void p() {
    uint64_t word = word_.load(std::memory_order_relaxed);
    while (!(word & kMade) && value_of(word) > 0 && readers_of(word) == 0) {
      if (word_.compare_exchange_weak(word, word - 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    wait_p();
  }
  void pr() {
    uint64_t word = word_.load(std::memory_order_relaxed);
    while (!(word & kMade) && value_of(word) > 0) {
      if (word_.compare_exchange_weak(word, word + kReader, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
    }
    wait_pr();
  }
  void v() {
    uint64_t word = word_.load(std::memory_order_relaxed);
    while (!(word & kMade)) {
      const uint64_t released = readers_of(word) > 0 ? word - kReader : word + 1;
      if (word_.compare_exchange_weak(word, released, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    made()->v();
  }

  // As SemInternal's: the value, the shared holders, the trace state.
  int value();
  int reader_count();
  const char* state();
  // Whether the lock object has been made (a thread had to wait once).
  bool has_lock_object() const { return word_.load(std::memory_order_acquire) & kMade; }

 private:
  // The word: the value in the low 32 bits (1 open, 0 held for writing), the shared holders in
  // bits 32-62, kMade once the holds live in the lock object.
  static constexpr uint64_t kReader = uint64_t{1} << 32;
  static constexpr uint64_t kMade = uint64_t{1} << 63;
  static int value_of(uint64_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
  static int readers_of(uint64_t word) { return static_cast<int>((word & ~kMade) >> 32); }

  void wait_p();
  void wait_pr();
  // Moves the word's holds into a lock object once; answers the lock object.
  SemInternal* make();
  // The lock object once the word says it is made (its pointer follows the word at once).
  SemInternal* made();

  std::atomic<uint64_t> word_{1};
  std::atomic<SemInternal*> sem_{nullptr};
};

// The process-wide configuration lock. A thread takes it for writing only while it holds no
// read hold of it (asking for it with one is an internal error that ends the process).
class SemaphoreConfig {
 public:
  static void p();
  static void pr();
  // Releases the calling thread's write hold when it has one, else one of its read holds.
  static void v();
  static const char* state();
  // The number of shared holders left.
  static int shared_count();
  static SemInternal& lock();
};

#endif
