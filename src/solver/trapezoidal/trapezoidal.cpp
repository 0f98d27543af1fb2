#include "solver/trapezoidal/trapezoidal.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "common/simd.h"
#include "solver/trapezoidal/conjugate_gradients.h"
#include "solver/trapezoidal/conjugate_gradients_ref.h"
#include "solver/trapezoidal/rank_rows.h"
#include "solver/trapezoidal/thread_team.h"

namespace {

using Index = std::ptrdiff_t;

}  // namespace

void prepareTrapezoidal(TrapezoidalMesh& mesh, int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                        const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode, double dt,
                        const std::vector<std::int32_t>& heldNodes, bool parallel,
                        const std::vector<PackageBranch>& packages) {
  const double tolerance = mesh.tolerance;
  const int maxIterations = mesh.maxIterations;
  const bool reference = mesh.reference;
  const MultigridSettings settings = mesh.multigrid.settings;
  mesh = TrapezoidalMesh{};
  mesh.tolerance = tolerance;
  mesh.maxIterations = maxIterations;
  mesh.reference = reference;
  mesh.multigrid.settings = settings;
  mesh.nx = nx;
  mesh.ny = ny;
  mesh.dt = dt;
  mesh.parallel = parallel && !reference;  // the plain twins run on one thread
  const double h = dt;
  const std::size_t nodes = static_cast<std::size_t>(nx) * ny;

  mesh.massOverStep.resize(nodes);
  for (std::size_t k = 0; k < nodes; ++k) mesh.massOverStep[k] = 2.0 * cNode.data[k] / h;
  auto branchTerms = [h](const Array2D<double>& r, const Array2D<double>& l, std::vector<double>& w,
                         std::vector<double>& decay, std::vector<double>& carry) {
    const std::size_t n = r.data.size();
    w.resize(n);
    decay.resize(n);
    carry.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
      w[e] = trapezoidalWeight(l.data[e], r.data[e], h);
      decay[e] = trapezoidalDecay(l.data[e], r.data[e], h);
      carry[e] = trapezoidalCarry(l.data[e], r.data[e], h);
    }
  };
  branchTerms(rX, lX, mesh.wX, mesh.decayX, mesh.carryX);
  branchTerms(rY, lY, mesh.wY, mesh.decayY, mesh.carryY);
  mesh.held.assign(nodes, 0);
  for (std::int32_t k : heldNodes) mesh.held[static_cast<std::size_t>(k)] = 1;
  // Each pad once, in node order (the right-hand side adds its edges' terms
  // pad by pad).
  mesh.heldNodes.clear();
  for (std::size_t k = 0; k < nodes; ++k)
    if (mesh.held[k]) mesh.heldNodes.push_back(static_cast<std::int32_t>(k));

  // The fine operator: a pad's row is the identity; its edges move to its
  // neighbours' diagonals (the pad voltage goes to their right-hand sides).
  MeshOperator op;
  op.nx = nx;
  op.ny = ny;
  op.mass = mesh.massOverStep;
  op.wx.assign(nodes, 0.0);
  op.wy.assign(nodes, 0.0);
  auto edge = [&](Index a, Index b, double w, double& slot) {
    const bool heldA = mesh.held[static_cast<std::size_t>(a)] != 0;
    const bool heldB = mesh.held[static_cast<std::size_t>(b)] != 0;
    if (!heldA && !heldB) slot = w;
    else if (heldA && !heldB) op.mass[static_cast<std::size_t>(b)] += w;
    else if (!heldA && heldB) op.mass[static_cast<std::size_t>(a)] += w;
  };
  for (int i = 0; i + 1 < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      edge(k, k + ny, mesh.wX[static_cast<std::size_t>(k)], op.wx[static_cast<std::size_t>(k)]);
    }
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      edge(k, k + 1, mesh.wY[static_cast<std::size_t>(i) * (ny - 1) + j], op.wy[static_cast<std::size_t>(k)]);
    }
  preparePackage(mesh.package, packages, h);
  addPackageDiagonal(mesh.package, op.mass);
  for (std::int32_t k : heldNodes) op.mass[static_cast<std::size_t>(k)] = 1.0;
  op.heldNodes = heldNodes;
  computeInverseDiagonal(op);
  if (reference) buildPlainMultigrid(mesh.plain, op, mesh.multigrid.settings);
  buildMultigrid(mesh.multigrid, std::move(op));

  mesh.charge.assign(nodes, 0.0);
  mesh.z.assign(nodes, 0.0f);
  for (std::vector<double>* v : {&mesh.rhs, &mesh.r, &mesh.p, &mesh.q}) v->assign(nodes, 0.0);
  for (std::vector<double>* v : {&mesh.rowDot, &mesh.rowMax, &mesh.rowPq}) v->assign(static_cast<std::size_t>(nx), 0.0);
}

