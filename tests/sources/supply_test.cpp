#include <gtest/gtest.h>

#include <vector>

#include "model/settings.h"
#include "sources/supply.h"

namespace {

constexpr int rampMode = 0;

struct RampCase {
  double dt;
  int rampSteps;  // trunc(2 * rampTime / dt) + 1
  int probe;      // an inner entry to check
  double probeValue;
};

TEST(SupplyRamp, RisesLinearlyAndEndsExactlyAtVdd) {
  const RampCase cases[] = {
      {1e-12, 101, 50, 0.5},     // ramp exactly linear, reaches vdd at 50 ps
      {3e-12, 34, 32, 0.96},     // last rise 0.04 V against 0.03 V for the others
      {60e-12, 2, 0, 0.0},       // just the start and the end
      {125e-12, 1, 0, 1.0},      // a single sample: vdd
  };
  for (const RampCase& c : cases) {
    SCOPED_TRACE(c.dt);
    std::vector<double> ramp(7, -1.0);  // stale contents must not survive
    EXPECT_EQ(buildSupplyRamp(ramp, c.dt, rampTime, c.rampSteps, vdd, rampMode), 1);
    ASSERT_EQ(ramp.size(), static_cast<size_t>(c.rampSteps));
    EXPECT_EQ(ramp.back(), 1.0);
    if (c.rampSteps > 1) {
      EXPECT_EQ(ramp[0], 0.0);
    }
    EXPECT_NEAR(ramp[static_cast<size_t>(c.probe)], c.probeValue, 1e-14);

    const double increment = c.dt / (2.0 * rampTime);
    for (int s = 1; s < c.rampSteps - 1; ++s) {
      EXPECT_NEAR(ramp[static_cast<size_t>(s)], increment * s, 1e-15) << "entry " << s;
      EXPECT_GT(ramp[static_cast<size_t>(s)], ramp[static_cast<size_t>(s - 1)]);
    }
    if (c.rampSteps > 2) {
      const double lastRise = ramp[static_cast<size_t>(c.rampSteps - 1)] - ramp[static_cast<size_t>(c.rampSteps - 2)];
      EXPECT_GE(lastRise, increment * (1 - 1e-12));
      EXPECT_LT(lastRise, 2 * increment);
    }
  }
}

TEST(SupplyRamp, FlatSupplyIsVddEverywhere) {
  for (const int steps : {1, 2, 34, 101}) {
    std::vector<double> ramp;
    buildSupplyRamp(ramp, 1e-12, rampTime, steps, vdd, flatSupplyMode);
    ASSERT_EQ(ramp.size(), static_cast<size_t>(steps));
    for (const double value : ramp) EXPECT_EQ(value, 1.0);
  }
}

TEST(SupplyRamp, SamplesPastTheRampReadVdd) {
  std::vector<double> ramp;
  buildSupplyRamp(ramp, 3e-12, rampTime, 34, vdd, rampMode);
  EXPECT_EQ(supplySample(ramp, 0, vdd), 0.0);
  EXPECT_EQ(supplySample(ramp, 32, vdd), ramp[32]);
  EXPECT_EQ(supplySample(ramp, 34, vdd), vdd);
  EXPECT_EQ(supplySample(ramp, 1000000, vdd), vdd);

  buildSupplyRamp(ramp, 125e-12, rampTime, 1, vdd, rampMode);
  EXPECT_EQ(supplySample(ramp, 1, vdd), vdd);  // the pad's first half-step value
}

}  // namespace
