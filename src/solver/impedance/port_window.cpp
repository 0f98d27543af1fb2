#include "solver/impedance/port_window.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "solver/impedance/complex_cg.h"
#include "solver/trapezoidal/multigrid.h"
#include "solver/trapezoidal/vcycle.h"

namespace {

using complex_cg::bilinear;
using complex_cg::largestMagnitude;

// A window of the mesh: rows i0..i0+nx-1, columns j0..j0+ny-1.
struct Window {
  int i0 = 0, j0 = 0, nx = 0, ny = 0;
  std::size_t local(int i, int j) const { return static_cast<std::size_t>(i - i0) * ny + (j - j0); }
  bool inside(int i, int j) const { return i >= i0 && i < i0 + nx && j >= j0 && j < j0 + ny; }
};

Window windowAround(const AcCircuit& c, const Port& port, int halfWidth) {
  Window w;
  w.i0 = std::max(0, port.i - halfWidth);
  w.j0 = std::max(0, port.j - halfWidth);
  w.nx = std::min(c.nx - 1, port.i + halfWidth) - w.i0 + 1;
  w.ny = std::min(c.ny - 1, port.j + halfWidth) - w.j0 + 1;
  return w;
}

bool coversMesh(const AcCircuit& c, const Window& w) { return w.nx == c.nx && w.ny == c.ny; }

// The window's complex symmetric nodal operator at s (an ideal connection's
// row the identity, its edges moved to the neighbours' diagonals), and the
// real SPD one at |s| whose V-cycle preconditions it.
struct WindowOperator {
  int nx = 0, ny = 0;
  std::vector<Complex> diag, wx, wy;
};

void buildWindowOperators(const AcCircuit& c, const Window& w, Complex s, WindowOperator& op, MeshOperator& real) {
  const double sr = std::abs(s);
  const std::size_t n = static_cast<std::size_t>(w.nx) * w.ny;
  op.nx = real.nx = w.nx;
  op.ny = real.ny = w.ny;
  op.diag.assign(n, Complex(0.0));
  op.wx.assign(n, Complex(0.0));
  op.wy.assign(n, Complex(0.0));
  real.mass.assign(n, 0.0);
  real.wx.assign(n, 0.0);
  real.wy.assign(n, 0.0);
  real.heldNodes.clear();
  auto held = [&](int i, int j) { return c.held[static_cast<std::size_t>(i) * c.ny + j] != 0; };
  auto cNode = [&](int i, int j) { return c.cNode.data[static_cast<std::size_t>(i) * c.ny + j]; };
  for (int i = w.i0; i < w.i0 + w.nx; ++i)
    for (int j = w.j0; j < w.j0 + w.ny; ++j) {
      const std::size_t k = w.local(i, j);
      op.diag[k] = s * cNode(i, j);
      real.mass[k] = sr * cNode(i, j);
    }
  // A branch from (i,j) to (i2,j2) with R, L: inside, an edge of both
  // operators; cut by the window's edge, a termination at its inner node.
  auto branch = [&](int i, int j, int i2, int j2, double r, double l, Complex* slot, double* realSlot) {
    const bool in1 = w.inside(i, j), in2 = w.inside(i2, j2);
    if (!in1 && !in2) return;
    const Complex y = branchAdmittance(r, l, s);
    const double yr = 1.0 / (r + sr * l);
    const bool h1 = held(i, j), h2 = held(i2, j2);
    if (in1 && in2) {
      if (!h1 && !h2) {
        *slot = y;
        *realSlot = yr;
        op.diag[w.local(i, j)] += y;
        op.diag[w.local(i2, j2)] += y;
      } else if (h1 && !h2) {
        op.diag[w.local(i2, j2)] += y;
        real.mass[w.local(i2, j2)] += yr;
      } else if (!h1 && h2) {
        op.diag[w.local(i, j)] += y;
        real.mass[w.local(i, j)] += yr;
      }
      return;
    }
    const int ii = in1 ? i : i2, jj = in1 ? j : j2, io = in1 ? i2 : i, jo = in1 ? j2 : j;
    if (held(ii, jj)) return;
    const Complex t = held(io, jo) ? y : ladderAdmittance(r + s * l, s * cNode(io, jo));
    op.diag[w.local(ii, jj)] += t;
    real.mass[w.local(ii, jj)] += std::abs(t);
  };
  const int i1 = std::min(c.nx - 1, w.i0 + w.nx), j1 = std::min(c.ny - 1, w.j0 + w.ny);
  for (int i = std::max(0, w.i0 - 1); i < i1; ++i)
    for (int j = w.j0; j < w.j0 + w.ny; ++j) {
      const bool both = w.inside(i, j) && w.inside(i + 1, j);
      branch(i, j, i + 1, j, c.rX(i, j), c.lX(i, j), both ? &op.wx[w.local(i, j)] : nullptr,
             both ? &real.wx[w.local(i, j)] : nullptr);
    }
  for (int i = w.i0; i < w.i0 + w.nx; ++i)
    for (int j = std::max(0, w.j0 - 1); j < j1; ++j) {
      const bool both = w.inside(i, j) && w.inside(i, j + 1);
      branch(i, j, i, j + 1, c.rY(i, j), c.lY(i, j), both ? &op.wy[w.local(i, j)] : nullptr,
             both ? &real.wy[w.local(i, j)] : nullptr);
    }
  for (std::size_t p = 0; p < c.packageNode.size(); ++p) {
    const int i = c.packageNode[p] / c.ny, j = c.packageNode[p] % c.ny;
    if (!w.inside(i, j)) continue;
    op.diag[w.local(i, j)] += branchAdmittance(c.packageR[p], c.packageL[p], s);
    real.mass[w.local(i, j)] += 1.0 / (c.packageR[p] + sr * c.packageL[p]);
  }
  for (int i = w.i0; i < w.i0 + w.nx; ++i)
    for (int j = w.j0; j < w.j0 + w.ny; ++j)
      if (held(i, j)) {
        const std::size_t k = w.local(i, j);
        op.diag[k] = 1.0;
        real.mass[k] = 1.0;
        real.heldNodes.push_back(static_cast<std::int32_t>(k));
      }
  computeInverseDiagonal(real);
}

void applyWindow(const WindowOperator& op, const Complex* x, Complex* out, bool parallel) {
  const int nx = op.nx, ny = op.ny;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      Complex s = op.diag[k] * x[k];
      if (i + 1 < nx) s -= op.wx[k] * x[k + ny];
      if (i > 0) s -= op.wx[k - ny] * x[k - ny];
      if (j + 1 < ny) s -= op.wy[k] * x[k + 1];
      if (j > 0) s -= op.wy[k - 1] * x[k - 1];
      out[k] = s;
    }
}

