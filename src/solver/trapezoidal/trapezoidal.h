// The trapezoidal integrator: every branch current and node voltage advanced
// together by the trapezoidal rule (A-stable, second order, no splitting
// error), one SPD system per step solved in O(nodes) by conjugate gradients
// preconditioned with a geometric multigrid V-cycle.
//
// The step. With h = dt, a branch from node a to node b (current positive
// from a to b, dv = v_a - v_b) obeys L di/dt = dv - R i; the trapezoidal rule
// gives
//
//   i' = a i + w (dv' + dv),   a = (2L - hR) / (2L + hR),  w = h / (2L + hR),
//
// (primes: the new time level). The charge balance of a node with
// capacitance C and the load charge Q that enters it over the step,
// C (v' - v) = h/2 * (sum of the currents entering, at both levels) + Q,
// becomes after the new currents are eliminated (times 2/h)
//
//   (2C/h) v'_k + sum_e w_e (v'_k - v'_m) = (2C/h) v_k + sum_e (+-) F_e + 2Q/h,
//   F_e = w_e dv_e + (1 + a_e) i_e,
//
// F_e counted + on an edge entering k and - on one leaving it. The matrix,
// 2C/h on the diagonal plus the weighted graph Laplacian, is constant, SPD
// once the supply pads are held (a pad's edges add w to its neighbour's
// diagonal and w v_pad' to its right-hand side). The new currents then follow
// from the update above.
//
// The solve. Conjugate gradients, warm-started from v + c (v - v_old) with
// the c that minimises the start's error in the energy norm (c = 1, the
// linear extrapolation, suits the slow modes; the fast LC modes that a step
// of several ps leaves unresolved flip sign from step to step and want less:
// 0.4-0.5 fewer iterations per step than with c = 1), preconditioned by one
// V-cycle: 2x2 aggregation with
// piecewise-constant prolongation; a coarse operator is again a 5-point RC
// mesh, a coarse node's 2C/h the sum of its four, a coarse edge half the sum
// of the fine edges between its two aggregates. (The plain Galerkin sum is
// twice too stiff for a smooth error: the conductance between two adjacent
// 2x2 blocks of a 2-D resistor mesh is that of one fine edge, not of the two
// the sum adds up; with the half, the V-cycle needs no W-cycle's second
// visit and converges in fewer iterations.) Red-black Gauss-Seidel before
// (red, black) and after (black, red) the coarse correction keeps the
// preconditioner symmetric and positive definite; the coarsest mesh (at
// most 64 nodes) is solved exactly, by its inverse (made once from a dense
// Cholesky factor). Since 2C/h bounds the matrix from below, the iteration
// count does not grow with the mesh.
//
// The passes. The pre-smoothing starts from zero, so its red values are
// b / d and only its red nodes keep a residual (the weighted sum of their
// black neighbours); the coarse right-hand side is made in the same pass,
// and the pre-smoothed iterate is never stored (the post-smoothing
// overwrites every black value, and the red ones are b / d again). The
// correction and both post-sweeps are a second pass. The whole cycle works
// in single precision (coefficients, vectors, arithmetic, the coarsest
// inverse): it is only the preconditioner, so its rounding (relative
// ~1e-7) changes neither the system solved nor what the stopping test means,
// and it leaves the iteration count as it was, while each sweep moves half
// the bytes and fills twice the vector lanes. The conjugate gradients'
// operator, residual, direction and solution are double. The whole solve
// runs in one parallel region, each thread on a fixed block of rows.
//
// Stopping test: the preconditioned residual z = M r is the cycle's estimate
// of the error left in v; the iteration stops when its largest entry is
// below `tolerance` (1e-9 V). The per-step errors add up over a run (on
// examples/mesh64.grid over 2 ns at 4.8 ps: 1e-8 V left 0.011 % of the droop,
// 3e-9 V 0.004 %, 1e-9 V 0.0017 %; 0.0008 % with the energy-optimal warm
// start, with the cycle in double or in single precision alike), so the
// default keeps the solver three orders below the 1 % the step size is
// chosen for.
//
// Determinism: every sweep updates each node from values that no other
// thread writes in that pass (a thread recomputes the rows just outside its
// block itself, from copies of their old values where a pass updates an
// array in place), and every dot product is summed row by row (in eight
// fixed lanes within a row), then over the rows in order: the results are
// bit for bit the same for any --threads.
//
// Extensions: any set of nodes can be held (several pads), and a step takes
// any per-node load charge, so further pads and per-node loads from files add
// entries, not code paths.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/trapezoidal_design.h"
#include "solver/trapezoidal/vcycle_ref.h"

