// The circuit export: the netlist must be the circuit meshvolt integrated,
// element for element and load current for load current.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/mesh_fixture.h"
#include "model/settings.h"
#include "report/spice_netlist.h"
#include "sources/switching.h"

namespace {

using solver_test::meshState;

// Element lines by name: name -> the other tokens.
std::map<std::string, std::vector<std::string>> elements(const std::string& netlist) {
  // Lines that start with '*', '.' or '+' are skipped, so comments, directives and continuation
  // lines never count as elements. Each element's name maps to its remaining tokens, and a name
  // that appears twice has its tokens appended to the same entry.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream lines(netlist);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '*' || line[0] == '.' || line[0] == '+') continue;
    std::istringstream tokens(line);
    std::string name, token;
    tokens >> name;
    while (tokens >> token) out[name].push_back(token);
  }
  return out;
}

// The (time, value) pairs of the PWL that starts at `head`.
std::vector<std::pair<double, double>> pwlPoints(const std::string& netlist, const std::string& head) {
  // Only the first occurrence of `head` is read, up to the first ')' after it. An absent head
  // records a test failure and gives no points.
  const size_t at = netlist.find(head);
  EXPECT_NE(at, std::string::npos) << head;
  if (at == std::string::npos) return {};
  std::istringstream tokens(netlist.substr(at + head.size(), netlist.find(')', at) - at - head.size()));
  std::vector<double> numbers;
  std::string token;
  // Continuation '+' tokens are dropped before pairing. Numbers are paired in order, and an odd
  // last number is ignored.
  while (tokens >> token)
    if (token != "+") numbers.push_back(std::strtod(token.c_str(), nullptr));
  std::vector<std::pair<double, double>> points;
  for (size_t k = 0; k + 1 < numbers.size(); k += 2) points.emplace_back(numbers[k], numbers[k + 1]);
  return points;
}

// Interpolates linearly between neighbouring points and holds the first or last value outside
// their span. The caller must pass at least one point.
double pwlAt(const std::vector<std::pair<double, double>>& points, double t) {
  if (t <= points.front().first) return points.front().second;
  for (size_t k = 1; k < points.size(); ++k)
    if (t <= points[k].first) {
      const auto [t0, v0] = points[k - 1];
      const auto [t1, v1] = points[k];
      return v0 + (v1 - v0) * (t - t0) / (t1 - t0);
    }
  return points.back().second;
}

// Only totalSteps is set; every other Schedule field keeps its default.
Schedule scheduleOf(int totalSteps) {
  Schedule schedule;
  schedule.totalSteps = totalSteps;
  return schedule;
}

