// The one time loop of every run, whatever the integrator and however many
// processes share the mesh.
//
// For every half clock period the switching is drawn, then stepsPerPeriod / 2
// time steps run. A time step moves the mesh from t_n-1 to t_n; the probes
// are then captured (sample n of the table), the step is finished (the ADI
// scheme moves its supply pad on after the capture, so that a probe on the
// pad records the supply at the middle of the step), the observers see the
// state and the loop asks whether to stop there, so that an interrupted run
// ends within one step.
//
// What happens inside a step is the integrator's: the loop knows nothing of
// half-steps, solvers or slabs. A distributed loop puts its exchanges
// between an integrator's passes inside its own `step`.
#pragma once

#include <functional>

#include "model/schedule.h"

struct StepHooks {
  // Before the first step of half period h; may be empty.
  std::function<void(int halfPeriod)> beginHalfPeriod;
  // Time step `sample` (1 .. totalSteps); false: it failed, and the loop
  // stops there without capturing it.
  std::function<bool(int sample)> step;
  // The probes' values into column `sample` of their traces.
  std::function<void(int sample)> capture;
  // After the capture; may be empty.
  std::function<void()> finishStep;
  // Per-step work other than the physics (droop map, switching record,
  // progress); may be empty.
  std::function<void(int sample)> observe;
  // Asked after every step; may be empty.
  std::function<bool(int sample)> stopRequested;
};

struct LoopRecord {
  int stepsDone = 0;     // totalSteps unless stopped or failed
  bool failed = false;   // a step failed (stepsDone is the step before it)
  bool stopped = false;  // stopRequested said so after step stepsDone
  double seconds = 0;    // the loop's wall time
};

LoopRecord runStepLoop(const Schedule& schedule, const StepHooks& hooks);
