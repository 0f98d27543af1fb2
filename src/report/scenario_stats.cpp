/*
 * Gathers switching-scenario results one scenario at a time into two accumulators: a per-row,
 * per-probe envelope and per-node drop statistics. Each accumulator must be started, then fed
 * every scenario in order through its include call; the mean and percentile readers come only
 * after that. Every bit of state lives in the struct passed in. Values are overwritten on the
 * first scenario, not folded into the starting zeros.
 */
#include "report/scenario_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// NaN wins both ways, as in Extremes: a scenario that blew up shows.
double lower(double kept, double value) { return value < kept || value != value ? value : kept; }
double higher(double kept, double value) { return value > kept || value != value ? value : kept; }

// The percentile order: NaN first, then ascending.
bool before(double a, double b) { return (a != a && b == b) || a < b; }

}  // namespace

void startEnvelope(ProbeEnvelope& e, int rows, int probes) {
  e.rows = rows;
  e.probes = probes;
  e.scenarios = 0;
  // Computed in size_t so that rows * probes cannot overflow int.
  const std::size_t size = static_cast<std::size_t>(rows) * probes;
  e.lowest.assign(size, 0.0);
  e.highest.assign(size, 0.0);
  e.sum.assign(size, 0.0);
}

void includeEnvelope(ProbeEnvelope& e, const Array2D<double>& trace) {
  const bool first = e.scenarios == 0;
  for (int n = 0; n < e.rows; ++n)
    for (int p = 0; p < e.probes; ++p) {
      const std::size_t k = static_cast<std::size_t>(n) * e.probes + p;
      // The trace is read as (probe, row) and stored row-major, row first.
      const double v = trace(p, n);
      // The first scenario's values as they are: one scenario's envelope is
      // its trace to the bit (a sum from 0.0 would turn -0.0 into 0.0).
      e.lowest[k] = first ? v : lower(e.lowest[k], v);
      e.highest[k] = first ? v : higher(e.highest[k], v);
      e.sum[k] = first ? v : e.sum[k] + v;
    }
  ++e.scenarios;
}

std::vector<double> envelopeMean(const ProbeEnvelope& e) {
  std::vector<double> mean(e.sum.size());
  // Needs at least one included scenario; with none, each entry is 0/0.
  for (std::size_t k = 0; k < mean.size(); ++k) mean[k] = e.sum[k] / static_cast<double>(e.scenarios);
  return mean;
}

int percentileRankFromLowest(int scenarios) {
  // Integer ceiling, with no floating rounding: N = 20 gives 1999 / 100 = 19, so rank 20 - 19 + 1
  // = 2 from the lowest; N = 1 gives rank 1.
  const long long fromTop = (95LL * scenarios + 99) / 100;  // ceil(0.95 N), exactly
  return static_cast<int>(scenarios - fromTop + 1);
}

void startNodeStats(NodeScenarioStats& s, std::size_t nodes, int totalScenarios) {
  s.nodes = nodes;
  s.scenarios = 0;
  s.keep = percentileRankFromLowest(totalScenarios);
  s.worst.assign(nodes, Extremes{});
  s.worstScenario.assign(nodes, -1);
  s.highest.assign(nodes, Extremes{});
  s.sum.assign(nodes, 0.0);
  // Infinity fills the slots not yet used, so any real value or NaN sorts before them.
  s.lowestKept.assign(nodes * static_cast<std::size_t>(s.keep), std::numeric_limits<double>::infinity());
}

void includeNodeStats(NodeScenarioStats& s, const std::vector<Extremes>& nodes) {
  const bool first = s.scenarios == 0;
  const auto keep = static_cast<std::size_t>(s.keep);
  for (std::size_t k = 0; k < s.nodes; ++k) {
    const Extremes& e = nodes[k];
    // A node with no sample counts as NaN, which sorts first for the percentile and makes the sum
    // NaN.
    const double lowest = e.lowestAt < 0 ? std::nan("") : e.lowest;
    if (first || worseDroop(e, s.worst[k])) {
      s.worst[k] = e;  // whole: worseDroop reads both ends
      s.worstScenario[k] = s.scenarios;
    }
    const double high = s.highest[k].highest;
    // A NaN highest replaces a finite one, but a scenario without a sample never replaces
    // anything.
    if (first || (e.highestAt >= 0 && (e.highest > high || (e.highest != e.highest && high == high)))) {
      s.highest[k].highest = e.highest;
      s.highest[k].highestAt = e.highestAt;
    }
    s.sum[k] = first ? lowest : s.sum[k] + lowest;
    // Insertion into the node's few lowest values, kept in order.
    double* kept = s.lowestKept.data() + k * keep;
    // While fewer than keep values are held, every value goes in; after that, only one that sorts
    // before the largest kept value, which it then pushes out. Example: keep = 2, kept {0.90,
    // 0.95}, new value 0.92 lands in slot 1.
    if (s.scenarios < s.keep || before(lowest, kept[keep - 1])) {
      std::size_t at = std::min(static_cast<std::size_t>(s.scenarios), keep - 1);
      while (at > 0 && before(lowest, kept[at - 1])) {
        kept[at] = kept[at - 1];
        --at;
      }
      kept[at] = lowest;
    }
  }
  ++s.scenarios;
}

std::vector<double> nodeMeanLowest(const NodeScenarioStats& s) {
  std::vector<double> mean(s.nodes);
  for (std::size_t k = 0; k < s.nodes; ++k) mean[k] = s.sum[k] / static_cast<double>(s.scenarios);
  return mean;
}

std::vector<double> nodePercentileLowest(const NodeScenarioStats& s) {
  std::vector<double> value(s.nodes);
  const auto keep = static_cast<std::size_t>(s.keep);
  // The last kept slot is the percentile rank; it stays infinity if fewer than keep scenarios were
  // included.
  for (std::size_t k = 0; k < s.nodes; ++k) value[k] = s.lowestKept[k * keep + keep - 1];
  return value;
}

std::size_t worstScenario(const std::vector<ScenarioWorst>& scenarios) {
  std::size_t worst = 0;
  for (std::size_t k = 1; k < scenarios.size(); ++k)
    if (worseDroop(scenarios[k].node.extremes, scenarios[worst].node.extremes)) worst = k;
  return worst;
}
