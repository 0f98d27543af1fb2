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
#include <string>
#include <vector>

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

// Where each block of the body starts, counted in tokens from the first
// token after the header.
struct GridBodyLayout {
  int nx = 0;
  int ny = 0;
  long long xBranches = 0;     // after 2 * probeCount probe indices
  long long yBranches = 0;     // after 2 * (nx-1) * ny x-branch values
  long long capacitances = 0;  // after 2 * nx * (ny-1) y-branch values
  long long end = 0;           // after nx * ny capacitances: the tokens a body needs
};
GridBodyLayout gridBodyLayout(const GridHeader& header);

// What body token `index` holds: a probe's i or j (i = the probe's number,
// `second` for j), a branch's R or L (`second` for L) or a node's C.
struct BodyToken {
  enum Kind { probe, xBranch, yBranch, capacitance };
  Kind kind = probe;
  int i = 0;
  int j = 0;
  bool second = false;
};
BodyToken bodyToken(const GridBodyLayout& layout, long long index);

// The body token read just before a stretch, when the reader of the stretch
// knows it: its value and its line.
struct BodyTokenBefore {
  bool known = false;
  double value = 0;
  long line = 0;
};

// Reads body tokens [first, first + count) from a reader standing before
// token `first` (see openTokenReaderAt), with readGridBody's checks and
// messages, and appends them to `values` as doubles. Stretches read one after
// the other are readGridBody, message for message, given each the token
// before it; a reader of one stretch of a file that several processes share
// does not know that token when its stretch starts with a branch's L, and
// leaves the branch's check to checkBranchAcrossStretches. Throws InputError.
void readGridBodyStretch(TokenReader& reader, const GridHeader& header, long long first, long long count,
                         const BodyTokenBefore& before, std::vector<double>& values);

// When body token `index` is a branch's L, readGridBody's check of that
// branch, given its R (read on line rLine) and L (on lLine); else nothing.
void checkBranchAcrossStretches(const std::string& fileName, const GridHeader& header, long long index, double r,
                                long rLine, double l, long lLine);
