#include "sources/continuous_loads.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>
#include <utility>

#include "model/settings.h"
#include "sources/switching.h"

namespace {

// The pulses' sigma spans these, in picoseconds, as the templates form them.
const int sigmaLo = static_cast<int>(0.1 * 0.5 * clockPeriod / timeUnit / 3.0);
const int sigmaHi = static_cast<int>(0.2 * 0.5 * clockPeriod / timeUnit / 3.0);

// A width draw r's sigma and its half duration f, in picoseconds.
double drawnSigma(int r) { return sigmaLo + (r * 1.0 / 32767.0) * (sigmaHi - sigmaLo); }
int drawnHalfDuration(double sigma) { return static_cast<int>(3.0 * sigma); }

}  // namespace

double meanPulseHalfDurationPs() {
  double sum = 0;
  for (int r = 0; r <= randomMax; ++r) sum += drawnHalfDuration(drawnSigma(r));
  return sum / (randomMax + 1.0);
}

void drawContinuousLoads(ContinuousLoads& loads, int nx, int ny, std::uint32_t seed) {

  loads = ContinuousLoads{};
  loads.nx = nx;
  loads.ny = ny;
  const std::size_t nodeCount = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
  loads.amplitude.assign(nodeCount, 0.0);
  loads.shapeOf.assign(nodeCount, -1);

  // The draws of buildPulseTemplates, in its order: A, then the width draw,
  // node after node.
  RandomGenerator generator;
  seedRandom(generator, seed);
  std::vector<int> widthDraw(nodeCount, 0);
  for (std::size_t node = 0; node < nodeCount; ++node) {
    loads.amplitude[node] = 0.0003 + (randomInt(generator) * 1.0 / 32767.0) * (0.001 - 0.0003);
    widthDraw[node] = randomInt(generator);
  }
  std::vector<std::int32_t> shapeOfDraw(static_cast<std::size_t>(randomMax) + 1, -1);
  for (std::size_t node = 0; node < nodeCount; ++node) {
    const int r = widthDraw[node];
    std::int32_t& shape = shapeOfDraw[static_cast<std::size_t>(r)];
    if (shape < 0) {
      // sigma, f and tail in picoseconds, as the templates form them.
      const double sigma = drawnSigma(r);
      const int f = drawnHalfDuration(sigma);
      const double tail = std::exp(-(f * f) / 2.0 / (sigma * sigma));
      shape = static_cast<std::int32_t>(loads.shapes.size());
      loads.shapes.push_back(PulseShape{sigma * timeUnit, f * timeUnit, tail});
    }
    loads.shapeOf[node] = shape;
  }
}

double pulseCurrent(const PulseShape& shape, double amplitude, double start, double t) {
  if (t < start || t > start + 2.0 * shape.halfDuration) return 0.0;
  const double s = t - start - shape.halfDuration;
  const double g = std::exp(-s * s / (2.0 * shape.sigma * shape.sigma));
  return amplitude * (g - shape.tail) / (1.0 - shape.tail);
}

namespace {

// The charge over [ta, tb]. erf(b) - erf(a) (a <= b, the step's ends in
// units of sigma sqrt 2 from the centre) goes through erfc when both lie on
// one side of 0, where erf is close to +-1 and the plain difference would
// lose digits: erfc(a) - erfc(b) on the right, erfc(-b) - erfc(-a) on the
// left, both erfc(|a|) and erfc(|b|). With a memo, erfc(|x|) of the last
// step's upper end is kept: the next step starts there, with the very same
// argument (the same expression of the same times), so one erfc per step
// and pulse instead of two, and the same bits.
double chargeOver(const PulseShape& shape, double amplitude, double start, double ta, double tb, ChargeMemo* memo) {
  const double lo = std::max(ta, start);
  const double hi = std::min(tb, start + 2.0 * shape.halfDuration);
  if (!(hi > lo)) return 0.0;
  const double centre = start + shape.halfDuration;
  const double scale = shape.sigma * std::sqrt(2.0);
  const double a = (lo - centre) / scale;
  const double b = (hi - centre) / scale;
  double difference = 0.0;
  if (a >= 0.0 || b <= 0.0) {
    const double erfcA = memo != nullptr && memo->x == a ? memo->erfcAbs : std::erfc(std::fabs(a));
    const double erfcB = std::erfc(std::fabs(b));
    if (memo != nullptr) *memo = ChargeMemo{b, erfcB};
    difference = a >= 0.0 ? erfcA - erfcB : erfcB - erfcA;
  } else {
    difference = std::erf(b) - std::erf(a);
  }
  // The integral of exp(-s^2 / (2 sigma^2)) is sigma * sqrt(pi/2) * erf(s / (sigma sqrt 2)).
  const double gaussian = shape.sigma * std::sqrt(std::acos(-1.0) / 2.0) * difference;
  return amplitude * (gaussian - shape.tail * (hi - lo)) / (1.0 - shape.tail);
}

}  // namespace

