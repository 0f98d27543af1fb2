// Tridiagonal line systems: storage, factorisation and solve.
//
// Every half-step solves one tridiagonal system per grid line. The matrices
// depend only on the element values and dt, so each is factorised once before
// the time loop (Gaussian elimination without pivoting, reciprocal pivots
// stored) and only solved inside it: the solve never divides.
#pragma once

#include <vector>

#include "model/line_family.h"

// Pointers to the three diagonals of one line of a family.
struct LineView {
  double* upper;
  double* diag;
  double* lower;
  int n;
};
LineView lineSystem(LineFamily& family, int line, int lineCount);
struct ConstLineView {
  const double* upper;
  const double* diag;
  const double* lower;
  int n;
};
ConstLineView lineSystem(const LineFamily& family, int line, int lineCount);

// In-place elimination of an n-row system (n >= 1); upper is unchanged. Returns 1.
int factorTriSystem(double* diag, double* lower, const double* upper, int n);

// Solves the factorised system for right-hand side b into x (x may be a
// different array from b; b and the coefficients are only read). Returns 1.
int solveTriSystem(const double* upper, const double* diag, const double* lower, const double* b, double* x, int n);
