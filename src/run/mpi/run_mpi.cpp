// meshvolt-mpi: one run spread over the processes of an MPI job, its tables,
// droop maps and report extremes bit for bit those of meshvolt.
//
// Rank 0 reads the header (or, when the run needs the whole mesh, reads or
// generates and prepares all of it) through meshvolt's own stages, so every
// message and every check is meshvolt's. Every rank then holds a slab of
// rows: read from its own part of the grid file, or cut and sent by rank 0.
// Every rank replays the one random stream of the switching for the whole
// mesh (the initial signs, the pulse draws and every half period's picks),
// so that each knows which of its nodes switch without a message. The time
// loop is meshvolt's step loop (run/step_loop.h) running the slab half-steps
// (solver/half_step_slab.h), the carried rows exchanged between neighbours
// (slab_exchange.h). At the end the probe traces come to rank 0; each rank
// writes its own rows of the droop map into rank 0's temporary file
// (droop_writing.h); rank 0 writes every other output through meshvolt's
// stages and commits them all together. Any failure, on any rank, is agreed
// on by all of them: all stop, rank 0 prints the one line, removes its
// temporary files, and every rank ends with the same status.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/human_text.h"
#include "common/threads.h"
#include "common/input_error.h"
#include "common/interrupt.h"
#include "model/settings.h"
#include "report/droop_map.h"
#include "report/summary.h"
#include "run/elapsed.h"
#include "run/integrator.h"
#include "run/limits.h"
#include "run/mpi/accurate_step.h"
#include "run/mpi/agreement.h"
#include "run/mpi/droop_writing.h"
#include "run/mpi/rank_reading.h"
#include "run/mpi/rank_setup.h"
#include "run/mpi/scenario_groups.h"
#include "run/mpi/slab_exchange.h"
#include "run/mpi/trapezoidal_ranks.h"
#include "run/stages.h"
#include "run/step_loop.h"
#include "solver/adi/half_step_slab.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"
#include "sources/switching.h"
#include "sources/switching_ahead.h"
#include "solver/time_scale.h"
#include "report/advisory.h"

namespace {

void discardRunOutputs(RunOutputs& outputs) {
  for (AtomicFile* file : {&outputs.table, &outputs.droopMap, &outputs.report, &outputs.netlist,
                           &outputs.generatedGrid, &outputs.loadPulse, &outputs.npz})
    discardAtomicFile(*file);
}

constexpr int traceTag = 11;
constexpr int pivotTag = 13;

// What one rank holds through a distributed run. Rank 0 alone holds the
// outputs and the mesh as meshvolt reads it (the header only, or the whole
// mesh until the slabs are sent, then what the outputs read); every rank
// holds its slab of rows and what its rows need of the switching.
struct DistributedRun {
  const RunOptions& options;
  const RunContext& context;
  const World& world;
  bool root = false;
  int ranksOnMachine = 1;

  // Rank 0's.
  StepChoice choice;           // --accuracy: the step rank 0's search measured (settleAccurateStep)
  RunOutputs outputs;
  LoadedMesh mesh;
  std::string bodyError;       // held until the ranks' memory checks
  Integrator integrator;       // the ADI scheme, as rank 0's output stages see it
  const DesignFiles noDesign;  // one ideal pad at (0,0) and the random loads
  StepObservers observers;     // the switching record of the netlist, the progress line

  // Every rank's.
  RandomGenerator generator;
  MeshShape shape;
  Schedule schedule;
  std::vector<std::int32_t> probeI, probeJ;
  bool byRanks = false;    // every rank reads its part of the grid file
  bool replaying = false;  // the switching replayed for the own rows (not rank 0's whole state)
  int active = 0;          // ranks that hold rows: the others follow the run and idle
  bool holdsRows = false;
  int i0 = 0, i1 = 0;      // the own rows
  double initialVoltage = 0;
  bool wantDroopMap = false;
  bool wantNpz = false;        // the archive, which rank 0 writes from the whole droop map
  bool trackingDroop = false;
  MeshSlab slab;
  SlabElements elements;
  SimulationState replayed;  // the own rows' switching records, delays and templates
  std::vector<double> replayedRamp;
  std::vector<int> myProbes;
  Array2D<double> traces;      // the own probes' samples
  std::vector<Extremes> droop;  // the own rows of the droop map
  LoopRecord loop;
  long long firstNonFinite = 0;
  // A scenario of --scenarios (scenario_groups.h): no outputs of its own,
  // and a failure's line kept here for rank 0 of the whole job.
  std::string* failure = nullptr;

