// The time-stepping loop.
//
// For every half clock period: redraw the switching activity, then run
// stepsPerPeriod / 2 time steps. A time step is firstHalfStep, a supply pad
// advance, secondHalfStep, the probe capture, and a second pad advance.
//
// Supply invariant: at the start of time step n, v[0][0] holds S(2n-2) and
// vHalf[0][0] holds S(2n-1), where S(k) is the supply k half-steps after time
// 0. So each half-step finds the pad's start value in v and its end value in
// vHalf. The capture comes before the second advance: a probe on the pad
// records S(2n-1), the supply at the middle of step n.
#pragma once

#include <functional>

#include "common/random.h"
#include "model/schedule.h"
#include "model/state.h"
#include "solver/adi/kernel.h"


// Called after the probe capture of every time step with its sampleIndex.
using StepObserver = std::function<void(const SimulationState&, int sampleIndex)>;

// Moves the pad one half-step on: v[0][0] takes vHalf[0][0], and vHalf[0][0]
// the next supply sample (vdd once the ramp is over).
void advanceSupplyPad(SimulationState& state, int& supplyIndex, double vddValue);

// Runs the whole loop; observer may be empty. After every time step the loop
// asks `stopRequested` (when given) whether to stop there, so that an
// interrupted run ends within one step. Returns the number of time steps
// done: schedule.totalSteps unless stopped.
int runTimeLoop(SimulationState& state, const Schedule& schedule, RandomGenerator& generator, double vddValue,
                HalfStepKernel kernel, const StepObserver& observer, bool (*stopRequested)() = nullptr);
