// The plain twin of the smoother: red-black Gauss-Seidel in double on the
// natural layout, one colour at a time, every node updated from the newest
// values of its neighbours. The fast passes (solver/trapezoidal/smoother.h)
// fuse one such sweep before and one after the coarse correction with the
// restriction and the prolongation, in single precision; this one does only
// the sweeps, so the V-cycle around it reads as the algorithm.
#pragma once

#include "solver/trapezoidal/mesh_operator.h"

// `sweeps` sweeps on A x = b from the x given, each a red ((i + j) even)
// and a black half-sweep, red first or black first: x_k = (b_k + sum over
// k's edges of w_e x_m) / d_k, d_k = mass_k + sum w_e (op.invDiag holds
// 1 / d_k). A held node (mass 1, no edges) gets b_k.
void smoothReference(const MeshOperator& op, const double* b, double* x, int sweeps, bool redFirst);
