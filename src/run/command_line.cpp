#include "run/command_line.h"

#include <CLI/CLI.hpp>

const char* const usageMessage =
    "!!!!!!!  Error  !!!!!!!\n"
    "Please use --- \"meshvolt [input filename] [output filename]\"\n";

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  RunOptions& options = parsed.options;

  CLI::App app{"meshvolt: transient supply noise on a two-dimensional RLC power-distribution mesh", "meshvolt"};
  app.set_help_flag("-h,--help", "Print this help and exit");
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  app.add_option("files", options.files, "GRID OUT: the grid file to read and the output table to write");

  std::string supply;
  app.add_option("--seed", options.seed,
                 "Seed every random draw with N instead of the calendar second (a run with --seed S "
                 "writes what a run started in second S writes)");
  app.add_option("--supply", supply, "flat: mesh starts at vdd, flat supply; ramp: 0 V start, 50 ps ramp")
      ->check(CLI::IsMember({"flat", "ramp"}));
  bool generate = false;
  bool noGenerate = false;
  auto* generateFlag = app.add_flag("--generate", generate, "Generate the grid file from the parameter file first");
  auto* noGenerateFlag = app.add_flag("--no-generate", noGenerate, "Read the grid file as it is");
  generateFlag->excludes(noGenerateFlag);
  app.add_option("--params", options.parameterFile, "Parameter file for --generate (default par.txt)");
  app.add_option("--droop-map", options.droopMapFile,
                 "Write every node's lowest and highest voltage and their times to FILE");
  app.add_option("--digits", options.digits, "Significant digits of reals in the table and droop map (1-17)")
      ->check(CLI::Range(1, 17));
  app.add_option("--report", options.reportFile, "Write a JSON summary of the run to FILE");
  app.add_option("--export-spice", options.spiceFile,
                 "Write the run's circuit, loads as applied and start included, as an ngspice netlist to FILE");
  app.add_option("--threads", options.threads, "Worker threads (default: every core)")->check(CLI::Range(1, 4096));
  app.add_flag("--quiet", options.quiet, "No summary on standard error");
  app.add_flag("--progress", options.progress, "Show progress even when standard error is not a terminal");
  app.add_flag("--reference", options.referenceKernel, "Use the literal reference half-steps (slow)");
  app.add_option("--pads", options.padsFile,
                 "Supply connections from FILE (lines \"i j\" ideal, \"i j R L\" through the package) instead of "
                 "the one pad (0,0)");
  app.add_option("--loads", options.loadsFile,
                 "Load currents from FILE (lines \"node I J T1 A1 ...\", \"rect I0 J0 I1 J1 T1 A1 ...\", "
                 "\"period P\"; ps, amperes drawn)");
  std::string loadsMode;
  app.add_option("--loads-mode", loadsMode,
                     "replace: the file's loads only (default); add: the random switching as well")
          ->check(CLI::IsMember({"replace", "add"}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.action = CommandAction::help;
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.action = CommandAction::error;
    parsed.text = error.what();
    return parsed;
  }
  if (version) {
    parsed.action = CommandAction::version;
    return parsed;
  }
  if (!loadsMode.empty() && options.loadsFile.empty()) {
    parsed.action = CommandAction::error;
    parsed.text = "--loads-mode: needs --loads FILE";
    return parsed;
  }
  options.randomLoadsToo = loadsMode == "add";
  if (!supply.empty()) options.supplyMode = supply == "flat" ? flatSupplyMode : 1;
  if (generate) options.reuseGridFile = 0;
  if (noGenerate) options.reuseGridFile = 1;
  parsed.action = options.files.size() == 2 ? CommandAction::run : CommandAction::usage;
  return parsed;
}
