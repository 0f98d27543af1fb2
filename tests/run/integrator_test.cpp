// Whole runs with --integrator trapezoidal, --dt and --accuracy: order of
// convergence, agreement with the ADI scheme where it is accurate, thread
// independence, and the bad-input rules.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/mesh_reading.h"
#include "run/run.h"
#include "solver/time_scale.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "sources/continuous_loads.h"
#include "support/cli_run.h"
#include "support/dc_operating_point.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

std::string uniformGrid(int nx, int ny, const char* dt, const char* tEnd, const std::vector<std::pair<int, int>>& probes,
                        const char* r, const char* l, const char* c) {
  std::ostringstream g;
  g << nx << '\n' << ny << '\n' << dt << '\n' << tEnd << '\n' << probes.size() << '\n';
  for (auto [i, j] : probes) g << i << '\n' << j << '\n';
  for (int k = 0; k < (nx - 1) * ny + nx * (ny - 1); ++k) g << r << '\t' << l << '\n';
  for (int k = 0; k < nx * ny; ++k) g << c << '\n';
  return g.str();
}

// A table read back: time (ps) -> probe voltages.
using Table = std::map<double, std::vector<double>>;

Table readTable(const std::string& fileName) {
  std::istringstream in(readTextFile(fileName));
  std::string line;
  std::getline(in, line);
  Table table;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    double t = 0, v = 0;
    row >> t;
    std::vector<double>& values = table[t];
    while (row >> v) values.push_back(v);
  }
  return table;
}

// Largest difference over the times both tables hold, and the droop of `reference`.
struct Difference {
  double largest = 0;
  double droop = 0;
  int common = 0;
};

Difference compare(const Table& table, const Table& reference) {
  Difference d;
  for (const auto& [t, values] : reference)
    for (double v : values) d.droop = std::max(d.droop, 1.0 - v);
  for (const auto& [t, values] : table) {
    auto it = reference.find(t);
    if (it == reference.end()) continue;
    ++d.common;
    for (size_t p = 0; p < values.size(); ++p) d.largest = std::max(d.largest, std::fabs(values[p] - it->second[p]));
  }
  return d;
}

class IntegratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/meshvolt-integrator-XXXXXX";
    dir_ = mkdtemp(pattern);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  using Outcome = CliOutcome;

  Outcome run(std::vector<std::string> args) { return runMeshvoltCli(std::move(args)); }

  // A trapezoidal run of `grid` at `dt` into OUT, --digits 17, seed 5.
  Table trapezoidal(const std::string& grid, const std::string& dt, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--seed", "5", "--quiet", "--digits", "17", "--integrator", "trapezoidal",
                                     "--dt", dt};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(grid);
    args.push_back("out-" + dt + ".tsv");
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return readTable("out-" + dt + ".tsv");
  }

  fs::path dir_;
  fs::path previous_;
};

// 6 x 6, L 100 pH and C 10 pF per segment: LC modes of 32 ps and slower,
// which 0.5-2 ps steps resolve, so the error is in its asymptotic range.
TEST_F(IntegratorTest, TrapezoidalIsSecondOrderAndAgreesWithAFineAdiRun) {
  writeTextFile("mesh.grid", uniformGrid(6, 6, "1e-12", "1e-9", {{0, 0}, {2, 3}, {5, 5}}, "0.05", "1e-10", "1e-11"));
  const Table reference = trapezoidal("mesh.grid", "6.25e-14");
  std::vector<double> errors;
  for (const char* dt : {"2e-12", "1e-12", "5e-13"}) {
    const Difference d = compare(trapezoidal("mesh.grid", dt), reference);
    ASSERT_GT(d.common, 200);
    ASSERT_GT(d.droop, 1e-3);
    errors.push_back(d.largest);
  }
  EXPECT_GT(errors[0] / errors[1], 3.6) << errors[0] << " " << errors[1];
  EXPECT_GT(errors[1] / errors[2], 3.6) << errors[1] << " " << errors[2];

  // The specified scheme at a dt where it is accurate: within 1 % of the droop.
  ASSERT_EQ(run({"--seed", "5", "--quiet", "--digits", "17", "--dt", "1e-13", "mesh.grid", "adi.tsv"}).status, 0);
  const Difference d = compare(readTable("adi.tsv"), reference);
  ASSERT_GT(d.common, 1000);
  EXPECT_LT(d.largest, 0.01 * d.droop) << d.largest << " of " << d.droop;
}

