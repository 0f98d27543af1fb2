// The fast form of the two half-steps: the same arithmetic as firstHalfStep
// and secondHalfStep, operation for operation, so it yields the same doubles
// bit for bit, for every mesh size and thread count.
//
// What makes it fast, none of it changing a rounding:
// - the branch terms aX = 4*lX - dt*rX, denX = 4*lX + dt*rX and
//   decayX = aX / denX (and their y twins) are computed once, exactly as the
//   literal form computes them every time it needs them;
// - the first half-step runs line by line (lines i are rows of the arrays):
//   iXHalf, right-hand side, solve and iYHalf of a row while the row is in
//   cache, with eight rows' recurrences interleaved so they overlap (the
//   jLineSystems factors are copied into the node layout [i][j] for it, so
//   the eight lines are rows a fixed stride apart);
// - the second half-step's lines run down the columns, so it solves all the
//   columns of a thread's strip together, row after row: each row's work is a
//   contiguous vector loop, one SIMD lane per line, and the iLineSystems
//   factors are copied into the node layout [i][j] for it;
// - the nodes that switch are gathered once per half period into a short list,
//   so only they take a pulse sample (an inactive node reads nothing);
// - lines (first half-step) and column strips (second) are shared among the
//   OpenMP threads with a static schedule (small meshes run on one thread,
//   see parallelNodes);
//   each line's arithmetic is the same whichever thread does it;
// - on one thread a whole time step (fastTimeStep) runs the second
//   half-step's forward part right behind the first half-step, a group of
//   rows at a time, while those rows are still in cache.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "model/fast_kernel_data.h"

struct SimulationState;

// Fills state.fastKernel from the element values and the factorised line
// systems. Needs rX, lX, rY, lY, cNode, both line families and dt in place;
// the fast half-steps then read none of rX, lX, rY, lY or the line families. With
// releaseSources those are freed as soon as their terms are made (the
// literal half-steps can then no longer run on this state). Returns 1.
int prepareFastKernel(SimulationState& state, bool releaseSources = false);

// Same contract as firstHalfStep / secondHalfStep; a state not yet prepared
// is prepared on the first call. The switching records are
// read at halfStepIndex 0 (the first half-step after drawSwitching) or on the
// first call; they must not change within a half period.
int fastFirstHalfStep(SimulationState& state, int halfStepIndex);
// The stage fastFirstHalfStep begins with, callable on its own just before it
// (to time it apart): the list of switching nodes at half-step 0, and the
// load currents of half-step k computed, with those of the next few
// half-steps, unless they are already held. Returns 1.
int fastLoadCurrents(SimulationState& state, int halfStepIndex);
int fastSecondHalfStep(SimulationState& state, int halfStepIndex);
// A whole time step: fastFirstHalfStep(k), the supply pad moved on (v(0,0)
// takes vHalf(0,0), and vHalf(0,0) padEnd, when the pad is node (0,0)), then
// fastSecondHalfStep(k + 1), the same doubles bit for bit. On one thread the
// second half-step's forward part runs right behind the first half-step, a
// group of rows at a time: one pass fewer over the mesh. With more threads,
// or a design's terms (they change between the half-steps), it runs the two
// in turn.
int fastTimeStep(SimulationState& state, int halfStepIndex, double padEnd);
