#include "solver/trapezoidal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace {

using Index = std::ptrdiff_t;

// The operator's diagonal: mass plus every edge weight at the node.
void computeInverseDiagonal(MeshOperator& op) {
  const int nx = op.nx;
  const int ny = op.ny;
  op.invDiag.assign(op.mass.size(), 0.0);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      double d = op.mass[k] + op.wx[k] + op.wy[k];
      if (i > 0) d += op.wx[k - ny];
      if (j > 0) d += op.wy[k - 1];
      op.invDiag[k] = 1.0 / d;
    }
}

// sum_m w_km x_m over node k's neighbours.
inline double neighbourSum(const MeshOperator& op, const double* x, int i, int j) {
  const int ny = op.ny;
  const Index k = static_cast<Index>(i) * ny + j;
  double s = 0.0;
  if (i > 0) s += op.wx[k - ny] * x[k - ny];
  if (i + 1 < op.nx) s += op.wx[k] * x[k + ny];
  if (j > 0) s += op.wy[k - 1] * x[k - 1];
  if (j + 1 < ny) s += op.wy[k] * x[k + 1];
  return s;
}

// Row k of A x: mass x_k plus each edge's weight times (x_k - x_m).
inline double operatorRow(const MeshOperator& op, const double* x, int i, int j) {
  const int ny = op.ny;
  const Index k = static_cast<Index>(i) * ny + j;
  const double xk = x[k];
  double s = op.mass[k] * xk;
  if (i > 0) s += op.wx[k - ny] * (xk - x[k - ny]);
  if (i + 1 < op.nx) s += op.wx[k] * (xk - x[k + ny]);
  if (j > 0) s += op.wy[k - 1] * (xk - x[k - 1]);
  if (j + 1 < ny) s += op.wy[k] * (xk - x[k + 1]);
  return s;
}

// One Gauss-Seidel half-sweep over the nodes with (i + j) % 2 == colour. No
// node of a colour neighbours another of it, so the order (and the thread
// that does a row) does not matter.
void colourSweep(const MeshOperator& op, const double* b, double* x, int colour, bool parallel) {
  const int nx = op.nx;
  const int ny = op.ny;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    const int first = (colour + i) & 1;
    if (i == 0 || i + 1 == nx || ny < 3) {
      for (int j = first; j < ny; j += 2) {
        const Index k = static_cast<Index>(i) * ny + j;
        x[k] = (b[k] + neighbourSum(op, x, i, j)) * op.invDiag[k];
      }
      continue;
    }
    // An inner row: every node but the two ends has all four neighbours, so
    // the sum is written out without tests, in neighbourSum's order.
    const Index row = static_cast<Index>(i) * ny;
    const double* xm = x + row - ny;
    double* x0 = x + row;
    const double* xp = x + row + ny;
    const double* wxm = op.wx.data() + row - ny;
    const double* wx0 = op.wx.data() + row;
    const double* wy0 = op.wy.data() + row;
    const double* b0 = b + row;
    const double* inv = op.invDiag.data() + row;
    if (first == 0) x0[0] = (b0[0] + neighbourSum(op, x, i, 0)) * inv[0];
    for (int j = first == 0 ? 2 : 1; j + 1 < ny; j += 2) {
      double sum = 0.0;
      sum += wxm[j] * xm[j];
      sum += wx0[j] * xp[j];
      sum += wy0[j - 1] * x0[j - 1];
      sum += wy0[j] * x0[j + 1];
      x0[j] = (b0[j] + sum) * inv[j];
    }
    if (((ny - 1 - first) & 1) == 0) x0[ny - 1] = (b0[ny - 1] + neighbourSum(op, x, i, ny - 1)) * inv[ny - 1];
  }
}

