#include "qm/Semaphore.h"

#include <thread>

#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Thread.h"

SemInternal::SemInternal(int value) : value_(value) {}

SemInternal::~SemInternal() = default;

int SemInternal::try_p() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!grantable_write()) return 0;
  --value_;
  return 1;
}

int SemInternal::try_pr(int n) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!grantable_read()) return 0;
  readers_ += n;
  return 1;
}

void SemInternal::wait_p() {
  std::unique_lock<std::mutex> guard(mutex_);
  ++writers_waiting_;
  writers_.wait(guard, [this] { return grantable_write(); });
  --writers_waiting_;
  --value_;
  // Readers held off by this writer may go once no writer waits and the value allows it.
  if (writers_waiting_ == 0 && value_ > 0) readers_cv_.notify_all();
}

void SemInternal::wait_pr(int n) {
  std::unique_lock<std::mutex> guard(mutex_);
  readers_cv_.wait(guard, [this] { return grantable_read(); });
  readers_ += n;
}

void SemInternal::v() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (readers_ > 0) {
    --readers_;
    if (readers_ == 0 && writers_waiting_ > 0) writers_.notify_one();
    return;
  }
  ++value_;
  if (writers_waiting_ > 0) {
    writers_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void SemInternal::release_reads(int n) {
  std::lock_guard<std::mutex> guard(mutex_);
  readers_ -= n;
  if (readers_ < 0) readers_ = 0;
  if (readers_ == 0 && writers_waiting_ > 0) writers_.notify_one();
}

const char* SemInternal::state() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (readers_ > 0) return "Shared Lock";
  if (value_ <= 0) return "Locked Exclusive";
  return "Unlocked";
}

int SemInternal::reader_count() {
  std::lock_guard<std::mutex> guard(mutex_);
  return readers_;
}

int SemInternal::waiting_writers() {
  std::lock_guard<std::mutex> guard(mutex_);
  return writers_waiting_;
}

int SemInternal::value() {
  std::lock_guard<std::mutex> guard(mutex_);
  return value_;
}

// The slow paths of p() and pr(). The thread gives up its control lock and its configuration
// read holds, waits for this lock, and takes back the configuration before the control lock. When
// the configuration is held or wanted for writing at that moment, this lock goes back and the
// thread waits for the configuration first: holding this lock while waiting for the configuration
// could deadlock with a writer of the configuration that wants this lock.
namespace {

struct HeldByThread {
  explicit HeldByThread(Thread* thread)
      : self(thread), had_control(Thread::holdsControl()), config_reads(thread->config_read_holds()) {}
  Thread* self;
  int had_control;
  int config_reads;
};

}  // namespace

class SemaphoreWait {
 public:
  static void wait(SemInternal& lock, int write) {
    Thread* self = Thread::current();
    HeldByThread held(self);
    if (held.had_control) Thread::loseControl();
    SemInternal& config = SemaphoreConfig::lock();
    if (held.config_reads > 0) {
      config.release_reads(held.config_reads);
      self->config_reads_ = 0;
    }
    for (;;) {
      if (write) {
        lock.wait_p();
      } else {
        lock.wait_pr();
      }
      if (held.config_reads == 0 || config.try_pr(held.config_reads)) break;
      lock.v();
      config.wait_pr(held.config_reads);
      if (write ? lock.try_p() : lock.try_pr()) break;
      config.release_reads(held.config_reads);
    }
    self->config_reads_ = held.config_reads;
    if (held.had_control) Thread::gainControl();
  }
};

void SemInternal::p() {
  if (try_p()) return;
  SemaphoreWait::wait(*this, 1);
}

void SemInternal::pr() {
  if (try_pr()) return;
  SemaphoreWait::wait(*this, 0);
}

Semaphore::Semaphore(int value, int /*kind*/) : initial_value_(value), sem_(nullptr) {}

Semaphore::~Semaphore() { delete sem_.load(std::memory_order_acquire); }

