// The parameter file: a mesh described by per-unit-length values.
#pragma once

#include <cstdint>
#include <string>

#include "common/token_reader.h"

struct GridParameters {
  std::int32_t nx = 0;
  std::int32_t ny = 0;
  double rPerLength = 0;     // ohms per length unit
  double lPerLength = 0;     // henries per length unit
  double cPerLength = 0;     // farads per length unit
  double segmentLength = 0;  // nominal segment length
  double dt = 0;             // time step, seconds
  double tEnd = 0;           // time span, seconds
  std::int32_t probeCount = 0;
};

// Reads the nine tokens of `fileName` (any whitespace; extra tokens ignored)
// and checks that they can give a valid grid. Throws InputError naming the file.
GridParameters readParameterFile(const std::string& fileName);

// The same from an open reader, whose file name the messages give; leaves the
// reader open (after the ninth token) for the caller to close.
GridParameters readGridParameters(TokenReader& reader);
