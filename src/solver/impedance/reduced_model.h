// The impedance of a large mesh from a reduced-order model.
//
// The circuit (ac_circuit.h) in first-order form, with the node voltages v
// and the currents i of every branch and package connection as its state:
//
//   (G + sC) x = B u,   G = [ 0  A ; -A^T  R ],   C = [ diag(c)  0 ; 0  diag(L) ],
//
// A the incidence matrix (a branch leaves its lower node, a package
// connection leaves its node for ground), B the port's unit vectors in the
// node rows. G + G^T = diag(0, 2R) and C are positive semidefinite: the
// circuit is passive, and so is every congruence V^T (G + sC) V.
//
// The basis. At a real expansion point s0 > 0 the branch currents eliminate
// to i = (R + s0 L)^-1 (g + A^T v), leaving the nodal system
//
//   (s0 diag(c) + A (R + s0 L)^-1 A^T) v = f - A (R + s0 L)^-1 g,
//
// symmetric positive definite: the trapezoidal integrator's operator with
// 2/h = s0 (solver/trapezoidal.h), solved by conjugate gradients with its
// multigrid V-cycle as the preconditioner in O(nodes). At each expansion
// point the block Krylov vectors (G + s0 C)^-1 B, then (G + s0 C)^-1 C x
// for the further moments, are split into their node and current parts, and
// each part is orthogonalised against the basis of its kind (the split keeps
// the structure of the blocks above and matches twice the moments of one
// basis, and volts and amperes never share a norm). Each basis vector is
// stored in single precision: the model is the exact congruence by the
// rounded vectors, so the rounding costs no passivity, only a little of the
// subspace's reach.
//
// The model. With V_v and V_i the node and current bases,
//
//   G_r = [ 0  V_v^T A V_i ; -V_i^T A^T V_v  V_i^T R V_i ],
//   C_r = [ V_v^T diag(c) V_v  0 ; 0  V_i^T diag(L) V_i ],   B_r = V_v^T B,
//
// and Z(s) = B_r^T (G_r + s C_r)^-1 B_r at every frequency, a dense solve of
// the model's order (tens to a few hundred) per frequency.
//
// The expansion points: the ends of the band, its middle in the logarithm
// and the middle of its upper half, then, while the model still moves, one
// more point at the frequency where the last one moved it most, among those
// not already near a point. The change that the last point made (the largest
// |Z_new - Z_old| over the sweep, relative to the self-impedances) is how far
// the model trusts its answer: points are added until two in a row stay under
// `targetChange` (one alone may land where the model had settled) or the
// budget of points or basis memory is spent.
//
// Complex points (settings.complexRatio > 0): at s0 = omega0 (ratio + j)
// the nodal operator is complex symmetric, solved by conjugate orthogonal
// conjugate gradients preconditioned by the real operator's V-cycle at
// |s0|; each vector's real and imaginary parts go to the bases (twice the
// memory of a real point's vector). A point nearer the imaginary axis reaches
// further along it, where the mesh's lightly damped waves make Z oscillate,
// but its solve takes more iterations: on a 400 x 400 mesh at 50 GHz, 268
// on the axis, 40 at ratio 0.5, 24 at ratio 1, against 10 for a real point.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/impedance/ac_circuit.h"

struct ReducedModelSettings {
  int momentsPerPoint = 2;      // Krylov block moments at each expansion point
  int maxPoints = 10;
  double targetChange = 1e-3;   // stop once the last point changed Z by less (relative)
  double solverTolerance = 1e-9;  // relative: largest preconditioned residual over the largest |v|
  int maxIterations = 2000;
  double basisBytesPerNode = 360;  // the stored basis may take this much per node
  bool parallel = false;        // the multigrid's sweeps and the vector passes on every thread
  // Complex expansion points s0 = omega0 (complexRatio + j) at and above
  // complexFromHz (complexRatio 0: every point real).
  double complexRatio = 0;
  double complexFromHz = 0;
  int complexMoments = 1;
};

struct ReducedModelResult {
  ImpedanceSweep sweep;
  std::vector<double> expansionHz;  // in the order added
  std::vector<double> changes;      // the change each point after the first made
  double lastChange = 0;            // how far the answer is trusted (see above)
  bool converged = false;           // the last two changes <= targetChange
  int order = 0;                    // the model's state count (node plus current vectors)
  long long solves = 0;
  long long iterations = 0;
  int mostIterations = 0;
  bool solverFailed = false;        // a shifted solve did not converge: the sweep is not to be used
  double basisBytes = 0;
};

ReducedModelResult reducedImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                    const std::vector<double>& frequencies, const ReducedModelSettings& settings);

// Z(s) of a dense model Z = B^T (G + sC)^-1 B (n x n row-major G, C; B n x
// ports), at each frequency: what reducedImpedance evaluates, exposed for
// the tests.
ImpedanceSweep evaluateDenseModel(const std::vector<double>& g, const std::vector<double>& c,
                                  const std::vector<double>& b, int n, int ports,
                                  const std::vector<double>& frequencies);
