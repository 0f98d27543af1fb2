#include "run/run.h"

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "common/atomic_file.h"
#include "common/file_identity.h"
#include "common/input_error.h"
#include "common/interrupt.h"
#include "common/number_format.h"
#include "common/token_reader.h"
#include "grid/generator.h"
#include "grid/grid_file.h"
#include "grid/parameter_file.h"
#include "report/output_table.h"
#include "model/schedule.h"
#include "model/settings.h"
#include "report/spice_netlist.h"
#include "model/state.h"
#include "solver/time_loop.h"
#include "solver/assembly.h"
#include "solver/half_step_fast.h"
#include "solver/half_step_ref.h"
#include "solver/time_scale.h"
#include "solver/trapezoidal.h"
#include "solver/trapezoidal_loop.h"
#include "sources/continuous_loads.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"

namespace {

// The diagnostic load pulse of generator mode, in the working directory.
const std::string pulseFileName = "cur.txt";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string gigabytes(double bytes) {
  std::ostringstream text;
  text.precision(3);
  text << bytes / 1e9 << " GB";
  return text.str();
}

// Memory the machine can give this run, in bytes: MemAvailable (else the
// physical memory), and no more than an address-space limit (ulimit -v) allows.
double availableMemoryBytes() {
  double available = std::numeric_limits<double>::infinity();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  double kilobytes = 0;
  std::string unit;
  bool found = false;
  while (!found && meminfo >> key >> kilobytes >> unit)
    if (key == "MemAvailable:") {
      available = kilobytes * 1024.0;
      found = true;
    }
  if (!found) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) available = static_cast<double>(pages) * static_cast<double>(pageSize);
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    available = std::min(available, static_cast<double>(limit.rlim_cur));
  return available;
}

// Refuses a run whose arrays would not fit, before anything large is allocated.
void checkMemory(const std::string& fileName, const char* block, int nx, int ny, int probeCount,
                 const Schedule& schedule, double dt) {
  const double needed =
      estimateStateBytes(nx, ny, schedule.totalSteps, schedule.stepsPerPeriod, probeCount, dt);
  const double available = availableMemoryBytes();
  if (needed > available)
    throw InputError(fileName + ": " + block + ": a " + std::to_string(nx) + " x " + std::to_string(ny) +
                     " mesh with " + std::to_string(probeCount) + " probes over " +
                     std::to_string(schedule.totalSteps) + " steps needs about " + gigabytes(needed) +
                     " of memory, more than the " + gigabytes(available) + " available");
}

std::string probeName(const SimulationState& state, int p) {
  return probeLabel(state.probeI[p], state.probeJ[p]);
}

// Lowest and highest value of a series and the samples where they first occur.
struct Extremes {
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  int lowestAt = -1;
  int highestAt = -1;
};

void include(Extremes& e, double value, int sample) {
  if (value < e.lowest) {
    e.lowest = value;
    e.lowestAt = sample;
  }
  if (value > e.highest) {
    e.highest = value;
    e.highestAt = sample;
  }
}

// Every node's extremes over the samples the output table holds.
struct DroopMap {
  std::vector<Extremes> nodes;
};

void trackDroop(DroopMap& map, const SimulationState& state, int sample) {
  const size_t count = map.nodes.size();
  const double* v = state.v.data.data();
  for (size_t k = 0; k < count; ++k) include(map.nodes[k], v[k], sample);
}

void writeDroopMap(AtomicFile& out, const DroopMap& map, const SimulationState& state, double timeScale, int digits) {
  std::string text = "i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n";
  auto time = [&](int sample) { return sample < 0 ? std::nan("") : static_cast<double>(sample) * timeScale; };
  for (int i = 0; i < state.nx; ++i) {
    for (int j = 0; j < state.ny; ++j) {
      const Extremes& e = map.nodes[static_cast<size_t>(i) * state.ny + j];
      text += std::to_string(i) + '\t' + std::to_string(j) + '\t';
      for (double value : {e.lowestAt < 0 ? std::nan("") : e.lowest, time(e.lowestAt),
                           e.highestAt < 0 ? std::nan("") : e.highest, time(e.highestAt)}) {
        appendReal(text, value, digits);
        text += '\t';
      }
      text += '\n';
      if (text.size() > (1u << 20)) {
        writeAtomicFile(out, text);
        text.clear();
      }
    }
  }
  writeAtomicFile(out, text);
}

