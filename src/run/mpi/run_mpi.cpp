// meshvolt-mpi: one run spread over the processes of an MPI job, its tables,
// droop maps and report extremes bit for bit those of meshvolt.
//
// Rank 0 reads (or generates) and prepares the whole mesh through meshvolt's
// own stages, so every message and every check is meshvolt's, then cuts the
// mesh into slabs of rows and sends each rank its own. Every rank replays the
// one random stream of the switching for the whole mesh (the initial signs,
// the pulse draws and every half period's picks), so that each knows which of
// its nodes switch without a message. The time loop runs the slab half-steps
// (solver/adi/half_step_slab.h) with the carried rows exchanged between
// neighbours (slab_exchange.h). At the end the probe traces come to rank 0;
// each rank writes its own rows of the droop map into rank 0's temporary file
// (droop_writing.h); rank 0 writes every other output through meshvolt's
// stages and commits them all together. Any failure, on any rank, is agreed
// on by all of them: all stop, rank 0 prints the one line, removes its
// temporary files, and every rank ends with the same status.
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/human_text.h"
#include "common/input_error.h"
#include "common/interrupt.h"
#include "common/threads.h"
#include "model/settings.h"
#include "report/droop_map.h"
#include "report/summary.h"
#include "run/limits.h"
#include "run/mpi/agreement.h"
#include "run/mpi/droop_writing.h"
#include "run/mpi/rank_reading.h"
#include "run/mpi/slab_exchange.h"
#include "run/stages.h"
#include "solver/adi/half_step_slab.h"
#include "sources/pulse_templates.h"
#include "sources/supply.h"
#include "sources/switching.h"
#include "sources/switching_ahead.h"
#include "solver/time_scale.h"
#include "report/advisory.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What every rank needs of the mesh rank 0 read.
struct MeshShape {
  std::int32_t nx = 0;
  std::int32_t ny = 0;
  double dt = 0;
  double tEnd = 0;
  std::int32_t probeCount = 0;
  std::uint32_t loadSeed = 0;
  std::uint32_t stateAfterSigns = 0;  // the generator once the initial signs are drawn
  std::int32_t byRanks = 0;           // 1: every rank reads its part of the grid file (plan)
  BodyPlan plan;
};

// Rank 0's part of reading the grid file when the ranks share the body: the
// header, its checks and the seeds, as readMesh takes them, and where the body
// starts. Nothing of the mesh is allocated here. On several ranks the memory
// check is each rank's own (checkSlabMemory, once the mesh's shape is known),
// and it comes before the check that the body fits the file, as in meshvolt:
// that check's failure is held in `bodyError` until then.
void readHeaderForRanks(LoadedMesh& mesh, MeshShape& shape, const RunOptions& options,
                        const std::function<std::uint32_t()>& seedNow, int ranks, std::string& bodyError) {
  const std::string& gridFile = options.files[0];
  TokenReader reader;
  openTokenReader(reader, gridFile);
  try {
    mesh.gridFile = gridFile;
    mesh.header = readGridHeader(reader);
    if (options.dt) mesh.header.dt = *options.dt;
    mesh.reached = LoadedMesh::headerRead;
    const GridHeader& h = mesh.header;
    mesh.schedule = deriveSchedule(h.nx, h.ny, h.dt, h.tEnd, gridFile.c_str());
    mesh.reached = LoadedMesh::scheduled;
    const Schedule& s = mesh.schedule;
    if (ranks == 1) {
      mesh.estimatedBytes = checkMemory(gridFile, "header", h.nx, h.ny, h.probeCount, s, h.dt, availableMemoryBytes());
      checkBodyFits(reader, h, s);
    } else {
      try {
        checkBodyFits(reader, h, s);
      } catch (const InputError& error) {
        bodyError = std::string("meshvolt: error: ") + error.what() + "\n";
      }
    }
    shape.plan.header = h;
    shape.plan.bodyStart = bytesConsumed(reader);
    shape.plan.line = reader.line;
    shape.plan.tokensOnLine = reader.tokensOnLine;
    struct stat status {};
    if (fstat(fileno(reader.file), &status) != 0) throw InputError(gridFile + ": cannot tell its size");
    shape.plan.fileSize = static_cast<long long>(status.st_size);
  } catch (...) {
    closeTokenReader(reader);
    throw;
  }
  closeTokenReader(reader);
  // The initial signs are drawn first, from the generator's unseeded state;
  // the load seed comes after them.
  RandomGenerator signs;
  jumpRandom(signs, static_cast<long long>(mesh.header.nx) * mesh.header.ny);
  shape.stateAfterSigns = signs.state;
  mesh.seeds.loads = seedNow();
}

