// The text outputs of a run of many switching scenarios.
//
// The table: each probe's envelope per row, three columns a probe,
//   time(ps)\tmin V[i][j]\tmax V[i][j]\tmean V[i][j]\t...\n
// The droop map: per node the worst lowest voltage over the scenarios, the
// seed and time of it, the mean of the per-scenario lowest voltages, the
// nearest-rank 95th percentile of the drop as a voltage, and the highest:
//   i\tj\tvMinWorst\tseedOfWorst\ttimeOfWorst(ps)\tvMinMean\tvMinP95\tvMax\t\n
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "report/scenario_stats.h"

inline constexpr char scenarioDroopMapHeading[] =
    "i\tj\tvMinWorst\tseedOfWorst\ttimeOfWorst(ps)\tvMinMean\tvMinP95\tvMax\t\n";

void writeEnvelopeTable(AtomicFile& out, const std::vector<std::int32_t>& probeI,
                        const std::vector<std::int32_t>& probeJ, const ProbeEnvelope& envelope,
                        const std::vector<double>& mean, double timeScale, int digits);

void writeScenarioDroopMap(AtomicFile& out, const NodeScenarioStats& stats, const std::vector<double>& mean,
                           const std::vector<double>& percentile, std::uint32_t firstSeed, int nx, int ny,
                           double timeScale, int digits);

// The report's account of the scenarios: every scenario's worst drop and
// node, the worst scenario and the spread of the worst drops.
nlohmann::json scenarioReport(const std::vector<ScenarioWorst>& scenarios, int ny, double timeScale);
