/*
 * Parses meshvolt's command line with the CLI11 library into a ParsedCommandLine: an action, the
 * RunOptions, and the help or error text. Values that CLI11's own checks would reject in its words
 * are captured as raw text, or noted by their option's count. These are whole numbers, ports,
 * frequency triples, empty file names and options that need another option. They are checked after
 * the parse, in a fixed order, and the first check that fails ends it with its message.
 * describeCommandLine turns a parse back into a list of (option, value) pairs in a fixed order.
 * threadCountWarning compares a --threads count with the number of cores.
 */
#include "run/command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/human_text.h"
#include "run/scenario_options.h"

namespace {

// An option whose value must be a whole number in [low, high], taken as
// text so that every wrong value ("-1", "2^64", "--quiet" after an option
// that wants a number) gets one message written for people.
struct WholeNumberOption {
  // Used at the head of the error message.
  const char* name;
  // The value exactly as typed, filled by CLI11 during the parse.
  std::string text;
  // Set once the option is added; its count tells whether the option was given.
  CLI::Option* option = nullptr;
  // Bounds are inclusive.
  unsigned long long low = 0;
  unsigned long long high = 0;
};

// True and `value` set when the option was given and is in range; false
// when absent; an error message in `error` when given and wrong.
bool readWholeNumber(const WholeNumberOption& o, unsigned long long& value, std::string& error) {
  // When the option is absent, value and error are left untouched.
  if (o.option->count() == 0) return false;
  // One leading '+' is dropped, since from_chars does not accept it: "+7" reads as 7, while "++7"
  // still fails the digit check.
  const std::string digitsText = o.text.rfind('+', 0) == 0 ? o.text.substr(1) : o.text;
  const char* first = digitsText.data();
  const char* last = first + digitsText.size();
  unsigned long long parsed = 0;
  const auto [end, problem] = std::from_chars(first, last, parsed, 10);
  // The text must be non-empty, consumed to its end and made only of digits. This rejects "-1", "
  // 7" and "7x". Too many digits, such as "2^64" written out, make from_chars report
  // result_out_of_range.
  const bool digitsOnly =
      first != last && end == last && digitsText.find_first_not_of("0123456789") == std::string::npos;
  if (digitsOnly && problem == std::errc() && parsed >= o.low && parsed <= o.high) {
    value = parsed;
    return true;
  }
  // The message quotes the original text, '+' included, made printable.
  error = std::string(o.name) + ": expected a whole number from " + std::to_string(o.low) + " to " +
          std::to_string(o.high) + ", found \"" + printableBytes(o.text) + "\"";
  // Text starting with "--" usually means CLI11 took the next option as the value, as in "--seed
  // --quiet".
  if (o.text.rfind("--", 0) == 0) error += " (an option where the number should be)";
  return false;
}

// --impedance I,J: a node given as two whole numbers (the mesh's size is
// checked once the grid file is read).
std::string readPort(const std::string& text, std::pair<int, int>& port) {
  // Splits at the first comma, so "3,4,5" leaves "4,5" as J, which then fails.
  const std::size_t comma = text.find(',');
  auto whole = [](const std::string& part, int& value) {
    // Parses into int, so an overflow fails. A negative number parses but is refused by value >=
    // 0.
    const auto [end, problem] = std::from_chars(part.data(), part.data() + part.size(), value, 10);
    return !part.empty() && problem == std::errc() && end == part.data() + part.size() && value >= 0;
  };
  if (comma == std::string::npos || !whole(text.substr(0, comma), port.first) ||
      !whole(text.substr(comma + 1), port.second))
    return "--impedance: expected a node I,J (two whole numbers from 0), found \"" + printableBytes(text) + "\"";
  return {};
}

// --frequencies FMIN:FMAX:COUNT: 0 < FMIN <= FMAX, finite, COUNT 1 to
// 100000 (1 only when FMIN = FMAX, at least 2 otherwise).
std::string readFrequencies(const std::string& text, RunOptions& options) {
  // The base message; the range checks below append the reason.
  const std::string wrong = "--frequencies: expected FMIN:FMAX:COUNT (Hz, 0 < FMIN <= FMAX, COUNT 1 to 100000), found \"" +
                            printableBytes(text) + "\"";
  const std::size_t first = text.find(':');
  // The second colon is searched for after the first one. A missing colon gives npos, which
  // refuses the text.
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return wrong;
  double low = 0, high = 0;
  // COUNT is everything after the second colon, so "1e6:1e9:10:5" leaves "10:5", which fails the
  // end check.
  const std::string countText = text.substr(second + 1);
  unsigned long long count = 0;
  const auto [end, problem] = std::from_chars(countText.data(), countText.data() + countText.size(), count, 10);
  // The bounds go through CLI11's own conversion to double. COUNT goes through an unsigned
  // from_chars, so "-3" and "3.5" fail.
  if (!CLI::detail::lexical_cast(text.substr(0, first), low) ||
      !CLI::detail::lexical_cast(text.substr(first + 1, second - first - 1), high) || countText.empty() ||
      problem != std::errc() || end != countText.data() + countText.size())
    return wrong;
  // Written as a negation, so NaN bounds are refused along with non-positive or reversed ones.
  if (!(std::isfinite(low) && std::isfinite(high) && low > 0 && high >= low)) return wrong + ": the bounds";
  if (count < 1 || count > 100000) return wrong + ": the count";
  // For example, 1e9:1e9:1 is accepted, while 1e9:1e9:5 and 1e6:1e9:1 are refused.
  if (low == high && count != 1) return wrong + ": equal bounds give one frequency, COUNT 1";
  if (low < high && count < 2) return wrong + ": two different bounds need COUNT 2 or more";
  options.frequencyMin = low;
  options.frequencyMax = high;
  // COUNT is at most 100000 here, so it fits in int.
  options.frequencyCount = static_cast<int>(count);
  return {};
}

// A choice among fixed words; the words show in the help as the value's
// placeholder (flat|ramp), so the check adds no text of its own there.
CLI::Validator choiceOf(std::vector<std::string> words) {
  // Blanking the validator's description keeps its own text out of the help line.
  return CLI::IsMember(std::move(words)).description("");
}

// The command-line library reports a repeated option as "NAME: At Most 1
// required but received N"; said here in meshvolt's words. Any other text
// is returned as it is.
std::string repeatedOptionText(const std::string& text) {
  // For example, "--seed: At Most 1 required but received 2" becomes "--seed: given 2 times; give
  // it once".
  const std::string marker = ": At Most 1 required but received ";
  const size_t at = text.find(marker);
  // A marker at position 0 has no option name before it, so the text is returned as it is.
  if (at == std::string::npos || at == 0) return text;
  const std::string name = text.substr(0, at);
  const std::string times = text.substr(at + marker.size());
  return name + ": given " + times + " times; give it once";
}

}  // namespace

