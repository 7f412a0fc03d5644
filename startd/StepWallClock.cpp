// The wall-clock limits of a step on its primary node: one timer and one waiting thread per limit
// that is set. The thread reports an expiry to the central manager (90), which decides what
// happens to the step; stops and checkpoints pause the timers, an extension prolongs them.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "Startd.h"
#include "StartdStep.h"
#include "qm/Event.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/StepLimitTransaction.h"
#include "qm/StepVars.h"
#include "qm/Thread.h"
#include "qm/Timer.h"

namespace {

enum { kHardLimit = StepLimitOutboundTransaction::kHardWallClock, kSoftLimit = StepLimitOutboundTransaction::kSoftWallClock };

const char* limit_name(int type) {
  if (type == kHardLimit) return "WALL_CLOCK_LIMIT_HARD";
  if (type == kSoftLimit) return "WALL_CLOCK_LIMIT_SOFT";
  return "Unknown";
}

// The argument block of a limit thread: the step, the type, the timer, the event.
struct WallClockArgs {
  StartdStep* step;
  long type;
  Timer* timer;
  Event* event;
};

void wall_clock_thread(void* block) {
  char** argv = static_cast<char**>(block);
  StartdStep::waitForWallClock(4, argv);
}

long long saturating_sum(long long a, long long b) {
  long long sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? LLONG_MAX : LLONG_MIN;
  return sum;
}

// The delay of a limit: its milliseconds, less the seconds the step has run since its recorded
// start (a rebuilt step keeps its deadline); a limit already passed fires at once. Held at the
// largest 64-bit value.
long long limit_milliseconds(long long limit, int start_time) {
  long long left = limit;
  if (start_time > 0) {
    long long ran = static_cast<long long>(time(nullptr)) - start_time;
    if (ran > 0) left = saturating_sum(limit, -ran);
  }
  if (left <= 0) return 1;
  long long milliseconds;
  if (__builtin_mul_overflow(left, 1000LL, &milliseconds)) return LLONG_MAX;
  return milliseconds;
}

}  // namespace

void StartdStep::setupWallClock() {
  if (!isPrimaryNode()) return;
  StepVars* vars = stepVars();
  if (vars == nullptr) return;
  struct Limit {
    long long seconds;
    Timer** timer;
    Event** event;
    int type;
    const char* ref_text;
  } limits[] = {
      {vars->wall_clock_limit.soft, &_soft_wall_clock_timer, &_soft_wall_clock_event, kSoftLimit,
       "getting  ref count on step for waitForWallClock \n"},
      {vars->wall_clock_limit.hard, &_hard_wall_clock_timer, &_hard_wall_clock_event, kHardLimit,
       "getting  ref count on step for wait for wallclock limit\n"},
  };
  for (Limit& limit : limits) {
    if (limit.seconds == -1 || *limit.timer != nullptr) continue;
    *limit.timer = new Timer;
    *limit.event = new Event;
    (*limit.timer)->enable(limit_milliseconds(limit.seconds, startTime), **limit.event);
    auto* block = new WallClockArgs{this, limit.type, *limit.timer, *limit.event};
    dprintfx(D_ALWAYS, 0, limit.ref_text);
    getJobRef("void StartdStep::setupWallClock()", __LINE__);
    // Thread::start logs a failure, and a start when D_THREAD is on.
    if (Thread::start(Thread::default_attrs, wall_clock_thread, block, 0, "StartdStep::waitForWallClock") < 0) {
      // The timer stays armed with nothing to report its expiry; the thread's reference goes.
      delete block;
      releaseJobRef("void StartdStep::setupWallClock()", __LINE__);
    }
  }
}