TEST(SpiceNetlist, BranchesRunLowToHighWithTheExactElementValues) {
  // The 3 by 2 mesh has 2 x-branches in each of its 2 rows and 3 y-branches between its rows: 7
  // branches in all.
  SimulationState state = meshState(3, 2, false);  // every element value different
  state.supplyRamp.assign(3, vdd);
  state.probeI = {2, 0};
  state.probeJ = {1, 0};
  const std::string netlist = spiceNetlistHead(state, scheduleOf(10), flatSupplyMode, vdd, "t");
  const auto parts = elements(netlist);
  auto value = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };

  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      const std::string s = std::to_string(i) + "_" + std::to_string(j);
      const std::string high = "n_" + std::to_string(i + 1) + "_" + std::to_string(j);
      ASSERT_EQ(parts.count("Rx_" + s), 1u) << s;
      // An x-branch runs from node (i, j) through its midpoint mx_i_j to node (i+1, j). The
      // resistor comes first and the inductor second, and the inductor starts at IC=0.
      EXPECT_EQ(parts.at("Rx_" + s), (std::vector<std::string>{"n_" + s, "mx_" + s, parts.at("Rx_" + s)[2]}));
      EXPECT_EQ(value(parts.at("Rx_" + s)[2]), state.rX(i, j));
      EXPECT_EQ(parts.at("Lx_" + s)[0], "mx_" + s);
      EXPECT_EQ(parts.at("Lx_" + s)[1], high);
      EXPECT_EQ(value(parts.at("Lx_" + s)[2]), state.lX(i, j));
      EXPECT_EQ(parts.at("Lx_" + s)[3], "IC=0");
    }
  for (int i = 0; i < 3; ++i) {
    const std::string s = std::to_string(i) + "_0";
    EXPECT_EQ(parts.at("Ry_" + s)[1], "my_" + s);
    EXPECT_EQ(parts.at("Ly_" + s)[0], "my_" + s);
    EXPECT_EQ(parts.at("Ly_" + s)[1], "n_" + std::to_string(i) + "_1");
    EXPECT_EQ(value(parts.at("Ly_" + s)[2]), state.lY(i, 0));
    EXPECT_EQ(value(parts.at("Ry_" + s)[2]), state.rY(i, 0));
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) {
      const auto& c = parts.at("C_" + std::to_string(i) + "_" + std::to_string(j));
      EXPECT_EQ(c[1], "0");
      EXPECT_EQ(value(c[2]), state.cNode(i, j));
    }
  // The total is 7 resistors, 7 inductors, 6 node capacitors to ground and the one supply: 21
  // element names.
  EXPECT_EQ(parts.size(), 7u * 2 + 6 + 1);  // 7 branches of R and L, 6 capacitors, the supply
  EXPECT_EQ(parts.at("Vsupply"), (std::vector<std::string>{"n_0_0", "0", "DC", "1"}));
  EXPECT_NE(netlist.find("\n.save v(n_2_1) v(n_0_0)\n"), std::string::npos);
  // The stop time 1e-11 matches the 10 steps of scheduleOf(10) at a 1e-12 step.
  EXPECT_NE(netlist.find("\n.tran 1e-12 1e-11 0 5e-14 uic\n"), std::string::npos) << netlist;
  // With a flat supply, far nodes and branch midpoints both start at the supply's 1 V.
  EXPECT_NE(netlist.find("v(n_2_1)=1"), std::string::npos);
  EXPECT_NE(netlist.find("v(my_2_0)=1"), std::string::npos);
}

TEST(SpiceNetlist, ABranchWithoutResistanceOrInductanceLosesThatElement) {
  SimulationState state = meshState(2, 2, true);
  state.supplyRamp.assign(3, vdd);
  // A zero resistance or zero inductance drops that element. The remaining element then joins the
  // two mesh nodes directly, with no midpoint between them.
  state.rX(0, 1) = 0.0;
  state.lY(1, 0) = 0.0;
  const auto parts = elements(spiceNetlistHead(state, scheduleOf(1), flatSupplyMode, vdd, "t"));
  EXPECT_EQ(parts.count("Rx_0_1"), 0u);
  EXPECT_EQ(parts.at("Lx_0_1")[0], "n_0_1");
  EXPECT_EQ(parts.at("Lx_0_1")[1], "n_1_1");
  EXPECT_EQ(parts.count("Ly_1_0"), 0u);
  EXPECT_EQ(parts.at("Ry_1_0")[0], "n_1_0");
  EXPECT_EQ(parts.at("Ry_1_0")[1], "n_1_1");
}

TEST(SpiceNetlist, RampSupplyRunsThroughEverySampleFromZero) {
  SimulationState state = meshState(2, 2, true, true, 0.0);  // ramp mode starts the mesh at 0 V
  state.supplyRamp = {0.0, 0.25, 0.5, 0.75, 1.0};
  // Mode 1 is passed here in place of flatSupplyMode. The supply then becomes a PWL through every
  // ramp sample, spaced half a step apart: 5 samples for scheduleOf(4).
  const std::string netlist = spiceNetlistHead(state, scheduleOf(4), 1, vdd, "t");
  const auto points = pwlPoints(netlist, "Vsupply n_0_0 0 PWL(");
  ASSERT_EQ(points.size(), 5u);
  for (size_t k = 0; k < points.size(); ++k) {
    EXPECT_DOUBLE_EQ(points[k].first, static_cast<double>(k) * solver_test::kDt / 2);
    EXPECT_EQ(points[k].second, state.supplyRamp[k]);
  }
  // A ramp starts nodes and midpoints at 0 V, not at the supply's final value.
  EXPECT_NE(netlist.find("v(n_1_1)=0"), std::string::npos);
  EXPECT_NE(netlist.find("v(mx_0_0)=0"), std::string::npos);
}