// The Galerkin operator of 2x2 aggregation with piecewise-constant
// prolongation: each coarse node's mass is the sum of its free fine nodes',
// each coarse edge the sum of the fine edges crossing between the two
// aggregates; edges inside an aggregate drop out. An aggregate of held nodes
// only is held.
MeshOperator coarsen(const MeshOperator& fine) {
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

// The coarsest operator as a dense matrix, factorised by Cholesky in place
// (row-major, lower triangle).
void factorCoarsest(Multigrid& mg) {
  const MeshOperator& op = mg.levels.back().op;
  const int n = op.nx * op.ny;
  mg.coarseSize = n;
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  auto at = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * n + c]; };
  for (int i = 0; i < op.nx; ++i)
    for (int j = 0; j < op.ny; ++j) {
      const int k = i * op.ny + j;
      at(k, k) = 1.0 / op.invDiag[k];
      if (i + 1 < op.nx) at(k, k + op.ny) = at(k + op.ny, k) = -op.wx[k];
      if (j + 1 < op.ny) at(k, k + 1) = at(k + 1, k) = -op.wy[k];
    }
  for (int c = 0; c < n; ++c) {
    double d = at(c, c);
    for (int m = 0; m < c; ++m) d -= at(c, m) * at(c, m);
    at(c, c) = std::sqrt(d);
    for (int r = c + 1; r < n; ++r) {
      double s = at(r, c);
      for (int m = 0; m < c; ++m) s -= at(r, m) * at(c, m);
      at(r, c) = s / at(c, c);
    }
  }
  mg.coarseFactor = std::move(a);
}

void solveCoarsest(const Multigrid& mg, const double* b, double* x) {
  const int n = mg.coarseSize;
  const double* a = mg.coarseFactor.data();
  for (int r = 0; r < n; ++r) {
    double s = b[r];
    for (int m = 0; m < r; ++m) s -= a[static_cast<std::size_t>(r) * n + m] * x[m];
    x[r] = s / a[static_cast<std::size_t>(r) * n + r];
  }
  for (int r = n - 1; r >= 0; --r) {
    double s = x[r];
    for (int m = r + 1; m < n; ++m) s -= a[static_cast<std::size_t>(m) * n + r] * x[m];
    x[r] = s / a[static_cast<std::size_t>(r) * n + r];
  }
}

void vCycle(Multigrid& mg, std::size_t level, const double* b, double* x) {
  if (level + 1 == mg.levels.size()) {
    solveCoarsest(mg, b, x);
    return;
  }
  MultigridLevel& fineLevel = mg.levels[level];
  const MeshOperator& op = fineLevel.op;
  const int nx = op.nx;
  const int ny = op.ny;
  const bool parallel = mg.parallel && static_cast<long long>(nx) * ny >= mg.parallelLevelNodes;
  std::fill(x, x + static_cast<Index>(nx) * ny, 0.0);
  colourSweep(op, b, x, 0, parallel);
  colourSweep(op, b, x, 1, parallel);

  // Residual, summed over each aggregate into the coarse right-hand side.
  double* r = fineLevel.r.data();
  applyOperator(op, x, r, parallel);
  MultigridLevel& coarse = mg.levels[level + 1];
  const int cny = coarse.op.ny;
  const int cnx = coarse.op.nx;
  double* bc = coarse.b.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int ic = 0; ic < cnx; ++ic)
    for (int jc = 0; jc < cny; ++jc) {
      double s = 0.0;
      for (int i = 2 * ic; i < std::min(2 * ic + 2, nx); ++i)
        for (int j = 2 * jc; j < std::min(2 * jc + 2, ny); ++j) {
          const Index k = static_cast<Index>(i) * ny + j;
          s += b[k] - r[k];
        }
      bc[static_cast<Index>(ic) * cny + jc] = s;
    }
  double* xc = coarse.x.data();
  vCycle(mg, level + 1, bc, xc);
  if (level + 2 < mg.levels.size()) {
    // W-cycle: a second cycle on the coarse level's own residual. Piecewise-
    // constant aggregation loses accuracy level by level in a V-cycle; two
    // visits keep the iteration count flat as meshes grow, for about twice
    // the fine level's work in all the coarse levels together.
    const bool coarseParallel = mg.parallel && static_cast<long long>(cnx) * cny >= mg.parallelLevelNodes;
    const Index n = static_cast<Index>(cnx) * cny;
    double* t = coarse.t.data();
    double* e = coarse.e.data();
    applyOperator(coarse.op, xc, t, coarseParallel);
#pragma omp parallel for schedule(static) if (coarseParallel)
    for (Index k = 0; k < n; ++k) t[k] = bc[k] - t[k];
    vCycle(mg, level + 1, t, e);
#pragma omp parallel for schedule(static) if (coarseParallel)
    for (Index k = 0; k < n; ++k) xc[k] += e[k];
  }

  // Piecewise-constant correction; held nodes keep their value.
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) x[static_cast<Index>(i) * ny + j] += xc[static_cast<Index>(i / 2) * cny + j / 2];
  for (std::int32_t k : op.heldNodes) x[k] = b[k] * op.invDiag[k];

  colourSweep(op, b, x, 1, parallel);
  colourSweep(op, b, x, 0, parallel);
}

}  // namespace

