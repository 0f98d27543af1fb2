// Conjugate orthogonal conjugate gradients for the complex symmetric nodal
// systems of the impedance analysis (the whole mesh at a complex point, or a
// port's window), shared by both: the bilinear form x^T y stands in for the
// inner product, and the real SPD operator at |s| preconditions through the
// multigrid V-cycle, applied to the residual's real and imaginary parts alike
// (a real symmetric preconditioner keeps the iteration's symmetry).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "solver/impedance/ac_circuit.h"
#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/vcycle.h"

namespace complex_cg {

// Sums in fixed chunks, then over the chunks in order: the same bits for any
// thread count.
constexpr std::size_t chunk = 4096;

// The unconjugated product a^T b.
inline Complex bilinear(const Complex* a, const Complex* b, std::size_t n, bool parallel) {
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<Complex> part(chunks, Complex(0.0));
#pragma omp parallel for schedule(static) if (parallel)
  for (std::size_t c = 0; c < chunks; ++c) {
    Complex s = 0;
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t k = c * chunk; k < end; ++k) s += a[k] * b[k];
    part[c] = s;
  }
  Complex s = 0;
  for (const Complex& p : part) s += p;
  return s;
}

inline double largestMagnitude(const Complex* a, std::size_t n) {
  double m = 0;
  for (std::size_t k = 0; k < n; ++k) m = std::max(m, std::abs(a[k]));
  return m;
}

struct Stats {
  bool converged = true;
  int iterations = 0;
};

// Solves A x = b from the guess in x, where apply(in, out) is out = A in.
// Stops when the largest entry of the preconditioned residual is below
// `tolerance` times the largest |x| (the guess may already pass).
template <typename Apply>
Stats solve(Apply apply, std::size_t n, Multigrid& mg, const Complex* b, Complex* x, double tolerance,
            int maxIterations, bool parallel) {
  std::vector<Complex> r(n), z(n), p(n), q(n);
  std::vector<double> part(n), zPart(n);
  apply(x, q.data());
  for (std::size_t k = 0; k < n; ++k) r[k] = b[k] - q[k];
  Stats stats;
  auto precondition = [&] {
    for (std::size_t k = 0; k < n; ++k) part[k] = r[k].real();
    multigridPrecondition(mg, part.data(), zPart.data());
    for (std::size_t k = 0; k < n; ++k) z[k] = Complex(zPart[k], 0.0);
    for (std::size_t k = 0; k < n; ++k) part[k] = r[k].imag();
    multigridPrecondition(mg, part.data(), zPart.data());
    for (std::size_t k = 0; k < n; ++k) z[k] += Complex(0.0, zPart[k]);
  };
  precondition();
  if (largestMagnitude(z.data(), n) <= tolerance * largestMagnitude(x, n)) return stats;
  p = z;
  Complex rz = bilinear(r.data(), z.data(), n, parallel);
  for (int it = 1; it <= maxIterations; ++it) {
    apply(p.data(), q.data());
    const Complex alpha = rz / bilinear(p.data(), q.data(), n, parallel);
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * q[k];
    }
    precondition();
    stats.iterations = it;
    const double error = largestMagnitude(z.data(), n);
    if (!std::isfinite(error)) break;
    if (error <= tolerance * largestMagnitude(x, n)) return stats;
    const Complex rzNext = bilinear(r.data(), z.data(), n, parallel);
    const Complex beta = rzNext / rz;
    rz = rzNext;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t k = 0; k < n; ++k) p[k] = z[k] + beta * p[k];
  }
  stats.converged = false;
  return stats;
}

}  // namespace complex_cg
