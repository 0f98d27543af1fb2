#include "solver/trapezoidal/vcycle.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "solver/trapezoidal/coarsest_solve.h"
#include "solver/trapezoidal/fixed_order_sums.h"
#include "solver/trapezoidal/rank_rows.h"

namespace trapezoidal_detail {

namespace {

// x = M b on level l: the pre-smoothing, the coarse level's cycle, the
// correction and the post-smoothing (a V-cycle). b is the conjugate
// gradients' residual (double) on the finest level, a coarse right-hand
// side (float) below it.
template <class B>
void cycle(Multigrid& mg, std::size_t l, const B* b, float* x, const Team& team, double* rowDot, double* rowMax,
           const ResidualUpdate* update = nullptr) {
  const Zeros zeros{mg.zeros.data(), mg.zerosFloat.data()};
  if (l + 1 == mg.levels.size()) {
    if (doesSoloWork(team)) {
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
    sync(team, Meeting{0, 0});  // every rank solved it whole
    return;
  }
  const Smoother& op = mg.levels[l].smoother;
  const long long nodes = static_cast<long long>(op.nx) * op.ny;
  const bool whole = team.ranks != nullptr ? static_cast<int>(l) >= team.ranks->wholeLevel
                                           : nodes < mg.settings.parallelLevelNodes;
  if (team.shared && whole) {
    // Too small to share: one thread (or every rank) does this level and
    // all below it.
    if (doesSoloWork(team)) cycle(mg, l, b, x, soloTeam(), rowDot, rowMax, update);
    sync(team, Meeting{0, 0});  // every rank did it whole
    return;
  }
  double* scratch = mg.scratch[static_cast<std::size_t>(scratchSlot(team))].data();
  float* rows = mg.scratchFloat[static_cast<std::size_t>(scratchSlot(team))].data();
  MultigridLevel& coarse = mg.levels[l + 1];
  const float* bs = nullptr;  // b as the sweeps read it
  if constexpr (std::is_same_v<B, double>) {
    if (update != nullptr) b = update->r;
    bs = mg.fineRhs.data();
  } else {
    bs = b;
  }
  restrictPreSmoothed(op, coarse.smoother, b, coarse.b.data(), team, scratch, rows, zeros, update,
                      mg.fineRhs.data());
  // Across ranks: the coarse right-hand side's rows beside each slab (or all
  // of it, on the level every rank does whole); from the finest level also
  // the rounded right-hand side the post-smoothing reads and the residual the
  // next iteration's update reads, which no pass writes before then.
  const int coarseLevel = static_cast<int>(l) + 1;
  sync(team, Meeting{roleCoarseRhs | (l == 0 ? roleFineRhs | roleResidual : 0u), coarseLevel});
  cycle<float>(mg, l + 1, coarse.b.data(), coarse.x.data(), team, nullptr, nullptr);
  prolongAndSmooth(op, coarse.smoother, b, bs, coarse.x.data(), x, team, rows, zeros, rowDot, rowMax);
  // The correction's rows beside each slab for the finer level's
  // prolongation; from the finest level the preconditioned residual's (the
  // direction pass) and every row's sums.
  if (l == 0)
    sync(team, Meeting{rolePreconditioned | roleRowDot | roleRowMax, 0});
  else
    sync(team, Meeting{roleCorrection, static_cast<int>(l)});
}

}  // namespace

void cycleFinest(Multigrid& mg, const double* b, float* z, const Team& team, double* rowDot, double* rowMax,
                 const ResidualUpdate* update) {
  cycle(mg, 0, b, z, team, rowDot, rowMax, update);
}

void saveResidualHalo(const Multigrid& mg, const Team& team, const double* r, double* halo) {
  if (mg.levels.size() < 2 || !team.shared) return;
  const Smoother& op = mg.levels[0].smoother;
  if (static_cast<long long>(op.nx) * op.ny < mg.settings.parallelLevelNodes) return;  // one thread does every row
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

// In double, four rows made by a pass, two rows of the old search direction
// and four of the old residual from the neighbouring blocks.
void prepareScratch(Multigrid& mg, int threads) {
  const std::size_t ny = mg.levels.empty() ? 0 : static_cast<std::size_t>(mg.levels[0].op.ny);
  if (mg.scratch.size() < static_cast<std::size_t>(threads)) mg.scratch.resize(static_cast<std::size_t>(threads));
  if (mg.scratchFloat.size() < static_cast<std::size_t>(threads))
    mg.scratchFloat.resize(static_cast<std::size_t>(threads));
  for (std::vector<double>& s : mg.scratch)
    if (s.size() < 10 * ny) s.assign(10 * ny, 0.0);
  for (std::vector<float>& s : mg.scratchFloat)
    if (s.size() < 16 * ny) s.assign(16 * ny, 0.0f);
}


}  // namespace trapezoidal_detail

void multigridPrecondition(Multigrid& mg, const double* r, double* z) {
  trapezoidal_detail::prepareScratch(mg, 1);
  std::vector<float> x(static_cast<std::size_t>(mg.levels[0].op.nx) * mg.levels[0].op.ny);
  trapezoidal_detail::cycleFinest(mg, r, x.data(), trapezoidal_detail::soloTeam(), nullptr, nullptr, nullptr);
  std::copy(x.begin(), x.end(), z);
}