void applyOperatorReference(const MeshOperator& op, const double* x, double* y) {
  const int nx = op.nx;
  const int ny = op.ny;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) y[static_cast<Index>(i) * ny + j] = operatorRow(op, x, i, j);
}

void applyOperator(const MeshOperator& op, const double* x, double* y, bool parallel) {
  const int nx = op.nx;
  const int ny = op.ny;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    const Index row = static_cast<Index>(i) * ny;
    if (i == 0 || i + 1 == nx || ny < 3) {
      for (int j = 0; j < ny; ++j) y[row + j] = operatorRow(op, x, i, j);
      continue;
    }
    // An inner row, written out without tests in operatorRow's order.
    const double* xm = x + row - ny;
    const double* x0 = x + row;
    const double* xp = x + row + ny;
    const double* m0 = op.mass.data() + row;
    const double* wxm = op.wx.data() + row - ny;
    const double* wx0 = op.wx.data() + row;
    const double* wy0 = op.wy.data() + row;
    double* y0 = y + row;
    y0[0] = operatorRow(op, x, i, 0);
    for (int j = 1; j + 1 < ny; ++j) {
      const double xk = x0[j];
      double sum = m0[j] * xk;
      sum += wxm[j] * (xk - xm[j]);
      sum += wx0[j] * (xk - xp[j]);
      sum += wy0[j - 1] * (xk - x0[j - 1]);
      sum += wy0[j] * (xk - x0[j + 1]);
      y0[j] = sum;
    }
    y0[ny - 1] = operatorRow(op, x, i, ny - 1);
  }
}

void buildMultigrid(Multigrid& mg, MeshOperator fine, bool parallel) {
  mg = Multigrid{};
  mg.parallel = parallel;
  constexpr long long coarsestNodes = 64;
  mg.levels.emplace_back();
  mg.levels.back().op = std::move(fine);
  while (static_cast<long long>(mg.levels.back().op.nx) * mg.levels.back().op.ny > coarsestNodes) {
    MeshOperator c = coarsen(mg.levels.back().op);
    mg.levels.emplace_back();
    mg.levels.back().op = std::move(c);
  }
  for (std::size_t l = 0; l < mg.levels.size(); ++l) {
    MultigridLevel& level = mg.levels[l];
    const std::size_t n = level.op.mass.size();
    level.r.assign(n, 0.0);
    if (l > 0) {
      level.x.assign(n, 0.0);
      level.b.assign(n, 0.0);
      level.t.assign(n, 0.0);
      level.e.assign(n, 0.0);
    }
  }
  factorCoarsest(mg);
}

void multigridPrecondition(Multigrid& mg, const double* r, double* z) {
  if (mg.levels.size() == 1) {
    solveCoarsest(mg, r, z);
    return;
  }
  vCycle(mg, 0, r, z);
}

