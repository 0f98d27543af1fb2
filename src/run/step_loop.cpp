/*
 * Runs a schedule's half periods and steps through the hooks, recording how many steps finished
 * and whether a step failed or a stop was asked for.
 */
#include "run/step_loop.h"

#include "run/elapsed.h"

LoopRecord runStepLoop(const Schedule& schedule, const StepHooks& hooks) {
  const auto start = RunClock::now();
  LoopRecord loop;
  loop.stepsDone = schedule.totalSteps;
  const int stepsPerHalfPeriod = schedule.stepsPerPeriod / 2;
  for (int halfPeriod = 0; halfPeriod < schedule.halfPeriodCount; ++halfPeriod) {
    if (hooks.beginHalfPeriod) hooks.beginHalfPeriod(halfPeriod);
    // Samples number on across half periods: with stepsPerPeriod 8, half period 1 runs samples 5
    // to 8.
    const int firstSample = halfPeriod * stepsPerHalfPeriod + 1;
    const int lastSample = (halfPeriod + 1) * stepsPerHalfPeriod;
    for (int sample = firstSample; sample <= lastSample; ++sample) {
      if (!hooks.step(sample)) {
        loop.failed = true;
        // The failed step counts as not done and is never captured.
        loop.stepsDone = sample - 1;
        loop.seconds = secondsSince(start);
        return loop;
      }
      hooks.capture(sample);
      if (hooks.finishStep) hooks.finishStep();
      if (hooks.observe) hooks.observe(sample);
      if (hooks.stopRequested && hooks.stopRequested(sample)) {
        loop.stopped = true;
        loop.stepsDone = sample;
        loop.seconds = secondsSince(start);
        return loop;
      }
    }
  }
  loop.seconds = secondsSince(start);
  return loop;
}
