// Whole runs through the entry routine, in a scratch directory.
#include <gtest/gtest.h>
#include <omp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/number_format.h"
#include "common/token_reader.h"
#include "run/run.h"

#include <nlohmann/json.hpp>
#include "support/scratch_directory.h"
#include "support/test_files.h"

namespace fs = std::filesystem;

namespace {

// A uniform mesh: every branch R, L; every node C; probes as given.
std::string uniformGrid(int nx, int ny, const char* dt, const char* tEnd, const std::vector<std::pair<int, int>>& probes,
                        const char* r = "0.05", const char* l = "1e-12", const char* c = "1e-13") {
  std::ostringstream g;
  g << nx << '\n' << ny << '\n' << dt << '\n' << tEnd << '\n' << probes.size() << '\n';
  for (auto [i, j] : probes) g << i << '\n' << j << '\n';
  for (int k = 0; k < (nx - 1) * ny + nx * (ny - 1); ++k) g << r << '\t' << l << '\n';
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) g << c << '\t';
    g << '\n';
  }
  return g.str();
}

// Runs meshvolt in its own scratch directory with a fixed clock.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDirectory>(true);
    dir_ = scratch_->path;
  }
  void TearDown() override { scratch_.reset(); }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };

  Outcome run(std::vector<std::string> args, std::int64_t clockSecond = 1700000000) {
    args.insert(args.begin(), "meshvolt");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    RunContext context;
    context.clock = [clockSecond] { return clockSecond; };
    context.out = std::tmpfile();
    context.err = std::tmpfile();
    const int status = meshvoltMain(static_cast<int>(argv.size()), argv.data(), context);
    Outcome outcome{status, slurp(context.out), slurp(context.err)};
    std::fclose(context.out);
    std::fclose(context.err);
    return outcome;
  }

  static std::string slurp(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
  }

  std::vector<std::string> filesHere() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<ScratchDirectory> scratch_;
  fs::path dir_;
};

const char* const usage =
    "!!!!!!!  Error  !!!!!!!\nPlease use --- \"meshvolt [input filename] [output filename]\"\n";

TEST_F(RunTest, WrongFileCountPrintsUsageAndCreatesNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"grid.txt"}, {"grid.txt", "out.tsv", "extra"}, {"--seed", "3", "grid.txt"}, {"--quiet"},
      {"a", "--digits", "9", "b", "c"}};
  for (const auto& args : cases) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, usage);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(filesHere().empty());
  }
}

TEST_F(RunTest, BadOptionsAreNamedWithStatusTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus", "g", "o"}, {"--digits", "18", "g", "o"}, {"--supply", "wavy", "g", "o"}, {"--seed", "x", "g", "o"},
           {"--seed", "-1", "g", "o"}, {"--seed", "4294967296", "g", "o"}, {"--droop-map", "", "g", "o"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_EQ(o.err.rfind("meshvolt: error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(args[0].substr(2)), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(filesHere().empty());
  }
}

TEST_F(RunTest, TableHasTheExactLayout) {
  writeTextFile("grid.txt", uniformGrid(4, 3, "1e-12", "1e-9", {{2, 1}, {0, 0}}));
  const Outcome o = run({"--quiet", "grid.txt", "out.tsv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string table = readTextFile("out.tsv");
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "time(ps)\tV[2][1]\tV[0][0]\t");
  std::getline(lines, line);
  EXPECT_EQ(line, "0\t1\t1\t");
  int rows = 1;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.back(), '\t');
    // The supply pad holds vdd throughout with the flat supply.
    EXPECT_EQ(line.substr(line.size() - 3), "\t1\t") << line;
    EXPECT_EQ(line.substr(0, line.find('\t')), formatReal(rows));
    ++rows;
  }
  EXPECT_EQ(rows, 1000);  // 1000 steps; the sample after the last is not written
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"grid.txt", "out.tsv"}));
}

TEST_F(RunTest, SameSeedSameTableAndSeedEqualsClock) {
  writeTextFile("grid.txt", uniformGrid(5, 4, "2e-12", "2e-9", {{4, 3}, {2, 2}}));
  ASSERT_EQ(run({"--quiet", "--seed", "777", "grid.txt", "a.tsv"}, 1).status, 0);
  ASSERT_EQ(run({"--quiet", "--seed", "777", "grid.txt", "b.tsv"}, 2).status, 0);
  ASSERT_EQ(run({"--quiet", "grid.txt", "c.tsv"}, 777).status, 0);
  ASSERT_EQ(run({"--quiet", "grid.txt", "d.tsv"}, 778).status, 0);
  EXPECT_EQ(readTextFile("a.tsv"), readTextFile("b.tsv"));
  EXPECT_EQ(readTextFile("a.tsv"), readTextFile("c.tsv"));
  EXPECT_NE(readTextFile("a.tsv"), readTextFile("d.tsv"));
}

