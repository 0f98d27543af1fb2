/*
 * Computes dot products over an nx x ny row-major array whose result does not depend on the OpenMP
 * thread count: each row is summed left to right by one thread into its own slot, and the row sums
 * are then added in row order on the calling thread.
 */
#include "solver/trapezoidal/fixed_order_sums.h"

#include <cstddef>
#include <vector>

namespace {

using Index = std::ptrdiff_t;

}  // namespace

DotAndMax rowOrderedDotAndMax(const double* a, const double* b, int nx, int ny, bool parallel) {
  std::vector<double> rowSum(static_cast<std::size_t>(nx), 0.0);
  double largest = 0.0;
#pragma omp parallel for schedule(static) reduction(max : largest) if (parallel)
  for (int i = 0; i < nx; ++i) {
    double s = 0.0;
    const Index base = static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) {
      s += a[base + j] * b[base + j];
      largest = std::max(largest, std::fabs(b[base + j]));
    }
    rowSum[static_cast<std::size_t>(i)] = s;
  }
  DotAndMax result;
  // The row sums are added in row order here, not in an OpenMP reduction, so the rounding is the
  // same however the rows were split among threads. The max needs no such care because it is exact
  // in any order.
  for (double s : rowSum) result.dot += s;
  result.largest = largest;
  return result;
}

double rowOrderedDot(const double* a, const double* b, int nx, int ny, bool parallel) {
  std::vector<double> rowSum(static_cast<std::size_t>(nx), 0.0);
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    double s = 0.0;
    const Index base = static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) s += a[base + j] * b[base + j];
    rowSum[static_cast<std::size_t>(i)] = s;
  }
  double total = 0.0;
  for (double s : rowSum) total += s;
  return total;
}
