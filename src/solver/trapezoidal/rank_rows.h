// The trapezoidal solve shared among ranks (processes, each with its own
// copy of the arrays): each rank does the rows of its slab of every level
// the cycle shares, and the ranks meet between the passes, where they
// meet as threads do in one process. At a meeting every rank receives,
// from the ranks that own them, the rows it reads next beyond its own
// slab: two rows on either side on the levels the cycle shares, every
// row of the per-row dot products and of the first level done whole. The
// levels too small to share are done whole by every rank alike, from the
// same bits, so no rank waits for another there.
//
// The slabs nest: a rank's rows of level l are twice its rows of level
// l + 1 (cut at the level's last row), so each pass finds its rows of the
// coarse level under its own rows of the fine one, and every array has one
// owner per row whichever pass wrote it last. The thread team's blocks
// nest the same way within the restriction; the results do not depend on
// where the blocks are cut (every node is updated from the same values in
// the same order, every dot product is summed by rows in row order), so
// they are bit for bit those of one process.
//
// What moves is left to the caller's transport (MPI in meshvolt-mpi): this
// is only which rows go where.
#pragma once

#include <cstddef>
#include <vector>

#include "common/array2d.h"
#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/trapezoidal.h"

namespace trapezoidal_detail {

struct RowBlock {
  int begin = 0;
  int end = 0;
};

// An array the ranks keep in step: each row has one owner, the rank whose
// slab of `level` holds it.
struct RankArray {
  void* data = nullptr;
  int elementBytes = 0;
  int rowLength = 0;   // elements per row
  int level = 0;
  bool whole = false;  // every rank reads every row (else the rows beside its slab)
};

// The rows a rank reads beyond its slab on a shared level.
inline constexpr int rankHaloRows = 2;

struct RankRows {
  int rank = 0;
  int size = 1;
  std::vector<int> levelRows;                 // each level's row count
  std::vector<std::vector<RowBlock>> blocks;  // [level][rank]: each rank's slab
  int wholeLevel = 0;                         // the first level every rank does whole
  std::vector<RankArray> arrays;              // what a meeting brings up to date
  // The transport: brings every array's rows this rank reads from the
  // ranks that own them (transferRanges), all ranks calling it together.
  void (*exchange)(const RankRows& ranks, void* context) = nullptr;
  void* context = nullptr;
};

// The first level every rank does whole: the first smaller than the
// settings' parallelLevelNodes, or the coarsest.
int firstWholeLevel(const Multigrid& mg);

// Whether the ranks share the solve at all (a mesh smaller than one shared
// level is solved whole by every rank).
inline bool ranksShareSolve(const Multigrid& mg) { return firstWholeLevel(mg) > 0; }

// The slabs of every level for `size` ranks: the whole level split evenly,
// every finer level's slab twice the coarser one's.
void planRankRows(RankRows& ranks, const Multigrid& mg, int rank, int size);

// Rank `from`'s slab of an array's level.
inline RowBlock slabOf(const RankRows& ranks, const RankArray& a, int from) {
  return ranks.blocks[static_cast<std::size_t>(a.level)][static_cast<std::size_t>(from)];
}

// The rows of an array that rank `from` sends rank `to` at a meeting: up to
// two ranges (count returned), both ranks computing the same.
int transferRanges(const RankRows& ranks, const RankArray& a, int from, int to, RowBlock out[2]);

// The arrays the conjugate gradients and the cycle keep in step (v the
// solution being made).
std::vector<RankArray> solveArrays(TrapezoidalMesh& mesh, double* v, const RankRows& ranks);

}  // namespace trapezoidal_detail

// One trapezoidal step (as trapezoidalStep) with the solve shared among
// ranks: the right-hand side of the own slab's rows, the solve on the
// ranks, then the whole of v on every rank (what the loads, probes and
// droop map read) and the rows of vOld beside the slab, and the currents of
// the slab's rows and of the row above it (the next right-hand side reads
// them). Every rank calls it with its own copy of the mesh and state, the
// charges of at least its own rows set; v, the currents' own rows and the
// result are those of trapezoidalStep, bit for bit.
TrapezoidalStepResult trapezoidalStepOnRanks(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                             Array2D<double>& iX, Array2D<double>& iY, double heldVoltage,
                                             trapezoidal_detail::RankRows& ranks);
