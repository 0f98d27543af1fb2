// Per-step cost of the sparse direct baseline: trapezoidal companion models,
// one LDL^T factorisation (AMD ordering) before the loop, one
// forward/back substitution per time step. See sparse_direct.h.
//
// The mesh is n x n with uniform R = 0.05 ohm, L = 1 pH, C = 0.1 pF and
// dt = 1 ps; one node in four (odd i, odd j) draws a constant 1 mA so that the
// comparison is about the solver, not about evaluating load waveforms.
//
// Counters: analyse_s (ordering and symbolic pass) and factor_s (numeric
// factorisation), both done once outside the timed loop; factor_nnz (entries
// of the strictly lower factor); ns_per_node_step (CPU time of one step
// divided by the node count).

#if MESHVOLT_HAVE_EIGEN

#include "sparse_direct.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

namespace {

using meshvolt::bench::TrapezoidalMesh;
using meshvolt::bench::UniformMeshValues;

// Bytes a run on an n x n mesh is expected to need. The fill of AMD-ordered
// square meshes was measured at 1.6, 1.8, 2.1 and 2.2 N log2 N entries in the
// lower factor for n = 100, 300, 1000, 2000 (N nodes); 2.5 N log2 N leaves
// room for its slow growth. 16 bytes per entry covers the value, the row
// index and the workspace; the matrix, ordering and per-node vectors add
// about 200 bytes per node. This overestimates the measured peak resident
// size by about 40 % (0.73 GB at n = 1000, 3.2 GB at n = 2000).
double expectedBytes(int n) {
    const double nodes = static_cast<double>(n) * n;
    const double factorEntries = 2.5 * nodes * std::log2(nodes);
    return 16.0 * factorEntries + 200.0 * nodes;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double availableBytes() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kib = 0.0;
    std::string unit;
    while (in >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024.0;
    }
    return -1.0;  // unknown: do not block the run
}

// The factorisation of the large meshes takes far longer than a step, and the
// benchmark function is entered several times per size while the library
// settles the iteration count; keep the last built mesh so it is factorised
// once per size. Only one mesh is held at a time to bound memory.
TrapezoidalMesh& meshFor(int n) {
    static std::unique_ptr<TrapezoidalMesh> cached;
    static int cachedN = 0;
    if (!cached || cachedN != n) {
        cached.reset();  // release the previous size before building the next
        cached = std::make_unique<TrapezoidalMesh>();
        UniformMeshValues values;
        values.nx = n;
        values.ny = n;
        values.r = 0.05;
        values.l = 1e-12;
        values.c = 1e-13;
        values.dt = 1e-12;
        values.vdd = 1.0;
        meshvolt::bench::buildTrapezoidalMesh(*cached, values);
        for (int i = 1; i < n; i += 2)
            for (int j = 1; j < n; j += 2)
                cached->load[static_cast<std::size_t>(i) * n + j] = -1e-3;
        cachedN = n;
    }
    return *cached;
}

void BM_SparseDirectStep(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const double need = expectedBytes(n);
    const double avail = availableBytes();
    if (avail > 0.0 && need > 0.8 * avail) {
        std::printf("BM_SparseDirectStep/%d skipped: the factor would need about %.1f GB, "
                    "%.1f GB available\n", n, need / 1e9, avail / 1e9);
        state.SkipWithError("not enough memory for the factor");
        for (auto _ : state) {
        }
        return;
    }
    TrapezoidalMesh& mesh = meshFor(n);
    if (!mesh.factorOk) {
        state.SkipWithError("factorisation failed");
        for (auto _ : state) {
        }
        return;
    }
    // CPU time of this thread, like the library's own "CPU" column: the
    // machine is shared, so wall time would count other jobs too.
    const double cpuStart = threadCpuSeconds();
    for (auto _ : state) {
        meshvolt::bench::trapezoidalStep(mesh);
        benchmark::DoNotOptimize(mesh.v.data());
        benchmark::ClobberMemory();
    }
    const double cpuSeconds = threadCpuSeconds() - cpuStart;
    const double nodes = static_cast<double>(n) * n;
    state.counters["analyse_s"] = mesh.analyseSeconds;
    state.counters["factor_s"] = mesh.factorSeconds;
    state.counters["factor_nnz"] = static_cast<double>(mesh.factorNonZeros);
    state.counters["ns_per_node_step"] =
        cpuSeconds * 1e9 / (nodes * static_cast<double>(state.iterations()));
}

BENCHMARK(BM_SparseDirectStep)->Arg(64)->Arg(100)->Arg(256)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);
// The largest mesh is measured once with a handful of steps: its factorisation
// dominates the run time and memory.
BENCHMARK(BM_SparseDirectStep)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

#endif  // MESHVOLT_HAVE_EIGEN
