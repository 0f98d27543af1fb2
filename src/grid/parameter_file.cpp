#include "grid/parameter_file.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/input_error.h"
#include "common/human_text.h"
#include "common/random.h"
#include "common/token_reader.h"
#include "grid/generator.h"
#include "model/mesh_shape.h"

namespace {

constexpr const char* block = "parameters";

[[noreturn]] void refuse(const std::string& fileName, const std::string& what) {
  throw InputError(fileName + ": " + block + ": " + what);
}

// The generator turns these values into element values that the grid reader
// must accept again: every R, L, C finite, no branch with R = L = 0, every
// C > 0. The element values are monotonic in the segment length, so checking
// the shortest and the longest possible segment covers every draw.
void checkElementRange(const std::string& fileName, const GridParameters& p) {
  const double shortest = segmentLengthFactor(0) * p.segmentLength;
  const double longest = segmentLengthFactor(randomMax) * p.segmentLength;
  if (!std::isfinite(longest))
    refuse(fileName, "segmentLength is " + humanReal(p.segmentLength, 6) + ", too large for a segment length");
  if (!std::isfinite(p.rPerLength * longest) || !std::isfinite(p.lPerLength * longest))
    refuse(fileName, "rPerLength or lPerLength times segmentLength is too large for a branch value");
  if (!(p.rPerLength * shortest > 0) && !(p.lPerLength * shortest > 0))
    refuse(fileName, "rPerLength and lPerLength times segmentLength give branches with R and L both 0");

  // A corner node meets two segments, an inner node at most four (fewer on a
  // mesh only two nodes wide).
  const int mostSegments = (p.nx > 2 ? 2 : 1) + (p.ny > 2 ? 2 : 1);
  double largestSum = 0;
  for (int k = 0; k < mostSegments; ++k) largestSum += longest;
  const double smallestSum = shortest + shortest;
  if (!std::isfinite(largestSum * p.cPerLength / 2))
    refuse(fileName, "cPerLength times segmentLength is too large for a node capacitance");
  if (!(smallestSum * p.cPerLength / 2 > 0))
    refuse(fileName, "cPerLength times segmentLength gives a node capacitance of 0");
}

}  // namespace

GridParameters readParameterFile(const std::string& fileName) {
  TokenReader reader;
  openTokenReader(reader, fileName);
  try {
    const GridParameters p = readGridParameters(reader);
    closeTokenReader(reader);  // anything after the ninth token is left unread
    return p;
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
}

GridParameters readGridParameters(TokenReader& reader) {
  const std::string& fileName = reader.fileName;
  GridParameters p;
  p.nx = readIntField(reader, block, "nx");
  p.ny = readIntField(reader, block, "ny");
  p.rPerLength = readRealField(reader, block, "rPerLength");
  p.lPerLength = readRealField(reader, block, "lPerLength");
  p.cPerLength = readRealField(reader, block, "cPerLength");
  p.segmentLength = readRealField(reader, block, "segmentLength");
  p.dt = readRealField(reader, block, "dt");
  p.tEnd = readRealField(reader, block, "tEnd");
  p.probeCount = readIntField(reader, block, "probeCount");

  const std::string shape = meshShapeProblem(p.nx, p.ny, p.dt, p.tEnd);
  if (!shape.empty()) refuse(fileName, shape);
  if (!(p.segmentLength > 0))
    refuse(fileName, "segmentLength is " + humanReal(p.segmentLength, 6) + ", must be greater than 0");
  if (p.rPerLength < 0) refuse(fileName, "rPerLength is " + humanReal(p.rPerLength, 6) + ", must not be negative");
  if (p.lPerLength < 0) refuse(fileName, "lPerLength is " + humanReal(p.lPerLength, 6) + ", must not be negative");
  if (p.rPerLength == 0 && p.lPerLength == 0)
    refuse(fileName, "rPerLength and lPerLength are both 0, which gives branches with R and L both 0");
  if (!(p.cPerLength > 0))
    refuse(fileName, "cPerLength is " + humanReal(p.cPerLength, 6) + ", must be greater than 0");
  // The probes are distinct nodes, so there can be no more of them than nodes.
  const std::string probes = probeCountProblem(p.probeCount, p.nx, p.ny, true);
  if (!probes.empty()) refuse(fileName, probes);
  checkElementRange(fileName, p);
  return p;
}