DotAndMax rowOrderedDotAndMax(const double* a, const double* b, int nx, int ny, bool parallel) {
  std::vector<double> rowSum(static_cast<std::size_t>(nx), 0.0);
  double largest = 0.0;
#pragma omp parallel for schedule(static) reduction(max : largest) if (parallel)
  for (int i = 0; i < nx; ++i) {
    double s = 0.0;
    const Index base = static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) {
      s += a[base + j] * b[base + j];
      largest = std::max(largest, std::fabs(b[base + j]));
    }
    rowSum[static_cast<std::size_t>(i)] = s;
  }
  DotAndMax result;
  for (double s : rowSum) result.dot += s;
  result.largest = largest;
  return result;
}

double rowOrderedDot(const double* a, const double* b, int nx, int ny, bool parallel) {
  std::vector<double> rowSum(static_cast<std::size_t>(nx), 0.0);
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    double s = 0.0;
    const Index base = static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) s += a[base + j] * b[base + j];
    rowSum[static_cast<std::size_t>(i)] = s;
  }
  double total = 0.0;
  for (double s : rowSum) total += s;
  return total;
}

void prepareTrapezoidal(TrapezoidalMesh& mesh, int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                        const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode, double dt,
                        const std::vector<std::int32_t>& heldNodes, bool parallel,
                        const std::vector<PackageBranch>& packages) {
  const double tolerance = mesh.tolerance;
  const int maxIterations = mesh.maxIterations;
  mesh = TrapezoidalMesh{};
  mesh.tolerance = tolerance;
  mesh.maxIterations = maxIterations;
  mesh.nx = nx;
  mesh.ny = ny;
  mesh.dt = dt;
  mesh.parallel = parallel;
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
  mesh.heldNodes = heldNodes;
  mesh.held.assign(nodes, 0);
  for (std::int32_t k : heldNodes) mesh.held[static_cast<std::size_t>(k)] = 1;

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
  buildMultigrid(mesh.multigrid, std::move(op), parallel);

  mesh.charge.assign(nodes, 0.0);
  for (std::vector<double>* v : {&mesh.rhs, &mesh.r, &mesh.z, &mesh.p, &mesh.q}) v->assign(nodes, 0.0);
}

TrapezoidalStepResult trapezoidalStep(TrapezoidalMesh& mesh, Array2D<double>& vArray, Array2D<double>& vOldArray,
                                      Array2D<double>& iXArray, Array2D<double>& iYArray, double heldVoltage) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const Index nodes = static_cast<Index>(nx) * ny;
  const double twoOverH = 2.0 / mesh.dt;
  const bool parallel = mesh.parallel;
  const MeshOperator& op = mesh.multigrid.levels[0].op;
  double* v = vArray.data.data();
  double* vOld = vOldArray.data.data();
  double* iX = iXArray.data.data();
  double* iY = iYArray.data.data();
  double* rhs = mesh.rhs.data();
  double* charge = mesh.charge.data();
  const std::uint8_t* held = mesh.held.data();

  // Right-hand side from the state at t: (2C/h) v + sum of +-F over the
  // node's branches + 2Q/h, and w * the new pad voltage across a pad's edge.
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      if (held[k]) {
        rhs[k] = heldVoltage;
        continue;
      }
      double s = mesh.massOverStep[k] * v[k] + twoOverH * charge[k];
      if (i > 0) {  // x-branch (i-1,j) enters k
        const Index e = k - ny;
        s += mesh.wX[e] * (v[k - ny] - v[k]) + mesh.carryX[e] * iX[e];
        if (held[k - ny]) s += mesh.wX[e] * heldVoltage;
      }
      if (i + 1 < nx) {  // x-branch (i,j) leaves k
        const Index e = k;
        s -= mesh.wX[e] * (v[k] - v[k + ny]) + mesh.carryX[e] * iX[e];
        if (held[k + ny]) s += mesh.wX[e] * heldVoltage;
      }
      if (j > 0) {  // y-branch (i,j-1) enters k
        const Index e = static_cast<Index>(i) * (ny - 1) + j - 1;
        s += mesh.wY[e] * (v[k - 1] - v[k]) + mesh.carryY[e] * iY[e];
        if (held[k - 1]) s += mesh.wY[e] * heldVoltage;
      }
      if (j + 1 < ny) {  // y-branch (i,j) leaves k
        const Index e = static_cast<Index>(i) * (ny - 1) + j;
        s -= mesh.wY[e] * (v[k] - v[k + 1]) + mesh.carryY[e] * iY[e];
        if (held[k + 1]) s += mesh.wY[e] * heldVoltage;
      }
      rhs[k] = s;
    }
  addPackageRightHandSide(mesh.package, v, rhs, heldVoltage);
  std::fill(charge, charge + nodes, 0.0);

  // Warm start: v becomes 2v - vOld (the pads their new voltage) and vOld
  // keeps v at t.
