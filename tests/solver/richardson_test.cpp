// Richardson's estimate on traces whose error is known: a second-order
// error c(t) h^2 on an exact waveform, sampled by a run and a companion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "solver/richardson.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// A damped ringing droop from vdd 1, and an error term that grows with time
// as an accumulating phase error does.
double exact(double t) { return 1.0 - 0.1 * (1.0 - std::exp(-t / 300.0) * std::cos(2 * pi * t / 90.0)); }
double errorShape(double t) { return t / 1000.0 * std::sin(2 * pi * t / 90.0); }

// Samples 0..count at step h of the exact waveform plus c h^2 errorShape.
Array2D<double> sampled(double h, int count, double c) {
  Array2D<double> trace(1, count + 1, 0.0);
  for (int n = 0; n <= count; ++n) trace(0, n) = exact(n * h) + c * h * h * errorShape(n * h);
  return trace;
}

TEST(Richardson, RecoversASecondOrderErrorAtAnyStepRatio) {
  struct Case {
    const char* name;
    int num, den;  // companion step / run step
    double h;      // run step (ps)
  };
  const Case cases[] = {{"four", 4, 1, 1.0},
                        {"five", 5, 1, 1.0},
                        {"two", 2, 1, 0.5},
                        {"samples between the run's (211 steps to 53)", 211, 53, 500.0 / 211}};
  const double c = 2e-4;  // volts per ps^2
  const int count = 1000;
  for (const Case& k : cases) {
    const double H = k.h * k.num / k.den;
    const int coarseCount = static_cast<int>(count * k.h / H);
    const Array2D<double> fine = sampled(k.h, count, c);
    const Array2D<double> coarse = sampled(H, coarseCount, c);
    const ErrorShare share = richardsonErrorShare(fine, count, coarse, coarseCount, {k.num, k.den}, k.h, 0.0, 1.0);
    // The true error share of the run: the largest c h^2 |errorShape| over its span, over its droop.
    double largest = 0, lowest = 1.0;
    for (int n = 1; n <= count; ++n) {
      largest = std::max(largest, std::fabs(c * k.h * k.h * errorShape(n * k.h)));
      lowest = std::min(lowest, fine(0, n));
    }
    const double truth = largest / (1.0 - lowest);
    EXPECT_EQ(share.probe, 0) << k.name;
    EXPECT_NEAR(share.fraction, truth, 0.05 * truth) << k.name;
    EXPECT_NEAR(share.droop, 1.0 - lowest, 1e-15) << k.name;
  }
}

TEST(Richardson, TakesTheWorstProbeAsAShareOfItsOwnDroop) {
  // Probe 0 has the larger error in volts, probe 1 the larger share of its
  // (ten times smaller) droop; probe 2 never droops and does not count.
  const int count = 8;
  Array2D<double> fine(3, count + 1, 1.0), coarse(3, count / 4 + 1, 1.0);
  for (int n = 1; n <= count; ++n) {
    fine(0, n) = 0.9;
    fine(1, n) = 0.99;
  }
  for (int m = 1; m <= count / 4; ++m) {
    coarse(0, m) = 0.9 + 15 * 0.002;   // run error 2 mV of 100 mV: 2 %
    coarse(1, m) = 0.99 + 15 * 0.001;  // 1 mV of 10 mV: 10 %
    coarse(2, m) = 1.0 + 15 * 0.01;
  }
  const ErrorShare share = richardsonErrorShare(fine, count, coarse, count / 4, {4, 1}, 1.0, 0.0, 1.0);
  EXPECT_EQ(share.probe, 1);
  EXPECT_NEAR(share.fraction, 0.1, 1e-12);
  EXPECT_NEAR(share.companionFraction, 1.5, 1e-12);
}

TEST(Richardson, ABlownUpCompanionIsNoSmallError) {
  const int count = 8;
  Array2D<double> fine(1, count + 1, 0.9), coarse(1, 3, 0.9);
  coarse(0, 1) = std::numeric_limits<double>::quiet_NaN();
  const ErrorShare share = richardsonErrorShare(fine, count, coarse, 2, {4, 1}, 1.0, 0.0, 1.0);
  EXPECT_TRUE(std::isnan(share.fraction));
}

TEST(Richardson, TheRampIsNoDroop) {
  // With the ramp supply the pad rises from 0: only samples after the ramp count.
  const int count = 10;
  Array2D<double> trace(1, count + 1, 0.0);
  for (int n = 0; n <= count; ++n) trace(0, n) = n < 5 ? 0.2 * n : 0.95;
  EXPECT_NEAR(probeDroop(trace, 0, count, 10.0, 45.0, 1.0), 0.05, 1e-15);
  EXPECT_DOUBLE_EQ(probeDroop(trace, 0, count, 10.0, 0.0, 1.0), 1.0 - 0.2);
}

// With a second companion, the order observed between the two: h^2 and h
// errors are each recovered, where the h^2 law would read an h error 2.5x low.
TEST(Richardson, TakesTheOrderTheRunIsIn) {
  for (double order : {2.0, 1.0}) {
    const double e = 0.01;  // the run's error
    const double d4 = e * (std::pow(4.0, order) - 1), d8 = e * (std::pow(8.0, order) - 1);
    EXPECT_NEAR(observedOrder(4, 8, d4, d8), order, 1e-9);
    const int count = 16;
    Array2D<double> fine(1, count + 1, 0.9), c4(1, count / 4 + 1, 0.9), c8(1, count / 8 + 1, 0.9);
    c4(0, 1) = 0.9 + d4 * 0.1;
    c8(0, 1) = 0.9 + d8 * 0.1;
    const Companion second{&c8, count / 8, {8, 1}};
    const ErrorShare share = richardsonErrorShare(fine, count, c4, count / 4, {4, 1}, 1.0, 0.0, 1.0, {}, &second);
    EXPECT_NEAR(share.fraction, e, 1e-9) << order;
  }
  EXPECT_EQ(observedOrder(4, 8, 1.0, 100.0), maximumOrder);  // kept within bounds
  EXPECT_EQ(observedOrder(4, 8, 1.0, 1.0), minimumOrder);
}

}  // namespace
