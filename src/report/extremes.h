// The lowest and highest value of a series of samples and where they first
// occur: the droop figures of a probe (over its trace) and of a node (over
// the run, in the droop map).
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
}
