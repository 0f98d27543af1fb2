/*
 * Turns a design's supply pads and file loads into flat arrays that the half-step hooks read line
 * by line, and edits the assembled line systems for the pads. prepareDesign sorts pad nodes and
 * takes load nodes as node numbers i*ny+j, with per-line offsets, so each hook finds a line's
 * entries by offset and binary search. applyPadsToLineSystems rewrites pad rows after assembly.
 * beginDesignHalfStep refreshes the supply's end samples and every load's mean current before each
 * half-step; the hooks in the header then read these shared values.
 */
#include "solver/adi/design_terms.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "solver/adi/assembly.h"
#include "solver/adi/tri_system.h"
#include "sources/file_loads.h"
#include "sources/supply.h"

namespace {

// Offsets of each line i's entries in a list of node numbers in order.
std::vector<std::int32_t> rowStarts(const std::vector<std::int32_t>& nodes, int nx, int ny) {
  std::vector<std::int32_t> start(static_cast<std::size_t>(nx) + 1, 0);
  std::size_t k = 0;
  for (int i = 0; i <= nx; ++i) {
    while (k < nodes.size() && nodes[k] < i * ny) ++k;
    start[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(k);
  }
  return start;
}

}  // namespace

int prepareDesign(SimulationState& state, const PadSet* pads, const LoadSet* loads, bool randomLoads) {
  DesignTerms& d = state.design;
  d = DesignTerms{};
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  d.active = pads != nullptr || loads != nullptr;
  d.randomLoads = randomLoads;

  if (pads != nullptr) {
    includeSupplyPadInLines(state);
    std::vector<const SupplyConnection*> order;
    for (const SupplyConnection& pad : pads->pads) order.push_back(&pad);
    // Sorting by (i, j) makes padNode ascending, which rowStarts and the hooks' lower_bound rely
    // on.
    std::sort(order.begin(), order.end(), [](const SupplyConnection* a, const SupplyConnection* b) {
      return a->i != b->i ? a->i < b->i : a->j < b->j;
    });
    for (const SupplyConnection* pad : order) {
      d.padNode.push_back(pad->i * ny + pad->j);
      d.padIdeal.push_back(pad->ideal ? 1 : 0);
      // An ideal pad has no branch: carry and decay 0 and den 1.
      const double carry = pad->ideal ? 0.0 : branchCarry(pad->l, pad->r, dt);
      const double den = pad->ideal ? 1.0 : branchDen(pad->l, pad->r, dt);
      d.padCarry.push_back(carry);
      d.padDen.push_back(den);
      d.padDecay.push_back(pad->ideal ? 0.0 : branchDecay(pad->l, pad->r, dt));
      // den * C is the denominator of the coupling dt^2 / (den * C) used by applyPadsToLineSystems
      // and designSupply.
      d.padDenC.push_back(den * state.cNode(pad->i, pad->j));
    }
    d.padRowStart = rowStarts(d.padNode, nx, ny);
    // Both pad currents start at 0.
    d.padCurrent.assign(d.padNode.size(), 0.0);
    d.padCurrentHalf.assign(d.padNode.size(), 0.0);
  }

  if (loads != nullptr) {
    d.coverage = buildLoadCoverage(*loads, nx, ny);
    d.loadNode = d.coverage.node;
    // Load nodes are taken from the coverage in its order; the per-line offsets and binary search
    // need that order ascending.
    d.loadRowStart = rowStarts(d.loadNode, nx, ny);
    d.loadNow.assign(d.loadNode.size(), 0.0);
    d.coverNow.assign(d.coverage.entryParent.size(), 0.0);
    d.sourceNow.assign(d.coverage.waveforms.size(), 0.0);
  }
  return 1;
}

int applyPadsToLineSystems(SimulationState& state) {
  const DesignTerms& d = state.design;
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  for (std::size_t k = 0; k < d.padNode.size(); ++k) {
    const int i = d.padNode[k] / ny;
    const int j = d.padNode[k] % ny;
    // Row j of line i (first half-step) and row i of line j (second); every
    // line holds every node here.
    const LineView jRow = lineSystem(state.jLineSystems, i, nx);
    const LineView iRow = lineSystem(state.iLineSystems, j, ny);
    if (d.padIdeal[k]) {
      // An ideal pad's row becomes the identity in both families, so designSupply's b = supplyEnd
      // sets the node's voltage exactly.
      for (const auto& [row, r] : {std::pair{jRow, j}, std::pair{iRow, i}}) {
        row.upper[r] = 0.0;
        row.lower[r] = 0.0;
        row.diag[r] = 1.0;
      }
    } else {
      // Implicit in the first half-step only, with a mesh branch's coupling
      // -dt^2 / (den * C).
      const double coupling = -(dt * dt) / d.padDenC[k];
      jRow.diag[j] = jRow.diag[j] - coupling;
    }
  }
  return 1;
}

void beginDesignHalfStep(SimulationState& state, int supplyIndex, double vddValue) {
  DesignTerms& d = state.design;
  // Sample supplyIndex - 1 is the half-step's start and supplyIndex its end.
  d.supplyStart = supplySample(state.supplyRamp, supplyIndex - 1, vddValue);
  d.supplyEnd = supplySample(state.supplyRamp, supplyIndex, vddValue);
  const LoadCoverage& c = d.coverage;
  if (c.waveforms.empty()) return;
  const double halfStep = state.dt / 2;
  const double t0 = static_cast<double>(supplyIndex - 1) * halfStep;
  const double t1 = static_cast<double>(supplyIndex) * halfStep;
  // The mean current is the charge over [t0, t1] divided by the half-step's length; with dt 2 ps
  // and supplyIndex 3, the span is 2 ps to 3 ps.
  for (std::size_t w = 0; w < c.waveforms.size(); ++w) d.sourceNow[w] = waveformCharge(c.waveforms[w], t0, t1) / (t1 - t0);
  // Every cover's current, its parent's plus its own source's share: a node's
  // shares added from 0 in file order.
  for (std::size_t e = 0; e < c.entryParent.size(); ++e) {
    const auto source = static_cast<std::size_t>(c.entrySource[e]);
    // A source's waveform current is split evenly over sourceCount.
    const double share = d.sourceNow[static_cast<std::size_t>(c.sourceWaveform[source])] / c.sourceCount[source];
    const std::int32_t parent = c.entryParent[e];
    // A parent's value must already hold this half-step's total, which holds when its index is
    // below e; a negative parent starts from 0.
    d.coverNow[e] = (parent < 0 ? 0.0 : d.coverNow[static_cast<std::size_t>(parent)]) + share;
  }
  for (std::size_t k = 0; k < d.loadNow.size(); ++k) d.loadNow[k] = d.coverNow[static_cast<std::size_t>(c.nodeEntry[k])];
}
