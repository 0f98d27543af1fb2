// The droop map: every node's lowest and highest voltage over the rows of the
// output table, and the times of them.
//
//   i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n
//
// one row per node, i outer, j inner, the supply pad included. A node that
// saw no sample (a run without table rows) has nan in every column; a node
// that went non-finite has its non-finite extremes and the time it went.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "model/state.h"
#include "report/extremes.h"

// A node of the map and its extremes.
struct DroopNode {
  std::size_t node = 0;  // i*ny+j
  Extremes extremes;
};

struct DroopMap {
  std::vector<Extremes> nodes;  // node i*ny+j; empty until tracking starts
  // The worst node, when the nodes are held by the processes of a
  // distributed run rather than here (nodes then stays empty).
  std::optional<DroopNode> worstHeldElsewhere;
};

// The map's first line.
inline constexpr char droopMapHeading[] = "i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n";

// Starts a map of nx*ny nodes with no sample seen.
void startDroopMap(DroopMap& map, int nx, int ny);

// Takes the state's node voltages v as sample `sample` of every node.
void trackDroop(DroopMap& map, const SimulationState& state, int sample);

// The node with the lowest voltage of the map (the first one on a tie); when
// nodes went non-finite, the one that went first.
std::size_t worstDroopNode(const DroopMap& map);

// Whether `a` is worse than `b` by worstDroopNode's rule: a node that went
// non-finite beats any finite one, the earlier going beats the later, and
// the lower voltage beats the higher. Equal ones are not worse: the first in
// node order stays the worst, so the worst of consecutive runs of nodes,
// taken run by run in node order, is the worst of the whole map.
bool worseDroop(const Extremes& a, const Extremes& b);

// The worst of `count` nodes held from node number `firstNode` on (count > 0).
DroopNode worstDroopOf(const Extremes* nodes, std::size_t count, std::size_t firstNode);

// The map's worst node, wherever the nodes are held; nothing when no node
// is tracked.
std::optional<DroopNode> worstDroop(const DroopMap& map);

// Writes the map; timeScale (one time step in ps) turns a sample index into picoseconds.
void writeDroopMap(AtomicFile& out, const DroopMap& map, int nx, int ny, double timeScale, int digits);

// The lines of rows [i0, i1) of the map, nodes[0] being node (i0, 0), handed
// to `take` in pieces of about chunkBytes: the very text writeDroopMap
// writes for those rows.
void formatDroopMapRows(const Extremes* nodes, int i0, int i1, int ny, double timeScale, int digits,
                        const std::function<void(const std::string&)>& take, std::size_t chunkBytes = std::size_t{1} << 20);
