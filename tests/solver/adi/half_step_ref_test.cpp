#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/mesh_fixture.h"
#include "solver/adi/assembly.h"
#include "solver/adi/half_step_ref.h"

namespace {

using solver_test::allocatedMesh;
using solver_test::meshState;

constexpr double kV = 1.0;

struct MeshSize {
  int nx, ny;
};
const MeshSize kSizes[] = {{2, 2}, {2, 5}, {5, 2}, {3, 4}, {6, 7}};

void expectBitsEqual(const Array2D<double>& a, const Array2D<double>& b, const char* what) {
  ASSERT_EQ(a.rows, b.rows) << what;
  ASSERT_EQ(a.cols, b.cols) << what;
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a(i, j)), std::bit_cast<std::uint64_t>(b(i, j)))
          << what << "(" << i << "," << j << "): " << a(i, j) << " vs " << b(i, j);
}

void expectAllNear(const Array2D<double>& a, double value, double tolerance, const char* what) {
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) EXPECT_NEAR(a(i, j), value, tolerance) << what << "(" << i << "," << j << ")";
}

void setLoad(SimulationState& s, int i, int j, int active, int delay) {
  s.switchRecord(i, j).active = active;
  s.switchDelay(i, j) = delay;
}

// With no load, a mesh whose every node sits at one voltage and whose
// currents are zero has nothing to drive it: it must stay there, up to
// rounding, over whole time steps, and each half-step must leave its inputs
// bit for bit alone.
TEST(HalfStep, MeshAtRestStaysAtRest) {
  for (const MeshSize size : kSizes) {
    SCOPED_TRACE(testing::Message() << size.nx << "x" << size.ny);
    SimulationState s = meshState(size.nx, size.ny, false);
    for (int step = 0; step < 4; ++step) {
      const SimulationState before = s;
      firstHalfStep(s, 2 * step);
      expectBitsEqual(s.v, before.v, "v");
      expectBitsEqual(s.iX, before.iX, "iX");
      expectBitsEqual(s.iY, before.iY, "iY");
      EXPECT_EQ(s.vHalf(0, 0), kV);
      // From exact rest the explicit currents are exact zeros; later steps carry rounding.
      expectAllNear(s.iXHalf, 0.0, step == 0 ? 0.0 : 1e-15, "iXHalf");
      expectAllNear(s.vHalf, kV, 1e-14, "vHalf");
      expectAllNear(s.iYHalf, 0.0, 1e-15, "iYHalf");

      const SimulationState middle = s;
      secondHalfStep(s, 2 * step + 1);
      expectBitsEqual(s.vHalf, middle.vHalf, "vHalf");
      expectBitsEqual(s.iXHalf, middle.iXHalf, "iXHalf");
      expectBitsEqual(s.iYHalf, middle.iYHalf, "iYHalf");
      EXPECT_EQ(s.v(0, 0), kV);
      expectAllNear(s.v, kV, 1e-14, "v");
      expectAllNear(s.iX, 0.0, 1e-15, "iX");
      expectAllNear(s.iY, 0.0, 1e-15, "iY");
    }
  }
}

struct LoadCase {
  int i, j, active;
};
const LoadCase kLoads[] = {{2, 1, +1}, {2, 1, -1}, {0, 1, +1}, {0, 3, -1}, {4, 3, +1}, {3, 0, +1}, {1, 0, -1}};

// A load on one node of a mesh at rest moves only the line solved through that
// node: line i in the first half-step, line j in the second. The explicit
// currents depend on the half-step's start values only and do not move.
TEST(HalfStep, SingleLoadMovesOnlyItsOwnLine) {
  const int nx = 5, ny = 4;
  const SimulationState rest = meshState(nx, ny, false);
  SimulationState baseFirst = rest, baseSecond = rest;
  firstHalfStep(baseFirst, 2);
  secondHalfStep(baseSecond, 3);
  for (const LoadCase load : kLoads) {
    SCOPED_TRACE(testing::Message() << "load at (" << load.i << "," << load.j << ") active " << load.active);
    SimulationState first = rest;
    setLoad(first, load.i, load.j, load.active, 0);  // k = 2: the sample 0.5 mA
    firstHalfStep(first, 2);
    expectBitsEqual(first.iXHalf, baseFirst.iXHalf, "iXHalf");
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) {
        if (i != load.i) {
          EXPECT_EQ(first.vHalf(i, j), baseFirst.vHalf(i, j)) << i << "," << j;
        }
        if (i != load.i && j < ny - 1) {
          EXPECT_EQ(first.iYHalf(i, j), baseFirst.iYHalf(i, j)) << i << "," << j;
        }
      }
    if (load.active > 0)
      EXPECT_GT(first.vHalf(load.i, load.j), baseFirst.vHalf(load.i, load.j));
    else
      EXPECT_LT(first.vHalf(load.i, load.j), baseFirst.vHalf(load.i, load.j));

    SimulationState second = rest;
    setLoad(second, load.i, load.j, load.active, 0);
    secondHalfStep(second, 3);  // k = 3: the peak sample 1 mA
    expectBitsEqual(second.iY, baseSecond.iY, "iY");
    for (int i = 0; i < nx; ++i)
      for (int j = 0; j < ny; ++j) {
        if (j != load.j) {
          EXPECT_EQ(second.v(i, j), baseSecond.v(i, j)) << i << "," << j;
        }
        if (j != load.j && i < nx - 1) {
          EXPECT_EQ(second.iX(i, j), baseSecond.iX(i, j)) << i << "," << j;
        }
      }
    if (load.active > 0)
      EXPECT_GT(second.v(load.i, load.j), baseSecond.v(load.i, load.j));
    else
      EXPECT_LT(second.v(load.i, load.j), baseSecond.v(load.i, load.j));
  }
}

