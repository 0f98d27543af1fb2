/*
 * Estimates how far a simulated run is from the exact solution, as a share of each probe's droop.
 * It does this either from a coarser companion run (Richardson's estimate) or directly against a
 * finer reference run. probeDroop supplies the divisor, and traceAt interpolates a trace at
 * fractional sample positions so that runs at different steps can be compared at shared times.
 * largestDifference takes the worst gap at one probe, and observedOrder turns two such gaps into
 * an order of convergence. Both entry points keep, in an ErrorShare, the probe whose fraction is
 * largest.
 */
#include "solver/richardson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

double probeDroop(const Array2D<double>& trace, int probe, int count, double dt, double settledAfter,
                  double vddValue) {
  double lowest = vddValue;
  bool any = false;
  for (int n = 1; n <= count; ++n) {
    // With a positive settledAfter, only samples after that time count; with 0, every sample
    // 1..count does. Sample 0 never counts.
    if (!(n * dt > settledAfter) && settledAfter > 0) continue;
    lowest = any ? std::min(lowest, trace(probe, n)) : trace(probe, n);
    any = true;
  }
  // If no sample qualifies, the droop is 0, and callers skip that probe.
  return any ? vddValue - lowest : 0.0;
}

double traceAt(const Array2D<double>& trace, int probe, int count, double x) {
  const double whole = std::floor(x);
  const int n = static_cast<int>(whole);
  if (x == whole) return trace(probe, n);
  // Four samples around x, kept inside 0..count.
  const int first = std::clamp(n - 1, 0, std::max(0, count - 3));
  double value = 0;
  for (int a = 0; a < 4; ++a) {
    const int na = std::min(first + a, count);
    double weight = 1;
    for (int b = 0; b < 4; ++b)
      if (b != a) weight *= (x - (first + b)) / static_cast<double>(a - b);
    value += weight * trace(probe, na);
  }
  return value;
}

namespace {

// The largest |coarse - fine| at probe p over the companion's samples within
// the run; NaN when either blew up.
double largestDifference(const Array2D<double>& fine, int fineCount, const Array2D<double>& coarse, int coarseCount,
                         StepRatio ratio, int p) {
  double largest = 0;
  for (int m = 1; m <= coarseCount; ++m) {
    // Integer product, so whole positions are found exactly. With ratio 4/1, m = 3 gives 12, so x
    // = 12.
    const std::int64_t scaled = static_cast<std::int64_t>(m) * ratio.num;
    // Companion samples past the run's last sample are not compared.
    if (scaled > static_cast<std::int64_t>(fineCount) * ratio.den) break;
    const double x = scaled % ratio.den == 0 ? static_cast<double>(scaled / ratio.den)
                                             : static_cast<double>(scaled) / ratio.den;
    const double difference = std::fabs(coarse(p, m) - traceAt(fine, p, fineCount, x));
    // A NaN (a run or companion that blew up) must not pass for a small error.
    if (std::isnan(difference)) return difference;
    largest = std::max(largest, difference);
  }
  return largest;
}

}  // namespace

double observedOrder(double r1, double r2, double d1, double d2) {
  const auto growth = [&](double p) { return (std::pow(r2, p) - 1.0) / (std::pow(r1, p) - 1.0); };
  // Non-positive or NaN differences, or r2 not above r1, fall back to maximumOrder.
  if (!(d1 > 0) || !(d2 > 0) || !(r2 > r1)) return maximumOrder;
  const double q = d2 / d1;
  // Bisection assumes growth rises with p, so a ratio outside the growths at the two bounds is
  // clamped to the nearer bound.
  if (!(q > growth(minimumOrder))) return minimumOrder;
  if (!(q < growth(maximumOrder))) return maximumOrder;
  double low = minimumOrder, high = maximumOrder;
  // Sixty halvings of a 1.5-wide interval leave it far below double precision.
  for (int k = 0; k < 60; ++k) {
    const double mid = 0.5 * (low + high);
    (growth(mid) < q ? low : high) = mid;
  }
  return 0.5 * (low + high);
}

