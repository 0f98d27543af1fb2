// Reading a pads or a loads file the way a run reads it, and checking what
// the reader accepted, for the fuzz targets and for the tests that replay
// what fuzzing found.
//
// Whatever the reader accepts must be usable as it stands: pads inside the
// mesh, once each, R and L finite and not negative; waveforms inside the
// mesh, their times finite, ascending and within the period, their currents
// finite; and every charge a run takes from them (over a step, across the
// period's repeats, shared among a rectangle's nodes) a finite number.
#pragma once

#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/input_error.h"
#include "grid/design_files.h"
#include "model/design.h"
#include "solver/trapezoidal/trapezoidal_design.h"
#include "sources/file_loads.h"

// The mesh a fuzzed design file is read against: not square, so that a
// swapped i and j shows.
inline constexpr int fuzzDesignNx = 64;
inline constexpr int fuzzDesignNy = 48;

// Reads `text` as the pads file `fileName` (name ending in ".pads") or the
// loads file (any other name); throws InputError where a run would stop.
// Returns what is wrong with what the reader accepted, or "".
inline std::string readDesignAndCheck(const std::string& fileName, const std::string& text) {
  const int nx = fuzzDesignNx;
  const int ny = fuzzDesignNy;
  const bool pads = fileName.size() >= 5 && fileName.compare(fileName.size() - 5, 5, ".pads") == 0;
  if (pads) {
    const PadSet set = readPadsText(fileName, text, nx, ny);
    std::set<int> nodes;
    if (set.pads.empty()) return "an empty set of pads was accepted";
    for (const SupplyConnection& p : set.pads) {
      const std::string at = "pad of line " + std::to_string(p.line) + ": ";
      if (p.i < 0 || p.i >= nx || p.j < 0 || p.j >= ny) return at + "outside the mesh";
      if (!nodes.insert(p.i * ny + p.j).second) return at + "its node twice";
      if (!p.ideal && !(std::isfinite(p.r) && std::isfinite(p.l) && p.r >= 0 && p.l >= 0 && (p.r > 0 || p.l > 0)))
        return at + "R or L unusable";
    }
    return "";
  }
  const LoadSet set = readLoadsText(fileName, text, nx, ny);
  if (!(std::isfinite(set.periodPs) && set.periodPs >= 0)) return "the period is unusable";
  DesignTerms terms;
  for (const FileLoad& load : set.sources) {
    const std::string at = "source of line " + std::to_string(load.line) + ": ";
    if (load.i0 < 0 || load.i1 >= nx || load.j0 < 0 || load.j1 >= ny || load.i0 > load.i1 || load.j0 > load.j1)
      return at + "outside the mesh";
    if (load.timePs.size() < 2 || load.timePs.size() != load.amps.size()) return at + "too few points";
    for (std::size_t k = 0; k < load.timePs.size(); ++k) {
      if (!std::isfinite(load.timePs[k]) || !std::isfinite(load.amps[k]) || load.timePs[k] < 0)
        return at + "a time or a current is unusable";
      if (k > 0 && load.timePs[k] < load.timePs[k - 1]) return at + "times go backwards";
    }
    if (set.periodPs > 0 && load.timePs.back() > set.periodPs) return at + "runs past the period";
    // One loaded node per source, covered by it alone, is enough for the sums below.
    LoadCoverage& c = terms.coverage;
    const auto s = static_cast<std::int32_t>(c.waveforms.size());
    c.waveforms.push_back(makeWaveform(load, set.periodPs));
    c.sourceWaveform.push_back(s);
    c.sourceCount.push_back(static_cast<double>(load.i1 - load.i0 + 1) * static_cast<double>(load.j1 - load.j0 + 1));
    c.entryParent.push_back(-1);
    c.entrySource.push_back(s);
    c.node.push_back(s);
    c.nodeEntry.push_back(s);
    terms.loadNode.push_back(s);
  }
  // Charges over steps of a run (1 ps and 0.37 ps steps, a whole 2 ns run,
  // an interval past many repeats), as both integrators take them.
  const double intervals[][2] = {{0, 1e-12}, {0.5e-12, 0.87e-12}, {0, 2e-9}, {1.234e-9, 1.235e-9}, {0, 1e-6}};
  for (const auto& interval : intervals) {
    std::vector<double> charge(terms.loadNode.size(), 0.0);
    addFileLoadCharges(terms, interval[0], interval[1], charge);
    for (std::size_t s = 0; s < charge.size(); ++s)
      if (!std::isfinite(charge[s])) {
        char text[128];
        std::snprintf(text, sizeof text, "source %zu: the charge over [%g, %g] s is not finite", s + 1, interval[0],
                      interval[1]);
        return text;
      }
  }
  return "";
}
