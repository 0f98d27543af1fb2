// One full time step (first half-step, second half-step) on a square uniform
// mesh with a realistic switching load: about half of the nodes carry a
// pulse, with spread delays and polarities. For the reference kernel and for
// the fast kernel with 1 and 2 threads.
// Counters per node and time step: ns_per_node_step is the wall time (what
// thread scaling needs); cpu_ns_per_node_step the calling thread's own CPU
// clock, which other work on a shared machine does not inflate (meaningful
// for one thread).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <ctime>

#include "model/state.h"
#include "solver/adi/time_loop.h"
#include "solver/adi/assembly.h"
#include "solver/adi/half_step_fast.h"
#include "solver/adi/half_step_ref.h"
#include "support/mesh_fixture.h"

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

constexpr double kDt = 1e-12;          // 1 ps
constexpr int kStepsPerPeriod = 1000;  // 1 ns clock period / dt

SimulationState benchMesh(int n) {
  SimulationState s = solver_test::allocatedMesh(n, n, kStepsPerPeriod);
  RandomGenerator generator;
  s.dt = kDt;
  for (double& x : s.rX.data) x = 0.05;
  for (double& x : s.rY.data) x = 0.05;
  for (double& x : s.lX.data) x = 1e-12;
  for (double& x : s.lY.data) x = 1e-12;
  for (double& x : s.cNode.data) x = 1e-13;

  // One Gaussian pulse shape, 40 half-steps to its peak, 1 mA peak per node.
  PulseTemplates& t = s.pulseTemplate;
  const int l = 40;
  const double sigma = l / 3.0;
  const double tail = std::exp(-0.5 * (l / sigma) * (l / sigma));
  std::vector<double> rising(l + 1);
  for (int c = 0; c <= l; ++c) {
    const double g = std::exp(-0.5 * ((c - l) / sigma) * ((c - l) / sigma));
    rising[c] = (g - tail) / (1.0 - tail);
  }
  addPulseShape(t, rising);
  const std::size_t nodes = static_cast<std::size_t>(n) * n;
  t.amplitude.assign(nodes, 1e-3);
  t.shapeOf.assign(nodes, 0);

  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const int r = randomInt(generator);
      SwitchRecord& rec = s.switchRecord(i, j);
      rec.active = r < 16384 ? 0 : (r % 2 == 0 ? +1 : -1);
      s.switchDelay(i, j) = 2 * (5 + r % 95);
    }

  assembleLineSystems(s.jLineSystems, s.iLineSystems, n, n, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt);
  factorLineSystems(s.jLineSystems, s.iLineSystems, n, n);
  return s;
}

// Times kernel steps on an n x n bench mesh and sets the per node-step counters.
void timeSteps(benchmark::State& bench, SimulationState& s, int n, HalfStepKernel kernel) {
  int k = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : bench) {
    const double startWall = wallSeconds();
    const double startCpu = threadSeconds();
    if (kernel.step != nullptr) {
      kernel.step(s, k, s.vHalf(0, 0));
    } else {
      kernel.first(s, k);
      kernel.second(s, k + 1);
    }
    cpu += threadSeconds() - startCpu;
    wall += wallSeconds() - startWall;
    k = (k + 2) % kStepsPerPeriod;
    benchmark::DoNotOptimize(s.v.data.data());
  }
  const double nodeSteps = static_cast<double>(bench.iterations()) * n * n;
  bench.counters["ns_per_node_step"] = benchmark::Counter(wall * 1e9 / nodeSteps);
  bench.counters["cpu_ns_per_node_step"] = benchmark::Counter(cpu * 1e9 / nodeSteps);
  bench.counters["v_probe"] = benchmark::Counter(s.v(n / 2, n / 2));
}

void BM_ReferenceTimeStep(benchmark::State& bench) {
  const int n = static_cast<int>(bench.range(0));
  SimulationState s = benchMesh(n);
  omp_set_num_threads(1);
  timeSteps(bench, s, n, HalfStepKernel{"reference", firstHalfStep, secondHalfStep});
}

BENCHMARK(BM_ReferenceTimeStep)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: mesh side, threads.
void BM_FastTimeStep(benchmark::State& bench) {
  const int n = static_cast<int>(bench.range(0));
  const int threads = static_cast<int>(bench.range(1));
  SimulationState s = benchMesh(n);
  prepareFastKernel(s);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  timeSteps(bench, s, n, HalfStepKernel{"fast", fastFirstHalfStep, fastSecondHalfStep, fastTimeStep});
  omp_set_num_threads(saved);
}

BENCHMARK(BM_FastTimeStep)
    ->ArgsProduct({{100, 300, 1000, 2000}, {1, 2}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