// One status line on a terminal, rewritten at most ten times a second.
struct Progress {
  bool enabled = false;
  std::FILE* err = nullptr;
  int totalSteps = 0;
  Clock::time_point start;
  Clock::time_point lastShown;
  bool shown = false;
};

void showProgress(Progress& progress, int sampleIndex) {
  const auto now = Clock::now();
  if (progress.shown && now - progress.lastShown < std::chrono::milliseconds(100)) return;
  progress.lastShown = now;
  progress.shown = true;
  const double elapsed = std::chrono::duration<double>(now - progress.start).count();
  const double rate = elapsed > 0 ? sampleIndex / elapsed : 0;
  const double left = rate > 0 ? (progress.totalSteps - sampleIndex) / rate : 0;
  std::fprintf(progress.err, "\r\033[Kmeshvolt: %5.1f%%  %.0f steps/s  %.0f s left",
               100.0 * sampleIndex / std::max(progress.totalSteps, 1), rate, left);
  std::fflush(progress.err);
}

void clearProgress(Progress& progress) {
  if (progress.shown) std::fputs("\r\033[K", progress.err);
}

// The literal half-steps with --reference, else the fast ones (bit for bit the
// same results). The fast kernel is prepared here; it no longer needs the
// branch values or the iLineSystems in their own layout, so they are released
// as it goes, to keep the peak memory down.
// How fast a run went.
struct RunFigures {
  double wallSeconds = 0;
  double steppingSeconds = 0;
  double nodeSteps = 0;
  int threads = 1;
  const char* kernel = "fast";

  double nodeStepsPerSecond() const { return steppingSeconds > 0 ? nodeSteps / steppingSeconds : 0.0; }
  double nsPerNodeStep() const { return nodeSteps > 0 ? steppingSeconds * 1e9 / nodeSteps : 0.0; }
};

// A blown-up mesh still writes its table; one warning says where it went wrong.
void warnOfNonFiniteProbes(std::FILE* err, const SimulationState& state, const Schedule& schedule) {
  int firstBad = -1;
  int badProbe = -1;
  for (int p = 0; p < static_cast<int>(state.probeI.size()); ++p)
    for (int n = 1; n <= schedule.totalSteps; ++n)
      if (!std::isfinite(state.probeTrace(p, n))) {
        if (firstBad < 0 || n < firstBad) {
          firstBad = n;
          badProbe = p;
        }
        break;
      }
  if (firstBad > 0)
    std::fprintf(err,
                 "meshvolt: warning: probe %s became non-finite at time step %d (%s ps): the element values make "
                 "the scheme unstable\n",
                 probeName(state, badProbe).c_str(), firstBad,
                 formatReal(static_cast<double>(firstBad) * schedule.timeScale).c_str());
}

// The error a run may show before the advisory speaks up, as a fraction of
// the droop.
constexpr double accuracyTarget = 0.01;

// `value` cut to two significant digits, never rounded up: a dt to use.
double roundedDown(double value) {
  const double unit = std::pow(10.0, std::floor(std::log10(value)) - 1);
  return std::floor(value / unit) * unit;
}

// The scheme stays stable however coarse dt is, so a dt too coarse for the
// mesh's fast LC modes gives smooth, plausible and wrong waveforms. One
// warning says so, with the figure and the dt that would do.
void adviseOnAccuracy(std::FILE* err, const std::string& gridFile, double dt, const TimeScale& scale) {
  if (!(scale.seconds > 0) || !std::isfinite(scale.seconds)) return;
  const double expected = expectedErrorFraction(dt, scale.seconds);
  if (!(expected > accuracyTarget)) return;
  std::fprintf(err,
               "meshvolt: warning: %s: dt %s ps is coarse for the mesh's fastest natural time scale, %s = %s ps at "
               "%c-branch (%d,%d): expect errors of about %s %% of the droop; dt <= %s ps keeps them under 1 %%\n",
               gridFile.c_str(), formatReal(dt / timeUnit, 3).c_str(),
               scale.oscillatory ? "sqrt(L*C)" : "its damped R-L-C time", formatReal(scale.seconds / timeUnit, 3).c_str(),
               scale.xBranch ? 'x' : 'y', scale.i, scale.j, formatReal(expected * 100, 2).c_str(),
               formatReal(roundedDown(dtForErrorFraction(scale.seconds, accuracyTarget) / timeUnit)).c_str());
}

