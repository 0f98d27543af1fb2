#include "report/spice_netlist.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cmath>
#include <utility>

#include "model/settings.h"
#include "sources/switching.h"

namespace {

// The trapezoidal integrator's pulses are written as PWL curves through the
// continuous current, in pieces of at most this.
constexpr double continuousPwlPiece = 0.25e-12;

// The shortest text that reads back as the same double.
void appendNumber(std::string& out, double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value + 0.0);  // + 0.0: no "-0"
  out.append(buffer, result.ptr);
}

std::string number(double value) {
  std::string out;
  appendNumber(out, value);
  return out;
}

std::string suffix(int i, int j) { return std::to_string(i) + '_' + std::to_string(j); }
std::string node(int i, int j) { return "n_" + suffix(i, j); }

// A PWL list of (time, value) pairs, four to a continuation line.
void appendPwl(std::string& out, const std::vector<std::pair<double, double>>& points) {
  out += "PWL(";
  for (size_t k = 0; k < points.size(); ++k) {
    out += k % 4 == 0 ? "\n+ " : "  ";
    appendNumber(out, points[k].first);
    out += ' ';
    appendNumber(out, points[k].second);
  }
  out += "\n+ )\n";
}

// One branch from node a to node b: R to an internal node, then L, so that
// the inductor's current is positive from a toward b.
void appendBranch(std::string& out, char axis, int i, int j, const std::string& a, const std::string& b, double r,
                  double l, double startVoltage, std::vector<std::pair<std::string, double>>& internalIc) {
  const std::string name = std::string(1, axis) + '_' + suffix(i, j);
  if (l == 0.0) {
    out += 'R' + name + ' ' + a + ' ' + b + ' ' + number(r) + '\n';
    return;
  }
  std::string lFrom = a;
  if (r != 0.0) {
    lFrom = 'm' + name;
    out += 'R' + name + ' ' + a + ' ' + lFrom + ' ' + number(r) + '\n';
    internalIc.emplace_back(lFrom, startVoltage);
  }
  out += 'L' + name + ' ' + lFrom + ' ' + b + ' ' + number(l) + " IC=0\n";
}

}  // namespace

void recordSwitching(SwitchingHistory& history, const SimulationState& state, int halfPeriodIndex) {
  const size_t count = static_cast<size_t>(state.nx) * state.ny;
  if (history.ofNode.size() != count) history.ofNode.resize(count);
  for (size_t n = state.padAtOrigin ? 1 : 0; n < count; ++n) {  // node 0 may be the supply pad
    const std::int32_t active = state.switchRecord.data[n].active;
    if (active != 0) history.ofNode[n].push_back(NodeSwitch{halfPeriodIndex, active, state.switchDelay.data[n]});
  }
}

