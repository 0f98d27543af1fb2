/*
 * Red-black Gauss-Seidel in double on the row-major layout: each sweep runs halfSweep once per
 * colour, and halfSweep relaxes that colour's nodes in place, so every node reads its neighbours'
 * newest values.
 */
#include "solver/trapezoidal/smoother_ref.h"

#include <cstddef>

namespace {

// x_k from its neighbours' current values.
void relaxNode(const MeshOperator& op, const double* b, double* x, int i, int j) {
  const int ny = op.ny;
  const std::size_t k = static_cast<std::size_t>(i) * ny + j;
  double s = b[k];
  // An edge's weight is stored at its lower-index node, so the edge to row i-1 sits at k - ny;
  // edges that would leave the mesh add nothing.
  if (i > 0) s += op.wx[k - ny] * x[k - ny];
  if (i + 1 < op.nx) s += op.wx[k] * x[k + ny];
  if (j > 0) s += op.wy[k - 1] * x[k - 1];
  if (j + 1 < ny) s += op.wy[k] * x[k + 1];
  x[k] = s * op.invDiag[k];
}

// Every node of one colour: (i + j) % 2 == colour.
void halfSweep(const MeshOperator& op, const double* b, double* x, int colour) {
  for (int i = 0; i < op.nx; ++i)
    for (int j = (i + colour) & 1; j < op.ny; j += 2) relaxNode(op, b, x, i, j);
}

}  // namespace

void smoothReference(const MeshOperator& op, const double* b, double* x, int sweeps, bool redFirst) {
  const int first = redFirst ? 0 : 1;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    halfSweep(op, b, x, first);
    halfSweep(op, b, x, 1 - first);
  }
}
