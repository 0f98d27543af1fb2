// The half-step kernel a run uses: the literal reference pair, or the fast
// pair that gives the same doubles bit for bit. A run names the one it used.
#pragma once

#include "model/state.h"

struct HalfStepKernel {
  const char* name = "reference";  // "reference" or "fast"
  int (*first)(SimulationState&, int halfStepIndex) = nullptr;
  int (*second)(SimulationState&, int halfStepIndex) = nullptr;
  // Both half-steps of a time step with the supply pad's move between them
  // (v(0,0) takes vHalf(0,0), vHalf(0,0) takes padEnd), in one call: the
  // fast kernel runs them in one pass over the mesh. Null when the kernel has
  // none; not used with a design's terms, which change between the
  // half-steps.
  int (*step)(SimulationState&, int halfStepIndex, double padEnd) = nullptr;
};

// The literal half-steps with `reference`, else the fast ones. The fast
// kernel is prepared here; it no longer needs the branch values or the
// iLineSystems in their own layout, so they are released as it goes, to keep
// the peak memory down.
HalfStepKernel selectKernel(SimulationState& state, bool reference);

// Threads a step of this state runs on with this kernel: the literal kernel
// runs on one, and so do meshes small enough to sit in the caches.
int kernelThreads(const SimulationState& state, const HalfStepKernel& kernel, int availableThreads);