double pulseCharge(const PulseShape& shape, double amplitude, double start, double ta, double tb) {
  return chargeOver(shape, amplitude, start, ta, tb, nullptr);
}

void drawLoadEvents(ContinuousLoads& loads, Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay,
                    Array2D<std::int32_t>& delayPicoseconds, double dt, RandomGenerator& generator,
                    std::size_t firstKept, std::size_t endKept) {
  const int nx = loads.nx;
  const int ny = loads.ny;
  const int halfPeriodIndex = loads.halfPeriodsDrawn++;
  drawSwitching(switchRecord, switchDelay, nx, ny, dt, generator, &delayPicoseconds);
  loads.previous.swap(loads.current);
  loads.current.clear();
  loads.previousMemo.swap(loads.currentMemo);
  std::swap(loads.previousSpan, loads.currentSpan);
  const double halfPeriodStart = halfPeriodIndex * (0.5 * clockPeriod);
  for (int node = loads.firstNode; node < nx * ny; ++node) {
    const SwitchRecord& record = switchRecord.data[static_cast<std::size_t>(node)];
    if (record.active == 0) continue;
    const double delay = delayPicoseconds.data[static_cast<std::size_t>(node)] * timeUnit;
    const double start = halfPeriodStart + delay;
    const PulseShape& shape = loads.shapes[static_cast<std::size_t>(loads.shapeOf[static_cast<std::size_t>(node)])];
    const LoadEvent event{node, static_cast<float>(record.active), start, start + 2.0 * shape.halfDuration};
    if (static_cast<std::size_t>(node) >= firstKept && static_cast<std::size_t>(node) < endKept)
      loads.current.push_back(event);
    if (loads.keepHistory) loads.history.push_back(event);
  }
  loads.currentSpan = spanOf(loads.current);
}

EventSpan spanOf(const std::vector<LoadEvent>& events) {
  EventSpan span{0, 0, events.size()};
  if (events.empty()) return span;
  span.first = events.front().start;
  span.last = events.front().end;
  for (const LoadEvent& e : events) {
    span.first = std::min(span.first, e.start);
    span.last = std::max(span.last, e.end);
  }
  return span;
}

void addLoadCharges(ContinuousLoads& loads, double ta, double tb, std::vector<double>& charge, std::size_t firstNode,
                    std::size_t endNode) {
  const std::tuple<const std::vector<LoadEvent>*, std::vector<ChargeMemo>*, EventSpan*> lists[] = {
      {&loads.previous, &loads.previousMemo, &loads.previousSpan},
      {&loads.current, &loads.currentMemo, &loads.currentSpan}};
  for (const auto& [events, memos, span] : lists) {
    // No event of the list runs over [ta, tb] when the list's span does not.
    if (span->count != events->size()) *span = spanOf(*events);
    if (!(std::min(tb, span->last) > std::max(ta, span->first))) continue;
    // A memo holds a pure function of its key, so one left from other
    // events can never give a wrong value: only its size must fit.
    if (memos->size() != events->size()) memos->assign(events->size(), ChargeMemo{});
    for (std::size_t n = 0; n < events->size(); ++n) {
      const LoadEvent& e = (*events)[n];
      // Most events of the two half periods are not running over [ta, tb]:
      // pulseCharge's own overlap test, made before the node's shape is
      // looked up.
      if (!(std::min(tb, e.end) > std::max(ta, e.start))) continue;
      const auto node = static_cast<std::size_t>(e.node);
      if (node < firstNode || node >= endNode) continue;
      const PulseShape& shape = loads.shapes[static_cast<std::size_t>(loads.shapeOf[node])];
      charge[node] += e.active * chargeOver(shape, loads.amplitude[node], e.start, ta, tb, &(*memos)[n]);
    }
  }
}
