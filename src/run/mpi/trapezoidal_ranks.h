// meshvolt-mpi --integrator trapezoidal: every rank reads the mesh and
// follows the loads whole; each step's solve is shared among the ranks
// (solver/trapezoidal/rank_rows.h), which meet over MPI between its passes;
// rank 0 writes the outputs.
#pragma once

#include "run/command_line.h"
#include "run/mpi/agreement.h"
#include "report/advisory.h"
#include "run/elapsed.h"
#include "run/run.h"

// With --accuracy, `choice` is rank 0's search (run/mpi/accurate_step.h) and
// `options` carry its dt; the run's clock started before the search.
int runTrapezoidalOnRanks(const RunOptions& options, const RunContext& context, const World& world,
                          const StepChoice& choice, RunClock::time_point runStart);
