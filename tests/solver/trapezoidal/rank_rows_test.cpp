// The trapezoidal solve shared among ranks against the one-process solve:
// each rank here is a thread with its own copy of the mesh and state (as a
// process has), meeting the others at a barrier and copying the rows the
// plan sends it from their copies. Bit for bit, on meshes cut into slabs of
// every kind: odd sizes, strips with fewer rows than ranks, levels with
// empty slabs.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "solver/trapezoidal/rank_rows.h"
#include "support/mesh_fixture.h"

namespace {

using solver_test::meshState;
using trapezoidal_detail::RankArray;
using trapezoidal_detail::RankRows;
using trapezoidal_detail::RowBlock;

// The ranks' meeting place: every rank's plan, to copy from.
struct SharedMemoryRanks {
  explicit SharedMemoryRanks(int size) : meeting(size), members(static_cast<std::size_t>(size)) {}
  std::barrier<> meeting;
  std::vector<RankRows*> members;
};

void exchangeInMemory(const RankRows& ranks, trapezoidal_detail::Meeting meeting, void* context) {
  auto& shared = *static_cast<SharedMemoryRanks*>(context);
  shared.meeting.arrive_and_wait();
  for (std::size_t a = 0; a < ranks.arrays.size(); ++a) {
    const RankArray& mine = ranks.arrays[a];
    if (!trapezoidal_detail::movesAt(mine, meeting)) continue;
    const std::size_t rowBytes = static_cast<std::size_t>(mine.elementBytes) * mine.rowLength;
    for (int from = 0; from < ranks.size; ++from) {
      RowBlock ranges[2];
      const int count = trapezoidal_detail::transferRanges(ranks, mine, from, ranks.rank, ranges);
      const RankArray& theirs = shared.members[static_cast<std::size_t>(from)]->arrays[a];
      for (int c = 0; c < count; ++c)
        std::memcpy(static_cast<char*>(mine.data) + ranges[c].begin * rowBytes,
                    static_cast<const char*>(theirs.data) + ranges[c].begin * rowBytes,
                    (ranges[c].end - ranges[c].begin) * rowBytes);
    }
  }
  shared.meeting.arrive_and_wait();
}

struct Case {
  int nx, ny, ranks;
  long long parallelLevelNodes;  // where the levels stop being shared
  bool rootReadsWholeSolution = true;
  long long wholeBelowNodes = 0;  // the ranks' own threshold (0: the settings')
};

// A few steps with loads on scattered nodes: the ranks' v, currents and
// solver figures against one process's.
void expectSameAsOneProcess(const Case& c) {
  SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << " on " << c.ranks << " ranks");
  const double h = 4e-12;
  const int steps = 4;
  auto prepared = [&](SimulationState& s, TrapezoidalMesh& mesh) {
    s = meshState(c.nx, c.ny, false, false);
    mesh.multigrid.settings.parallelLevelNodes = c.parallelLevelNodes;
    prepareTrapezoidal(mesh, c.nx, c.ny, s.rX, s.lX, s.rY, s.lY, s.cNode, h, {0}, false);
  };
  auto loadsOf = [&](int step, std::vector<double>& charge) {
    std::mt19937 draw(static_cast<std::uint32_t>(step + 7));
    for (int n = 0; n < 1 + c.nx * c.ny / 50; ++n) charge[draw() % charge.size()] += 2e-15 * (1 + draw() % 5);
  };
  auto pad = [](int step) { return 1.0 - 0.01 * step; };

  SimulationState one;
  TrapezoidalMesh oneMesh;
  prepared(one, oneMesh);
  std::vector<TrapezoidalStepResult> oneResults;
  for (int n = 1; n <= steps; ++n) {
    loadsOf(n, oneMesh.charge);
    oneResults.push_back(trapezoidalStep(oneMesh, one.v, one.vHalf, one.iX, one.iY, pad(n)));
  }

