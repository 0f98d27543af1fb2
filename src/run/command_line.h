// The command line: meshvolt [options] GRID OUT.
//
// Exactly two file names run a simulation; any other number prints the two
// usage lines on standard output and ends with status 0, as meshvolt always
// has. Options are optional and change nothing when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/number_format.h"
#include "model/settings.h"

struct RunOptions {
  std::vector<std::string> files;            // positional: GRID OUT
  std::optional<std::uint32_t> seed;          // 0..4294967295; replaces the calendar second at every seeding point
  int supplyMode = ::supplyMode;             // --supply flat|ramp
  int reuseGridFile = ::reuseGridFile;       // --generate / --no-generate
  std::string parameterFile = "par.txt";     // --params
  std::string droopMapFile;                  // --droop-map
  std::string reportFile;                    // --report
  std::string spiceFile;                     // --export-spice: the run's circuit as an ngspice netlist
  int digits = defaultDigits;                // --digits
  bool quiet = false;                        // --quiet
  bool progress = false;                     // --progress (forced even when stderr is not a terminal)
  int threads = 0;                           // --threads (0: every core)
  bool referenceKernel = false;              // --reference: the literal half-steps
  bool trapezoidal = false;                  // --integrator trapezoidal (default adi)
  bool integratorGiven = false;              // --integrator named; without it --accuracy chooses the faster
  std::optional<double> dt;                  // --dt: replaces the grid file's dt
  std::optional<double> accuracyPercent;     // --accuracy: the largest dt expected to keep the error under it
  std::string padsFile;                      // --pads: the design's supply connections
  std::string loadsFile;                     // --loads: the design's load currents
  bool randomLoadsToo = false;               // --loads-mode add (replace: file loads only)
  std::string npzFile;                       // --npz: every output as NumPy arrays
  std::uint32_t scenarios = 0;               // --scenarios: seeds seed..seed+N-1 (0: one run)
  // The impedance analysis: any port switches the run to it.
  std::vector<std::pair<int, int>> impedancePorts;  // --impedance I,J (repeatable)
  double frequencyMin = 1e6;                 // --frequencies FMIN:FMAX:COUNT (Hz, log-spaced)
  double frequencyMax = 5e10;
  int frequencyCount = 200;
  bool transferImpedance = false;            // --transfer: Z between every pair of ports too
  double windowFromHz = 3e9;                 // --window-from: ports' windows from here up (0: the model alone)
  bool errorEstimate = true;                 // --no-error-estimate turns off the companion run
};

enum class CommandAction { run, usage, help, version, error };

struct ParsedCommandLine {
  CommandAction action = CommandAction::error;
  RunOptions options;
  std::string text;  // the help text, or the one-line error
};

ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// What a command line asks for, as (option, value) pairs in a fixed order:
// what it does (--help, --version, the file names), then, for a run, every
// option's value as parsed ("not given" for an option left out). Two command
// lines that ask for the same thing give the same list, however they were
// written (--seed 07 and --seed 7, the order of the options).
std::vector<std::pair<std::string, std::string>> describeCommandLine(const ParsedCommandLine& parsed);

// The two usage lines for a wrong number of file names.
extern const char* const usageMessage;

// A warning (without the "meshvolt: warning: " in front) when --threads asks
// for more threads than the machine has cores: they then share the cores and
// wait for each other at every line sweep, which makes a run many times
// slower. Empty when the count is fine.
std::string threadCountWarning(int threads, int cores);
