#include "solver/impedance/reduced_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "solver/impedance/complex_cg.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "solver/trapezoidal/vcycle.h"

namespace {

// Sums in fixed chunks, then over the chunks in order: the same bits for any
// thread count.
constexpr std::size_t chunk = 4096;

template <typename A, typename B>
double dot(const A* a, const B* b, std::size_t n, bool parallel) {
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(chunks, 0.0);
#pragma omp parallel for schedule(static) if (parallel)
  for (std::size_t c = 0; c < chunks; ++c) {
    double s = 0;
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t k = c * chunk; k < end; ++k) s += static_cast<double>(a[k]) * static_cast<double>(b[k]);
    part[c] = s;
  }
  double s = 0;
  for (double p : part) s += p;
  return s;
}

template <typename A, typename B>
double weightedDot(const double* w, const A* a, const B* b, std::size_t n, bool parallel) {
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<double> part(chunks, 0.0);
#pragma omp parallel for schedule(static) if (parallel)
  for (std::size_t c = 0; c < chunks; ++c) {
    double s = 0;
    const std::size_t end = std::min(n, (c + 1) * chunk);
    for (std::size_t k = c * chunk; k < end; ++k) s += w[k] * static_cast<double>(a[k]) * static_cast<double>(b[k]);
    part[c] = s;
  }
  double s = 0;
  for (double p : part) s += p;
  return s;
}

double largestMagnitude(const double* a, std::size_t n) {
  double m = 0;
  for (std::size_t k = 0; k < n; ++k) m = std::max(m, std::fabs(a[k]));
  return m;
}

// The current vector's layout: x-branches (i*ny + j), then y-branches
// ((nx-1)*ny + i*(ny-1) + j), then the package connections.
struct Layout {
  int nx = 0, ny = 0;
  std::size_t nodes = 0, xBranches = 0, yBranches = 0, packages = 0, currents = 0;
};

Layout layoutOf(const AcCircuit& c) {
  Layout l;
  l.nx = c.nx;
  l.ny = c.ny;
  l.nodes = static_cast<std::size_t>(c.nx) * c.ny;
  l.xBranches = static_cast<std::size_t>(c.nx - 1) * c.ny;
  l.yBranches = static_cast<std::size_t>(c.nx) * (c.ny - 1);
  l.packages = c.packageNode.size();
  l.currents = l.xBranches + l.yBranches + l.packages;
  return l;
}

// R and L of every current, in the layout's order.
void branchValues(const AcCircuit& c, const Layout& l, std::vector<double>& r, std::vector<double>& ind) {
  r.resize(l.currents);
  ind.resize(l.currents);
  std::copy(c.rX.data.begin(), c.rX.data.end(), r.begin());
  std::copy(c.lX.data.begin(), c.lX.data.end(), ind.begin());
  std::copy(c.rY.data.begin(), c.rY.data.end(), r.begin() + static_cast<std::ptrdiff_t>(l.xBranches));
  std::copy(c.lY.data.begin(), c.lY.data.end(), ind.begin() + static_cast<std::ptrdiff_t>(l.xBranches));
  const std::size_t p0 = l.xBranches + l.yBranches;
  for (std::size_t p = 0; p < l.packages; ++p) {
    r[p0 + p] = c.packageR[p];
    ind[p0 + p] = c.packageL[p];
  }
}

// out = A u: each current leaves its lower node (+) for its higher one (-);
// a package current leaves its node for ground. Row by row (no two threads
// write one node).
template <typename T>
void applyIncidence(const Layout& l, const AcCircuit& c, const T* u, double* out, bool parallel) {
  const int nx = l.nx, ny = l.ny;
  const T* ux = u;
  const T* uy = u + l.xBranches;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      double s = 0;
      if (i + 1 < nx) s += static_cast<double>(ux[k]);
      if (i > 0) s -= static_cast<double>(ux[k - ny]);
      if (j + 1 < ny) s += static_cast<double>(uy[static_cast<std::size_t>(i) * (ny - 1) + j]);
      if (j > 0) s -= static_cast<double>(uy[static_cast<std::size_t>(i) * (ny - 1) + j - 1]);
      out[k] = s;
    }
  const std::size_t p0 = l.xBranches + l.yBranches;
  for (std::size_t p = 0; p < l.packages; ++p) out[c.packageNode[p]] += static_cast<double>(u[p0 + p]);
}

