// The trapezoidal step against the unreduced trapezoidal equations solved
// densely, the preconditioner's symmetry, and the solver's failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <omp.h>

#include "support/dense_solve.h"
#include "support/mesh_fixture.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "solver/trapezoidal/vcycle.h"

namespace {

using solver_test::denseSolve;
using solver_test::meshState;

// sum_k a_k b_k, row by row then over the rows in order.
double rowOrderedDot(const double* a, const double* b, int nx, int ny) {
  double total = 0.0;
  for (int i = 0; i < nx; ++i) {
    double s = 0.0;
    for (int j = 0; j < ny; ++j) s += a[i * ny + j] * b[i * ny + j];
    total += s;
  }
  return total;
}

struct Branch {
  int a, b;  // node numbers, current positive from a to b
  double r, l;
  bool x;    // x-branch (else y)
  int index; // in iX or iY
};

// A package connection in the literal step: R and L from the supply to
// `node`, its current (into the node) carried from step to step.
struct LiteralPackage {
  int node;
  double r, l;
  double current = 0;
};

// One trapezoidal step of the whole circuit, written as it is stated: the
// unknowns are every node voltage (a held node's row holds it at vPad), every
// branch current and every package current at t + h. The package branches
// see the supply at vPadOld (t) and vPad (t + h).
void literalStep(const SimulationState& s, double h, const std::vector<double>& charge, double vPad,
                 std::vector<double>& v, std::vector<double>& iX, std::vector<double>& iY,
                 const std::vector<int>& held = {0}, std::vector<LiteralPackage>* packages = nullptr,
                 double vPadOld = 0) {
  const int nx = s.nx, ny = s.ny, nodes = nx * ny;
  std::vector<Branch> branches;
  for (int i = 0; i + 1 < nx; ++i)
    for (int j = 0; j < ny; ++j) branches.push_back({i * ny + j, (i + 1) * ny + j, s.rX(i, j), s.lX(i, j), true, i * ny + j});
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j)
      branches.push_back({i * ny + j, i * ny + j + 1, s.rY(i, j), s.lY(i, j), false, i * (ny - 1) + j});
  const int packageCount = packages != nullptr ? static_cast<int>(packages->size()) : 0;
  const int n = nodes + static_cast<int>(branches.size()) + packageCount;
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  std::vector<double> b(n, 0.0);
  auto current = [&](const Branch& e) { return e.x ? iX[e.index] : iY[e.index]; };
  for (int k = 0; k < nodes; ++k) {
    if (std::find(held.begin(), held.end(), k) != held.end()) {
      a[k][k] = 1.0;
      b[k] = vPad;
      continue;
    }
    // C (v' - v) - h/2 (in' - out') = h/2 (in - out) + Q
    const double c = s.cNode.data[k];
    a[k][k] = c;
    b[k] = c * v[k] + charge[k];
    for (size_t e = 0; e < branches.size(); ++e) {
      const double sign = branches[e].b == k ? 1.0 : branches[e].a == k ? -1.0 : 0.0;
      a[k][nodes + e] -= sign * h / 2;
      b[k] += sign * h / 2 * current(branches[e]);
    }
    for (int p = 0; p < packageCount; ++p)
      if ((*packages)[p].node == k) {
        a[k][n - packageCount + p] -= h / 2;
        b[k] += h / 2 * (*packages)[p].current;
      }
  }
  for (int p = 0; p < packageCount; ++p) {
    // L (i' - i) - h/2 (vPad - v'_k - R i') = h/2 (vPadOld - v_k - R i)
    const LiteralPackage& pk = (*packages)[p];
    const int row = n - packageCount + p;
    a[row][row] = pk.l + h / 2 * pk.r;
    a[row][pk.node] += h / 2;
    b[row] = pk.l * pk.current + h / 2 * (vPad + vPadOld - v[pk.node] - pk.r * pk.current);
  }
  for (size_t e = 0; e < branches.size(); ++e) {
    // L (i' - i) - h/2 (dv' - R i') = h/2 (dv - R i)
    const Branch& br = branches[e];
    const int row = nodes + static_cast<int>(e);
    const double i0 = current(br);
    a[row][row] = br.l + h / 2 * br.r;
    a[row][br.a] -= h / 2;
    a[row][br.b] += h / 2;
    b[row] = br.l * i0 + h / 2 * (v[br.a] - v[br.b] - br.r * i0);
  }
  const std::vector<double> x = denseSolve(a, b);
  for (int k = 0; k < nodes; ++k) v[k] = x[k];
  for (size_t e = 0; e < branches.size(); ++e) (branches[e].x ? iX : iY)[branches[e].index] = x[nodes + e];
  for (int p = 0; p < packageCount; ++p) (*packages)[p].current = x[n - packageCount + p];
}

