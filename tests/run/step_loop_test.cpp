// The one time loop every integrator and meshvolt-mpi run through: the order
// of its calls, and where it stops when asked to or when a step fails. The
// distributed run relies on every rank stopping at the same sample, and the
// ADI scheme on its pad advance coming after the probe capture.
#include <gtest/gtest.h>

#include <string>

#include "run/step_loop.h"

namespace {

Schedule scheduleOf(int halfPeriods, int stepsPerHalfPeriod) {
  Schedule s;
  s.halfPeriodCount = halfPeriods;
  s.stepsPerPeriod = 2 * stepsPerHalfPeriod;
  s.totalSteps = halfPeriods * stepsPerHalfPeriod;
  return s;
}

struct LoopCase {
  const char* name;
  int halfPeriods;
  int stepsPerHalfPeriod;
  int failAt;  // the step that fails, 0 for none
  int stopAt;  // the sample after which a stop is asked, 0 for none
  const char* calls;
  int stepsDone;
  bool failed;
  bool stopped;
};

// h: half period begins, s: step, c: capture, f: finish, o: observe, ?: stop asked.
const LoopCase loopCases[] = {
    {"whole run", 2, 2, 0, 0, "h0 s1c1fo1? s2c2fo2? h1 s3c3fo3? s4c4fo4? ", 4, false, false},
    {"no half period", 0, 3, 0, 0, "", 0, false, false},
    {"no step in a half period", 2, 0, 0, 0, "h0 h1 ", 0, false, false},
    {"stop after a step", 2, 2, 0, 3, "h0 s1c1fo1? s2c2fo2? h1 s3c3fo3? ", 3, false, true},
    {"stop at the last step", 1, 2, 0, 2, "h0 s1c1fo1? s2c2fo2? ", 2, false, true},
    {"failed step is not captured", 2, 2, 2, 0, "h0 s1c1fo1? s2", 1, true, false},
    {"first step fails", 1, 2, 1, 0, "h0 s1", 0, true, false},
};

TEST(StepLoop, CallsInOrderAndStopsWhereAsked) {
  for (const LoopCase& c : loopCases) {
    std::string calls;
    auto note = [&calls](char what, int index) {
      calls += what;
      calls += std::to_string(index);
    };
    StepHooks hooks;
    hooks.beginHalfPeriod = [&](int h) {
      note('h', h);
      calls += ' ';
    };
    hooks.step = [&](int n) {
      note('s', n);
      return n != c.failAt;
    };
    hooks.capture = [&](int n) { note('c', n); };
    hooks.finishStep = [&] { calls += 'f'; };
    hooks.observe = [&](int n) { note('o', n); };
    hooks.stopRequested = [&](int n) {
      calls += "? ";
      return n == c.stopAt;
    };
    const LoopRecord loop = runStepLoop(scheduleOf(c.halfPeriods, c.stepsPerHalfPeriod), hooks);
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(loop.stepsDone, c.stepsDone) << c.name;
    EXPECT_EQ(loop.failed, c.failed) << c.name;
    EXPECT_EQ(loop.stopped, c.stopped) << c.name;
  }
}

TEST(StepLoop, OptionalHooksMayBeEmpty) {
  int captured = 0;
  StepHooks hooks;
  hooks.step = [](int) { return true; };
  hooks.capture = [&](int) { ++captured; };
  const LoopRecord loop = runStepLoop(scheduleOf(3, 2), hooks);
  EXPECT_EQ(captured, 6);
  EXPECT_EQ(loop.stepsDone, 6);
}

}  // namespace
