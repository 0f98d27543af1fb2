// The run's circuit as a netlist for a general circuit simulator (ngspice),
// so that a user can check meshvolt's waveforms against a simulator they
// already trust.
//
// What the netlist holds, and why each choice:
// - every branch as Rx_i_j (or Ry_i_j) from its lower node to an internal
//   node mx_i_j (my_i_j) in series with Lx_i_j (Ly_i_j) on to the higher
//   node, so that the inductor's current, positive from its first to its
//   second node, carries meshvolt's sign (positive toward the node of higher
//   index). A branch without resistance is its inductor alone, one without
//   inductance its resistor alone;
// - every node's capacitance C_i_j to ground, nodes named n_i_j;
// - the supply pad held by Vsupply: DC vdd for a flat supply, else a PWL
//   through the supply samples S(k) at k * dt/2; with a pads file, every
//   connection its own source Vpad_i_j of that waveform, an ideal one on the
//   node itself, a package one on pkg_i_j, joined to the node through
//   Rpad_i_j (to mpad_i_j) and Lpad_i_j, the inductor's current positive
//   into the node;
// - every file load as Iload_k_i_j, drawing its share of the source's
//   piecewise-linear current from the node (n_i_j to ground), its repeats
//   written out over the run, each step of the waveform an edge 1 % of a
//   half-step wide centred on its time (so the charge is the file's);
// - each switching node's load current I_i_j exactly as the half-steps
//   applied it: a staircase constant over every half-step, each value from
//   the one load current formula of the kernels, its edges 1 % of a
//   half-step wide and centred on the half-step boundary (so every step
//   carries the charge the half-step applied), long zero stretches left out.
//   A source "I n+ n- value" drives its current from n+ through itself to
//   n-, so I_i_j 0 n_i_j injects into the node, as a load current does;
// - the run's start as initial conditions (every node at its starting
//   voltage, every inductor current 0) with uic, trapezoidal integration
//   with tight tolerances and at most a tenth of a half-step per step, a
//   .tran over the whole run, and the probe nodes saved.
// Every number is written in its shortest form that reads back as the same
// double.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/design.h"
#include "model/schedule.h"
#include "model/state.h"
#include "sources/continuous_loads.h"

// A node's switching in one half period: the multiplier of its pulse and the
// delay, as drawSwitching left them.
struct NodeSwitch {
  std::int32_t halfPeriodIndex = 0;
  std::int32_t active = 0;
  std::int32_t delay = 0;
};

// Every switching of a run, node by node (node number i * ny + j).
struct SwitchingHistory {
  std::vector<std::vector<NodeSwitch>> ofNode;
};

// Appends the switching of half period `halfPeriodIndex`, read from the
// state's switching records (the supply pad draws no load and is skipped).
void recordSwitching(SwitchingHistory& history, const SimulationState& state, int halfPeriodIndex);

// The netlist up to the load sources: title, options, analysis, saved
// probes, supply, branches, capacitors and initial conditions. Reads the
// element values and the starting voltages, so it is built before the time
// loop (which may release the element values and changes the voltages).
// With `continuous` (the trapezoidal integrator's circuit) the ramp is the
// straight 0 -> vdd rise over 50 ps and the step limit at most 0.1 ps.
// `pads`: the pads file's connections, or nullptr for the one pad (0,0).
std::string spiceNetlistHead(const SimulationState& state, const Schedule& schedule, int supplyModeValue,
                             double vddValue, const std::string& title, bool continuous = false,
                             const PadSet* pads = nullptr);

// Every source of a loads file as current sources, over a run of runEnd seconds.
std::string spiceFileLoadSources(const LoadSet& loads, double dt, double runEnd);

// About how many bytes spiceFileLoadSources writes: every loaded node its own
// PWL, the period's repeats written out.
double estimateFileLoadNetlistBytes(const LoadSet& loads, double runEnd);

// The load source of node (i, j) over the run: empty when the node never
// switched.
std::string spiceLoadSource(const PulseTemplates& templates, const std::vector<NodeSwitch>& switches, int i, int j,
                            int ny, int stepsPerPeriod, double dt);

// The load source of node (i, j) in continuous time: each of its pulses
// (events of that node, in time order) as a PWL through the curve at steps
// of at most 0.25 ps, zero between pulses. Empty when there are none.
std::string spiceContinuousLoadSource(const ContinuousLoads& loads, const std::vector<LoadEvent>& events, int i, int j);

// The closing line.
inline constexpr const char* spiceNetlistEnd = ".end\n";

// About how many bytes the netlist of this run will take, from what is known
// before the loop: the mesh for the circuit part, and for the load sources
// the run's half periods, the nodes that switch in one (on average half of
// them, the count being drawn evenly from 0 to all) and the points each
// pulse takes (two per half-step in which the staircase changes). Within a
// few tens of percent of the real size; it is for a check against the free
// disk space, and for the user to hear before the run.
double estimateNetlistBytes(const SimulationState& state, const Schedule& schedule);

// The same for the trapezoidal integrator's netlist, whose pulses are PWL
// curves through the continuous loads (their points follow the pulses'
// length, not dt).
double estimateContinuousNetlistBytes(const SimulationState& state, const Schedule& schedule);
