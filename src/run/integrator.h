// The integrator seam: the ADI scheme and the trapezoidal rule behind one set
// of calls, so that a run never asks which one it has. Each integrator's
// state is here in one struct; every call below dispatches in one place
// (integrator.cpp), and the time loop (run/step_loop.h) is the same for both.
//
// The ADI scheme takes two half-steps per time step on the line systems,
// factorised once, with the supply pad moved half a step between them and
// again after the probe capture; its loads are the pulse templates, redrawn
// every half period. The trapezoidal rule takes whole steps, each a linear
// solve (conjugate gradients, multigrid preconditioner), with the loads in
// continuous time: the switching of half period h is drawn before the first
// step that reaches past h half periods, and each step takes every pulse's
// exact charge over the step.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "common/array2d.h"
#include "common/atomic_file.h"
#include "common/random.h"
#include "model/schedule.h"
#include "model/state.h"
#include "report/spice_netlist.h"
#include "report/summary.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/step_loop.h"
#include "solver/adi/kernel.h"
#include "solver/trapezoidal/rank_rows.h"
#include "solver/trapezoidal/trapezoidal.h"
#include "sources/continuous_loads.h"

struct DesignFiles;  // run/stages.h

enum class IntegratorKind { adi, trapezoidal };

struct AdiIntegrator {
  HalfStepKernel kernel;  // chosen once the element values are no longer read
  // Where the loop stands: vHalf(0,0) holds supply sample supplyIndex (the
  // half-steps since t = 0), and halfStepIndex counts the half-steps into
  // the current half period (the pulse templates' time).
  int supplyIndex = 1;
  int halfStepIndex = 0;
};

struct TrapezoidalIntegrator {
  TrapezoidalMesh mesh;           // the system, its multigrid hierarchy and the solver's counts
  ContinuousLoads loads;          // the pulses in continuous time
  Array2D<std::int32_t> delayPicoseconds;  // each node's delay this half period
  int supplyMode = flatSupplyMode;
  int failedStep = 0;             // the step whose solve failed, with what it reached
  TrapezoidalStepResult failure;
  // Set by meshvolt-mpi: the solve shared among its ranks
  // (solver/trapezoidal/rank_rows.h), each step the same bits.
  trapezoidal_detail::RankRows* ranks = nullptr;
};

struct Integrator {
  IntegratorKind kind = IntegratorKind::adi;
  AdiIntegrator adi;
  TrapezoidalIntegrator trapezoidal;
};

// Assembles and factorises the ADI line systems, once (a design's pads take
// their rows before the factorisation).
void prepareLineSystems(SimulationState& s, const DesignFiles& design);

// The integrator the options name, its systems set up once: the ADI line
// systems, or the trapezoidal system (pads held) with its multigrid
// hierarchy and the loads in continuous time from the seed of the pulse
// templates.
Integrator prepareIntegrator(LoadedMesh& mesh, const RunOptions& options, const DesignFiles& design);

// The ADI scheme's kernel, the literal one with `reference`, else the fast
// one, whose preparation releases the element values (so after every stage
// that reads them). Nothing for the trapezoidal rule.
void selectIntegratorKernel(Integrator& integrator, SimulationState& state, bool reference);

// The accuracy advisory before the loop, from the integrator's error model.
void adviseOnIntegratorAccuracy(std::FILE* err, const Integrator& integrator, const LoadedMesh& mesh,
                                const DesignFiles& design);

// The netlist's circuit part, its loads in the integrator's time (the
// trapezoidal rule's continuous pulses are kept from here on for the load
// sources).
std::string integratorNetlistHead(Integrator& integrator, const SimulationState& state, const Schedule& schedule,
                                  int supplyMode, const std::string& title, const PadSet* pads);

// The netlist's load sources, node by node: the switching the observers
// recorded (ADI), or the continuous pulses drawn (trapezoidal).
void writeNetlistLoadSources(AtomicFile& netlist, const Integrator& integrator, const SimulationState& state,
                             const Schedule& schedule, SwitchingHistory& switching);

// Sets the integrator at t = 0 (the supply pads at their first value) and
// returns the loop's hooks that are the integrator's: the half period's
// draws, the time step, and what finishes a step after the probe capture.
StepHooks startStepping(Integrator& integrator, SimulationState& state, const Schedule& schedule,
                          RandomGenerator& generator);

// The line that stops a run whose step failed (only the trapezoidal rule's
// solve can): where, and what the solver reached.
std::string integratorFailure(const Integrator& integrator, const std::string& gridFile, const Schedule& schedule);

// The kernel the run names and the threads a step ran on.
const char* integratorKernelName(const Integrator& integrator);
int integratorThreads(const Integrator& integrator, const SimulationState& state, int availableThreads);

// What the report adds for the integrator: nothing for the ADI scheme, so that
// a default run's report stays as it was.
void addIntegratorReport(nlohmann::json& report, const Integrator& integrator);

// The summary's line of the integrator's own figures (none for the ADI scheme).
void printIntegratorSummary(std::FILE* err, const Integrator& integrator);
