#include "run/step_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/settings.h"
#include "run/error_estimate.h"
#include "run/time_step.h"
#include "solver/richardson.h"

namespace {

// Aim under the target: the h^2 law is an asymptote, and a phase error
// grows a little faster than it near the pilot's step.
constexpr double margin = 0.8;
constexpr double asymptoticLimit = 0.3;

// Two significant digits in picoseconds, never rounded up, as a user would type it.
double typedDown(double seconds) {
  const double ps = seconds / timeUnit;
  const double unit = std::pow(10.0, std::floor(std::log10(ps)) - 1);
  char text[40];
  std::snprintf(text, sizeof text, "%.0fe%d", std::floor(ps / unit), static_cast<int>(std::lround(std::log10(unit))) - 12);
  return std::strtod(text, nullptr);
}

// Steps a half period for a step near h that divides it (the ADI scheme).
int halfPeriodSteps(double h) { return std::max(1, static_cast<int>(std::ceil(0.5 * clockPeriod / h - 1e-9))); }

}  // namespace

double dtForMeasuredError(double h, double measured, double fraction) {
  if (!(measured > 0) || !std::isfinite(measured)) return h;
  return h * std::sqrt(margin * fraction / measured);
}

double searchTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                      const DesignFiles& design, StepChoice& choice) {
  if (!choice.made || mesh.schedule.totalSteps <= 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  const LoadedMesh from = mesh;
  const RandomGenerator fromGenerator = generator;
  const double halfPeriod = 0.5 * clockPeriod;
  const double settledAfter = options.supplyMode == flatSupplyMode ? 0.0 : rampTime;
  const bool adi = !options.trapezoidal;
  double h = std::min(4 * choice.dt, halfPeriod / 8);
  ErrorShare share;
  bool measured = false;
  for (int attempt = 0; attempt < 6; ++attempt) {
    int fineSteps = 0, coarseSteps = 0;
    double coarse = 2 * h;
    if (adi) {
      fineSteps = 2 * std::max(1, halfPeriodSteps(2 * h));
      coarseSteps = fineSteps / 2;
      h = halfPeriod / fineSteps;
      coarse = halfPeriod / coarseSteps;
    }
    LoadedMesh fine, rough;
    if (!runCopyAtStep(from, fromGenerator, options, design, h, fineSteps, fine)) break;
    if (!runCopyAtStep(from, fromGenerator, options, design, coarse, coarseSteps, rough)) break;
    share = richardsonErrorShare(fine.state.probeTrace, fine.schedule.totalSteps, rough.state.probeTrace,
                                 rough.schedule.totalSteps, {2, 1}, h, settledAfter, vdd);
    measured = share.probe >= 0;
    if (!measured) break;
    if (!(share.widestCompanion <= asymptoticLimit)) {
      if (h <= choice.dt / 2) break;
      h /= 2;  // beyond the asymptotic range: closer in
      continue;
    }
    // The h^2 law extrapolated far from the pilot's step is no
    // measurement: a pilot nearer the answer measures again. Below the
    // pilot's step this matters most: where h resolves the ringing poorly
    // its error grows slower than h^2, Richardson's pair reads it low and
    // the law carried down from it promises too much (a low-loss mesh took
    // a step a quarter of the pilot's and missed 1 % by 2x). So the last
    // pair sits at 2 dt and 4 dt at most.
    const double next = dtForMeasuredError(h, share.fraction, choice.percent / 100.0);
    if (next >= h / 2 && (next <= 2 * h || h >= halfPeriod / 8)) break;
    h = std::min(next < h / 2 ? 2 * next : next, halfPeriod / 8);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!measured) return seconds;  // nothing droops: the model's guess stands
  double dt = std::min({dtForMeasuredError(h, share.fraction, choice.percent / 100.0), 2 * h, halfPeriod});
  int wanted = 0;
  if (adi) {
    wanted = halfPeriodSteps(dt);
    dt = halfPeriod / wanted;
  } else {
    dt = std::min(typedDown(dt), halfPeriod);
  }
  choice.measured = true;
  choice.guessDt = choice.dt;
  choice.pilotDt = h;
  choice.pilotError = share.fraction;
  copyAtStep(from, fromGenerator, options, dt, wanted, mesh, generator);
  choice.dt = dt;
  choice.expected = share.fraction * (dt / h) * (dt / h);
  return seconds;
}
