// The charge a file load delivers over an interval: exact for straight
// segments, steps and period repeats, so that the sum over a run's
// half-steps is the waveform's integral whatever the time step.
#include "sources/file_loads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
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

namespace {

// A period so short that a run spans more repeats than a double counts (a
// subnormal number of seconds at 1e-308 ps): every interval takes the
// waveform's mean current, 1.5 mA for this ramp from 1 to 2 mA, not 0.
TEST(FileLoads, TinyPeriodsKeepTheMeanCurrent) {
  for (double periodPs : {1e-308, 1e-300, 1e-200, 1e-3}) {
    const PwlWaveform w = makeWaveform(loadOf({0, periodPs}, {1e-3, 2e-3}), periodPs);
    for (const auto& [t0, t1] : {std::pair{0.0, 1e-12}, std::pair{3e-12, 3.5e-12}, std::pair{1e-9, 2e-9}})
      EXPECT_NEAR(waveformCharge(w, t0, t1) / (t1 - t0), 1.5e-3, 1.5e-3 * 1e-9) << periodPs << " ps, " << t0;
  }
}

// The memory check counts covers without building them: whole-mesh
// rectangles, however many, make one cover each; rectangles that cut each
// other make as many as their overlaps.
TEST(FileLoads, CoverageSizeCountsDistinctOverlapsNotAreas) {
  LoadSet same;
  for (int k = 0; k < 50; ++k) {
    FileLoad load = loadOf({0, 10}, {1e-3, 0});
    load.rect = true;
    load.i1 = 199;
    load.j1 = 199;
    same.sources.push_back(load);
  }
  const LoadCoverageSize size = measureLoadCoverage(same, 200, 200);
  EXPECT_EQ(size.sources, 50);
  EXPECT_EQ(size.waveforms, 1);
  EXPECT_EQ(size.loadedNodes, 40000);
  EXPECT_EQ(size.entries, 50);
  EXPECT_LT(loadCoverageBytes(size), 1e6);  // was 50 x 40000 shares of 16 bytes

  LoadSet crossing = same;
  crossing.sources[1].i0 = 100;  // the second cuts the first in two
  crossing.sources[2].j1 = 9;    // the third cuts both halves
  const LoadCoverage built = buildLoadCoverage(crossing, 200, 200);
  const LoadCoverageSize counted = measureLoadCoverage(crossing, 200, 200);
  EXPECT_EQ(counted.entries, static_cast<double>(built.entryParent.size()));
  EXPECT_EQ(counted.entries, 1 + 1 + 2 + 47 * 4);
  EXPECT_EQ(built.node.size(), 40000u);
}

}  // namespace
