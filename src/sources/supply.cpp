#include "sources/supply.h"

#include <cstddef>

#include "model/settings.h"

int buildSupplyRamp(std::vector<double>& supplyRamp, double dt, double rampTimeValue, int rampSteps,
                    double vddValue, int supplyModeValue) {
  const std::size_t count = rampSteps > 0 ? static_cast<std::size_t>(rampSteps) : 0;
  supplyRamp.assign(count, 0.0);
  if (count == 0) return 1;

  // Fraction of vdd gained per half-step of the ramp.
  const double q = dt / (2.0 * rampTimeValue);

  if (supplyModeValue == flatSupplyMode) {
    for (std::size_t s = 0; s < count; ++s) supplyRamp[s] = vddValue;
    return 1;
  }

  supplyRamp[0] = 0.0;
  const double increment = vddValue * q;
  for (int s = 1; s <= rampSteps - 2; ++s) supplyRamp[static_cast<std::size_t>(s)] = increment * s;
  // The end of the ramp is vdd itself, not the last increment: when 2*rampTime/dt
  // is not whole the final rise is between one and two increments. Written last
  // so that a one-sample ramp holds vdd.
  supplyRamp[count - 1] = vddValue;
  return 1;
}
