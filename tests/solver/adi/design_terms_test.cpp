// A design's supply connections and file loads in the half-steps: the fast
// kernel stays bit for bit the literal one, the general pad path agrees
// with the built-in pad (0,0), and the settled mesh is the DC solution of
// its resistive network.
#include "solver/adi/design_terms.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "model/schedule.h"
#include "solver/adi/half_step_fast.h"
#include "solver/adi/half_step_ref.h"
#include "solver/adi/time_loop.h"
#include "solver/trapezoidal/trapezoidal_design.h"
#include "sources/file_loads.h"
#include "support/dc_operating_point.h"
#include "support/mesh_fixture.h"

namespace {

using solver_test::kStepsPerPeriod;
using solver_test::meshState;

SupplyConnection pad(int i, int j) { return SupplyConnection{i, j, true, 0, 0, 0}; }
SupplyConnection pad(int i, int j, double r, double l) { return SupplyConnection{i, j, false, r, l, 0}; }

FileLoad nodeLoad(int i, int j, std::vector<double> t, std::vector<double> a) {
  FileLoad load;
  load.i0 = load.i1 = i;
  load.j0 = load.j1 = j;
  load.timePs = std::move(t);
  load.amps = std::move(a);
  return load;
}

FileLoad rectLoad(int i0, int j0, int i1, int j1, std::vector<double> t, std::vector<double> a) {
  FileLoad load = nodeLoad(i0, j0, std::move(t), std::move(a));
  load.rect = true;
  load.i1 = i1;
  load.j1 = j1;
  return load;
}

// A hand-built mesh (see mesh_fixture.h) with the design's pads and loads,
// assembled and factorised as a run does it.
SimulationState designState(int nx, int ny, bool uniform, const PadSet* pads, const LoadSet* loads, bool randomLoads,
                            std::vector<double> ramp = {1.0}) {
  SimulationState s = meshState(nx, ny, uniform, false);
  s.supplyRamp = std::move(ramp);
  prepareDesign(s, pads, loads, randomLoads);
  assembleLineSystems(s.jLineSystems, s.iLineSystems, nx, ny, s.rX, s.lX, s.rY, s.lY, s.cNode, s.dt);
  applyPadsToLineSystems(s);
  factorLineSystems(s.jLineSystems, s.iLineSystems, nx, ny);
  return s;
}

Schedule scheduleOf(int halfPeriods) {
  Schedule schedule;
  schedule.stepsPerPeriod = kStepsPerPeriod;
  schedule.halfPeriodCount = halfPeriods;
  schedule.totalSteps = halfPeriods * kStepsPerPeriod / 2;
  return schedule;
}

void run(SimulationState& s, int halfPeriods, bool reference) {
  RandomGenerator generator;
  seedRandom(generator, 20261213);
  const HalfStepKernel kernel = reference ? HalfStepKernel{"reference", firstHalfStep, secondHalfStep}
                                          : HalfStepKernel{"fast", fastFirstHalfStep, fastSecondHalfStep};
  runTimeLoop(s, scheduleOf(halfPeriods), generator, 1.0, kernel, StepObserver{});
}

// Half the nodes switching, with delays inside the fixture's short half
// period; the time loop leaves them as they are (its random draws are off).
void switchSome(SimulationState& s) {
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j < s.ny; ++j) {
      const int n = i * s.ny + j;
      s.switchRecord(i, j).active = n % 2 == 0 ? 0 : (n % 3 == 0 ? 1 : -1);
      s.switchDelay(i, j) = 2 * (n % (kStepsPerPeriod / 2));
      s.pulseTemplate.amplitude[static_cast<std::size_t>(n)] = 1e-3 * (1 + n % 7);
    }
}

