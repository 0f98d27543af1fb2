// STREAM-style triad, a[i] = b[i] + s * c[i], over arrays far larger than any
// cache: the memory bandwidth the machine gives one thread and two, the
// yardstick for the kernel's bytes per node-step. Bytes are counted the STREAM
// way, 24 per element (two reads, one write; the write-allocate read of a is
// not counted).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kElements = std::size_t{1} << 24;  // 128 MiB per array

void BM_Triad(benchmark::State& bench) {
  const int threads = static_cast<int>(bench.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  std::vector<double> a(kElements, 0.0), b(kElements, 1.0), c(kElements, 2.0);
  const double scalar = 3.0;
  const auto n = static_cast<long long>(kElements);
  double* pa = a.data();
  const double* pb = b.data();
  const double* pc = c.data();
  for (auto _ : bench) {
#pragma omp parallel for schedule(static)
    for (long long i = 0; i < n; ++i) pa[i] = pb[i] + scalar * pc[i];
    benchmark::ClobberMemory();
  }
  const double bytes = 24.0 * static_cast<double>(kElements) * static_cast<double>(bench.iterations());
  bench.counters["bandwidth_GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  omp_set_num_threads(saved);
}

BENCHMARK(BM_Triad)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
