#include "solver/trapezoidal/trapezoidal_design.h"

#include <algorithm>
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
  if (design.waveforms.empty()) return;
  std::vector<double> sourceCharge(design.waveforms.size());
  for (std::size_t s = 0; s < design.waveforms.size(); ++s)
    sourceCharge[s] = waveformCharge(design.waveforms[s], ta, tb);
  for (const DesignTerms::Share& share : design.shares) {
    const auto node = static_cast<std::size_t>(design.loadNode[static_cast<std::size_t>(share.loaded)]);
    charge[node] -= sourceCharge[static_cast<std::size_t>(share.source)] / share.count;
  }
}
