/*
 * Keeps contexts until their time of day comes and then hands them to process(). Entries live in
 * members_, while due_ orders them by due time and index_ finds them by context; the three change
 * together under queue_lock_. IntervalAction() takes due members one at a time and otherwise sets
 * the interval to the next due time.
 */
#include "qm/TimeDelayQueue.h"

#include <sys/time.h>

#include "qm/Context.h"
#include "qm/Log.h"

namespace {

// The longest sleep: the times are times of day, which may be set while the queue sleeps on the
// monotonic clock.
constexpr long long kLongestWaitMs = 60000;

// Milliseconds from now until the time of day reaches second `when` (at least 1).
int milliseconds_until(int when) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // For second 100 at a time of 99.250 this gives 100000 - 99250 = 750. A time already past gives
  // 1, and one an hour away gives 60000, after which the queue looks again.
  long long wait = static_cast<long long>(when) * 1000 - (static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000);
  if (wait < 1) wait = 1;
  if (wait > kLongestWaitMs) wait = kLongestWaitMs;
  return static_cast<int>(wait);
}

int now_seconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int>(now.tv_sec);
}

}  // namespace

TimeDelayQueue::TimeDelayQueue(CompareFunction compare)
    : queue_lock_(1, 0), members_(Order{compare}), due_(DueOrder{compare}) {}

TimeDelayQueue::~TimeDelayQueue() {
  // Stop here, while process() is still this class's: the base would stop only after the
  // members are gone.
  update_interval(0);
  wait_till_inactive();
}

// Returns 0 for a null member or one already queued, whose timestamp then stays as it was.
int TimeDelayQueue::enqueue(Context* member) {
  if (member == nullptr) return 0;
  int first;
  {
    queue_lock_.p();
    if (index_.count(member) != 0) {
      queue_lock_.v();
      return 0;
    }
    set_timestamp(member);
    const int when = get_timestamp(member);
    // Tells this stay in the queue from a later one of the same member; see
    // remove_if_still_queued().
    const unsigned long long serial = ++next_serial_;
    auto entry = members_.insert(Entry{member, serial, when});
    index_[member] = entry;
    auto due = due_.insert(entry).first;
    first = due == due_.begin();
    queue_lock_.v();
  }
  // Only a new front entry can shorten the current sleep. The call comes after the lock is
  // released, as IntervalAction() needs that lock.
  if (first) wakeup();
  return 1;
}

int TimeDelayQueue::dequeue(Context* member) {
  queue_lock_.p();
  auto found = index_.find(member);
  if (found == index_.end()) {
    queue_lock_.v();
    return 0;
  }
  // due_ holds iterators into members_ and its order reads through them, so its entry must go
  // while the member's entry still exists.
  due_.erase(found->second);
  members_.erase(found->second);
  index_.erase(found);
  queue_lock_.v();
  return 1;
}

void TimeDelayQueue::scan(ScanFunction function, void* first, void* second) {
  if (function == nullptr) return;
  // The function runs under this read hold, so it must not enqueue or dequeue: those would wait
  // for the hold to end.
  queue_lock_.pr();
  for (const Entry& entry : members_) function(entry.member, first, second);
  queue_lock_.v();
}

int TimeDelayQueue::count() {
  queue_lock_.pr();
  int n = static_cast<int>(members_.size());
  queue_lock_.v();
  return n;
}

int TimeDelayQueue::delay() {
  std::lock_guard<std::mutex> guard(delay_mutex_);
  return delay_;
}

void TimeDelayQueue::set_delay(int seconds) {
  std::lock_guard<std::mutex> guard(delay_mutex_);
  delay_ = seconds;
}

// The caller holds queue_lock_. A null result means that the interval has been set, to 0 for an
// empty queue; serial is written only when a member is returned.
Context* TimeDelayQueue::first_due_locked(unsigned long long& serial) {
  if (due_.empty()) {
    update_interval(0);
    return nullptr;
  }
  const Members::iterator first = *due_.begin();
  const int when = first->when;
  if (when > now_seconds()) {
    update_interval(milliseconds_until(when));
    return nullptr;
  }
  serial = first->serial;
  return first->member;
}

int TimeDelayQueue::remove_if_still_queued(Context* member, unsigned long long serial) {
  queue_lock_.p();
  auto found = index_.find(member);
  // If process() took the member off and queued it again, serial 7 has become, say, 8, and the new
  // entry stays.
  int still = found != index_.end() && found->second->serial == serial;
  if (still) {
    due_.erase(found->second);
    members_.erase(found->second);
    index_.erase(found);
  }
  queue_lock_.v();
  return still;
}

void TimeDelayQueue::IntervalAction() {
  for (;;) {
    unsigned long long serial = 0;
    queue_lock_.p();
    Context* due = first_due_locked(serial);
    queue_lock_.v();
    if (due == nullptr) return;
    // Called without the lock, so that process() may itself use enqueue() and dequeue().
    process(due);
    if (remove_if_still_queued(due, serial)) {
      dprintfx(D_ALWAYS, 0, "TimeDelayQueue: process() left %s %p queued; it is taken off the queue.\n",
               static_cast<const Context*>(due)->type_name(), static_cast<void*>(due));
    }
  }
}
