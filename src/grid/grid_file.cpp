#include "grid/grid_file.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/input_error.h"
#include "common/human_text.h"
#include "model/mesh_shape.h"

namespace {

// "<file>: <block>: <what>" — the one shape of every message of this reader.
[[noreturn]] void refuse(const std::string& fileName, const char* block, const std::string& what) {
  throw InputError(fileName + ": " + block + ": " + what);
}
[[noreturn]] void refuse(const TokenReader& reader, const char* block, const std::string& what) {
  refuse(reader.fileName, block, what);
}

std::string atLine(long line) { return " (line " + std::to_string(line) + ")"; }
// tokenLine is the line of the token read last, so this is called right after the read it reports.
std::string atLine(const TokenReader& reader) { return atLine(reader.tokenLine); }

// Checks a branch's R and L once both are read; a message gives the line of
// the offending value (of R when both are 0). A branch is a resistance in
// series with an inductance; with both zero it would be an ideal short whose
// current the time integration cannot update (its denominator 4L + dt*R
// vanishes).
void checkBranch(const std::string& fileName, const char* block, const char* kind, int i, int j, double r, long rLine,
                 double l, long lLine) {
  if (r > 0 && l >= 0) return;  // the usual case: no message to prepare
  const std::string branch = std::string(kind) + " (" + std::to_string(i) + "," + std::to_string(j) + ")";
  // Checked in this order: a negative R, then a negative L, then both 0; R = 0 with L > 0 passes,
  // since 4L + dt*R stays nonzero.
  if (r < 0) refuse(fileName, block, branch + ": R is " + humanReal(r, 6) + ", must not be negative" + atLine(rLine));
  if (l < 0) refuse(fileName, block, branch + ": L is " + humanReal(l, 6) + ", must not be negative" + atLine(lLine));
  if (r == 0 && l == 0) refuse(fileName, block, branch + ": R and L are both 0" + atLine(rLine));
}

// Reads R then L of one branch and checks them.
void readBranch(TokenReader& reader, const char* block, const char* kind, int i, int j, double& r, double& l) {
  r = readRealField(reader, block, "R");
  // Kept before L is read, because reading L moves tokenLine on.
  const long rLine = reader.tokenLine;
  l = readRealField(reader, block, "L");
  checkBranch(reader.fileName, block, kind, i, j, r, rLine, l, reader.tokenLine);
}

// A probe's index, read and checked against its range 0..limit-1.
std::int32_t readProbeIndex(TokenReader& reader, int k, bool iIndex, int limit) {
  const char* block = "probe list";
  const std::int32_t value = readIntField(reader, block, iIndex ? "probe i index" : "probe j index");
  if (value < 0 || value >= limit)
    refuse(reader, block,
           "probe " + std::to_string(k) + ": " + (iIndex ? "i" : "j") + " is " + std::to_string(value) +
               ", must be in 0.." + std::to_string(limit - 1) + atLine(reader));
  return value;
}

// A node's capacitance, read and checked: every node row of the line systems
// divides by it.
double readCapacitance(TokenReader& reader, int i, int j) {
  const char* block = "capacitances";
  const double c = readRealField(reader, block, "C");
  // The negated test refuses 0 and every negative C.
  if (!(c > 0))
    refuse(reader, block,
           "node (" + std::to_string(i) + "," + std::to_string(j) + "): C is " + humanReal(c, 6) +
               ", must be greater than 0" + atLine(reader));
  return c;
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

  // The probe count is taken from the size of probeI, so the caller must have sized probeI and
  // probeJ to it beforehand.
  const int probeCount = static_cast<int>(state.probeI.size());
  for (int k = 0; k < probeCount; ++k) {
    state.probeI[static_cast<size_t>(k)] = readProbeIndex(reader, k, true, nx);
    state.probeJ[static_cast<size_t>(k)] = readProbeIndex(reader, k, false, ny);
  }

  {
    const char* block = "x-branches";
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx - 1; ++i) {
        // R and L go straight into the state's arrays.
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

  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) state.cNode(i, j) = readCapacitance(reader, i, j);
  // Always 1; every fault throws instead.
  return 1;
}

// Each field is the token index where its block starts. For nx = 3, ny = 2 and one probe:
// xBranches = 2, yBranches = 2 + 8 = 10, capacitances = 10 + 6 = 16, and end = 22.
GridBodyLayout gridBodyLayout(const GridHeader& header) {
  GridBodyLayout layout;
  layout.nx = header.nx;
  layout.ny = header.ny;
  const long long nx = header.nx;
  const long long ny = header.ny;
  layout.xBranches = 2LL * header.probeCount;
  layout.yBranches = layout.xBranches + 2 * (nx - 1) * ny;
  layout.capacitances = layout.yBranches + 2 * nx * (ny - 1);
  layout.end = layout.capacitances + nx * ny;
  return layout;
}

// With the layout above, index 13 gives e = 3 and branch 1, so a y-branch with i = 1, j = 0, and
// second set (its L). When nx or ny is 1, the block that would divide by 0 holds no tokens and is
// never entered.
BodyToken bodyToken(const GridBodyLayout& layout, long long index) {
  BodyToken t;
  if (index < layout.xBranches) {
    t.kind = BodyToken::probe;
    t.i = static_cast<int>(index / 2);  // the probe's number
    // For a probe, the second token of the pair is its j index.
    t.second = index % 2 == 1;
  } else if (index < layout.yBranches) {
    const long long e = index - layout.xBranches;
    const long long branch = e / 2;
    t.kind = BodyToken::xBranch;
    t.j = static_cast<int>(branch / (layout.nx - 1));
    t.i = static_cast<int>(branch % (layout.nx - 1));
    t.second = e % 2 == 1;
  } else if (index < layout.capacitances) {
    const long long e = index - layout.yBranches;
    const long long branch = e / 2;
    t.kind = BodyToken::yBranch;
    t.i = static_cast<int>(branch / (layout.ny - 1));
    t.j = static_cast<int>(branch % (layout.ny - 1));
    t.second = e % 2 == 1;
  } else {
    const long long e = index - layout.capacitances;
    t.kind = BodyToken::capacitance;
    t.j = static_cast<int>(e / layout.nx);
    t.i = static_cast<int>(e % layout.nx);
  }
  return t;
}

// Appends count values starting at token first; probe indices are stored as doubles too. before
// describes the token just ahead of the stretch, so an L can be checked against an R read earlier.
void readGridBodyStretch(TokenReader& reader, const GridHeader& header, long long first, long long count,
                         const BodyTokenBefore& before, std::vector<double>& values) {
  const GridBodyLayout layout = gridBodyLayout(header);
  values.reserve(values.size() + static_cast<size_t>(count));
  // When nothing is known before the stretch, an L at its start is left to
  // checkBranchAcrossStretches.
  bool known = before.known;  // the token before this one: value and line
  double previous = before.value;
  long previousLine = before.line;
  for (long long k = 0; k < count; ++k) {
    const BodyToken t = bodyToken(layout, first + k);
    double value = 0;
    switch (t.kind) {
      case BodyToken::probe:
        // The first token of the pair is i, checked against nx; the second is j, checked against
        // ny.
        value = readProbeIndex(reader, t.i, !t.second, t.second ? header.ny : header.nx);
        break;
      case BodyToken::xBranch:
      case BodyToken::yBranch: {
        const bool x = t.kind == BodyToken::xBranch;
        const char* block = x ? "x-branches" : "y-branches";
        value = readRealField(reader, block, t.second ? "L" : "R");
        // An R alone is not checked; when its L arrives, previous holds that R, since R always
        // comes directly before its L.
        if (t.second && known)
          checkBranch(reader.fileName, block, x ? "x-branch" : "y-branch", t.i, t.j, previous, previousLine, value,
                      reader.tokenLine);
        break;
      }
      case BodyToken::capacitance:
        value = readCapacitance(reader, t.i, t.j);
        break;
    }
    values.push_back(value);
    known = true;
    previous = value;
    previousLine = reader.tokenLine;
  }
}

// Returns unless index is an L token; the caller passes the R and line that ended the stretch
// before.
void checkBranchAcrossStretches(const std::string& fileName, const GridHeader& header, long long index, double r,
                                long rLine, double l, long lLine) {
  const BodyToken t = bodyToken(gridBodyLayout(header), index);
  if ((t.kind != BodyToken::xBranch && t.kind != BodyToken::yBranch) || !t.second) return;
  const bool x = t.kind == BodyToken::xBranch;
  checkBranch(fileName, x ? "x-branches" : "y-branches", x ? "x-branch" : "y-branch", t.i, t.j, r, rLine, l, lLine);
}
