// The benchmarks end the way the product does: worker threads (settings flush, history) are
// daemons, so the process leaves with _Exit instead of running static destructors under them.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/exit_now.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  tess::core::exit_now(0);
}
