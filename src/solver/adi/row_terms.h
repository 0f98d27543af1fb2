// Row pieces of the ADI half-steps that the whole-mesh fast kernel and the
// slab kernel of the distributed run share: the same arithmetic in the same
// order, so both give the reference kernel's bits. Forced inline so that each
// instruction-set clone of a caller gets its own vectorised copy.
#pragma once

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
