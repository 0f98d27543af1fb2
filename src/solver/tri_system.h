// Tridiagonal line systems: storage, factorisation and solve.
//
// Every half-step solves one tridiagonal system per grid line. The matrices
// depend only on the element values and dt, so each is factorised once before
// the time loop (Gaussian elimination without pivoting, reciprocal pivots
// stored) and only solved inside it: the solve never divides.
#pragma once

#include <vector>

// Row r: lower[r]*x[r-1] + diag[r]*x[r] + upper[r]*x[r+1] = b[r].
// upper[n-1] and lower[0] lie outside the matrix and are never read; on the
// two pad lines lower[0] holds the row's coupling to the supply pad.
// After factorTriSystem, lower[r] (r >= 1) is the elimination multiplier of
// row r and diag[r] the reciprocal of its pivot.
struct TriSystem {
  std::vector<double> upper;
  std::vector<double> diag;
  std::vector<double> lower;
};

// One family of line systems (jLineSystems: one per line i, solved by the
// first half-step; iLineSystems: one per line j, solved by the second).
// Line 0 is the pad line: it leaves out the supply pad (0,0), whose voltage is
// imposed, so it has one row fewer. The inner lines 1..N-2 are held as 3*(N-2)
// arrays, three per line in the order upper, diag, lower, inner line m at
// position 3*(m-1).
struct LineFamily {
  TriSystem first;
  std::vector<std::vector<double>> inner;
  TriSystem last;
};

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
