// The scenarios go round the groups in seed order: in round r, group g runs
// scenario r * G + g. At the end of a round every group's first rank sends
// its scenario's probe traces and droop map to rank 0 (or the line of its
// failure), and rank 0 includes them in seed order with meshvolt's own
// reduction; the first failure in seed order stops every rank after that
// round, as meshvolt reports the first failing scenario. Rank 0 then writes
// every output with meshvolt's own writer and commits them together.
//
// With at least as many scenarios as ranks every rank is a group of its own
// and runs its scenarios exactly as meshvolt runs one (on the rank's
// threads). With fewer, the ranks are cut into one group per scenario.
#include "run/mpi/scenario_groups.h"

#include <mpi.h>
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/input_error.h"
#include "common/interrupt.h"
#include "run/limits.h"
#include "run/mpi/slab_exchange.h"
#include "run/outputs.h"
#include "run/scenario_stages.h"
#include "run/stages.h"

namespace {

constexpr int traceTag = 31;
constexpr int droopTag = 32;
constexpr int failureTag = 33;

// What a group's first rank tells rank 0 of its scenario in a round.
struct ScenarioNote {
  std::int32_t state = 0;  // ran, failed, or no scenario this round
  std::int32_t status = 0;  // the exit status of a failure
  std::uint32_t seed = 0;
  std::int32_t totalSteps = 0;
  double timeScale = 0;
  std::int32_t probes = 0;
  std::int32_t samples = 0;
  std::uint64_t nodes = 0;
  std::uint64_t textLength = 0;
};
constexpr std::int32_t noScenario = 0;
constexpr std::int32_t scenarioRan = 1;
constexpr std::int32_t scenarioFailed = 2;

// The line meshvolt prints for a scenario's failure, and its exit status.
Outcome failureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RunInterrupted& stop) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "meshvolt: interrupted by %s after %lld of %lld time steps; unfinished output files were removed\n",
                  interruptSignalName(stop.signal), stop.stepsDone, stop.totalSteps);
    return {128 + stop.signal, line};
  } catch (const InputError& e) {
    return {1, std::string("meshvolt: error: ") + e.what() + "\n"};
  } catch (const std::bad_alloc&) {
    return {1, "meshvolt: error: out of memory\n"};
  } catch (const std::exception& e) {
    return {1, std::string("meshvolt: error: ") + e.what() + "\n"};
  }
}

// Rank 0's decision after a round, known to every rank.
void shareDecision(const World& world, const RunContext& context, Outcome decision) {
  MPI_Bcast(&decision.status, 1, MPI_INT, 0, world.comm);
  if (decision.status == 0) return;
  if (world.rank == 0) std::fputs(decision.message.c_str(), context.err);
  throw Stopped{decision.status};
}

int ranksOnThisMachine(const World& world) {
  MPI_Comm machine;
  MPI_Comm_split_type(world.comm, MPI_COMM_TYPE_SHARED, world.rank, MPI_INFO_NULL, &machine);
  int ranks = 1;
  MPI_Comm_size(machine, &ranks);
  MPI_Comm_free(&machine);
  return ranks;
}

}  // namespace

