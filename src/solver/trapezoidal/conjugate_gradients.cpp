#include "solver/trapezoidal/conjugate_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <omp.h>

#include "common/simd.h"
#include "solver/trapezoidal/fixed_order_sums.h"
#include "solver/trapezoidal/rank_rows.h"
#include "solver/trapezoidal/thread_team.h"
#include "solver/trapezoidal/vcycle.h"

using namespace trapezoidal_detail;

namespace {

// The conjugate gradients' direction pass on rows [r0, r1): p' = z + beta p
// in place, v's update by the previous step along the old p as each row's
// old p is read, q = A p' and each row's p'.q into rowPq. The new direction
// of the rows just outside the block, which other threads own and update
// meanwhile, is made again into scratch from `oldHalo` (their old p, copied
// after the last pass: rows r0-1, r1).
MESHVOLT_STEP_CLONES void directionPass(const MeshOperator& op, int r0, int r1, bool first, double beta,
                                         double alphaPrevious, const float* z, double* p, const double* oldHalo,
                                         double* v, double* q, double* scratch, const double* zeros, double* rowPq) {
  const int nx = op.nx;
  const int ny = op.ny;
  auto ownRow = [&](int i) {
    const Index row = static_cast<Index>(i) * ny;
    double* p0 = p + row;
    double* v0 = v + row;
    const float* z0 = z + row;
    if (first)
      for (int j = 0; j < ny; ++j) {
        v0[j] += alphaPrevious * p0[j];
        p0[j] = z0[j];
      }
    else
      for (int j = 0; j < ny; ++j) {
        const double old = p0[j];
        v0[j] += alphaPrevious * old;
        p0[j] = z0[j] + beta * old;
      }
  };
  auto haloRow = [&](int i, const double* old, double* out) {
    const float* z0 = z + static_cast<Index>(i) * ny;
    if (first)
      for (int j = 0; j < ny; ++j) out[j] = z0[j];
    else
      for (int j = 0; j < ny; ++j) out[j] = z0[j] + beta * old[j];
  };
  auto directionRow = [&](int i) -> const double* {
    if (i < 0 || i >= nx) return zeros;
    if (i >= r0 && i < r1) return p + static_cast<Index>(i) * ny;
    return scratch + (i < r0 ? 0 : ny);
  };
  if (r0 >= r1) return;
  if (r0 > 0) haloRow(r0 - 1, oldHalo, scratch);
  ownRow(r0);
  for (int i = r0; i < r1; ++i) {
    if (i + 1 < r1)
      ownRow(i + 1);
    else if (i + 1 < nx)
      haloRow(i + 1, oldHalo + ny, scratch + ny);
    const Index row = static_cast<Index>(i) * ny;
    operatorRowFrom(op, i, directionRow(i - 1), p + row, directionRow(i + 1), q + row);
    rowPq[i] = laneDot(p + row, q + row, ny);
  }
}

// The warm start's rows [r0, r1): r = rhs - A v, q = A d (d in p), and
// each row's d.r and d.q.
MESHVOLT_STEP_CLONES void warmStartRows(const MeshOperator& op, int r0, int r1, const double* v, const double* p,
                                       const double* rhs, double* r, double* q, const double* zeros, double* rowDot,
                                       double* rowPq) {
  const int nx = op.nx;
  const int ny = op.ny;
  for (int i = r0; i < r1; ++i) {
    const Index row = static_cast<Index>(i) * ny;
    operatorRowFrom(op, i, rowOrZero(v, i - 1, nx, ny, zeros), v + row, rowOrZero(v, i + 1, nx, ny, zeros), r + row);
    operatorRowFrom(op, i, rowOrZero(p, i - 1, nx, ny, zeros), p + row, rowOrZero(p, i + 1, nx, ny, zeros), q + row);
    for (int j = 0; j < ny; ++j) r[row + j] = rhs[row + j] - r[row + j];
    rowDot[i] = laneDot(p + row, r + row, ny);
    rowPq[i] = laneDot(p + row, q + row, ny);
  }
}

// The rows of the search direction p just outside this thread's block
// (r0-1, r1) into `halo`, while nobody writes them: the next direction pass
// updates p in place.
void saveDirectionHalo(const double* p, int r0, int r1, int nx, int ny, double* halo) {
  if (r0 >= r1) return;
  if (r0 > 0) std::copy(p + static_cast<Index>(r0 - 1) * ny, p + static_cast<Index>(r0) * ny, halo);
  if (r1 < nx) std::copy(p + static_cast<Index>(r1) * ny, p + static_cast<Index>(r1 + 1) * ny, halo + ny);
}

}  // namespace

