/*
 * Checks that --scenarios fits with the other options. It returns an empty string when it does, or
 * else one line that names the clash.
 */
#include "run/scenario_options.h"

std::string seedRangeProblem(std::uint64_t firstSeed, std::uint64_t count) {
  // A count of zero returns before the sum, so firstSeed 0 cannot wrap below zero. For example,
  // first seed 4294967290 with 6 scenarios ends exactly at lastSeed and passes, while 7 scenarios
  // would need 4294967296 and is refused.
  if (count == 0 || firstSeed + count - 1 <= lastSeed) return {};
  return "--scenarios: " + std::to_string(count) + " scenarios from seed " + std::to_string(firstSeed) +
         " would need seeds up to " + std::to_string(firstSeed + count - 1) + ", past the last seed " +
         std::to_string(lastSeed);
}

std::string scenarioOptionProblem(const RunOptions& options) {
  // Zero scenarios means a single run, which has nothing to clash with.
  if (options.scenarios == 0) return {};
  if (options.seed) {
    const std::string range = seedRangeProblem(*options.seed, options.scenarios);
    if (!range.empty()) return range;
  }
  if (!options.spiceFile.empty())
    return "--scenarios: cannot be combined with --export-spice (the netlist holds one scenario's loads; replay "
           "that scenario with --seed)";
  if (options.reuseGridFile == 0)
    return "--scenarios: cannot be combined with --generate (each seed would generate another mesh); generate "
           "the grid file first";
  return {};
}
