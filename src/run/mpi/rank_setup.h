// What each rank of a distributed run sets up before its loop, apart from
// the stages that order them (run_mpi.cpp): the mesh's shape every rank
// needs, rank 0's reading of the header when the ranks share the body, the
// memory each rank's slab needs, the advisory's time scale over the ranks,
// and the switching of the own rows replayed without the whole state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/random.h"
#include "solver/adi/mesh_slab.h"
#include "model/schedule.h"
#include "model/state.h"
#include "run/command_line.h"
#include "run/mesh_reading.h"
#include "run/mpi/agreement.h"
#include "run/mpi/rank_reading.h"
#include "solver/time_scale.h"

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
                        const std::function<std::uint32_t()>& seedNow, int ranks, std::string& bodyError);

// The memory a rank's slab (its rows and the halo rows beside them) needs,
// against its share of its own machine's: each rank checks its own, on the
// machine it runs on.
void checkSlabMemory(const std::string& gridFile, const MeshShape& shape, const Schedule& s, int rowsHeld, int active,
                     int ranksOnMachine);

// A grid file the ranks can each read a part of: a regular file (not a pipe).
bool readableByRanks(const std::string& path);

// The fastest natural time scale of the slab's branches, as every rank's
// candidate for the accuracy advisory; rank 0 gets the mesh's: the shortest,
// the first in fastestTimeScale's order on a tie (every rank calls this).
NaturalTimeScale fastestOverRanks(const MeshSlab& slab, const SlabElements& e, bool holdsRows, const World& world);

// The switching, replayed on a rank without the whole state: the records
// (signs) and delays of the own rows [i0, i1) only, and their pulse
// templates. The generator ends where meshvolt's stands after building every
// template; each half period's picks are then replayed with one bit per node
// (drawOwnSwitches, on a helper thread ahead of the stepping: switching_ahead.h).
void replaySwitchingSetUp(SimulationState& loads, const MeshShape& shape, const Schedule& schedule, int i0, int i1,
                          RandomGenerator& generator);

// Rank 0's whole state once the slabs are sent: only what the switching, the
// outputs and the report still read.
void keepOnlyWhatOutputsRead(SimulationState& state);

// The probes of rows [i0, i1), in probe order.
std::vector<int> probesIn(const std::vector<std::int32_t>& probeI, int i0, int i1);
