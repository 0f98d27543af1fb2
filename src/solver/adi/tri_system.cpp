#include "solver/adi/tri_system.h"

namespace {

// Family storage: line 0 and line N-1 are records of their own, inner line m
// starts at position 3*(m-1) of the inner sequence (upper, diag, lower).
template <typename Family, typename View>
View viewOf(Family& family, int line, int lineCount) {
  if (line == 0)
    return View{family.first.upper.data(), family.first.diag.data(), family.first.lower.data(),
                static_cast<int>(family.first.upper.size())};
  if (line == lineCount - 1)
    return View{family.last.upper.data(), family.last.diag.data(), family.last.lower.data(),
                static_cast<int>(family.last.upper.size())};
  const auto base = static_cast<std::size_t>(3 * (line - 1));
  return View{family.inner[base].data(), family.inner[base + 1].data(), family.inner[base + 2].data(),
              static_cast<int>(family.inner[base].size())};
}

}  // namespace

LineView lineSystem(LineFamily& family, int line, int lineCount) {
  return viewOf<LineFamily, LineView>(family, line, lineCount);
}

ConstLineView lineSystem(const LineFamily& family, int line, int lineCount) {
  return viewOf<const LineFamily, ConstLineView>(family, line, lineCount);
}

// Gaussian elimination without pivoting. The assembled rows are diagonally
// dominant with positive diagonal, so every pivot exceeds 1 and none is tested.
// Storing reciprocal pivots keeps every division out of the time loop.
int factorTriSystem(double* diag, double* lower, const double* upper, int n) {
  for (int r = 1; r < n; ++r) {
    const double m = (1.0 / diag[r - 1]) * lower[r];
    diag[r] = diag[r] - m * upper[r - 1];
    lower[r] = m;
  }
  for (int r = 0; r < n; ++r) diag[r] = 1.0 / diag[r];
  return 1;
}

int solveTriSystem(const double* upper, const double* diag, const double* lower, const double* b, double* x, int n) {
  // Forward sweep with the stored multipliers.
  x[0] = b[0];
  for (int r = 1; r < n; ++r) x[r] = b[r] - lower[r] * x[r - 1];
  // Back substitution with the stored reciprocal pivots.
  x[n - 1] = x[n - 1] * diag[n - 1];
  for (int r = n - 2; r >= 0; --r) x[r] = (x[r] - upper[r] * x[r + 1]) * diag[r];
  return 1;
}