// Any two contiguous double sequences (state arrays live on huge pages, the
// design's own vectors do not). Empty ones may hold no storage at all, and
// memcmp must not be handed a null pointer even for zero bytes.
template <typename A, typename B>
bool sameBits(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(DesignHalfSteps, FastMatchesReferenceBitForBitWithPadsAndFileLoads) {
  struct Size {
    int nx, ny;
  };
  const Size sizes[] = {{2, 2}, {3, 5}, {9, 2}, {17, 13}, {64, 37}};
  const int savedThreads = omp_get_max_threads();
  for (const Size size : sizes) {
    const int nx = size.nx;
    const int ny = size.ny;
    PadSet pads;
    // An ideal pad, a package pad on node (0,0), one without L and one without R.
    pads.pads = {pad(nx - 1, ny - 1), pad(0, 0, 0.02, 3e-12), pad(nx - 1, 0, 0.05, 0)};
    if (nx > 2) pads.pads.push_back(pad(nx / 2, ny / 2, 0, 2e-12));
    LoadSet loads;
    loads.periodPs = 7;
    loads.sources = {nodeLoad(nx - 1, 0, {0, 1.3, 2.1, 6}, {0, 2e-3, -1e-3, 0}),
                     rectLoad(0, 0, nx - 1, ny / 2, {0.5, 0.5, 3}, {0, 4e-3, 1e-3}),
                     nodeLoad(nx - 1, 0, {0, 7}, {1e-3, 1e-3})};
    for (const bool withPads : {true, false})
      for (int threads : {1, 2, 3}) {
        omp_set_num_threads(threads);
        const std::string label = std::to_string(nx) + "x" + std::to_string(ny) + (withPads ? " pads" : " loads only") +
                                  ", " + std::to_string(threads) + " threads";
        SimulationState reference =
            designState(nx, ny, false, withPads ? &pads : nullptr, &loads, false, {0.0, 0.3, 0.6, 0.9});
        switchSome(reference);  // random loads beside the file's (--loads-mode add)
        SimulationState fast = reference;
        prepareFastKernel(fast, true);
        fast.fastKernel.parallelNodes = 0;
        run(reference, 5, true);
        run(fast, 5, false);
        EXPECT_TRUE(sameBits(reference.v.data, fast.v.data)) << label;
        EXPECT_TRUE(sameBits(reference.vHalf.data, fast.vHalf.data)) << label;
        EXPECT_TRUE(sameBits(reference.iX.data, fast.iX.data)) << label;
        EXPECT_TRUE(sameBits(reference.iY.data, fast.iY.data)) << label;
        EXPECT_TRUE(sameBits(reference.design.padCurrent, fast.design.padCurrent)) << label;
        EXPECT_TRUE(sameBits(reference.design.padCurrentHalf, fast.design.padCurrentHalf)) << label;
        for (double x : fast.v.data) ASSERT_TRUE(std::isfinite(x)) << label;
      }
  }
  omp_set_num_threads(savedThreads);
}

// The general path (node (0,0) a row of its lines, held by an identity row)
// is the same circuit as the built-in pad under a flat supply: the two agree
// to rounding. (Under a moving supply the built-in pad's explicit branch
// currents of the second half-step read the supply at the step's end and
// middle, as specified for it; the identity row reads the pad's own voltage
// at the half-step's start, as every other explicit branch does.)
TEST(DesignHalfSteps, IdealPadAtOriginAgreesWithTheBuiltInPad) {
  const int nx = 11;
  const int ny = 7;
  PadSet origin;
  origin.pads = {pad(0, 0)};
  SimulationState builtIn = designState(nx, ny, false, nullptr, nullptr, false);
  SimulationState general = designState(nx, ny, false, &origin, nullptr, false);
  ASSERT_TRUE(builtIn.padAtOrigin);
  ASSERT_FALSE(general.padAtOrigin);
  switchSome(builtIn);
  switchSome(general);
  run(builtIn, 6, false);
  run(general, 6, false);
  double largest = 0;
  double droop = 0;
  for (std::size_t k = 0; k < builtIn.v.data.size(); ++k) {
    largest = std::max(largest, std::abs(builtIn.v.data[k] - general.v.data[k]));
    droop = std::max(droop, std::abs(1.0 - builtIn.v.data[k]));
  }
  EXPECT_GT(droop, 1e-5);  // the random loads moved the mesh
  EXPECT_LT(largest, 1e-12 * droop + 1e-15);
}

// Constant file loads settle to the IR drop of the resistive mesh: nodal
// analysis with every branch's and every package pad's 1/R, the ideal pads
// held at the supply.
TEST(DesignHalfSteps, ConstantFileLoadsSettleToTheDcIrDrop) {
  const int nx = 6;
  const int ny = 5;
  PadSet pads;
  pads.pads = {pad(0, 4), pad(5, 0, 0.08, 2e-12), pad(3, 2, 0.03, 1e-12)};
  LoadSet loads;
  loads.sources = {rectLoad(1, 0, 4, 1, {0, 1e6}, {8e-3, 8e-3}), nodeLoad(5, 4, {0, 1e6}, {3e-3, 3e-3})};
  SimulationState s = designState(nx, ny, false, &pads, &loads, false);
  run(s, 1500, false);  // 6 ns: many times the slowest L/R decay

  using namespace solver_test;
  DcNodalSystem dc = dcNodalSystem(nx, ny);
  addDcMeshBranches(dc, [&](int i, int j) { return s.rX(i, j); }, [&](int i, int j) { return s.rY(i, j); });
  for (int i = 1; i <= 4; ++i)
    for (int j = 0; j <= 1; ++j) addDcLoad(dc, i, j, 8e-3 / 8);
  addDcLoad(dc, 5, 4, 3e-3);
  for (const SupplyConnection& p : pads.pads) {
    if (p.ideal)
      holdDcNode(dc, p.i, p.j, 1.0);
    else
      addDcPackagePad(dc, p.i, p.j, p.r, 1.0);
  }
  const auto [worstDrop, largest] = compareWithDc(solveDc(dc), s.v.data.data(), 1.0);
  EXPECT_GT(worstDrop, 1e-4);
  EXPECT_LT(largest, 1e-9 * worstDrop) << "worst DC drop " << worstDrop;
}

// Bumps spread over the die feed a block's current over short paths: the
// worst droop is far below that of one corner pad.
TEST(DesignHalfSteps, ABumpArrayLowersTheWorstDroopAgainstOneCornerPad) {
  const int nx = 16;
  const int ny = 16;
  LoadSet loads;
  loads.sources = {rectLoad(5, 5, 10, 10, {0, 20, 40, 60}, {0, 30e-3, 30e-3, 0})};
  PadSet corner;
  corner.pads = {pad(0, 0, 0.05, 5e-12)};
  PadSet bumps;
  for (int i = 2; i < nx; i += 4)
    for (int j = 2; j < ny; j += 4) bumps.pads.push_back(pad(i, j, 0.05, 5e-12));
  auto worstDroop = [&](const PadSet& pads) {
    SimulationState s = designState(nx, ny, true, &pads, &loads, false);
    double lowest = 1;
    RandomGenerator generator;
    const HalfStepKernel kernel{"fast", fastFirstHalfStep, fastSecondHalfStep};
    runTimeLoop(s, scheduleOf(40), generator, 1.0, kernel, [&](const SimulationState& state, int) {
      for (double x : state.v.data) lowest = std::min(lowest, x);
    });
    return 1.0 - lowest;
  };
  const double cornerDroop = worstDroop(corner);
  const double bumpDroop = worstDroop(bumps);
  EXPECT_GT(cornerDroop, 0.0);
  EXPECT_LT(bumpDroop, 0.5 * cornerDroop) << bumpDroop << " vs " << cornerDroop;
}

}  // namespace

