// The coarsest level of the multigrid hierarchy, solved exactly: its
// operator's inverse made once (from a dense Cholesky factor), then applied
// in the cycle as a matrix-vector product in single precision.
#pragma once

#include <algorithm>
#include <cstddef>

#include "solver/trapezoidal/multigrid.h"

#include <vector>

// The inverse of a small level's operator (n x n, row-major, symmetric),
// column by column from its banded Cholesky factor, in double. op.invDiag
// must be set.
std::vector<double> coarsestInverse(const MeshOperator& op);

// Sets mg.coarseSize and mg.coarseInverse (single precision, as the cycle
// applies it) from the coarsest level's operator.
void makeCoarsestInverse(Multigrid& mg);

namespace trapezoidal_detail {

// The coarsest solve in the cycle: x = A^-1 b with the stored inverse, in
// single precision, column by column (independent products, no chain of
// dependent divisions as in the triangular solves; at most
// maxCoarsestNodes x maxCoarsestNodes).
template <class B>
inline void solveCoarsest(const Multigrid& mg, const B* b, float* x) {
  const int n = mg.coarseSize;
  const float* inverse = mg.coarseInverse.data();
  float sum[maxCoarsestNodes] = {};
  for (int c = 0; c < n; ++c) {
    const auto bc = static_cast<float>(b[c]);
    const float* column = inverse + static_cast<std::size_t>(c) * n;
    for (int r = 0; r < n; ++r) sum[r] += column[r] * bc;
  }
  std::copy(sum, sum + n, x);
}

}  // namespace trapezoidal_detail
