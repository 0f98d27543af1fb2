// What a run tells the user on standard error when it ends: the mesh and the
// span, the figure of merit (ns per node-step of the stepping alone), and
// each probe's worst drop below vdd; and the warning of a mesh that blew up.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/schedule.h"
#include "model/state.h"
#include "report/droop_map.h"
#include "report/extremes.h"
#include "solver/trapezoidal/trapezoidal.h"

// How fast a run went.
struct RunFigures {
  double wallSeconds = 0;
  double steppingSeconds = 0;  // the time loop alone
  double readSeconds = 0;      // parsing the grid file, set-up left out
  double readBytes = 0;        // bytes of it parsed
  double writeSeconds = 0;     // writing the outputs
  double nodeSteps = 0;
  int threads = 1;
  const char* kernel = "fast";

  double nodeStepsPerSecond() const { return steppingSeconds > 0 ? nodeSteps / steppingSeconds : 0.0; }
  double nsPerNodeStep() const { return nodeSteps > 0 ? steppingSeconds * 1e9 / nodeSteps : 0.0; }
  double readBytesPerSecond() const { return readSeconds > 0 ? readBytes / readSeconds : 0.0; }
};

// Each probe's extremes over the rows of the table (samples 0..totalSteps-1).
std::vector<Extremes> probeExtremes(const SimulationState& state, const Schedule& schedule);

// A blown-up mesh still writes its outputs; one warning says where it went
// wrong: at the first probe that went non-finite, else at the first node of
// the droop map that did (when it was tracked), else at a node of the final
// state (`state.v` after the loop, one pass over the mesh), so that a run
// that blew up away from every probe is not passed over in silence.
void warnOfNonFinite(std::FILE* err, const SimulationState& state, const Schedule& schedule, const DroopMap& droop);

// A file the run put in place, for the summary.
struct WrittenFile {
  std::string name;
  double bytes = 0;
};

void printSummary(std::FILE* err, const SimulationState& state, const Schedule& schedule, const RunFigures& figures,
                  const std::vector<Extremes>& extremes, const std::vector<WrittenFile>& written);

// The trapezoidal integrator's solver figures: conjugate-gradient iterations
// per step, on average and at most.
void printSolverSummary(std::FILE* err, const TrapezoidalMesh& mesh);
