// The trapezoidal system's operator on one mesh level, A x: the node's 2C/h
// (its mass) plus the weighted graph Laplacian of the mesh's edges; a held
// node is an identity row. The fast form runs a row at a time without bounds
// tests in the inner columns; the plain form, node by node, is its twin: the
// same arithmetic in the same order, the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

// One level: (A x)_k = mass_k x_k + sum over k's edges of w_e (x_k - x_m) on
// an nx x ny mesh, node k = i*ny + j; wx[k] joins k to k+ny, wy[k] joins k to
// k+1 (0 on the last row / column). A held node has mass 1 and no edges.
struct MeshOperator {
  int nx = 0;
  int ny = 0;
  std::vector<double> mass;
  std::vector<double> wx;
  std::vector<double> wy;
  std::vector<double> invDiag;            // 1 / (mass + sum of the node's edge weights)
  std::vector<std::int32_t> heldNodes;    // identity rows
};


// Sets op.invDiag: 1 / (mass + every edge weight at the node).
void computeInverseDiagonal(MeshOperator& op);

// y = A x: the fast form (inner rows without bounds tests) and the literal
// one, node by node; the same arithmetic in the same order, the same bits.
void applyOperator(const MeshOperator& op, const double* x, double* y, bool parallel);
void applyOperatorReference(const MeshOperator& op, const double* x, double* y);

namespace trapezoidal_detail {

using Index = std::ptrdiff_t;

// Row i of an nx x ny array, or the zero row when i lies outside the mesh
// (a missing neighbour then adds w * 0 with w = 0).
template <class T>
inline const T* rowOrZero(const T* a, int i, int nx, int ny, std::type_identity_t<const T*> zeros) {
  return i >= 0 && i < nx ? a + static_cast<Index>(i) * ny : zeros;
}

// q = A p on row i from the rows pm, p0, pp (i-1, i, i+1): mass x_k plus
// each edge's weight times (x_k - x_m), in operatorRow's order.
inline void operatorRowFrom(const MeshOperator& op, int i, const double* pm, const double* p0, const double* pp,
                            double* q0) {
  const int ny = op.ny;
  const Index row = static_cast<Index>(i) * ny;
  const bool below = i > 0;
  const bool above = i + 1 < op.nx;
  const double* m0 = op.mass.data() + row;
  const double* wxm = below ? op.wx.data() + row - ny : nullptr;
  const double* wx0 = op.wx.data() + row;
  const double* wy0 = op.wy.data() + row;
  auto edgeCase = [&](int j) {
    const double xk = p0[j];
    double s = m0[j] * xk;
    if (below) s += wxm[j] * (xk - pm[j]);
    if (above) s += wx0[j] * (xk - pp[j]);
    if (j > 0) s += wy0[j - 1] * (xk - p0[j - 1]);
    if (j + 1 < ny) s += wy0[j] * (xk - p0[j + 1]);
    return s;
  };
  if (!below || !above || ny < 3) {
    for (int j = 0; j < ny; ++j) q0[j] = edgeCase(j);
    return;
  }
  q0[0] = edgeCase(0);
  for (int j = 1; j + 1 < ny; ++j) {
    const double xk = p0[j];
    double s = m0[j] * xk;
    s += wxm[j] * (xk - pm[j]);
    s += wx0[j] * (xk - pp[j]);
    s += wy0[j - 1] * (xk - p0[j - 1]);
    s += wy0[j] * (xk - p0[j + 1]);
    q0[j] = s;
  }
  q0[ny - 1] = edgeCase(ny - 1);
}

}  // namespace trapezoidal_detail
