// --accuracy P keeps its word: the step the pilot runs choose delivers at
// most 1.5 P % of the droop against a fine reference computed here, on
// meshes whose R, L and C lie 10x either side of the examples', and the
// fitted model's step, which looks at none of them, would not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/run.h"
#include "solver/time_scale.h"
#include "support/cli_run.h"
#include "support/scratch_directory.h"
#include "support/sharp_design.h"
#include "support/test_files.h"

namespace {

std::string uniformGrid(int n, const char* tEnd, const char* r, const char* l, const char* c) {
  const std::vector<std::pair<int, int>> probes = {{n / 4, n / 4}, {n / 2, n / 3}, {n - 1, n - 1}};
  std::ostringstream g;
  g << n << '\n' << n << '\n' << "1e-12" << '\n' << tEnd << '\n' << probes.size() << '\n';
  for (auto [i, j] : probes) g << i << '\n' << j << '\n';
  for (int k = 0; k < 2 * (n - 1) * n; ++k) g << r << '\t' << l << '\n';
  for (int k = 0; k < n * n; ++k) g << c << '\n';
  return g.str();
}

std::vector<std::vector<double>> readTable(const std::string& fileName) { return readProbeRows(fileName); }

int run(std::vector<std::string> args) { return runMeshvoltCli(std::move(args)).status; }

std::string exactText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// The error of `grid` run with `options` (the trapezoidal rule unless they
// name --integrator, or leave the choice to --accuracy with `choose`)
// against the trapezoidal rule at 1/16 of its step, as the largest share of
// a probe's droop; the run's step in `dt`, its report in r.json. The ADI
// scheme's steps are many times shorter than the trapezoidal rule's needs:
// against it a quarter of its step is a converged reference.
double delivered(const std::vector<std::string>& options, double& dt, bool choose = false, int referenceRatio = 16,
                 const std::vector<std::string>& design = {}, bool estimate = false) {
  std::vector<std::string> args = {"--seed", "11", "--quiet", "--digits", "17", "--report", "r.json"};
  if (!estimate) args.push_back("--no-error-estimate");
  args.insert(args.end(), design.begin(), design.end());
  if (!choose && std::find(options.begin(), options.end(), "--integrator") == options.end())
    args.insert(args.end(), {"--integrator", "trapezoidal"});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"mesh.grid", "run.tsv"});
  EXPECT_EQ(run(args), 0);
  dt = nlohmann::json::parse(readTextFile("r.json"))["schedule"]["dt"].get<double>();
  std::vector<std::string> reference = {"--seed", "11", "--quiet", "--digits", "17", "--integrator", "trapezoidal",
                                        "--no-error-estimate", "--dt", exactText(dt / referenceRatio)};
  reference.insert(reference.end(), design.begin(), design.end());
  reference.insert(reference.end(), {"mesh.grid", "ref.tsv"});
  EXPECT_EQ(run(reference), 0);
  const auto table = readTable("run.tsv");
  const auto fine = readTable("ref.tsv");
  double share = 0;
  for (size_t p = 0; p < table.at(0).size(); ++p) {
    double lowest = 1.0, largest = 0;
    for (size_t n = 1; n < table.size() && n * referenceRatio < fine.size(); ++n) {
      lowest = std::min(lowest, table[n][p]);
      largest = std::max(largest, std::fabs(table[n][p] - fine[n * referenceRatio][p]));
    }
    if (lowest < 1.0) share = std::max(share, largest / (1.0 - lowest));
  }
  return 100 * share;
}

struct Mesh {
  const char* name;
  const char* r;
  const char* l;
  const char* c;
};

}  // namespace

TEST(StepSearch, AccuracyOneDeliversItAcrossElementValues) {
  ScratchDirectory scratch(true);
  const std::vector<Mesh> meshes = {
      {"examples' values", "0.05", "1e-12", "1e-13"},
      {"ten times the inductance", "0.05", "1e-11", "1e-13"},
      {"ten times the capacitance", "0.05", "1e-12", "1e-12"},
      {"a tenth of the capacitance", "0.05", "1e-12", "1e-14"},
  };
  for (const Mesh& m : meshes) {
    writeTextFile("mesh.grid", uniformGrid(48, "1e-9", m.r, m.l, m.c));
    double dt = 0;
    const double share = delivered({"--accuracy", "1"}, dt);
    EXPECT_LE(share, 1.5) << m.name << ": dt " << dt;
    EXPECT_GT(share, 0.05) << m.name << ": the step should be near the target, not far under it";
  }
}

// Low-loss segments: a pair at 2.5 ps and 5 ps read 0.75 % where the run
// at 2.5 ps delivers 2 %. The mesh's fastest modes (sqrt(LC) = 0.32 ps),
// which the switching pulses excite and ten times less loss leaves
// ringing, are resolved by neither run of such a pair; their error is the
// same in both and cancels in Richardson's difference. The check against
// a run at half the step sees it.
TEST(StepSearch, AccuracyOneDeliversItOnLowLossSegments) {
  ScratchDirectory scratch(true);
  writeTextFile("mesh.grid", uniformGrid(48, "1e-9", "0.005", "1e-12", "1e-13"));
  double dt = 0;
  const double share = delivered({"--accuracy", "1"}, dt);
  EXPECT_LE(share, 1.5) << "dt " << dt;
}