const char* const usageMessage =
    "!!!!!!!  Error  !!!!!!!\n"
    "Please use --- \"meshvolt [input filename] [output filename]\"\n";

// Every return carries the options read so far. Only a return with action run has all of them
// checked.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine parsed;
  RunOptions& options = parsed.options;

  CLI::App app{"meshvolt: transient supply noise on a two-dimensional RLC power-distribution mesh", "meshvolt"};
  app.set_help_flag("-h,--help", "Print this help and exit");
  bool version = false;
  // Read only after a successful parse, so a parse error wins over --version.
  app.add_flag("--version", version, "Print the version and exit");
  // Takes any number of names; the count is judged at the end (run with exactly two, usage
  // otherwise).
  app.add_option("files", options.files, "GRID OUT: the grid file to read and the output table to write")
      ->type_name("GRID OUT");

  std::string supply;
  // The range is that of std::uint32_t, so the later cast keeps the value.
  WholeNumberOption seed{"--seed", {}, nullptr, 0, 4294967295u};
  seed.option = app.add_option("--seed", seed.text,
                               "Seed every random draw with N, 0 to 4294967295, instead of the calendar second (a run "
                               "with --seed S writes what a run started in second S writes)")
                    ->type_name("N");
  app.add_option("--supply", supply, "flat: mesh starts at vdd, flat supply; ramp: 0 V start, 50 ps ramp")
      ->check(choiceOf({"flat", "ramp"}))
      ->type_name("flat|ramp");
  bool generate = false;
  bool noGenerate = false;
  auto* generateFlag = app.add_flag("--generate", generate, "Generate the grid file from the parameter file first");
  auto* noGenerateFlag = app.add_flag("--no-generate", noGenerate, "Read the grid file as it is");
  // Giving both flags makes the parse itself fail with CLI11's ParseError.
  generateFlag->excludes(noGenerateFlag);
  auto* paramsOption = app.add_option("--params", options.parameterFile, "Parameter file for --generate (default par.txt)")
                           ->type_name("FILE");
  auto* droopOption = app.add_option("--droop-map", options.droopMapFile,
                 "Write every node's lowest and highest voltage and their times to FILE")
                         ->type_name("FILE");
  WholeNumberOption digits{"--digits", {}, nullptr, 1, 17};
  digits.option =
      app.add_option("--digits", digits.text, "Significant digits of reals in the table and droop map (1-17)")
          ->type_name("N");
  auto* reportOption =
      app.add_option("--report", options.reportFile, "Write a JSON summary of the run to FILE")->type_name("FILE");
  auto* spiceOption = app.add_option("--export-spice", options.spiceFile,
                 "Write the run's circuit, loads as applied and start included, as an ngspice netlist to FILE")
                         ->type_name("FILE");
  // 0 is kept for "every core", so the user may only name 1 or more.
  WholeNumberOption threads{"--threads", {}, nullptr, 1, 4096};
  threads.option =
      app.add_option("--threads", threads.text, "Worker threads, 1 to 4096 (default: every core)")->type_name("N");
  app.add_flag("--quiet", options.quiet, "No summary on standard error");
  app.add_flag("--progress", options.progress, "Show progress even when standard error is not a terminal");
  app.add_flag("--reference", options.referenceKernel, "Use the plain reference kernels (slow): the literal half-steps, or the trapezoidal solve's plain twins");
  std::string integrator;
  app.add_option("--integrator", integrator,
                 "adi: the alternating-direction implicit scheme (default; with --accuracy, the faster is chosen); trapezoidal: the trapezoidal rule on "
                 "every current and voltage together, loads in continuous time")
      ->check(choiceOf({"adi", "trapezoidal"}))
      ->type_name("adi|trapezoidal");
  // A time step longer than half a clock period would leave no step in a
  // half period: no output row at all.
  auto* dtOption = app.add_option("--dt", options.dt, "Time step in seconds, replacing the grid file's dt")
                       ->type_name("SECONDS")
                       ->check([](const std::string& text) -> std::string {
                         double value = 0;
                         // Written as a negation, so NaN is refused.
                         if (!CLI::detail::lexical_cast(text, value) || !(value > 0.0 && value <= 0.5 * clockPeriod))
                           return "Value " + text + " not a time step above 0 and at most half a clock period (5e-10 s)";
                         return std::string();
                       });
  auto* accuracyOption =
      app.add_option("--accuracy", options.accuracyPercent,
                     "Use the largest dt whose error, measured by pilot runs, is under PERCENT % of the droop "
                     "(0 < PERCENT < 100); without --integrator, run whichever integrator gets there sooner")
          ->type_name("PERCENT")
          ->check([](const std::string& text) -> std::string {
            double value = 0;
            // Written as a negation, so NaN is refused; both ends are open.
            if (!CLI::detail::lexical_cast(text, value) || !(value > 0.0 && value < 100.0))
              return "Value " + text + " not a percentage above 0 and below 100";
            return std::string();
          });
  // --dt and --accuracy together fail inside the parse.
  dtOption->excludes(accuracyOption);
  bool noErrorEstimate = false;
  app.add_flag("--no-error-estimate", noErrorEstimate,
               "Skip the companion run at about 4x the step that measures the run's error (it costs about a "
               "quarter of the stepping)");
  auto* padsOption = app.add_option("--pads", options.padsFile,
                 "Supply connections from FILE (lines \"i j\" ideal, \"i j R L\" through the package) instead of "
                 "the one pad (0,0)")
                         ->type_name("FILE");
  auto* loadsOption = app.add_option("--loads", options.loadsFile,
                 "Load currents from FILE (lines \"node I J T1 A1 ...\", \"rect I0 J0 I1 J1 T1 A1 ...\", "
                 "\"period P\"; ps, amperes drawn)")
                          ->type_name("FILE");
  auto* npzOption = app.add_option("--npz", options.npzFile,
                                   "Write every output of the run as NumPy arrays (.npz) to FILE")
                        ->type_name("FILE");
  // From 1, since 0 means a single ordinary run.
  WholeNumberOption scenarios{"--scenarios", {}, nullptr, 1, 4294967295u};
  scenarios.option = app.add_option("--scenarios", scenarios.text,
                                    "Run N switching scenarios, seeds S to S+N-1 (S: --seed, else the calendar "
                                    "second), and write their envelopes and droop statistics")
                         ->type_name("N");
  std::string loadsMode;
  app.add_option("--loads-mode", loadsMode,
                     "replace: the file's loads only (default); add: the random switching as well")
          ->check(choiceOf({"replace", "add"}))
          ->type_name("replace|add");

  std::vector<std::string> impedancePorts;
  // Each --impedance takes one I,J; more ports need the option repeated.
  auto* impedanceOption =
      app.add_option("--impedance", impedancePorts,
                     "Impedance analysis: Z(f) looking into node I,J (repeatable, one port each) instead of a "
                     "transient run")
          ->allow_extra_args(false)
          ->type_name("I,J");
  std::string frequencies;
  auto* frequenciesOption = app.add_option(
      "--frequencies", frequencies, "FMIN:FMAX:COUNT frequencies of the impedance analysis, log-spaced, both ends "
                                    "included (default 1e6:5e10:200)")
                                ->type_name("FMIN:FMAX:COUNT");
  auto* transferOption =
      app.add_flag("--transfer", options.transferImpedance, "Impedance analysis: the transfer impedance of every pair of ports too");
  auto* windowOption =
      app.add_option("--window-from", options.windowFromHz,
                     "Impedance analysis: from this frequency up, solve a window of the mesh around each port "
                     "instead of the reduced model (default 3e9; 0: the reduced model over the whole band)")
          ->type_name("HZ");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.action = CommandAction::help;
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::ParseError& error) {
    parsed.action = CommandAction::error;
    // Every other parse failure keeps CLI11's message, except that a repeated option is reworded.
    parsed.text = repeatedOptionText(error.what());
    return parsed;
  }
  if (version) {
    parsed.action = CommandAction::version;
    return parsed;
  }
  // Marks the parse as an error with the given message, and returns it so callers can write return
  // refuse(...).
  auto refuse = [&](const std::string& message) {
    parsed.action = CommandAction::error;
    parsed.text = message;
    return parsed;
  };
  // All four numbers are read before the error check. A later bad value overwrites an earlier
  // message, so of several bad ones only the last is reported.
  unsigned long long number = 0;
  std::string error;
  if (readWholeNumber(seed, number, error)) options.seed = static_cast<std::uint32_t>(number);
  if (readWholeNumber(digits, number, error)) options.digits = static_cast<int>(number);
  if (readWholeNumber(threads, number, error)) options.threads = static_cast<int>(number);
  if (readWholeNumber(scenarios, number, error)) options.scenarios = static_cast<std::uint32_t>(number);
  if (!error.empty()) return refuse(error);
  // An empty name would only fail after the whole simulation, when the
  // finished file cannot be renamed to it, or (for an option) be taken for
  // the option's absence.
  for (const auto& [option, name] : {std::pair<CLI::Option*, const std::string*>{droopOption, &options.droopMapFile},
                                     {reportOption, &options.reportFile},
                                     {spiceOption, &options.spiceFile},
                                     {paramsOption, &options.parameterFile},
                                     {npzOption, &options.npzFile},
                                     {padsOption, &options.padsFile},
                                     {loadsOption, &options.loadsFile}})
    if (option->count() > 0 && name->empty()) return refuse(option->get_name() + ": the file name is empty");
  // Only checked for exactly two names, the case that would run.
  if (options.files.size() == 2)
    for (size_t k = 0; k < 2; ++k)
      if (options.files[k].empty())
        return refuse(std::string(k == 0 ? "GRID" : "OUT") + ": the file name is empty");
  // --loads-mode on its own has nothing to act on.
  if (!loadsMode.empty() && options.loadsFile.empty()) return refuse("--loads-mode: needs --loads FILE");
  // Absent or "replace" both mean file loads only.
  options.randomLoadsToo = loadsMode == "add";
  options.errorEstimate = !noErrorEstimate;
  // An absent --supply keeps the default from settings. Otherwise "flat" sets flatSupplyMode and
  // "ramp" sets 1.
  if (!supply.empty()) options.supplyMode = supply == "flat" ? flatSupplyMode : 1;
  // 0 means generate the grid file, as describeCommandLine shows. The two flags exclude each
  // other, so the order of these assignments never matters.
  if (generate) options.reuseGridFile = 0;
  options.trapezoidal = integrator == "trapezoidal";
  // Records whether the integrator was named at all. Without a name, trapezoidal stays false, and
  // integratorGiven tells --accuracy it may choose.
  options.integratorGiven = !integrator.empty();
  if (noGenerate) options.reuseGridFile = 1;
  const std::string scenarioProblem = scenarioOptionProblem(options);
  if (!scenarioProblem.empty()) return refuse(scenarioProblem);
  // Ports are read in the order given. The first malformed port refuses the whole line.
  for (const std::string& text : impedancePorts) {
    std::pair<int, int> port;
    const std::string problem = readPort(text, port);
    if (!problem.empty()) return refuse(problem);
    options.impedancePorts.push_back(port);
  }
  // The options of the impedance analysis are refused without a port.
  if (impedanceOption->count() == 0) {
    if (frequenciesOption->count() > 0) return refuse("--frequencies: needs --impedance I,J");
    if (transferOption->count() > 0) return refuse("--transfer: needs --impedance I,J");
    if (windowOption->count() > 0) return refuse("--window-from: needs --impedance I,J");
  } else {
    // Also written as a negation, so NaN is refused; std::isfinite refuses infinity.
    if (!(options.windowFromHz >= 0) || !std::isfinite(options.windowFromHz))
      return refuse("--window-from: expected a frequency in Hz, 0 or more");
    // When --frequencies is absent, the defaults 1e6:5e10:200 in RunOptions stay.
    if (frequenciesOption->count() > 0) {
      const std::string problem = readFrequencies(frequencies, options);
      if (!problem.empty()) return refuse(problem);
    }
    // Options of the transient run that the impedance analysis has no use for.
    for (const char* name : {"--droop-map", "--loads", "--loads-mode", "--dt", "--accuracy", "--integrator",
                             "--reference", "--supply", "--scenarios", "--npz"})
      if (app.count(name) > 0) return refuse(std::string(name) + ": not an option of the impedance analysis (--impedance)");
  }
  // Every check has passed, so only the number of file names decides between run and usage.
  parsed.action = options.files.size() == 2 ? CommandAction::run : CommandAction::usage;
  return parsed;
}