// The end-of-run summary on standard error.
void printSummary(std::FILE* err, const SimulationState& state, const Schedule& schedule, const RunFigures& figures,
                  const std::vector<Extremes>& probeExtremes, const std::string& outputFile) {
  const int probeCount = static_cast<int>(probeExtremes.size());
  std::fprintf(err, "meshvolt: %d x %d mesh, %d time steps of %s ps (%s ps simulated), %d probe%s\n", state.nx,
               state.ny, schedule.totalSteps, formatReal(schedule.timeScale).c_str(),
               formatReal(schedule.totalSteps * schedule.timeScale).c_str(), probeCount, probeCount == 1 ? "" : "s");
  std::fprintf(err,
               "meshvolt: %.3f s wall, %.3f s stepping, %.3g node-steps/s (%.2f ns per node-step, %d thread%s, "
               "%s kernel)\n",
               figures.wallSeconds, figures.steppingSeconds, figures.nodeStepsPerSecond(), figures.nsPerNodeStep(),
               figures.threads, figures.threads == 1 ? "" : "s", figures.kernel);
  for (int p = 0; p < probeCount; ++p) {
    const Extremes& e = probeExtremes[p];
    if (e.lowestAt < 0) continue;
    std::fprintf(err, "meshvolt: %s lowest %s V at %s ps, worst drop below vdd %s mV\n", probeName(state, p).c_str(),
                 formatReal(e.lowest).c_str(), formatReal(e.lowestAt * schedule.timeScale).c_str(),
                 formatReal((vdd - e.lowest) * 1e3).c_str());
  }
  std::fprintf(err, "meshvolt: wrote %s\n", outputFile.c_str());
}

// The JSON summary of --report, but for the run settings the caller adds.
nlohmann::json buildReport(const SimulationState& state, const GridHeader& header, const Schedule& schedule,
                           const RunFigures& figures, const std::vector<Extremes>& probeExtremes,
                           const DroopMap& droop, const std::string& gridFile) {
  const int ny = state.ny;
  nlohmann::json report;
  report["mesh"] = {
      {"nx", state.nx}, {"ny", ny}, {"nodes", static_cast<long long>(state.nx) * ny}, {"gridFile", gridFile}};
  report["schedule"] = {{"dt", header.dt},
                        {"tEnd", header.tEnd},
                        {"stepsPerPeriod", schedule.stepsPerPeriod},
                        {"halfPeriodCount", schedule.halfPeriodCount},
                        {"totalSteps", schedule.totalSteps},
                        {"timeScalePs", schedule.timeScale},
                        {"rampSteps", schedule.rampSteps},
                        {"simulatedSeconds", schedule.totalSteps * header.dt}};
  report["threads"] = figures.threads;
  report["kernel"] = figures.kernel;
  report["wallSeconds"] = figures.wallSeconds;
  report["steppingSeconds"] = figures.steppingSeconds;
  report["nodeStepsPerSecond"] = figures.nodeStepsPerSecond();
  report["nsPerNodeStep"] = figures.nsPerNodeStep();
  nlohmann::json probes = nlohmann::json::array();
  for (int p = 0; p < static_cast<int>(probeExtremes.size()); ++p) {
    const Extremes& e = probeExtremes[p];
    nlohmann::json entry = {{"name", probeName(state, p)}, {"i", state.probeI[p]}, {"j", state.probeJ[p]}};
    if (e.lowestAt >= 0) {
      entry["vMin"] = e.lowest;
      entry["timeMinPs"] = e.lowestAt * schedule.timeScale;
      entry["vMax"] = e.highest;
      entry["timeMaxPs"] = e.highestAt * schedule.timeScale;
      entry["worstDrop"] = vdd - e.lowest;
    }
    probes.push_back(entry);
  }
  report["probes"] = probes;
  if (!droop.nodes.empty()) {
    size_t worst = 0;
    for (size_t k = 1; k < droop.nodes.size(); ++k)
      if (droop.nodes[k].lowest < droop.nodes[worst].lowest) worst = k;
    const Extremes& e = droop.nodes[worst];
    if (e.lowestAt >= 0)
      report["worstNode"] = {{"i", static_cast<int>(worst / ny)},
                             {"j", static_cast<int>(worst % ny)},
                             {"vMin", e.lowest},
                             {"timeMinPs", e.lowestAt * schedule.timeScale},
                             {"worstDrop", vdd - e.lowest}};
  }
  return report;
}

