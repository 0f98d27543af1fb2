// The half-steps' hooks for a design's supply connections and file loads
// (model/design.h). Each acts on the nodes of one line i in columns
// [j0, j1), in node order, so the literal half-steps call them node by node
// and the fast ones row by row, with the same operations on every node:
//
//   S = S + drawn                       every file load of the node (drawn current)
//   S = S - decay * current             a package pad's carried current
//   b = v - dt * S / (2 C)              (the half-step's own formula)
//   b = supply                          an ideal pad: its row is the identity
//   b = b + dt^2 * supply / (den * C)   a package pad: the supply's pull through
//                                       the branch, whose coupling is in the diagonal
//   after the solve, a package pad's current at the end of the half-step:
//   current' = (carry * current + 2 dt * (supply - v)) / den.
//
// The first half-step carries padCurrent into padCurrentHalf, the second
// padCurrentHalf into padCurrent, as the implicit mesh branches do.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model/design.h"
#include "model/state.h"

// Builds state.design from a pads file (nullptr: the default pad (0,0)) and
// a loads file (nullptr: none). Needs cNode and dt in place and must run
// before the line systems are assembled: with a pads file every node becomes
// a row of both families (see includeSupplyPadInLines). Returns 1.
int prepareDesign(SimulationState& state, const PadSet* pads, const LoadSet* loads, bool randomLoads);

// The pads' rows in the assembled, not yet factorised, line systems: an
// ideal pad's row becomes the identity, a package pad adds dt^2 / (den * C)
// to its diagonal. Returns 1.
int applyPadsToLineSystems(SimulationState& state);

// Before each half-step: the supply at its end (sample supplyIndex) and
// every file load's mean current over it (half-step supplyIndex - 1 of the run).
void beginDesignHalfStep(SimulationState& state, int supplyIndex, double vddValue);

inline void designSources(const DesignTerms& d, int i, int ny, int j0, int j1, double* __restrict s, bool firstHalf) {
  const int base = i * ny;
  if (!d.loadNode.empty()) {
    const std::int32_t* begin = d.loadNode.data() + d.loadRowStart[i];
    const std::int32_t* end = d.loadNode.data() + d.loadRowStart[i + 1];
    for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n)
      s[*n - base - j0] = s[*n - base - j0] + d.loadNow[static_cast<std::size_t>(n - d.loadNode.data())];
  }
  if (!d.padNode.empty()) {
    const double* current = firstHalf ? d.padCurrent.data() : d.padCurrentHalf.data();
    const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
    const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
    for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
      const auto k = static_cast<std::size_t>(n - d.padNode.data());
      if (!d.padIdeal[k]) s[*n - base - j0] = s[*n - base - j0] - d.padDecay[k] * current[k];
    }
  }
}

inline void designSupply(const DesignTerms& d, int i, int ny, int j0, int j1, double* __restrict b, double dtSquared) {
  if (d.padNode.empty()) return;
  const int base = i * ny;
  const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
  const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
  for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
    const auto k = static_cast<std::size_t>(n - d.padNode.data());
    b[*n - base - j0] = d.padIdeal[k] ? d.supplyEnd : b[*n - base - j0] + dtSquared * d.supplyEnd / d.padDenC[k];
  }
}

inline void designPadCurrents(DesignTerms& d, int i, int ny, int j0, int j1, const double* __restrict v, double twoDt,
                              bool firstHalf) {
  if (d.padNode.empty()) return;
  const double* from = firstHalf ? d.padCurrent.data() : d.padCurrentHalf.data();
  double* to = firstHalf ? d.padCurrentHalf.data() : d.padCurrent.data();
  const int base = i * ny;
  const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
  const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
  for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
    const auto k = static_cast<std::size_t>(n - d.padNode.data());
    if (!d.padIdeal[k]) to[k] = (d.padCarry[k] * from[k] + twoDt * (d.supplyEnd - v[*n - base - j0])) / d.padDen[k];
  }
}
