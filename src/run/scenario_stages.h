// The stages of --scenarios that meshvolt-mpi shares with meshvolt: running
// one scenario, the checks before any starts, the reduction in seed order
// and the outputs written from the reduced results. Whoever runs the
// scenarios (threads of one process, or groups of ranks), the reduction
// takes them one at a time in seed order, so every output is the same bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "report/extremes.h"
#include "report/scenario_stats.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/outputs.h"
#include "run/run.h"

// What a finished scenario hands to the reduction.
struct ScenarioOutcome {
  std::uint32_t seed = 0;
  Array2D<double> probeTrace;
  std::vector<Extremes> droop;
  LoadedMesh shape;  // the mesh's header, schedule, seeds and probes; no arrays
  std::exception_ptr error;
};

// The options of the scenario with `seed`: the run --seed seed makes, with
// nothing written and the droop map tracked.
RunOptions scenarioRunOptions(const RunOptions& options, std::uint32_t seed);

// One scenario through the run's own stages, from reading the mesh to the
// end of its loop; throws what the run would. `warnings`: where the
// advisories before the loop go (the first scenario's only: they are the
// same for all), or null.
ScenarioOutcome runScenario(const RunOptions& scenarioOptions, const RunContext& context, std::FILE* warnings);

// A finished run as a scenario: its probe traces and droop map (none
// tracked: nodes that saw no sample) move into the outcome, with the mesh's
// header, schedule, seeds and probes.
ScenarioOutcome scenarioOutcomeOf(LoadedMesh& mesh, std::vector<Extremes> droop);

// The state one scenario needs, from the grid file's header alone, with the
// droop map every scenario tracks.
struct ScenarioSize {
  double stateBytes = 0;
  double nodes = 0;
  double rows = 0;
  double probes = 0;
};

ScenarioSize scenarioSize(const RunOptions& options);

// Bytes of the results over all scenarios.
double statisticsBytes(const ScenarioSize& size, std::uint32_t scenarios);

// The first seed (--seed, else the calendar second), its range checked.
std::uint64_t firstScenarioSeed(const RunOptions& options, const RunContext& context);

// Refuses `concurrent` scenarios and the statistics past `available` bytes,
// and a run of decades.
void checkScenarioLimits(const RunOptions& options, const ScenarioSize& size, std::uint32_t count, int concurrent,
                         double available);

// The results reduced so far, in seed order.
struct ScenarioReduction {
  std::uint64_t firstSeed = 0;
  std::uint32_t count = 0;
  std::uint32_t reduced = 0;
  LoadedMesh shape;  // the first scenario's
  ProbeEnvelope envelope;
  NodeScenarioStats stats;
  std::vector<ScenarioWorst> worsts;
};

// Includes the next scenario in seed order; throws InputError when it ran
// with another time step than the first.
void reduceScenario(ScenarioReduction& reduction, ScenarioOutcome& outcome);

// How the scenarios ran, for the report and the summary.
struct ScenarioConcurrency {
  int concurrent = 1;   // scenarios at once
  std::string how;      // e.g. "one after another"
  double seconds = 0;   // from the start to the last reduction
  // --accuracy: the step its search measured on the first scenario, which
  // every scenario then takes (empty without it).
  std::string stepChoice;
  nlohmann::json stepReport;
};

// The outputs from the reduced results alone, committed together, and the
// summary on standard error.
void writeScenarioOutputs(RunOutputs& outputs, const RunOptions& options, const RunContext& context,
                          const ScenarioReduction& reduction, const ScenarioConcurrency& concurrency);