// out = A^T v: each current's voltage drop from its first node to its second.
template <typename T>
void applyIncidenceTransposed(const Layout& l, const AcCircuit& c, const T* v, double* out, bool parallel) {
  const int nx = l.nx, ny = l.ny;
  double* ox = out;
  double* oy = out + l.xBranches;
#pragma omp parallel for schedule(static) if (parallel)
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      if (i + 1 < nx) ox[k] = static_cast<double>(v[k]) - static_cast<double>(v[k + ny]);
      if (j + 1 < ny)
        oy[static_cast<std::size_t>(i) * (ny - 1) + j] = static_cast<double>(v[k]) - static_cast<double>(v[k + 1]);
    }
  const std::size_t p0 = l.xBranches + l.yBranches;
  for (std::size_t p = 0; p < l.packages; ++p) out[p0 + p] = static_cast<double>(v[c.packageNode[p]]);
}

// Every mesh branch once, x-branches then y-branches, in the order the
// operators have always summed them: its two nodes, its admittance, and the
// operator's slot for it (wx or wy at its lower node).
template <typename T, typename Edge>
void forEachMeshBranch(const Layout& l, const std::vector<T>& admittance, std::vector<T>& wx, std::vector<T>& wy,
                       Edge edge) {
  const int nx = l.nx, ny = l.ny;
  for (int i = 0; i + 1 < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      edge(k, k + ny, admittance[k], wx[k]);
    }
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      edge(k, k + 1, admittance[l.xBranches + static_cast<std::size_t>(i) * (ny - 1) + j], wy[k]);
    }
}

// The nodal operator at real s0: s0 c + A (R + s0 L)^-1 A^T, an ideal
// connection's row the identity (its edges move to the neighbours' diagonals).
MeshOperator nodalOperator(const AcCircuit& c, const Layout& l, const std::vector<double>& admittance, double s0) {
  const int nx = l.nx, ny = l.ny;
  MeshOperator op;
  op.nx = nx;
  op.ny = ny;
  op.mass.resize(l.nodes);
  for (std::size_t k = 0; k < l.nodes; ++k) op.mass[k] = s0 * c.cNode.data[k];
  op.wx.assign(l.nodes, 0.0);
  op.wy.assign(l.nodes, 0.0);
  auto edge = [&](std::size_t a, std::size_t b, double w, double& slot) {
    if (!c.held[a] && !c.held[b]) slot = w;
    else if (c.held[a] && !c.held[b]) op.mass[b] += w;
    else if (!c.held[a] && c.held[b]) op.mass[a] += w;
  };
  forEachMeshBranch(l, admittance, op.wx, op.wy, edge);
  const std::size_t p0 = l.xBranches + l.yBranches;
  for (std::size_t p = 0; p < l.packages; ++p) op.mass[c.packageNode[p]] += admittance[p0 + p];
  for (std::size_t k = 0; k < l.nodes; ++k)
    if (c.held[k]) {
      op.mass[k] = 1.0;
      op.heldNodes.push_back(static_cast<std::int32_t>(k));
    }
  op.invDiag.assign(l.nodes, 0.0);
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * ny + j;
      double d = op.mass[k] + op.wx[k] + op.wy[k];
      if (i > 0) d += op.wx[k - ny];
      if (j > 0) d += op.wy[k - 1];
      op.invDiag[k] = 1.0 / d;
    }
  return op;
}

using complex_cg::largestMagnitude;  // the complex vectors' overload

struct SolveStats {
  bool converged = true;
  int iterations = 0;
};

