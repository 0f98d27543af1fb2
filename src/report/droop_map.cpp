/*
 * Tracks the lowest and highest voltage of every node across the table samples, then ranks the
 * nodes and writes them out. startDroopMap must size the map to the mesh before trackDroop is
 * called for each sample. The worst node is found by a linear scan using worseDroop, and the map
 * is written as text in chunks through formatDroopMapRows.
 */
#include "report/droop_map.h"

#include <cmath>
#include <string>

#include "common/number_format.h"

void startDroopMap(DroopMap& map, int nx, int ny) {
  map.nodes.assign(static_cast<std::size_t>(nx) * ny, Extremes{});
}

void trackDroop(DroopMap& map, const SimulationState& state, int sample) {
  const std::size_t count = map.nodes.size();
  // v is read as one flat array in i*ny+j order, the same order as map.nodes. The map must
  // therefore have been started with the state's own nx and ny.
  const double* v = state.v.data.data();
  for (std::size_t k = 0; k < count; ++k) includeSample(map.nodes[k], v[k], sample);
}

bool worseDroop(const Extremes& a, const Extremes& b) {
  if (nonFinite(a)) return !nonFinite(b) || firstNonFiniteSample(a) < firstNonFiniteSample(b);
  return !nonFinite(b) && a.lowest < b.lowest;
}

DroopNode worstDroopOf(const Extremes* nodes, std::size_t count, std::size_t firstNode) {
  // Starts from the first node, so count must be at least one. Because worseDroop is strict, a tie
  // keeps the earlier node.
  std::size_t worst = 0;
  for (std::size_t k = 1; k < count; ++k)
    if (worseDroop(nodes[k], nodes[worst])) worst = k;
  return {firstNode + worst, nodes[worst]};
}

std::size_t worstDroopNode(const DroopMap& map) {
  if (map.nodes.empty()) return 0;
  return worstDroopOf(map.nodes.data(), map.nodes.size(), 0).node;
}

std::optional<DroopNode> worstDroop(const DroopMap& map) {
  // In a distributed run, the worst node reported by the other processes takes precedence, since
  // nodes stays empty here.
  if (map.worstHeldElsewhere) return map.worstHeldElsewhere;
  if (map.nodes.empty()) return std::nullopt;
  return worstDroopOf(map.nodes.data(), map.nodes.size(), 0);
}

void writeDroopMap(AtomicFile& out, const DroopMap& map, int nx, int ny, double timeScale, int digits) {
  writeAtomicFile(out, droopMapHeading);
  formatDroopMapRows(map.nodes.data(), 0, nx, ny, timeScale, digits,
                     [&out](const std::string& text) { writeAtomicFile(out, text); });
}

void formatDroopMapRows(const Extremes* nodes, int i0, int i1, int ny, double timeScale, int digits,
                        const std::function<void(const std::string&)>& take, std::size_t chunkBytes) {
  std::string text;
  // A sample index of -1 (no sample seen) becomes a NaN time.
  auto time = [&](int sample) { return sample < 0 ? std::nan("") : static_cast<double>(sample) * timeScale; };
  for (int i = i0; i < i1; ++i) {
    for (int j = 0; j < ny; ++j) {
      const Extremes& e = nodes[static_cast<std::size_t>(i - i0) * ny + j];
      text += std::to_string(i) + '\t' + std::to_string(j) + '\t';
      // Extremes that were never set keep their ±inf defaults, so they are printed as NaN instead.
      for (double value : {e.lowestAt < 0 ? std::nan("") : e.lowest, time(e.lowestAt),
                           e.highestAt < 0 ? std::nan("") : e.highest, time(e.highestAt)}) {
        appendReal(text, value, digits);
        text += '\t';
      }
      text += '\n';
      // The text is handed on only after a whole row, so a piece can exceed chunkBytes by up to
      // one row.
      if (text.size() >= chunkBytes) {
        take(text);
        text.clear();
      }
    }
  }
  // Hands on the remainder; an empty row range never calls `take`.
  if (!text.empty()) take(text);
}
