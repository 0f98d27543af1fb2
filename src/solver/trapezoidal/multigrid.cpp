#include "solver/trapezoidal/multigrid.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "solver/trapezoidal/coarsest_solve.h"
#include "solver/trapezoidal/parity_rows.h"

using trapezoidal_detail::Index;
using trapezoidal_detail::splitByParity;

// prolongation: each coarse node's mass is the sum of its free fine nodes',
// each coarse edge the sum of the fine edges crossing between the two
// aggregates; edges inside an aggregate drop out. An aggregate of held nodes
// only is held.
MeshOperator coarsenOperator(const MeshOperator& fine, double edgeScale) {
  MeshOperator c;
  const int nx = fine.nx;
  const int ny = fine.ny;
  c.nx = (nx + 1) / 2;
  c.ny = (ny + 1) / 2;
  const std::size_t count = static_cast<std::size_t>(c.nx) * c.ny;
  c.mass.assign(count, 0.0);
  c.wx.assign(count, 0.0);
  c.wy.assign(count, 0.0);
  std::vector<std::uint8_t> heldFine(static_cast<std::size_t>(nx) * ny, 0);
  for (std::int32_t k : fine.heldNodes) heldFine[static_cast<std::size_t>(k)] = 1;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      const Index kc = static_cast<Index>(i / 2) * c.ny + j / 2;
      if (!heldFine[static_cast<std::size_t>(k)]) c.mass[kc] += fine.mass[k];
      if (i + 1 < nx && (i & 1)) c.wx[kc] += fine.wx[k];  // crosses to aggregate row i/2 + 1
      if (j + 1 < ny && (j & 1)) c.wy[kc] += fine.wy[k];
    }
  if (edgeScale != 1.0)
    for (std::size_t k = 0; k < count; ++k) {
      c.wx[k] *= edgeScale;
      c.wy[k] *= edgeScale;
    }
  for (int i = 0; i < c.nx; ++i)
    for (int j = 0; j < c.ny; ++j) {
      const Index k = static_cast<Index>(i) * c.ny + j;
      double edges = c.wx[k] + c.wy[k];
      if (i > 0) edges += c.wx[k - c.ny];
      if (j > 0) edges += c.wy[k - 1];
      if (c.mass[k] == 0.0 && edges == 0.0) {
        c.mass[k] = 1.0;
        c.heldNodes.push_back(static_cast<std::int32_t>(k));
      }
    }
  computeInverseDiagonal(c);
  return c;
}


void buildMultigrid(Multigrid& mg, MeshOperator fine) {
  const MultigridSettings settings = mg.settings;
  mg = Multigrid{};
  mg.settings = settings;
  mg.zeros.assign(static_cast<std::size_t>(std::max(fine.nx, fine.ny)) + 1, 0.0);
  mg.zerosFloat.assign(mg.zeros.size(), 0.0f);
  mg.levels.emplace_back();
  mg.levels.back().op = std::move(fine);
  while (static_cast<long long>(mg.levels.back().op.nx) * mg.levels.back().op.ny > std::min<long long>(settings.coarsestNodes, maxCoarsestNodes)) {
    MeshOperator c = coarsenOperator(mg.levels.back().op, settings.coarseEdgeScale);
    mg.levels.emplace_back();
    mg.levels.back().op = std::move(c);
  }
  if (mg.levels.size() > 1) mg.fineRhs.assign(mg.levels[0].op.mass.size(), 0.0f);
  for (std::size_t l = 1; l < mg.levels.size(); ++l) {
    MultigridLevel& level = mg.levels[l];
    const std::size_t n = level.op.mass.size();
    level.x.assign(n, 0.0f);
    level.b.assign(n, 0.0f);
  }
  makeCoarsestInverse(mg);
  // The smoother's coefficients in single precision, like the cycle's
  // vectors and arithmetic. A coarse level keeps nothing else; the finest
  // keeps its operator for the conjugate gradients.
  for (std::size_t l = 0; l < mg.levels.size(); ++l) {
    MultigridLevel& level = mg.levels[l];
    Smoother& sm = level.smoother;
    sm.nx = level.op.nx;
    sm.ny = level.op.ny;
    sm.wx.assign(level.op.wx.begin(), level.op.wx.end());
    sm.wy.assign(level.op.wy.begin(), level.op.wy.end());
    sm.invDiag.assign(level.op.invDiag.begin(), level.op.invDiag.end());
    for (std::vector<float>* a : {&sm.wx, &sm.wy, &sm.invDiag}) splitByParity(*a, sm.nx, sm.ny);
    if (l > 0) {
      const int nx = level.op.nx;
      const int ny = level.op.ny;
      level.op = MeshOperator{};
      level.op.nx = nx;
      level.op.ny = ny;
    }
    level.op.invDiag = std::vector<double>{};
  }
}
