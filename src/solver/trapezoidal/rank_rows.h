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
#include "solver/trapezoidal/thread_team.h"
#include "solver/trapezoidal/trapezoidal.h"

namespace trapezoidal_detail {

struct RowBlock {
  int begin = 0;
  int end = 0;
};

// What an array is to the solve, so that a meeting moves only what the pass
// before it wrote and a later pass reads from other ranks' rows (Meeting).
enum RankRole : unsigned {
  roleSolution = 1u << 0,      // v
  roleDirection = 1u << 1,     // p
  roleProduct = 1u << 2,       // q = A p
  roleResidual = 1u << 3,      // r
  rolePreconditioned = 1u << 4,  // z
  roleRowDot = 1u << 5,
  roleRowMax = 1u << 6,
  roleRowPq = 1u << 7,
  roleFineRhs = 1u << 8,       // r rounded for the sweeps
  roleCoarseRhs = 1u << 9,     // a coarse level's b
  roleCorrection = 1u << 10,   // a coarse level's x
  roleStepEnd = 1u << 11,      // v and vOld after the step
};

// An array the ranks keep in step: each row has one owner, the rank whose
// slab of `level` holds it.
struct RankArray {
  void* data = nullptr;
  int elementBytes = 0;
  int rowLength = 0;   // elements per row
  int level = 0;
  bool whole = false;  // every rank reads every row (else the rows beside its slab)
  unsigned role = ~0u;
  bool wholeOnRoot = false;  // rank 0 reads every row, the others the rows beside their slabs
};

// Whether a meeting brings the array up to date.
inline bool movesAt(const RankArray& a, Meeting meeting) {
  return (a.role & meeting.roles) != 0 && (a.level == 0 || a.level == meeting.level);
}

// The rows a rank reads beyond its slab on a shared level.
inline constexpr int rankHaloRows = 2;

struct RankRows {
  int rank = 0;
  int size = 1;
  std::vector<int> levelRows;                 // each level's row count
  std::vector<std::vector<RowBlock>> blocks;  // [level][rank]: each rank's slab
  int wholeLevel = 0;                         // the first level every rank does whole
  std::vector<RankArray> arrays;              // what a meeting brings up to date
  // The transport: brings the rows this rank reads of every array that
  // moves at the meeting (movesAt) from the ranks that own them
  // (transferRanges), all ranks calling it together.
  void (*exchange)(const RankRows& ranks, Meeting meeting, void* context) = nullptr;
  // After each step rank 0 receives the whole of v (what the probes and the
  // droop map read); else it gets the rows beside its slab like the others.
  bool rootReadsWholeSolution = true;
  void* context = nullptr;
};

// Below how many nodes meshvolt-mpi has every rank do a level whole: a
// shared level costs two meetings per cycle, and on a level this small
// their waits cost more than the rank's share of the work they spare
// (measured on 1000 x 1000; see docs/distributed.md).
inline constexpr long long rankWholeLevelNodes = 65536;

// The first level every rank does whole: the first smaller than
// wholeBelowNodes and the settings' parallelLevelNodes, or the coarsest.
int firstWholeLevel(const Multigrid& mg, long long wholeBelowNodes);

// Whether the ranks share the solve at all (a mesh smaller than one shared
// level is solved whole by every rank).
inline bool ranksShareSolve(const RankRows& ranks) { return ranks.wholeLevel > 0; }

// The slabs of every level for `size` ranks: the whole level split evenly,
// every finer level's slab twice the coarser one's. The levels below
// wholeBelowNodes (at least the settings' parallelLevelNodes) are done whole.
void planRankRows(RankRows& ranks, const Multigrid& mg, int rank, int size, long long wholeBelowNodes = 0);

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

// The nodes [firstNode, endNode) whose charges a rank's steps read: its
// slab's, or every node when the ranks each solve the whole mesh.
void trapezoidalRankNodes(const TrapezoidalMesh& mesh, const trapezoidal_detail::RankRows& ranks,
                          std::size_t& firstNode, std::size_t& endNode);

// One trapezoidal step (as trapezoidalStep) with the solve shared among
// ranks: the right-hand side of the own slab's rows, the solve on the
// ranks, then the rows of v and vOld beside the slab (and the whole of v on
// rank 0, what the probes and the droop map read, if
// ranks.rootReadsWholeSolution), and the currents of the slab's rows and of
// the row above it (the next right-hand side reads them). Every rank calls
// it with its own copy of the mesh and state, the charges of at least its
// own rows set; v's and the currents' own rows and the result are those of
// trapezoidalStep, bit for bit.
TrapezoidalStepResult trapezoidalStepOnRanks(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                             Array2D<double>& iX, Array2D<double>& iY, double heldVoltage,
                                             trapezoidal_detail::RankRows& ranks);
