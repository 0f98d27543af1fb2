// The two half-steps of the alternating-direction implicit scheme.
//
// firstHalfStep advances the mesh from v, iX, iY (start of the step) to
// vHalf, iXHalf, iYHalf (middle): x-branches explicit, y-branches implicit,
// one tridiagonal solve per line i. secondHalfStep advances from the middle
// to the end with the directions exchanged, one solve per line j.
// Neither writes the supply pad's entries v[0][0] and vHalf[0][0].
#pragma once

#include "model/state.h"

// The literal form, line by line in the order of the model.
int firstHalfStep(SimulationState& state, int halfStepIndex);
int secondHalfStep(SimulationState& state, int halfStepIndex);
