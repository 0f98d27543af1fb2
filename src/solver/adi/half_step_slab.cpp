#include "solver/adi/half_step_slab.h"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/threads.h"
#include "model/load_current.h"
#include "solver/adi/assembly.h"
#include "solver/adi/row_terms.h"
#include "solver/adi/tri_system.h"
#include "sources/supply.h"

// Every expression is the whole-mesh half-step's, with the same operands in
// the same order (see solver/adi/half_step_ref.cpp, whose terms the comments name);
// only which process evaluates it, and when, differs.

namespace {

// A slab or a batch of fewer nodes runs on one thread (common/threads.h).
constexpr long long kParallelNodes = parallelMeshNodes;

// Columns a thread takes of a batch: whole cache lines of doubles.
constexpr int kColumnChunk = 64;

SlabRows rowsOf(int lo, int hi, int cols, double initial) {
  SlabRows rows;
  rows.lo = lo;
  rows.a = Array2D<double>(hi - lo, cols > 0 ? cols : 0, initial);
  return rows;
}

// J of node `node` (whole-mesh number) in half-step k: the one load formula,
// with the node's pulse looked up where the held templates start.
inline double slabLoadCurrent(const MeshSlab& s, const SimulationState& loads, int node, int k) {
  const auto n = static_cast<std::size_t>(node - s.recordFirstRow * s.ny);
  return loadCurrentSample(loads.pulseTemplate, node - s.templateFirstNode, loads.switchRecord.data[n].active,
                           loads.switchDelay.data[n], loads.stepsPerPeriod, k);
}


// Row i of the first half-step: iXHalf of branch i, the right-hand side
// written over row i of vHalf, the line's solve, then iYHalf of row i.
void firstHalfStepRow(MeshSlab& s, const SimulationState& loads, int i, int k) {
  const int nx = s.nx;
  const int ny = s.ny;
  // iXHalf = ((4 lX - dt rX) iX - 2 dt (v[i+1] - v[i])) / denX.
  if (i <= nx - 2) branchCurrents(s.aX.row(i), s.denX.row(i), s.iX.row(i), s.v.row(i), s.v.row(i + 1), s.iXHalf.row(i), 0, ny, s.twoDt);

  // S = Sx + Sy: the net start-of-step x-branch current leaving the node plus
  // the carried-over part of the implicit y-branch currents.
  const int firstJ = i == 0 ? 1 : 0;  // the pad line leaves out the supply pad
  double* __restrict out = s.vHalf.row(i);
  firstHalfStepSums(out, i <= nx - 2 ? s.iX.row(i) : nullptr, i >= 1 ? s.iX.row(i - 1) : nullptr, s.decayY.row(i),
                    s.iY.row(i), i, nx, ny, firstJ);

  // S = S - J for the switching nodes of the row only.
  subtractLoadCurrents(out, s.loads.data() + s.loadRowStart[i - s.i0], s.loads.data() + s.loadRowStart[i - s.i0 + 1],
                       i * ny, firstJ, ny,
                       [&](const std::int32_t* load) { return slabLoadCurrent(s, loads, *load, k); });

  // b = v - dt S / (2 C).
  lineRightHandSide(out, s.v.row(i), s.cNode.row(i), s.dt, firstJ, ny);
  // Node (0,1) is coupled to the supply pad, whose voltage is imposed.
  if (i == 0) out[1] = withPadCoupling(out[1], s.dtSquared, s.vHalf(0, 0), s.padDenY);

  solveTriSystem(s.jUpper.row(i) + firstJ, s.jDiag.row(i) + firstJ, s.jLower.row(i) + firstJ, out + firstJ,
                 out + firstJ, ny - firstJ);

  // iYHalf = ((4 lY - dt rY) iY - 2 dt (vHalf[j+1] - vHalf[j])) / denY.
  branchCurrents(s.aY.row(i), s.denY.row(i), s.iY.row(i), out, out + 1, s.iYHalf.row(i), 0, ny - 1, s.twoDt);
}

// The forward part of the second half-step on columns [c0, c1) of the batch
// that starts at j0 (carry[j - j0] is row i0-1's swept value).
void secondForwardColumns(MeshSlab& s, const SimulationState& loads, int k, int j0, int c0, int c1,
                          const double* carry) {
  const int nx = s.nx;
  const int ny = s.ny;
  const double dt = s.dt;
  const double twoDt = s.twoDt;
  const int branchEnd = std::min(c1, ny - 1);  // y-branches j = 0 .. ny-2
  for (int i = s.i0; i < s.i1; ++i) {
    // iY = ((4 lY - dt rY) iYHalf - 2 dt (vHalf[j+1] - vHalf[j])) / denY.
    const double* vh = s.vHalf.row(i);
    branchCurrents(s.aY.row(i), s.denY.row(i), s.iYHalf.row(i), vh, vh + 1, s.iY.row(i), c0, branchEnd, twoDt);

    // S = Sy + Sx: the net middle-of-step y-branch current leaving the node
    // plus the carried-over part of the implicit x-branch currents, written
    // over the row of v it solves for. Row 0 leaves out the supply pad.
    const int start = (i == 0 && c0 == 0) ? 1 : c0;
    double* __restrict out = s.v.row(i);
    secondHalfStepSums(out, s.iYHalf.row(i), i <= nx - 2 ? s.decayX.row(i) : nullptr,
                       i <= nx - 2 ? s.iXHalf.row(i) : nullptr, i >= 1 ? s.decayX.row(i - 1) : nullptr,
                       i >= 1 ? s.iXHalf.row(i - 1) : nullptr, i, nx, ny, start, c1);

    // S = S - J for the switching nodes of these columns.
    subtractLoadCurrents(out, s.loads.data() + s.loadRowStart[i - s.i0],
                         s.loads.data() + s.loadRowStart[i - s.i0 + 1], i * ny, start, c1,
                         [&](const std::int32_t* load) { return slabLoadCurrent(s, loads, *load, k); });

    // b = vHalf - dt S / (2 C).
    lineRightHandSide(out, vh, s.cNode.row(i), dt, start, c1);
    // Node (1,0) is coupled to the supply pad, whose voltage is imposed.
    if (i == 1 && c0 == 0) out[0] = withPadCoupling(out[0], s.dtSquared, s.vHalf(0, 0), s.padDenX);

    // Forward sweep x[r] = b[r] - lower[r] x[r-1]; every line's first row
    // (row 0, and node (1,0) of the pad line) keeps its b. Above the first own
    // row the swept values come from the slab before.
    if (i >= 1) {
      const int sweepStart = (i == 1 && c0 == 0) ? 1 : c0;
      const double* __restrict lo = s.iLower.row(i);
      if (i == s.i0) {
        for (int j = sweepStart; j < c1; ++j) out[j] = out[j] - lo[j] * carry[j - j0];
      } else {
        const double* __restrict above = s.v.row(i - 1);
        for (int j = sweepStart; j < c1; ++j) out[j] = out[j] - lo[j] * above[j];
      }
    }
  }
}

// Back substitution of columns [c0, c1), last own row up, then iX of each
// own branch once both of its nodes hold their end-of-step voltages.
void secondBackColumns(MeshSlab& s, int c0, int c1) {
  const int nx = s.nx;
  for (int i = s.i1 - 1; i >= s.i0; --i) {
    double* x = s.v.row(i);
    const int start = (i == 0 && c0 == 0) ? 1 : c0;
    const bool last = i == nx - 1;
    const double* below = last ? nullptr : s.v.row(i + 1);
    backSubstituteRow(x, s.iDiag.row(i), last ? nullptr : s.iUpper.row(i), below, start, c1);
    // iX = ((4 lX - dt rX) iXHalf - 2 dt (v[i+1] - v[i])) / denX.
    if (!last) branchCurrents(s.aX.row(i), s.denX.row(i), s.iXHalf.row(i), x, below, s.iX.row(i), c0, c1, s.twoDt);
  }
}

// Runs body(c0, c1) over [j0, j1) in column chunks shared among the threads
// when the batch is large enough, else in one piece.
template <typename Body>
void overColumns(const MeshSlab& s, int j0, int j1, Body body) {
  const long long nodes = static_cast<long long>(s.i1 - s.i0) * (j1 - j0);
  if (nodes < kParallelNodes || omp_get_max_threads() == 1) {
    body(j0, j1);
    return;
  }
  const int chunks = (j1 - j0 + kColumnChunk - 1) / kColumnChunk;
#pragma omp parallel for schedule(static)
  for (int q = 0; q < chunks; ++q) {
    const int c0 = j0 + q * kColumnChunk;
    body(c0, std::min(j1, c0 + kColumnChunk));
  }
}

// The branch terms, capacitances and pad couplings of the slab from the
// element values of `e`, a whole-mesh state or a slab's own elements (both
// indexed by global row): the x-branches the slab holds, the own rows'
// y-branches and capacitances, and each pad coupling where the slab holds
// its elements (row 0 for padDenY, x-branch 0 and row 1 for padDenX).
template <typename Elements>
void fillSlabBranches(MeshSlab& s, const Elements& e) {
  const int nx = s.nx;
  const int ny = s.ny;
  const double dt = s.dt;
  if (s.i0 == 0) s.padDenY = branchDen(e.lY(0, 0), e.rY(0, 0), dt) * e.cNode(0, 1);
  if (s.lo == 0 && s.hi >= 2) s.padDenX = branchDen(e.lX(0, 0), e.rX(0, 0), dt) * e.cNode(1, 0);
  for (int i = s.lo; i < std::min(s.i1, nx - 1); ++i)
    for (int j = 0; j < ny; ++j) {
      const double l = e.lX(i, j);
      const double r = e.rX(i, j);
      s.aX(i, j) = branchCarry(l, r, dt);
      s.denX(i, j) = branchDen(l, r, dt);
      s.decayX(i, j) = branchDecay(l, r, dt);
    }
  for (int i = s.i0; i < s.i1; ++i) {
    for (int j = 0; j < ny - 1; ++j) {
      const double l = e.lY(i, j);
      const double r = e.rY(i, j);
      s.aY(i, j) = branchCarry(l, r, dt);
      s.denY(i, j) = branchDen(l, r, dt);
      s.decayY(i, j) = branchDecay(l, r, dt);
    }
    for (int j = 0; j < ny; ++j) s.cNode(i, j) = e.cNode(i, j);
  }
}

}  // namespace