// The pulse starts switchDelay half-steps into the half period: the sample
// read is (k + stepsPerPeriod - switchDelay) mod stepsPerPeriod.
TEST(HalfStep, LoadSampleIndexWrapsAroundTheHalfPeriod) {
  using Step = int (*)(SimulationState&, int);
  struct Probe {
    Step step;
    bool first;
  };
  for (const Probe probe : {Probe{firstHalfStep, true}, Probe{secondHalfStep, false}}) {
    SCOPED_TRACE(probe.first ? "first half-step" : "second half-step");
    const SimulationState rest = meshState(4, 5, false);
    const auto run = [&](int k, int delay) {
      SimulationState s = rest;
      setLoad(s, 2, 2, +1, delay);
      probe.step(s, k);
      return probe.first ? s.vHalf : s.v;
    };
    SimulationState unloaded = rest;
    probe.step(unloaded, 0);
    const Array2D<double> unloadedV = probe.first ? unloaded.vHalf : unloaded.v;
    // k = 0 with delay 3 reads entry 5 (0.2 mA), the same as k = 5 without delay, not the peak (entry 3).
    expectBitsEqual(run(0, 3), run(5, 0), "delayed sample");
    EXPECT_NE(run(0, 3)(2, 2), run(3, 0)(2, 2));
    // k = 0 with delay 1 reads entry 7, past the pulse: no current.
    expectBitsEqual(run(0, 1), unloadedV, "sample past the pulse");
  }
}

// A node that does not switch takes no sample at all, so a NaN in its pulse
// shape, or a stale delay, cannot reach the voltages.
TEST(HalfStep, InactiveNodeReadsNoPulseSample) {
  const int nx = 4, ny = 5;
  SimulationState clean = meshState(nx, ny, false);
  setLoad(clean, 1, 2, -1, 2);
  SimulationState poisoned = clean;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  addPulseShape(poisoned.pulseTemplate, {nan, nan, nan, nan});
  for (const auto& [i, j] : {std::pair{0, 1}, std::pair{2, 2}, std::pair{3, 4}, std::pair{1, 3}}) {
    poisoned.pulseTemplate.shapeOf[i * ny + j] = 1;
    poisoned.pulseTemplate.amplitude[i * ny + j] = nan;
    poisoned.switchDelay(i, j) = 5;
  }
  for (int step = 0; step < 2; ++step) {
    firstHalfStep(clean, 2 * step);
    firstHalfStep(poisoned, 2 * step);
    secondHalfStep(clean, 2 * step + 1);
    secondHalfStep(poisoned, 2 * step + 1);
  }
  expectBitsEqual(poisoned.v, clean.v, "v");
  expectBitsEqual(poisoned.iX, clean.iX, "iX");
  expectBitsEqual(poisoned.iY, clean.iY, "iY");
  expectBitsEqual(poisoned.vHalf, clean.vHalf, "vHalf");
}

// Each half-step reads the supply pad at the right moment: the first takes
// the start value for iXHalf(0,0) and the middle value for its pad term and
// iYHalf(0,0); the second takes the end value for iY(0,0) and its pad term,
// and the middle value for iX(0,0). A pad raised above a mesh at rest shows
// which one was used by the sign of the current.
TEST(HalfStep, SupplyPadIsReadAtTheRightTime) {
  SimulationState first = meshState(4, 3, false);
  first.vHalf(0, 0) = kV + 0.1;  // the middle of the step
  firstHalfStep(first, 0);
  EXPECT_EQ(first.iXHalf(0, 0), 0.0);
  EXPECT_GT(first.vHalf(0, 1), kV);
  EXPECT_LT(first.vHalf(0, 1), kV + 0.1);
  EXPECT_GT(first.iYHalf(0, 0), 0.0);
  EXPECT_EQ(first.vHalf(0, 0), kV + 0.1);

  SimulationState second = meshState(3, 4, false);
  second.vHalf(0, 0) = kV + 0.1;  // the end of the step; v(0,0) is the middle
  secondHalfStep(second, 1);
  EXPECT_GT(second.iY(0, 0), 0.0);
  EXPECT_GT(second.v(1, 0), kV);
  EXPECT_LT(second.iX(0, 0), 0.0);
  EXPECT_EQ(second.v(0, 0), kV);
}

