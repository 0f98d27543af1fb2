#include "run/run.h"

#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <new>
#include <optional>
#include <utility>

#include "common/input_error.h"
#include "common/interrupt.h"
#include "common/human_text.h"
#include "common/number_format.h"
#include "model/settings.h"
#include "report/advisory.h"
#include "report/droop_map.h"
#include "report/json_report.h"
#include "report/output_table.h"
#include "report/spice_netlist.h"
#include "report/summary.h"
#include "run/mesh_reading.h"
#include "run/observers.h"
#include "run/limits.h"
#include "run/outputs.h"
#include "grid/design_files.h"
#include "run/stages.h"
#include "run/time_step.h"
#include "common/threads.h"
#include "solver/adi/assembly.h"
#include "solver/adi/design_terms.h"
#include "solver/adi/kernel.h"
#include "solver/adi/time_loop.h"
#include "solver/time_scale.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "solver/trapezoidal/trapezoidal_design.h"
#include "solver/trapezoidal/trapezoidal_loop.h"
#include "sources/continuous_loads.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// The stages from here to runResult are shared with meshvolt-mpi (run/stages.h).

// Every seeding point takes the calendar second, or the user's seed.
std::function<std::uint32_t()> seedSource(const RunOptions& options, const RunContext& context) {
  return [&options, &context]() -> std::uint32_t {
    return static_cast<std::uint32_t>(options.seed ? *options.seed : static_cast<std::uint64_t>(context.clock()));
  };
}

// More threads than cores take turns on them and wait for each other at
// every line sweep: a run many times slower, which deserves a word.
void useThreads(std::FILE* err, int threads) {
  if (threads <= 0) return;
  omp_set_num_threads(threads);
  const std::string warning = threadCountWarning(threads, omp_get_num_procs());
  if (!warning.empty()) std::fprintf(err, "meshvolt: warning: %s\n", warning.c_str());
}

// The netlist holds every load's staircase over the whole run and can run to
// tens of gigabytes: its size is estimated before the loop, said when large,
// and checked against the free disk space, as the state is against memory.
void checkNetlistSize(std::FILE* err, const RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                      const LoadSet* fileLoads, bool randomLoads) {
  if (!outputs.wantNetlist) return;
  Schedule counted = mesh.schedule;
  if (!randomLoads) counted.halfPeriodCount = 0;  // file loads alone: no switching sources
  double bytes = estimateNetlistBytes(mesh.state, counted);
  if (fileLoads != nullptr)
    bytes += estimateFileLoadNetlistBytes(*fileLoads, mesh.schedule.totalSteps * mesh.state.dt);
  checkDiskSpace(options.spiceFile, "netlist", bytes);
  constexpr double largeNetlist = 1e9;
  if (bytes > largeNetlist)
    std::fprintf(err, "meshvolt: warning: %s: the netlist will take about %s of disk\n", options.spiceFile.c_str(),
                 humanBytes(bytes).c_str());
}

DesignFiles readDesignFiles(const RunOptions& options, const LoadedMesh& mesh) {
  DesignFiles design;
  const int nx = mesh.state.nx;
  const int ny = mesh.state.ny;
  if (!options.padsFile.empty()) {
    PadSet pads = readPadsFile(options.padsFile, nx, ny);
    if (!isDefaultPadSet(pads)) design.pads = std::move(pads);
  }
  if (!options.loadsFile.empty()) {
    design.loads = readLoadsFile(options.loadsFile, nx, ny);
    design.randomLoads = options.randomLoadsToo;
  }
  return design;
}

// The line systems depend only on the element values and dt: assembled and
// factorised once, only solved in the loop. A design's pads take their rows
// before the factorisation.
void prepareLineSystems(SimulationState& s, const DesignFiles& design) {
  const bool withDesign = design.pads || design.loads;
  if (withDesign) prepareDesign(s, design.padsOrNull(), design.loadsOrNull(), design.randomLoads);
  assembleLineSystems(s.jLineSystems, s.iLineSystems, s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt);
  if (withDesign) applyPadsToLineSystems(s);
  factorLineSystems(s.jLineSystems, s.iLineSystems, s.nx, s.ny);
}

