// What a run tells the user on standard error when it ends: the mesh and the
// span, the figure of merit (ns per node-step of the stepping alone), and
// each probe's worst drop below vdd; and the warning of a mesh that blew up.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/schedule.h"
#include "model/state.h"
#include "report/extremes.h"

// How fast a run went.
struct RunFigures {
  double wallSeconds = 0;
  double steppingSeconds = 0;  // the time loop alone
  double nodeSteps = 0;
  int threads = 1;
  const char* kernel = "fast";

  double nodeStepsPerSecond() const { return steppingSeconds > 0 ? nodeSteps / steppingSeconds : 0.0; }
  double nsPerNodeStep() const { return nodeSteps > 0 ? steppingSeconds * 1e9 / nodeSteps : 0.0; }
};

// Each probe's extremes over the rows of the table (samples 0..totalSteps-1).
std::vector<Extremes> probeExtremes(const SimulationState& state, const Schedule& schedule);

// A blown-up mesh still writes its table; one warning says where it went wrong.
void warnOfNonFiniteProbes(std::FILE* err, const SimulationState& state, const Schedule& schedule);

void printSummary(std::FILE* err, const SimulationState& state, const Schedule& schedule, const RunFigures& figures,
                  const std::vector<Extremes>& extremes, const std::string& outputFile);
