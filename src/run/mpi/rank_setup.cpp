#include "run/mpi/rank_setup.h"

#include <mpi.h>

#include <limits>

#include <sys/stat.h>

#include "common/human_text.h"
#include "common/input_error.h"
#include "run/limits.h"
#include "sources/pulse_templates.h"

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
    readHeaderAndSchedule(mesh, reader, options.dt);
    const GridHeader& h = mesh.header;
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
namespace {

struct TimeScaleCandidate {
  NaturalTimeScale scale;
  long long order = 0;  // place in fastestTimeScale's scan: x-branches (i outer), then y-branches
};

}  // namespace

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

