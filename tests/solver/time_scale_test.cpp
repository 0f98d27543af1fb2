// The mesh's fastest natural time scale and the expected ADI error.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "solver/time_scale.h"

namespace {

TEST(NaturalTimeScale, ABranchRingsAtSqrtLCUnlessItsResistanceDampsIt) {
  struct Case {
    const char* name;
    double r, l, c, expected;
  };
  const double l = 1e-12, c = 1e-13;
  const double critical = 2 * std::sqrt(l / c);  // R^2 C = 4 L
  const std::vector<Case> cases = {
      {"no resistance", 0.0, l, c, std::sqrt(l * c)},
      {"light damping", 0.05, l, c, std::sqrt(l * c)},
      {"critical damping", critical, l, c, std::sqrt(l * c)},
      {"no inductance", 2.0, 0.0, c, 2.0 * c},
      // Roots -1/(RC) and about -R/L: the fast one is the inductor's L/R.
      {"heavy damping", 1000.0, l, c, l / 1000.0},
  };
  for (const Case& k : cases) EXPECT_NEAR(branchTimeScale(k.r, k.l, k.c), k.expected, 1e-3 * k.expected) << k.name;
}

// A 3 x 3 mesh, R 0.05, L 1 pH, C 100 fF everywhere (sqrt(LC) = 0.316 ps),
// with one change per case.
TEST(NaturalTimeScale, TheFastestBranchIsFoundWithTheSmallerCapacitanceOfItsEnds) {
  struct Case {
    const char* name;
    void (*change)(Array2D<double>& lX, Array2D<double>& lY, Array2D<double>& c);
    double expected;
    bool xBranch;
    int i, j;
  };
  const double uniform = std::sqrt(1e-12 * 1e-13);
  const std::vector<Case> cases = {
      {"uniform: the first x-branch", [](auto&, auto&, auto&) {}, uniform, true, 0, 0},
      {"small inductance on y-branch (2,1)", [](auto&, auto& lY, auto&) { lY(2, 1) = 0.25e-12; }, uniform / 2, false,
       2, 1},
      {"small capacitance at node (2,2): its first branch", [](auto&, auto&, auto& c) { c(2, 2) = 0.25e-13; },
       uniform / 2, true, 1, 2},
      {"the pad's capacitance does not count", [](auto&, auto&, auto& c) { c(0, 0) = 1e-20; }, uniform, true, 0, 0},
      {"but node (1,0) beside it does", [](auto&, auto&, auto& c) { c(1, 0) = 0.25e-13; }, uniform / 2, true, 0, 0},
  };
  for (const Case& k : cases) {
    Array2D<double> rX(2, 3, 0.05), lX(2, 3, 1e-12), rY(3, 2, 0.05), lY(3, 2, 1e-12), c(3, 3, 1e-13);
    k.change(lX, lY, c);
    const NaturalTimeScale t = fastestTimeScale(3, 3, rX, lX, rY, lY, c);
    EXPECT_NEAR(t.seconds, k.expected, 1e-12 * k.expected) << k.name;
    EXPECT_EQ(t.xBranch, k.xBranch) << k.name;
    EXPECT_EQ(t.i, k.i) << k.name;
    EXPECT_EQ(t.j, k.j) << k.name;
    EXPECT_TRUE(t.oscillatory) << k.name;
  }
}

TEST(NaturalTimeScale, ExpectedErrorFollowsTheCalibrationAndInverts) {
  // Cross-checks against ngspice (largest difference, % of droop), which the
  // model must meet within the stated factor 0.76 to 1.35.
  struct Measured {
    double tau, dt, percent;
  };
  for (const Measured m : {Measured{3.162e-12, 0.5e-12, 0.379}, Measured{31.62e-12, 2e-12, 1.925},
                           Measured{1e-12, 0.5e-12, 0.7297}, Measured{0.4e-12, 0.25e-12, 0.6602},
                           Measured{0.1e-12, 0.5e-12, 31.6}}) {
    const double ratio = m.percent / 100 / expectedErrorFraction(m.dt, m.tau);
    EXPECT_GT(ratio, 0.7) << m.tau << " " << m.dt;
    EXPECT_LT(ratio, 1.4) << m.tau << " " << m.dt;
  }
  // Second order in dt, and the dt it names gives the fraction asked for.
  EXPECT_NEAR(expectedErrorFraction(0.5e-12, 1e-12) * 4, expectedErrorFraction(1e-12, 1e-12), 1e-15);
  for (double tau : {0.05e-12, 0.3e-12, 3e-12, 100e-12})
    EXPECT_NEAR(expectedErrorFraction(dtForErrorFraction(tau, 0.01), tau), 0.01, 1e-12) << tau;
}

}  // namespace
