/*
 * Builds a frequency-domain model of the mesh and computes its port impedance matrix at each
 * frequency by direct banded solves. makeAcCircuit marks the nodes held by ideal pads, or only
 * node 0 when no pad set is given, and lists package pads in node order. For each frequency,
 * assemble writes the nodal admittance matrix into a band of half-width ny, factor turns it into
 * LU form in place without pivoting, and solve is called once per port with a unit current
 * injected there.
 */
#include "solver/impedance/ac_circuit.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

AcCircuit makeAcCircuit(Array2D<double> rX, Array2D<double> lX, Array2D<double> rY, Array2D<double> lY,
                        Array2D<double> cNode, const PadSet* pads) {
  AcCircuit c;
  c.nx = cNode.rows;
  c.ny = cNode.cols;
  c.rX = std::move(rX);
  c.lX = std::move(lX);
  c.rY = std::move(rY);
  c.lY = std::move(lY);
  c.cNode = std::move(cNode);
  // One flag per node, indexed i * ny + j.
  c.held.assign(static_cast<std::size_t>(c.nx) * c.ny, 0);
  if (pads == nullptr) {
    c.held[0] = 1;
    return c;
  }
  std::vector<const SupplyConnection*> package;
  for (const SupplyConnection& pad : pads->pads) {
    const std::size_t k = static_cast<std::size_t>(pad.i) * c.ny + pad.j;
    if (pad.ideal) c.held[k] = 1;
    else package.push_back(&pad);
  }
  // Package pads are ordered by node number; pads on the same node stay as separate entries, and
  // each adds its own admittance.
  std::sort(package.begin(), package.end(), [&](const SupplyConnection* a, const SupplyConnection* b) {
    return a->i * static_cast<long long>(c.ny) + a->j < b->i * static_cast<long long>(c.ny) + b->j;
  });
  for (const SupplyConnection* pad : package) {
    c.packageNode.push_back(pad->i * c.ny + pad->j);
    c.packageR.push_back(pad->r);
    c.packageL.push_back(pad->l);
  }
  return c;
}

std::vector<double> logFrequencies(double fMin, double fMax, int count) {
  std::vector<double> f(static_cast<std::size_t>(count));
  if (count == 1) {
    f[0] = fMin;
    return f;
  }
  const double a = std::log(fMin);
  const double b = std::log(fMax);
  for (int k = 0; k < count; ++k) f[k] = std::exp(a + (b - a) * k / (count - 1));
  // The endpoints are set exactly, because exp(log(f)) may not round-trip. For example, fMin 1,
  // fMax 100 and count 3 give 1, 10, 100.
  f.front() = fMin;
  f.back() = fMax;
  return f;
}

namespace {

// A square band matrix of half-bandwidth b, row k holding columns k-b..k+b.
struct BandMatrix {
  std::size_t n = 0;
  int b = 0;
  std::vector<Complex> a;
  // Row k has 2b+1 slots, and column col sits at slot col - row + b. For example, with b = 3,
  // entry (5, 2) is slot 0 of row 5.
  Complex& at(std::size_t row, std::size_t col) { return a[row * (2 * b + 1) + (col + b - row)]; }
};

void assemble(BandMatrix& m, const AcCircuit& c, Complex s) {
  const int nx = c.nx;
  const int ny = c.ny;
  std::fill(m.a.begin(), m.a.end(), Complex(0.0));
  // A held node's row receives no admittance, so it ends as an identity row. A free node beside a
  // held one gets y only on its diagonal, as if the held node had zero AC voltage.
  auto edge = [&](std::size_t a, std::size_t b, Complex y) {
    if (!c.held[a]) m.at(a, a) += y;
    if (!c.held[b]) m.at(b, b) += y;
    if (!c.held[a] && !c.held[b]) {
      m.at(a, b) -= y;
      m.at(b, a) -= y;
    }
  };
  // x-branches join nodes ny apart, the widest coupling, which is why the band half-width is ny.
  for (int i = 0; i + 1 < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      edge(k, k + ny, branchAdmittance(c.rX(i, j), c.lX(i, j), s));
    }
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      edge(k, k + 1, branchAdmittance(c.rY(i, j), c.lY(i, j), s));
    }
  // Held rows get 1 on the diagonal; free nodes get their capacitive admittance sC.
  for (std::size_t k = 0; k < m.n; ++k) m.at(k, k) += c.held[k] ? Complex(1.0) : s * c.cNode.data[k];
  // A package pad adds its branch admittance to ground on its node's diagonal.
  for (std::size_t p = 0; p < c.packageNode.size(); ++p)
    m.at(static_cast<std::size_t>(c.packageNode[p]), static_cast<std::size_t>(c.packageNode[p])) +=
        branchAdmittance(c.packageR[p], c.packageL[p], s);
}

// Multipliers overwrite the eliminated entries. Without pivoting, fill-in stays inside the band,
// and rows beyond k+b already hold zero in column k.
void factor(BandMatrix& m) {
  const std::size_t n = m.n;
  const std::size_t b = static_cast<std::size_t>(m.b);
  for (std::size_t k = 0; k < n; ++k) {
    const Complex pivot = m.at(k, k);
    const std::size_t last = std::min(n - 1, k + b);
    for (std::size_t r = k + 1; r <= last; ++r) {
      const Complex factor = m.at(r, k) / pivot;
      if (factor == Complex(0.0)) continue;
      m.at(r, k) = factor;
      for (std::size_t col = k + 1; col <= last; ++col) m.at(r, col) -= factor * m.at(k, col);
    }
  }
}

void solve(BandMatrix& m, std::vector<Complex>& x) {
  const std::size_t n = m.n;
  const std::size_t b = static_cast<std::size_t>(m.b);
  // Forward sweep with the unit lower factor, then back substitution through U.
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t r = k + 1; r <= std::min(n - 1, k + b); ++r) x[r] -= m.at(r, k) * x[k];
  for (std::size_t k = n; k-- > 0;) {
    Complex sum = x[k];
    for (std::size_t col = k + 1; col <= std::min(n - 1, k + b); ++col) sum -= m.at(k, col) * x[col];
    x[k] = sum / m.at(k, k);
  }
}

}  // namespace

ImpedanceSweep directImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                               const std::vector<double>& frequencies) {
  ImpedanceSweep sweep;
  sweep.frequencies = frequencies;
  const int count = static_cast<int>(ports.size());
  sweep.ports = count;
  sweep.z.resize(frequencies.size() * count * count);
  BandMatrix m;
  m.n = static_cast<std::size_t>(circuit.nx) * circuit.ny;
  m.b = circuit.ny;
  m.a.resize(m.n * (2 * m.b + 1));
  std::vector<Complex> x(m.n);
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    // s = j 2πf.
    const Complex s(0.0, 2.0 * std::numbers::pi * frequencies[f]);
    assemble(m, circuit, s);
    factor(m);
    for (int q = 0; q < count; ++q) {
      std::fill(x.begin(), x.end(), Complex(0.0));
      const std::size_t node = static_cast<std::size_t>(ports[q].i) * circuit.ny + ports[q].j;
      // A held port gets no injected current, so its whole column of z is zero.
      x[node] = circuit.held[node] ? 0.0 : 1.0;
      solve(m, x);
      for (int p = 0; p < count; ++p)
        sweep.z[(f * count + p) * count + q] = x[static_cast<std::size_t>(ports[p].i) * circuit.ny + ports[p].j];
    }
  }
  return sweep;
}
