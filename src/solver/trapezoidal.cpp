#include "solver/trapezoidal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <sched.h>

#include <omp.h>

namespace {

using Index = std::ptrdiff_t;

// The operator's diagonal: mass plus every edge weight at the node.
void computeInverseDiagonal(MeshOperator& op) {
  const int nx = op.nx;
  const int ny = op.ny;
  op.invDiag.assign(op.mass.size(), 0.0);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      double d = op.mass[k] + op.wx[k] + op.wy[k];
      if (i > 0) d += op.wx[k - ny];
      if (j > 0) d += op.wy[k - 1];
      op.invDiag[k] = 1.0 / d;
    }
}

// Row k of A x: mass x_k plus each edge's weight times (x_k - x_m).
inline double operatorRow(const MeshOperator& op, const double* x, int i, int j) {
  const int ny = op.ny;
  const Index k = static_cast<Index>(i) * ny + j;
  const double xk = x[k];
  double s = op.mass[k] * xk;
  if (i > 0) s += op.wx[k - ny] * (xk - x[k - ny]);
  if (i + 1 < op.nx) s += op.wx[k] * (xk - x[k + ny]);
  if (j > 0) s += op.wy[k - 1] * (xk - x[k - 1]);
  if (j + 1 < ny) s += op.wy[k] * (xk - x[k + 1]);
  return s;
}

// The Galerkin operator of 2x2 aggregation with piecewise-constant
// prolongation: each coarse node's mass is the sum of its free fine nodes',
// each coarse edge the sum of the fine edges crossing between the two
// aggregates; edges inside an aggregate drop out. An aggregate of held nodes
// only is held.
MeshOperator coarsen(const MeshOperator& fine, double edgeScale) {
  MeshOperator c;
  const int nx = fine.nx;
  const int ny = fine.ny;
  c.nx = (nx + 1) / 2;
  c.ny = (ny + 1) / 2;
  const std::size_t count = static_cast<std::size_t>(c.nx) * c.ny;
  c.mass.assign(count, 0.0);
  c.wx.assign(count, 0.0);
  c.wy.assign(count, 0.0);
  std::vector<std::uint8_t> heldFine(static_cast<std::size_t>(nx) * ny, 0);
  for (std::int32_t k : fine.heldNodes) heldFine[static_cast<std::size_t>(k)] = 1;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      const Index kc = static_cast<Index>(i / 2) * c.ny + j / 2;
      if (!heldFine[static_cast<std::size_t>(k)]) c.mass[kc] += fine.mass[k];
      if (i + 1 < nx && (i & 1)) c.wx[kc] += fine.wx[k];  // crosses to aggregate row i/2 + 1
      if (j + 1 < ny && (j & 1)) c.wy[kc] += fine.wy[k];
    }
  if (edgeScale != 1.0)
    for (std::size_t k = 0; k < count; ++k) {
      c.wx[k] *= edgeScale;
      c.wy[k] *= edgeScale;
    }
  for (int i = 0; i < c.nx; ++i)
    for (int j = 0; j < c.ny; ++j) {
      const Index k = static_cast<Index>(i) * c.ny + j;
      double edges = c.wx[k] + c.wy[k];
      if (i > 0) edges += c.wx[k - c.ny];
      if (j > 0) edges += c.wy[k - 1];
      if (c.mass[k] == 0.0 && edges == 0.0) {
        c.mass[k] = 1.0;
        c.heldNodes.push_back(static_cast<std::int32_t>(k));
      }
    }
  computeInverseDiagonal(c);
  return c;
}

// The coarsest operator as a dense matrix, factorised by Cholesky in place
// (row-major, lower triangle).
void factorCoarsest(Multigrid& mg) {
  const MeshOperator& op = mg.levels.back().op;
  const int n = op.nx * op.ny;
  mg.coarseSize = n;
  // Node k couples to k +- ny at most, and the Cholesky factor of a banded
  // matrix stays in the band: every product outside it is an exact zero.
  mg.coarseBand = op.ny;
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
  const int band = mg.coarseBand;
  mg.coarseDiagonal.assign(static_cast<std::size_t>(n), 0.0);
  mg.coarseRows.assign(static_cast<std::size_t>(n) * band, 0.0);
  mg.coarseColumns.assign(static_cast<std::size_t>(n) * band, 0.0);
  for (int r = 0; r < n; ++r) {
    mg.coarseDiagonal[static_cast<std::size_t>(r)] = at(r, r);
    for (int k = 0; k < band; ++k) {
      const int m = r - band + k;
      if (m >= 0) mg.coarseRows[static_cast<std::size_t>(r) * band + k] = at(r, m);
      const int below = r + 1 + k;
      if (below < n) mg.coarseColumns[static_cast<std::size_t>(r) * band + k] = at(below, r);
    }
  }
  mg.coarseWork.assign(static_cast<std::size_t>(n + band), 0.0);
}

// The coarsest solve: the right-hand side in single or double precision,
// the triangular solves in double, the correction rounded to single.
// Both triangular solves go by columns: once an unknown is known, its
// products leave the later equations' right-hand sides at once, with no
// chain of dependent additions through a row (and only the band: the
// entries outside it are zeros).
template <class B>
void solveCoarsest(Multigrid& mg, const B* b, float* x) {
  const int n = mg.coarseSize;
  const int band = mg.coarseBand;
  const double* diagonal = mg.coarseDiagonal.data();
  double* y = mg.coarseWork.data();
  for (int r = 0; r < n; ++r) y[r] = b[r];
  for (int r = 0; r < n; ++r) {  // L y = b
    y[r] /= diagonal[r];
    const double known = y[r];
    const double* column = mg.coarseColumns.data() + static_cast<std::size_t>(r) * band;
    double* later = y + r + 1;
    for (int k = 0; k < band; ++k) later[k] -= column[k] * known;  // zeros past the end: y has room
  }
  for (int r = n - 1; r >= 0; --r) {  // L^T x = y
    y[r] /= diagonal[r];
    const double known = y[r];
    const double* row = mg.coarseRows.data() + static_cast<std::size_t>(r) * band;
    for (int k = std::max(0, band - r); k < band; ++k) y[r - band + k] -= row[k] * known;
  }
  for (int r = 0; r < n; ++r) x[r] = static_cast<float>(y[r]);
}

