/*
 * Checks the tridiagonal line solver and the assembly of the mesh's line systems. factorTriSystem
 * works in place on diag, lower and upper, and the tests require upper and lower[0] to come back
 * untouched. solveTriSystem then takes the factored arrays with a right-hand side and may write
 * only x. The solve is checked against an independent dense elimination, and the assembly against
 * couplings recomputed from each branch's denominator and the node's own capacitance. The meshes
 * run from 2 x 2 upward and include the pad lines that drop node (0,0).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "support/dense_solve.h"
#include "support/mesh_fixture.h"
#include "solver/adi/assembly.h"
#include "solver/adi/tri_system.h"

namespace {

using solver_test::meshState;

// The unfactorised tridiagonal system as a dense matrix, solved by plain
// elimination: an independent solve.
std::vector<double> denseSolve(const TriSystem& s, std::vector<double> b) {
  const int n = static_cast<int>(b.size());
  // Only lower[1..n-1] and upper[0..n-2] enter the dense matrix, so the reference never sees the
  // two entries that lie outside a tridiagonal n x n matrix.
  std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
  for (int r = 0; r < n; ++r) {
    a[r][r] = s.diag[r];
    if (r >= 1) a[r][r - 1] = s.lower[r];
    if (r + 1 < n) a[r][r + 1] = s.upper[r];
  }
  return solver_test::denseSolve(std::move(a), std::move(b));
}

// A diagonally dominant system like the assembled ones: negative couplings,
// diag = 1 + their magnitudes; upper[n-1] and lower[0] hold the given values.
TriSystem dominantSystem(int n, std::uint32_t seed, double outside) {
  std::mt19937 g(seed);
  // g() % 1000 gives 0..999, and dividing by 250 puts each coupling in [-4.496, -0.5].
  const auto draw = [&] { return -0.5 - static_cast<double>(g() % 1000) / 250.0; };
  TriSystem s{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (int r = 0; r < n; ++r) {
    s.upper[r] = r + 1 < n ? draw() : outside;
    s.lower[r] = r >= 1 ? draw() : outside;
    // The bools multiply as 0 or 1, which leaves the outside entries out, so each row has diag = 1
    // + |upper| + |lower| and is strictly dominant. With outside NaN, though, NaN * 0 is still
    // NaN, so that row's diag becomes NaN.
    s.diag[r] = (1.0 - s.upper[r] * (r + 1 < n)) - s.lower[r] * (r >= 1);
  }
  return s;
}

std::vector<double> rhsOf(int n) {
  std::vector<double> b(n);
  // For example, r = 2 gives 1 + 0.74 - 0.2 = 1.54.
  for (int r = 0; r < n; ++r) b[r] = 1.0 + 0.37 * r - 0.05 * r * r;
  return b;
}

TEST(TriSystem, FactorisedSolveMatchesDenseSolveAndLeavesInputsAlone) {
  for (int n : {1, 2, 3, 7, 40}) {
    SCOPED_TRACE(n);
    const TriSystem assembled = dominantSystem(n, 17u + n, 0.0);
    TriSystem s = assembled;
    // The argument order here is diag, lower, upper, while solveTriSystem below takes upper, diag,
    // lower.
    factorTriSystem(s.diag.data(), s.lower.data(), s.upper.data(), n);
    EXPECT_EQ(s.upper, assembled.upper);
    // lower[0] is the entry outside the matrix, and the factorisation must not touch it or any of
    // upper.
    EXPECT_EQ(s.lower[0], assembled.lower[0]);

    const std::vector<double> b = rhsOf(n);
    const std::vector<double> expected = denseSolve(assembled, b);
    const TriSystem factored = s;
    // Filling x with -7.0 makes any entry the solve fails to write show up as a mismatch.
    std::vector<double> x(n, -7.0);
    solveTriSystem(s.upper.data(), s.diag.data(), s.lower.data(), b.data(), x.data(), n);
    // The tolerance is relative 1e-13 plus an absolute 1e-15, so entries near zero still pass.
    for (int r = 0; r < n; ++r) EXPECT_NEAR(x[r], expected[r], 1e-13 * std::fabs(expected[r]) + 1e-15) << r;

    // Only x is written, and a second solve repeats the first exactly.
    EXPECT_EQ(b, rhsOf(n));
    EXPECT_EQ(s.upper, factored.upper);
    EXPECT_EQ(s.diag, factored.diag);
    EXPECT_EQ(s.lower, factored.lower);
    // The second solve starts from 3.0, not from x, so equality shows that every entry is
    // rewritten the same way.
    std::vector<double> again(n, 3.0);
    solveTriSystem(s.upper.data(), s.diag.data(), s.lower.data(), b.data(), again.data(), n);
    EXPECT_EQ(again, x);
  }
}

TEST(TriSystem, SingleRowIsOneReciprocal) {
  TriSystem s{{9.0}, {4.0}, {-5.0}};
  factorTriSystem(s.diag.data(), s.lower.data(), s.upper.data(), 1);
  // The factored single row holds the reciprocal of diag 4. Upper 9 and lower -5 lie outside a 1 x
  // 1 matrix, and the solve gives x = 3 * 0.25 = 0.75.
  EXPECT_EQ(s.diag[0], 0.25);
  EXPECT_EQ(s.lower[0], -5.0);
  const double b = 3.0;
  double x = 0;
  solveTriSystem(s.upper.data(), s.diag.data(), s.lower.data(), &b, &x, 1);
  EXPECT_EQ(x, 0.75);
}

TEST(TriSystem, EntriesOutsideTheMatrixAreNeverRead) {
  const int n = 6;
  TriSystem clean = dominantSystem(n, 5u, 0.0);
  TriSystem garbage = dominantSystem(n, 5u, std::nan(""));
  // Copying diag is needed because the NaN * 0 in dominantSystem left garbage's diag NaN. After
  // the copy, the two systems differ only in the outside entries.
  garbage.diag = clean.diag;
  factorTriSystem(clean.diag.data(), clean.lower.data(), clean.upper.data(), n);
  factorTriSystem(garbage.diag.data(), garbage.lower.data(), garbage.upper.data(), n);
  // Any read of a NaN entry would spread NaN, and NaN compares unequal, so exact equality shows
  // the entries are never read.
  EXPECT_EQ(garbage.diag, clean.diag);
  const std::vector<double> b = rhsOf(n);
  std::vector<double> x1(n), x2(n);
  solveTriSystem(clean.upper.data(), clean.diag.data(), clean.lower.data(), b.data(), x1.data(), n);
  solveTriSystem(garbage.upper.data(), garbage.diag.data(), garbage.lower.data(), b.data(), x2.data(), n);
  EXPECT_EQ(x1, x2);
}

TEST(TriSystem, IdentityReturnsRightHandSide) {
  const int n = 5;
  TriSystem s{std::vector<double>(n, 0.0), std::vector<double>(n, 1.0), std::vector<double>(n, 0.0)};
  factorTriSystem(s.diag.data(), s.lower.data(), s.upper.data(), n);
  const std::vector<double> b = rhsOf(n);
  std::vector<double> x(n);
  solveTriSystem(s.upper.data(), s.diag.data(), s.lower.data(), b.data(), x.data(), n);
  // With diag 1 and no couplings, x must equal b exactly, not just to a tolerance.
  EXPECT_EQ(x, b);
}

struct MeshSize {
  int nx, ny;
};
// Sizes with nx or ny equal to 2 have no inner lines in that direction. Having both 2 x 5 and 5 x
// 2 exposes swapped dimensions.
const MeshSize kSizes[] = {{2, 2}, {2, 5}, {5, 2}, {3, 4}, {6, 5}};

// Row r of line `line` of a family holds node `along` = r (+1 on the pad line).
TEST(Assembly, LineLayoutAndRowCounts) {
  for (const MeshSize size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.nx << "x" << size.ny);
    SimulationState s = meshState(size.nx, size.ny, false, false);
    for (int i = 0; i < size.nx; ++i) EXPECT_EQ(lineSystem(s.jLineSystems, i, size.nx).n, i == 0 ? size.ny - 1 : size.ny);
    for (int j = 0; j < size.ny; ++j) EXPECT_EQ(lineSystem(s.iLineSystems, j, size.ny).n, j == 0 ? size.nx - 1 : size.nx);
    // inner holds three arrays for each line other than the first and last, so for nx = 2 it is
    // empty.
    EXPECT_EQ(s.jLineSystems.inner.size(), static_cast<std::size_t>(3 * (size.nx - 2)));
    // Inner line m addresses positions 3(m-1) .. 3(m-1)+2 as upper, diag, lower.
    if (size.nx > 2) {
      const LineView line = lineSystem(s.jLineSystems, 1, size.nx);
      EXPECT_EQ(line.upper, s.jLineSystems.inner[0].data());
      EXPECT_EQ(line.diag, s.jLineSystems.inner[1].data());
      EXPECT_EQ(line.lower, s.jLineSystems.inner[2].data());
    }
  }
}

// Every coupling is -dt^2 / (den of the joining branch * C of the row's own
// node); rows sum to 1; entries no row sets stay zero.
TEST(Assembly, CouplingsUseTheJoiningBranchAndOwnCapacitance) {
  for (const MeshSize size : kSizes) {
    const int nx = size.nx, ny = size.ny;
    SCOPED_TRACE(testing::Message() << nx << "x" << ny);
    SimulationState s = meshState(nx, ny, false, false);
    const double dt = s.dt;
    // diag must equal (1 - up) - low exactly, with the subtractions in that order. The row sum is
    // only checked to be near 1 because of rounding.
    const auto checkRow = [](const LineView& line, int r, double up, double low) {
      EXPECT_EQ(line.upper[r], up) << r;
      EXPECT_EQ(line.lower[r], low) << r;
      EXPECT_EQ(line.diag[r], (1.0 - up) - low) << r;
      EXPECT_NEAR(line.upper[r] + line.diag[r] + line.lower[r], 1.0, 1e-14) << r;
    };
    for (int i = 0; i < nx; ++i) {
      const LineView line = lineSystem(s.jLineSystems, i, nx);
      // On the pad line, row r is node j = r + 1, so i = 0, j = 1 lands at row 0, whose lower
      // couples to the pad.
      const int first = i == 0 ? 1 : 0;
      for (int j = first; j < ny; ++j) {
        const double c = s.cNode(i, j);
        const double up = j < ny - 1 ? -(dt * dt) / (denY(s.lY, s.rY, i, j, dt) * c) : 0.0;
        const double low = j >= 1 ? -(dt * dt) / (denY(s.lY, s.rY, i, j - 1, dt) * c) : 0.0;
        checkRow(line, j - first, up, low);
      }
    }
    for (int j = 0; j < ny; ++j) {
      const LineView line = lineSystem(s.iLineSystems, j, ny);
      const int first = j == 0 ? 1 : 0;
      for (int i = first; i < nx; ++i) {
        const double c = s.cNode(i, j);
        const double up = i < nx - 1 ? -(dt * dt) / (denX(s.lX, s.rX, i, j, dt) * c) : 0.0;
        const double low = i >= 1 ? -(dt * dt) / (denX(s.lX, s.rX, i - 1, j, dt) * c) : 0.0;
        checkRow(line, i - first, up, low);
      }
    }
    // The pad lines' first rows carry the coupling to the supply pad.
    EXPECT_LT(lineSystem(s.jLineSystems, 0, nx).lower[0], 0.0);
    EXPECT_LT(lineSystem(s.iLineSystems, 0, ny).lower[0], 0.0);
  }
}

TEST(Assembly, UniformMeshGivesTheConstantStencil) {
  for (const MeshSize size : kSizes) {
    const int nx = size.nx, ny = size.ny;
    SCOPED_TRACE(testing::Message() << nx << "x" << ny);
    SimulationState s = meshState(nx, ny, true, false);
    // With uniform elements every branch denominator is 4L + dt R, so every coupling equals this
    // k.
    const double k = -(s.dt * s.dt) / ((4.0 * solver_test::kL + s.dt * solver_test::kR) * solver_test::kC);
    for (LineFamily* family : {&s.jLineSystems, &s.iLineSystems}) {
      const int lines = family == &s.jLineSystems ? nx : ny;
      for (int m = 0; m < lines; ++m) {
        const LineView line = lineSystem(*family, m, lines);
        for (int r = 0; r < line.n; ++r) {
          const bool hasUpper = r < line.n - 1;
          const bool hasLower = r >= 1 || m == 0;  // the pad line's first row couples to the pad
          EXPECT_EQ(line.upper[r], hasUpper ? k : 0.0);
          EXPECT_EQ(line.lower[r], hasLower ? k : 0.0);
          // (1 - k) - k is 1 - 2k up to the rounding of the second subtraction.
          EXPECT_EQ(line.diag[r], hasUpper && hasLower ? (1.0 - k) - k : 1.0 - k) << m << " " << r;
          if (hasUpper && hasLower) {
            EXPECT_NEAR(line.diag[r], 1.0 - 2.0 * k, 1e-15);
          }
        }
      }
    }
  }
}

TEST(Assembly, LargerCapacitanceWeakensOnlyItsOwnRow) {
  SimulationState base = meshState(4, 4, true, false);
  SimulationState big = meshState(4, 4, true, false);
  // Only big is reassembled after the change; base is used as meshState assembled it.
  big.cNode(2, 1) *= 3.0;
  assembleLineSystems(big.jLineSystems, big.iLineSystems, 4, 4, big.rX, big.lX, big.rY, big.lY, big.cNode, big.dt);
  const LineView a = lineSystem(base.jLineSystems, 2, 4);
  const LineView b = lineSystem(big.jLineSystems, 2, 4);
  EXPECT_LT(std::fabs(b.upper[1]), std::fabs(a.upper[1]));
  EXPECT_LT(std::fabs(b.lower[1]), std::fabs(a.lower[1]));
  for (int r : {0, 2, 3}) {
    EXPECT_EQ(b.upper[r], a.upper[r]);
    EXPECT_EQ(b.lower[r], a.lower[r]);
  }
}

TEST(Assembly, FactorLineSystemsFactorisesEveryLineOnce) {
  for (const MeshSize size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.nx << "x" << size.ny);
    SimulationState assembled = meshState(size.nx, size.ny, false, false);
    SimulationState s = assembled;
    factorLineSystems(s.jLineSystems, s.iLineSystems, size.nx, size.ny);
    for (int which = 0; which < 2; ++which) {
      const int lines = which == 0 ? size.nx : size.ny;
      LineFamily& family = which == 0 ? assembled.jLineSystems : assembled.iLineSystems;
      const LineFamily& done = which == 0 ? s.jLineSystems : s.iLineSystems;
      for (int m = 0; m < lines; ++m) {
        const LineView ref = lineSystem(family, m, lines);
        // ref points into assembled, so this call factorises the unfactored copy in place, once
        // per line, to serve as the reference.
        factorTriSystem(ref.diag, ref.lower, ref.upper, ref.n);
        const ConstLineView got = lineSystem(done, m, lines);
        for (int r = 0; r < ref.n; ++r) {
          EXPECT_EQ(got.diag[r], ref.diag[r]) << which << " " << m << " " << r;
          EXPECT_EQ(got.lower[r], ref.lower[r]) << which << " " << m << " " << r;
        }
      }
    }
  }
}

}  // namespace
