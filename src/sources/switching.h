// Switching activity of the loads, redrawn at every half clock period.
#pragma once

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

// J(i,j) in the half-step with index k: active * template[(k + spp - delay) mod spp].
// Only called for nodes whose active is not 0: an inactive node reads no sample.
inline double loadCurrent(const SimulationState& state, int i, int j, int halfStepIndex) {
  const int spp = state.stepsPerPeriod;
  const int p = (halfStepIndex + spp - state.switchDelay(i, j)) % spp;
  return static_cast<double>(state.switchRecord(i, j).active) * pulseSample(state.pulseTemplate, i * state.ny + j, p);
}