TEST(Trapezoidal, StepsAsTheUnreducedEquationsOnMeshesOfEveryShape) {
  for (auto [nx, ny] : {std::pair{2, 2}, {3, 5}, {6, 4}, {9, 11}}) {
    SCOPED_TRACE(testing::Message() << nx << " x " << ny);
    SimulationState s = meshState(nx, ny, false, false);
    const double h = 3e-12;
    TrapezoidalMesh mesh;
    mesh.tolerance = 1e-15;
    prepareTrapezoidal(mesh, nx, ny, s.rX, s.lX, s.rY, s.lY, s.cNode, h, {0}, false);
    const int nodes = nx * ny;
    std::vector<double> v(s.v.data.begin(), s.v.data.end()), iX(s.iX.data.begin(), s.iX.data.end()),
        iY(s.iY.data.begin(), s.iY.data.end());
    s.vHalf.data = s.v.data;
    std::mt19937 random(5);
    for (int step = 0; step < 6; ++step) {
      std::vector<double> charge(nodes, 0.0);
      for (int k = 1; k < nodes; ++k) charge[k] = 1e-15 * (static_cast<double>(random() % 2001) - 1000.0) / 1000.0;
      const double vPad = 1.0 - 0.01 * step;  // a moving pad too
      mesh.charge = charge;
      const TrapezoidalStepResult result = trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, vPad);
      ASSERT_TRUE(result.converged);
      literalStep(s, h, charge, vPad, v, iX, iY);
      for (int k = 0; k < nodes; ++k) EXPECT_NEAR(s.v.data[k], v[k], 1e-12) << "node " << k << " step " << step;
      for (size_t e = 0; e < iX.size(); ++e) EXPECT_NEAR(s.iX.data[e], iX[e], 1e-12) << "x-branch " << e;
      for (size_t e = 0; e < iY.size(); ++e) EXPECT_NEAR(s.iY.data[e], iY[e], 1e-12) << "y-branch " << e;
      for (double q : mesh.charge) EXPECT_EQ(q, 0.0);  // the step clears the charges it used
    }
  }
}

