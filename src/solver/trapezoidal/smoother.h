// The smoothing passes of the fast V-cycle: red-black Gauss-Seidel, one
// sweep before the coarse correction (red, black) and one after (black,
// red), which keeps the preconditioner symmetric. The pre-smoothing starts
// from zero, so its red values are b / d and only its red nodes keep a
// residual; the restriction to the coarse right-hand side is made in the
// same pass, and the pre-smoothed iterate is never stored. The correction
// and both post-sweeps are a second pass. Each pass is built twice, for
// AVX2 and for any x86-64, and picked at load time (common/simd.h): the
// same IEEE operations lane by lane, the same bits.
//
// The cycle works in single precision: its right-hand side (the conjugate
// gradients' residual, double, on the finest level), rounded once as it is
// read; its iterates, corrections and coarse right-hand sides; its
// arithmetic. The conjugate gradients' operator, residual and solution stay
// double, so the system solved and the stopping test's meaning are as
// before; only the preconditioner is rounded (relative 6e-8), which CG
// tolerates, and each sweep moves half the bytes and does twice the work
// per vector instruction.
#pragma once

#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/parity_rows.h"
#include "solver/trapezoidal/thread_team.h"

namespace trapezoidal_detail {

// The conjugate gradients' residual update r' = r - alpha q, made in place
// by the finest level's first pass as it reads the right-hand side. The
// rows it needs from the blocks on either side (two each) are read from
// `halo`, copied before the pass (saveResidualHalo): their owners update
// them meanwhile.
struct ResidualUpdate {
  double* r;
  const double* q;
  double alpha;
  const double* halo;
};

// Down the cycle from a level (b its right-hand side: the conjugate
// gradients' residual in double on the finest level, or a coarse level's in
// float) to the coarse right-hand side bc: the pre-smoothed iterate's
// residual summed over each 2 x 2 aggregate. On the finest level each row of
// b is also rounded into `compact`, by parity, as the sweeps read it; with
// `update`, b = r - alpha q is made in place first. Each member of the team
// does its rows; the caller meets the team after it.
void restrictPreSmoothed(const Smoother& op, const Smoother& coarse, const double* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update,
                         float* compact);
void restrictPreSmoothed(const Smoother& op, const Smoother& coarse, const float* b, float* bc, const Team& team,
                         double* scratch, float* rows, const Zeros& zeros, const ResidualUpdate* update,
                         float* compact);

// Up the cycle to a level: the coarse correction xc, then black and red
// sweeps, written to x. The sweeps read the right-hand side from bs (b
// itself on a coarse level, its compact rounding on the finest). With
// rowDot (the finest level), each row's sum_j b_j x_j (in double) and
// largest |x_j| go to rowDot[i], rowMax[i]. The caller meets the team after
// it.
void prolongAndSmooth(const Smoother& op, const Smoother& coarse, const double* b, const float* bs, const float* xc,
                      float* x, const Team& team, float* rows, const Zeros& zeros, double* rowDot, double* rowMax);
void prolongAndSmooth(const Smoother& op, const Smoother& coarse, const float* b, const float* bs, const float* xc,
                      float* x, const Team& team, float* rows, const Zeros& zeros, double* rowDot, double* rowMax);

}  // namespace trapezoidal_detail
