// The time loop of the trapezoidal integrator.
//
// Steps of dt from t = 0, rows at t_n = n * dt like the ADI loop's. The
// switching of half period h is drawn (with the ADI loop's generator
// sequence) before the first step that reaches past h * halfPeriod; every
// step then receives each pulse's exact charge over [t_n, t_n+1] and the
// supply pad goes to the continuous supply at t_n+1 (the 0 -> vdd ramp over
// 50 ps, or vdd). A probe on the pad records the supply at t_n. A design's
// file loads (state.design) add their exact charge over each step; its
// switching is drawn only while state.design.randomLoads says the random
// loads run.
#pragma once

#include "common/random.h"
#include "model/schedule.h"
#include "model/state.h"
#include "solver/adi/time_loop.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "sources/continuous_loads.h"

struct TrapezoidalLoopResult {
  int stepsDone = 0;
  bool failed = false;       // a step's solve did not converge
  int failedStep = 0;        // its sampleIndex
  bool finite = true;        // false: it met an infinity or a NaN
  int iterations = 0;        // iterations it took
  double errorEstimate = 0;     // the bound on its error it reached (volts)
};

// Runs every step of the schedule on state.v (node voltages), state.iX and
// state.iY (branch currents), using state.vHalf for the voltages of the step
// before, and records the probes into state.probeTrace. Stops at the first
// step whose solve fails, or when `stopRequested` says so.
TrapezoidalLoopResult runTrapezoidalLoop(SimulationState& state, TrapezoidalMesh& mesh, ContinuousLoads& loads,
                                         const Schedule& schedule, RandomGenerator& generator, double vddValue,
                                         int supplyModeValue, const StepObserver& observer,
                                         bool (*stopRequested)() = nullptr);
