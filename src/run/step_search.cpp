#include "run/step_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/human_text.h"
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

// How far beyond its first pair's step a search may still end, in the race
// of the two integrators. The ADI scheme is the one raced: measured against
// the continuous circuit its error only gains the loads' timing on whole
// steps, so its step shrinks from its own pair's (at 1 %, on the seven
// element-value meshes and a design of docs/accuracy.md, to 0.3-1.04 times
// the step its own pairs chose); 1.5 leaves room for a pair that reads high.
constexpr double bestCaseGrowth = 1.5;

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

// The trapezoidal step checked at the run's own step. A pair at h and 2h
// cannot see an error the two share: modes faster than the step ring at
// about the Nyquist rate in both runs, with an error that hardly changes
// with the step while neither resolves them (on a 24 x 24 design with
// package bumps and 10-ps load edges the error fell about as h^1.3, not h^2,
// from 0.25 ps to 2 ps, and the pair read it 3-5x low). A partner at half
// the step resolves more of them, and Richardson's reading from a finer
// partner is forgiving of the order: the run's error is 4/3 of the
// difference at order 2 and twice it at order 1. So the pair (dt, dt/2)
// decides, read as 4/3 of the difference: a step that meets P this way
// delivers at most 1.5 P even where the error is first order.
//
// The step then moves by the order observed between two checked steps
// (within 1 to 2; the first move down, from a step the h^2 law promised
// too much of, at order 1). A step is taken once it meets P and either
// its error is above P/2 (twice the step would miss: the error grows at
// least as fast as the step) or a step at most twice it missed; so the step
// is not bought with over-caution.
struct StepCheckResult {
  bool made = false;
  double dt = 0;
  ErrorShare share;      // the run at dt against its partner at dt / 2
  double error = 0;      // the run's error fraction taken from it
  double secondsPerStep = 0;
};

constexpr double finerPartnerRichardson = 4.0 / 3.0;

struct TracedRun {
  Array2D<double> trace;
  int count = 0;
  double dt = 0;
};

bool traceAtStep(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options,
                 const DesignFiles& design, double h, TracedRun& out, double& secondsPerStep) {
  LoadedMesh mesh;
  double seconds = 0;
  if (!runCopyAtStep(from, fromGenerator, options, design, h, 0, mesh, &seconds)) return false;
  secondsPerStep = fastestPerStep(secondsPerStep, seconds, mesh.schedule.totalSteps);
  out.trace = std::move(mesh.state.probeTrace);
  out.count = mesh.schedule.totalSteps;
  out.dt = h;
  return true;
}

StepCheckResult checkTrapezoidalStep(const LoadedMesh& from, const RandomGenerator& fromGenerator,
                                     const RunOptions& options, const DesignFiles& design, double dt,
                                     double fraction, double secondsPerStep, StepCheck* keep) {
  const double halfPeriod = 0.5 * clockPeriod;
  const double settledAfter = options.supplyMode == flatSupplyMode ? 0.0 : rampTime;
  const double target = margin * fraction;
  struct Checked {
    double h, error;
  };
  std::vector<Checked> checked;
  StepCheckResult best, last;
  TracedRun partner, run, bestPartner, lastPartner;
  double missedAbove = HUGE_VAL;  // the smallest checked step that missed P
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A step twice the last one has that run as its partner.
    if (run.count > 0 && run.dt == dt / 2) partner = std::move(run);
    else if (!traceAtStep(from, fromGenerator, options, design, dt / 2, partner, secondsPerStep)) break;
    run = TracedRun{};
    if (!traceAtStep(from, fromGenerator, options, design, dt, run, secondsPerStep)) break;
    const ErrorShare share =
        referenceErrorShare(run.trace, run.count, dt, partner.trace, partner.count, partner.dt, settledAfter, vdd);
    if (share.probe < 0) break;
    const double error = std::isfinite(share.fraction) ? finerPartnerRichardson * share.fraction : HUGE_VAL;
    last = {true, dt, share, error, secondsPerStep};
    lastPartner = partner;
    if (error <= fraction && (!best.made || dt > best.dt)) {
      best = last;
      bestPartner = partner;
    }
    if (!(error <= fraction)) missedAbove = std::min(missedAbove, dt);
    if (error <= fraction && (error > fraction / 2 || missedAbove <= 2 * dt || 2 * dt > halfPeriod)) break;
    // The order between this step and the nearest one checked before.
    double order = error <= fraction ? 2.0 : 1.0;
    const Checked* nearest = nullptr;
    for (const Checked& c : checked)
      if (nearest == nullptr || std::fabs(std::log(c.h / dt)) < std::fabs(std::log(nearest->h / dt))) nearest = &c;
    if (nearest != nullptr && std::isfinite(error) && error > 0) {
      const double observed = std::log(nearest->error / error) / std::log(nearest->h / dt);
      if (std::isfinite(observed)) order = std::clamp(observed, 1.0, 2.0);
    }
    checked.push_back({dt, error});
    double next = std::isfinite(error) && error > 0 ? dt * std::pow(target / error, 1.0 / order) : dt / 4;
    next = std::min({next, 2 * dt, halfPeriod});
    if (best.made) next = std::max(next, best.dt);
    if (next >= missedAbove) next = 0.5 * (missedAbove + (best.made ? best.dt : dt));
    next = typedDown(next);
    bool seen = false;
    for (const Checked& c : checked) seen = seen || c.h == next;
    if (seen || !(next > 0)) break;
    dt = next;
  }
  // None met it (out of attempts): the finest step tried, its error said.
  if (!best.made) {
    best = last;
    bestPartner = std::move(lastPartner);
  }
  if (best.made && keep != nullptr) {
    keep->partner = std::move(bestPartner.trace);
    keep->partnerCount = bestPartner.count;
    keep->partnerDt = bestPartner.dt;
  }
  best.secondsPerStep = secondsPerStep;
  return best;
}

}  // namespace

