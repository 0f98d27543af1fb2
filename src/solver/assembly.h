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
#include "solver/tri_system.h"

int assembleLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny,
                        const Array2D<double>& rX, const Array2D<double>& lX, const Array2D<double>& rY,
                        const Array2D<double>& lY, const Array2D<double>& cNode, double dt);

// factorTriSystem on every system, jLineSystems lines 0..nx-1 then
// iLineSystems lines 0..ny-1. Returns 1.
int factorLineSystems(LineFamily& jLineSystems, LineFamily& iLineSystems, int nx, int ny);
