/*
 * Picks the half-step kernel for a run and the thread count a step uses; only the fast kernel can
 * run on more than one thread, and only on a large enough mesh.
 */
#include "solver/adi/kernel.h"

#include <string_view>

#include "solver/adi/half_step_fast.h"
#include "solver/adi/half_step_ref.h"

HalfStepKernel selectKernel(SimulationState& state, bool reference) {
  if (reference) return HalfStepKernel{"reference", firstHalfStep, secondHalfStep};
  prepareFastKernel(state, true);
  return HalfStepKernel{"fast", fastFirstHalfStep, fastSecondHalfStep, fastTimeStep};
}

int kernelThreads(const SimulationState& state, const HalfStepKernel& kernel, int availableThreads) {
  if (std::string_view(kernel.name) == "reference") return 1;
  // The node count is taken in long long so that nx * ny cannot overflow int before the
  // comparison.
  const bool parallel = static_cast<long long>(state.nx) * state.ny >= state.fastKernel.parallelNodes;
  return parallel ? availableThreads : 1;
}
