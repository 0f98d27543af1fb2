/*
 * Checks a mesh's size, time step, span and probe count before anything is sized from them,
 * returning a message for the first problem found, or an empty string when there is none.
 */
#include "model/mesh_shape.h"

#include <limits>

#include "common/human_text.h"

std::string meshShapeProblem(std::int64_t nx, std::int64_t ny, double dt, double tEnd) {
  if (nx < 2) return "nx is " + std::to_string(nx) + ", must be at least 2";
  if (ny < 2) return "ny is " + std::to_string(ny) + ", must be at least 2";
  const std::int64_t nodeCount = nx * ny;
  if (nodeCount > std::numeric_limits<std::int32_t>::max())
    return "nx*ny is " + std::to_string(nodeCount) + ", must be at most " +
           std::to_string(std::numeric_limits<std::int32_t>::max());
  // Written as !(dt > 0) so that a NaN dt is refused as well as zero and negative ones.
  if (!(dt > 0)) return "dt is " + humanReal(dt, 6) + ", must be greater than 0";
  if (!(tEnd >= 0)) return "tEnd is " + humanReal(tEnd, 6) + ", must not be negative";
  return "";
}

std::string probeCountProblem(std::int64_t probeCount, std::int64_t nx, std::int64_t ny, bool distinct) {
  if (!distinct) {
    if (probeCount < 0) return "probeCount is " + std::to_string(probeCount) + ", must not be negative";
    return "";
  }
  const std::int64_t nodeCount = nx * ny;
  // With distinct probes, a 2 by 2 mesh accepts 0 to 4 probes and refuses 5.
  if (probeCount < 0 || probeCount > nodeCount)
    return "probeCount is " + std::to_string(probeCount) + ", must be in 0.." + std::to_string(nodeCount);
  return "";
}
