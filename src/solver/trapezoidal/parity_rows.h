// The single-precision row layout of the smoothing sweeps: each row of a
// level's coefficients (and of the sweeps' compact rows) stored by column
// parity, and the neighbour sum of one colour's nodes on a row, written so
// that the inner nodes compile without bounds tests and vectorise.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "solver/trapezoidal/multigrid.h"

namespace trapezoidal_detail {

// Zero rows of either precision.
struct Zeros {
  const double* d;
  const float* f;
};

// The smoother keeps each row of its coefficients by column parity: the
// even columns j = 2m first (m < ne = (ny + 1) / 2), then the odd ones
// j = 2m + 1 (m < no = ny / 2). A colour's nodes on one row are all of one
// parity (red on row i: parity i mod 2), so a sweep reads every array with
// unit stride, and the sweeps' rows of one colour are kept compact too.
inline int evenColumns(int ny) { return (ny + 1) / 2; }

// One level's coefficients around the nodes of parity P on row i.
struct ParityRow {
  const float* wxm;  // row i-1's edges to row i at these columns (zeros on row 0)
  const float* wx0;  // row i's edges to row i+1 at these columns (zeros on the last row)
  const float* wyEven;  // row i's edges (j, j+1) from the even columns j
  const float* wyOdd;   // and from the odd ones
  const float* inv;     // the inverse diagonal at these columns
};

inline ParityRow parityRow(const Smoother& op, int i, int parity, const float* zeros) {
  const Index row = static_cast<Index>(i) * op.ny;
  const Index half = parity == 0 ? 0 : evenColumns(op.ny);
  return ParityRow{i > 0 ? op.wx.data() + row - op.ny + half : zeros, op.wx.data() + row + half, op.wy.data() + row,
                   op.wy.data() + row + evenColumns(op.ny), op.invDiag.data() + row + half};
}

// A row's layout by parity from the natural one, and back.
template <class T>
void splitByParity(std::vector<T>& a, int nx, int ny) {
  const int ne = evenColumns(ny);
  std::vector<T> row(static_cast<std::size_t>(ny));
  for (int i = 0; i < nx; ++i) {
    T* r = a.data() + static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) row[static_cast<std::size_t>((j & 1) == 0 ? j / 2 : ne + j / 2)] = r[j];
    std::copy(row.begin(), row.end(), r);
  }
}

// Row i of x (natural order) from its compact even and odd values.
inline void interleaveRow(const float* even, const float* odd, int ny, float* x) {
  const int no = ny / 2;
  for (int m = 0; m < no; ++m) {
    x[2 * m] = even[m];
    x[2 * m + 1] = odd[m];
  }
  if (ny & 1) x[ny - 1] = even[no];
}

// The nodes (i, 2m + P) of one colour from their neighbours of the other:
// xm and xp hold rows i-1 and i+1 at the same parity, x0 row i at the other
// (all compact). For each node, in the order of the natural sweep,
// s = [b +] wxm xm + wx0 xp [+ left] [+ right], then emit(m, s); node m's
// right-hand side is b[BS * m] (sweepRhs: BS 2 on a natural row, 1 on a
// compact one). The first and last nodes are
// done apart, so that the inner ones see compile-time trues: no bounds
// tests in the loop, and the compiler vectorises it.
template <int P, bool WithB, int BS = 2, class Emit>
inline void neighbourSum(int ny, const ParityRow& w, const float* b, const float* xm, const float* xp, const float* x0,
                         Emit&& emit) {
  const int ne = evenColumns(ny);
  const int no = ny / 2;
  const int count = P == 0 ? ne : no;
  // Left neighbour (i, j-1): parity 1-P at index m-1 (P = 0, only for m >= 1)
  // or m (P = 1); its edge is wy at column j-1, the same index. Right
  // neighbour (i, j+1): index m (P = 0, while j + 1 < ny) or m+1 (P = 1);
  // its edge is wy at column j, parity P, index m.
  constexpr int leftShift = P == 0 ? 1 : 0;
  constexpr int rightShift = P;
  const float* leftW = P == 0 ? w.wyOdd : w.wyEven;
  const float* rightW = P == 0 ? w.wyEven : w.wyOdd;
  const int rightUntil = P == 0 ? no : ne - 1;
  auto node = [&](int m, auto left, auto right) {
    float s;
    if constexpr (WithB) {
      s = b[BS * m];
      s += w.wxm[m] * xm[m];
    } else {
      s = w.wxm[m] * xm[m];
    }
    s += w.wx0[m] * xp[m];
    if (left) s += leftW[m - leftShift] * x0[m - leftShift];
    if (right) s += rightW[m] * x0[m + rightShift];
    emit(m, s);
  };
  const int mid0 = std::min(leftShift, count);
  for (int m = 0; m < mid0; ++m) node(m, false, m < rightUntil);
  const int mid1 = std::max(mid0, std::min(rightUntil, count));
  for (int m = mid0; m < mid1; ++m) node(m, std::true_type{}, std::true_type{});
  for (int m = mid1; m < count; ++m) node(m, m >= leftShift, false);
}

// The sweeps read a level's right-hand side in single precision. A coarse
// level's is a natural float row (BS = 2: node m of parity P at 2m + P);
// the finest level's, the conjugate gradients' residual in double, is
// rounded once per row into a compact row by parity (BS = 1: its even
// columns, then its odd ones) as the cycle's first pass makes it, instead
// of being read at stride 2 and rounded again by each of its four sweeps
// (the same rounding of the same value: the same bits).
template <int BS>
inline const float* sweepRhs(const float* row, int ny, int parity) {
  if constexpr (BS == 2)
    return row + parity;
  else
    return row + (parity == 0 ? 0 : evenColumns(ny));
}

// A row of doubles rounded to single precision, by parity (the finest
// level's right-hand side as the sweeps read it).
inline void compactRow(const double* b, int ny, float* out) {
  const int ne = evenColumns(ny);
  const int no = ny / 2;
  for (int m = 0; m < no; ++m) {
    out[m] = static_cast<float>(b[2 * m]);
    out[ne + m] = static_cast<float>(b[2 * m + 1]);
  }
  if (ny & 1) out[no] = static_cast<float>(b[ny - 1]);
}

// Calls f with std::integral_constant<int, parity>.
template <class F>
inline void withParity(int parity, F&& f) {
  if (parity == 0)
    f(std::integral_constant<int, 0>{});
  else
    f(std::integral_constant<int, 1>{});
}

}  // namespace trapezoidal_detail
