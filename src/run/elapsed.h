// Wall time of a run's parts, on the steady clock (never set back by the
// calendar), for the figures of the summary and the report.
#pragma once

#include <chrono>

using RunClock = std::chrono::steady_clock;

inline double secondsSince(RunClock::time_point start) {
  return std::chrono::duration<double>(RunClock::now() - start).count();
}
