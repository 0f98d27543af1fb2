// Switching activity of the loads, redrawn at every half clock period.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/array2d.h"
#include "common/random.h"
#include "model/load_current.h"
#include "model/state.h"

// Clears every `active`, draws how many nodes switch (count = trunc((r*1.0/32767.0) * N)),
// then for each switching node its pick (drawNodeNumber, repeated until an
// unpicked node comes up), flips it (active = -sign, sign = active), and draws
// its delay d = delayMin + (r mod delaySpan) picoseconds, stored as
// switchDelay = 2 * trunc(d * (1e-12 / dt)) half-steps; when
// `delayPicoseconds` is given, d itself goes there too (for loads defined in
// continuous time). Returns 1.
int drawSwitching(Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay, int nx, int ny,
                  double dt, RandomGenerator& generator, Array2D<std::int32_t>* delayPicoseconds = nullptr);
