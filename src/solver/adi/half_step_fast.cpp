#include "solver/adi/half_step_fast.h"

#include <omp.h>

#include "common/simd.h"
#ifdef MESHVOLT_HAVE_AVX2_INTRINSICS
#include <immintrin.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "model/load_pulses.h"
#include "model/state.h"
#include "solver/adi/assembly.h"
#include "model/load_current.h"
#include "solver/adi/design_terms.h"
#include "solver/adi/row_terms.h"

// Every expression below is the literal half-step's expression with the same
// operands in the same order; only where and when it is evaluated differs.
// Comments name the literal term each loop reproduces.

namespace {

// The two hot routines are also built for AVX2 and picked at load time when
// the processor has it (MESHVOLT_VECTOR_CLONES, common/simd.h).

// Lines of the first half-step solved together, their recurrences interleaved.
constexpr int kInterleave = 8;

// Doubles per cache line: a thread's strip of the second half-step starts on
// a line boundary.
constexpr int kColumnAlign = 8;

void buildLoadList(FastKernel& fk, const SimulationState& state) {
  const int nx = state.nx;
  const int ny = state.ny;
  // Counted first so that the list is allocated once at its exact size
  // rather than doubling past it.
  std::size_t count = 0;
  for (const SwitchRecord& rec : state.switchRecord.data) count += rec.active != 0 ? 1 : 0;
  // An old list (or list of records) too short for the new one is freed
  // before the new one is taken, not after, so that both are never held at
  // once, and its pages handed back: a freed block inside the heap stays
  // resident otherwise.
  const bool grows = fk.loads.capacity() < count || fk.loadRecords.capacity() < count;
  if (fk.loads.capacity() < count) std::vector<std::int32_t>().swap(fk.loads);
  if (fk.loadRecords.capacity() < count) std::vector<FastKernel::LoadRecord>().swap(fk.loadRecords);
#ifdef __GLIBC__
  if (grows) malloc_trim(0);
#endif
  fk.loads.clear();
  fk.loads.reserve(count);
  fk.loadRowStart.assign(static_cast<std::size_t>(nx) + 1, 0);
  for (int i = 0; i < nx; ++i) {
    fk.loadRowStart[i] = static_cast<std::int32_t>(fk.loads.size());
    const SwitchRecord* rec = state.switchRecord.row(i);
    for (int j = 0; j < ny; ++j)
      if (rec[j].active != 0) fk.loads.push_back(i * ny + j);
  }
  fk.loadRowStart[nx] = static_cast<std::int32_t>(fk.loads.size());

  // Each load's record, and the loads the block pass's shortcut does not fit.
  const PulseTemplates& t = state.pulseTemplate;
  const int spp = state.stepsPerPeriod;
  fk.loadRecords.clear();
  fk.loadRecords.reserve(count);
  fk.generalLoads.clear();
  for (std::size_t q = 0; q < count; ++q) {
    const auto node = static_cast<std::size_t>(fk.loads[q]);
    const std::int32_t active = state.switchRecord.data[node].active;
    const double amplitude = t.amplitude[node];
    const std::int32_t delay = state.switchDelay.data[node];
    const std::int32_t shape = t.shapeOf[node];
    const bool shapeKnown = shape >= 0 && static_cast<std::size_t>(shape) < t.halfWidth.size();
    const std::int64_t start = shapeKnown ? t.shapeStart[static_cast<std::size_t>(shape)] : 0;
    const std::int64_t twoL = shapeKnown ? 2 * static_cast<std::int64_t>(t.halfWidth[static_cast<std::size_t>(shape)]) : 0;
    const std::int64_t place = static_cast<std::int64_t>(spp) - delay;
    // active * (e * A) is e * (active * A) bit for bit when active is +1 or
    // -1 (both round |e| * |A| and carry the same sign), and outside the pulse
    // active * 0.0 is 0.0 * (active * A) when A > 0: the same signed zero.
    // The record holds 2l, and the place at half-step 0 (at most spp) with
    // the sign, in 16 bits each.
    const bool shortcut = (active == 1 || active == -1) && amplitude > 0 && std::isfinite(amplitude) &&
                          delay >= 0 && delay <= spp && shapeKnown && start >= 0 &&
                          start <= std::numeric_limits<std::uint32_t>::max() && twoL >= 0 &&
                          twoL <= std::numeric_limits<std::uint16_t>::max() &&
                          2 * place + 1 <= std::numeric_limits<std::uint16_t>::max();
    if (shortcut)
      fk.loadRecords.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint16_t>(twoL),
                                static_cast<std::uint16_t>(2 * place + (active < 0 ? 1 : 0))});
    else
      fk.loadRecords.push_back({0, 0, 0});  // reads the shared 0.0; overwritten by the general formula
    if (!shortcut) fk.generalLoads.push_back(static_cast<std::int32_t>(q));
  }
  fk.loadsBuilt = true;
  fk.aheadFirst = -1;  // the held currents belong to the old switching
}

