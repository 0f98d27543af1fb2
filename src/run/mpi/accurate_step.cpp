#include "run/mpi/accurate_step.h"

#include <mpi.h>
#include <omp.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "run/mesh_reading.h"
#include "run/outputs.h"
#include "run/stages.h"
#include "run/step_search.h"

namespace {

// The other ranks wait for rank 0's pilots without holding a core: a
// blocking collective polls, and on a machine with fewer cores than ranks
// it would take the cores the pilots' threads run on.
void waitQuietlyForRankZero(const World& world) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibarrier(world.comm, &request);
  int done = 0;
  for (;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    if (world.rank != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The grid file is read twice, by the search and then by the run: a pipe
// cannot be, and a generated grid is the run's to write.
void checkReadableTwice(const RunOptions& options) {
  const std::string& grid = options.files[0];
  struct stat status {};
  const bool pipe = stat(grid.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
  if (options.reuseGridFile == 0 || pipe)
    throw InputError(grid +
                     ": meshvolt-mpi --accuracy reads the grid file once for the search and again for the run "
                     "(generate it or copy it from the pipe with meshvolt first)");
}

}  // namespace

int settleAccurateStep(RunOptions& options, RunContext& context, const World& world, StepChoice& choice) {
  if (!options.accuracyPercent) return 0;
  const bool root = world.rank == 0;
  // One reading of the clock for the seeds of the pilots and of the run.
  long long now = root ? static_cast<long long>(context.clock()) : 0;
  MPI_Bcast(&now, 1, MPI_LONG_LONG, 0, world.comm);
  context.clock = [now] { return static_cast<std::int64_t>(now); };
  double dt = 0;
  int trapezoidal = 0;
  Outcome mine;
  if (root) {
    mine = attempt([&] {
      checkReadableTwice(options);
      if (options.threads > 0) omp_set_num_threads(options.threads);
      RunOptions searched = options;
      RunOutputs none;  // the search writes nothing
      RandomGenerator generator;
      LoadedMesh mesh;
      readOrGenerateMesh(mesh, none, searched, seedSource(searched, context), generator);
      const DesignFiles design = readDesignFiles(searched, mesh);
      choice = chooseAccurateStep(mesh, searched, generator, design);
      dt = mesh.header.dt;  // the step the run takes: the search's, or the grid file's when that met the target
      trapezoidal = searched.trapezoidal ? 1 : 0;
    });
  }
  waitQuietlyForRankZero(world);
  const Outcome agreed = agree(mine, world);
  if (agreed.status != 0) {
    if (root) std::fputs(agreed.message.c_str(), context.err);
    return agreed.status;
  }
  MPI_Bcast(&dt, 1, MPI_DOUBLE, 0, world.comm);  // the bits themselves: the ADI step divides the half period
  MPI_Bcast(&trapezoidal, 1, MPI_INT, 0, world.comm);
  options.dt = dt;
  options.trapezoidal = trapezoidal != 0;
  return 0;
}

RunOptions optionsAsWritten(const RunOptions& options, const StepChoice& choice) {
  RunOptions written = options;
  if (choice.made) written.dt.reset();  // --dt and --accuracy exclude each other
  return written;
}

std::optional<ErrorEstimate> estimateFromSearch(const LoadedMesh& mesh, const RunOptions& options,
                                                const StepChoice& choice) {
  if (!choice.measuredAtStep || choice.stepErrorProbe < 0) return std::nullopt;
  // Nothing of the design is read on this path: the measurement is the search's.
  const DesignFiles none;
  ErrorCompanion companion = startErrorCompanion(mesh, options, RandomGenerator{}, none, choice);
  if (!companion.fromSearch) return std::nullopt;
  return measureRunError(companion, mesh, options, none);
}

void printAccuracyLines(std::FILE* err, const RunOptions& options, const StepChoice& choice,
                        const std::optional<ErrorEstimate>& estimate, double steppingSeconds) {
  if (choice.made) std::fprintf(err, "meshvolt: %s\n", stepChoiceText(choice).c_str());
  if (choice.integratorChosen) std::fprintf(err, "meshvolt: %s\n", integratorChoiceText(choice).c_str());
  if (estimate) printErrorEstimate(err, *estimate, options.accuracyPercent, steppingSeconds);
}
