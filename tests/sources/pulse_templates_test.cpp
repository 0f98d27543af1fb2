#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "common/random.h"
#include "model/settings.h"
#include "sources/pulse_templates.h"

namespace {

int stepsPerPeriodFor(double dt) { return static_cast<int>(0.5 * clockPeriod / dt) * 2; }

// The worked pulse: sigma 20 ps, A 0.5 mA, dt 1 ps, so f = 60, l = 120.
TEST(LiteralPulseTemplate, GaussianPulseOfTwentyPicoseconds) {
  const double amplitude = 0.0005;
  const std::vector<double> t = literalPulseTemplate(amplitude, 20.0, 1000, 1e-12);
  ASSERT_EQ(t.size(), 1000u);

  EXPECT_EQ(t[120], 0.0005);
  EXPECT_NEAR(t[119], 0.000499842019, 1e-12);
  EXPECT_NEAR(t[121], 0.000499842019, 1e-12);
  EXPECT_NEAR(t[60], 0.000158532877, 1e-12);
  EXPECT_NEAR(t[0], 0.0, 1e-18);
  EXPECT_NEAR(t[240], 0.0, 1e-18);
  for (int k = 241; k < 1000; ++k) EXPECT_EQ(t[static_cast<size_t>(k)], 0.0) << k;

  for (int c = 0; c <= 120; ++c) {
    EXPECT_EQ(t[static_cast<size_t>(120 - c)], t[static_cast<size_t>(120 + c)]) << c;
    EXPECT_LE(t[static_cast<size_t>(c)], amplitude);
    if (c > 0) {
      EXPECT_GE(t[static_cast<size_t>(c)], t[static_cast<size_t>(c - 1)]);  // rises to the peak
    }
  }
}

TEST(LiteralPulseTemplate, TimeStepLongerThanThePulseLeavesThePeakAlone) {
  // f = 60 ps: with dt above 120 ps the half-width l is 0.
  const std::vector<double> t = literalPulseTemplate(0.0007, 20.0, stepsPerPeriodFor(1.3e-10), 1.3e-10);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], 0.0007);
  for (size_t k = 1; k < t.size(); ++k) EXPECT_EQ(t[k], 0.0);
}

TEST(LiteralPulseTemplate, NeverWritesPastTheTemplate) {
  EXPECT_TRUE(literalPulseTemplate(0.0005, 20.0, 0, 6e-10).empty());
  EXPECT_TRUE(literalPulseTemplate(0.0005, 20.0, 0, 1e-12).empty());

  // A template too short for the 241-entry pulse holds its first entries.
  const std::vector<double> full = literalPulseTemplate(0.0005, 20.0, 1000, 1e-12);
  const std::vector<double> cut = literalPulseTemplate(0.0005, 20.0, 100, 1e-12);
  ASSERT_EQ(cut.size(), 100u);
  for (size_t k = 0; k < cut.size(); ++k) EXPECT_EQ(cut[k], full[k]) << k;
}

// Amplitude and width of every node, redrawn from a generator of its own:
// A first, then sigma, node after node.
struct NodeDraws {
  std::vector<double> amplitude;
  std::vector<double> sigma;
  std::vector<int> widthDraw;
};

NodeDraws redraw(std::uint32_t seed, int nodeCount) {
  RandomGenerator g;
  seedRandom(g, seed);
  NodeDraws d;
  for (int n = 0; n < nodeCount; ++n) {
    d.amplitude.push_back(0.0003 + (randomInt(g) * 1.0 / 32767.0) * (0.001 - 0.0003));
    const int r = randomInt(g);
    d.widthDraw.push_back(r);
    d.sigma.push_back(16 + (r * 1.0 / 32767.0) * (33 - 16));
  }
  return d;
}

TEST(PulseTemplates, SharedShapesMatchTheLiteralTemplatesBitForBit) {
  const std::uint32_t seed = 1765630923u;
  const int nx = 3, ny = 4;
  for (const double dt : {1e-12, 3e-12, 0.7e-12}) {
    SCOPED_TRACE(dt);
    const int spp = stepsPerPeriodFor(dt);
    RandomGenerator generator;  // state left by earlier draws must not matter
    generator.state = 99;
    PulseTemplates templates;
    EXPECT_EQ(buildPulseTemplates(templates, nx, ny, spp, dt, generator, seed), 1);
    EXPECT_EQ(templates.stepsPerPeriod, spp);

    // Exactly two draws per node were taken from the freshly seeded sequence.
    RandomGenerator expectedState;
    seedRandom(expectedState, seed);
    for (int n = 0; n < 2 * nx * ny; ++n) randomInt(expectedState);
    EXPECT_EQ(generator.state, expectedState.state);

    const NodeDraws draws = redraw(seed, nx * ny);
    for (int node = 0; node < nx * ny; ++node) {
      EXPECT_EQ(templates.amplitude[static_cast<size_t>(node)], draws.amplitude[static_cast<size_t>(node)]);
      const std::vector<double> literal =
          literalPulseTemplate(draws.amplitude[static_cast<size_t>(node)], draws.sigma[static_cast<size_t>(node)], spp, dt);
      for (int k = 0; k < spp; ++k)
        ASSERT_EQ(pulseSample(templates, node, k), literal[static_cast<size_t>(k)]) << "node " << node << " k " << k;
    }
  }
}

