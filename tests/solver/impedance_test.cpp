// The impedance kernels: the band LU twin against closed forms, and the
// reduced-order model against the twin.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>

#include "solver/impedance/ac_circuit.h"
#include "solver/impedance/port_window.h"
#include "solver/impedance/reduced_model.h"
#include "solver/impedance/split_band.h"

namespace {

// A mesh of uniform elements, every value scattered by up to +-`spread`
// (relative) so that no symmetry hides an index fault.
AcCircuit meshCircuit(int nx, int ny, double r, double l, double c, double spread, const PadSet* pads) {
  std::mt19937 draw(7);
  std::uniform_real_distribution<double> scatter(1.0 - spread, 1.0 + spread);
  Array2D<double> rX(nx - 1, ny, 0), lX(nx - 1, ny, 0), rY(nx, ny - 1, 0), lY(nx, ny - 1, 0), cNode(nx, ny, 0);
  for (auto* a : {&rX, &rY})
    for (double& x : a->data) x = r * scatter(draw);
  for (auto* a : {&lX, &lY})
    for (double& x : a->data) x = l * scatter(draw);
  for (double& x : cNode.data) x = c * scatter(draw);
  return makeAcCircuit(std::move(rX), std::move(lX), std::move(rY), std::move(lY), std::move(cNode), pads);
}

Complex jw(double f) { return Complex(0.0, 2.0 * std::numbers::pi * f); }

struct ClosedForm {
  const char* name;
  std::function<AcCircuit()> circuit;
  Port port;
  std::function<Complex(Complex)> z;
};

// 2 x 1 mesh: node 0 held, node 1 joined to it by R + sL, C to ground; a
// package branch alone (one node, R + sL to ground, no C); one node with all
// three (R, L, C and a package branch); a 2 x 2 mesh whose other three nodes
// are ideal pads: the port node sees its two branches, its C and its bump.
std::vector<ClosedForm> closedForms() {
  auto line = [](int nx, int ny, std::vector<double> c) {
    Array2D<double> rX(nx - 1, ny, 0.05), lX(nx - 1, ny, 2e-12), rY(nx, ny - 1, 0.08), lY(nx, ny - 1, 3e-12),
        cNode(nx, ny, 0);
    cNode.data.assign(c.begin(), c.end());
    return std::make_tuple(rX, lX, rY, lY, cNode);
  };
  std::vector<ClosedForm> cases;
  cases.push_back({"two nodes", [line] {
                     auto [rX, lX, rY, lY, cNode] = line(2, 1, {1e-13, 4e-13});
                     return makeAcCircuit(rX, lX, rY, lY, cNode, nullptr);
                   },
                   {1, 0}, [](Complex s) { return 1.0 / (s * 4e-13 + 1.0 / (0.05 + s * 2e-12)); }});
  cases.push_back({"package branch alone", [line] {
                     auto [rX, lX, rY, lY, cNode] = line(1, 1, {0.0});
                     PadSet pads{"p", {SupplyConnection{0, 0, false, 0.1, 5e-11, 1}}};
                     return makeAcCircuit(rX, lX, rY, lY, cNode, &pads);
                   },
                   {0, 0}, [](Complex s) { return 0.1 + s * 5e-11; }});
  cases.push_back({"one RLC node", [line] {
                     auto [rX, lX, rY, lY, cNode] = line(1, 1, {2e-12});
                     PadSet pads{"p", {SupplyConnection{0, 0, false, 0.1, 5e-11, 1}}};
                     return makeAcCircuit(rX, lX, rY, lY, cNode, &pads);
                   },
                   {0, 0}, [](Complex s) { return 1.0 / (s * 2e-12 + 1.0 / (0.1 + s * 5e-11)); }});
  cases.push_back({"2 x 2, three ideal pads", [line] {
                     auto [rX, lX, rY, lY, cNode] = line(2, 2, {1e-13, 1e-13, 1e-13, 3e-13});
                     PadSet pads{"p",
                                 {SupplyConnection{0, 0, true, 0, 0, 1}, SupplyConnection{0, 1, true, 0, 0, 2},
                                  SupplyConnection{1, 0, true, 0, 0, 3}, SupplyConnection{1, 1, false, 0.2, 1e-10, 4}}};
                     return makeAcCircuit(rX, lX, rY, lY, cNode, &pads);
                   },
                   {1, 1}, [](Complex s) {
                     // x-branch (0,1) joins (0,1)-(1,1); y-branch (1,0) joins (1,0)-(1,1).
                     return 1.0 / (s * 3e-13 + 1.0 / (0.05 + s * 2e-12) + 1.0 / (0.08 + s * 3e-12) +
                                   1.0 / (0.2 + s * 1e-10));
                   }});
  return cases;
}

TEST(ImpedanceClosedForm, BothMethodsMatchTheFormula) {
  const std::vector<double> f = logFrequencies(1e6, 5e10, 41);
  for (const ClosedForm& c : closedForms()) {
    const AcCircuit circuit = c.circuit();
    const ImpedanceSweep direct = directImpedance(circuit, {c.port}, f);
    const ReducedModelResult reduced = reducedImpedance(circuit, {c.port}, f, ReducedModelSettings{});
    ASSERT_FALSE(reduced.solverFailed) << c.name;
    for (std::size_t k = 0; k < f.size(); ++k) {
      const Complex want = c.z(jw(f[k]));
      EXPECT_LT(std::abs(direct.at(k, 0, 0) - want), 1e-12 * std::abs(want)) << c.name << " at " << f[k] << " Hz";
      EXPECT_LT(std::abs(reduced.sweep.at(k, 0, 0) - want), 1e-5 * std::abs(want))
          << c.name << " at " << f[k] << " Hz (model)";
    }
  }
}

TEST(ImpedanceFrequencies, LogSpacedWithExactEnds) {
  const std::vector<double> f = logFrequencies(1e6, 5e10, 200);
  ASSERT_EQ(f.size(), 200u);
  EXPECT_EQ(f.front(), 1e6);
  EXPECT_EQ(f.back(), 5e10);
  EXPECT_NEAR(f[1] / f[0], f[199] / f[198], 1e-12);
  EXPECT_EQ(logFrequencies(3e9, 3e9, 1), std::vector<double>{3e9});
}

// The reduced model against the twin on meshes large enough to have the
// package resonance and the mesh's own spreading inductance, with and
// without package connections, with real expansion points and with complex
// ones above 1 GHz: |Z| within 0.1 %, transfer impedances too.
TEST(ImpedanceReducedModel, MatchesTheDirectSolve) {
  ReducedModelSettings complexPoints;
  complexPoints.complexRatio = 1;
  complexPoints.complexFromHz = 1e9;
  for (const ReducedModelSettings& settings : {ReducedModelSettings{}, complexPoints}) {
    SCOPED_TRACE(settings.complexRatio > 0 ? "complex points" : "real points");
    PadSet bumps{"bumps", {}};
    for (auto [i, j] : {std::pair{0, 0}, {0, 9}, {13, 0}, {13, 9}})
      bumps.pads.push_back(SupplyConnection{i, j, false, 0.1, 2e-11, 1});
    PadSet mixed{"mixed", {SupplyConnection{0, 0, true, 0, 0, 1}, SupplyConnection{13, 9, false, 0.05, 1e-10, 2}}};
    struct Case {
      const char* name;
      const PadSet* pads;
    };
    const std::vector<double> f = logFrequencies(1e6, 5e10, 60);
    const std::vector<Port> ports{{7, 5}, {1, 8}, {12, 2}};
    for (const Case& c : {Case{"one ideal pad", nullptr}, Case{"package bumps", &bumps}, Case{"mixed", &mixed}}) {
      const AcCircuit circuit = meshCircuit(14, 10, 0.05, 1e-12, 1e-13, 0.3, c.pads);
      const ImpedanceSweep direct = directImpedance(circuit, ports, f);
      const ReducedModelResult reduced = reducedImpedance(circuit, ports, f, settings);
      ASSERT_FALSE(reduced.solverFailed) << c.name;
      EXPECT_TRUE(reduced.converged) << c.name << ": last change " << reduced.lastChange;
      double worst = 0;
      for (std::size_t k = 0; k < f.size(); ++k)
        for (int p = 0; p < 3; ++p)
          for (int q = 0; q < 3; ++q) {
            const double scale = std::sqrt(std::abs(direct.at(k, p, p)) * std::abs(direct.at(k, q, q)));
            worst = std::max(worst, std::abs(reduced.sweep.at(k, p, q) - direct.at(k, p, q)) / scale);
          }
      EXPECT_LT(worst, 1e-3) << c.name << ": order " << reduced.order << ", " << reduced.expansionHz.size()
                             << " points, last change " << reduced.lastChange << " changes " << ::testing::PrintToString(reduced.changes) << " at " << ::testing::PrintToString(reduced.expansionHz);
      // Reciprocity: the twin's Z is symmetric.
      EXPECT_LT(std::abs(direct.at(10, 0, 1) - direct.at(10, 1, 0)), 1e-9 * std::abs(direct.at(10, 0, 1))) << c.name;
    }
  }
}

// The largest |Z_new - Z_ref| over a sweep, relative to the geometric mean
// of the two ports' reference self-impedances, and the largest phase
// difference (degrees) of the self-impedances.
struct SweepDifference {
  double relative = 0;
  double degrees = 0;
};

SweepDifference sweepDifference(const ImpedanceSweep& got, const ImpedanceSweep& want) {
  SweepDifference d;
  for (std::size_t k = 0; k < want.frequencies.size(); ++k)
    for (int p = 0; p < want.ports; ++p)
      for (int q = 0; q < want.ports; ++q) {
        const double scale = std::sqrt(std::abs(want.at(k, p, p)) * std::abs(want.at(k, q, q)));
        d.relative = std::max(d.relative, std::abs(got.at(k, p, q) - want.at(k, p, q)) / scale);
        if (p == q)
          d.degrees = std::max(d.degrees, std::abs(std::arg(got.at(k, p, p) / want.at(k, p, p))) * 180 / std::numbers::pi);
      }
  return d;
}

// The edge termination: the ladder's input admittance satisfies its own
// recurrence and is passive, from the diffusive band to the lightly damped
// one, and for an inductive sheet too.
TEST(ImpedanceWindow, LadderAdmittanceIsTheSemiInfiniteLadder) {
  for (double f : {1e6, 1e9, 5e10})
    for (auto [r, l, c] : {std::tuple{0.05, 1e-12, 1e-13}, {2.0, 1e-12, 1e-13}, {1e-4, 5e-11, 1e-12}}) {
      const Complex z = r + jw(f) * l, y = jw(f) * c;
      const Complex in = ladderAdmittance(z, y);
      EXPECT_GT(in.real(), 0) << f << " Hz, R " << r;
      EXPECT_LT(std::abs(in - 1.0 / (z + 1.0 / (y + in))), 1e-12 * std::abs(in)) << f << " Hz, R " << r;
    }
}

// Windows against the direct solve of the whole mesh. On a mesh whose
// response fades within ten cells or so (R 4 ohm: the decay length at 30-50
// GHz is 4-5 cells) the windows settle well inside the 96 x 96 mesh and
// agree with the whole mesh to the window's last change; on a mesh smaller
// than the first window, the window is the mesh and the two agree to the
// solver's tolerance. Self and transfer impedances, package bumps, an ideal
// pad inside a window and the mesh's edges cutting one.
TEST(ImpedanceWindow, MatchesTheWholeMesh) {
  PadSet bumps{"bumps", {}};
  for (int i = 4; i < 96; i += 16)
    for (int j = 4; j < 96; j += 16) bumps.pads.push_back(SupplyConnection{i, j, false, 0.05, 5e-11, 1});
  bumps.pads.push_back(SupplyConnection{52, 46, true, 0, 0, 2});
  const AcCircuit wide = meshCircuit(96, 96, 4.0, 1e-12, 1e-13, 0.3, &bumps);
  const std::vector<double> high = logFrequencies(3e10, 5e10, 3);
  const std::vector<Port> widePorts{{48, 48}, {51, 44}, {92, 3}};
  PortWindowSettings settings;
  settings.firstHalfWidth = 6;
  const PortWindowResult windows = windowImpedance(wide, widePorts, high, settings);
  ASSERT_FALSE(windows.solverFailed);
  EXPECT_TRUE(windows.converged) << windows.lastChange;
  EXPECT_LT(*std::max_element(windows.halfWidth.begin(), windows.halfWidth.end()), 44)
      << ::testing::PrintToString(windows.halfWidth);
  const SweepDifference wideDifference = sweepDifference(windows.sweep, directImpedance(wide, widePorts, high));
  EXPECT_LT(wideDifference.relative, 3e-3);
  EXPECT_LT(wideDifference.degrees, 0.2);

  const AcCircuit small = meshCircuit(14, 10, 0.05, 1e-12, 1e-13, 0.3, nullptr);
  const std::vector<Port> smallPorts{{7, 5}, {1, 8}};
  settings.transfer = true;
  const PortWindowResult whole = windowImpedance(small, smallPorts, high, settings);
  ASSERT_FALSE(whole.solverFailed);
  EXPECT_EQ(whole.lastChange, 0);
  EXPECT_LT(sweepDifference(whole.sweep, directImpedance(small, smallPorts, high)).relative, 1e-5);
}

// The split band: the model below the split, the windows above, in the
// sweep's order, against the direct solve across the split.
TEST(ImpedanceSplitBand, MatchesTheDirectSolveAcrossTheSplit) {
  PadSet bumps{"bumps", {}};
  for (auto [i, j] : {std::pair{0, 0}, {0, 19}, {23, 0}, {23, 19}})
    bumps.pads.push_back(SupplyConnection{i, j, false, 0.1, 2e-11, 1});
  const AcCircuit circuit = meshCircuit(24, 20, 0.05, 1e-12, 1e-13, 0.3, &bumps);
  const std::vector<double> f = logFrequencies(1e6, 5e10, 50);
  const std::vector<Port> ports{{12, 10}, {3, 15}};
  PortWindowSettings windowSettings;
  windowSettings.firstHalfWidth = 4;
  windowSettings.transfer = true;
  const SplitBandResult split = splitBandImpedance(circuit, ports, f, 3e9, ReducedModelSettings{}, windowSettings);
  ASSERT_FALSE(split.solverFailed);
  EXPECT_TRUE(split.converged);
  EXPECT_GT(split.lowCount, 0u);
  EXPECT_LT(split.lowCount, f.size());
  EXPECT_EQ(split.sweep.frequencies, f);
  const SweepDifference d = sweepDifference(split.sweep, directImpedance(circuit, ports, f));
  EXPECT_LT(d.relative, 1e-3);
  EXPECT_LT(d.degrees, 0.1);
}

}  // namespace
