/*
 * Turns a pads file's connections into the trapezoidal step's package branches and held nodes,
 * both sorted by node number, and gives each branch its w, a and 1 + a for step h. Within a step
 * the branches' w sit in the diagonal, addPackageRightHandSide must run before
 * updatePackageCurrents, since both read package.supply as the supply at t and the update then
 * moves it to t + h. File loads become charges drawn from their nodes.
 */
#include "solver/trapezoidal/trapezoidal_design.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "solver/trapezoidal/trapezoidal.h"
#include "sources/file_loads.h"

std::vector<PackageBranch> packageBranches(const PadSet& pads, int ny) {
  std::vector<PackageBranch> branches;
  for (const SupplyConnection& pad : pads.pads)
    if (!pad.ideal) branches.push_back(PackageBranch{pad.i * ny + pad.j, pad.r, pad.l});
  std::sort(branches.begin(), branches.end(),
            [](const PackageBranch& a, const PackageBranch& b) { return a.node < b.node; });
  return branches;
}

std::vector<std::int32_t> idealPadNodes(const PadSet& pads, int ny) {
  std::vector<std::int32_t> nodes;
  for (const SupplyConnection& pad : pads.pads)
    if (pad.ideal) nodes.push_back(pad.i * ny + pad.j);
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

// Resets the whole package, supply included, so the supply at t = 0 has to be set after this call.
void preparePackage(TrapezoidalPackage& package, const std::vector<PackageBranch>& branches, double h) {
  package = TrapezoidalPackage{};
  for (const PackageBranch& b : branches) {
    package.node.push_back(b.node);
    package.w.push_back(trapezoidalWeight(b.l, b.r, h));
    package.decay.push_back(trapezoidalDecay(b.l, b.r, h));
    package.carry.push_back(trapezoidalCarry(b.l, b.r, h));
  }
  package.current.assign(branches.size(), 0.0);
}

void addPackageDiagonal(const TrapezoidalPackage& package, std::vector<double>& mass) {
  for (std::size_t p = 0; p < package.node.size(); ++p)
    mass[static_cast<std::size_t>(package.node[p])] += package.w[p];
}

void addPackageRightHandSide(const TrapezoidalPackage& package, const double* v, double* rhs, double supplyNext) {
  const double s = package.supply;
  for (std::size_t p = 0; p < package.node.size(); ++p) {
    const auto k = static_cast<std::size_t>(package.node[p]);
    const double w = package.w[p];
    // The bracket is the branch's history at t; only w s' is the new supply moved across.
    rhs[k] += w * supplyNext + (w * (s - v[k]) + package.carry[p] * package.current[p]);
  }
}

void updatePackageCurrents(TrapezoidalPackage& package, const double* v, const double* vOld, double supplyNext) {
  const double s = package.supply;
  for (std::size_t p = 0; p < package.node.size(); ++p) {
    const auto k = static_cast<std::size_t>(package.node[p]);
    package.current[p] =
        package.decay[p] * package.current[p] + package.w[p] * ((supplyNext - v[k]) + (s - vOld[k]));
  }
  package.supply = supplyNext;
}

void addFileLoadCharges(const DesignTerms& design, double ta, double tb, std::vector<double>& charge) {
  const LoadCoverage& c = design.coverage;
  if (c.waveforms.empty()) return;
  std::vector<double> waveformCharge(c.waveforms.size());
  // A waveform's charge over [ta, tb] is computed once and shared evenly among its sourceCount
  // nodes.
  for (std::size_t w = 0; w < c.waveforms.size(); ++w) waveformCharge[w] = ::waveformCharge(c.waveforms[w], ta, tb);
  auto share = [&](std::int32_t entry) {
    const auto source = static_cast<std::size_t>(c.entrySource[static_cast<std::size_t>(entry)]);
    return waveformCharge[static_cast<std::size_t>(c.sourceWaveform[source])] / c.sourceCount[source];
  };
  // Each node's shares are taken from its charge one by one in file order.
  // A node whose charge is still 0 (no random load on it) ends with its
  // cover's running difference from 0, formed once per cover; one that holds
  // a random load's charge takes its shares along its cover's path.
  std::vector<double> fromZero(c.entryParent.size());
  // Entries are indexed after their parents, so each fromZero is the parent's running difference
  // minus this entry's share: shares 2 and 3 along the root-to-entry chain give (0 - 2) - 3 = -5.
  for (std::size_t e = 0; e < c.entryParent.size(); ++e) {
    const std::int32_t parent = c.entryParent[e];
    fromZero[e] = (parent < 0 ? 0.0 : fromZero[static_cast<std::size_t>(parent)]) - share(static_cast<std::int32_t>(e));
  }
  std::vector<std::int32_t> path;
  for (std::size_t k = 0; k < c.node.size(); ++k) {
    double& q = charge[static_cast<std::size_t>(c.node[k])];
    const std::int32_t entry = c.nodeEntry[k];
    // Only a +0.0 takes the shortcut, because it gives the same bits as subtracting the shares one
    // by one; a -0.0 or a random load's charge walks the path.
    if (q == 0.0 && !std::signbit(q)) {
      q = fromZero[static_cast<std::size_t>(entry)];
      continue;
    }
    path.clear();
    for (std::int32_t e = entry; e >= 0; e = c.entryParent[static_cast<std::size_t>(e)]) path.push_back(e);
    // The path was collected from the entry up to the root, so reversing it subtracts in the same
    // root-first order as fromZero.
    for (auto e = path.rbegin(); e != path.rend(); ++e) q -= share(*e);
  }
}
