/*
 * Holds a generation-counting barrier: the last thread to arrive resets the count and bumps the
 * generation, which releases the others; those spin on the generation, then yield.
 */
#include "solver/trapezoidal/thread_team.h"

#include <sched.h>

namespace trapezoidal_detail {

void waitAtBarrier(StepBarrier& barrier, int size) {
  const unsigned generation = barrier.generation.load(std::memory_order_acquire);
  if (barrier.arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == size) {
    // The reset comes before the release bump, so a released thread that re-enters the next
    // barrier counts from zero.
    barrier.arrived.store(0, std::memory_order_relaxed);
    barrier.generation.fetch_add(1, std::memory_order_release);
    return;
  }
  int spins = 0;
  while (barrier.generation.load(std::memory_order_acquire) == generation) {
    if (++spins > 2000) sched_yield();
  }
}

Team soloTeam() { return Team{}; }

}  // namespace trapezoidal_detail