// ---------------------------------------------------------------------------
// Load currents, a block of half-steps ahead.
//
// A switching node's current is a sample of its pulse shape, and the shapes
// fill tens of megabytes: read in the half-steps themselves, each sample is a
// scattered (and, through the node's shape number, dependent) cache miss, and
// the in-pulse test mispredicts. Here the currents of every switching node for
// the next few half-steps are computed in one pass over the load list: each
// load's 8-byte record (made once per half period) is read in sequence, its
// shape lines are requested well ahead from it, no branch depends
// on where in its pulse a node is, and the results go to rows that the
// half-steps then read sequentially. Each value is loadCurrentSample's:
// active times (shape entry times amplitude), or active times 0.0 outside the
// pulse, formed as entry times (active times amplitude), the same double.

// Half-steps per block, and the most memory the block may take per mesh node
// (a block is shortened when nearly every node switches).
constexpr int kAheadSteps = 8;
constexpr int kAheadDoublesPerNode = 2;

// How many loads ahead a load's shape lines are requested.
constexpr std::size_t kAheadDistance = 64;
// Loads whose currents are written a row of the block at a time.
constexpr std::size_t kAheadChunk = 256;
// Loads per thread share are whole multiples of this, so that no two threads
// write one cache line of a row.
constexpr std::size_t kAheadBatch = 8;

MESHVOLT_INLINE int periodPosition(int halfStepIndex, int delay, int spp) {
  // As loadCurrentSample: one subtraction for the usual range, else the remainder.
  int p = halfStepIndex + spp - delay;
  p = (p >= 0 && p < 2 * spp) ? (p >= spp ? p - spp : p) : p % spp;
  return p;
}

// The current of list entry q in half-step k, by the general formula: as
// loadCurrentSample, and 0 for a place before the period's start.
double generalLoadCurrent(const FastKernel& fk, const SimulationState& s, std::size_t q, int k) {
  const PulseTemplates& t = s.pulseTemplate;
  const auto node = static_cast<std::size_t>(fk.loads[q]);
  const std::int32_t shape = t.shapeOf[node];
  const int twoL = 2 * t.halfWidth[static_cast<std::size_t>(shape)];
  const double active = static_cast<double>(s.switchRecord.data[node].active);
  const int p = periodPosition(k, s.switchDelay.data[node], s.stepsPerPeriod);
  const bool inPulse = static_cast<unsigned>(p) <= static_cast<unsigned>(twoL);
  const double product = inPulse ? pulseShape(t, shape)[std::min(p, twoL - p)] * t.amplitude[node] : 0.0;
  return active * (inPulse ? product : 0.0);
}

// Rows [0, count) of the block for n loads of a chunk, row k at out + k *
// stride: load q's current in half-step first + k is its shape's entry at
// place[q] + k (wrapped once into the period; place[q] holds `first` already)
// times sa[q], or the shared 0.0 times sa[q] outside 0 <= p <= twoL[q].
// Scalar form; the AVX2 form below gives the same doubles four loads at a
// time, the shape entries fetched by one gather.
void blockRows(double* out, std::size_t stride, int count, int spp, const std::int32_t* place,
               const std::int32_t* twoL, const std::uint32_t* start, const double* sa, int n, const double* shapes) {
  for (int k = 0; k < count; ++k) {
    double* row = out + static_cast<std::size_t>(k) * stride;
    for (int q = 0; q < n; ++q) {
      int p = place[q] + k;
      p = p >= spp ? p - spp : p;
      const std::size_t inPulseMask = std::size_t{0} - static_cast<std::size_t>(p <= twoL[q]);
      row[q] = shapes[(start[q] + static_cast<std::size_t>(std::min(p, twoL[q] - p))) & inPulseMask] * sa[q];
    }
  }
}

#ifdef MESHVOLT_HAVE_AVX2_INTRINSICS
#define MESHVOLT_AVX2_BLOCK_ROWS 1
MESHVOLT_AVX2_TARGET void blockRowsAvx2(double* out, std::size_t stride, int count, int spp,
                                                   const std::int32_t* place, const std::int32_t* twoL,
                                                   const std::uint32_t* start, const double* sa, int n,
                                                   const double* shapes) {
  // Places run below 2 spp and 2l up to 65535: signed 32-bit compares hold.
  const __m128i period = _mm_set1_epi32(spp);
  const __m128i periodLess1 = _mm_set1_epi32(spp - 1);
  const int whole = n / 4 * 4;
  for (int k = 0; k < count; ++k) {
    double* row = out + static_cast<std::size_t>(k) * stride;
    const __m128i step = _mm_set1_epi32(k);
    for (int q = 0; q < whole; q += 4) {
      __m128i p = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(place + q)), step);
      p = _mm_sub_epi32(p, _mm_and_si128(_mm_cmpgt_epi32(p, periodLess1), period));
      const __m128i width = _mm_loadu_si128(reinterpret_cast<const __m128i*>(twoL + q));
      const __m128i outside = _mm_cmpgt_epi32(p, width);
      const __m128i entry = _mm_min_epi32(p, _mm_sub_epi32(width, p));
      const __m256i index = _mm256_andnot_si256(
          _mm256_cvtepi32_epi64(outside),
          _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(start + q))),
                           _mm256_cvtepi32_epi64(entry)));
      const __m256d value = _mm256_i64gather_pd(shapes, index, 8);
      _mm256_storeu_pd(row + q, _mm256_mul_pd(value, _mm256_loadu_pd(sa + q)));
    }
  }
  // The last few loads of the chunk.
  if (whole < n)
    blockRows(out + whole, stride, count, spp, place + whole, twoL + whole, start + whole, sa + whole, n - whole,
              shapes);
}
#endif

