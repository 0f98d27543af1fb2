// The fast half-steps must give the literal half-steps' doubles bit for bit:
// on meshes that fill several interleaved line groups and column strips and
// leave remainders, with the pad lines, for every thread count, with loads
// switching from one half period to the next.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/mesh_fixture.h"
#include "solver/adi/half_step_fast.h"
#include "solver/adi/half_step_ref.h"

namespace {

using solver_test::kStepsPerPeriod;
using solver_test::meshState;

struct MeshSize {
  int nx, ny;
};
const MeshSize kSizes[] = {{2, 2}, {2, 9}, {9, 2}, {3, 3}, {17, 13}, {64, 37}, {130, 70}};
const int kThreadCounts[] = {1, 2, 3};

bool sameBits(const Array2D<double>& a, const Array2D<double>& b) {
  return a.rows == b.rows && a.cols == b.cols &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0;
}

// First differing entry, for the failure message.
std::string firstDifference(const Array2D<double>& a, const Array2D<double>& b) {
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j)
      if (std::memcmp(&a(i, j), &b(i, j), sizeof(double)) != 0) {
        std::ostringstream text;
        text.precision(17);
        text << " (" << i << "," << j << "): " << a(i, j) << " vs " << b(i, j);
        return text.str();
      }
  return "shapes differ";
}

// The reference and the fast half-steps in turn over the first halfSteps
// half-steps, the supply pad left where each state holds it.
void stepBothKernels(SimulationState& reference, SimulationState& fast, int halfSteps) {
  for (int k = 0; k < halfSteps; k += 2) {
    firstHalfStep(reference, k);
    fastFirstHalfStep(fast, k);
    secondHalfStep(reference, k + 1);
    fastSecondHalfStep(fast, k + 1);
  }
}

void expectSameState(const SimulationState& reference, const SimulationState& fast, const std::string& where) {
  const struct {
    const char* name;
    const Array2D<double>& a;
    const Array2D<double>& b;
  } arrays[] = {{"v", reference.v, fast.v},           {"vHalf", reference.vHalf, fast.vHalf},
                {"iX", reference.iX, fast.iX},        {"iXHalf", reference.iXHalf, fast.iXHalf},
                {"iY", reference.iY, fast.iY},        {"iYHalf", reference.iYHalf, fast.iYHalf}};
  for (const auto& array : arrays)
    ASSERT_TRUE(sameBits(array.a, array.b)) << where << ": " << array.name << firstDifference(array.a, array.b);
}

// Random per-node amplitudes, so that a load applied to the wrong node shows.
void spreadAmplitudes(SimulationState& s, std::mt19937& random) {
  for (double& a : s.pulseTemplate.amplitude) a = 1e-4 * static_cast<double>(1 + random() % 50);
}

// A new switching pattern, as drawSwitching leaves it: active 0, +1 or -1 and
// an even delay within the half period. The share of switching nodes runs
// from none to all over the half periods; at 60 % a block of load currents
// computed ahead holds an odd number of half-steps.
void redrawLoads(SimulationState& s, std::mt19937& random, int halfPeriod) {
  const int spp = s.stepsPerPeriod;
  const unsigned shares[] = {0, 25, 60, 50, 100, 75};  // percent
  const unsigned share = shares[halfPeriod % 6];
  for (int i = 0; i < s.nx; ++i)
    for (int j = 0; j < s.ny; ++j) {
      SwitchRecord& rec = s.switchRecord(i, j);
      const bool switches = random() % 100 < share;
      rec.active = switches ? (random() % 2 == 0 ? +1 : -1) : 0;
      s.switchDelay(i, j) = 2 * static_cast<int>(random() % static_cast<unsigned>(spp / 2));
    }
}

// The supply the pad follows, k half-steps after time 0: a ramp with ripple.
double supply(int k) { return std::min(1.0, 0.02 * k) + 0.003 * std::sin(0.7 * k); }

// Runs reference and fast side by side the way the time loop does and
// compares every array after every half-step, or, with `fused`, runs each
// time step of the fast kernel as one call and compares after it.
void runSideBySide(SimulationState& reference, SimulationState& fast, int halfPeriods, std::mt19937& random,
                   const std::string& label, bool fused = false) {
  int supplyIndex = 0;
  for (SimulationState* s : {&reference, &fast}) {
    s->v(0, 0) = supply(0);
    s->vHalf(0, 0) = supply(1);
  }
  const int spp = reference.stepsPerPeriod;
  for (int h = 0; h < halfPeriods; ++h) {
    redrawLoads(reference, random, h);
    fast.switchRecord = reference.switchRecord;
    fast.switchDelay = reference.switchDelay;
    for (int k = 0; k < spp; k += 2) {
      const std::string where = label + " half period " + std::to_string(h) + " k " + std::to_string(k);
      if (fused) {
        firstHalfStep(reference, k);
        ++supplyIndex;
        reference.v(0, 0) = reference.vHalf(0, 0);
        reference.vHalf(0, 0) = supply(supplyIndex + 1);
        secondHalfStep(reference, k + 1);
        fastTimeStep(fast, k, supply(supplyIndex + 1));
        expectSameState(reference, fast, where + " whole step");
      } else {
        firstHalfStep(reference, k);
        fastFirstHalfStep(fast, k);
        expectSameState(reference, fast, where + " first");
        ++supplyIndex;
        for (SimulationState* s : {&reference, &fast}) {
          s->v(0, 0) = s->vHalf(0, 0);
          s->vHalf(0, 0) = supply(supplyIndex + 1);
        }
        secondHalfStep(reference, k + 1);
        fastSecondHalfStep(fast, k + 1);
        expectSameState(reference, fast, where + " second");
      }
      ++supplyIndex;
      for (SimulationState* s : {&reference, &fast}) {
        s->v(0, 0) = s->vHalf(0, 0);
        s->vHalf(0, 0) = supply(supplyIndex + 1);
      }
    }
  }
}