TEST_F(IntegratorTest, ThePadFollowsTheContinuousRamp) {
  writeTextFile("mesh.grid", uniformGrid(4, 3, "1e-12", "5e-10", {{0, 0}}, "0.05", "1e-11", "1e-12"));
  const Table table = trapezoidal("mesh.grid", "3e-12", {"--supply", "ramp"});
  for (const auto& [t, values] : table) EXPECT_DOUBLE_EQ(values[0], std::min(t / 50.0, 1.0)) << t;
}

// Largest difference over the probes as a share of each probe's droop.
double shareOfDroop(const Table& table, const Table& reference) {
  std::vector<double> droop(reference.begin()->second.size(), 0.0), largest(droop.size(), 0.0);
  for (const auto& [t, values] : reference)
    for (size_t p = 0; p < values.size(); ++p) droop[p] = std::max(droop[p], 1.0 - values[p]);
  for (const auto& [t, values] : table) {
    auto it = reference.find(t);
    if (it == reference.end()) continue;
    for (size_t p = 0; p < values.size(); ++p)
      largest[p] = std::max(largest[p], std::fabs(values[p] - it->second[p]));
  }
  double share = 0;
  for (size_t p = 0; p < droop.size(); ++p)
    if (droop[p] > 0) share = std::max(share, largest[p] / droop[p]);
  return share;
}