// Either integrator's set-up before the loop: the ADI line systems, or the
// trapezoidal system (supply pad held) with its multigrid hierarchy and the
// loads in continuous time from the same seed as the pulse templates. Meshes
// of parallelMeshNodes and more share every sweep among the threads.
void prepareIntegrator(LoadedMesh& mesh, TrapezoidalRun& trapezoidal, const RunOptions& options,
                       const DesignFiles& design) {
  SimulationState& s = mesh.state;
  trapezoidal.enabled = options.trapezoidal;
  if (!trapezoidal.enabled) {
    prepareLineSystems(s, design);
    return;
  }
  const bool parallel = static_cast<long long>(s.nx) * s.ny >= parallelMeshNodes;
  // A pads file's ideal connections are held, its package ones are branches
  // of the system; file loads keep their waveforms in s.design.
  std::vector<std::int32_t> held{0};
  std::vector<PackageBranch> packages;
  if (design.pads) {
    held = idealPadNodes(*design.pads, s.ny);
    packages = packageBranches(*design.pads, s.ny);
  }
  if (design.loads) prepareDesign(s, nullptr, design.loadsOrNull(), design.randomLoads);
  trapezoidal.mesh.reference = options.referenceKernel;  // the plain twins
  prepareTrapezoidal(trapezoidal.mesh, s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt, held, parallel, packages);
  // The state holds no ADI line systems or half-step arrays (readMesh
  // left them out).
  drawContinuousLoads(trapezoidal.loads, s.nx, s.ny, mesh.seeds.loads);
  if (design.pads) trapezoidal.loads.firstNode = 0;  // (0,0) is a node like any other
}

// A failed solve stops the run: its table would be wrong without a sign.
std::string solverFailure(const std::string& gridFile, const TrapezoidalMesh& mesh, const TrapezoidalLoopResult& loop,
                          const Schedule& schedule) {
  const std::string where = gridFile + ": trapezoidal step " + std::to_string(loop.failedStep) + " (at " +
                            humanReal(loop.failedStep * schedule.timeScale) + " ps): ";
  if (!loop.finite)
    return where + "the linear solver met an infinite or undefined value after " + std::to_string(loop.iterations) +
           " iterations: the element values are beyond double precision; no output was written";
  return where + "the linear solver did not converge in " + std::to_string(loop.iterations) +
         " iterations (error estimate " + humanReal(loop.errorEstimate, 3) + " V, tolerance " +
         humanReal(mesh.tolerance, 3) + " V); no output was written";
}

// The netlist's circuit part needs the element values and the starting
// voltages, which the fast kernel's preparation and the loop take away.
void writeNetlistHead(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                      TrapezoidalRun& trapezoidal, const DesignFiles& design) {
  if (!outputs.wantNetlist) return;
  const Schedule& schedule = mesh.schedule;
  const std::string title = "meshvolt " + mesh.gridFile + ": " + std::to_string(mesh.state.nx) + " x " +
                            std::to_string(mesh.state.ny) + " mesh, " + std::to_string(schedule.totalSteps) +
                            " time steps of " + formatReal(schedule.timeScale) + " ps, " +
                            (options.supplyMode == flatSupplyMode ? "flat" : "ramp") + " supply, seed " +
                            std::to_string(mesh.seeds.loads);
  trapezoidal.loads.keepHistory = trapezoidal.enabled;
  writeAtomicFile(outputs.netlist, spiceNetlistHead(mesh.state, schedule, options.supplyMode, vdd, title,
                                                    trapezoidal.enabled, design.padsOrNull()));
}

// Said before the loop, so that a long run can be stopped and started again
// with a finer dt.
void warnOfEmptySchedule(std::FILE* err, const LoadedMesh& mesh) {
  const Schedule& schedule = mesh.schedule;
  if (schedule.halfPeriodCount == 0)
    std::fprintf(err,
                 "meshvolt: warning: %s: tEnd %s ps is shorter than one half clock period (500 ps), so no time step "
                 "is run: the table has its header only and the droop map no samples\n",
                 mesh.gridFile.c_str(), humanReal(mesh.header.tEnd / timeUnit, 6).c_str());
  if (schedule.stepsPerPeriod == 0 && schedule.halfPeriodCount > 0)
    std::fprintf(err,
                 "meshvolt: warning: %s: dt is longer than half a clock period, so no time step fits in a half "
                 "clock period; the table has no data rows\n",
                 mesh.gridFile.c_str());
}