TEST_F(RunTest, SeventeenDigitsRoundTripTheTracesAndTheDroopMapAgrees) {
  writeTextFile("grid.txt", uniformGrid(6, 5, "1e-12", "2e-9", {{5, 4}, {0, 0}, {3, 2}}));
  RunOptions options;
  options.files = {"grid.txt", "out.tsv"};
  options.digits = 17;
  options.quiet = true;
  options.seed = 99;
  options.droopMapFile = "droop.tsv";
  RunContext context;
  context.clock = [] { return std::int64_t{0}; };
  const RunResult result = runSimulation(options, context);

  std::istringstream table(readTextFile("out.tsv"));
  std::string line;
  std::getline(table, line);
  const int probes = 3;
  std::vector<double> lowest(probes, 1e9), highest(probes, -1e9);
  for (int n = 0; n < result.schedule.totalSteps; ++n) {
    ASSERT_TRUE(std::getline(table, line));
    std::istringstream fields(line);
    std::string field;
    fields >> field;  // time
    for (int p = 0; p < probes; ++p) {
      fields >> field;
      double value = 0;
      ASSERT_TRUE(parseReal(field, value)) << field;
      ASSERT_EQ(value, result.probeTrace(p, n)) << "probe " << p << " sample " << n;
      lowest[p] = std::min(lowest[p], value);
      highest[p] = std::max(highest[p], value);
    }
  }
  // The droop map's rows for the probe nodes hold the extremes the table shows.
  std::istringstream map(readTextFile("droop.tsv"));
  std::getline(map, line);
  EXPECT_EQ(line, "i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t");
  int rows = 0;
  while (std::getline(map, line)) {
    ++rows;
    std::istringstream fields(line);
    int i, j;
    std::string vMin, tMin, vMax, tMax;
    fields >> i >> j >> vMin >> tMin >> vMax >> tMax;
    for (int p = 0; p < probes; ++p) {
      if (result.probeI[p] != i || result.probeJ[p] != j) continue;
      double value = 0;
      ASSERT_TRUE(parseReal(vMin, value));
      EXPECT_EQ(value, lowest[p]) << "node " << i << "," << j;
      ASSERT_TRUE(parseReal(vMax, value));
      EXPECT_EQ(value, highest[p]) << "node " << i << "," << j;
    }
  }
  EXPECT_EQ(rows, 30);
  EXPECT_LT(lowest[0], 1.0);  // the far corner droops under load
}

TEST_F(RunTest, ProbeOnThePadRecordsTheSupplyAtTheMiddleOfEachStep) {
  // Ramp supply, dt = 1 ps: 101 samples of 0.01 V per half-step. The capture
  // comes between the two pad advances of step n, so the pad reads S(2n - 1).
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{0, 0}, {2, 2}}));
  RunOptions options;
  options.files = {"grid.txt", "out.tsv"};
  options.quiet = true;
  options.seed = 5;
  options.supplyMode = 1;
  RunContext context;
  context.clock = [] { return std::int64_t{0}; };
  const RunResult result = runSimulation(options, context);
  const double q = 1e-12 / (2.0 * (50.0 * 1e-12));
  EXPECT_EQ(result.probeTrace(0, 0), 0.0);
  EXPECT_EQ(result.probeTrace(1, 0), 0.0);
  for (int n = 1; n <= 50; ++n) EXPECT_EQ(result.probeTrace(0, n), (1.0 * q) * (2 * n - 1)) << "sample " << n;
  for (int n = 51; n <= result.schedule.totalSteps; ++n) ASSERT_EQ(result.probeTrace(0, n), 1.0) << "sample " << n;
  // The mesh follows the supply up from 0 V.
  EXPECT_GT(result.probeTrace(1, 1000), 0.9);
}

TEST_F(RunTest, SpiceExportLeavesTheRunAsItWasAndDescribesIt) {
  // 3 x 3 with the pad as a probe, both supplies: the table is the same with
  // and without the export, and the netlist has the circuit, one source per
  // node that switched, and its end.
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{2, 2}, {0, 0}}));
  for (const char* supply : {"flat", "ramp"}) {
    ASSERT_EQ(run({"--quiet", "--seed", "4", "--supply", supply, "grid.txt", "plain.tsv"}).status, 0);
    const Outcome o = run({"--seed", "4", "--supply", supply, "--export-spice", "mesh.cir", "grid.txt", "out.tsv"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), readTextFile("plain.tsv")) << supply;
    const std::string netlist = readTextFile("mesh.cir");
    EXPECT_EQ(netlist.rfind("* meshvolt grid.txt: 3 x 3 mesh, 1000 time steps of 1 ps, " + std::string(supply) +
                                " supply, seed 4\n",
                            0),
              0u)
        << netlist.substr(0, 200);
    EXPECT_NE(netlist.find("\n.tran 1e-12 1e-09 0 5e-14 uic\n"), std::string::npos);
    EXPECT_NE(netlist.find("\nLy_2_1 my_2_1 n_2_2 1e-12 IC=0\n"), std::string::npos);
    EXPECT_NE(netlist.find(supply == std::string("flat") ? "\nVsupply n_0_0 0 DC 1\n" : "\nVsupply n_0_0 0 PWL("),
              std::string::npos);
    EXPECT_NE(netlist.find("\nI_"), std::string::npos);           // loads switched in the two half periods
    EXPECT_EQ(netlist.find("I_0_0"), std::string::npos);           // the pad draws no load
    EXPECT_EQ(netlist.substr(netlist.size() - 5), ".end\n");
  }
  // A run that fails leaves an existing netlist as it was.
  writeTextFile("mesh.cir", "precious\n");
  writeTextFile("bad.txt", "3\n3\n0\n1e-9\n0\n");
  EXPECT_EQ(run({"--export-spice", "mesh.cir", "bad.txt", "out.tsv"}).status, 1);
  EXPECT_EQ(readTextFile("mesh.cir"), "precious\n");
}

