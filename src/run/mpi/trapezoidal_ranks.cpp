#include "run/mpi/trapezoidal_ranks.h"

#include <mpi.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/interrupt.h"
#include "report/summary.h"
#include "run/elapsed.h"
#include "run/integrator.h"
#include "run/mesh_reading.h"
#include "run/mpi/accurate_step.h"
#include "run/mpi/agreement.h"
#include "run/mpi/rank_setup.h"
#include "run/observers.h"
#include "run/outputs.h"
#include "run/stages.h"
#include "run/step_loop.h"
#include "run/time_step.h"

using trapezoidal_detail::RankArray;
using trapezoidal_detail::RankRows;
using trapezoidal_detail::RowBlock;

namespace {

// A meeting of the shared solve: the rows this rank reads of every array
// that moves at it come from their owners, straight into place (a range of
// rows is contiguous), while this rank's own rows go to the ranks that read
// them. Nobody writes an array during a meeting, so the sends need no
// copies. The wait polls, and yields the core after a short spin: on a
// machine with more runnable processes than cores, a rank spinning for a
// descheduled partner would keep it off the core for its time slice, and a
// step meets some forty times.
void exchangeOverMpi(const RankRows& ranks, trapezoidal_detail::Meeting meeting, void* context) {
  const MPI_Comm comm = *static_cast<const MPI_Comm*>(context);
  std::vector<MPI_Request> requests;
  for (std::size_t a = 0; a < ranks.arrays.size(); ++a) {
    const RankArray& array = ranks.arrays[a];
    if (!trapezoidal_detail::movesAt(array, meeting)) continue;
    const std::size_t rowBytes = static_cast<std::size_t>(array.elementBytes) * array.rowLength;
    char* data = static_cast<char*>(array.data);
    for (int peer = 0; peer < ranks.size; ++peer) {
      if (peer == ranks.rank) continue;
      RowBlock ranges[2];
      const int in = trapezoidal_detail::transferRanges(ranks, array, peer, ranks.rank, ranges);
      for (int c = 0; c < in; ++c) {
        requests.emplace_back();
        MPI_Irecv(data + ranges[c].begin * rowBytes, static_cast<int>((ranges[c].end - ranges[c].begin) * rowBytes),
                  MPI_BYTE, peer, static_cast<int>(2 * a) + c, comm, &requests.back());
      }
      const int out = trapezoidal_detail::transferRanges(ranks, array, ranks.rank, peer, ranges);
      for (int c = 0; c < out; ++c) {
        requests.emplace_back();
        MPI_Isend(data + ranges[c].begin * rowBytes, static_cast<int>((ranges[c].end - ranges[c].begin) * rowBytes),
                  MPI_BYTE, peer, static_cast<int>(2 * a) + c, comm, &requests.back());
      }
    }
  }
  int done = 0;
  for (int polls = 0; !done; ++polls) {
    MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done, MPI_STATUSES_IGNORE);
    if (!done && polls > 200) sched_yield();
  }
}

// Below how many nodes every rank does a level whole. An override for
// tuning on a given machine and network (every rank must be given the same);
// the results do not depend on it, only the number of meetings does.
long long wholeLevelNodes() {
  if (const char* nodes = std::getenv("MESHVOLT_MPI_WHOLE_LEVEL_NODES")) {
    const long long wanted = std::strtoll(nodes, nullptr, 10);
    if (wanted > 0) return wanted;
  }
  return trapezoidal_detail::rankWholeLevelNodes;
}

}  // namespace

