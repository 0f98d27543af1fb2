#include "report/spice_netlist.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <utility>

#include "model/settings.h"
#include "sources/switching.h"

namespace {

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
  for (size_t n = 1; n < count; ++n) {  // node 0 is the supply pad
    const std::int32_t active = state.switchRecord.data[n].active;
    if (active != 0) history.ofNode[n].push_back(NodeSwitch{halfPeriodIndex, active, state.switchDelay.data[n]});
  }
}

std::string spiceNetlistHead(const SimulationState& state, const Schedule& schedule, int supplyModeValue,
                             double vddValue, const std::string& title, bool continuous) {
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

  out += "* supply pad\n";
  if (supplyModeValue == flatSupplyMode) {
    out += "Vsupply " + node(0, 0) + " 0 DC " + number(vddValue) + '\n';
  } else if (continuous) {
    out += "Vsupply " + node(0, 0) + " 0 ";
    appendPwl(out, {{0.0, 0.0}, {rampTime, vddValue}});
  } else {
    std::vector<std::pair<double, double>> points;
    for (size_t k = 0; k < state.supplyRamp.size(); ++k)
      points.emplace_back(static_cast<double>(k) * halfStep, state.supplyRamp[k]);
    if (points.size() == 1) points.emplace_back(halfStep, vddValue);  // the pad is at vdd from the first sample
    out += "Vsupply " + node(0, 0) + " 0 ";
    appendPwl(out, points);
  }

  // The pad starts at the first supply sample, every other node where the
  // state holds it before the first step.
  auto startVoltage = [&](int i, int j) { return i == 0 && j == 0 ? state.supplyRamp[0] : state.v(i, j); };
  std::vector<std::pair<std::string, double>> internalIc;  // the nodes between R and L, and their start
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

std::string spiceContinuousLoadSource(const ContinuousLoads& loads, const std::vector<LoadEvent>& events, int i, int j) {
  if (events.empty()) return std::string();
  const std::size_t nodeNumber = static_cast<std::size_t>(i) * loads.ny + j;
  const PulseShape& shape = loads.shapes[static_cast<std::size_t>(loads.shapeOf[nodeNumber])];
  const double amplitude = loads.amplitude[nodeNumber];
  const double length = 2.0 * shape.halfDuration;
  const int pieces = static_cast<int>(std::ceil(length / 0.25e-12));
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