// Conjugate gradients on the nodal operator, preconditioned by one V-cycle;
// x starts at 0. Stops when the cycle's estimate of the error left (the
// largest entry of the preconditioned residual) is below `tolerance` times
// the largest |x|.
SolveStats conjugateGradients(Multigrid& mg, const double* b, double* x, double tolerance, int maxIterations,
                              bool parallel) {
  const MeshOperator& op = mg.levels[0].op;
  const std::size_t n = op.mass.size();
  std::vector<double> r(b, b + n), z(n), p(n), q(n);
  std::fill(x, x + n, 0.0);
  SolveStats stats;
  if (largestMagnitude(b, n) == 0) return stats;
  multigridPrecondition(mg, r.data(), z.data());
  p = z;
  double rz = dot(r.data(), z.data(), n, parallel);
  for (int it = 1; it <= maxIterations; ++it) {
    applyOperator(op, p.data(), q.data(), parallel);
    const double alpha = rz / dot(p.data(), q.data(), n, parallel);
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      r[k] -= alpha * q[k];
    }
    multigridPrecondition(mg, r.data(), z.data());
    stats.iterations = it;
    const double error = largestMagnitude(z.data(), n);
    if (!std::isfinite(error)) break;
    if (error <= tolerance * largestMagnitude(x, n)) return stats;
    const double rzNext = dot(r.data(), z.data(), n, parallel);
    const double beta = rzNext / rz;
    rz = rzNext;
#pragma omp parallel for schedule(static) if (parallel)
    for (std::size_t k = 0; k < n; ++k) p[k] = z[k] + beta * p[k];
  }
  stats.converged = false;
  return stats;
}

// The nodal operator at a complex point s0 = sigma + j omega:
// s0 c + A (R + s0 L)^-1 A^T, complex symmetric (not Hermitian), an ideal
// connection's row the identity as above.
struct ComplexNodal {
  int nx = 0, ny = 0;
  std::vector<Complex> diag, wx, wy;
};

ComplexNodal complexNodalOperator(const AcCircuit& c, const Layout& l, const std::vector<Complex>& admittance,
                                  Complex s0) {
  const int nx = l.nx, ny = l.ny;
  ComplexNodal op;
  op.nx = nx;
  op.ny = ny;
  op.diag.resize(l.nodes);
  for (std::size_t k = 0; k < l.nodes; ++k) op.diag[k] = s0 * c.cNode.data[k];
  op.wx.assign(l.nodes, Complex(0.0));
  op.wy.assign(l.nodes, Complex(0.0));
  auto edge = [&](std::size_t a, std::size_t b, Complex w, Complex& slot) {
    if (!c.held[a] && !c.held[b]) {
      slot = w;
      op.diag[a] += w;
      op.diag[b] += w;
    } else if (c.held[a] && !c.held[b]) {
      op.diag[b] += w;
    } else if (!c.held[a] && c.held[b]) {
      op.diag[a] += w;
    }
  };
  forEachMeshBranch(l, admittance, op.wx, op.wy, edge);
  const std::size_t p0 = l.xBranches + l.yBranches;
  for (std::size_t p = 0; p < l.packages; ++p) op.diag[c.packageNode[p]] += admittance[p0 + p];
  for (std::size_t k = 0; k < l.nodes; ++k)
    if (c.held[k]) op.diag[k] = 1.0;
  return op;
}

void applyComplexNodal(const ComplexNodal& op, const Complex* x, Complex* out, bool parallel) {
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

// Conjugate orthogonal conjugate gradients (the bilinear form x^T y in place
// of the inner product: the operator is complex symmetric) on the nodal
// operator at a complex point, preconditioned by the real SPD operator at
// s = |s0| through the multigrid V-cycle, applied to the real and the
// imaginary part of the residual alike (a real symmetric preconditioner keeps
// the iteration's symmetry). Same stopping test as conjugateGradients.
SolveStats complexConjugateGradients(const ComplexNodal& op, Multigrid& mg, const Complex* b, Complex* x,
                                     double tolerance, int maxIterations, bool parallel) {
  const std::size_t n = op.diag.size();
  std::fill(x, x + n, Complex(0.0));
  if (complex_cg::largestMagnitude(b, n) == 0) return {};
  auto apply = [&](const Complex* in, Complex* out) { applyComplexNodal(op, in, out, parallel); };
  const complex_cg::Stats stats = complex_cg::solve(apply, n, mg, b, x, tolerance, maxIterations, parallel);
  SolveStats result;
  result.converged = stats.converged;
  result.iterations = stats.iterations;
  return result;
}

// The model's blocks as the basis grows.
struct Projection {
  std::vector<std::vector<float>> nodeBasis, currentBasis;
  std::vector<double> nodeNorm2, currentNorm2;  // of the stored (rounded) vectors
  // Row-major, grown as the bases grow: cv[a][b] = V_a^T diag(c) V_b, and so on.
  std::vector<std::vector<double>> cv, li, ri, avi;  // avi[node][current]
  std::vector<std::vector<double>> br;              // br[node][port]
};

// Orthogonalises `x` against `basis` (twice: one pass leaves what the first
// projections' rounding missed) and returns the norm left over that before.
double orthogonalise(std::vector<double>& x, const std::vector<std::vector<float>>& basis,
                     const std::vector<double>& norm2, bool parallel) {
  const std::size_t n = x.size();
  const double before = std::sqrt(dot(x.data(), x.data(), n, parallel));
  if (before == 0) return 0;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t b = 0; b < basis.size(); ++b) {
      const double h = dot(x.data(), basis[b].data(), n, parallel) / norm2[b];
      const float* w = basis[b].data();
#pragma omp parallel for schedule(static) if (parallel)
      for (std::size_t k = 0; k < n; ++k) x[k] -= h * static_cast<double>(w[k]);
    }
  return std::sqrt(dot(x.data(), x.data(), n, parallel)) / before;
}

