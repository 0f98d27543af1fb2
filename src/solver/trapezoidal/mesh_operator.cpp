/*
 * Fills a level operator's inverse diagonal and applies y = A x, where A is mass times x plus the
 * weighted Laplacian of the mesh edges. One apply works node by node with bounds tests. The other
 * works a row at a time through operatorRowFrom and may split the rows over OpenMP threads, since
 * each row writes only its own outputs.
 */
#include "solver/trapezoidal/mesh_operator.h"

using trapezoidal_detail::Index;
using trapezoidal_detail::operatorRowFrom;

// The operator's diagonal: mass plus every edge weight at the node.
void computeInverseDiagonal(MeshOperator& op) {
  const int nx = op.nx;
  const int ny = op.ny;
  op.invDiag.assign(op.mass.size(), 0.0);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      // wx[k] and wy[k] are the edges leaving k toward the next row and the next column; the edges
      // arriving from the previous row and column are read at k - ny and k - 1.
      double d = op.mass[k] + op.wx[k] + op.wy[k];
      if (i > 0) d += op.wx[k - ny];
      if (j > 0) d += op.wy[k - 1];
      op.invDiag[k] = 1.0 / d;
    }
}

namespace {

// Row k of A x: mass x_k plus each edge's weight times (x_k - x_m).
inline double operatorRow(const MeshOperator& op, const double* x, int i, int j) {
  const int ny = op.ny;
  const Index k = static_cast<Index>(i) * ny + j;
  const double xk = x[k];
  double s = op.mass[k] * xk;
  if (i > 0) s += op.wx[k - ny] * (xk - x[k - ny]);
  if (i + 1 < op.nx) s += op.wx[k] * (xk - x[k + ny]);
  if (j > 0) s += op.wy[k - 1] * (xk - x[k - 1]);
  if (j + 1 < ny) s += op.wy[k] * (xk - x[k + 1]);
  return s;
}

}  // namespace

void applyOperatorReference(const MeshOperator& op, const double* x, double* y) {
  const int nx = op.nx;
  const int ny = op.ny;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) y[static_cast<Index>(i) * ny + j] = operatorRow(op, x, i, j);
}

void applyOperator(const MeshOperator& op, const double* x, double* y, bool parallel) {
  const int nx = op.nx;
  const int ny = op.ny;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    const Index row = static_cast<Index>(i) * ny;
    // A neighbour row outside the mesh is passed as nullptr; operatorRowFrom reads pm or pp only
    // when its below or above flag holds.
    operatorRowFrom(op, i, i > 0 ? x + row - ny : nullptr, x + row, i + 1 < nx ? x + row + ny : nullptr, y + row);
  }
}
