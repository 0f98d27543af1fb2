#include "run/integrator.h"

#include "common/threads.h"

#include <vector>

#include "common/human_text.h"
#include "model/settings.h"
#include "report/advisory.h"
#include "run/stages.h"
#include "solver/adi/assembly.h"
#include "solver/adi/design_terms.h"
#include "solver/adi/time_loop.h"
#include "solver/time_scale.h"
#include "solver/trapezoidal/rank_rows.h"
#include "solver/trapezoidal/trapezoidal_design.h"
#include "sources/supply.h"
#include "sources/switching.h"

namespace {

// The trapezoidal system (supply pads held, a pads file's package
// connections as branches of the system) with its multigrid hierarchy, and
// the loads in continuous time from the same seed as the pulse templates.
// Meshes of parallelMeshNodes nodes and more share every sweep among the threads.
void prepareTrapezoidalIntegrator(TrapezoidalIntegrator& t, LoadedMesh& mesh, const RunOptions& options,
                                  const DesignFiles& design) {
  SimulationState& s = mesh.state;
  t.supplyMode = options.supplyMode;
  const bool parallel = static_cast<long long>(s.nx) * s.ny >= parallelMeshNodes;
  std::vector<std::int32_t> held{0};
  std::vector<PackageBranch> packages;
  if (design.pads) {
    held = idealPadNodes(*design.pads, s.ny);
    packages = packageBranches(*design.pads, s.ny);
  }
  // File loads keep their waveforms in s.design.
  if (design.loads) prepareDesign(s, nullptr, design.loadsOrNull(), design.randomLoads);
  t.mesh.reference = options.referenceKernel;  // the plain twins
  prepareTrapezoidal(t.mesh, s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt, held, parallel, packages);
  // The state holds no ADI line systems or half-step arrays (readMesh left
  // them out).
  drawContinuousLoads(t.loads, s.nx, s.ny, mesh.seeds.loads);
  if (design.pads) t.loads.firstNode = 0;  // (0,0) is a node like any other
}

// The ADI scheme's loop: see solver/time_loop.h for the supply invariant
// (at the start of time step n, v(0,0) holds S(2n-2) and vHalf(0,0) S(2n-1)).
StepHooks startAdi(AdiIntegrator& adi, SimulationState& s, RandomGenerator& generator) {
  if (s.padAtOrigin) {
    s.v(0, 0) = s.supplyRamp[0];
    s.vHalf(0, 0) = supplySample(s.supplyRamp, 1, vdd);
  }
  adi.supplyIndex = 1;
  StepHooks hooks;
  hooks.beginHalfPeriod = [&adi, &s, &generator](int) {
    if (s.design.randomLoads) drawSwitching(s.switchRecord, s.switchDelay, s.nx, s.ny, s.dt, generator);
    adi.halfStepIndex = 0;
  };
  hooks.step = [&adi, &s](int) {
    const HalfStepKernel& kernel = adi.kernel;
    if (kernel.step != nullptr && !s.design.active) {
      // The pad's next value is taken here, as advanceSupplyPad takes it.
      kernel.step(s, adi.halfStepIndex, supplySample(s.supplyRamp, adi.supplyIndex + 1, vdd));
      ++adi.supplyIndex;
      ++adi.halfStepIndex;
      return true;
    }
    // A design's terms change between the half-steps.
    if (s.design.active) beginDesignHalfStep(s, adi.supplyIndex, vdd);
    kernel.first(s, adi.halfStepIndex);
    advanceSupplyPad(s, adi.supplyIndex, vdd);
    ++adi.halfStepIndex;
    if (s.design.active) beginDesignHalfStep(s, adi.supplyIndex, vdd);
    kernel.second(s, adi.halfStepIndex);
    return true;
  };
  // After the capture, so that a probe on the pad records S(2n-1), the
  // supply at the middle of the step.
  hooks.finishStep = [&adi, &s] {
    ++adi.halfStepIndex;
    advanceSupplyPad(s, adi.supplyIndex, vdd);
  };
  return hooks;
}

// The trapezoidal rule's loop: rows at t_n = n * dt like the ADI scheme's; a
// probe on a pad records the supply at t_n.
StepHooks startTrapezoidal(TrapezoidalIntegrator& t, SimulationState& s, const Schedule& schedule,
                           RandomGenerator& generator) {
  t.delayPicoseconds = Array2D<std::int32_t>(s.nx, s.ny, 0);
  const double supplyAtStart = continuousSupply(0.0, vdd, rampTime, t.supplyMode);
  for (std::int32_t k : t.mesh.heldNodes) s.v.data[static_cast<std::size_t>(k)] = supplyAtStart;
  s.vHalf.data = s.v.data;
  t.mesh.package.supply = supplyAtStart;
  StepHooks hooks;
  // The loads follow continuous time, not the loop's half periods: half
  // period h is drawn (with the ADI scheme's generator sequence) before the
  // first step that reaches past h * halfPeriod, which a dt that does not
  // divide the half period puts inside the loop's half period before.
  hooks.step = [&t, &s, &schedule, &generator](int n) {
    const double dt = s.dt;
    const double halfPeriod = 0.5 * clockPeriod;
    const double ta = (n - 1) * dt;
    const double tb = n * dt;
    // Ranks sharing the solve each need the charges of their own rows only,
    // and keep only their events.
    std::size_t firstNode = 0;
    std::size_t endNode = t.mesh.charge.size();
    if (t.ranks != nullptr) trapezoidalRankNodes(t.mesh, *t.ranks, firstNode, endNode);
    while (s.design.randomLoads && t.loads.halfPeriodsDrawn < schedule.halfPeriodCount &&
           t.loads.halfPeriodsDrawn * halfPeriod < tb)
      drawLoadEvents(t.loads, s.switchRecord, s.switchDelay, t.delayPicoseconds, dt, generator, firstNode, endNode);
    addLoadCharges(t.loads, ta, tb, t.mesh.charge, firstNode, endNode);
    addFileLoadCharges(s.design, ta, tb, t.mesh.charge);
    const double supply = continuousSupply(tb, vdd, rampTime, t.supplyMode);
    const TrapezoidalStepResult step = t.ranks != nullptr
                                           ? trapezoidalStepOnRanks(t.mesh, s.v, s.vHalf, s.iX, s.iY, supply, *t.ranks)
                                           : trapezoidalStep(t.mesh, s.v, s.vHalf, s.iX, s.iY, supply);
    if (step.converged) return true;
    t.failure = step;
    t.failedStep = n;
    return false;
  };
  return hooks;
}

SolverFigures solverFigures(const TrapezoidalMesh& mesh) {
  return SolverFigures{mesh.steps, mesh.iterations, mesh.mostIterations};
}

}  // namespace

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