// A vector that keeps less than this fraction of its norm after the
// orthogonalisation adds nothing the single-precision basis can hold.
constexpr double deflation = 1e-7;

// Orthogonalises `x` against the basis of its kind, normalises it, rounds it
// to single precision and appends it with its (rounded) norm squared.
// Returns false, appending nothing, when too little of `x` is left.
bool appendToBasis(std::vector<double>& x, std::vector<std::vector<float>>& basis, std::vector<double>& norm2,
                   bool parallel) {
  if (orthogonalise(x, basis, norm2, parallel) < deflation) return false;
  const double scale = 1.0 / std::sqrt(dot(x.data(), x.data(), x.size(), parallel));
  std::vector<float> w(x.size());
  for (std::size_t k = 0; k < x.size(); ++k) w[k] = static_cast<float>(x[k] * scale);
  basis.push_back(std::move(w));
  const float* wa = basis.back().data();
  norm2.push_back(dot(wa, wa, x.size(), parallel));
  return true;
}

void addNodeVector(Projection& m, std::vector<double> v, const AcCircuit& c, const Layout& l,
                   const std::vector<Port>& ports, bool parallel) {
  const std::size_t a = m.nodeBasis.size();
  if (!appendToBasis(v, m.nodeBasis, m.nodeNorm2, parallel)) return;
  const float* wa = m.nodeBasis[a].data();
  m.cv.emplace_back(a + 1);
  for (std::size_t b = 0; b <= a; ++b) {
    const double value = weightedDot(c.cNode.data.data(), wa, m.nodeBasis[b].data(), l.nodes, parallel);
    m.cv[a][b] = value;
    m.cv[b].resize(std::max(m.cv[b].size(), a + 1));
    m.cv[b][a] = value;
  }
  std::vector<double> drop(l.currents);
  applyIncidenceTransposed(l, c, wa, drop.data(), parallel);
  m.avi.emplace_back(m.currentBasis.size());
  for (std::size_t b = 0; b < m.currentBasis.size(); ++b)
    m.avi[a][b] = dot(drop.data(), m.currentBasis[b].data(), l.currents, parallel);
  m.br.emplace_back(ports.size());
  for (std::size_t p = 0; p < ports.size(); ++p)
    m.br[a][p] = static_cast<double>(wa[static_cast<std::size_t>(ports[p].i) * l.ny + ports[p].j]);
}

void addCurrentVector(Projection& m, std::vector<double> u, const AcCircuit& c, const Layout& l,
                      const std::vector<double>& r, const std::vector<double>& ind, bool parallel) {
  const std::size_t a = m.currentBasis.size();
  if (!appendToBasis(u, m.currentBasis, m.currentNorm2, parallel)) return;
  const float* wa = m.currentBasis[a].data();
  m.li.emplace_back(a + 1);
  m.ri.emplace_back(a + 1);
  for (std::size_t b = 0; b <= a; ++b) {
    const float* wb = m.currentBasis[b].data();
    const double lv = weightedDot(ind.data(), wa, wb, l.currents, parallel);
    const double rv = weightedDot(r.data(), wa, wb, l.currents, parallel);
    m.li[a][b] = lv;
    m.ri[a][b] = rv;
    m.li[b].resize(std::max(m.li[b].size(), a + 1));
    m.ri[b].resize(std::max(m.ri[b].size(), a + 1));
    m.li[b][a] = lv;
    m.ri[b][a] = rv;
  }
  std::vector<double> injected(l.nodes);
  applyIncidence(l, c, wa, injected.data(), parallel);
  for (std::size_t b = 0; b < m.nodeBasis.size(); ++b) {
    m.avi[b].resize(a + 1);
    m.avi[b][a] = dot(m.nodeBasis[b].data(), injected.data(), l.nodes, parallel);
  }
}

