// One step of the trapezoidal integrator on a square uniform mesh with the
// examples' element values (R 0.05 ohm, L 1 pH, C 40 fF per segment) at the
// dt its error model picks for 1 % of the droop, driven by the continuous
// switching loads of a seeded run: right-hand side, conjugate gradients
// with the multigrid V-cycle, current update. Counters: ns_per_node_step
// (wall), cpu_ns_per_node_step (this thread's CPU clock), iterations per
// step, and the set-up (branch terms and multigrid hierarchy) in seconds.
// tools/bench-figures times whole runs for the time-to-answer table; this is
// the kernel alone.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <ctime>

#include "common/random.h"
#include "common/threads.h"
#include "model/settings.h"
#include "solver/time_scale.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "sources/continuous_loads.h"
#include "support/mesh_fixture.h"

namespace {

double wallNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double threadNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void BM_TrapezoidalStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  omp_set_num_threads(threads);
  SimulationState s = solver_test::allocatedMesh(n, n, 2);
  for (double& x : s.rX.data) x = 0.05;
  for (double& x : s.rY.data) x = 0.05;
  for (double& x : s.lX.data) x = 1e-12;
  for (double& x : s.lY.data) x = 1e-12;
  for (double& x : s.cNode.data) x = 4e-14;
  const double dt = trapezoidalDtForErrorFraction(n, n, 0.01);
  s.dt = dt;
  const double setupStart = wallNow();
  TrapezoidalMesh mesh;
  prepareTrapezoidal(mesh, n, n, s.rX, s.lX, s.rY, s.lY, s.cNode, dt, {0}, n * n >= parallelMeshNodes);
  const double setupSeconds = wallNow() - setupStart;
  ContinuousLoads loads;
  drawContinuousLoads(loads, n, n, 20261213);
  RandomGenerator generator;
  seedRandom(generator, 20261213);
  Array2D<std::int32_t> picoseconds(n, n, 0);
  s.vHalf.data = s.v.data;
  long long step = 0;
  const double wallStart = wallNow();
  const double cpuStart = threadNow();
  const long long iterationsBefore = mesh.iterations;
  for (auto _ : state) {
    const double ta = static_cast<double>(step) * dt;
    const double tb = static_cast<double>(step + 1) * dt;
    while (loads.halfPeriodsDrawn * (0.5 * clockPeriod) < tb)
      drawLoadEvents(loads, s.switchRecord, s.switchDelay, picoseconds, dt, generator);
    addLoadCharges(loads, ta, tb, mesh.charge);
    const TrapezoidalStepResult result = trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, vdd);
    if (!result.converged) state.SkipWithError("no convergence");
    benchmark::DoNotOptimize(s.v.data.data());
    ++step;
  }
  const double nodeSteps = static_cast<double>(n) * n * static_cast<double>(state.iterations());
  state.counters["ns_per_node_step"] = (wallNow() - wallStart) * 1e9 / nodeSteps;
  state.counters["cpu_ns_per_node_step"] = (threadNow() - cpuStart) * 1e9 / nodeSteps;
  state.counters["iterations_per_step"] =
      static_cast<double>(mesh.iterations - iterationsBefore) / static_cast<double>(state.iterations());
  state.counters["setup_s"] = setupSeconds;
  state.counters["dt_ps"] = dt / timeUnit;
}

BENCHMARK(BM_TrapezoidalStep)
    ->ArgNames({"n", "threads"})
    ->Args({64, 1})
    ->Args({256, 1})
    ->Args({256, 2})
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
