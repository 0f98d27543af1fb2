// The droop map: every node's lowest and highest voltage over the rows of the
// output table, and the times of them.
//
//   i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n
//
// one row per node, i outer, j inner, the supply pad included. A node that
// saw no sample (a run without table rows) has nan in every column; a node
// that went non-finite has its non-finite extremes and the time it went.
#pragma once

#include <vector>

#include "common/atomic_file.h"
#include "model/state.h"
#include "report/extremes.h"

struct DroopMap {
  std::vector<Extremes> nodes;  // node i*ny+j; empty until tracking starts
};

// Starts a map of nx*ny nodes with no sample seen.
void startDroopMap(DroopMap& map, int nx, int ny);

// Takes the state's node voltages v as sample `sample` of every node.
void trackDroop(DroopMap& map, const SimulationState& state, int sample);

// The node with the lowest voltage of the map (the first one on a tie); when
// nodes went non-finite, the one that went first.
std::size_t worstDroopNode(const DroopMap& map);

// Writes the map; timeScale (one time step in ps) turns a sample index into picoseconds.
void writeDroopMap(AtomicFile& out, const DroopMap& map, int nx, int ny, double timeScale, int digits);
