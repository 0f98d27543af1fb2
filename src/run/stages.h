// The stages of a run that meshvolt-mpi shares with meshvolt: its rank 0
// reads, prepares and writes exactly as a single process does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "report/extremes.h"
#include "report/summary.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/observers.h"
#include "run/outputs.h"
#include "run/run.h"
#include "model/design.h"
#include <optional>
#include "report/advisory.h"
#include "run/elapsed.h"
#include "run/integrator.h"

struct ErrorEstimate;  // run/error_estimate.h

// A design's pads and loads files, read once the mesh's size is known. A
// pads file that holds just the ideal pad (0,0) is the circuit a run has
// without one, and takes that very path, bit for bit.
struct DesignFiles {
  std::optional<PadSet> pads;
  std::optional<LoadSet> loads;
  bool randomLoads = true;
  const PadSet* padsOrNull() const { return pads ? &*pads : nullptr; }
  const LoadSet* loadsOrNull() const { return loads ? &*loads : nullptr; }
};

// Every seeding point takes the calendar second, or the user's seed.
std::function<std::uint32_t()> seedSource(const RunOptions& options, const RunContext& context);

// --threads: OpenMP threads of every parallel part (0 leaves the default),
// with a warning on `err` when there are more than cores.
void useThreads(std::FILE* err, int threads);

// The netlist's estimated size against the free disk space, and a word when large.
void checkNetlistSize(std::FILE* err, const RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                      const LoadSet* fileLoads, bool randomLoads);

// --pads and --loads, read once the mesh's size is known.
DesignFiles readDesignFiles(const RunOptions& options, const LoadedMesh& mesh);

// The time loop of either integrator, the observers called after every step.
LoopRecord runLoop(LoadedMesh& mesh, RandomGenerator& generator, Integrator& integrator, StepObservers& observers);
// The loop's hooks but the stop: the integrator's step, the probes captured
// at every sample, the observers fed (meshvolt-mpi adds its agreed stop).
StepHooks loopHooks(LoadedMesh& mesh, RandomGenerator& generator, Integrator& integrator, StepObservers& observers);

// The netlist's circuit part (needs the element values and starting voltages).
void writeNetlistHead(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                      Integrator& integrator, const DesignFiles& design);

// The warnings of a schedule without time steps (tEnd or dt beyond half a
// clock period); warnBeforeLoop starts with them.
void warnOfEmptySchedule(std::FILE* err, const LoadedMesh& mesh);

// Before the loop: the warning of empty half periods and the accuracy advisory.
void warnBeforeLoop(std::FILE* err, const LoadedMesh& mesh, const Integrator& integrator, const DesignFiles& design);

// The table, the netlist's load sources and cur.txt, from the mesh's probe
// traces and the switching.
void writeTableAndLoads(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh, StepObservers& observers,
                        const Integrator& integrator, const DesignFiles& design);

// Those and the droop map, from the observers' droop map.
void writeRunOutputs(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh, StepObservers& observers,
                     const Integrator& integrator, const DesignFiles& design);

// The JSON report, when asked for.
void writeRunReport(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                    const StepObservers& observers, const RunFigures& figures, const std::vector<Extremes>& extremes,
                    const StepChoice& stepChoice, const Integrator& integrator, const DesignFiles& design,
                    const ErrorEstimate* estimate = nullptr);

// The run's figures for the report and the summary.
RunFigures runFigures(RunClock::time_point runStart, const LoopRecord& loop, double writeSeconds,
                      const Integrator& integrator, const LoadedMesh& mesh);