// The memory a rank's slab (its rows and the halo rows beside them) needs,
// against its share of its own machine's: each rank checks its own, on the
// machine it runs on.
void checkSlabMemory(const std::string& gridFile, const MeshShape& shape, const Schedule& s, int rowsHeld, int active,
                     int ranksOnMachine) {
  const double need =
      estimateStateBytes(rowsHeld, shape.ny, s.totalSteps, s.stepsPerPeriod, shape.probeCount, shape.dt);
  const double budget = availableMemoryBytes() / ranksOnMachine;
  if (need > budget)
    throw InputError(gridFile + ": header: a " + std::to_string(shape.nx) + " x " + std::to_string(shape.ny) +
                     " mesh with " + countOf(shape.probeCount, "probe") + " over " + std::to_string(s.totalSteps) +
                     " steps needs about " + humanBytes(need) + " of memory on each of " + std::to_string(active) +
                     " ranks, more than the " + humanBytes(budget) + " available to each of the " +
                     std::to_string(ranksOnMachine) + " ranks on this machine");
}

// A grid file the ranks can each read a part of: a regular file (not a pipe).
bool readableByRanks(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The fastest natural time scale of the slab's branches, as every rank's
// candidate for the accuracy advisory; rank 0 gets the mesh's: the shortest,
// the first in fastestTimeScale's order on a tie.
struct TimeScaleCandidate {
  NaturalTimeScale scale;
  long long order = 0;  // place in fastestTimeScale's scan: x-branches (i outer), then y-branches
};

NaturalTimeScale fastestOverRanks(const MeshSlab& slab, const SlabElements& e, bool holdsRows, const World& world) {
  TimeScaleCandidate mine;
  mine.scale.seconds = std::numeric_limits<double>::infinity();
  if (holdsRows) {
    auto at = [](const SlabRows& a) { return [&a](int i, int j) { return a(i, j); }; };
    mine.scale = fastestTimeScaleOfRows(slab.nx, slab.ny, slab.i0, slab.i1, at(e.rX), at(e.lX), at(e.rY), at(e.lY),
                                        at(e.cNode));
    const NaturalTimeScale& f = mine.scale;
    mine.order = f.xBranch ? static_cast<long long>(f.i) * slab.ny + f.j
                           : static_cast<long long>(slab.nx - 1) * slab.ny + static_cast<long long>(f.i) * (slab.ny - 1) + f.j;
  }
  std::vector<TimeScaleCandidate> all(world.rank == 0 ? static_cast<std::size_t>(world.size) : 0);
  MPI_Gather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, 0, world.comm);
  TimeScaleCandidate best;
  best.scale.seconds = std::numeric_limits<double>::infinity();
  for (const TimeScaleCandidate& c : all)
    if (c.scale.seconds < best.scale.seconds || (c.scale.seconds == best.scale.seconds && c.order < best.order &&
                                                 c.scale.seconds < std::numeric_limits<double>::infinity()))
      best = c;
  return best.scale;
}