Integrator prepareIntegrator(LoadedMesh& mesh, const RunOptions& options, const DesignFiles& design) {
  Integrator integrator;
  integrator.kind = options.trapezoidal ? IntegratorKind::trapezoidal : IntegratorKind::adi;
  switch (integrator.kind) {
    case IntegratorKind::adi:
      prepareLineSystems(mesh.state, design);
      break;
    case IntegratorKind::trapezoidal:
      prepareTrapezoidalIntegrator(integrator.trapezoidal, mesh, options, design);
      break;
  }
  return integrator;
}

void selectIntegratorKernel(Integrator& integrator, SimulationState& state, bool reference) {
  if (integrator.kind == IntegratorKind::adi) integrator.adi.kernel = selectKernel(state, reference);
}

void adviseOnIntegratorAccuracy(std::FILE* err, const Integrator& integrator, const LoadedMesh& mesh,
                                const DesignFiles& design) {
  const SimulationState& s = mesh.state;
  if (mesh.schedule.totalSteps == 0) return;
  switch (integrator.kind) {
    case IntegratorKind::adi: {
      NaturalTimeScale fastest = fastestTimeScale(s.nx, s.ny, s.rX, s.lX, s.rY, s.lY, s.cNode);
      if (design.pads) fastest = fastestWithPads(fastest, *design.pads, s.cNode);
      adviseOnAccuracy(err, mesh.gridFile, s.dt, fastest);
      break;
    }
    case IntegratorKind::trapezoidal: {
      const PackageResonance resonance = design.pads ? packageResonance(*design.pads, s.cNode,
                                                                        mesh.schedule.totalSteps * s.dt)
                                                     : PackageResonance{};
      adviseOnTrapezoidalAccuracy(err, mesh.gridFile, s.dt, s.nx, s.ny, resonance);
      break;
    }
  }
}

std::string integratorNetlistHead(Integrator& integrator, const SimulationState& state, const Schedule& schedule,
                                  int supplyMode, const std::string& title, const PadSet* pads) {
  const bool continuous = integrator.kind == IntegratorKind::trapezoidal;
  integrator.trapezoidal.loads.keepHistory = continuous;
  return spiceNetlistHead(state, schedule, supplyMode, vdd, title, continuous, pads);
}