int slabFirstRow(int nx, int parts, int p) {
  if (p <= 0) return 0;
  if (p >= parts) return nx;
  const int base = nx / parts;
  const int extra = nx % parts;
  return p * base + std::min(p, extra);
}

void shapeSlab(MeshSlab& s, int nx, int ny, int i0, int i1, double dt, double initialVoltage) {
  s = MeshSlab{};
  s.nx = nx;
  s.ny = ny;
  s.i0 = i0;
  s.i1 = i1;
  s.lo = std::max(i0 - 1, 0);
  s.hi = std::min(i1 + 1, nx);
  s.dt = dt;
  s.twoDt = 2.0 * dt;
  s.dtSquared = dt * dt;
  const int lo = s.lo;
  const int hi = s.hi;
  for (SlabRows* x : {&s.aX, &s.denX, &s.decayX, &s.iX, &s.iXHalf}) *x = rowsOf(lo, hi, ny, 0.0);
  for (SlabRows* y : {&s.aY, &s.denY, &s.decayY, &s.iY, &s.iYHalf}) *y = rowsOf(lo, hi, ny - 1, 0.0);
  for (SlabRows* n : {&s.cNode, &s.jUpper, &s.jDiag, &s.jLower, &s.iUpper, &s.iDiag, &s.iLower})
    *n = rowsOf(lo, hi, ny, 0.0);
  s.v = rowsOf(lo, hi, ny, initialVoltage);
  s.vHalf = rowsOf(lo, hi, ny, initialVoltage);
  s.loads.clear();
  s.loadRowStart.assign(static_cast<std::size_t>(i1 - i0) + 1, 0);
}

