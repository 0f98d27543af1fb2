// The half-steps' hooks for a design's supply connections and file loads
// (model/design.h). Each acts on the nodes of one line i in columns
// [j0, j1), in node order, so the literal half-steps call them node by node
// and the fast ones row by row, with the same operations on every node:
//
//   S = S + drawn                       every file load of the node (drawn current)
//   first half-step, a package pad (implicit):
//     S = S - decay * padCurrent        its carried current
//     b = v - dt * S / (2 C)            (the half-step's own formula)
//     b = b + dt^2 * end / (den * C)    the supply's pull through the branch, whose
//                                       coupling is in the diagonal
//     after the solve: padCurrentHalf = (carry * padCurrent + 2 dt * (end - vHalf)) / den
//   second half-step, a package pad (explicit):
//     S = S - padCurrentHalf            the middle-of-step current feeds the node
//     padCurrent = (carry * padCurrentHalf + 2 dt * (start - vHalf)) / den
//   an ideal pad, both half-steps: b = end (its row is the identity),
// where start and end are the supply at the half-step's start and end: the
// package branch follows the y-branches' time levels exactly.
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
    const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
    const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
    for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
      const auto k = static_cast<std::size_t>(n - d.padNode.data());
      if (d.padIdeal[k]) continue;
      double& sk = s[*n - base - j0];
      sk = firstHalf ? sk - d.padDecay[k] * d.padCurrent[k] : sk - d.padCurrentHalf[k];
    }
  }
}

inline void designSupply(const DesignTerms& d, int i, int ny, int j0, int j1, double* __restrict b, double dtSquared,
                         bool firstHalf) {
  if (d.padNode.empty()) return;
  const int base = i * ny;
  const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
  const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
  for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
    const auto k = static_cast<std::size_t>(n - d.padNode.data());
    double& bk = b[*n - base - j0];
    if (d.padIdeal[k])
      bk = d.supplyEnd;
    else if (firstHalf)
      bk = bk + dtSquared * d.supplyEnd / d.padDenC[k];
  }
}

// After the first half-step's solve, v = vHalf and supply = end; in the
// second half-step, v = vHalf and supply = start (both the middle of the step).
inline void designPadCurrents(DesignTerms& d, int i, int ny, int j0, int j1, const double* __restrict v, double twoDt,
                              bool firstHalf) {
  if (d.padNode.empty()) return;
  const double* from = firstHalf ? d.padCurrent.data() : d.padCurrentHalf.data();
  double* to = firstHalf ? d.padCurrentHalf.data() : d.padCurrent.data();
  const double supply = firstHalf ? d.supplyEnd : d.supplyStart;
  const int base = i * ny;
  const std::int32_t* begin = d.padNode.data() + d.padRowStart[i];
  const std::int32_t* end = d.padNode.data() + d.padRowStart[i + 1];
  for (const std::int32_t* n = std::lower_bound(begin, end, base + j0); n != end && *n < base + j1; ++n) {
    const auto k = static_cast<std::size_t>(n - d.padNode.data());
    if (!d.padIdeal[k]) to[k] = (d.padCarry[k] * from[k] + twoDt * (supply - v[*n - base - j0])) / d.padDen[k];
  }
}
