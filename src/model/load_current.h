// The load current of a node in one half-step: the one formula the
// half-steps and the circuit export share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/load_pulses.h"
#include "model/state.h"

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