namespace {


// Row i of the right-hand side, without the pads' terms; clears the row's
// charges.
// (No array here overlaps another: __restrict lets the compiler vectorise
// the row without checking.)
MESHVOLT_STEP_CLONES void rightHandSideRow(const TrapezoidalMesh& mesh, int i, const double* __restrict v,
                                          const double* __restrict iX, const double* __restrict iY,
                                          double* __restrict rhs, double* __restrict charge) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const double twoOverH = 2.0 / mesh.dt;
  const double* __restrict mass = mesh.massOverStep.data();
  const double* __restrict wX = mesh.wX.data();
  const double* __restrict carryX = mesh.carryX.data();
  const double* __restrict wY = mesh.wY.data();
  const double* __restrict carryY = mesh.carryY.data();
    const Index row = static_cast<Index>(i) * ny;
    const Index branchRow = static_cast<Index>(i) * (ny - 1);
    // Node (i, j) with the branches that exist around it; on the inner
    // columns every test is a compile-time true (the loop vectorises).
    auto node = [&](int j, auto above, auto below, auto left, auto right) {
      const Index k = row + j;
      double s = mass[k] * v[k] + twoOverH * charge[k];
      if (above) s += wX[k - ny] * (v[k - ny] - v[k]) + carryX[k - ny] * iX[k - ny];  // (i-1,j) enters k
      if (below) s -= wX[k] * (v[k] - v[k + ny]) + carryX[k] * iX[k];                // (i,j) leaves k
      if (left) {                                                                     // (i,j-1) enters k
        const Index e = branchRow + j - 1;
        s += wY[e] * (v[k - 1] - v[k]) + carryY[e] * iY[e];
      }
      if (right) {  // (i,j) leaves k
        const Index e = branchRow + j;
        s -= wY[e] * (v[k] - v[k + 1]) + carryY[e] * iY[e];
      }
      rhs[k] = s;
    };
    const bool above = i > 0;
    const bool below = i + 1 < nx;
    if (above && below && ny >= 3) {
      node(0, std::true_type{}, std::true_type{}, false, true);
      for (int j = 1; j + 1 < ny; ++j) node(j, std::true_type{}, std::true_type{}, std::true_type{}, std::true_type{});
      node(ny - 1, std::true_type{}, std::true_type{}, true, false);
    } else {
      for (int j = 0; j < ny; ++j) node(j, above, below, j > 0, j + 1 < ny);
    }
    std::fill(charge + row, charge + row + ny, 0.0);
}

// Right-hand side from the state at t: (2C/h) v + 2Q/h + sum of +-F over
// the node's branches, then w * the new pad voltage across each pad's edge
// (a pad's own row is its new voltage). Clears the charges it used, row by
// row as it reads them.
// (Rows [r0, r1) of the mesh's own terms: a rank makes its slab's.)
void assembleRightHandSide(TrapezoidalMesh& mesh, const double* v, const double* iX, const double* iY,
                           double heldVoltage, int r0, int r1) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const bool parallel = mesh.parallel;
  double* rhs = mesh.rhs.data();
  double* charge = mesh.charge.data();
  const double* wX = mesh.wX.data();
  const double* wY = mesh.wY.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = r0; i < r1; ++i) rightHandSideRow(mesh, i, v, iX, iY, rhs, charge);
  // The pads: each free neighbour gets w v_pad' for the edge to the pad.
  const std::uint8_t* held = mesh.held.data();
  for (std::int32_t pad : mesh.heldNodes) {
    const Index k = pad;
    const int i = static_cast<int>(k / ny);
    const int j = static_cast<int>(k % ny);
    if (i > 0 && !held[k - ny]) rhs[k - ny] += wX[k - ny] * heldVoltage;
    if (i + 1 < nx && !held[k + ny]) rhs[k + ny] += wX[k] * heldVoltage;
    if (j > 0 && !held[k - 1]) rhs[k - 1] += wY[static_cast<Index>(i) * (ny - 1) + j - 1] * heldVoltage;
    if (j + 1 < ny && !held[k + 1]) rhs[k + 1] += wY[static_cast<Index>(i) * (ny - 1) + j] * heldVoltage;
  }
  for (std::int32_t pad : mesh.heldNodes) rhs[pad] = heldVoltage;
  addPackageRightHandSide(mesh.package, v, rhs, heldVoltage);
}

// The new branch currents of row i: i' = a i + w (dv' + dv).
MESHVOLT_STEP_CLONES void currentsRow(const TrapezoidalMesh& mesh, int i, const double* v, const double* vOld,
                                     double* iX, double* iY) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const double* decayX = mesh.decayX.data();
  const double* wX = mesh.wX.data();
  const double* decayY = mesh.decayY.data();
  const double* wY = mesh.wY.data();
  const Index row = static_cast<Index>(i) * ny;
  if (i + 1 < nx)
    for (int j = 0; j < ny; ++j) {
      const Index k = row + j;
      iX[k] = decayX[k] * iX[k] + wX[k] * ((v[k] - v[k + ny]) + (vOld[k] - vOld[k + ny]));
    }
  const Index branchRow = static_cast<Index>(i) * (ny - 1);
  for (int j = 0; j + 1 < ny; ++j) {
    const Index k = row + j;
    const Index e = branchRow + j;
    iY[e] = decayY[e] * iY[e] + wY[e] * ((v[k] - v[k + 1]) + (vOld[k] - vOld[k + 1]));
  }
}