// The staircase must give, inside every half-step, the current the
// half-steps applied there, and carry exactly the charge they applied.
TEST(SpiceNetlist, LoadStaircaseIsTheAppliedCurrentHalfStepByHalfStep) {
  SimulationState state = meshState(2, 2, true);  // pulse 0.1 0.2 0.5 1 0.5 0.2 0.1 0 mA, 8 half-steps
  const int spp = solver_test::kStepsPerPeriod;
  const double h = solver_test::kDt / 2;
  struct Case {
    const char* name;
    std::vector<NodeSwitch> switches;
  };
  const std::vector<Case> cases = {
      {"delayed, negative", {{0, -1, 2}}},
      {"no delay: nonzero from the first half-step", {{1, 1, 0}}},
      {"adjacent half periods, pulse wraps", {{0, 1, 6}, {1, -1, 4}}},
      {"a gap between switchings", {{0, -1, 0}, {3, 1, 2}}},
  };
  for (const Case& c : cases) {
    // Every case draws the load into node n_1_1 from ground. Its PWL times must strictly increase.
    const std::string source = spiceLoadSource(state.pulseTemplate, c.switches, 1, 1, 2, spp, solver_test::kDt);
    ASSERT_EQ(source.rfind("I_1_1 0 n_1_1 PWL(", 0), 0u) << c.name;
    const auto points = pwlPoints(source, "PWL(");
    for (size_t k = 1; k < points.size(); ++k) EXPECT_LT(points[k - 1].first, points[k].first) << c.name;
    // The expected current covers 5 half periods of spp half-steps each. Each switch fills the spp
    // half-steps of its own half period with the template samples, and all others stay zero.
    std::vector<double> expected(static_cast<size_t>(5 * spp), 0.0);
    for (const NodeSwitch& s : c.switches)
      for (int k = 0; k < spp; ++k)
        expected[static_cast<size_t>(s.halfPeriodIndex * spp + k)] =
            loadCurrentSample(state.pulseTemplate, 3, s.active, s.delay, spp, k);
    double charge = 0;
    double expectedCharge = 0;
    for (size_t g = 0; g < expected.size(); ++g) {
      const double t0 = static_cast<double>(g) * h;
      // Away from the edges (1 % of a half-step) the staircase is flat.
      for (double at : {0.01, 0.5, 0.99})
        EXPECT_NEAR(pwlAt(points, t0 + at * h), expected[g], 1e-15) << c.name << ", half-step " << g;
      expectedCharge += expected[g] * h;
    }
    // The trapezoid area under the PWL must match the sum of current times h per half-step. This
    // holds only if the edges between steps neither add nor lose charge.
    for (size_t k = 1; k < points.size(); ++k)
      charge += (points[k].second + points[k - 1].second) / 2 * (points[k].first - points[k - 1].first);
    EXPECT_NEAR(charge, expectedCharge, 1e-12 * h * 1e-3) << c.name;
  }
  // A node with no switchings gets no source line at all.
  EXPECT_EQ(spiceLoadSource(state.pulseTemplate, {}, 1, 1, 2, spp, solver_test::kDt), "");
}