double dtForMeasuredError(double h, double measured, double fraction) {
  if (!(measured > 0) || !std::isfinite(measured)) return h;
  return h * std::sqrt(margin * fraction / measured);
}

double searchTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                      const DesignFiles& design, StepChoice& choice, double toBeat, bool firstPairOnly,
                      StepCheck* check) {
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
    // hardly beyond bestCaseGrowth times what this first pair's law says,
    // so if even that step would take longer than the other's prediction,
    // this one cannot win. Its pilots' cost is then a first pair only.
    if (!raced && std::isfinite(toBeat)) {
      raced = true;
      const double best = std::min(bestCaseGrowth * next, halfPeriod);
      const double bestSeconds = std::ceil(mesh.header.tEnd / best) * secondsPerStep;
      if (bestSeconds > toBeat) {
        choice.outrun = true;
        choice.pilotDt = best;
        choice.pilotSecondsPerStep = secondsPerStep;
        choice.predictedSeconds = bestSeconds;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    }
    if (firstPairOnly || (next >= h / 2 && (next <= 2 * h || h >= halfPeriod / 8))) break;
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
  choice.expected = share.fraction * (dt / h) * (dt / h);
  if (!adi && !firstPairOnly) {
    const StepCheckResult checked =
        checkTrapezoidalStep(from, fromGenerator, options, design, dt, choice.percent / 100.0, secondsPerStep, check);
    secondsPerStep = checked.secondsPerStep;
    if (checked.made) {
      dt = checked.dt;
      choice.pilotDt = dt;
      choice.pilotError = checked.error;
      choice.expected = checked.error;
      choice.measuredAtStep = true;
      choice.stepError = checked.error;
      choice.stepErrorProbe = checked.share.probe;
      choice.stepPartnerDt = dt / 2;
    }
  }
  copyAtStep(from, fromGenerator, options, dt, wanted, mesh, generator);
  choice.dt = dt;
  choice.pilotSecondsPerStep = secondsPerStep;
  choice.predictedSeconds = mesh.schedule.totalSteps * secondsPerStep;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
                     const DesignFiles& design, double toBeat, bool firstPairOnly = false,
                     StepCheck* check = nullptr) {
  c.mesh = from;
  c.generator = fromGenerator;
  c.choice = chooseTimeStep(c.mesh, c.options, c.generator, design.padsOrNull());
  c.choice.pilotSeconds =
      searchTimeStep(c.mesh, c.options, c.generator, design, c.choice, toBeat, firstPairOnly, check);
}

// The continuous circuit the ADI pilots are measured against: the
// trapezoidal rule at half the step its own pilots chose for the request,
// its error about a quarter of the request by the h^2 law.
struct ContinuousReference {
  Array2D<double> trace;
  int count = 0;
  double dt = 0;
};

bool runContinuousReference(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options,
                            const DesignFiles& design, double dt, ContinuousReference& reference) {
  RunOptions trapezoidal = options;
  trapezoidal.trapezoidal = true;
  LoadedMesh mesh;
  try {
    if (!runCopyAtStep(from, fromGenerator, trapezoidal, design, dt, 0, mesh)) return false;
  } catch (const InputError&) {
    return false;  // its state did not fit: the ADI scheme measures itself as before
  }
  reference.trace = std::move(mesh.state.probeTrace);
  reference.count = mesh.schedule.totalSteps;
  reference.dt = dt;
  return true;
}

// The ADI scheme's step measured against the continuous circuit. Its error
// there is not second order in the step: a pulse's delay is cut to whole
// steps and its length to whole half-steps, a first-order and erratic part
// (0.5198 ps, 962 steps a half period: 1.61 %; 0.5208 ps, 960 steps:
// 1.11 %). So each pilot's error is measured, not inferred from a pair,
// the order between the last two pilots (within 1 to 2; with one, the
// cautious end for the direction) carries it to the next, and the run takes
// only a pilot's own step, one that met the request within a factor 2 of
// the step the law gives: the run then is that pilot, its error known.
// Starts from the step the ADI scheme's own first pair chose (`choice.dt`).
void searchAdiAgainst(const ContinuousReference& reference, LoadedMesh& mesh, const RunOptions& options,
                      RandomGenerator& generator, const DesignFiles& design, StepChoice& choice) {
  const auto start = std::chrono::steady_clock::now();
  const LoadedMesh from = mesh;
  const RandomGenerator fromGenerator = generator;
  const double halfPeriod = 0.5 * clockPeriod;
  const double settledAfter = options.supplyMode == flatSupplyMode ? 0.0 : rampTime;
  const double allowed = choice.percent / 100.0, target = margin * allowed;
  // Below a sixteenth of the step its own pair asks for, what is left is the
  // loads' timing on whole steps, not an error a smaller step removes soon.
  const double reasonable = choice.dt / 16;
  struct Pilot {
    double h, error, order;
    int probe;
  };
  std::vector<Pilot> pilots;
  double h = choice.dt, dt = 0, perStep = choice.pilotSecondsPerStep;
  bool floor = false;
  for (int attempt = 0; attempt < 6 && dt == 0 && !floor; ++attempt) {
    const int steps = halfPeriodSteps(h);
    h = halfPeriod / steps;
    LoadedMesh pilot;
    double seconds = 0;
    if (!runCopyAtStep(from, fromGenerator, options, design, h, steps, pilot, &seconds)) break;
    perStep = fastestPerStep(perStep, seconds, pilot.schedule.totalSteps);
    const ErrorShare share = referenceErrorShare(pilot.state.probeTrace, pilot.schedule.totalSteps, h, reference.trace,
                                                 reference.count, reference.dt, settledAfter, vdd);
    if (share.probe < 0) break;  // nothing droops: the first pair's step stands
    const double error = std::isfinite(share.fraction) ? share.fraction : HUGE_VAL;
    double order = error > target ? 1.0 : 2.0;
    if (!pilots.empty() && pilots.back().h != h) {
      const Pilot& last = pilots.back();
      const double observed = std::log(last.error / error) / std::log(last.h / h);
      if (std::isfinite(observed)) order = std::clamp(observed, 1.0, 2.0);
      // The step shrank and the error hardly fell: a floor.
      if (h < last.h && error > allowed && !(observed > 0.5)) floor = true;
    }
    pilots.push_back({h, error, order, share.probe});
    const double next = h * std::pow(target / error, 1.0 / order);
    if (floor) break;
    // A step is only taken once a pilot at it measured it: the run is
    // that pilot, and the error it reports was measured, not extrapolated.
    if (error <= allowed && (next <= 2 * h || h >= halfPeriod / 8)) dt = h;  // the run is this pilot
    else if (next < reasonable) floor = true;
    else h = std::min(next, halfPeriod / 8);
  }
  choice.pilotSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (pilots.empty()) return;
  Pilot basis = pilots.back();
  if (dt == 0) {
    // Out of attempts or at a floor: the coarsest pilot that met the
    // request, else the one nearest it.
    const Pilot* best = nullptr;
    for (const Pilot& p : pilots)
      if (p.error <= allowed && (best == nullptr || p.h > best->h)) best = &p;
    if (best == nullptr) {
      for (const Pilot& p : pilots)
        if (best == nullptr || p.error < best->error) best = &p;
      choice.floorReached = true;
      choice.floorError = best->error;
    }
    basis = *best;
    dt = best->h;
  }
  const int wanted = halfPeriodSteps(dt);
  dt = halfPeriod / wanted;
  copyAtStep(from, fromGenerator, options, dt, wanted, mesh, generator);
  choice.measured = true;
  choice.againstContinuous = true;
  choice.referenceDt = reference.dt;
  choice.pilotDt = basis.h;
  choice.pilotError = basis.error;
  choice.dt = dt;
  choice.expected = basis.error * std::pow(dt / basis.h, basis.order);
  // The run is that pilot: its error was measured, not extrapolated.
  choice.measuredAtStep = dt == basis.h;
  if (choice.measuredAtStep) {
    choice.stepError = basis.error;
    choice.stepErrorProbe = basis.probe;
    choice.stepPartnerDt = reference.dt;
  }
  choice.pilotSecondsPerStep = perStep;
  choice.predictedSeconds = mesh.schedule.totalSteps * perStep;
}

IntegratorProspect unavailable(bool trapezoidal, std::string why) {
  IntegratorProspect p;
  p.trapezoidal = trapezoidal;
  p.available = false;
  p.why = std::move(why);
  return p;
}

}  // namespace

