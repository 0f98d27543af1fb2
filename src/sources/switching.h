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

// J of a node whose switching record holds `active` and `delay`, in the
// half-step with index k of its half period: active * template[(k + spp - delay)
// mod spp]. The one formula of the load current: the half-steps and the
// circuit export both take it from here. Only called with active not 0: an
// inactive node reads no sample.
inline double loadCurrentSample(const PulseTemplates& templates, int node, std::int32_t active, std::int32_t delay,
                                int stepsPerPeriod, int halfStepIndex) {
  const int spp = stepsPerPeriod;
  // The delay and k both lie in 0 .. spp-1, so the dividend lies in
  // 1 .. 2 spp - 1 and one subtraction gives the remainder; the division is
  // kept for any other value. This runs for every switching node every
  // half-step, where an integer division would show.
  int p = halfStepIndex + spp - delay;
  p = (p >= 0 && p < 2 * spp) ? (p >= spp ? p - spp : p) : p % spp;
  return static_cast<double>(active) * pulseSample(templates, node, p);
}

// J of node number `node` (i * ny + j) in the half-step with index k, from the
// node's current switching record.
inline double loadCurrentOfNode(const SimulationState& state, int node, int halfStepIndex) {
  const auto n = static_cast<std::size_t>(node);
  return loadCurrentSample(state.pulseTemplate, node, state.switchRecord.data[n].active,
                           state.switchDelay.data[n], state.stepsPerPeriod, halfStepIndex);
}

// J(i,j) in the half-step with index k.
inline double loadCurrent(const SimulationState& state, int i, int j, int halfStepIndex) {
  return loadCurrentOfNode(state, i * state.ny + j, halfStepIndex);
}