TEST(SpiceNetlist, SwitchingIsRecordedPerNodeWithoutThePad) {
  SimulationState state = meshState(2, 2, true);
  // The pad node at (0, 0) is given a switch but records nothing. This shows the pad is skipped,
  // not merely idle.
  state.switchRecord(0, 0).active = 1;  // the pad draws no load
  state.switchRecord(1, 0).active = -1;
  state.switchDelay(1, 0) = 4;
  SwitchingHistory history;
  recordSwitching(history, state, 0);
  // Node (1, 0) goes inactive at half period 1 and gains no second entry, so only active switches
  // are recorded.
  state.switchRecord(1, 0).active = 0;
  state.switchRecord(1, 1).active = 1;
  recordSwitching(history, state, 1);
  // History is indexed as i * 2 + j on this 2 by 2 mesh: node (1, 0) is entry 2 and node (1, 1) is
  // entry 3.
  ASSERT_EQ(history.ofNode.size(), 4u);
  EXPECT_TRUE(history.ofNode[0].empty());
  ASSERT_EQ(history.ofNode[2].size(), 1u);
  EXPECT_EQ(history.ofNode[2][0].halfPeriodIndex, 0);
  EXPECT_EQ(history.ofNode[2][0].active, -1);
  EXPECT_EQ(history.ofNode[2][0].delay, 4);
  ASSERT_EQ(history.ofNode[3].size(), 1u);
  EXPECT_EQ(history.ofNode[3][0].halfPeriodIndex, 1);
}

}  // namespace

namespace {

// The PWL points of the source named `name`: (t, value) pairs after "PWL(".
std::vector<std::pair<double, double>> pwlOf(const std::string& netlist, const std::string& name) {
  // The name must start a line, which is why the caller puts a "\n" in front of the netlist.
  const size_t at = netlist.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const size_t open = netlist.find("PWL(", at);
  const size_t close = netlist.find(')', open);
  std::string body = netlist.substr(open + 4, close - open - 4);
  // Continuation '+' signs become spaces so the pairs read straight through. Reading stops at the
  // first token that is not a number.
  for (char& c : body)
    if (c == '+') c = ' ';
  std::istringstream in(body);
  std::vector<std::pair<double, double>> points;
  for (double t, v; in >> t >> v;) points.emplace_back(t, v);
  return points;
}

// A file load's PWL carries the file's charge: each node its share, the
// period's repeats written out, a step a narrow edge centred on its time.
TEST(SpiceNetlistDesign, FileLoadSourcesCarryTheFilesChargePerNode) {
  LoadSet loads;
  loads.fileName = "b.loads";
  loads.periodPs = 30;
  FileLoad load;
  load.rect = true;
  // The rectangle covers nodes (1, 2) and (2, 2), and the file's current is shared between them.
  load.i0 = 1, load.j0 = 2, load.i1 = 2, load.j1 = 2;  // two nodes
  load.timePs = {0, 10, 10, 20};
  // The trapezoids over 0 to 10 ps and 10 to 20 ps average 1 mA and 3 mA, giving 10 fC and 30 fC.
  // The step at 10 ps has zero width and adds none.
  load.amps = {0, 2e-3, 4e-3, 0};  // 10 fC rising, 20 fC falling: 30 fC per period
  loads.sources = {load};
  const std::string netlist = "\n" + spiceFileLoadSources(loads, 1e-12, 60e-12);
  for (const char* name : {"Iload_0_1_2", "Iload_0_2_2"}) {
    const auto points = pwlOf(netlist, name);
    ASSERT_GE(points.size(), 8u) << name << netlist;
    double charge = 0;
    for (size_t k = 1; k < points.size(); ++k) {
      ASSERT_GE(points[k].first, points[k - 1].first) << name;
      // Times past 60 ps are clipped, so any ramp-down written after the end adds no charge.
      const double t1 = std::min(points[k].first, 60e-12);
      const double t0 = std::min(points[k - 1].first, 60e-12);
      charge += (t1 - t0) * (points[k].second + points[k - 1].second) / 2;
    }
    // Two 30 ps periods fit in 60 ps, and each of the two nodes carries half of each period's
    // charge.
    EXPECT_NEAR(charge, 2 * 30e-15 / 2, 1e-20) << name;  // two periods, half each
  }
  EXPECT_NE(netlist.find("Iload_0_1_2 n_1_2 0 PWL("), std::string::npos);  // drawn from the node
}

}  // namespace