using SolveStats = complex_cg::Stats;

// Conjugate orthogonal CG on the window's operator, from the guess in x.
SolveStats cocg(const WindowOperator& op, Multigrid& mg, const Complex* b, Complex* x, double tolerance,
                int maxIterations, bool parallel) {
  auto apply = [&](const Complex* in, Complex* out) { applyWindow(op, in, out, parallel); };
  return complex_cg::solve(apply, op.diag.size(), mg, b, x, tolerance, maxIterations, parallel);
}

// The voltages of one window for 1 A at the port, from the guess in v
// (laid out on `w`).
struct WindowSolution {
  Window w;
  std::vector<Complex> v;
};

bool solveWindow(const AcCircuit& c, const Port& port, const Window& w, Complex s, WindowSolution& guess,
                 const PortWindowSettings& settings, PortWindowResult& result) {
  WindowOperator op;
  MeshOperator real;
  buildWindowOperators(c, w, s, op, real);
  Multigrid mg;
  buildMultigrid(mg, std::move(real));
  const std::size_t n = static_cast<std::size_t>(w.nx) * w.ny;
  std::vector<Complex> x(n, Complex(0.0)), b(n, Complex(0.0));
  // The narrower window's answer, where the two overlap.
  for (int i = guess.w.i0; i < guess.w.i0 + guess.w.nx && !guess.v.empty(); ++i)
    for (int j = guess.w.j0; j < guess.w.j0 + guess.w.ny; ++j)
      if (w.inside(i, j)) x[w.local(i, j)] = guess.v[guess.w.local(i, j)];
  b[w.local(port.i, port.j)] = 1.0;
  const SolveStats stats = cocg(op, mg, b.data(), x.data(), settings.solverTolerance, settings.maxIterations,
                                settings.parallel);
  ++result.solves;
  result.iterations += stats.iterations;
  result.mostIterations = std::max(result.mostIterations, stats.iterations);
  result.windowNodes += static_cast<long long>(n);
  if (!stats.converged) return false;
  guess.w = w;
  guess.v = std::move(x);
  return true;
}

