#include "run/step_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/input_error.h"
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

// The cost per step the pilots measured: the least over them, as the one
// least disturbed by whatever else the machine ran meanwhile (a pilot at a
// longer step costs the trapezoidal rule a few more iterations per step, so
// the least is also the one nearest the run's step).
double fastestPerStep(double sofar, double seconds, int steps) {
  if (steps <= 0 || !(seconds > 0)) return sofar;
  const double perStep = seconds / steps;
  return sofar > 0 ? std::min(sofar, perStep) : perStep;
}

}  // namespace

double dtForMeasuredError(double h, double measured, double fraction) {
  if (!(measured > 0) || !std::isfinite(measured)) return h;
  return h * std::sqrt(margin * fraction / measured);
}

double searchTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                      const DesignFiles& design, StepChoice& choice, double toBeat) {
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
  double secondsPerStep = 0;
  bool raced = false;  // the first pair in the asymptotic range was checked against toBeat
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
    double fineSeconds = 0, roughSeconds = 0;
    if (!runCopyAtStep(from, fromGenerator, options, design, h, fineSteps, fine, &fineSeconds)) break;
    if (!runCopyAtStep(from, fromGenerator, options, design, coarse, coarseSteps, rough, &roughSeconds)) break;
    secondsPerStep = fastestPerStep(secondsPerStep, fineSeconds, fine.schedule.totalSteps);
    secondsPerStep = fastestPerStep(secondsPerStep, roughSeconds, rough.schedule.totalSteps);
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
    // Racing another integrator: the search may still move the step, but
    // hardly beyond twice what this first pair's law says (a pair reads an
    // error low, never many times high), so if even that step would take
    // longer than the other's prediction, this one cannot win. Its
    // pilots' cost is then a first pair only.
    if (!raced && std::isfinite(toBeat)) {
      raced = true;
      const double best = std::min(2 * next, halfPeriod);
      const double bestSeconds = std::ceil(mesh.header.tEnd / best) * secondsPerStep;
      if (bestSeconds > toBeat) {
        choice.outrun = true;
        choice.pilotDt = best;
        choice.pilotSecondsPerStep = secondsPerStep;
        choice.predictedSeconds = bestSeconds;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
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
  choice.pilotSecondsPerStep = secondsPerStep;
  choice.predictedSeconds = mesh.schedule.totalSteps * secondsPerStep;
  return seconds;
}

namespace {

IntegratorProspect prospectOf(const StepChoice& choice, const LoadedMesh& mesh) {
  IntegratorProspect p;
  p.trapezoidal = choice.trapezoidal;
  p.searched = !choice.outrun;
  p.dt = choice.outrun ? choice.pilotDt : choice.dt;
  p.secondsPerNodeStep = choice.pilotSecondsPerStep / (static_cast<double>(mesh.state.nx) * mesh.state.ny);
  p.predictedSeconds = choice.predictedSeconds;
  return p;
}

// One integrator's first guess and search on copies of the mesh as read.
struct Candidate {
  RunOptions options;
  LoadedMesh mesh;
  RandomGenerator generator;
  StepChoice choice;
};

void searchCandidate(Candidate& c, const LoadedMesh& from, const RandomGenerator& fromGenerator,
                     const DesignFiles& design, double toBeat) {
  c.mesh = from;
  c.generator = fromGenerator;
  c.choice = chooseTimeStep(c.mesh, c.options, c.generator, design.padsOrNull());
  c.choice.pilotSeconds = searchTimeStep(c.mesh, c.options, c.generator, design, c.choice, toBeat);
}

}  // namespace

StepChoice chooseAccurateStep(LoadedMesh& mesh, RunOptions& options, RandomGenerator& generator,
                              const DesignFiles& design) {
  if (!options.accuracyPercent || options.integratorGiven) {
    StepChoice choice = chooseTimeStep(mesh, options, generator, design.padsOrNull());  // a first guess
    choice.pilotSeconds = searchTimeStep(mesh, options, generator, design, choice);  // measured by pilots
    return choice;
  }
  // The trapezoidal rule first: on most meshes it wins, and its prediction
  // then lets the ADI scheme's search stop after one pair.
  Candidate trapezoidal{options, {}, {}, {}}, adi{options, {}, {}, {}};
  trapezoidal.options.trapezoidal = true;
  adi.options.trapezoidal = false;
  IntegratorProspect trapezoidalProspect;
  trapezoidalProspect.trapezoidal = true;
  bool trapezoidalRan = false;
  try {
    searchCandidate(trapezoidal, mesh, generator, design, HUGE_VAL);
    trapezoidalRan = trapezoidal.choice.measured;
    if (trapezoidalRan) trapezoidalProspect = prospectOf(trapezoidal.choice, trapezoidal.mesh);
    else {
      trapezoidalProspect.available = false;
      trapezoidalProspect.why = "its pilots measured nothing";
    }
  } catch (const InputError& e) {
    // Its state may not fit where the ADI scheme's does; the ADI scheme runs.
    trapezoidalProspect.available = false;
    trapezoidalProspect.why = e.what();
  }
  searchCandidate(adi, mesh, generator, design, trapezoidalRan ? trapezoidal.choice.predictedSeconds : HUGE_VAL);
  const bool pickTrapezoidal = trapezoidalRan && (adi.choice.outrun || !adi.choice.measured ||
                                                  trapezoidal.choice.predictedSeconds <= adi.choice.predictedSeconds);
  Candidate& winner = pickTrapezoidal ? trapezoidal : adi;
  StepChoice choice = winner.choice;
  choice.pilotSeconds = trapezoidal.choice.pilotSeconds + adi.choice.pilotSeconds;
  choice.integratorChosen = true;
  choice.prospects.push_back(trapezoidalProspect);
  if (adi.choice.measured || adi.choice.outrun) choice.prospects.push_back(prospectOf(adi.choice, adi.mesh));
  options.trapezoidal = pickTrapezoidal;
  mesh = std::move(winner.mesh);
  generator = winner.generator;
  return choice;
}
