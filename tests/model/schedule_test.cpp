#include <gtest/gtest.h>

#include "common/input_error.h"
#include "model/schedule.h"

namespace {

struct ScheduleCase {
  double dt;
  double tEnd;
  int stepsPerPeriod;
  int halfPeriodCount;
  int totalSteps;
  double timeScale;
  int rampSteps;
};

TEST(Schedule, TruncatesPlainDoubleQuotients) {
  const ScheduleCase cases[] = {
      // 5e-10 / 1e-12 is 500.00000000000006: 500, doubled.
      {1e-12, 1e-8, 1000, 20, 10000, 1, 101},
      // 166.67 half-period steps: 332 per period, 166 time steps (498 ps) per half period.
      {3e-12, 1e-8, 332, 20, 3320, 3, 34},
      // tEnd / halfPeriod is 13.999999999999998: 13 half periods, not 14.
      {1e-12, 7e-9, 1000, 13, 6500, 1, 101},
      // tEnd below a half period: nothing to simulate.
      {1e-12, 4e-10, 1000, 0, 0, 1, 101},
      // dt above a half period: no step fits, half periods still counted.
      {6e-10, 2e-9, 0, 4, 0, 600, 1},
      // Ramp quotient exactly 1 gives 2 samples; 0.7999999999999999 gives 1.
      {1e-10, 1e-9, 10, 2, 10, 100, 2},
      {1.25e-10, 1e-9, 8, 2, 8, 125, 1},
  };
  for (const ScheduleCase& c : cases) {
    const Schedule s = deriveSchedule(5, 4, c.dt, c.tEnd, "grid.txt");
    EXPECT_EQ(s.stepsPerPeriod, c.stepsPerPeriod) << "dt " << c.dt;
    EXPECT_EQ(s.halfPeriodCount, c.halfPeriodCount) << "dt " << c.dt << " tEnd " << c.tEnd;
    EXPECT_EQ(s.totalSteps, c.totalSteps) << "dt " << c.dt;
    EXPECT_DOUBLE_EQ(s.timeScale, c.timeScale) << "dt " << c.dt;
    EXPECT_EQ(s.rampSteps, c.rampSteps) << "dt " << c.dt;
    EXPECT_EQ(s.halfPeriod, 5e-10);
    EXPECT_EQ(s.jInnerCount, 9);
    EXPECT_EQ(s.iInnerCount, 6);
  }
  const Schedule smallest = deriveSchedule(2, 2, 1e-12, 1e-9, "grid.txt");
  EXPECT_EQ(smallest.jInnerCount, 0);
  EXPECT_EQ(smallest.iInnerCount, 0);
}

TEST(Schedule, CountsBeyondThirtyTwoBitsAreRefused) {
  EXPECT_THROW(deriveSchedule(3, 3, 1e-22, 1e-9, "grid.txt"), InputError);   // steps per period
  EXPECT_THROW(deriveSchedule(3, 3, 1e-12, 1e300, "grid.txt"), InputError);  // half periods
  EXPECT_THROW(deriveSchedule(3, 3, 1e-15, 1e-3, "grid.txt"), InputError);   // total steps
  // Strip meshes whose node count fits 32 bits but whose line systems do not.
  EXPECT_THROW(deriveSchedule(1073741823, 2, 1e-12, 1e-9, "grid.txt"), InputError);
  EXPECT_THROW(deriveSchedule(2, 1073741823, 1e-12, 1e-9, "grid.txt"), InputError);
  EXPECT_EQ(deriveSchedule(715827884, 3, 1e-12, 1e-9, "grid.txt").jInnerCount, 2147483646);
  try {
    deriveSchedule(3, 3, 1e-15, 1e-3, "mesh.grid");
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find("mesh.grid"), std::string::npos);
  }
}

}  // namespace

namespace {

// A dt given by an option, too small for the counts, names the option; the
// same dt from the header names the file's header.
TEST(Schedule, ADtTooSmallNamesWhereItCameFrom) {
  const struct {
    double dt, tEnd;
    const char* option;
    const char* message;
  } cases[] = {
      {1e-300, 1e-9, "--accuracy", "--accuracy: dt 1e-300 s is so small that the steps per period does not fit a 32-bit count"},
      {1e-300, 1e-9, nullptr, "g: header: dt is so small that the steps per period does not fit a 32-bit count"},
      {1e-18, 1e-6, "--dt", "--dt: dt 1e-18 s makes the number of time steps (g's tEnd / dt) too large for a 32-bit count"},
  };
  for (const auto& c : cases) {
    try {
      deriveSchedule(3, 3, c.dt, c.tEnd, "g", c.option);
      ADD_FAILURE() << c.message;
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