std::string spiceNetlistHead(const SimulationState& state, const Schedule& schedule, int supplyModeValue,
                             double vddValue, const std::string& title, bool continuous, const PadSet* pads) {
  const int nx = state.nx;
  const int ny = state.ny;
  const double dt = state.dt;
  const double halfStep = dt / 2;
  std::string out = "* " + title + '\n';
  out += "* Written by meshvolt --export-spice: branches R + L (inductor current positive toward the higher\n"
         "* index), node capacitances to ground, the supply pad held by Vsupply, each switching node's load\n";
  out += continuous ? "* current as the continuous pulse the trapezoidal integrator applies (fine PWL), the run's start as\n"
                    : "* current as the run applied it (constant over every half-step of dt/2), the run's start as\n";
  out += "* initial conditions. Run it with: ngspice -b -r out.raw THIS-FILE\n";
  out += ".options method=trap reltol=1e-6 abstol=1e-15 vntol=1e-9 chgtol=1e-20\n";
  const double stepLimit = continuous ? std::min(halfStep / 10, 1e-13) : halfStep / 10;
  out += ".tran " + number(dt) + ' ' + number(schedule.totalSteps * dt) + " 0 " + number(stepLimit) + " uic\n";
  if (!state.probeI.empty()) {
    out += ".save";
    std::vector<bool> saved(static_cast<size_t>(nx) * ny, false);
    for (size_t p = 0; p < state.probeI.size(); ++p) {
      const size_t n = static_cast<size_t>(state.probeI[p]) * ny + state.probeJ[p];
      if (saved[n]) continue;
      saved[n] = true;
      out += " v(" + node(state.probeI[p], state.probeJ[p]) + ')';
    }
    out += '\n';
  }

  // The supply's waveform: DC, or a PWL through its samples.
  std::string supply;
  if (supplyModeValue == flatSupplyMode) {
    supply = "DC " + number(vddValue) + '\n';
  } else if (continuous) {
    appendPwl(supply, {{0.0, 0.0}, {rampTime, vddValue}});
  } else {
    std::vector<std::pair<double, double>> points;
    for (size_t k = 0; k < state.supplyRamp.size(); ++k)
      points.emplace_back(static_cast<double>(k) * halfStep, state.supplyRamp[k]);
    if (points.size() == 1) points.emplace_back(halfStep, vddValue);  // the pad is at vdd from the first sample
    appendPwl(supply, points);
  }
  std::vector<std::pair<std::string, double>> internalIc;  // the nodes between R and L, and their start
  if (pads == nullptr) {
    out += "* supply pad\n";
    out += "Vsupply " + node(0, 0) + " 0 " + supply;
  } else {
    out += "* supply connections (pads file " + pads->fileName + ")\n";
    for (const SupplyConnection& pad : pads->pads) {
      const std::string name = "pad_" + suffix(pad.i, pad.j);
      if (pad.ideal) {
        out += 'V' + name + ' ' + node(pad.i, pad.j) + " 0 " + supply;
        continue;
      }
      const std::string source = "pkg_" + suffix(pad.i, pad.j);
      out += 'V' + name + ' ' + source + " 0 " + supply;
      internalIc.emplace_back(source, state.supplyRamp[0]);
      std::string lFrom = source;
      if (pad.l == 0.0) {
        out += 'R' + name + ' ' + source + ' ' + node(pad.i, pad.j) + ' ' + number(pad.r) + '\n';
        continue;
      }
      if (pad.r != 0.0) {
        lFrom = "mpad_" + suffix(pad.i, pad.j);
        out += 'R' + name + ' ' + source + ' ' + lFrom + ' ' + number(pad.r) + '\n';
        internalIc.emplace_back(lFrom, state.supplyRamp[0]);
      }
      out += 'L' + name + ' ' + lFrom + ' ' + node(pad.i, pad.j) + ' ' + number(pad.l) + " IC=0\n";
    }
  }

  // The built-in pad starts at the first supply sample, every other node
  // where the state holds it before the first step.
  auto startVoltage = [&](int i, int j) {
    return i == 0 && j == 0 && state.padAtOrigin ? state.supplyRamp[0] : state.v(i, j);
  };
  out += "* x-branches (i,j)-(i+1,j)\n";
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i + 1 < nx; ++i)
      appendBranch(out, 'x', i, j, node(i, j), node(i + 1, j), state.rX(i, j), state.lX(i, j), startVoltage(i, j),
                   internalIc);
  out += "* y-branches (i,j)-(i,j+1)\n";
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j + 1 < ny; ++j)
      appendBranch(out, 'y', i, j, node(i, j), node(i, j + 1), state.rY(i, j), state.lY(i, j), startVoltage(i, j),
                   internalIc);
  out += "* node capacitances\n";
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) out += "C_" + suffix(i, j) + ' ' + node(i, j) + " 0 " + number(state.cNode(i, j)) + '\n';
  // The mesh nodes first, then the internal ones, four to a line.
  std::vector<std::pair<std::string, double>> ic;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) ic.emplace_back(node(i, j), startVoltage(i, j));
  ic.insert(ic.end(), internalIc.begin(), internalIc.end());
  out += "* the run's start (inductor currents 0 on their lines)\n.ic";
  for (size_t k = 0; k < ic.size(); ++k) {
    out += k % 4 == 0 ? "\n+ " : "  ";
    out += "v(" + ic[k].first + ")=" + number(ic[k].second);
  }
  out += '\n';
  out += "* load currents injected into their nodes\n";
  return out;
}