class FastHalfStep : public ::testing::TestWithParam<MeshSize> {};

TEST_P(FastHalfStep, MatchesTheReferenceBitForBitForEveryThreadCount) {
  const MeshSize size = GetParam();
  const int savedThreads = omp_get_max_threads();
  for (bool fused : {false, true})
    for (int threads : kThreadCounts) {
      omp_set_num_threads(threads);
      std::mt19937 random(static_cast<std::uint32_t>(size.nx * 131 + size.ny));
      SimulationState reference = meshState(size.nx, size.ny, false);
      spreadAmplitudes(reference, random);
      SimulationState fast = reference;
      // As the run does: the sources the fast kernel no longer reads are freed.
      prepareFastKernel(fast, true);
      fast.fastKernel.parallelNodes = 0;  // share even these small meshes among the threads
      ASSERT_TRUE(fast.rX.data.empty() && fast.lY.data.empty() && fast.iLineSystems.inner.empty());
      runSideBySide(reference, fast, 6, random,
                    std::to_string(size.nx) + "x" + std::to_string(size.ny) + ", " + std::to_string(threads) +
                        (fused ? " threads, whole steps" : " threads"),
                    fused);
      if (HasFatalFailure()) break;
    }
  omp_set_num_threads(savedThreads);
}

INSTANTIATE_TEST_SUITE_P(Meshes, FastHalfStep, ::testing::ValuesIn(kSizes), [](const auto& info) {
  return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny);
});

// Pulses of many widths over a longer half period: the load currents are
// computed a block of half-steps ahead, blocks that end inside the half
// period, shorten when most nodes switch and must start over at every new
// switching pattern; pulses that outlast the half period are cut where the
// literal kernel cuts them.
TEST(FastHalfStepLoads, CurrentsComputedAheadMatchTheReferenceOverLongHalfPeriods) {
  const int savedThreads = omp_get_max_threads();
  for (const MeshSize size : {MeshSize{64, 37}, MeshSize{9, 130}}) {
    for (int threads : {1, 2})
      for (bool fused : {false, true})
        for (bool vectorRows : {true, false}) {
          if (HasFatalFailure()) break;
          omp_set_num_threads(threads);
          std::mt19937 random(static_cast<std::uint32_t>(size.nx * 7 + size.ny));
          SimulationState reference = meshState(size.nx, size.ny, false);
          reference.stepsPerPeriod = 46;
          PulseTemplates& t = reference.pulseTemplate;
          t.stepsPerPeriod = 46;
          // Half-widths from 0 to 29: pulses from one half-step to longer than the half period.
          for (int l = 0; l < 30; ++l) {
            std::vector<double> rising(static_cast<std::size_t>(l) + 1);
            for (int c = 0; c <= l; ++c) rising[static_cast<std::size_t>(c)] = (c + 1.0) / (l + 1.0) - 1e-3 * c;
            rising[static_cast<std::size_t>(l)] = 1.0;
            addPulseShape(t, rising);
          }
          for (std::size_t n = 0; n < t.shapeOf.size(); ++n) t.shapeOf[n] = static_cast<std::int32_t>(random() % 30);
          spreadAmplitudes(reference, random);
          SimulationState fast = reference;
          prepareFastKernel(fast, true);
          fast.fastKernel.parallelNodes = 0;
          // The block's rows by the scalar form too, wherever AVX2 would take them.
          fast.fastKernel.vectorBlockRows = vectorRows;
          runSideBySide(reference, fast, 6, random,
                        std::to_string(size.nx) + "x" + std::to_string(size.ny) + ", " + std::to_string(threads) +
                            " threads, 46 half-steps per half period" + (fused ? ", whole steps" : "") +
                            (vectorRows ? "" : ", scalar block rows"),
                        fused);
        }
  }
  omp_set_num_threads(savedThreads);
}