  DistributedRun(const RunOptions& o, const RunContext& c, const World& w)
      : options(o), context(c), world(w), root(w.rank == 0) {}

  SimulationState& loads() { return replaying ? replayed : mesh.state; }
  const std::vector<double>& supplyRamp() const { return replaying ? replayedRamp : mesh.state.supplyRamp; }
};

// A stage that failed on some rank: every rank leaves the run with this
// status, rank 0 having printed the one line.
struct RunStopped {
  int status = 1;
};

// Every rank learns whether its part of a stage failed anywhere (the lowest
// failing rank's outcome); then rank 0 prints the line and every rank stops.
void stopIfFailed(const DistributedRun& run, const Outcome& agreed) {
  if (agreed.status == 0) return;
  if (run.failure != nullptr)
    *run.failure = agreed.message;
  else if (run.root)
    std::fputs(agreed.message.c_str(), run.context.err);
  throw RunStopped{agreed.status};
}

template <typename Body>
void everyRankAgrees(const DistributedRun& run, Body body) {
  stopIfFailed(run, agree(attempt(body), run.world));
}

// A failure while the other ranks wait in a transfer or the pipeline, which
// no agreement can reach: the whole job ends here.
[[noreturn]] void abortJob(DistributedRun& run, const char* line) {
  std::fputs(line, run.context.err);
  if (run.root) discardRunOutputs(run.outputs);
  MPI_Abort(run.world.comm, 1);
  std::abort();
}

// The threads of every rank, and how many ranks share this machine's memory.
void startRanks(DistributedRun& run) {
  if (run.root)
    useThreads(run.context.err, run.options.threads);
  else if (run.options.threads > 0)
    omp_set_num_threads(run.options.threads);
  MPI_Comm machine;
  MPI_Comm_split_type(run.world.comm, MPI_COMM_TYPE_SHARED, run.world.rank, MPI_INFO_NULL, &machine);
  MPI_Comm_size(machine, &run.ranksOnMachine);
  MPI_Comm_free(&machine);
}

// Rank 0 alone: the outputs opened, the header read and the seeds drawn
// exactly as meshvolt does. The body is read by every rank, its part of the
// file, unless the run needs the whole mesh on rank 0 anyway (the netlist),
// or its grid file is rank 0's alone (generated into a temporary file, or a
// pipe): then rank 0 reads and prepares the whole mesh through meshvolt's
// own stages.
void readOnRankZero(DistributedRun& run) {
  everyRankAgrees(run, [&] {
    if (!run.root) return;
    const RunOptions& options = run.options;
    MeshShape& shape = run.shape;
    LoadedMesh& mesh = run.mesh;
    if (run.failure == nullptr) openRunOutputs(run.outputs, options);
    const auto seedNow = seedSource(options, run.context);
    shape.byRanks = !run.outputs.generating && !run.outputs.wantNetlist && readableByRanks(options.files[0]) ? 1 : 0;
    if (shape.byRanks) {
      readHeaderForRanks(mesh, shape, options, seedNow, run.world.size, run.bodyError);
    } else {
      // The load seed is the last one drawn, just after the initial signs.
      readOrGenerateMesh(
          mesh, run.outputs, options,
          [&]() -> std::uint32_t {
            shape.stateAfterSigns = run.generator.state;
            return seedNow();
          },
          run.generator);
      checkNetlistSize(run.context.err, run.outputs, options, mesh, nullptr, true);
      run.integrator = prepareIntegrator(mesh, options, run.noDesign);
      writeNetlistHead(run.outputs, options, mesh, run.integrator, run.noDesign);
      // A step the pilots measured needs no fitted forecast beside it.
      if (run.choice.measured)
        warnOfEmptySchedule(run.context.err, mesh);
      else
        warnBeforeLoop(run.context.err, mesh, run.integrator, run.noDesign);
    }
    shape.nx = mesh.header.nx;
    shape.ny = mesh.header.ny;
    shape.dt = mesh.header.dt;
    shape.tEnd = mesh.header.tEnd;
    shape.probeCount = mesh.header.probeCount;
    shape.loadSeed = mesh.seeds.loads;
  });
}

// Every rank: the mesh's shape and schedule, the probes (when rank 0 read
// them), and the rows it holds.
void shareMeshShape(DistributedRun& run) {
  MeshShape& shape = run.shape;
  MPI_Bcast(&shape, static_cast<int>(sizeof shape), MPI_BYTE, 0, run.world.comm);
  run.byRanks = shape.byRanks != 0;
  run.schedule = run.root ? run.mesh.schedule
                          : deriveSchedule(shape.nx, shape.ny, shape.dt, shape.tEnd, run.options.files[0].c_str());
  const bool rootHasProbes = run.root && !run.byRanks;
  run.probeI = rootHasProbes ? run.mesh.state.probeI : std::vector<std::int32_t>(shape.probeCount);
  run.probeJ = rootHasProbes ? run.mesh.state.probeJ : std::vector<std::int32_t>(shape.probeCount);
  if (!run.byRanks) {
    MPI_Bcast(run.probeI.data(), shape.probeCount, MPI_INT32_T, 0, run.world.comm);
    MPI_Bcast(run.probeJ.data(), shape.probeCount, MPI_INT32_T, 0, run.world.comm);
  }
  // Ranks beyond the row count hold no rows: they follow the run and idle.
  const int nx = shape.nx;
  run.active = std::min(run.world.size, nx);
  run.holdsRows = run.world.rank < run.active;
  run.i0 = run.holdsRows ? slabFirstRow(nx, run.active, run.world.rank) : nx;
  run.i1 = run.holdsRows ? slabFirstRow(nx, run.active, run.world.rank + 1) : nx;
  run.initialVoltage = run.options.supplyMode == flatSupplyMode ? vdd : 0.0;
  run.wantDroopMap = !run.options.droopMapFile.empty();
  run.wantNpz = !run.options.npzFile.empty();
  run.trackingDroop = (run.wantDroopMap || run.wantNpz) && run.schedule.totalSteps > 0;
  // Rank 0 keeps the whole mesh's switching only for the netlist it writes.
  run.replaying = !run.root || run.byRanks;
}

// The header's memory check on several ranks: each rank's own slab against
// its own machine; then the held check that the body fits the file.
void checkRankMemory(DistributedRun& run) {
  if (!run.byRanks || run.world.size == 1) return;
  everyRankAgrees(run, [&] {
    if (run.holdsRows)
      checkSlabMemory(run.options.files[0], run.shape, run.schedule,
                      std::min(run.i1 + 1, run.shape.nx) - std::max(run.i0 - 1, 0), run.active, run.ranksOnMachine);
  });
  stopIfFailed(run, agree(run.bodyError.empty() ? Outcome{} : Outcome{1, run.bodyError}, run.world));
}

void shapeOwnSlab(DistributedRun& run) {
  everyRankAgrees(run, [&] {
    if (!run.holdsRows) return;
    shapeSlab(run.slab, run.shape.nx, run.shape.ny, run.i0, run.i1, run.shape.dt, run.initialVoltage);
    if (run.byRanks) shapeSlabElements(run.elements, run.slab);
  });
}

// Every rank reads its part of the grid file; the lines j are eliminated
// down the slabs in turn, each handing on its last row's pivots and upper
// entries; rank 0 gives the warnings meshvolt gives before its loop.
void readBodyOnRanks(DistributedRun& run) {
  if (!run.byRanks) return;
  const World& world = run.world;
  const int ny = run.shape.ny;
  const auto readStart = RunClock::now();
  const Outcome read =
      readBodyByRanks(world, run.options.files[0], run.shape.plan, run.active, run.elements, run.probeI, run.probeJ);
  run.mesh.readSeconds = secondsSince(readStart);
  run.mesh.readBytes = run.shape.plan.fileSize;
  stopIfFailed(run, read);
  if (run.holdsRows) {
    fillSlabFromElements(run.slab, run.elements);
    std::vector<double> pivotAbove(static_cast<std::size_t>(ny), 0.0);
    std::vector<double> upperAbove(static_cast<std::size_t>(ny), 0.0);
    if (world.rank > 0) {
      receiveDoubles(pivotAbove.data(), pivotAbove.size(), world.rank - 1, pivotTag, world.comm);
      receiveDoubles(upperAbove.data(), upperAbove.size(), world.rank - 1, pivotTag, world.comm);
    }
    std::vector<double> pivotBelow;
    std::vector<double> upperBelow;
    factorSlabColumns(run.slab, pivotAbove.data(), upperAbove.data(), pivotBelow, upperBelow);
    if (world.rank + 1 < run.active) {
      sendDoubles(pivotBelow.data(), pivotBelow.size(), world.rank + 1, pivotTag, world.comm);
      sendDoubles(upperBelow.data(), upperBelow.size(), world.rank + 1, pivotTag, world.comm);
    }
  }
  const NaturalTimeScale fastest = fastestOverRanks(run.slab, run.elements, run.holdsRows, world);
  run.elements = SlabElements{};
  if (!run.root) return;
  // What the outputs and the report read of the mesh on rank 0.
  LoadedMesh& mesh = run.mesh;
  SimulationState& s = mesh.state;
  s.nx = run.shape.nx;
  s.ny = ny;
  s.dt = run.shape.dt;
  s.stepsPerPeriod = run.schedule.stepsPerPeriod;
  s.probeI = run.probeI;
  s.probeJ = run.probeJ;
  s.probeTrace = Array2D<double>(run.shape.probeCount, run.schedule.totalSteps + 1, run.initialVoltage);
  mesh.reached = LoadedMesh::bodyRead;
  warnOfEmptySchedule(run.context.err, mesh);
  // A step the pilots measured needs no fitted forecast beside it.
  if (run.schedule.totalSteps > 0 && !run.choice.measured)
    adviseOnAccuracy(run.context.err, mesh.gridFile, run.shape.dt, fastest);
}

// The own rows' switching replayed, their probe traces and droop map rows.
void setUpOwnLoads(DistributedRun& run) {
  run.myProbes = probesIn(run.probeI, run.i0, run.i1);
  everyRankAgrees(run, [&] {
    if (!run.holdsRows) return;
    const int ny = run.shape.ny;
    if (run.replaying) {
      replaySwitchingSetUp(run.replayed, run.shape, run.schedule, run.i0, run.i1, run.generator);
      run.slab.templateFirstNode = run.i0 * ny;
      run.slab.recordFirstRow = run.i0;
      buildSupplyRamp(run.replayedRamp, run.shape.dt, rampTime, run.schedule.rampSteps, vdd, run.options.supplyMode);
    }
    run.traces = Array2D<double>(static_cast<int>(run.myProbes.size()), run.schedule.totalSteps + 1,
                                 run.initialVoltage);
    if (run.wantDroopMap || run.wantNpz) run.droop.assign(static_cast<std::size_t>(run.i1 - run.i0) * ny, Extremes{});
  });
}

// When rank 0 read the whole mesh, it cuts every slab from it and sends it;
// a failure here leaves the others waiting, so it ends the whole job.
void sendSlabs(DistributedRun& run) {
  if (run.byRanks) return;
  const MPI_Comm comm = run.world.comm;
  if (run.root) {
    try {
      const int nx = run.shape.nx;
      fillSlab(run.slab, run.mesh.state);
      for (int p = 1; p < run.active; ++p) {
        MeshSlab other;
        shapeSlab(other, nx, run.shape.ny, slabFirstRow(nx, run.active, p), slabFirstRow(nx, run.active, p + 1),
                  run.shape.dt, run.initialVoltage);
        fillSlab(other, run.mesh.state);
        sendSlabConstants(other, p, comm);
      }
      keepOnlyWhatOutputsRead(run.mesh.state);
    } catch (const std::bad_alloc&) {
      abortJob(run, "meshvolt: error: out of memory\n");
    }
  } else if (run.holdsRows) {
    receiveSlabConstants(run.slab, 0, comm);
  }
}

// Where a rank's slab stands in the supply ramp and the half period, as the
// ADI scheme's loop keeps it (run/integrator.h).
struct SlabClock {
  int supplyIndex = 1;
  int halfStepIndex = 0;
};

// The loop's hooks on a rank: the slab half-steps, the second one with the
// carried rows exchanged as it goes; the switching of every half period
// replayed on a helper thread ahead of the stepping (or drawn whole by rank
// 0 when it keeps the whole mesh's).
StepHooks slabHooks(DistributedRun& run, SlabPipeline& pipeline, SwitchingAhead& ahead, SlabClock& clock) {
  StepHooks hooks;
  MeshSlab& slab = run.slab;
  const bool holdsRows = run.holdsRows;
  hooks.beginHalfPeriod = [&run, &ahead, &clock, holdsRows](int halfPeriod) {
    clock.halfStepIndex = 0;
    if (!holdsRows) return;
    SimulationState& loads = run.loads();
    if (run.replaying) {
      try {
        takeSwitchingAhead(ahead, halfPeriod, loads.switchRecord, loads.switchDelay);
      } catch (const std::bad_alloc&) {
        abortJob(run, "meshvolt: error: out of memory\n");  // the others are inside the pipeline
      }
    } else {
      drawSwitching(loads.switchRecord, loads.switchDelay, run.shape.nx, run.shape.ny, run.shape.dt, run.generator);
    }
    buildSlabLoads(run.slab, loads.switchRecord);
  };
  hooks.step = [&run, &slab, &pipeline, &clock, holdsRows](int) {
    if (!holdsRows) return true;
    const SimulationState& loads = run.loads();
    slabFirstHalfStep(slab, loads, clock.halfStepIndex);
    advanceSlabPad(slab, clock.supplyIndex, run.supplyRamp(), vdd);
    ++clock.halfStepIndex;
    pipelinedSecondHalfStep(slab, pipeline, loads, clock.halfStepIndex);
    return true;
  };
  hooks.capture = [&run, &slab, holdsRows](int sample) {
    if (!holdsRows) return;
    for (std::size_t q = 0; q < run.myProbes.size(); ++q) {
      const int p = run.myProbes[q];
      run.traces(static_cast<int>(q), sample) = slab.v(run.probeI[p], run.probeJ[p]);
    }
  };
  hooks.finishStep = [&run, &slab, &clock, holdsRows] {
    if (!holdsRows) return;
    ++clock.halfStepIndex;
    advanceSlabPad(slab, clock.supplyIndex, run.supplyRamp(), vdd);
  };
  return hooks;
}

// The loop every rank runs in step, through the one step loop. Rank 0
// records the switching for the netlist and shows the progress; the droop
// map is tracked by every rank on its own rows. Every rank stops at the same
// step, whichever one a signal reached: the signals seen by the end of one
// step are combined during the next one, so that no rank waits for the
// others to answer.
void runDistributedLoop(DistributedRun& run) {
  const MPI_Comm comm = run.world.comm;
  const Schedule& schedule = run.schedule;
  MeshSlab& slab = run.slab;
  SlabPipeline pipeline;
  if (run.holdsRows) setUpPipeline(pipeline, comm, run.world.rank, run.active, slab);
  if (run.root) {
    RunOptions observed = run.options;
    observed.droopMapFile.clear();  // the ranks track their own rows
    observed.npzFile.clear();
    run.observers = startObservers(observed, run.context.err, run.context.errIsTerminal, run.mesh.state, schedule);
  }
  const int ownNodes = (run.i1 - run.i0) * run.shape.ny;
  auto trackOwnRows = [&run, &slab, ownNodes](int sample) {
    const double* v = slab.v.row(run.i0);
    for (int k = 0; k < ownNodes; ++k) includeSample(run.droop[static_cast<std::size_t>(k)], v[k], sample);
  };
  if (run.trackingDroop && run.holdsRows) trackOwnRows(0);

  if (run.holdsRows && slab.lo == 0) {
    slab.v(0, 0) = run.supplyRamp()[0];
    slab.vHalf(0, 0) = supplySample(run.supplyRamp(), 1, vdd);
  }
  SwitchingAhead ahead;
  if (run.holdsRows && run.replaying)
    startSwitchingAhead(ahead, run.generator, schedule.halfPeriodCount, static_cast<long long>(run.i0) * run.shape.ny,
                        ownNodes, run.shape.nx, run.shape.ny, run.shape.dt);
  SlabClock clock;
  StepHooks hooks = slabHooks(run, pipeline, ahead, clock);
  hooks.observe = [&run, &trackOwnRows, &schedule](int sample) {
    if (run.trackingDroop && run.holdsRows && sample < schedule.totalSteps) trackOwnRows(sample);
    if (run.root && run.observers.any()) observeStep(run.observers, run.mesh.state, sample);
  };
  AgreedStop stop;
  hooks.stopRequested = [&stop, comm](int) { return agreedStopRequested(stop, comm); };
  setInterruptsDeferred(true);
  run.loop = runStepLoop(schedule, hooks);
  const int stopSignal = finishAgreedStop(stop, run.loop.stopped, comm);
  setInterruptsDeferred(false);
  stopSwitchingAhead(ahead);
  if (run.root) stopObservers(run.observers);
  if (stopSignal != 0) {
    if (run.root) discardRunOutputs(run.outputs);
    throw RunInterrupted{stopSignal, run.loop.stepsDone, schedule.totalSteps};
  }
}

// The probe traces come to rank 0, slab by slab.
void gatherProbeTraces(DistributedRun& run) {
  const MPI_Comm comm = run.world.comm;
  const int totalSteps = run.schedule.totalSteps;
  const std::size_t samples = static_cast<std::size_t>(totalSteps) + 1;
  if (run.root) {
    Array2D<double>& whole = run.mesh.state.probeTrace;
    const int nx = run.shape.nx;
    for (int p = 0; p < run.active; ++p) {
      const std::vector<int> theirs =
          probesIn(run.probeI, slabFirstRow(nx, run.active, p), slabFirstRow(nx, run.active, p + 1));
      Array2D<double> received;
      if (p != 0) {
        received = Array2D<double>(static_cast<int>(theirs.size()), totalSteps + 1, 0.0);
        receiveDoubles(received.data.data(), received.data.size(), p, traceTag, comm);
      }
      const Array2D<double>& from = p == 0 ? run.traces : received;
      for (std::size_t q = 0; q < theirs.size(); ++q)
        std::copy(from.row(static_cast<int>(q)), from.row(static_cast<int>(q)) + samples, whole.row(theirs[q]));
    }
  } else if (run.holdsRows) {
    sendDoubles(run.traces.data.data(), run.traces.data.size(), 0, traceTag, comm);
  }
}

// The droop map: each rank writes its own rows into rank 0's temporary
// file; rank 0 learns the worst node for the report and the warning. The
// archive needs the whole map on rank 0: then its rows come there first,
// and rank 0 finds the worst node itself, as meshvolt does.
void writeDroopMapOnRanks(DistributedRun& run) {
  if (!run.wantDroopMap && !run.wantNpz) return;
  if (run.wantNpz)
    gatherDroopMap(run.observers.droop.nodes, run.droop, run.i0, run.i1, run.shape.nx, run.shape.ny, run.world);
  if (run.wantDroopMap)
    stopIfFailed(run, writeDroopMapByRanks(run.outputs.droopMap, run.droop, run.i0, run.i1, run.shape.ny,
                                           run.schedule.timeScale, run.options.digits, run.world));
  if (!run.wantNpz) {
    const DroopNode worst = worstDroopOverRanks(run.droop, run.i0, run.shape.ny, run.world);
    if (run.root) run.observers.droop.worstHeldElsewhere = worst;
  }
  run.droop = std::vector<Extremes>{};
}

// The first node left non-finite at the end of the run, in node order: the
// last resort of the warning of a blown-up mesh.
void findFirstNonFinite(DistributedRun& run) {
  const int ny = run.shape.ny;
  const long long nodes = static_cast<long long>(run.shape.nx) * ny;
  run.firstNonFinite = nodes;
  if (run.holdsRows)
    for (int i = run.i0; i < run.i1 && run.firstNonFinite == nodes; ++i)
      for (int j = 0; j < ny; ++j)
        if (!std::isfinite(run.slab.v(i, j))) {
          run.firstNonFinite = static_cast<long long>(i) * ny + j;
          break;
        }
  MPI_Allreduce(MPI_IN_PLACE, &run.firstNonFinite, 1, MPI_LONG_LONG, MPI_MIN, run.world.comm);
}

// Rank 0 writes every output as meshvolt does (the droop map aside, which
// the ranks wrote) and commits them together.
void writeOutputsOnRankZero(DistributedRun& run, RunClock::time_point runStart) {
  everyRankAgrees(run, [&] {
    if (!run.root) return;
    const RunOptions options = optionsAsWritten(run.options, run.choice);
    LoadedMesh& mesh = run.mesh;
    const Schedule& schedule = run.schedule;
    RunOutputs& outputs = run.outputs;
    writeTableAndLoads(outputs, options, mesh, run.observers, run.integrator, run.noDesign);
    warnOfNonFinite(run.context.err, mesh.state, schedule, run.observers.droop, run.firstNonFinite);
    RunFigures figures;
    figures.wallSeconds = secondsSince(runStart);
    figures.steppingSeconds = run.loop.seconds;
    figures.readSeconds = mesh.readSeconds;  // the body's part: every rank's, from the first to the last
    figures.readBytes = static_cast<double>(mesh.readBytes);
    figures.nodeSteps = static_cast<double>(run.shape.nx) * run.shape.ny * schedule.totalSteps;
    const bool parallel = static_cast<long long>(run.i1 - run.i0) * run.shape.ny >= parallelMeshNodes;
    figures.threads = parallel ? omp_get_max_threads() : 1;
    const int ranks = run.world.size;
    const std::string kernel = "slab, " + std::to_string(ranks) + " rank" + (ranks == 1 ? "" : "s");
    figures.kernel = kernel.c_str();
    const std::vector<Extremes> extremes = probeExtremes(mesh.state, schedule);
    // Without --accuracy no estimate: a companion run would hold the whole mesh on rank 0.
    const std::optional<ErrorEstimate> estimate = estimateFromSearch(mesh, options, run.choice);
    writeRunReport(outputs, options, mesh, run.observers, figures, extremes, run.choice, run.integrator,
                   run.noDesign, estimate ? &*estimate : nullptr);
    commitRunOutputs(outputs);
    if (!options.quiet) {
      printSummary(run.context.err, mesh.state, schedule, figures, extremes, writtenFiles(outputs));
      printAccuracyLines(run.context.err, options, run.choice, estimate, run.loop.seconds);
    }
  });
}

// A run on every rank, top to bottom: every stage one line. A stage that
// fails on any rank stops every rank there, with rank 0's one line.
int runDistributed(const RunOptions& options, const RunContext& context, const World& world,
                   const StepChoice& choice, RunClock::time_point runStart) {
  DistributedRun run(options, context, world);
  run.choice = choice;
  try {
    startRanks(run);          // threads, and how many ranks share this machine
    readOnRankZero(run);      // rank 0 alone: outputs opened, the header (or the whole mesh), the seeds
    shareMeshShape(run);      // every rank: the mesh's shape, the schedule, the probes, its own rows
    checkRankMemory(run);     // each rank's slab against its own machine
    shapeOwnSlab(run);        // every array of the own rows and their halo rows
    readBodyOnRanks(run);     // each rank its part of the grid file, the lines j factorised down the slabs
    setUpOwnLoads(run);       // the switching replayed for the own rows, probe traces, droop map rows
    sendSlabs(run);           // or rank 0 cuts the whole mesh it read into slabs
    runDistributedLoop(run);  // the one step loop on every rank, the carried rows exchanged
    gatherProbeTraces(run);   // to rank 0
    writeDroopMapOnRanks(run);  // each rank its own rows
    findFirstNonFinite(run);    // for the warning of a blown-up mesh
    writeOutputsOnRankZero(run, runStart);  // every other output, committed together
  } catch (const RunStopped& stop) {
    return stop.status;
  }
  return 0;
}

}  // namespace

