#include "solver/adi/half_step_ref.h"

#include <cstddef>

#include "solver/adi/assembly.h"
#include "model/load_current.h"
#include "solver/adi/design_terms.h"

// Both half-steps follow the discretised equations term by term, in the order
// they are written, so that a faster kernel can be checked against them bit
// for bit. Branch currents use the trapezoidal rule over dt/2; the family of
// branches along the solved lines is eliminated into the line systems, the
// other family enters the right-hand side explicitly.

namespace {

// The scratch vectors are made once with the state; a state put together by
// other means gets them here, once, rather than have a line written past
// their end. Failing to obtain them throws std::bad_alloc and ends the run.
void ensureScratch(SimulationState& state) {
  const auto longest = static_cast<std::size_t>(state.nx > state.ny ? state.nx : state.ny);
  if (state.scratch.rhs.size() < longest) state.scratch.rhs.resize(longest);
  if (state.scratch.solution.size() < longest) state.scratch.solution.resize(longest);
}

}  // namespace

int firstHalfStep(SimulationState& state, int halfStepIndex) {
  ensureScratch(state);
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  const Array2D<double>& rX = state.rX;
  const Array2D<double>& lX = state.lX;
  const Array2D<double>& rY = state.rY;
  const Array2D<double>& lY = state.lY;
  const Array2D<double>& cNode = state.cNode;
  const Array2D<double>& v = state.v;
  const Array2D<double>& iX = state.iX;
  const Array2D<double>& iY = state.iY;
  Array2D<double>& vHalf = state.vHalf;
  Array2D<double>& iXHalf = state.iXHalf;
  Array2D<double>& iYHalf = state.iYHalf;
  double* rhs = state.scratch.rhs.data();
  double* solution = state.scratch.solution.data();

  // x-branch currents at the middle of the step, explicit in the start-of-step voltages.
  for (int i = 0; i <= nx - 2; ++i)
    for (int j = 0; j <= ny - 1; ++j)
      iXHalf(i, j) = ((4.0 * lX(i, j) - dt * rX(i, j)) * iX(i, j) - 2.0 * dt * (v(i + 1, j) - v(i, j))) /
                     denX(lX, rX, i, j, dt);

  // Node voltages at the middle of the step, one line of constant i at a time.
  for (int i = 0; i <= nx - 1; ++i) {
    const int firstJ = i == 0 && state.padAtOrigin ? 1 : 0;  // the pad line leaves out the supply pad
    for (int j = firstJ; j <= ny - 1; ++j) {
      // Net x-branch current leaving the node, at the start of the step.
      double Sx;
      if (i >= 1 && i <= nx - 2)
        Sx = iX(i, j) - iX(i - 1, j);
      else if (i <= nx - 2)
        Sx = iX(i, j);
      else
        Sx = -iX(i - 1, j);
      // The part of the implicit y-branch currents carried over from the start of the step.
      double Sy;
      if (j >= 1 && j <= ny - 2)
        Sy = decayY(lY, rY, i, j, dt) * iY(i, j) - decayY(lY, rY, i, j - 1, dt) * iY(i, j - 1);
      else if (j <= ny - 2)
        Sy = decayY(lY, rY, i, j, dt) * iY(i, j);
      else
        Sy = -decayY(lY, rY, i, j - 1, dt) * iY(i, j - 1);
      // A node that does not switch draws no load current: its term is left out.
      double S = Sx + Sy;
      if (state.switchRecord(i, j).active != 0) S = S - loadCurrent(state, i, j, halfStepIndex);
      // A design's file loads and package pads (node by node).
      if (state.design.active) designSources(state.design, i, ny, j, j + 1, &S, true);
      double b = v(i, j) - dt * S / (2.0 * cNode(i, j));
      // Node (0,1) is coupled to the supply pad, whose voltage is imposed.
      if (state.padAtOrigin && i == 0 && j == 1)
        b = b + dt * dt * vHalf(0, 0) / (denY(lY, rY, 0, 0, dt) * cNode(0, 1));
      if (state.design.active) designSupply(state.design, i, ny, j, j + 1, &b, dt * dt, true);
      rhs[j - firstJ] = b;
    }
    const ConstLineView line = lineSystem(static_cast<const LineFamily&>(state.jLineSystems), i, nx);
    if (firstJ == 1) {
      solveTriSystem(line.upper, line.diag, line.lower, rhs, solution, line.n);
      for (int r = 0; r < line.n; ++r) vHalf(0, r + 1) = solution[r];
    } else {
      solveTriSystem(line.upper, line.diag, line.lower, rhs, vHalf.row(i), line.n);
    }
    // Package pad currents at the middle of the step, implicit like the y-branches.
    if (state.design.active) designPadCurrents(state.design, i, ny, 0, ny, vHalf.row(i), 2.0 * dt, true);
  }

  // y-branch currents at the middle of the step, from the middle-of-step voltages.
  for (int i = 0; i <= nx - 1; ++i)
    for (int j = 0; j <= ny - 2; ++j)
      iYHalf(i, j) = ((4.0 * lY(i, j) - dt * rY(i, j)) * iY(i, j) - 2.0 * dt * (vHalf(i, j + 1) - vHalf(i, j))) /
                     denY(lY, rY, i, j, dt);
  return 1;
}

