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
#include "run/impedance_run.h"
#include "run/mesh_reading.h"
#include "run/observers.h"
#include "run/limits.h"
#include "run/outputs.h"
#include "run/run_npz.h"
#include "run/scenarios.h"
#include "run/error_estimate.h"
#include "grid/design_files.h"
#include "run/elapsed.h"
#include "run/integrator.h"
#include "run/stages.h"
#include "run/step_loop.h"
#include "run/step_search.h"
#include "run/time_step.h"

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
  // The trapezoidal integrator writes each pulse as a curve, the ADI scheme
  // as its staircase over the half-steps.
  double bytes = options.trapezoidal ? estimateContinuousNetlistBytes(mesh.state, counted)
                                     : estimateNetlistBytes(mesh.state, counted);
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
    checkLoadsMemory(options.loadsFile, *design.loads, nx, ny, mesh.estimatedBytes, mesh.memoryBudget);
    design.randomLoads = options.randomLoadsToo;
  }
  return design;
}

// The netlist's circuit part needs the element values and the starting
// voltages, which the fast kernel's preparation and the loop take away.
void writeNetlistHead(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                      Integrator& integrator, const DesignFiles& design) {
  if (!outputs.wantNetlist) return;
  const Schedule& schedule = mesh.schedule;
  const std::string title = "meshvolt " + mesh.gridFile + ": " + std::to_string(mesh.state.nx) + " x " +
                            std::to_string(mesh.state.ny) + " mesh, " + std::to_string(schedule.totalSteps) +
                            " time steps of " + formatReal(schedule.timeScale) + " ps, " +
                            (options.supplyMode == flatSupplyMode ? "flat" : "ramp") + " supply, seed " +
                            std::to_string(mesh.seeds.loads);
  writeAtomicFile(outputs.netlist, integratorNetlistHead(integrator, mesh.state, schedule, options.supplyMode, title,
                                                         design.padsOrNull()));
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

void warnBeforeLoop(std::FILE* err, const LoadedMesh& mesh, const Integrator& integrator, const DesignFiles& design) {
  warnOfEmptySchedule(err, mesh);
  adviseOnIntegratorAccuracy(err, integrator, mesh, design);
}

// The time loop. A signal now only stops the loop after the step in hand; the
// run then unwinds and its temporary files go with it.
StepHooks loopHooks(LoadedMesh& mesh, RandomGenerator& generator, Integrator& integrator, StepObservers& observers) {
  SimulationState& s = mesh.state;
  StepHooks hooks = startStepping(integrator, s, mesh.schedule, generator);
  hooks.capture = [&s](int sample) {
    const int probeCount = static_cast<int>(s.probeI.size());
    for (int p = 0; p < probeCount; ++p) s.probeTrace(p, sample) = s.v(s.probeI[p], s.probeJ[p]);
  };
  if (observers.any()) hooks.observe = [&observers, &s](int sample) { observeStep(observers, s, sample); };
  return hooks;
}

LoopRecord runLoop(LoadedMesh& mesh, RandomGenerator& generator, Integrator& integrator, StepObservers& observers) {
  StepHooks hooks = loopHooks(mesh, generator, integrator, observers);
  hooks.stopRequested = [](int) { return pendingInterrupt() != 0; };
  setInterruptsDeferred(true);
  const LoopRecord loop = runStepLoop(mesh.schedule, hooks);
  setInterruptsDeferred(false);
  stopObservers(observers);
  if (loop.failed) throw InputError(integratorFailure(integrator, mesh.gridFile, mesh.schedule));
  if (pendingInterrupt() != 0) throw RunInterrupted{pendingInterrupt(), loop.stepsDone, mesh.schedule.totalSteps};
  return loop;
}

// The table, the netlist's load sources and cur.txt, to their temporary files.
void writeTableAndLoads(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                        StepObservers& observers, const Integrator& integrator, const DesignFiles& design) {
  const SimulationState& s = mesh.state;
  const Schedule& schedule = mesh.schedule;
  writeOutputTable(outputs.table, s.probeI, s.probeJ, s.probeTrace, schedule.totalSteps, schedule.timeScale,
                   options.digits);
  if (outputs.wantNetlist) {
    writeNetlistLoadSources(outputs.netlist, integrator, s, schedule, observers.switching);
    if (design.loads)
      writeAtomicFile(outputs.netlist, spiceFileLoadSources(*design.loads, s.dt, schedule.totalSteps * s.dt));
    writeAtomicFile(outputs.netlist, spiceNetlistEnd);
  }
  if (outputs.wantNpz) writeSingleRunNpz(outputs.npz, options, mesh, observers.droop);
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

// Every output but the report.
void writeRunOutputs(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                     StepObservers& observers, const Integrator& integrator, const DesignFiles& design) {
  writeTableAndLoads(outputs, options, mesh, observers, integrator, design);
  if (outputs.wantDroopMap) {
    const SimulationState& s = mesh.state;
    if (observers.droop.nodes.empty()) startDroopMap(observers.droop, s.nx, s.ny);
    writeDroopMap(outputs.droopMap, observers.droop, s.nx, s.ny, mesh.schedule.timeScale, options.digits);
  }
}

RunFigures runFigures(RunClock::time_point runStart, const LoopRecord& loop, double writeSeconds,
                      const Integrator& integrator, const LoadedMesh& mesh) {
  RunFigures figures;
  figures.wallSeconds = secondsSince(runStart);
  figures.steppingSeconds = loop.seconds;
  figures.readSeconds = mesh.readSeconds;
  figures.readBytes = static_cast<double>(mesh.readBytes);
  figures.writeSeconds = writeSeconds;
  figures.nodeSteps = static_cast<double>(mesh.state.nx) * mesh.state.ny * mesh.schedule.totalSteps;
  figures.threads = integratorThreads(integrator, mesh.state, omp_get_max_threads());
  figures.kernel = integratorKernelName(integrator);
  return figures;
}

void writeRunReport(RunOutputs& outputs, const RunOptions& options, const LoadedMesh& mesh,
                    const StepObservers& observers, const RunFigures& figures, const std::vector<Extremes>& extremes,
                    const StepChoice& stepChoice, const Integrator& integrator, const DesignFiles& design,
                    const ErrorEstimate* estimate) {
  if (!outputs.wantReport) return;
  const ReportInputs in{mesh.state,   mesh.schedule, mesh.header.dt,
                        mesh.header.tEnd, mesh.gridFile, options.supplyMode == flatSupplyMode ? "flat" : "ramp",
                        mesh.seeds,   figures,       extremes,
                        observers.droop};
  nlohmann::json report = buildRunReport(in);
  // Only what a default run lacks, so that its report stays as it was.
  addIntegratorReport(report, integrator);
  if (stepChoice.made)
    report["accuracy"] = {{"percentOfDroop", stepChoice.percent},
                          {"dt", stepChoice.dt},
                          {"gridFileDt", stepChoice.gridDt},
                          {"expectedErrorFraction", stepChoice.expected},
                          {"model", stepChoice.trapezoidal ? "trapezoidal" : "adi"},
                          {"measured", stepChoice.measured},
                          {"firstGuessDt", stepChoice.measured ? stepChoice.guessDt : stepChoice.dt},
                          {"pilotSeconds", stepChoice.pilotSeconds},
                          {"why", stepChoiceText(stepChoice)}};
  if (stepChoice.integratorChosen) {
    nlohmann::json candidates = nlohmann::json::array();
    for (const IntegratorProspect& p : stepChoice.prospects) {
      nlohmann::json candidate = {{"integrator", p.trapezoidal ? "trapezoidal" : "adi"}, {"available", p.available}};
      if (p.available) {
        candidate["dt"] = p.dt;
        candidate["predictedSeconds"] = p.predictedSeconds;
        candidate["secondsPerNodeStep"] = p.secondsPerNodeStep;
        candidate["searched"] = p.searched;  // false: stopped after its first pair; dt and seconds its best case
      } else {
        candidate["why"] = p.why;
      }
      candidates.push_back(candidate);
    }
    report["accuracy"]["integratorChosen"] = stepChoice.trapezoidal ? "trapezoidal" : "adi";
    report["accuracy"]["candidates"] = candidates;
    report["accuracy"]["integratorWhy"] = integratorChoiceText(stepChoice);
  }
  if (estimate != nullptr) addErrorEstimate(report, *estimate, stepChoice.made ? "--accuracy" : options.dt ? "--dt" : "grid file");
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
RunResult runSimulation(const RunOptions& asked, const RunContext& context) {
  RunOptions options = asked;  // --accuracy without --integrator chooses the integrator below
  const auto runStart = RunClock::now();
  useThreads(context.err, options.threads);        // and a word when there are more than cores
  RunOutputs outputs;
  openRunOutputs(outputs, options);                 // refuse clashing names, open every temporary file
  RandomGenerator generator;
  LoadedMesh mesh;
  readOrGenerateMesh(mesh, outputs, options, seedSource(options, context), generator);  // the one read path
  const DesignFiles design = readDesignFiles(options, mesh);  // --pads, --loads
  StepChoice stepChoice = chooseAccurateStep(mesh, options, generator, design);  // --accuracy: pilots, the integrator
  checkNetlistSize(context.err, outputs, options, mesh, design.loadsOrNull(), design.randomLoads);  // free disk space
  ErrorCompanion companion = startErrorCompanion(mesh, options, generator, design, stepChoice);  // the mesh before set-up
  Integrator integrator = prepareIntegrator(mesh, options, design);  // ADI line systems, or the trapezoidal system, once
  writeNetlistHead(outputs, options, mesh, integrator, design);  // needs the element values the fast kernel releases
  // A step the pilots measured needs no fitted forecast beside it.
  if (stepChoice.measured) warnOfEmptySchedule(context.err, mesh);
  else warnBeforeLoop(context.err, mesh, integrator, design);  // empty half periods, the accuracy advisory
  StepObservers observers = startObservers(options, context.err, context.errIsTerminal, mesh.state, mesh.schedule);
  selectIntegratorKernel(integrator, mesh.state, options.referenceKernel);  // --reference, or the fast kernel
  const LoopRecord loop = runLoop(mesh, generator, integrator, observers);
  const ErrorEstimate estimate = measureRunError(companion, mesh, options, design);  // the same run at ~4x dt
  const auto writeStart = RunClock::now();
  writeRunOutputs(outputs, options, mesh, observers, integrator, design);  // table, droop map, netlist loads, cur.txt
  const double writeSeconds = secondsSince(writeStart);
  warnOfNonFinite(context.err, mesh.state, mesh.schedule, observers.droop);  // at a probe or any node
  const RunFigures figures = runFigures(runStart, loop, writeSeconds, integrator, mesh);
  const std::vector<Extremes> extremes = probeExtremes(mesh.state, mesh.schedule);
  writeRunReport(outputs, options, mesh, observers, figures, extremes, stepChoice, integrator, design, &estimate);
  commitRunOutputs(outputs);                        // every file appears together, or none does
  if (!options.quiet) {
    printSummary(context.err, mesh.state, mesh.schedule, figures, extremes, writtenFiles(outputs));
    printIntegratorSummary(context.err, integrator);
    if (stepChoice.made) std::fprintf(context.err, "meshvolt: %s\n", stepChoiceText(stepChoice).c_str());
    if (stepChoice.integratorChosen)
      std::fprintf(context.err, "meshvolt: %s\n", integratorChoiceText(stepChoice).c_str());
    printErrorEstimate(context.err, estimate, options.accuracyPercent, loop.seconds);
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
    if (!parsed.options.impedancePorts.empty())
      runImpedanceAnalysis(parsed.options, context);
    else if (parsed.options.scenarios > 0)
      runScenarios(parsed.options, context);
    else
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
