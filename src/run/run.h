// The entry routine: one run from the command line to the output table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <vector>

#include "common/array2d.h"
#include "run/command_line.h"
#include "model/schedule.h"

struct RunContext {
  std::function<std::int64_t()> clock;  // calendar time in whole seconds
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool errIsTerminal = false;
};

// The default context: the real clock, stdout, stderr.
RunContext systemRunContext();

// Parses the command line and runs; returns the exit status
// (0 done or usage, 1 error, 2 bad option).
int meshvoltMain(int argc, const char* const* argv, const RunContext& context);

// What a finished run leaves besides its files.
struct RunResult {
  Schedule schedule;
  std::vector<std::int32_t> probeI, probeJ;
  Array2D<double> probeTrace;  // every recorded sample, 0..totalSteps
  std::uint32_t loadSeed = 0;   // the seed of the load pulses and switching
};

// Runs one simulation with parsed options; throws InputError.
RunResult runSimulation(const RunOptions& options, const RunContext& context);