// The trapezoidal integrator's set-up: the supply pad held, its system and
// multigrid hierarchy built, and the loads in continuous time from the same
// seed as the pulse templates. Meshes of 40000 nodes and more share each
// sweep among the threads.
void prepareTrapezoidalRun(TrapezoidalMesh& mesh, ContinuousLoads& loads, const SimulationState& state,
                           std::uint32_t pulseSeed) {
  const bool parallel = static_cast<long long>(state.nx) * state.ny >= 40000;
  prepareTrapezoidal(mesh, state.nx, state.ny, state.rX, state.lX, state.rY, state.lY, state.cNode, state.dt, {0},
                     parallel);
  drawContinuousLoads(loads, state.nx, state.ny, pulseSeed);
}

std::string solverFailure(const std::string& gridFile, const TrapezoidalMesh& mesh, const TrapezoidalLoopResult& loop,
                          const Schedule& schedule) {
  const std::string where = gridFile + ": trapezoidal step " + std::to_string(loop.failedStep) + " (at " +
                            formatReal(loop.failedStep * schedule.timeScale) + " ps): ";
  if (!loop.finite)
    return where + "the linear solver met an infinite or undefined value after " + std::to_string(loop.iterations) +
           " iterations: the element values are beyond double precision; no output was written";
  return where + "the linear solver did not converge in " + std::to_string(loop.iterations) +
         " iterations (error estimate " + formatReal(loop.errorEstimate, 3) + " V, tolerance " +
         formatReal(mesh.tolerance, 3) + " V); no output was written";
}

void printSolverSummary(std::FILE* err, const TrapezoidalMesh& mesh) {
  std::fprintf(err, "meshvolt: trapezoidal rule, %s conjugate-gradient iterations per step on average (at most %d)\n",
               formatReal(mesh.steps > 0 ? static_cast<double>(mesh.iterations) / mesh.steps : 0.0, 3).c_str(),
               mesh.mostIterations);
}

HalfStepKernel selectKernel(SimulationState& state, bool reference) {
  if (reference) return HalfStepKernel{firstHalfStep, secondHalfStep};
  prepareFastKernel(state, true);
  return HalfStepKernel{fastFirstHalfStep, fastSecondHalfStep};
}

// Before a large allocation, makes sure the file can hold the body its header
// announces: a header of 25 bytes naming a billion probes would otherwise
// have the run fill gigabytes before it finds the file ends. Every value of
// the body takes at least one character and one separator. Small meshes go
// straight to the body, whose reader says where the file ended.
void checkBodyFits(const TokenReader& reader, const GridHeader& header, const Schedule& schedule) {
  constexpr double largeState = 64.0 * 1024 * 1024;
  const int nx = header.nx;
  const int ny = header.ny;
  if (estimateStateBytes(nx, ny, schedule.totalSteps, schedule.stepsPerPeriod, header.probeCount, header.dt) <
      largeState)
    return;
  const long long left = bytesLeft(reader);
  if (left < 0) return;
  const long long nodes = static_cast<long long>(nx) * ny;
  const long long branches = (static_cast<long long>(nx) - 1) * ny + static_cast<long long>(nx) * (ny - 1);
  const long long values = 2LL * header.probeCount + 2 * branches + nodes;
  const long long needed = 2 * values - 1;
  if (left < needed)
    throw InputError(reader.fileName + ": header: announces " + std::to_string(header.probeCount) + " probes and a " +
                     std::to_string(nx) + " x " + std::to_string(ny) + " mesh, " + std::to_string(values) +
                     " values that need at least " + std::to_string(needed) + " bytes, but only " +
                     std::to_string(left) + " bytes follow the header");
}

}  // namespace

RunContext systemRunContext() {
  RunContext context;
  context.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  context.errIsTerminal = isatty(fileno(stderr)) != 0;
  return context;
}

