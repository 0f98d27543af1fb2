// A design's package connections and file loads in the trapezoidal step.
//
// A package connection joins node k to the ideal supply through R in series
// with L; its current i flows from the supply into k, across dv = s - v_k (s
// the supply). It is one more branch, eliminated like the mesh's:
//
//   i' = a i + w (dv' + dv),   a, w as for a mesh branch (solver/trapezoidal/trapezoidal.h),
//
// so it adds w to k's diagonal (a constant of the system, on every multigrid
// level through the aggregate's mass) and, to k's right-hand side,
//
//   w s' + w (s - v_k) + (1 + a) i,
//
// the new supply s' moved across and the branch's history at t. After the
// solve the current follows from the update above. An ideal connection is a
// held node (the operator's identity rows), and a file load a charge per
// step: each waveform's exact integral over the step, shared among its nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "model/design.h"

// The package branches of a run, in node order.
struct TrapezoidalPackage {
  std::vector<std::int32_t> node;  // i * ny + j
  std::vector<double> w, decay, carry;
  std::vector<double> current;     // amperes, from the supply into the node, at t
  double supply = 0;               // the supply voltage at t (the step's start)
};

// One package connection as the trapezoidal set-up takes it.
struct PackageBranch {
  std::int32_t node = 0;
  double r = 0;
  double l = 0;
};

// The package connections of a pads file, in node order (empty for ideal
// ones), and the held nodes: the ideal connections in node order.
std::vector<PackageBranch> packageBranches(const PadSet& pads, int ny);
std::vector<std::int32_t> idealPadNodes(const PadSet& pads, int ny);

// The branch terms for step h; currents 0.
void preparePackage(TrapezoidalPackage& package, const std::vector<PackageBranch>& branches, double h);

// Adds each branch's w to its node's entry of `mass` (the operator's diagonal
// part that the multigrid levels sum).
void addPackageDiagonal(const TrapezoidalPackage& package, std::vector<double>& mass);

// Adds w s' + w (s - v_k) + (1 + a) i to each package node's right-hand side;
// s is package.supply, `supplyNext` the supply at t + h.
void addPackageRightHandSide(const TrapezoidalPackage& package, const double* v, double* rhs, double supplyNext);

// After the solve: i' = a i + w ((s' - v'_k) + (s - v_k)), then s becomes s'.
void updatePackageCurrents(TrapezoidalPackage& package, const double* v, const double* vOld, double supplyNext);

// Every file-load waveform's exact charge over [ta, tb], drawn from its
// node(s): subtracted from `charge` (the charge entering each node), each
// rectangle's shared evenly. Every node takes its sources' shares in file
// order, so the sums do not depend on the thread count.
void addFileLoadCharges(const DesignTerms& design, double ta, double tb, std::vector<double>& charge);
