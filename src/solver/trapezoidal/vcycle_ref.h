// The plain twin of the V-cycle: the same hierarchy (the same coarse
// operators, solver/trapezoidal/multigrid.h) kept whole in double, and the
// cycle written as the algorithm, one call per step: pre-smooth, residual,
// restrict, recurse, prolong, post-smooth; the coarsest level by its exact
// inverse. It runs with --reference and is what the fused single-precision
// cycle (solver/trapezoidal/vcycle.h) is tested against.
#pragma once

#include <vector>

#include "solver/trapezoidal/mesh_operator.h"
#include "solver/trapezoidal/multigrid.h"

struct PlainMultigrid {
  MultigridSettings settings;
  std::vector<MeshOperator> levels;     // levels[0] the finest, each with its invDiag
  std::vector<double> coarsestInverse;  // the coarsest operator's inverse, n x n, row-major
  // Each level's iterate, right-hand side and residual.
  std::vector<std::vector<double>> x, b, r;
};

// Builds the hierarchy below `fine` (whose invDiag is set) as buildMultigrid
// does, with the same settings, keeping every level's operator.
void buildPlainMultigrid(PlainMultigrid& mg, const MeshOperator& fine, const MultigridSettings& settings);

// z = M r on the finest level.
void vcycleReference(PlainMultigrid& mg, const double* r, double* z);

// The cycle's steps between two levels, fine (op) and coarse: the residual
// summed over each 2 x 2 aggregate, and the coarse correction added to each
// node of its aggregate (piecewise-constant prolongation).
void restrictResidual(const MeshOperator& op, const double* r, const MeshOperator& coarse, double* bc);
void prolongCorrection(const MeshOperator& op, const MeshOperator& coarse, const double* xc, double* x);