int runScenariosOnRanks(const RunOptions& options, const RunContext& context, const World& world) {
  const auto start = std::chrono::steady_clock::now();
  const bool root = world.rank == 0;
  const std::uint32_t count = options.scenarios;
  if (root)
    useThreads(context.err, options.threads);
  else if (options.threads > 0)
    omp_set_num_threads(options.threads);
  const int ranksOnMachine = ranksOnThisMachine(world);
  // With a scenario for every rank, one rank a group: each rank runs its
  // scenarios whole, as meshvolt does. With fewer, the ADI scheme runs each
  // scenario on a group of ranks, cut into slabs; the trapezoidal
  // integrator's ranks each hold the whole mesh anyway and solve no faster
  // together, so there each scenario has one rank and the others follow.
  const int groups = static_cast<int>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(world.size)));
  const bool slabGroups = groups < world.size && !options.trapezoidal;
  auto firstRankOf = [&](int g) { return slabGroups ? static_cast<int>(static_cast<long long>(g) * world.size / groups) : g; };
  int group = -1;
  for (int g = 0; g < groups; ++g)
    if (firstRankOf(g) <= world.rank) group = g;
  if (!slabGroups && world.rank >= groups) group = -1;
  const bool leader = group >= 0 && firstRankOf(group) == world.rank;
  World groupWorld;
  if (slabGroups) {
    MPI_Comm_split(world.comm, group, world.rank, &groupWorld.comm);
    MPI_Comm_rank(groupWorld.comm, &groupWorld.rank);
    MPI_Comm_size(groupWorld.comm, &groupWorld.size);
  }
  // Only the first scenario's advisories are shown (they are the same for all).
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> silent(std::fopen("/dev/null", "w"), std::fclose);

  RunOutputs outputs;
  ScenarioReduction reduction;
  reduction.count = count;
  try {
    // Rank 0 opens the outputs, takes the seeds and reads the header, in
    // meshvolt's order; every rank then checks its own memory.
    ScenarioSize size;
    std::uint64_t firstSeed = 0;
    allOrNone(world, context, [&] {
      if (!root) return;
      openRunOutputs(outputs, options);
      firstSeed = firstScenarioSeed(options, context);
      size = scenarioSize(options);
    });
    MPI_Bcast(&firstSeed, 1, MPI_UINT64_T, 0, world.comm);
    MPI_Bcast(&size, static_cast<int>(sizeof size), MPI_BYTE, 0, world.comm);
    reduction.firstSeed = firstSeed;
    allOrNone(world, context, [&] {
      // On slabs, each group checks its slabs as a run does.
      if (leader) checkScenarioLimits(options, size, count, slabGroups ? 0 : 1, availableMemoryBytes() / ranksOnMachine);
    });

    const std::uint64_t rounds = (std::uint64_t{count} + static_cast<std::uint64_t>(groups) - 1) / groups;
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const std::uint64_t k = round * groups + static_cast<std::uint64_t>(group);
      ScenarioOutcome mine;
      ScenarioNote note;
      Outcome failure;
      if (group >= 0 && k < count) {
        try {
          const RunOptions scenarioOptions = scenarioRunOptions(options, static_cast<std::uint32_t>(firstSeed + k));
          if (slabGroups) {
            RunContext groupContext = context;
            if (k != 0 && silent) groupContext.err = silent.get();
            failure = runScenarioOnSlabs(scenarioOptions, groupContext, groupWorld, ranksOnMachine, mine);
            if (failure.status != 0) throw Stopped{failure.status};
          } else {
            mine = runScenario(scenarioOptions, context, k == 0 ? context.err : nullptr);
          }
          note.state = leader ? scenarioRan : noScenario;
          note.seed = mine.seed;
          note.totalSteps = mine.shape.schedule.totalSteps;
          note.timeScale = mine.shape.schedule.timeScale;
          note.probes = mine.probeTrace.rows;
          note.samples = mine.probeTrace.cols;
          note.nodes = mine.droop.size();
        } catch (const Stopped&) {
          note.state = leader ? scenarioFailed : noScenario;  // the group agreed on `failure`
          note.status = failure.status;
          note.textLength = failure.message.size();
        } catch (...) {
          failure = failureOf(std::current_exception());
          note.state = leader ? scenarioFailed : noScenario;
          note.status = failure.status;
          note.textLength = failure.message.size();
        }
      }
      std::vector<ScenarioNote> notes(root ? static_cast<std::size_t>(world.size) : 0);
      MPI_Gather(&note, static_cast<int>(sizeof note), MPI_BYTE, notes.data(), static_cast<int>(sizeof note), MPI_BYTE,
                 0, world.comm);
      Outcome decision;
      if (root) {
        // The round's scenarios in seed order: rank 0's own, then each
        // group's as it is received; the first failure decides.
        for (int g = 0; g < groups; ++g) {
          const int p = firstRankOf(g);
          const ScenarioNote& n = notes[static_cast<std::size_t>(p)];
          if (n.state == noScenario) break;
          ScenarioOutcome received;
          ScenarioOutcome& o = p == 0 ? mine : received;
          Outcome theirs = p == 0 ? failure : Outcome{};
          if (p != 0 && n.state == scenarioRan) {
            o.seed = n.seed;
            o.shape.schedule.totalSteps = n.totalSteps;
            o.shape.schedule.timeScale = n.timeScale;
            o.probeTrace = Array2D<double>(n.probes, n.samples, 0.0);
            o.droop.resize(n.nodes);
            receiveDoubles(o.probeTrace.data.data(), o.probeTrace.data.size(), p, traceTag, world.comm);
            receiveBytes(reinterpret_cast<char*>(o.droop.data()), o.droop.size() * sizeof(Extremes), p, droopTag,
                         world.comm);
          } else if (p != 0) {
            theirs.status = n.status;
            theirs.message.resize(n.textLength);
            receiveBytes(theirs.message.data(), theirs.message.size(), p, failureTag, world.comm);
          }
          if (decision.status != 0) continue;  // received, so that no rank waits; not included
          if (n.state == scenarioFailed) {
            decision = theirs;
            continue;
          }
          decision = attempt([&] { reduceScenario(reduction, o); });
        }
      } else if (note.state == scenarioRan) {
        sendDoubles(mine.probeTrace.data.data(), mine.probeTrace.data.size(), 0, traceTag, world.comm);
        sendBytes(reinterpret_cast<const char*>(mine.droop.data()), mine.droop.size() * sizeof(Extremes), 0, droopTag,
                  world.comm);
      } else if (note.state == scenarioFailed) {
        sendBytes(failure.message.data(), failure.message.size(), 0, failureTag, world.comm);
      }
      shareDecision(world, context, decision);
    }

    allOrNone(world, context, [&] {
      if (!root) return;
      ScenarioConcurrency how;
      how.concurrent = groups;
      how.how = groups == 1 ? "one after another"
                 : slabGroups ? std::to_string(groups) + " side by side on groups of ranks"
                              : std::to_string(groups) + " side by side, one per rank";
      how.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      writeScenarioOutputs(outputs, options, context, reduction, how);
    });
  } catch (const Stopped& stop) {
    if (slabGroups) MPI_Comm_free(&groupWorld.comm);
    return stop.status;
  }
  if (slabGroups) MPI_Comm_free(&groupWorld.comm);
  return 0;
}
