// Per-step work other than the physics, in one place so the time loop stays
// the physics: the droop map's tracking, the switching record of the netlist
// export and the progress line. Each costs nothing when not asked for.
#pragma once

#include <chrono>
#include <cstdio>

#include "model/schedule.h"
#include "model/state.h"
#include "report/droop_map.h"
#include "report/spice_netlist.h"
#include "run/command_line.h"

// One status line on a terminal, rewritten at most ten times a second; in a
// log file (standard error not a terminal, --progress) plain lines, one at
// every tenth of the run, with no carriage returns or escape codes.
struct Progress {
  bool enabled = false;
  bool terminal = true;
  int linesWritten = 0;  // plain lines: tenths of the run reported so far
  std::FILE* err = nullptr;
  int totalSteps = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point lastShown;
  bool shown = false;
};

struct StepObservers {
  int totalSteps = 0;
  int stepsPerHalfPeriod = 0;
  bool trackingDroop = false;
  DroopMap droop;
  bool recordingSwitching = false;
  SwitchingHistory switching;
  Progress progress;

  bool any() const { return trackingDroop || recordingSwitching || progress.enabled; }
};

// Starts what the options ask for; the droop map takes the initial state as
// its sample 0.
StepObservers startObservers(const RunOptions& options, std::FILE* err, bool errIsTerminal,
                             const SimulationState& state, const Schedule& schedule);

// Called after the probe capture of every time step with its sampleIndex.
void observeStep(StepObservers& observers, const SimulationState& state, int sampleIndex);

// Clears the progress line, if one was shown.
void stopObservers(StepObservers& observers);
