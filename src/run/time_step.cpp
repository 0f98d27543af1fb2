/*
 * Sets the run's dt from the error model when `--accuracy` is given, then re-derives everything
 * that depends on dt. chooseTimeStep estimates dt from the trapezoidal rule's package resonance or
 * from the ADI scheme's fastest time scale, cuts it to two typed digits of picoseconds and caps it
 * at half a clock period. When the result differs from the mesh's dt, it hands over to
 * applyTimeStep, which rebuilds the schedule, memory estimate, probe traces, supply ramp and pulse
 * templates in that order.
 */
#include "run/time_step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/settings.h"
#include "run/limits.h"
#include "solver/time_scale.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"

namespace {

// A dt of two significant digits in picoseconds as the double a user typing
// it would get (4.8e-12, not 48 * 0.1 * 1e-12).
double typedPicoseconds(double picoseconds) {
  // Example: 4.83 prints as "4.8e+00", whose exponent 0 becomes -12, giving the parsed double
  // 4.8e-12; 48.3 prints as "4.8e+01" and becomes 4.8e-11.
  char text[32];
  std::snprintf(text, sizeof text, "%.1e", picoseconds);  // "4.8e+00"
  const std::string digits(text);
  const std::size_t e = digits.find('e');
  const int exponent = std::stoi(digits.substr(e + 1)) - 12;
  return std::strtod((digits.substr(0, e) + "e" + std::to_string(exponent)).c_str(), nullptr);
}

}  // namespace

StepChoice chooseTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator,
                          const PadSet* pads) {
  StepChoice choice;
  if (!options.accuracyPercent) return choice;
  SimulationState& s = mesh.state;
  choice.made = true;
  choice.trapezoidal = options.trapezoidal;
  choice.percent = *options.accuracyPercent;
  choice.gridDt = mesh.header.dt;
  choice.nx = s.nx;
  choice.ny = s.ny;
  const double fraction = choice.percent / 100.0;
  double dt = 0;
  if (choice.trapezoidal) {
    if (pads != nullptr) choice.package = packageResonance(*pads, s.cNode, mesh.header.tEnd);
    dt = trapezoidalDesignDtForErrorFraction(s.nx, s.ny, choice.package, fraction);
  } else {
    choice.scale = fastestTimeScale(s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode);
    if (pads != nullptr) choice.scale = fastestWithPads(choice.scale, *pads, s.cNode);
    dt = dtForErrorFraction(choice.scale.seconds, fraction);
  }
  const double halfPeriod = 0.5 * clockPeriod;
  // A zero, negative, NaN or infinite estimate falls back to half a clock period rather than
  // reaching the schedule.
  if (!(dt > 0) || !std::isfinite(dt)) dt = halfPeriod;
  dt = std::min(typedPicoseconds(roundedDown(dt / timeUnit)), halfPeriod);
  choice.dt = dt;
  // The expected error is recomputed at the dt actually kept, which after rounding and capping can
  // lie below the asked fraction.
  choice.expected = choice.trapezoidal ? trapezoidalDesignErrorFraction(dt, s.nx, s.ny, choice.package)
                                       : expectedErrorFraction(dt, choice.scale.seconds);
  // An unchanged dt leaves schedule, traces and templates as loaded.
  if (dt == mesh.header.dt) return choice;
  applyTimeStep(mesh, options, generator, dt);
  return choice;
}

void applyTimeStep(LoadedMesh& mesh, const RunOptions& options, RandomGenerator& generator, double dt) {
  SimulationState& s = mesh.state;
  mesh.header.dt = dt;
  const GridHeader& h = mesh.header;
  // The schedule is derived from the new dt before the memory check, which needs its step counts.
  mesh.schedule = deriveSchedule(h.nx, h.ny, dt, h.tEnd, mesh.gridFile.c_str(), "--accuracy");
  const Schedule& schedule = mesh.schedule;
  const StateKind kind = stateKindOf(options);
  mesh.estimatedBytes = checkMemory(mesh.gridFile, "header", h.nx, h.ny, h.probeCount, schedule, dt,
                                    availableMemoryBytes(), kind);
  s.dt = dt;
  s.stepsPerPeriod = schedule.stepsPerPeriod;
  const double initialVoltage = options.supplyMode == flatSupplyMode ? vdd : 0.0;
  // One column per step plus one for the starting sample, all filled with the supply's starting
  // voltage: vdd for the flat supply mode, 0 otherwise.
  s.probeTrace = Array2D<double>(h.probeCount, schedule.totalSteps + 1, initialVoltage);
  buildSupplyRamp(s.supplyRamp, dt, rampTime, schedule.rampSteps, vdd, options.supplyMode);
  // Both branches are given the same seed and grid size, so the generator is handled from the same
  // seed whether templates are built or not.
  if (kind.pulseTemplates)
    buildPulseTemplates(s.pulseTemplate, h.nx, h.ny, schedule.stepsPerPeriod, dt, generator, mesh.seeds.loads);
  else
    skipPulseTemplateDraws(generator, mesh.seeds.loads, h.nx, h.ny);
}