std::vector<std::pair<std::string, std::string>> describeCommandLine(const ParsedCommandLine& parsed) {
  const RunOptions& o = parsed.options;
  auto given = [](bool on) { return std::string(on ? "given" : "not given"); };
  // std::to_chars gives the shortest form that round-trips, so "1e-12" and "0.000000000001"
  // describe alike.
  auto real = [](const std::optional<double>& value) {
    if (!value) return std::string("not given");
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, *value);
    return std::string(text, result.ptr);
  };
  std::string files;
  // Each name is quoted and made printable, separated by spaces.
  for (const std::string& f : o.files) files += (files.empty() ? "\"" : " \"") + printableBytes(f) + "\"";
  std::vector<std::pair<std::string, std::string>> list = {
      {"--help", given(parsed.action == CommandAction::help)},
      {"--version", given(parsed.action == CommandAction::version)},
      {"GRID OUT", files}};
  // Help, version, usage and error list only these three entries.
  if (parsed.action != CommandAction::run) return list;
  // The order is fixed, so two equivalent command lines give equal lists.
  const std::pair<std::string, std::string> options[] = {
      {"--seed", o.seed ? std::to_string(*o.seed) : "not given"},
      {"--supply", o.supplyMode == flatSupplyMode ? "flat" : "ramp"},
      {"--generate", o.reuseGridFile == 0 ? "generate" : "read the grid file"},
      {"--params", o.parameterFile},
      {"--droop-map", o.droopMapFile},
      {"--report", o.reportFile},
      {"--export-spice", o.spiceFile},
      {"--digits", std::to_string(o.digits)},
      {"--quiet", given(o.quiet)},
      {"--progress", given(o.progress)},
      {"--threads", o.threads > 0 ? std::to_string(o.threads) : "not given"},
      {"--reference", given(o.referenceKernel)},
      {"--integrator", !o.integratorGiven ? "not given" : o.trapezoidal ? "trapezoidal" : "adi"},
      {"--dt", real(o.dt)},
      {"--accuracy", real(o.accuracyPercent)},
      {"--pads", o.padsFile},
      {"--loads", o.loadsFile},
      {"--loads-mode", o.randomLoadsToo ? "add" : "replace"},
  };
  list.insert(list.end(), std::begin(options), std::end(options));
  return list;
}

std::string threadCountWarning(int threads, int cores) {
  // Empty when the count fits the cores, or when the core count is unknown (below 1). For example,
  // 16 threads on 8 cores gives the warning.
  if (threads <= cores || cores < 1) return {};
  return "--threads " + std::to_string(threads) + " is more than the " + countOf(cores, "core") +
         " available: the threads will take turns on them and the run will be slower, not faster";
}