// Rows [0, count) of the block starting at half-step `first`, for the loads
// [begin, end) of the list.
void fillLoadAheadRange(FastKernel& fk, const SimulationState& s, int first, int count, std::size_t begin,
                        std::size_t end) {
  const int spp = s.stepsPerPeriod;
  const std::size_t stride = static_cast<std::size_t>(fk.aheadStride);
  double* out = fk.loadAhead.data();
  const PulseTemplates& t = s.pulseTemplate;
  const std::int32_t* loads = fk.loads.data();
  const FastKernel::LoadRecord* records = fk.loadRecords.data();
  // Outside its pulse a node reads the buffer's leading 0.0, which stays in
  // cache, rather than its own shape: most switching nodes spend most of a
  // block outside their pulse.
  const double* shapes = t.shapeData.data();
  const bool withinPeriod = first >= 0 && first + count <= spp;
  if (withinPeriod) {
    // The entry a load reads at place p of its period, 0 (the shared 0.0)
    // outside its pulse 0 <= p <= 2l; no branch depends on the place.
    auto entryAt = [&](FastKernel::LoadRecord r, int place) {
      const int p = place >= spp ? place - spp : place;
      const int twoL = r.twoL;
      const bool inPulse = static_cast<unsigned>(p) <= static_cast<unsigned>(twoL);
      // A mask, not a choice: the compiler turns a choice into a branch,
      // and whether a node is in its pulse is as good as random from one
      // load to the next.
      const std::size_t inPulseMask = std::size_t{0} - static_cast<std::size_t>(inPulse);
      return (static_cast<std::size_t>(r.start) + static_cast<std::size_t>(std::min(p, twoL - p))) & inPulseMask;
    };
    // The shape lines a load's block reads are requested kAheadDistance loads
    // before it, straight from its record (read in sequence): the entries of
    // the block's first and last half-step (the block is shorter than a
    // line's eight entries, so these two lines hold all of them, but where it
    // turns at the peak). The amplitudes are read in node order, which the
    // hardware prefetches. The prefetches are written in the loops
    // themselves: a function that does nothing but prefetch counts as
    // without effect, and its calls are dropped.
    //
    // The loads go a chunk at a time: first each one's signed amplitude and
    // its record's fields in arrays of their own (and the prefetches), then
    // the chunk's currents row after row of the block, so that each row is
    // written in sequence rather than all rows a value at a time, and four
    // loads' entries can be fetched at once (measured in one run, the forms
    // taking turns: a sixth less time per block than one load at a time, and
    // with the AVX2 rows another sixth; 1000 x 1000, one and two threads).
    const int last = first + count - 1;
    for (std::size_t q = begin; q < end && q < begin + kAheadDistance; ++q) {
      const FastKernel::LoadRecord r = records[q];
      __builtin_prefetch(shapes + entryAt(r, first + (r.placeAndSign >> 1)));
      __builtin_prefetch(shapes + entryAt(r, last + (r.placeAndSign >> 1)));
    }
    double signedAmplitude[kAheadChunk];
    std::int32_t place[kAheadChunk];
    std::int32_t twoL[kAheadChunk];
    std::uint32_t start[kAheadChunk];
#ifdef MESHVOLT_AVX2_BLOCK_ROWS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    const bool vectorRows = fk.vectorBlockRows && avx2;
#endif
    for (std::size_t chunk = begin; chunk < end; chunk += kAheadChunk) {
      const std::size_t chunkEnd = std::min(end, chunk + kAheadChunk);
      for (std::size_t q = chunk; q < chunkEnd; ++q) {
        if (q + kAheadDistance < end) {
          const FastKernel::LoadRecord r = records[q + kAheadDistance];
          __builtin_prefetch(shapes + entryAt(r, first + (r.placeAndSign >> 1)));
          __builtin_prefetch(shapes + entryAt(r, last + (r.placeAndSign >> 1)));
        }
        // -A by flipping the sign bit, which is what negation does, without
        // a branch on the sign (random from one load to the next; a
        // mispredicted branch per load cost about a tenth of the pass).
        const FastKernel::LoadRecord r = records[q];
        const double amplitude = t.amplitude[static_cast<std::size_t>(loads[q])];
        signedAmplitude[q - chunk] =
            std::bit_cast<double>(std::bit_cast<std::uint64_t>(amplitude) ^ (std::uint64_t{r.placeAndSign & 1u} << 63));
        place[q - chunk] = first + (r.placeAndSign >> 1);
        twoL[q - chunk] = r.twoL;
        start[q - chunk] = r.start;
      }
      const int n = static_cast<int>(chunkEnd - chunk);
#ifdef MESHVOLT_AVX2_BLOCK_ROWS
      if (vectorRows) {
        blockRowsAvx2(out + chunk, stride, count, spp, place, twoL, start, signedAmplitude, n, shapes);
        continue;
      }
#endif
      blockRows(out + chunk, stride, count, spp, place, twoL, start, signedAmplitude, n, shapes);
    }
  }
  // The loads the shortcut does not fit, or a block not within the period.
  const std::int32_t* general = fk.generalLoads.data();
  const std::int32_t* generalEnd = general + fk.generalLoads.size();
  if (withinPeriod) {
    general = std::lower_bound(general, generalEnd, static_cast<std::int32_t>(begin));
    generalEnd = std::lower_bound(general, generalEnd, static_cast<std::int32_t>(end));
    for (; general != generalEnd; ++general)
      for (int k = 0; k < count; ++k)
        out[static_cast<std::size_t>(k) * stride + static_cast<std::size_t>(*general)] =
            generalLoadCurrent(fk, s, static_cast<std::size_t>(*general), first + k);
  } else {
    for (std::size_t q = begin; q < end; ++q)
      for (int k = 0; k < count; ++k) out[static_cast<std::size_t>(k) * stride + q] = generalLoadCurrent(fk, s, q, first + k);
  }
}

