// The main of a benchmark program over one in-process daemon world (a World made once, before
// the benchmarks run, and reached through the program's pointer).
#ifndef QM_BENCH_BENCHMAIN_H
#define QM_BENCH_BENCHMAIN_H

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <type_traits>

#include "qm/Printer.h"

namespace bench_main {

// The benchmark's options, QM_BENCH_LOG=<hex debug flags> (the daemon's log to standard error),
// the world, the benchmarks; then the process ends at once: the daemon's threads and queues are
// not taken down one by one.
// before_run, when given, finishes the world's set-up once it is made.
template <class World>
int run_with_world(int argc, char** argv, World*& world, const std::type_identity_t<std::function<void(World&)>>& before_run = nullptr) {
  benchmark::Initialize(&argc, argv);
  if (const char* flags = getenv("QM_BENCH_LOG")) {
    auto* printer = new Printer(new PrinterToStderr, static_cast<long long>(strtoull(flags, nullptr, 16)));
    printer->get_ref();
    Printer::setDefPrinter(printer);
  }
  World made;
  world = &made;
  if (before_run) before_run(made);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world = nullptr;
  fflush(nullptr);
  _exit(0);
}

}  // namespace bench_main

#endif
