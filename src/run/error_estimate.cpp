#include "run/error_estimate.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "common/human_text.h"
#include "common/interrupt.h"
#include "model/settings.h"
#include "run/time_step.h"
#include "common/input_error.h"
#include "run/integrator.h"
#include "run/stages.h"
#include "solver/time_scale.h"

namespace {

// The companion's own difference from the run beyond which its step is out
// of the asymptotic range: there the h^2 law no longer links the two
// errors (a ringing whose phase is off by a large angle no longer grows
// with the square of the step) and the estimate would read low.
constexpr double asymptoticLimit = 0.3;

// A run's error from its difference with a partner at half its step: 4/3 of
// it at order 2 (twice it at order 1, so this reading is low by at most 1.5x).
constexpr double finerPartnerRichardson = 4.0 / 3.0;

// The fitted model's forecast for the run's dt, as the advisory gives it.
double fittedForecast(const LoadedMesh& mesh, const RunOptions& options, const DesignFiles& design) {
  const SimulationState& s = mesh.state;
  if (options.trapezoidal) {
    const PackageResonance resonance =
        design.pads ? packageResonance(*design.pads, s.cNode, mesh.schedule.totalSteps * s.dt) : PackageResonance{};
    return trapezoidalDesignErrorFraction(s.dt, s.nx, s.ny, resonance);
  }
  NaturalTimeScale fastest = fastestTimeScale(s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode);
  if (design.pads) fastest = fastestWithPads(fastest, *design.pads, s.cNode);
  if (!(fastest.seconds > 0) || !std::isfinite(fastest.seconds)) return 0.0;
  return expectedErrorFraction(s.dt, fastest.seconds);
}

double settledAfter(const RunOptions& options) { return options.supplyMode == flatSupplyMode ? 0.0 : rampTime; }

struct CompanionRun {
  bool ok = false;
  double dt = 0;
  StepRatio ratio;
  Array2D<double> trace;  // its probes, samples 0..count
  int count = 0;
  double widest = 0;      // its largest difference from the run, as a share of the droop
};

}  // namespace

bool copyAtStep(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options, double& h,
                int wantedHalfSteps, LoadedMesh& mesh, RandomGenerator& generator) {
  mesh = from;
  generator = fromGenerator;
  applyTimeStep(mesh, options, generator, h);
  // An ADI step rounded a hair long would lose one of the half period's
  // whole steps.
  if (wantedHalfSteps > 0 && mesh.schedule.stepsPerPeriod / 2 != wantedHalfSteps) {
    h = std::nextafter(h, 0.0) * (1.0 - 1e-12);
    mesh = from;
    generator = fromGenerator;
    applyTimeStep(mesh, options, generator, h);
    return mesh.schedule.stepsPerPeriod / 2 == wantedHalfSteps;
  }
  return true;
}

bool runCopyAtStep(const LoadedMesh& from, const RandomGenerator& fromGenerator, const RunOptions& options,
                   const DesignFiles& design, double& h, int wantedHalfSteps, LoadedMesh& mesh,
                   double* steppingSeconds) {
  RandomGenerator generator;
  if (!copyAtStep(from, fromGenerator, options, h, wantedHalfSteps, mesh, generator)) return false;
  Integrator integrator = prepareIntegrator(mesh, options, design);
  selectIntegratorKernel(integrator, mesh.state, options.referenceKernel);
  StepObservers none;
  try {
    const LoopRecord loop = runLoop(mesh, generator, integrator, none);
    if (steppingSeconds != nullptr) *steppingSeconds = loop.seconds;
    return loop.stepsDone == mesh.schedule.totalSteps;
  } catch (const InputError&) {
    return false;  // a coarse step the solver could not take: no estimate, the run stands
  }
}

namespace {

// One companion at `ratio` times the run's step, from the kept copy (which
// stays as it was for a second one).
CompanionRun runCompanion(const ErrorCompanion& companion, const LoadedMesh& run, const RunOptions& options,
                          const DesignFiles& design, StepRatio ratio) {
  CompanionRun result;
  const double dt = run.state.dt;
  double coarseDt = dt * ratio.num / ratio.den;
  // The ADI companion keeps the run's half period of whole steps.
  const int wantedSteps = options.trapezoidal ? 0 : (run.schedule.stepsPerPeriod / 2) * ratio.den / ratio.num;
  LoadedMesh mesh;
  if (!runCopyAtStep(companion.mesh, companion.generator, options, design, coarseDt, wantedSteps, mesh)) return result;
  result.dt = coarseDt;
  result.ratio = ratio;
  result.count = mesh.schedule.totalSteps;
  result.trace = std::move(mesh.state.probeTrace);
  result.widest = richardsonErrorShare(run.state.probeTrace, run.schedule.totalSteps, result.trace, result.count,
                                       ratio, dt, settledAfter(options), vdd)
                      .widestCompanion;
  result.ok = true;
  return result;
}

}  // namespace