void updateCurrents(const TrapezoidalMesh& mesh, const double* v, const double* vOld, double* iX, double* iY, int r0,
                    int r1) {
#pragma omp parallel for schedule(static) if (mesh.parallel)
  for (int i = r0; i < r1; ++i) currentsRow(mesh, i, v, vOld, iX, iY);
}
}  // namespace

TrapezoidalStepResult trapezoidalStep(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                      Array2D<double>& iX, Array2D<double>& iY, double heldVoltage) {
  assembleRightHandSide(mesh, v.data.data(), iX.data.data(), iY.data.data(), heldVoltage, 0, mesh.nx);
  const TrapezoidalStepResult result =
      mesh.reference ? conjugateGradientsReference(mesh, v.data.data(), vOld.data.data(), heldVoltage)
                     : conjugateGradients(mesh, v.data.data(), vOld.data.data(), heldVoltage);
  ++mesh.steps;
  mesh.iterations += result.iterations;
  mesh.mostIterations = std::max(mesh.mostIterations, result.iterations);
  if (result.converged) {
    updateCurrents(mesh, v.data.data(), vOld.data.data(), iX.data.data(), iY.data.data(), 0, mesh.nx);
    updatePackageCurrents(mesh.package, v.data.data(), vOld.data.data(), heldVoltage);
  }
  return result;
}

namespace {

// Whether the ranks share the step's solve: a mesh too small to share, the
// plain twins and the package branches (their currents are the whole
// package's) are solved whole by every rank alike.
bool sharedOnRanks(const TrapezoidalMesh& mesh, const trapezoidal_detail::RankRows& ranks) {
  return !mesh.reference && mesh.package.node.empty() && ranksShareSolve(ranks);
}

}  // namespace

void trapezoidalRankNodes(const TrapezoidalMesh& mesh, const trapezoidal_detail::RankRows& ranks,
                          std::size_t& firstNode, std::size_t& endNode) {
  firstNode = 0;
  endNode = static_cast<std::size_t>(mesh.nx) * mesh.ny;
  if (!sharedOnRanks(mesh, ranks)) return;
  const trapezoidal_detail::RowBlock own = ranks.blocks[0][static_cast<std::size_t>(ranks.rank)];
  firstNode = static_cast<std::size_t>(own.begin) * mesh.ny;
  endNode = static_cast<std::size_t>(own.end) * mesh.ny;
}

TrapezoidalStepResult trapezoidalStepOnRanks(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                             Array2D<double>& iX, Array2D<double>& iY, double heldVoltage,
                                             trapezoidal_detail::RankRows& ranks) {
  using namespace trapezoidal_detail;
  if (!sharedOnRanks(mesh, ranks)) return trapezoidalStep(mesh, v, vOld, iX, iY, heldVoltage);
  const int ny = mesh.ny;
  const RowBlock own = ranks.blocks[0][static_cast<std::size_t>(ranks.rank)];
  // Reads (and clears) the charges of the own rows only: those of the other
  // rows are the other ranks' to use, and left as they are here.
  assembleRightHandSide(mesh, v.data.data(), iX.data.data(), iY.data.data(), heldVoltage, own.begin, own.end);
  ranks.arrays = solveArrays(mesh, v.data.data(), ranks);
  const TrapezoidalStepResult result = conjugateGradientsOnRanks(mesh, v.data.data(), vOld.data.data(), heldVoltage, ranks);
  // The rows of v and vOld beside the slab: the currents of the row above
  // the slab and the next right-hand side read them.
  const int d = static_cast<int>(sizeof(double));
  RankArray solution{v.data.data(), d, ny, 0, false, roleStepEnd};
  solution.wholeOnRoot = ranks.rootReadsWholeSolution;
  ranks.arrays = {solution, RankArray{vOld.data.data(), d, ny, 0, false, roleStepEnd}};
  exchangeRankRows(ranks, Meeting{roleStepEnd, 0});
  ranks.arrays.clear();
  ++mesh.steps;
  mesh.iterations += result.iterations;
  mesh.mostIterations = std::max(mesh.mostIterations, result.iterations);
  if (result.converged) {
    updateCurrents(mesh, v.data.data(), vOld.data.data(), iX.data.data(), iY.data.data(), std::max(own.begin - 1, 0),
                   own.end);
    updatePackageCurrents(mesh.package, v.data.data(), vOld.data.data(), heldVoltage);
  }
  return result;
}