// Makes sure the held block covers half-step k and returns the row of k.
const double* loadCurrentsAt(FastKernel& fk, const SimulationState& s, int k) {
  if (fk.aheadFirst >= 0 && k >= fk.aheadFirst && k < fk.aheadFirst + fk.aheadCount)
    return fk.loadAhead.data() + static_cast<std::size_t>(k - fk.aheadFirst) * fk.aheadStride;
  const std::size_t loadCount = fk.loads.size();
  const long long nodes = static_cast<long long>(fk.nx) * fk.ny;
  // Not past the end of the half period: the block evaluates the same samples
  // the half-steps would, no others.
  int count = kAheadSteps;
  if (loadCount > 0) count = static_cast<int>(std::min<long long>(count, kAheadDoublesPerNode * nodes /
                                                                            static_cast<long long>(loadCount)));
  const int spp = s.stepsPerPeriod;
  if (k < spp) count = std::min(count, spp - k);
  count = std::max(count, 1);
  const std::size_t needed = loadCount * static_cast<std::size_t>(count);
  if (fk.loadAhead.capacity() < needed) {
    std::vector<double>().swap(fk.loadAhead);  // no copy of the old block on the way
    fk.loadAhead.reserve(std::max(needed, static_cast<std::size_t>(kAheadDoublesPerNode * nodes)));
  }
  fk.loadAhead.resize(needed);
  fk.aheadStride = static_cast<int>(loadCount);
  fk.aheadFirst = k;
  fk.aheadCount = count;
  const bool parallel = nodes >= fk.parallelNodes && loadCount >= 4 * kAheadBatch;
#pragma omp parallel if (parallel)
  {
    const auto threads = static_cast<std::size_t>(omp_get_num_threads());
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t batches = (loadCount + kAheadBatch - 1) / kAheadBatch;
    const std::size_t begin = std::min(loadCount, batches * t / threads * kAheadBatch);
    const std::size_t end = std::min(loadCount, batches * (t + 1) / threads * kAheadBatch);
    if (begin < end) fillLoadAheadRange(fk, s, k, count, begin, end);
  }
  return fk.loadAhead.data();
}

// ---------------------------------------------------------------------------
// First half-step pieces, one row i (line i) at a time.


// iXHalf row i = (aX * iX - 2dt * (v[i+1] - v[i])) / denX.
MESHVOLT_INLINE void xCurrentsFromStart(const FastKernel& fk, SimulationState& s, int i) {
  branchCurrents(fk.aX.row(i), fk.denX.row(i), s.iX.row(i), s.v.row(i), s.v.row(i + 1), s.iXHalf.row(i), 0, fk.ny,
                 fk.twoDt);
}

