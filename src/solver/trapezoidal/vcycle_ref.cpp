/*
 * Builds and runs a double-precision multigrid V-cycle. buildPlainMultigrid coarsens the fine
 * operator until a level has at most min(settings.coarsestNodes, maxCoarsestNodes) nodes, keeps
 * the coarsest level's dense inverse, and sizes per-level x, b and r buffers. vcycleReference
 * recurses through cycleLevel from level 0: pre-smooth, residual, restrict, coarse cycle, prolong,
 * post-smooth. The buffers are shared scratch, so buildPlainMultigrid must run before any cycle.
 */
#include "solver/trapezoidal/vcycle_ref.h"

#include <algorithm>
#include <cstddef>

#include "solver/trapezoidal/coarsest_solve.h"
#include "solver/trapezoidal/smoother_ref.h"

namespace {

std::size_t nodesOf(const MeshOperator& op) { return static_cast<std::size_t>(op.nx) * op.ny; }

// x = M b on level l.
void cycleLevel(PlainMultigrid& mg, std::size_t l, const double* b, double* x) {
  const MeshOperator& op = mg.levels[l];
  const std::size_t n = nodesOf(op);
  if (l + 1 == mg.levels.size()) {  // the coarsest level: x = A^-1 b
    for (std::size_t row = 0; row < n; ++row) {
      double s = 0.0;
      // A dense row-major product with the stored inverse solves the coarsest level exactly.
      for (std::size_t c = 0; c < n; ++c) s += mg.coarsestInverse[row * n + c] * b[c];
      x[row] = s;
    }
    return;
  }
  const MeshOperator& coarse = mg.levels[l + 1];
  double* r = mg.r[l].data();
  double* bc = mg.b[l + 1].data();
  double* xc = mg.x[l + 1].data();
  std::fill(x, x + n, 0.0);
  smoothReference(op, b, x, mg.settings.preSweeps, true);
  applyOperatorReference(op, x, r);
  // r now holds the residual b - A x.
  for (std::size_t k = 0; k < n; ++k) r[k] = b[k] - r[k];
  restrictResidual(op, r, coarse, bc);
  cycleLevel(mg, l + 1, bc, xc);
  prolongCorrection(op, coarse, xc, x);
  smoothReference(op, b, x, mg.settings.postSweeps, false);
}

}  // namespace

void restrictResidual(const MeshOperator& op, const double* r, const MeshOperator& coarse, double* bc) {
  // bc accumulates sums, so it must start at zero.
  std::fill(bc, bc + nodesOf(coarse), 0.0);
  for (int i = 0; i < op.nx; ++i)
    for (int j = 0; j < op.ny; ++j)
      bc[static_cast<std::size_t>(i / 2) * coarse.ny + j / 2] += r[static_cast<std::size_t>(i) * op.ny + j];
}

void prolongCorrection(const MeshOperator& op, const MeshOperator& coarse, const double* xc, double* x) {
  for (int i = 0; i < op.nx; ++i)
    for (int j = 0; j < op.ny; ++j)
      x[static_cast<std::size_t>(i) * op.ny + j] += xc[static_cast<std::size_t>(i / 2) * coarse.ny + j / 2];
}

void buildPlainMultigrid(PlainMultigrid& mg, const MeshOperator& fine, const MultigridSettings& settings) {
  // Resetting drops any earlier hierarchy, so levels and buffers are never appended to stale ones.
  mg = PlainMultigrid{};
  mg.settings = settings;
  mg.levels.push_back(fine);
  const long long coarsest = std::min<long long>(settings.coarsestNodes, maxCoarsestNodes);
  while (static_cast<long long>(nodesOf(mg.levels.back())) > coarsest)
    mg.levels.push_back(coarsenOperator(mg.levels.back(), settings.coarseEdgeScale));
  mg.coarsestInverse = coarsestInverse(mg.levels.back());
  for (const MeshOperator& op : mg.levels) {
    mg.x.emplace_back(nodesOf(op), 0.0);
    mg.b.emplace_back(nodesOf(op), 0.0);
    mg.r.emplace_back(nodesOf(op), 0.0);
  }
}

void vcycleReference(PlainMultigrid& mg, const double* r, double* z) { cycleLevel(mg, 0, r, z); }
