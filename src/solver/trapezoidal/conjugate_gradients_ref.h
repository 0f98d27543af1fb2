// The plain twin of the conjugate gradients: the preconditioned conjugate
// gradient method as textbooks state it (Saad, Iterative Methods for Sparse
// Linear Systems, algorithm 9.1), one call per step: operator, dot
// products, vector updates, preconditioner (the plain V-cycle,
// solver/trapezoidal/vcycle_ref.h), all in double, serial, natural layout.
// The same warm start and stopping test as the fast solve
// (solver/trapezoidal/conjugate_gradients.h); its double preconditioner may
// take another number of iterations.
#pragma once

#include "solver/trapezoidal/trapezoidal.h"

// As conjugateGradients: solves A v = mesh.rhs from the warm start along
// v - vOld; vOld receives v's old values, the pads go to heldVoltage.
// Needs mesh.plain (prepareTrapezoidal builds it when mesh.reference).
TrapezoidalStepResult conjugateGradientsReference(TrapezoidalMesh& mesh, double* v, double* vOld,
                                                  double heldVoltage);