void warnBeforeLoop(std::FILE* err, const LoadedMesh& mesh, const TrapezoidalRun& trapezoidal,
                    const DesignFiles& design) {
  const Schedule& schedule = mesh.schedule;
  const SimulationState& s = mesh.state;
  warnOfEmptySchedule(err, mesh);
  if (schedule.totalSteps > 0 && trapezoidal.enabled) {
    const PackageResonance resonance =
        design.pads ? packageResonance(*design.pads, s.cNode, schedule.totalSteps * s.dt) : PackageResonance{};
    adviseOnTrapezoidalAccuracy(err, mesh.gridFile, s.dt, s.nx, s.ny, resonance);
  } else if (schedule.totalSteps > 0) {
    NaturalTimeScale fastest = fastestTimeScale(s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode);
    if (design.pads) fastest = fastestWithPads(fastest, *design.pads, s.cNode);
    adviseOnAccuracy(err, mesh.gridFile, s.dt, fastest);
  }
}

struct LoopRecord {
  int stepsDone = 0;
  double seconds = 0;
};

// The time loop. A signal now only stops the loop after the step in hand; the
// run then unwinds and its temporary files go with it.
LoopRecord runLoop(LoadedMesh& mesh, RandomGenerator& generator, const HalfStepKernel& kernel,
                   TrapezoidalRun& trapezoidal, const RunOptions& options, StepObservers& observers) {
  StepObserver observer;
  if (observers.any())
    observer = [&observers](const SimulationState& s, int sampleIndex) { observeStep(observers, s, sampleIndex); };
  const auto start = Clock::now();
  setInterruptsDeferred(true);
  LoopRecord loop;
  if (trapezoidal.enabled) {
    const TrapezoidalLoopResult result =
        runTrapezoidalLoop(mesh.state, trapezoidal.mesh, trapezoidal.loads, mesh.schedule, generator, vdd,
                           options.supplyMode, observer, [] { return pendingInterrupt() != 0; });
    loop.stepsDone = result.stepsDone;
    if (result.failed) {
      setInterruptsDeferred(false);
      stopObservers(observers);
      throw InputError(solverFailure(mesh.gridFile, trapezoidal.mesh, result, mesh.schedule));
    }
  } else {
    loop.stepsDone = runTimeLoop(mesh.state, mesh.schedule, generator, vdd, kernel, observer,
                                 [] { return pendingInterrupt() != 0; });
  }
  setInterruptsDeferred(false);
  loop.seconds = secondsSince(start);
  stopObservers(observers);
  if (pendingInterrupt() != 0) throw RunInterrupted{pendingInterrupt(), loop.stepsDone, mesh.schedule.totalSteps};
  return loop;
}

