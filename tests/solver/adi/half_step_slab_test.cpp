// A mesh split into slabs of rows, the second half-step's lines handed from
// slab to slab in column batches, must give the whole-mesh half-steps'
// doubles bit for bit: for every split (one slab, uneven slabs, one row per
// slab), every batch width, with the supply pad's row and its neighbour in
// different slabs, loads switching, a ramping supply, and several threads.
// The slabs run one after the other here, their carried rows copied by hand
// in the order the distributed run sends them.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "solver/adi/half_step_ref.h"
#include "solver/adi/half_step_slab.h"
#include "solver/adi/time_loop.h"
#include "solver/time_scale.h"
#include "support/mesh_fixture.h"

namespace {

using solver_test::kStepsPerPeriod;
using solver_test::meshState;

// Every array of the slab's own rows against the whole mesh's; the first
// difference named.
void expectSlabMatches(const SimulationState& whole, const MeshSlab& slab, const std::string& where) {
  const struct {
    const char* name;
    const Array2D<double>& a;
    const SlabRows& b;
  } arrays[] = {{"v", whole.v, slab.v},       {"vHalf", whole.vHalf, slab.vHalf}, {"iX", whole.iX, slab.iX},
                {"iXHalf", whole.iXHalf, slab.iXHalf}, {"iY", whole.iY, slab.iY}, {"iYHalf", whole.iYHalf, slab.iYHalf}};
  for (const auto& array : arrays) {
    const int rowEnd = std::min(slab.i1, array.a.rows);
    for (int i = slab.i0; i < rowEnd; ++i)
      if (std::memcmp(array.a.row(i), array.b.row(i), sizeof(double) * static_cast<std::size_t>(array.a.cols)) != 0)
        for (int j = 0; j < array.a.cols; ++j)
          if (std::memcmp(&array.a(i, j), &array.b(i, j), sizeof(double)) != 0) {
            std::ostringstream text;
            text.precision(17);
            text << where << ": rows " << slab.i0 << ".." << slab.i1 - 1 << ": " << array.name << " (" << i << ","
                 << j << "): " << array.a(i, j) << " vs " << array.b(i, j);
            FAIL() << text.str();
          }
  }
}

// Switching as drawSwitching leaves it, from none to all of the nodes.
void redrawLoads(SimulationState& s, std::mt19937& random, int halfPeriod) {
  const unsigned share = static_cast<unsigned>(halfPeriod % 5) * 25;
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j < s.ny; ++j) {
      SwitchRecord& rec = s.switchRecord(i, j);
      rec.active = random() % 100 < share ? (random() % 2 == 0 ? +1 : -1) : 0;
      s.switchDelay(i, j) = 2 * static_cast<int>(random() % (kStepsPerPeriod / 2));
    }
}

struct Split {
  int nx, ny, parts, batch;
};