ImpedanceSweep evaluateProjection(const Projection& m, int ports, const std::vector<double>& frequencies) {
  const std::size_t nv = m.nodeBasis.size();
  const std::size_t ni = m.currentBasis.size();
  const int n = static_cast<int>(nv + ni);
  std::vector<double> g(static_cast<std::size_t>(n) * n, 0.0), cm(g.size(), 0.0),
      b(static_cast<std::size_t>(n) * ports, 0.0);
  for (std::size_t a = 0; a < nv; ++a) {
    for (std::size_t k = 0; k < nv; ++k) cm[a * n + k] = m.cv[a][k];
    for (std::size_t k = 0; k < ni; ++k) {
      const double value = k < m.avi[a].size() ? m.avi[a][k] : 0.0;
      g[a * n + nv + k] = value;
      g[(nv + k) * n + a] = -value;
    }
    for (int p = 0; p < ports; ++p) b[a * ports + p] = m.br[a][p];
  }
  for (std::size_t a = 0; a < ni; ++a)
    for (std::size_t k = 0; k < ni; ++k) {
      cm[(nv + a) * n + nv + k] = m.li[a][k];
      g[(nv + a) * n + nv + k] = m.ri[a][k];
    }
  return evaluateDenseModel(g, cm, b, n, ports, frequencies);
}

// The largest |Z_new - Z_old| relative to the geometric mean of the two
// ports' self-impedances, at each frequency.
std::vector<double> sweepChanges(const ImpedanceSweep& now, const ImpedanceSweep& before) {
  std::vector<double> changes(now.frequencies.size(), 0.0);
  const int p = now.ports;
  for (std::size_t f = 0; f < now.frequencies.size(); ++f)
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) {
        const double scale = std::sqrt(std::abs(now.at(f, a, a)) * std::abs(now.at(f, b, b)));
        const double change = scale > 0 ? std::abs(now.at(f, a, b) - before.at(f, a, b)) / scale : 0.0;
        changes[f] = std::max(changes[f], change);
      }
  return changes;
}

// Where the next expansion point goes: at the frequency where the last point
// moved the model most, among those not already near a point (a point
// placed where the model has settled would change nothing and so claim a
// convergence it did not show); when every frequency that moved is near a
// point, in the middle (in the logarithm) of the widest gap between points.
double nextPoint(std::vector<double> points, double fMin, double fMax, const std::vector<double>& frequencies,
                 const std::vector<double>& changes) {
  double most = 0, at = 0;
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    bool near = false;
    for (double p : points) near = near || std::fabs(std::log(frequencies[f] / p)) < std::log(1.25);
    if (!near && changes[f] > most) {
      most = changes[f];
      at = frequencies[f];
    }
  }
  if (most > 0) return at;
  points.push_back(fMin);
  points.push_back(fMax);
  std::sort(points.begin(), points.end());
  double best = 0;
  at = std::sqrt(fMin * fMax);
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    const double gap = std::log(points[k + 1] / points[k]);
    if (gap > best) {
      best = gap;
      at = std::sqrt(points[k] * points[k + 1]);
    }
  }
  return at;
}

