// The one main of bench_model; each source of the folder registers its own benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