double companionRunDt(const ErrorEstimate& estimate) {
  return estimate.ratio > 0 ? estimate.companionDt / estimate.ratio : 0.0;
}

StepRatio companionRatio(bool trapezoidal, int stepsPerHalfPeriod, int aim) {
  if (trapezoidal || stepsPerHalfPeriod <= 0) return {aim, 1};
  // Divisors near the aim first, so that every companion sample is a run sample.
  const int order[] = {aim, aim + 1, aim - 1, aim + 2, aim + 4, aim - 2};
  for (int k : order)
    if (k >= 2 && stepsPerHalfPeriod % k == 0) return {k, 1};
  const int coarseSteps = std::max(1, static_cast<int>(std::lround(static_cast<double>(stepsPerHalfPeriod) / aim)));
  return {stepsPerHalfPeriod, coarseSteps};
}

ErrorCompanion startErrorCompanion(const LoadedMesh& mesh, const RunOptions& options,
                                   const RandomGenerator& generator, const DesignFiles& design,
                                   const StepChoice& choice) {
  ErrorCompanion companion;
  if (!options.errorEstimate || mesh.schedule.totalSteps <= 0) return companion;
  if (choice.measuredAtStep && choice.stepErrorProbe >= 0) {
    companion.fromSearch = true;
    companion.searchTrapezoidal = options.trapezoidal;
    companion.searchError = choice.stepError;
    companion.searchProbe = choice.stepErrorProbe;
    companion.searchPartnerDt = choice.stepPartnerDt;
    companion.forecast = choice.expected;
    return companion;
  }
  // The companion keeps a whole copy of the mesh beside the run's: without
  // room for it in what the memory check allowed, the run goes on alone.
  if (mesh.memoryBudget > 0 && 2 * mesh.estimatedBytes > mesh.memoryBudget) {
    companion.failure = "a second copy of the mesh for the companion run would not fit in the memory available (" +
                        humanBytes(mesh.estimatedBytes) + " more); the run went on without it";
    return companion;
  }
  companion.enabled = true;
  companion.mesh = mesh;
  companion.generator = generator;
  companion.forecast = fittedForecast(mesh, options, design);
  NaturalTimeScale fastest = fastestTimeScale(mesh.state.nx, mesh.state.ny, mesh.state.rX, mesh.state.lX,
                                              mesh.state.rY, mesh.state.lY, mesh.state.cNode);
  if (design.pads) fastest = fastestWithPads(fastest, *design.pads, mesh.state.cNode);
  if (fastest.seconds > 0 && std::isfinite(fastest.seconds)) companion.fastest = fastest.seconds;
  return companion;
}

