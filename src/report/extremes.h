// The lowest and highest value of a series of samples and where they first
// occur: the droop figures of a probe (over its trace) and of a node (over
// the run, in the droop map).
//
// A series that goes non-finite (a mesh whose element values make the
// scheme unstable) has non-finite extremes, never the finite ones from
// before it blew up: -inf and inf win the comparisons as they are, and the
// first NaN makes both extremes NaN at its sample, for good (no comparison
// with NaN is true). A blown-up run can then not report a small droop.
#pragma once

#include <limits>

struct Extremes {
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  int lowestAt = -1;   // sample index, -1 while no sample was seen
  int highestAt = -1;
};

inline void includeSample(Extremes& e, double value, int sample) {
  if (value < e.lowest) {
    e.lowest = value;
    e.lowestAt = sample;
  }
  if (value > e.highest) {
    e.highest = value;
    e.highestAt = sample;
  }
  if (value != value && e.lowest == e.lowest) {
    e.lowest = value;
    e.highest = value;
    e.lowestAt = sample;
    e.highestAt = sample;
  }
}

inline bool nonFinite(const Extremes& e) {
  return e.lowestAt >= 0 && !(e.lowest - e.lowest == 0 && e.highest - e.highest == 0);
}

// The first sample at which the series was non-finite (only if nonFinite).
inline int firstNonFiniteSample(const Extremes& e) {
  const bool lowBad = !(e.lowest - e.lowest == 0);
  const bool highBad = !(e.highest - e.highest == 0);
  if (lowBad && highBad) return e.lowestAt < e.highestAt ? e.lowestAt : e.highestAt;
  return lowBad ? e.lowestAt : e.highestAt;
}