// The table, the droop map, the netlist's load sources and cur.txt: every
// output but the report, to their temporary files.
void writeRunOutputs(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                     StepObservers& observers, const TrapezoidalRun& trapezoidal, const DesignFiles& design) {
  const SimulationState& s = mesh.state;
  const Schedule& schedule = mesh.schedule;
  writeOutputTable(outputs.table, s.probeI, s.probeJ, s.probeTrace, schedule.totalSteps, schedule.timeScale,
                   options.digits);
  if (outputs.wantDroopMap) {
    if (observers.droop.nodes.empty()) startDroopMap(observers.droop, s.nx, s.ny);
    writeDroopMap(outputs.droopMap, observers.droop, s.nx, s.ny, schedule.timeScale, options.digits);
  }
  if (outputs.wantNetlist && trapezoidal.enabled) {
    // The continuous pulses, node by node in the order of the ADI export.
    std::vector<std::vector<LoadEvent>> ofNode(static_cast<size_t>(s.nx) * s.ny);
    for (const LoadEvent& e : trapezoidal.loads.history) ofNode[static_cast<size_t>(e.node)].push_back(e);
    for (int i = 0; i < s.nx; ++i)
      for (int j = 0; j < s.ny; ++j)
        writeAtomicFile(outputs.netlist,
                        spiceContinuousLoadSource(trapezoidal.loads, ofNode[static_cast<size_t>(i) * s.ny + j], i, j));
    if (design.loads)
      writeAtomicFile(outputs.netlist, spiceFileLoadSources(*design.loads, s.dt, schedule.totalSteps * s.dt));
    writeAtomicFile(outputs.netlist, spiceNetlistEnd);
  } else if (outputs.wantNetlist) {
    observers.switching.ofNode.resize(static_cast<size_t>(s.nx) * s.ny);
    for (int i = 0; i < s.nx; ++i)
      for (int j = 0; j < s.ny; ++j) {
        const auto& switches = observers.switching.ofNode[static_cast<size_t>(i) * s.ny + j];
        if (!switches.empty())
          writeAtomicFile(outputs.netlist, spiceLoadSource(s.pulseTemplate, switches, i, j, s.ny,
                                                           schedule.stepsPerPeriod, s.dt));
      }
    if (design.loads)
      writeAtomicFile(outputs.netlist, spiceFileLoadSources(*design.loads, s.dt, schedule.totalSteps * s.dt));
    writeAtomicFile(outputs.netlist, spiceNetlistEnd);
  }
  if (outputs.generating) {
    // Diagnostic: the load pulse of node (1,1) over one half period.
    std::string text;
    for (int k = 0; k < schedule.stepsPerPeriod; ++k) {
      appendReal(text, pulseSample(s.pulseTemplate, 1 * s.ny + 1, k));
      text += '\n';
    }
    writeAtomicFile(outputs.loadPulse, text);
  }
}

RunFigures runFigures(Clock::time_point runStart, const LoopRecord& loop, double writeSeconds,
                      const HalfStepKernel& kernel, const TrapezoidalRun& trapezoidal, const LoadedMesh& mesh) {
  RunFigures figures;
  figures.wallSeconds = secondsSince(runStart);
  figures.steppingSeconds = loop.seconds;
  figures.readSeconds = mesh.readSeconds;
  figures.readBytes = static_cast<double>(mesh.readBytes);
  figures.writeSeconds = writeSeconds;
  figures.nodeSteps = static_cast<double>(mesh.state.nx) * mesh.state.ny * mesh.schedule.totalSteps;
  if (trapezoidal.enabled) {
    figures.threads = trapezoidal.mesh.parallel ? omp_get_max_threads() : 1;
    figures.kernel = trapezoidal.mesh.reference ? "reference" : "trapezoidal";
    return figures;
  }
  figures.threads = kernelThreads(mesh.state, kernel, omp_get_max_threads());
  figures.kernel = kernel.name;
  return figures;
}

