// The coarsest level of the multigrid hierarchy, solved exactly: its
// operator's inverse made once (from a dense Cholesky factor), then applied
// in the cycle as a matrix-vector product in single precision.
#pragma once

#include <algorithm>
#include <cstddef>

#include "solver/trapezoidal/multigrid.h"

// Makes mg.coarseInverse from the coarsest level's operator (its invDiag
// and edge weights).
void factorCoarsest(Multigrid& mg);

namespace trapezoidal_detail {

// The coarsest solve in the cycle: x = A^-1 b with the stored inverse, in
// single precision, column by column (independent products, no chain of
// dependent divisions as in the triangular solves; at most 64 x 64).
template <class B>
void solveCoarsest(const Multigrid& mg, const B* b, float* x) {
  const int n = mg.coarseSize;
  const float* inverse = mg.coarseInverse.data();
  float sum[64] = {};
  for (int c = 0; c < n; ++c) {
    const auto bc = static_cast<float>(b[c]);
    const float* column = inverse + static_cast<std::size_t>(c) * n;
    for (int r = 0; r < n; ++r) sum[r] += column[r] * bc;
  }
  std::copy(sum, sum + n, x);
}

}  // namespace trapezoidal_detail
