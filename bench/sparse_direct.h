// Reference transient solver for the power mesh: trapezoidal companion models
// and one sparse LDL^T factorisation, the way a power-grid engineer would
// integrate the same R-L-C mesh without the alternating-direction splitting.
//
// Every series R-L branch becomes a conductance in parallel with a history
// current source, every node capacitor likewise; the nodal matrix depends only
// on the element values and dt, so it is factorised once and each time step
// costs one right-hand side, one forward/back substitution and one history
// update. It serves as the baseline the ADI kernel is measured against.
#pragma once

#if MESHVOLT_HAVE_EIGEN

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <chrono>
#include <cstddef>
#include <vector>

namespace meshvolt::bench {

// Element values of a mesh whose branches and nodes are all alike.
struct UniformMeshValues {
    int nx = 0;
    int ny = 0;
    double r = 0.0;   // branch resistance [ohm]
    double l = 0.0;   // branch inductance [H]
    double c = 0.0;   // node capacitance to ground [F]
    double dt = 0.0;  // time step [s]
    double vdd = 1.0; // supply pad voltage [V]
};

// State of the trapezoidal nodal solver.
//
// Node (i, j) has the flat index i*ny + j; node 0 is the supply pad, whose
// voltage is imposed, so the unknowns are nodes 1 .. nx*ny-1 (unknown k is
// node k+1). x-branch (i, j) joins node (i, j) to (i+1, j) and has index
// i*ny + j; y-branch (i, j) joins (i, j) to (i, j+1) and has index
// i*(ny-1) + j. Branch currents flow from the lower to the higher node index;
// a load current is injected into its node.
struct TrapezoidalMesh {
    int nx = 0;
    int ny = 0;

    // Companion conductances and history decay factors, per element, so the
    // per-step cost is that of a mesh with arbitrary element values.
    std::vector<double> gX, gY;           // 1 / (R + 2L/dt)
    std::vector<double> decayX, decayY;   // 1 - 2 g R
    std::vector<double> gCap;             // 2C / dt, per node

    // History sources: a branch carries i(n+1) = g (va - vb)(n+1) + h(n),
    // a capacitor draws ic(n+1) = gCap v(n+1) + hCap(n) from its node.
    std::vector<double> hX, hY, hCap;

    std::vector<double> load;  // injected current per node [A]
    Eigen::VectorXd v;         // node voltages, v[0] is the supply pad
    Eigen::VectorXd rhs;       // right-hand side of the unknown nodes
    Eigen::VectorXd x;         // solution of the unknown nodes

    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt;
    double analyseSeconds = 0.0;   // fill-reducing ordering and symbolic pass
    double factorSeconds = 0.0;    // numeric factorisation
    std::ptrdiff_t factorNonZeros = 0;  // strictly lower part of L (unit diagonal implied)
    bool factorOk = false;
};

inline double companionConductance(double r, double l, double dt) {
    return 1.0 / (r + 2.0 * l / dt);
}

// Builds the companion model of a uniform mesh at rest at `vdd` (every node at
// the supply voltage, no current anywhere), assembles the nodal matrix of the
// unknown nodes and factorises it.
inline void buildTrapezoidalMesh(TrapezoidalMesh& m, const UniformMeshValues& p) {
    using Clock = std::chrono::steady_clock;
    const int nx = p.nx;
    const int ny = p.ny;
    const std::size_t nodes = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    const std::size_t xCount = static_cast<std::size_t>(nx - 1) * static_cast<std::size_t>(ny);
    const std::size_t yCount = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny - 1);
    m.nx = nx;
    m.ny = ny;

    const double g = companionConductance(p.r, p.l, p.dt);
    const double decay = 1.0 - 2.0 * g * p.r;
    m.gX.assign(xCount, g);
    m.gY.assign(yCount, g);
    m.decayX.assign(xCount, decay);
    m.decayY.assign(yCount, decay);
    m.gCap.assign(nodes, 2.0 * p.c / p.dt);

    // At rest: i = 0 and v = vdd, so h = g*0 + decay*0 = 0 for every branch
    // and hCap = -gCap*v - ic = -gCap*vdd for every capacitor.
    m.hX.assign(xCount, 0.0);
    m.hY.assign(yCount, 0.0);
    m.hCap.resize(nodes);
    for (std::size_t n = 0; n < nodes; ++n) m.hCap[n] = -m.gCap[n] * p.vdd;
    m.load.assign(nodes, 0.0);
    m.v = Eigen::VectorXd::Constant(static_cast<Eigen::Index>(nodes), p.vdd);
    m.rhs.resize(static_cast<Eigen::Index>(nodes - 1));
    m.x.resize(static_cast<Eigen::Index>(nodes - 1));

