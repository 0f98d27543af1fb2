// Switching activity of the loads, redrawn at every half clock period.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/array2d.h"
#include "common/random.h"
#include "run/state.h"

// Clears every `active`, draws how many nodes switch (count = trunc((r*1.0/32767.0) * N)),
// then for each switching node its pick (drawNodeNumber, repeated until an
// unpicked node comes up), flips it (active = -sign, sign = active), and draws
// its delay d = delayMin + (r mod delaySpan) picoseconds, stored as
// switchDelay = 2 * trunc(d * (1e-12 / dt)) half-steps. Returns 1.
int drawSwitching(Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay, int nx, int ny,
                  double dt, RandomGenerator& generator);

// J of node number `node` (i * ny + j) in the half-step with index k:
// active * template[(k + spp - delay) mod spp]. Only called for nodes whose
// active is not 0: an inactive node reads no sample.
inline double loadCurrentOfNode(const SimulationState& state, int node, int halfStepIndex) {
  const int spp = state.stepsPerPeriod;
  const auto n = static_cast<std::size_t>(node);
  // The delay and k both lie in 0 .. spp-1, so the dividend lies in
  // 1 .. 2 spp - 1 and one subtraction gives the remainder; the division is
  // kept for any other value. This runs for every switching node every
  // half-step, where an integer division would show.
  int p = halfStepIndex + spp - state.switchDelay.data[n];
  p = (p >= 0 && p < 2 * spp) ? (p >= spp ? p - spp : p) : p % spp;
  return static_cast<double>(state.switchRecord.data[n].active) * pulseSample(state.pulseTemplate, node, p);
}

// J(i,j) in the half-step with index k.
inline double loadCurrent(const SimulationState& state, int i, int j, int halfStepIndex) {
  return loadCurrentOfNode(state, i * state.ny + j, halfStepIndex);
}
