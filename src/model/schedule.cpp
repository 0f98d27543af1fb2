/*
 * Turns the mesh size, time step and time span into the run's counts by truncating plain double
 * quotients. It throws InputError for any count that would not fit a 32-bit int, naming either the
 * grid file's header or the option that replaced its dt.
 */
#include "model/schedule.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/human_text.h"
#include "common/input_error.h"
#include "model/settings.h"

namespace {

// The largest 32-bit int, which a double holds exactly.
constexpr double int32Limit = 2147483647.0;

[[noreturn]] void tooLarge(const char* fileName, const std::string& what) {
  throw InputError(std::string(fileName) + ": header: " + what + " does not fit a 32-bit count");
}

// The counts that only a small dt makes too large, blamed on where dt came
// from: the grid file's header, or the option that replaced it.
[[noreturn]] void dtTooSmall(const char* fileName, const char* dtOption, double dt, const std::string& what) {
  // Without an option the header's dt is blamed; tooLarge never returns.
  if (dtOption == nullptr) tooLarge(fileName, "dt is so small that " + what);
  throw InputError(std::string(dtOption) + ": dt " + humanReal(dt, 6) + " s is so small that " + what +
                   " does not fit a 32-bit count");
}

}  // namespace

Schedule deriveSchedule(int nx, int ny, double dt, double tEnd, const char* fileName, const char* dtOption) {
  Schedule s;
  s.halfPeriod = 0.5 * clockPeriod;

  const double stepQuotient = s.halfPeriod / dt;
  // Half the limit is tested before doubling, so the doubled count fits; the negated test also
  // refuses a NaN or infinite quotient. A quotient of 7.9 gives 7 and so 14 half-steps.
  if (!(stepQuotient < int32Limit / 2)) dtTooSmall(fileName, dtOption, dt, "the steps per period");
  s.stepsPerPeriod = static_cast<int>(stepQuotient) * 2;

  const double periodQuotient = std::floor(tEnd / s.halfPeriod);
  if (!(periodQuotient <= int32Limit)) tooLarge(fileName, "tEnd is so large that the half-period count");
  s.halfPeriodCount = static_cast<int>(periodQuotient);

  // Formed in 64 bits so the check sees the true product. The step count is always even, so 3 half
  // periods of 14 half-steps give 42, and exactly 21 steps.
  const std::int64_t product = static_cast<std::int64_t>(s.halfPeriodCount) * s.stepsPerPeriod;
  if (product > std::numeric_limits<std::int32_t>::max()) {
    if (dtOption != nullptr)
      throw InputError(std::string(dtOption) + ": dt " + humanReal(dt, 6) + " s makes the number of time steps (" +
                       fileName + "'s tEnd / dt) too large for a 32-bit count");
    tooLarge(fileName, "the number of time steps (tEnd / dt)");
  }
  s.totalSteps = static_cast<int>(product) / 2;

  s.timeScale = dt / timeUnit;

  const double rampQuotient = (rampTime + rampTime) / dt;
  // One less than the limit leaves room for the added sample.
  if (!(rampQuotient < int32Limit - 1)) dtTooSmall(fileName, dtOption, dt, "the supply ramp sample count");
  s.rampSteps = static_cast<int>(rampQuotient) + 1;

  // Three coefficient rows per inner line: a strip mesh (nx near 2^30 by 2)
  // fits 32 bits in its node count but not in this one.
  const std::int64_t jInner = (static_cast<std::int64_t>(nx) - 2) * 3;
  const std::int64_t iInner = (static_cast<std::int64_t>(ny) - 2) * 3;
  if (jInner > std::numeric_limits<std::int32_t>::max()) tooLarge(fileName, "nx is so large that the line-system row count");
  if (iInner > std::numeric_limits<std::int32_t>::max()) tooLarge(fileName, "ny is so large that the line-system row count");
  s.jInnerCount = static_cast<int>(jInner);
  s.iInnerCount = static_cast<int>(iInner);
  return s;
}
