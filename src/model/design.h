// A design's own supply connections and load currents, as read from the pads
// and loads files (grid/design_files.h), and what the half-steps keep of them
// while a run goes (filled by solver/adi/design_terms.h).
//
// Supply connections. An ideal connection holds its node at the supply
// voltage; a package connection joins its node to the ideal supply through
// the package's R in series with L. Without a pads file the mesh has the one
// ideal pad (0,0), left out of the line systems altogether; with one, every
// node is a row of both line families and each connection acts on its own
// row only: an ideal pad's row becomes the identity with the supply as its
// right-hand side, a package pad adds its branch's coupling to the diagonal
// and the supply's pull to the right-hand side. A package branch is treated
// as the y-branches are: implicit in the first half-step (its current at the
// middle of the step eliminated into the node's row of the j-lines), explicit
// in the second (that middle current feeds the node, and the end-of-step
// current follows from the middle-of-step voltages), which keeps the scheme
// second order and symmetric.
//
// File loads. Each source is a piecewise-linear current (amperes drawn from
// the node, times in ps) on one node or shared evenly among the nodes of a
// rectangle, optionally repeating with a period. Every half-step receives the
// exact charge of each waveform over its interval divided by the interval,
// so the charge the mesh takes does not depend on dt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SupplyConnection {
  int i = 0;
  int j = 0;
  bool ideal = true;  // false: through r and l
  double r = 0;       // ohm
  double l = 0;       // henry
  int line = 0;       // line of the pads file
};

struct PadSet {
  std::string fileName;
  std::vector<SupplyConnection> pads;  // in file order, no node twice
};

// The one circuit meshvolt has without a pads file.
inline bool isDefaultPadSet(const PadSet& set) {
  return set.pads.size() == 1 && set.pads[0].ideal && set.pads[0].i == 0 && set.pads[0].j == 0;
}

struct FileLoad {
  int i0 = 0, j0 = 0, i1 = 0, j1 = 0;  // the nodes i0..i1, j0..j1 (one node: i0 = i1, j0 = j1)
  bool rect = false;
  std::vector<double> timePs;  // ascending (equal times make a step)
  std::vector<double> amps;    // drawn from the node(s); the rectangle's total
  int line = 0;
};

struct LoadSet {
  std::string fileName;
  std::vector<FileLoad> sources;
  double periodPs = 0;  // 0: no repeat
};

// A load waveform in seconds and amperes, as the run integrates it
// (sources/file_loads.h): zero before the first point and after the last,
// repeating every `period` seconds when period > 0.
struct PwlWaveform {
  std::vector<double> t;
  std::vector<double> a;
  double period = 0;
  double periodCharge = 0;  // the charge of one period (coulomb)
  double meanCurrent = 0;   // periodCharge / period, formed with the period as 1
};

// Where a design's file loads land, stored by waveform and by cover rather
// than by node and rectangle: a node's cover is the list of sources that
// include it, in file order, and nodes of one cover draw the same current.
// Covers form a tree: entry e is the cover of its parent with one source
// more, so a node's current is the running sum along its path from the
// root (the empty sum, 0) in file order, the order the currents have always
// been added in. Memory and per-step work grow with the number of sources,
// distinct waveforms, loaded nodes and tree entries, not with the sum of the
// rectangles' areas.
struct LoadCoverage {
  std::vector<PwlWaveform> waveforms;         // each distinct waveform once
  std::vector<std::int32_t> sourceWaveform;   // per source (file order): its waveform
  std::vector<double> sourceCount;            // per source: the nodes sharing its current
  std::vector<std::int32_t> entryParent;      // per tree entry: its parent (-1: the root), parents first
  std::vector<std::int32_t> entrySource;      // per tree entry: the source it adds
  std::vector<std::int32_t> node;             // the loaded nodes (i * ny + j), in node order
  std::vector<std::int32_t> nodeEntry;        // per loaded node: its cover's entry
};

// The run's view of the pads and loads, prepared once; every list is in node
// order (node number i * ny + j), with rowStart offsets per line i (nx + 1),
// so that a line's entries are found without a search.
struct DesignTerms {
  bool active = false;       // a pads file or file loads: the half-steps call in
  bool randomLoads = true;   // the random switching still runs
  double supplyStart = 0;    // the supply at the start of the half-step in hand
  double supplyEnd = 0;      // and at its end

  // Supply connections (empty without a pads file).
  std::vector<std::int32_t> padNode;
  std::vector<std::int32_t> padRowStart;
  std::vector<std::uint8_t> padIdeal;
  std::vector<double> padCarry;   // 4L - dt R
  std::vector<double> padDen;     // 4L + dt R
  std::vector<double> padDecay;   // padCarry / padDen
  std::vector<double> padDenC;    // padDen * C of the node
  std::vector<double> padCurrent, padCurrentHalf;  // into the node, at whole and half steps (A)

  // File loads: the loaded nodes and their drawn current in the half-step in
  // hand. A node covered by several sources takes their shares added in file
  // order; nodes covered by the same sources take the same sum, which is
  // formed once, in a tree of those sums (sources/file_loads.h).
  std::vector<std::int32_t> loadNode;
  std::vector<std::int32_t> loadRowStart;
  std::vector<double> loadNow;  // amperes drawn, this half-step
  LoadCoverage coverage;
  std::vector<double> coverNow;  // each entry's sum this half-step
  std::vector<double> sourceNow;  // each distinct waveform's mean current this half-step
};