    // Nodal matrix of the unknowns: gCap + sum of incident branch conductances
    // on the diagonal, -g between two unknown neighbours. Branches to the pad
    // only add to the diagonal; the pad voltage goes to the right-hand side.
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(nodes + 2 * (xCount + yCount));
    std::vector<double> diag(m.gCap);
    auto couple = [&](std::size_t a, std::size_t b, double gb) {
        diag[a] += gb;
        diag[b] += gb;
        if (a != 0 && b != 0) {
            const auto ua = static_cast<Eigen::Index>(a - 1);
            const auto ub = static_cast<Eigen::Index>(b - 1);
            entries.emplace_back(ua, ub, -gb);
            entries.emplace_back(ub, ua, -gb);
        }
    };
    for (int i = 0; i + 1 < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            const std::size_t a = static_cast<std::size_t>(i) * ny + j;
            couple(a, a + ny, m.gX[a]);
        }
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j + 1 < ny; ++j) {
            const std::size_t a = static_cast<std::size_t>(i) * ny + j;
            couple(a, a + 1, m.gY[static_cast<std::size_t>(i) * (ny - 1) + j]);
        }
    for (std::size_t n = 1; n < nodes; ++n) {
        const auto u = static_cast<Eigen::Index>(n - 1);
        entries.emplace_back(u, u, diag[n]);
    }
    Eigen::SparseMatrix<double> a(static_cast<Eigen::Index>(nodes - 1),
                                  static_cast<Eigen::Index>(nodes - 1));
    a.setFromTriplets(entries.begin(), entries.end());
    entries.clear();
    entries.shrink_to_fit();

    const auto t0 = Clock::now();
    m.ldlt.analyzePattern(a);
    const auto t1 = Clock::now();
    m.ldlt.factorize(a);
    const auto t2 = Clock::now();
    m.analyseSeconds = std::chrono::duration<double>(t1 - t0).count();
    m.factorSeconds = std::chrono::duration<double>(t2 - t1).count();
    m.factorOk = m.ldlt.info() == Eigen::Success;
    m.factorNonZeros = m.factorOk ? m.ldlt.matrixL().nestedExpression().nonZeros() : 0;
}

// One trapezoidal time step from t(n) to t(n+1): right-hand side from the
// history sources, the loads and the supply pad, one solve with the stored
// factor, then the history update for the next step.
inline void trapezoidalStep(TrapezoidalMesh& m) {
    const int nx = m.nx;
    const int ny = m.ny;
    const std::size_t yStride = static_cast<std::size_t>(ny - 1);
    const double* hX = m.hX.data();
    const double* hY = m.hY.data();
    double* rhs = m.rhs.data();

    // KCL at node n: gCap v + sum over branches of the current leaving the
    // node = J, with every element replaced by its companion model. Known
    // parts (history sources, J) go to the right; a branch leaving the node
    // carries -h, one entering carries +h.
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            const std::size_t n = static_cast<std::size_t>(i) * ny + j;
            if (n == 0) continue;  // supply pad: imposed voltage, no equation
            double s = m.load[n] - m.hCap[n];
            if (i > 0) s += hX[n - ny];
            if (i + 1 < nx) s -= hX[n];
            const std::size_t y = static_cast<std::size_t>(i) * yStride + j;
            if (j > 0) s += hY[y - 1];
            if (j + 1 < ny) s -= hY[y];
            rhs[n - 1] = s;
        }
    }
    // The pad's known voltage, moved across from the two branches it feeds.
    const double vPad = m.v[0];
    rhs[static_cast<std::size_t>(ny) - 1] += m.gX[0] * vPad;  // node (1, 0)
    rhs[0] += m.gY[0] * vPad;                                 // node (0, 1)

    m.x = m.ldlt.solve(m.rhs);
    m.v.tail(m.v.size() - 1) = m.x;

    // History update. Branch: i(n+1) = g dv(n+1) + h(n), and from
    // L di/dt + R i = v integrated by the trapezoidal rule,
    // h(n+1) = g dv(n+1) + (1 - 2gR) i(n+1).
    // Capacitor: ic(n+1) = gCap v(n+1) + hCap(n), hCap(n+1) = -gCap v(n+1) - ic(n+1).
    const double* v = m.v.data();
    for (int i = 0; i + 1 < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            const std::size_t a = static_cast<std::size_t>(i) * ny + j;
            const double gdv = m.gX[a] * (v[a] - v[a + ny]);
            const double current = gdv + m.hX[a];
            m.hX[a] = gdv + m.decayX[a] * current;
        }
    }
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j + 1 < ny; ++j) {
            const std::size_t a = static_cast<std::size_t>(i) * ny + j;
            const std::size_t y = static_cast<std::size_t>(i) * yStride + j;
            const double gdv = m.gY[y] * (v[a] - v[a + 1]);
            const double current = gdv + m.hY[y];
            m.hY[y] = gdv + m.decayY[y] * current;
        }
    }
    const std::size_t nodes = m.hCap.size();
    for (std::size_t n = 1; n < nodes; ++n) {
        const double gv = m.gCap[n] * v[n];
        const double ic = gv + m.hCap[n];
        m.hCap[n] = -gv - ic;
    }
}

}  // namespace meshvolt::bench

#endif  // MESHVOLT_HAVE_EIGEN
