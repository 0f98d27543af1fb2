// The fast V-cycle: x = M r, the preconditioner of the conjugate gradients,
// in single precision, on the solver's thread team. Down the hierarchy, each
// level's pre-smoothing and restriction in one pass; the coarsest level by
// its inverse; up again, each level's correction and post-smoothing in one
// pass (solver/trapezoidal/smoother.h). Levels smaller than
// settings.parallelLevelNodes run on one thread.
#pragma once

#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/smoother.h"
#include "solver/trapezoidal/thread_team.h"

// x = M r once, on one thread (z in double, rounded from the cycle's
// single precision).
void multigridPrecondition(Multigrid& mg, const double* r, double* z);

namespace trapezoidal_detail {

// z = M b on the finest level, b the conjugate gradients' residual; with
// `update`, b = r - alpha q is first made in place (see ResidualUpdate).
// With rowDot, each row's b.z and largest |z| go to rowDot[i], rowMax[i].
// Every thread of the team calls it.
void cycleFinest(Multigrid& mg, const double* b, float* z, const Team& team, double* rowDot, double* rowMax,
                 const ResidualUpdate* update);

// Copies the rows of the finest residual r that this thread's share of the
// restriction reads from the blocks on either side (rows f0-2, f0-1, f1,
// f1+1 of its block [f0, f1)) into `halo`, while nobody writes them: the
// restriction then updates r in place.
void saveResidualHalo(const Multigrid& mg, const Team& team, const double* r, double* halo);

// Room for every thread's rows from neighbouring blocks and rolling rows.
void prepareScratch(Multigrid& mg, int threads);

}  // namespace trapezoidal_detail
