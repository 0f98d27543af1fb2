// The random grid generator: a grid file with randomly perturbed segment lengths.
#pragma once

#include <cstdint>
#include <string>

#include "common/atomic_file.h"
#include "common/random.h"
#include "grid/parameter_file.h"

// The factor a segment length draw r in 0..32767 applies to segmentLength:
// (r - 16383) / 32767 * 0.5 + 1, from 0.750007629627369 (r = 0) through
// exactly 1 (r = 16383) to 1.250007629627369 (r = 32767).
inline double segmentLengthFactor(int r) { return (r - 16383) / 32767.0 * 0.5 + 1; }

// Writes the grid file text for `parameters` into `out`: the header, probes
// drawn after seeding with `seed`, every segment length
// ((r - 16383) / 32767 * 0.5 + 1) * segmentLength, R and L proportional to it,
// and each node's C from half the lengths of the segments meeting there.
void generateGridText(std::string& out, const GridParameters& parameters, RandomGenerator& generator,
                      std::uint32_t seed);

// Writes the grid file text into `out` (opened by the caller, not committed),
// so that a run can simulate the new mesh and put it in place only when the
// whole run has succeeded. Returns 1.
int writeGridFile(const GridParameters& parameters, AtomicFile& out, RandomGenerator& generator, std::uint32_t seed);

// Generates into a temporary file beside `gridFileName` and renames it into
// place when complete; throws InputError when it cannot be written. Returns 1.
int generateGridFile(const GridParameters& parameters, const std::string& gridFileName, RandomGenerator& generator,
                     std::uint32_t seed);