ErrorEstimate measureRunError(ErrorCompanion& companion, const LoadedMesh& run, const RunOptions& options,
                              const DesignFiles& design) {
  ErrorEstimate estimate;
  if (companion.fromSearch) {
    estimate.made = true;
    estimate.fromSearch = true;
    estimate.searchTrapezoidal = companion.searchTrapezoidal;
    estimate.percent = 100.0 * companion.searchError;
    estimate.probe = companion.searchProbe;
    estimate.probeName = "(" + std::to_string(run.state.probeI[estimate.probe]) + "," +
                         std::to_string(run.state.probeJ[estimate.probe]) + ")";
    estimate.companionDt = companion.searchPartnerDt;
    estimate.ratio = companion.searchPartnerDt / run.state.dt;
    estimate.forecastPercent = 100.0 * companion.forecast;
    return estimate;
  }
  if (!companion.enabled) {
    estimate.failure = !options.errorEstimate       ? "--no-error-estimate"
                       : !companion.failure.empty() ? companion.failure
                                                    : "the run has no time step";
    return estimate;
  }
  const auto start = std::chrono::steady_clock::now();
  const int halfSteps = run.schedule.stepsPerPeriod / 2;
  // At about 4x the step; beyond the asymptotic range, at about 2x instead.
  CompanionRun nearer = runCompanion(companion, run, options, design, companionRatio(options.trapezoidal, halfSteps, 4));
  if (nearer.ok && !(nearer.widest <= asymptoticLimit)) {
    const StepRatio closer = companionRatio(options.trapezoidal, halfSteps, 2);
    if (closer.value() < nearer.ratio.value()) {
      nearer = runCompanion(companion, run, options, design, closer);
    }
  }
  CompanionRun& result = nearer;
  const StepRatio ratio = nearer.ratio;
  // The ADI scheme's half period is its whole steps; the loads in
  // continuous time keep the clock's.
  ClockDrift drift;
  if (!options.trapezoidal) {
    drift.stepsPerHalfPeriod = halfSteps;
    drift.secondsPerHalfPeriod = std::max(0.0, 0.5 * clockPeriod - halfSteps * run.state.dt);
  }
  // The order is taken as 2: a third run for the observed order (see
  // observedOrder) cost another eighth and read 3x high on small meshes.
  ErrorShare share;
  if (nearer.ok)
    share = richardsonErrorShare(run.state.probeTrace, run.schedule.totalSteps, nearer.trace, nearer.count, ratio,
                                 run.state.dt, settledAfter(options), vdd, drift);
  estimate.outOfRange = nearer.ok && !(nearer.widest <= asymptoticLimit);
  // Modes faster than the step: the coarse companion shares their error
  // (it hardly changes with the step while neither resolves them). So the
  // first half clock period runs again at half the step, where more of
  // those modes are resolved; 4/3 of that difference is the run's error
  // there (twice it at first order). That error is made at the load edges
  // that excite the modes, not accumulated, so a window sees it; what grows
  // over the run, the coarse companion sees. The ADI scheme needs it only
  // with a loads file: its companion read within 0.55-1.4x of a fine
  // reference on plain meshes beyond their fastest modes, where the smooth
  // switching pulses hardly excite them, and 0.4x on a design whose block
  // loads have 10-ps corners; the default run keeps its cost.
  const bool underResolved = companion.fastest > 0 && run.state.dt > companion.fastest;
  ErrorShare window;
  if (underResolved && nearer.ok && (options.trapezoidal || design.loads)) {
    const double wholeEnd = companion.mesh.header.tEnd;
    companion.mesh.header.tEnd = std::min(wholeEnd, 0.5 * clockPeriod);
    double fineDt = run.state.dt / 2;
    LoadedMesh fine;
    // The ADI window keeps the run's half period: twice its whole steps.
    if (runCopyAtStep(companion.mesh, companion.generator, options, design, fineDt,
                      options.trapezoidal ? 0 : 2 * halfSteps, fine)) {
      window = referenceErrorShare(run.state.probeTrace, run.schedule.totalSteps, run.state.dt, fine.state.probeTrace,
                                   fine.schedule.totalSteps, fineDt, settledAfter(options), vdd);
      estimate.windowDt = fineDt;
      estimate.windowSeconds = fine.schedule.totalSteps * fineDt;
    }
    companion.mesh.header.tEnd = wholeEnd;
  }
  estimate.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  companion.mesh = LoadedMesh{};  // its memory back
  estimate.forecastPercent = 100.0 * companion.forecast;
  if (!result.ok) {
    estimate.failure = "the companion run at a coarser step did not finish";
    return estimate;
  }
  if (share.probe < 0) {
    estimate.failure = "no probe droops";
    return estimate;
  }
  estimate.made = true;
  estimate.percent = 100.0 * share.fraction;
  estimate.companionPercent = 100.0 * share.companionFraction;
  estimate.order = share.order;
  estimate.fastestSeconds = companion.fastest;
  estimate.underResolved = underResolved;
  estimate.probe = share.probe;
  if (window.probe >= 0) {
    estimate.windowPercent = 100.0 * finerPartnerRichardson * window.fraction;
    if (!(estimate.windowPercent <= estimate.percent)) {
      estimate.percent = estimate.windowPercent;
      estimate.probe = window.probe;
    }
  }
  estimate.probeName = "(" + std::to_string(run.state.probeI[estimate.probe]) + "," +
                       std::to_string(run.state.probeJ[estimate.probe]) + ")";
  estimate.companionDt = result.dt;
  estimate.ratio = ratio.value();
  return estimate;
}