// ---- The solver's passes ------------------------------------------------
//
// Every pass below works on whole rows. Inside the solver's parallel region
// each thread takes a fixed block of rows (Team); rows it needs from a
// neighbouring block are recomputed into its own scratch rather than read
// while their owner writes them, so a value never depends on which thread
// made it, and the results are the same for any thread count.

// The threads meet between passes at this barrier. It spins only briefly,
// then yields the core: on a machine with more runnable threads than cores,
// a thread that waits for a descheduled partner by spinning keeps the
// partner off the core for its whole time slice, and a solve meets a dozen
// barriers per iteration.
struct StepBarrier {
  std::atomic<int> arrived{0};
  std::atomic<unsigned> generation{0};
};

void waitAtBarrier(StepBarrier& barrier, int size) {
  const unsigned generation = barrier.generation.load(std::memory_order_acquire);
  if (barrier.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == size) {
    barrier.arrived.store(0, std::memory_order_relaxed);
    barrier.generation.fetch_add(1, std::memory_order_release);
    return;
  }
  int spins = 0;
  while (barrier.generation.load(std::memory_order_acquire) == generation) {
    if (++spins > 2000) sched_yield();
  }
}

struct Team {
  bool shared = false;  // false: one thread does every row
  int id = 0;
  int size = 1;
  StepBarrier* barrier = nullptr;
};

Team soloTeam() { return Team{}; }

// Rows [begin, end) of `count` that this thread does.
inline void rowsOf(const Team& team, int count, int& begin, int& end) {
  begin = static_cast<int>(static_cast<long long>(count) * team.id / team.size);
  end = static_cast<int>(static_cast<long long>(count) * (team.id + 1) / team.size);
}

inline void sync(const Team& team) {
  if (team.shared) waitAtBarrier(*team.barrier, team.size);
}