int secondHalfStep(SimulationState& state, int halfStepIndex) {
  ensureScratch(state);
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  const Array2D<double>& rX = state.rX;
  const Array2D<double>& lX = state.lX;
  const Array2D<double>& rY = state.rY;
  const Array2D<double>& lY = state.lY;
  const Array2D<double>& cNode = state.cNode;
  const Array2D<double>& vHalf = state.vHalf;
  const Array2D<double>& iXHalf = state.iXHalf;
  const Array2D<double>& iYHalf = state.iYHalf;
  Array2D<double>& v = state.v;
  Array2D<double>& iX = state.iX;
  Array2D<double>& iY = state.iY;
  double* rhs = state.scratch.rhs.data();
  double* solution = state.scratch.solution.data();

  // y-branch currents at the end of the step, explicit in the middle-of-step voltages.
  for (int i = 0; i <= nx - 1; ++i)
    for (int j = 0; j <= ny - 2; ++j)
      iY(i, j) = ((4.0 * lY(i, j) - dt * rY(i, j)) * iYHalf(i, j) - 2.0 * dt * (vHalf(i, j + 1) - vHalf(i, j))) /
                 denY(lY, rY, i, j, dt);
  // Package pad currents at the end of the step, explicit like the y-branches.
  if (state.design.active)
    for (int i = 0; i <= nx - 1; ++i) designPadCurrents(state.design, i, ny, 0, ny, vHalf.row(i), 2.0 * dt, false);

  // Node voltages at the end of the step, one line of constant j at a time.
  for (int j = 0; j <= ny - 1; ++j) {
    const int firstI = j == 0 && state.padAtOrigin ? 1 : 0;  // the pad line leaves out the supply pad
    for (int i = firstI; i <= nx - 1; ++i) {
      // Net y-branch current leaving the node, at the middle of the step.
      double Sy;
      if (j >= 1 && j <= ny - 2)
        Sy = iYHalf(i, j) - iYHalf(i, j - 1);
      else if (j <= ny - 2)
        Sy = iYHalf(i, j);
      else
        Sy = -iYHalf(i, j - 1);
      // The part of the implicit x-branch currents carried over from the middle of the step.
      double Sx;
      if (i >= 1 && i <= nx - 2)
        Sx = decayX(lX, rX, i, j, dt) * iXHalf(i, j) - decayX(lX, rX, i - 1, j, dt) * iXHalf(i - 1, j);
      else if (i <= nx - 2)
        Sx = decayX(lX, rX, i, j, dt) * iXHalf(i, j);
      else
        Sx = -decayX(lX, rX, i - 1, j, dt) * iXHalf(i - 1, j);
      // A node that does not switch draws no load current: its term is left out.
      double S = Sy + Sx;
      if (state.switchRecord(i, j).active != 0) S = S - loadCurrent(state, i, j, halfStepIndex);
      // A design's file loads and package pads (node by node).
      if (state.design.active) designSources(state.design, i, ny, j, j + 1, &S, false);
      double b = vHalf(i, j) - dt * S / (2.0 * cNode(i, j));
      // Node (1,0) is coupled to the supply pad, whose voltage is imposed.
      if (state.padAtOrigin && j == 0 && i == 1)
        b = b + dt * dt * vHalf(0, 0) / (denX(lX, rX, 0, 0, dt) * cNode(1, 0));
      if (state.design.active) designSupply(state.design, i, ny, j, j + 1, &b, dt * dt, false);
      rhs[i - firstI] = b;
    }
    const ConstLineView line = lineSystem(static_cast<const LineFamily&>(state.iLineSystems), j, ny);
    solveTriSystem(line.upper, line.diag, line.lower, rhs, solution, line.n);
    for (int r = 0; r < line.n; ++r) v(r + firstI, j) = solution[r];
  }

  // x-branch currents at the end of the step, from the end-of-step voltages.
  for (int i = 0; i <= nx - 2; ++i)
    for (int j = 0; j <= ny - 1; ++j)
      iX(i, j) = ((4.0 * lX(i, j) - dt * rX(i, j)) * iXHalf(i, j) - 2.0 * dt * (v(i + 1, j) - v(i, j))) /
                 denX(lX, rX, i, j, dt);
  return 1;
}
