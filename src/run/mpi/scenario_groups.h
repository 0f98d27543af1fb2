// meshvolt-mpi --scenarios N: the scenarios of meshvolt --scenarios spread
// over the ranks, reduced on rank 0 in seed order by meshvolt's own
// reduction, so that every output is the same bytes as meshvolt's.
#pragma once

#include "run/command_line.h"
#include "run/mpi/agreement.h"
#include "run/run.h"
#include "run/scenario_stages.h"

// Runs the scenarios on every rank of `world` and writes their outputs on
// rank 0; returns the exit status every rank shares.
int runScenariosOnRanks(const RunOptions& options, const RunContext& context, const World& world);

// One scenario on a group of ranks (the ADI scheme on slabs, as a run of
// meshvolt-mpi makes it), through the distributed run's own stages up to the
// loop; then the group's rank 0 holds its outcome: the probe traces and the
// whole droop map. Nothing is written. Returns the outcome every rank of
// the group agreed on (a failure's line is not printed); throws
// RunInterrupted as a run does.
Outcome runScenarioOnSlabs(const RunOptions& scenarioOptions, const RunContext& context, const World& group,
                           int ranksOnMachine, ScenarioOutcome& outcome);