#pragma omp parallel for schedule(static) if (parallel)
  for (Index k = 0; k < nodes; ++k) {
    const double now = v[k];
    v[k] = held[k] ? heldVoltage : 2.0 * now - vOld[k];
    vOld[k] = now;
  }

  // Conjugate gradients on A v = rhs. The preconditioned residual z = M r
  // is the V-cycle's estimate of the error left in v; the iteration stops
  // once its largest entry is below the tolerance.
  double* r = mesh.r.data();
  double* z = mesh.z.data();
  double* p = mesh.p.data();
  double* q = mesh.q.data();
  TrapezoidalStepResult result;
  applyOperator(op, v, q, parallel);
#pragma omp parallel for schedule(static) if (parallel)
  for (Index k = 0; k < nodes; ++k) r[k] = rhs[k] - q[k];
  multigridPrecondition(mesh.multigrid, r, z);
  DotAndMax rz = rowOrderedDotAndMax(r, z, nx, ny, parallel);
  double estimate = rz.largest;
  double rzOld = 0.0;
  int iteration = 0;
  bool finite = std::isfinite(estimate) && std::isfinite(rz.dot);
  while (finite && estimate > mesh.tolerance && iteration < mesh.maxIterations) {
    if (iteration == 0) {
      std::copy(z, z + nodes, p);
    } else {
      const double beta = rz.dot / rzOld;
#pragma omp parallel for schedule(static) if (parallel)
      for (Index k = 0; k < nodes; ++k) p[k] = z[k] + beta * p[k];
    }
    applyOperator(op, p, q, parallel);
    const double alpha = rz.dot / rowOrderedDot(p, q, nx, ny, parallel);
#pragma omp parallel for schedule(static) if (parallel)
    for (Index k = 0; k < nodes; ++k) {
      v[k] += alpha * p[k];
      r[k] -= alpha * q[k];
    }
    rzOld = rz.dot;
    multigridPrecondition(mesh.multigrid, r, z);
    rz = rowOrderedDotAndMax(r, z, nx, ny, parallel);
    estimate = rz.largest;
    finite = std::isfinite(estimate) && std::isfinite(rz.dot) && std::isfinite(alpha);
    ++iteration;
  }
  result.iterations = iteration;
  result.finite = finite;
  result.errorEstimate = estimate;
  result.converged = finite && estimate <= mesh.tolerance;
  ++mesh.steps;
  mesh.iterations += iteration;
  mesh.mostIterations = std::max(mesh.mostIterations, iteration);
  if (!result.converged) return result;

  // The new branch currents: i' = a i + w (dv' + dv).
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      if (i + 1 < nx)
        iX[k] = mesh.decayX[k] * iX[k] + mesh.wX[k] * ((v[k] - v[k + ny]) + (vOld[k] - vOld[k + ny]));
      if (j + 1 < ny) {
        const Index e = static_cast<Index>(i) * (ny - 1) + j;
        iY[e] = mesh.decayY[e] * iY[e] + mesh.wY[e] * ((v[k] - v[k + 1]) + (vOld[k] - vOld[k + 1]));
      }
    }
  }
  updatePackageCurrents(mesh.package, v, vOld, heldVoltage);
  return result;
}