// Right-hand side of line i, written over the row of vHalf it solves for;
// `current` holds this half-step's load currents in list order.
MESHVOLT_INLINE void firstRightHandSide(FastKernel& fk, SimulationState& s, int i, const double* __restrict current) {
  const int nx = fk.nx;
  const int ny = fk.ny;
  const int firstJ = i == 0 && fk.padAtOrigin ? 1 : 0;  // the pad line leaves out the supply pad
  double* __restrict out = s.vHalf.row(i);
  // S = Sx + Sy: the net start-of-step x-branch current leaving the node
  // plus the carried-over part of the implicit y-branch currents.
  firstHalfStepSums(out, i <= nx - 2 ? s.iX.row(i) : nullptr, i >= 1 ? s.iX.row(i - 1) : nullptr, fk.decayY.row(i),
                    s.iY.row(i), i, nx, ny, firstJ);

  // S = S - J for the switching nodes of the row only.
  const std::int32_t* loads = fk.loads.data();
  subtractLoadCurrents(out, loads + fk.loadRowStart[i], loads + fk.loadRowStart[i + 1], i * ny, firstJ, ny,
                       [&](const std::int32_t* load) { return current[load - loads]; });
  if (s.design.active) designSources(s.design, i, ny, firstJ, ny, out + firstJ, true);

  // b = v - dt * S / (2 C).
  lineRightHandSide(out, s.v.row(i), s.cNode.row(i), fk.dt, firstJ, ny);
  // Node (0,1) is coupled to the supply pad, whose voltage is imposed.
  if (firstJ == 1) out[1] = withPadCoupling(out[1], fk.dtSquared, s.vHalf(0, 0), fk.padDenY);
  if (s.design.active) designSupply(s.design, i, ny, firstJ, ny, out + firstJ, fk.dtSquared, true);
}

// Forward sweep and back substitution of R lines at once, in place on x: line
// q's right-hand side and factors start `stride` doubles after line q-1's.
// One base per array and one offset per line keep every address in a
// register.
template <int R>
MESHVOLT_INLINE void solveLines(double* __restrict x, const double* __restrict up, const double* __restrict dg,
                                const double* __restrict lo, std::ptrdiff_t stride, int n) {
  std::ptrdiff_t line[R];
  double carry[R];
  for (int q = 0; q < R; ++q) {
    line[q] = q * stride;
    carry[q] = x[line[q]];
  }
  for (int r = 1; r < n; ++r)
    for (int q = 0; q < R; ++q) {
      const double t = x[line[q] + r] - lo[line[q] + r] * carry[q];
      x[line[q] + r] = t;
      carry[q] = t;
    }
  for (int q = 0; q < R; ++q) {
    carry[q] = x[line[q] + n - 1] * dg[line[q] + n - 1];
    x[line[q] + n - 1] = carry[q];
  }
  for (int r = n - 2; r >= 0; --r)
    for (int q = 0; q < R; ++q) {
      const double t = (x[line[q] + r] - up[line[q] + r] * carry[q]) * dg[line[q] + r];
      x[line[q] + r] = t;
      carry[q] = t;
    }
}

// iYHalf row i = (aY * iY - 2dt * (vHalf[j+1] - vHalf[j])) / denY.
MESHVOLT_INLINE void yCurrentsFromMiddle(const FastKernel& fk, SimulationState& s, int i) {
  const double* vh = s.vHalf.row(i);
  branchCurrents(fk.aY.row(i), fk.denY.row(i), s.iY.row(i), vh, vh + 1, s.iYHalf.row(i), 0, fk.ny - 1, fk.twoDt);
}

// Lines [first, first + count) of the first half-step, count <= kInterleave.
MESHVOLT_VECTOR_CLONES void firstHalfStepLines(FastKernel& fk, SimulationState& s, int first, int count,
                                               const double* current) {
  const int nx = fk.nx;
  for (int i = first; i < first + count; ++i) {
    if (i <= nx - 2) xCurrentsFromStart(fk, s, i);
    firstRightHandSide(fk, s, i, current);
  }
  const int n = fk.ny;
  const std::ptrdiff_t stride = s.vHalf.cols;
  int row = first;
  if (row == 0 && fk.padAtOrigin) {  // the pad line leaves out the supply pad: solve it on its own
    solveLines<1>(s.vHalf.row(0) + 1, fk.jUpper.row(0) + 1, fk.jDiag.row(0) + 1, fk.jLower.row(0) + 1, stride, n - 1);
    ++row;
  }
  // The other lines are consecutive rows of vHalf and of the factors.
  const int end = first + count;
  if (end - row == kInterleave) {
    solveLines<kInterleave>(s.vHalf.row(row), fk.jUpper.row(row), fk.jDiag.row(row), fk.jLower.row(row), stride, n);
    row += kInterleave;
  }
  for (; end - row >= 4; row += 4)
    solveLines<4>(s.vHalf.row(row), fk.jUpper.row(row), fk.jDiag.row(row), fk.jLower.row(row), stride, n);
  for (; row < end; ++row)
    solveLines<1>(s.vHalf.row(row), fk.jUpper.row(row), fk.jDiag.row(row), fk.jLower.row(row), stride, n);
  for (int i = first; i < first + count; ++i) {
    yCurrentsFromMiddle(fk, s, i);
    if (s.design.active) designPadCurrents(s.design, i, n, 0, n, s.vHalf.row(i), fk.twoDt, true);
  }
}

// ---------------------------------------------------------------------------
// Second half-step: a thread's strip of columns [j0, j1), all rows.