// The block moments of every port at a complex point s0, each vector's real
// and imaginary part added to the bases (the model stays real, and so
// passive; its span holds the complex vectors, so it still matches the
// moments at s0 and at its conjugate).
void addComplexPoint(Projection& m, const AcCircuit& circuit, const Layout& l, const std::vector<Port>& ports,
                     const std::vector<double>& r, const std::vector<double>& ind, Complex s0, Multigrid& mg,
                     const ReducedModelSettings& settings, ReducedModelResult& result) {
  const bool parallel = settings.parallel;
  std::vector<Complex> admittance(l.currents);
  for (std::size_t e = 0; e < l.currents; ++e) admittance[e] = 1.0 / (r[e] + s0 * ind[e]);
  const ComplexNodal op = complexNodalOperator(circuit, l, admittance, s0);
  std::vector<Complex> f(l.nodes), g(l.currents), b(l.nodes), v(l.nodes), i(l.currents);
  std::vector<double> re(std::max(l.nodes, l.currents)), im(re.size()), outRe(re.size()), outIm(re.size());
  for (const Port& port : ports) {
    std::fill(f.begin(), f.end(), Complex(0.0));
    std::fill(g.begin(), g.end(), Complex(0.0));
    const std::size_t portNode = static_cast<std::size_t>(port.i) * l.ny + port.j;
    if (!circuit.held[portNode]) f[portNode] = 1.0;
    for (int moment = 0; moment < settings.complexMoments; ++moment) {
      // b = f - A (R + s0 L)^-1 g, then v, then i = (R + s0 L)^-1 (g + A^T v).
      for (std::size_t e = 0; e < l.currents; ++e) {
        const Complex scaled = admittance[e] * g[e];
        re[e] = scaled.real();
        im[e] = scaled.imag();
      }
      applyIncidence(l, circuit, re.data(), outRe.data(), parallel);
      applyIncidence(l, circuit, im.data(), outIm.data(), parallel);
      for (std::size_t k = 0; k < l.nodes; ++k)
        b[k] = circuit.held[k] ? Complex(0.0) : f[k] - Complex(outRe[k], outIm[k]);
      const SolveStats stats = complexConjugateGradients(op, mg, b.data(), v.data(), settings.solverTolerance,
                                                         settings.maxIterations, parallel);
      ++result.solves;
      result.iterations += stats.iterations;
      result.mostIterations = std::max(result.mostIterations, stats.iterations);
      if (!stats.converged) {
        result.solverFailed = true;
        return;
      }
      for (std::size_t k = 0; k < l.nodes; ++k) {
        re[k] = v[k].real();
        im[k] = v[k].imag();
      }
      applyIncidenceTransposed(l, circuit, re.data(), outRe.data(), parallel);
      applyIncidenceTransposed(l, circuit, im.data(), outIm.data(), parallel);
      for (std::size_t e = 0; e < l.currents; ++e) i[e] = admittance[e] * (g[e] + Complex(outRe[e], outIm[e]));
      std::vector<double> part(l.nodes);
      for (std::size_t k = 0; k < l.nodes; ++k) part[k] = v[k].real();
      addNodeVector(m, part, circuit, l, ports, parallel);
      for (std::size_t k = 0; k < l.nodes; ++k) part[k] = v[k].imag();
      addNodeVector(m, std::move(part), circuit, l, ports, parallel);
      std::vector<double> currentPart(l.currents);
      for (std::size_t e = 0; e < l.currents; ++e) currentPart[e] = i[e].real();
      addCurrentVector(m, currentPart, circuit, l, r, ind, parallel);
      for (std::size_t e = 0; e < l.currents; ++e) currentPart[e] = i[e].imag();
      addCurrentVector(m, std::move(currentPart), circuit, l, r, ind, parallel);
      const double size = std::max(largestMagnitude(v.data(), l.nodes), 1e-300);
      for (std::size_t k = 0; k < l.nodes; ++k) f[k] = circuit.cNode.data[k] * v[k] / size;
      for (std::size_t e = 0; e < l.currents; ++e) g[e] = ind[e] * i[e] / size;
    }
  }
}

}  // namespace

