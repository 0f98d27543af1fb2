#include "grid/generator.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/array2d.h"
#include "common/atomic_file.h"
#include "common/chunked_text.h"
#include "common/input_error.h"
#include "common/number_format.h"
#include "model/mesh_shape.h"

namespace {

// Text beyond this size is handed to the file before more is built, so a
// mesh of millions of nodes never holds its whole grid file in memory.
constexpr size_t chunkBytes = size_t{4} << 20;

void appendInt(std::string& out, std::int64_t value) { out += std::to_string(value); }

// One segment length draw: the nominal length scaled by a factor from
// 0.750007629627369 (r = 0) through exactly 1 (r = 16383) to 1.250007629627369
// (r = 32767). The offset is an integer difference; the division is in double.
double segmentLengthDraw(RandomGenerator& generator, double segmentLength) {
  const int r = randomInt(generator);
  return segmentLengthFactor(r) * segmentLength;
}

void buildGridText(ChunkedText& chunked, const GridParameters& p, RandomGenerator& generator, std::uint32_t seed) {
  std::string& out = chunked.text;
  const int nx = p.nx;
  const int ny = p.ny;
  const std::int64_t nodeCount = static_cast<std::int64_t>(nx) * ny;
  // Guards for callers that did not come through the parameter file: every
  // array below is sized from these, and the probe selection could never end
  // with more probes than nodes.
  std::string problem = meshShapeProblem(nx, ny, p.dt, p.tEnd);
  if (problem.empty()) problem = probeCountProblem(p.probeCount, nx, ny, true);
  if (!problem.empty()) throw InputError("grid generator: " + problem);

  Array2D<double> xLength(nx - 1, ny, 0.0);
  Array2D<double> yLength(nx, ny - 1, 0.0);

  // Header, one value per line.
  appendInt(out, nx);
  out += '\n';
  appendInt(out, ny);
  out += '\n';
  appendReal(out, p.dt);
  out += '\n';
  appendReal(out, p.tEnd);
  out += '\n';
  appendInt(out, p.probeCount);
  out += '\n';

  seedRandom(generator, seed);

  // Probes: distinct nodes, each a node draw repeated until it hits a node not
  // taken yet. The bitmap keeps the distinctness test O(1) per draw.
  const int probeCount = p.probeCount;
  std::vector<std::int32_t> probeI(static_cast<size_t>(probeCount));
  std::vector<std::int32_t> probeJ(static_cast<size_t>(probeCount));
  if (probeCount > 0) {
    std::vector<unsigned char> taken(static_cast<size_t>(nodeCount), 0);
    for (int probe = 0; probe < probeCount; ++probe) {
      int k = drawNodeNumber(generator, static_cast<int>(nodeCount));
      while (taken[static_cast<size_t>(k)] != 0) k = drawNodeNumber(generator, static_cast<int>(nodeCount));
      taken[static_cast<size_t>(k)] = 1;
      probeI[static_cast<size_t>(probe)] = k / ny;
      probeJ[static_cast<size_t>(probe)] = k % ny;
    }
  }
  for (int probe = 0; probe < probeCount; ++probe) {
    appendInt(out, probeI[static_cast<size_t>(probe)]);
    out += '\n';
    appendInt(out, probeJ[static_cast<size_t>(probe)]);
    out += '\n';
    flushFullChunk(chunked);
  }

  // One segment: its length drawn around the nominal one, its R and L
  // proportional to that length, written as one "R\tL" line.
  auto segment = [&](double& length) {
    length = segmentLengthDraw(generator, p.segmentLength);
    appendReal(out, p.rPerLength * length);
    out += '\t';
    appendReal(out, p.lPerLength * length);
    out += '\n';
    flushFullChunk(chunked);
  };
  // x-segments, j outer, i inner; then y-segments, i outer, j inner.
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx - 1; ++i) segment(xLength(i, j));
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny - 1; ++j) segment(yLength(i, j));

  // Node capacitances, j outer, i inner: each node carries half of every
  // segment that meets it, summed left, right, below, above.
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      double sum = 0;
      if (i > 0) sum += xLength(i - 1, j);
      if (i < nx - 1) sum += xLength(i, j);
      if (j > 0) sum += yLength(i, j - 1);
      if (j < ny - 1) sum += yLength(i, j);
      appendReal(out, sum * p.cPerLength / 2);
      out += '\t';
    }
    out += '\n';
    flushFullChunk(chunked);
  }
}

}  // namespace

void generateGridText(std::string& out, const GridParameters& parameters, RandomGenerator& generator,
                      std::uint32_t seed) {
  ChunkedText chunked;
  chunked.text = std::move(out);
  buildGridText(chunked, parameters, generator, seed);
  out = std::move(chunked.text);
}

int generateGridFile(const GridParameters& parameters, const std::string& gridFileName, RandomGenerator& generator,
                     std::uint32_t seed) {
  // The whole file is written under a temporary name in the same directory and
  // renamed over the destination only when complete, so a failure leaves any
  // earlier grid file of that name as it was.
  AtomicFile file;
  openAtomicFile(file, gridFileName);
  writeGridFile(parameters, file, generator, seed);
  commitAtomicFile(file);
  return 1;
}

int writeGridFile(const GridParameters& parameters, AtomicFile& file, RandomGenerator& generator,
                  std::uint32_t seed) {
  ChunkedText chunked{&file, {}, chunkBytes};
  chunked.text.reserve(chunkBytes + 4096);
  buildGridText(chunked, parameters, generator, seed);
  finishChunkedText(chunked);
  return 1;
}