ErrorShare richardsonErrorShare(const Array2D<double>& fine, int fineCount, const Array2D<double>& coarse,
                                int coarseCount, StepRatio ratio, double dt, double settledAfter, double vddValue,
                                ClockDrift drift, const Companion* second) {
  ErrorShare share;
  const double r = ratio.value();
  const int probes = std::min(fine.rows, coarse.rows);
  for (int p = 0; p < probes; ++p) {
    const double droop = probeDroop(fine, p, fineCount, dt, settledAfter, vddValue);
    // Skips probes without droop, which also avoids dividing by zero.
    if (!(droop > 0)) continue;
    const double largest = largestDifference(fine, fineCount, coarse, coarseCount, ratio, p);
    // With a second companion the order comes from the two differences:
    // an integrator whose fastest modes are under-resolved converges
    // slower than h^2 there, and the h^2 law would read low.
    double order = maximumOrder;
    if (second != nullptr && p < second->trace->rows)
      order = observedOrder(r, second->ratio.value(), largest,
                            largestDifference(fine, fineCount, *second->trace, second->count, second->ratio, p));
    // For example, r = 4 at order 2 gives 15, the (r^2 - 1) of the header.
    const double divisor = std::pow(r, order) - 1.0;
    // The drift's share: the central difference's slope times the shift
    // of the half period's loads.
    double drifted = 0;
    if (drift.secondsPerHalfPeriod > 0 && drift.stepsPerHalfPeriod > 0)
      for (int n = 1; n < fineCount; ++n) {
        const double slope = std::fabs(fine(p, n + 1) - fine(p, n - 1)) / (2 * dt);
        // Integer division gives the half period k. With 10 steps per half period, n = 25 is k =
        // 2, so the shift is 2 * secondsPerHalfPeriod.
        drifted = std::max(drifted, slope * (n / drift.stepsPerHalfPeriod) * drift.secondsPerHalfPeriod);
      }
    const double companion = largest / droop;
    // A NaN companion also replaces the stored value, because !(NaN <= x) holds.
    if (!(companion <= share.widestCompanion)) share.widestCompanion = companion;
    const double fraction = companion / divisor + drifted / droop;
    // The first drooping probe is always taken; afterwards a larger fraction or a NaN replaces it.
    if (share.probe < 0 || !(fraction <= share.fraction)) {
      share.probe = p;
      share.companionFraction = companion;
      share.fraction = fraction;
      share.droop = droop;
      share.order = order;
    }
  }
  return share;
}

ErrorShare referenceErrorShare(const Array2D<double>& run, int runCount, double dt, const Array2D<double>& reference,
                               int referenceCount, double referenceDt, double settledAfter, double vddValue) {
  ErrorShare share;
  const int probes = std::min(run.rows, reference.rows);
  for (int p = 0; p < probes; ++p) {
    const double droop = probeDroop(run, p, runCount, dt, settledAfter, vddValue);
    if (!(droop > 0)) continue;
    double largest = 0;
    for (int n = 1; n <= runCount; ++n) {
      // The run sample's time in reference samples. With dt = 1 ps and referenceDt = 0.25 ps, n =
      // 3 gives x = 12.
      const double x = n * dt / referenceDt;
      // Run samples past the reference's end are not compared.
      if (x > referenceCount) break;
      const double difference = std::fabs(run(p, n) - traceAt(reference, p, referenceCount, x));
      if (std::isnan(difference)) {
        largest = difference;  // a run that blew up must not pass for a small error
        break;
      }
      largest = std::max(largest, difference);
    }
    const double fraction = largest / droop;
    if (share.probe < 0 || !(fraction <= share.fraction)) {
      share.probe = p;
      share.fraction = fraction;
      share.companionFraction = fraction;
      share.droop = droop;
      share.widestCompanion = std::max(share.widestCompanion, fraction);
    }
  }
  return share;
}