RunResult runSimulation(const RunOptions& options, const RunContext& context) {
  const auto runStart = Clock::now();
  const std::string& gridFile = options.files[0];
  const std::string& outputFile = options.files[1];
  const int digits = options.digits;
  if (options.threads > 0) omp_set_num_threads(options.threads);

  // An output under the name of an input would destroy it, and two outputs
  // under one name would leave only the last: refuse before touching anything.
  const bool generating = options.reuseGridFile == 0;
  std::vector<FileRole> inputs;
  std::vector<FileRole> outputs;
  if (generating) {
    inputs.push_back({"parameter file", options.parameterFile});
    outputs.push_back({"generated grid file", gridFile});
    outputs.push_back({"load pulse file", pulseFileName});
  } else {
    inputs.push_back({"grid file", gridFile});
  }
  outputs.push_back({"output table", outputFile});
  if (!options.droopMapFile.empty()) outputs.push_back({"droop map", options.droopMapFile});
  if (!options.reportFile.empty()) outputs.push_back({"report", options.reportFile});
  if (!options.spiceFile.empty()) outputs.push_back({"netlist", options.spiceFile});
  checkOutputsDistinct(inputs, outputs);

  // Open every output first: a location that cannot be written is reported
  // before a grid file is generated or any simulation time is spent, and
  // nothing appears under these names until the whole run has succeeded.
  AtomicFile table;
  openAtomicFile(table, outputFile);
  AtomicFile droopFile;
  if (!options.droopMapFile.empty()) openAtomicFile(droopFile, options.droopMapFile);
  AtomicFile reportFile;
  if (!options.reportFile.empty()) openAtomicFile(reportFile, options.reportFile);
  AtomicFile spiceFile;
  const bool wantSpice = !options.spiceFile.empty();
  if (wantSpice) openAtomicFile(spiceFile, options.spiceFile);

  // Every seeding point takes the calendar second, or the user's seed.
  auto seedNow = [&]() -> std::uint32_t {
    return static_cast<std::uint32_t>(options.seed ? *options.seed : static_cast<std::uint64_t>(context.clock()));
  };
  nlohmann::json seeds = nlohmann::json::object();

  // In generator mode the new grid file and cur.txt stay temporary until the
  // end: a run that fails or is stopped keeps the previous ones. The mesh is
  // read back from the temporary grid file.
  RandomGenerator generator;
  AtomicFile generatedGrid;
  AtomicFile pulseFile;
  TokenReader reader;
  if (generating) {
    const GridParameters parameters = readParameterFile(options.parameterFile);
    // Checked from the parameters, before gigabytes of grid file are written.
    const Schedule planned =
        deriveSchedule(parameters.nx, parameters.ny, parameters.dt, parameters.tEnd, options.parameterFile.c_str());
    checkMemory(options.parameterFile, "parameters", parameters.nx, parameters.ny, parameters.probeCount, planned,
                parameters.dt);
    openAtomicFile(generatedGrid, gridFile);
    openAtomicFile(pulseFile, pulseFileName);
    const std::uint32_t gridSeed = seedNow();
    writeGridFile(parameters, generatedGrid, generator, gridSeed);
    flushAtomicFile(generatedGrid);
    seeds["grid"] = gridSeed;
    openTokenReader(reader, atomicFileReadPath(generatedGrid));
    reader.fileName = gridFile;
  } else {
    openTokenReader(reader, gridFile);
  }
  GridHeader header = readGridHeader(reader);
  if (options.dt) header.dt = *options.dt;
  const int nx = header.nx;
  const int ny = header.ny;
  const double dt = header.dt;
  const Schedule schedule = deriveSchedule(nx, ny, dt, header.tEnd, gridFile.c_str());
  checkMemory(gridFile, "header", nx, ny, header.probeCount, schedule, dt);
  checkBodyFits(reader, header, schedule);

  SimulationState state;
  state.dt = dt;
  allocateState(state, nx, ny, schedule.jInnerCount, schedule.iInnerCount, schedule.totalSteps, schedule.rampSteps,
                schedule.stepsPerPeriod, header.probeCount, vdd, options.supplyMode, generator);
  buildSupplyRamp(state.supplyRamp, dt, rampTime, schedule.rampSteps, vdd, options.supplyMode);
  const std::uint32_t pulseSeed = seedNow();
  seeds["loads"] = pulseSeed;
  buildPulseTemplates(state.pulseTemplate, nx, ny, schedule.stepsPerPeriod, dt, generator, pulseSeed);

  readGridBody(reader, state);
  closeTokenReader(reader);

  if (generating) {
    // Diagnostic: the load pulse of node (1,1) over one half period.
    std::string text;
    for (int k = 0; k < schedule.stepsPerPeriod; ++k) {
      appendReal(text, pulseSample(state.pulseTemplate, 1 * ny + 1, k));
      text += '\n';
    }
    writeAtomicFile(pulseFile, text);
  }

  const bool trapezoidal = options.trapezoidal;
  if (!trapezoidal) {
    assembleLineSystems(state.jLineSystems, state.iLineSystems, nx, ny, state.rX, state.lX, state.rY, state.lY,
                        state.cNode, dt);
    factorLineSystems(state.jLineSystems, state.iLineSystems, nx, ny);
  }

  if (schedule.stepsPerPeriod == 0 && schedule.halfPeriodCount > 0)
    std::fprintf(context.err,
                 "meshvolt: warning: %s: dt is longer than half a clock period, so no time step fits in a half "
                 "clock period; the table has no data rows\n",
                 gridFile.c_str());

  // The netlist's circuit part needs the element values and the starting
  // voltages, which the fast kernel's preparation and the loop take away.
  SwitchingHistory switching;
  if (wantSpice) {
    const std::string title = "meshvolt " + gridFile + ": " + std::to_string(nx) + " x " + std::to_string(ny) +
                              " mesh, " + std::to_string(schedule.totalSteps) + " time steps of " +
                              formatReal(schedule.timeScale) + " ps, " +
                              (options.supplyMode == flatSupplyMode ? "flat" : "ramp") + " supply, seed " +
                              std::to_string(pulseSeed);
    writeAtomicFile(spiceFile, spiceNetlistHead(state, schedule, options.supplyMode, vdd, title));
  }

  DroopMap droop;
  const bool wantDroop = !options.droopMapFile.empty();
  if (wantDroop && schedule.totalSteps > 0) {
    droop.nodes.assign(static_cast<size_t>(nx) * ny, Extremes{});
    trackDroop(droop, state, 0);
  }
  Progress progress;
  progress.enabled = !options.quiet && (options.progress || context.errIsTerminal) && schedule.totalSteps > 0;
  progress.err = context.err;
  progress.totalSteps = schedule.totalSteps;
  progress.start = Clock::now();

  StepObserver observer;
  const int stepsPerHalfPeriod = schedule.stepsPerPeriod / 2;
  if (!droop.nodes.empty() || progress.enabled || wantSpice) {
    observer = [&](const SimulationState& s, int sampleIndex) {
      if (!droop.nodes.empty() && sampleIndex < schedule.totalSteps) trackDroop(droop, s, sampleIndex);
      // The first step of a half period: the switching just drawn holds for all of it.
      if (wantSpice && (sampleIndex - 1) % stepsPerHalfPeriod == 0)
        recordSwitching(switching, s, (sampleIndex - 1) / stepsPerHalfPeriod);
      if (progress.enabled) showProgress(progress, sampleIndex);
    };
  }

  // Said before the loop, so that a long run can be stopped and started
  // again with a finer dt.
  if (schedule.totalSteps > 0 && !trapezoidal)
    adviseOnAccuracy(context.err, gridFile, dt,
                     fastestTimeScale(nx, ny, state.rX, state.lX, state.rY, state.lY, state.cNode));

  TrapezoidalMesh trapezoidalMesh;
  ContinuousLoads continuousLoads;
  HalfStepKernel kernel{};
  if (trapezoidal) {
    prepareTrapezoidalRun(trapezoidalMesh, continuousLoads, state, pulseSeed);
  } else {
    kernel = selectKernel(state, options.referenceKernel);
  }
  const auto loopStart = Clock::now();
  // A signal now only stops the loop after the step in hand; the run then
  // unwinds and its temporary files go with it.
  setInterruptsDeferred(true);
  int stepsDone = 0;
  if (trapezoidal) {
    const TrapezoidalLoopResult loop =
        runTrapezoidalLoop(state, trapezoidalMesh, continuousLoads, schedule, generator, vdd, options.supplyMode,
                           observer, [] { return pendingInterrupt() != 0; });
    stepsDone = loop.stepsDone;
    if (loop.failed) {
      setInterruptsDeferred(false);
      clearProgress(progress);
      throw InputError(solverFailure(gridFile, trapezoidalMesh, loop, schedule));
    }
  } else {
    stepsDone =
        runTimeLoop(state, schedule, generator, vdd, kernel, observer, [] { return pendingInterrupt() != 0; });
  }
  setInterruptsDeferred(false);
  const double loopSeconds = secondsSince(loopStart);
  clearProgress(progress);
  if (pendingInterrupt() != 0) throw RunInterrupted{pendingInterrupt(), stepsDone, schedule.totalSteps};

  writeOutputTable(table, state.probeI, state.probeJ, state.probeTrace, schedule.totalSteps, schedule.timeScale,
                   digits);
  if (!options.droopMapFile.empty()) {
    if (droop.nodes.empty()) droop.nodes.assign(static_cast<size_t>(nx) * ny, Extremes{});
    writeDroopMap(droopFile, droop, state, schedule.timeScale, digits);
  }
  if (wantSpice) {
    switching.ofNode.resize(static_cast<size_t>(nx) * ny);
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) {
        const auto& switches = switching.ofNode[static_cast<size_t>(i) * ny + j];
        if (!switches.empty())
          writeAtomicFile(spiceFile, spiceLoadSource(state.pulseTemplate, switches, i, j, ny, schedule.stepsPerPeriod,
                                                     dt));
      }
    writeAtomicFile(spiceFile, spiceNetlistEnd);
  }

  warnOfNonFiniteProbes(context.err, state, schedule);

  // Per probe extremes over the rows of the table.
  const int probeCount = header.probeCount;
  std::vector<Extremes> probeExtremes(static_cast<size_t>(probeCount));
  for (int p = 0; p < probeCount; ++p)
    for (int n = 0; n < schedule.totalSteps; ++n) include(probeExtremes[p], state.probeTrace(p, n), n);

  RunFigures figures;
  figures.wallSeconds = secondsSince(runStart);
  figures.steppingSeconds = loopSeconds;
  figures.nodeSteps = static_cast<double>(nx) * ny * schedule.totalSteps;
  // The literal kernel runs on one thread, and so do small meshes on the fast one.
  const bool parallelRun = trapezoidal ? trapezoidalMesh.parallel
                                      : !options.referenceKernel &&
                                            static_cast<long long>(nx) * ny >= state.fastKernel.parallelNodes;
  figures.threads = parallelRun ? omp_get_max_threads() : 1;
  figures.kernel = trapezoidal ? "trapezoidal" : options.referenceKernel ? "reference" : "fast";

  if (!options.reportFile.empty()) {
    nlohmann::json report = buildReport(state, header, schedule, figures, probeExtremes, droop, gridFile);
    report["supply"] = options.supplyMode == flatSupplyMode ? "flat" : "ramp";
    report["seeds"] = seeds;
    writeAtomicFile(reportFile, report.dump(2) + "\n");
  }

  // Every output is complete: put them all in place together.
  commitAtomicFile(table);
  if (!options.droopMapFile.empty()) commitAtomicFile(droopFile);
  if (!options.reportFile.empty()) commitAtomicFile(reportFile);
  if (wantSpice) commitAtomicFile(spiceFile);
  if (generating) {
    commitAtomicFile(generatedGrid);
    commitAtomicFile(pulseFile);
  }
  if (!options.quiet) {
    printSummary(context.err, state, schedule, figures, probeExtremes, outputFile);
    if (trapezoidal) printSolverSummary(context.err, trapezoidalMesh);
  }
  RunResult result;
  result.schedule = schedule;
  result.probeI = state.probeI;
  result.probeJ = state.probeJ;
  result.probeTrace = std::move(state.probeTrace);
  result.loadSeed = pulseSeed;
  releaseState(state);
  return result;
}