void fillSlab(MeshSlab& s, const SimulationState& whole) {
  fillSlabBranches(s, whole);
  const int nx = s.nx;
  const int ny = s.ny;
  for (int i = s.i0; i < s.i1; ++i) {
    const ConstLineView line = lineSystem(whole.jLineSystems, i, nx);
    const int firstJ = i == 0 ? 1 : 0;
    for (int r = 0; r < line.n; ++r) {
      s.jUpper(i, r + firstJ) = line.upper[r];
      s.jDiag(i, r + firstJ) = line.diag[r];
      s.jLower(i, r + firstJ) = line.lower[r];
    }
  }
  for (int j = 0; j < ny; ++j) {
    const ConstLineView line = lineSystem(whole.iLineSystems, j, ny);
    const int firstI = j == 0 ? 1 : 0;
    for (int i = std::max(s.i0, firstI); i < s.i1; ++i) {
      s.iUpper(i, j) = line.upper[i - firstI];
      s.iDiag(i, j) = line.diag[i - firstI];
      s.iLower(i, j) = line.lower[i - firstI];
    }
  }
}

void shapeSlabElements(SlabElements& e, const MeshSlab& s) {
  const int xEnd = std::max(std::min(s.i1, s.nx - 1), s.lo);
  e.rX = rowsOf(s.lo, xEnd, s.ny, 0.0);
  e.lX = rowsOf(s.lo, xEnd, s.ny, 0.0);
  e.rY = rowsOf(s.i0, s.i1, s.ny - 1, 0.0);
  e.lY = rowsOf(s.i0, s.i1, s.ny - 1, 0.0);
  e.cNode = rowsOf(s.lo, s.hi, s.ny, 0.0);
}

