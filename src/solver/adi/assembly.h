// Coefficient assembly of the line systems.
//
// Row (i,j) is the charge balance of node (i,j) over a half-step, with the
// currents of the branches along the line taken implicitly. Each coupling is
// -dt^2 / (den * C) with den = 4L + dt*R of the branch joining the row's node
// to its neighbour and C the capacitance of the row's own node; the diagonal is
// (1 - upper) - lower, so every row sums to 1 up to rounding. On the two pad
// lines lower[0] holds the coupling of the first row to the supply pad.
#pragma once

#include "common/array2d.h"
#include "solver/adi/tri_system.h"

// Branch terms of the trapezoidal branch equation L di/dt = dv - R i over a
// half-step of dt/2: multiplying through by 4/dt leaves the denominator
// den = 4L + dt*R, and the old current carries over with the factor
// decay = (4L - dt*R) / den.
inline double branchCarry(double l, double r, double dt) { return 4.0 * l - dt * r; }
inline double branchDen(double l, double r, double dt) { return 4.0 * l + dt * r; }
inline double branchDecay(double l, double r, double dt) { return branchCarry(l, r, dt) / branchDen(l, r, dt); }

// Coupling of a line row's node to one neighbour through the branch with
// denominator den; c is the capacitance of the row's own node.
inline double lineCoupling(double dt, double den, double c) {
  const double dt2 = dt * dt;
  return -dt2 / (den * c);
}

inline double denX(const Array2D<double>& lX, const Array2D<double>& rX, int i, int j, double dt) {
  return branchDen(lX(i, j), rX(i, j), dt);
}
inline double denY(const Array2D<double>& lY, const Array2D<double>& rY, int i, int j, double dt) {
  return branchDen(lY(i, j), rY(i, j), dt);
}
inline double decayX(const Array2D<double>& lX, const Array2D<double>& rX, int i, int j, double dt) {
  return branchDecay(lX(i, j), rX(i, j), dt);
}
inline double decayY(const Array2D<double>& lY, const Array2D<double>& rY, int i, int j, double dt) {
  return branchDecay(lY(i, j), rY(i, j), dt);
}

int assembleLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny,
                        const Array2D<double>& rX, const Array2D<double>& lX, const Array2D<double>& rY,
                        const Array2D<double>& lY, const Array2D<double>& cNode, double dt);

// factorTriSystem on every system, jLineSystems lines 0..nx-1 then
// iLineSystems lines 0..ny-1. Returns 1.
int factorLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny);