struct TrapezoidalMesh {
  int nx = 0;
  int ny = 0;
  double dt = 0;
  double tolerance = 1e-9;   // volts: largest solver error per step the preconditioner estimates
  int maxIterations = 200;
  bool parallel = false;     // OpenMP over rows (large meshes only)
  // Solve with the plain twins (conjugate gradients, V-cycle and smoother
  // in double, serial: solver/trapezoidal/conjugate_gradients_ref.h) instead
  // of the fast fused passes; set before prepareTrapezoidal, which keeps it.
  bool reference = false;

  std::vector<double> massOverStep;  // 2C/h per node
  // Branch terms, x-branch (i,j) at i*ny + j, y-branch (i,j) at i*(ny-1) + j
  // (the layout of the state's current arrays).
  std::vector<double> wX, decayX, carryX;  // w, a, 1 + a
  std::vector<double> wY, decayY, carryY;
  std::vector<std::int32_t> heldNodes;     // supply pads
  std::vector<std::uint8_t> held;          // per node: 1 on a pad
  TrapezoidalPackage package;              // pads joined through the package's R and L

  Multigrid multigrid;
  PlainMultigrid plain;  // the plain twins' hierarchy (built only for a reference solve)
  std::vector<double> charge;  // load charge entering each node over the step (coulombs); cleared by the step
  std::vector<double> rhs, r, p, q;  // r and p are updated in place
  std::vector<float> z;  // the preconditioned residual (the cycle works in single precision)
  std::vector<double> rowDot, rowMax, rowPq;  // per-row sums of the dot products, summed in row order

  // Statistics of the run.
  long long steps = 0;
  long long iterations = 0;
  int mostIterations = 0;
};

// Whole-step branch terms (the trapezoidal rule over h): w = h / (2L + hR),
// a = (2L - hR) / (2L + hR), and 1 + a = 4L / (2L + hR).
inline double trapezoidalWeight(double l, double r, double h) { return h / (2.0 * l + h * r); }
inline double trapezoidalDecay(double l, double r, double h) { return (2.0 * l - h * r) / (2.0 * l + h * r); }
inline double trapezoidalCarry(double l, double r, double h) { return 4.0 * l / (2.0 * l + h * r); }

// Builds the branch terms, the operator and its multigrid hierarchy for step
// h = dt, with `heldNodes` (node numbers i*ny + j) held at the supply and
// `packages` joined to it through their R and L (solver/trapezoidal/trapezoidal_design.h).
void prepareTrapezoidal(TrapezoidalMesh& mesh, int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                        const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode, double dt,
                        const std::vector<std::int32_t>& heldNodes, bool parallel,
                        const std::vector<PackageBranch>& packages = {});

// What a step did.
struct TrapezoidalStepResult {
  bool converged = false;
  bool finite = true;     // false: the solve met an infinity or a NaN
  int iterations = 0;
  double errorEstimate = 0;  // volts: the largest entry of the last preconditioned residual
};

// One step of h: v and the currents iX, iY go from time t to t + h.
// `vOld` holds the voltages of the step before (the warm start extrapolates
// from it; pass v itself on the first step) and receives v's old values.
// The pads go to `heldVoltage` (the package branches' supply end too); mesh.charge holds each node's load charge
// over the step and is cleared. On failure (no convergence within
// maxIterations, or a non-finite residual) v holds the last iterate.
TrapezoidalStepResult trapezoidalStep(TrapezoidalMesh& mesh, Array2D<double>& v, Array2D<double>& vOld,
                                      Array2D<double>& iX, Array2D<double>& iY, double heldVoltage);