void fillSlabFromElements(MeshSlab& s, const SlabElements& e) {
  fillSlabBranches(s, e);
  const int nx = s.nx;
  const int ny = s.ny;
  const double dt = s.dt;
  for (int i = s.i0; i < s.i1; ++i) {
    // Line i (assembleLineSystems' lines of constant i), factorised whole.
    const int firstJ = i == 0 ? 1 : 0;
    double* upper = s.jUpper.row(i);
    double* diag = s.jDiag.row(i);
    double* lower = s.jLower.row(i);
    for (int j = firstJ; j < ny; ++j) {
      const double c = e.cNode(i, j);
      const double up = j <= ny - 2 ? lineCoupling(dt, branchDen(e.lY(i, j), e.rY(i, j), dt), c) : 0.0;
      const double low = j >= 1 ? lineCoupling(dt, branchDen(e.lY(i, j - 1), e.rY(i, j - 1), dt), c) : 0.0;
      if (j <= ny - 2) upper[j] = up;
      if (j >= 1) lower[j] = low;
      diag[j] = (1.0 - up) - low;
    }
    factorTriSystem(diag + firstJ, lower + firstJ, upper + firstJ, ny - firstJ);
    // The own rows of the lines j (lines of constant j), assembled.
    double* iUp = s.iUpper.row(i);
    double* iDg = s.iDiag.row(i);
    double* iLo = s.iLower.row(i);
    for (int j = i == 0 ? 1 : 0; j < ny; ++j) {
      const double c = e.cNode(i, j);
      const double up = i <= nx - 2 ? lineCoupling(dt, branchDen(e.lX(i, j), e.rX(i, j), dt), c) : 0.0;
      const double low = i >= 1 ? lineCoupling(dt, branchDen(e.lX(i - 1, j), e.rX(i - 1, j), dt), c) : 0.0;
      if (i <= nx - 2) iUp[j] = up;
      if (i >= 1) iLo[j] = low;
      iDg[j] = (1.0 - up) - low;
    }
  }
}

