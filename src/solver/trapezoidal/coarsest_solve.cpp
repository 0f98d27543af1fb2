#include "solver/trapezoidal/coarsest_solve.h"

#include <cmath>
#include <vector>

namespace {

// The coarsest operator's Cholesky factor L in its band, kept only while
// the inverse is made from it: the diagonal, each row's band left of the
// diagonal, each column's band below it.
struct BandedFactor {
  int n = 0;
  int band = 0;  // the half-bandwidth: entries further from the diagonal are zero
  std::vector<double> diagonal, rows, columns;
  std::vector<double> work;  // the triangular solves' intermediate values
};

// The coarsest operator as a dense matrix, factorised by Cholesky in place
// (row-major, lower triangle), and its band.
BandedFactor factorBanded(const MeshOperator& op) {
  BandedFactor f;
  const int n = op.nx * op.ny;
  f.n = n;
  // Node k couples to k +- ny at most, and the Cholesky factor of a banded
  // matrix stays in the band: every product outside it is an exact zero.
  f.band = op.ny;
  std::vector<double> a(static_cast<std::size_t>(n) * n, 0.0);
  auto at = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * n + c]; };
  for (int i = 0; i < op.nx; ++i)
    for (int j = 0; j < op.ny; ++j) {
      const int k = i * op.ny + j;
      at(k, k) = 1.0 / op.invDiag[k];
      if (i + 1 < op.nx) at(k, k + op.ny) = at(k + op.ny, k) = -op.wx[k];
      if (j + 1 < op.ny) at(k, k + 1) = at(k + 1, k) = -op.wy[k];
    }
  for (int c = 0; c < n; ++c) {
    double d = at(c, c);
    for (int m = 0; m < c; ++m) d -= at(c, m) * at(c, m);
    at(c, c) = std::sqrt(d);
    for (int r = c + 1; r < n; ++r) {
      double s = at(r, c);
      for (int m = 0; m < c; ++m) s -= at(r, m) * at(c, m);
      at(r, c) = s / at(c, c);
    }
  }
  // The band of the factor, by rows left of the diagonal and by columns
  // below it (zeros where the band leaves the matrix).
  const int band = f.band;
  f.diagonal.assign(static_cast<std::size_t>(n), 0.0);
  f.rows.assign(static_cast<std::size_t>(n) * band, 0.0);
  f.columns.assign(static_cast<std::size_t>(n) * band, 0.0);
  for (int r = 0; r < n; ++r) {
    f.diagonal[static_cast<std::size_t>(r)] = at(r, r);
    for (int k = 0; k < band; ++k) {
      const int m = r - band + k;
      if (m >= 0) f.rows[static_cast<std::size_t>(r) * band + k] = at(r, m);
      const int below = r + 1 + k;
      if (below < n) f.columns[static_cast<std::size_t>(r) * band + k] = at(below, r);
    }
  }
  f.work.assign(static_cast<std::size_t>(n + band), 0.0);
  return f;
}

// x = A^-1 b with the banded factor, in double. Both triangular solves go
// by columns: once an unknown is known, its products leave the later
// equations' right-hand sides at once, with no chain of dependent additions
// through a row (and only the band: the entries outside it are zeros).
void choleskySolve(BandedFactor& f, const double* b, double* x) {
  const int n = f.n;
  const int band = f.band;
  const double* diagonal = f.diagonal.data();
  double* y = f.work.data();
  for (int r = 0; r < n; ++r) y[r] = b[r];
  for (int r = 0; r < n; ++r) {  // L y = b
    y[r] /= diagonal[r];
    const double known = y[r];
    const double* column = f.columns.data() + static_cast<std::size_t>(r) * band;
    double* later = y + r + 1;
    for (int k = 0; k < band; ++k) later[k] -= column[k] * known;  // zeros past the end: y has room
  }
  for (int r = n - 1; r >= 0; --r) {  // L^T x = y
    y[r] /= diagonal[r];
    const double known = y[r];
    const double* row = f.rows.data() + static_cast<std::size_t>(r) * band;
    for (int k = std::max(0, band - r); k < band; ++k) y[r - band + k] -= row[k] * known;
  }
  for (int r = 0; r < n; ++r) x[r] = y[r];
}

}  // namespace

std::vector<double> coarsestInverse(const MeshOperator& op) {
  BandedFactor factor = factorBanded(op);
  const int n = factor.n;
  std::vector<double> inverse(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> unit(static_cast<std::size_t>(n), 0.0);
  std::vector<double> column(static_cast<std::size_t>(n), 0.0);
  for (int c = 0; c < n; ++c) {
    unit[static_cast<std::size_t>(c)] = 1.0;
    choleskySolve(factor, unit.data(), column.data());
    unit[static_cast<std::size_t>(c)] = 0.0;
    // Symmetric: the upper triangle mirrors the lower.
    for (int r = c; r < n; ++r) {
      const double value = column[static_cast<std::size_t>(r)];
      inverse[static_cast<std::size_t>(c) * n + r] = value;
      inverse[static_cast<std::size_t>(r) * n + c] = value;
    }
  }
  return inverse;
}

void makeCoarsestInverse(Multigrid& mg) {
  const MeshOperator& op = mg.levels.back().op;
  const std::vector<double> inverse = coarsestInverse(op);
  mg.coarseSize = op.nx * op.ny;
  // In single precision like the cycle (symmetric, so the preconditioner
  // stays symmetric).
  mg.coarseInverse.assign(inverse.begin(), inverse.end());
}
