// The entry routine: one run from the command line to the output table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "run/command_line.h"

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

// Runs one simulation with parsed options; throws InputError.
void runSimulation(const RunOptions& options, const RunContext& context);