struct BadGrid {
  const char* name;
  std::string text;
  const char* expected;  // part of the message after the file name
};

TEST_F(RunTest, BadGridFilesAreRefusedAndLeaveTheOutputAlone) {
  const std::string good = uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}});
  const BadGrid cases[] = {
      {"missing.txt", "", "cannot open"},
      {"empty.txt", "\n", "header"},
      {"short.txt", good.substr(0, good.size() / 2), "branches"},
      {"intdot.txt", "2.5\n3\n1e-12\n1e-9\n0\n", "header"},
      {"word.txt", "3\nabc\n1e-12\n1e-9\n0\n", "header"},
      {"probe.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{3, 0}}), "probe"},
      {"cap.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}, "0.05", "1e-12", "0"), "capacitance"},
      {"dt.txt", uniformGrid(3, 3, "0", "1e-9", {{1, 1}}), "dt"},
      {"tiny.txt", uniformGrid(1, 3, "1e-12", "1e-9", {}), "nx"},
      {"huge.txt", "40000\n40000\n1e-12\n1e-9\n0\n", "memory"},
      // Fits in memory, but a header alone cannot hold 20 million probes:
      // refused before hundreds of megabytes are filled for them.
      {"announced.txt", "3\n3\n1e-12\n0\n20000000\n", "40000033 values that need at least 80000065 bytes"},
  };
  for (const BadGrid& c : cases) {
    if (c.name != std::string("missing.txt")) writeTextFile(c.name, c.text);
    writeTextFile("out.tsv", "precious\n");
    const Outcome o = run({c.name, "out.tsv"});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err.rfind(std::string("meshvolt: error: ") + c.name + ": ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), "precious\n") << c.name;
  }
  for (const std::string& name : filesHere()) EXPECT_EQ(name.find("partial"), std::string::npos) << name;
}

TEST_F(RunTest, UnwritableOutputIsReportedBeforeSimulating) {
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  const Outcome missingDir = run({"grid.txt", "no/such/dir/out.tsv"});
  EXPECT_EQ(missingDir.status, 1);
  EXPECT_NE(missingDir.err.find("no/such/dir/out.tsv"), std::string::npos) << missingDir.err;
  fs::create_directory("adir");
  const Outcome isDir = run({"grid.txt", "adir"});
  EXPECT_EQ(isDir.status, 1);
  EXPECT_NE(isDir.err.find("directory"), std::string::npos) << isDir.err;
}

TEST_F(RunTest, GenerationWaitsUntilTheOutputCanBeWritten) {
  writeTextFile("par.txt", "4 4 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n");
  writeTextFile("grid.txt", "hand-written, keep\n");
  const Outcome o = run({"--generate", "grid.txt", "no/such/dir/out.tsv"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(readTextFile("grid.txt"), "hand-written, keep\n");
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"grid.txt", "par.txt"}));
  // With a writable output the same command generates, writes cur.txt and runs.
  ASSERT_EQ(run({"--generate", "--quiet", "grid.txt", "out.tsv"}).status, 0);
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"cur.txt", "grid.txt", "out.tsv", "par.txt"}));
  const std::string pulse = readTextFile("cur.txt");
  EXPECT_EQ(std::count(pulse.begin(), pulse.end(), '\n'), 1000);
}

TEST_F(RunTest, LongFileNamesWork) {
  const std::string name(120, 'g');
  writeTextFile(name, uniformGrid(2, 2, "1e-12", "1e-9", {{1, 1}}));
  const std::string out = std::string(100, 'o') + ".tsv";
  ASSERT_EQ(run({"--quiet", name, out}).status, 0);
  const std::string table = readTextFile(out);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1001);
}

