#include "grid/grid_file.h"

#include <cstdint>
#include <limits>
#include <string>

#include "common/input_error.h"
#include "common/human_text.h"
#include "model/mesh_shape.h"

namespace {

// "<file>: <block>: <what>" — the one shape of every message of this reader.
[[noreturn]] void refuse(const TokenReader& reader, const char* block, const std::string& what) {
  throw InputError(reader.fileName + ": " + block + ": " + what);
}

std::string atLine(long line) { return " (line " + std::to_string(line) + ")"; }
std::string atLine(const TokenReader& reader) { return atLine(reader.tokenLine); }

// Reads R then L of one branch and checks them; a message gives the line of
// the offending value (of R when both are 0). A branch is a resistance in
// series with an inductance; with both zero it would be an ideal short whose
// current the time integration cannot update (its denominator 4L + dt*R
// vanishes).
void readBranch(TokenReader& reader, const char* block, const char* kind, int i, int j, double& r, double& l) {
  r = readRealField(reader, block, "R");
  const long rLine = reader.tokenLine;
  l = readRealField(reader, block, "L");
  if (r > 0 && l >= 0) return;  // the usual case: no message to prepare
  const std::string branch = std::string(kind) + " (" + std::to_string(i) + "," + std::to_string(j) + ")";
  if (r < 0) refuse(reader, block, branch + ": R is " + humanReal(r, 6) + ", must not be negative" + atLine(rLine));
  if (l < 0) refuse(reader, block, branch + ": L is " + humanReal(l, 6) + ", must not be negative" + atLine(reader));
  if (r == 0 && l == 0) refuse(reader, block, branch + ": R and L are both 0" + atLine(rLine));
}

}  // namespace

GridHeader readGridHeader(TokenReader& reader) {
  const char* block = "header";
  GridHeader header;
  header.nx = readIntField(reader, block, "nx");
  header.ny = readIntField(reader, block, "ny");
  header.dt = readRealField(reader, block, "dt");
  header.tEnd = readRealField(reader, block, "tEnd");
  header.probeCount = readIntField(reader, block, "probeCount");

  // Everything downstream is sized from these values, so they are checked
  // before the caller can allocate anything.
  std::string problem = meshShapeProblem(header.nx, header.ny, header.dt, header.tEnd);
  if (problem.empty()) problem = probeCountProblem(header.probeCount, header.nx, header.ny, false);
  if (!problem.empty()) refuse(reader, block, problem);
  return header;
}

int readGridBody(TokenReader& reader, SimulationState& state) {
  const int nx = state.nx;
  const int ny = state.ny;

  {
    const char* block = "probe list";
    const int probeCount = static_cast<int>(state.probeI.size());
    for (int k = 0; k < probeCount; ++k) {
      const std::int32_t i = readIntField(reader, block, "probe i index");
      if (i < 0 || i >= nx)
        refuse(reader, block,
               "probe " + std::to_string(k) + ": i is " + std::to_string(i) + ", must be in 0.." +
                   std::to_string(nx - 1) + atLine(reader));
      const std::int32_t j = readIntField(reader, block, "probe j index");
      if (j < 0 || j >= ny)
        refuse(reader, block,
               "probe " + std::to_string(k) + ": j is " + std::to_string(j) + ", must be in 0.." +
                   std::to_string(ny - 1) + atLine(reader));
      state.probeI[static_cast<size_t>(k)] = i;
      state.probeJ[static_cast<size_t>(k)] = j;
    }
  }

  {
    const char* block = "x-branches";
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx - 1; ++i) {
        readBranch(reader, block, "x-branch", i, j, state.rX(i, j), state.lX(i, j));
      }
  }

  {
    const char* block = "y-branches";
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny - 1; ++j) {
        readBranch(reader, block, "y-branch", i, j, state.rY(i, j), state.lY(i, j));
      }
  }

  {
    const char* block = "capacitances";
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const double c = readRealField(reader, block, "C");
        // Every node row of the line systems divides by its capacitance.
        if (!(c > 0))
          refuse(reader, block,
                 "node (" + std::to_string(i) + "," + std::to_string(j) + "): C is " + humanReal(c, 6) +
                     ", must be greater than 0" + atLine(reader));
        state.cNode(i, j) = c;
      }
  }
  return 1;
}
