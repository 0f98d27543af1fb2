#include "sources/switching.h"

#include <cstddef>

#include "model/settings.h"

namespace {

// Draws after which the pick's source of node numbers repeats: the generator
// has 2^32 states, and above 32768 nodes a node number takes two of them.
std::uint64_t pickCycleLength(int nodeCount) {
  const std::uint64_t states = std::uint64_t{1} << 32;
  return nodeCount <= randomMax + 1 ? states : states / 2;
}

// Picks a node that has not switched yet in this half period.
//
// Node numbers are drawn until an unpicked one comes up. Up to 32768 nodes the
// single-draw sequence passes through every value, so that always happens. With
// two draws per number some pairs never occur; should the sequence come round
// to where it started without meeting an unpicked node, none ever would, and
// the next unpicked node after the last number drawn is taken instead. That
// cannot change a pick that would have ended by drawing.
int pickUnswitchedNode(const Array2D<SwitchRecord>& switchRecord, int nodeCount, int ny,
                       RandomGenerator& generator) {
  const std::uint64_t cycle = pickCycleLength(nodeCount);
  int idx = 0;
  for (std::uint64_t draws = 0; draws < cycle; ++draws) {
    idx = drawNodeNumber(generator, nodeCount);
    if (switchRecord(idx / ny, idx % ny).active == 0) return idx;
  }
  for (int step = 1; step <= nodeCount; ++step) {
    const int next = static_cast<int>((static_cast<long long>(idx) + step) % nodeCount);
    if (switchRecord(next / ny, next % ny).active == 0) return next;
  }
  return idx;  // not reached: fewer than nodeCount nodes are picked when a pick starts
}

}  // namespace

int drawSwitching(Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay, int nx, int ny,
                  double dt, RandomGenerator& generator, Array2D<std::int32_t>* delayPicoseconds) {
  const double halfPeriod = 0.5 * clockPeriod;
  const int delayMin = static_cast<int>(0.01 * halfPeriod / timeUnit);
  const int delaySpan = static_cast<int>(0.19 * halfPeriod / timeUnit);

  for (SwitchRecord& record : switchRecord.data) record.active = 0;

  const int nodeCount = nx * ny;
  if (nodeCount <= 0) return 1;

  // How many loads switch this half period: 0 ... N, N only for the largest draw.
  const int count = static_cast<int>((randomInt(generator) * 1.0 / 32767.0) * nodeCount);

  for (int n = 0; n < count; ++n) {
    const int idx = pickUnswitchedNode(switchRecord, nodeCount, ny, generator);
    const int i = idx / ny;
    const int j = idx % ny;

    // Each switching event reverses the node's polarity.
    SwitchRecord& record = switchRecord(i, j);
    record.active = -record.sign;
    record.sign = record.active;

    // Delay of the pulse in whole picoseconds, stored as the whole time steps
    // it spans, counted in half-steps.
    const int d = delayMin + (randomInt(generator) % delaySpan);
    switchDelay(i, j) = 2 * static_cast<std::int32_t>(d * (1e-12 / dt));
    if (delayPicoseconds != nullptr) (*delayPicoseconds)(i, j) = d;
  }
  return 1;
}