namespace {

// Overlapping rectangles in many arrangements (nested, crossing, repeated
// waveforms, a node under five sources): each node's current must be its
// sources' shares added from 0 in file order, bit for bit, as it was when
// every node kept one share per rectangle.
LoadSet overlappingLoads() {
  LoadSet set;
  set.periodPs = 40;
  const std::vector<double> t{0, 7, 19, 40};
  set.sources = {rectLoad(0, 0, 8, 6, t, {0, 3e-3, 1e-3, 0}),   rectLoad(2, 1, 5, 4, t, {0, 7e-3, 2e-3, 0}),
                 nodeLoad(3, 3, {0, 11, 30}, {1e-4, 9e-4, 0}),  rectLoad(4, 0, 8, 2, t, {0, 3e-3, 1e-3, 0}),
                 rectLoad(1, 2, 6, 3, {0, 5, 5, 40}, {0, 2e-3, 5e-4, 0}), rectLoad(0, 0, 8, 6, t, {0, 3e-3, 1e-3, 0}),
                 nodeLoad(3, 3, {0, 11, 30}, {1e-4, 9e-4, 0})};
  return set;
}

// The literal form: every node, every source covering it, in file order.
std::vector<double> literalNodeSums(const LoadSet& set, int nx, int ny, double t0, double t1, bool mean,
                                    std::vector<double> start) {
  for (const FileLoad& load : set.sources) {
    const PwlWaveform w = makeWaveform(load, set.periodPs);
    const double count = static_cast<double>(load.i1 - load.i0 + 1) * static_cast<double>(load.j1 - load.j0 + 1);
    const double amount = mean ? waveformCharge(w, t0, t1) / (t1 - t0) : waveformCharge(w, t0, t1);
    for (int i = load.i0; i <= load.i1; ++i)
      for (int j = load.j0; j <= load.j1; ++j) {
        double& v = start[static_cast<std::size_t>(i * ny + j)];
        v = mean ? v + amount / count : v - amount / count;
      }
  }
  (void)nx;
  return start;
}

TEST(FileLoadCoverage, OverlapsAddInFileOrderBitForBitInBothIntegrators) {
  const int nx = 9;
  const int ny = 7;
  const LoadSet set = overlappingLoads();
  SimulationState s = designState(nx, ny, true, nullptr, &set, false);
  const LoadCoverage& c = s.design.coverage;
  EXPECT_EQ(c.waveforms.size(), 4u);  // the repeated waveforms kept once
  EXPECT_EQ(s.design.loadNode.size(), static_cast<std::size_t>(nx * ny));
  EXPECT_LE(c.entryParent.size(), 20u);  // covers, not the 171 nodes times rectangles
  for (int supplyIndex : {1, 2, 9, 30}) {
    beginDesignHalfStep(s, supplyIndex, 1.0);
    const double t0 = (supplyIndex - 1) * s.dt / 2;
    const double t1 = supplyIndex * s.dt / 2;
    const std::vector<double> expected =
        literalNodeSums(set, nx, ny, t0, t1, true, std::vector<double>(static_cast<std::size_t>(nx * ny), 0.0));
    for (std::size_t k = 0; k < s.design.loadNode.size(); ++k)
      EXPECT_EQ(std::memcmp(&s.design.loadNow[k], &expected[static_cast<std::size_t>(s.design.loadNode[k])],
                            sizeof(double)),
                0)
          << "node " << s.design.loadNode[k] << " half-step " << supplyIndex;
  }
  // The trapezoidal charges, over a node charge that is 0 on most nodes and
  // holds a random load's charge on others.
  std::vector<double> start(static_cast<std::size_t>(nx * ny), 0.0);
  for (std::size_t n = 0; n < start.size(); n += 3) start[n] = 1e-15 * static_cast<double>(n % 7 + 1);
  for (const auto& [ta, tb] : {std::pair{0.0, 1e-12}, std::pair{3.3e-12, 4.1e-12}, std::pair{2e-11, 9e-11}}) {
    std::vector<double> charge = start;
    addFileLoadCharges(s.design, ta, tb, charge);
    EXPECT_TRUE(sameBits(charge, literalNodeSums(set, nx, ny, ta, tb, false, start))) << ta;
  }
}

}  // namespace