// Ten times the inductance: the fitted model, which knows only the mesh's
// size, picks a step that misses 1 % several times over; a choice that
// went back to it would fail here.
TEST(StepSearch, IsMeasuredNotTheFittedModel) {
  ScratchDirectory scratch(true);
  writeTextFile("mesh.grid", uniformGrid(48, "1e-9", "0.05", "1e-11", "1e-13"));
  double fittedDt = trapezoidalDtForErrorFraction(48, 48, 0.01), dt = 0;
  const double fitted = delivered({"--dt", exactText(fittedDt)}, fittedDt);
  EXPECT_GT(fitted, 2.0) << "the fitted model's step " << fittedDt << " should miss on this mesh";
  const double searched = delivered({"--accuracy", "1"}, dt);
  EXPECT_LE(searched, 1.5) << "dt " << dt;
}

// Without --integrator, --accuracy races the two integrators' pilots: on
// the examples' values the trapezoidal rule reaches 1 % several times
// sooner, so it runs, keeps the word, and gives the bits a run that named it
// gives. Naming the integrator leaves the choice out.
TEST(StepSearch, AccuracyWithoutIntegratorRunsTheFasterOne) {
  ScratchDirectory scratch(true);
  writeTextFile("mesh.grid", uniformGrid(48, "1e-9", "0.05", "1e-12", "1e-13"));
  double dt = 0;
  EXPECT_LE(delivered({"--accuracy", "1"}, dt, true), 1.5) << "dt " << dt;
  const nlohmann::json chosen = nlohmann::json::parse(readTextFile("r.json"))["accuracy"];
  EXPECT_EQ(chosen["integratorChosen"], "trapezoidal");
  ASSERT_EQ(chosen["candidates"].size(), 2u);
  for (const nlohmann::json& c : chosen["candidates"]) {
    EXPECT_GT(c["predictedSeconds"].get<double>(), 0) << c.dump();
    if (c["integrator"] == "adi") {
      EXPECT_GT(c["predictedSeconds"], chosen["candidates"][0]["predictedSeconds"]);
    }
  }
  const std::string chosenRows = readTextFile("run.tsv");

  for (const char* integrator : {"trapezoidal", "adi"}) {
    ASSERT_EQ(run({"--seed", "11", "--quiet", "--digits", "17", "--no-error-estimate", "--report", "r.json",
                   "--integrator", integrator, "--accuracy", "1", "mesh.grid", "named.tsv"}),
              0);
    const nlohmann::json named = nlohmann::json::parse(readTextFile("r.json"))["accuracy"];
    EXPECT_FALSE(named.contains("integratorChosen")) << integrator;
    EXPECT_EQ(named["model"], integrator == std::string("adi") ? "adi" : "trapezoidal");
    if (integrator == std::string("trapezoidal")) {
      EXPECT_EQ(readTextFile("named.tsv"), chosenRows);
    }
  }
}

// The ADI scheme's pilots measured against the continuous circuit: its
// loads fire on whole steps, so a pair of its own runs read the error up to
// 3x low (1.6 % on the examples' values, 3.2 % on ten times the
// capacitance, both at 1 % asked for).
TEST(StepSearch, AdiAccuracyIsMeasuredAgainstTheContinuousCircuit) {
  ScratchDirectory scratch(true);
  const std::vector<Mesh> meshes = {
      {"examples' values", "0.05", "1e-12", "1e-13"},
      {"ten times the capacitance", "0.05", "1e-12", "1e-12"},
  };
  for (const Mesh& m : meshes) {
    writeTextFile("mesh.grid", uniformGrid(48, "1e-9", m.r, m.l, m.c));
    double dt = 0;
    const double share = delivered({"--integrator", "adi", "--accuracy", "1"}, dt, false, 4);
    EXPECT_LE(share, 1.5) << m.name << ": dt " << dt;
    EXPECT_GT(share, 0.05) << m.name << ": the step should be near the target, not far under it";
    const nlohmann::json accuracy = nlohmann::json::parse(readTextFile("r.json"))["accuracy"];
    EXPECT_EQ(accuracy["model"], "adi");
    EXPECT_NE(accuracy["why"].get<std::string>().find("against the trapezoidal rule"), std::string::npos);
  }
}

// A design: four package bumps (their 50 pH rings with the mesh's
// capacitance) and block loads whose edges rise in 10 ps. Pairs at coarser
// steps share the error of the modes the step does not resolve: the
// trapezoidal rule's pair read 1 % where its step delivered 3.3 %. Both
// integrators keep the word against a fine reference, the error each run
// reports lies within 2x of it, and the auto choice keeps it too.
TEST(StepSearch, AccuracyOneDeliversItOnADesignAndReportsWhatItDelivers) {
  ScratchDirectory scratch(true);
  writeTextFile("mesh.grid", uniformGrid(24, "1e-9", "0.05", "1e-12", "1e-13"));
  writeSharpEdgedDesign();
  const std::vector<std::string> design = sharpEdgedDesignOptions();
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool choose;
  } cases[] = {{"trapezoidal", {"--integrator", "trapezoidal", "--accuracy", "1"}, false},
               {"adi", {"--integrator", "adi", "--accuracy", "1"}, false},
               {"either", {"--accuracy", "1"}, true}};
  for (const auto& c : cases) {
    double dt = 0;
    const double share = delivered(c.options, dt, c.choose, 16, design, true);
    EXPECT_LE(share, 1.5) << c.name << ": dt " << dt;
    EXPECT_GT(share, 0.05) << c.name << ": the step should be near the target, not far under it";
    const nlohmann::json report = nlohmann::json::parse(readTextFile("r.json"));
    const double estimate = report.value("estimatedErrorPercent", -1.0);
    EXPECT_TRUE(estimate <= 2 * share && share <= 2 * estimate)
        << c.name << ": estimate " << estimate << " %, delivered " << share << " %";
  }
}
