// The accuracy advisory: one warning before the time loop when dt is too
// coarse for the mesh's fastest natural time scale. The scheme stays stable
// however coarse dt is, so such a dt gives smooth, plausible and wrong
// waveforms; the warning says how wrong, and which dt would do.
#pragma once

#include <cstdio>
#include <string>

#include "solver/time_scale.h"

// The error a run may show before the advisory speaks up, as a fraction of
// the droop.
inline constexpr double accuracyTarget = 0.01;

// `value` cut to two significant digits, never rounded up: a dt to use.
double roundedDown(double value);

// Prints the warning on `err` when the expected error at `dt` is above
// accuracyTarget; says nothing otherwise (or without a finite time scale).
void adviseOnAccuracy(std::FILE* err, const std::string& gridFile, double dt, const NaturalTimeScale& scale);
