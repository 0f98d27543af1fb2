// The storage of the tridiagonal line systems held in the simulation state.
// Their factorisation and solve live with the solver (solver/adi/tri_system.h).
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