void factorSlabColumns(MeshSlab& s, const double* pivotAbove, const double* upperAbove,
                       std::vector<double>& pivotBelow, std::vector<double>& upperBelow) {
  const int ny = s.ny;
  // factorTriSystem's elimination, row by row down each line; a line's first
  // row (row 0, and row 1 of the pad line) has nothing to eliminate.
  for (int i = s.i0; i < s.i1; ++i) {
    double* dg = s.iDiag.row(i);
    double* lo = s.iLower.row(i);
    const double* pivot = i == s.i0 ? pivotAbove : s.iDiag.row(i - 1);
    const double* upper = i == s.i0 ? upperAbove : s.iUpper.row(i - 1);
    for (int j = 0; j < ny; ++j) {
      const int firstI = j == 0 ? 1 : 0;
      if (i <= firstI) continue;
      const double m = (1.0 / pivot[j]) * lo[j];
      dg[j] = dg[j] - m * upper[j];
      lo[j] = m;
    }
  }
  pivotBelow.assign(s.iDiag.row(s.i1 - 1), s.iDiag.row(s.i1 - 1) + ny);
  upperBelow.assign(s.iUpper.row(s.i1 - 1), s.iUpper.row(s.i1 - 1) + ny);
  for (int i = s.i0; i < s.i1; ++i) {
    double* dg = s.iDiag.row(i);
    for (int j = i == 0 ? 1 : 0; j < ny; ++j) dg[j] = 1.0 / dg[j];
  }
}

std::vector<SlabRows*> slabConstantArrays(MeshSlab& s) {
  return {&s.aX,    &s.denX,  &s.decayX, &s.aY,     &s.denY,  &s.decayY, &s.cNode,
          &s.jUpper, &s.jDiag, &s.jLower, &s.iUpper, &s.iDiag, &s.iLower};
}

void buildSlabLoads(MeshSlab& s, const Array2D<SwitchRecord>& switchRecord) {
  const int ny = s.ny;
  std::size_t count = 0;
  for (int i = s.i0; i < s.i1; ++i) {
    const SwitchRecord* rec = switchRecord.row(i - s.recordFirstRow);
    for (int j = 0; j < ny; ++j) count += rec[j].active != 0 ? 1 : 0;
  }
  s.loads.clear();
  s.loads.reserve(count);
  s.loadRowStart.assign(static_cast<std::size_t>(s.i1 - s.i0) + 1, 0);
  for (int i = s.i0; i < s.i1; ++i) {
    s.loadRowStart[static_cast<std::size_t>(i - s.i0)] = static_cast<std::int32_t>(s.loads.size());
    const SwitchRecord* rec = switchRecord.row(i - s.recordFirstRow);
    for (int j = 0; j < ny; ++j)
      if (rec[j].active != 0) s.loads.push_back(i * ny + j);
  }
  s.loadRowStart[static_cast<std::size_t>(s.i1 - s.i0)] = static_cast<std::int32_t>(s.loads.size());
}

void advanceSlabPad(MeshSlab& s, int& supplyIndex, const std::vector<double>& supplyRamp, double vddValue) {
  ++supplyIndex;
  if (s.lo != 0) return;
  s.v(0, 0) = s.vHalf(0, 0);
  s.vHalf(0, 0) = supplySample(supplyRamp, supplyIndex, vddValue);
}

void slabFirstHalfStep(MeshSlab& s, const SimulationState& loads, int halfStepIndex) {
  // The x-branch below the slab, from the halo row's start-of-step voltages.
  if (s.i0 > 0) {
    const int b = s.i0 - 1;
    branchCurrents(s.aX.row(b), s.denX.row(b), s.iX.row(b), s.v.row(b), s.v.row(b + 1), s.iXHalf.row(b), 0, s.ny,
                   s.twoDt);
  }
  const bool parallel = static_cast<long long>(s.i1 - s.i0) * s.ny >= kParallelNodes;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = s.i0; i < s.i1; ++i) firstHalfStepRow(s, loads, i, halfStepIndex);
}

void slabSecondForward(MeshSlab& s, const SimulationState& loads, int halfStepIndex, int j0, int j1,
                       const double* carry) {
  overColumns(s, j0, j1, [&](int c0, int c1) { secondForwardColumns(s, loads, halfStepIndex, j0, c0, c1, carry); });
}

void slabSecondBack(MeshSlab& s, int j0, int j1) {
  overColumns(s, j0, j1, [&](int c0, int c1) { secondBackColumns(s, c0, c1); });
}

void slabLowerBranchEnd(MeshSlab& s) {
  if (s.i0 == 0) return;
  const int b = s.i0 - 1;
  branchCurrents(s.aX.row(b), s.denX.row(b), s.iXHalf.row(b), s.v.row(b), s.v.row(b + 1), s.iX.row(b), 0, s.ny,
                 s.twoDt);
}
