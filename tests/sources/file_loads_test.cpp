// The charge a file load delivers over an interval: exact for straight
// segments, steps and period repeats, so that the sum over a run's
// half-steps is the waveform's integral whatever the time step.
#include "sources/file_loads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

FileLoad loadOf(std::vector<double> t, std::vector<double> a) {
  FileLoad load;
  load.timePs = std::move(t);
  load.amps = std::move(a);
  return load;
}

TEST(FileLoads, ChargeOverIntervalsIsTheExactIntegral) {
  // A triangle 0 -> 2 mA -> 0 over 10..30 ps, then a step to 1 mA held to 40 ps.
  const PwlWaveform w = makeWaveform(loadOf({10, 20, 30, 30, 40}, {0, 2e-3, 0, 1e-3, 1e-3}), 0);
  const double ps = 1e-12;
  const struct {
    double t0, t1, charge;
  } cases[] = {
      {0, 10, 0},                            // before the first point
      {0, 50, 2e-3 * 20e-12 / 2 + 1e-14},   // everything
      {15, 25, (1e-3 + 2e-3) / 2 * 5e-12 * 2},  // across the peak
      {29, 31, 1e-3 * 0.2 * 1e-12 / 2 + 1e-15},  // across the step
      {40, 60, 0},                           // after the last point
      {12, 12, 0},                           // an empty interval
  };
  for (const auto& c : cases)
    EXPECT_NEAR(waveformCharge(w, c.t0 * ps, c.t1 * ps), c.charge, 1e-27) << c.t0 << ".." << c.t1;
  EXPECT_DOUBLE_EQ(waveformValue(w, 15 * ps), 1e-3);
  EXPECT_DOUBLE_EQ(waveformValue(w, 35 * ps), 1e-3);
  EXPECT_EQ(waveformValue(w, 5 * ps), 0.0);
}

TEST(FileLoads, PeriodRepeatsTheWaveform) {
  const double ps = 1e-12;
  const PwlWaveform w = makeWaveform(loadOf({0, 10, 20}, {0, 4e-3, 0}), 50);  // 40 fC per 50 ps
  EXPECT_NEAR(w.periodCharge, 4e-14, 1e-27);
  EXPECT_NEAR(waveformCharge(w, 0, 500 * ps), 10 * 4e-14, 1e-25);
  EXPECT_NEAR(waveformCharge(w, 45 * ps, 60 * ps), 4e-3 * 10 * ps / 2, 1e-27);  // 50..60: the rising half
  EXPECT_NEAR(waveformCharge(w, 1005 * ps, 1010 * ps), waveformCharge(w, 5 * ps, 10 * ps), 1e-27);
  EXPECT_NEAR(waveformValue(w, 255 * ps), 2e-3, 1e-15);
}

// The half-steps' mean currents carry the waveform's whole charge for any dt.
TEST(FileLoads, HalfStepChargesSumToTheIntegralForAnyDt) {
  const PwlWaveform w = makeWaveform(loadOf({3.3, 17.1, 17.1, 41.9}, {1e-3, 5e-3, -2e-3, 0}), 0);
  const double exact = waveformCharge(w, 0, 1e-10);
  for (double dt : {1e-12, 0.7e-12, 3.1e-12, 25e-12}) {
    const double half = dt / 2;
    double sum = 0;
    for (long long h = 0; h * half < 1e-10; ++h) {
      const double t0 = static_cast<double>(h) * half;
      const double t1 = static_cast<double>(h + 1) * half;
      sum += waveformCharge(w, t0, t1) / (t1 - t0) * (t1 - t0);
    }
    EXPECT_NEAR(sum, exact, 1e-12 * std::abs(exact)) << "dt " << dt;
  }
}

}  // namespace
