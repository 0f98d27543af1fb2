// Statistics over switching scenarios of one mesh: each probe's envelope per
// table row, and each node's lowest voltages over the scenarios.
//
// Scenarios are taken one at a time in scenario order (include...), so every
// sum, and with it every mean, is made in one fixed order whatever the
// number of threads that ran the scenarios. A mean is the sum over the
// scenarios divided by their number once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "report/droop_map.h"
#include "report/extremes.h"

// Each probe's lowest, highest and mean sample over the scenarios, per row:
// row n, probe p at [n * probes + p]. A non-finite sample makes the lowest
// and highest of its row NaN or infinite as it is (never hidden by a finite one).
struct ProbeEnvelope {
  int rows = 0;
  int probes = 0;
  int scenarios = 0;  // included so far
  std::vector<double> lowest, highest, sum;
};

void startEnvelope(ProbeEnvelope& envelope, int rows, int probes);

// Includes one scenario's traces (probes x at least `rows` samples).
void includeEnvelope(ProbeEnvelope& envelope, const Array2D<double>& probeTrace);

// The mean of every row and probe: sum / scenarios.
std::vector<double> envelopeMean(const ProbeEnvelope& envelope);

// The nearest-rank 95th percentile of the drop below vdd, as a voltage: of
// N lowest voltages, the one at rank ceil(0.95 N) when they are ordered from
// the smallest drop (highest voltage) to the largest. 95 % of the scenarios
// drop no further than it. As a rank among the voltages from the lowest up:
// N - ceil(0.95 N) + 1, which is how many lowest values a node keeps.
int percentileRankFromLowest(int scenarios);

// Per node: the worst lowest voltage over the scenarios (worseDroop's rule,
// the earlier scenario on a tie) and which scenario it came from, the
// highest voltage of all, the sum of the per-scenario lowest voltages, and
// the `keep` lowest of them (ascending; NaN counts as lowest) for the
// percentile.
struct NodeScenarioStats {
  std::size_t nodes = 0;
  int scenarios = 0;  // included so far
  int keep = 1;
  std::vector<Extremes> worst;    // the extremes of the scenario with the worst lowest
  std::vector<std::int32_t> worstScenario;
  std::vector<Extremes> highest;  // the highest over all scenarios, and its sample
  std::vector<double> sum;
  std::vector<double> lowestKept;  // nodes x keep
};

// `totalScenarios` sets how many lowest values each node keeps.
void startNodeStats(NodeScenarioStats& stats, std::size_t nodes, int totalScenarios);

// Includes scenario number `stats.scenarios` (its droop map's nodes).
void includeNodeStats(NodeScenarioStats& stats, const std::vector<Extremes>& nodes);

// Per node: the mean lowest voltage, and the percentile one.
std::vector<double> nodeMeanLowest(const NodeScenarioStats& stats);
std::vector<double> nodePercentileLowest(const NodeScenarioStats& stats);

// One scenario's worst node and drop below vdd (NaN for a node that never
// saw a sample).
struct ScenarioWorst {
  std::uint32_t seed = 0;
  DroopNode node;
  double drop = 0;
};

// The worst of the scenarios by worseDroop's rule (the first on a tie).
std::size_t worstScenario(const std::vector<ScenarioWorst>& scenarios);