// The switching, replayed on a rank without the whole state: the records
// (signs) and delays of the own rows [i0, i1) only, and their pulse
// templates. The generator ends where meshvolt's stands after building every
// template; each half period's picks are then replayed with one bit per node
// (drawOwnSwitches, on a helper thread ahead of the stepping: switching_ahead.h).
void replaySwitchingSetUp(SimulationState& loads, const MeshShape& shape, const Schedule& schedule, int i0, int i1,
                          RandomGenerator& generator) {
  loads.nx = shape.nx;
  loads.ny = shape.ny;
  loads.dt = shape.dt;
  loads.stepsPerPeriod = schedule.stepsPerPeriod;
  const long long nodes = static_cast<long long>(shape.nx) * shape.ny;
  // Node n's initial sign is draw n + 1 of the unseeded generator.
  loads.switchRecord = Array2D<SwitchRecord>(i1 - i0, shape.ny, SwitchRecord{});
  generator.state = shape.stateAfterSigns;
  jumpRandom(generator, -nodes + static_cast<long long>(i0) * shape.ny);
  drawInitialSigns(loads.switchRecord, generator);
  jumpRandom(generator, nodes - static_cast<long long>(i1) * shape.ny);
  // Node n's amplitude and width are draws 2n+1 and 2n+2 after the load
  // seed: the own rows' draws start 2 * i0 * ny draws in, which is where
  // seeding with the jumped state starts them.
  RandomGenerator ownRows;
  seedRandom(ownRows, shape.loadSeed);
  jumpRandom(ownRows, 2LL * i0 * shape.ny);
  buildPulseTemplates(loads.pulseTemplate, i1 - i0, shape.ny, schedule.stepsPerPeriod, shape.dt, generator,
                      ownRows.state);
  jumpRandom(generator, 2 * (nodes - static_cast<long long>(i1) * shape.ny));
  loads.switchDelay = Array2D<std::int32_t>(i1 - i0, shape.ny, 0);
}

// Rank 0's whole state once the slabs are sent: only what the switching, the
// outputs and the report still read.
void keepOnlyWhatOutputsRead(SimulationState& state) {
  SimulationState kept;
  kept.nx = state.nx;
  kept.ny = state.ny;
  kept.dt = state.dt;
  kept.stepsPerPeriod = state.stepsPerPeriod;
  kept.supplyRamp = std::move(state.supplyRamp);
  kept.pulseTemplate = std::move(state.pulseTemplate);
  kept.switchRecord = std::move(state.switchRecord);
  kept.switchDelay = std::move(state.switchDelay);
  kept.probeI = std::move(state.probeI);
  kept.probeJ = std::move(state.probeJ);
  kept.probeTrace = std::move(state.probeTrace);
  state = std::move(kept);
}

// The probes of rows [i0, i1), in probe order.
std::vector<int> probesIn(const std::vector<std::int32_t>& probeI, int i0, int i1) {
  std::vector<int> mine;
  for (int p = 0; p < static_cast<int>(probeI.size()); ++p)
    if (probeI[p] >= i0 && probeI[p] < i1) mine.push_back(p);
  return mine;
}

void discardRunOutputs(RunOutputs& outputs) {
  for (AtomicFile* file : {&outputs.table, &outputs.droopMap, &outputs.report, &outputs.netlist,
                           &outputs.generatedGrid, &outputs.loadPulse})
    discardAtomicFile(*file);
}

constexpr int traceTag = 11;
constexpr int pivotTag = 13;