std::string spiceLoadSource(const PulseTemplates& templates, const std::vector<NodeSwitch>& switches, int i, int j,
                            int ny, int stepsPerPeriod, double dt) {
  const int nodeNumber = i * ny + j;
  const double halfStep = dt / 2;
  const double edge = 0.01 * halfStep;
  std::vector<std::pair<double, double>> points;
  double current = 0.0;
  // The load takes `value` from half-step g of the run on (g counts from 0).
  auto change = [&](long long g, double value) {
    if (value == current) return;
    const double t = static_cast<double>(g) * halfStep;
    if (g == 0) {
      points = {{0.0, value}};
    } else {
      if (points.empty()) points.emplace_back(0.0, 0.0);
      points.emplace_back(t - edge / 2, current);
      points.emplace_back(t + edge / 2, value);
    }
    current = value;
  };
  const long long spp = stepsPerPeriod;
  // Each half-step of the run is visited once, in order; a half period in
  // which the node did not switch draws nothing.
  for (size_t n = 0; n < switches.size(); ++n) {
    const NodeSwitch& s = switches[n];
    const long long first = s.halfPeriodIndex * spp;
    for (int k = 0; k < stepsPerPeriod; ++k)
      change(first + k, loadCurrentSample(templates, nodeNumber, s.active, s.delay, stepsPerPeriod, k));
    if (n + 1 == switches.size() || switches[n + 1].halfPeriodIndex != s.halfPeriodIndex + 1) change(first + spp, 0.0);
  }
  if (points.empty()) return {};
  std::string out = "I_" + suffix(i, j) + " 0 " + node(i, j) + ' ';
  appendPwl(out, points);
  return out;
}

namespace {

// The points of one file waveform over [0, runEnd], repeats written out, in
// seconds and amperes scaled by `scale`. A jump (two points at one time, or
// the waveform's start and end, where it leaves and returns to zero) becomes
// an edge `edge` wide centred on its time, so it carries the file's charge.
std::vector<std::pair<double, double>> fileLoadPoints(const FileLoad& load, double periodPs, double runEnd,
                                                      double scale, double edge) {
  std::vector<std::pair<double, double>> raw;  // may hold equal times
  const double period = periodPs * timeUnit;
  for (long long k = 0;; ++k) {
    const double shift = period > 0 ? static_cast<double>(k) * period : 0.0;
    if (k > 0 && !(period > 0)) break;
    if (shift + load.timePs.front() * timeUnit > runEnd) break;
    raw.emplace_back(shift + load.timePs.front() * timeUnit, 0.0);
    for (size_t p = 0; p < load.timePs.size(); ++p)
      raw.emplace_back(shift + load.timePs[p] * timeUnit, load.amps[p] * scale);
    raw.emplace_back(shift + load.timePs.back() * timeUnit, 0.0);
  }
  // One entry per distinct time: the value arriving and the value leaving.
  struct Corner {
    double t, before, after;
  };
  std::vector<Corner> corners;
  for (size_t p = 0; p < raw.size();) {
    size_t q = p;
    while (q + 1 < raw.size() && raw[q + 1].first == raw[p].first) ++q;
    corners.push_back(Corner{raw[p].first, raw[p].second, raw[q].second});
    p = q + 1;
  }
  // A jump's edge takes its end values from the straight segments on either
  // side, so the segments keep their own charge and the edge carries the
  // jump's (to within a share of the edge's width squared).
  std::vector<std::pair<double, double>> points;
  for (size_t k = 0; k < corners.size(); ++k) {
    const Corner& c = corners[k];
    if (c.before == c.after) {
      points.emplace_back(c.t, c.after);
    } else if (c.t <= edge / 2) {
      points.emplace_back(c.t, c.after);  // at the run's start the new value holds from the start
    } else {
      double before = c.before;
      double after = c.after;
      if (k > 0) before += (corners[k - 1].after - c.before) * (edge / 2) / (c.t - corners[k - 1].t);
      if (k + 1 < corners.size()) after += (corners[k + 1].before - c.after) * (edge / 2) / (corners[k + 1].t - c.t);
      points.emplace_back(c.t - edge / 2, before);
      points.emplace_back(c.t + edge / 2, after);
    }
  }
  if (points.empty() || points.front().first > 0) points.insert(points.begin(), {0.0, 0.0});
  return points;
}

}  // namespace

std::string spiceFileLoadSources(const LoadSet& loads, double dt, double runEnd) {
  std::string out = "* file loads (" + loads.fileName + "), drawn from their nodes\n";
  const double edge = 0.01 * (dt / 2);
  for (size_t k = 0; k < loads.sources.size(); ++k) {
    const FileLoad& load = loads.sources[k];
    const double count = static_cast<double>(load.i1 - load.i0 + 1) * static_cast<double>(load.j1 - load.j0 + 1);
    std::string pwl;
    appendPwl(pwl, fileLoadPoints(load, loads.periodPs, runEnd, 1.0 / count, edge));
    for (int i = load.i0; i <= load.i1; ++i)
      for (int j = load.j0; j <= load.j1; ++j)
        out += "Iload_" + std::to_string(k) + '_' + suffix(i, j) + ' ' + node(i, j) + " 0 " + pwl;
  }
  return out;
}