// Forward part, rows [iBegin, iEnd): row by row, iY, right-hand side and
// forward sweep of every line. Row i needs rows i-1 and i of the first
// half-step done, and row i-1 of this part.
MESHVOLT_VECTOR_CLONES void secondHalfStepForward(FastKernel& fk, SimulationState& s, int j0, int j1, int iBegin,
                                                  int iEnd, const double* __restrict current) {
  const int nx = fk.nx;
  const int ny = fk.ny;
  const double dt = fk.dt;
  const double twoDt = fk.twoDt;
  const int branchEnd = std::min(j1, ny - 1);  // y-branches j = 0 .. ny-2

  for (int i = iBegin; i < iEnd; ++i) {
    // iY = (aY * iYHalf - 2dt * (vHalf[j+1] - vHalf[j])) / denY.
    const double* vh = s.vHalf.row(i);
    branchCurrents(fk.aY.row(i), fk.denY.row(i), s.iYHalf.row(i), vh, vh + 1, s.iY.row(i), j0, branchEnd, twoDt);
    // Package pad currents at the end of the step, explicit like the y-branches.
    if (s.design.active) designPadCurrents(s.design, i, ny, j0, j1, vh + j0, twoDt, false);

    // S = Sy + Sx, written over the row of v it solves for. Row 0 leaves out
    // the supply pad (0,0).
    const int start = (i == 0 && j0 == 0 && fk.padAtOrigin) ? 1 : j0;
    double* __restrict out = s.v.row(i);
    secondHalfStepSums(out, s.iYHalf.row(i), i <= nx - 2 ? fk.decayX.row(i) : nullptr,
                       i <= nx - 2 ? s.iXHalf.row(i) : nullptr, i >= 1 ? fk.decayX.row(i - 1) : nullptr,
                       i >= 1 ? s.iXHalf.row(i - 1) : nullptr, i, nx, ny, start, j1);

    // S = S - J for the switching nodes of the strip's part of the row.
    const std::int32_t* loads = fk.loads.data();
    subtractLoadCurrents(out, loads + fk.loadRowStart[i], loads + fk.loadRowStart[i + 1], i * ny, start, j1,
                         [&](const std::int32_t* load) { return current[load - loads]; });
    if (s.design.active) designSources(s.design, i, ny, start, j1, out + start, false);

    // b = vHalf - dt * S / (2 C).
    lineRightHandSide(out, s.vHalf.row(i), s.cNode.row(i), dt, start, j1);
    // Node (1,0) is coupled to the supply pad, whose voltage is imposed.
    const bool padRow = i == 1 && j0 == 0 && fk.padAtOrigin;
    if (padRow) out[0] = withPadCoupling(out[0], fk.dtSquared, s.vHalf(0, 0), fk.padDenX);
    if (s.design.active) designSupply(s.design, i, ny, start, j1, out + start, fk.dtSquared, false);

    // Forward sweep: x[r] = b[r] - lower[r] * x[r-1]; every line's first row
    // (row 0, and node (1,0) of the pad line) keeps its b.
    if (i >= 1) {
      const int sweepStart = padRow ? 1 : j0;
      const double* __restrict lo = fk.iLower.row(i);
      const double* __restrict above = s.v.row(i - 1);
      for (int j = sweepStart; j < j1; ++j) out[j] = out[j] - lo[j] * above[j];
    }
  }

}

// Back substitution, last row up, then iX of each row once both of its
// nodes hold their end-of-step voltages.
MESHVOLT_VECTOR_CLONES void secondHalfStepBack(FastKernel& fk, SimulationState& s, int j0, int j1) {
  const int nx = fk.nx;
  const double twoDt = fk.twoDt;
  for (int i = nx - 1; i >= 0; --i) {
    double* x = s.v.row(i);
    const int start = (i == 0 && j0 == 0 && fk.padAtOrigin) ? 1 : j0;
    const bool last = i == nx - 1;
    const double* below = last ? nullptr : s.v.row(i + 1);
    backSubstituteRow(x, fk.iDiag.row(i), last ? nullptr : fk.iUpper.row(i), below, start, j1);
    // iX = (aX * iXHalf - 2dt * (v[i+1] - v[i])) / denX.
    if (!last) branchCurrents(fk.aX.row(i), fk.denX.row(i), s.iXHalf.row(i), x, below, s.iX.row(i), j0, j1, twoDt);
  }
}

void secondHalfStepStrip(FastKernel& fk, SimulationState& s, int j0, int j1, const double* current) {
  secondHalfStepForward(fk, s, j0, j1, 0, fk.nx, current);
  secondHalfStepBack(fk, s, j0, j1);
}

}  // namespace