int meshvoltMain(int argc, const char* const* argv, const RunContext& context) {
  ParsedCommandLine parsed = parseCommandLine(argc, argv);
  switch (parsed.action) {
    case CommandAction::usage:
      std::fputs(usageMessage, context.out);
      return 0;
    case CommandAction::help:
      std::fputs(parsed.text.c_str(), context.out);
      return 0;
    case CommandAction::version:
      std::fputs("meshvolt " MESHVOLT_VERSION "\n", context.out);
      return 0;
    case CommandAction::error:
      std::fprintf(context.err, "meshvolt: error: %s\n", parsed.text.c_str());
      return 2;
    case CommandAction::run:
      break;
  }
  try {
    runSimulation(parsed.options, context);
  } catch (const InputError& error) {
    std::fprintf(context.err, "meshvolt: error: %s\n", error.what());
    return 1;
  } catch (const RunInterrupted& stop) {
    std::fprintf(context.err,
                 "meshvolt: interrupted by %s after %lld of %lld time steps; unfinished output files were removed\n",
                 interruptSignalName(stop.signal), stop.stepsDone, stop.totalSteps);
    return 128 + stop.signal;
  } catch (const std::bad_alloc&) {
    std::fprintf(context.err, "meshvolt: error: out of memory\n");
    return 1;
  }
  return 0;
}