// The fitted model's step is only the first guess: pilot runs measure the
// error and the run keeps the target against a reference at an eighth of
// its step.
TEST_F(IntegratorTest, AccuracyMeasuresItsStepAndARunAtAnEighthOfItAgrees) {
  writeTextFile("mesh.grid", uniformGrid(10, 10, "1e-12", "1e-9", {{3, 3}, {6, 6}, {9, 9}}, "0.05", "1e-12", "1e-13"));
  const Outcome outcome = run({"--seed", "5", "--digits", "17", "--integrator", "trapezoidal", "--accuracy", "2",
                               "--report", "r.json", "mesh.grid", "coarse.tsv"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_NE(outcome.err.find("chosen for --accuracy 2 %: a pilot run at dt measured"), std::string::npos)
      << outcome.err;
  const nlohmann::json report = nlohmann::json::parse(readTextFile("r.json"));
  const double dt = report["accuracy"]["dt"].get<double>();
  EXPECT_TRUE(report["accuracy"]["measured"].get<bool>());
  EXPECT_EQ(report["schedule"]["dt"].get<double>(), dt);
  EXPECT_EQ(report["integrator"], "trapezoidal");
  const Table coarse = readTable("coarse.tsv");
  EXPECT_NEAR(std::next(coarse.begin())->first, dt * 1e12, 1e-9);  // rows at the run's dt
  std::ostringstream fine;
  fine.precision(17);
  fine << dt / 8;
  const double share = shareOfDroop(coarse, trapezoidal("mesh.grid", fine.str()));
  EXPECT_LT(share, 0.03) << share;
  EXPECT_GT(share, 0.0);

  // The ADI scheme's step divides the half clock period, so that its clock keeps time.
  ASSERT_EQ(run({"--seed", "5", "--quiet", "--integrator", "adi", "--accuracy", "1", "--report", "adi.json",
                 "mesh.grid", "adi.tsv"})
                .status,
            0);
  const nlohmann::json adi = nlohmann::json::parse(readTextFile("adi.json"));
  EXPECT_EQ(adi["accuracy"]["model"], "adi");
  const double adiSteps = 5e-10 / adi["accuracy"]["dt"].get<double>();
  EXPECT_NEAR(adiSteps, std::round(adiSteps), 1e-6) << adiSteps;
  EXPECT_FALSE(adi.contains("integrator"));
}

// A design on a mesh of slow modes: package connections at two corners, an
// ideal one at a third, a block's periodic load beside the random
// switching. The trapezoidal rule at 1 ps and the ADI scheme at 0.1 ps
// integrate the same circuit: within 1 % of each probe's droop.
TEST_F(IntegratorTest, PadsAndFileLoadsAgreeWithAFineAdiRun) {
  writeTextFile("mesh.grid", uniformGrid(6, 6, "1e-12", "1e-9", {{0, 5}, {2, 3}, {5, 5}}, "0.05", "1e-10", "1e-11"));
  writeTextFile("design.pads", "0 0 0.1 2e-10\n5 5 0.1 2e-10\n0 5\n");
  writeTextFile("block.loads", "rect 2 2 3 3  0 0  100 20e-3  250 0\nperiod 400\n");
  const std::vector<std::string> design = {"--pads", "design.pads", "--loads", "block.loads", "--loads-mode", "add"};
  const Table table = trapezoidal("mesh.grid", "1e-12", design);
  std::vector<std::string> args = {"--seed", "5", "--quiet", "--digits", "17", "--dt", "1e-13"};
  args.insert(args.end(), design.begin(), design.end());
  args.insert(args.end(), {"mesh.grid", "adi.tsv"});
  ASSERT_EQ(run(args).status, 0);
  const Table adi = readTable("adi.tsv");
  const double share = shareOfDroop(table, adi);
  EXPECT_LT(share, 0.01);
  EXPECT_GT(compare(table, adi).droop, 1e-3);
}

// The netlist of a trapezoidal design run: the straight ramp on every
// connection (a package one through its R and L), the file loads beside the
// continuous pulses. ngspice runs it in tests/scripts/design_spice_check.sh.
TEST_F(IntegratorTest, ADesignsNetlistCarriesItsConnectionsAndFileLoads) {
  writeTextFile("mesh.grid", uniformGrid(4, 4, "1e-12", "6e-10", {{2, 2}}, "0.05", "1e-10", "1e-11"));
  writeTextFile("design.pads", "3 3 0.1 2e-10\n0 3\n");
  writeTextFile("block.loads", "node 1 2  0 0  100 20e-3  250 0\n");
  trapezoidal("mesh.grid", "2e-12",
              {"--supply", "ramp", "--pads", "design.pads", "--loads", "block.loads", "--loads-mode", "add",
               "--export-spice", "run.cir"});
  const std::string netlist = readTextFile("run.cir");
  const std::string ramp = " 0 PWL(\n+ 0 0  5e-11 1\n+ )\n";
  for (const std::string& part :
       {"Vpad_3_3 pkg_3_3" + ramp + "Rpad_3_3 pkg_3_3 mpad_3_3 0.1\nLpad_3_3 mpad_3_3 n_3_3 2e-10 IC=0\n",
        "Vpad_0_3 n_0_3" + ramp, std::string("v(pkg_3_3)=0  v(mpad_3_3)=0"),
        std::string("* file loads (block.loads), drawn from their nodes\nIload_0_1_2 n_1_2 0 PWL(")})
    EXPECT_NE(netlist.find(part), std::string::npos) << part;
  EXPECT_EQ(netlist.find("\nVsupply "), std::string::npos);
  EXPECT_NE(netlist.find("\nI_"), std::string::npos);  // the random switching, added
  EXPECT_EQ(netlist.substr(netlist.size() - 5), ".end\n");
}

// A mesh fed only through package bumps rings at their resonance with its
// capacitance; the pilots of --accuracy see it (a shorter step that still
// keeps its word) and, at a step of the user's own, the advisory counts it.
TEST_F(IntegratorTest, AccuracyAndTheAdvisoryCountThePackageResonance) {
  writeTextFile("mesh.grid", uniformGrid(16, 16, "1e-12", "1e-9", {{8, 8}}, "0.02", "2e-12", "5e-14"));
  writeTextFile("bumps.pads", "0 0 0.05 5e-11\n0 15 0.05 5e-11\n15 0 0.05 5e-11\n15 15 0.05 5e-11\n");
  auto chosenDt = [&](const std::vector<std::string>& design) {
    std::vector<std::string> args = {"--seed", "5", "--integrator", "trapezoidal", "--accuracy", "1", "--report",
                                     "r.json"};
    args.insert(args.end(), design.begin(), design.end());
    args.insert(args.end(), {"mesh.grid", "out.tsv"});
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // A step the pilots measured draws no fitted forecast beside it.
    EXPECT_EQ(outcome.err.find("is coarse for the trapezoidal rule"), std::string::npos) << outcome.err;
    return nlohmann::json::parse(readTextFile("r.json"))["accuracy"]["dt"].get<double>();
  };
  const double meshOnly = chosenDt({});
  const double withBumps = chosenDt({"--pads", "bumps.pads"});
  EXPECT_LT(withBumps, meshOnly) << withBumps << " " << meshOnly;
  // And the step the pilots measured keeps the 1 % (within 1.5 %) against a
  // run of the same design at an eighth of it.
  std::ostringstream fine;
  fine.precision(17);
  fine << withBumps / 8;
  const double share = shareOfDroop(readTable("out.tsv"), trapezoidal("mesh.grid", fine.str(), {"--pads", "bumps.pads"}));
  EXPECT_LT(share, 0.015) << share;
  // At the mesh's own 1 % step the advisory speaks up about the bumps.
  std::ostringstream dt;
  dt.precision(17);
  dt << meshOnly;
  const Outcome coarse = run({"--seed", "5", "--integrator", "trapezoidal", "--dt", dt.str(), "--pads", "bumps.pads",
                              "mesh.grid", "out.tsv"});
  EXPECT_EQ(coarse.status, 0);
  EXPECT_NE(coarse.err.find("coarse for the trapezoidal rule on a 16 x 16 mesh fed through package connections"),
            std::string::npos)
      << coarse.err;
}

// Constant file loads settle to the IR drop of the resistive mesh: nodal
// analysis with every branch's and every package connection's 1/R, the
// ideal connections held at the supply (exact linear algebra). The mesh's
// and the packages' L/R decays (1 ps, 12-33 ps) are long over by 2 ns.
TEST_F(IntegratorTest, ConstantFileLoadsSettleToTheDcIrDrop) {
  const int nx = 5;
  const int ny = 4;
  const double r = 1.0;
  std::vector<std::pair<int, int>> every;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) every.emplace_back(i, j);
  writeTextFile("mesh.grid", uniformGrid(nx, ny, "2e-12", "2e-9", every, "1", "1e-12", "1e-13"));
  const struct {
    int i, j;
    double r;  // 0: ideal
  } pads[] = {{0, 3, 0}, {4, 0, 0.08}, {2, 2, 0.03}};
  writeTextFile("design.pads", "0 3\n4 0 0.08 2e-12\n2 2 0.03 1e-12\n");
  writeTextFile("block.loads", "rect 1 0 3 1  0 8e-3  1e6 8e-3\nnode 4 3  0 3e-3  1e6 3e-3\n");
  const Table table = trapezoidal("mesh.grid", "2e-12", {"--pads", "design.pads", "--loads", "block.loads"});

  using namespace solver_test;
  DcNodalSystem dc = dcNodalSystem(nx, ny);
  addDcMeshBranches(dc, [&](int, int) { return r; }, [&](int, int) { return r; });
  for (int i = 1; i <= 3; ++i)
    for (int j = 0; j <= 1; ++j) addDcLoad(dc, i, j, 8e-3 / 6);
  addDcLoad(dc, 4, 3, 3e-3);
  for (const auto& p : pads) {
    if (p.r == 0)
      holdDcNode(dc, p.i, p.j, 1.0);
    else
      addDcPackagePad(dc, p.i, p.j, p.r, 1.0);
  }
  const std::vector<double>& last = table.rbegin()->second;
  ASSERT_EQ(last.size(), static_cast<std::size_t>(nx * ny));
  const auto [worstDrop, largest] = compareWithDc(solveDc(dc), last.data(), 1.0);
  EXPECT_GT(worstDrop, 1e-3);
  // The linear solver stops once its error estimate is below 1e-9 V: the
  // settled voltages are the DC ones to within about that.
  EXPECT_LT(largest, 2e-9) << "worst DC drop " << worstDrop;
}

// --reference with the trapezoidal integrator runs the plain twins (double,
// serial) and says so in the report; their answer is the fast solve's within
// the solver's tolerance, far below a microvolt.
TEST_F(IntegratorTest, TheReferenceTrapezoidalRunAgreesWithTheFastOne) {
  const std::string grid = std::string(MESHVOLT_SOURCE_DIR) + "/examples/mesh64.grid";
  const std::vector<std::string> common = {"--seed", "5", "--quiet", "--digits", "17", "--integrator", "trapezoidal"};
  std::vector<std::string> fastArgs = common, plainArgs = common;
  fastArgs.insert(fastArgs.end(), {"--report", "fast.json", grid, "fast.tsv"});
  plainArgs.insert(plainArgs.end(), {"--reference", "--report", "plain.json", grid, "plain.tsv"});
  ASSERT_EQ(run(fastArgs).status, 0);
  ASSERT_EQ(run(plainArgs).status, 0);
  EXPECT_EQ(nlohmann::json::parse(readTextFile("fast.json"))["kernel"], "trapezoidal");
  EXPECT_EQ(nlohmann::json::parse(readTextFile("plain.json"))["kernel"], "reference");
  const Difference d = compare(readTable("plain.tsv"), readTable("fast.tsv"));
  ASSERT_GT(d.common, 100);
  ASSERT_GT(d.droop, 1e-3);
  EXPECT_LT(d.largest, 1e-6) << d.largest;
}

TEST_F(IntegratorTest, BadOptionsAreOneLineWithStatusTwo) {
  writeTextFile("mesh.grid", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}, "0.05", "1e-12", "1e-13"));
  const std::vector<std::vector<std::string>> cases = {
      {"--integrator", "euler"}, {"--accuracy", "0"},     {"--accuracy", "100"},  {"--accuracy", "-2"},
      {"--accuracy", "lots"},    {"--accuracy", "nan"},   {"--dt", "0"},          {"--dt", "-1e-12"},
      {"--dt", "5.1e-10"},       {"--dt", "nan"},         {"--dt", "inf"},        {"--dt", "1e-12", "--accuracy", "1"}};
  for (std::vector<std::string> args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.push_back("mesh.grid");
    args.push_back("out.tsv");
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err.rfind("meshvolt: error: ", 0), 0u) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_FALSE(fs::exists("out.tsv"));
  }
  // At the limit: a step of half a clock period is allowed.
  EXPECT_EQ(run({"--quiet", "--dt", "5e-10", "mesh.grid", "out.tsv"}).status, 0);
}

