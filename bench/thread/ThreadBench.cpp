// Costs of the thread layer's locks, references and hand-offs, in ns per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "qm/Context.h"
#include "qm/Event.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"
#include "qm/TracedLock.h"

namespace {

void BM_SemaphoreWriteRelease(benchmark::State& state) {
  Semaphore lock(1, 0);
  for (auto _ : state) {
    lock.p();
    lock.v();
  }
}
BENCHMARK(BM_SemaphoreWriteRelease);

void BM_SemaphoreReadRelease(benchmark::State& state) {
  Semaphore lock(1, 0);
  for (auto _ : state) {
    lock.pr();
    lock.v();
  }
}
BENCHMARK(BM_SemaphoreReadRelease);

Semaphore shared_lock(1, 0);

// Every thread reads the same lock; the time is per pr/v pair of one thread.
void BM_SemaphoreReadReleaseShared(benchmark::State& state) {
  for (auto _ : state) {
    shared_lock.pr();
    shared_lock.v();
  }
}
BENCHMARK(BM_SemaphoreReadReleaseShared)->Threads(8)->UseRealTime();

void BM_ContextReferencePair(benchmark::State& state) {
  auto* context = new Context;
  context->get_ref("bench");
  for (auto _ : state) {
    context->get_ref("bench");
    context->rel_ref("bench");
  }
  context->rel_ref("bench");
}
BENCHMARK(BM_ContextReferencePair);

void BM_ControlGainLose(benchmark::State& state) {
  for (auto _ : state) {
    Thread::gainControl();
    Thread::loseControl();
  }
}
BENCHMARK(BM_ControlGainLose);

// One iteration is a round trip: the control lock passes to the other thread through an Event
// and comes back through another, so it is two hand-offs.
void BM_ControlHandOffRoundTrip(benchmark::State& state) {
  Event to_other, to_me;
  std::atomic<int> stop{0};
  std::thread other([&] {
    Thread::gainControl();
    for (;;) {
      to_other.wait();
      to_other.reset();
      if (stop.load()) break;
      to_me.do_post(1);
    }
    Thread::loseControl();
  });
  Thread::gainControl();
  for (auto _ : state) {
    to_other.do_post(1);
    to_me.wait();
    to_me.reset();
  }
  stop = 1;
  to_other.do_post(1);
  Thread::loseControl();
  other.join();
}
BENCHMARK(BM_ControlHandOffRoundTrip)->UseRealTime();

void BM_TracedLockWithoutD_LOCKING(benchmark::State& state) {
  Semaphore lock(1, 0);
  for (auto _ : state) {
    TracedLock guard(lock, "MachineSync", "void Bench::run()", TracedLock::WRITE);
  }
}
BENCHMARK(BM_TracedLockWithoutD_LOCKING);

}  // namespace

BENCHMARK_MAIN();