int runDistributed(const RunOptions& options, const RunContext& context, const World& world) {
  const auto runStart = Clock::now();
  const bool root = world.rank == 0;
  const MPI_Comm comm = world.comm;
  if (root)
    useThreads(context.err, options.threads);
  else if (options.threads > 0)
    omp_set_num_threads(options.threads);
  int ranksOnMachine = 1;
  {
    MPI_Comm machine;
    MPI_Comm_split_type(comm, MPI_COMM_TYPE_SHARED, world.rank, MPI_INFO_NULL, &machine);
    MPI_Comm_size(machine, &ranksOnMachine);
    MPI_Comm_free(&machine);
  }

  // Rank 0 reads the header and draws the seeds exactly as meshvolt does.
  // The body is read by every rank, its part of the file, unless the run
  // needs the whole mesh on rank 0 anyway (the netlist), or its grid file
  // is rank 0's alone (generated into a temporary file, or a pipe): then rank
  // 0 reads and prepares the whole mesh through meshvolt's own stages.
  RunOutputs outputs;
  LoadedMesh mesh;
  RandomGenerator generator;
  MeshShape shape;
  TrapezoidalRun adiOnly;  // never enabled: meshvolt-mpi runs the ADI scheme
  const DesignFiles noDesign;  // one ideal pad at (0,0) and the random loads
  Outcome outcome;
  std::string bodyError;  // rank 0's, held until the ranks' memory checks
  if (root)
    outcome = attempt([&] {
      openRunOutputs(outputs, options);
      const auto seedNow = seedSource(options, context);
      shape.byRanks = !outputs.generating && !outputs.wantNetlist && readableByRanks(options.files[0]) ? 1 : 0;
      if (shape.byRanks) {
        readHeaderForRanks(mesh, shape, options, seedNow, world.size, bodyError);
      } else {
        // The load seed is the last one drawn, just after the initial signs.
        readOrGenerateMesh(
            mesh, outputs, options,
            [&]() -> std::uint32_t {
              shape.stateAfterSigns = generator.state;
              return seedNow();
            },
            generator);
        checkNetlistSize(context.err, outputs, options, mesh, nullptr, true);
        prepareLineSystems(mesh.state, noDesign);
        writeNetlistHead(outputs, options, mesh, adiOnly, noDesign);
        warnBeforeLoop(context.err, mesh, adiOnly, noDesign);
      }
      shape.nx = mesh.header.nx;
      shape.ny = mesh.header.ny;
      shape.dt = mesh.header.dt;
      shape.tEnd = mesh.header.tEnd;
      shape.probeCount = mesh.header.probeCount;
      shape.loadSeed = mesh.seeds.loads;
    });
  outcome = agree(outcome, world);
  if (outcome.status != 0) {
    if (root) std::fputs(outcome.message.c_str(), context.err);
    return outcome.status;
  }

  MPI_Bcast(&shape, static_cast<int>(sizeof shape), MPI_BYTE, 0, comm);
  const bool byRanks = shape.byRanks != 0;
  const int nx = shape.nx;
  const int ny = shape.ny;
  const Schedule schedule = root ? mesh.schedule : deriveSchedule(nx, ny, shape.dt, shape.tEnd, options.files[0].c_str());
  std::vector<std::int32_t> probeI = root && !byRanks ? mesh.state.probeI : std::vector<std::int32_t>(shape.probeCount);
  std::vector<std::int32_t> probeJ = root && !byRanks ? mesh.state.probeJ : std::vector<std::int32_t>(shape.probeCount);
  if (!byRanks) {
    MPI_Bcast(probeI.data(), shape.probeCount, MPI_INT32_T, 0, comm);
    MPI_Bcast(probeJ.data(), shape.probeCount, MPI_INT32_T, 0, comm);
  }

  // Ranks beyond the row count hold no rows: they follow the run and idle.
  const int active = std::min(world.size, nx);
  const bool holdsRows = world.rank < active;
  const int i0 = holdsRows ? slabFirstRow(nx, active, world.rank) : nx;
  const int i1 = holdsRows ? slabFirstRow(nx, active, world.rank + 1) : nx;
  const double initialVoltage = options.supplyMode == flatSupplyMode ? vdd : 0.0;
  const bool wantDroopMap = !options.droopMapFile.empty();
  const bool trackingDroop = wantDroopMap && schedule.totalSteps > 0;

  // The header's memory check on several ranks: each rank's own slab against
  // its own machine; then the held check that the body fits the file.
  if (byRanks && world.size > 1) {
    outcome = attempt([&] {
      if (holdsRows)
        checkSlabMemory(options.files[0], shape, schedule, std::min(i1 + 1, nx) - std::max(i0 - 1, 0), active,
                        ranksOnMachine);
    });
    outcome = agree(outcome, world);
    if (outcome.status == 0 && !bodyError.empty()) outcome = {1, bodyError};
    outcome = agree(outcome, world);
    if (outcome.status != 0) {
      if (root) std::fputs(outcome.message.c_str(), context.err);
      return outcome.status;
    }
  }

  // Rank 0 keeps the whole mesh's switching only for the netlist it writes.
  const bool replaying = !root || byRanks;
  MeshSlab slab;
  SlabElements elements;
  SimulationState replayed;
  SimulationState& loads = replaying ? replayed : mesh.state;
  std::vector<double> replayedRamp;
  Array2D<double> traces;
  std::vector<Extremes> droop;
  outcome = attempt([&] {
    if (!holdsRows) return;
    shapeSlab(slab, nx, ny, i0, i1, shape.dt, initialVoltage);
    if (byRanks) shapeSlabElements(elements, slab);
  });
  outcome = agree(outcome, world);
  if (outcome.status != 0) {
    if (root) std::fputs(outcome.message.c_str(), context.err);
    return outcome.status;
  }

  if (byRanks) {
    const auto readStart = Clock::now();
    outcome = readBodyByRanks(world, options.files[0], shape.plan, active, elements, probeI, probeJ);
    mesh.readSeconds = secondsSince(readStart);
    mesh.readBytes = shape.plan.fileSize;
    if (outcome.status != 0) {
      if (root) std::fputs(outcome.message.c_str(), context.err);
      return outcome.status;
    }
    // The lines j are eliminated down the slabs in turn, each handing on its
    // last row's pivots and upper entries.
    if (holdsRows) {
      fillSlabFromElements(slab, elements);
      std::vector<double> pivotAbove(static_cast<std::size_t>(ny), 0.0);
      std::vector<double> upperAbove(static_cast<std::size_t>(ny), 0.0);
      if (world.rank > 0) {
        receiveDoubles(pivotAbove.data(), pivotAbove.size(), world.rank - 1, pivotTag, comm);
        receiveDoubles(upperAbove.data(), upperAbove.size(), world.rank - 1, pivotTag, comm);
      }
      std::vector<double> pivotBelow;
      std::vector<double> upperBelow;
      factorSlabColumns(slab, pivotAbove.data(), upperAbove.data(), pivotBelow, upperBelow);
      if (world.rank + 1 < active) {
        sendDoubles(pivotBelow.data(), pivotBelow.size(), world.rank + 1, pivotTag, comm);
        sendDoubles(upperBelow.data(), upperBelow.size(), world.rank + 1, pivotTag, comm);
      }
    }
    const NaturalTimeScale fastest = fastestOverRanks(slab, elements, holdsRows, world);
    elements = SlabElements{};
    if (root) {
      // What the outputs and the report read of the mesh on rank 0.
      SimulationState& s = mesh.state;
      s.nx = nx;
      s.ny = ny;
      s.dt = shape.dt;
      s.stepsPerPeriod = schedule.stepsPerPeriod;
      s.probeI = probeI;
      s.probeJ = probeJ;
      s.probeTrace = Array2D<double>(shape.probeCount, schedule.totalSteps + 1, initialVoltage);
      mesh.reached = LoadedMesh::bodyRead;
      warnOfEmptySchedule(context.err, mesh);
      if (schedule.totalSteps > 0) adviseOnAccuracy(context.err, mesh.gridFile, shape.dt, fastest);
    }
  }

  const std::vector<int> myProbes = probesIn(probeI, i0, i1);
  outcome = attempt([&] {
    if (!holdsRows) return;
    if (replaying) {
      replaySwitchingSetUp(replayed, shape, schedule, i0, i1, generator);
      slab.templateFirstNode = i0 * ny;
      slab.recordFirstRow = i0;
      buildSupplyRamp(replayedRamp, shape.dt, rampTime, schedule.rampSteps, vdd, options.supplyMode);
    }
    traces = Array2D<double>(static_cast<int>(myProbes.size()), schedule.totalSteps + 1, initialVoltage);
    if (wantDroopMap) droop.assign(static_cast<std::size_t>(i1 - i0) * ny, Extremes{});
  });
  outcome = agree(outcome, world);
  if (outcome.status != 0) {
    if (root) std::fputs(outcome.message.c_str(), context.err);
    return outcome.status;
  }

  // Otherwise rank 0 cuts every slab from the whole state and sends it; a
  // failure here leaves the others waiting, so it ends the whole job.
  if (!byRanks && root) {
    try {
      fillSlab(slab, mesh.state);
      for (int p = 1; p < active; ++p) {
        MeshSlab other;
        shapeSlab(other, nx, ny, slabFirstRow(nx, active, p), slabFirstRow(nx, active, p + 1), shape.dt,
                  initialVoltage);
        fillSlab(other, mesh.state);
        sendSlabConstants(other, p, comm);
      }
      keepOnlyWhatOutputsRead(mesh.state);
    } catch (const std::bad_alloc&) {
      std::fputs("meshvolt: error: out of memory\n", context.err);
      discardRunOutputs(outputs);
      MPI_Abort(comm, 1);
    }
  } else if (!byRanks && holdsRows) {
    receiveSlabConstants(slab, 0, comm);
  }
  const std::vector<double>& supplyRamp = replaying ? replayedRamp : mesh.state.supplyRamp;

  SlabPipeline pipeline;
  if (holdsRows) setUpPipeline(pipeline, comm, world.rank, active, slab);

  // Rank 0 records the switching for the netlist and shows the progress; the
  // droop map is tracked by every rank on its own rows.
  StepObservers observers;
  if (root) {
    RunOptions observed = options;
    observed.droopMapFile.clear();
    observers = startObservers(observed, context.err, context.errIsTerminal, mesh.state, schedule);
  }
  auto trackOwnRows = [&](int sample) {
    const int count = (i1 - i0) * ny;
    const double* v = slab.v.row(i0);
    for (int k = 0; k < count; ++k) includeSample(droop[static_cast<std::size_t>(k)], v[k], sample);
  };
  if (trackingDroop && holdsRows) trackOwnRows(0);

  // The time loop, as runTimeLoop runs it, on every rank in step.
  const auto loopStart = Clock::now();
  int stepsDone = schedule.totalSteps;
  int stopSignal = 0;
  int localSignal = 0;
  int agreedSignal = 0;
  MPI_Request stopRequest = MPI_REQUEST_NULL;
  int supplyIndex = 1;
  if (holdsRows && slab.lo == 0) {
    slab.v(0, 0) = supplyRamp[0];
    slab.vHalf(0, 0) = supplySample(supplyRamp, 1, vdd);
  }
  const int stepsPerHalfPeriod = schedule.stepsPerPeriod / 2;
  // The replay of the whole mesh's switching draws runs on a helper thread,
  // a half period or two ahead of the stepping.
  SwitchingAhead ahead;
  if (holdsRows && replaying)
    startSwitchingAhead(ahead, generator, schedule.halfPeriodCount, static_cast<long long>(i0) * ny,
                        static_cast<long long>(i1 - i0) * ny, nx, ny, shape.dt);
  setInterruptsDeferred(true);
  for (int halfPeriod = 0; halfPeriod < schedule.halfPeriodCount && stopSignal == 0; ++halfPeriod) {
    if (holdsRows) {
      if (replaying) {
        try {
          takeSwitchingAhead(ahead, halfPeriod, loads.switchRecord, loads.switchDelay);
        } catch (const std::bad_alloc&) {
          // The others are inside the pipeline: the whole job ends here.
          std::fputs("meshvolt: error: out of memory\n", context.err);
          if (root) discardRunOutputs(outputs);
          MPI_Abort(comm, 1);
        }
      } else {
        drawSwitching(loads.switchRecord, loads.switchDelay, nx, ny, shape.dt, generator);
      }
      buildSlabLoads(slab, loads.switchRecord);
    }
    int k = 0;
    const int firstSample = halfPeriod * stepsPerHalfPeriod + 1;
    const int lastSample = (halfPeriod + 1) * stepsPerHalfPeriod;
    for (int sample = firstSample; sample <= lastSample; ++sample) {
      if (holdsRows) {
        slabFirstHalfStep(slab, loads, k);
        advanceSlabPad(slab, supplyIndex, supplyRamp, vdd);
        ++k;
        pipelinedSecondHalfStep(slab, pipeline, loads, k);
        for (std::size_t q = 0; q < myProbes.size(); ++q) {
          const int p = myProbes[q];
          traces(static_cast<int>(q), sample) = slab.v(probeI[p], probeJ[p]);
        }
        ++k;
        advanceSlabPad(slab, supplyIndex, supplyRamp, vdd);
        if (trackingDroop && sample < schedule.totalSteps) trackOwnRows(sample);
      }
      if (root && observers.any()) observeStep(observers, mesh.state, sample);
      // Every rank stops at the same step, whichever one the signal reached:
      // the signals seen by the end of one step are combined during the next
      // one, so that no rank waits for the others to answer.
      if (stopRequest != MPI_REQUEST_NULL) {
        MPI_Wait(&stopRequest, MPI_STATUS_IGNORE);
        if (agreedSignal != 0) {
          stopSignal = agreedSignal;
          stepsDone = sample;
          break;
        }
      }
      localSignal = pendingInterrupt();
      MPI_Iallreduce(&localSignal, &agreedSignal, 1, MPI_INT, MPI_MAX, comm, &stopRequest);
    }
  }
  if (stopRequest != MPI_REQUEST_NULL) MPI_Wait(&stopRequest, MPI_STATUS_IGNORE);
  if (stopSignal == 0) {
    // A signal during the last steps still stops the run before its outputs appear.
    int signal = std::max(agreedSignal, pendingInterrupt());
    MPI_Allreduce(MPI_IN_PLACE, &signal, 1, MPI_INT, MPI_MAX, comm);
    stopSignal = signal;
  }
  setInterruptsDeferred(false);
  stopSwitchingAhead(ahead);
  const double loopSeconds = secondsSince(loopStart);
  if (root) stopObservers(observers);
  if (stopSignal != 0) {
    if (root) discardRunOutputs(outputs);
    throw RunInterrupted{stopSignal, stepsDone, schedule.totalSteps};
  }

  // The probe traces come to rank 0, slab by slab.
  const std::size_t samples = static_cast<std::size_t>(schedule.totalSteps) + 1;
  if (root) {
    Array2D<double>& whole = mesh.state.probeTrace;
    for (int p = 0; p < active; ++p) {
      const int r0 = slabFirstRow(nx, active, p);
      const int r1 = slabFirstRow(nx, active, p + 1);
      const std::vector<int> theirs = probesIn(probeI, r0, r1);
      Array2D<double> received;
      if (p != 0) {
        received = Array2D<double>(static_cast<int>(theirs.size()), schedule.totalSteps + 1, 0.0);
        receiveDoubles(received.data.data(), received.data.size(), p, traceTag, comm);
      }
      const Array2D<double>& from = p == 0 ? traces : received;
      for (std::size_t q = 0; q < theirs.size(); ++q)
        std::copy(from.row(static_cast<int>(q)), from.row(static_cast<int>(q)) + samples, whole.row(theirs[q]));
    }
  } else if (holdsRows) {
    sendDoubles(traces.data.data(), traces.data.size(), 0, traceTag, comm);
  }

  // The droop map: each rank writes its own rows into rank 0's temporary
  // file; rank 0 learns the worst node for the report and the warning.
  if (wantDroopMap) {
    outcome = writeDroopMapByRanks(outputs.droopMap, droop, i0, i1, ny, schedule.timeScale, options.digits, world);
    if (outcome.status != 0) {
      if (root) {
        discardRunOutputs(outputs);
        std::fputs(outcome.message.c_str(), context.err);
      }
      return outcome.status;
    }
    const DroopNode worst = worstDroopOverRanks(droop, i0, ny, world);
    if (root) observers.droop.worstHeldElsewhere = worst;
    droop = std::vector<Extremes>{};
  }

  // The first node left non-finite at the end of the run, in node order:
  // the last resort of the warning of a blown-up mesh.
  long long firstNonFinite = static_cast<long long>(nx) * ny;
  if (holdsRows)
    for (int i = i0; i < i1 && firstNonFinite == static_cast<long long>(nx) * ny; ++i)
      for (int j = 0; j < ny; ++j)
        if (!std::isfinite(slab.v(i, j))) {
          firstNonFinite = static_cast<long long>(i) * ny + j;
          break;
        }
  MPI_Allreduce(MPI_IN_PLACE, &firstNonFinite, 1, MPI_LONG_LONG, MPI_MIN, comm);

  // Rank 0 writes every output as meshvolt does and commits them together.
  if (root)
    outcome = attempt([&] {
      // Every output but the droop map, which the ranks wrote.
      outputs.wantDroopMap = false;
      writeRunOutputs(outputs, options, mesh, observers, adiOnly, noDesign);
      outputs.wantDroopMap = wantDroopMap;
      // The warning's last resort scans the end-of-run voltages of the nx
      // rows it is given: rank 0 gives it the rows up to the first
      // non-finite node the ranks found, that node non-finite and every
      // node before it finite (none at all when every node is finite), not
      // the whole mesh's voltages.
      const long long nodes = static_cast<long long>(nx) * ny;
      const int rowsSeen = firstNonFinite < nodes ? static_cast<int>(firstNonFinite / ny) + 1 : 0;
      mesh.state.v = Array2D<double>(rowsSeen, ny, 0.0);
      if (rowsSeen > 0)
        mesh.state.v.data[static_cast<std::size_t>(firstNonFinite)] = std::numeric_limits<double>::quiet_NaN();
      mesh.state.nx = rowsSeen;
      warnOfNonFinite(context.err, mesh.state, schedule, observers.droop);
      mesh.state.nx = nx;
      mesh.state.v = Array2D<double>{};
      RunFigures figures;
      figures.wallSeconds = secondsSince(runStart);
      figures.steppingSeconds = loopSeconds;
      figures.readSeconds = mesh.readSeconds;  // the body's part: every rank's, from the first to the last
      figures.readBytes = static_cast<double>(mesh.readBytes);
      figures.nodeSteps = static_cast<double>(nx) * ny * schedule.totalSteps;
      const bool parallel = static_cast<long long>(i1 - i0) * ny >= parallelMeshNodes;
      figures.threads = parallel ? omp_get_max_threads() : 1;
      const std::string kernel = "slab, " + std::to_string(world.size) + " rank" + (world.size == 1 ? "" : "s");
      figures.kernel = kernel.c_str();
      const std::vector<Extremes> extremes = probeExtremes(mesh.state, schedule);
      writeRunReport(outputs, options, mesh, observers, figures, extremes, StepChoice{}, adiOnly, noDesign);
      commitRunOutputs(outputs);
      if (!options.quiet) printSummary(context.err, mesh.state, schedule, figures, extremes, writtenFiles(outputs));
    });
  outcome = agree(outcome, world);
  if (outcome.status != 0 && root) std::fputs(outcome.message.c_str(), context.err);
  return outcome.status;
}

}  // namespace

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
  } else if (parsed.action == CommandAction::run && parsed.options.trapezoidal) {
    parsed.action = CommandAction::error;
    parsed.text = "--integrator: meshvolt-mpi runs the ADI scheme only; run meshvolt --integrator trapezoidal";
  } else if (parsed.action == CommandAction::run &&
             (!parsed.options.padsFile.empty() || !parsed.options.loadsFile.empty())) {
    parsed.action = CommandAction::error;
    parsed.text = std::string(parsed.options.padsFile.empty() ? "--loads" : "--pads") +
                  ": meshvolt-mpi runs the mesh with its one ideal pad and random loads; run meshvolt for a design";
  } else if (parsed.action == CommandAction::run && parsed.options.accuracyPercent) {
    parsed.action = CommandAction::error;
    parsed.text = "--accuracy: meshvolt-mpi takes the grid file's dt or --dt; run meshvolt --accuracy to find one";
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
  try {
    return runDistributed(parsed.options, context, world);
  } catch (const RunInterrupted& stop) {
    if (root)
      std::fprintf(context.err,
                   "meshvolt: interrupted by %s after %lld of %lld time steps; unfinished output files were removed\n",
                   interruptSignalName(stop.signal), stop.stepsDone, stop.totalSteps);
    return 128 + stop.signal;
  }
}