double estimateNetlistBytes(const SimulationState& state, const Schedule& schedule) {
  // Measured on uniform and generated meshes: a node's capacitor, initial
  // condition and two branches (R, L, the internal node's condition) take
  // about 230 bytes; a PWL point, two shortest round-trip numbers and their
  // separators, about 44.
  constexpr double bytesPerNode = 230;
  constexpr double bytesPerPoint = 44;
  const double nodes = static_cast<double>(state.nx) * state.ny;
  const PulseTemplates& t = state.pulseTemplate;
  double points = 0;
  const int spp = schedule.stepsPerPeriod;
  for (std::size_t n = 0; n < t.shapeOf.size(); ++n) {
    const int nonZero = std::min(2 * t.halfWidth[t.shapeOf[n]] + 1, spp);
    points += 2.0 * (nonZero + 1);
  }
  const double pointsPerNode = t.shapeOf.empty() ? 0 : points / static_cast<double>(t.shapeOf.size());
  const double switchingPerHalfPeriod = (nodes - 1) / 2;
  return nodes * bytesPerNode + schedule.halfPeriodCount * switchingPerHalfPeriod * pointsPerNode * bytesPerPoint;
}

double estimateContinuousNetlistBytes(const SimulationState& state, const Schedule& schedule) {
  // As for the staircases, but a pulse is a PWL through its continuous curve
  // at pieces of at most continuousPwlPiece: its points follow the pulse's
  // length, not dt.
  constexpr double bytesPerNode = 230;
  constexpr double bytesPerPoint = 44;
  const double nodes = static_cast<double>(state.nx) * state.ny;
  const double pointsPerPulse = 2.0 * meanPulseHalfDurationPs() * timeUnit / continuousPwlPiece + 1.0;
  const double switchingPerHalfPeriod = (nodes - 1) / 2;
  return nodes * bytesPerNode + schedule.halfPeriodCount * switchingPerHalfPeriod * pointsPerPulse * bytesPerPoint;
}

double estimateFileLoadNetlistBytes(const LoadSet& loads, double runEnd) {
  constexpr double bytesPerPoint = 44;  // as for the switching loads
  constexpr double bytesPerSource = 60;
  double bytes = 0;
  for (const FileLoad& load : loads.sources) {
    const double nodes = static_cast<double>(load.i1 - load.i0 + 1) * static_cast<double>(load.j1 - load.j0 + 1);
    const double repeats = loads.periodPs > 0 ? std::floor(runEnd / (loads.periodPs * timeUnit)) + 1 : 1;
    const double points = repeats * (static_cast<double>(load.timePs.size()) + 2) + 1;
    bytes += nodes * (points * bytesPerPoint + bytesPerSource);
  }
  return bytes;
}

std::string spiceContinuousLoadSource(const ContinuousLoads& loads, const std::vector<LoadEvent>& events, int i, int j) {
  if (events.empty()) return std::string();
  const std::size_t nodeNumber = static_cast<std::size_t>(i) * loads.ny + j;
  const PulseShape& shape = loads.shapes[static_cast<std::size_t>(loads.shapeOf[nodeNumber])];
  const double amplitude = loads.amplitude[nodeNumber];
  const double length = 2.0 * shape.halfDuration;
  const int pieces = static_cast<int>(std::ceil(length / continuousPwlPiece));
  std::vector<std::pair<double, double>> points;
  if (events.front().start > 0.0) points.emplace_back(0.0, 0.0);
  for (const LoadEvent& e : events)
    for (int k = 0; k <= pieces; ++k) {
      // The pulse is 0 at both ends, so consecutive pulses join through zero.
      const double t = k == pieces ? e.start + length : e.start + length * k / pieces;
      points.emplace_back(t, e.active * pulseCurrent(shape, amplitude, e.start, t));
    }
  std::string out = "I_" + suffix(i, j) + " 0 " + node(i, j) + ' ';
  appendPwl(out, points);
  return out;
}
