/*
 * Plans how ranks share the multigrid solve by rows. One level is chosen to be done whole by every
 * rank, its rows are split evenly, and each finer level's slabs are twice the coarser ones. At a
 * meeting, each pair of ranks derives the same ranges of rows to move, and the actual moving is
 * left to the caller's exchange callback.
 */
#include "solver/trapezoidal/rank_rows.h"

#include <algorithm>

#include "solver/trapezoidal/thread_team.h"

namespace trapezoidal_detail {

int firstWholeLevel(const Multigrid& mg, long long wholeBelowNodes) {
  const long long below = std::max(wholeBelowNodes, mg.settings.parallelLevelNodes);
  const int levels = static_cast<int>(mg.levels.size());
  for (int l = 0; l < levels; ++l) {
    const Smoother& s = mg.levels[static_cast<std::size_t>(l)].smoother;
    // The first level smaller than the threshold is taken, and the coarsest level is taken
    // whatever its size. The final return is reached only when there are no levels.
    if (l + 1 == levels || static_cast<long long>(s.nx) * s.ny < below) return l;
  }
  return 0;
}

void planRankRows(RankRows& ranks, const Multigrid& mg, int rank, int size, long long wholeBelowNodes) {
  ranks.rank = rank;
  ranks.size = size;
  ranks.wholeLevel = firstWholeLevel(mg, wholeBelowNodes);
  const std::size_t levels = mg.levels.size();
  ranks.levelRows.assign(levels, 0);
  for (std::size_t l = 0; l < levels; ++l) ranks.levelRows[l] = mg.levels[l].smoother.nx;
  ranks.blocks.assign(levels, std::vector<RowBlock>(static_cast<std::size_t>(size)));
  const std::size_t base = static_cast<std::size_t>(ranks.wholeLevel);
  const long long baseRows = ranks.levelRows[base];
  // The slabs use an even split of q*rows/size, so 10 rows on 3 ranks gives [0,3), [3,6) and
  // [6,10).
  for (int q = 0; q < size; ++q)
    ranks.blocks[base][static_cast<std::size_t>(q)] = {static_cast<int>(baseRows * q / size),
                                                       static_cast<int>(baseRows * (q + 1) / size)};
  // The loop walks from the whole level up to level 0, doubling each coarse slab and clamping it
  // at the finer level's row count. A coarse slab [5,10) becomes [10,19) on a 19-row level.
  // Coarser levels keep empty blocks.
  for (std::size_t l = base; l-- > 0;) {
    const int rows = ranks.levelRows[l];
    for (int q = 0; q < size; ++q) {
      const RowBlock c = ranks.blocks[l + 1][static_cast<std::size_t>(q)];
      ranks.blocks[l][static_cast<std::size_t>(q)] = {std::min(2 * c.begin, rows), std::min(2 * c.end, rows)};
    }
  }
}

// The level is found by its row count, and the first match from the finest level wins. A count
// that matches no level falls back to an even split of that count.
void rankRowsOf(const RankRows& ranks, int count, int& begin, int& end) {
  for (std::size_t l = 0; l < ranks.levelRows.size(); ++l)
    if (ranks.levelRows[l] == count) {
      const RowBlock b = ranks.blocks[l][static_cast<std::size_t>(ranks.rank)];
      begin = b.begin;
      end = b.end;
      return;
    }
  begin = static_cast<int>(static_cast<long long>(count) * ranks.rank / ranks.size);
  end = static_cast<int>(static_cast<long long>(count) * (ranks.rank + 1) / ranks.size);
}

void exchangeRankRows(const RankRows& ranks, Meeting meeting) {
  // Nothing moves when the meeting names no roles, when there is one rank, or when no transport is
  // set.
  if (meeting.roles == 0 || ranks.size == 1) return;
  if (ranks.exchange != nullptr) ranks.exchange(ranks, meeting, ranks.context);
}

int transferRanges(const RankRows& ranks, const RankArray& a, int from, int to, RowBlock out[2]) {
  if (from == to) return 0;
  const int rows = ranks.levelRows[static_cast<std::size_t>(a.level)];
  const RowBlock own = slabOf(ranks, a, to);
  const RowBlock source = slabOf(ranks, a, from);
  RowBlock wanted[2];
  // A whole array is read everywhere outside the own slab, and for a wholeOnRoot array this holds
  // on rank 0 only. Otherwise a rank reads up to rankHaloRows rows on each side, so slab [6,12) of
  // 20 rows wants [4,6) and [12,14).
  if (a.whole || (a.wholeOnRoot && to == 0)) {
    wanted[0] = {0, own.begin};
    wanted[1] = {own.end, rows};
  } else {
    if (own.begin >= own.end) return 0;  // a rank without rows on the level reads none
    wanted[0] = {std::max(own.begin - rankHaloRows, 0), own.begin};
    wanted[1] = {own.end, std::min(own.end + rankHaloRows, rows)};
  }
  int count = 0;
  for (const RowBlock& w : wanted) {
    // Only the part of each wanted range that the source owns is sent, which yields 0, 1 or 2
    // ranges.
    const RowBlock r{std::max(w.begin, source.begin), std::min(w.end, source.end)};
    if (r.begin < r.end) out[count++] = r;
  }
  return count;
}

std::vector<RankArray> solveArrays(TrapezoidalMesh& mesh, double* v, const RankRows& ranks) {
  Multigrid& mg = mesh.multigrid;
  const int ny = mesh.ny;
  const int d = static_cast<int>(sizeof(double));
  const int f = static_cast<int>(sizeof(float));
  std::vector<RankArray> arrays = {
      {v, d, ny, 0, false, roleSolution},
      {mesh.p.data(), d, ny, 0, false, roleDirection},
      {mesh.q.data(), d, ny, 0, false, roleProduct},
      {mesh.r.data(), d, ny, 0, false, roleResidual},
      {mesh.z.data(), f, ny, 0, false, rolePreconditioned},
      {mesh.rowDot.data(), d, 1, 0, true, roleRowDot},
      {mesh.rowMax.data(), d, 1, 0, true, roleRowMax},
      {mesh.rowPq.data(), d, 1, 0, true, roleRowPq},
  };
  if (mg.levels.size() > 1) arrays.push_back({mg.fineRhs.data(), f, ny, 0, false, roleFineRhs});
  // Each shared coarse level moves b and x by halo rows. On the whole level only b is listed, read
  // whole by every rank.
  for (int l = 1; l <= ranks.wholeLevel; ++l) {
    MultigridLevel& level = mg.levels[static_cast<std::size_t>(l)];
    const bool whole = l == ranks.wholeLevel;
    arrays.push_back({level.b.data(), f, level.smoother.ny, l, whole, roleCoarseRhs});
    if (!whole) arrays.push_back({level.x.data(), f, level.smoother.ny, l, false, roleCorrection});
  }
  return arrays;
}

}  // namespace trapezoidal_detail