Outcome runScenarioOnSlabs(const RunOptions& options, const RunContext& context, const World& group,
                           int ranksOnMachine, ScenarioOutcome& outcome) {
  DistributedRun run(options, context, group);
  std::string failure;
  run.failure = &failure;
  run.ranksOnMachine = ranksOnMachine;
  try {
    readOnRankZero(run);
    shareMeshShape(run);
    checkRankMemory(run);
    shapeOwnSlab(run);
    readBodyOnRanks(run);
    setUpOwnLoads(run);
    sendSlabs(run);
    runDistributedLoop(run);
    gatherProbeTraces(run);
    std::vector<Extremes> droop;
    gatherDroopMap(droop, run.droop, run.i0, run.i1, run.shape.nx, run.shape.ny, group);
    if (run.root) outcome = scenarioOutcomeOf(run.mesh, std::move(droop));
  } catch (const RunStopped& stop) {
    return {stop.status, failure};
  }
  return {};
}

void broadcastText(std::string& text, int root, MPI_Comm comm) {
  unsigned long long length = text.size();
  MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, root, comm);
  text.resize(length);
  MPI_Bcast(text.data(), static_cast<int>(length), MPI_CHAR, root, comm);
}

Outcome agree(const Outcome& mine, const World& world) {
  int failing = mine.status != 0 ? world.rank : world.size;
  MPI_Allreduce(MPI_IN_PLACE, &failing, 1, MPI_INT, MPI_MIN, world.comm);
  if (failing == world.size) return {};
  Outcome agreed = mine;
  MPI_Bcast(&agreed.status, 1, MPI_INT, failing, world.comm);
  broadcastText(agreed.message, failing, world.comm);
  return agreed;
}

