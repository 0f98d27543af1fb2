// What --scenarios may be combined with, checked with the other options.
#pragma once

#include <cstdint>
#include <string>

#include "run/command_line.h"

// The last seed a seed may start a range of `count` scenarios from.
inline constexpr std::uint64_t lastSeed = 4294967295u;

// Empty when the options make sense together; else the one-line reason:
// a seed range past the last seed, a netlist (one circuit per scenario) or
// a generated grid (a new mesh per seed: no longer scenarios of one mesh).
std::string scenarioOptionProblem(const RunOptions& options);

// The range check alone, for a first seed known only at run time.
std::string seedRangeProblem(std::uint64_t firstSeed, std::uint64_t count);
