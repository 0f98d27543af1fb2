// The grid file: mesh size, time step, time span, probes and every element value.
//
// A sequence of whitespace-separated numeric tokens (line structure carries
// no meaning), in this order:
//   header        nx ny dt tEnd probeCount
//   probe list    probeCount pairs i j
//   x-branches    (nx-1)*ny pairs R L, j outer, i inner
//   y-branches    nx*(ny-1) pairs R L, i outer, j inner
//   capacitances  nx*ny values, j outer, i inner
// Anything after the last capacitance is not read.
#pragma once

#include <cstdint>

#include "common/token_reader.h"
#include "model/state.h"

struct GridHeader {
  std::int32_t nx = 0;
  std::int32_t ny = 0;
  double dt = 0;
  double tEnd = 0;
  std::int32_t probeCount = 0;
};

// Reads the five header values and checks them: nx, ny >= 2, nx*ny within a
// 32-bit count, dt > 0, tEnd >= 0, probeCount >= 0. Throws InputError.
GridHeader readGridHeader(TokenReader& reader);

// Reads the probe list, the branches and the capacitances into the state's
// arrays (sized by allocateState). Checks every probe lies in the mesh, every
// R, L >= 0 and not both 0, every C > 0. Throws InputError. Returns 1.
int readGridBody(TokenReader& reader, SimulationState& state);
