/*
 * Writes scenario-batch outputs: a per-step min/max/mean table for each probe, a per-node droop
 * map across scenarios, and a JSON summary of each scenario's worst drop. The two tables stream
 * through ChunkedText like the run's output table; the summary is built in memory.
 */
#include "report/scenario_outputs.h"

#include <cmath>

#include "common/chunked_text.h"
#include "common/number_format.h"
#include "report/output_table.h"

void writeEnvelopeTable(AtomicFile& out, const std::vector<std::int32_t>& probeI,
                        const std::vector<std::int32_t>& probeJ, const ProbeEnvelope& e,
                        const std::vector<double>& mean, double timeScale, int digits) {
  ChunkedText chunked{&out, "time(ps)\t"};
  std::string& text = chunked.text;
  for (std::size_t p = 0; p < probeI.size(); ++p) {
    const std::string label = probeLabel(probeI[p], probeJ[p]);
    text += "min " + label + "\tmax " + label + "\tmean " + label + '\t';
  }
  text += '\n';
  for (int n = 0; n < e.rows; ++n) {
    appendReal(text, static_cast<double>(n) * timeScale, digits);
    text += '\t';
    for (int p = 0; p < e.probes; ++p) {
      // Envelope and mean arrays share the step-major layout n * probes + p.
      const std::size_t k = static_cast<std::size_t>(n) * e.probes + p;
      for (const double value : {e.lowest[k], e.highest[k], mean[k]}) {
        appendReal(text, value, digits);
        text += '\t';
      }
    }
    text += '\n';
    flushFullChunk(chunked);
  }
  finishChunkedText(chunked);
}

void writeScenarioDroopMap(AtomicFile& out, const NodeScenarioStats& s, const std::vector<double>& mean,
                           const std::vector<double>& percentile, std::uint32_t firstSeed, int nx, int ny,
                           double timeScale, int digits) {
  ChunkedText chunked{&out, scenarioDroopMapHeading};
  std::string& text = chunked.text;
  const double nan = std::nan("");
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      // Rows walk the nodes i-major, matching index i*ny + j.
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      const Extremes& worst = s.worst[k];
      text += std::to_string(i) + '\t' + std::to_string(j) + '\t';
      // A node never sampled is written as NaN rather than its unset extreme.
      appendReal(text, worst.lowestAt < 0 ? nan : worst.lowest, digits);
      text += '\t';
      // Widened to 64 bits before adding, so firstSeed plus the scenario index cannot wrap around.
      text += std::to_string(static_cast<std::uint64_t>(firstSeed) + s.worstScenario[k]) + '\t';
      for (const double value : {worst.lowestAt < 0 ? nan : worst.lowestAt * timeScale, mean[k], percentile[k],
                                 s.highest[k].highestAt < 0 ? nan : s.highest[k].highest}) {
        appendReal(text, value, digits);
        text += '\t';
      }
      text += '\n';
      flushFullChunk(chunked);
    }
  finishChunkedText(chunked);
}

nlohmann::json scenarioReport(const std::vector<ScenarioWorst>& scenarios, int ny, double timeScale) {
  auto entry = [&](const ScenarioWorst& w) {
    const Extremes& e = w.node.extremes;
    return nlohmann::json{{"seed", w.seed},
                          {"worstDropVolts", w.drop},
                          {"worstNode", {w.node.node / static_cast<std::size_t>(ny), w.node.node % static_cast<std::size_t>(ny)}},
                          {"timePs", e.lowestAt < 0 ? std::nan("") : e.lowestAt * timeScale}};
  };
  nlohmann::json each = nlohmann::json::array();
  double smallest = 0, largest = 0, sum = 0;
  for (std::size_t k = 0; k < scenarios.size(); ++k) {
    each.push_back(entry(scenarios[k]));
    const double drop = scenarios[k].drop;
    // The first scenario seeds both extremes. fmin and fmax skip a NaN argument, so a NaN drop
    // after the first does not replace them.
    smallest = k == 0 ? drop : std::fmin(smallest, drop);
    largest = k == 0 ? drop : std::fmax(largest, drop);
    sum += drop;
  }
  nlohmann::json report;
  report["count"] = scenarios.size();
  report["scenarios"] = each;
  // With no scenarios, only the count, the empty list and the percentile note are written.
  if (!scenarios.empty()) {
    report["worst"] = entry(scenarios[worstScenario(scenarios)]);
    report["spread"] = {{"smallestWorstDropVolts", smallest},
                        {"largestWorstDropVolts", largest},
                        {"meanWorstDropVolts", sum / static_cast<double>(scenarios.size())},
                        {"rangeVolts", largest - smallest}};
  }
  report["percentile"] = "vMinP95: nearest-rank 95th percentile of the per-scenario drop, as a voltage";
  return report;
}
