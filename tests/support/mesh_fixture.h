// Small meshes built by hand for the solver tests.
#pragma once

#include <cstdint>
#include <random>

#include "model/state.h"
#include "solver/adi/assembly.h"

namespace solver_test {

inline constexpr double kDt = 1e-12;
inline constexpr double kR = 0.05;
inline constexpr double kL = 1e-12;
inline constexpr double kC = 1e-13;
inline constexpr int kStepsPerPeriod = 8;

// A state allocated for an nx x ny mesh at rest at vdd (flat supply, no
// steps recorded), its element values still 0: the one hand-built state of
// the tests and benchmarks.
inline SimulationState allocatedMesh(int nx, int ny, int stepsPerPeriod, int probeCount = 0, double vdd = 1.0,
                                     int rampSteps = 0) {
  SimulationState s;
  RandomGenerator generator;
  allocateState(s, nx, ny, 3 * (nx - 2), 3 * (ny - 2), 0, rampSteps, stepsPerPeriod, probeCount, vdd, 3, generator);
  return s;
}

// A mesh at rest at voltage vdd. Uniform meshes have the same R, L, C
// everywhere; otherwise every element value is spread by up to a factor of 2,
// so that a coefficient taken from the wrong branch or node shows. Every node
// shares one pulse shape of half-width 3 (entries 0.1 0.2 0.5 1 0.5 0.2 0.1 0)
// with amplitude 1 mA; no node is active.
inline SimulationState meshState(int nx, int ny, bool uniform, bool factor = true, double vdd = 1.0) {
  SimulationState s = allocatedMesh(nx, ny, kStepsPerPeriod, 0, vdd);
  s.dt = kDt;
  std::mt19937 spread(static_cast<std::uint32_t>(nx * 1000 + ny));
  const auto factorOf = [&] { return uniform ? 1.0 : 1.0 + static_cast<double>(spread() % 1000) / 1000.0; };
  for (double& x : s.rX.data) x = kR * factorOf();
  for (double& x : s.lX.data) x = kL * factorOf();
  for (double& x : s.rY.data) x = kR * factorOf();
  for (double& x : s.lY.data) x = kL * factorOf();
  for (double& x : s.cNode.data) x = kC * factorOf();

  PulseTemplates& t = s.pulseTemplate;
  t.amplitude.assign(static_cast<std::size_t>(nx) * ny, 1e-3);
  t.shapeOf.assign(static_cast<std::size_t>(nx) * ny, 0);
  addPulseShape(t, {0.1, 0.2, 0.5, 1.0});

  assembleLineSystems(s.jLineSystems, s.iLineSystems, nx, ny, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt);
  if (factor) factorLineSystems(s.jLineSystems, s.iLineSystems, nx, ny);
  return s;
}

}  // namespace solver_test
