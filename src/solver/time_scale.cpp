#include "solver/time_scale.h"

#include <cmath>
#include <limits>

namespace {

// Fitted to cross-checks against ngspice on uniform meshes with sqrt(L*C)
// from 0.1 ps to 32 ps and dt from 0.25 ps to 2 ps (README): the largest
// difference over the probes as a fraction of the droop is
// (dt/tau)^2 * (a + b * (tau/ps)^1.5), within a factor 0.76 to 1.35 of every
// measurement. The a term is the phase error of the fastest LC ringing
// itself. The b term is empirical: at the same dt/tau a mesh with slower LC
// modes shows a larger share of error, since its droop is the ringing of
// those modes (a pure (dt/tau)^2 law misses such meshes by up to 5x).
constexpr double ringingCoefficient = 0.011;  // a
constexpr double slowModeCoefficient = 0.020;  // b
constexpr double picosecond = 1e-12;

// (a + b * (tau/ps)^1.5) / (tau/ps)^2: the expected fraction per (dt/ps)^2.
double fractionPerPicosecondSquared(double tauSeconds) {
  const double tau = tauSeconds / picosecond;
  return (ringingCoefficient + slowModeCoefficient * tau * std::sqrt(tau)) / (tau * tau);
}

}  // namespace

double branchTimeScale(double r, double l, double c) {
  if (l == 0.0) return r * c;
  const double rc = r * c;
  const double discriminant = rc * rc - 4.0 * l * c;
  if (discriminant <= 0.0) return std::sqrt(l * c);  // complex roots, both of modulus 1 / sqrt(L*C)
  // Real roots: the fast one is -(RC + sqrt(disc)) / (2LC).
  return 2.0 * l * c / (rc + std::sqrt(discriminant));
}

NaturalTimeScale fastestTimeScale(int nx, int ny, const Array2D<double>& rX, const Array2D<double>& lX,
                                  const Array2D<double>& rY, const Array2D<double>& lY, const Array2D<double>& cNode) {
  auto at = [](const Array2D<double>& a) { return [&a](int i, int j) { return a(i, j); }; };
  return fastestTimeScaleOfRows(nx, ny, 0, nx, at(rX), at(lX), at(rY), at(lY), at(cNode));
}

double expectedErrorFraction(double dt, double tau) {
  const double steps = dt / picosecond;
  return steps * steps * fractionPerPicosecondSquared(tau);
}

double dtForErrorFraction(double tau, double fraction) {
  return std::sqrt(fraction / fractionPerPicosecondSquared(tau)) * picosecond;
}

NaturalTimeScale fastestWithPads(const NaturalTimeScale& mesh, const PadSet& pads, const Array2D<double>& cNode) {
  NaturalTimeScale fastest = mesh;
  for (const SupplyConnection& pad : pads.pads) {
    if (pad.ideal) continue;
    const double c = cNode(pad.i, pad.j);
    const double seconds = branchTimeScale(pad.r, pad.l, c);
    if (!(seconds < fastest.seconds)) continue;
    fastest.seconds = seconds;
    fastest.pad = true;
    fastest.xBranch = false;
    fastest.i = pad.i;
    fastest.j = pad.j;
    fastest.oscillatory = pad.l != 0.0 && pad.r * c * pad.r * c <= 4.0 * pad.l * c;
  }
  return fastest;
}

namespace {

constexpr double trapezoidalCoefficient = 1.5 * 0.221;
constexpr double trapezoidalStepPower = 1.34;
constexpr double trapezoidalSizePower = 1.35;
constexpr double largestFittedSide = 64.0;

double trapezoidalSide(int nx, int ny) {
  return std::fmin(std::sqrt(static_cast<double>(nx) * static_cast<double>(ny)), largestFittedSide);
}

}  // namespace

double trapezoidalErrorFraction(double dt, int nx, int ny) {
  return trapezoidalCoefficient * std::pow(dt / picosecond, trapezoidalStepPower) *
         std::pow(trapezoidalSide(nx, ny), -trapezoidalSizePower);
}

double trapezoidalDtForErrorFraction(int nx, int ny, double fraction) {
  const double scaled = fraction * std::pow(trapezoidalSide(nx, ny), trapezoidalSizePower) / trapezoidalCoefficient;
  return std::pow(scaled, 1.0 / trapezoidalStepPower) * picosecond;
}

PackageResonance packageResonance(const PadSet& pads, const Array2D<double>& cNode, double runTime) {
  PackageResonance resonance;
  double inverseL = 0;       // sum of 1/L
  double dampingWeight = 0;  // sum of R / L^2
  for (const SupplyConnection& pad : pads.pads) {
    if (pad.ideal || pad.l == 0.0) return resonance;  // the mesh is held
    inverseL += 1.0 / pad.l;
    dampingWeight += pad.r / (pad.l * pad.l);
  }
  double capacitance = 0;
  for (double c : cNode.data) capacitance += c;
  if (!(inverseL > 0) || !(capacitance > 0)) return resonance;
  resonance.present = true;
  resonance.omega = std::sqrt(inverseL / capacitance);
  // Each connection carries a share (1/L_p) / sum(1/L) of the ringing
  // current, and damps it at R_p / (2 L_p): alpha = sum(R/L^2) / (2 sum(1/L)).
  const double alpha = dampingWeight / (2.0 * inverseL);
  resonance.q = alpha > 0 ? resonance.omega / (2.0 * alpha) : std::numeric_limits<double>::infinity();
  resonance.radians = std::fmin(2.0 * resonance.q / std::exp(1.0), resonance.omega * runTime);
  return resonance;
}

double packageResonanceErrorFraction(double dt, const PackageResonance& resonance) {
  if (!resonance.present) return 0.0;
  const double phase = resonance.omega * dt;
  return resonance.radians * phase * phase / 12.0;
}

double trapezoidalDesignErrorFraction(double dt, int nx, int ny, const PackageResonance& resonance) {
  return trapezoidalErrorFraction(dt, nx, ny) + packageResonanceErrorFraction(dt, resonance);
}

double trapezoidalDesignDtForErrorFraction(int nx, int ny, const PackageResonance& resonance, double fraction) {
  const double meshOnly = trapezoidalDtForErrorFraction(nx, ny, fraction);
  if (!(packageResonanceErrorFraction(meshOnly, resonance) > 0)) return meshOnly;
  // The sum grows with dt: bisect (in ratios) below the mesh's own dt.
  double lo = meshOnly * 1e-6;
  double hi = meshOnly;
  for (int k = 0; k < 200; ++k) {
    const double mid = std::sqrt(lo * hi);
    (trapezoidalDesignErrorFraction(mid, nx, ny, resonance) > fraction ? hi : lo) = mid;
  }
  return lo;
}
