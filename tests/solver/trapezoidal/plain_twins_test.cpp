// The plain twins of the trapezoidal solve (smoother, V-cycle, conjugate
// gradients in double, natural layout) against the fast fused passes, within
// the solver's tolerance, on a table of small meshes: square and odd sizes,
// one level and several, the built-in pad, held pads inside the mesh and
// package connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "solver/trapezoidal/smoother_ref.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "solver/trapezoidal/vcycle.h"
#include "solver/trapezoidal/vcycle_ref.h"
#include "support/dense_solve.h"
#include "support/mesh_fixture.h"

namespace {

using solver_test::meshState;

struct Case {
  int nx, ny;
  std::vector<std::int32_t> held;
  std::vector<PackageBranch> packages;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {2, 2, {0}, {}},
      {7, 9, {0, 31}, {}},                                      // one level: the coarsest solve alone
      {8, 8, {0}, {}},
      {17, 9, {0, 152}, {}},                                    // odd sizes, two levels
      {9, 11, {}, {{0, 0.05, 5e-11}, {50, 0.2, 1e-12}, {98, 1e-3, 2e-11}}},  // package pads only
      {40, 33, {0, 1319}, {{500, 0.1, 2e-11}}},                 // several levels, held and package pads
      {53, 40, {5, 1000, 2119}, {{0, 0.05, 5e-11}, {444, 0.1, 2e-11}, {2000, 0.02, 1e-10}}},
  };
  return table;
}

// A mesh of the case prepared with both the fast and the plain forms.
struct Prepared {
  SimulationState state;
  TrapezoidalMesh mesh;
};

Prepared prepare(const Case& c, double dt = 4e-12) {
  Prepared p{meshState(c.nx, c.ny, false, false), TrapezoidalMesh{}};
  p.mesh.reference = true;
  SimulationState& s = p.state;
  prepareTrapezoidal(p.mesh, c.nx, c.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, dt, c.held, false, c.packages);
  return p;
}

std::vector<double> randomVector(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<double> x(n);
  for (double& value : x) value = static_cast<double>(random() % 100000) / 50000.0 - 1.0;
  return x;
}

double largestMagnitude(const std::vector<double>& x) {
  double m = 0.0;
  for (double value : x) m = std::max(m, std::fabs(value));
  return m;
}

TEST(PlainTwins, BothFormsBuildTheSameHierarchy) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    Prepared p = prepare(c);
    const Multigrid& fast = p.mesh.multigrid;
    const PlainMultigrid& plain = p.mesh.plain;
    ASSERT_EQ(fast.levels.size(), plain.levels.size());
    for (std::size_t l = 0; l < fast.levels.size(); ++l) {
      EXPECT_EQ(fast.levels[l].op.nx, plain.levels[l].nx);
      EXPECT_EQ(fast.levels[l].op.ny, plain.levels[l].ny);
    }
    EXPECT_TRUE(fast.levels[0].op.mass == plain.levels[0].mass);
  }
}

// Many plain sweeps solve A x = b: the smoother is Gauss-Seidel on the
// system, nothing else.
TEST(PlainTwins, ThePlainSmootherConvergesToTheSolution) {
  for (const Case& c : cases()) {
    if (c.nx * c.ny > 400) continue;  // the dense solve's size
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    Prepared p = prepare(c, 2e-13);  // a small step: a strong diagonal, fast convergence
    const MeshOperator& op = p.mesh.plain.levels[0];
    const int n = c.nx * c.ny;
    const std::vector<double> b = randomVector(static_cast<std::size_t>(n), static_cast<unsigned>(n));
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    std::vector<double> unit(n, 0.0), column(n, 0.0);
    for (int k = 0; k < n; ++k) {
      unit[k] = 1.0;
      applyOperatorReference(op, unit.data(), column.data());
      unit[k] = 0.0;
      for (int r = 0; r < n; ++r) a[r][k] = column[r];
    }
    const std::vector<double> exact = solver_test::denseSolve(a, b);
    for (bool redFirst : {true, false}) {
      std::vector<double> x(n, 0.0);
      smoothReference(op, b.data(), x.data(), 400, redFirst);
      for (int k = 0; k < n; ++k)
        EXPECT_NEAR(x[k], exact[k], 1e-9 * largestMagnitude(exact)) << "node " << k << " red first " << redFirst;
    }
  }
}

// The fused single-precision cycle and the plain double one are the same
// preconditioner: they agree to single precision's rounding.
TEST(PlainTwins, TheFastCycleIsThePlainCycleToSinglePrecision) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    Prepared p = prepare(c);
    const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny;
    for (unsigned seed : {1u, 2u}) {
      const std::vector<double> r = randomVector(n, seed);
      std::vector<double> fast(n), plain(n);
      multigridPrecondition(p.mesh.multigrid, r.data(), fast.data());
      vcycleReference(p.mesh.plain, r.data(), plain.data());
      const double scale = largestMagnitude(plain);
      ASSERT_GT(scale, 0.0);
      for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(fast[k], plain[k], 1e-5 * scale) << "node " << k;
    }
  }
}

// Whole steps: the plain conjugate gradients with the plain cycle reach the
// fast solve's answer within the solver's tolerance (each stops once its
// cycle estimates the error left below the tolerance; two such answers lie
// within a few tolerances of each other).
TEST(PlainTwins, PlainStepsAgreeWithFastStepsWithinTheTolerance) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny);
    Prepared fast = prepare(c);
    Prepared plain = prepare(c);
    fast.mesh.reference = false;
    const std::size_t n = static_cast<std::size_t>(c.nx) * c.ny;
    fast.state.vHalf.data = fast.state.v.data;
    plain.state.vHalf.data = plain.state.v.data;
    std::mt19937 random(7);
    for (int step = 0; step < 6; ++step) {
      std::vector<double> charge(n);
      for (double& q : charge) q = 1e-15 * static_cast<double>(random() % 2001) / 1000.0;
      // Both steps start from the same state (the fast one's), so that
      // each differs from the exact step by at most its own solve's error.
      plain.state.v.data = fast.state.v.data;
      plain.state.vHalf.data = fast.state.vHalf.data;
      plain.state.iX.data = fast.state.iX.data;
      plain.state.iY.data = fast.state.iY.data;
      plain.mesh.package = fast.mesh.package;
      fast.mesh.charge = charge;
      plain.mesh.charge = charge;
      const double supply = 1.0 - 0.01 * step;
      const TrapezoidalStepResult a =
          trapezoidalStep(fast.mesh, fast.state.v, fast.state.vHalf, fast.state.iX, fast.state.iY, supply);
      const TrapezoidalStepResult b =
          trapezoidalStep(plain.mesh, plain.state.v, plain.state.vHalf, plain.state.iX, plain.state.iY, supply);
      ASSERT_TRUE(a.converged);
      ASSERT_TRUE(b.converged);
      for (std::size_t k = 0; k < n; ++k)
        EXPECT_NEAR(fast.state.v.data[k], plain.state.v.data[k], 4 * fast.mesh.tolerance)
            << "node " << k << " step " << step;
    }
    EXPECT_GT(plain.mesh.iterations, 0);
  }
}

}  // namespace
