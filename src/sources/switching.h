// Switching activity of the loads, redrawn at every half clock period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// drawSwitching's draws, every one of them, for a process that keeps the
// records of rows [firstRow, firstRow + ownRecord.rows) only: `picked`, one
// bit per node of the whole mesh, stands for the records' active != 0 in the
// picks (cleared, then set here); `ownRecord` and `ownDelay` are the own
// rows' records and delays exactly as drawSwitching leaves them. The
// generator ends where drawSwitching leaves it. Returns 1.
int drawSwitchingOfRows(std::vector<std::uint64_t>& picked, Array2D<SwitchRecord>& ownRecord,
                        Array2D<std::int32_t>& ownDelay, int firstRow, int nx, int ny, double dt,
                        RandomGenerator& generator);

// A switching node of the own rows in one half period: its place among the
// own nodes (row-major from the first own row) and its delay in half-steps.
struct OwnSwitch {
  std::int32_t node = 0;
  std::int32_t delay = 0;
};

// drawSwitchingOfRows in two parts, so that the draws can run ahead of the
// records' use (on another thread): the draws of one half period, with the
// own nodes [ownFirst, ownFirst + ownCount) that switch listed in `own`...
void drawOwnSwitches(std::vector<std::uint64_t>& picked, std::vector<OwnSwitch>& own, long long ownFirst,
                     long long ownCount, int nx, int ny, double dt, RandomGenerator& generator);
// ... and their effect on the own records and delays (every active cleared,
// then each listed node flipped and given its delay).
void applyOwnSwitches(const std::vector<OwnSwitch>& own, Array2D<SwitchRecord>& ownRecord,
                      Array2D<std::int32_t>& ownDelay);