// Row i of an nx x ny array, or the zero row when i lies outside the mesh
// (a missing neighbour then adds w * 0 with w = 0).
template <class T>
inline const T* rowOrZero(const T* a, int i, int nx, int ny, std::type_identity_t<const T*> zeros) {
  return i >= 0 && i < nx ? a + static_cast<Index>(i) * ny : zeros;
}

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
// s = [b +] wxm xm + wx0 xp [+ left] [+ right], then emit(m, s); b is row
// i of the right-hand side in natural order. The first and last nodes are
// done apart, so that the inner ones see compile-time trues: no bounds
// tests in the loop, and the compiler vectorises it.
template <int P, bool WithB, class B, class Emit>
inline void neighbourSum(int ny, const ParityRow& w, const B* b, const float* xm, const float* xp, const float* x0,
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
      s = static_cast<float>(b[2 * m + P]);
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

// Calls f with std::integral_constant<int, parity>.
template <class F>
inline void withParity(int parity, F&& f) {
  if (parity == 0)
    f(std::integral_constant<int, 0>{});
  else
    f(std::integral_constant<int, 1>{});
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

template <class T>
inline const T* zeroRow(const Zeros& zeros) {
  if constexpr (std::is_same_v<T, double>)
    return zeros.d;
  else
    return zeros.f;
}

// The cycle works in single precision: its right-hand side (the conjugate
// gradients' residual, double, on the finest level), rounded once as it is
// read; its iterates, corrections and coarse right-hand sides; its
// arithmetic. The conjugate gradients' operator, residual and solution stay
// double, so the system solved and the stopping test's meaning are as
// before; only the preconditioner is rounded (relative 6e-8), which CG
// tolerates, and each sweep moves half the bytes and does twice the work
// per vector instruction.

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

// The passes that do the step's arithmetic (the cycle's two, the conjugate
// gradients' direction pass and warm start, the right-hand side and the
// current update) are also built for AVX2 and picked at load time when the
// processor has it: eight floats (four doubles) per vector instead of four
// (two).
// The arithmetic is the same IEEE operations lane by lane (no FMA:
// contraction stays off), so the results do not depend on which version
// runs. flatten inlines the row routines they call into each version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MESHVOLT_STEP_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define MESHVOLT_STEP_CLONES
#endif

// The pre-smoothing from a zero iterate, red ((i + j) even) then black:
// x_red = b / d, x_black = (b + sum w x_red) / d. preSmoothedRedRow writes
// the red values of row i (b_k times the stored 1 / d_k, compact), each made
// once for the four black neighbours that read it; preSmoothedBlackRow
// writes the black values of row i from the red rows xm, x0, xp (i-1, i,
// i+1).
template <class B>
inline void preSmoothedRedRow(const Smoother& op, const B* b0, int i, float* out) {
  const int p = i & 1;
  const float* inv = op.invDiag.data() + static_cast<Index>(i) * op.ny + (p == 0 ? 0 : evenColumns(op.ny));
  const int count = p == 0 ? evenColumns(op.ny) : op.ny / 2;
  for (int m = 0; m < count; ++m) out[m] = static_cast<float>(b0[2 * m + p]) * inv[m];
}

template <class B>
inline void preSmoothedBlackRow(const Smoother& op, const float* xm, const float* x0, const float* xp, const B* b0,
                                int i, const Zeros& zeros, float* out) {
  withParity((i + 1) & 1, [&](auto parity) {
    constexpr int P = decltype(parity)::value;
    const ParityRow w = parityRow(op, i, P, zeros.f);
    neighbourSum<P, true>(op.ny, w, b0, xm, xp, x0, [&](int m, float s) { out[m] = s * w.inv[m]; });
  });
}

// The conjugate gradients' residual update r' = r - alpha q, made in place
// by the finest level's first pass as it reads the right-hand side. The
// rows it needs from the blocks on either side (two each) are read from
// `halo`, copied before the pass (saveResidualHalo): their owners update
// them meanwhile.
struct ResidualUpdate {
  double* r;
  const double* q;
  double alpha;
  const double* halo;
};

// Down the cycle from level l: the pre-smoothed iterate's residual, summed
// over each 2 x 2 aggregate into the coarse right-hand side bc. An
// aggregate's red nodes are (2ic, 2jc) and (2ic+1, 2jc+1). The iterate
// itself is not kept: the post-smoothing overwrites every black value, and
// the red ones are b / d again.
template <class B>
MESHVOLT_STEP_CLONES void restrictPreSmoothed(const Smoother& op, const Smoother& coarse, const B* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update) {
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
  auto bRow = [&](int i) -> const B* {
    if (i < 0 || i >= nx) return zeroRow<B>(zeros);
    if constexpr (std::is_same_v<B, double>) {
      if (update != nullptr) {
        if (i >= f0 && i < f1) {
          for (; made <= i; ++made) {
            double* own = update->r + static_cast<Index>(made) * ny;
            makeRow(own, made, own);
          }
          return update->r + static_cast<Index>(i) * ny;
        }
        return scratch + haloSlot(i);
      }
    }
    return b + static_cast<Index>(i) * ny;
  };
  if (update != nullptr && f0 < f1)
    for (int i : {f0 - 2, f0 - 1, f1, f1 + 1})
      if (i >= 0 && i < nx) makeRow(update->halo + haloSlot(i), i, scratch + haloSlot(i));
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
        preSmoothedRedRow(op, bRow(nextRed), nextRed, redRow(nextRed));
      preSmoothedBlackRow(op, redRow(next - 1), redRow(next), redRow(next + 1), bRow(next), next, zeros, slot(next));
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
  if (update != nullptr)
    for (; made < f1; ++made) {
      double* own = update->r + static_cast<Index>(made) * ny;
      makeRow(own, made, own);
    }
  sync(team);
}

// The post-smoothing's black values on row i: the iterate after the coarse
// correction has red values b / d + xc(aggregate) (postSmoothedRedRow, made
// once per node, compact); each black node is solved from its red
// neighbours in rows xm, x0, xp (i-1, i, i+1).
template <class B>
inline void postSmoothedRedRow(const Smoother& op, const B* b, const float* xc, int cny, int i, float* out) {
  const int p = i & 1;
  const Index row = static_cast<Index>(i) * op.ny;
  const B* b0 = b + row;
  const float* inv = op.invDiag.data() + row + (p == 0 ? 0 : evenColumns(op.ny));
  const float* xc0 = xc + static_cast<Index>(i / 2) * cny;
  const int count = p == 0 ? evenColumns(op.ny) : op.ny / 2;
  for (int m = 0; m < count; ++m) out[m] = static_cast<float>(b0[2 * m + p]) * inv[m] + xc0[m];
}

// Up the cycle to level l: the coarse correction, then black and red
// sweeps, written to x. With rowDot (the finest level), each row's
// sum_j b_j x_j (in double) and largest |x_j| go to rowDot[i], rowMax[i].
template <class B>
MESHVOLT_STEP_CLONES void prolongAndSmooth(const Smoother& op, const Smoother& coarse, const B* b, const float* xc,
                                            float* x, const Team& team, float* rows, const Zeros& zeros,
                                            double* rowDot, double* rowMax) {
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
      postSmoothedRedRow(op, b, xc, coarse.ny, nextRed, redRow(nextRed));
    const B* b0 = b + static_cast<Index>(i) * ny;
    float* out = blackRow(i);
    withParity((i + 1) & 1, [&](auto parity) {
      constexpr int P = decltype(parity)::value;
      const ParityRow w = parityRow(op, i, P, zeros.f);
      neighbourSum<P, true>(ny, w, b0, redRow(i - 1), redRow(i + 1), redRow(i),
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
    withParity(i & 1, [&](auto parity) {
      constexpr int P = decltype(parity)::value;
      const ParityRow w = parityRow(op, i, P, zeros.f);
      neighbourSum<P, true>(ny, w, b0, blackRow(i - 1), blackRow(i + 1), blackRow(i),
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
  sync(team);
}

// x = M b on level l: the pre-smoothing, the coarse level's cycle, the
// correction and the post-smoothing (a V-cycle). b is the conjugate
// gradients' residual (double) on the finest level, a coarse right-hand
// side (float) below it.
template <class B>
void cycle(Multigrid& mg, std::size_t l, const B* b, float* x, const Team& team, double* rowDot, double* rowMax,
           const ResidualUpdate* update = nullptr) {
  const Zeros zeros{mg.zeros.data(), mg.zerosFloat.data()};
  if (l + 1 == mg.levels.size()) {
    if (team.id == 0) {
      if constexpr (std::is_same_v<B, double>) {
        if (update != nullptr) {
          const Index n = static_cast<Index>(mg.levels[l].op.nx) * mg.levels[l].op.ny;
          for (Index k = 0; k < n; ++k) update->r[k] = update->r[k] - update->alpha * update->q[k];
          b = update->r;
        }
      }
      solveCoarsest(mg, b, x);
      if (rowDot != nullptr) {
        const MeshOperator& op = mg.levels[l].op;
        for (int i = 0; i < op.nx; ++i) {
          const Index row = static_cast<Index>(i) * op.ny;
          rowDot[i] = laneDot(b + row, x + row, op.ny);
          rowMax[i] = laneMaxAbs(x + row, op.ny);
        }
      }
    }
    sync(team);
    return;
  }
  const Smoother& op = mg.levels[l].smoother;
  const long long nodes = static_cast<long long>(op.nx) * op.ny;
  if (team.shared && nodes < mg.parallelLevelNodes) {
    // Too small to share: one thread does this level and all below it.
    if (team.id == 0) cycle(mg, l, b, x, soloTeam(), rowDot, rowMax, update);
    sync(team);
    return;
  }
  double* scratch = mg.scratch[static_cast<std::size_t>(team.id)].data();
  float* rows = mg.scratchFloat[static_cast<std::size_t>(team.id)].data();
  MultigridLevel& coarse = mg.levels[l + 1];
  restrictPreSmoothed(op, coarse.smoother, b, coarse.b.data(), team, scratch, rows, zeros, update);
  if constexpr (std::is_same_v<B, double>) {
    if (update != nullptr) b = update->r;
  }
  cycle<float>(mg, l + 1, coarse.b.data(), coarse.x.data(), team, nullptr, nullptr);
  prolongAndSmooth(op, coarse.smoother, b, coarse.x.data(), x, team, rows, zeros, rowDot, rowMax);
}

// Copies the rows of the finest residual r that this thread's share of the
// restriction reads from the blocks on either side (rows f0-2, f0-1, f1,
// f1+1 of its block [f0, f1)) into `halo`, while nobody writes them: the
// restriction then updates r in place.
void saveResidualHalo(const Multigrid& mg, const Team& team, const double* r, double* halo) {
  if (mg.levels.size() < 2 || !team.shared) return;
  const Smoother& op = mg.levels[0].smoother;
  if (static_cast<long long>(op.nx) * op.ny < mg.parallelLevelNodes) return;  // one thread does every row
  const int nx = op.nx;
  const int ny = op.ny;
  int c0 = 0, c1 = 0;
  rowsOf(team, mg.levels[1].smoother.nx, c0, c1);
  const int f0 = std::min(2 * c0, nx);
  const int f1 = std::min(2 * c1, nx);
  if (f0 >= f1) return;
  for (int i : {f0 - 2, f0 - 1, f1, f1 + 1})
    if (i >= 0 && i < nx) {
      const Index slot = static_cast<Index>(i < f0 ? i - (f0 - 2) : 2 + i - f1) * ny;
      std::copy(r + static_cast<Index>(i) * ny, r + static_cast<Index>(i + 1) * ny, halo + slot);
    }
}

// Room for every thread's rows from neighbouring blocks and rolling rows:
// in double, four rows made by a pass, two rows of the old search direction
// and four of the old residual from the neighbouring blocks.
void prepareScratch(Multigrid& mg, int threads) {
  const std::size_t ny = mg.levels.empty() ? 0 : static_cast<std::size_t>(mg.levels[0].op.ny);
  if (mg.scratch.size() < static_cast<std::size_t>(threads)) mg.scratch.resize(static_cast<std::size_t>(threads));
  if (mg.scratchFloat.size() < static_cast<std::size_t>(threads))
    mg.scratchFloat.resize(static_cast<std::size_t>(threads));
  for (std::vector<double>& s : mg.scratch)
    if (s.size() < 10 * ny) s.assign(10 * ny, 0.0);
  for (std::vector<float>& s : mg.scratchFloat)
    if (s.size() < 12 * ny) s.assign(12 * ny, 0.0f);
}

}  // namespace

void applyOperatorReference(const MeshOperator& op, const double* x, double* y) {
  const int nx = op.nx;
  const int ny = op.ny;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) y[static_cast<Index>(i) * ny + j] = operatorRow(op, x, i, j);
}

void applyOperator(const MeshOperator& op, const double* x, double* y, bool parallel) {
  const int nx = op.nx;
  const int ny = op.ny;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) {
    const Index row = static_cast<Index>(i) * ny;
    operatorRowFrom(op, i, i > 0 ? x + row - ny : nullptr, x + row, i + 1 < nx ? x + row + ny : nullptr, y + row);
  }
}

void buildMultigrid(Multigrid& mg, MeshOperator fine, bool parallel) {
  const double coarseEdgeScale = mg.coarseEdgeScale;
  const long long parallelLevelNodes = mg.parallelLevelNodes;
  mg = Multigrid{};
  mg.parallel = parallel;
  mg.coarseEdgeScale = coarseEdgeScale;
  mg.parallelLevelNodes = parallelLevelNodes;
  constexpr long long coarsestNodes = 64;
  mg.zeros.assign(static_cast<std::size_t>(std::max(fine.nx, fine.ny)) + 1, 0.0);
  mg.zerosFloat.assign(mg.zeros.size(), 0.0f);
  mg.levels.emplace_back();
  mg.levels.back().op = std::move(fine);
  while (static_cast<long long>(mg.levels.back().op.nx) * mg.levels.back().op.ny > coarsestNodes) {
    MeshOperator c = coarsen(mg.levels.back().op, coarseEdgeScale);
    mg.levels.emplace_back();
    mg.levels.back().op = std::move(c);
  }
  for (std::size_t l = 1; l < mg.levels.size(); ++l) {
    MultigridLevel& level = mg.levels[l];
    const std::size_t n = level.op.mass.size();
    level.x.assign(n, 0.0f);
    level.b.assign(n, 0.0f);
  }
  factorCoarsest(mg);
  // The smoother's coefficients in single precision, like the cycle's
  // vectors and arithmetic. A coarse level keeps nothing else; the finest
  // keeps its operator for the conjugate gradients.
  for (std::size_t l = 0; l < mg.levels.size(); ++l) {
    MultigridLevel& level = mg.levels[l];
    Smoother& sm = level.smoother;
    sm.nx = level.op.nx;
    sm.ny = level.op.ny;
    sm.wx.assign(level.op.wx.begin(), level.op.wx.end());
    sm.wy.assign(level.op.wy.begin(), level.op.wy.end());
    sm.invDiag.assign(level.op.invDiag.begin(), level.op.invDiag.end());
    for (std::vector<float>* a : {&sm.wx, &sm.wy, &sm.invDiag}) splitByParity(*a, sm.nx, sm.ny);
    if (l > 0) {
      const int nx = level.op.nx;
      const int ny = level.op.ny;
      level.op = MeshOperator{};
      level.op.nx = nx;
      level.op.ny = ny;
    }
    level.op.invDiag = std::vector<double>{};
  }
}

void multigridPrecondition(Multigrid& mg, const double* r, double* z) {
  prepareScratch(mg, 1);
  std::vector<float> x(static_cast<std::size_t>(mg.levels[0].op.nx) * mg.levels[0].op.ny);
  cycle(mg, 0, r, x.data(), soloTeam(), nullptr, nullptr, nullptr);
  std::copy(x.begin(), x.end(), z);
}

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

void prepareTrapezoidal(TrapezoidalMesh& mesh, int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                        const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode, double dt,
                        const std::vector<std::int32_t>& heldNodes, bool parallel,
                        const std::vector<PackageBranch>& packages) {
  const double tolerance = mesh.tolerance;
  const int maxIterations = mesh.maxIterations;
  Multigrid settings;
  settings.coarseEdgeScale = mesh.multigrid.coarseEdgeScale;
  settings.parallelLevelNodes = mesh.multigrid.parallelLevelNodes;
  mesh = TrapezoidalMesh{};
  mesh.tolerance = tolerance;
  mesh.maxIterations = maxIterations;
  mesh.multigrid = std::move(settings);
  mesh.nx = nx;
  mesh.ny = ny;
  mesh.dt = dt;
  mesh.parallel = parallel;
  const double h = dt;
  const std::size_t nodes = static_cast<std::size_t>(nx) * ny;

  mesh.massOverStep.resize(nodes);
  for (std::size_t k = 0; k < nodes; ++k) mesh.massOverStep[k] = 2.0 * cNode.data[k] / h;
  auto branchTerms = [h](const Array2D<double>& r, const Array2D<double>& l, std::vector<double>& w,
                         std::vector<double>& decay, std::vector<double>& carry) {
    const std::size_t n = r.data.size();
    w.resize(n);
    decay.resize(n);
    carry.resize(n);
    for (std::size_t e = 0; e < n; ++e) {
      w[e] = trapezoidalWeight(l.data[e], r.data[e], h);
      decay[e] = trapezoidalDecay(l.data[e], r.data[e], h);
      carry[e] = trapezoidalCarry(l.data[e], r.data[e], h);
    }
  };
  branchTerms(rX, lX, mesh.wX, mesh.decayX, mesh.carryX);
  branchTerms(rY, lY, mesh.wY, mesh.decayY, mesh.carryY);
  mesh.held.assign(nodes, 0);
  for (std::int32_t k : heldNodes) mesh.held[static_cast<std::size_t>(k)] = 1;
  // Each pad once, in node order (the right-hand side adds its edges' terms
  // pad by pad).
  mesh.heldNodes.clear();
  for (std::size_t k = 0; k < nodes; ++k)
    if (mesh.held[k]) mesh.heldNodes.push_back(static_cast<std::int32_t>(k));

  // The fine operator: a pad's row is the identity; its edges move to its
  // neighbours' diagonals (the pad voltage goes to their right-hand sides).
  MeshOperator op;
  op.nx = nx;
  op.ny = ny;
  op.mass = mesh.massOverStep;
  op.wx.assign(nodes, 0.0);
  op.wy.assign(nodes, 0.0);
  auto edge = [&](Index a, Index b, double w, double& slot) {
    const bool heldA = mesh.held[static_cast<std::size_t>(a)] != 0;
    const bool heldB = mesh.held[static_cast<std::size_t>(b)] != 0;
    if (!heldA && !heldB) slot = w;
    else if (heldA && !heldB) op.mass[static_cast<std::size_t>(b)] += w;
    else if (!heldA && heldB) op.mass[static_cast<std::size_t>(a)] += w;
  };
  for (int i = 0; i + 1 < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      edge(k, k + ny, mesh.wX[static_cast<std::size_t>(k)], op.wx[static_cast<std::size_t>(k)]);
    }
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j) {
      const Index k = static_cast<Index>(i) * ny + j;
      edge(k, k + 1, mesh.wY[static_cast<std::size_t>(i) * (ny - 1) + j], op.wy[static_cast<std::size_t>(k)]);
    }
  preparePackage(mesh.package, packages, h);
  addPackageDiagonal(mesh.package, op.mass);
  for (std::int32_t k : heldNodes) op.mass[static_cast<std::size_t>(k)] = 1.0;
  op.heldNodes = heldNodes;
  computeInverseDiagonal(op);
  buildMultigrid(mesh.multigrid, std::move(op), parallel);

  mesh.charge.assign(nodes, 0.0);
  mesh.z.assign(nodes, 0.0f);
  for (std::vector<double>* v : {&mesh.rhs, &mesh.r, &mesh.p, &mesh.q}) v->assign(nodes, 0.0);
  for (std::vector<double>* v : {&mesh.rowDot, &mesh.rowMax, &mesh.rowPq}) v->assign(static_cast<std::size_t>(nx), 0.0);
}

namespace {

// The conjugate gradients' direction pass on rows [r0, r1): p' = z + beta p
// in place, v's update by the previous step along the old p as each row's
// old p is read, q = A p' and each row's p'.q into rowPq. The new direction
// of the rows just outside the block, which other threads own and update
// meanwhile, is made again into scratch from `oldHalo` (their old p, copied
// after the last pass: rows r0-1, r1).
MESHVOLT_STEP_CLONES void directionPass(const MeshOperator& op, int r0, int r1, bool first, double beta,
                                         double alphaPrevious, const float* z, double* p, const double* oldHalo,
                                         double* v, double* q, double* scratch, const double* zeros, double* rowPq) {
  const int nx = op.nx;
  const int ny = op.ny;
  auto ownRow = [&](int i) {
    const Index row = static_cast<Index>(i) * ny;
    double* p0 = p + row;
    double* v0 = v + row;
    const float* z0 = z + row;
    if (first)
      for (int j = 0; j < ny; ++j) {
        v0[j] += alphaPrevious * p0[j];
        p0[j] = z0[j];
      }
    else
      for (int j = 0; j < ny; ++j) {
        const double old = p0[j];
        v0[j] += alphaPrevious * old;
        p0[j] = z0[j] + beta * old;
      }
  };
  auto haloRow = [&](int i, const double* old, double* out) {
    const float* z0 = z + static_cast<Index>(i) * ny;
    if (first)
      for (int j = 0; j < ny; ++j) out[j] = z0[j];
    else
      for (int j = 0; j < ny; ++j) out[j] = z0[j] + beta * old[j];
  };
  auto directionRow = [&](int i) -> const double* {
    if (i < 0 || i >= nx) return zeros;
    if (i >= r0 && i < r1) return p + static_cast<Index>(i) * ny;
    return scratch + (i < r0 ? 0 : ny);
  };
  if (r0 >= r1) return;
  if (r0 > 0) haloRow(r0 - 1, oldHalo, scratch);
  ownRow(r0);
  for (int i = r0; i < r1; ++i) {
    if (i + 1 < r1)
      ownRow(i + 1);
    else if (i + 1 < nx)
      haloRow(i + 1, oldHalo + ny, scratch + ny);
    const Index row = static_cast<Index>(i) * ny;
    operatorRowFrom(op, i, directionRow(i - 1), p + row, directionRow(i + 1), q + row);
    rowPq[i] = laneDot(p + row, q + row, ny);
  }
}

// The warm start's rows [r0, r1): r = rhs - A v, q = A d (d in p), and
// each row's d.r and d.q.
MESHVOLT_STEP_CLONES void warmStartRows(const MeshOperator& op, int r0, int r1, const double* v, const double* p,
                                       const double* rhs, double* r, double* q, const double* zeros, double* rowDot,
                                       double* rowPq) {
  const int nx = op.nx;
  const int ny = op.ny;
  for (int i = r0; i < r1; ++i) {
    const Index row = static_cast<Index>(i) * ny;
    operatorRowFrom(op, i, rowOrZero(v, i - 1, nx, ny, zeros), v + row, rowOrZero(v, i + 1, nx, ny, zeros), r + row);
    operatorRowFrom(op, i, rowOrZero(p, i - 1, nx, ny, zeros), p + row, rowOrZero(p, i + 1, nx, ny, zeros), q + row);
    for (int j = 0; j < ny; ++j) r[row + j] = rhs[row + j] - r[row + j];
    rowDot[i] = laneDot(p + row, r + row, ny);
    rowPq[i] = laneDot(p + row, q + row, ny);
  }
}

// The rows of the search direction p just outside this thread's block
// (r0-1, r1) into `halo`, while nobody writes them: the next direction pass
// updates p in place.
void saveDirectionHalo(const double* p, int r0, int r1, int nx, int ny, double* halo) {
  if (r0 >= r1) return;
  if (r0 > 0) std::copy(p + static_cast<Index>(r0 - 1) * ny, p + static_cast<Index>(r0) * ny, halo);
  if (r1 < nx) std::copy(p + static_cast<Index>(r1) * ny, p + static_cast<Index>(r1 + 1) * ny, halo + ny);
}

// Conjugate gradients on A v = rhs from the warm start, inside one parallel
// region: each thread runs the same loop on its own block of rows, and
// every scalar (the dot products, hence alpha, beta and the stopping test)
// is summed from the per-row sums in row order by every thread alike.
// The preconditioned residual z = M r is the cycle's estimate of the error
// left in v; the iteration stops once its largest entry is below the
// tolerance.
TrapezoidalStepResult conjugateGradients(TrapezoidalMesh& mesh, double* v, double* vOld, double heldVoltage) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  Multigrid& mg = mesh.multigrid;
  const MeshOperator& op = mg.levels[0].op;
  const std::uint8_t* held = mesh.held.data();
  const double* rhs = mesh.rhs.data();
  float* z = mesh.z.data();
  double* q = mesh.q.data();
  double* rowDot = mesh.rowDot.data();
  double* rowMax = mesh.rowMax.data();
  double* rowPq = mesh.rowPq.data();
  const double* zeros = mg.zeros.data();
  const bool parallel = mesh.parallel;
  prepareScratch(mg, parallel ? omp_get_max_threads() : 1);
  TrapezoidalStepResult result;
  StepBarrier barrier;

#pragma omp parallel if (parallel)
  {
    Team team;
    team.shared = parallel && omp_get_num_threads() > 1;
    team.id = team.shared ? omp_get_thread_num() : 0;
    team.size = team.shared ? omp_get_num_threads() : 1;
    team.barrier = &barrier;
    double* r = mesh.r.data();
    double* scratch = mg.scratch[static_cast<std::size_t>(team.id)].data();
    double* directionHalo = scratch + 4 * static_cast<Index>(ny);
    double* residualHalo = scratch + 6 * static_cast<Index>(ny);
    int r0 = 0, r1 = 0;
    rowsOf(team, nx, r0, r1);
    const Index k0 = static_cast<Index>(r0) * ny;
    const Index k1 = static_cast<Index>(r1) * ny;

    // Warm start along the last step: v + c d, d = v - vOld (0 on the
    // pads, which go to their new voltage), with the c that minimises the
    // error's energy norm along d, c = d.r0 / d.Ad (r0 = rhs - A v). A
    // fixed c = 1 (linear extrapolation) suits the slow modes; the fast LC
    // modes a step of several ps leaves unresolved flip sign each step and
    // want less. d goes into p: the first pass of the loop (or the end) adds
    // c d to v, and the cycle's first pass makes r0 - c Ad. vOld keeps v at t.
    double* p = mesh.p.data();
    for (Index k = k0; k < k1; ++k) {
      const double now = v[k];
      p[k] = held[k] ? 0.0 : now - vOld[k];
      if (held[k]) v[k] = heldVoltage;
      vOld[k] = now;
    }
    sync(team);
    warmStartRows(op, r0, r1, v, p, rhs, r, q, zeros, rowDot, rowPq);
    sync(team);
    saveResidualHalo(mg, team, r, residualHalo);
    double along = 0.0;  // c
    {
      double dr = 0.0;
      double dq = 0.0;
      for (int i = 0; i < nx; ++i) dr += rowDot[i];
      for (int i = 0; i < nx; ++i) dq += rowPq[i];
      if (dq > 0.0 && std::isfinite(dr / dq)) along = dr / dq;
    }
    sync(team);  // every thread has read rowDot before the cycle writes it
    {
      const ResidualUpdate start{r, q, along, residualHalo};
      cycle(mg, 0, r, z, team, rowDot, rowMax, &start);
    }
    auto sumRows = [nx](const double* rows) {
      double total = 0.0;
      for (int i = 0; i < nx; ++i) total += rows[i];
      return total;
    };
    auto maxRows = [nx](const double* rows) {
      double largest = 0.0;
      for (int i = 0; i < nx; ++i) largest = std::max(largest, rows[i]);
      return largest;
    };
    double rz = sumRows(rowDot);
    double estimate = maxRows(rowMax);
    double rzOld = 0.0;
    int iteration = 0;
    bool finite = std::isfinite(estimate) && std::isfinite(rz);
    // v's update by the last step along p is made in the next pass that
    // reads p (or after the loop); the first is the warm start's c d.
    double alphaPrevious = along;
    while (finite && estimate > mesh.tolerance && iteration < mesh.maxIterations) {
      const double beta = iteration == 0 ? 0.0 : rz / rzOld;
      const bool first = iteration == 0;
      // r and p are updated in place, each in one pass: the rows other
      // threads read from them are copied between the passes, while nobody
      // writes them (r was last written by the last cycle, p by the last
      // direction pass; a barrier separates each copy from the next write).
      saveResidualHalo(mg, team, r, residualHalo);
      directionPass(op, r0, r1, first, beta, alphaPrevious, z, p, directionHalo, v, q, scratch, zeros, rowPq);
      sync(team);
      saveDirectionHalo(p, r0, r1, nx, ny, directionHalo);
      const double alpha = rz / sumRows(rowPq);
      // r' = r - alpha q, made in place by the cycle's first pass.
      const ResidualUpdate update{r, q, alpha, residualHalo};
      rzOld = rz;
      cycle(mg, 0, r, z, team, rowDot, rowMax, &update);
      rz = sumRows(rowDot);
      estimate = maxRows(rowMax);
      finite = std::isfinite(estimate) && std::isfinite(rz) && std::isfinite(alpha);
      alphaPrevious = alpha;
      ++iteration;
    }
    for (Index k = k0; k < k1; ++k) v[k] += alphaPrevious * p[k];
    if (team.id == 0) {
      result.iterations = iteration;
      result.finite = finite;
      result.errorEstimate = estimate;
      result.converged = finite && estimate <= mesh.tolerance;
    }
  }
  return result;
}


// Row i of the right-hand side, without the pads' terms; clears the row's
// charges.
// (No array here overlaps another: __restrict lets the compiler vectorise
// the row without checking.)
MESHVOLT_STEP_CLONES void rightHandSideRow(const TrapezoidalMesh& mesh, int i, const double* __restrict v,
                                          const double* __restrict iX, const double* __restrict iY,
                                          double* __restrict rhs, double* __restrict charge) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const double twoOverH = 2.0 / mesh.dt;
  const double* __restrict mass = mesh.massOverStep.data();
  const double* __restrict wX = mesh.wX.data();
  const double* __restrict carryX = mesh.carryX.data();
  const double* __restrict wY = mesh.wY.data();
  const double* __restrict carryY = mesh.carryY.data();
    const Index row = static_cast<Index>(i) * ny;
    const Index branchRow = static_cast<Index>(i) * (ny - 1);
    // Node (i, j) with the branches that exist around it; on the inner
    // columns every test is a compile-time true (the loop vectorises).
    auto node = [&](int j, auto above, auto below, auto left, auto right) {
      const Index k = row + j;
      double s = mass[k] * v[k] + twoOverH * charge[k];
      if (above) s += wX[k - ny] * (v[k - ny] - v[k]) + carryX[k - ny] * iX[k - ny];  // (i-1,j) enters k
      if (below) s -= wX[k] * (v[k] - v[k + ny]) + carryX[k] * iX[k];                // (i,j) leaves k
      if (left) {                                                                     // (i,j-1) enters k
        const Index e = branchRow + j - 1;
        s += wY[e] * (v[k - 1] - v[k]) + carryY[e] * iY[e];
      }
      if (right) {  // (i,j) leaves k
        const Index e = branchRow + j;
        s -= wY[e] * (v[k] - v[k + 1]) + carryY[e] * iY[e];
      }
      rhs[k] = s;
    };
    const bool above = i > 0;
    const bool below = i + 1 < nx;
    if (above && below && ny >= 3) {
      node(0, std::true_type{}, std::true_type{}, false, true);
      for (int j = 1; j + 1 < ny; ++j) node(j, std::true_type{}, std::true_type{}, std::true_type{}, std::true_type{});
      node(ny - 1, std::true_type{}, std::true_type{}, true, false);
    } else {
      for (int j = 0; j < ny; ++j) node(j, above, below, j > 0, j + 1 < ny);
    }
    std::fill(charge + row, charge + row + ny, 0.0);
}

// Right-hand side from the state at t: (2C/h) v + 2Q/h + sum of +-F over
// the node's branches, then w * the new pad voltage across each pad's edge
// (a pad's own row is its new voltage). Clears the charges it used, row by
// row as it reads them.
void assembleRightHandSide(TrapezoidalMesh& mesh, const double* v, const double* iX, const double* iY,
                           double heldVoltage) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const bool parallel = mesh.parallel;
  double* rhs = mesh.rhs.data();
  double* charge = mesh.charge.data();
  const double* wX = mesh.wX.data();
  const double* wY = mesh.wY.data();
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i) rightHandSideRow(mesh, i, v, iX, iY, rhs, charge);
  // The pads: each free neighbour gets w v_pad' for the edge to the pad.
  const std::uint8_t* held = mesh.held.data();
  for (std::int32_t pad : mesh.heldNodes) {
    const Index k = pad;
    const int i = static_cast<int>(k / ny);
    const int j = static_cast<int>(k % ny);
    if (i > 0 && !held[k - ny]) rhs[k - ny] += wX[k - ny] * heldVoltage;
    if (i + 1 < nx && !held[k + ny]) rhs[k + ny] += wX[k] * heldVoltage;
    if (j > 0 && !held[k - 1]) rhs[k - 1] += wY[static_cast<Index>(i) * (ny - 1) + j - 1] * heldVoltage;
    if (j + 1 < ny && !held[k + 1]) rhs[k + 1] += wY[static_cast<Index>(i) * (ny - 1) + j] * heldVoltage;
  }
  for (std::int32_t pad : mesh.heldNodes) rhs[pad] = heldVoltage;
  addPackageRightHandSide(mesh.package, v, rhs, heldVoltage);
}

// The new branch currents of row i: i' = a i + w (dv' + dv).
MESHVOLT_STEP_CLONES void currentsRow(const TrapezoidalMesh& mesh, int i, const double* v, const double* vOld,
                                     double* iX, double* iY) {
  const int nx = mesh.nx;
  const int ny = mesh.ny;
  const double* decayX = mesh.decayX.data();
  const double* wX = mesh.wX.data();
  const double* decayY = mesh.decayY.data();
  const double* wY = mesh.wY.data();
  const Index row = static_cast<Index>(i) * ny;
  if (i + 1 < nx)
    for (int j = 0; j < ny; ++j) {
      const Index k = row + j;
      iX[k] = decayX[k] * iX[k] + wX[k] * ((v[k] - v[k + ny]) + (vOld[k] - vOld[k + ny]));
    }
  const Index branchRow = static_cast<Index>(i) * (ny - 1);
  for (int j = 0; j + 1 < ny; ++j) {
    const Index k = row + j;
    const Index e = branchRow + j;
    iY[e] = decayY[e] * iY[e] + wY[e] * ((v[k] - v[k + 1]) + (vOld[k] - vOld[k + 1]));
  }
}

void updateCurrents(const TrapezoidalMesh& mesh, const double* v, const double* vOld, double* iX, double* iY) {
  const int nx = mesh.nx;
#pragma omp parallel for schedule(static) if (mesh.parallel)
  for (int i = 0; i < nx; ++i) currentsRow(mesh, i, v, vOld, iX, iY);
}
}  // namespace

TrapezoidalStepResult trapezoidalStep(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                      Array2D<double>& iX, Array2D<double>& iY, double heldVoltage) {
  assembleRightHandSide(mesh, v.data.data(), iX.data.data(), iY.data.data(), heldVoltage);
  const TrapezoidalStepResult result = conjugateGradients(mesh, v.data.data(), vOld.data.data(), heldVoltage);
  ++mesh.steps;
  mesh.iterations += result.iterations;
  mesh.mostIterations = std::max(mesh.mostIterations, result.iterations);
  if (result.converged) {
    updateCurrents(mesh, v.data.data(), vOld.data.data(), iX.data.data(), iY.data.data());
    updatePackageCurrents(mesh.package, v.data.data(), vOld.data.data(), heldVoltage);
  }
  return result;
}
