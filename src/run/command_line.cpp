#include "run/command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <string>

#include "common/human_text.h"

namespace {

// An option whose value must be a whole number in [low, high], taken as
// text so that every wrong value ("-1", "2^64", "--quiet" after an option
// that wants a number) gets one message written for people.
struct WholeNumberOption {
  const char* name;
  std::string text;
  CLI::Option* option = nullptr;
  unsigned long long low = 0;
  unsigned long long high = 0;
};

// True and `value` set when the option was given and is in range; false
// when absent; an error message in `error` when given and wrong.
bool readWholeNumber(const WholeNumberOption& o, unsigned long long& value, std::string& error) {
  if (o.option->count() == 0) return false;
  const std::string digitsText = o.text.rfind('+', 0) == 0 ? o.text.substr(1) : o.text;
  const char* first = digitsText.data();
  const char* last = first + digitsText.size();
  unsigned long long parsed = 0;
  const auto [end, problem] = std::from_chars(first, last, parsed, 10);
  const bool digitsOnly =
      first != last && end == last && digitsText.find_first_not_of("0123456789") == std::string::npos;
  if (digitsOnly && problem == std::errc() && parsed >= o.low && parsed <= o.high) {
    value = parsed;
    return true;
  }
  error = std::string(o.name) + ": expected a whole number from " + std::to_string(o.low) + " to " +
          std::to_string(o.high) + ", found \"" + printableBytes(o.text) + "\"";
  if (o.text.rfind("--", 0) == 0) error += " (an option where the number should be)";
  return false;
}

}  // namespace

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
  WholeNumberOption seed{"--seed", {}, nullptr, 0, 4294967295u};
  seed.option = app.add_option("--seed", seed.text,
                               "Seed every random draw with N, 0 to 4294967295, instead of the calendar second (a run "
                               "with --seed S writes what a run started in second S writes)");
  app.add_option("--supply", supply, "flat: mesh starts at vdd, flat supply; ramp: 0 V start, 50 ps ramp")
      ->check(CLI::IsMember({"flat", "ramp"}));
  bool generate = false;
  bool noGenerate = false;
  auto* generateFlag = app.add_flag("--generate", generate, "Generate the grid file from the parameter file first");
  auto* noGenerateFlag = app.add_flag("--no-generate", noGenerate, "Read the grid file as it is");
  generateFlag->excludes(noGenerateFlag);
  auto* paramsOption = app.add_option("--params", options.parameterFile, "Parameter file for --generate (default par.txt)");
  auto* droopOption = app.add_option("--droop-map", options.droopMapFile,
                 "Write every node's lowest and highest voltage and their times to FILE");
  WholeNumberOption digits{"--digits", {}, nullptr, 1, 17};
  digits.option =
      app.add_option("--digits", digits.text, "Significant digits of reals in the table and droop map (1-17)");
  auto* reportOption = app.add_option("--report", options.reportFile, "Write a JSON summary of the run to FILE");
  auto* spiceOption = app.add_option("--export-spice", options.spiceFile,
                 "Write the run's circuit, loads as applied and start included, as an ngspice netlist to FILE");
  WholeNumberOption threads{"--threads", {}, nullptr, 1, 4096};
  threads.option = app.add_option("--threads", threads.text, "Worker threads, 1 to 4096 (default: every core)");
  app.add_flag("--quiet", options.quiet, "No summary on standard error");
  app.add_flag("--progress", options.progress, "Show progress even when standard error is not a terminal");
  app.add_flag("--reference", options.referenceKernel, "Use the plain reference kernels (slow): the literal half-steps, or the trapezoidal solve's plain twins");
  std::string integrator;
  app.add_option("--integrator", integrator,
                 "adi: the alternating-direction implicit scheme (default); trapezoidal: the trapezoidal rule on "
                 "every current and voltage together, loads in continuous time")
      ->check(CLI::IsMember({"adi", "trapezoidal"}));
  // A time step longer than half a clock period would leave no step in a
  // half period: no output row at all.
  auto* dtOption = app.add_option("--dt", options.dt, "Time step in seconds, replacing the grid file's dt")
                       ->check([](const std::string& text) -> std::string {
                         double value = 0;
                         if (!CLI::detail::lexical_cast(text, value) || !(value > 0.0 && value <= 0.5 * clockPeriod))
                           return "Value " + text + " not a time step above 0 and at most half a clock period (5e-10 s)";
                         return std::string();
                       });
  auto* accuracyOption =
      app.add_option("--accuracy", options.accuracyPercent,
                     "Use the largest dt whose expected error is under PERCENT % of the droop (0 < PERCENT < 100)")
          ->check([](const std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value) || !(value > 0.0 && value < 100.0))
              return "Value " + text + " not a percentage above 0 and below 100";
            return std::string();
          });
  dtOption->excludes(accuracyOption);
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
  auto refuse = [&](const std::string& message) {
    parsed.action = CommandAction::error;
    parsed.text = message;
    return parsed;
  };
  unsigned long long number = 0;
  std::string error;
  if (readWholeNumber(seed, number, error)) options.seed = static_cast<std::uint32_t>(number);
  if (readWholeNumber(digits, number, error)) options.digits = static_cast<int>(number);
  if (readWholeNumber(threads, number, error)) options.threads = static_cast<int>(number);
  if (!error.empty()) return refuse(error);
  // An empty name would only fail after the whole simulation, when the
  // finished file cannot be renamed to it, or (for an option) be taken for
  // the option's absence.
  for (const auto& [option, name] : {std::pair<CLI::Option*, const std::string*>{droopOption, &options.droopMapFile},
                                     {reportOption, &options.reportFile},
                                     {spiceOption, &options.spiceFile},
                                     {paramsOption, &options.parameterFile}})
    if (option->count() > 0 && name->empty()) return refuse(option->get_name() + ": the file name is empty");
  if (options.files.size() == 2)
    for (size_t k = 0; k < 2; ++k)
      if (options.files[k].empty())
        return refuse(std::string(k == 0 ? "GRID" : "OUT") + ": the file name is empty");
  if (!loadsMode.empty() && options.loadsFile.empty()) return refuse("--loads-mode: needs --loads FILE");
  options.randomLoadsToo = loadsMode == "add";
  if (!supply.empty()) options.supplyMode = supply == "flat" ? flatSupplyMode : 1;
  if (generate) options.reuseGridFile = 0;
  options.trapezoidal = integrator == "trapezoidal";
  if (noGenerate) options.reuseGridFile = 1;
  parsed.action = options.files.size() == 2 ? CommandAction::run : CommandAction::usage;
  return parsed;
}

std::string threadCountWarning(int threads, int cores) {
  if (threads <= cores || cores < 1) return {};
  return "--threads " + std::to_string(threads) + " is more than the " + countOf(cores, "core") +
         " available: the threads will take turns on them and the run will be slower, not faster";
}
