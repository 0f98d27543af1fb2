#include "solver/trapezoidal/conjugate_gradients_ref.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "solver/trapezoidal/vcycle_ref.h"

namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return s;
}

double largestMagnitude(const std::vector<double>& a) {
  double m = 0.0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

// y = y + a x.
void addScaled(double* y, double a, const std::vector<double>& x) {
  for (std::size_t k = 0; k < x.size(); ++k) y[k] += a * x[k];
}

}  // namespace

TrapezoidalStepResult conjugateGradientsReference(TrapezoidalMesh& mesh, double* v, double* vOld,
                                                  double heldVoltage) {
  PlainMultigrid& mg = mesh.plain;
  const MeshOperator& op = mg.levels[0];
  const std::size_t n = static_cast<std::size_t>(op.nx) * op.ny;
  std::vector<double> r(n), z(n), p(n), q(n);

  // Warm start v + c d along the last step, d = v - vOld (0 on the pads,
  // which go to their new voltage), c = d.r / d.Ad (the energy-optimal
  // step along d). vOld keeps v at t.
  for (std::size_t k = 0; k < n; ++k) {
    const double now = v[k];
    p[k] = mesh.held[k] ? 0.0 : now - vOld[k];
    if (mesh.held[k]) v[k] = heldVoltage;
    vOld[k] = now;
  }
  applyOperatorReference(op, v, q.data());
  for (std::size_t k = 0; k < n; ++k) r[k] = mesh.rhs[k] - q[k];
  applyOperatorReference(op, p.data(), q.data());
  const double dr = dot(p, r);
  const double dq = dot(p, q);
  const double along = dq > 0.0 && std::isfinite(dr / dq) ? dr / dq : 0.0;
  addScaled(v, along, p);
  addScaled(r.data(), -along, q);

  vcycleReference(mg, r.data(), z.data());
  double rz = dot(r, z);
  double estimate = largestMagnitude(z);  // the cycle's estimate of the error left in v
  bool finite = std::isfinite(estimate) && std::isfinite(rz);
  double rzPrevious = 0.0;
  int iteration = 0;
  while (finite && estimate > mesh.tolerance && iteration < mesh.maxIterations) {
    const double beta = iteration == 0 ? 0.0 : rz / rzPrevious;
    for (std::size_t k = 0; k < n; ++k) p[k] = iteration == 0 ? z[k] : z[k] + beta * p[k];  // the new direction
    applyOperatorReference(op, p.data(), q.data());
    const double alpha = rz / dot(p, q);
    addScaled(v, alpha, p);
    addScaled(r.data(), -alpha, q);
    vcycleReference(mg, r.data(), z.data());
    rzPrevious = rz;
    rz = dot(r, z);
    estimate = largestMagnitude(z);
    finite = std::isfinite(estimate) && std::isfinite(rz) && std::isfinite(alpha);
    ++iteration;
  }
  TrapezoidalStepResult result;
  result.iterations = iteration;
  result.finite = finite;
  result.errorEstimate = estimate;
  result.converged = finite && estimate <= mesh.tolerance;
  return result;
}
