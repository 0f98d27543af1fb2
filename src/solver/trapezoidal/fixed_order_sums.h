// The fixed-order sums of the trapezoidal solve: every dot product is summed
// row by row (in eight fixed lanes within a row), then over the rows in
// order, so that the result does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cmath>

namespace trapezoidal_detail {

// A row's sum of a_j b_j in eight partial sums (lane j mod 8), added
// pairwise at the end: a fixed order within the row, so with the rows
// summed in order the result does not depend on the threads, and no chain
// of dependent additions runs through the whole row (the lanes fill vector
// registers).
template <class A, class B>
inline double laneDot(const A* a, const B* b, int n) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= n; j += 8)
    for (int l = 0; l < 8; ++l) s[l] += static_cast<double>(a[j + l]) * static_cast<double>(b[j + l]);
  for (int l = 0; j + l < n; ++l) s[l] += static_cast<double>(a[j + l]) * static_cast<double>(b[j + l]);
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The largest |x_j| of a row (exact in any order), in eight lanes.
inline float laneMaxAbs(const float* x, int n) {
  float m[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= n; j += 8)
    for (int l = 0; l < 8; ++l) m[l] = std::max(m[l], std::fabs(x[j + l]));
  for (int l = 0; j + l < n; ++l) m[l] = std::max(m[l], std::fabs(x[j + l]));
  return std::max(std::max(std::max(m[0], m[1]), std::max(m[2], m[3])),
                  std::max(std::max(m[4], m[5]), std::max(m[6], m[7])));
}


// The sum of nx per-row values, in row order, and their largest.
inline double sumRows(const double* rows, int nx) {
  double total = 0.0;
  for (int i = 0; i < nx; ++i) total += rows[i];
  return total;
}

inline double maxRows(const double* rows, int nx) {
  double largest = 0.0;
  for (int i = 0; i < nx; ++i) largest = std::max(largest, rows[i]);
  return largest;
}

}  // namespace trapezoidal_detail