StepChoice chooseAccurateStep(LoadedMesh& mesh, RunOptions& options, RandomGenerator& generator,
                              const DesignFiles& design) {
  if (!options.accuracyPercent || (options.integratorGiven && options.trapezoidal)) {
    StepChoice choice = chooseTimeStep(mesh, options, generator, design.padsOrNull());  // a first guess
    choice.pilotSeconds = searchTimeStep(mesh, options, generator, design, choice);  // measured by pilots
    return choice;
  }
  const bool choosing = !options.integratorGiven;
  // The trapezoidal rule first: its step sets the continuous circuit the
  // ADI pilots are measured against, and, when choosing, its prediction
  // lets the ADI scheme's search stop after its first pair.
  Candidate trapezoidal{options, {}, {}, {}}, adi{options, {}, {}, {}};
  trapezoidal.options.trapezoidal = true;
  adi.options.trapezoidal = false;
  IntegratorProspect trapezoidalProspect;
  bool trapezoidalRan = false;
  StepCheck check;  // its run at half its step: the continuous circuit for the ADI pilots
  try {
    searchCandidate(trapezoidal, mesh, generator, design, HUGE_VAL, false, &check);
    trapezoidalRan = trapezoidal.choice.measured;
    trapezoidalProspect = trapezoidalRan ? prospectOf(trapezoidal.choice, trapezoidal.mesh)
                                         : unavailable(true, "measured nothing (no probe droops)");
  } catch (const InputError& e) {
    // Its state may not fit where the ADI scheme's does; the ADI scheme runs.
    trapezoidalProspect = unavailable(true, std::string("could not run: ") + e.what());
  }
  const double toBeat = choosing && trapezoidalRan ? trapezoidal.choice.predictedSeconds : HUGE_VAL;
  // Without the continuous circuit the ADI scheme measures itself, as it must.
  searchCandidate(adi, mesh, generator, design, toBeat, trapezoidalRan);
  ContinuousReference reference;
  if (trapezoidalRan && adi.choice.measured && !adi.choice.outrun) {
    const auto start = std::chrono::steady_clock::now();
    bool made = false;
    if (check.partnerCount > 0 && check.partnerDt == trapezoidal.choice.dt / 2) {
      reference.trace = std::move(check.partner);  // the trapezoidal check's partner: already run
      reference.count = check.partnerCount;
      reference.dt = check.partnerDt;
      made = true;
    } else {
      made = runContinuousReference(mesh, generator, options, design, trapezoidal.choice.dt / 2, reference);
    }
    adi.choice.pilotSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (made) searchAdiAgainst(reference, adi.mesh, adi.options, adi.generator, design, adi.choice);
  }
  const bool adiFails = adi.choice.outrun || !adi.choice.measured || adi.choice.floorReached;
  const bool pickTrapezoidal = choosing && trapezoidalRan &&
                               (adiFails || trapezoidal.choice.predictedSeconds <= adi.choice.predictedSeconds);
  Candidate& winner = pickTrapezoidal ? trapezoidal : adi;
  StepChoice choice = winner.choice;
  choice.pilotSeconds = trapezoidal.choice.pilotSeconds + adi.choice.pilotSeconds;
  if (choosing) {
    choice.integratorChosen = true;
    choice.prospects.push_back(trapezoidalProspect);
    if (adi.choice.floorReached)
      choice.prospects.push_back(unavailable(
          false, "meets it at no reasonable step (its error against the continuous circuit stays near " +
                     humanReal(adi.choice.floorError * 100, 3) + " %)"));
    else if (adi.choice.measured || adi.choice.outrun)
      choice.prospects.push_back(prospectOf(adi.choice, adi.mesh));
  }
  options.trapezoidal = pickTrapezoidal;
  mesh = std::move(winner.mesh);
  generator = winner.generator;
  return choice;
}