void printErrorEstimate(std::FILE* err, const ErrorEstimate& estimate, const std::optional<double>& accuracyPercent,
                        double steppingSeconds) {
  if (!estimate.made) {
    if (!estimate.failure.empty() && estimate.failure != "--no-error-estimate")
      std::fprintf(err, "meshvolt: no error estimate: %s\n", estimate.failure.c_str());
    return;
  }
  if (estimate.fromSearch) {
    std::fprintf(err,
                 "meshvolt: estimated error %s %% of the droop at probe %s (measured by --accuracy's search: the "
                 "run's step against %s at %s ps)\n",
                 humanReal(estimate.percent, 3).c_str(), estimate.probeName.c_str(),
                 estimate.searchTrapezoidal ? "the same circuit" : "the trapezoidal rule",
                 humanReal(estimate.companionDt / timeUnit, 4).c_str());
    if (accuracyPercent && estimate.percent > *accuracyPercent)
      std::fprintf(err, "meshvolt: the estimated error %s %% is above the %s %% --accuracy asked for\n",
                   humanReal(estimate.percent, 3).c_str(), humanReal(*accuracyPercent, 3).c_str());
    return;
  }
  const std::string cost =
      steppingSeconds > 0 ? ", " + humanReal(100.0 * estimate.seconds / steppingSeconds, 2) + " % of the stepping time"
                          : std::string();
  std::fprintf(err,
               "meshvolt: estimated error %s %% of the droop at probe %s (measured against the same run at %s ps, "
               "%s x the step; took %s s%s)\n",
               humanReal(estimate.percent, 3).c_str(), estimate.probeName.c_str(),
               humanReal(estimate.companionDt / timeUnit, 4).c_str(), humanReal(estimate.ratio, 3).c_str(),
               humanReal(estimate.seconds, 3).c_str(), cost.c_str());
  if (estimate.outOfRange)
    std::fprintf(err,
                 "meshvolt: the estimate is a lower bound: even at twice the step the run differs by %s %% of the "
                 "droop, so dt is far too coarse for this mesh\n",
                 humanReal(estimate.companionPercent, 3).c_str());
  if (estimate.underResolved && estimate.windowDt > 0)
    std::fprintf(err,
                 "meshvolt: dt %s ps is longer than the mesh's fastest natural time scale, %s ps: the first %s ps ran "
                 "again at half the step, which sees the error of modes that fast: %s %% of the droop\n",
                 humanReal(companionRunDt(estimate) / timeUnit, 3).c_str(),
                 humanReal(estimate.fastestSeconds / timeUnit, 3).c_str(),
                 humanReal(estimate.windowSeconds / timeUnit, 3).c_str(), humanReal(estimate.windowPercent, 3).c_str());
  else if (estimate.underResolved)
    std::fprintf(err,
                 "meshvolt: dt %s ps is longer than the mesh's fastest natural time scale, %s ps: modes that fast are "
                 "resolved neither by the run nor by its companion, and their error may be missing from the "
                 "estimate\n",
                 humanReal(companionRunDt(estimate) / timeUnit, 3).c_str(),
                 humanReal(estimate.fastestSeconds / timeUnit, 3).c_str());
  if (accuracyPercent && estimate.percent > *accuracyPercent)
    std::fprintf(err, "meshvolt: the estimated error %s %% is above the %s %% --accuracy asked for\n",
                 humanReal(estimate.percent, 3).c_str(), humanReal(*accuracyPercent, 3).c_str());
  else if (!accuracyPercent && estimate.percent > std::max(estimate.forecastPercent, 100.0 * accuracyTarget))
    std::fprintf(err, "meshvolt: the estimated error %s %% is above the %s %% forecast before the loop\n",
                 humanReal(estimate.percent, 3).c_str(),
                 humanReal(std::max(estimate.forecastPercent, 100.0 * accuracyTarget), 3).c_str());
}

void addErrorEstimate(nlohmann::json& report, const ErrorEstimate& estimate, const char* dtFrom) {
  if (!estimate.made) {
    report["errorEstimate"] = {{"made", false},
                               {"why", estimate.failure}};
    return;
  }
  report["estimatedErrorPercent"] = estimate.percent;
  report["estimatedErrorProbe"] = estimate.probeName;
  if (estimate.fromSearch) {
    report["errorEstimate"] = {
        {"made", true},
        {"method", estimate.searchTrapezoidal
                       ? "measured by --accuracy's search: the run's step against the same circuit at half the step "
                         "(4/3 of the difference)"
                       : "measured by --accuracy's search: the run's step against the trapezoidal rule"},
        {"dtFrom", dtFrom},
        {"companionDt", estimate.companionDt},
        {"stepRatio", estimate.ratio},
        {"forecastPercent", estimate.forecastPercent},
        {"seconds", 0.0}};
    return;
  }
  report["errorEstimate"] = {{"made", true},
                             {"method", "Richardson, from a companion run at a coarser step"},
                             {"dtFrom", dtFrom},
                             {"companionDt", estimate.companionDt},
                             {"stepRatio", estimate.ratio},
                             {"order", estimate.order},
                             {"underResolved", estimate.underResolved},
                             {"companionDifferencePercent", estimate.companionPercent},
                             {"lowerBound", estimate.outOfRange},
                             {"forecastPercent", estimate.forecastPercent},
                             {"seconds", estimate.seconds}};
  if (estimate.windowDt > 0)
    report["errorEstimate"]["halfStepWindow"] = {
        {"dt", estimate.windowDt}, {"spanSeconds", estimate.windowSeconds}, {"percent", estimate.windowPercent}};
}