void writeRunReport(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                    const StepObservers& observers, const RunFigures& figures, const std::vector<Extremes>& extremes,
                    const StepChoice& stepChoice, const TrapezoidalRun& trapezoidal, const DesignFiles& design) {
  if (!outputs.wantReport) return;
  const ReportInputs in{mesh.state,   mesh.schedule, mesh.header.dt,
                        mesh.header.tEnd, mesh.gridFile, options.supplyMode == flatSupplyMode ? "flat" : "ramp",
                        mesh.seeds,   figures,       extremes,
                        observers.droop};
  nlohmann::json report = buildRunReport(in);
  // Only what a default run lacks, so that its report stays as it was.
  if (trapezoidal.enabled) {
    const TrapezoidalMesh& t = trapezoidal.mesh;
    report["integrator"] = "trapezoidal";
    report["solver"] = {{"method", "conjugate gradients, aggregation multigrid V-cycle"},
                        {"toleranceVolts", t.tolerance},
                        {"iterationsPerStep", t.steps > 0 ? static_cast<double>(t.iterations) / t.steps : 0.0},
                        {"mostIterations", t.mostIterations}};
  }
  if (stepChoice.made)
    report["accuracy"] = {{"percentOfDroop", stepChoice.percent},
                          {"dt", stepChoice.dt},
                          {"gridFileDt", stepChoice.gridDt},
                          {"expectedErrorFraction", stepChoice.expected},
                          {"model", stepChoice.trapezoidal ? "trapezoidal" : "adi"},
                          {"why", stepChoiceText(stepChoice)}};
  // Text that is not UTF-8 is escaped by the report itself; the handler is
  // the last guard, so that nothing in a name can make the dump throw.
  if (!options.padsFile.empty() || design.loads)
    report["design"] = designReport(design.padsOrNull(), design.loadsOrNull(), mesh.state.design, options.padsFile);
  writeAtomicFile(outputs.report, report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

namespace {

RunResult runResult(LoadedMesh& mesh) {
  RunResult result;
  result.schedule = mesh.schedule;
  result.probeI = mesh.state.probeI;
  result.probeJ = mesh.state.probeJ;
  result.probeTrace = std::move(mesh.state.probeTrace);
  result.loadSeed = mesh.seeds.loads;
  releaseState(mesh.state);
  return result;
}

}  // namespace

RunContext systemRunContext() {
  RunContext context;
  context.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  context.errIsTerminal = isatty(fileno(stderr)) != 0;
  return context;
}

// A run, top to bottom: every stage one line.
RunResult runSimulation(const RunOptions& options, const RunContext& context) {
  const auto runStart = Clock::now();
  useThreads(context.err, options.threads);        // and a word when there are more than cores
  RunOutputs outputs;
  openRunOutputs(outputs, options);                 // refuse clashing names, open every temporary file
  RandomGenerator generator;
  LoadedMesh mesh;
  readOrGenerateMesh(mesh, outputs, options, seedSource(options, context), generator);  // the one read path
  const DesignFiles design = readDesignFiles(options, mesh);  // --pads, --loads
  const StepChoice stepChoice = chooseTimeStep(mesh, options, generator, design.padsOrNull());  // --accuracy
  checkNetlistSize(context.err, outputs, options, mesh, design.loadsOrNull(), design.randomLoads);  // free disk space
  TrapezoidalRun trapezoidal;
  prepareIntegrator(mesh, trapezoidal, options, design);  // ADI line systems, or the trapezoidal system, once
  writeNetlistHead(outputs, options, mesh, trapezoidal, design);  // needs the element values the fast kernel releases
  warnBeforeLoop(context.err, mesh, trapezoidal, design);  // empty half periods, the accuracy advisory
  StepObservers observers = startObservers(options, context.err, context.errIsTerminal, mesh.state, mesh.schedule);
  const HalfStepKernel kernel = trapezoidal.enabled ? HalfStepKernel{} : selectKernel(mesh.state, options.referenceKernel);
  const LoopRecord loop = runLoop(mesh, generator, kernel, trapezoidal, options, observers);
  const auto writeStart = Clock::now();
  writeRunOutputs(outputs, options, mesh, observers, trapezoidal, design);  // table, droop map, netlist loads, cur.txt
  const double writeSeconds = secondsSince(writeStart);
  warnOfNonFinite(context.err, mesh.state, mesh.schedule, observers.droop);  // at a probe or any node
  const RunFigures figures = runFigures(runStart, loop, writeSeconds, kernel, trapezoidal, mesh);
  const std::vector<Extremes> extremes = probeExtremes(mesh.state, mesh.schedule);
  writeRunReport(outputs, options, mesh, observers, figures, extremes, stepChoice, trapezoidal, design);
  commitRunOutputs(outputs);                        // every file appears together, or none does
  if (!options.quiet) {
    printSummary(context.err, mesh.state, mesh.schedule, figures, extremes, writtenFiles(outputs));
    if (trapezoidal.enabled) printSolverSummary(context.err, trapezoidal.mesh);
    if (stepChoice.made) std::fprintf(context.err, "meshvolt: %s\n", stepChoiceText(stepChoice).c_str());
  }
  return runResult(mesh);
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
  } catch (const std::exception& error) {
    // Not expected; but an escaping exception would abort without a word and
    // leave the temporary files. Unwound to here, they are gone.
    std::fprintf(context.err, "meshvolt: error: %s\n", error.what());
    return 1;
  }
  return 0;
}
