// Load currents defined in continuous time, apart from any time step.
//
// The ADI half-steps read each switching node's pulse from a table sampled
// every half-step, so a run at another dt simulates another circuit (the
// delay and the pulse's length are rounded to whole steps). Here each pulse
// is the continuous curve those tables sample,
//
//   J(t) = active * A * (g(t - t0 - f) - tail) / (1 - tail),  t0 <= t <= t0 + 2f,
//   g(s) = exp(-s^2 / (2 sigma^2)),
//
// zero elsewhere, with t0 = the half period's start + the node's delay d in
// whole picoseconds, and the same draws (A, sigma, hence f and tail, and the
// switching, sign and d) as an ADI run with the same seed. A time step
// receives each pulse's exact charge over the step, the integral of J in
// closed form with erf, so runs at any dt integrate one and the same circuit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/array2d.h"
#include "common/random.h"
#include "model/state.h"

// One pulse width draw: the Gaussian's sigma (s), the half-duration f (s,
// a whole number of picoseconds) and the lowered base `tail`.
struct PulseShape {
  double sigma = 0;
  double halfDuration = 0;
  double tail = 0;
};

// One switching of one node in one half period.
struct LoadEvent {
  std::int32_t node = 0;  // i * ny + j
  float active = 0;       // +1 or -1 (exact; a float keeps the record at 24 bytes)
  double start = 0;       // t0, seconds from the start of the run
  double end = 0;         // t0 + 2f: the pulse is zero outside [start, end]
};

// erfc(|x|) at the upper end x of the last step an event's charge was
// taken over (x in units of sigma sqrt 2 from the pulse's centre): the next
// step's lower end, where the same value is needed again.
struct ChargeMemo {
  double x = std::numeric_limits<double>::quiet_NaN();  // NaN: nothing kept
  double erfcAbs = 0;
};

// When a list of events runs: from its earliest start to its latest end
// (the list's length with it, to tell a span from one of another list).
struct EventSpan {
  double first = 0;
  double last = 0;
  std::size_t count = 0;
};

struct ContinuousLoads {
  int nx = 0;
  int ny = 0;
  std::vector<double> amplitude;       // A of every node, amperes (bit for bit the templates' A)
  std::vector<std::int32_t> shapeOf;   // shape of every node
  std::vector<PulseShape> shapes;      // one per distinct width draw
  // The switching of the current and of the previous half period: a step
  // may straddle their boundary.
  std::vector<LoadEvent> current;
  std::vector<LoadEvent> previous;
  std::vector<ChargeMemo> currentMemo, previousMemo;  // one per event, beside them
  // The pulses of a half period start within its first fifth and end long
  // before the next one: over most steps one list, often both, have no
  // running event and are passed over whole.
  EventSpan currentSpan, previousSpan;
  int halfPeriodsDrawn = 0;
  // The first node that may draw a load: the built-in supply pad (0,0) draws
  // none; with a pads file (0,0) is a node like any other (0).
  int firstNode = 1;
  // Every event drawn, in order, when asked for (the circuit export).
  bool keepHistory = false;
  std::vector<LoadEvent> history;
};

// Draws A then the width of every node (i outer, j inner) from a generator
// seeded with `seed`: the very draws buildPulseTemplates makes, so the two
// integrators see the same amplitudes and widths.
void drawContinuousLoads(ContinuousLoads& loads, int nx, int ny, std::uint32_t seed);

// The half duration f of a pulse (picoseconds), averaged over every width
// draw: what a run's pulses last on average, whatever its seed or dt.
double meanPulseHalfDurationPs();

// The pulse of a node with amplitude A and `shape`, starting at t0, at time t
// (the curve above with active = +1).
double pulseCurrent(const PulseShape& shape, double amplitude, double start, double t);

// Its exact charge over [ta, tb] (coulombs): the integral of pulseCurrent.
double pulseCharge(const PulseShape& shape, double amplitude, double start, double ta, double tb);

// Redraws the switching of the next half period with drawSwitching (the
// same generator sequence as the ADI loop) and turns the switching nodes
// into events starting at halfPeriodIndex * halfPeriod + d picoseconds. The
// nodes before loads.firstNode (the built-in supply pad) draw no load.
// Only the events of nodes [firstKept, endKept) are kept for the steps (a
// rank's rows: the stream is still the whole mesh's, and the history, when
// kept, every node's), so that a rank's steps pass over its own events only.
void drawLoadEvents(ContinuousLoads& loads, Array2D<SwitchRecord>& switchRecord, Array2D<std::int32_t>& switchDelay,
                    Array2D<std::int32_t>& delayPicoseconds, double dt, RandomGenerator& generator,
                    std::size_t firstKept = 0, std::size_t endKept = SIZE_MAX);

// The earliest start and latest end of `events` (0, 0 for none).
EventSpan spanOf(const std::vector<LoadEvent>& events);

// Adds every switching node's charge over [ta, tb] to charge[node]
// (current and previous half period). Each node takes at most one event per
// half period, so the sums do not depend on any ordering. Keeps each
// running event's last erfc in the memos (the same bits as without), and
// passes over a list whose span does not meet [ta, tb]. Only the nodes
// [firstNode, endNode) take charge (a rank's rows, when ranks share the
// mesh): each node's sum is the same whichever others are left out.
void addLoadCharges(ContinuousLoads& loads, double ta, double tb, std::vector<double>& charge,
                    std::size_t firstNode = 0, std::size_t endNode = static_cast<std::size_t>(-1));