ImpedanceSweep evaluateDenseModel(const std::vector<double>& g, const std::vector<double>& c,
                                  const std::vector<double>& b, int n, int ports,
                                  const std::vector<double>& frequencies) {
  ImpedanceSweep sweep;
  sweep.frequencies = frequencies;
  sweep.ports = ports;
  sweep.z.assign(frequencies.size() * ports * ports, Complex(0.0));
  std::vector<Complex> a(static_cast<std::size_t>(n) * n), x(static_cast<std::size_t>(n) * ports);
  for (std::size_t f = 0; f < frequencies.size(); ++f) {
    const Complex s(0.0, 2.0 * std::numbers::pi * frequencies[f]);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = g[k] + s * c[k];
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = b[k];
    // Gaussian elimination with partial pivoting on [a | x].
    for (int k = 0; k < n; ++k) {
      int pivot = k;
      for (int r = k + 1; r < n; ++r)
        if (std::abs(a[static_cast<std::size_t>(r) * n + k]) > std::abs(a[static_cast<std::size_t>(pivot) * n + k]))
          pivot = r;
      if (pivot != k) {
        for (int col = 0; col < n; ++col) std::swap(a[static_cast<std::size_t>(k) * n + col], a[static_cast<std::size_t>(pivot) * n + col]);
        for (int p = 0; p < ports; ++p) std::swap(x[static_cast<std::size_t>(k) * ports + p], x[static_cast<std::size_t>(pivot) * ports + p]);
      }
      const Complex d = a[static_cast<std::size_t>(k) * n + k];
      if (d == Complex(0.0)) continue;
      for (int r = k + 1; r < n; ++r) {
        const Complex factor = a[static_cast<std::size_t>(r) * n + k] / d;
        if (factor == Complex(0.0)) continue;
        for (int col = k + 1; col < n; ++col)
          a[static_cast<std::size_t>(r) * n + col] -= factor * a[static_cast<std::size_t>(k) * n + col];
        for (int p = 0; p < ports; ++p) x[static_cast<std::size_t>(r) * ports + p] -= factor * x[static_cast<std::size_t>(k) * ports + p];
      }
    }
    for (int k = n - 1; k >= 0; --k) {
      const Complex d = a[static_cast<std::size_t>(k) * n + k];
      for (int p = 0; p < ports; ++p) {
        Complex sum = x[static_cast<std::size_t>(k) * ports + p];
        for (int col = k + 1; col < n; ++col) sum -= a[static_cast<std::size_t>(k) * n + col] * x[static_cast<std::size_t>(col) * ports + p];
        x[static_cast<std::size_t>(k) * ports + p] = d == Complex(0.0) ? Complex(0.0) : sum / d;
      }
    }
    for (int p = 0; p < ports; ++p)
      for (int q = 0; q < ports; ++q) {
        Complex z = 0;
        for (int k = 0; k < n; ++k) z += b[static_cast<std::size_t>(k) * ports + p] * x[static_cast<std::size_t>(k) * ports + q];
        sweep.z[(f * ports + p) * ports + q] = z;
      }
  }
  return sweep;
}

