// The supply waveform imposed on the supply pad (0,0).
#pragma once

#include <cstddef>
#include <vector>

#include "model/settings.h"

// Fills supplyRamp (rampSteps entries, one per half-step from time 0).
// supplyModeValue 3: every entry vdd. Otherwise a linear rise from 0: entry 0
// is 0, entry s is (vdd * q) * s with q = dt / (2 * rampTime), and the last
// entry is set to vdd (not computed). Returns 1.
int buildSupplyRamp(std::vector<double>& supplyRamp, double dt, double rampTimeValue, int rampSteps,
                    double vddValue, int supplyModeValue);

// S(k): the supply value k half-steps after time 0; vdd past the ramp.
inline double supplySample(const std::vector<double>& supplyRamp, long long k, double vddValue) {
  return k < static_cast<long long>(supplyRamp.size()) ? supplyRamp[static_cast<std::size_t>(k)] : vddValue;
}

// The supply in continuous time, for integrators whose steps do not follow
// the half-step samples: vdd throughout with the flat supply (supplyModeValue
// 3), else the straight rise from 0 V at t = 0 to vdd at t = rampTimeValue,
// and vdd after it.
inline double continuousSupply(double t, double vddValue, double rampTimeValue, int supplyModeValue) {
  if (supplyModeValue == flatSupplyMode || t >= rampTimeValue) return vddValue;
  if (t <= 0.0) return 0.0;
  return vddValue * (t / rampTimeValue);
}
