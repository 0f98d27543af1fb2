#include "report/droop_map.h"

#include <cmath>
#include <string>

#include "common/chunked_text.h"
#include "common/number_format.h"

void startDroopMap(DroopMap& map, int nx, int ny) {
  map.nodes.assign(static_cast<std::size_t>(nx) * ny, Extremes{});
}

void trackDroop(DroopMap& map, const SimulationState& state, int sample) {
  const std::size_t count = map.nodes.size();
  const double* v = state.v.data.data();
  for (std::size_t k = 0; k < count; ++k) includeSample(map.nodes[k], v[k], sample);
}

std::size_t worstDroopNode(const DroopMap& map) {
  // A node that went non-finite is worse than any droop: the first to go.
  std::size_t worst = map.nodes.size();
  for (std::size_t k = 0; k < map.nodes.size(); ++k)
    if (nonFinite(map.nodes[k]) &&
        (worst == map.nodes.size() || firstNonFiniteSample(map.nodes[k]) < firstNonFiniteSample(map.nodes[worst])))
      worst = k;
  if (worst < map.nodes.size()) return worst;
  worst = 0;
  for (std::size_t k = 1; k < map.nodes.size(); ++k)
    if (map.nodes[k].lowest < map.nodes[worst].lowest) worst = k;
  return worst;
}

void writeDroopMap(AtomicFile& out, const DroopMap& map, int nx, int ny, double timeScale, int digits) {
  ChunkedText chunked{&out, "i\tj\tvMin\ttimeMin(ps)\tvMax\ttimeMax(ps)\t\n"};
  std::string& text = chunked.text;
  auto time = [&](int sample) { return sample < 0 ? std::nan("") : static_cast<double>(sample) * timeScale; };
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) {
      const Extremes& e = map.nodes[static_cast<std::size_t>(i) * ny + j];
      text += std::to_string(i) + '\t' + std::to_string(j) + '\t';
      for (double value : {e.lowestAt < 0 ? std::nan("") : e.lowest, time(e.lowestAt),
                           e.highestAt < 0 ? std::nan("") : e.highest, time(e.highestAt)}) {
        appendReal(text, value, digits);
        text += '\t';
      }
      text += '\n';
      flushFullChunk(chunked);
    }
  }
  finishChunkedText(chunked);
}
