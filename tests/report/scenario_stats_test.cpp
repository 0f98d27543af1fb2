// Statistics over scenarios against a hand computation: envelopes, the worst
// lowest voltage and its scenario, the mean, and the nearest-rank percentile.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "report/scenario_stats.h"

namespace {

// One node's droop over a scenario: its samples from sample 0 on.
Extremes node(std::vector<double> samples) {
  Extremes e;
  for (std::size_t n = 0; n < samples.size(); ++n) includeSample(e, samples[n], static_cast<int>(n));
  return e;
}

TEST(ScenarioStats, PercentileRankCountsFromTheLowest) {
  // N - ceil(0.95 N) + 1: the value 95 % of the scenarios stay at or above.
  const struct {
    int scenarios, rank;
  } cases[] = {{1, 1}, {3, 1}, {19, 1}, {20, 2}, {21, 2}, {40, 3}, {64, 4}, {100, 6}, {1000, 51}};
  for (const auto& c : cases) EXPECT_EQ(percentileRankFromLowest(c.scenarios), c.rank) << c.scenarios;
}

TEST(ScenarioStats, EnvelopeIsMinMaxAndMeanPerRow) {
  ProbeEnvelope e;
  startEnvelope(e, 2, 1);  // two rows, one probe; a third sample past the table is left out
  for (const std::vector<double>& trace : {std::vector<double>{0.9, 0.7, 5}, {0.8, 0.75, 5}, {1.0, 0.65, 5}}) {
    Array2D<double> t(1, 3, 0.0);
    for (int n = 0; n < 3; ++n) t(0, n) = trace[static_cast<std::size_t>(n)];
    includeEnvelope(e, t);
  }
  EXPECT_EQ(e.lowest, (std::vector<double>{0.8, 0.65}));
  EXPECT_EQ(e.highest, (std::vector<double>{1.0, 0.75}));
  EXPECT_EQ(envelopeMean(e), (std::vector<double>{((0.9 + 0.8) + 1.0) / 3, ((0.7 + 0.75) + 0.65) / 3}));
}

TEST(ScenarioStats, NodeStatisticsOverTwentyScenarios) {
  // Node 0: scenario k's lowest is 0.99 - k / 1000 but for scenario 7,
  // which drops to 0.90 twice over (the worst, first met in scenario 7).
  // Node 1 blows up in scenario 3 alone: a non-finite scenario is the worst.
  NodeScenarioStats s;
  const int count = 20;
  startNodeStats(s, 2, count);
  EXPECT_EQ(s.keep, 2);  // ceil(0.95 * 20) = 19: the second lowest
  double sum = 0;
  for (int k = 0; k < count; ++k) {
    const double low = k == 7 || k == 12 ? 0.90 : 0.99 - k / 1000.0;
    sum = k == 0 ? low : sum + low;
    includeNodeStats(s, {node({1.0, low, 1.0 + k / 100.0}), k == 3 ? node({1.0, NAN}) : node({1.0, 0.95})});
  }
  EXPECT_EQ(s.worst[0].lowest, 0.90);
  EXPECT_EQ(s.worstScenario[0], 7);
  EXPECT_EQ(s.highest[0].highest, 1.19);
  EXPECT_EQ(nodeMeanLowest(s)[0], sum / 20);
  EXPECT_EQ(nodePercentileLowest(s)[0], 0.90);  // 0.90 twice: the second lowest is 0.90 too
  EXPECT_EQ(s.worstScenario[1], 3);
  EXPECT_TRUE(std::isnan(s.worst[1].lowest));
  EXPECT_TRUE(std::isnan(nodeMeanLowest(s)[1]));
  EXPECT_EQ(nodePercentileLowest(s)[1], 0.95) << "NaN is the lowest; the second lowest is finite";
}

TEST(ScenarioStats, WorstScenarioIsTheFirstOfTheLargestDrop) {
  auto worst = [](double lowest) {
    ScenarioWorst w;
    w.node.extremes = node({1.0, lowest});
    return w;
  };
  EXPECT_EQ(worstScenario({worst(0.97), worst(0.95), worst(0.96), worst(0.95)}), 1u);
  EXPECT_EQ(worstScenario({worst(0.97)}), 0u);
}

}  // namespace