// The whole mesh by the literal half-steps and the slabs side by side, time
// step after time step as the time loop runs them.
void runSplit(const Split& split, int halfPeriods, const std::string& label) {
  std::mt19937 random(static_cast<std::uint32_t>(split.nx * 131 + split.ny * 7 + split.parts));
  SimulationState whole = meshState(split.nx, split.ny, false);
  for (double& a : whole.pulseTemplate.amplitude) a = 1e-4 * static_cast<double>(1 + random() % 50);
  // A ramp with ripple, so that a pad value a half-step off shows.
  for (int k = 0; k < 4 * kStepsPerPeriod * halfPeriods + 4; ++k)
    whole.supplyRamp.push_back(std::min(1.0, 0.02 * k) + 0.003 * std::sin(0.7 * k));

  const int parts = split.parts;
  std::vector<MeshSlab> slabs(static_cast<std::size_t>(parts));
  for (int p = 0; p < parts; ++p) {
    MeshSlab& slab = slabs[static_cast<std::size_t>(p)];
    shapeSlab(slab, split.nx, split.ny, slabFirstRow(split.nx, parts, p), slabFirstRow(split.nx, parts, p + 1),
              whole.dt, 1.0);
    fillSlab(slab, whole);
  }
  std::vector<int> supplyIndex(static_cast<std::size_t>(parts) + 1, 1);
  whole.v(0, 0) = whole.supplyRamp[0];
  whole.vHalf(0, 0) = whole.supplyRamp[1];
  for (MeshSlab& slab : slabs)
    if (slab.lo == 0) {
      slab.v(0, 0) = whole.supplyRamp[0];
      slab.vHalf(0, 0) = whole.supplyRamp[1];
    }
  auto advanceAll = [&] {
    advanceSupplyPad(whole, supplyIndex[static_cast<std::size_t>(parts)], 1.0);
    for (int p = 0; p < parts; ++p)
      advanceSlabPad(slabs[static_cast<std::size_t>(p)], supplyIndex[static_cast<std::size_t>(p)], whole.supplyRamp,
                     1.0);
  };

  const int ny = split.ny;
  std::vector<double> carry(static_cast<std::size_t>(ny));
  for (int h = 0; h < halfPeriods; ++h) {
    redrawLoads(whole, random, h);
    for (MeshSlab& slab : slabs) buildSlabLoads(slab, whole.switchRecord);
    for (int k = 0; k < kStepsPerPeriod; k += 2) {
      const std::string where = label + ", half period " + std::to_string(h) + ", k " + std::to_string(k);
      firstHalfStep(whole, k);
      for (MeshSlab& slab : slabs) slabFirstHalfStep(slab, whole, k);
      for (const MeshSlab& slab : slabs) expectSlabMatches(whole, slab, where + ", first half-step");
      advanceAll();

      secondHalfStep(whole, k + 1);
      for (int j0 = 0; j0 < ny; j0 += split.batch) {
        const int j1 = std::min(ny, j0 + split.batch);
        for (int p = 0; p < parts; ++p) {
          MeshSlab& slab = slabs[static_cast<std::size_t>(p)];
          if (p > 0) {
            const MeshSlab& before = slabs[static_cast<std::size_t>(p - 1)];
            std::copy(before.v.row(before.i1 - 1) + j0, before.v.row(before.i1 - 1) + j1, carry.begin());
          }
          slabSecondForward(slab, whole, k + 1, j0, j1, carry.data());
        }
      }
      for (int j0 = 0; j0 < ny; j0 += split.batch) {
        const int j1 = std::min(ny, j0 + split.batch);
        for (int p = parts - 1; p >= 0; --p) {
          MeshSlab& slab = slabs[static_cast<std::size_t>(p)];
          if (p < parts - 1) {
            const MeshSlab& after = slabs[static_cast<std::size_t>(p + 1)];
            std::copy(after.v.row(after.i0) + j0, after.v.row(after.i0) + j1, slab.v.row(slab.i1) + j0);
          }
          slabSecondBack(slab, j0, j1);
        }
      }
      for (int p = 1; p < parts; ++p) {
        MeshSlab& slab = slabs[static_cast<std::size_t>(p)];
        const MeshSlab& before = slabs[static_cast<std::size_t>(p - 1)];
        std::copy(before.v.row(slab.i0 - 1), before.v.row(slab.i0 - 1) + ny, slab.v.row(slab.i0 - 1));
        slabLowerBranchEnd(slab);
      }
      for (const MeshSlab& slab : slabs) expectSlabMatches(whole, slab, where + ", second half-step");
      advanceAll();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

const Split kSplits[] = {
    {2, 2, 1, 2},   {2, 2, 2, 1},   {2, 9, 2, 4},    {9, 2, 3, 1},   {9, 2, 9, 2},   {3, 3, 3, 2},
    {7, 5, 4, 2},   {7, 5, 1, 5},   {17, 13, 2, 13}, {17, 13, 3, 4}, {17, 13, 5, 3}, {64, 37, 4, 8},
    {64, 37, 7, 37}, {40, 64, 1, 16},
};

TEST(SlabHalfSteps, MatchTheWholeMeshBitForBitForEverySplit) {
  for (const Split& split : kSplits) {
    runSplit(split, 5,
             std::to_string(split.nx) + "x" + std::to_string(split.ny) + " in " + std::to_string(split.parts) +
                 " slabs, batches of " + std::to_string(split.batch));
    if (HasFailure()) return;
  }
}

// Slabs and batches large enough to be shared among threads.
TEST(SlabHalfSteps, MatchTheWholeMeshOnSeveralThreads) {
  const int savedThreads = omp_get_max_threads();
  for (int threads : {2, 3}) {
    omp_set_num_threads(threads);
    runSplit({300, 150, 2, 150}, 1, "300x150 in 2 slabs, " + std::to_string(threads) + " threads");
    runSplit({150, 300, 1, 300}, 1, "150x300 in 1 slab, " + std::to_string(threads) + " threads");
    if (HasFailure()) break;
  }
  omp_set_num_threads(savedThreads);
}

// Slabs built from their own element values, the lines j eliminated slab
// after slab with the pivots handed on, hold what fillSlab cuts from the
// whole mesh's factorised lines, bit for bit; and the fastest branch found
// slab by slab, the first of the shortest over all, is the whole mesh's.
TEST(SlabHalfSteps, SlabsBuiltFromTheirOwnElementsMatchTheWholeMesh) {
  for (const Split& split : kSplits) {
    const std::string label = std::to_string(split.nx) + "x" + std::to_string(split.ny) + " in " +
                              std::to_string(split.parts) + " slabs";
    const SimulationState whole = meshState(split.nx, split.ny, false);
    // A tie of the fastest branch across a slab edge: the first in scan order must win.
    SimulationState tied = meshState(split.nx, split.ny, true, false);
    const NaturalTimeScale expected = fastestTimeScale(split.nx, split.ny, whole.rX, whole.lX, whole.rY, whole.lY,
                                                       whole.cNode);
    const NaturalTimeScale expectedTied = fastestTimeScale(split.nx, split.ny, tied.rX, tied.lX, tied.rY, tied.lY,
                                                           tied.cNode);
    std::vector<double> pivot(static_cast<std::size_t>(split.ny), 0.0);
    std::vector<double> upper(static_cast<std::size_t>(split.ny), 0.0);
    NaturalTimeScale fastest;
    fastest.seconds = 1e300;
    NaturalTimeScale fastestTied = fastest;
    for (int p = 0; p < split.parts; ++p) {
      MeshSlab cut;
      MeshSlab built;
      const int i0 = slabFirstRow(split.nx, split.parts, p);
      const int i1 = slabFirstRow(split.nx, split.parts, p + 1);
      shapeSlab(cut, split.nx, split.ny, i0, i1, whole.dt, 1.0);
      shapeSlab(built, split.nx, split.ny, i0, i1, whole.dt, 1.0);
      fillSlab(cut, whole);
      SlabElements elements;
      shapeSlabElements(elements, built);
      for (int i = elements.rX.lo; i < elements.rX.lo + elements.rX.a.rows; ++i)
        for (int j = 0; j < split.ny; ++j) {
          elements.rX(i, j) = whole.rX(i, j);
          elements.lX(i, j) = whole.lX(i, j);
        }
      for (int i = i0; i < i1; ++i)
        for (int j = 0; j + 1 < split.ny; ++j) {
          elements.rY(i, j) = whole.rY(i, j);
          elements.lY(i, j) = whole.lY(i, j);
        }
      for (int i = built.lo; i < built.hi; ++i)
        for (int j = 0; j < split.ny; ++j) elements.cNode(i, j) = whole.cNode(i, j);
      fillSlabFromElements(built, elements);
      std::vector<double> pivotBelow;
      std::vector<double> upperBelow;
      factorSlabColumns(built, pivot.data(), upper.data(), pivotBelow, upperBelow);
      pivot = pivotBelow;
      upper = upperBelow;

      const std::string where = label + ", slab " + std::to_string(p);
      const std::vector<SlabRows*> a = slabConstantArrays(cut);
      const std::vector<SlabRows*> b = slabConstantArrays(built);
      for (std::size_t k = 0; k < a.size(); ++k)
        EXPECT_EQ(0, std::memcmp(a[k]->a.data.data(), b[k]->a.data.data(), a[k]->a.data.size() * sizeof(double)))
            << where << ": constant array " << k;
      if (i0 == 0) {
        EXPECT_EQ(0, std::memcmp(&cut.padDenY, &built.padDenY, sizeof(double))) << where;
      }
      if (built.lo == 0) {
        EXPECT_EQ(0, std::memcmp(&cut.padDenX, &built.padDenX, sizeof(double))) << where;
      }

      auto at = [](const Array2D<double>& x) { return [&x](int i, int j) { return x(i, j); }; };
      const NaturalTimeScale mine =
          fastestTimeScaleOfRows(split.nx, split.ny, i0, i1, at(whole.rX), at(whole.lX), at(whole.rY), at(whole.lY),
                                 at(whole.cNode));
      if (mine.seconds < fastest.seconds) fastest = mine;
      const NaturalTimeScale mineTied = fastestTimeScaleOfRows(split.nx, split.ny, i0, i1, at(tied.rX), at(tied.lX),
                                                               at(tied.rY), at(tied.lY), at(tied.cNode));
      if (mineTied.seconds < fastestTied.seconds) fastestTied = mineTied;
      if (HasFailure()) return;
    }
    EXPECT_EQ(fastest.seconds, expected.seconds) << label;
    EXPECT_EQ(std::make_tuple(fastest.xBranch, fastest.i, fastest.j),
              std::make_tuple(expected.xBranch, expected.i, expected.j))
        << label;
    EXPECT_EQ(std::make_tuple(fastestTied.xBranch, fastestTied.i, fastestTied.j),
              std::make_tuple(expectedTied.xBranch, expectedTied.i, expectedTied.j))
        << label;
  }
}

TEST(SlabHalfSteps, SplitRowsAsEvenlyAsWholeRowsAllow) {
  EXPECT_EQ(slabFirstRow(10, 3, 0), 0);
  EXPECT_EQ(slabFirstRow(10, 3, 1), 4);
  EXPECT_EQ(slabFirstRow(10, 3, 2), 7);
  EXPECT_EQ(slabFirstRow(10, 3, 3), 10);
  EXPECT_EQ(slabFirstRow(2, 2, 1), 1);
}

}  // namespace
