// The impedance analysis from the command line: what it accepts, what it
// refuses (status 2 for a wrong option, 1 for a port the mesh does not
// have, nothing written either way), and the table it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "run/command_line.h"
#include "run/run.h"
#include "support/cli_run.h"
#include "support/scratch_directory.h"
#include "support/test_files.h"

namespace {

// Puts "meshvolt" in front as argv[0], as a real command line has it. The pointers in argv point
// into the strings of `args`, the by-value parameter, so they stay valid until parseCommandLine
// returns as long as `args` is not changed after they are taken.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "meshvolt");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Repeated --impedance options keep their order. Without --frequencies the sweep runs from 1e6 to
// 5e10 Hz over 200 points, and without --window-from the window starts at 3e9 Hz. Equal bounds
// with COUNT 1 are accepted as a single frequency.
TEST(ImpedanceCommandLine, PortsAndFrequencies) {
  const ParsedCommandLine p =
      parse({"--impedance", "3,4", "--impedance", "0,1", "--frequencies", "1e3:2e9:7", "--transfer", "g", "o"});
  ASSERT_EQ(p.action, CommandAction::run) << p.text;
  EXPECT_EQ(p.options.impedancePorts, (std::vector<std::pair<int, int>>{{3, 4}, {0, 1}}));
  EXPECT_EQ(p.options.frequencyMin, 1e3);
  EXPECT_EQ(p.options.frequencyMax, 2e9);
  EXPECT_EQ(p.options.frequencyCount, 7);
  EXPECT_TRUE(p.options.transferImpedance);
  const ParsedCommandLine defaults = parse({"--impedance", "1,1", "g", "o"});
  EXPECT_EQ(defaults.options.frequencyMin, 1e6);
  EXPECT_EQ(defaults.options.frequencyMax, 5e10);
  EXPECT_EQ(defaults.options.frequencyCount, 200);
  EXPECT_EQ(defaults.options.windowFromHz, 3e9);
  EXPECT_EQ(parse({"--impedance", "1,1", "--window-from", "0", "g", "o"}).options.windowFromHz, 0.0);
  EXPECT_EQ(parse({"--impedance", "1,1", "--window-from", "1.5e9", "g", "o"}).options.windowFromHz, 1.5e9);
  EXPECT_EQ(parse({"--impedance", "1,1", "--frequencies", "5e9:5e9:1", "g", "o"}).action, CommandAction::run);
}

TEST(ImpedanceCommandLine, WrongValuesAreRefused) {
  // The shared prefix of every --frequencies refusal. Each case adds the quoted argument and,
  // where there is one, the rule it breaks, such as the bounds, the count or the COUNT that equal
  // or different bounds require.
  const std::string form = "--frequencies: expected FMIN:FMAX:COUNT (Hz, 0 < FMIN <= FMAX, COUNT 1 to 100000), found ";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--impedance", "3"}, "--impedance: expected a node I,J (two whole numbers from 0), found \"3\""},
      {{"--impedance", "3,-1"}, "--impedance: expected a node I,J (two whole numbers from 0), found \"3,-1\""},
      {{"--impedance", "a,b"}, "--impedance: expected a node I,J (two whole numbers from 0), found \"a,b\""},
      {{"--impedance", "1,1", "--frequencies", "1e6:5e10"}, form + "\"1e6:5e10\""},
      {{"--impedance", "1,1", "--frequencies", "0:5e10:10"}, form + "\"0:5e10:10\": the bounds"},
      {{"--impedance", "1,1", "--frequencies", "5e10:1e6:10"}, form + "\"5e10:1e6:10\": the bounds"},
      {{"--impedance", "1,1", "--frequencies", "1e6:inf:10"}, form + "\"1e6:inf:10\": the bounds"},
      {{"--impedance", "1,1", "--frequencies", "1e6:5e10:0"}, form + "\"1e6:5e10:0\": the count"},
      {{"--impedance", "1,1", "--frequencies", "1e6:5e10:2.5"}, form + "\"1e6:5e10:2.5\""},
      {{"--impedance", "1,1", "--frequencies", "1e6:5e10:1"},
       form + "\"1e6:5e10:1\": two different bounds need COUNT 2 or more"},
      {{"--impedance", "1,1", "--frequencies", "1e6:1e6:3"},
       form + "\"1e6:1e6:3\": equal bounds give one frequency, COUNT 1"},
      {{"--frequencies", "1e6:5e10:10"}, "--frequencies: needs --impedance I,J"},
      {{"--transfer"}, "--transfer: needs --impedance I,J"},
      {{"--window-from", "1e9"}, "--window-from: needs --impedance I,J"},
      {{"--impedance", "1,1", "--window-from", "-1"}, "--window-from: expected a frequency in Hz, 0 or more"},
      {{"--impedance", "1,1", "--window-from", "nan"}, "--window-from: expected a frequency in Hz, 0 or more"},
      {{"--impedance", "1,1", "--droop-map", "d"}, "--droop-map: not an option of the impedance analysis (--impedance)"},
      {{"--impedance", "1,1", "--integrator", "trapezoidal"},
       "--integrator: not an option of the impedance analysis (--impedance)"},
  };
  // Each case gets "g" and "o" appended as the two file names, so that only the option under test
  // can cause the refusal. The whole message text is compared, not just the action.
  for (const auto& [args, message] : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"g", "o"});
    const ParsedCommandLine p = parse(all);
    EXPECT_EQ(p.action, CommandAction::error) << message;
    EXPECT_EQ(p.text, message);
  }
}

using Outcome = CliOutcome;

Outcome runMeshvolt(std::vector<std::string> args) { return runMeshvoltCli(std::move(args)); }