// The largest voltage on the window's edges where the mesh goes on: what a
// port beyond them would see.
double edgeVoltage(const AcCircuit& c, const WindowSolution& sol) {
  const Window& w = sol.w;
  double most = 0;
  for (int i = w.i0; i < w.i0 + w.nx; ++i)
    for (int j = w.j0; j < w.j0 + w.ny; ++j) {
      const bool edge = (i == w.i0 && i > 0) || (i == w.i0 + w.nx - 1 && i < c.nx - 1) || (j == w.j0 && j > 0) ||
                        (j == w.j0 + w.ny - 1 && j < c.ny - 1);
      if (edge) most = std::max(most, std::abs(sol.v[w.local(i, j)]));
    }
  return most;
}

}  // namespace

Complex ladderAdmittance(Complex z, Complex y) {
  const Complex root = std::sqrt(y * y + 4.0 * y / z);
  const Complex a = 0.5 * (-y + root), b = 0.5 * (-y - root);
  return a.real() >= b.real() ? a : b;
}

PortWindowResult windowImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                 const std::vector<double>& frequencies, const PortWindowSettings& settings) {
  PortWindowResult result;
  const int portCount = static_cast<int>(ports.size());
  result.sweep.frequencies = frequencies;
  result.sweep.ports = portCount;
  result.sweep.z.assign(frequencies.size() * portCount * portCount, Complex(0.0));
  result.halfWidth.assign(frequencies.size() * portCount, 0);
  const int widest = std::max(circuit.nx, circuit.ny);
  for (int p = 0; p < portCount; ++p) {
    // Frequencies from the top: the decay length grows downwards, and each
    // frequency starts from the window its upper neighbour settled on.
    int start = settings.firstHalfWidth;
    // Each solve starts from the last answer where the windows overlap: the
    // narrower window's at this frequency, or the upper neighbour's (5 %
    // away on a sweep of 200, its field near the port much the same: a
    // tenth fewer iterations on a 100 x 100 mesh).
    WindowSolution sol;
    for (std::size_t fi = frequencies.size(); fi-- > 0;) {
      const Complex s(0.0, 2.0 * std::numbers::pi * frequencies[fi]);
      std::vector<Complex> before;
      int h = start;
      double change = 0;
      int quiet = 0;  // widenings in a row that moved Z by less than the target
      std::vector<int> widths;
      while (true) {
        widths.push_back(h);
        const Window w = windowAround(circuit, ports[p], h);
        if (!solveWindow(circuit, ports[p], w, s, sol, settings, result)) {
          result.solverFailed = true;
          return result;
        }
        std::vector<Complex> now(portCount, Complex(0.0));
        for (int q = 0; q < portCount; ++q)
          if (w.inside(ports[q].i, ports[q].j)) now[q] = sol.v[w.local(ports[q].i, ports[q].j)];
        const bool whole = coversMesh(circuit, w);
        bool settled = whole;
        if (!before.empty()) {
          change = 0;
          const double scale = std::abs(now[p]);
          for (int q = 0; q < portCount; ++q)
            if (q == p || settings.transfer) change = std::max(change, std::abs(now[q] - before[q]) / scale);
          // Two in a row: the wave reflected by the edge returns with a
          // phase that turns as the window grows, and one widening may
          // happen to move Z little.
          quiet = change <= settings.targetChange ? quiet + 1 : 0;
          settled = settled || quiet >= 2;
          if (settled && settings.transfer && !whole)
            settled = edgeVoltage(circuit, sol) <= settings.targetChange * scale;
        }
        before = std::move(now);
        if (settled) break;
        h = std::min(widest, std::max(h + 1, static_cast<int>(std::ceil(h * settings.growth))));
      }
      if (coversMesh(circuit, sol.w)) change = 0;
      result.lastChange = std::max(result.lastChange, change);
      // The next (lower) frequency starts where this one's two quiet
      // widenings began, so that its own growth is measured without the
      // window ratcheting up; once the window is the mesh (exact, nothing
      // left to measure) it stays so: the decay length only grows downwards.
      start = coversMesh(circuit, sol.w) ? h : widths[widths.size() >= 3 ? widths.size() - 3 : 0];
      result.halfWidth[fi * portCount + p] = h;
      for (int q = 0; q < portCount; ++q)
        result.sweep.z[(fi * portCount + q) * portCount + p] = before[q];
    }
  }
  // Reciprocity: Z_pq and Z_qp come from different windows; their mean.
  for (std::size_t fi = 0; fi < frequencies.size(); ++fi)
    for (int p = 0; p < portCount; ++p)
      for (int q = p + 1; q < portCount; ++q) {
        Complex& a = result.sweep.z[(fi * portCount + p) * portCount + q];
        Complex& b = result.sweep.z[(fi * portCount + q) * portCount + p];
        a = b = 0.5 * (a + b);
      }
  result.converged = result.lastChange <= settings.targetChange;
  return result;
}