namespace {

// a = 4L - dt R, den = 4L + dt R and decay = a / den of every branch of one
// family, each the same double the literal half-steps compute. With release
// the L and R arrays become a and den in place (the branch values are then
// gone), so that only decay takes new memory.
void branchTerms(Array2D<double>& l, Array2D<double>& r, double dt, bool release, Array2D<double>& a,
                 Array2D<double>& den, Array2D<double>& decay) {
  decay = Array2D<double>(l.rows, l.cols, 0.0);
  if (!release) {
    a = l;
    den = r;
  } else {
    a = std::move(l);
    den = std::move(r);
    l = Array2D<double>{};
    r = Array2D<double>{};
  }
  const std::size_t count = a.data.size();
  for (std::size_t k = 0; k < count; ++k) {
    const double lk = a.data[k];
    const double rk = den.data[k];
    a.data[k] = branchCarry(lk, rk, dt);
    den.data[k] = branchDen(lk, rk, dt);
    decay.data[k] = branchDecay(lk, rk, dt);
  }
}

// Diagonal d (0 upper, 1 diag, 2 lower) of line `line` of a family, as the
// vector that holds it.
std::vector<double>& lineArray(LineFamily& family, int line, int lineCount, int d) {
  if (line == 0 || line == lineCount - 1) {
    TriSystem& system = line == 0 ? family.first : family.last;
    return d == 0 ? system.upper : d == 1 ? system.diag : system.lower;
  }
  return family.inner[static_cast<std::size_t>(3 * (line - 1) + d)];
}

}  // namespace

int prepareFastKernel(SimulationState& state, bool releaseSources) {
  FastKernel& fk = state.fastKernel;
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  fk.nx = nx;
  fk.ny = ny;
  fk.dt = dt;
  fk.twoDt = 2.0 * dt;
  fk.dtSquared = dt * dt;
  fk.padAtOrigin = state.padAtOrigin;
  fk.padDenY = denY(state.lY, state.rY, 0, 0, dt) * state.cNode(0, 1);
  fk.padDenX = denX(state.lX, state.rX, 0, 0, dt) * state.cNode(1, 0);
  branchTerms(state.lX, state.rX, dt, releaseSources, fk.aX, fk.denX, fk.decayX);
  branchTerms(state.lY, state.rY, dt, releaseSources, fk.aY, fk.denY, fk.decayY);

  // One diagonal at a time, each line's array freed once copied, so that at
  // most one extra diagonal's worth of memory is held at any moment.
  Array2D<double> FastKernel::*const targets[3] = {&FastKernel::iUpper, &FastKernel::iDiag, &FastKernel::iLower};
  for (int d = 0; d < 3; ++d) {
    Array2D<double>& target = fk.*targets[d];
    target = Array2D<double>(nx, ny, 0.0);
    for (int j = 0; j < ny; ++j) {
      std::vector<double>& source = lineArray(state.iLineSystems, j, ny, d);
      const int firstI = j == 0 && state.padAtOrigin ? 1 : 0;  // the pad line leaves out the supply pad
      for (std::size_t r = 0; r < source.size(); ++r) target(static_cast<int>(r) + firstI, j) = source[r];
      if (releaseSources) std::vector<double>().swap(source);
    }
    // The freed line arrays are small blocks in the middle of the heap: hand
    // their pages back now, before the next diagonal takes new memory, or
    // they stay resident unused and the peak grows by all three.
#ifdef __GLIBC__
    if (releaseSources) malloc_trim(0);
#endif
  }
  if (releaseSources) state.iLineSystems = LineFamily{};
  // The same for the jLineSystems, line i becoming row i.
  Array2D<double> FastKernel::*const jTargets[3] = {&FastKernel::jUpper, &FastKernel::jDiag, &FastKernel::jLower};
  for (int d = 0; d < 3; ++d) {
    Array2D<double>& target = fk.*jTargets[d];
    target = Array2D<double>(nx, ny, 0.0);
    for (int i = 0; i < nx; ++i) {
      std::vector<double>& source = lineArray(state.jLineSystems, i, nx, d);
      const int firstJ = i == 0 && state.padAtOrigin ? 1 : 0;  // the pad line leaves out the supply pad
      std::copy(source.begin(), source.end(), target.row(i) + firstJ);
      if (releaseSources) std::vector<double>().swap(source);
      // The freed lines' pages go back every few lines, not only at the
      // end, or all of them stay resident beside the whole new array.
#ifdef __GLIBC__
      if (releaseSources && i % 64 == 63) malloc_trim(0);
#endif
    }
#ifdef __GLIBC__
    if (releaseSources) malloc_trim(0);
#endif
  }
  if (releaseSources) state.jLineSystems = LineFamily{};
  fk.loads.clear();
  fk.loadRowStart.clear();
  fk.loadsBuilt = false;
  fk.aheadFirst = -1;
  fk.loadsReadyFor = -1;
  return 1;
}

int fastLoadCurrents(SimulationState& state, int halfStepIndex) {
  FastKernel& fk = state.fastKernel;
  if (fk.nx != state.nx || fk.ny != state.ny) prepareFastKernel(state, false);
  // The switching was redrawn just before half-step 0 of a half period.
  if (halfStepIndex == 0 || !fk.loadsBuilt) buildLoadList(fk, state);
  loadCurrentsAt(fk, state, halfStepIndex);
  fk.loadsReadyFor = halfStepIndex;
  return 1;
}