ReducedModelResult reducedImpedance(const AcCircuit& circuit, const std::vector<Port>& ports,
                                    const std::vector<double>& frequencies, const ReducedModelSettings& settings) {
  ReducedModelResult result;
  const Layout l = layoutOf(circuit);
  const bool parallel = settings.parallel;
  const int portCount = static_cast<int>(ports.size());
  std::vector<double> r, ind;
  branchValues(circuit, l, r, ind);
  const double fMin = *std::min_element(frequencies.begin(), frequencies.end());
  const double fMax = *std::max_element(frequencies.begin(), frequencies.end());
  std::vector<double> planned{fMin};
  if (fMax > fMin) planned.push_back(fMax);
  // The middle of the band in the logarithm, then the middle of its upper
  // half: a point on the real axis reaches least far up the imaginary one
  // where the mesh's waves make the response oscillate.
  if (fMax > 1.5 * fMin) planned.push_back(std::sqrt(fMin * fMax));
  if (fMax > 10 * fMin) planned.push_back(std::sqrt(std::sqrt(fMin * fMax) * fMax));

  Projection m;
  ImpedanceSweep previous;
  std::vector<double> admittance(l.currents), f(l.nodes), v(l.nodes), g(l.currents), i(l.currents);
  const double bytesPerVector = 4.0 * static_cast<double>(l.nodes + l.currents);
  // A small mesh may take a few megabytes whatever its size.
  const double budget = std::max(settings.basisBytesPerNode * static_cast<double>(l.nodes), 64e6);
  std::vector<double> changes(frequencies.size(), 0.0);
  while (true) {
    const double hz = result.expansionHz.size() < planned.size()
                          ? planned[result.expansionHz.size()]
                          : nextPoint(result.expansionHz, fMin, fMax, frequencies, changes);
    result.expansionHz.push_back(hz);
    const bool complexPoint = settings.complexRatio > 0 && hz >= settings.complexFromHz;
    const double omega0 = 2.0 * std::numbers::pi * hz;
    const double s0 = complexPoint ? std::abs(Complex(settings.complexRatio * omega0, omega0)) : omega0;
    for (std::size_t e = 0; e < l.currents; ++e) admittance[e] = 1.0 / (r[e] + s0 * ind[e]);
    Multigrid mg;
    buildMultigrid(mg, nodalOperator(circuit, l, admittance, s0));
    if (complexPoint) {
      addComplexPoint(m, circuit, l, ports, r, ind, Complex(settings.complexRatio * omega0, omega0), mg, settings,
                      result);
      if (result.solverFailed) return result;
    }
    for (int p = 0; p < (complexPoint ? 0 : portCount); ++p) {
      // The chain of moments of this port: (f, g) = (e_p, 0), then C x.
      std::fill(f.begin(), f.end(), 0.0);
      std::fill(g.begin(), g.end(), 0.0);
      const std::size_t portNode = static_cast<std::size_t>(ports[p].i) * l.ny + ports[p].j;
      if (!circuit.held[portNode]) f[portNode] = 1.0;
      for (int moment = 0; moment < settings.momentsPerPoint; ++moment) {
        // b = f - A (R + s0 L)^-1 g, then v, then i = (R + s0 L)^-1 (g + A^T v).
        std::vector<double> scaled(l.currents);
        for (std::size_t e = 0; e < l.currents; ++e) scaled[e] = admittance[e] * g[e];
        std::vector<double> b(l.nodes);
        applyIncidence(l, circuit, scaled.data(), b.data(), parallel);
        for (std::size_t k = 0; k < l.nodes; ++k) b[k] = circuit.held[k] ? 0.0 : f[k] - b[k];
        const SolveStats stats =
            conjugateGradients(mg, b.data(), v.data(), settings.solverTolerance, settings.maxIterations, parallel);
        ++result.solves;
        result.iterations += stats.iterations;
        result.mostIterations = std::max(result.mostIterations, stats.iterations);
        if (!stats.converged) {
          result.solverFailed = true;
          return result;
        }
        applyIncidenceTransposed(l, circuit, v.data(), i.data(), parallel);
        for (std::size_t e = 0; e < l.currents; ++e) i[e] = admittance[e] * (g[e] + i[e]);
        addNodeVector(m, v, circuit, l, ports, parallel);
        addCurrentVector(m, i, circuit, l, r, ind, parallel);
        // The next moment's right-hand side: C x, scaled to unit size (the
        // span is what counts).
        const double size = std::max(largestMagnitude(v.data(), l.nodes), 1e-300);
        for (std::size_t k = 0; k < l.nodes; ++k) f[k] = circuit.cNode.data[k] * v[k] / size;
        for (std::size_t e = 0; e < l.currents; ++e) g[e] = ind[e] * i[e] / size;
      }
    }
    ImpedanceSweep now = evaluateProjection(m, portCount, frequencies);
    if (result.expansionHz.size() > 1) {
      changes = sweepChanges(now, previous);
      const double change = *std::max_element(changes.begin(), changes.end());
      result.changes.push_back(change);
      result.lastChange = change;
    }
    previous = std::move(now);
    const std::size_t stored = m.nodeBasis.size() + m.currentBasis.size();
    result.basisBytes = 4.0 * (static_cast<double>(m.nodeBasis.size()) * l.nodes +
                               static_cast<double>(m.currentBasis.size()) * l.currents);
    (void)stored;
    const bool planDone = result.expansionHz.size() >= planned.size();
    // Two points in a row under the target: one alone may have landed where
    // the model had already settled.
    result.converged = result.changes.size() >= 2 && result.changes.back() <= settings.targetChange &&
                       result.changes[result.changes.size() - 2] <= settings.targetChange;
    if (planDone && (result.converged || fMax == fMin)) break;
    if (static_cast<int>(result.expansionHz.size()) >= settings.maxPoints) break;
    // Room for one more point's vectors?
    if (result.basisBytes + bytesPerVector * portCount * settings.momentsPerPoint > budget) break;
    if (settings.complexRatio > 0 && result.basisBytes + 2 * bytesPerVector * portCount * settings.complexMoments > budget) break;
  }
  result.sweep = std::move(previous);
  result.order = static_cast<int>(m.nodeBasis.size() + m.currentBasis.size());
  if (frequencies.size() > 0 && fMax == fMin) result.converged = true;
  return result;
}