TEST_F(RunTest, NoStepInAHalfPeriodIsSaidAndTheTableHasItsHeaderOnly) {
  writeTextFile("grid.txt", uniformGrid(3, 3, "6e-10", "2.2e-9", {{1, 1}}));
  const Outcome o = run({"grid.txt", "out.tsv"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("no time step fits in a half clock period"), std::string::npos) << o.err;
  EXPECT_EQ(readTextFile("out.tsv"), "time(ps)\tV[1][1]\t\n");
}

TEST_F(RunTest, BlownUpMeshWritesNanAndWarnsOnce) {
  // Capacitances of 1e-300 F overflow the charge balance in the first step.
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{2, 2}, {0, 0}}, "0.05", "1e-12", "1e-300"));
  const Outcome o = run({"--quiet", "grid.txt", "out.tsv"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Before the run, the accuracy advisory (sqrt(L*C) is 1e-144 ps); after
  // it, the one line on the blow-up.
  const std::string blownUp =
      "meshvolt: warning: probe V[2][2] became non-finite at time step 1 (1 ps): the element values make the "
      "scheme unstable\n";
  EXPECT_EQ(o.err.rfind("meshvolt: warning: grid.txt: dt 1 ps is coarse", 0), 0u) << o.err;
  ASSERT_GT(o.err.size(), blownUp.size());
  EXPECT_EQ(o.err.substr(o.err.size() - blownUp.size()), blownUp);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
  const std::string table = readTextFile("out.tsv");
  EXPECT_NE(table.find("\n1\tnan\t1\t\n"), std::string::npos) << table.substr(0, 80);
}

TEST_F(RunTest, ADtTooCoarseForTheMeshDrawsOneAccuracyWarning) {
  // sqrt(L*C) = sqrt(1 pH * 100 fF) = 0.316 ps: 1 ps is far too coarse,
  // 0.1 ps fine. The warning survives --quiet, like every warning.
  writeTextFile("coarse.txt", uniformGrid(3, 3, "1e-12", "5e-10", {{2, 2}}));
  const Outcome coarse = run({"--quiet", "coarse.txt", "out.tsv"});
  EXPECT_EQ(coarse.status, 0);
  EXPECT_EQ(coarse.err,
            "meshvolt: warning: coarse.txt: dt 1 ps is coarse for the mesh's fastest natural time scale, "
            "sqrt(L*C) = 0.316 ps at x-branch (0,0): expect errors of about 15 % of the droop; dt <= 0.26 ps keeps "
            "them under 1 %\n");
  // Without inductance a branch's time scale is R*C, and the warning calls
  // it that, with its numbers written for people (no "1.1e+002 %").
  writeTextFile("rc.txt", uniformGrid(3, 3, "1e-12", "5e-10", {{2, 2}}, "0.05", "0", "1e-13"));
  const Outcome rc = run({"--quiet", "rc.txt", "out.tsv"});
  EXPECT_EQ(rc.err.rfind("meshvolt: warning: rc.txt: dt 1 ps is coarse for the mesh's fastest natural time scale, "
                         "R*C = 0.005 ps at x-branch (0,0): expect errors of about ",
                         0),
            0u)
      << rc.err;
  EXPECT_EQ(rc.err.find("e+0"), std::string::npos) << rc.err;
  writeTextFile("fine.txt", uniformGrid(3, 3, "1e-13", "5e-10", {{2, 2}}));
  const Outcome fine = run({"--quiet", "fine.txt", "out.tsv"});
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

TEST_F(RunTest, ProgressOnlyWhenAskedOrOnATerminal) {
  // sqrt(L*C) = 32 ps, which 1 ps resolves: no accuracy warning comes first.
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}, "0.05", "1e-10", "1e-11"));
  const Outcome piped = run({"grid.txt", "a.tsv"});
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  // Asked for with standard error in a file: plain lines, one per tenth of
  // the run, no carriage return or escape code in the log.
  const Outcome asked = run({"--progress", "grid.txt", "b.tsv"});
  EXPECT_EQ(asked.err.find('\r'), std::string::npos) << asked.err;
  EXPECT_EQ(asked.err.find('\033'), std::string::npos) << asked.err;
  EXPECT_EQ(asked.err.rfind("meshvolt: 10 % of 1000 time steps, ", 0), 0u) << asked.err;
  EXPECT_NE(asked.err.find("\nmeshvolt: 100 % of 1000 time steps, "), std::string::npos) << asked.err;
  // On a terminal: one line rewritten in place, cleared before the summary.
  RunContext terminal;
  terminal.clock = [] { return std::int64_t{1}; };
  terminal.err = std::tmpfile();
  terminal.errIsTerminal = true;
  const char* const argv[] = {"meshvolt", "grid.txt", "c.tsv"};
  ASSERT_EQ(meshvoltMain(3, argv, terminal), 0);
  const std::string shown = slurp(terminal.err);
  std::fclose(terminal.err);
  EXPECT_EQ(shown.rfind("\r\033[Kmeshvolt: ", 0), 0u) << shown;
  EXPECT_NE(shown.find("\r\033[Kmeshvolt: 3 x 3 mesh"), std::string::npos) << shown;
  EXPECT_EQ(readTextFile("a.tsv"), readTextFile("b.tsv"));  // progress changes nothing but the terminal
}

TEST_F(RunTest, HelpAndVersionGoToStandardOutput) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--seed", "--supply", "--generate", "--params", "--droop-map", "--digits", "--report",
                             "--export-spice", "--threads", "--quiet", "--progress", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  const Outcome version = run({"--version", "a", "b"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("meshvolt ", 0), 0u);
  EXPECT_TRUE(filesHere().empty());
}

