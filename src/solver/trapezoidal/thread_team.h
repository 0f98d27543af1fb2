// The thread team of the trapezoidal solve: every pass works on whole rows,
// each thread of the solver's parallel region on a fixed block of rows;
// rows it needs from a neighbouring block are recomputed into its own
// scratch rather than read while their owner writes them, so a value never
// depends on which thread made it, and the results are the same for any
// thread count.
#pragma once

#include <atomic>

namespace trapezoidal_detail {

struct RankRows;  // solver/trapezoidal/rank_rows.h

// The threads meet between passes at this barrier. It spins only briefly,
// then yields the core: on a machine with more runnable threads than cores,
// a thread that waits for a descheduled partner by spinning keeps the
// partner off the core for its whole time slice, and a solve meets a dozen
// barriers per iteration.
struct StepBarrier {
  std::atomic<int> arrived{0};
  std::atomic<unsigned> generation{0};
};

void waitAtBarrier(StepBarrier& barrier, int size);

struct Team {
  bool shared = false;  // false: one thread does every row
  int id = 0;
  int size = 1;
  StepBarrier* barrier = nullptr;
  // A team of processes, one per rank, each with its own copy of the
  // arrays: the row blocks are the ranks' slabs of each level, a meeting
  // exchanges the rows a rank reads from the others', and the levels too
  // small to share are done whole by every rank alike.
  const RankRows* ranks = nullptr;
};

Team soloTeam();

// What a meeting brings up to date in a team of ranks: the arrays of these
// roles (rank_rows.h) that the pass before it wrote and a later pass reads
// beyond the rank's own rows; a coarse level's arrays only on `level`. A
// thread team shares its arrays and only waits; a meeting of no roles is no
// meeting for ranks (each has its own copy of what the pass read).
struct Meeting {
  unsigned roles = ~0u;
  int level = 0;
};

// Rows [begin, end) of a level of `count` rows in a rank's slab.
void rankRowsOf(const RankRows& ranks, int count, int& begin, int& end);
void exchangeRankRows(const RankRows& ranks, Meeting meeting = {});

// Rows [begin, end) of `count` that this thread (or rank) does.
inline void rowsOf(const Team& team, int count, int& begin, int& end) {
  if (team.ranks != nullptr) {
    rankRowsOf(*team.ranks, count, begin, end);
    return;
  }
  begin = static_cast<int>(static_cast<long long>(count) * team.id / team.size);
  end = static_cast<int>(static_cast<long long>(count) * (team.id + 1) / team.size);
}

inline void sync(const Team& team, Meeting meeting = {}) {
  if (team.ranks != nullptr)
    exchangeRankRows(*team.ranks, meeting);
  else if (team.shared)
    waitAtBarrier(*team.barrier, team.size);
}

// Work that one member does for the team (the levels too small to share):
// every rank does it on its own copy; in a thread team, the first thread.
inline bool doesSoloWork(const Team& team) { return team.id == 0 || team.ranks != nullptr; }

// The slot of the per-thread scratch rows (a rank has one).
inline int scratchSlot(const Team& team) { return team.ranks != nullptr ? 0 : team.id; }

}  // namespace trapezoidal_detail