// A state without its scratch vectors (not made by allocateState) must get
// them rather than write past their end, and step exactly as usual.
TEST(HalfStep, MissingScratchIsObtainedOnce) {
  SimulationState usual = meshState(3, 6, false);
  setLoad(usual, 2, 3, +1, 0);
  SimulationState bare = usual;
  bare.scratch = HalfStepScratch{};
  for (SimulationState* s : {&usual, &bare}) {
    firstHalfStep(*s, 2);
    secondHalfStep(*s, 3);
  }
  expectBitsEqual(bare.v, usual.v, "v");
  EXPECT_EQ(bare.scratch.rhs.size(), 6u);
}

// The mesh with i and j exchanged: x-branches become y-branches, and every
// per-node value moves with its node.
SimulationState transposedMesh(const SimulationState& a) {
  const int nx = a.ny, ny = a.nx;
  SimulationState b = allocatedMesh(nx, ny, a.stepsPerPeriod, 0, kV);
  b.dt = a.dt;
  for (int i = 0; i < a.nx; ++i)
    for (int j = 0; j < a.ny; ++j) {
      b.cNode(j, i) = a.cNode(i, j);
      b.switchRecord(j, i) = a.switchRecord(i, j);
      b.switchDelay(j, i) = a.switchDelay(i, j);
      if (j < a.ny - 1) b.rX(j, i) = a.rY(i, j), b.lX(j, i) = a.lY(i, j);
      if (i < a.nx - 1) b.rY(j, i) = a.rX(i, j), b.lY(j, i) = a.lX(i, j);
    }
  b.pulseTemplate = a.pulseTemplate;
  b.pulseTemplate.nx = nx;
  b.pulseTemplate.ny = ny;
  for (int i = 0; i < a.nx; ++i)
    for (int j = 0; j < a.ny; ++j) {
      b.pulseTemplate.amplitude[j * ny + i] = a.pulseTemplate.amplitude[i * a.ny + j];
      b.pulseTemplate.shapeOf[j * ny + i] = a.pulseTemplate.shapeOf[i * a.ny + j];
    }
  assembleLineSystems(b.jLineSystems, b.iLineSystems, nx, ny, b.rX, b.lX, b.rY, b.lY, b.cNode, b.dt);
  factorLineSystems(b.jLineSystems, b.iLineSystems, nx, ny);
  return b;
}

Array2D<double> transpose(const Array2D<double>& a) {
  Array2D<double> t(a.cols, a.rows, 0.0);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) t(j, i) = a(i, j);
  return t;
}

// The second half-step is the first with the directions exchanged: on the
// transposed mesh, fed the transposed middle-of-step values, the first
// half-step must reproduce the second's results bit for bit.
TEST(HalfStep, SecondHalfStepIsTheFirstOnTheTransposedMesh) {
  for (const MeshSize size : {MeshSize{4, 6}, MeshSize{2, 5}, MeshSize{5, 2}}) {
    SCOPED_TRACE(testing::Message() << size.nx << "x" << size.ny);
    SimulationState a = meshState(size.nx, size.ny, false);
    addPulseShape(a.pulseTemplate, {0.3, 0.7, 1.0});
    std::mt19937 g(99);
    const auto spread = [&](double scale) { return scale * (static_cast<double>(g() % 2001) / 1000.0 - 1.0); };
    for (double& x : a.vHalf.data) x = kV + spread(0.05);
    a.vHalf(0, 0) = kV;  // a flat supply: v(0,0) == vHalf(0,0)
    for (double& x : a.iXHalf.data) x = spread(1e-3);
    for (double& x : a.iYHalf.data) x = spread(1e-3);
    for (int n = 0; n < size.nx * size.ny; ++n) {
      a.pulseTemplate.amplitude[n] = 1e-3 + spread(5e-4);
      a.pulseTemplate.shapeOf[n] = n % 2;
    }
    setLoad(a, 1, 1, +1, 0);
    setLoad(a, size.nx - 1, size.ny - 1, -1, 2);
    setLoad(a, 1, 0, -1, 4);
    setLoad(a, 0, size.ny - 1, +1, 6);

    SimulationState b = transposedMesh(a);
    b.v = transpose(a.vHalf);
    b.iX = transpose(a.iYHalf);
    b.iY = transpose(a.iXHalf);
    b.vHalf(0, 0) = a.vHalf(0, 0);

    for (int k : {1, 3, 5, 7}) {
      SCOPED_TRACE(k);
      SimulationState second = a;
      SimulationState firstT = b;
      secondHalfStep(second, k);
      firstHalfStep(firstT, k);
      expectBitsEqual(transpose(firstT.vHalf), second.v, "v");
      expectBitsEqual(transpose(firstT.iXHalf), second.iY, "iY");
      expectBitsEqual(transpose(firstT.iYHalf), second.iX, "iX");
    }
  }
}

}  // namespace
