#include "solver/trapezoidal/smoother.h"

#include <algorithm>
#include <type_traits>

#include "common/simd.h"
#include "solver/trapezoidal/fixed_order_sums.h"

namespace trapezoidal_detail {

namespace {

// The pre-smoothing from a zero iterate, red ((i + j) even) then black:
// x_red = b / d, x_black = (b + sum w x_red) / d. preSmoothedRedRow writes
// the red values of row i (b_k times the stored 1 / d_k, compact), each made
// once for the four black neighbours that read it; preSmoothedBlackRow
// writes the black values of row i from the red rows xm, x0, xp (i-1, i,
// i+1).
template <int BS>
inline void preSmoothedRedRow(const Smoother& op, const float* b0, int i, float* out) {
  const int p = i & 1;
  const float* inv = op.invDiag.data() + static_cast<Index>(i) * op.ny + (p == 0 ? 0 : evenColumns(op.ny));
  const float* bp = sweepRhs<BS>(b0, op.ny, p);
  const int count = p == 0 ? evenColumns(op.ny) : op.ny / 2;
  for (int m = 0; m < count; ++m) out[m] = bp[BS * m] * inv[m];
}

template <int BS>
inline void preSmoothedBlackRow(const Smoother& op, const float* xm, const float* x0, const float* xp, const float* b0,
                                int i, const Zeros& zeros, float* out) {
  withParity((i + 1) & 1, [&](auto parity) {
    constexpr int P = decltype(parity)::value;
    const ParityRow w = parityRow(op, i, P, zeros.f);
    neighbourSum<P, true, BS>(op.ny, w, sweepRhs<BS>(b0, op.ny, P), xm, xp, x0,
                              [&](int m, float s) { out[m] = s * w.inv[m]; });
  });
}


// Down the cycle from level l: the pre-smoothed iterate's residual, summed
// over each 2 x 2 aggregate into the coarse right-hand side bc. An
// aggregate's red nodes are (2ic, 2jc) and (2ic+1, 2jc+1). The iterate
// itself is not kept: the post-smoothing overwrites every black value, and
// the red ones are b / d again. On the finest level (B double) each row of
// b is also rounded into `compact` (sweepRhs) as it is first needed; the
// rows the block reads from its neighbours go to this thread's scratch.
template <class B>
MESHVOLT_STEP_CLONES void restrictPreSmoothedRows(const Smoother& op, const Smoother& coarse, const B* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update,
                         float* compact) {
  constexpr bool finest = std::is_same_v<B, double>;
  constexpr int BS = finest ? 1 : 2;
  const int nx = op.nx;
  const int ny = op.ny;
  const int cny = coarse.ny;
  int c0 = 0, c1 = 0;
  rowsOf(team, coarse.nx, c0, c1);
  // Black rows 2ic-1 .. 2ic+2 around the aggregate row, four slots by row mod 4.
  auto slot = [&](int i) { return rows + static_cast<Index>(i & 3) * ny; };
  auto blackRow = [&](int i) -> const float* { return i >= 0 && i < nx ? slot(i) : zeros.f; };
  // With an update (the finest level, B double), b = r - alpha q is made
  // row by row as the sweep first needs it: this block's rows in place, the
  // two rows on either side of the block into scratch, from the halo copy.
  const int f0 = std::min(2 * c0, nx);
  const int f1 = std::min(2 * c1, nx);
  int made = f0;
  auto makeRow = [&](const double* old, int i, double* out) {
    const double* q0 = update->q + static_cast<Index>(i) * ny;
    for (int j = 0; j < ny; ++j) out[j] = old[j] - update->alpha * q0[j];
  };
  auto haloSlot = [&](int i) { return static_cast<Index>(i < f0 ? i - (f0 - 2) : 2 + i - f1) * ny; };
  float* compactHalo = rows + static_cast<Index>(12) * ny;
  // Makes this block's rows of b up to row `until` (r - alpha q in place)
  // and their compact rounding.
  auto makeOwnRows = [&](int until) {
    if constexpr (finest) {
      for (; made <= until; ++made) {
        const Index row = static_cast<Index>(made) * ny;
        if (update != nullptr) makeRow(update->r + row, made, update->r + row);
        compactRow(b + row, ny, compact + row);
      }
    }
  };
  auto bRow = [&](int i) -> const float* {
    if (i < 0 || i >= nx) return zeros.f;
    if constexpr (finest) {
      if (i >= f0 && i < f1) {
        makeOwnRows(i);
        return compact + static_cast<Index>(i) * ny;
      }
      return compactHalo + haloSlot(i);
    } else {
      return b + static_cast<Index>(i) * ny;
    }
  };
  if constexpr (finest) {
    if (f0 < f1)
      for (int i : {f0 - 2, f0 - 1, f1, f1 + 1})
        if (i >= 0 && i < nx) {
          const double* source = b + static_cast<Index>(i) * ny;
          if (update != nullptr) {
            makeRow(update->halo + haloSlot(i), i, scratch + haloSlot(i));
            source = scratch + haloSlot(i);
          }
          compactRow(source, ny, compactHalo + haloSlot(i));
        }
  }
  int next = std::max(2 * c0 - 1, 0);  // the next black row to compute
  // Red rows next-1 .. next+1 of the pre-smoothed iterate, four slots by row mod 4.
  auto redRow = [&](int i) -> float* {
    return i >= 0 && i < nx ? rows + static_cast<Index>(8 + (i & 3)) * ny : const_cast<float*>(zeros.f);
  };
  int nextRed = std::max(next - 1, 0);  // the next red row to compute
  for (int ic = c0; ic < c1; ++ic) {
    const int i0 = 2 * ic;
    const int i1 = i0 + 1;
    for (; next <= std::min(i1 + 1, nx - 1); ++next) {
      for (; nextRed <= std::min(next + 1, nx - 1); ++nextRed)
        preSmoothedRedRow<BS>(op, bRow(nextRed), nextRed, redRow(nextRed));
      preSmoothedBlackRow<BS>(op, redRow(next - 1), redRow(next), redRow(next + 1), bRow(next), next, zeros,
                              slot(next));
    }
    float* bcRow = bc + static_cast<Index>(ic) * cny;
    // The red residuals (the weighted sums of the black neighbours; the
    // black nodes' residuals are zero, each was just solved): row i0's red
    // nodes are its even columns 2 jc, row i1's its odd ones 2 jc + 1.
    neighbourSum<0, false>(ny, parityRow(op, i0, 0, zeros.f), static_cast<const float*>(nullptr), blackRow(i0 - 1),
                           blackRow(i1), blackRow(i0), [&](int m, float s) { bcRow[m] = s; });
    if (i1 < nx)
      neighbourSum<1, false>(ny, parityRow(op, i1, 1, zeros.f), static_cast<const float*>(nullptr), blackRow(i0),
                             blackRow(i1 + 1), blackRow(i1), [&](int m, float s) { bcRow[m] += s; });
  }
  makeOwnRows(f1 - 1);
}

// The post-smoothing's black values on row i: the iterate after the coarse
// correction has red values b / d + xc(aggregate) (postSmoothedRedRow, made
// once per node, compact); each black node is solved from its red
// neighbours in rows xm, x0, xp (i-1, i, i+1).
template <int BS>
inline void postSmoothedRedRow(const Smoother& op, const float* b, const float* xc, int cny, int i, float* out) {
  const int p = i & 1;
  const Index row = static_cast<Index>(i) * op.ny;
  const float* bp = sweepRhs<BS>(b + row, op.ny, p);
  const float* inv = op.invDiag.data() + row + (p == 0 ? 0 : evenColumns(op.ny));
  const float* xc0 = xc + static_cast<Index>(i / 2) * cny;
  const int count = p == 0 ? evenColumns(op.ny) : op.ny / 2;
  for (int m = 0; m < count; ++m) out[m] = bp[BS * m] * inv[m] + xc0[m];
}

// Up the cycle to level l: the coarse correction, then black and red
// sweeps, written to x. With rowDot (the finest level), each row's
// sum_j b_j x_j (in double) and largest |x_j| go to rowDot[i], rowMax[i].
// The sweeps read the right-hand side from bs (b itself on a coarse level,
// its compact rounding on the finest: sweepRhs).
template <class B>
MESHVOLT_STEP_CLONES void prolongAndSmoothRows(const Smoother& op, const Smoother& coarse, const B* b, const float* bs,
                                            const float* xc, float* x, const Team& team, float* rows,
                                            const Zeros& zeros, double* rowDot, double* rowMax) {
  constexpr int BS = std::is_same_v<B, double> ? 1 : 2;
  const int nx = op.nx;
  const int ny = op.ny;
  int r0 = 0, r1 = 0;
  rowsOf(team, nx, r0, r1);
  // Black and red rows (compact), four slots each by row mod 4, made in
  // increasing row order as they are needed; the rows just outside the
  // block are made here too.
  auto blackRow = [&](int i) -> float* {
    return i >= 0 && i < nx ? rows + static_cast<Index>(4 + (i & 3)) * ny : const_cast<float*>(zeros.f);
  };
  auto redRow = [&](int i) -> float* {
    return i >= 0 && i < nx ? rows + static_cast<Index>(8 + (i & 3)) * ny : const_cast<float*>(zeros.f);
  };
  float* redOut = rows;  // the final red values of the row being finished
  int nextRed = std::max(r0 - 2, 0);
  auto black = [&](int i) {
    for (; nextRed <= std::min(i + 1, nx - 1); ++nextRed)
      postSmoothedRedRow<BS>(op, bs, xc, coarse.ny, nextRed, redRow(nextRed));
    const float* b0 = bs + static_cast<Index>(i) * ny;
    float* out = blackRow(i);
    withParity((i + 1) & 1, [&](auto parity) {
      constexpr int P = decltype(parity)::value;
      const ParityRow w = parityRow(op, i, P, zeros.f);
      neighbourSum<P, true, BS>(ny, w, sweepRhs<BS>(b0, ny, P), redRow(i - 1), redRow(i + 1), redRow(i),
                                [&](int m, float s) { out[m] = s * w.inv[m]; });
    });
  };
  if (r0 < r1) {
    if (r0 > 0) black(r0 - 1);
    black(r0);
  }
  for (int i = r0; i < r1; ++i) {
    if (i + 1 < nx) black(i + 1);
    float* x0 = x + static_cast<Index>(i) * ny;
    const B* b0 = b + static_cast<Index>(i) * ny;
    const float* bs0 = bs + static_cast<Index>(i) * ny;
    withParity(i & 1, [&](auto parity) {
      constexpr int P = decltype(parity)::value;
      const ParityRow w = parityRow(op, i, P, zeros.f);
      neighbourSum<P, true, BS>(ny, w, sweepRhs<BS>(bs0, ny, P), blackRow(i - 1), blackRow(i + 1), blackRow(i),
                                [&](int m, float s) { redOut[m] = s * w.inv[m]; });
      if constexpr (P == 0)
        interleaveRow(redOut, blackRow(i), ny, x0);
      else
        interleaveRow(blackRow(i), redOut, ny, x0);
    });
    if (rowDot != nullptr) {
      rowDot[i] = laneDot(b0, x0, ny);
      rowMax[i] = laneMaxAbs(x0, ny);
    }
  }
}

}  // namespace

void restrictPreSmoothed(const Smoother& op, const Smoother& coarse, const double* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update,
                         float* compact) {
  restrictPreSmoothedRows(op, coarse, b, bc, team, scratch, rows, zeros, update, compact);
}

void restrictPreSmoothed(const Smoother& op, const Smoother& coarse, const float* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update,
                         float* compact) {
  restrictPreSmoothedRows(op, coarse, b, bc, team, scratch, rows, zeros, update, compact);
}

void prolongAndSmooth(const Smoother& op, const Smoother& coarse, const double* b, const float* bs, const float* xc,
                      float* x, const Team& team, float* rows, const Zeros& zeros, double* rowDot, double* rowMax) {
  prolongAndSmoothRows(op, coarse, b, bs, xc, x, team, rows, zeros, rowDot, rowMax);
}

void prolongAndSmooth(const Smoother& op, const Smoother& coarse, const float* b, const float* bs, const float* xc,
                      float* x, const Team& team, float* rows, const Zeros& zeros, double* rowDot, double* rowMax) {
  prolongAndSmoothRows(op, coarse, b, bs, xc, x, team, rows, zeros, rowDot, rowMax);
}

}  // namespace trapezoidal_detail