TEST_F(RunTest, SummaryNamesTheMeshTheProbesAndTheTable) {
  writeTextFile("grid.txt", uniformGrid(4, 4, "1e-12", "1e-9", {{3, 3}}));
  const Outcome o = run({"--report", "report.json", "grid.txt", "out.tsv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("4 x 4 mesh, 1000 time steps"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("V[3][3] lowest"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("wrote out.tsv"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("ns per node-step of the stepping alone"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("grid file read in"), std::string::npos) << o.err;
  const std::string report = readTextFile("report.json");
  EXPECT_NE(report.find("\"nsPerNodeStep\""), std::string::npos);
  // The whole file was parsed, up to the tab after the last capacitance
  // (the newline after it is never read).
  const std::string grid = readTextFile("grid.txt");
  ASSERT_EQ(grid.substr(grid.size() - 2), "\t\n");
  EXPECT_NE(report.find("\"readBytes\": " + std::to_string(grid.size() - 1) + ".0"), std::string::npos) << report;
  EXPECT_NE(report.find("\"worstDrop\""), std::string::npos);
  EXPECT_NE(report.find("\"loads\": 1700000000"), std::string::npos) << report;
}

}  // namespace

// An output named like an input, or like another output, is refused before
// anything is written; the input stays as it was and nothing new appears.
TEST_F(RunTest, OutputsThatWouldOverwriteAnInputOrEachOtherAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  fs::create_directory("sub");
  const Case cases[] = {
      {{"grid.txt", "grid.txt"}, "output table would overwrite the grid file"},
      {{"grid.txt", "./sub/../grid.txt"}, "output table would overwrite the grid file"},
      {{"grid.txt", "link.txt"}, "output table would overwrite the grid file"},
      {{"grid.txt", "hard.txt"}, "output table would overwrite the grid file"},
      {{"--droop-map", "grid.txt", "grid.txt", "out.tsv"}, "droop map would overwrite the grid file"},
      {{"--report", "./grid.txt", "grid.txt", "out.tsv"}, "report would overwrite the grid file"},
      {{"--droop-map", "out.tsv", "grid.txt", "out.tsv"}, "droop map and the output table name the same file"},
      {{"--export-spice", "grid.txt", "grid.txt", "out.tsv"}, "netlist would overwrite the grid file"},
      {{"--generate", "--params", "par.txt", "par.txt", "out.tsv"}, "would overwrite the parameter file"},
      {{"--generate", "grid.txt", "cur.txt"}, "output table and the load pulse file name the same file"},
  };
  for (const Case& c : cases) {
    const std::string grid = uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}});
    writeTextFile("grid.txt", grid);
    writeTextFile("par.txt", "4 4 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n");
    fs::remove("link.txt");
    fs::remove("hard.txt");
    fs::create_symlink("grid.txt", "link.txt");
    fs::create_hard_link("grid.txt", "hard.txt");
    const auto before = filesHere();
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args.back();
    EXPECT_NE(o.err.find(c.expected), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(readTextFile("grid.txt"), grid);
    EXPECT_EQ(readTextFile("par.txt"), "4 4 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n");
    EXPECT_EQ(filesHere(), before) << o.err;
  }
  // A terminal or /dev/null may take several outputs at once.
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  EXPECT_EQ(run({"--quiet", "--droop-map", "/dev/null", "grid.txt", "/dev/null"}).status, 0);
}

// Generator mode puts the new grid file and cur.txt in place only after the
// whole run: a run that fails at the very end (the table goes to a full
// device) keeps the previous pair and leaves no temporary file.
TEST_F(RunTest, FailedGeneratedRunKeepsThePreviousGridAndPulseFiles) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  writeTextFile("par.txt", "4 4 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n");
  writeTextFile("grid.txt", "previous grid\n");
  writeTextFile("cur.txt", "previous pulse\n");
  const Outcome o = run({"--generate", "--quiet", "grid.txt", "/dev/full"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << o.err;
  EXPECT_EQ(readTextFile("grid.txt"), "previous grid\n");
  EXPECT_EQ(readTextFile("cur.txt"), "previous pulse\n");
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"cur.txt", "grid.txt", "par.txt"}));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// The memory check of generator mode runs from the parameters, before a
// grid file of tens of gigabytes would be written.
TEST_F(RunTest, GeneratedMeshTooLargeForMemoryIsRefusedBeforeWriting) {
  writeTextFile("par.txt", "40000 40000 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n");
  writeTextFile("grid.txt", "previous grid\n");
  const Outcome o = run({"--generate", "grid.txt", "out.tsv"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("meshvolt: error: par.txt: parameters: a 40000 x 40000 mesh with 2 probes", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("of memory, more than the"), std::string::npos) << o.err;
  EXPECT_EQ(readTextFile("grid.txt"), "previous grid\n");
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"grid.txt", "par.txt"}));
}

