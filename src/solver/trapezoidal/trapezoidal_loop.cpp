/*
 * Runs the trapezoidal step over the schedule. It first sets the pads and the package supply to
 * the supply at t = 0. Each step then draws any switching due, adds random and file load charges
 * into mesh.charge and solves up to the supply at tb. It stops at the first failed solve,
 * returning that step's statistics, or when stopRequested answers true.
 */
#include "solver/trapezoidal/trapezoidal_loop.h"

#include <algorithm>

#include "model/settings.h"
#include "sources/supply.h"

TrapezoidalLoopResult runTrapezoidalLoop(SimulationState& state, TrapezoidalMesh& mesh, ContinuousLoads& loads,
                                         const Schedule& schedule, RandomGenerator& generator, double vddValue,
                                         int supplyModeValue, const StepObserver& observer,
                                         bool (*stopRequested)()) {
  TrapezoidalLoopResult result;
  const double dt = state.dt;
  const double halfPeriod = 0.5 * clockPeriod;
  Array2D<std::int32_t> delayPicoseconds(state.nx, state.ny, 0);
  for (std::int32_t k : mesh.heldNodes)
    state.v.data[static_cast<std::size_t>(k)] = continuousSupply(0.0, vddValue, rampTime, supplyModeValue);
  // Equal old and current voltages make the first step's warm start a plain copy of v.
  state.vHalf.data = state.v.data;
  mesh.package.supply = continuousSupply(0.0, vddValue, rampTime, supplyModeValue);

  const int probeCount = static_cast<int>(state.probeI.size());
  for (int n = 1; n <= schedule.totalSteps; ++n) {
    const double ta = (n - 1) * dt;
    const double tb = n * dt;
    // Draws each half period that starts before tb, for example the third once 2 * halfPeriod <
    // tb.
    while (state.design.randomLoads && loads.halfPeriodsDrawn < schedule.halfPeriodCount &&
           loads.halfPeriodsDrawn * halfPeriod < tb)
      drawLoadEvents(loads, state.switchRecord, state.switchDelay, delayPicoseconds, dt, generator);
    addLoadCharges(loads, ta, tb, mesh.charge);
    // Runs after the random charges so that the nodes already holding one take their shares along
    // their path.
    addFileLoadCharges(state.design, ta, tb, mesh.charge);
    const TrapezoidalStepResult step =
        trapezoidalStep(mesh, state.v, state.vHalf, state.iX, state.iY,
                        continuousSupply(tb, vddValue, rampTime, supplyModeValue));
    if (!step.converged) {
      result.failed = true;
      result.failedStep = n;
      result.iterations = step.iterations;
      result.finite = step.finite;
      result.errorEstimate = step.errorEstimate;
      return result;
    }
    for (int p = 0; p < probeCount; ++p) state.probeTrace(p, n) = state.v(state.probeI[p], state.probeJ[p]);
    result.stepsDone = n;
    if (observer) observer(state, n);
    // Step n already counts as done when a stop request ends the run.
    if (stopRequested != nullptr && stopRequested()) return result;
  }
  return result;
}
