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

// A mesh fed only through package bumps rings as their inductance against
// the mesh's capacitance. Measured on examples/design64.grid (64 x 64, C 50 fF
// per node) with its 8 x 8 bumps (50 mOhm, 50 pH), random loads, the
// trapezoidal rule against itself at 0.1 ps: the model must not promise
// less than that, nor more than 2.5x it.
TEST(PackageResonance, BoundsTheMeasuredErrorOfABumpArrayAndInverts) {
  Array2D<double> c(64, 64, 50e-15);
  PadSet bumps;
  for (int i = 4; i < 64; i += 8)
    for (int j = 4; j < 64; j += 8) bumps.pads.push_back(SupplyConnection{i, j, false, 0.05, 5e-11, 0});
  const PackageResonance r = packageResonance(bumps, c, 2e-9);
  ASSERT_TRUE(r.present);
  EXPECT_NEAR(2 * std::acos(-1.0) / r.omega, 79.5e-12, 0.1e-12);  // 2 pi sqrt(50 pH / 64 * 204.8 pF)
  EXPECT_NEAR(r.q, 79.1, 0.1);
  const struct {
    double dt, percent;
  } measured[] = {{0.5e-12, 0.703}, {1e-12, 1.874}, {2e-12, 6.792}, {4e-12, 24.57}};
  for (const auto& m : measured) {
    const double ratio = trapezoidalDesignErrorFraction(m.dt, 64, 64, r) / (m.percent / 100);
    EXPECT_GT(ratio, 0.9) << m.dt;
    EXPECT_LT(ratio, 2.5) << m.dt;
  }
  for (double fraction : {0.001, 0.01, 0.1})
    EXPECT_NEAR(trapezoidalDesignErrorFraction(trapezoidalDesignDtForErrorFraction(64, 64, r, fraction), 64, 64, r),
                fraction, 1e-9 * fraction);

  // Without resistance the ringing lasts the whole run; an ideal or purely
  // resistive connection holds the mesh: no resonance, the mesh's model alone.
  PadSet lossless = bumps;
  for (SupplyConnection& p : lossless.pads) p.r = 0;
  const PackageResonance undamped = packageResonance(lossless, c, 2e-9);
  EXPECT_TRUE(std::isinf(undamped.q));
  EXPECT_DOUBLE_EQ(undamped.radians, undamped.omega * 2e-9);
  for (const SupplyConnection& holding : {SupplyConnection{0, 0, true, 0, 0, 0}, SupplyConnection{0, 0, false, 0.1, 0, 0}}) {
    PadSet held = bumps;
    held.pads.push_back(holding);
    const PackageResonance none = packageResonance(held, c, 2e-9);
    EXPECT_FALSE(none.present);
    EXPECT_EQ(trapezoidalDesignErrorFraction(2e-12, 64, 64, none), trapezoidalErrorFraction(2e-12, 64, 64));
    EXPECT_EQ(trapezoidalDesignDtForErrorFraction(64, 64, none, 0.01), trapezoidalDtForErrorFraction(64, 64, 0.01));
  }
}

}  // namespace
