// The JSON report of --report: mesh, schedule, supply, seeds, the run's
// figures, each probe's extremes and the worst node of the droop map.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/schedule.h"
#include "model/state.h"
#include "report/droop_map.h"
#include "report/extremes.h"
#include "report/summary.h"

// The seeds a run drew from: the grid generator's (generator mode only) and
// the loads' (pulse shapes and switching).
struct RunSeeds {
  std::optional<std::uint32_t> grid;
  std::uint32_t loads = 0;
};

struct ReportInputs {
  const SimulationState& state;
  const Schedule& schedule;
  double dt;
  double tEnd;
  const std::string& gridFile;
  const char* supply;  // "flat" or "ramp"
  const RunSeeds& seeds;
  const RunFigures& figures;
  const std::vector<Extremes>& probeExtremes;
  const DroopMap& droop;  // empty when the run tracked none
};

nlohmann::json buildRunReport(const ReportInputs& in);

// What a design's pads and loads files brought into the run (pads: nullptr
// for the one ideal pad (0,0), also when a pads file named just that one).
nlohmann::json designReport(const PadSet* pads, const LoadSet* loads, const DesignTerms& terms,
                            const std::string& padsFile);
