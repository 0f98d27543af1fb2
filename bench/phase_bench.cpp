// Where a fast time step's time goes on a 1000 x 1000 mesh with the loads a
// run has: pulse templates built as a run builds them (every width draw, tens
// of megabytes of shapes) and the switching redrawn every half period, about
// a third of the nodes switching on average.
//
// The same steps run twice, with the loads as drawn and with every node
// quiet (no node switches), so that the loads' share is the difference. Each
// half-step is timed on its own: first_ns and second_ns are ns per node-step
// of each half-step (thread CPU time with one thread, wall time with two),
// step_ns their sum (with fused, the whole step as one call, counted in
// first_ns and step_ns; its block of load currents, when the step's second
// half-step needs a new one, is then not timed apart). block_ns is the part of them spent computing the load
// currents a block of half-steps ahead (fastLoadCurrents, timed apart just
// before each half-step; the rest of the loads' cost is their subtraction in
// the half-steps).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/token_reader.h"
#include "grid/grid_file.h"
#include "model/state.h"
#include "solver/adi/assembly.h"
#include "solver/adi/half_step_fast.h"
#include "sources/pulse_templates.h"
#include "sources/switching.h"

namespace {

constexpr double kDt = 1e-12;
constexpr int kStepsPerPeriod = 1000;  // half-steps per half clock period at 1 ps
constexpr int kSteps = 100;            // time steps timed per run

double seconds(bool threadClock) {
  if (!threadClock)
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

SimulationState phaseMesh(int n, RandomGenerator& generator) {
  SimulationState s;
  allocateState(s, n, n, 3 * (n - 2), 3 * (n - 2), 0, 0, kStepsPerPeriod, 0, 1.0, 3, generator);
  s.dt = kDt;
  for (double& x : s.rX.data) x = 0.05;
  for (double& x : s.rY.data) x = 0.05;
  for (double& x : s.lX.data) x = 1e-12;
  for (double& x : s.lY.data) x = 1e-12;
  for (double& x : s.cNode.data) x = 1e-13;
  buildPulseTemplates(s.pulseTemplate, n, n, kStepsPerPeriod, kDt, generator, 7u);
  assembleLineSystems(s.jLineSystems, s.iLineSystems, n, n, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt);
  factorLineSystems(s.jLineSystems, s.iLineSystems, n, n);
  prepareFastKernel(s, true);
  return s;
}

// Arguments: threads, loads (1 as drawn, 0 none), fused (1: each step as
// one fastTimeStep call, as a run makes it; only step_ns and block_ns then).
void BM_StepPhases(benchmark::State& bench) {
  const int n = 1000;
  const int threads = static_cast<int>(bench.range(0));
  const bool loads = bench.range(1) != 0;
  const bool fused = bench.range(2) != 0;
  const bool threadClock = threads == 1;
  RandomGenerator generator;
  SimulationState s = phaseMesh(n, generator);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  double first = 0;
  double second = 0;
  double block = 0;
  long long switching = 0;
  for (auto _ : bench) {
    // The draw comes from the third half period on, where about a third of
    // the nodes switch with this seed.
    for (int h = 0; h < 3; ++h) drawSwitching(s.switchRecord, s.switchDelay, n, n, kDt, generator);
    if (!loads)
      for (SwitchRecord& r : s.switchRecord.data) r.active = 0;
    for (const SwitchRecord& r : s.switchRecord.data) switching += r.active != 0 ? 1 : 0;
    for (int step = 0; step < kSteps; ++step) {
      const int k = 2 * step;
      const double t0 = seconds(threadClock);
      fastLoadCurrents(s, k);
      const double t1 = seconds(threadClock);
      if (fused) {
        fastTimeStep(s, k, s.vHalf(0, 0));
        const double t2 = seconds(threadClock);
        first += t2 - t0;
        block += t1 - t0;
        continue;
      }
      fastFirstHalfStep(s, k);
      const double t2 = seconds(threadClock);
      fastLoadCurrents(s, k + 1);
      const double t3 = seconds(threadClock);
      fastSecondHalfStep(s, k + 1);
      const double t4 = seconds(threadClock);
      first += t2 - t0;
      second += t4 - t2;
      block += (t1 - t0) + (t3 - t2);
    }
    benchmark::DoNotOptimize(s.v.data.data());
  }
  omp_set_num_threads(saved);
  const double nodeSteps = static_cast<double>(bench.iterations()) * kSteps * n * n;
  bench.counters["first_ns"] = benchmark::Counter(first * 1e9 / nodeSteps);
  bench.counters["second_ns"] = benchmark::Counter(second * 1e9 / nodeSteps);
  bench.counters["step_ns"] = benchmark::Counter((first + second) * 1e9 / nodeSteps);
  bench.counters["block_ns"] = benchmark::Counter(block * 1e9 / nodeSteps);
  bench.counters["switching_share"] =
      benchmark::Counter(static_cast<double>(switching) / static_cast<double>(bench.iterations()) / (n * n));
}

BENCHMARK(BM_StepPhases)
    ->ArgsProduct({{1, 2}, {1, 0}, {0, 1}})
    ->ArgNames({"threads", "loads", "fused"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

// Reading the grid file named by MESHVOLT_BENCH_GRID (skipped when unset):
// header and body, the state allocated in between as a run does but not
// timed. read_MBps is bytes of the file per second of thread CPU time (wall
// time in wall_MBps; on a shared machine the CPU figure is the steadier).
void BM_ReadGridFile(benchmark::State& bench) {
  const char* path = std::getenv("MESHVOLT_BENCH_GRID");
  if (path == nullptr) {
    bench.SkipWithError("MESHVOLT_BENCH_GRID is not set");
    return;
  }
  double cpu = 0;
  double wall = 0;
  double bytes = 0;
  for (auto _ : bench) {
    TokenReader reader;
    openTokenReader(reader, path);
    double c0 = seconds(true);
    double w0 = seconds(false);
    const GridHeader header = readGridHeader(reader);
    cpu += seconds(true) - c0;
    wall += seconds(false) - w0;
    SimulationState s;
    RandomGenerator generator;
    allocateState(s, header.nx, header.ny, 3 * (header.nx - 2), 3 * (header.ny - 2), 0, 0, 0, header.probeCount,
                  1.0, 3, generator);
    c0 = seconds(true);
    w0 = seconds(false);
    readGridBody(reader, s);
    cpu += seconds(true) - c0;
    wall += seconds(false) - w0;
    bytes += static_cast<double>(std::ftell(reader.file));
    closeTokenReader(reader);
  }
  bench.counters["read_MBps"] = benchmark::Counter(bytes / cpu / 1e6);
  bench.counters["wall_MBps"] = benchmark::Counter(bytes / wall / 1e6);
}

BENCHMARK(BM_ReadGridFile)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
