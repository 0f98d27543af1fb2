/*
 * Runs --scenarios: many runs of one mesh with consecutive load seeds, reduced into a probe
 * envelope, per-node droop statistics and each scenario's worst drop. runScenarios picks the first
 * seed, measures one shared step first when --accuracy is given, sizes memory from the grid header
 * alone and chooses how many scenarios run at once. OpenMP threads then take scenario indices from
 * an atomic counter. Finished outcomes wait in a map under one mutex and are reduced strictly in
 * index order, so the results do not depend on which thread finished first. writeScenarioOutputs
 * writes the table, droop map, report and archive from the reduction, commits them together and
 * prints the summary.
 */
#include "run/scenarios.h"

#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include "common/human_text.h"
#include "common/input_error.h"
#include "common/number_format.h"
#include "common/token_reader.h"
#include "grid/grid_file.h"
#include "model/settings.h"
#include "report/npz_file.h"
#include "report/scenario_outputs.h"
#include "report/scenario_stats.h"
#include "run/limits.h"
#include "run/run_npz.h"
#include "run/scenario_options.h"
#include "run/scenario_stages.h"
#include "run/stages.h"
#include "run/step_search.h"
#include "run/time_step.h"

RunOptions scenarioRunOptions(const RunOptions& options, std::uint32_t seed) {
  // Every scenario is the run of its seed; the outputs' names only ask the
  // observers for the droop map.
  RunOptions scenario = options;
  scenario.quiet = true;
  scenario.progress = false;
  scenario.droopMapFile = options.files[1];
  scenario.reportFile.clear();
  scenario.npzFile.clear();
  // Zero scenarios and a fixed seed turn these into the options of one ordinary run of that seed.
  scenario.scenarios = 0;
  scenario.seed = seed;
  return scenario;
}

// Goes through the single run's stages in the same order: mesh, design files, time step,
// integrator, observers, kernel, loop. The outcome keeps the probe trace and droop map rather than
// writing files.
ScenarioOutcome runScenario(const RunOptions& options, const RunContext& context, std::FILE* warnings) {
  RunOutputs noOutputs;  // a scenario writes nothing itself
  RandomGenerator generator;
  LoadedMesh mesh;
  readOrGenerateMesh(mesh, noOutputs, options, seedSource(options, context), generator);
  const DesignFiles design = readDesignFiles(options, mesh);
  chooseTimeStep(mesh, options, generator, design.padsOrNull());
  Integrator integrator = prepareIntegrator(mesh, options, design);
  if (warnings != nullptr) warnBeforeLoop(warnings, mesh, integrator, design);
  StepObservers observers = startObservers(options, context.err, false, mesh.state, mesh.schedule);
  selectIntegratorKernel(integrator, mesh.state, options.referenceKernel);
  runLoop(mesh, generator, integrator, observers);
  return scenarioOutcomeOf(mesh, std::move(observers.droop.nodes));
}

ScenarioOutcome scenarioOutcomeOf(LoadedMesh& mesh, std::vector<Extremes> droop) {
  ScenarioOutcome outcome;
  outcome.seed = mesh.seeds.loads;
  outcome.probeTrace = std::move(mesh.state.probeTrace);
  outcome.droop = std::move(droop);
  // With no droop tracked, the outcome still gets one empty Extremes per node, so the reduction
  // always sees a mesh-sized vector. A 4 x 3 mesh gets 12 entries. The product is taken in size_t
  // so large meshes do not overflow int.
  if (outcome.droop.empty()) outcome.droop.assign(static_cast<std::size_t>(mesh.state.nx) * mesh.state.ny, Extremes{});
  // Only scalars and the probe coordinates are copied into the shape. The trace was moved out
  // above, so `mesh` no longer holds it.
  LoadedMesh& shape = outcome.shape;
  shape.gridFile = mesh.gridFile;
  shape.header = mesh.header;
  shape.schedule = mesh.schedule;
  shape.seeds = mesh.seeds;
  shape.state.nx = mesh.state.nx;
  shape.state.ny = mesh.state.ny;
  shape.state.dt = mesh.state.dt;
  shape.state.probeI = mesh.state.probeI;
  shape.state.probeJ = mesh.state.probeJ;
  return outcome;
}