int runTrapezoidalOnRanks(const RunOptions& options, const RunContext& context, const World& world,
                          const StepChoice& choice, RunClock::time_point runStart) {
  const bool root = world.rank == 0;
  // Every rank's seeds are rank 0's: it reads the clock once for all.
  long long now = root ? static_cast<long long>(context.clock()) : 0;
  MPI_Bcast(&now, 1, MPI_LONG_LONG, 0, world.comm);
  RunContext rankContext = context;
  rankContext.clock = [now] { return static_cast<std::int64_t>(now); };
  // The other ranks say nothing and write nothing: rank 0 does.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> silent(root ? nullptr : std::fopen("/dev/null", "w"), std::fclose);
  if (!root) rankContext.err = silent ? silent.get() : context.err;
  RunOptions rankOptions = options;
  if (!root) {
    rankOptions.droopMapFile.clear();
    rankOptions.reportFile.clear();
    rankOptions.spiceFile.clear();
    rankOptions.npzFile.clear();
    rankOptions.quiet = true;
  }
  RunOutputs outputs;
  try {
    if (options.threads > 0) useThreads(rankContext.err, options.threads);
    allOrNone(world, context, [&] {
      if (!root) return;
      openRunOutputs(outputs, options);
      if (outputs.generating || !readableByRanks(options.files[0]))
        throw InputError(options.files[0] +
                         ": meshvolt-mpi --integrator trapezoidal reads a grid file every rank can open "
                         "(generate it or copy it from the pipe with meshvolt first)");
    });
    RandomGenerator generator;
    LoadedMesh mesh;
    // --pads and --loads: every rank reads them, as it reads the grid file
    // (the same files, so the ranks agree; a failure is agreed on below).
    DesignFiles design;
    allOrNone(world, context, [&] {
      readOrGenerateMesh(mesh, outputs, rankOptions, seedSource(rankOptions, rankContext), generator);
      design = readDesignFiles(rankOptions, mesh);
      checkNetlistSize(rankContext.err, outputs, options, mesh, design.loadsOrNull(), design.randomLoads);
    });
    Integrator integrator;
    RankRows ranks;
    MPI_Comm comm = world.comm;
    allOrNone(world, context, [&] {
      integrator = prepareIntegrator(mesh, rankOptions, design);
      TrapezoidalMesh& system = integrator.trapezoidal.mesh;
      system.parallel = system.parallel && world.size == 1;  // one thread per rank shares the solve
      trapezoidal_detail::planRankRows(ranks, system.multigrid, world.rank, world.size, wholeLevelNodes());
      ranks.exchange = exchangeOverMpi;
      ranks.context = &comm;
      integrator.trapezoidal.ranks = &ranks;
      writeNetlistHead(outputs, options, mesh, integrator, design);
      // A step the pilots measured needs no fitted forecast beside it.
      if (choice.measured)
        warnOfEmptySchedule(rankContext.err, mesh);
      else
        warnBeforeLoop(rankContext.err, mesh, integrator, design);
      // The element values have made the system (and the netlist's head);
      // the steps and the outputs read only the system: 40 bytes a node
      // that no rank needs to hold through the loop.
      SimulationState& state = mesh.state;
      for (Array2D<double>* values : {&state.rX, &state.lX, &state.rY, &state.lY, &state.cNode})
        *values = Array2D<double>{};
    });
    StepObservers observers =
        startObservers(rankOptions, rankContext.err, root && context.errIsTerminal, mesh.state, mesh.schedule);

    // The loop, every rank in step; a signal stops every rank after the
    // same step (the signals seen by the end of one step are combined
    // during the next, so no rank waits for the others to answer).
    SimulationState& s = mesh.state;
    StepHooks hooks = loopHooks(mesh, generator, integrator, observers);
    AgreedStop stop;
    hooks.stopRequested = [&stop, comm](int) { return agreedStopRequested(stop, comm); };
    setInterruptsDeferred(true);
    const LoopRecord loop = runStepLoop(mesh.schedule, hooks);
    const int stopSignal = finishAgreedStop(stop, loop.stopped, comm);
    setInterruptsDeferred(false);
    stopObservers(observers);
    if (stopSignal != 0) throw RunInterrupted{stopSignal, loop.stepsDone, mesh.schedule.totalSteps};
    // Every rank took the same steps with the same bits: a failed solve
    // failed everywhere.
    allOrNone(world, context, [&] {
      if (loop.failed) throw InputError(integratorFailure(integrator, mesh.gridFile, mesh.schedule));
      if (!root) return;
      const auto writeStart = RunClock::now();
      const RunOptions written = optionsAsWritten(options, choice);
      writeRunOutputs(outputs, written, mesh, observers, integrator, design);
      const double writeSeconds = secondsSince(writeStart);
      warnOfNonFinite(context.err, s, mesh.schedule, observers.droop);
      const RunFigures figures = runFigures(runStart, loop, writeSeconds, integrator, mesh);
      const std::vector<Extremes> extremes = probeExtremes(s, mesh.schedule);
      // Without --accuracy no estimate: a companion run would hold the whole mesh on every rank.
      const std::optional<ErrorEstimate> estimate = estimateFromSearch(mesh, written, choice);
      writeRunReport(outputs, written, mesh, observers, figures, extremes, choice, integrator, design,
                     estimate ? &*estimate : nullptr);
      commitRunOutputs(outputs);
      if (!options.quiet) {
        printSummary(context.err, s, mesh.schedule, figures, extremes, writtenFiles(outputs));
        printIntegratorSummary(context.err, integrator);
        printAccuracyLines(context.err, written, choice, estimate, loop.seconds);
      }
    });
  } catch (const Stopped& stop) {
    return stop.status;
  }
  return 0;
}