TEST_F(IntegratorTest, ASolveThatBreaksDownStopsTheRunAndWritesNothing) {
  // C = 1e300 F makes 2C/h infinite.
  writeTextFile("mesh.grid", uniformGrid(5, 5, "5e-12", "1e-9", {{4, 4}}, "0", "1e-300", "1e300"));
  writeTextFile("out.tsv", "kept\n");
  const Outcome outcome = run({"--seed", "3", "--integrator", "trapezoidal", "--report", "r.json", "mesh.grid",
                               "out.tsv"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("meshvolt: error: mesh.grid: trapezoidal step 1 (at 5 ps): the linear solver"),
            std::string::npos)
      << outcome.err;
  EXPECT_EQ(readTextFile("out.tsv"), "kept\n");
  EXPECT_FALSE(fs::exists("r.json"));
}

// A trapezoidal run holds neither the ADI line systems and half-step arrays
// nor the pulse templates (45 MB at 1 ps, whatever the mesh), and the memory
// check is told what it does hold. 160000 nodes, so that either would show
// above the estimate's fixed allowance.
TEST_F(IntegratorTest, ATrapezoidalRunHoldsWhatTheMemoryCheckWasTold) {
  const int n = 400;
  writeTextFile("mesh.grid", uniformGrid(n, n, "1e-12", "1e-9", {{n / 2, n / 2}}, "0.005", "1e-13", "2e-15"));
  RunOptions options;
  options.trapezoidal = true;
  options.files = {"mesh.grid", "out.tsv"};
  auto bytesInUse = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
  };
  {
    // A sanitizer's allocator keeps its own books and leaves malloc's
    // statistics still: then there is nothing to measure with.
    const double start = bytesInUse();
    std::vector<char> probe(1 << 22, 1);
    if (bytesInUse() - start < probe.size()) GTEST_SKIP() << "malloc statistics do not follow allocations here";
  }
  const double before = bytesInUse();
  {
    LoadedMesh mesh;
    TokenReader reader;
    openTokenReader(reader, "mesh.grid");
    MeshReadSettings settings;
    settings.memoryBudget = 1e12;
    settings.loadSeed = [] { return std::uint32_t{5}; };
    settings.kind = stateKindOf(options);
    RandomGenerator generator;
    readMesh(mesh, reader, settings, generator);
    closeTokenReader(reader);
    const SimulationState& s = mesh.state;
    EXPECT_TRUE(s.jLineSystems.inner.empty() && s.iXHalf.data.empty() && s.iYHalf.data.empty());
    EXPECT_TRUE(s.pulseTemplate.shapeOf.empty());
    // What the run's preparation then adds.
    TrapezoidalMesh system;
    prepareTrapezoidal(system, n, n, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt, {0}, false);
    ContinuousLoads loads;
    drawContinuousLoads(loads, n, n, 5);
    const double held = bytesInUse() - before;
    EXPECT_LE(held, mesh.estimatedBytes);
    EXPECT_GE(held, 0.7 * mesh.estimatedBytes);  // an estimate that refuses runs that fit is wrong too
  }
}

}  // namespace