// Several held pads and package connections (R and L, L only, R small)
// beside them, or package connections alone (no held node at all), under a
// moving supply.
TEST(Trapezoidal, PadsAndPackageConnectionsStepAsTheUnreducedEquations) {
  struct Case {
    int nx, ny;
    std::vector<int> held;
    std::vector<LiteralPackage> packages;
  };
  const std::vector<Case> cases = {
      {4, 5, {0, 19}, {{7, 0.1, 5e-12}, {12, 0.0, 2e-12}}},
      {9, 11, {}, {{0, 0.05, 5e-11}, {50, 0.2, 1e-12}, {98, 1e-3, 2e-11}}},
      {6, 4, {3, 20}, {{0, 0.5, 1e-11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    SimulationState s = meshState(c.nx, c.ny, false, false);
    const double h = 2e-12;
    std::vector<PackageBranch> branches;
    for (const LiteralPackage& p : c.packages) branches.push_back(PackageBranch{p.node, p.r, p.l});
    TrapezoidalMesh mesh;
    mesh.tolerance = 1e-15;
    std::vector<std::int32_t> held(c.held.begin(), c.held.end());
    prepareTrapezoidal(mesh, c.nx, c.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, h, held, false, branches);
    const int nodes = c.nx * c.ny;
    double supply = 0.2;
    for (int k : c.held) s.v.data[static_cast<size_t>(k)] = supply;
    mesh.package.supply = supply;
    std::vector<double> v(s.v.data.begin(), s.v.data.end()), iX(s.iX.data.begin(), s.iX.data.end()),
        iY(s.iY.data.begin(), s.iY.data.end());
    std::vector<LiteralPackage> packages = c.packages;
    s.vHalf.data = s.v.data;
    std::mt19937 random(9);
    for (int step = 0; step < 6; ++step) {
      std::vector<double> charge(nodes, 0.0);
      for (int k = 0; k < nodes; ++k) charge[k] = 1e-15 * (static_cast<double>(random() % 2001) - 1000.0) / 1000.0;
      const double next = 0.2 + 0.15 * (step + 1);
      mesh.charge = charge;
      ASSERT_TRUE(trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, next).converged);
      literalStep(s, h, charge, next, v, iX, iY, c.held, &packages, supply);
      supply = next;
      for (int k = 0; k < nodes; ++k) EXPECT_NEAR(s.v.data[k], v[k], 1e-12) << "node " << k << " step " << step;
      for (size_t e = 0; e < iX.size(); ++e) EXPECT_NEAR(s.iX.data[e], iX[e], 1e-12) << "x-branch " << e;
      for (size_t e = 0; e < iY.size(); ++e) EXPECT_NEAR(s.iY.data[e], iY[e], 1e-12) << "y-branch " << e;
      // The package currents are amperes through small R: compare them relative to their size.
      for (size_t p = 0; p < packages.size(); ++p)
        EXPECT_NEAR(mesh.package.current[p], packages[p].current, 1e-9 * std::fabs(packages[p].current) + 1e-12)
            << "package " << p << " step " << step;
      EXPECT_EQ(mesh.package.supply, next);
    }
  }
}

TEST(Trapezoidal, PreconditionerIsSymmetricAndPositive) {
  // Odd sizes, held nodes inside aggregates, several levels.
  for (auto [nx, ny] : {std::pair{17, 9}, {40, 33}}) {
    SimulationState s = meshState(nx, ny, false, false);
    TrapezoidalMesh mesh;
    prepareTrapezoidal(mesh, nx, ny, s.rX, s.lX, s.rY, s.lY, s.cNode, 4e-12, {0, nx * ny - 1}, false);
    ASSERT_GE(mesh.multigrid.levels.size(), 2u);
    const int n = nx * ny;
    std::mt19937 random(11);
    std::vector<double> a(n), b(n), ma(n), mb(n);
    for (int k = 0; k < n; ++k) {
      a[k] = static_cast<double>(random() % 1000) / 1000.0 - 0.5;
      b[k] = static_cast<double>(random() % 1000) / 1000.0 - 0.5;
    }
    multigridPrecondition(mesh.multigrid, a.data(), ma.data());
    multigridPrecondition(mesh.multigrid, b.data(), mb.data());
    const double bMa = rowOrderedDot(b.data(), ma.data(), nx, ny);
    const double aMb = rowOrderedDot(a.data(), mb.data(), nx, ny);
    const double aMa = rowOrderedDot(a.data(), ma.data(), nx, ny);
    const double bMb = rowOrderedDot(b.data(), mb.data(), nx, ny);
    ASSERT_GT(aMa, 0.0);
    ASSERT_GT(bMb, 0.0);
    // The cycle computes in single precision: symmetric to its rounding
    // (relative ~1e-7 of the energy norms), where a sweep out of order
    // would be off by percents.
    EXPECT_NEAR(bMa, aMb, 1e-5 * std::sqrt(aMa * bMb));
  }
}

TEST(Trapezoidal, CoarsestLevelIsSolvedExactly) {
  // A mesh of at most 64 nodes is its own coarsest level: the cycle is the
  // exact solve (to single precision), A (M r) = r. Square, oblong, odd,
  // two rows; pads at a corner and inside.
  const struct {
    int nx, ny;
    std::vector<std::int32_t> held;
  } cases[] = {{8, 8, {0}}, {7, 9, {0, 31}}, {3, 13, {20}}, {2, 30, {0, 59}}};
  for (const auto& c : cases) {
    SimulationState s = meshState(c.nx, c.ny, false, false);
    TrapezoidalMesh mesh;
    prepareTrapezoidal(mesh, c.nx, c.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, 4e-12, c.held, false);
    ASSERT_EQ(mesh.multigrid.levels.size(), 1u);
    const int n = c.nx * c.ny;
    std::mt19937 random(n);
    std::vector<double> r(n), z(n), az(n);
    double largest = 0.0;
    for (double& value : r) {
      value = static_cast<double>(random() % 1000) / 1000.0 - 0.5;
      largest = std::max(largest, std::fabs(value));
    }
    multigridPrecondition(mesh.multigrid, r.data(), z.data());
    applyOperator(mesh.multigrid.levels[0].op, z.data(), az.data(), false);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(az[k], r[k], 1e-5 * largest) << c.nx << " x " << c.ny << " node " << k;
  }
}

TEST(Trapezoidal, ThreadCountChangesNoBit) {
  // Every level shared among the threads, rows split unevenly (53 rows); the
  // built-in pad, and a design's held pads with package connections.
  const struct {
    std::vector<std::int32_t> held;
    std::vector<PackageBranch> packages;
  } designs[] = {{{0}, {}}, {{5, 1000, 2119}, {{0, 0.05, 5e-11}, {444, 0.1, 2e-11}, {2000, 0.02, 1e-10}}}};
  for (const auto& design : designs) {
    std::vector<std::vector<double>> results;
    const int previous = omp_get_max_threads();
    for (int threads : {1, 2, 3}) {
      omp_set_num_threads(threads);
      SimulationState s = meshState(53, 40, false, false);
      TrapezoidalMesh mesh;
      prepareTrapezoidal(mesh, 53, 40, s.rX, s.lX, s.rY, s.lY, s.cNode, 5e-12, design.held, true, design.packages);
      mesh.multigrid.settings.parallelLevelNodes = 0;
      s.vHalf.data = s.v.data;
      std::mt19937 random(3);
      for (int step = 0; step < 5; ++step) {
        for (double& q : mesh.charge) q = 1e-15 * static_cast<double>(random() % 1000) / 1000.0;
        ASSERT_TRUE(trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, 1.0).converged);
      }
      std::vector<double> all(s.v.data.begin(), s.v.data.end());
      all.insert(all.end(), s.iX.data.begin(), s.iX.data.end());
      all.insert(all.end(), s.iY.data.begin(), s.iY.data.end());
      all.insert(all.end(), mesh.package.current.begin(), mesh.package.current.end());
      results.push_back(all);
    }
    omp_set_num_threads(previous);
    EXPECT_TRUE(results[0] == results[1]);
    EXPECT_TRUE(results[0] == results[2]);
  }
}

TEST(Trapezoidal, FastOperatorGivesTheLiteralOnesBits) {
  for (auto [nx, ny] : {std::pair{2, 2}, {2, 9}, {9, 2}, {3, 3}, {17, 23}}) {
    SimulationState s = meshState(nx, ny, false, false);
    TrapezoidalMesh mesh;
    prepareTrapezoidal(mesh, nx, ny, s.rX, s.lX, s.rY, s.lY, s.cNode, 4e-12, {0}, false);
    const MeshOperator& op = mesh.multigrid.levels[0].op;
    std::mt19937 random(nx * 100 + ny);
    std::vector<double> x(static_cast<size_t>(nx) * ny), fast(x.size()), literal(x.size());
    for (double& value : x) value = static_cast<double>(random() % 100000) / 7919.0 - 6.0;
    applyOperator(op, x.data(), fast.data(), false);
    applyOperatorReference(op, x.data(), literal.data());
    EXPECT_TRUE(fast == literal) << nx << " x " << ny;
  }
}

TEST(Trapezoidal, ASolveThatCannotConvergeSaysSo) {
  SimulationState s = meshState(20, 20, false, false);
  TrapezoidalMesh mesh;
  mesh.tolerance = 1e-60;  // far below rounding: never reached
  mesh.maxIterations = 7;
  prepareTrapezoidal(mesh, 20, 20, s.rX, s.lX, s.rY, s.lY, s.cNode, 4e-12, {0}, false);
  mesh.charge[9] = 1e-15;
  s.vHalf.data = s.v.data;
  const TrapezoidalStepResult result = trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, 1.0);
  EXPECT_FALSE(result.converged);
  EXPECT_EQ(result.iterations, 7);
}

TEST(Trapezoidal, AMeshAtRestStaysAtRest) {
  SimulationState s = meshState(7, 5, false, false, 0.8);
  TrapezoidalMesh mesh;
  prepareTrapezoidal(mesh, 7, 5, s.rX, s.lX, s.rY, s.lY, s.cNode, 5e-12, {0}, false);
  s.vHalf.data = s.v.data;
  for (int step = 0; step < 3; ++step) {
    const TrapezoidalStepResult result = trapezoidalStep(mesh, s.v, s.vHalf, s.iX, s.iY, 0.8);
    EXPECT_EQ(result.iterations, 0);
  }
  for (double v : s.v.data) EXPECT_EQ(v, 0.8);
  for (double i : s.iX.data) EXPECT_EQ(i, 0.0);
  for (double i : s.iY.data) EXPECT_EQ(i, 0.0);
}

}  // namespace
