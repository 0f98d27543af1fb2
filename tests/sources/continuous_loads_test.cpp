// Loads in continuous time: the same draws and the same curve as the pulse
// templates, exact charges, and the switching of the ADI loop.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/random.h"
#include "model/settings.h"
#include "sources/continuous_loads.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"
#include "sources/switching.h"

namespace {

TEST(ContinuousLoads, SameDrawsAndTheCurveTheTemplatesSample) {
  const int nx = 5, ny = 7;
  const double dt = 1e-12;  // half-steps of 0.5 ps: the templates' centre falls on f exactly
  const int spp = 1000;
  RandomGenerator generator;
  PulseTemplates templates;
  buildPulseTemplates(templates, nx, ny, spp, dt, generator, 4242);
  ContinuousLoads loads;
  drawContinuousLoads(loads, nx, ny, 4242);
  int compared = 0;
  for (int node = 0; node < nx * ny; ++node) {
    EXPECT_EQ(loads.amplitude[node], templates.amplitude[node]) << node;
    const PulseShape& shape = loads.shapes[loads.shapeOf[node]];
    const int l = templates.halfWidth[templates.shapeOf[node]];
    // l = trunc(2f ps / dt) can fall one short of 2f (124e-12 / 1e-12 is
    // 123.99...): that template is centred half a step early, an artefact
    // of the sampling that the continuous loads leave behind.
    const int twoF = static_cast<int>(std::lround(2 * shape.halfDuration / timeUnit));
    ASSERT_TRUE(l == twoF || l == twoF - 1) << node;
    if (l != twoF) continue;
    ++compared;
    for (int c = 0; c <= 2 * l + 3; ++c) {
      const double t = c * (dt / 2);
      EXPECT_NEAR(pulseCurrent(shape, loads.amplitude[node], 0.0, t), pulseSample(templates, node, c),
                  1e-12 * loads.amplitude[node])
          << "node " << node << " entry " << c;
    }
  }
  EXPECT_GT(compared, 10);
}

TEST(ContinuousLoads, ChargeIsTheExactIntegralOfTheCurve) {
  const PulseShape shape{20e-12, 60e-12, std::exp(-4.5)};
  const double amplitude = 5e-4;
  const double start = 37e-12;
  // Simpson's rule with 1e5 panels against the closed form, over stretches
  // that cut the pulse anywhere, start before it or end after it.
  auto simpson = [&](double a, double b) {
    const int n = 100000;
    const double step = (b - a) / n;
    double s = pulseCurrent(shape, amplitude, start, a) + pulseCurrent(shape, amplitude, start, b);
    for (int k = 1; k < n; ++k) s += (k % 2 ? 4.0 : 2.0) * pulseCurrent(shape, amplitude, start, a + k * step);
    return s * step / 3.0;
  };
  for (auto [a, b] : {std::pair{0.0, 300e-12}, {37e-12, 157e-12}, {40e-12, 41e-12}, {96.5e-12, 101.5e-12},
                      {150e-12, 160e-12}, {155e-12, 400e-12}}) {
    EXPECT_NEAR(pulseCharge(shape, amplitude, start, a, b), simpson(a, b), 1e-9 * amplitude * 1e-12) << a << " " << b;
  }
  EXPECT_EQ(pulseCharge(shape, amplitude, start, 0.0, 37e-12), 0.0);
  EXPECT_EQ(pulseCharge(shape, amplitude, start, 157e-12, 1e-9), 0.0);
  // Steps of any length add up to the whole pulse.
  const double whole = pulseCharge(shape, amplitude, start, 0.0, 1e-9);
  for (double dt : {0.3e-12, 3e-12, 7e-12, 45e-12}) {
    double sum = 0.0;
    for (int n = 0; n * dt < 300e-12; ++n) sum += pulseCharge(shape, amplitude, start, n * dt, (n + 1) * dt);
    EXPECT_NEAR(sum, whole, 1e-14 * whole) << dt;
  }
}

TEST(ContinuousLoads, EventsAreTheSwitchingOfTheAdiLoop) {
  const int nx = 6, ny = 6;
  const double dt = 3e-12;
  RandomGenerator a, b;
  seedRandom(a, 99);
  seedRandom(b, 99);
  Array2D<SwitchRecord> recordsA(nx, ny, SwitchRecord{1, 0}), recordsB(nx, ny, SwitchRecord{1, 0});
  Array2D<std::int32_t> delayA(nx, ny, 0), delayB(nx, ny, 0), picoseconds(nx, ny, 0);
  ContinuousLoads loads;
  drawContinuousLoads(loads, nx, ny, 1);
  for (int h = 0; h < 4; ++h) {
    drawSwitching(recordsA, delayA, nx, ny, dt, a);
    drawLoadEvents(loads, recordsB, delayB, picoseconds, dt, b);
    size_t event = 0;
    for (int node = 0; node < nx * ny; ++node) {
      EXPECT_EQ(recordsA.data[node].active, recordsB.data[node].active);
      EXPECT_EQ(recordsA.data[node].sign, recordsB.data[node].sign);
      if (recordsB.data[node].active == 0 || node == 0) continue;  // the pad draws no load
      ASSERT_LT(event, loads.current.size());
      const LoadEvent& e = loads.current[event++];
      EXPECT_EQ(e.node, node);
      EXPECT_EQ(e.active, recordsB.data[node].active);
      const int d = picoseconds.data[node];
      EXPECT_EQ(delayB.data[node], 2 * static_cast<int>(d * (1e-12 / dt)));
      EXPECT_EQ(e.start, h * 5e-10 + d * 1e-12);
    }
    EXPECT_EQ(event, loads.current.size());
  }
  EXPECT_EQ(randomInt(a), randomInt(b));  // the sequences go on together
}

TEST(ContinuousLoads, ARankKeepsTheEventsOfItsRowsOnly) {
  // A rank keeps the events of its own nodes for its steps: they must be the
  // whole draw's events of those nodes, in order, with the generator and the
  // history (every node's) as the whole draw leaves them, and the charges of
  // the own nodes the same bits.
  const int nx = 6, ny = 6;
  const struct {
    std::size_t first, end;
  } ranges[] = {{0, 36}, {13, 25}, {30, 36}, {0, 6}, {17, 17}};
  for (const auto& range : ranges) {
    RandomGenerator a, b;
    seedRandom(a, 41);
    seedRandom(b, 41);
    Array2D<SwitchRecord> recordsA(nx, ny, SwitchRecord{1, 0}), recordsB(nx, ny, SwitchRecord{1, 0});
    Array2D<std::int32_t> delayA(nx, ny, 0), delayB(nx, ny, 0), psA(nx, ny, 0), psB(nx, ny, 0);
    ContinuousLoads whole, rank;
    drawContinuousLoads(whole, nx, ny, 7);
    drawContinuousLoads(rank, nx, ny, 7);
    whole.keepHistory = rank.keepHistory = true;
    const double dt = 4.8e-12;
    for (int n = 0; n * dt < 3 * 5e-10; ++n) {
      const double ta = n * dt, tb = (n + 1) * dt;
      while (whole.halfPeriodsDrawn * 5e-10 < tb) {
        drawLoadEvents(whole, recordsA, delayA, psA, dt, a);
        drawLoadEvents(rank, recordsB, delayB, psB, dt, b, range.first, range.end);
        std::vector<LoadEvent> kept;
        for (const LoadEvent& e : whole.current)
          if (static_cast<std::size_t>(e.node) >= range.first && static_cast<std::size_t>(e.node) < range.end)
            kept.push_back(e);
        ASSERT_EQ(rank.current.size(), kept.size()) << range.first;
        for (std::size_t e = 0; e < kept.size(); ++e) {
          EXPECT_EQ(rank.current[e].node, kept[e].node);
          EXPECT_EQ(rank.current[e].active, kept[e].active);
          EXPECT_EQ(rank.current[e].start, kept[e].start);
          EXPECT_EQ(rank.current[e].end, kept[e].end);
        }
        ASSERT_EQ(rank.history.size(), whole.history.size());
        for (std::size_t e = 0; e < whole.history.size(); ++e) EXPECT_EQ(rank.history[e].node, whole.history[e].node);
        EXPECT_EQ(randomInt(a), randomInt(b));  // the sequences go on together
      }
      std::vector<double> all(nx * ny, 0.0), own(nx * ny, 0.0);
      addLoadCharges(whole, ta, tb, all);
      addLoadCharges(rank, ta, tb, own, range.first, range.end);
      for (std::size_t k = 0; k < all.size(); ++k)
        ASSERT_EQ(own[k], k >= range.first && k < range.end ? all[k] : 0.0) << "step " << n << " node " << k;
    }
  }
}

TEST(ContinuousLoads, StepChargesAreTheRunningPulsesCharges) {
  // addLoadCharges skips the events not running over a step before it
  // looks at their shape: each node must still get, bit for bit, the sum of
  // its events' charges, over steps that cut the pulses anywhere, also when
  // only a range of nodes takes charge.
  const int nx = 6, ny = 6;
  RandomGenerator generator;
  seedRandom(generator, 5);
  Array2D<SwitchRecord> records(nx, ny, SwitchRecord{1, 0});
  Array2D<std::int32_t> delays(nx, ny, 0), picoseconds(nx, ny, 0);
  ContinuousLoads loads;
  drawContinuousLoads(loads, nx, ny, 3);
  for (double dt : {0.7e-12, 4.8e-12, 37e-12}) {
    loads.halfPeriodsDrawn = 0;
    loads.previous.clear();
    loads.current.clear();
    for (int n = 0; n * dt < 2 * 5e-10; ++n) {
      const double ta = n * dt, tb = (n + 1) * dt;
      while (loads.halfPeriodsDrawn * 5e-10 < tb) drawLoadEvents(loads, records, delays, picoseconds, dt, generator);
      std::vector<double> charge(nx * ny, 0.0), expected(nx * ny, 0.0);
      addLoadCharges(loads, ta, tb, charge);
      for (const std::vector<LoadEvent>* events : {&loads.previous, &loads.current})
        for (const LoadEvent& e : *events)
          expected[e.node] += e.active * pulseCharge(loads.shapes[loads.shapeOf[e.node]], loads.amplitude[e.node],
                                                     e.start, ta, tb);
      for (int k = 0; k < nx * ny; ++k) ASSERT_EQ(charge[k], expected[k]) << dt << " step " << n << " node " << k;
      // A rank's rows (nodes 13 to 24) take the same charges, the others none.
      std::vector<double> rows(nx * ny, 0.0);
      addLoadCharges(loads, ta, tb, rows, 13, 25);
      for (int k = 0; k < nx * ny; ++k)
        ASSERT_EQ(rows[k], k >= 13 && k < 25 ? expected[k] : 0.0) << dt << " step " << n << " node " << k;
    }
  }
}

TEST(ContinuousSupply, FlatOrAStraightRampOverFiftyPicoseconds) {
  EXPECT_EQ(continuousSupply(0.0, 1.0, rampTime, flatSupplyMode), 1.0);
  EXPECT_EQ(continuousSupply(20e-12, 1.0, rampTime, flatSupplyMode), 1.0);
  EXPECT_EQ(continuousSupply(0.0, 1.0, rampTime, 1), 0.0);
  EXPECT_DOUBLE_EQ(continuousSupply(12.5e-12, 1.0, rampTime, 1), 0.25);
  EXPECT_DOUBLE_EQ(continuousSupply(49e-12, 1.0, rampTime, 1), 0.98);
  EXPECT_EQ(continuousSupply(50e-12, 1.0, rampTime, 1), 1.0);
  EXPECT_EQ(continuousSupply(3e-9, 1.0, rampTime, 1), 1.0);
}

}  // namespace
