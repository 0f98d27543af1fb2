// The thread team of the trapezoidal solve: every pass works on whole rows,
// each thread of the solver's parallel region on a fixed block of rows;
// rows it needs from a neighbouring block are recomputed into its own
// scratch rather than read while their owner writes them, so a value never
// depends on which thread made it, and the results are the same for any
// thread count.
#pragma once

#include <atomic>

namespace trapezoidal_detail {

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
};

Team soloTeam();

// Rows [begin, end) of `count` that this thread does.
inline void rowsOf(const Team& team, int count, int& begin, int& end) {
  begin = static_cast<int>(static_cast<long long>(count) * team.id / team.size);
  end = static_cast<int>(static_cast<long long>(count) * (team.id + 1) / team.size);
}

inline void sync(const Team& team) {
  if (team.shared) waitAtBarrier(*team.barrier, team.size);
}

}  // namespace trapezoidal_detail
