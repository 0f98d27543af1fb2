// --accuracy P: the fitted model's dt is only the first guess. Two pilot runs
// of the whole span, at a step h near 4 times the guess and at 2h, measure
// the error at h (Richardson, solver/richardson.h); the error of a second-
// order integrator scales as dt^2, so the run takes the dt whose error is
// 0.8 P by that law. A pilot pair beyond the asymptotic range (the two
// differ by more than 30 % of the droop) is tried again at half the step.
// Those pairs cost about 3/8 of the run's stepping (4 and 8 times fewer
// steps). The trapezoidal rule's step is then checked at the run's own step
// against a partner at half of it, which sees the error of modes the step
// does not resolve (a pair at coarser steps shares it): about 3 more runs'
// stepping, and the error the run reports is that measurement.
//
// Without --integrator, --accuracy runs both integrators' pilots and takes
// the one whose predicted stepping time to the target is shorter: the steps
// at the step its pilots chose times the cost per step its finer pilot
// measured.
#pragma once

#include <cmath>

#include "common/array2d.h"
#include "common/random.h"
#include "report/advisory.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/stages.h"
#include "run/time_step.h"

// With a choice made (--accuracy), replaces its dt by the measured one and
// re-derives the mesh's schedule (run/time_step.h); the ADI scheme's dt
// divides the half clock period, so that its clock keeps time. Returns the
// seconds the pilots took. With `toBeat` finite (seconds of stepping another
// integrator needs), the search stops after its first pair when even its
// best case could not beat it (`choice.outrun`), and changes nothing. With
// `firstPairOnly`, the step the first pair's law gives (a start for the ADI
// scheme's search against the continuous circuit).
// The trapezoidal search ends with the pair (dt, dt / 2) that checked its
// step; the run at dt / 2 is kept here when asked for (the continuous
// circuit the ADI pilots are measured against).
struct StepCheck {
  Array2D<double> partner;
  int partnerCount = 0;
  double partnerDt = 0;
};

double searchTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                      const DesignFiles& design, StepChoice& choice, double toBeat = HUGE_VAL,
                      bool firstPairOnly = false, StepCheck* check = nullptr);

// --accuracy: the first guess and the pilots' search for the step (nothing
// without --accuracy). The ADI scheme's pilots are measured against the
// trapezoidal rule at half its own chosen step (the continuous circuit).
// Without --integrator, both integrators' searches, the faster to the target
// chosen: `options.trapezoidal` says which and the mesh is set for it.
StepChoice chooseAccurateStep(LoadedMesh& mesh, RunOptions& options, RandomGenerator& generator,
                              const DesignFiles& design);

// The dt that meets `fraction` by the h^2 law from an error `measured` at
// step h, with a margin, before rounding.
double dtForMeasuredError(double h, double measured, double fraction);