void StartdStep::waitForWallClock(int, char** argv) {
  WallClockArgs* block = reinterpret_cast<WallClockArgs*>(argv);
  StartdStep* step = block->step;
  int type = static_cast<int>(block->type);
  Timer* timer = block->timer;
  Event* event = block->event;
  // A block without them is an internal error that ends the process.
  if (step == nullptr) QM_EXCEPT("%s in %s", "step!=__null", "startd/StartdStep");
  if (timer == nullptr) QM_EXCEPT("%s in %s", "timer!=__null", "startd/StartdStep");
  if (event == nullptr) QM_EXCEPT("%s in %s", "event!=__null", "startd/StartdStep");
  string step_id = step->id();
  delete block;
  dprintfx(D_ALWAYS, 0, "releasing  ref count on step for waitForWallClock \n");
  step->releaseJobRef("static void StartdStep::waitForWallClock(int, char**)", __LINE__);
  const char* self = "StartdStep::waitForWallClock";
  dprintfx(D_ALWAYS, 0, "%s: Waiting on %s limit\n", self, type == kSoftLimit ? "soft" : "hard");
  for (;;) {
    int code = event->wait();
    if (code <= 0) {
      // Cleared under the event's lock, re-reading the code there: a removal posted after the
      // wait answered is never cleared with the expiry.
      event->lock();
      if (event->isPosted()) code = event->wait();
      if (code <= 0) event->reset();
      event->unlock();
    }
    if (code > 0) {
      dprintfx(D_ALWAYS, 0, "%s: %s timer for step %s is being deleted\n", self, limit_name(type), step_id.chars());
      timer->cancel();
      delete timer;
      delete event;
      return;
    }
    if (code < 0) continue;
    Startd* daemon = Startd::theStartd;
    if (daemon != nullptr) daemon->queueNegotiator(new StepLimitOutboundTransaction(type, step_id));
    dprintfx(D_ALWAYS, 0, "%s: %s exceeded for step %s\n", self, limit_name(type), step_id.chars());
  }
}

void StartdStep::endWallClockThreads() {
  for (Event** event : {&_hard_wall_clock_event, &_soft_wall_clock_event}) {
    if (*event == nullptr) continue;
    // Posted with 1 even over an expiry the thread has not taken yet, so that the removal is
    // never lost; the thread deletes the timer and the event.
    (*event)->lock();
    (*event)->do_post(1);
    (*event)->unlock();
    *event = nullptr;
  }
  _hard_wall_clock_timer = nullptr;
  _soft_wall_clock_timer = nullptr;
}

int StartdStep::monitorWallClock() {
  if (!isPrimaryNode()) return 0;
  if (_soft_wall_clock_timer != nullptr) _soft_wall_clock_timer->resume();
  if (_hard_wall_clock_timer != nullptr) _hard_wall_clock_timer->resume();
  return 0;
}

int StartdStep::ignoreWallClock() {
  if (!isPrimaryNode()) return 0;
  if (_soft_wall_clock_timer != nullptr) _soft_wall_clock_timer->suspend();
  if (_hard_wall_clock_timer != nullptr) _hard_wall_clock_timer->suspend();
  return wallClockUsed();
}

int StartdStep::wallClockUsed() {
  StepVars* vars = stepVars();
  long long used = 0;
  if (vars != nullptr && _hard_wall_clock_timer != nullptr) {
    used = vars->wall_clock_limit.hard - _hard_wall_clock_timer->get_remaining_time() / 1000;
  } else if (vars != nullptr && _soft_wall_clock_timer != nullptr) {
    used = vars->wall_clock_limit.soft - _soft_wall_clock_timer->get_remaining_time() / 1000;
  } else if (startTime > 0) {
    used = static_cast<long long>(time(nullptr)) - startTime;
  }
  if (used < 0) return 0;
  return used > INT_MAX ? INT_MAX : static_cast<int>(used);
}

void StartdStep::adjustWallClock(long long inc_sec, int inc_hard, int inc_soft) {
  dprintfx(D_ALWAYS, 0, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n", inc_sec,
           inc_hard, inc_soft);
  if (!isPrimaryNode()) return;
  StepVars* vars = stepVars();
  if (vars == nullptr) return;
  struct Limit {
    int asked;
    long long& seconds;
    Timer* timer;
    const char* label;
    const char* timer_name;
  } limits[] = {
      {inc_hard, vars->wall_clock_limit.hard, _hard_wall_clock_timer, "Hard", "_hard_wall_clock_timer"},
      {inc_soft, vars->wall_clock_limit.soft, _soft_wall_clock_timer, "Soft", "_soft_wall_clock_timer"},
  };
  for (Limit& limit : limits) {
    if (limit.asked == 0) continue;
    long long old_limit = limit.seconds;
    // 64 bits throughout, held at the largest value.
    limit.seconds = saturating_sum(old_limit, inc_sec);
    dprintfx(D_ALWAYS, 0, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", limit.label, old_limit,
             limit.seconds);
    if (limit.timer == nullptr) continue;
    if (limit.timer->get_remaining_time() < 1) {
      dprintfx(D_ALWAYS, 0, "%s is already expired.\n", limit.timer_name);
    } else {
      limit.timer->adjust(inc_sec);
      dprintfx(D_ALWAYS, 0, "%s prolonged by %lld sec.\n", limit.timer_name, inc_sec);
    }
  }
}