int fastFirstHalfStep(SimulationState& state, int halfStepIndex) {
  FastKernel& fk = state.fastKernel;
  if (fk.nx != state.nx || fk.ny != state.ny || fk.loadsReadyFor != halfStepIndex)
    fastLoadCurrents(state, halfStepIndex);
  fk.loadsReadyFor = -1;
  const double* current = loadCurrentsAt(fk, state, halfStepIndex);
  const int nx = fk.nx;
  const int groups = (nx + kInterleave - 1) / kInterleave;
  const bool parallel = static_cast<long long>(fk.nx) * fk.ny >= fk.parallelNodes;
#pragma omp parallel for schedule(static) if (parallel)
  for (int g = 0; g < groups; ++g) {
    const int first = g * kInterleave;
    firstHalfStepLines(fk, state, first, std::min(kInterleave, nx - first), current);
  }
  return 1;
}

namespace {

// Where thread t's strip of columns of the second half-step starts. Strip
// boundaries fall on cache line boundaries of v (and of every row of v and iX
// when rows are whole lines), so that two threads do not write the same line.
// The boundaries only decide who does a column, never how.
int stripBoundary(const SimulationState& state, int t, int threads) {
  const int ny = state.ny;
  if (t <= 0) return 0;
  if (t >= threads) return ny;
  const auto misalignment = static_cast<int>((reinterpret_cast<std::uintptr_t>(state.v.data.data()) / sizeof(double)) %
                                             kColumnAlign);
  const int even = static_cast<int>(static_cast<long long>(ny) * t / threads);
  const int aligned = (even + misalignment + kColumnAlign - 1) / kColumnAlign * kColumnAlign - misalignment;
  return std::min(ny, aligned);
}

// The supply pad's move between the half-steps: v(0,0) takes vHalf(0,0), and
// vHalf(0,0) the supply at the end of the second half-step.
void advancePad(SimulationState& state, double padEnd) {
  if (!state.padAtOrigin) return;
  state.v(0, 0) = state.vHalf(0, 0);
  state.vHalf(0, 0) = padEnd;
}

}  // namespace

int fastSecondHalfStep(SimulationState& state, int halfStepIndex) {
  FastKernel& fk = state.fastKernel;
  if (fk.nx != state.nx || fk.ny != state.ny) prepareFastKernel(state, false);
  if (!fk.loadsBuilt) buildLoadList(fk, state);
  fk.loadsReadyFor = -1;
  const double* current = loadCurrentsAt(fk, state, halfStepIndex);
  const bool parallel = static_cast<long long>(fk.nx) * fk.ny >= fk.parallelNodes;
#pragma omp parallel if (parallel)
  {
    const int threads = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const int j0 = stripBoundary(state, t, threads);
    const int j1 = stripBoundary(state, t + 1, threads);
    if (j0 < j1) secondHalfStepStrip(fk, state, j0, j1, current);
  }
  return 1;
}

int fastTimeStep(SimulationState& state, int halfStepIndex, double padEnd) {
  FastKernel& fk = state.fastKernel;
  const int k = halfStepIndex;
  if (fk.nx != state.nx || fk.ny != state.ny || fk.loadsReadyFor != k) fastLoadCurrents(state, k);
  const double* current = loadCurrentsAt(fk, state, k);
  // Both half-steps' load currents must be held at once; a block that ends
  // with half-step k (an odd number of half-steps) leaves this step unfused.
  // So does more than one thread: the first half-step shares rows among the
  // threads and the forward part columns, so every block would need a
  // barrier and read rows another core made; measured, two threads ran
  // slower fused than apart (and far slower when the cores are shared).
  const bool parallel = static_cast<long long>(fk.nx) * fk.ny >= fk.parallelNodes;
  if (state.design.active || k + 1 >= fk.aheadFirst + fk.aheadCount || (parallel && omp_get_max_threads() > 1)) {
    fastFirstHalfStep(state, k);
    advancePad(state, padEnd);
    fastSecondHalfStep(state, k + 1);
    return 1;
  }
  fk.loadsReadyFor = -1;
  const double* nextCurrent = current + fk.aheadStride;
  const int nx = fk.nx;
  // Each group of lines of the first half-step, then the second half-step's
  // forward part of the same rows while they are still in cache (row i of it
  // needs rows i-1 and i of the first half-step; the first half-step of the
  // next group reads nothing it writes: v of its own rows and the next, iX
  // and iY of its own rows). The pad moves on once the first group is done:
  // row 0 is the only row that reads it in the first half-step.
  for (int first = 0; first < nx; first += kInterleave) {
    const int end = std::min(nx, first + kInterleave);
    firstHalfStepLines(fk, state, first, end - first, current);
    if (first == 0) advancePad(state, padEnd);
    secondHalfStepForward(fk, state, 0, fk.ny, first, end, nextCurrent);
  }
  secondHalfStepBack(fk, state, 0, fk.ny);
  return 1;
}
