#include "sources/file_loads.h"

#include <algorithm>
#include <cmath>

#include "model/settings.h"

namespace {

// The trapezoid of segment k over [s0, s1] written so that no intermediate
// overflows: the values as weighted means of the ends, each halved before
// they are added. For the segments whose slope or sum of values is beyond
// double range (currents near 1e308 A, or times so close that their
// difference is subnormal); every other segment keeps the plain form.
double segmentChargeWithoutOverflow(const PwlWaveform& w, size_t k, double s0, double s1) {
  const double t0 = w.t[k];
  const double span = w.t[k + 1] - t0;
  const double f0 = (s0 - t0) / span;
  const double f1 = (s1 - t0) / span;
  const double v0 = w.a[k] * (1.0 - f0) + w.a[k + 1] * f0;
  const double v1 = w.a[k] * (1.0 - f1) + w.a[k + 1] * f1;
  return (s1 - s0) * (v0 / 2.0 + v1 / 2.0);
}

// The integral of the waveform's single period (no repeat) over [lo, hi].
// Each segment clipped to the interval is a trapezoid; a step (two equal
// times) has no width and carries nothing.
double baseCharge(const PwlWaveform& w, double lo, double hi) {
  const std::vector<double>& t = w.t;
  const size_t n = t.size();
  if (n < 2 || !(hi > lo) || hi <= t.front() || lo >= t.back()) return 0.0;
  size_t k = static_cast<size_t>(std::upper_bound(t.begin(), t.end(), lo) - t.begin());
  k = k == 0 ? 0 : k - 1;
  double sum = 0.0;
  for (; k + 1 < n && t[k] < hi; ++k) {
    const double s0 = std::max(lo, t[k]);
    const double s1 = std::min(hi, t[k + 1]);
    if (!(s1 > s0)) continue;
    const double span = t[k + 1] - t[k];
    const double slope = (w.a[k + 1] - w.a[k]) / span;
    const double v0 = w.a[k] + slope * (s0 - t[k]);
    const double v1 = w.a[k] + slope * (s1 - t[k]);
    const double piece = (s1 - s0) * (v0 + v1) / 2.0;
    sum += std::isfinite(piece) ? piece : segmentChargeWithoutOverflow(w, k, s0, s1);
  }
  return sum;
}

}  // namespace

PwlWaveform makeWaveform(const FileLoad& load, double periodPs) {
  PwlWaveform w;
  for (double t : load.timePs) w.t.push_back(t * timeUnit);
  w.a = load.amps;
  w.period = periodPs * timeUnit;
  if (w.period > 0) w.periodCharge = baseCharge(w, 0.0, w.period);
  return w;
}

double waveformCharge(const PwlWaveform& w, double t0, double t1) {
  if (!(w.period > 0)) return baseCharge(w, t0, t1);
  // A period so short (a subnormal number of seconds) that the count of its
  // repeats overflows: the interval spans that many, and takes their mean.
  if (!std::isfinite(t1 / w.period)) return (t1 - t0) * (w.periodCharge / w.period);
  const double k0 = std::floor(t0 / w.period);
  const double k1 = std::floor(t1 / w.period);
  if (k0 == k1) return baseCharge(w, t0 - k0 * w.period, t1 - k0 * w.period);
  return baseCharge(w, t0 - k0 * w.period, w.period) + (k1 - k0 - 1) * w.periodCharge +
         baseCharge(w, 0.0, t1 - k1 * w.period);
}

double waveformValue(const PwlWaveform& w, double t) {
  if (w.period > 0) t = t - std::floor(t / w.period) * w.period;
  const std::vector<double>& x = w.t;
  if (t < x.front() || t > x.back()) return 0.0;
  const size_t k = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), t) - x.begin());
  if (k >= x.size()) return w.a.back();
  const size_t k0 = k - 1;
  return w.a[k0] + (w.a[k] - w.a[k0]) / (x[k] - x[k0]) * (t - x[k0]);
}
