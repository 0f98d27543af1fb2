// The fast conjugate gradients of the trapezoidal step, preconditioned by
// the fast V-cycle (solver/trapezoidal/vcycle.h), in one parallel region:
// each thread runs the same loop on its own block of rows, the operator,
// the direction and the solution update fused into one pass per iteration,
// the residual update into the cycle's first pass.
#pragma once

#include "solver/trapezoidal/trapezoidal.h"

// Solves A v = mesh.rhs from the warm start along v - vOld (see
// trapezoidal.h); vOld receives v's old values, the pads go to heldVoltage.
TrapezoidalStepResult conjugateGradients(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage);

namespace trapezoidal_detail {
struct RankRows;
}

// The same solve shared among ranks (solver/trapezoidal/rank_rows.h): each
// rank's own rows of v and vOld, the same result on every rank.
TrapezoidalStepResult conjugateGradientsOnRanks(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage,
                                                const trapezoidal_detail::RankRows& ranks);
