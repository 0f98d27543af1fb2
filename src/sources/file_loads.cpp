#include "sources/file_loads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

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

// The mean of one period, the trapezoids weighted by their share of the
// period: formed in the file's picoseconds with the period as the unit, it
// keeps its precision where the period in seconds is subnormal (1e-308 ps is
// 1e-320 s, a number of a few bits) and its charge in coulombs rounds to 0.
double meanOverPeriod(const FileLoad& load, double periodPs) {
  double mean = 0.0;
  for (size_t k = 0; k + 1 < load.timePs.size(); ++k) {
    const double share = load.timePs[k + 1] / periodPs - load.timePs[k] / periodPs;
    mean += share * (load.amps[k] / 2.0 + load.amps[k + 1] / 2.0);
  }
  return mean;
}

// Each waveform's bits, times then amperes, as the key that finds an equal
// one: equal bits give equal charges, where equal values need not (0 and -0).
std::vector<std::uint64_t> waveformKey(const FileLoad& load) {
  std::vector<std::uint64_t> key;
  key.reserve(load.timePs.size() * 2 + 1);
  key.push_back(load.timePs.size());
  for (const std::vector<double>* values : {&load.timePs, &load.amps})
    for (double v : *values) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      key.push_back(bits);
    }
  return key;
}

// The covers of every mesh node, source by source in file order: a node in
// source s's rectangle moves from its entry e to e's child for s, made the
// first time a node of e meets s. `newEntry(parent, s)` is told of each new
// entry; `entryOfNode` ends holding every node's entry (-1: no load).
template <typename NewEntry>
void walkCovers(const LoadSet& loads, int nx, int ny, std::vector<std::int32_t>& entryOfNode, NewEntry newEntry) {
  entryOfNode.assign(static_cast<size_t>(nx) * static_cast<size_t>(ny), -1);
  std::int32_t entries = 0;
  // The child of each entry for the source in hand; the rows of a rectangle
  // mostly run through one or a few entries, so the last one is kept at hand.
  std::unordered_map<std::int32_t, std::int32_t> childFor;
  for (size_t s = 0; s < loads.sources.size(); ++s) {
    const FileLoad& load = loads.sources[s];
    childFor.clear();
    std::int32_t lastFrom = -2;
    std::int32_t lastTo = -2;
    for (int i = load.i0; i <= load.i1; ++i)
      for (int j = load.j0; j <= load.j1; ++j) {
        std::int32_t& entry = entryOfNode[static_cast<size_t>(i) * static_cast<size_t>(ny) + static_cast<size_t>(j)];
        if (entry != lastFrom) {
          const auto [found, made] = childFor.try_emplace(entry, entries);
          if (made) {
            newEntry(entry, static_cast<std::int32_t>(s));
            ++entries;
          }
          lastFrom = entry;
          lastTo = found->second;
        }
        entry = lastTo;
      }
  }
}

}  // namespace

LoadCoverageSize measureLoadCoverage(const LoadSet& loads, int nx, int ny) {
  LoadCoverageSize size;
  size.sources = static_cast<double>(loads.sources.size());
  std::set<std::vector<std::uint64_t>> distinct;
  for (const FileLoad& load : loads.sources)
    if (distinct.insert(waveformKey(load)).second) size.waveformPoints += static_cast<double>(load.timePs.size());
  size.waveforms = static_cast<double>(distinct.size());
  std::vector<std::int32_t> entryOfNode;
  walkCovers(loads, nx, ny, entryOfNode, [&size](std::int32_t, std::int32_t) { size.entries += 1; });
  for (std::int32_t e : entryOfNode) size.loadedNodes += e >= 0 ? 1 : 0;
  return size;
}

double loadCoverageBytes(const LoadCoverageSize& size) {
  // Per source its waveform number and node count; per distinct waveform its
  // points (time and current) and vectors, its mean this half-step; per tree
  // entry its parent and source and the two integrators' per-step sums; per
  // loaded node its number, entry and current (and its row's offsets, at
  // most one per node); while counting, one entry per mesh node (counted by
  // the mesh's own estimate as scratch of the same size).
  const double vectorBytes = 3 * 8 + 32;
  return size.sources * (4 + 8) + size.waveforms * (2 * vectorBytes + 8 * 4) + size.waveformPoints * 16 +
         size.entries * (4 + 4 + 8 + 8) + size.loadedNodes * (4 + 4 + 8 + 4);
}

LoadCoverage buildLoadCoverage(const LoadSet& loads, int nx, int ny) {
  LoadCoverage c;
  std::map<std::vector<std::uint64_t>, std::int32_t> waveformOf;
  for (const FileLoad& load : loads.sources) {
    const auto [found, made] = waveformOf.try_emplace(waveformKey(load), static_cast<std::int32_t>(c.waveforms.size()));
    if (made) c.waveforms.push_back(makeWaveform(load, loads.periodPs));
    c.sourceWaveform.push_back(found->second);
    c.sourceCount.push_back(static_cast<double>(load.i1 - load.i0 + 1) * static_cast<double>(load.j1 - load.j0 + 1));
  }
  std::vector<std::int32_t> entryOfNode;
  walkCovers(loads, nx, ny, entryOfNode, [&c](std::int32_t parent, std::int32_t source) {
    c.entryParent.push_back(parent);
    c.entrySource.push_back(source);
  });
  for (size_t n = 0; n < entryOfNode.size(); ++n)
    if (entryOfNode[n] >= 0) {
      c.node.push_back(static_cast<std::int32_t>(n));
      c.nodeEntry.push_back(entryOfNode[n]);
    }
  return c;
}

PwlWaveform makeWaveform(const FileLoad& load, double periodPs) {
  PwlWaveform w;
  for (double t : load.timePs) w.t.push_back(t * timeUnit);
  w.a = load.amps;
  w.period = periodPs * timeUnit;
  if (w.period > 0) {
    w.periodCharge = baseCharge(w, 0.0, w.period);
    w.meanCurrent = meanOverPeriod(load, periodPs);
  }
  return w;
}

double waveformCharge(const PwlWaveform& w, double t0, double t1) {
  if (!(w.period > 0)) return baseCharge(w, t0, t1);
  // A period so short that the interval spans more repeats than a double
  // counts exactly (a period of a subnormal number of seconds overflows the
  // count altogether): the interval takes the mean current, the position
  // within a period no longer being known.
  if (!(t1 / w.period < 0x1p52)) return (t1 - t0) * w.meanCurrent;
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
