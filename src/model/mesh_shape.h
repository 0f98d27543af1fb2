// The one check of a mesh's shape and span, shared by everything that sizes
// a run from numbers it was given: the grid file header, the parameter file
// and the grid generator. Everything downstream (every array, every count of
// the schedule) is sized from these values, so they are checked before
// anything is allocated.
#pragma once

#include <cstdint>
#include <string>

// What is wrong with nx, ny, dt and tEnd, or "" when nothing is: each side at
// least 2, nx*ny a 32-bit count, dt > 0, tEnd >= 0 (NaN fails both).
std::string meshShapeProblem(std::int64_t nx, std::int64_t ny, double dt, double tEnd);

// What is wrong with a probe count, or "" when nothing is: never negative,
// and with distinct probes (drawn by the generator) no more than the nodes.
std::string probeCountProblem(std::int64_t probeCount, std::int64_t nx, std::int64_t ny, bool distinct);
