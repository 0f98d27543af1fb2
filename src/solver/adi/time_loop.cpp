/*
 * Steps the simulation through the schedule's half periods and keeps the supply pad at (0,0) one
 * half-step ahead between v and vHalf. Each time step either makes one call to the kernel's fused
 * step, when it has one and no design is active, or runs the two half-steps with a pad move
 * between them and the design hooks before each. Both paths then record the probes, move the pad
 * again, call the observer and check for a stop request.
 */
#include "solver/adi/time_loop.h"

#include "solver/adi/design_terms.h"
#include "sources/supply.h"
#include "sources/switching.h"

void advanceSupplyPad(SimulationState& state, int& supplyIndex, double vddValue) {
  ++supplyIndex;
  // Pads from a file take the supply in the half-step (beginDesignHalfStep);
  // node (0,0) is then a node like any other.
  if (!state.padAtOrigin) return;
  state.v(0, 0) = state.vHalf(0, 0);
  state.vHalf(0, 0) = supplySample(state.supplyRamp, supplyIndex, vddValue);
}

int runTimeLoop(SimulationState& state, const Schedule& schedule, RandomGenerator& generator, double vddValue,
                HalfStepKernel kernel, const StepObserver& observer, bool (*stopRequested)()) {
  // Sets up the invariant for step 1: v holds S(0), the ramp's first sample, and vHalf holds S(1).
  if (state.padAtOrigin) {
    state.v(0, 0) = state.supplyRamp[0];
    state.vHalf(0, 0) = supplySample(state.supplyRamp, 1, vddValue);
  }
  // supplyIndex always names the supply sample that vHalf(0,0) holds.
  int supplyIndex = 1;

  const int probeCount = static_cast<int>(state.probeI.size());
  const int stepsPerHalfPeriod = schedule.stepsPerPeriod / 2;
  for (int halfPeriodIndex = 0; halfPeriodIndex < schedule.halfPeriodCount; ++halfPeriodIndex) {
    if (state.design.randomLoads)
      drawSwitching(state.switchRecord, state.switchDelay, state.nx, state.ny, state.dt, generator);
    int halfStepIndex = 0;
    // Sample indices count time steps from 1. For example, with 5 steps per half period, half
    // period 1 covers samples 6 to 10.
    const int firstSample = halfPeriodIndex * stepsPerHalfPeriod + 1;
    const int lastSample = (halfPeriodIndex + 1) * stepsPerHalfPeriod;
    for (int sampleIndex = firstSample; sampleIndex <= lastSample; ++sampleIndex) {
      if (kernel.step != nullptr && !state.design.active) {
        // The pad's next value is taken here, as advanceSupplyPad takes it.
        kernel.step(state, halfStepIndex, supplySample(state.supplyRamp, supplyIndex + 1, vddValue));
        // Stands for the middle-of-step pad move that the fused step made, so both paths leave
        // supplyIndex and halfStepIndex at the same values.
        ++supplyIndex;
        ++halfStepIndex;
      } else {
        if (state.design.active) beginDesignHalfStep(state, supplyIndex, vddValue);
        kernel.first(state, halfStepIndex);
        advanceSupplyPad(state, supplyIndex, vddValue);
        ++halfStepIndex;
        if (state.design.active) beginDesignHalfStep(state, supplyIndex, vddValue);
        kernel.second(state, halfStepIndex);
      }
      for (int p = 0; p < probeCount; ++p) state.probeTrace(p, sampleIndex) = state.v(state.probeI[p], state.probeJ[p]);
      ++halfStepIndex;
      advanceSupplyPad(state, supplyIndex, vddValue);
      if (observer) observer(state, sampleIndex);
      // sampleIndex is the number of time steps done so far, because samples are numbered from 1
      // across the whole run.
      if (stopRequested != nullptr && stopRequested()) return sampleIndex;
    }
  }
  return schedule.totalSteps;
}
