// --accuracy on meshvolt-mpi: rank 0 alone measures the step, as meshvolt
// does, with the pilot runs of the whole span in its one process (so the
// mesh must fit one process); every rank then runs as with --dt at that
// step and --integrator for the integrator it chose.
#pragma once

#include "report/advisory.h"
#include "run/command_line.h"
#include "run/error_estimate.h"
#include "run/mpi/agreement.h"
#include "run/run.h"

// With --accuracy: freezes every rank's clock at rank 0's (the pilots and
// the run draw the same seeds), runs the search on rank 0 and sets every
// rank's `options` to the dt (bit for bit) and integrator it chose; rank 0
// keeps the choice in `choice` for its summary and report. A failure on
// rank 0 is agreed on: rank 0 prints meshvolt's one line, nothing is
// written, and every rank returns its status. Returns 0 otherwise, and
// changes nothing without --accuracy.
int settleAccurateStep(RunOptions& options, RunContext& context, const World& world, StepChoice& choice);

// The options the outputs see: those of the run as asked, without the --dt
// the search's step stands in for.
RunOptions optionsAsWritten(const RunOptions& options, const StepChoice& choice);

// The run's estimate when the search measured the error at its step: that
// measurement, as meshvolt reports it (no companion run); nullopt otherwise.
// `mesh` is rank 0's: its probes and schedule.
std::optional<ErrorEstimate> estimateFromSearch(const LoadedMesh& mesh, const RunOptions& options,
                                                const StepChoice& choice);

// The summary's lines of --accuracy after meshvolt's: the step, the
// integrator chosen, the estimate.
void printAccuracyLines(std::FILE* err, const RunOptions& options, const StepChoice& choice,
                        const std::optional<ErrorEstimate>& estimate, double steppingSeconds);
