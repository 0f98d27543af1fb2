#include "model/state.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "model/settings.h"

namespace {

TriSystem zeroSystem(int n) {
  const auto size = static_cast<size_t>(n);
  return TriSystem{std::vector<double>(size, 0.0), std::vector<double>(size, 0.0), std::vector<double>(size, 0.0)};
}

// A family of lineCount lines of lineLength nodes; line 0 leaves out the pad.
LineFamily zeroFamily(int lineCount, int lineLength, int innerCount) {
  LineFamily family;
  family.first = zeroSystem(lineLength - 1);
  family.inner.assign(static_cast<size_t>(innerCount), std::vector<double>(static_cast<size_t>(lineLength), 0.0));
  family.last = zeroSystem(lineLength);
  (void)lineCount;
  return family;
}

}  // namespace

double estimateStateBytes(int nx, int ny, int totalSteps, int stepsPerPeriod, int probeCount, double dt,
                          StateKind kind) {
  const double nodes = static_cast<double>(nx) * ny;
  // Every block the allocator hands out costs a header word and rounding up
  // to 16 bytes, 32 bytes at the least; on a small mesh the state is mostly
  // such blocks.
  const double block = 32;
  const double vectorBytes = sizeof(std::vector<double>);
  // Per node: 5 element arrays, 6 line coefficients, 6 voltage/current arrays,
  // the per-node pulse data, switch record and delay, room for the
  // precomputed branch constants of the fast kernel, and its load currents
  // computed ahead (at most two doubles per node).
  double perNode = 8.0 * (5 + 6 + 6) + 8 + 4 + 8 + 4 + 8.0 * 6 + 8.0 * 2;
  // Each line of both families holds its three coefficient arrays in blocks
  // of their own: a 2 x 65 strip has 189 of them for 130 nodes.
  double lines = (static_cast<double>(nx) + ny) * 3 * (vectorBytes + block);
  if (kind.trapezoidal) {
    // The 5 element arrays, v, vHalf, iX, iY, switch record and delay, the
    // delays in picoseconds; the continuous loads' amplitude and shape; the
    // system: 2C/h, w, a and 1 + a of both branch families, the pad flags,
    // the finest operator (mass and both weights, double), the smoother's
    // weights and inverse diagonal (float) on every level (4/3 of the
    // finest), the coarse levels' two float vectors (1/3 of 8), the charges,
    // the four double vectors of the conjugate gradients and the float
    // preconditioned residual; and while the hierarchy is built, the coarse
    // levels' double operators (1/3 of 32) and the finest inverse diagonal.
    perNode = 8.0 * 5 + 8.0 * 4 + 8 + 4 + 4 + 12 + 8 + 8.0 * 6 + 1 + 8.0 * 3 + 12.0 * 4 / 3 + 8.0 / 3 + 8 + 8.0 * 4 +
              4 + 32.0 / 3 + 8;
    lines = 0;
  }
  // Shapes: one per distinct width draw (at most 32768), each up to l + 1
  // entries with l <= 198 ps / (dt / 2), in one buffer, with its start and
  // half-width (counted here as generously as a block and a vector each).
  const double maxHalfWidth = std::min(2.0 * 99e-12 / dt, static_cast<double>(stepsPerPeriod)) + 1;
  const double shapes =
      kind.pulseTemplates ? std::min(nodes, 32768.0) * (maxHalfWidth * 8.0 + vectorBytes + block + 4) : 0.0;
  // Per probe: its two indices and its trace of totalSteps + 1 samples.
  const double traces = static_cast<double>(probeCount) * ((static_cast<double>(totalSteps) + 1) * 8.0 + 2 * 4);
  // The supply ramp: one sample per half-step of the ramp, however flat.
  const double ramp = (std::floor((rampTime + rampTime) / dt) + 1) * 8.0;
  // The rest does not grow with the mesh: the grid file reader's buffer
  // (1 MiB at most), the table of shape numbers by width draw, the blocks of
  // the few dozen arrays, and the shape lists while they grow.
  const double fixed = 4.0 * 1024 * 1024;
  return nodes * perNode + lines + shapes + traces + ramp + fixed;
}

void drawInitialSigns(Array2D<SwitchRecord>& switchRecord, RandomGenerator& generator) {
  // Initial polarities: one draw per node from the generator as it stands.
  for (int i = 0; i < switchRecord.rows; ++i)
    for (int j = 0; j < switchRecord.cols; ++j) switchRecord(i, j).sign = randomInt(generator) < 16383 ? -1 : +1;
}

int allocateState(SimulationState& state, int nx, int ny, int jInnerCount, int iInnerCount, int totalSteps,
                  int rampSteps, int stepsPerPeriod, int probeCount, double vddValue, int supplyModeValue,
                  RandomGenerator& generator, bool adiArrays) {
  state.nx = nx;
  state.ny = ny;
  state.stepsPerPeriod = stepsPerPeriod;

  state.rX = Array2D<double>(nx - 1, ny, 0.0);
  state.lX = Array2D<double>(nx - 1, ny, 0.0);
  state.rY = Array2D<double>(nx, ny - 1, 0.0);
  state.lY = Array2D<double>(nx, ny - 1, 0.0);
  state.cNode = Array2D<double>(nx, ny, 0.0);

  if (adiArrays) {
    state.jLineSystems = zeroFamily(nx, ny, jInnerCount);
    state.iLineSystems = zeroFamily(ny, nx, iInnerCount);
  }

  const double initialVoltage = supplyModeValue == 3 ? vddValue : 0.0;
  state.v = Array2D<double>(nx, ny, initialVoltage);
  state.vHalf = Array2D<double>(nx, ny, initialVoltage);
  state.iX = Array2D<double>(nx - 1, ny, 0.0);
  state.iY = Array2D<double>(nx, ny - 1, 0.0);
  if (adiArrays) {
    state.iXHalf = Array2D<double>(nx - 1, ny, 0.0);
    state.iYHalf = Array2D<double>(nx, ny - 1, 0.0);
  }

  state.supplyRamp.assign(static_cast<size_t>(rampSteps), 0.0);

  state.pulseTemplate = PulseTemplates{};
  state.pulseTemplate.nx = nx;
  state.pulseTemplate.ny = ny;
  state.pulseTemplate.stepsPerPeriod = stepsPerPeriod;
  state.switchRecord = Array2D<SwitchRecord>(nx, ny, SwitchRecord{});
  drawInitialSigns(state.switchRecord, generator);

  state.switchDelay = Array2D<std::int32_t>(nx, ny, 0);
  state.probeI.assign(static_cast<size_t>(probeCount), 0);
  state.probeJ.assign(static_cast<size_t>(probeCount), 0);
  state.probeTrace = Array2D<double>(probeCount, totalSteps + 1, initialVoltage);

  if (adiArrays) {
    const size_t longest = static_cast<size_t>(std::max(nx, ny));
    state.scratch.rhs.assign(longest, 0.0);
    state.scratch.solution.assign(longest, 0.0);
  }
  return 1;
}

int includeSupplyPadInLines(SimulationState& state) {
  if (!state.padAtOrigin) return 1;
  state.jLineSystems.first = zeroSystem(state.ny);
  state.iLineSystems.first = zeroSystem(state.nx);
  state.padAtOrigin = false;
  return 1;
}

int releaseState(SimulationState& state) {
  state = SimulationState{};
  return 1;
}
