// The multigrid hierarchy that preconditions the trapezoidal system: 2x2
// aggregation with piecewise-constant prolongation; a coarse operator is
// again a 5-point RC mesh, a coarse node's 2C/h the sum of its four, a
// coarse edge `coarseEdgeScale` (a half) of the sum of the fine edges
// between its two aggregates (see solver/trapezoidal/trapezoidal.h for why);
// the coarsest level, at most `coarsestNodes` nodes, is solved exactly by
// its inverse (solver/trapezoidal/coarsest_solve.h).
#pragma once

#include <cstdint>
#include <vector>

#include "solver/trapezoidal/mesh_operator.h"

// What the smoothing sweeps of a level read: the edge weights and the
// inverse diagonal, in single precision like the sweeps' arithmetic, each
// row stored as its even columns, then its odd ones (a colour's nodes on a
// row are of one parity: the sweeps read every array with unit stride).
struct Smoother {
  int nx = 0;
  int ny = 0;
  std::vector<float> wx, wy, invDiag;
};

struct MultigridLevel {
  // The level's operator: kept whole on the finest level (the conjugate
  // gradients apply it); a coarse level keeps only its size once its
  // coarser level and smoother are built.
  MeshOperator op;
  Smoother smoother;
  // A coarse level's correction x and right-hand side b, in single
  // precision like every vector of the cycle (the finest level works on the
  // caller's vectors).
  std::vector<float> x, b;
};

// The most nodes the fast cycle's coarsest solve takes.
inline constexpr int maxCoarsestNodes = 64;

// How the hierarchy is built and shared among threads; kept across
// buildMultigrid, which replaces every array.
struct MultigridSettings {
  // Red-black Gauss-Seidel sweeps (each a red and a black half-sweep)
  // before and after the coarse correction. The fast cycle fuses exactly
  // one of each into its two passes; the plain cycle takes any count.
  int preSweeps = 1;
  int postSweeps = 1;
  long long coarsestNodes = 64;        // coarsen until a level has at most this many (maxCoarsestNodes at most)
  long long parallelLevelNodes = 4096;  // levels smaller than this run on one thread
  double coarseEdgeScale = 0.5;         // coarse edge weights: this times the Galerkin sums
};

struct Multigrid {
  MultigridSettings settings;
  std::vector<MultigridLevel> levels;     // levels[0] the finest
  int coarseSize = 0;                      // the coarsest level's nodes
  std::vector<double> zeros;     // a zero row, the missing neighbours of the mesh's edges
  std::vector<float> zerosFloat;
  // The finest level's right-hand side rounded to single precision, each
  // row by column parity as the sweeps read it (made by the cycle's first
  // pass).
  std::vector<float> fineRhs;
  std::vector<float> coarseInverse;  // the coarsest operator's inverse (n x n), as the cycle applies it
  // Each thread's rows from neighbouring blocks and rolling rows of the
  // sweeps: right-hand side and search direction rows in double, the
  // cycle's iterate rows in float.
  std::vector<std::vector<double>> scratch;
  std::vector<std::vector<float>> scratchFloat;
};

// The Galerkin operator of 2x2 aggregation below `fine`, its edges scaled by
// edgeScale: one level of the hierarchy, shared by the fast and plain forms.
MeshOperator coarsenOperator(const MeshOperator& fine, double edgeScale);

// Builds the hierarchy below `fine` (whose invDiag is set), keeping
// mg.settings.
void buildMultigrid(Multigrid& mg, MeshOperator fine);