// A uniform 4 x 3 mesh: R 0.05 ohm, L 1 pH, C 0.1 pF.
std::string gridText() {
  // Header: nx 4, ny 3, a 1 ps step, a 1 ns end and 0 probes. The 17 branch lines are the (4-1)*3
  // = 9 horizontal branches plus the 4*(3-1) = 8 vertical ones. Then come three rows of four
  // capacitances, each value ending in a tab.
  std::string text = "4\n3\n1e-12\n1e-9\n0\n";
  for (int k = 0; k < 3 * 3 + 4 * 2; ++k) text += "0.05\t1e-12\n";
  for (int j = 0; j < 3; ++j) text += "1e-13\t1e-13\t1e-13\t1e-13\t\n";
  return text;
}

TEST(ImpedanceRun, BadPortsWriteNothingAndKeepTheOldTable) {
  ScratchDirectory dir(true);
  writeTextFile("m.grid", gridText());
  writeTextFile("z.txt", "old\n");
  // Lines with two numbers are ideal connections at 0,0 and 2,1. The line "3 2 0.1 1e-11" adds R
  // and L, which makes it a package connection.
  writeTextFile("pads", "0 0\n3 2 0.1 1e-11\n2 1\n");
  // Valid i runs from 0 to 3 and valid j from 0 to 2, so both 4,0 and 0,3 lie outside the mesh.
  // 0,3 comes after a valid port, which shows that every port is checked. Without --pads, 0,0 is
  // refused as the supply connection. With the pads file, 2,1 is refused as one of its ideal
  // connections.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--impedance", "4,0"}, "meshvolt: error: --impedance 4,0: the node is outside the 4 x 3 mesh of m.grid\n"},
      {{"--impedance", "1,1", "--impedance", "0,3"},
       "meshvolt: error: --impedance 0,3: the node is outside the 4 x 3 mesh of m.grid\n"},
      {{"--impedance", "0,0"},
       "meshvolt: error: --impedance 0,0: the node is an ideal supply connection (the pad 0,0), held at AC ground: "
       "its impedance is 0\n"},
      {{"--impedance", "2,1", "--pads", "pads"},
       "meshvolt: error: --impedance 2,1: the node is an ideal supply connection of pads, held at AC ground: its "
       "impedance is 0\n"},
  };
  for (const auto& [args, message] : cases) {
    std::vector<std::string> all = args;
    // --report and --export-spice are asked for so that the test can check that a refused port
    // writes neither of them.
    all.insert(all.end(), {"--report", "r.json", "--export-spice", "z.cir", "m.grid", "z.txt"});
    const Outcome o = runMeshvolt(all);
    EXPECT_EQ(o.status, 1) << message;
    EXPECT_EQ(o.err, message);
    EXPECT_EQ(readTextFile("z.txt"), "old\n");
    EXPECT_EQ(dir.entries().size(), 3u) << message;  // m.grid, z.txt, pads: no report, netlist or temporary file
  }
  // A port on a package connection is a node like any other.
  EXPECT_EQ(runMeshvolt({"--quiet", "--impedance", "3,2", "--pads", "pads", "m.grid", "z.txt"}).status, 0);
}

// The table's layout: the header names every column, one row per frequency
// with both ends exact, transfer columns after the self-impedances; the
// values themselves are the kernel tests' and the ngspice check's. Resistive
// at 1 MHz, inductive at 100 GHz.
TEST(ImpedanceRun, WritesTheTable) {
  ScratchDirectory dir(true);
  writeTextFile("m.grid", gridText());
  // Two self-impedance ports and their transfer impedance, over six frequencies from 1 MHz to 100
  // GHz.
  ASSERT_EQ(runMeshvolt({"--quiet", "--impedance", "3,0", "--impedance", "1,2", "--transfer", "--frequencies",
                         "1e6:1e11:6", "m.grid", "z.txt"})
                .status,
            0);
  const std::string table = readTextFile("z.txt");
  const std::string header = table.substr(0, table.find('\n'));
  // Every column name, the last one too, ends in a tab.
  EXPECT_EQ(header,
            "f(Hz)\t|Z[3][0]|(ohm)\tphase[3][0](deg)\t|Z[1][2]|(ohm)\tphase[1][2](deg)\t|Z[3][0]>[1][2]|(ohm)\t"
            "phase[3][0]>[1][2](deg)\t");
  std::vector<std::vector<double>> rows;
  std::size_t at = table.find('\n') + 1;
  // The parse expects every field to end in a tab and every row to end in a newline, which is the
  // layout the header check shows.
  while (at < table.size()) {
    const std::size_t end = table.find('\n', at);
    std::vector<double> row;
    std::size_t p = at;
    while (p < end) {
      const std::size_t tab = table.find('\t', p);
      row.push_back(std::stod(table.substr(p, tab - p)));
      p = tab + 1;
    }
    rows.push_back(row);
    at = end + 1;
  }
  // One column for the frequency, two (magnitude and phase) for each of the 2 ports and two for
  // the transfer pair: 1 + 4 + 2 = 7.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0][0], 1e6);
  EXPECT_EQ(rows[5][0], 1e11);
  for (const auto& row : rows) ASSERT_EQ(row.size(), 7u);
  // The phase of Z[3][0] stays under 1 degree at 1 MHz, which means the impedance is resistive
  // there. At 100 GHz its magnitude is larger and its phase is above 45 degrees, which means it is
  // inductive.
  EXPECT_LT(std::fabs(rows[0][2]), 1.0);
  EXPECT_GT(rows[5][1], rows[0][1]);
  EXPECT_GT(rows[5][2], 45.0);
}

}  // namespace