namespace {

// A design's pads and loads files through whole runs.
class DesignRunTest : public RunTest {};

TEST_F(DesignRunTest, PadsFileOfTheOriginPadReproducesTheDefaultBitForBit) {
  writeTextFile("grid.txt", uniformGrid(9, 7, "1e-12", "1e-9", {{0, 0}, {4, 3}, {8, 6}}));
  writeTextFile("origin.pads", "# the built-in pad\n0 0\n");
  const std::vector<std::string> common = {"--seed", "7", "--digits", "17", "--quiet", "--supply", "ramp"};
  for (const std::vector<std::string>& integrator : std::vector<std::vector<std::string>>{
           {}, {"--reference"}, {"--integrator", "trapezoidal", "--dt", "3e-12"}}) {
    SCOPED_TRACE(integrator.empty() ? "adi" : integrator[0]);
    std::vector<std::string> a = common;
    a.insert(a.end(), integrator.begin(), integrator.end());
    std::vector<std::string> b = a;
    a.insert(a.end(), {"--droop-map", "a.map", "--export-spice", "a.cir", "grid.txt", "a.tsv"});
    b.insert(b.end(), {"--pads", "origin.pads", "--droop-map", "b.map", "--export-spice", "b.cir", "grid.txt", "b.tsv"});
    ASSERT_EQ(run(a).status, 0);
    ASSERT_EQ(run(b).status, 0);
    EXPECT_EQ(readTextFile("a.tsv"), readTextFile("b.tsv"));
    EXPECT_EQ(readTextFile("a.map"), readTextFile("b.map"));
    EXPECT_EQ(readTextFile("a.cir"), readTextFile("b.cir"));
  }
}

// Bumps and file loads on a mesh large enough to be shared among threads:
// the table does not depend on the thread count, nor on the kernel.
TEST_F(DesignRunTest, DesignRunsDoNotDependOnThreadsOrKernel) {
  writeTextFile("grid.txt", uniformGrid(230, 190, "1e-11", "5e-10", {{0, 0}, {115, 95}, {229, 189}}));
  std::string pads = "0 0\n229 189 0.02 5e-11\n";
  for (int i = 10; i < 230; i += 40)
    for (int j = 10; j < 190; j += 40) pads += std::to_string(i) + ' ' + std::to_string(j) + " 0.05 1e-10\n";
  writeTextFile("bumps.pads", pads);
  writeTextFile("block.loads", "rect 60 50 170 140  0 0  100 2  300 0\nnode 229 0  50 0 60 0.01 400 0\nperiod 450\n");
  // Each integrator against itself (the trapezoidal one shares its sweeps
  // among the threads from 40000 nodes on).
  const std::vector<std::vector<std::string>> adi = {
      {"--threads", "1"}, {"--threads", "2"}, {"--threads", "3"}, {"--reference"}};
  const std::vector<std::vector<std::string>> trapezoidal = {
      {"--integrator", "trapezoidal", "--threads", "1"},
      {"--integrator", "trapezoidal", "--threads", "2"},
      {"--integrator", "trapezoidal", "--threads", "3"}};
  for (const auto& runs : {adi, trapezoidal}) {
    std::string first;
    for (const std::vector<std::string>& extra : runs) {
      std::vector<std::string> args = {"--seed", "3", "--digits", "17", "--quiet", "--pads", "bumps.pads",
                                       "--loads", "block.loads", "--loads-mode", "add"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"grid.txt", "out.tsv"});
      const Outcome o = run(args);
      ASSERT_EQ(o.status, 0) << o.err;
      const std::string table = readTextFile("out.tsv");
      if (first.empty()) first = table;
      std::string name;
      for (const std::string& e : extra) name += e + ' ';
      EXPECT_EQ(table, first) << name;
    }
    EXPECT_NE(first.find("\t0.9"), std::string::npos);  // the block's current pulls the middle down
  }
}

TEST_F(DesignRunTest, BadDesignFilesAreRefusedAndLeaveTheOutputAlone) {
  writeTextFile("grid.txt", uniformGrid(5, 4, "1e-12", "1e-9", {{1, 1}}));
  const struct {
    const char* option;
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"--pads", "far.pads", "0 0\n5 1 0.1 1e-12\n", "far.pads: line 2: i is 5, must be in 0..4"},
      {"--pads", "twice.pads", "1 1\n1 1\n", "twice.pads: line 2: node (1,1) is listed twice (first on line 1)"},
      {"--loads", "back.loads", "node 1 1  10 0  5 1\n", "back.loads: line 1: the times go backwards"},
      {"--loads", "cut.loads", "node 1 1  0 0  5 1", "cut.loads: line 1: the file ends in the middle of this line"},
      {"--loads", "missing.loads", nullptr, "missing.loads: cannot open for reading"},
  };
  for (const auto& c : cases) {
    if (c.text != nullptr) writeTextFile(c.name, c.text);
    writeTextFile("out.tsv", "precious\n");
    const Outcome o = run({c.option, c.name, "--droop-map", "map.tsv", "grid.txt", "out.tsv"});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.err.rfind(std::string("meshvolt: error: ") + c.message, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), "precious\n") << c.name;
    EXPECT_FALSE(fs::exists("map.tsv")) << c.name;
  }
  // Options: a mode without loads, an unknown mode (status 2); an output over the pads file (status 1).
  EXPECT_EQ(run({"--loads-mode", "add", "grid.txt", "out.tsv"}).status, 2);
  EXPECT_EQ(run({"--loads", "x", "--loads-mode", "both", "grid.txt", "out.tsv"}).status, 2);
  // The trapezoidal integrator reads the same files with the same checks.
  const Outcome trapezoidal = run({"--integrator", "trapezoidal", "--loads", "x", "grid.txt", "out.tsv"});
  EXPECT_EQ(trapezoidal.status, 1);
  EXPECT_EQ(trapezoidal.err.rfind("meshvolt: error: x: cannot open for reading", 0), 0u) << trapezoidal.err;
  writeTextFile("ok.pads", "0 0 0.1 1e-12\n");
  const Outcome over = run({"--pads", "ok.pads", "--report", "ok.pads", "grid.txt", "out.tsv"});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("pads file"), std::string::npos) << over.err;
  EXPECT_EQ(readTextFile("ok.pads"), "0 0 0.1 1e-12\n");
}

