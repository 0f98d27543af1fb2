#include "sources/switching.h"

#include <cstddef>
#include <vector>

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
// `picked(idx)` tells whether node idx has switched already.
template <typename Picked>
int pickUnswitchedNode(const Picked& picked, int nodeCount, RandomGenerator& generator) {
  const std::uint64_t cycle = pickCycleLength(nodeCount);
  int idx = 0;
  for (std::uint64_t draws = 0; draws < cycle; ++draws) {
    idx = drawNodeNumber(generator, nodeCount);
    if (!picked(idx)) return idx;
  }
  for (int step = 1; step <= nodeCount; ++step) {
    const int next = static_cast<int>((static_cast<long long>(idx) + step) % nodeCount);
    if (!picked(next)) return next;
  }
  return idx;  // not reached: fewer than nodeCount nodes are picked when a pick starts
}

// The delay bounds of the pulses, in whole picoseconds.
struct DelayRange {
  int min = 0;
  int span = 0;
};
DelayRange delayRange() {
  const double halfPeriod = 0.5 * clockPeriod;
  return {static_cast<int>(0.01 * halfPeriod / timeUnit), static_cast<int>(0.19 * halfPeriod / timeUnit)};
}

}  // namespace

int drawSwitching(Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay, int nx, int ny,
                  double dt, RandomGenerator& generator, Array2D<std::int32_t>* delayPicoseconds) {
  const DelayRange delays = delayRange();
  const int delayMin = delays.min;
  const int delaySpan = delays.span;

  for (SwitchRecord& record : switchRecord.data) record.active = 0;

  const int nodeCount = nx * ny;
  if (nodeCount <= 0) return 1;

  // How many loads switch this half period: 0 ... N, N only for the largest draw.
  const int count = static_cast<int>((randomInt(generator) * 1.0 / 32767.0) * nodeCount);

  const auto picked = [&](int idx) { return switchRecord(idx / ny, idx % ny).active != 0; };
  for (int n = 0; n < count; ++n) {
    const int idx = pickUnswitchedNode(picked, nodeCount, generator);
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

void drawOwnSwitches(std::vector<std::uint64_t>& picked, std::vector<OwnSwitch>& own, long long ownFirst,
                     long long ownCount, int nx, int ny, double dt, RandomGenerator& generator) {
  const DelayRange delays = delayRange();
  const int nodeCount = nx * ny;
  picked.assign((static_cast<std::size_t>(nodeCount > 0 ? nodeCount : 0) + 63) / 64, 0);
  own.clear();
  if (nodeCount <= 0) return;

  const int count = static_cast<int>((randomInt(generator) * 1.0 / 32767.0) * nodeCount);
  const long long ownEnd = ownFirst + ownCount;
  const auto isPicked = [&](int idx) { return (picked[static_cast<std::size_t>(idx) >> 6] >> (idx & 63)) & 1U; };
  for (int n = 0; n < count; ++n) {
    const int idx = pickUnswitchedNode(isPicked, nodeCount, generator);
    picked[static_cast<std::size_t>(idx) >> 6] |= std::uint64_t{1} << (idx & 63);
    const int d = delays.min + (randomInt(generator) % delays.span);
    if (idx < ownFirst || idx >= ownEnd) continue;
    own.push_back({static_cast<std::int32_t>(idx - ownFirst), 2 * static_cast<std::int32_t>(d * (1e-12 / dt))});
  }
}

void applyOwnSwitches(const std::vector<OwnSwitch>& own, Array2D<SwitchRecord>& ownRecord,
                      Array2D<std::int32_t>& ownDelay) {
  for (SwitchRecord& record : ownRecord.data) record.active = 0;
  // A node switches at most once in a half period, so the order is free.
  for (const OwnSwitch& s : own) {
    SwitchRecord& record = ownRecord.data[static_cast<std::size_t>(s.node)];
    record.active = -record.sign;
    record.sign = record.active;
    ownDelay.data[static_cast<std::size_t>(s.node)] = s.delay;
  }
}

int drawSwitchingOfRows(std::vector<std::uint64_t>& picked, Array2D<SwitchRecord>& ownRecord,
                        Array2D<std::int32_t>& ownDelay, int firstRow, int nx, int ny, double dt,
                        RandomGenerator& generator) {
  std::vector<OwnSwitch> own;
  drawOwnSwitches(picked, own, static_cast<long long>(firstRow) * ny, static_cast<long long>(ownRecord.data.size()),
                  nx, ny, dt, generator);
  applyOwnSwitches(own, ownRecord, ownDelay);
  return 1;
}