// Conjugate gradients on A v = rhs from the warm start, inside one parallel
// region: each thread runs the same loop on its own block of rows, and
// every scalar (the dot products, hence alpha, beta and the stopping test)
// is summed from the per-row sums in row order by every thread alike.
// The preconditioned residual z = M r is the cycle's estimate of the error
// left in v; the iteration stops once its largest entry is below the
// tolerance.
namespace {

// The loop itself, run by every member of `team` on its own block of rows
// (a thread of the parallel region, or a rank).
void solveOnTeam(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage, const Team& team,
                 TrapezoidalStepResult& result) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  Multigrid& mg = mesh.multigrid;
  const MeshOperator& op = mg.levels[0].op;
  const std::uint8_t* held = mesh.held.data();
  const double* rhs = mesh.rhs.data();
  float* z = mesh.z.data();
  double* q = mesh.q.data();
  double* rowDot = mesh.rowDot.data();
  double* rowMax = mesh.rowMax.data();
  double* rowPq = mesh.rowPq.data();
  const double* zeros = mg.zeros.data();
  {
    double* r = mesh.r.data();
    double* scratch = mg.scratch[static_cast<std::size_t>(scratchSlot(team))].data();
    double* directionHalo = scratch + 4 * static_cast<Index>(ny);
    double* residualHalo = scratch + 6 * static_cast<Index>(ny);
    int r0 = 0, r1 = 0;
    rowsOf(team, nx, r0, r1);
    const Index k0 = static_cast<Index>(r0) * ny;
    const Index k1 = static_cast<Index>(r1) * ny;

    // Warm start along the last step: v + c d, d = v - vOld (0 on the
    // pads, which go to their new voltage), with the c that minimises the
    // error's energy norm along d, c = d.r0 / d.Ad (r0 = rhs - A v). A
    // fixed c = 1 (linear extrapolation) suits the slow modes; the fast LC
    // modes a step of several ps leaves unresolved flip sign each step and
    // want less. d goes into p: the first pass of the loop (or the end) adds
    // c d to v, and the cycle's first pass makes r0 - c Ad. vOld keeps v at t.
    double* p = mesh.p.data();
    for (Index k = k0; k < k1; ++k) {
      const double now = v[k];
      p[k] = held[k] ? 0.0 : now - vOld[k];
      if (held[k]) v[k] = heldVoltage;
      vOld[k] = now;
    }
    sync(team, Meeting{roleSolution | roleDirection, 0});
    warmStartRows(op, r0, r1, v, p, rhs, r, q, zeros, rowDot, rowPq);
    // The residual's rows beside the slab (copied next), q's (the cycle's
    // update reads them) and every row's sums.
    sync(team, Meeting{roleResidual | roleProduct | roleRowDot | roleRowPq, 0});
    saveResidualHalo(mg, team, r, residualHalo);
    double along = 0.0;  // c
    {
      double dr = 0.0;
      double dq = 0.0;
      for (int i = 0; i < nx; ++i) dr += rowDot[i];
      for (int i = 0; i < nx; ++i) dq += rowPq[i];
      if (dq > 0.0 && std::isfinite(dr / dq)) along = dr / dq;
    }
    sync(team, Meeting{0, 0});  // every thread has read rowDot before the cycle writes it
    {
      const ResidualUpdate start{r, q, along, residualHalo};
      cycleFinest(mg, r, z, team, rowDot, rowMax, &start);
    }
    double rz = sumRows(rowDot, nx);
    double estimate = maxRows(rowMax, nx);
    double rzOld = 0.0;
    int iteration = 0;
    bool finite = std::isfinite(estimate) && std::isfinite(rz);
    // v's update by the last step along p is made in the next pass that
    // reads p (or after the loop); the first is the warm start's c d.
    double alphaPrevious = along;
    while (finite && estimate > mesh.tolerance && iteration < mesh.maxIterations) {
      const double beta = iteration == 0 ? 0.0 : rz / rzOld;
      const bool first = iteration == 0;
      // r and p are updated in place, each in one pass: the rows other
      // threads read from them are copied between the passes, while nobody
      // writes them (r was last written by the last cycle, p by the last
      // direction pass; a barrier separates each copy from the next write).
      saveResidualHalo(mg, team, r, residualHalo);
      directionPass(op, r0, r1, first, beta, alphaPrevious, z, p, directionHalo, v, q, scratch, zeros, rowPq);
      // p's rows beside the slab (copied next), q's (the cycle's update) and
      // every row's p.q; v is not read beyond the slab before the step ends.
      sync(team, Meeting{roleDirection | roleProduct | roleRowPq, 0});
      saveDirectionHalo(p, r0, r1, nx, ny, directionHalo);
      const double alpha = rz / sumRows(rowPq, nx);
      // r' = r - alpha q, made in place by the cycle's first pass.
      const ResidualUpdate update{r, q, alpha, residualHalo};
      rzOld = rz;
      cycleFinest(mg, r, z, team, rowDot, rowMax, &update);
      rz = sumRows(rowDot, nx);
      estimate = maxRows(rowMax, nx);
      finite = std::isfinite(estimate) && std::isfinite(rz) && std::isfinite(alpha);
      alphaPrevious = alpha;
      ++iteration;
    }
    for (Index k = k0; k < k1; ++k) v[k] += alphaPrevious * p[k];
    if (doesSoloWork(team)) {
      result.iterations = iteration;
      result.finite = finite;
      result.errorEstimate = estimate;
      result.converged = finite && estimate <= mesh.tolerance;
    }
  }
}

}  // namespace

TrapezoidalStepResult conjugateGradients(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage) {
  const bool parallel = mesh.parallel;
  prepareScratch(mesh.multigrid, parallel ? omp_get_max_threads() : 1);
  TrapezoidalStepResult result;
  StepBarrier barrier;

#pragma omp parallel if (parallel)
  {
    Team team;
    team.shared = parallel && omp_get_num_threads() > 1;
    team.id = team.shared ? omp_get_thread_num() : 0;
    team.size = team.shared ? omp_get_num_threads() : 1;
    team.barrier = &barrier;
    solveOnTeam(mesh, v, vOld, heldVoltage, team, result);
  }
  return result;
}

TrapezoidalStepResult conjugateGradientsOnRanks(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage,
                                                const RankRows& ranks) {
  prepareScratch(mesh.multigrid, 1);
  TrapezoidalStepResult result;
  Team team;
  team.shared = true;
  team.id = ranks.rank;
  team.size = ranks.size;
  team.ranks = &ranks;
  solveOnTeam(mesh, v, vOld, heldVoltage, team, result);
  return result;
}