void writeNetlistLoadSources(AtomicFile& netlist, const Integrator& integrator, const SimulationState& s,
                             const Schedule& schedule, SwitchingHistory& switching) {
  switch (integrator.kind) {
    case IntegratorKind::adi:
      switching.ofNode.resize(static_cast<size_t>(s.nx) * s.ny);
      for (int i = 0; i < s.nx; ++i)
        for (int j = 0; j < s.ny; ++j) {
          const auto& switches = switching.ofNode[static_cast<size_t>(i) * s.ny + j];
          if (!switches.empty())
            writeAtomicFile(netlist,
                            spiceLoadSource(s.pulseTemplate, switches, i, j, s.ny, schedule.stepsPerPeriod, s.dt));
        }
      break;
    case IntegratorKind::trapezoidal: {
      // The continuous pulses, node by node in the order of the ADI export.
      const ContinuousLoads& loads = integrator.trapezoidal.loads;
      std::vector<std::vector<LoadEvent>> ofNode(static_cast<size_t>(s.nx) * s.ny);
      for (const LoadEvent& e : loads.history) ofNode[static_cast<size_t>(e.node)].push_back(e);
      for (int i = 0; i < s.nx; ++i)
        for (int j = 0; j < s.ny; ++j)
          writeAtomicFile(netlist, spiceContinuousLoadSource(loads, ofNode[static_cast<size_t>(i) * s.ny + j], i, j));
      break;
    }
  }
}

StepHooks startStepping(Integrator& integrator, SimulationState& state, const Schedule& schedule,
                        RandomGenerator& generator) {
  switch (integrator.kind) {
    case IntegratorKind::adi:
      return startAdi(integrator.adi, state, generator);
    case IntegratorKind::trapezoidal:
      return startTrapezoidal(integrator.trapezoidal, state, schedule, generator);
  }
  return {};
}

// A failed solve stops the run: its table would be wrong without a sign.
std::string integratorFailure(const Integrator& integrator, const std::string& gridFile, const Schedule& schedule) {
  const TrapezoidalIntegrator& t = integrator.trapezoidal;
  const TrapezoidalStepResult& failure = t.failure;
  const std::string where = gridFile + ": trapezoidal step " + std::to_string(t.failedStep) + " (at " +
                            humanReal(t.failedStep * schedule.timeScale) + " ps): ";
  if (!failure.finite)
    return where + "the linear solver met an infinite or undefined value after " +
           std::to_string(failure.iterations) +
           " iterations: the element values are beyond double precision; no output was written";
  return where + "the linear solver did not converge in " + std::to_string(failure.iterations) +
         " iterations (error estimate " + humanReal(failure.errorEstimate, 3) + " V, tolerance " +
         humanReal(t.mesh.tolerance, 3) + " V); no output was written";
}

const char* integratorKernelName(const Integrator& integrator) {
  if (integrator.kind == IntegratorKind::adi) return integrator.adi.kernel.name;
  return integrator.trapezoidal.mesh.reference ? "reference" : "trapezoidal";
}

int integratorThreads(const Integrator& integrator, const SimulationState& state, int availableThreads) {
  switch (integrator.kind) {
    case IntegratorKind::adi:
      return kernelThreads(state, integrator.adi.kernel, availableThreads);
    case IntegratorKind::trapezoidal:
      return integrator.trapezoidal.mesh.parallel ? availableThreads : 1;
  }
  return 1;
}

void addIntegratorReport(nlohmann::json& report, const Integrator& integrator) {
  if (integrator.kind != IntegratorKind::trapezoidal) return;
  const TrapezoidalMesh& t = integrator.trapezoidal.mesh;
  const SolverFigures figures = solverFigures(t);
  report["integrator"] = "trapezoidal";
  report["solver"] = {{"method", "conjugate gradients, aggregation multigrid V-cycle"},
                      {"toleranceVolts", t.tolerance},
                      {"iterationsPerStep", figures.iterationsPerStep()},
                      {"mostIterations", figures.mostIterations}};
}

void printIntegratorSummary(std::FILE* err, const Integrator& integrator) {
  if (integrator.kind == IntegratorKind::trapezoidal) printSolverSummary(err, solverFigures(integrator.trapezoidal.mesh));
}
