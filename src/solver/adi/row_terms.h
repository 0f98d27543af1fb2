// Row pieces of the ADI half-steps that the whole-mesh fast kernel and the
// slab kernel of the distributed run share: the same arithmetic in the same
// order, so both give the reference kernel's bits. Forced inline so that each
// instruction-set clone of a caller gets its own vectorised copy.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/simd.h"

// The trapezoidal branch update over half a step, for branches [begin, end)
// of one row: next = (a * current - 2dt * (vHigh - vLow)) / den, where vLow
// and vHigh are the voltages of the branch's lower and higher node.
MESHVOLT_INLINE void branchCurrents(const double* __restrict a, const double* __restrict den,
                                        const double* __restrict current, const double* __restrict vLow,
                                        const double* __restrict vHigh, double* __restrict next, int begin, int end,
                                        double twoDt) {
  for (int j = begin; j < end; ++j) next[j] = (a[j] * current[j] - twoDt * (vHigh[j] - vLow[j])) / den[j];
}

// The second half-step's S = Sy + Sx of row i into out[j], j in [start, end):
// the net middle-of-step y-branch current leaving the node (y = iYHalf of the
// row) plus the carried-over part of the implicit x-branch currents, decayX *
// iXHalf of branch row i (dHere, xHere; none on the last row) less that of
// branch row i-1 (dPrev, xPrev; none on the first row).
MESHVOLT_INLINE void secondHalfStepSums(double* __restrict out, const double* __restrict y,
                                            const double* __restrict dHere, const double* __restrict xHere,
                                            const double* __restrict dPrev, const double* __restrict xPrev, int i,
                                            int nx, int ny, int start, int end) {
  auto edge = [&](int j) {
    double Sy;
    if (j >= 1 && j <= ny - 2)
      Sy = y[j] - y[j - 1];
    else if (j <= ny - 2)
      Sy = y[j];
    else
      Sy = -y[j - 1];
    double Sx;
    if (i >= 1 && i <= nx - 2)
      Sx = dHere[j] * xHere[j] - dPrev[j] * xPrev[j];
    else if (i <= nx - 2)
      Sx = dHere[j] * xHere[j];
    else
      Sx = -dPrev[j] * xPrev[j];
    out[j] = Sy + Sx;
  };
  // Interior columns, away from both ends, in one straight loop.
  const int midBegin = start > 1 ? start : 1;
  const int midEnd = end < ny - 1 ? end : ny - 1;
  if (start == 0) edge(0);
  if (i >= 1 && i <= nx - 2) {
    for (int j = midBegin; j < midEnd; ++j) out[j] = (y[j] - y[j - 1]) + (dHere[j] * xHere[j] - dPrev[j] * xPrev[j]);
  } else if (i == 0) {
    for (int j = midBegin; j < midEnd; ++j) out[j] = (y[j] - y[j - 1]) + dHere[j] * xHere[j];
  } else {
    for (int j = midBegin; j < midEnd; ++j) out[j] = (y[j] - y[j - 1]) + -dPrev[j] * xPrev[j];
  }
  if (end == ny && ny - 1 >= start) edge(ny - 1);
}

// The first half-step's S = Sx + Sy of row i into out[j], j in [firstJ, ny):
// the net start-of-step x-branch current leaving the node (xHere = iX of
// branch row i, none on the last row; xPrev = iX of branch row i-1, none on
// the first) plus the carried-over part of the implicit y-branch currents,
// d = decayY and y = iY of the row. Row kind: 0 the first row (Sx = xHere),
// 1 an inner one (xHere - xPrev), 2 the last (-xPrev).
template <int kind>
MESHVOLT_INLINE void firstHalfStepSums(double* __restrict out, const double* __restrict xHere,
                                       const double* __restrict xPrev, const double* __restrict d,
                                       const double* __restrict y, int ny, int firstJ) {
  auto sx = [&](int j) {
    if constexpr (kind == 0) return xHere[j];
    else if constexpr (kind == 1) return xHere[j] - xPrev[j];
    else return -xPrev[j];
  };
  if (firstJ == 0) out[0] = sx(0) + d[0] * y[0];
  for (int j = 1; j <= ny - 2; ++j) out[j] = sx(j) + (d[j] * y[j] - d[j - 1] * y[j - 1]);
  out[ny - 1] = sx(ny - 1) + -d[ny - 2] * y[ny - 2];
}

// The same, with the row kind taken from i (nx rows).
MESHVOLT_INLINE void firstHalfStepSums(double* __restrict out, const double* __restrict xHere,
                                       const double* __restrict xPrev, const double* __restrict d,
                                       const double* __restrict y, int i, int nx, int ny, int firstJ) {
  if (i == 0)
    firstHalfStepSums<0>(out, xHere, xPrev, d, y, ny, firstJ);
  else if (i <= nx - 2)
    firstHalfStepSums<1>(out, xHere, xPrev, d, y, ny, firstJ);
  else
    firstHalfStepSums<2>(out, xHere, xPrev, d, y, ny, firstJ);
}

// S = S - J for the switching nodes of row i (node numbers rowBase + j, in
// order, list entries [begin, end)) whose column lies in [start, stop):
// out[j] -= currentOf(entry), entry a pointer into the list.
template <class CurrentOf>
MESHVOLT_INLINE void subtractLoadCurrents(double* __restrict out, const std::int32_t* begin, const std::int32_t* end,
                                          int rowBase, int start, int stop, CurrentOf&& currentOf) {
  const std::int32_t* load = std::lower_bound(begin, end, rowBase + start);
  for (; load != end && *load < rowBase + stop; ++load) {
    const int j = *load - rowBase;
    out[j] = out[j] - currentOf(load);
  }
}

// A line's right-hand side b = v - dt S / (2 C) over S in out, columns
// [start, stop): v the voltages the half-step starts from, c the row's
// capacitances.
MESHVOLT_INLINE void lineRightHandSide(double* __restrict out, const double* __restrict v,
                                       const double* __restrict c, double dt, int start, int stop) {
  for (int j = start; j < stop; ++j) out[j] = v[j] - dt * out[j] / (2.0 * c[j]);
}

// A node coupled to the ideal supply pad, whose voltage vPad is imposed:
// its right-hand side b gains dt^2 vPad / padDen.
MESHVOLT_INLINE double withPadCoupling(double b, double dtSquared, double vPad, double padDen) {
  return b + dtSquared * vPad / padDen;
}

// The second half-step's back substitution of row i over columns
// [start, stop), x holding the forward sweep's values: x = x * dg on the
// last row (up null), else x = (x - up * below) * dg, `below` the row
// under it, already substituted.
MESHVOLT_INLINE void backSubstituteRow(double* __restrict x, const double* __restrict dg,
                                       const double* __restrict up, const double* __restrict below, int start,
                                       int stop) {
  if (up == nullptr)
    for (int j = start; j < stop; ++j) x[j] = x[j] * dg[j];
  else
    for (int j = start; j < stop; ++j) x[j] = (x[j] - up[j] * below[j]) * dg[j];
}
