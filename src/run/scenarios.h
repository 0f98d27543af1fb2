// --scenarios N: N runs of one mesh that differ only in their random
// switching (seeds S..S+N-1), each exactly the run --seed k makes, reduced in
// seed order into probe envelopes, per-node droop statistics and a list of
// every scenario's worst drop.
//
// With at least as many scenarios as threads, the scenarios run side by
// side, one per thread, each single-threaded; with fewer, one after another
// on every thread. Either way each scenario's results are its single run's
// bits, and they are reduced in scenario order, so nothing depends on the
// thread count.
#pragma once

#include "run/command_line.h"
#include "run/run.h"

// Runs the scenarios and writes their outputs; throws InputError.
void runScenarios(const RunOptions& options, const RunContext& context);