SemInternal* Semaphore::make_internal() const {
  auto* made = new SemInternal(initial_value_);
  SemInternal* expected = nullptr;
  if (sem_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  delete made;  // another thread made it first
  return expected;
}

void Semaphore::p() { internal()->p(); }

void Semaphore::pr() { internal()->pr(); }

void Semaphore::v() { internal()->v(); }

void Semaphore::v(Thread*) { internal()->v(); }

CompactSemaphore::~CompactSemaphore() { delete sem_.load(std::memory_order_acquire); }

SemInternal* CompactSemaphore::make() {
  uint64_t word = word_.load(std::memory_order_acquire);
  while (!(word & kMade)) {
    auto* lock = new SemInternal(value_of(word), readers_of(word));
    // The holds the lock object starts with are the word's at the moment it takes over.
    if (word_.compare_exchange_strong(word, word | kMade, std::memory_order_acq_rel, std::memory_order_acquire)) {
      sem_.store(lock, std::memory_order_release);
      return lock;
    }
    delete lock;
  }
  return made();
}

SemInternal* CompactSemaphore::made() {
  SemInternal* lock = sem_.load(std::memory_order_acquire);
  while (lock == nullptr) {
    // Another thread has taken the word over and stores its lock object next.
    std::this_thread::yield();
    lock = sem_.load(std::memory_order_acquire);
  }
  return lock;
}

void CompactSemaphore::wait_p() { make()->p(); }

void CompactSemaphore::wait_pr() { make()->pr(); }

int CompactSemaphore::value() {
  const uint64_t word = word_.load(std::memory_order_acquire);
  return word & kMade ? made()->value() : value_of(word);
}

int CompactSemaphore::reader_count() {
  const uint64_t word = word_.load(std::memory_order_acquire);
  return word & kMade ? made()->reader_count() : readers_of(word);
}

const char* CompactSemaphore::state() {
  const uint64_t word = word_.load(std::memory_order_acquire);
  if (word & kMade) return made()->state();
  if (readers_of(word) > 0) return "Shared Lock";
  if (value_of(word) <= 0) return "Locked Exclusive";
  return "Unlocked";
}

SemInternal& SemaphoreConfig::lock() {
  // Made on first use and never destroyed: threads may still use it while the process exits.
  static SemInternal* config = new SemInternal(1);
  return *config;
}

void SemaphoreConfig::p() {
  Thread* self = Thread::current();
  if (self->config_reads_ > 0 || self->config_write_) {
    QM_EXCEPT("The configuration lock is asked for writing by a thread that holds it (%d read holds, "
              "write hold %d).",
              self->config_reads_, self->config_write_);
  }
  SemInternal& config = lock();
  if (!config.try_p()) {
    int had_control = Thread::holdsControl();
    if (had_control) Thread::loseControl();
    config.wait_p();
    if (had_control) Thread::gainControl();
  }
  self->config_write_ = 1;
}

void SemaphoreConfig::pr() {
  Thread* self = Thread::current();
  SemInternal& config = lock();
  if (config.try_pr()) {
    ++self->config_reads_;
    return;
  }
  // A writer holds or waits for the lock: give up the holds this thread has as well, so that the
  // writer is not waiting for this very thread, and take them back together with the new one.
  int had_control = Thread::holdsControl();
  if (had_control) Thread::loseControl();
  int held = self->config_reads_;
  if (held > 0) {
    config.release_reads(held);
    self->config_reads_ = 0;
  }
  config.wait_pr(held + 1);
  self->config_reads_ = held + 1;
  if (had_control) Thread::gainControl();
}

void SemaphoreConfig::v() {
  Thread* self = Thread::current();
  if (self->config_write_) {
    self->config_write_ = 0;
    lock().v();
    return;
  }
  if (self->config_reads_ > 0) {
    --self->config_reads_;
    lock().v();
    return;
  }
  dprintfx(D_ALWAYS, 0, "SemaphoreConfig::v: the calling thread holds no configuration lock.\n");
}

const char* SemaphoreConfig::state() { return lock().state(); }

int SemaphoreConfig::shared_count() { return lock().reader_count(); }