int meshvoltMpiMain(int argc, const char* const* argv, const RunContext& context) {
  World world;
  MPI_Comm_rank(world.comm, &world.rank);
  MPI_Comm_size(world.comm, &world.size);
  const bool root = world.rank == 0;
  ParsedCommandLine parsed = parseCommandLine(argc, argv);
  if (parsed.action == CommandAction::run && parsed.options.referenceKernel) {
    parsed.action = CommandAction::error;
    parsed.text = "--reference: meshvolt-mpi has no literal half-steps; run meshvolt --reference for them";
  } else if (parsed.action == CommandAction::run && !parsed.options.trapezoidal &&
             (!parsed.options.padsFile.empty() || !parsed.options.loadsFile.empty())) {
    parsed.action = CommandAction::error;
    parsed.text = std::string(parsed.options.padsFile.empty() ? "--loads" : "--pads") +
                  ": meshvolt-mpi runs a design with --integrator trapezoidal only (the ADI slabs take the mesh "
                  "with its one ideal pad and random loads); run meshvolt for a design with the ADI scheme";
  } else if (parsed.action == CommandAction::run && parsed.options.accuracyPercent && parsed.options.scenarios > 0) {
    parsed.action = CommandAction::error;
    parsed.text = "--accuracy: meshvolt-mpi --scenarios takes the grid file's dt or --dt; run meshvolt --scenarios "
                  "--accuracy to find one";
  } else if (parsed.action == CommandAction::run && !parsed.options.impedancePorts.empty()) {
    parsed.action = CommandAction::error;
    parsed.text = "--impedance: meshvolt-mpi runs transient simulations; run meshvolt for the impedance analysis";
  }
  // A rank whose options fail, or differ from rank 0's, stops every rank.
  const Outcome agreed = agreeOnCommandLine(parsed, world);
  if (agreed.status != 0) {
    if (root) std::fputs(agreed.message.c_str(), context.err);
    return agreed.status;
  }
  switch (parsed.action) {
    case CommandAction::usage:
      if (root) std::fputs(usageMessage, context.out);
      return 0;
    case CommandAction::help:
      if (root) std::fputs(parsed.text.c_str(), context.out);
      return 0;
    case CommandAction::version:
      if (root) std::fputs("meshvolt-mpi " MESHVOLT_VERSION "\n", context.out);
      return 0;
    case CommandAction::error:
      if (root) std::fprintf(context.err, "meshvolt: error: %s\n", parsed.text.c_str());
      return 2;
    case CommandAction::run:
      break;
  }
  const auto runStart = RunClock::now();
  // --accuracy: rank 0 measures the step; every rank then runs at it.
  RunOptions options = parsed.options;
  RunContext runContext = context;
  StepChoice choice;
  if (const int status = settleAccurateStep(options, runContext, world, choice); status != 0) return status;
  try {
    if (options.scenarios > 0) return runScenariosOnRanks(options, runContext, world);
    if (options.trapezoidal) return runTrapezoidalOnRanks(options, runContext, world, choice, runStart);
    return runDistributed(options, runContext, world, choice, runStart);
  } catch (const RunInterrupted& stop) {
    if (root)
      std::fprintf(context.err,
                   "meshvolt: interrupted by %s after %lld of %lld time steps; unfinished output files were removed\n",
                   interruptSignalName(stop.signal), stop.stepsDone, stop.totalSteps);
    return 128 + stop.signal;
  }
}