// Loads whose current the block pass cannot form as shape entry times signed
// amplitude (a multiplier other than +1 or -1, an amplitude that is negative
// or zero) take the general formula, each in its own list position.
TEST(FastHalfStepLoads, UnusualMultipliersAndAmplitudesMatchTheReference) {
  const struct {
    const char* name;
    std::int32_t active;
    double amplitude;
  } cases[] = {{"multiplier 2", 2, 3e-4}, {"multiplier -3", -3, 7e-4}, {"negative amplitude", 1, -5e-4},
               {"zero amplitude", -1, 0.0}, {"negative zero amplitude", 1, -0.0}};
  for (const auto& c : cases) {
    std::mt19937 random(11);
    SimulationState reference = meshState(17, 13, false);
    spreadAmplitudes(reference, random);
    for (int i = 0; i < reference.nx; ++i)
      for (int j = 0; j < reference.ny; ++j) {
        reference.switchRecord(i, j).active = (i + 2 * j) % 3 == 0 ? 0 : ((i + j) % 2 == 0 ? 1 : -1);
        reference.switchDelay(i, j) = 2 * ((i * 5 + j) % (kStepsPerPeriod / 2));
      }
    // Every fifth node of the list, scattered over rows and thread shares.
    for (int node = 3; node < reference.nx * reference.ny; node += 5) {
      reference.switchRecord.data[static_cast<std::size_t>(node)].active = c.active;
      reference.pulseTemplate.amplitude[static_cast<std::size_t>(node)] = c.amplitude;
    }
    SimulationState fast = reference;
    prepareFastKernel(fast);
    fast.fastKernel.parallelNodes = 0;
    stepBothKernels(reference, fast, kStepsPerPeriod);
    expectSameState(reference, fast, c.name);
  }
}

// Each load's record keeps 2l and its place in the period (with the
// multiplier's sign) in 16 bits each; half periods and pulses longer than
// that take the general formula. The delays put every node at the start of
// its pulse or just before it in the first half-steps, where a place or a
// width cut to 16 bits would read the wrong entry.
TEST(FastHalfStepLoads, PlacesAndWidthsBeyondTheRecordsMatchTheReference) {
  const struct {
    const char* name;
    int stepsPerPeriod;
    int halfWidth;
  } cases[] = {{"longest half period a record holds", 32767, 30},
               {"half period beyond a record", 40000, 30},
               {"pulse wider than a record holds", 32767, 32768}};
  for (const auto& c : cases) {
    std::mt19937 random(5);
    SimulationState reference = meshState(17, 13, false);
    reference.stepsPerPeriod = c.stepsPerPeriod;
    PulseTemplates& t = reference.pulseTemplate;
    t.stepsPerPeriod = c.stepsPerPeriod;
    std::vector<double> rising(static_cast<std::size_t>(c.halfWidth) + 1);
    for (std::size_t e = 0; e < rising.size(); ++e) rising[e] = (e + 1.0) / static_cast<double>(rising.size());
    const int shape = addPulseShape(t, rising);
    spreadAmplitudes(reference, random);
    for (int node = 0; node < reference.nx * reference.ny; ++node) {
      const auto n = static_cast<std::size_t>(node);
      t.shapeOf[n] = node % 4 == 0 ? 0 : shape;
      reference.switchRecord.data[n].active = node % 3 == 0 ? 0 : (node % 2 == 0 ? 1 : -1);
      reference.switchDelay.data[n] = node % 2 == 0 ? node % 40 : c.stepsPerPeriod - node % 40;
    }
    SimulationState fast = reference;
    prepareFastKernel(fast);
    fast.fastKernel.parallelNodes = 0;
    stepBothKernels(reference, fast, 60);
    expectSameState(reference, fast, c.name);
  }
}

// A node that does not switch takes no pulse sample: a NaN in its shape must
// leave every result finite and equal to the reference's.
TEST(FastHalfStepLoads, InactiveNodeReadsNoPulseSample) {
  const int nx = 17;
  const int ny = 13;
  SimulationState reference = meshState(nx, ny, false);
  PulseTemplates& t = reference.pulseTemplate;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  addPulseShape(t, {nan, nan, nan, nan});
  const int quietI = 5;
  const int quietJ = 7;
  t.shapeOf[static_cast<std::size_t>(quietI) * ny + quietJ] = 1;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      reference.switchRecord(i, j).active = (i + j) % 2 == 0 ? 1 : -1;
      reference.switchDelay(i, j) = 2 * ((i * ny + j) % (kStepsPerPeriod / 2));
    }
  reference.switchRecord(quietI, quietJ).active = 0;
  SimulationState fast = reference;
  prepareFastKernel(fast);
  stepBothKernels(reference, fast, kStepsPerPeriod);
  expectSameState(reference, fast, "NaN in an inactive node's shape");
  for (double x : fast.v.data) ASSERT_TRUE(std::isfinite(x));
  for (double x : fast.iX.data) ASSERT_TRUE(std::isfinite(x));
  for (double x : fast.iY.data) ASSERT_TRUE(std::isfinite(x));
}

}  // namespace
