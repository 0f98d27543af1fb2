// Every run's error, measured from the run: a companion run of the same
// circuit at a coarser step, and Richardson's estimate from the two
// (solver/richardson.h). The companion's step is about 4 times the run's,
// so it costs about a quarter of the stepping; where it falls outside the
// asymptotic range (its own error beyond 30 % of the droop) a second one at
// twice the step takes its place. Modes faster than dt are resolved by
// neither run; their (saturated) error is the same in both and cancels. So
// a trapezoidal run whose dt is beyond the mesh's fastest natural time
// scale (an ADI run too, with a loads file) also runs its first half clock
// period again at half the step (which costs about 1/T of the stepping, T
// the run's span in ns) and reports the larger of the two readings. A run
// whose step --accuracy measured reports that measurement and runs no
// companion.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/random.h"
#include "report/advisory.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/stages.h"
#include "solver/richardson.h"

// The mesh as it was before the integrator's set-up (which the fast kernel
// consumes), kept to start the companion from, and the forecast of the
// fitted models for the run's dt.
struct ErrorCompanion {
  bool enabled = false;
  LoadedMesh mesh;
  RandomGenerator generator;
  double forecast = 0;  // the fitted model's expected error fraction at the run's dt
  double fastest = 0;   // the mesh's fastest natural time scale (s), 0 when none
  std::string failure;  // why it is off, when the options asked for it
  // --accuracy measured the error at the run's own step (its pilot at that
  // step is the run): that measurement is the estimate, no companion runs.
  bool fromSearch = false;
  bool searchTrapezoidal = false;
  double searchError = 0;   // fraction of the droop
  int searchProbe = -1;
  double searchPartnerDt = 0;
};

struct ErrorEstimate {
  bool made = false;
  double percent = 0;       // estimated error, % of the droop at `probe`
  int probe = -1;
  std::string probeName;    // "(i,j)"
  double companionDt = 0;   // seconds
  double ratio = 0;         // companion dt / run dt
  double order = 2;         // the order of convergence taken (2: the asymptotic range)
  bool underResolved = false;  // dt beyond the fastest natural time scale: the estimate may read low
  double fastestSeconds = 0;
  double companionPercent = 0;  // the companion's own difference from the run, % of the droop
  double seconds = 0;       // what the companion took, set-up and stepping
  double forecastPercent = 0;
  bool outOfRange = false;  // even the companion at twice the step is beyond the asymptotic range
  std::string failure;      // why no estimate was made, when asked for and not made
  // Measured by --accuracy's search at the run's step, against a run of the
  // same circuit at `companionDt` (half the step with the trapezoidal rule;
  // the trapezoidal rule's continuous circuit for the ADI scheme).
  bool fromSearch = false;
  bool searchTrapezoidal = false;
  // A run beyond the fastest time scale: its first half clock period again
  // at half the step (0 when not run).
  double windowDt = 0;
  double windowSeconds = 0;  // simulated span
  double windowPercent = 0;
};

// The copy a companion starts from; nothing when --no-error-estimate says
// so or the run has no time step.
ErrorCompanion startErrorCompanion(const LoadedMesh& mesh, const RunOptions& options,
                                   const RandomGenerator& generator, const DesignFiles& design,
                                   const StepChoice& choice);

// Runs the companion (and its fallback at twice the step when needed) and
// estimates the error of `run`, whose loop has finished.
ErrorEstimate measureRunError(ErrorCompanion& companion, const LoadedMesh& run, const RunOptions& options,
                              const DesignFiles& design);

// The step ratio of a companion of a run with `stepsPerHalfPeriod` steps a
// half period: for the ADI scheme, whose loads repeat every half period of
// whole steps, a companion with a whole number of steps a half period
// (a divisor near `aim` when there is one, so that the samples line up);
// for the trapezoidal rule, whose loads are continuous in time, `aim`.
StepRatio companionRatio(bool trapezoidal, int stepsPerHalfPeriod, int aim);

// `mesh` and `generator`: copies of `from` and its generator (a mesh before
// the integrator's set-up) set to step h. With wantedHalfSteps > 0 (the ADI
// scheme) h is nudged down by a hair if rounding would lose one of the half
// period's whole steps; false if the half period still holds another count.
bool copyAtStep(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options, double& h,
                int wantedHalfSteps, LoadedMesh& mesh, RandomGenerator& generator);

// A copy of `from` (a mesh before the integrator's set-up) stepped over the
// whole span at step h: its probe traces in `mesh`. With wantedHalfSteps > 0
// (the ADI scheme) h is nudged down by a hair if rounding would lose one of
// them. False when it did not finish (a solver failure). The loop's wall time
// in `steppingSeconds` when given.
bool runCopyAtStep(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options,
                   const DesignFiles& design, double& h, int wantedHalfSteps, LoadedMesh& mesh,
                   double* steppingSeconds = nullptr);

// The run's dt, from the companion's and their ratio.
double companionRunDt(const ErrorEstimate& estimate);

// The summary's lines: the estimate, and one more when it is above the
// forecast or what --accuracy asked for.
void printErrorEstimate(std::FILE* err, const ErrorEstimate& estimate, const std::optional<double>& accuracyPercent,
                        double steppingSeconds);

// The report's fields: estimatedErrorPercent and estimatedErrorProbe beside
// it, and how the estimate was made ("errorEstimate"); `dtFrom` names where
// the run's dt came from.
void addErrorEstimate(nlohmann::json& report, const ErrorEstimate& estimate, const char* dtFrom);