// A write error in the smallest output shows before anything is renamed:
// the table (and in generator mode the grid file) stay as they were. The
// error comes at the very end, when a device's last buffer is flushed.
TEST_F(RunTest, AWriteErrorInAnyOutputLeavesEveryDestinationAsItWas) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  for (const char* option : {"--report", "--droop-map"}) {
    writeTextFile("out.tsv", "precious\n");
    const Outcome o = run({"--quiet", option, "/dev/full", "grid.txt", "out.tsv"});
    EXPECT_EQ(o.status, 1) << option;
    EXPECT_NE(o.err.find("/dev/full: write failed: No space left on device"), std::string::npos) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), "precious\n") << option;
  }
  // Generator mode, with cur.txt (written last) on a full device: neither the
  // hand-written grid file nor the old table may be replaced.
  writeTextFile("par.txt", "4 4 0.05 1e-13 2e-15 10 2e-12 1e-9 2\n");
  writeTextFile("grid.txt", "hand-written grid\n");
  fs::create_symlink("/dev/full", "cur.txt");
  const Outcome o = run({"--generate", "--quiet", "grid.txt", "out.tsv"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("cur.txt: write failed"), std::string::npos) << o.err;
  EXPECT_EQ(readTextFile("grid.txt"), "hand-written grid\n");
  EXPECT_EQ(readTextFile("out.tsv"), "precious\n");
  EXPECT_EQ(filesHere(), (std::vector<std::string>{"cur.txt", "grid.txt", "out.tsv", "par.txt"}));
}

