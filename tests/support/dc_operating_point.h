// The DC operating point of a resistive mesh, as an independent reference for
// settled runs: nodal analysis with each branch's 1/R, constant load currents
// drawn out of nodes, package connections as a resistor to the supply and
// ideal connections held at it, solved densely.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "support/dense_solve.h"

namespace solver_test {

struct DcNodalSystem {
  int nx = 0;
  int ny = 0;
  std::vector<std::vector<double>> g;  // nodal conductances, node (i, j) at i * ny + j
  std::vector<double> b;               // currents injected into each node
  std::vector<std::size_t> held;       // ideal connections
  std::vector<double> heldVolts;
};

inline DcNodalSystem dcNodalSystem(int nx, int ny) {
  const auto n = static_cast<std::size_t>(nx * ny);
  DcNodalSystem s;
  s.nx = nx;
  s.ny = ny;
  s.g.assign(n, std::vector<double>(n, 0.0));
  s.b.assign(n, 0.0);
  return s;
}

inline std::size_t dcNode(const DcNodalSystem& s, int i, int j) { return static_cast<std::size_t>(i * s.ny + j); }

inline void addDcBranch(DcNodalSystem& s, int i, int j, int i2, int j2, double r) {
  const std::size_t a = dcNode(s, i, j);
  const std::size_t c = dcNode(s, i2, j2);
  s.g[a][a] += 1 / r;
  s.g[c][c] += 1 / r;
  s.g[a][c] -= 1 / r;
  s.g[c][a] -= 1 / r;
}

// Every x branch (i, j)-(i+1, j) and y branch (i, j)-(i, j+1) of the mesh,
// with the resistance the callback gives for it.
template <class RX, class RY>
void addDcMeshBranches(DcNodalSystem& s, RX rX, RY rY) {
  for (int i = 0; i + 1 < s.nx; ++i)
    for (int j = 0; j < s.ny; ++j) addDcBranch(s, i, j, i + 1, j, rX(i, j));
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j + 1 < s.ny; ++j) addDcBranch(s, i, j, i, j + 1, rY(i, j));
}

inline void addDcLoad(DcNodalSystem& s, int i, int j, double amps) { s.b[dcNode(s, i, j)] -= amps; }

inline void addDcPackagePad(DcNodalSystem& s, int i, int j, double r, double supply) {
  const std::size_t k = dcNode(s, i, j);
  s.g[k][k] += 1 / r;
  s.b[k] += supply / r;
}

inline void holdDcNode(DcNodalSystem& s, int i, int j, double volts) {
  s.held.push_back(dcNode(s, i, j));
  s.heldVolts.push_back(volts);
}

// Held nodes replace their rows last, whatever was added to them.
inline std::vector<double> solveDc(DcNodalSystem s) {
  for (std::size_t h = 0; h < s.held.size(); ++h) {
    const std::size_t k = s.held[h];
    std::fill(s.g[k].begin(), s.g[k].end(), 0.0);
    s.g[k][k] = 1;
    s.b[k] = s.heldVolts[h];
  }
  return denseSolve(std::move(s.g), std::move(s.b));
}

struct DcComparison {
  double worstDrop = 0;  // largest supply - v of the DC solution
  double largest = 0;    // largest |value - DC| over the nodes
};

inline DcComparison compareWithDc(const std::vector<double>& dc, const double* values, double supply) {
  DcComparison c;
  for (std::size_t k = 0; k < dc.size(); ++k) {
    c.worstDrop = std::max(c.worstDrop, supply - dc[k]);
    c.largest = std::max(c.largest, std::fabs(values[k] - dc[k]));
  }
  return c;
}

}  // namespace solver_test