  SharedMemoryRanks shared(c.ranks);
  std::vector<SimulationState> states(static_cast<std::size_t>(c.ranks));
  std::vector<TrapezoidalMesh> meshes(static_cast<std::size_t>(c.ranks));
  std::vector<RankRows> plans(static_cast<std::size_t>(c.ranks));
  std::vector<std::vector<TrapezoidalStepResult>> results(static_cast<std::size_t>(c.ranks));
  for (int q = 0; q < c.ranks; ++q) {
    const auto u = static_cast<std::size_t>(q);
    prepared(states[u], meshes[u]);
    trapezoidal_detail::planRankRows(plans[u], meshes[u].multigrid, q, c.ranks, c.wholeBelowNodes);
    plans[u].exchange = exchangeInMemory;
    plans[u].rootReadsWholeSolution = c.rootReadsWholeSolution;
    plans[u].context = &shared;
    shared.members[u] = &plans[u];
  }
  std::vector<std::thread> threads;
  for (int q = 0; q < c.ranks; ++q)
    threads.emplace_back([&, q] {
      const auto u = static_cast<std::size_t>(q);
      SimulationState& s = states[u];
      for (int n = 1; n <= steps; ++n) {
        loadsOf(n, meshes[u].charge);
        results[u].push_back(trapezoidalStepOnRanks(meshes[u], s.v, s.vHalf, s.iX, s.iY, pad(n), plans[u]));
      }
    });
  for (std::thread& t : threads) t.join();

  for (int q = 0; q < c.ranks; ++q) {
    const auto u = static_cast<std::size_t>(q);
    SCOPED_TRACE(testing::Message() << "rank " << q);
    for (int n = 0; n < steps; ++n) {
      EXPECT_EQ(results[u][static_cast<std::size_t>(n)].iterations, oneResults[static_cast<std::size_t>(n)].iterations);
      EXPECT_EQ(results[u][static_cast<std::size_t>(n)].errorEstimate,
                oneResults[static_cast<std::size_t>(n)].errorEstimate);
    }
    EXPECT_TRUE(results[u].back().converged);
    // Rank 0 holds the whole of v if it asked for it, every rank its own
    // rows and the rows beside them (a rank without rows reads none).
    const RowBlock own = plans[u].blocks.empty() ? RowBlock{0, c.nx} : plans[u].blocks[0][u];
    if (q == 0 && c.rootReadsWholeSolution) {
      EXPECT_EQ(states[u].v.data, one.v.data);
    }
    const int seen0 = own.begin < own.end ? std::max(own.begin - 1, 0) : own.begin;
    const int seen1 = own.begin < own.end ? std::min(own.end + 1, c.nx) : own.begin;
    for (int i = seen0; i < seen1; ++i)
      for (int j = 0; j < c.ny; ++j) ASSERT_EQ(states[u].v(i, j), one.v(i, j)) << i << "," << j;
    // The currents of the rank's own rows (its slab of level 0).
    for (int i = own.begin; i < own.end; ++i)
      for (int j = 0; j < c.ny; ++j) {
        if (i + 1 < c.nx) ASSERT_EQ(states[u].iX(i, j), one.iX(i, j)) << i << "," << j;
        if (j + 1 < c.ny) ASSERT_EQ(states[u].iY(i, j), one.iY(i, j)) << i << "," << j;
      }
  }
}

TEST(TrapezoidalOnRanks, IsBitForBitTheOneProcessSolve) {
  const Case cases[] = {
      {33, 29, 1, 64},    // one rank: the plan's blocks are the whole mesh
      {33, 29, 2, 64},    // odd sizes
      {65, 47, 3, 64},    // three ranks, uneven slabs
      {70, 70, 4, 64, false},  // rank 0 reads only the rows beside its slab
      {70, 70, 3, 64, true, 1000},  // the ranks do levels whole that threads would share
      {5, 301, 4, 64},    // a strip with fewer rows than twice the ranks: empty slabs on coarse levels
      {3, 257, 2, 64},
      {40, 40, 3, 4096},  // below the shared size: every rank solves whole
      {64, 64, 4, 200},   // the whole level a few levels down
  };
  for (const Case& c : cases) expectSameAsOneProcess(c);
}

}  // namespace
