// Every run's estimated error against its difference from a fine reference
// computed here: meshes whose R, L and C lie 10x either side of the
// examples', a design with package pads and file loads, both integrators,
// both supplies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/error_estimate.h"
#include "run/run.h"
#include "support/cli_run.h"
#include "support/scratch_directory.h"
#include "support/sharp_design.h"
#include "support/test_files.h"

namespace {

std::string uniformGrid(int n, const char* dt, const char* tEnd, const char* r, const char* l, const char* c) {
  const std::vector<std::pair<int, int>> probes = {{n / 4, n / 4}, {n / 2, n / 3}, {n - 1, n - 1}};
  std::ostringstream g;
  g << n << '\n' << n << '\n' << dt << '\n' << tEnd << '\n' << probes.size() << '\n';
  for (auto [i, j] : probes) g << i << '\n' << j << '\n';
  for (int k = 0; k < 2 * (n - 1) * n; ++k) g << r << '\t' << l << '\n';
  for (int k = 0; k < n * n; ++k) g << c << '\n';
  return g.str();
}

std::vector<std::vector<double>> readTable(const std::string& fileName) { return readProbeRows(fileName); }

using Outcome = CliOutcome;

Outcome run(std::vector<std::string> args) { return runMeshvoltCli(std::move(args)); }

// The run's error against a reference at 1/ratio of its step, as a share
// of each probe's droop (after the ramp with the ramp supply), the largest
// over the probes: what the estimate claims to measure.
double deliveredShare(const std::vector<std::vector<double>>& table, const std::vector<std::vector<double>>& reference,
                      int ratio, double dtPicoseconds, bool ramp) {
  double share = 0;
  const size_t probes = table.at(0).size();
  for (size_t p = 0; p < probes; ++p) {
    double lowest = 1.0, largest = 0;
    for (size_t n = 1; n < table.size() && n * ratio < reference.size(); ++n) {
      if (!ramp || n * dtPicoseconds > 50.0) lowest = std::min(lowest, table[n][p]);
      largest = std::max(largest, std::fabs(table[n][p] - reference[n * ratio][p]));
    }
    if (lowest < 1.0) share = std::max(share, largest / (1.0 - lowest));
  }
  return share;
}

struct Case {
  const char* name;
  const char* r;
  const char* l;
  const char* c;
  const char* dt;       // the run's step
  const char* refDt;    // the reference's, dt / 16
  std::vector<std::string> options;
};

struct Measured {
  double estimate = 0;   // %
  double delivered = 0;  // %
  double forecast = 0;   // %
  nlohmann::json report;
};

Measured measure(const Case& c, const std::string& grid) {
  std::vector<std::string> args = {"--seed", "11", "--quiet", "--digits", "17", "--dt", c.dt, "--report", "r.json"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(grid);
  args.push_back("run.tsv");
  const Outcome o = run(args);
  EXPECT_EQ(o.status, 0) << c.name << o.err;
  std::vector<std::string> ref = {"--seed", "11", "--quiet", "--digits", "17", "--no-error-estimate",
                                  "--integrator", "trapezoidal", "--dt", c.refDt};
  for (size_t k = 0; k < c.options.size(); ++k) {
    if (c.options[k] == "--integrator") {
      ++k;
      continue;
    }
    ref.push_back(c.options[k]);
  }
  ref.push_back(grid);
  ref.push_back("ref.tsv");
  const Outcome r = run(ref);
  EXPECT_EQ(r.status, 0) << c.name << r.err;
  Measured m;
  m.report = nlohmann::json::parse(readTextFile("r.json"));
  const bool ramp = std::find(c.options.begin(), c.options.end(), "ramp") != c.options.end();
  m.delivered =
      100 * deliveredShare(readTable("run.tsv"), readTable("ref.tsv"), 16, std::stod(c.dt) * 1e12, ramp);
  m.estimate = m.report.value("estimatedErrorPercent", -1.0);
  m.forecast = m.report["errorEstimate"].value("forecastPercent", -1.0);
  return m;
}

// Within 2x of each other, or both under 0.3 %.
bool agrees(double estimate, double delivered) {
  if (estimate < 0.3 && delivered < 0.3) return true;
  return estimate <= 2 * delivered && delivered <= 2 * estimate;
}

const std::vector<std::string> trapezoidal = {"--integrator", "trapezoidal"};

TEST(ErrorEstimate, MatchesAFineReferenceAcrossElementValuesBothIntegratorsAndSupplies) {
  ScratchDirectory scratch(true);
  const std::vector<Case> cases = {
      // The examples' family: R 50 mohm, L 1 pH, C 0.1 pF.
      {"examples' values, ADI", "0.05", "1e-12", "1e-13", "2e-13", "1.25e-14", {}},
      {"examples' values, trapezoidal", "0.05", "1e-12", "1e-13", "2.5e-13", "1.5625e-14", trapezoidal},
      {"low-loss segments, ADI", "0.005", "1e-12", "1e-13", "1e-13", "6.25e-15", {}},
      {"low-loss segments, trapezoidal", "0.005", "1e-12", "1e-13", "1e-12", "6.25e-14", trapezoidal},
      {"ten times the inductance, ramp, ADI", "0.05", "1e-11", "1e-13", "5e-13", "3.125e-14", {"--supply", "ramp"}},
      {"a tenth of the capacitance, ADI", "0.05", "1e-12", "1e-14", "5e-14", "3.125e-15", {}},
      {"lossy, ten times the capacitance, ramp, trapezoidal", "0.5", "1e-13", "1e-12", "8e-12", "5e-13",
       {"--integrator", "trapezoidal", "--supply", "ramp"}},
  };
  for (const Case& c : cases) {
    writeTextFile("mesh.grid", uniformGrid(24, c.dt, "1e-9", c.r, c.l, c.c));
    const Measured m = measure(c, "mesh.grid");
    EXPECT_TRUE(agrees(m.estimate, m.delivered)) << c.name << ": estimate " << m.estimate << " %, delivered "
                                                 << m.delivered << " %";
    EXPECT_GT(m.delivered, 0.1) << c.name << ": the case should test an error that shows";
    EXPECT_TRUE(m.report["estimatedErrorProbe"].is_string()) << c.name;
  }
}

namespace {

const std::vector<std::string> design = sharpEdgedDesignOptions();

}  // namespace

// Steps beyond the mesh's fastest natural time scale: package bumps (their
// inductance rings with the whole mesh's capacitance) and block loads whose
// edges rise in 10 ps with either integrator, a mesh of ten times the
// inductance and a small mesh with the trapezoidal rule. The coarse
// companion shares the error of modes neither step resolves, and the ADI
// scheme's loads fire on whole steps, coarser in the companion: it read
// 2.5x to 5x low here. The first half period again at half the step sees
// both.
TEST(ErrorEstimate, SeesModesFasterThanTheStep) {
  ScratchDirectory scratch(true);
  writeSharpEdgedDesign();
  std::vector<std::string> trapezoidalDesign = trapezoidal;
  trapezoidalDesign.insert(trapezoidalDesign.end(), design.begin(), design.end());
  const struct {
    Case c;
    int n;
  } cases[] = {{{"design, ADI, 0.5 ps", "0.05", "1e-12", "1e-13", "5e-13", "3.125e-14", design}, 24},
               {{"design, trapezoidal, 0.5 ps", "0.05", "1e-12", "1e-13", "5e-13", "3.125e-14", trapezoidalDesign}, 24},
               {{"design, trapezoidal, 2 ps", "0.05", "1e-12", "1e-13", "2e-12", "1.25e-13", trapezoidalDesign}, 24},
               {{"ten times the inductance, trapezoidal", "0.05", "1e-11", "1e-13", "2e-12", "1.25e-13", trapezoidal},
                24},
               {{"12 x 12, examples' values, trapezoidal", "0.05", "1e-12", "1e-13", "1e-12", "6.25e-14", trapezoidal},
                12}};
  for (const auto& [c, n] : cases) {
    writeTextFile("mesh.grid", uniformGrid(n, c.dt, "1e-9", c.r, c.l, c.c));
    const Measured m = measure(c, "mesh.grid");
    EXPECT_TRUE(agrees(m.estimate, m.delivered)) << c.name << ": estimate " << m.estimate << " %, delivered "
                                                 << m.delivered << " %";
    EXPECT_GT(m.delivered, 0.5) << c.name;
    EXPECT_TRUE(m.report["errorEstimate"]["halfStepWindow"].is_object()) << c.name;
  }
}

// On meshes away from the examples' values the fitted models miss the
// error by more than 2x; the figure a run reports must not be theirs.
TEST(ErrorEstimate, IsMeasuredNotTheFittedForecast) {
  ScratchDirectory scratch(true);
  const std::vector<Case> cases = {
      {"low-loss segments, trapezoidal", "0.005", "1e-12", "1e-13", "1e-12", "6.25e-14", trapezoidal},
      {"a step that does not divide the half period, ADI", "0.05", "1e-11", "1e-12", "1.3e-12", "8.125e-14", {}},
  };
  for (const Case& c : cases) {
    writeTextFile("mesh.grid", uniformGrid(24, c.dt, "1e-9", c.r, c.l, c.c));
    const Measured m = measure(c, "mesh.grid");
    ASSERT_GT(m.forecast, 0) << c.name;
    EXPECT_FALSE(agrees(m.forecast, m.delivered)) << c.name << ": forecast " << m.forecast << " %, delivered "
                                                  << m.delivered << " %: pick a case the fitted model misses";
    EXPECT_TRUE(agrees(m.estimate, m.delivered)) << c.name << ": estimate " << m.estimate << " %, delivered "
                                                 << m.delivered << " %";
  }
}

TEST(ErrorEstimate, IsTheSameOnAnyThreadCountAndCanBeTurnedOff) {
  ScratchDirectory scratch(true);
  writeTextFile("mesh.grid", uniformGrid(24, "1e-12", "1e-9", "0.05", "1e-12", "1e-13"));
  for (const std::vector<std::string>& integrator : {std::vector<std::string>{}, trapezoidal}) {
    std::vector<nlohmann::json> reports;
    for (const char* threads : {"1", "2"}) {
      std::vector<std::string> args = {"--seed", "11", "--quiet", "--threads", threads, "--report", "r.json"};
      args.insert(args.end(), integrator.begin(), integrator.end());
      args.insert(args.end(), {"mesh.grid", "out.tsv"});
      ASSERT_EQ(run(args).status, 0);
      reports.push_back(nlohmann::json::parse(readTextFile("r.json")));
    }
    EXPECT_EQ(reports[0]["estimatedErrorPercent"].get<double>(), reports[1]["estimatedErrorPercent"].get<double>());
    EXPECT_EQ(reports[0]["estimatedErrorProbe"], reports[1]["estimatedErrorProbe"]);
  }
  // The summary says it; off, it does not and the report has no field.
  const Outcome on = run({"--seed", "11", "--dt", "2e-12", "mesh.grid", "out.tsv"});
  ASSERT_EQ(on.status, 0);
  EXPECT_NE(on.err.find("meshvolt: estimated error "), std::string::npos) << on.err;
  const Outcome off = run({"--seed", "11", "--no-error-estimate", "--report", "r.json", "mesh.grid", "out.tsv"});
  ASSERT_EQ(off.status, 0);
  EXPECT_EQ(off.err.find("estimated error"), std::string::npos) << off.err;
  EXPECT_FALSE(nlohmann::json::parse(readTextFile("r.json")).contains("estimatedErrorPercent"));
}

TEST(ErrorEstimate, CompanionStepKeepsTheSchemesHalfPeriod) {
  struct Ratio {
    bool trapezoidal;
    int steps;
    int num, den;
  };
  for (const Ratio& r : std::vector<Ratio>{{false, 500, 4, 1},
                                           {false, 104, 4, 1},
                                           {false, 215, 5, 1},  // 5 x 43: the divisor nearest 4
                                           {false, 211, 211, 53},  // prime: 53 steps a half period
                                           {true, 211, 4, 1}}) {
    const StepRatio got = companionRatio(r.trapezoidal, r.steps, 4);
    EXPECT_EQ(got.num, r.num) << r.steps;
    EXPECT_EQ(got.den, r.den) << r.steps;
  }
}

}  // namespace
