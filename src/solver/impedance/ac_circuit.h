// The small-signal circuit that the impedance analysis looks into: the mesh
// as it is (every branch R in series with L, every node's C to ground), the
// ideal supply connections at AC ground, each package connection an R in
// series with L from its node to AC ground, and every load source open.
//
// With s the complex frequency, a branch of R and L has the admittance
// y(s) = 1 / (R + sL), and the node voltages answer a current I injected at
// the ports through the nodal system
//
//   Y(s) v = I,   Y(s) = s diag(C) + sum over branches y_e a_e a_e^T
//                        + sum over package connections y_p e_k e_k^T,
//
// a_e the incidence vector of the branch (+1 at its lower node, -1 at its
// higher one), an ideal connection's node removed (its voltage is 0). The
// impedance matrix of the ports is Z(s) = P^T Y(s)^-1 P, P the ports'
// unit vectors: Z_pp the self-impedance, Z_pq the transfer impedance (the
// voltage at port p for 1 A injected at port q; Z is symmetric, the circuit
// being reciprocal).
//
// directImpedance is the plain twin of the reduced-order model
// (reduced_model.h): one complex band LU of Y(s) per frequency, in node
// order, half-bandwidth ny. Exact to rounding and O(nodes * ny^2) per
// frequency: for small meshes and the tests.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "model/design.h"

using Complex = std::complex<double>;

struct AcCircuit {
  int nx = 0;
  int ny = 0;
  // Element values as the grid file gives them: x-branch (i,j) joins node
  // i*ny + j to (i+1)*ny + j, y-branch (i,j) joins i*ny + j to i*ny + j + 1.
  Array2D<double> rX, lX, rY, lY, cNode;
  std::vector<std::uint8_t> held;           // per node: 1 on an ideal supply connection
  std::vector<std::int32_t> packageNode;    // package connections, in node order
  std::vector<double> packageR, packageL;
};

// A port: the node where the unit current goes in.
struct Port {
  int i = 0;
  int j = 0;
};

// The circuit from the element values (moved in) and the pads: without a
// pads file (pads == nullptr) the one ideal connection at (0,0).
AcCircuit makeAcCircuit(Array2D<double> rX, Array2D<double> lX, Array2D<double> rY, Array2D<double> lY,
                        Array2D<double> cNode, const PadSet* pads);

// COUNT frequencies from fMin to fMax, evenly spaced in the logarithm, both
// ends exact (one frequency: fMin).
std::vector<double> logFrequencies(double fMin, double fMax, int count);

// The impedance matrices of a sweep: z[f * ports * ports + p * ports + q] is
// Z_pq at frequencies[f].
struct ImpedanceSweep {
  std::vector<double> frequencies;
  int ports = 0;
  std::vector<Complex> z;
  Complex at(std::size_t f, int p, int q) const {
    return z[(f * static_cast<std::size_t>(ports) + static_cast<std::size_t>(p)) * ports + q];
  }
};

// The branch admittance 1 / (R + sL).
inline Complex branchAdmittance(double r, double l, Complex s) { return 1.0 / (r + s * l); }

// Z at every frequency by a complex band LU of Y(j 2 pi f) (no pivoting: the
// Hermitian part of Y is positive definite, every branch's Re y > 0).
ImpedanceSweep directImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                               const std::vector<double>& frequencies);