// Reads only the grid header, so memory can be estimated before any mesh is loaded.
ScenarioSize scenarioSize(const RunOptions& options) {
  TokenReader reader;
  openTokenReader(reader, options.files[0]);
  GridHeader header;
  try {
    header = readGridHeader(reader);
  } catch (...) {
    // The reader is closed on the failure path too, before the parse error is passed on.
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
  // --dt replaces the header's step before the schedule is derived, so the row count matches the
  // step the scenarios will take.
  if (options.dt) header.dt = *options.dt;
  const Schedule schedule = deriveSchedule(header.nx, header.ny, header.dt, header.tEnd, options.files[0].c_str());
  ScenarioSize size;
  size.nodes = static_cast<double>(header.nx) * header.ny;
  size.rows = schedule.totalSteps;
  size.probes = header.probeCount;
  size.stateBytes = estimateStateBytes(header.nx, header.ny, schedule.totalSteps, schedule.stepsPerPeriod,
                                       header.probeCount, header.dt, stateKindOf(options)) +
                    size.nodes * sizeof(Extremes);
  return size;
}

// Per node two extremes, the scenario, a sum and the lowest values kept for
// the percentile; the envelope's three values per row and probe; a few words
// per scenario.
double statisticsBytes(const ScenarioSize& size, std::uint32_t scenarios) {
  // The count is clamped to 2000000000 so it fits in an int before the cast; seeds allow up to
  // 4294967296 scenarios.
  const double keep = percentileRankFromLowest(static_cast<int>(std::min<std::uint32_t>(scenarios, 2000000000u)));
  // The envelope term, for example, is 3 doubles per row and probe: 1000 rows and 4 probes give
  // 96000 bytes.
  return size.nodes * (2 * sizeof(Extremes) + 4 + 8 + 8 * keep) + 3 * 8 * size.rows * size.probes +
         static_cast<double>(scenarios) * sizeof(ScenarioWorst);
}

namespace {

// A word of the command line, quoted for a POSIX shell when it needs it.
std::string shellWord(const std::string& word) {
  // A word made only of these characters stays bare. An empty word is always quoted, giving ''.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+=./:,@%") ==
                           std::string::npos)
    return word;
  std::string quoted = "'";
  // Each single quote becomes '\'' (close the quote, an escaped quote, reopen it), so it's becomes
  // 'it'\''s'.
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The single run that replays the scenario with `seed`, its table beside OUT.
std::string replayCommand(const RunOptions& o, std::uint32_t seed) {
  std::string command = "meshvolt --seed " + std::to_string(seed);
  auto add = [&](const std::string& option, const std::string& value) {
    command += " " + option + " " + shellWord(value);
  };
  if (o.trapezoidal) add("--integrator", "trapezoidal");
  // The supply is compared with the global ::supplyMode, and a mode equal to it is left off the
  // command.
  if (o.supplyMode != ::supplyMode) add("--supply", o.supplyMode == flatSupplyMode ? "flat" : "ramp");
  if (o.dt) add("--dt", formatReal(*o.dt, 17));
  if (o.accuracyPercent) add("--accuracy", formatReal(*o.accuracyPercent, 17));
  if (!o.padsFile.empty()) add("--pads", o.padsFile);
  if (!o.loadsFile.empty()) add("--loads", o.loadsFile);
  if (o.randomLoadsToo) add("--loads-mode", "add");
  if (o.referenceKernel) command += " --reference";
  if (o.digits != defaultDigits) add("--digits", std::to_string(o.digits));
  // The replay writes its table to OUT with ".seed<k>" appended, so out.csv with seed 42 becomes
  // out.csv.seed42 and the scenarios' table is kept.
  return command + " " + shellWord(o.files[0]) + " " + shellWord(o.files[1] + ".seed" + std::to_string(seed));
}

}  // namespace

namespace {

// --accuracy with scenarios: every scenario must share one step, so the
// search measures it once, on the first scenario's seed, and the scenarios
// run at that step with the integrator it chose: each is then the run
// `--seed k --dt <step>` (the replay command says so).
RunOptions measureScenarioStep(const RunOptions& options, const RunContext& context, std::uint64_t firstSeed,
                               ScenarioConcurrency& how) {
  // firstSeed has already passed the range check, so it fits in 32 bits.
  RunOptions first = scenarioRunOptions(options, static_cast<std::uint32_t>(firstSeed));
  RunOutputs noOutputs;
  RandomGenerator generator;
  LoadedMesh mesh;
  readOrGenerateMesh(mesh, noOutputs, first, seedSource(first, context), generator);
  const DesignFiles design = readDesignFiles(first, mesh);
  const StepChoice choice = chooseAccurateStep(mesh, first, generator, design);
  RunOptions shared = options;
  // When nothing was measured, --accuracy stays set and each scenario chooses its own step. If
  // those steps differ, reduceScenario refuses the run.
  if (!choice.measured) return shared;  // nothing droops: the fitted step, as before
  // The search is dropped and the step fixed, so no scenario searches again. The integrator is
  // read from `first` after the search and marked as given, so every scenario runs the pair the
  // measurement used.
  shared.accuracyPercent.reset();
  shared.dt = choice.dt;
  shared.trapezoidal = first.trapezoidal;
  shared.integratorGiven = true;
  how.stepChoice = "every scenario at the step measured on seed " + std::to_string(firstSeed) + ": " +
                   stepChoiceText(choice);
  how.stepReport = {{"percentOfDroop", choice.percent},
                    {"dt", choice.dt},
                    {"measuredOnSeed", firstSeed},
                    {"integrator", first.trapezoidal ? "trapezoidal" : "adi"},
                    {"measuredErrorPercent", choice.measuredAtStep ? 100.0 * choice.stepError : 100.0 * choice.expected},
                    {"pilotSeconds", choice.pilotSeconds},
                    {"why", stepChoiceText(choice)}};
  return shared;
}

}  // namespace

std::uint64_t firstScenarioSeed(const RunOptions& options, const RunContext& context) {
  // Without --seed, the clock is cut to its low 32 bits so the seed fits the scenarios' 32-bit
  // seeds. A clock seed near the top can still fail the range check when many scenarios follow it.
  const std::uint64_t firstSeed =
      options.seed ? *options.seed : static_cast<std::uint64_t>(static_cast<std::uint32_t>(context.clock()));
  const std::string range = seedRangeProblem(firstSeed, options.scenarios);
  if (!range.empty()) throw InputError(range);
  return firstSeed;
}

void checkScenarioLimits(const RunOptions& options, const ScenarioSize& size, std::uint32_t count, int concurrent,
                         double available) {
  const double results = statisticsBytes(size, count);
  // Each concurrent scenario needs its own state, but the results are needed once. For example, 4
  // concurrent states of 50 MB plus 10 MB of statistics need 210 MB.
  const double need = concurrent * size.stateBytes + results;
  if (need > available)
    throw InputError("--scenarios: " + std::to_string(count) + " scenarios of " + options.files[0] + " need about " +
                     humanBytes(need) + " of memory (" + humanBytes(size.stateBytes) + " a scenario, " +
                     humanBytes(results) + " for the statistics), more than the " + humanBytes(available) +
                     " available");
  constexpr double tooManyNodeSteps = 1e18;  // decades of computing at a nanosecond each
  // For example, 2e6 scenarios of a 1e6-node mesh over 1e6 rows make 2e18 node-steps and are
  // refused.
  if (static_cast<double>(count) * size.nodes * size.rows > tooManyNodeSteps)
    throw InputError("--scenarios: " + std::to_string(count) + " scenarios of " + options.files[0] + " are " +
                     humanReal(static_cast<double>(count) * size.nodes * size.rows) +
                     " node-steps, decades of computing; run fewer");
}

void reduceScenario(ScenarioReduction& r, ScenarioOutcome& o) {
  // The first outcome in seed order fixes the shape and sizes the envelope, the node statistics
  // and the list of worsts. Every later outcome is only compared with it.
  if (r.reduced == 0) {
    r.shape = std::move(o.shape);
    startEnvelope(r.envelope, r.shape.schedule.totalSteps, static_cast<int>(r.shape.state.probeI.size()));
    startNodeStats(r.stats, o.droop.size(), static_cast<int>(r.count));
    r.worsts.reserve(r.count);
  } else if (o.shape.schedule.totalSteps != r.shape.schedule.totalSteps ||
             o.shape.schedule.timeScale != r.shape.schedule.timeScale) {
    throw InputError("--scenarios: seed " + std::to_string(o.seed) + " ran with another time step than seed " +
                     std::to_string(r.firstSeed) + " (--accuracy chose it); give --dt");
  }
  includeEnvelope(r.envelope, o.probeTrace);
  includeNodeStats(r.stats, o.droop);
  ScenarioWorst w;
  w.seed = o.seed;
  w.node = worstDroopOf(o.droop.data(), o.droop.size(), 0);
  // A negative lowestAt marks a scenario with no sample, whose drop is NaN. Otherwise the drop is
  // vdd minus the lowest voltage: a lowest of 0.93 under a vdd of 1.0 gives 0.07.
  w.drop = w.node.extremes.lowestAt < 0 ? std::nan("") : vdd - w.node.extremes.lowest;
  r.worsts.push_back(w);
  // `reduced` is also the index the next outcome must have.
  ++r.reduced;
}

void runScenarios(const RunOptions& asked, const RunContext& context) {
  const auto start = std::chrono::steady_clock::now();
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the largest block freed, so once the
  // first scenario has freed its arrays the later ones' come from the
  // threads' heaps; scenarios of different threads interleave there and the
  // heaps keep the high-water mark of both, peak memory growing with the
  // number of scenarios (140 MB instead of 99 MB for 24 scenarios of a
  // 256 x 256 mesh on two threads). Pinned at its default, every large array
  // is mapped and unmapped with its scenario.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  useThreads(context.err, asked.threads);
  RunOutputs outputs;
  openRunOutputs(outputs, asked);
  const std::uint64_t firstSeed = firstScenarioSeed(asked, context);
  const std::uint32_t count = asked.scenarios;
  ScenarioConcurrency how;
  // The step is measured once, before any thread starts, so every scenario shares it.
  const RunOptions options = asked.accuracyPercent ? measureScenarioStep(asked, context, firstSeed, how) : asked;

  // Side by side when there is a scenario for every thread; memory for as
  // many concurrent scenarios as run at once, counted before any starts.
  const int threads = omp_get_max_threads();
  // Scenarios run side by side only when there is one for every thread. With 8 threads, 5
  // scenarios run one after another, each using all threads, while 20 run 8 at a time.
  int concurrent = count >= static_cast<std::uint32_t>(threads) && threads > 1 ? threads : 1;
  const ScenarioSize size = scenarioSize(options);
  const double available = availableMemoryBytes();
  const double results = statisticsBytes(size, count);
  while (concurrent > 1 && concurrent * size.stateBytes + results > available) --concurrent;
  // The hard limit is checked for one scenario at a time: if even that does not fit, the run is
  // refused.
  checkScenarioLimits(options, size, count, 1, available);

  // `next` hands out each index once. `stop` keeps new scenarios from starting after an error,
  // while scenarios already running finish.
  std::atomic<std::uint32_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // The map is ordered by index, so begin() is always the lowest scenario still waiting.
  std::map<std::uint32_t, ScenarioOutcome> finished;  // waiting for their turn in the reduction
  std::map<std::uint32_t, std::exception_ptr> errors;
  ScenarioReduction reduction;
  reduction.firstSeed = firstSeed;
  reduction.count = count;

#pragma omp parallel num_threads(concurrent)
  {
    // Each side-by-side scenario runs single-threaded: its kernels then ask
    // for no threads of their own.
    if (concurrent > 1) omp_set_num_threads(1);
    for (;;) {
      const std::uint32_t k = next.fetch_add(1);
      // `stop` is checked after an index is taken, so a thread that sees an error leaves without
      // running its index.
      if (k >= count || stop.load()) break;
      const RunOptions scenarioOptions = scenarioRunOptions(options, static_cast<std::uint32_t>(firstSeed + k));
      ScenarioOutcome outcome;
      try {
        // Only scenario 0 prints the pre-loop advisories, so they appear once.
        outcome = runScenario(scenarioOptions, context, k == 0 ? context.err : nullptr);
      } catch (...) {
        outcome.error = std::current_exception();
      }
      // The lock covers recording errors and the whole reduction, so the reduction runs on one
      // thread at a time.
      const std::lock_guard<std::mutex> lock(mutex);
      if (outcome.error) {
        errors[k] = outcome.error;
        stop = true;
        // Going back to the loop, the thread finds `stop` set and leaves.
        continue;
      }
      finished.emplace(k, std::move(outcome));
      // Reduction in scenario order, under the mutex.
      while (errors.empty() && !finished.empty() && finished.begin()->first == reduction.reduced) {
        try {
          reduceScenario(reduction, finished.begin()->second);
        } catch (...) {
          // `reduced` is the index of the outcome that failed, since it has not been incremented
          // yet.
          errors[reduction.reduced] = std::current_exception();
          stop = true;
          break;
        }
        finished.erase(finished.begin());
      }
    }
  }
  // The error of the lowest scenario index is rethrown, not the one that happened first in time.
  if (!errors.empty()) std::rethrow_exception(errors.begin()->second);
  how.concurrent = concurrent;
  how.how = concurrent > 1 ? std::to_string(concurrent) + " side by side, one per thread" : "one after another";
  // The time includes any step measurement and every scenario, from the start to the last
  // reduction.
  how.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writeScenarioOutputs(outputs, options, context, reduction, how);
}

void writeScenarioOutputs(RunOutputs& outputs, const RunOptions& options, const RunContext& context,
                          const ScenarioReduction& reduction, const ScenarioConcurrency& how) {
  const std::uint64_t firstSeed = reduction.firstSeed;
  const std::uint32_t count = reduction.count;
  const LoadedMesh& shape = reduction.shape;
  const ProbeEnvelope& envelope = reduction.envelope;
  const NodeScenarioStats& stats = reduction.stats;
  const std::vector<ScenarioWorst>& worsts = reduction.worsts;
  // This is wall-clock seconds for all the scenarios, not a per-step time.
  const double stepSeconds = how.seconds;
  const int concurrent = how.concurrent;
  // The outputs, from the reduced results alone.
  const double timeScale = shape.schedule.timeScale;
  const int nx = shape.state.nx;
  const int ny = shape.state.ny;
  const std::vector<double> mean = envelopeMean(envelope);
  const std::vector<double> nodeMean = nodeMeanLowest(stats);
  const std::vector<double> nodeP95 = nodePercentileLowest(stats);
  writeEnvelopeTable(outputs.table, shape.state.probeI, shape.state.probeJ, envelope, mean, timeScale, options.digits);
  if (outputs.wantDroopMap)
    writeScenarioDroopMap(outputs.droopMap, stats, nodeMean, nodeP95, static_cast<std::uint32_t>(firstSeed), nx, ny,
                          timeScale, options.digits);
  const std::size_t worstIndex = worstScenario(worsts);
  const ScenarioWorst& worst = worsts[worstIndex];
  const nlohmann::json scenarioSettings = {{"scenarios", count},
                                           {"firstSeed", firstSeed},
                                           {"lastSeed", firstSeed + count - 1},
                                           {"percentile", "nearest-rank 95th percentile of the drop"}};
  if (outputs.wantReport) {
    nlohmann::json report = {{"grid", shape.gridFile},
                             {"nx", nx},
                             {"ny", ny},
                             {"timeSteps", shape.schedule.totalSteps},
                             {"timeStepPs", timeScale},
                             {"integrator", options.trapezoidal ? "trapezoidal" : "adi"},
                             {"scenarios", scenarioReport(worsts, ny, timeScale)},
                             {"replay", replayCommand(options, worst.seed)},
                             {"concurrentScenarios", concurrent},
                             {"wallSeconds", stepSeconds}};
    if (!how.stepChoice.empty()) report["accuracy"] = how.stepReport;
    writeAtomicFile(outputs.report, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  if (outputs.wantNpz) {
    // Each node gets the worst scenario's lowest from stats.worst and the highest over all
    // scenarios from stats.highest.
    DroopMap combined;  // the worst lowest and the highest of every node, with their samples
    combined.nodes.resize(stats.nodes);
    for (std::size_t k = 0; k < stats.nodes; ++k) {
      combined.nodes[k] = stats.worst[k];
      combined.nodes[k].highest = stats.highest[k].highest;
      combined.nodes[k].highestAt = stats.highest[k].highestAt;
    }
    const SimulationState& probes = shape.state;
    const RunNpzData data = runNpzData(probes, shape.schedule, combined);
    std::vector<NpzArray> arrays = runNpzArrays(data, nx, ny);
    std::vector<std::int64_t> seeds(count), worstSeed(stats.nodes), worstNode(2 * static_cast<std::size_t>(count));
    std::vector<double> drops(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      seeds[k] = static_cast<std::int64_t>(firstSeed + k);
      drops[k] = worsts[k].drop;
      // Nodes are numbered i * ny + j, so with ny 100 node 250 becomes (2, 50).
      worstNode[2 * k] = static_cast<std::int64_t>(worsts[k].node.node / static_cast<std::size_t>(ny));
      worstNode[2 * k + 1] = static_cast<std::int64_t>(worsts[k].node.node % static_cast<std::size_t>(ny));
    }
    // The per-node worst scenario is an index from zero; adding firstSeed turns it into that
    // scenario's seed.
    for (std::size_t k = 0; k < stats.nodes; ++k) worstSeed[k] = static_cast<std::int64_t>(firstSeed) + stats.worstScenario[k];
    const std::vector<double>& vminWorst = data.vmin;  // the worst scenario's lowest, NaN where none
    const std::vector<std::size_t> meshShape{static_cast<std::size_t>(nx), static_cast<std::size_t>(ny)};
    const std::vector<std::size_t> rowShape{static_cast<std::size_t>(envelope.rows),
                                            static_cast<std::size_t>(envelope.probes)};
    auto f8 = [](const char* name, const std::vector<double>& v, std::vector<std::size_t> shape) {
      return NpzArray{name, "<f8", std::move(shape), v.data(), v.size() * sizeof(double)};
    };
    // Integer arrays are 8 bytes per element.
    arrays.push_back(NpzArray{"seeds", "<i8", {count}, seeds.data(), seeds.size() * 8});
    arrays.push_back(f8("envelope_min", envelope.lowest, rowShape));
    arrays.push_back(f8("envelope_max", envelope.highest, rowShape));
    arrays.push_back(f8("envelope_mean", mean, rowShape));
    arrays.push_back(f8("vmin_worst", vminWorst, meshShape));
    arrays.push_back(NpzArray{"vmin_worst_seed", "<i8", meshShape, worstSeed.data(), worstSeed.size() * 8});
    arrays.push_back(f8("vmin_mean", nodeMean, meshShape));
    arrays.push_back(f8("vmin_p95", nodeP95, meshShape));
    arrays.push_back(f8("scenario_worst_drop", drops, {count}));
    arrays.push_back(NpzArray{"scenario_worst_node", "<i8", {count, 2}, worstNode.data(), worstNode.size() * 8});
    writeNpz(outputs.npz, arrays, runSettingsJson(options, shape, scenarioSettings));
  }
  commitRunOutputs(outputs);
  // Quiet leaves out only the summary; the outputs are already committed.
  if (options.quiet) return;
  std::FILE* err = context.err;
  std::fprintf(err, "meshvolt: %s (seeds %llu to %llu) of a %d x %d mesh, %s each, in %s s, %s\n",
               countOf(count, "scenario").c_str(), static_cast<unsigned long long>(firstSeed),
               static_cast<unsigned long long>(firstSeed + count - 1), nx, ny,
               countOf(shape.schedule.totalSteps, "time step").c_str(), humanReal(stepSeconds, 3).c_str(),
               how.how.c_str());
  // fmin and fmax return the other argument when one is NaN, so scenarios with no sample do not
  // hide the range unless every drop is NaN.
  double smallest = worsts[0].drop, largest = worsts[0].drop;
  for (const ScenarioWorst& w : worsts) {
    smallest = std::fmin(smallest, w.drop);
    largest = std::fmax(largest, w.drop);
  }
  std::fprintf(err, "meshvolt: worst scenario: seed %u, %s mV below vdd at node (%zu,%zu) at %s ps; worst drops of "
                    "the scenarios from %s to %s mV\n",
               worst.seed, humanReal(worst.drop * 1e3, 4).c_str(), worst.node.node / static_cast<std::size_t>(ny),
               worst.node.node % static_cast<std::size_t>(ny),
               humanReal(worst.node.extremes.lowestAt * timeScale, 6).c_str(), humanReal(smallest * 1e3, 4).c_str(),
               humanReal(largest * 1e3, 4).c_str());
  if (!how.stepChoice.empty()) std::fprintf(err, "meshvolt: %s\n", how.stepChoice.c_str());
  std::fprintf(err, "meshvolt: replay it: %s\n", replayCommand(options, worst.seed).c_str());
  for (const WrittenFile& f : writtenFiles(outputs))
    std::fprintf(err, "meshvolt: wrote %s (%s)\n", f.name.c_str(), humanBytes(f.bytes).c_str());
}