// A mesh that blows up away from the probes: the probe on the pad holds
// 1 V throughout, so only the warning on any node, the droop map and the
// report can tell; each must, instead of a droop of 0.
TEST_F(RunTest, ABlowUpAwayFromEveryProbeIsSaidInEveryOutput) {
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{0, 0}}, "0.05", "1e-12", "1e-300"));
  const Outcome o = run({"--droop-map", "droop.tsv", "--report", "report.json", "grid.txt", "out.tsv"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("meshvolt: warning: node (0,1) became non-finite at time step 1 (1 ps), away from every "
                       "probe: the element values make the scheme unstable\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(readTextFile("droop.tsv").find("\n2\t2\tnan\t"), std::string::npos) << readTextFile("droop.tsv");
  const nlohmann::json report = nlohmann::json::parse(readTextFile("report.json"));
  EXPECT_EQ(report["worstNode"]["nonFinite"], true) << report.dump();
  EXPECT_TRUE(report["worstNode"]["worstDrop"].is_null()) << report.dump();
  // Without a droop map the final state still shows it.
  const Outcome plain = run({"--quiet", "grid.txt", "out2.tsv"});
  EXPECT_NE(plain.err.find("meshvolt: warning: node (0,1) is non-finite at the end of the run, away from every probe"),
            std::string::npos)
      << plain.err;
  // A probe that blew up has no worst drop in the summary or the report.
  writeTextFile("grid2.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{2, 2}}, "0.05", "1e-12", "1e-300"));
  const Outcome probe = run({"--report", "report2.json", "grid2.txt", "out3.tsv"});
  EXPECT_NE(probe.err.find("meshvolt: V[2][2] went non-finite (nan) at 1 ps: the run blew up, so it has no worst drop"),
            std::string::npos)
      << probe.err;
  const nlohmann::json report2 = nlohmann::json::parse(readTextFile("report2.json"));
  EXPECT_EQ(report2["probes"][0]["nonFinite"], true) << report2.dump();
  EXPECT_EQ(report2["probes"][0]["nonFiniteFromPs"], 1.0) << report2.dump();
}

// Any byte string a file system allows is a file name; the report is JSON,
// whose strings are Unicode, so bytes that are not UTF-8 are escaped.
TEST_F(RunTest, AGridFileNameThatIsNotUtf8WorksWithAReport) {
  const std::string name = "grid\xff\xfe-\xc3\xa9.txt";
  writeTextFile(name, uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  const Outcome o = run({"--quiet", "--report", "report.json", name, "out.tsv"});
  ASSERT_EQ(o.status, 0) << o.err;
  const nlohmann::json report = nlohmann::json::parse(readTextFile("report.json"));
  EXPECT_EQ(report["mesh"]["gridFile"], "grid\\xff\\xfe-\xc3\xa9.txt");
  for (const std::string& f : filesHere()) EXPECT_EQ(f.find("partial"), std::string::npos) << f;
}

TEST_F(RunTest, TheSummaryNamesEveryFileWrittenAndTheWarningsOfAnEmptyRun) {
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  const Outcome o =
      run({"--droop-map", "droop.tsv", "--report", "report.json", "--export-spice", "m.cir", "grid.txt", "out.tsv"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::size_t wroteAt = o.err.rfind("meshvolt: wrote ");
  const std::string wrote = o.err.substr(wroteAt, o.err.find('\n', wroteAt) - wroteAt);  // its own line
  EXPECT_EQ(std::count(wrote.begin(), wrote.end(), '('), 4) << wrote;
  for (const char* name : {"wrote out.tsv (", ", droop.tsv (", ", report.json (", ", m.cir ("})
    EXPECT_NE(wrote.find(name), std::string::npos) << wrote;
  // More threads than cores: the run goes on, with a word.
  const int threadsBefore = omp_get_max_threads();
  const Outcome crowded = run({"--quiet", "--threads", "4096", "grid.txt", "crowded.tsv"});
  omp_set_num_threads(threadsBefore);
  EXPECT_EQ(crowded.status, 0);
  EXPECT_NE(crowded.err.find("meshvolt: warning: --threads 4096 is more than the "), std::string::npos) << crowded.err;
  EXPECT_EQ(readTextFile("crowded.tsv"), readTextFile("out.tsv"));
  // tEnd below one half period: no step runs, and the user hears why.
  writeTextFile("short.txt", uniformGrid(3, 3, "1e-12", "4e-10", {{1, 1}}));
  const Outcome empty = run({"--quiet", "--droop-map", "d.tsv", "short.txt", "o.tsv"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err,
            "meshvolt: warning: short.txt: tEnd 400 ps is shorter than one half clock period (500 ps), so no time step "
            "is run: the table has its header only and the droop map no samples\n");
}

}  // namespace

namespace {

// Feeds `text` to a fifo once a reader opens it (giving up after ten
// seconds, so that a run that never opens it cannot hang the test).
std::thread fifoWriter(const std::string& name, const std::string& text) {
  mkfifo(name.c_str(), 0600);
  return std::thread([name, text] {
    int fd = -1;
    for (int tries = 0; tries < 1000 && fd < 0; ++tries) {
      fd = open(name.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10000);
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
}

// Every input file an option names, as a directory, an empty name, an empty
// file and a fifo: a directory and an empty file are refused in one line
// naming the file (a directory of loads once ran as a mesh without loads,
// an empty loads file too), an empty name is a bad option, and a fifo reads
// as the file it carries.
TEST_F(DesignRunTest, EveryInputFileAsADirectoryAnEmptyNameAnEmptyFileAndAFifo) {
  const std::string grid = uniformGrid(5, 4, "1e-12", "1e-9", {{1, 1}, {4, 3}});
  const struct {
    const char* option;  // nullptr: the grid file
    const char* content;
    const char* emptyFileMessage;
  } inputs[] = {
      {nullptr, grid.c_str(), "in: header: "},
      {"--params", "5 4 0.05 1e-13 2e-15 10 1e-12 1e-9 2\n", "in: "},
      {"--pads", "0 0\n4 3 0.1 1e-12\n", "in: holds no supply connection; the mesh would float"},
      {"--loads", "rect 1 1 3 2  0 0  100 0.02  300 0\n",
       "in: the file is empty; a loads file holds \"node\" and \"rect\" lines"},
  };
  for (const auto& input : inputs) {
    const std::string option = input.option != nullptr ? input.option : "GRID";
    SCOPED_TRACE(option);
    auto argsFor = [&](const std::string& name) {
      std::vector<std::string> args = {"--seed", "5", "--quiet"};
      if (option == "--params") args.insert(args.end(), {"--generate", "--params", name, "grid.txt", "out.tsv"});
      else if (input.option != nullptr) args.insert(args.end(), {option, name, "grid.txt", "out.tsv"});
      else args.insert(args.end(), {name, "out.tsv"});
      return args;
    };
    writeTextFile("grid.txt", grid);
    writeTextFile("reference.in", input.content);
    ASSERT_EQ(run(argsFor("reference.in")).status, 0);
    const std::string expected = readTextFile("out.tsv");

    fs::create_directory("in");
    writeTextFile("out.tsv", "precious\n");
    Outcome o = run(argsFor("in"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "meshvolt: error: in: is a directory, not a file\n");
    EXPECT_EQ(readTextFile("out.tsv"), "precious\n");
    fs::remove("in");

    o = run(argsFor(""));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "meshvolt: error: " + option + ": the file name is empty\n");

    writeTextFile("grid.txt", grid);
    writeTextFile("in", "");
    o = run(argsFor("in"));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(std::string("meshvolt: error: ") + input.emptyFileMessage, 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), "precious\n");
    fs::remove("in");

    writeTextFile("grid.txt", grid);
    std::thread writer = fifoWriter("in", input.content);
    o = run(argsFor("in"));
    writer.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readTextFile("out.tsv"), expected);
    fs::remove("in");
  }
}

// A dt too small for the counts of a run is blamed on where it came from.
TEST_F(RunTest, ADtTooSmallIsBlamedOnTheOptionThatGaveIt) {
  writeTextFile("grid.txt", uniformGrid(3, 3, "1e-12", "1e-9", {{1, 1}}));
  const Outcome o = run({"--dt", "1e-300", "grid.txt", "out.tsv"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "meshvolt: error: --dt: dt 1e-300 s is so small that the steps per period does not fit a 32-bit "
                   "count\n");
}

}  // namespace