TEST(PulseTemplates, WidthsAmplitudesAndSharingStayInTheirBounds) {
  const std::uint32_t seed = 424242u;
  const int nx = 120, ny = 120, nodeCount = nx * ny;
  const double dt = 1e-12;
  RandomGenerator generator;
  PulseTemplates templates;
  buildPulseTemplates(templates, nx, ny, stepsPerPeriodFor(dt), dt, generator, seed);

  const NodeDraws draws = redraw(seed, nodeCount);
  std::set<int> distinctDraws(draws.widthDraw.begin(), draws.widthDraw.end());
  EXPECT_EQ(templates.halfWidth.size(), distinctDraws.size());
  EXPECT_LT(templates.halfWidth.size(), static_cast<size_t>(nodeCount));  // some widths are shared

  std::vector<int> shapeOfDraw(32768, -1);
  for (int node = 0; node < nodeCount; ++node) {
    const double a = templates.amplitude[static_cast<size_t>(node)];
    EXPECT_GE(a, 0.0003);
    EXPECT_LE(a, 0.001);
    const int f = static_cast<int>(3.0 * draws.sigma[static_cast<size_t>(node)]);
    EXPECT_GE(f, 48);
    EXPECT_LE(f, 99);

    // Nodes share a shape exactly when they share a width draw.
    const int r = draws.widthDraw[static_cast<size_t>(node)];
    const int shape = templates.shapeOf[static_cast<size_t>(node)];
    if (shapeOfDraw[static_cast<size_t>(r)] < 0) shapeOfDraw[static_cast<size_t>(r)] = shape;
    ASSERT_EQ(shape, shapeOfDraw[static_cast<size_t>(r)]) << node;
  }
  // The shapes fill the one buffer back to back, after its leading 0.0.
  ASSERT_EQ(templates.shapeStart.size(), templates.halfWidth.size());
  EXPECT_EQ(templates.shapeData[0], 0.0);
  std::int64_t next = 1;
  for (size_t s = 0; s < templates.halfWidth.size(); ++s) {
    const int l = templates.halfWidth[s];
    EXPECT_GE(l, 2 * 48 - 1);
    EXPECT_LE(l, 2 * 99);
    ASSERT_EQ(templates.shapeStart[s], next);
    next += l + 1;
    const double* shape = pulseShape(templates, static_cast<int>(s));
    EXPECT_EQ(shape[l], 1.0);
    for (int c = 0; c <= l; ++c) {
      EXPECT_GE(shape[c], -1e-12);  // the ends are zero within rounding
      EXPECT_LE(shape[c], 1.0);
    }
  }
  EXPECT_EQ(static_cast<std::int64_t>(templates.shapeData.size()), next);
  // The peak of each node's pulse is its amplitude exactly, and nothing follows the pulse.
  for (int node = 0; node < nodeCount; node += 97) {
    const int l = templates.halfWidth[static_cast<size_t>(templates.shapeOf[static_cast<size_t>(node)])];
    EXPECT_EQ(pulseSample(templates, node, l), templates.amplitude[static_cast<size_t>(node)]);
    EXPECT_EQ(pulseSample(templates, node, 2 * l + 1), 0.0);
  }
}

TEST(PulseTemplates, NoRoomForAPulseWhenTheStepExceedsTheHalfPeriod) {
  const double dt = 6e-10;
  ASSERT_EQ(stepsPerPeriodFor(dt), 0);
  RandomGenerator generator;
  PulseTemplates templates;
  buildPulseTemplates(templates, 2, 3, 0, dt, generator, 7u);
  EXPECT_EQ(templates.amplitude.size(), 6u);
  for (size_t s = 0; s < templates.halfWidth.size(); ++s) {
    EXPECT_EQ(templates.halfWidth[s], 0);
    EXPECT_EQ(pulseShape(templates, static_cast<int>(s))[0], 1.0);
  }
}

// A trapezoidal run draws what the templates draw without building them:
// the switching that follows must come from the same generator state.
TEST(PulseTemplates, SkippingTheDrawsLeavesTheGeneratorWhereBuildingDoes) {
  for (auto [nx, ny] : {std::pair{2, 2}, {3, 7}, {64, 48}}) {
    RandomGenerator built;
    RandomGenerator skipped;
    randomInt(skipped);  // a state the seeding must replace
    PulseTemplates templates;
    buildPulseTemplates(templates, nx, ny, stepsPerPeriodFor(1e-12), 1e-12, built, 20261213u);
    skipPulseTemplateDraws(skipped, 20261213u, nx, ny);
    EXPECT_EQ(built.state, skipped.state) << nx << " x " << ny;
  }
}

}  // namespace
